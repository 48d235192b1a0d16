"""The progress line of a long transfer. The service stops in the middle of a
body until the test has seen the line on the terminal, so no verdict depends
on how fast anything runs; in a pipe the service stops for a while by itself
and standard error stays empty."""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import tempfile
import termios
import threading
import unittest

from fixtures import Reply, ScriptedServer, json_reply, note_reply
from harness import PROGRAM, command_of, environment_for, run
from scripted import Pause

ERASE = b"\r\x1b[K"
CREATED = '{"id":"n1","deletion_token":"tok"}'


def size_text(count: int) -> str:
    """A byte count as the progress line writes it (decimal units, one
    decimal, rounded half up)."""
    if count < 1000:
        return f"{count} B"
    for power, unit in enumerate(("kB", "MB", "GB"), start=1):
        tenth = 10 ** (3 * power - 1)
        tenths = count // tenth + (1 if count % tenth >= tenth // 2 else 0)
        if tenths < 10000 or unit == "GB":
            return f"{tenths // 10}.{tenths % 10} {unit}"
    raise AssertionError("unreachable")


def draw(direction: str, total=None) -> bytes:
    """A pattern for one draw of the line for a body of `total` bytes (of any
    length when None)."""
    size = rb"[0-9]+(?:\.[0-9])? [kMG]?B"
    of = size if total is None else re.escape(size_text(total).encode())
    return (rb"\r" + direction.encode() + rb" " + size + rb" of " + of +
            rb" \(" + size + rb"/s\)\x1b\[K")


def screen(shown: bytes) -> list:
    """The lines a terminal shows after `shown`: carriage return, line feed
    and "erase to the end of the line" are obeyed, other bytes written at the
    cursor."""
    lines, row, column = [bytearray()], 0, 0
    index = 0
    while index < len(shown):
        if shown.startswith(b"\x1b[K", index):
            del lines[row][column:]
            index += 3
            continue
        byte = shown[index]
        if byte == ord("\r"):
            column = 0
        elif byte == ord("\n"):
            row, column = row + 1, 0
            if row == len(lines):
                lines.append(bytearray())
        else:
            line = lines[row]
            line.extend(b" " * (column - len(line)))
            line[column:column + 1] = bytes([byte])
            column += 1
        index += 1
    return [bytes(line) for line in lines]


def connection_buffers() -> int:
    """The most that the kernel can buffer on one local connection: the
    receiving and the sending socket's buffers at their largest."""
    total = 0
    for name in ("tcp_rmem", "tcp_wmem"):
        with open(f"/proc/sys/net/ipv4/{name}") as settings:
            total += int(settings.read().split()[2])
    return total


def large_content() -> bytes:
    """A note whose request body (its Base64 text, a third longer) cannot fit
    into the connection's buffers: sending it stalls while the service does not
    read."""
    line = b"".join(bytes([ord("a") + i % 26]) for i in range(99)) + b"\n"
    size = connection_buffers() + (4 << 20)
    return (line * (size // len(line) + 1))[:size]


class TerminalProgressTest(unittest.TestCase):
    def run_with_terminal(self, args, pauses, stdin=b"", stdout_on_terminal=False, columns=None):
        """Runs with standard error (and, if asked, standard output) on a
        terminal, of `columns` columns when given (else of no known width).
        For each (pause, pattern) in turn, reads the terminal until it shows
        the pattern, then ends the pause. Returns the status, what the
        terminal showed and standard output when it went to a file."""
        controller, terminal = pty.openpty()
        try:
            if columns is not None:
                fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            with tempfile.TemporaryFile() as out:
                process = subprocess.Popen(
                    command_of(PROGRAM, *args), stdin=subprocess.PIPE,
                    stdout=terminal if stdout_on_terminal else out, stderr=terminal,
                    env=environment_for())
                os.close(terminal)
                terminal = -1
                feeder = threading.Thread(target=self.feed, args=(process.stdin, stdin))
                feeder.start()
                shown = b""
                for pause, pattern in pauses:
                    shown = self.read_until(controller, pattern, shown)
                    pause.resume.set()
                shown = self.read_to_end(controller, shown)
                status = process.wait(timeout=120)
                feeder.join()
                out.seek(0)
                return status, shown, out.read()
        finally:
            if terminal != -1:
                os.close(terminal)
            os.close(controller)

    @staticmethod
    def feed(pipe, data):
        try:
            pipe.write(data)
            pipe.close()
        except BrokenPipeError:
            pass

    def read_until(self, fd, pattern, seen):
        while not re.search(pattern, seen):
            ready, _, _ = select.select([fd], [], [], 60)
            chunk = os.read(fd, 65536) if ready else b""
            if not chunk:
                self.fail(f"the terminal never showed {pattern!r}; it showed {seen[-500:]!r}")
            seen += chunk
        return seen

    @staticmethod
    def read_to_end(fd, seen):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the program has closed its side
                return seen
            if not chunk:
                return seen
            seen += chunk

    def check(self, args, phases, expected_status, then, stdin=b"", stdout_on_terminal=False):
        """Runs the program; `phases` are the bodies that pause, in order, as
        (pause, direction, total). The terminal must show each one's line and
        erase it, then `then` (a pattern) and nothing else; what it shows at
        the end is what it would show without the lines. Returns what the
        terminal showed and standard output when it went to a file."""
        status, shown, out = self.run_with_terminal(
            args, [(pause, draw(direction, total)) for pause, direction, total in phases],
            stdin, stdout_on_terminal)
        self.assertEqual(status, expected_status, shown[-2000:])
        expected = b"".join(rb"(?:%s)+%s" % (draw(direction, total), re.escape(ERASE))
                            for _, direction, total in phases)
        match = re.fullmatch(expected + rb"(" + then + rb")", shown, re.DOTALL)
        self.assertIsNotNone(match, shown[:500] + b" ... " + shown[-500:])
        self.assertEqual(screen(shown), screen(match.group(1)))
        return shown, out

    def test_receiving_shows_the_line_and_erases_it(self):
        note = b"".join(b"line %d of the note\n" % i for i in range(10000))
        view = ["view", "abc123#pw"]

        def paused_note():
            reply = note_reply(note, "pw")
            reply.pause_body = Pause(64000)
            return reply, (reply.pause_body, "Receiving", len(reply.body))

        with self.subTest("standard output on the terminal too"):
            reply, phase = paused_note()
            with ScriptedServer([reply]) as server:
                self.check(["--server", server.url, *view], [phase], 0,
                           re.escape(note.replace(b"\n", b"\r\n")), stdout_on_terminal=True)

        with self.subTest("standard output in a file"):
            reply, phase = paused_note()
            with ScriptedServer([reply]) as server:
                _, out = self.check(["--server", server.url, *view], [phase], 0, b"")
            self.assertEqual(out, note)

        with self.subTest("each hop of a redirect"):
            hop = Reply(307, b"r" * 100000, [("Location", "/api/v1/notes/abc123")],
                        pause_body=Pause(1000))
            reply, phase = paused_note()
            with ScriptedServer([hop, reply]) as server:
                _, out = self.check(["--server", server.url, *view],
                                    [(hop.pause_body, "Receiving", 100000), phase], 0, b"")
            self.assertEqual(out, note)

        with self.subTest("a reply that breaks off"):
            reply, phase = paused_note()
            reply.cut_body_after = len(reply.body) - 1
            with ScriptedServer([reply]) as server:
                self.check(["--server", server.url, *view], [phase], 1,
                           re.escape(b"Error: Failed to parse note response\r\n\r\n"
                                     b"Caused by:\r\n    0: error reading response body\r\n") +
                           rb".*")

    def test_sending_shows_the_line_and_erases_it(self):
        # The service stops reading the request body; the program's sending
        # stalls once the connection's buffers are full.
        content = large_content()
        created = json_reply(201, CREATED)
        created.pause_request_body = Pause(1000)
        with ScriptedServer([created]) as server:
            shown, out = self.check(["--server", server.url, "create", "-p", "pw"],
                                    [(created.pause_request_body, "Sending", None)], 0, b"",
                                    stdin=content)
            [request] = server.requests
        self.assertIn(f"{server.url}/view/n1#pw\n".encode(), out)
        self.assertEqual(len(request.body), int(request.header("content-length")))
        # The total is the request body's length.
        self.assertEqual(set(re.findall(rb" of ([^(]*) \(", shown)),
                         {size_text(len(request.body)).encode()})

    def test_line_fits_a_narrow_terminal(self):
        # On a terminal of 30 columns every draw takes at most 29, so that
        # none wraps onto a line that the next draw would leave behind.
        note = b"".join(b"line %d of the note\n" % i for i in range(10000))
        reply = note_reply(note, "pw")
        reply.pause_body = Pause(64000)
        with ScriptedServer([reply]) as server:
            status, shown, out = self.run_with_terminal(
                ["--server", server.url, "view", "abc123#pw"],
                [(reply.pause_body, rb"\rReceiving [^\r]*\x1b\[K")], columns=30)
        self.assertEqual((status, out), (0, note), shown[-2000:])
        draws = re.findall(rb"\r([^\r]*)\x1b\[K", shown)
        self.assertTrue(any(draws), shown)
        for line in draws:
            self.assertLessEqual(len(line), 29, line)
        self.assertEqual(screen(shown), [b""])


class PipeTest(unittest.TestCase):
    def test_nothing_when_standard_error_is_not_a_terminal(self):
        # The service holds the body for longer than a second, then goes on by
        # itself.
        note = b"a note\n" * 20000
        viewed = note_reply(note, "pw")
        viewed.pause_body = Pause(64000, at_most=1.5)
        created = json_reply(201, CREATED)
        created.pause_request_body = Pause(1000, at_most=1.5)
        cases = [  # (command, reply, standard input, check of standard output)
            (["view", "abc123#pw"], viewed, b"", lambda out: self.assertEqual(out, note)),
            (["create", "-p", "pw"], created, large_content(),
             lambda out: self.assertIn(b"/view/n1#pw\n", out)),
        ]
        for args, reply, stdin, check_output in cases:
            with self.subTest(command=args[0]), ScriptedServer([reply]) as server:
                result = run(["--server", server.url, *args], stdin=stdin)
                self.assertEqual((result.status, result.err), (0, b""))
                check_output(result.out)


if __name__ == "__main__":
    unittest.main()
