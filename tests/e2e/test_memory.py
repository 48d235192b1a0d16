#!/usr/bin/env python3
"""Secrets left in memory: runs the program's commands as a user does, with the
memory scanner (tests/memory_scan) preloaded, and fails when the note's text,
the password or the deletion token of the run is still anywhere in the
process's memory when it exits (only the environment, which hands the markers
to the scanner, is left out; the argument strings are not).

    test_memory.py --program build/bin/quillvault \\
        --scanner build/tests/memory_scan/libquillvault_memory_scan.so [--other-malloc] [-k NAME]

With --other-malloc, jemalloc is preloaded as well (the CTest test
memory_scan_jemalloc): the program keeps the same promise under a malloc that
is not the C library's. Without jemalloc installed, that run is skipped.

Found by run.py, which gives no scanner, its tests are skipped: the CTest test
memory_scan runs them.

Every secret of a run is a marker made for that run: 48 random characters with
a symbol that neither Base64 nor hex uses at every 4th position, so that no
8-byte piece of a marker can turn up by chance in Base64 or hex text, and
valid as it is in a URL fragment and in a JSON string. A generated password is
known only from the program's output: the test hands it to the scanner
through a pipe that the scanner reads when the process ends (after it has
closed the process's standard streams, so that the whole output is seen
first). Standard library only."""

import argparse
import fcntl
import functools
import json
import os
import pty
import secrets
import string
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import unittest
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
if __name__ == "__main__":
    sys.path[:0] = [HERE, os.path.join(HERE, "..", "service")]

import harness  # noqa: E402
import reference_crypto  # noqa: E402
from fixtures import Reply, ScriptedServer, body_json, json_reply, note_reply  # noqa: E402

SCANNER_VARIABLE = "QUILLVAULT_MEMORY_SCANNER"
# The library of another malloc, preloaded with the scanner when set.
MALLOC_VARIABLE = "QUILLVAULT_MEMORY_SCAN_MALLOC"
# The status that tells CTest that the run was skipped.
SKIPPED = 77
MIB = 1024 * 1024
NOTE_ID = "abc123"
# The scanner's controls: one it copies into a malloc'd block at start, one
# it copies into its own stack frame at exit (both must be found), and one
# that is only in the environment (it must not be found).
CONTROLS = ("heap-control", "stack-control", "env-control")


def new_marker(length: int = 48) -> str:
    """Random letters and digits with one of "~!.*" at every 4th position:
    every 8-byte piece holds two characters that Base64 and hex never use."""
    return "".join(secrets.choice("~!.*" if i % 4 == 3 else string.ascii_letters + string.digits)
                   for i in range(length))


def note_text(marker: str, large: bool) -> bytes:
    """A note holding `marker` several times: a short one with control
    characters, or one over 2 MiB with the marker at its start, middle and end."""
    if not large:
        return (f"first line {marker}\n\x1b[1m{marker}\x1b[0m\a\tand {marker}\r\n"
                f"last {marker}\n").encode()
    line = "".join(chr(ord("a") + i % 26) for i in range(99)) + "\n"
    filler = line * (MIB * 5 // 4 // len(line))
    return f"{marker}\n{filler}{marker}\n{filler}{marker}".encode()


# --- the scanner's report ---------------------------------------------------

@dataclass
class Copy:
    name: str
    perms: str
    mapping: str
    start: int
    offset: int
    piece: int
    before: str
    text: str

    def __str__(self):
        return (f"{self.mapping} ({self.perms}, mapped at {self.start:#x}) +{self.offset:#x}, "
                f"from byte {self.piece} of the marker: ...{self.before}[{self.text}]")


@dataclass
class Report:
    text: str
    trigger: str = ""
    copies: List[Copy] = field(default_factory=list)
    pieces: Dict[str, int] = field(default_factory=dict)
    copy_counts: Dict[str, int] = field(default_factory=dict)
    errors: List[str] = field(default_factory=list)
    done: bool = False

    @staticmethod
    def parse(text: str) -> "Report":
        report = Report(text)
        for line in text.splitlines():
            kind, *fields = line.split("\t")
            if kind == "scan":
                report.trigger = fields[0]
            elif kind == "copy":
                name, perms, mapping, start, offset, piece, before, found = fields
                report.copies.append(Copy(name, perms, mapping, int(start, 16), int(offset, 16),
                                          int(piece), before, found))
            elif kind == "marker":
                name, _, pieces, copies = fields
                report.pieces[name] = int(pieces)
                report.copy_counts[name] = int(copies)
            elif kind == "error":
                report.errors.append(fields[0])
            elif kind == "done":
                report.done = True
        return report

    def describe(self, name: str) -> str:
        lines = [f"{name}: {self.copy_counts[name]} copies ({self.pieces[name]} matching "
                 "8-byte pieces)"]
        lines += [f"    {copy}" for copy in self.copies if copy.name == name]
        return "\n".join(lines)


@dataclass
class Scan:
    run: harness.Run
    report: Report
    late: Dict[str, str]


# --- running the program with the scanner ---------------------------------

def _collect(fd: int, into: List[bytes]):
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the end of a terminal's output (EIO)
            return
        if not chunk:
            return
        into.append(chunk)


def _feed(stream, data: bytes):
    try:
        stream.write(data)
    except OSError:  # the program ended without reading it all
        pass
    finally:
        try:
            stream.close()
        except OSError:
            pass


def run_scanned(words, markers: Dict[str, str], stdin: bytes = b"", terminal: bool = False,
                late: Optional[Callable[[bytes], Dict[str, str]]] = None, env=None,
                timeout: float = 300, error_columns: Optional[int] = None) -> Scan:
    """Runs the program with `words` and the scanner looking for `markers`
    and the controls; standard output on a terminal when `terminal`,
    standard error on one of `error_columns` columns when given. With `late`,
    the markers that it returns for the whole standard output are handed to
    the scanner when the process ends (with the stack control, so that a run
    proves that they arrived)."""
    scanner = os.environ[SCANNER_VARIABLE]
    malloc = os.environ.get(MALLOC_VARIABLE)
    with tempfile.TemporaryDirectory() as folder:
        report_path = os.path.join(folder, "report")
        # The heap control comes first: the C library's getenv compares the
        # start of a variable with vector loads that may reach its first entry.
        controls = {name: new_marker() for name in CONTROLS}
        early = dict(controls, **markers)
        late_controls = {"stack-control": early.pop("stack-control")} if late else {}
        variables = {"LD_PRELOAD": f"{malloc}:{scanner}" if malloc else scanner,
                     "QUILLVAULT_SCAN_REPORT": report_path,
                     "QUILLVAULT_SCAN_MARKERS": "\n".join(f"{k}={v}" for k, v in early.items())}
        variables.update(env or {})
        pass_fds = ()
        if late:
            late_read, late_write = os.pipe()
            variables["QUILLVAULT_SCAN_LATE_FD"] = str(late_read)
            pass_fds = (late_read,)
        if terminal:
            terminal_side, program_side = pty.openpty()
        if error_columns is not None:
            error_terminal_side, error_program_side = pty.openpty()
            fcntl.ioctl(error_program_side, termios.TIOCSWINSZ,
                        struct.pack("HHHH", 50, error_columns, 0, 0))
        process = subprocess.Popen(
            [harness.PROGRAM, *words], stdin=subprocess.PIPE,
            stdout=program_side if terminal else subprocess.PIPE,
            stderr=error_program_side if error_columns is not None else subprocess.PIPE,
            env=harness.environment_for(variables), pass_fds=pass_fds)
        if terminal:
            os.close(program_side)
        if error_columns is not None:
            os.close(error_program_side)
        if late:
            os.close(late_read)
        out: List[bytes] = []
        err: List[bytes] = []
        threads = [
            threading.Thread(target=_collect, args=(
                terminal_side if terminal else process.stdout.fileno(), out)),
            threading.Thread(target=_collect, args=(
                error_terminal_side if error_columns is not None else process.stderr.fileno(),
                err)),
            threading.Thread(target=_feed, args=(process.stdin, stdin)),
        ]
        for thread in threads:
            thread.daemon = True
            thread.start()
        try:
            for thread in threads[:2]:
                thread.join(timeout)
                if thread.is_alive():
                    raise AssertionError(f"the program did not end within {timeout} s: {words}")
            handed = {}
            if late:
                handed = dict(late(b"".join(out)), **late_controls)
                try:
                    os.write(late_write, "\n".join(f"{k}={v}" for k, v in handed.items()).encode())
                except BrokenPipeError:
                    pass
                os.close(late_write)
                late = None
            status = process.wait(timeout)
        finally:
            if late:
                os.close(late_write)
            if process.poll() is None:
                process.kill()
                process.wait()
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
            if terminal:
                os.close(terminal_side)
            if error_columns is not None:
                os.close(error_terminal_side)
        try:
            with open(report_path, encoding="utf-8", errors="replace") as handle:
                report = Report.parse(handle.read())
        except FileNotFoundError:
            report = Report("(no report: the scan did not run)")
    return Scan(harness.Run(status, b"".join(out), b"".join(err)), report, handed)


class ScanAssertions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get(SCANNER_VARIABLE):
            raise unittest.SkipTest("needs the memory scanner (the CTest test memory_scan)")

    def assert_scan_worked(self, scan: Scan, names):
        report = scan.report
        context = f"\nreport:\n{report.text}\nstandard error:\n{scan.run.err!r}"
        self.assertTrue(report.done, "the scan did not finish" + context)
        self.assertEqual(report.errors, [], "the scan went wrong" + context)
        for name in (*CONTROLS, *names):
            self.assertIn(name, report.pieces, "the scanner did not get this marker" + context)
        self.assertGreater(report.pieces["heap-control"], 0,
                           "the scan did not cover the heap: the control marker copied into a "
                           "malloc'd block at start was not found" + context)
        self.assertGreater(report.pieces["stack-control"], 0,
                           "the scan did not cover the stack: the control marker in the "
                           "scanner's own frame was not found" + context)
        self.assertEqual(report.pieces["env-control"], 0,
                         "a marker that is only in the environment was found: the scan did not "
                         "leave the environment out, or the program copied environment strings\n"
                         + report.describe("env-control"))

    def assert_no_secrets(self, scan: Scan, names, command):
        self.assert_scan_worked(scan, names)
        left = [scan.report.describe(name) for name in names if scan.report.pieces[name]]
        if left:
            self.fail(f"secrets left in memory at exit of {command}:\n" + "\n".join(left))


# --- the scanner itself -----------------------------------------------------

def no_late_markers(out: bytes) -> Dict[str, str]:
    return {}


class ScannerTest(ScanAssertions):
    def test_every_way_out_is_scanned(self):
        # name, command line, environment, exit status, what ran the scan
        cases = [
            ("return from main", ["--version"], {}, 0, "atexit"),
            ("return from main, non-dumpable", ["--version"],
             {"QUILLVAULT_SCAN_NONDUMPABLE": "1"}, 0, "atexit"),
            ("std::_Exit", ["delete", NOTE_ID, "--token", "t"],
             {"QUILLVAULT_WORKER_THREADS": "0"}, 70, "_Exit"),
            ("std::_Exit, non-dumpable", ["delete", NOTE_ID, "--token", "t"],
             {"QUILLVAULT_WORKER_THREADS": "0", "QUILLVAULT_SCAN_NONDUMPABLE": "1"}, 70,
             "_Exit"),
        ]
        for name, words, env, status, trigger in cases:
            for late in (None, no_late_markers):
                with self.subTest(name, late_markers=late is not None), ScriptedServer() as server:
                    scan = run_scanned(["--server", server.url, *words], {}, env=env, late=late)
                    self.assertEqual(scan.run.status, status, scan.run.stderr)
                    self.assertEqual(scan.report.trigger, trigger, scan.report.text)
                    self.assert_scan_worked(scan, [])
                    places = {(copy.name, copy.mapping) for copy in scan.report.copies}
                    if os.environ.get(MALLOC_VARIABLE):
                        # Another malloc has its blocks in anonymous mappings.
                        self.assertTrue(any(marker == "heap-control" and mapping.startswith("anon")
                                            for marker, mapping in places), scan.report.text)
                    else:
                        self.assertIn(("heap-control", "[heap]"), places, scan.report.text)
                    self.assertTrue(any(marker == "stack-control" and "stack" in mapping
                                        for marker, mapping in places), scan.report.text)


# --- the commands -----------------------------------------------------------

@dataclass(frozen=True)
class Case:
    name: str
    # The words after "--server SERVER"; {server}, {note}, {password},
    # {token}, {note_file} and {output_file} are filled in.
    words: tuple
    # What the scripted service answers: "created", "note", "note for
    # another password", "deleted" or "reported".
    reply: str
    stdin: bool = False      # the note text comes on standard input
    large: bool = False      # a note over 2 MiB instead of a short one
    terminal: bool = False   # standard output is a terminal
    error_columns: Optional[int] = None  # standard error is a terminal this wide
    status: int = 0
    generated: str = ""      # "text" or "json": the password is generated, read from that output
    clipboard: bool = False  # an X11 display whose xclip is a stand-in that reads its input


URL = "{server}/view/" + NOTE_ID + "#{password}"
CASES = [
    Case("create_argument_text", ("create", "{note}", "-p", "{password}"), "created"),
    Case("create_file_json", ("create", "--file", "{note_file}", "-p", "{password}", "-o", "json"),
         "created"),
    Case("create_stdin_text", ("create", "-p", "{password}"), "created", stdin=True),
    Case("create_generated_password_text", ("create", "{note}"), "created", generated="text"),
    Case("create_generated_password_json", ("create", "--file", "{note_file}", "--output", "json"),
         "created", generated="json"),
    Case("create_large_stdin", ("create", "-p", "{password}"), "created", stdin=True, large=True),
    Case("create_large_file_json",
         ("create", "-f", "{note_file}", "-p", "{password}", "-o", "json"), "created", large=True),
    Case("create_large_generated_password", ("create",), "created", stdin=True, large=True,
         generated="text"),
    Case("view_fragment_pipe", ("view", URL), "note"),
    Case("view_password_option_pipe", ("view", NOTE_ID, "--password", "{password}"), "note"),
    Case("view_fragment_terminal", ("view", URL), "note", terminal=True),
    Case("view_password_option_terminal", ("view", NOTE_ID, "-p", "{password}"), "note",
         terminal=True),
    Case("view_output_file", ("view", URL, "--output", "{output_file}"), "note"),
    Case("view_large_pipe", ("view", URL), "note", large=True),
    Case("view_large_terminal", ("view", URL), "note", large=True, terminal=True),
    Case("view_large_output_file", ("view", NOTE_ID, "--password", "{password}", "-o",
                                    "{output_file}"), "note", large=True),
    Case("view_wrong_password", ("view", NOTE_ID, "--password", "{password}"),
         "note for another password", status=1),
    Case("delete_token_in_fragment", ("delete", URL + "||{token}"), "deleted"),
    Case("delete_token_option", ("delete", NOTE_ID, "--token", "{token}"), "deleted"),
    Case("report_password_in_fragment", ("report", URL, "--reason", "spam"), "reported"),
    Case("report_password_option", ("report", NOTE_ID, "--reason", "spam", "--password",
                                    "{password}"), "reported"),
    Case("view_copy", ("view", URL, "--copy", "--clear-after", "1"), "note", clipboard=True),
    Case("create_copy_generated_password", ("create", "{note}", "--copy", "--clear-after", "1"),
         "created", generated="text", clipboard=True),
    Case("create_qr", ("create", "{note}", "-p", "{password}", "--qr"), "created",
         error_columns=200),
]

# The stand-in for xclip: the program's memory is what is scanned, not the
# clipboard's, so the text only has to be read.
STAND_IN_CLIPBOARD = "#!/bin/sh\nexec cat > /dev/null\n"


def generated_password(form: str, out: bytes) -> Dict[str, str]:
    """The password that create printed ("" when it printed none), as the
    marker "password"."""
    return {"password": _printed_password(form, out)}


def _printed_password(form: str, out: bytes) -> str:
    text = out.decode("utf-8", errors="replace")
    if form == "json":
        try:
            return json.loads(text).get("password", "")
        except ValueError:
            return ""
    for line in text.splitlines():
        if line.startswith("Password: "):
            return line[len("Password: "):]
    return ""


class SecretsLeftTest(ScanAssertions):
    """One test per case: the note text, the password and the deletion token
    of the run are nowhere in the process's memory when it exits."""

    def check(self, case: Case):
        note, password, token = new_marker(), new_marker(), new_marker()
        content = note_text(note, case.large)
        replies = {
            "created": json_reply(201, json.dumps({"id": "n1", "deletion_token": token})),
            "note": note_reply(content, password, NOTE_ID),
            "note for another password": note_reply(content, new_marker(), NOTE_ID),
            "deleted": Reply(204),
            "reported": json_reply(201, '{"id":"r-1","message":"Thanks"}'),
        }
        markers = {"note": note, "token": token}
        late = None
        if case.generated:
            late = functools.partial(generated_password, case.generated)
        else:
            markers["password"] = password
        with tempfile.TemporaryDirectory() as folder, \
                ScriptedServer([replies[case.reply]]) as server:
            note_file = os.path.join(folder, "note.txt")
            output_file = os.path.join(folder, "opened.txt")
            with open(note_file, "wb") as handle:
                handle.write(content)
            values = {"server": server.url, "note": content.decode(), "password": password,
                      "token": token, "note_file": note_file, "output_file": output_file}
            words = ["--server", server.url] + [word.format(**values) for word in case.words]
            env = {}
            if case.clipboard:
                os.mkdir(os.path.join(folder, "bin"))
                stand_in = os.path.join(folder, "bin", "xclip")
                with open(stand_in, "w") as handle:
                    handle.write(STAND_IN_CLIPBOARD)
                os.chmod(stand_in, 0o755)
                env = {"DISPLAY": ":stand-in", "WAYLAND_DISPLAY": "",
                       "PATH": os.path.join(folder, "bin") + os.pathsep + "/usr/bin:/bin"}
            scan = run_scanned(words, markers, stdin=content if case.stdin else b"",
                               terminal=case.terminal, late=late, env=env,
                               error_columns=case.error_columns)
            self.assertEqual(scan.run.status, case.status, scan.run.stderr)
            if case.generated:
                password = scan.late["password"]
                self.assertRegex(password, r"^[A-Za-z0-9_-]{24}$", scan.run.stdout)
            self.check_what_the_run_did(case, scan, server, content, password, token,
                                        output_file)
        self.assert_no_secrets(scan, ["note", "password", "token"],
                               "quillvault --server SERVER " + " ".join(case.words))

    def check_what_the_run_did(self, case, scan, server, content, password, token, output_file):
        """The run did its work: the secrets went where they belong."""
        command = case.words[0]
        if command == "create":
            values = dict(body_json(server.requests[0]))
            self.assertEqual(reference_crypto.open_sealed(
                values["encrypted_content"], values["salt"], values["nonce"], password), content)
            self.assertIn(f"/view/n1#{password}".encode(), scan.run.out)
            self.assertIn(token.encode(), scan.run.out)
            if "--qr" in case.words:
                self.assertIn("\u2580", scan.run.stderr)
        elif command == "view" and case.clipboard:
            self.assertEqual(scan.run.out, b"")
            self.assertIn("copied to the X11 clipboard (xclip)", scan.run.stderr)
        elif command == "view" and case.status != 0:
            self.assertIn("Failed to decrypt note", scan.run.stderr)
        elif command == "view" and "{output_file}" in case.words:
            with open(output_file, "rb") as handle:
                self.assertEqual(handle.read(), content)
        elif command == "view" and case.terminal:
            # Shown escaped, with the terminal's line ends: the marker is whole.
            self.assertIn(content.split(b"\n")[0][-48:], scan.run.out)
        elif command == "view":
            self.assertEqual(scan.run.out, content)
        elif command == "delete":
            self.assertEqual(body_json(server.requests[0]), [("deletion_token", token)])
        elif command == "report":
            self.assertIn(f"Password: {password}",
                          dict(body_json(server.requests[0]))["description"])


def _case_test(case: Case):
    def test(self):
        self.check(case)
    test.__doc__ = f"{case.name}: quillvault --server SERVER {' '.join(case.words)}"
    return test


for _case in CASES:
    setattr(SecretsLeftTest, f"test_{_case.name}", _case_test(_case))


class SecretWordLengthsTest(ScanAssertions):
    """Where the copies of a secret word from the command line land on the
    stack depends on its length: each command that takes one, with words of
    several lengths."""

    def test_secret_words_of_several_lengths(self):
        for length in (16, 32, 64):
            for command in ("create", "view", "delete", "report"):
                note, password, token = new_marker(), new_marker(length), new_marker(length)
                # command line, what the scripted service answers
                runs = {
                    "create": (["create", "-p", password, note], json_reply(
                        201, json.dumps({"id": "n1", "deletion_token": token}))),
                    "view": (["view", NOTE_ID, "-p", password],
                             note_reply(note.encode(), password, NOTE_ID)),
                    "delete": (["delete", NOTE_ID, "-t", token], Reply(204)),
                    "report": (["report", f"{NOTE_ID}#{password}", "-r", "spam"],
                               json_reply(201, '{"id":"r-1","message":"Thanks"}')),
                }
                words, reply = runs[command]
                with self.subTest(length=length, command=command), \
                        ScriptedServer([reply]) as server:
                    scan = run_scanned(["--server", server.url, *words],
                                       {"note": note, "password": password, "token": token})
                    self.assertEqual(scan.run.status, 0, scan.run.stderr)
                    self.assert_no_secrets(scan, ["note", "password", "token"],
                                           f"quillvault {command} with {length}-byte secrets")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="path of the built quillvault")
    parser.add_argument("--scanner", required=True, help="path of the memory scanner library")
    parser.add_argument("--other-malloc", action="store_true",
                        help="preload jemalloc with the scanner (status 77, skipped, when it is "
                             "not installed)")
    parser.add_argument("-k", dest="pattern", help="run only tests whose name contains this")
    args = parser.parse_args()
    harness.PROGRAM = os.path.abspath(args.program)
    os.environ[SCANNER_VARIABLE] = os.path.abspath(args.scanner)
    if args.other_malloc:
        malloc = harness.other_malloc()
        if malloc is None:
            print("skipped: jemalloc is not installed (Debian package libjemalloc2)",
                  file=sys.stderr)
            return SKIPPED
        os.environ[MALLOC_VARIABLE] = malloc
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = [f"*{args.pattern}*"]
    suite = loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.testsRun == 0:
        print("no memory test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
