#!/usr/bin/env python3
"""Checks scripts/debian-root with its roots in a temporary directory
(QUILLVAULT_ROOTS): --remove deletes a copy that --fresh made and refuses any
other path, and --in runs a command in a copy with the git directory of a
worktree mounted even when its path holds a space.

    debian_root_test.py --script scripts/debian-root

What runs as root (removing, and --in, which needs mount namespaces) is
skipped when the test does not run as root.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from options import parse_options

ARGS = None


def run_script(script, args, roots):
    return subprocess.run([script, *args], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "QUILLVAULT_ROOTS": roots})


def make_directory_with_a_file(path):
    os.makedirs(path)
    with open(os.path.join(path, "file"), "w") as handle:
        handle.write("kept\n")


def require_root(test):
    if os.geteuid() != 0:
        test.skipTest("runs as root")


class RemoveTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.roots = os.path.join(folder.name, "roots")
        self.copy = os.path.join(self.roots, "debian13", "fresh.abc123")
        self.victim = os.path.join(folder.name, "victim")
        make_directory_with_a_file(os.path.join(self.copy, "inner"))
        make_directory_with_a_file(self.victim)
        os.symlink(self.victim, os.path.join(self.roots, "debian13", "fresh.link"))
        make_directory_with_a_file(os.path.join(self.roots, "debian13x", "fresh.other"))

    def test_refuses_what_is_no_copy_made_by_fresh(self):
        for path in (
                os.path.join(self.copy, "..", "..", "..", "victim"),
                os.path.join(self.copy, "inner"),
                os.path.join(self.roots, "debian13", "fresh.link"),
                os.path.join(self.roots, "debian13x", "fresh.other"),
                os.path.join(self.roots, "debian13", "fresh."),
                self.copy + "/"):
            with self.subTest(path=path):
                completed = run_script(ARGS.script, ["--remove", path], self.roots)
                self.assertEqual(completed.returncode, 2, completed.stderr)
                self.assertEqual(completed.stderr, f"debian-root: {path} is no copy made by "
                                 f"--fresh (one is {self.roots}/RELEASE/fresh.XXXXXX)\n")
                for kept in (self.victim, os.path.join(self.copy, "inner"),
                             os.path.join(self.roots, "debian13x", "fresh.other")):
                    self.assertTrue(os.path.isfile(os.path.join(kept, "file")), kept)

    def test_removes_a_copy(self):
        require_root(self)
        completed = run_script(ARGS.script, ["--remove", self.copy], self.roots)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertFalse(os.path.lexists(self.copy))
        self.assertTrue(os.path.isfile(os.path.join(self.victim, "file")))


class InTest(unittest.TestCase):
    def test_a_worktree_whose_git_directory_holds_a_space(self):
        require_root(self)
        if subprocess.run(["unshare", "--mount", "--pid", "--fork", "true"]).returncode != 0:
            self.skipTest("no mount and process namespaces here")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        # A repository whose path holds a space, and a worktree of it that
        # holds the script: the checkout that the script mounts.
        repository = os.path.join(folder.name, "a repository")
        checkout = os.path.join(folder.name, "checkout")
        git = ["git", "-c", "user.name=test", "-c", "user.email=test@example.org"]
        for command in (["init", "-q", repository],
                        ["-C", repository, "commit", "-q", "--allow-empty", "-m", "empty"],
                        ["-C", repository, "worktree", "add", "-q", checkout]):
            subprocess.run(git + command, check=True, capture_output=True)
        os.makedirs(os.path.join(checkout, "scripts"))
        script = os.path.join(checkout, "scripts", "debian-root")
        shutil.copy(ARGS.script, script)
        # The copy: this machine's /usr, mounted by the command below in a
        # mount namespace of its own, and what the script mounts onto.
        roots = os.path.join(folder.name, "roots")
        copy = os.path.join(roots, "debian13", "fresh.abc123")
        for name in ("usr", "proc", "dev", "sys", "tmp", "etc"):
            os.makedirs(os.path.join(copy, name))
        for name in ("bin", "lib", "lib64", "sbin"):
            if os.path.islink("/" + name):
                os.symlink(os.readlink("/" + name), os.path.join(copy, name))
        git_directory = os.path.join(repository, ".git")
        completed = subprocess.run(
            ["unshare", "--mount", "sh", "-euc",
             'mount --bind /usr "$1/usr" && exec "$2" --in "$1" test -f "$3/HEAD"',
             "sh", copy, script, git_directory],
            capture_output=True, text=True, timeout=300, env={**os.environ,
                                                              "QUILLVAULT_ROOTS": roots})
        self.assertEqual(completed.returncode, 0, completed.stderr)


if __name__ == "__main__":
    ARGS = parse_options("--script")
    unittest.main()
