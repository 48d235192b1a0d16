"""create --qr: the share URL drawn as a QR code on standard error, turned
into an image and read back by a QR code reader (zbarimg). The image comes
from python3-pil and the reader from zbar-tools, both installed by
scripts/install-deps for the release build's tests: without them the tests
fail rather than pass unread."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import PROGRAM_PREFIX, run
from fixtures import ScriptedServer
from service import NotesService

try:
    from PIL import Image
except ImportError:
    Image = None

CELL = "\u2580"
COLOURS = re.compile(r"\x1b\[(30|97);(40|107)m")
LINE_END = "\x1b[0m\n"
# Pixels per module on each side.
MODULE_PIXELS = 8


def modules_of(drawing: str) -> list:
    """The drawing as rows of modules (True: dark): each half block is the
    upper module in its foreground colour over the lower one in its
    background colour."""
    if not drawing.endswith(LINE_END):
        raise AssertionError(f"the drawing does not end with a reset line end: {drawing!r}")
    rows = []
    for line in drawing[:-len(LINE_END)].split(LINE_END):
        upper, lower = [], []
        colours = None
        position = 0
        while position < len(line):
            if line[position] == CELL and colours:
                upper.append(colours[0] == "30")
                lower.append(colours[1] == "40")
                position += 1
                continue
            found = COLOURS.match(line, position)
            if not found:
                raise AssertionError(f"not part of a drawing: {line[position:]!r}")
            colours = found.groups()
            position = found.end()
        rows += [upper, lower]
    return rows


def read_qr_code(drawing: str, folder: str) -> bytes:
    """What a QR code reader reads from the drawing rendered as an image,
    light modules white and dark ones black."""
    rows = modules_of(drawing)
    width = len(rows[0])
    pixels = bytearray()
    for row in rows:
        if len(row) != width:
            raise AssertionError("the lines of the drawing differ in length")
        line = b"".join(b"\x00" * MODULE_PIXELS if dark else b"\xff" * MODULE_PIXELS
                        for dark in row)
        pixels += line * MODULE_PIXELS
    path = os.path.join(folder, "code.png")
    Image.frombytes("L", (width * MODULE_PIXELS, len(rows) * MODULE_PIXELS),
                    bytes(pixels)).save(path)
    # QR codes only, and their bytes exactly (no guess at their character
    # set, no line break after them).
    read = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable",
                           "-Sbinary", path], capture_output=True, timeout=120)
    if read.returncode != 0:
        raise AssertionError(f"zbarimg read no QR code (status {read.returncode}): "
                             f"{read.stderr.decode(errors='replace')}")
    return read.stdout


def share_url_of_text(stdout: str) -> str:
    return stdout.split("Share this URL:\n", 1)[1].split("\n", 1)[0]


def share_url_of_json(stdout: str) -> str:
    return json.loads(stdout)["url"]


class QrCodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The program draws from a process of its own, started from its own
        # file, which an emulator that is not registered with the kernel
        # cannot follow.
        if PROGRAM_PREFIX:
            raise unittest.SkipTest("the drawing process cannot start under an emulator")
        missing = [name for name, there in (("python3-pil", Image is not None),
                                            ("zbar-tools", shutil.which("zbarimg")))
                   if not there]
        if missing:
            raise AssertionError(f"{' and '.join(missing)} missing: scripts/install-deps "
                                 "release installs them")

    def test_reads_back_as_the_share_url(self):
        # A long password, from a file so that it is in no argument vector,
        # with characters that take more than one byte.
        password = ("p\u00e4ss-W0rd_~!" * 20)[:200]
        with tempfile.TemporaryDirectory() as folder:
            password_file = os.path.join(folder, "password")
            with open(password_file, "w", encoding="utf-8") as handle:
                handle.write(password + "\n")
            cases = [
                ("generated password", [], share_url_of_text),
                ("200-character password", ["--password-file", password_file],
                 share_url_of_text),
                ("JSON on standard output", ["-o", "json"], share_url_of_json),
            ]
            with NotesService() as service:
                for name, args, share_url_of in cases:
                    with self.subTest(name):
                        result = run(["--server", service.url, "create", "note", "--qr", *args])
                        self.assertEqual(result.status, 0, result.stderr)
                        url = share_url_of(result.stdout)
                        self.assertTrue(url.startswith(f"{service.url}/view/"), url)
                        if args[:1] == ["--password-file"]:
                            self.assertTrue(url.endswith("#" + password), url)
                        self.assertEqual(read_qr_code(result.stderr, folder),
                                         url.encode("utf-8"))

    def test_url_too_long_for_a_qr_code_is_refused_before_the_note_is_sent(self):
        with tempfile.TemporaryDirectory() as folder:
            password_file = os.path.join(folder, "password")
            with open(password_file, "w", encoding="ascii") as handle:
                handle.write("p" * 3000 + "\n")
            with ScriptedServer() as server:
                result = run(["--server", server.url, "create", "note", "--qr",
                              "--password-file", password_file])
            self.assertEqual((result.status, result.out, result.stderr), (
                1, b"", "Error: Cannot show the share URL as a QR code\n\nCaused by:\n"
                        "    too long for a QR code, which holds at most 2953 bytes\n"))
            self.assertEqual(server.requests, [])


if __name__ == "__main__":
    unittest.main()
