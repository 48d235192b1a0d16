#!/usr/bin/env python3
"""Installs the Debian packages with apt into a fresh root of the Debian
release they were built for, as a new user of that release would, and runs the
installed programs there: the client's --version, a create, view and delete
against the local test service, and its man page; then the service's package:
its system user and state directory, and the installed service started
directly (no init runs in the root) as that user with the installed
configuration, which the installed client creates, views and deletes a note
on.

    install_test.py --release debian13 --deb-dir build-debian13 --architecture amd64

The root is a copy of the release's clean base root (`scripts/debian-root
--fresh`: debootstrap's minimal system and apt's sources), removed afterwards.
The package is installed alone and the program run at once, so that its
Depends alone must bring every library the program loads; man-db comes after,
for the man page. The test service runs on this machine, whose network the
root shares. The package file must lie inside this checkout, which the root
sees at the same path.
"""

import glob
import os
import shutil
import subprocess
import sys
import unittest

from options import parse_options

ARGS = None
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROOT_SCRIPT = os.path.join(CHECKOUT, "scripts", "debian-root")
sys.path.insert(0, os.path.join(CHECKOUT, "tests", "service"))
from service import NotesService  # noqa: E402

NOTE = "The door code is 4711, the spare key is under the third pot"


def the_package(name="quillvault"):
    """The one package `name` of the architecture in the package directory."""
    found = glob.glob(os.path.join(os.path.abspath(ARGS.deb_dir), f"{name}_*_{ARGS.architecture}.deb"))
    if len(found) != 1:
        sys.exit(f"install_test: expected one package in {ARGS.deb_dir}, found {found or 'none'}")
    deb = os.path.realpath(found[0])
    if os.path.commonpath([deb, CHECKOUT]) != CHECKOUT:
        sys.exit(f"install_test: {deb} lies outside the checkout {CHECKOUT}, which the root sees")
    return deb


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = the_package()
        cls.version = subprocess.run(["dpkg-deb", "--field", cls.deb, "Version"], capture_output=True,
                                     text=True, check=True).stdout.strip()
        cls.root = subprocess.run([ROOT_SCRIPT, "--fresh", ARGS.release], capture_output=True,
                                  text=True, check=True).stdout.strip()
        try:
            cls.in_root("apt-get", "update", "-qq", check=True)
            cls.installed = cls.in_root("apt-get", "install", "-y", "-q", cls.deb)
            # Run at once: only what the package's Depends brought is there.
            cls.version_run = cls.in_root("quillvault", "--version")
            # Then the service's package beside it.
            cls.server_installed = cls.in_root("apt-get", "install", "-y", "-q", the_package("quillvault-server"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run([ROOT_SCRIPT, "--remove", cls.root], check=True)

    @classmethod
    def in_root(cls, *command, check=False, stdin=None):
        completed = subprocess.run([ROOT_SCRIPT, "--in", cls.root, *command], input=stdin,
                                   capture_output=True, text=True, timeout=900)
        if check and completed.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed in {cls.root}:\n"
                                 f"{completed.stdout}{completed.stderr}")
        return completed

    def assertSucceeded(self, completed):
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)

    def test_apt_installs_the_package_with_its_dependencies(self):
        self.assertSucceeded(self.installed)
        status = self.in_root("dpkg-query", "--show", "--showformat=${Status} ${Version}", "quillvault")
        self.assertEqual(status.stdout, f"install ok installed {self.version}")

    def test_installed_program_prints_its_version(self):
        self.assertSucceeded(self.version_run)
        # The program's version is the package's without the Debian revision.
        self.assertEqual(self.version_run.stdout, f"quillvault {self.version.rsplit('-', 1)[0]}\n")

    def test_installed_program_creates_views_and_deletes_a_note(self):
        with NotesService() as service:
            created = self.in_root("quillvault", "--server", service.url, "create", "--expires", "1", NOTE)
            self.assertSucceeded(created)
            lines = created.stdout.splitlines()
            share_url = lines[lines.index("Share this URL:") + 1]
            delete_url = lines[lines.index("URL with delete access:") + 1]

            viewed = self.in_root("quillvault", "--server", service.url, "view", share_url)
            self.assertSucceeded(viewed)
            self.assertEqual(viewed.stdout.rstrip("\n"), NOTE)

            self.assertSucceeded(self.in_root("quillvault", "--server", service.url, "delete", delete_url))
            gone = self.in_root("quillvault", "--server", service.url, "view", share_url)
            self.assertEqual(gone.returncode, 1, gone.stdout + gone.stderr)

    def test_man_shows_the_installed_page(self):
        self.assertSucceeded(self.in_root("apt-get", "install", "-y", "-q", "--no-install-recommends", "man-db"))
        page = self.in_root("env", "MANWIDTH=80", "man", "quillvault")
        self.assertSucceeded(page)
        self.assertRegex(page.stdout, r"(?m)^NAME\n +quillvault - ")
        self.assertIn(self.version.rsplit("-", 1)[0], page.stdout)

    def test_apt_installs_the_service_which_makes_its_user_and_state_directory(self):
        self.assertSucceeded(self.server_installed)
        user = self.in_root("getent", "passwd", "quillvault-server")
        self.assertSucceeded(user)
        fields = user.stdout.strip().split(":")
        self.assertEqual(fields[5], "/var/lib/quillvault-server")
        self.assertIn(fields[6], ["/usr/sbin/nologin", "/sbin/nologin"])
        state = self.in_root("stat", "--format=%a %U %G", "/var/lib/quillvault-server")
        self.assertEqual(state.stdout, "700 quillvault-server quillvault-server\n")
        conffiles = self.in_root("dpkg-query", "--showformat=${Conffiles}", "--show", "quillvault-server")
        self.assertRegex(conffiles.stdout, r"^ /etc/quillvault-server/config [0-9a-f]{32}\s*$")
        version = self.in_root("quillvault-server", "--version")
        self.assertEqual(version.stdout, f"quillvault-server {self.version.rsplit('-', 1)[0]}\n")

    def test_installed_service_serves_the_installed_client(self):
        # The service as the unit starts it, as its own user with the
        # installed configuration (whose database is in the state directory),
        # on a free port instead of the configured one. It prints its address,
        # serves until its standard input closes, then gets SIGTERM.
        service = subprocess.Popen(
            [ROOT_SCRIPT, "--in", self.root, "sh", "-c",
             "setpriv --reuid=quillvault-server --regid=quillvault-server --clear-groups "
             "quillvault-server --config /etc/quillvault-server/config --listen 127.0.0.1:0 "
             "</dev/null & read -r _; kill -TERM $!; wait $!; echo \"exit status $?\""],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = service.stdout.readline()
            self.assertRegex(first, r"^Listening on http://127\.0\.0\.1:\d+\n$")
            url = first.split()[-1]
            created = self.in_root("quillvault", "--server", url, "create", "--expires", "1", NOTE)
            self.assertSucceeded(created)
            lines = created.stdout.splitlines()
            share_url = lines[lines.index("Share this URL:") + 1]
            delete_url = lines[lines.index("URL with delete access:") + 1]

            viewed = self.in_root("quillvault", "--server", url, "view", share_url)
            self.assertSucceeded(viewed)
            self.assertEqual(viewed.stdout.rstrip("\n"), NOTE)

            self.assertSucceeded(self.in_root("quillvault", "--server", url, "delete", delete_url))
            gone = self.in_root("quillvault", "--server", url, "view", share_url)
            self.assertEqual(gone.returncode, 1, gone.stdout + gone.stderr)
        finally:
            rest, errors = service.communicate(input="", timeout=300)
        self.assertEqual(rest, "exit status 0\n", errors)
        # The database is the service's own: in its state directory, its owner's alone.
        database = self.in_root("sh", "-c", "stat --format='%a %U' /var/lib/quillvault-server/*")
        self.assertSucceeded(database)
        self.assertIn("600 quillvault-server", database.stdout)

    def test_man_shows_the_installed_service_page(self):
        self.assertSucceeded(self.in_root("apt-get", "install", "-y", "-q", "--no-install-recommends", "man-db"))
        page = self.in_root("env", "MANWIDTH=80", "man", "8", "quillvault-server")
        self.assertSucceeded(page)
        self.assertRegex(page.stdout, r"(?m)^NAME\n +quillvault-server - ")


if __name__ == "__main__":
    ARGS = parse_options("--release", "--deb-dir", "--architecture")
    if not shutil.which("dpkg-deb"):
        sys.exit("install_test: needs dpkg-deb")
    unittest.main()
