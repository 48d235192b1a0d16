"""Hostile and unusual clients against the real server: each gets a clean
JSON error or a closed connection, and a normal client is answered
throughout."""

import resource
import signal
import socket
import threading
import time
import unittest

from harness import run
from server_process import RunningServer
from server_requests import (closed_by_peer, connect, note_body, read_reply, request)


def send_quietly(sock, data):
    """Sends `data` from a thread of its own; the server may close first."""
    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


class ServerLimitsTest(unittest.TestCase):
    def assert_serving(self, server):
        status, _, body = request(server, "GET", "/healthz")
        self.assertEqual((status, body), (200, {"status": "ok"}))

    def test_slow_header_is_cut_off_at_its_time_limit(self):
        with RunningServer("--header-timeout", "1") as server:
            header = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"a" * 400 + b"\r\n\r\n"
            with connect(server) as slow:
                slow.settimeout(0.25)
                sent = 0
                closed = False
                # A byte every quarter of a second: the header would take over
                # a hundred seconds; the server closes the connection at its
                # time limit of one second, without a reply.
                while sent < len(header) and not closed:
                    try:
                        slow.sendall(header[sent:sent + 1])
                        sent += 1
                        closed = slow.recv(1) == b""
                    except socket.timeout:
                        if sent == 8:
                            self.assert_serving(server)
                    except (ConnectionResetError, BrokenPipeError):
                        closed = True
                self.assertTrue(closed)
                self.assertLess(sent, len(header))
            self.assert_serving(server)

    def test_huge_header_gets_431(self):
        with RunningServer() as server:
            with connect(server) as sock:
                sender = send_quietly(sock, b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                      b"a" * (1024 * 1024) + b"\r\n\r\n")
                status, headers, body = read_reply(sock)
                self.assertEqual(status, 431)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(body, b'{"error":"The request header is too large",'
                                       b'"code":"HEADER_TOO_LARGE"}')
                sock.close()
                sender.join()
            self.assert_serving(server)

    def test_body_over_the_limit_gets_413_before_it_is_sent(self):
        with RunningServer("--max-request-bytes", "4096") as server:
            # Told by Content-Length: the reply comes with no byte of the body sent.
            with connect(server) as sock:
                sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n")
                status, _, body = read_reply(sock)
                self.assertEqual((status, body), (413, b'{"error":"The request body is too '
                                                       b'large","code":"BODY_TOO_LARGE"}'))
            # Chunked: the reply comes once the chunks pass the limit, before the end.
            with connect(server) as sock:
                sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n" +
                             b"1000\r\n" + b"a" * 4096 + b"\r\n" + b"1000\r\n" + b"a" * 4096)
                status, _, _ = read_reply(sock)
                self.assertEqual(status, 413)
            self.assert_serving(server)

    def test_unreadable_bodies_get_400_with_their_position(self):
        cases = [
            ("POST", "/api/v1/notes", b"",
             "Invalid request body: end of input while parsing a value at line 1 column 1"),
            ("POST", "/api/v1/notes", b"{\"salt\": tru}",
             "Invalid request body: invalid literal at line 1 column 10"),
            ("POST", "/api/v1/notes", b'{"encrypted_content": 5}',
             "Invalid request body: invalid type: expected a string, found the number 5 "
             "at line 1 column 23"),
            ("POST", "/api/v1/notes", note_body(max_views="3"),
             "Invalid request body: invalid type: expected a signed 32-bit integer, found "
             "a string at line 1 column 219"),
            ("POST", "/api/v1/contact", b'{"name": "a",\n "name": "b"}',
             "Invalid request body: duplicate field `name` at line 2 column 2"),
            ("POST", "/api/v1/reports", b'{"note_ids": "abc", "reason": "spam"}',
             "Invalid request body: invalid type: expected an array of strings, found a string "
             "at line 1 column 14"),
            ("DELETE", "/api/v1/notes/AAAAAAAAAAAA", b'{"deletion_token": null}',
             "Invalid request body: invalid type: expected a string, found null at line 1 "
             "column 20"),
        ]
        with RunningServer() as server:
            for method, path, body, error in cases:
                with self.subTest(path=path, body=body):
                    status, headers, reply = request(server, method, path, body=body)
                    self.assertEqual((status, reply), (400, {"error": error,
                                                             "code": "INVALID_REQUEST"}))
                    self.assertEqual(headers["Cache-Control"], "no-store")
            self.assert_serving(server)

    def test_a_thousand_connections_at_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        with RunningServer("--header-timeout", "120") as server:
            sockets = []
            try:
                for _ in range(1000):
                    sockets.append(connect(server))
                # Half of them start a request and stop in its middle.
                for sock in sockets[::2]:
                    sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n")
                created = run(["--server", server.url, "create", "still served", "-o", "json"])
                self.assertEqual(created.status, 0, created.stderr)
                self.assert_serving(server)
            finally:
                for sock in sockets:
                    sock.close()
            self.assert_serving(server)

    def test_connections_over_the_cap_get_503(self):
        with RunningServer("--max-connections", "5", "--header-timeout", "120") as server:
            held = [connect(server) for _ in range(5)]
            try:
                with connect(server) as extra:
                    status, _, body = read_reply(extra)
                    self.assertEqual((status, body), (503, b'{"error":"The service is busy; '
                                                           b'try again later","code":"BUSY"}'))
                    self.assertTrue(closed_by_peer(extra))
            finally:
                for sock in held:
                    sock.close()
            # The held connections are let go as the server sees them close.
            while True:
                try:
                    self.assert_serving(server)
                    break
                except (ConnectionError, AssertionError):
                    time.sleep(0.05)

    def test_slow_body_is_cut_off_at_its_time_limit(self):
        with RunningServer("--body-timeout", "1") as server:
            with connect(server) as sock:
                # Half of the body, and then nothing: the server closes the
                # connection at the body's time limit, without a reply.
                sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Length: 100\r\n\r\n" + b"{" * 50)
                self.assertTrue(closed_by_peer(sock))
            self.assert_serving(server)

    def test_chunked_body_is_read(self):
        with RunningServer() as server:
            body = note_body()
            with connect(server) as sock:
                sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n" +
                             b"%x\r\n" % 10 + body[:10] + b"\r\n" +
                             b"%x\r\n" % (len(body) - 10) + body[10:] + b"\r\n0\r\n\r\n")
                status, _, reply = read_reply(sock)
                self.assertEqual(status, 201, reply)

    def test_idle_kept_alive_connection_is_closed(self):
        with RunningServer("--idle-timeout", "1") as server:
            with connect(server) as sock:
                sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_reply(sock)[0], 200)
                self.assertTrue(closed_by_peer(sock))

    def test_creates_are_limited_per_address(self):
        def create(server, forwarded_for):
            return request(server, "POST", "/api/v1/notes", body=note_body(),
                           headers={"X-Forwarded-For": forwarded_for})[0]

        arguments = ("--create-rate-limit", "1", "--create-burst", "1")
        # Behind a trusted proxy each forwarded address has its own allowance.
        with RunningServer(*arguments, "--trusted-proxy", "127.0.0.1") as server:
            self.assertEqual(create(server, "198.51.100.1"), 201)
            self.assertEqual(create(server, "198.51.100.1"), 429)
            self.assertEqual(create(server, "198.51.100.2"), 201)
            self.assertEqual(request(server, "GET", "/healthz")[0], 200)
        # From a peer that is not trusted, the header changes nothing.
        with RunningServer(*arguments) as server:
            self.assertEqual(create(server, "198.51.100.1"), 201)
            self.assertEqual(create(server, "198.51.100.2"), 429)

    def test_not_http_gets_400(self):
        with RunningServer() as server:
            with connect(server) as sock:
                sock.sendall(b"\x16\x03\x01 not a request line\r\n\r\n")
                self.assertEqual(read_reply(sock)[0], 400)
            self.assert_serving(server)


class ServerShutdownTest(unittest.TestCase):
    def test_sigterm_finishes_the_request_in_flight(self):
        with RunningServer() as server:
            body = note_body()
            with connect(server) as sock:
                sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n"
                             b"Expect: 100-continue\r\nContent-Length: " +
                             str(len(body)).encode() + b"\r\n\r\n")
                # The go-ahead says that the server is reading this request.
                self.assertEqual(sock.recv(64), b"HTTP/1.1 100 Continue\r\n\r\n")
                server.signal(signal.SIGTERM)
                sock.sendall(body)
                status, headers, _ = read_reply(sock)
                self.assertEqual((status, headers["connection"]), (201, "close"))
            self.assertEqual(server.stop(), 0)
            # What it acknowledged is in the store.
            self.assertIn(b"notes: 1\n", server.admin("stats").stdout)

    def test_sigterm_closes_idle_connections_and_exits(self):
        with RunningServer("--idle-timeout", "600") as server:
            with connect(server) as sock:
                sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_reply(sock)[0], 200)
                server.signal(signal.SIGTERM)
                self.assertTrue(closed_by_peer(sock))
                self.assertEqual(server.process.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
