"""Secrets that never touch the command line: --password-file, a note
reference written as "-" and read from standard input, and the password asked
for on the terminal without echo."""

import os
import pty
import select
import subprocess
import tempfile
import unittest

import reference_crypto
from fixtures import ScriptedServer, body_json, json_reply, note_reply
from harness import PROGRAM, command_of, environment_for, run

PASSWORD_NOTICE = ("\u26a0\ufe0f  Note: Using password from --password flag, ignoring URL "
                   "fragment password\n")
PASSWORD_REQUIRED = ("Error: Password required. Provide via --password flag or include in URL "
                     "fragment (e.g., https://quillvault.net/view/abc123#password)\n")
DELETED = json_reply(200, '{"message": "deleted"}')
REPORTED = json_reply(201, '{"id": "r1", "message": "ok"}')
CREATED = json_reply(201, '{"id": "n1", "deletion_token": "tok"}')


def error_report(message: str, cause: str) -> str:
    return f"Error: {message}\n\nCaused by:\n    {cause}\n"


class PasswordFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def file(self, content: bytes) -> str:
        path = os.path.join(self.folder.name, f"password-{len(os.listdir(self.folder.name))}")
        with open(path, "wb") as handle:
            handle.write(content)
        return path

    def test_first_line_without_its_line_break_is_the_password(self):
        cases = [  # (file content, password)
            (b"secret\n", "secret"),
            (b"secret\r\nsecond line\n", "secret"),
            (b"no line break", "no line break"),
        ]
        for content, password in cases:
            with self.subTest(content=content):
                path = self.file(content)
                with ScriptedServer([note_reply(b"opened", password)]) as server:
                    viewed = run(["--server", server.url, "view", "abc", "--password-file", path])
                self.assertEqual((viewed.status, viewed.out, viewed.stderr), (0, b"opened", ""))

    def test_it_wins_over_the_fragment_as_password_does_in_every_command(self):
        path = self.file(b"from file\n")
        with ScriptedServer([note_reply(b"opened", "from file")]) as server:
            viewed = run(["--server", server.url, "view", "abc#fragment", "--password-file", path])
        self.assertEqual((viewed.status, viewed.out, viewed.stderr), (0, b"opened", PASSWORD_NOTICE))

        with ScriptedServer([REPORTED]) as server:
            reported = run(["--server", server.url, "report", "abc#fragment", "-r", "spam",
                            "--password-file", path])
        self.assertEqual(reported.status, 0, reported.stderr)
        self.assertEqual(dict(body_json(server.requests[0]))["description"],
                         "Password: from file")

        with ScriptedServer([CREATED]) as server:
            created = run(["--server", server.url, "create", "--password-file", path, "note"])
        self.assertEqual(created.status, 0, created.stderr)
        self.assertIn("#from file\n", created.stdout)
        body = dict(body_json(server.requests[0]))
        self.assertEqual(reference_crypto.open_sealed(body["encrypted_content"], body["salt"],
                                                      body["nonce"], "from file"), b"note")

    def test_with_password_or_unreadable_it_is_refused(self):
        path = self.file(b"x\n")
        for command in (["view", "abc"], ["report", "abc", "-r", "r"], ["create", "note"]):
            with self.subTest(command=command[0]):
                both = run([*command, "-p", "x", "--password-file", path])
                self.assertEqual(both.status, 2)
                self.assertIn("error: --password-file excludes --password\n", both.stderr)
        missing = os.path.join(self.folder.name, "missing")
        with ScriptedServer([]) as server:
            result = run(["--server", server.url, "view", "abc", "--password-file", missing])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, f"Error: Failed to read password file: {missing}\n\n"
                                        "Caused by:\n    No such file or directory (os error 2)\n")
        self.assertEqual(server.requests, [])

    def test_a_file_without_a_password_is_refused_before_any_request(self):
        cases = [  # (content, cause)
            (b"", "the file is empty, or was already read to its end"),
            (b"\n", "the first line is empty"),
            (b"\r\nsecond line\n", "the first line is empty"),
            (b"x" * 70000, "the first line is longer than 65536 bytes"),
            (b"x" * 65537 + b"\n", "the first line is longer than 65536 bytes"),
        ]
        for content, cause in cases:
            path = self.file(content)
            for command in (["view", "abc"], ["report", "abc", "-r", "spam"], ["create", "note"]):
                with self.subTest(content=content[:8], command=command[0]):
                    with ScriptedServer([]) as server:
                        result = run(["--server", server.url, *command, "--password-file", path])
                    self.assertEqual(result.stderr, error_report(
                        f"Failed to read password file: {path}", cause))
                    self.assertEqual((result.status, server.requests), (1, []))

    def test_a_line_of_the_longest_length_is_a_password(self):
        password = "p" * 65536
        path = self.file(password.encode() + b"\n")
        with ScriptedServer([note_reply(b"opened", password)]) as server:
            viewed = run(["--server", server.url, "view", "abc", "--password-file", path])
        self.assertEqual((viewed.status, viewed.out, viewed.stderr), (0, b"opened", ""))

    def test_an_endless_file_ends_at_once(self):
        with ScriptedServer([]) as server:
            result = run(["--server", server.url, "view", "abc", "--password-file", "/dev/zero"])
        self.assertEqual(result.stderr, error_report(
            "Failed to read password file: /dev/zero", "the first line is longer than 65536 bytes"))
        self.assertEqual(server.requests, [])

    def test_standard_input_read_for_the_note_gives_no_password(self):
        # The note takes standard input to its end: the password file that is
        # the same stream is then empty, and nothing is sealed with "".
        with ScriptedServer([]) as server:
            result = run(["--server", server.url, "create", "--password-file", "/dev/stdin"],
                         stdin=b"my secret\n")
        self.assertEqual(result.stderr, error_report(
            "Failed to read password file: /dev/stdin",
            "the file is empty, or was already read to its end"))
        self.assertEqual(server.requests, [])

    def test_from_standard_input_only_its_first_line_is_taken(self):
        # The password file and the "-" reference share standard input: each
        # takes its own line.
        with ScriptedServer([note_reply(b"opened", "pw")]) as server:
            viewed = run(["--server", server.url, "view", "-", "--password-file", "/dev/stdin"],
                         stdin=b"pw\nabc\n")
        self.assertEqual((viewed.status, viewed.out, viewed.stderr), (0, b"opened", ""))
        self.assertEqual(server.requests[0].target, "/api/v1/notes/abc")


class ReferenceFromStandardInputTest(unittest.TestCase):
    def test_view_delete_and_report_read_a_dash_from_standard_input(self):
        with ScriptedServer([note_reply(b"opened", "pw||x")]) as server:
            viewed = run(["--server", server.url, "view", "-"],
                         stdin=f"{server.url}/view/abc#pw||x\n".encode())
        self.assertEqual((viewed.status, viewed.out, viewed.stderr), (0, b"opened", ""))
        self.assertEqual(server.requests[0].target, "/api/v1/notes/abc")

        with ScriptedServer([DELETED]) as server:
            deleted = run(["--server", server.url, "delete", "-"],
                          stdin=f"{server.url}/view/abc#pw||tok\r\n".encode())
        self.assertEqual(deleted.status, 0, deleted.stderr)
        self.assertEqual(dict(body_json(server.requests[0])), {"deletion_token": "tok"})

        with ScriptedServer([REPORTED]) as server:
            reported = run(["--server", server.url, "report", "first", "-", "-r", "spam"],
                           stdin=b"second#pw\n")
        self.assertEqual(reported.status, 0, reported.stderr)
        body = dict(body_json(server.requests[0]))
        self.assertEqual((body["note_ids"], body["description"]), (["first", "second"], "Password: pw"))

    def test_standard_input_is_read_once(self):
        with ScriptedServer([]) as server:
            result = run(["--server", server.url, "report", "-", "-", "-r", "spam"],
                         stdin=b"a\nb\n")
        self.assertEqual((result.status, result.stderr),
                         (1, "Error: Only one note reference can be read from standard input\n"))
        self.assertEqual(server.requests, [])


def read_until(fd: int, wanted: bytes, seen: bytes = b"") -> bytes:
    """Reads the terminal's output until `wanted` has appeared (or it closes)."""
    while wanted not in seen:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def read_to_end(fd: int, seen: bytes = b"") -> bytes:
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return seen
        if not chunk:
            return seen
        seen += chunk


def start_on_terminal(*args):
    """The program with a new pseudo-terminal as its standard input, in a
    session of its own (so the terminal it asks on is this one)."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen(command_of(PROGRAM, *args), stdin=terminal,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment_for(), start_new_session=True)
    os.close(terminal)
    return process, controller


class PasswordPromptTest(unittest.TestCase):
    """The terminal is a pseudo-terminal; the test types only once the prompt
    is there, so nothing depends on timing."""

    TYPED = "typed secret"

    def test_asked_on_the_terminal_without_echo(self):
        # The password; and a "-" reference, which may hold one in its fragment.
        cases = [  # (reference, prompt, typed with the server's URL as {})
            ("abc", b"Password: ", self.TYPED),
            ("-", b"Note ID or URL: ", "{}/view/abc#" + self.TYPED),
        ]
        for reference, prompt, typed in cases:
            with self.subTest(reference=reference):
                with ScriptedServer([note_reply(b"opened", self.TYPED)]) as server:
                    process, controller = start_on_terminal("--server", server.url, "view",
                                                            reference)
                    shown = read_until(controller, prompt)
                    os.write(controller, typed.format(server.url).encode() + b"\n")
                    out, err = process.communicate(timeout=60)
                    shown = read_to_end(controller, shown)
                os.close(controller)
                self.assertEqual((process.returncode, out, err), (0, b"opened", b""))
                # The prompt, then only the line break of the Enter key: no echo.
                self.assertEqual(shown, prompt + b"\r\n")

    def test_without_a_terminal_the_password_is_still_required(self):
        with ScriptedServer([]) as server:
            result = run(["--server", server.url, "view", "abc"], stdin=b"typed secret\n")
        self.assertEqual((result.status, result.stderr), (1, PASSWORD_REQUIRED))
        self.assertEqual(server.requests, [])

    def test_after_a_dash_reference_the_controlling_terminal_is_asked(self):
        # The reference comes through a pipe on standard input; the password
        # from the terminal that the process has as its controlling one.
        reference_read, reference_write = os.pipe()
        with ScriptedServer([note_reply(b"opened", self.TYPED)]) as server:
            command = command_of(PROGRAM, "--server", server.url, "view", "-")
            environment = environment_for()
            pid, controller = pty.fork()
            if pid == 0:
                os.dup2(reference_read, 0)
                os.execve(command[0], command, environment)
            os.close(reference_read)
            os.write(reference_write, b"abc\n")
            os.close(reference_write)
            shown = read_until(controller, b"Password: ")
            os.write(controller, self.TYPED.encode() + b"\n")
            shown = read_to_end(controller, shown)
            _, status = os.waitpid(pid, 0)
        os.close(controller)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, shown)
        self.assertEqual(shown, b"Password: \r\nopened\r\n")


if __name__ == "__main__":
    unittest.main()
