"""Whole journeys against the stateful local service, and notes exchanged with
an independent implementation of the payload."""

import json
import os
import tempfile
import unittest
import urllib.request

import reference_crypto
from harness import SANITIZED, other_malloc, run, run_on_terminal
from fixtures import ScriptedServer, json_reply, note_reply
from service import NotesService


def post_json(url, value):
    request = urllib.request.Request(url, data=json.dumps(value).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        return json.load(reply)


class RoundTripTest(unittest.TestCase):
    def test_create_view_delete(self):
        with NotesService() as service:
            created = run(["--server", service.url, "create", "-o", "json"],
                          stdin="r\u00e9sum\u00e9\n\n".encode())
            self.assertEqual(created.status, 0, created.stderr)
            urls = json.loads(created.stdout)
            viewed = run(["view", urls["url"], "--server", service.url])
            self.assertEqual((viewed.status, viewed.out, viewed.err),
                             (0, "r\u00e9sum\u00e9\n\n".encode(), b""))
            deleted = run(["--server", service.url, "delete", urls["delete_url"]])
            self.assertEqual(deleted.status, 0, deleted.stderr)
            self.assertEqual(deleted.stderr,
                             f"Note '{urls['id']}' has been deleted successfully.\n")
            gone = run(["--server", service.url, "view", urls["url"]])
            self.assertEqual(gone.status, 1)
            self.assertTrue(gone.stderr.startswith("Error: Server error (404 Not Found): "))

    def test_view_limit(self):
        with NotesService() as service:
            created = run(["--server", service.url, "create", "once", "-m", "1", "-o", "json"])
            url = json.loads(created.stdout)["url"]
            self.assertEqual(run(["--server", service.url, "view", url]).out, b"once")
            again = run(["--server", service.url, "view", url])
            self.assertEqual(again.status, 1)
            self.assertTrue(again.stderr.startswith("Error: Server error (410 Gone): "))

    def test_the_url_with_delete_access_views_a_one_view_note(self):
        # create prints it right under the share URL: pasting it into view
        # opens the note with its one view, and then the note is gone.
        cases = [  # (create's password options)
            [],
            ["-p", "chosen"],
        ]
        for options in cases:
            with self.subTest(options=options), NotesService() as service:
                created = run(["--server", service.url, "create", "once", "-m", "1", "-o", "json",
                               *options])
                self.assertEqual(created.status, 0, created.stderr)
                delete_url = json.loads(created.stdout)["delete_url"]
                viewed = run(["--server", service.url, "view", delete_url])
                self.assertEqual((viewed.status, viewed.out, viewed.err), (0, b"once", b""))
                again = run(["--server", service.url, "view", delete_url])
                self.assertTrue(again.stderr.startswith("Error: Server error (410 Gone): "),
                                again.stderr)

    def test_note_from_program_opens_independently_and_back(self):
        with NotesService() as service:
            content = "line one\nz\u00fcrich \U0001f512\n".encode()
            created = run(["--server", service.url, "create", "-p", "shared secret", "-o",
                           "json"], stdin=content)
            note_id = json.loads(created.stdout)["id"]
            with urllib.request.urlopen(f"{service.url}/api/v1/notes/{note_id}") as reply:
                note = json.load(reply)
            self.assertEqual(reference_crypto.open_sealed(
                note["encrypted_content"], note["salt"], note["nonce"], "shared secret"), content)

            encrypted_content, salt, nonce = reference_crypto.seal(content, "other secret")
            made = post_json(f"{service.url}/api/v1/notes", {
                "encrypted_content": encrypted_content, "salt": salt, "nonce": nonce,
                "content_type": "plaintext", "expires_in_days": None, "max_views": None})
            # A URL rather than the bare ID, which may start with "-".
            viewed = run(["--server", service.url, "view",
                          f"{service.url}/view/{made['id']}#other secret"])
            self.assertEqual((viewed.status, viewed.out), (0, content))


class OtherMallocTest(unittest.TestCase):
    """Every command works with another malloc preloaded, as systems that
    preload a hardened one for every program do: the wiping allocator never
    reads memory outside the blocks that malloc gave it."""

    @classmethod
    def setUpClass(cls):
        if SANITIZED:
            raise unittest.SkipTest("a sanitizer's runtime must be loaded before any other malloc")
        cls.malloc = other_malloc()
        if cls.malloc is None:
            raise unittest.SkipTest("needs libjemalloc (Debian package libjemalloc2)")

    def test_every_command(self):
        # A short note, and one large enough for blocks that have a mapping
        # of their own.
        line = b"".join(bytes([97 + i % 26]) for i in range(99)) + b"\n"
        notes = {"short": b"hello\n", "large": line * 3000}
        # name, words after "--server SERVER" ({url}, {delete_url}, {id} and
        # {file} filled in), status, standard output ({note}: the note's text)
        steps = [
            ("view", ["view", "{url}"], 0, "{note}"),
            ("view -o", ["view", "{url}", "-o", "{file}"], 0, ""),
            ("report", ["report", "{url}", "-r", "spam"], 0, "\u2713 Abuse report"),
            ("delete", ["delete", "{delete_url}"], 0, ""),
            ("view deleted", ["view", "{url}"], 1, ""),
            # "--" before the ID, which may start with "-".
            ("delete deleted", ["delete", "-t", "token", "--", "{id}"], 1, ""),
            ("contact", ["contact", "-n", "n", "-e", "e", "-s", "s", "-m", "m"], 0,
             "Contact message sent"),
        ]
        env = {"LD_PRELOAD": self.malloc}
        with NotesService() as service, tempfile.TemporaryDirectory() as folder:
            for name, note in notes.items():
                created = run(["--server", service.url, "create", "-o", "json"], stdin=note,
                              env=env)
                self.assertEqual(created.status, 0, f"create, {name} note: {created.stderr}")
                values = dict(json.loads(created.stdout), file=os.path.join(folder, name))
                for step, words, status, out in steps:
                    with self.subTest(name, step=step):
                        result = run(["--server", service.url,
                                      *[word.format(**values) for word in words]], env=env)
                        self.assertEqual(result.status, status, result.stderr)
                        if out == "{note}":
                            self.assertEqual(result.out, note)
                        else:
                            self.assertTrue(result.stdout.startswith(out), result.stdout)
                with open(values["file"], "rb") as viewed:
                    self.assertEqual(viewed.read(), note)


class TerminalTest(unittest.TestCase):
    """Texts from the service cannot drive the user's terminal."""

    def run_on_terminal(self, args, stderr=None):
        """Runs with standard output (and, unless `stderr` is given, standard
        error) on a terminal; returns the status and what the terminal showed."""
        completed, shown = run_on_terminal(args, stderr=stderr)
        return completed.returncode, shown

    def test_service_texts_are_escaped_on_a_terminal_only(self):
        hostile = '{"id":"r\\u001b[2J","message":"hi\\u0007\\u009b31m\\u007f\\tok"}'
        with ScriptedServer([json_reply(201, hostile)]) as server:
            status, shown = self.run_on_terminal(
                ["--server", server.url, "report", "a", "-r", "r", "-p", "x"])
        self.assertEqual(status, 0)
        self.assertIn(b"Report ID: r\\x1b[2J\n", shown)
        self.assertIn(b"Message: hi\\x07\\x9b31m\\x7f\tok\n", shown)

        with ScriptedServer([json_reply(201, hostile)]) as server:
            piped = run(["--server", server.url, "report", "a", "-r", "r", "-p", "x"])
        self.assertIn("Report ID: r\x1b[2J\n", piped.stdout)

        error = '{"error":"bad\\u001b]0;title\\u0007","code":"X"}'
        with ScriptedServer([json_reply(500, error)]) as server:
            status, shown = self.run_on_terminal(
                ["--server", server.url, "contact", "-n", "n", "-e", "e", "-s", "s", "-m", "m"])
        self.assertEqual(status, 1)
        self.assertIn(b"Error: Server error (500 Internal Server Error): bad\\x1b]0;title\\x07\n",
                      shown)

    def test_note_text_is_escaped_on_a_terminal_only(self):
        escaped_note = (b"Note: control characters in the note are shown escaped; redirect the "
                        b"output to a file or a pipe to get the exact bytes.\n")
        hostile = "\x1b]52;c;cHduZWQ=\x07\x1b[1mbold\r\u009b6n\r\n".encode()
        cases = [  # (note text, shown on the terminal, standard error)
            (hostile, b"\\x1b]52;c;cHduZWQ=\\x07\\x1b[1mbold\\x0d\\x9b6n\r\n", escaped_note),
            # Without a final line break the display gets one, so that the
            # shell's prompt starts on a line of its own.
            (b"plain text \xc3\xa9\n\ttabbed", b"plain text \xc3\xa9\n\ttabbed\n", b""),
            (b"\x1b[1m", b"\\x1b[1m\n", escaped_note),
            (b"two\r\nlines\r\n", b"two\r\nlines\r\n", b""),
            (b"", b"", b""),
        ]
        for note_text, shown_text, error_text in cases:
            with self.subTest(note=note_text), \
                    tempfile.TemporaryFile() as errors, \
                    ScriptedServer([note_reply(note_text, "pw")]) as server:
                status, shown = self.run_on_terminal(["--server", server.url, "view", "a#pw"],
                                                     stderr=errors)
                errors.seek(0)
                self.assertEqual((status, shown, errors.read()), (0, shown_text, error_text))

        for note_text in (hostile, b"no final line break"):
            with ScriptedServer([note_reply(note_text, "pw")]) as server:
                piped = run(["--server", server.url, "view", "a#pw"])
            self.assertEqual((piped.status, piped.out, piped.err), (0, note_text, b""))


if __name__ == "__main__":
    unittest.main()
