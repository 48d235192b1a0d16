"""A person's ordinary mistakes: "-" where a note or a reference is meant,
an output path that cannot be written, a write that fails half-way, a typo at
the password prompt, Ctrl-Z or a signal while the prompt has echo off. None of them may spend a view of a note or
leave its secret behind: what can be checked is checked before any request,
which the test service counts."""

import os
import pty
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import unittest

import reference_crypto
from fixtures import ScriptedServer, body_json, json_reply, note_reply
from scripted import Hang
from harness import PROGRAM, command_of, environment_for, run
from test_secret_input import error_report, read_to_end, read_until, start_on_terminal

CREATED = json_reply(201, '{"id": "n1", "deletion_token": "tok"}')
WRONG_PASSWORD = ("Error: Failed to decrypt note. Wrong password or corrupted data.\n\n"
                  "Caused by:\n    Decryption failed - wrong password or corrupted data\n")
RETRY_NOTICE = b"Wrong password or corrupted data. Try again.\r\n"


class DashTest(unittest.TestCase):
    def test_create_dash_reads_the_note_from_standard_input(self):
        with ScriptedServer([CREATED]) as server:
            created = run(["--server", server.url, "create", "-", "-p", "pw"], stdin=b"piped\n")
        self.assertEqual(created.status, 0, created.stderr)
        body = dict(body_json(server.requests[0]))
        self.assertEqual(reference_crypto.open_sealed(body["encrypted_content"], body["salt"],
                                                      body["nonce"], "pw"), b"piped\n")

    def test_dash_as_a_file_is_standard_input(self):
        with ScriptedServer([CREATED]) as server:
            created = run(["--server", server.url, "create", "--file", "-", "-p", "pw"],
                          stdin=b"from a pipe")
        self.assertEqual(created.status, 0, created.stderr)
        body = dict(body_json(server.requests[0]))
        self.assertEqual(reference_crypto.open_sealed(body["encrypted_content"], body["salt"],
                                                      body["nonce"], "pw"), b"from a pipe")

        with ScriptedServer([note_reply(b"opened", "piped pw")]) as server:
            viewed = run(["--server", server.url, "view", "abc", "--password-file", "-"],
                         stdin=b"piped pw\n")
        self.assertEqual((viewed.status, viewed.out, viewed.stderr), (0, b"opened", ""))

    def test_an_empty_reference_is_refused_before_any_request(self):
        commands = (["view", "-"], ["delete", "-", "-t", "tok"], ["report", "-", "-r", "spam"])
        cases = [  # (standard input, cause)
            (b"", "standard input is empty"),
            (b"\n", "the line is empty"),
            (b"\r\n", "the line is empty"),
            (b"#pw||tok\n", "the line holds no note ID"),
        ]
        for stdin, cause in cases:
            for command in commands:
                with self.subTest(stdin=stdin, command=command[0]):
                    with ScriptedServer([]) as server:
                        result = run(["--server", server.url, *command], stdin=stdin)
                    self.assertEqual(result.stderr, error_report(
                        "Failed to read a note reference from standard input", cause))
                    self.assertEqual((result.status, server.requests), (1, []))


class OutputFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def view_into(self, path: str, reply) -> tuple:
        with ScriptedServer([reply]) as server:
            result = run(["--server", server.url, "view", "abc#pw", "--output", path])
        return result, server.requests

    def test_a_file_the_command_created_is_removed_when_it_fails(self):
        path = os.path.join(self.folder.name, "new.txt")
        for reply in (note_reply(b"x", "other"), json_reply(404, '{"error": "Note not found"}')):
            with self.subTest(status=reply.status):
                result, requests = self.view_into(path, reply)
                self.assertEqual((result.status, len(requests)), (1, 1), result.stderr)
                self.assertFalse(os.path.exists(path))

    def test_a_signal_that_ends_the_command_undoes_the_file_first(self):
        # Ctrl-C on the terminal (the signal that it sends to its foreground
        # processes), or a kill, while the service holds the request for the
        # note, or at the prompt that asks for the password again.
        ctrl_c = b"\x03"
        cases = [  # (reference, typed before the fetch, ended at, ended by, file before)
            ("abc#pw", [], "fetch", ctrl_c, None),
            ("abc#pw", [], "fetch", signal.SIGTERM, None),
            ("abc#pw", [], "fetch", ctrl_c, b"old content"),
            ("abc", ["wrong"], "prompt", ctrl_c, None),
            ("abc#wrong", [], "prompt", ctrl_c, b"old content"),
        ]
        for reference, typed, ended_at, ended_by, before in cases:
            with self.subTest(reference=reference, ended_at=ended_at, ended_by=ended_by,
                              before=before):
                path = os.path.join(self.folder.name, "note.txt")
                if before is not None:
                    with open(path, "wb") as handle:
                        handle.write(before)
                fetched = threading.Event()
                answer = Hang() if ended_at == "fetch" else note_reply(b"the note", "right")

                def reply(request, fetched=fetched, answer=answer):
                    fetched.set()
                    return answer

                with ScriptedServer([reply]) as server:
                    command = command_of(PROGRAM, "--server", server.url, "view", reference,
                                         "--output", path)
                    pid, controller = pty.fork()
                    if pid == 0:
                        os.execve(command[0], command, environment_for())
                    shown = b""
                    for password in typed:
                        shown = read_until(controller, b"Password: ", shown)
                        os.write(controller, password.encode() + b"\n")
                    self.assertTrue(fetched.wait(60))
                    if ended_at == "prompt":
                        read_until(controller, RETRY_NOTICE + b"Password: ", shown)
                    # The command created or opened the file before the fetch.
                    self.assertTrue(os.path.exists(path))
                    if ended_by == ctrl_c:
                        os.write(controller, ctrl_c)
                    else:
                        os.kill(pid, ended_by)
                    _, status = os.waitpid(pid, 0)
                    read_to_end(controller)
                os.close(controller)
                self.assertEqual(os.waitstatus_to_exitcode(status),
                                 -(signal.SIGINT if ended_by == ctrl_c else ended_by))
                if before is None:
                    self.assertFalse(os.path.exists(path))
                else:
                    with open(path, "rb") as handle:
                        self.assertEqual(handle.read(), before)
                    os.unlink(path)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"),
                         "mounting a small tmpfs needs root")
    def test_a_write_that_fails_half_way_leaves_no_part_of_the_note(self):
        mount_point = os.path.join(self.folder.name, "small")
        os.mkdir(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {mounted.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", mount_point], capture_output=True)
        note = b"part of the note " * 16384  # 272 KiB: more than the file system holds
        existing = os.path.join(mount_point, "existing.txt")
        with open(existing, "wb") as handle:
            handle.write(b"old content")
        for path, left in ((existing, b""), (os.path.join(mount_point, "new.txt"), None)):
            with self.subTest(existing=left is not None):
                result, _ = self.view_into(path, note_reply(note, "pw"))
                self.assertEqual(result.stderr, error_report(
                    "Failed to write to output file", "No space left on device (os error 28)"))
                if left is None:
                    self.assertFalse(os.path.exists(path))
                else:
                    with open(path, "rb") as handle:
                        self.assertEqual(handle.read(), left)


class PromptTest(unittest.TestCase):
    """The test types only once the prompt is there: nothing depends on timing."""

    @staticmethod
    def type_at_prompts(reference, options, typed):
        """Views a note sealed with "right" (the reference holds the server's
        URL as {}), typing `typed` one by one at the prompts on the terminal.
        Returns the status, standard output and error, what the terminal showed
        (each prompt as "Asked: ") and the requests."""
        with ScriptedServer([note_reply(b"opened", "right")]) as server:
            process, controller = start_on_terminal(
                "--server", server.url, "view", reference.format(server.url), *options)
            shown = b""
            for password in typed:
                shown = read_until(controller, b"Password: ", shown)
                shown = shown.replace(b"Password: ", b"Asked: ", 1)
                os.write(controller, password.encode() + b"\n")
            stdout, stderr = process.communicate(timeout=60)
            shown = read_to_end(controller, shown)
        os.close(controller)
        return process.returncode, stdout, stderr, shown, server.requests

    def test_a_typo_is_asked_again_without_fetching_again(self):
        cases = [  # (typed passwords, status, output)
            (["wrong", "right"], 0, b"opened"),
            (["wrong", "typo", "right"], 0, b"opened"),
            (["wrong", "typo", "third"], 1, b""),
        ]
        for typed, status, out in cases:
            with self.subTest(typed=typed):
                returncode, stdout, stderr, shown, requests = self.type_at_prompts("abc", [], typed)
                self.assertEqual((returncode, stdout), (status, out), stderr)
                self.assertEqual(len(requests), 1)
                self.assertEqual(shown.count(RETRY_NOTICE), len(typed) - 1)
                self.assertEqual(shown.count(b"Asked: "), len(typed))
                for password in typed:
                    self.assertNotIn(password.encode(), shown)
                if status:
                    self.assertEqual(stderr.decode(), WRONG_PASSWORD)

    def test_a_given_password_that_fails_is_asked_for_on_the_terminal(self):
        # A URL cut short (by a chat window, say) or a password with a typo:
        # the note already fetched is opened with what is typed then.
        cases = [  # (reference with the server's URL as {}, options, typed, status, output)
            ("abc#", [], ["right"], 0, b"opened"),
            ("{}/view/abc#righ", [], ["right"], 0, b"opened"),
            ("{}/view/abc#righ||token", [], ["wrong", "right"], 0, b"opened"),
            ("abc", ["--password", "righ"], ["right"], 0, b"opened"),
            ("abc#righ", [], ["wrong", "typo", "third"], 1, b""),
        ]
        for reference, options, typed, status, out in cases:
            with self.subTest(reference=reference, options=options, typed=typed):
                returncode, stdout, stderr, shown, requests = self.type_at_prompts(
                    reference, options, typed)
                self.assertEqual((returncode, stdout), (status, out), stderr)
                self.assertEqual(len(requests), 1)
                # Each prompt says why it asks.
                self.assertEqual(shown.count(RETRY_NOTICE + b"Asked: "), len(typed))
                self.assertEqual(shown.count(b"Asked: "), len(typed))
                for password in typed:
                    self.assertNotIn(password.encode(), shown)
                if status:
                    self.assertTrue(stderr.decode().endswith(WRONG_PASSWORD), stderr)

    def test_off_a_terminal_a_given_password_fails_at_once(self):
        for reference, options in (("abc#wrong", []), ("abc#", []), ("abc", ["-p", "wrong"])):
            with self.subTest(reference=reference, options=options):
                with ScriptedServer([note_reply(b"opened", "right")]) as server:
                    result = run(["--server", server.url, "view", reference, *options],
                                 stdin=b"right\n")
                self.assertEqual((result.status, result.out), (1, b""))
                self.assertTrue(result.stderr.endswith(WRONG_PASSWORD), result.stderr)
                self.assertNotIn("Password: ", result.stderr)

    def test_a_signal_that_ends_the_process_restores_echo_first(self):
        for number in (signal.SIGALRM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                       signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2):
            with self.subTest(signal=number.name):
                with ScriptedServer([]) as server:
                    process, controller = start_on_terminal("--server", server.url, "view", "abc")
                    read_until(controller, b"Password: ")
                    self.assertFalse(termios.tcgetattr(controller)[3] & termios.ECHO)
                    process.send_signal(number)
                    process.communicate(timeout=60)
                self.assertEqual(process.returncode, -number)
                self.assertTrue(termios.tcgetattr(controller)[3] & termios.ECHO)
                os.close(controller)
                self.assertEqual(server.requests, [])


@unittest.skipUnless(shutil.which("bash") and shutil.which("dash"), "needs bash and dash")
class JobControlTest(unittest.TestCase):
    """Ctrl-Z at the prompt under an interactive shell with job control."""

    TYPED = "typed secret"

    def test_ctrl_z_restores_the_terminal_and_fg_asks_again(self):
        for shell in ("bash", "dash"):
            with self.subTest(shell=shell):
                with ScriptedServer([note_reply(b"opened", self.TYPED)]) as server:
                    command = " ".join(command_of(PROGRAM, "--server", server.url, "view", "abc"))
                    environment = environment_for({"PS1": "$ ", "ENV": "/dev/null"})
                    arguments = [shell, "-i"] if shell == "dash" else [
                        shell, "--norc", "--noprofile", "-i"]
                    pid, controller = pty.fork()
                    if pid == 0:
                        os.execvpe(shell, arguments, environment)
                    shown = read_until(controller, b"$ ")
                    os.write(controller, command.encode() + b"\n")
                    shown = read_until(controller, b"Password: ", shown)
                    asked = len(shown)
                    os.write(controller, b"\x1a")
                    shown = read_until(controller, b"$ ", shown[asked:])
                    os.write(controller, b"stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo' | "
                                         b"sed 's/^/mode=/'\n")
                    shown = read_until(controller, b"echo\r\n", shown)
                    stopped = shown
                    os.write(controller, b"fg\n")
                    shown = read_until(controller, b"Password: ")
                    os.write(controller, self.TYPED.encode() + b"\n")
                    shown = read_until(controller, b"opened", shown)
                    os.write(controller, b"exit\n")
                    shown = read_to_end(controller, shown)
                    os.waitpid(pid, 0)
                os.close(controller)
                self.assertIn(b"mode=echo\r\n", stopped)
                self.assertIn(b"opened", shown)
                self.assertNotIn(self.TYPED.encode(), shown)
                self.assertEqual(len(server.requests), 1)


if __name__ == "__main__":
    unittest.main()
