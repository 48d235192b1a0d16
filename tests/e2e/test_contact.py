"""contact: blank checks, the request and the reply."""

import unittest

from harness import run
from fixtures import ScriptedServer, body_json, json_reply

SENT = json_reply(200, '{"message":"We will answer soon","extra":{"nested":[1]}}')


class ContactTest(unittest.TestCase):
    def contact(self, name, email, subject, message, reply=SENT):
        with ScriptedServer([reply]) as server:
            result = run(["--server", server.url, "contact", "-n", name, "-e", email,
                          "-s", subject, "-m", message])
        return result, server

    def test_first_blank_field_is_reported(self):
        cases = [
            (("", " ", "\t", "\n"), "Name cannot be empty"),
            (("\t\n", "e", "s", "m"), "Name cannot be empty"),
            (("n", "\u2003", "s", "m"), "Email cannot be empty"),
            (("n", "e", " ", ""), "Subject cannot be empty"),
            (("n", "e", "s", "\r\n"), "Message cannot be empty"),
        ]
        for fields, message in cases:
            with self.subTest(fields=fields):
                result, server = self.contact(*fields)
                self.assertEqual((result.status, result.out, result.stderr),
                                 (1, b"", f"Error: {message}\n"))
                self.assertEqual(server.requests, [])

    def test_sends_texts_untrimmed_and_prints_reply(self):
        result, server = self.contact(" Ada ", "not an address", "Hi", 'Line "one"\nline two')
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout,
                         "Contact message sent successfully!\nMessage: We will answer soon\n")
        self.assertEqual(result.err, b"")
        request = server.requests[0]
        self.assertEqual(request.request_line, "POST /api/v1/contact HTTP/1.1")
        self.assertEqual(request.body, b'{"name":" Ada ","email":"not an address",'
                                       b'"subject":"Hi","message":"Line \\"one\\"\\nline two"}')

    def test_reply_without_message(self):
        result, _ = self.contact("n", "e", "s", "m", reply=json_reply(200, '{"ok":true}'))
        self.assertEqual((result.status, result.out), (1, b""))
        self.assertTrue(result.stderr.startswith(
            "Error: Failed to parse contact response\n\nCaused by:\n"
            "    0: error decoding response body\n    1: missing field `message`"),
            result.stderr)


if __name__ == "__main__":
    unittest.main()
