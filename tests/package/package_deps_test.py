#!/usr/bin/env python3
"""Checks what `make package` installs before it builds: the purpose of
scripts/install-deps that its recipe runs (read from `make -n`), and the
packages that this purpose installs on a machine that has none of them (the
script run with stand-ins for dpkg-query, apt-get, dpkg and sudo that record
what it asks for). The package needs the program's build, its own tools and
its check's, never the desktops, shells and compilers of the other tests.

    package_deps_test.py --source .
"""

import os
import subprocess
import tempfile
import unittest

from options import parse_options

ARGS = None

# What only the other tests, the benchmarks and the clang build need.
OTHER_TESTS = {
    "xvfb", "xauth", "xclip", "xsel", "sway", "wl-clipboard", "zbar-tools", "python3-pil",
    "mandoc", "bash-completion", "zsh", "fish", "checksec", "libbenchmark-dev",
    "clang-16", "libclang-rt-16-dev", "llvm-16",
}
# What building the package and its check run: git for the last commit's
# time, dpkg-shlibdeps, objcopy and objdump, file, lintian.
PACKAGING = {"git", "dpkg-dev", "binutils", "file", "lintian"}

STAND_INS = {
    # Nothing is installed.
    "dpkg-query": "exit 1\n",
    "apt-get": 'if [ "$1" != update ]; then printf "%s\\n" "$@" > "$RECORD"; fi\n',
    "dpkg": 'if [ "$1" = --print-foreign-architectures ]; then echo arm64; fi\n',
    "sudo": 'exec "$@"\n',
}


def release_codename():
    with open("/etc/os-release") as handle:
        for line in handle:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


class PackageDepsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.bin = os.path.join(cls.folder.name, "bin")
        os.mkdir(cls.bin)
        for name, body in STAND_INS.items():
            path = os.path.join(cls.bin, name)
            with open(path, "w") as handle:
                handle.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def installed_by(self, purpose):
        """The packages that `scripts/install-deps PURPOSE` installs when none is."""
        record = os.path.join(self.folder.name, "installed")
        if os.path.exists(record):
            os.remove(record)
        completed = subprocess.run(
            [os.path.join(ARGS.source, "scripts", "install-deps"), purpose], capture_output=True,
            text=True, timeout=60,
            env={**os.environ, "PATH": self.bin + os.pathsep + "/usr/bin:/bin", "RECORD": record})
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(record) as handle:
            words = handle.read().split()
        return set(words[words.index("--no-install-recommends") + 1:])

    def purpose_of_make_package(self, *variables):
        """The purpose that `make package` runs scripts/install-deps for."""
        planned = subprocess.run(["make", "-n", "-C", ARGS.source, "package", *variables],
                                 capture_output=True, text=True, check=True, timeout=60).stdout
        calls = [line.split() for line in planned.splitlines()
                 if line.startswith("./scripts/install-deps")]
        self.assertEqual(len(calls), 1, planned)
        self.assertEqual(len(calls[0]), 2, planned)
        return calls[0][1]

    def test_the_package_installs_what_it_needs_and_not_the_other_tests(self):
        program = self.installed_by("program")
        cases = [("native", [], set())]
        if release_codename() == "bookworm":
            # The cross build's packages: what the arm64 purpose adds to all.
            cases.append(("arm64", ["ARCH=arm64"],
                          self.installed_by("arm64") - self.installed_by("all")))
        for name, variables, cross_build in cases:
            with self.subTest(name):
                installed = self.installed_by(self.purpose_of_make_package(*variables))
                self.assertEqual(installed & OTHER_TESTS, set())
                self.assertEqual(PACKAGING - installed, set())
                self.assertEqual(program - installed, set())
                self.assertEqual(cross_build - installed, set())


if __name__ == "__main__":
    ARGS = parse_options("--source")
    unittest.main()
