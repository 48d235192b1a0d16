"""Large notes, which create and view handle in place: the bytes on the wire
and on standard output are those of any note, whatever the size, across the
huge-page threshold of 2 MiB, through redirects that repeat the body, with
JSON escapes in the reply, and with a reply that breaks off."""

import json
import os
import tempfile
import unittest

import reference_crypto
from harness import run
from fixtures import Reply, ScriptedServer, body_json, json_reply, note_reply
from scripted import redirect
from service import NotesService

MIB = 1024 * 1024
TAG = 16
CREATED = json_reply(201, '{"id":"n1","deletion_token":"tok"}')


def content_of(size):
    """A UTF-8 text of exactly `size` bytes that is not all one byte."""
    line = "".join(chr(ord("a") + i % 26) for i in range(99)) + "\n"
    text = (line * (size // len(line) + 1))[:size]
    return text.encode()


def opened(request, password):
    values = dict(body_json(request))
    return reference_crypto.open_sealed(values["encrypted_content"], values["salt"],
                                        values["nonce"], password)


def compact_form(request):
    """The body written again by Python's JSON writer in the compact form."""
    return json.dumps(dict(body_json(request)), separators=(",", ":")).encode()


class CreateLargeTest(unittest.TestCase):
    def create(self, args, stdin=b"", script=(CREATED,)):
        with ScriptedServer(list(script)) as server:
            result = run(["--server", server.url, "create", "-p", "pw", *args], stdin=stdin)
        self.assertEqual(result.status, 0, result.stderr)
        return server.requests

    def test_sizes_around_the_huge_page_threshold(self):
        # The sealed note is the content and a 16-byte tag: these sizes put it
        # just under, at and just over 2 MiB, from a file and from a pipe.
        for size in (2 * MIB - TAG - 1, 2 * MIB - TAG, 2 * MIB + 1):
            content = content_of(size)
            with tempfile.NamedTemporaryFile() as handle:
                handle.write(content)
                handle.flush()
                for args, stdin in ((["-f", handle.name], b""), ([], content)):
                    with self.subTest(size=size, source="file" if args else "stdin"):
                        [request] = self.create(args, stdin)
                        self.assertEqual(request.header("content-length"),
                                         str(len(request.body)))
                        self.assertEqual(request.body, compact_form(request))
                        self.assertEqual(opened(request, "pw"), content)

    def test_redirects_that_keep_the_body_send_it_whole_again(self):
        content = content_of(3 * MIB + 5)
        for status in (307, 308):
            with self.subTest(status=status):
                first, second = self.create(
                    [], stdin=content, script=(redirect(status, "/again"), CREATED))
                self.assertEqual(second.request_line, "POST /again HTTP/1.1")
                self.assertEqual(second.header_lines[1:], first.header_lines[1:])
                self.assertEqual(second.body, first.body)
                self.assertEqual(first.header("content-length"), str(len(first.body)))
                self.assertEqual(opened(second, "pw"), content)


class ViewLargeTest(unittest.TestCase):
    def view(self, reply, *args):
        with ScriptedServer([reply]) as server:
            return run(["--server", server.url, "view", "abc123#pw", *args])

    def test_sizes_around_the_huge_page_threshold(self):
        # The reply of a note is its Base64 text and some 250 bytes more:
        # these sizes put the reply just under and just over 2 MiB.
        for reply_size in (2 * MIB - 400, 2 * MIB + 400):
            size = (reply_size - 250) // 4 * 3 - TAG
            content = content_of(size)
            with self.subTest(size=size):
                result = self.view(note_reply(content, "pw"))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.out, content)

    def test_escapes_in_the_encrypted_content(self):
        # A service may escape "/" and any letter; the text is the same.
        content = bytes(range(256)).decode("latin-1").encode() * 40
        reply = note_reply(content, "pw")
        text = json.loads(reply.body)["encrypted_content"]
        self.assertIn("/", text)
        self.assertIn("A", text)
        escaped = text.replace("/", "\\/").replace("A", "\\u0041")
        body = reply.body.replace(text.encode(), escaped.encode())
        self.assertNotEqual(body, reply.body)
        for args in ([], ["-o", os.devnull]):
            with self.subTest(args=args):
                result = self.view(json_reply(200, body.decode()), *args)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.out, b"" if args else content)

    def test_a_reply_cut_short_is_a_failure(self):
        reply = note_reply(content_of(3 * MIB), "pw")
        for cut in (10, 2 * MIB + 100, len(reply.body) - 1):
            with self.subTest(cut=cut):
                reply.cut_body_after = cut
                result = self.view(reply)
                self.assertEqual((result.status, result.out), (1, b""))
                self.assertTrue(result.stderr.startswith(
                    "Error: Failed to parse note response\n\nCaused by:\n"
                    "    0: error reading response body\n"), result.stderr)


class RoundTripLargeTest(unittest.TestCase):
    def test_a_large_note_reads_back(self):
        content = content_of(5 * MIB + 3)
        with NotesService() as service:
            created = run(["--server", service.url, "create", "-o", "json"], stdin=content)
            self.assertEqual(created.status, 0, created.stderr)
            viewed = run(["--server", service.url, "view", json.loads(created.stdout)["url"]])
        self.assertEqual((viewed.status, viewed.err), (0, b""))
        self.assertEqual(viewed.out, content)


if __name__ == "__main__":
    unittest.main()
