"""create --qr: the share URL drawn as a QR code on standard error, a
pseudo-terminal of a set width here, turned into an image and read back by a
QR code reader (zbarimg). The image comes from python3-pil and the reader
from zbar-tools, both installed by scripts/install-deps for the release
build's tests: without them the tests fail rather than pass unread."""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import unittest

from harness import PROGRAM, PROGRAM_PREFIX, command_of, environment_for, run
from fixtures import ScriptedServer, json_reply
from service import NotesService
from test_clipboard import environment_with, notice

try:
    from PIL import Image
except ImportError:
    Image = None

CELL = "\u2580"
COLOURS = re.compile(r"\x1b\[(30|97);(40|107)m")
LINE_END = "\x1b[0m\n"
# Pixels per module on each side.
MODULE_PIXELS = 8
# Columns of a terminal that the largest code (177 modules and the quiet
# zone) fits in.
WIDE = 200
# The longest note ID that the share URL's size is checked with before the
# note is sent.
LONGEST_NOTE_ID = 64
NOT_DRAWN = "Cannot show the share URL as a QR code: "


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


def run_on_terminal(args, columns=None, env=None):
    """Runs the program with standard error on a pseudo-terminal of `columns`
    columns (of no known width when None), standard output into a file and
    no standard input. Its status, standard output, and what the terminal
    showed, with the terminal's line ends ("\\r\\n") written as the
    program wrote them."""
    controller, terminal = pty.openpty()
    try:
        if columns is not None:
            fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen(command_of(PROGRAM, *args), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=terminal,
                                       env=env if env is not None else environment_for())
            os.close(terminal)
            terminal = -1
            shown = b""
            while True:
                ready, _, _ = select.select([controller], [], [], 120)
                if not ready:
                    process.kill()
                    raise AssertionError(f"the terminal stayed open; it showed {shown[-500:]!r}")
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # every holder of the terminal's side has closed it
                    break
                if not chunk:
                    break
                shown += chunk
            status = process.wait(timeout=120)
            out.seek(0)
            return status, out.read().decode(), shown.replace(b"\r\n", b"\n").decode()
    finally:
        if terminal != -1:
            os.close(terminal)
        os.close(controller)


def run_with_stderr(args, stderr, env=None):
    """Runs the program with standard error on the file `stderr`: its status
    and standard output."""
    completed = subprocess.run(command_of(PROGRAM, *args), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=stderr,
                               env=env if env is not None else environment_for(), timeout=120)
    return completed.returncode, completed.stdout.decode()


def created(note_id: str) -> bytes:
    """The service's reply to a created note with this ID."""
    return json_reply(201, json.dumps({"id": note_id, "deletion_token": "token"}))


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
                        status, out, shown = run_on_terminal(
                            ["--server", service.url, "create", "note", "--qr", *args],
                            columns=WIDE)
                        self.assertEqual(status, 0, shown)
                        url = share_url_of(out)
                        self.assertTrue(url.startswith(f"{service.url}/view/"), url)
                        if args[:1] == ["--password-file"]:
                            self.assertTrue(url.endswith("#" + password), url)
                        self.assertEqual(read_qr_code(shown, folder), url.encode("utf-8"))

    def test_a_url_too_long_with_the_longest_id_is_refused_before_the_note_is_sent(self):
        # The share URL is the server, "/view/", the ID, "#" and the password:
        # the longest password that leaves room for the longest ID gives a URL
        # of 2953 bytes with it, which is drawn; one byte more is refused.
        with tempfile.TemporaryDirectory() as folder, ScriptedServer(
                [created("i" * LONGEST_NOTE_ID)]) as server:
            room = 2953 - len(server.url + "/view/" + "#") - LONGEST_NOTE_ID
            for length in (3000, room + 1, room):
                with self.subTest(password_length=length):
                    password_file = os.path.join(folder, "password")
                    with open(password_file, "w", encoding="ascii") as handle:
                        handle.write("p" * length + "\n")
                    status, out, shown = run_on_terminal(
                        ["--server", server.url, "create", "note", "--qr", "--password-file",
                         password_file], columns=WIDE)
                    if length > room:
                        self.assertEqual((status, out, shown), (
                            1, "", "Error: Cannot show the share URL as a QR code\n\n"
                                   "Caused by:\n    too long for a QR code, which holds at "
                                   "most 2953 bytes\n"))
                        self.assertEqual(server.requests, [])
                    else:
                        self.assertEqual(status, 0, shown[-500:])
                        url = share_url_of_text(out)
                        self.assertEqual(len(url), 2953)
                        self.assertEqual(read_qr_code(shown, folder), url.encode())

    def test_drawn_only_on_a_terminal_wide_enough_for_it(self):
        # The drawing's width on a wide terminal decides: a terminal as wide
        # shows it, a narrower one or one of no known width gets one line.
        args = ["create", "note", "--qr", "--password", "correct-horse-battery-staple"]
        with tempfile.TemporaryDirectory() as folder, ScriptedServer(
                [created("abcdefghijkl")] * 5) as server:
            status, out, shown = run_on_terminal(["--server", server.url, *args], columns=WIDE)
            self.assertEqual(status, 0, shown)
            url = share_url_of_text(out)
            self.assertEqual(read_qr_code(shown, folder), url.encode())
            needed = len(modules_of(shown)[0])
            self.assertGreater(needed, 36)
            for columns in (needed, needed - 1, 36, None):
                with self.subTest(columns=columns):
                    status, out, shown = run_on_terminal(["--server", server.url, *args],
                                                         columns=columns)
                    self.assertEqual((status, share_url_of_text(out)), (0, url))
                    if columns == needed:
                        self.assertEqual(read_qr_code(shown, folder), url.encode())
                    elif columns is None:
                        self.assertEqual(shown, NOT_DRAWN +
                                         "the terminal does not report its width\n")
                    else:
                        self.assertEqual(shown, NOT_DRAWN + f"the terminal is too narrow: "
                                         f"{needed} columns needed, {columns} available\n")

    def test_never_drawn_into_a_file_or_a_pipe(self):
        with tempfile.TemporaryDirectory() as folder, NotesService() as service:
            errors = os.path.join(folder, "errors")
            for name in ("file", "pipe"):
                with self.subTest(name):
                    args = ["--server", service.url, "create", "note", "--qr", "-o", "json"]
                    if name == "file":
                        with open(errors, "wb") as handle:
                            status, out = run_with_stderr(args, handle)
                        with open(errors, encoding="utf-8") as handle:
                            written = handle.read()
                    else:
                        result = run(args)
                        status, out, written = result.status, result.stdout, result.stderr
                    self.assertEqual(status, 0, written)
                    self.assertTrue(share_url_of_json(out).startswith(service.url))
                    self.assertEqual(written, NOT_DRAWN + "standard error is not a terminal\n")


class QrCodeAndCopyTest(unittest.TestCase):
    """A code that cannot be drawn once the note exists is a warning: the
    result stands, and the share URL is still copied. The clipboard is a
    stand-in for xclip that keeps what it is given."""

    def setUp(self):
        if PROGRAM_PREFIX:
            raise unittest.SkipTest("the drawing process cannot start under an emulator")
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        bin_folder = os.path.join(self.folder.name, "bin")
        os.mkdir(bin_folder)
        with open(os.path.join(bin_folder, "xclip"), "w") as script:
            script.write('#!/bin/sh\ncase " $* " in\n'
                         '  *" -in "*) cat > "$RECORDS/copied" ;;\n'
                         '  *) printf "TARGETS\\nUTF8_STRING\\n" ;;\n'
                         'esac\n')
        os.chmod(os.path.join(bin_folder, "xclip"), 0o755)
        self.environment = environment_with({"DISPLAY": ":stand-in"},
                                            bin_folder + os.pathsep + "/usr/bin:/bin")
        self.environment["RECORDS"] = self.folder.name

    def copied(self) -> str:
        with open(os.path.join(self.folder.name, "copied"), encoding="utf-8") as handle:
            return handle.read()

    def test_standard_error_that_takes_nothing(self):
        with NotesService() as service, open("/dev/full", "wb") as full:
            status, out = run_with_stderr(["--server", service.url, "create", "note", "--qr",
                                           "--copy", "--clear-after", "0"], full,
                                          env=self.environment)
        self.assertEqual(status, 0)
        self.assertEqual(self.copied(), share_url_of_text(out))

    def test_an_id_too_long_for_a_code(self):
        # Longer than the longest ID checked before the note is sent.
        with ScriptedServer([created("i" * 3000)]) as server:
            status, out, shown = run_on_terminal(
                ["--server", server.url, "create", "note", "--qr", "--copy", "--clear-after",
                 "0"], columns=WIDE, env=self.environment)
        self.assertEqual(status, 0, shown)
        self.assertEqual(self.copied(), share_url_of_text(out))
        self.assertEqual(shown, NOT_DRAWN + "too long for a QR code, which holds at most 2953 "
                         "bytes\n" + notice("Share URL", "the X11 clipboard (xclip)", 0))

if __name__ == "__main__":
    unittest.main()
