"""The reviewed copy of the cipher library's modules in web/vendor/ is the
pinned package's: its files match the recorded SHA-256 sums, its version is
the one pinned in web/package.json and web/package-lock.json, and, where
`npm ci` has installed the package in web/node_modules, the installed files
are the same bytes."""

import hashlib
import json
import os
import subprocess
import unittest

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
VENDOR = os.path.join(WEB, "vendor", "noble-ciphers")
INSTALLED = os.path.join(WEB, "node_modules", "@noble", "ciphers")
PACKAGE = "@noble/ciphers"


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def recorded_sums():
    sums = {}
    with open(os.path.join(VENDOR, "SHA256SUMS"), encoding="utf-8") as file:
        for line in file:
            digest, name = line.split()
            sums[name] = digest
    return sums


class VendorCopyTest(unittest.TestCase):
    def test_files_match_their_recorded_sums(self):
        sums = recorded_sums()
        self.assertIn("chacha.js", sums)
        self.assertIn("LICENSE", sums)
        for name, digest in sums.items():
            self.assertEqual(sha256_of(os.path.join(VENDOR, name)), digest, name)
        shipped = {name for name in os.listdir(VENDOR)} - {"SHA256SUMS", "VERSION"}
        self.assertEqual(shipped, set(sums))

    def test_version_is_the_pinned_one_with_an_integrity_hash(self):
        with open(os.path.join(VENDOR, "VERSION"), encoding="utf-8") as file:
            version = file.read().strip()
        with open(os.path.join(WEB, "package.json"), encoding="utf-8") as file:
            self.assertEqual(json.load(file)["dependencies"][PACKAGE], version)
        with open(os.path.join(WEB, "package-lock.json"), encoding="utf-8") as file:
            locked = json.load(file)["packages"]["node_modules/" + PACKAGE]
        self.assertEqual(locked["version"], version)
        self.assertTrue(locked["integrity"].startswith("sha512-"), locked["integrity"])

    def test_copy_is_the_installed_package(self):
        if not os.path.isdir(INSTALLED):
            self.skipTest("web/node_modules is not installed (npm ci in web/)")
        with open(os.path.join(INSTALLED, "package.json"), encoding="utf-8") as file:
            installed_version = json.load(file)["version"]
        with open(os.path.join(VENDOR, "VERSION"), encoding="utf-8") as file:
            self.assertEqual(installed_version, file.read().strip())
        # The copy is the installed file through the rewording of
        # web/vendor-comments.sed, as web/refresh-vendor makes it.
        for name, digest in recorded_sums().items():
            copied = subprocess.run(
                ["sed", "-f", os.path.join(WEB, "vendor-comments.sed"),
                 os.path.join(INSTALLED, name)], check=True, capture_output=True).stdout
            self.assertEqual(hashlib.sha256(copied).hexdigest(), digest, name)


if __name__ == "__main__":
    unittest.main()
