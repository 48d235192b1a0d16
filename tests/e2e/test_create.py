"""create: content sources, local checks, the request and both result forms."""

import json
import os
import pty
import select
import subprocess
import tempfile
import unittest

import reference_crypto
from harness import PROGRAM, command_of, environment_for, run
from fixtures import Reply, ScriptedServer, body_json, json_reply

CREATED = json_reply(201, '{"id":"n1","deletion_token":"tok"}')
CREATED_WITHOUT_TOKEN = json_reply(201, '{"id":"n1"}')
SEPARATOR_WARNING = ("\u26a0\ufe0f  Warning: the password contains \"||\", which separates the "
                     "password from the deletion token\n"
                     "   in the URL with delete access: that URL will not delete the note. To "
                     "delete it,\n"
                     "   give its ID and the deletion token: quillvault delete NOTE_ID --token "
                     "TOKEN\n\n")


def url_warning(what: str) -> str:
    return (f"\u26a0\ufe0f  Warning: the password contains {what}, which a URL does not carry "
            "as typed:\n"
            "   the share URL may be cut short or changed where it is pasted, and then not open "
            "the\n"
            "   note. To view it, give the note ID alone and type the password when asked:\n"
            "   quillvault view NOTE_ID\n\n")


def opened_content(request, password):
    body = dict(body_json(request))
    return reference_crypto.open_sealed(body["encrypted_content"], body["salt"], body["nonce"],
                                        password)


class LocalChecksTest(unittest.TestCase):
    def test_failures_before_any_request(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "missing.txt")
            not_utf8 = os.path.join(folder, "latin1.txt")
            with open(not_utf8, "wb") as handle:
                handle.write(b"caf\xe9")
            cases = [
                ([], b"", "Error: Content cannot be empty\n"),
                (["-t", "md"], b"", "Error: Content cannot be empty\n"),
                (["x", "-t", "md"], b"",
                 "Error: Invalid content type. Use 'markdown' or 'plaintext'\n"),
                (["x", "-t", " markdown"], b"",
                 "Error: Invalid content type. Use 'markdown' or 'plaintext'\n"),
                (["x", "-e", "2"], b"",
                 "Error: Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30\n"),
                (["x", "-m", "2"], b"",
                 "Error: Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5\n"),
                (["x", "--max-views=-1"], b"",
                 "Error: Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5\n"),
                (["-f", missing], b"", f"Error: Failed to read file: {missing}\n\nCaused by:\n"
                                       "    No such file or directory (os error 2)\n"),
                (["-f", folder], b"", f"Error: Failed to read file: {folder}\n\nCaused by:\n"
                                      "    Is a directory (os error 21)\n"),
                (["-f", not_utf8, "ignored"], b"",
                 f"Error: Failed to read file: {not_utf8}\n\nCaused by:\n"
                 "    stream did not contain valid UTF-8\n"),
                ([], b"\xff\xfe", "Error: Failed to read from stdin\n\nCaused by:\n"
                                  "    stream did not contain valid UTF-8\n"),
            ]
            with ScriptedServer() as server:
                for args, stdin, expected in cases:
                    with self.subTest(args=args):
                        result = run(["--server", server.url, "create", *args], stdin=stdin)
                        self.assertEqual((result.status, result.out, result.stderr),
                                         (1, b"", expected))
                self.assertEqual(server.requests, [])


class RequestTest(unittest.TestCase):
    def create(self, args, stdin=b"", reply=CREATED, server_suffix=""):
        with ScriptedServer([reply]) as server:
            result = run(["--server", server.url + server_suffix, "create", *args], stdin=stdin)
        self.assertEqual(len(server.requests), 1, result.stderr)
        return result, server.requests[0], server.url

    def test_request_body_and_sealed_content(self):
        # A space and "~" never occur in Base64, so the password can only be in
        # the body if it was sent.
        password = "correct horse ~ battery staple"
        result, request, _ = self.create(["-p", password, "-t", "MarkDown", "-e", "0", "-m", "0"],
                                         stdin=b"  line one\r\nline two\n")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(request.request_line, "POST /api/v1/notes HTTP/1.1")
        body = body_json(request)
        self.assertEqual([key for key, _ in body], ["encrypted_content", "salt", "nonce",
                                                    "content_type", "expires_in_days",
                                                    "max_views"])
        values = dict(body)
        self.assertEqual((values["content_type"], values["expires_in_days"], values["max_views"]),
                         ("markdown", None, None))
        self.assertEqual(len(values["salt"]), 24)
        self.assertEqual(len(values["nonce"]), 32)
        self.assertNotIn(password.encode(), request.body)
        self.assertEqual(opened_content(request, password), b"  line one\r\nline two\n")

    def test_password_with_the_delete_url_separator_is_warned_about_first(self):
        warning = SEPARATOR_WARNING
        for password, warned in (("pass||word", True), ("||", True), ("pass|word", False)):
            with self.subTest(password=password):
                result, _, url = self.create(["-p", password, "note"])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr, warning if warned else "")
                # The URLs are printed as they always are.
                self.assertIn(f"{url}/view/n1#{password}\n", result.stdout)

        # Before the request: the warning is there when the service fails too.
        with ScriptedServer([Reply(500, b"")]) as server:
            failed = run(["--server", server.url, "create", "-p", "a||b", "note"])
        self.assertEqual(failed.status, 1)
        self.assertTrue(failed.stderr.startswith(warning), failed.stderr)

    def test_a_password_a_url_cannot_carry_as_typed_is_warned_about(self):
        cases = [  # (password, what the warning names)
            ("pass word", "white space"),
            ("tab\tword", "white space"),
            ("ideographic\u3000space", "white space"),
            ("pass#word", '"#"'),
            ("bell\x07", "a control character"),
            ("plain-Pass_word.~!", None),
        ]
        for password, what in cases:
            with self.subTest(password=password):
                result, request, url = self.create(["-p", password, "note"])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr, "" if what is None else url_warning(what))
                # The URLs are printed and the note sealed as always.
                self.assertIn(f"{url}/view/n1#{password}\n", result.stdout)
                self.assertEqual(opened_content(request, password), b"note")

        # After the "||" warning, and before the request.
        with ScriptedServer([Reply(500, b"")]) as server:
            failed = run(["--server", server.url, "create", "-p", "a b||c", "note"])
        self.assertEqual(failed.status, 1)
        self.assertTrue(failed.stderr.startswith(SEPARATOR_WARNING + url_warning("white space")),
                        failed.stderr)

    def test_on_a_terminal_it_says_how_to_end_the_note(self):
        hint = b"Type the note, then press Ctrl-D on a line of its own.\n"
        with ScriptedServer([CREATED]) as server:
            controller, terminal = pty.openpty()
            process = subprocess.Popen(
                command_of(PROGRAM, "--server", server.url, "create", "-p", "pw"),
                stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=environment_for(), start_new_session=True)
            os.close(terminal)
            told = b""
            while len(told) < len(hint) and select.select([process.stderr], [], [], 60)[0]:
                chunk = os.read(process.stderr.fileno(), len(hint) - len(told))
                if not chunk:
                    break
                told += chunk
            # Typed once the hint is there; Ctrl-D at the start of a line ends it.
            os.write(controller, b"typed on the terminal\n\x04")
            _, rest = process.communicate(timeout=60)
            os.close(controller)
        self.assertEqual((process.returncode, told + rest), (0, hint))
        self.assertEqual(opened_content(server.requests[0], "pw"), b"typed on the terminal\n")

        # Not when the note comes from elsewhere.
        cases = [  # (arguments, standard input)
            (["-p", "pw"], b"piped"),
            (["-p", "pw", "-"], b"piped"),
        ]
        for args, stdin in cases:
            with self.subTest(args=args):
                result, _, _ = self.create(args, stdin=stdin)
                self.assertEqual((result.status, result.stderr), (0, ""))

    def test_content_sources_and_limits(self):
        with tempfile.NamedTemporaryFile() as handle:
            handle.write("from the file \u00e9\n".encode())
            handle.flush()
            cases = [
                (["-f", handle.name, "the argument", "-t", "PLAINTEXT", "-e", "30", "-m", "5"],
                 b"ignored stdin", "from the file \u00e9\n".encode(), "plaintext", 30, 5),
                (["the argument", "-e", "1", "-m", "3"], b"ignored stdin", b"the argument",
                 "markdown", 1, 3),
                ([], b"\n", b"\n", "markdown", 7, None),
            ]
            for args, stdin, content, content_type, expiry, views in cases:
                with self.subTest(args=args):
                    result, request, _ = self.create(args + ["-p", "k"], stdin=stdin)
                    self.assertEqual(result.status, 0, result.stderr)
                    values = dict(body_json(request))
                    self.assertEqual(
                        (values["content_type"], values["expires_in_days"], values["max_views"]),
                        (content_type, expiry, views))
                    self.assertEqual(opened_content(request, "k"), content)

    def test_generated_password_opens_the_note(self):
        result, request, _ = self.create(["secret text"])
        self.assertEqual(result.status, 0, result.stderr)
        password = result.stdout.splitlines()[3][len("Password: "):]
        self.assertRegex(password, r"^[A-Za-z0-9_-]{24}$")
        self.assertEqual(opened_content(request, password), b"secret text")

    def test_failure_of_the_service_leaves_stdout_empty(self):
        result, _, _ = self.create(["x"], reply=json_reply(500, "oops"))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out, b"")
        self.assertEqual(result.stderr,
                         "Error: Server error (500 Internal Server Error): Unknown error\n")


class ResultFormsTest(unittest.TestCase):
    def create(self, args, reply=CREATED, server_suffix="", err=""):
        with ScriptedServer([reply]) as server:
            result = run(["--server", server.url + server_suffix, "create", "x", *args])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, err)
        self.assertEqual(server.requests[0].target, "/api/v1/notes")
        return result.stdout, server.url

    def test_text_form_with_and_without_token(self):
        out, url = self.create(["-p", "a b#c||d"], server_suffix="//",
                               err=SEPARATOR_WARNING + url_warning("white space"))
        share = f"{url}/view/n1#a b#c||d"
        self.assertEqual(out, (
            "Note created successfully!\n\nNote ID: n1\nPassword: a b#c||d\n"
            "Deletion Token: tok\n\nShare this URL:\n" + share + "\n\n"
            "URL with delete access:\n" + share + "||tok\n\n"
            "IMPORTANT: The password is embedded in the URL fragment (after #)\n"
            "           Save it securely - it cannot be recovered!\n"))
        out, url = self.create(["-p", "pw", "-o", "JSON"], reply=CREATED_WITHOUT_TOKEN)
        self.assertEqual(out, (
            "Note created successfully!\n\nNote ID: n1\nPassword: pw\n\nShare this URL:\n"
            f"{url}/view/n1#pw\n\n"
            "IMPORTANT: The password is embedded in the URL fragment (after #)\n"
            "           Save it securely - it cannot be recovered!\n"))

    def test_json_form_with_and_without_token(self):
        out, url = self.create(["-p", 'q"\t\u00e9/', "-o", "json"],
                               err=url_warning("white space"))
        share = f'{url}/view/n1#q\\"\\t\u00e9/'
        self.assertEqual(out, (
            "{\n"
            f'  "delete_url": "{share}||tok",\n'
            '  "deletion_token": "tok",\n'
            '  "id": "n1",\n'
            '  "password": "q\\"\\t\u00e9/",\n'
            f'  "url": "{share}"\n'
            "}\n"))
        out, url = self.create(["-p", "pw", "-o", "json"], reply=CREATED_WITHOUT_TOKEN)
        self.assertEqual(json.loads(out, object_pairs_hook=list),
                         [("id", "n1"), ("password", "pw"), ("url", f"{url}/view/n1#pw")])


if __name__ == "__main__":
    unittest.main()
