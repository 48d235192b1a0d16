"""delete: the token choice, the request and the confirmation."""

import unittest

from harness import run
from fixtures import DEFAULT_SERVER, ScriptedServer, json_reply
from scripted import Reply

TOKEN_NOTE = "Note: Using token from --token flag, ignoring URL fragment token\n"


class DeleteTest(unittest.TestCase):
    def delete(self, reference, *args, reply=Reply(204), server_suffix=""):
        with ScriptedServer([reply]) as server:
            reference = reference.replace("SERVER", server.url)
            result = run(["--server", server.url + server_suffix, "delete", reference, *args])
        return result, server

    def test_token_sources(self):
        cases = [
            ("abc123", ["--token", "tok"], "abc123", "tok", ""),
            ("SERVER/view/abc123#pw||tok", [], "abc123", "tok", ""),
            ("SERVER/view/abc123#pw||tok", ["-t", "flag"], "abc123", "flag", TOKEN_NOTE),
            ("SERVER/view/abc123#pw||", [], "abc123", "", ""),
            ("SERVER/view/abc123#||a||b", [], "abc123", "a", ""),
            ("SERVER/view/abc123#pw|||x", [], "abc123", "|x", ""),
            ("SERVER/view/x/y#pw", ["-t", ""], "x/y", "", ""),
        ]
        for reference, args, note_id, token, note in cases:
            with self.subTest(reference=reference, args=args):
                result, server = self.delete(reference, *args)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.out, b"")
                self.assertEqual(result.stderr,
                                 note + f"Note '{note_id}' has been deleted successfully.\n")
                request = server.requests[0]
                self.assertEqual(request.request_line,
                                 f"DELETE /api/v1/notes/{note_id} HTTP/1.1")
                self.assertEqual(request.header("content-type"), "application/json")
                self.assertEqual(request.body,
                                 ('{"deletion_token":"%s"}' % token).encode())

    def test_no_token_fails_before_any_request(self):
        expected = ("Error: Deletion token required. Provide via --token flag or include in URL "
                    f"fragment (e.g., {DEFAULT_SERVER}/view/abc123#password||token)\n")
        for reference in ("abc123", "SERVER/view/abc123#pw", "abc123#"):
            with self.subTest(reference=reference):
                result, server = self.delete(reference)
                self.assertEqual((result.status, result.out, result.stderr), (1, b"", expected))
                self.assertEqual(server.requests, [])

    def test_other_server_warning_has_no_sign(self):
        result, server = self.delete("http://other.example/view/abc#pw||tok")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, (
            f"Warning: URL contains server 'http://other.example' but using --server value "
            f"'{server.url}'\n"
            f"   The note will be deleted from: {server.url}\n\n"
            "Note 'abc' has been deleted successfully.\n"))

    def test_service_refusals(self):
        cases = [
            (json_reply(401, ""), "Server error (401 Unauthorized): Invalid deletion token"),
            (json_reply(404, "<html>"),
             "Server error (404 Not Found): Note not found or already deleted"),
            (json_reply(403, ""), "Server error (403 Forbidden): Unknown error"),
        ]
        for reply, message in cases:
            with self.subTest(message=message):
                result, _ = self.delete("abc", "-t", "t", reply=reply)
                self.assertEqual((result.status, result.out, result.stderr),
                                 (1, b"", f"Error: {message}\n"))

    def test_unparsable_url(self):
        result, server = self.delete("://abc#pw||tok")
        self.assertEqual(result.stderr, "Error: Invalid URL format\n\nCaused by:\n"
                                        "    relative URL without a base\n")
        self.assertEqual(server.requests, [])


if __name__ == "__main__":
    unittest.main()
