"""view: reference, password choice, opening, and where the note goes."""

import os
import subprocess
import tempfile
import unittest

from harness import run, run_on_terminal
from fixtures import DEFAULT_SERVER, ScriptedServer, json_reply, note_reply

PASSWORD_NOTE = ("\u26a0\ufe0f  Note: Using password from --password flag, ignoring URL "
                 "fragment password\n")
WRONG_PASSWORD = ("Error: Failed to decrypt note. Wrong password or corrupted data.\n\n"
                  "Caused by:\n    Decryption failed - wrong password or corrupted data\n")


class ViewTest(unittest.TestCase):
    def view(self, reference, *args, reply=None, server_suffix=""):
        script = [reply] if reply is not None else []
        with ScriptedServer(script) as server:
            reference = reference.replace("SERVER", server.url)
            result = run(["--server", server.url + server_suffix, "view", reference, *args])
        return result, server

    def test_prints_the_note_byte_for_byte(self):
        cases = [
            ("abc123#pw", [], "pw", b"no final line break"),
            ("SERVER/view/abc123#pw", [], "pw", b"  spaced\r\nlines\n\n"),
            ("abc123#", [], "", b"empty password"),
            ("abc123#pw", [], "pw", b""),
            ("abc123#frag", ["-p", "given"], "given", "\u00e9\x1b[0m".encode()),
        ]
        for reference, args, password, content in cases:
            with self.subTest(reference=reference, args=args):
                result, server = self.view(reference, *args, reply=note_reply(content, password))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.out, content)
                self.assertEqual(result.stderr, PASSWORD_NOTE if args else "")
                request = server.requests[0]
                self.assertEqual(request.request_line, "GET /api/v1/notes/abc123 HTTP/1.1")
                self.assertEqual(request.body, b"")

    def test_password_flag_wins_even_when_wrong(self):
        result, _ = self.view("abc123#right", "--password", "wrong",
                              reply=note_reply(b"x", "right"))
        self.assertEqual((result.status, result.out), (1, b""))
        self.assertEqual(result.stderr, PASSWORD_NOTE + WRONG_PASSWORD)

    def test_delete_access_url_opens_the_note_with_one_request(self):
        # The whole fragment first (a chosen password may hold "||"), then the
        # part before its first "||", on the note already fetched.
        cases = [  # (reference, options, the note's password, opens)
            ("SERVER/view/abc123#pw||tok", [], "pw||tok", True),
            ("SERVER/view/abc123#pw||tok", [], "pw", True),
            ("SERVER/view/abc123#||tok", [], "", True),
            ("SERVER/view/abc123#a||b||tok", [], "a||b", False),
            ("SERVER/view/abc123#pw||tok", [], "other", False),
            # A password given as an option is used as it is.
            ("abc123", ["-p", "pw||tok"], "pw", False),
        ]
        for reference, args, password, opens in cases:
            with self.subTest(reference=reference, args=args, password=password):
                result, server = self.view(reference, *args, reply=note_reply(b"x", password))
                self.assertEqual(len(server.requests), 1)
                if opens:
                    self.assertEqual((result.status, result.out, result.stderr), (0, b"x", ""))
                else:
                    self.assertEqual((result.status, result.out, result.stderr),
                                     (1, b"", WRONG_PASSWORD))

    def test_failures_before_the_request(self):
        cases = [
            ("abc123", "Error: Password required. Provide via --password flag or include in URL "
                       f"fragment (e.g., {DEFAULT_SERVER}/view/abc123#password)\n"),
            ("://abc#pw", "Error: Invalid URL format\n\nCaused by:\n"
                          "    relative URL without a base\n"),
            ("http://h:99999/view/a#pw", "Error: Invalid URL format\n\nCaused by:\n"
                                         "    invalid port number\n"),
            ("SERVER/view/#pw", "Error: Could not extract note ID from URL\n"),
        ]
        for reference, expected in cases:
            with self.subTest(reference=reference):
                result, server = self.view(reference)
                self.assertEqual((result.status, result.out, result.stderr), (1, b"", expected))
                self.assertEqual(server.requests, [])

    def test_service_failures_pass_through(self):
        cases = [
            (json_reply(404, "not json"), "Server error (404 Not Found): Note not found"),
            (json_reply(410, ""),
             "Server error (410 Gone): Note has expired or reached view limit"),
            (json_reply(404, '{"error":"No such note","code":"NOT_FOUND"}'),
             "Server error (404 Not Found): No such note"),
        ]
        for reply, message in cases:
            with self.subTest(message=message):
                result, _ = self.view("abc123#pw", reply=reply)
                self.assertEqual((result.status, result.out, result.stderr),
                                 (1, b"", f"Error: {message}\n"))

    def test_other_server_in_url_warns_and_uses_server_option(self):
        result, server = self.view("https://elsewhere.example:8443/view/abc123#pw",
                                   reply=note_reply(b"note", "pw"), server_suffix="/")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.out, b"note")
        self.assertEqual(result.stderr, (
            "\u26a0\ufe0f  Warning: URL contains server 'https://elsewhere.example:8443' but "
            f"using --server value '{server.url}/'\n"
            f"   The note will be fetched from: {server.url}/\n\n"))
        self.assertEqual(server.requests[0].target, "/api/v1/notes/abc123")
        same, _ = self.view("SERVER/view/abc123#pw", reply=note_reply(b"n", "pw"),
                            server_suffix="///")
        self.assertEqual(same.stderr, "")


class OutputFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def view_into(self, path, reply):
        with ScriptedServer([reply]) as server:
            return run(["--server", server.url, "view", "abc#pw", "-o", path])

    def test_saves_the_note_and_truncates(self):
        path = os.path.join(self.folder.name, "note.txt")
        with open(path, "wb") as handle:
            handle.write(b"an older and much longer content")
        for content in (b"saved\n", b""):
            result = self.view_into(path, note_reply(content, "pw"))
            self.assertEqual(result.status, 0, result.stderr)
            self.assertEqual(result.out, b"")
            self.assertEqual(result.stderr, f"\u2713 Note decrypted and saved to: {path}\n")
            with open(path, "rb") as handle:
                self.assertEqual(handle.read(), content)

    def test_new_file_is_private_and_an_existing_one_keeps_its_mode(self):
        # A new file holds a decrypted secret: owner only, whatever the umask
        # allows; an existing file is truncated and keeps its mode.
        fresh = os.path.join(self.folder.name, "fresh.txt")
        shared = os.path.join(self.folder.name, "shared.txt")
        with open(shared, "wb") as handle:
            handle.write(b"old")
        os.chmod(shared, 0o644)
        for umask in (0o022, 0o000):
            old = os.umask(umask)
            try:
                for path in (fresh, shared):
                    result = self.view_into(path, note_reply(b"x", "pw"))
                    self.assertEqual(result.status, 0, result.stderr)
            finally:
                os.umask(old)
            self.assertEqual(os.stat(fresh).st_mode & 0o777, 0o600, oct(umask))
            self.assertEqual(os.stat(shared).st_mode & 0o777, 0o644, oct(umask))
            os.unlink(fresh)

    def test_wrong_password_leaves_the_file_alone(self):
        path = os.path.join(self.folder.name, "keep.txt")
        with open(path, "wb") as handle:
            handle.write(b"keep me")
        result = self.view_into(path, note_reply(b"x", "other"))
        self.assertEqual(result.stderr, WRONG_PASSWORD)
        with open(path, "rb") as handle:
            self.assertEqual(handle.read(), b"keep me")

    def test_unusable_paths_fail_before_the_note_is_fetched(self):
        for path in (self.folder.name, os.path.join(self.folder.name, "missing", "x.txt")):
            with self.subTest(path=path):
                with ScriptedServer([note_reply(b"x", "pw")]) as server:
                    result = run(["--server", server.url, "view", "abc#pw", "-o", path])
                self.assertEqual((result.status, server.requests), (1, []))
                self.assertTrue(result.stderr.startswith(
                    f"Error: Failed to create output file: {path}\n\nCaused by:\n    "),
                    result.stderr)
                self.assertIn("(os error ", result.stderr)

    def test_full_device_is_a_write_failure(self):
        result = self.view_into("/dev/full", note_reply(b"x", "pw"))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, "Error: Failed to write to output file\n\nCaused by:\n"
                                        "    No space left on device (os error 28)\n")


class LastViewTest(unittest.TestCase):
    NOTICE = b"Note: this was the note's last view; the service no longer has it.\n"

    def view_with_stderr_on_a_terminal(self, reply):
        """Runs view with standard error on a terminal; returns the status,
        standard output and what the terminal showed."""
        with ScriptedServer([reply]) as server:
            completed, shown = run_on_terminal(["--server", server.url, "view", "abc123#pw"],
                                               stdout=subprocess.PIPE)
        return completed.returncode, completed.stdout, shown

    def test_the_view_that_reaches_the_limit_is_told_on_a_terminal(self):
        cases = [  # (view_count, max_views, told)
            (1, 1, True),
            (3, 3, True),
            (2, 3, False),
            (5, None, False),
        ]
        for view_count, max_views, told in cases:
            with self.subTest(view_count=view_count, max_views=max_views):
                status, out, shown = self.view_with_stderr_on_a_terminal(
                    note_reply(b"secret", "pw", view_count=view_count, max_views=max_views))
                self.assertEqual((status, out, shown), (0, b"secret", self.NOTICE if told else b""))

        # Also when the note does not open: it is gone all the same.
        status, _, shown = self.view_with_stderr_on_a_terminal(
            note_reply(b"secret", "other", max_views=1))
        self.assertEqual(status, 1)
        self.assertTrue(shown.startswith(self.NOTICE), shown)

    def test_off_a_terminal_nothing_is_added(self):
        with ScriptedServer([note_reply(b"secret", "pw", max_views=1)]) as server:
            result = run(["--server", server.url, "view", "abc123#pw"])
        self.assertEqual((result.status, result.out, result.err), (0, b"secret", b""))


if __name__ == "__main__":
    unittest.main()
