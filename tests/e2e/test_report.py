"""report: checks, references, the password in the description, the reply."""

import unittest

from harness import run
from fixtures import ScriptedServer, body_json, json_reply

REPORTED = json_reply(201, '{"id":"r-1","message":"Thanks"}')
PASSWORD_NOTE = ("\u26a0\ufe0f  Note: Using password from --password flag, ignoring URL "
                 "fragment password\n")
NO_PASSWORD = (
    "\u26a0\ufe0f  WARNING: No password provided. Reports without passwords make it nearly "
    "impossible\n"
    "   for moderators to verify the content. Consider including --password for faster\n"
    "   processing of your report.\n\n")
CONFIRMATION = "\u2713 Abuse report submitted successfully!\n  Report ID: r-1\n  Message: Thanks\n"


class ReportTest(unittest.TestCase):
    def report(self, args, reply=REPORTED):
        with ScriptedServer([reply]) as server:
            args = [a.replace("SERVER", server.url) for a in args]
            result = run(["--server", server.url, "report", *args])
        return result, server

    def test_local_failures(self):
        cases = [
            (["-r", " "], "Error: At least one note ID must be provided\n"),
            (["a", "-r", " \t\n\u3000"], "Error: Reason cannot be empty\n"),
            (["a", "://x", "-r", "spam"], "Error: relative URL without a base\n"),
            (["SERVER/view/", "-r", "spam"], "Error: Could not extract note ID from URL\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result, server = self.report(args)
                self.assertEqual((result.status, result.out, result.stderr), (1, b"", expected))
                self.assertEqual(server.requests, [])

    def test_request_and_confirmation(self):
        cases = [
            # args, note IDs, description, reporter_email, standard error
            (["a", "b", "a", "-r", " spam "], ["a", "b", "a"], None, None, NO_PASSWORD),
            (["SERVER/view/abc#pw||tok", "b#second", "-r", "r"], ["abc", "b"],
             "Password: pw||tok", None, ""),
            (["abc#", "-r", "r", "-d", "look", "-e", ""], ["abc"], "look\n\nPassword: ", "",
             ""),
            (["abc#frag", "-r", "r", "-p", "given", "-e", "me@x"], ["abc"], "Password: given",
             "me@x", PASSWORD_NOTE),
            (["abc", "-r", "r", "-d", ""], ["abc"], "", None, NO_PASSWORD),
        ]
        for args, note_ids, description, email, stderr in cases:
            with self.subTest(args=args):
                result, server = self.report(args)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout, CONFIRMATION)
                self.assertEqual(result.stderr, stderr)
                request = server.requests[0]
                self.assertEqual(request.request_line, "POST /api/v1/reports HTTP/1.1")
                reason = args[args.index("-r") + 1]
                self.assertEqual(body_json(request), [
                    ("note_ids", note_ids), ("reason", reason), ("description", description),
                    ("reporter_email", email)])

    def test_one_warning_for_the_first_foreign_server(self):
        result, server = self.report(["http://one.example/view/a#pw", "SERVER/view/b",
                                      "http://two.example/view/c", "-r", "r"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, (
            "\u26a0\ufe0f  Warning: URL contains server 'http://one.example' but using "
            f"--server value '{server.url}'\n"
            f"   The report will be submitted to: {server.url}\n\n"))
        self.assertEqual(dict(body_json(server.requests[0]))["note_ids"], ["a", "b", "c"])

    def test_unreadable_reply(self):
        result, server = self.report(["a", "-r", "r", "-p", "x"],
                                     reply=json_reply(201, '{"id":"r-1"}'))
        self.assertEqual(len(server.requests), 1)
        self.assertEqual((result.status, result.out), (1, b""))
        self.assertEqual(result.stderr, (
            "Error: Failed to parse abuse report response\n\nCaused by:\n"
            "    0: error decoding response body\n"
            "    1: missing field `message` at line 1 column 12\n"))


if __name__ == "__main__":
    unittest.main()
