#!/usr/bin/env python3
"""Checks the Debian package that `make package` builds: its files and their
owners, the control fields (Depends covering every library the program links),
lintian without errors or warnings, reproducible gzip members, and the unpacked
program's --version and --help.

    package_test.py --deb build/quillvault_1.0.1_amd64.deb --version 1.0.1 \
        --architecture amd64 --program build/bin/quillvault [--program-prefix qemu-aarch64] \
        [--package-version 1.0.1-1~deb13]

--version is the program's; --package-version (default: the same) the
package's, which carries a Debian revision in a package built for one Debian
release.
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import program_help
from options import parse_options

ARGS = None

# Where the libraries of each architecture are installed (multiarch).
LIBRARY_DIRECTORIES = {"amd64": "/usr/lib/x86_64-linux-gnu", "arm64": "/usr/lib/aarch64-linux-gnu"}

FILES = {
    "./usr/bin/quillvault",
    "./usr/share/man/man1/quillvault.1.gz",
    "./usr/share/bash-completion/completions/quillvault",
    "./usr/share/zsh/vendor-completions/_quillvault",
    "./usr/share/fish/vendor_completions.d/quillvault.fish",
    "./usr/share/doc/quillvault/copyright",
}


def changelog_path():
    """The package's changelog: changelog.Debian.gz in a package whose version
    has a Debian revision, changelog.gz otherwise (Debian's names)."""
    name = "changelog.Debian.gz" if "-" in ARGS.package_version else "changelog.gz"
    return "usr/share/doc/quillvault/" + name


def output_of(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kwargs).stdout


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        subprocess.run(["dpkg-deb", "--extract", ARGS.deb, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr", "bin", "quillvault")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_contents_are_the_program_its_documentation_and_completions_owned_by_root(self):
        listing = output_of("dpkg-deb", "--contents", ARGS.deb).splitlines()
        files = set()
        for line in listing:
            mode, owner, _, _, _, path = line.split(None, 5)
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")
                else:
                    files.add(path)
                    expected = "-rwxr-xr-x" if path == "./usr/bin/quillvault" else "-rw-r--r--"
                    self.assertEqual(mode, expected)
        self.assertEqual(files, FILES | {"./" + changelog_path()})

    def test_control_fields(self):
        fields = {name: output_of("dpkg-deb", "--field", ARGS.deb, name).strip()
                  for name in ["Package", "Version", "Architecture", "Section", "Maintainer"]}
        self.assertEqual(fields["Package"], "quillvault")
        self.assertEqual(fields["Version"], ARGS.package_version)
        self.assertEqual(fields["Architecture"], ARGS.architecture)
        self.assertEqual(fields["Section"], "utils")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")

    def test_depends_names_the_package_of_every_linked_library(self):
        depends = output_of("dpkg-deb", "--field", ARGS.deb, "Depends")
        names = {re.match(r"\s*([^\s(]+)", part).group(1) for part in depends.split(",")}
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                            output_of("readelf", "--dynamic", self.program))
        self.assertTrue(needed)
        for library in needed:
            with self.subTest(library=library):
                path = os.path.join(LIBRARY_DIRECTORIES[ARGS.architecture], library)
                self.assertTrue(os.path.exists(path), f"{library} is not installed")
                owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)],
                                       capture_output=True, text=True)
                if owner.returncode != 0:  # usrmerge: the library is known by /lib
                    owner = subprocess.run(
                        ["dpkg", "-S", os.path.realpath(path).replace("/usr/lib/", "/lib/", 1)],
                        capture_output=True, text=True, check=True)
                package = owner.stdout.split(":", 1)[0]
                self.assertIn(package, names)

    def test_lintian_reports_no_error_and_no_warning(self):
        completed = subprocess.run(["lintian", "--pedantic", "--display-info", ARGS.deb],
                                   capture_output=True, text=True)
        reports = [line for line in completed.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(reports, [], completed.stdout)

    def test_program_is_stripped(self):
        sections = output_of("readelf", "--sections", "--wide", self.program)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_", sections)

    def test_gzip_members_carry_no_name_and_no_time(self):
        for path in ["usr/share/man/man1/quillvault.1.gz", changelog_path()]:
            with self.subTest(path=path):
                with open(os.path.join(self.root, path), "rb") as source:
                    header = source.read(10)
                flags, mtime = header[3], int.from_bytes(header[4:8], "little")
                self.assertEqual(flags & 0x08, 0, "the original file name is stored")
                self.assertEqual(mtime, 0)

    def test_changelog_is_in_debian_form_and_starts_with_this_version(self):
        with gzip.open(os.path.join(self.root, changelog_path()), "rt") as log:
            first = log.readline()
        self.assertEqual(first, f"quillvault ({ARGS.package_version}) unstable; urgency=medium\n")

    def test_copyright_lists_the_licences_in_machine_readable_form(self):
        with open(os.path.join(self.root, "usr/share/doc/quillvault/copyright"), encoding="utf-8") as copyright:
            text = copyright.read()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: Expat\n", text)
        self.assertIn("\nLicense: MPL-2.0\n", text)

    def test_unpacked_program_prints_its_version_and_help(self):
        version = subprocess.run([*program_help.PROGRAM_PREFIX, self.program, "--version"],
                                 capture_output=True, text=True)
        self.assertEqual((version.returncode, version.stdout), (0, f"quillvault {ARGS.version}\n"))
        # Every help page of the unpacked program is the built program's.
        for command in [None] + program_help.commands(ARGS.program):
            words = [command] if command else []
            with self.subTest(command=command):
                help = subprocess.run(
                    [*program_help.PROGRAM_PREFIX, self.program, *words, "--help"],
                    capture_output=True, text=True)
                self.assertEqual(help.returncode, 0)
                self.assertEqual(help.stdout, program_help.run_help(ARGS.program, *words))


if __name__ == "__main__":
    ARGS = parse_options("--deb", "--version", "--architecture", "--program",
                         optional=("--program-prefix", "--package-version"))
    ARGS.package_version = ARGS.package_version or ARGS.version
    program_help.use_program_prefix(ARGS.program_prefix)
    unittest.main()
