"""The stateful local test service's own API, which the other tests and
`make demo` rely on."""

import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service", "service.py")

NOTE = {"encrypted_content": "c2VhbGVk", "salt": "c2FsdA==", "nonce": "bm9uY2U=",
        "content_type": "markdown", "expires_in_days": 7, "max_views": None}


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=30) as reply:
            raw = reply.read()
            return reply.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


class NotesServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process = subprocess.Popen([sys.executable, SERVICE, "--port", "0"],
                                       stdout=subprocess.PIPE, text=True)
        cls.base = cls.process.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.process.kill()
        cls.process.wait()
        cls.process.stdout.close()

    def create(self, **changes):
        status, reply = call(self.base, "POST", "/api/v1/notes", dict(NOTE, **changes))
        self.assertEqual(status, 201)
        self.assertEqual(set(reply), {"id", "deletion_token"})
        return reply

    def test_prints_its_base_url_first(self):
        self.assertRegex(self.base, r"^http://127\.0\.0\.1:\d+$")

    def test_view_returns_every_field_and_counts_views(self):
        created = self.create(max_views=2)
        status, note = call(self.base, "GET", "/api/v1/notes/" + created["id"])
        self.assertEqual(status, 200)
        self.assertEqual(list(note), [
            "id", "encrypted_content", "salt", "nonce", "content_type", "created_at",
            "expires_at", "view_count", "max_views", "image_token", "image_token_expires",
            "deletable"])
        self.assertEqual((note["view_count"], note["max_views"]), (1, 2))
        self.assertEqual(note["expires_at"], note["created_at"] + 7 * 86400)
        self.assertEqual(call(self.base, "GET", "/api/v1/notes/" + created["id"])[0], 200)
        status, error = call(self.base, "GET", "/api/v1/notes/" + created["id"])
        self.assertEqual(status, 410)
        self.assertEqual(set(error), {"error", "code"})

    def test_expiry_and_unknown_notes(self):
        created = self.create(expires_in_days=1)
        never = self.create(expires_in_days=None)
        self.assertEqual(call(self.base, "POST", "/test/clock", {"advance_seconds": 86400})[0],
                         200)
        self.assertEqual(call(self.base, "GET", "/api/v1/notes/" + created["id"])[0], 410)
        self.assertEqual(call(self.base, "GET", "/api/v1/notes/" + never["id"])[0], 200)
        status, error = call(self.base, "GET", "/api/v1/notes/unknown")
        self.assertEqual((status, error["code"]), (404, "NOT_FOUND"))

    def test_delete_needs_the_token(self):
        created = self.create()
        path = "/api/v1/notes/" + created["id"]
        self.assertEqual(call(self.base, "DELETE", path, {"deletion_token": "wrong"})[0], 401)
        self.assertEqual(call(self.base, "DELETE", path, {})[0], 401)
        self.assertEqual(
            call(self.base, "DELETE", path, {"deletion_token": created["deletion_token"]}),
            (204, None))
        self.assertEqual(call(self.base, "GET", path)[0], 404)
        self.assertEqual(
            call(self.base, "DELETE", path, {"deletion_token": created["deletion_token"]})[0],
            404)

    def test_reports_and_contact(self):
        status, reply = call(self.base, "POST", "/api/v1/reports",
                             {"note_ids": ["a", "b"], "reason": "spam", "description": None,
                              "reporter_email": None})
        self.assertEqual((status, set(reply)), (201, {"id", "message"}))
        status, reply = call(self.base, "POST", "/api/v1/contact",
                             {"name": "n", "email": "e", "subject": "s", "message": "m"})
        self.assertEqual((status, set(reply)), (200, {"message"}))

    def test_malformed_requests_are_refused(self):
        for body in ({}, dict(NOTE, content_type="Markdown"), dict(NOTE, max_views=2**31)):
            with self.subTest(body=body):
                status, error = call(self.base, "POST", "/api/v1/notes", body)
                self.assertEqual((status, error["code"]), (400, "INVALID_REQUEST"))


if __name__ == "__main__":
    unittest.main()
