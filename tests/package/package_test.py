#!/usr/bin/env python3
"""Checks the Debian packages that `make package` builds, the client's and
the service's: their files and their owners, the control fields (Depends
covering every library the program links), lintian without errors or
warnings, reproducible gzip members, and the unpacked programs' --version and
--help; for the service also its conffile, maintainer scripts, the sandbox of
its systemd unit and its configuration file, which the unpacked program reads.

    package_test.py --deb build/quillvault_1.0.1_amd64.deb --version 1.0.1 \
        --architecture amd64 --program build/bin/quillvault [--program-prefix qemu-aarch64] \
        [--package-version 1.0.1-1~deb13] \
        [--server-deb build/quillvault-server_1.0.1_amd64.deb --server-program build/bin/quillvault-server]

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
import urllib.request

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


def changelog_path(package="quillvault"):
    """The package's changelog: changelog.Debian.gz in a package whose version
    has a Debian revision, changelog.gz otherwise (Debian's names)."""
    name = "changelog.Debian.gz" if "-" in ARGS.package_version else "changelog.gz"
    return f"usr/share/doc/{package}/{name}"


def output_of(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kwargs).stdout


def contents(deb):
    """[(mode, owner, path)] of the package's files and directories."""
    entries = []
    for line in output_of("dpkg-deb", "--contents", deb).splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        entries.append((mode, owner, path))
    return entries


def depends_names(deb):
    depends = output_of("dpkg-deb", "--field", deb, "Depends")
    return {re.match(r"\s*([^\s(|]+)", part).group(1) for part in depends.split(",")}


def library_owners(program):
    """{library that the program needs: the package that holds it here}."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                        output_of("readelf", "--dynamic", program))
    owners = {}
    for library in needed:
        path = os.path.join(LIBRARY_DIRECTORIES[ARGS.architecture], library)
        if not os.path.exists(path):
            owners[library] = None
            continue
        owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)],
                               capture_output=True, text=True)
        if owner.returncode != 0:  # usrmerge: the library is known by /lib
            owner = subprocess.run(
                ["dpkg", "-S", os.path.realpath(path).replace("/usr/lib/", "/lib/", 1)],
                capture_output=True, text=True, check=True)
        owners[library] = owner.stdout.split(":", 1)[0]
    return owners


def lintian_reports(deb):
    """lintian's errors and warnings (pedantic) on the package, and its whole output."""
    completed = subprocess.run(["lintian", "--pedantic", "--display-info", deb],
                               capture_output=True, text=True)
    return [line for line in completed.stdout.splitlines() if re.match(r"^[EW]: ", line)], \
        completed.stdout


def gzip_name_and_time(path):
    """Whether the gzip member stores a file name, and the time it stores."""
    with open(path, "rb") as source:
        header = source.read(10)
    return bool(header[3] & 0x08), int.from_bytes(header[4:8], "little")


class UnpackedPackage:
    """The checks that both packages pass, unpacked into a directory: files
    owned by root with the expected modes, Depends, lintian, a stripped
    program, reproducible gzip members, the program's version and help. A
    test class names its package with PACKAGE, deb() and built_program(), its
    files with expected_files() and its gzip members with GZIP_MEMBERS."""

    PACKAGE = None
    GZIP_MEMBERS = []

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        subprocess.run(["dpkg-deb", "--extract", cls.deb(), cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr", "bin", cls.PACKAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_contents_are_the_expected_files_owned_by_root(self):
        files = set()
        for mode, owner, path in contents(self.deb()):
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")
                else:
                    files.add(path)
                    expected = "-rwxr-xr-x" if path == f"./usr/bin/{self.PACKAGE}" else "-rw-r--r--"
                    self.assertEqual(mode, expected)
        self.assertEqual(files, self.expected_files())

    def test_depends_names_the_package_of_every_linked_library(self):
        names = depends_names(self.deb())
        owners = library_owners(self.program)
        self.assertTrue(owners)
        for library, package in owners.items():
            with self.subTest(library=library):
                self.assertIsNotNone(package, f"{library} is not installed")
                self.assertIn(package, names)

    def test_lintian_reports_no_error_and_no_warning(self):
        reports, output = lintian_reports(self.deb())
        self.assertEqual(reports, [], output)

    def test_program_is_stripped(self):
        sections = output_of("readelf", "--sections", "--wide", self.program)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_", sections)

    def test_gzip_members_carry_no_name_and_no_time(self):
        for path in self.GZIP_MEMBERS + [changelog_path(self.PACKAGE)]:
            with self.subTest(path=path):
                self.assertEqual(gzip_name_and_time(os.path.join(self.root, path)), (False, 0))

    def test_changelog_is_the_source_packages_in_debian_form_starting_with_this_version(self):
        # Both packages come from the source package quillvault.
        with gzip.open(os.path.join(self.root, changelog_path(self.PACKAGE)), "rt") as log:
            first = log.readline()
        self.assertEqual(first, f"quillvault ({ARGS.package_version}) unstable; urgency=medium\n")

    def test_unpacked_program_prints_its_version_and_help(self):
        version = subprocess.run([*program_help.PROGRAM_PREFIX, self.program, "--version"],
                                 capture_output=True, text=True)
        self.assertEqual((version.returncode, version.stdout), (0, f"{self.PACKAGE} {ARGS.version}\n"))
        # Every help page of the unpacked program is the built program's.
        for command in [None] + program_help.commands(self.built_program()):
            words = [command] if command else []
            with self.subTest(command=command):
                help = subprocess.run(
                    [*program_help.PROGRAM_PREFIX, self.program, *words, "--help"],
                    capture_output=True, text=True)
                self.assertEqual(help.returncode, 0)
                self.assertEqual(help.stdout, program_help.run_help(self.built_program(), *words))


class PackageTest(UnpackedPackage, unittest.TestCase):
    """The client's package."""

    PACKAGE = "quillvault"
    GZIP_MEMBERS = ["usr/share/man/man1/quillvault.1.gz"]

    @staticmethod
    def deb():
        return ARGS.deb

    @staticmethod
    def built_program():
        return ARGS.program

    @staticmethod
    def expected_files():
        return FILES | {"./" + changelog_path()}

    def test_control_fields(self):
        fields = {name: output_of("dpkg-deb", "--field", ARGS.deb, name).strip()
                  for name in ["Package", "Version", "Architecture", "Section", "Maintainer"]}
        self.assertEqual(fields["Package"], "quillvault")
        self.assertEqual(fields["Version"], ARGS.package_version)
        self.assertEqual(fields["Architecture"], ARGS.architecture)
        self.assertEqual(fields["Section"], "utils")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")

    def test_copyright_lists_the_licences_in_machine_readable_form(self):
        with open(os.path.join(self.root, "usr/share/doc/quillvault/copyright"), encoding="utf-8") as copyright:
            text = copyright.read()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: Expat\n", text)
        self.assertIn("\nLicense: MPL-2.0\n", text)


SERVER_CONFIG = "/etc/quillvault-server/config"
SERVER_UNIT = "/usr/lib/systemd/system/quillvault-server.service"
MAINTAINER_SCRIPTS = ["postinst", "prerm", "postrm"]
# The highest exposure (systemd-analyze security, 0 to 10, times ten) that the
# unit's sandbox may have.
UNIT_EXPOSURE_THRESHOLD = 20


class ServerPackageTest(UnpackedPackage, unittest.TestCase):
    """The service's package."""

    PACKAGE = "quillvault-server"
    GZIP_MEMBERS = ["usr/share/man/man8/quillvault-server.8.gz"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.control = os.path.join(cls.root, "DEBIAN")
        subprocess.run(["dpkg-deb", "--control", ARGS.server_deb, cls.control], check=True)

    @staticmethod
    def deb():
        return ARGS.server_deb

    @staticmethod
    def built_program():
        return ARGS.server_program

    @staticmethod
    def expected_files():
        return {
            "./usr/bin/quillvault-server",
            "./usr/share/man/man8/quillvault-server.8.gz",
            "./usr/share/doc/quillvault-server/copyright",
            "./" + changelog_path("quillvault-server"),
            "." + SERVER_UNIT,
            "./usr/lib/sysusers.d/quillvault-server.conf",
            "./usr/lib/tmpfiles.d/quillvault-server.conf",
            "." + SERVER_CONFIG,
        }

    def read(self, path):
        with open(os.path.join(self.root, path.lstrip("/")), encoding="utf-8") as source:
            return source.read()

    def test_control_fields(self):
        fields = {name: output_of("dpkg-deb", "--field", ARGS.server_deb, name).strip()
                  for name in ["Package", "Source", "Version", "Architecture", "Section", "Maintainer"]}
        self.assertEqual(fields, {
            "Package": "quillvault-server", "Source": "quillvault", "Version": ARGS.package_version,
            "Architecture": ARGS.architecture, "Section": "net",
            "Maintainer": output_of("dpkg-deb", "--field", ARGS.deb, "Maintainer").strip()})

    def test_depends_names_the_makers_of_the_system_user_and_state_directory(self):
        depends = output_of("dpkg-deb", "--field", ARGS.server_deb, "Depends")
        for tool in ["systemd-sysusers", "systemd-tmpfiles"]:
            with self.subTest(tool=tool):
                self.assertRegex(depends, rf"(^|, )systemd \| [^,]*\b{tool}\b")

    def test_configuration_is_a_conffile_and_the_maintainer_scripts_are_shell_scripts(self):
        with open(os.path.join(self.control, "conffiles"), encoding="utf-8") as conffiles:
            self.assertEqual(conffiles.read().split(), [SERVER_CONFIG])
        for name in MAINTAINER_SCRIPTS:
            with self.subTest(script=name):
                path = os.path.join(self.control, name)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                with open(path, encoding="utf-8") as script:
                    self.assertEqual(script.readline(), "#!/bin/sh\n")
                self.assertEqual(subprocess.run(["sh", "-n", path]).returncode, 0)

    def test_unit_runs_the_program_with_the_configuration_as_the_system_user(self):
        unit = self.read(SERVER_UNIT)
        settings = dict(re.findall(r"(?m)^(User|ExecStart|StateDirectory)=(.*)$", unit))
        self.assertEqual(settings, {
            "User": "quillvault-server", "StateDirectory": "quillvault-server",
            "ExecStart": f"/usr/bin/quillvault-server --config {SERVER_CONFIG}"})
        users = self.read("/usr/lib/sysusers.d/quillvault-server.conf")
        self.assertRegex(users, r"(?m)^u quillvault-server - .* /var/lib/quillvault-server$")
        directories = self.read("/usr/lib/tmpfiles.d/quillvault-server.conf")
        self.assertRegex(directories,
                         r"(?m)^d /var/lib/quillvault-server 0700 quillvault-server quillvault-server -$")

    def test_unit_sandbox_keeps_its_exposure_low(self):
        unit = os.path.join(self.root, SERVER_UNIT.lstrip("/"))
        completed = subprocess.run(
            ["systemd-analyze", "security", "--offline=yes", f"--threshold={UNIT_EXPOSURE_THRESHOLD}",
             f"--root={self.root}", unit], capture_output=True, text=True)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        self.assertRegex(completed.stdout, r"Overall exposure level for quillvault-server\.service: \d")

    def test_unpacked_program_serves_with_the_shipped_configuration(self):
        # The configuration's own listening address and database are the
        # system's: the command line puts both elsewhere (it wins over the file).
        with tempfile.TemporaryDirectory() as folder:
            server = subprocess.Popen(
                [*program_help.PROGRAM_PREFIX, self.program,
                 "--config", os.path.join(self.root, SERVER_CONFIG.lstrip("/")),
                 "--listen", "127.0.0.1:0", "--database", os.path.join(folder, "notes.sqlite")],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                first = server.stdout.readline()
                self.assertRegex(first, r"^Listening on http://127\.0\.0\.1:\d+\n$", "the server did not start")
                url = first.split()[-1]
                with urllib.request.urlopen(url + "/healthz", timeout=60) as reply:
                    self.assertEqual(reply.status, 200)
            finally:
                server.terminate()
                _, errors = server.communicate(timeout=120)
            self.assertEqual(server.returncode, 0, errors)


if __name__ == "__main__":
    ARGS = parse_options("--deb", "--version", "--architecture", "--program",
                         optional=("--program-prefix", "--package-version", "--server-deb",
                                   "--server-program"))
    ARGS.package_version = ARGS.package_version or ARGS.version
    if not ARGS.server_deb:  # a tree built without the service
        del ServerPackageTest
    program_help.use_program_prefix(ARGS.program_prefix)
    unittest.main()
