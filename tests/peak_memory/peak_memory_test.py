#!/usr/bin/env python3
"""Peak memory of `create` and `view` with a 64 MiB note. Both hold a large
note about once (create seals the text where it was read, view opens the note
inside the reply it arrived in), so the peak resident set of either process
stays within 1.5 times the note's size plus 16 MiB. The peak does not depend
on timing; nothing here is about time.

    peak_memory_test.py --program build/bin/quillvault

The figure is the kernel's peak for the child process (ru_maxrss of wait4). A
child started from this process inherits this process's own peak as its
starting figure, so this process never holds a note: it writes the note to a
file a slice at a time and pipes it a slice at a time, the local test service that
stores the note runs in a process of its own, and what `view` writes goes to
a file that is read back a slice at a time. Standard library only.
"""

import argparse
import hashlib
import json
import os
import random
import string
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "..", "service", "service.py")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import environment_for  # noqa: E402

MIB = 1024 * 1024
SIZE = 64 * MIB
LIMIT = 1.5 * SIZE + 16 * MIB
PROGRAM = None


def write_note(path, size):
    """Writes `size` bytes of text lines, a slice at a time; returns their SHA-256."""
    rng = random.Random(size)
    lines = b"".join(
        ("".join(rng.choice(string.ascii_letters + string.digits + " ") for _ in range(1023))
         + "\n").encode() for _ in range(64))
    digest = hashlib.sha256()
    with open(path, "wb") as handle:
        left = size
        while left > 0:
            piece = lines[:left]
            handle.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def digest_of(handle):
    digest = hashlib.sha256()
    handle.seek(0)
    while piece := handle.read(MIB):
        digest.update(piece)
    return digest.hexdigest()


def peak_of(args, stdin, stdout):
    """Runs the program with `args`; returns (status, standard error, peak RSS in bytes)."""
    process = subprocess.Popen([PROGRAM, *args], stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE, env=environment_for())
    error = process.stderr.read()
    process.stderr.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, error.decode(errors="replace"), usage.ru_maxrss * 1024


class PeakMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.note = os.path.join(cls.folder.name, "note.txt")
        cls.note_digest = write_note(cls.note, SIZE)
        cls.service = subprocess.Popen([sys.executable, SERVICE, "--port", "0"],
                                       stdout=subprocess.PIPE, text=True)
        cls.server = cls.service.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait()
        cls.service.stdout.close()
        cls.folder.cleanup()

    def assertPeakWithinLimit(self, peak):
        self.assertLessEqual(peak, LIMIT, f"peak {peak / MIB:.1f} MiB = {peak / SIZE:.2f} N, "
                                          f"limit {LIMIT / MIB:.0f} MiB")

    def create(self, args, stdin):
        """Creates the note; returns (peak, share URL)."""
        with tempfile.TemporaryFile() as out:
            status, error, peak = peak_of(["--server", self.server, "create", "-o", "json",
                                           *args], stdin, out)
            self.assertEqual(status, 0, error)
            out.seek(0)
            return peak, json.load(out)["url"]

    def view(self, url, to_file):
        """Views the note to standard output (a file) or with --output; returns
        the peak once the bytes are checked."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "viewed.txt")
            with open(os.devnull if to_file else path, "wb") as out:
                args = ["--output", path] if to_file else []
                status, error, peak = peak_of(["--server", self.server, "view", url, *args],
                                              subprocess.DEVNULL, out)
            self.assertEqual(status, 0, error)
            with open(path, "rb") as written:
                self.assertEqual(os.fstat(written.fileno()).st_size, SIZE)
                self.assertEqual(digest_of(written), self.note_digest)
        return peak

    def test_create_from_a_file_and_view_to_standard_output(self):
        peak, url = self.create(["-f", self.note], subprocess.DEVNULL)
        with self.subTest("create"):
            self.assertPeakWithinLimit(peak)
        with self.subTest("view"):
            self.assertPeakWithinLimit(self.view(url, to_file=False))

    def test_create_from_a_pipe_and_view_to_a_file(self):
        # A pipe has no size to read ahead: the note arrives in slices.
        read_end, write_end = os.pipe()

        def feed():
            with open(self.note, "rb") as note, open(write_end, "wb") as pipe:
                while piece := note.read(MIB):
                    pipe.write(piece)

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            with open(read_end, "rb") as stdin:
                peak, url = self.create([], stdin)
        finally:
            feeder.join()
        with self.subTest("create"):
            self.assertPeakWithinLimit(peak)
        with self.subTest("view"):
            self.assertPeakWithinLimit(self.view(url, to_file=True))


def main():
    global PROGRAM
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    sys.argv[1:] = rest
    unittest.main()


if __name__ == "__main__":
    main()
