"""ApiClient against the scripted service: the requests that reach the
network byte for byte, the replies and how they turn into outcomes, redirects,
proxies and TLS. Runs one operation per process through api_client_driver."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (CLIENT_DRIVER, CLIENT_DRIVER_TEST_ROOTS, TEST_CA_DIR, command_of,
                     environment_for)
from proxy import RecordingProxy
from scripted import Drop, Hang, Reply, ScriptedServer, json_reply, redirect
from tls import CertificateAuthority, KeyPair, self_signed_certificate, server_context

SEND_FAILURE = "Failed to send request to server"

NOTE = {"id": "abc123", "encrypted_content": "c2VhbGVk", "salt": "c2FsdA==",
        "nonce": "bm9uY2U=", "content_type": "plaintext", "created_at": 1700000000,
        "expires_at": None, "view_count": 1, "max_views": 3, "image_token": "img",
        "image_token_expires": 1700003600, "deletable": True}

# operation: (driver arguments, method, path, request body, success reply, decoded value)
OPERATIONS = {
    "create": (["create", "c2VhbGVk", "c2FsdA==", "bm9uY2U=", "markdown", "-", "3"],
               "POST", "/api/v1/notes",
               b'{"encrypted_content":"c2VhbGVk","salt":"c2FsdA==","nonce":"bm9uY2U=",'
               b'"content_type":"markdown","expires_in_days":null,"max_views":3}',
               json_reply(201, '{"id":"abc123","deletion_token":"tok"}'),
               {"id": "abc123", "deletion_token": "tok"}),
    "get": (["get", "abc123"], "GET", "/api/v1/notes/abc123", None,
            json_reply(200, json.dumps(NOTE)), NOTE),
    "delete": (["delete", "abc123", "tok en"], "DELETE", "/api/v1/notes/abc123",
               b'{"deletion_token":"tok en"}', Reply(204), None),
    "report": (["report", "spam", "-", "-", "id1", "id2"], "POST", "/api/v1/reports",
               b'{"note_ids":["id1","id2"],"reason":"spam","description":null,'
               b'"reporter_email":null}',
               json_reply(201, '{"id":"r1","message":"Thanks"}'),
               {"id": "r1", "message": "Thanks"}),
    "contact": (["contact", "Ann", "ann@example.org", "Hi", "Line 1\nLine \"2\""],
                "POST", "/api/v1/contact",
                b'{"name":"Ann","email":"ann@example.org","subject":"Hi",'
                b'"message":"Line 1\\nLine \\"2\\""}',
                json_reply(200, '{"message":"Sent"}'), {"message": "Sent"}),
}


def drive(server, args, env=None, driver=None, timeout=60):
    """Runs one operation; returns the driver's outcome object."""
    completed = subprocess.run(command_of(driver or CLIENT_DRIVER, server, *args),
                               capture_output=True, env=environment_for(env), timeout=timeout)
    if completed.returncode != 0:
        raise AssertionError(f"driver failed: {completed.returncode} {completed.stderr!r}")
    return json.loads(completed.stdout)


def expected_headers(host, body):
    headers = [f"host: {host}", "accept: */*"]
    if body is not None:
        headers += ["content-type: application/json", f"content-length: {len(body)}"]
    return headers


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class RequestTest(unittest.TestCase):
    def test_each_operation_sends_exactly_its_request(self):
        for name, (args, method, path, body, reply, value) in OPERATIONS.items():
            with self.subTest(operation=name), ScriptedServer([reply]) as server:
                outcome = drive(server.url, args)
                self.assertEqual(outcome, {"ok": True, "value": value})
                [request] = server.requests
                self.assertEqual(request.request_line, f"{method} {path} HTTP/1.1")
                self.assertEqual(request.header_lines,
                                 expected_headers(f"127.0.0.1:{server.port}", body))
                self.assertEqual(request.body, body or b"")

    def test_large_body_goes_out_without_expect(self):
        message = "x" * (2 * 1024 * 1024)
        with tempfile.NamedTemporaryFile("w") as file, \
                ScriptedServer([json_reply(200, '{"message":"ok"}')]) as server:
            file.write(message)
            file.flush()
            outcome = drive(server.url, ["contact", "n", "e", "s", "@" + file.name])
        self.assertTrue(outcome["ok"], outcome)
        [request] = server.requests
        body = ('{"name":"n","email":"e","subject":"s","message":"%s"}' % message).encode()
        self.assertEqual(request.header_lines, expected_headers(f"127.0.0.1:{server.port}", body))
        self.assertEqual(request.body, body)

    def test_url_is_the_server_text_and_the_path(self):
        cases = [  # (suffix of the server text, note ID, request target)
            ("", "abc123", "/api/v1/notes/abc123"),
            ("/", "abc123", "/api/v1/notes/abc123"),
            ("///", "abc123", "/api/v1/notes/abc123"),
            ("/base/", "abc123", "/base/api/v1/notes/abc123"),
            ("", "a b", "/api/v1/notes/a%20b"),
            ("", "a?b=c d", "/api/v1/notes/a?b=c%20d"),
            ("", "a/b#frag", "/api/v1/notes/a/b"),
            ("", "é", "/api/v1/notes/%C3%A9"),
        ]
        for suffix, note_id, target in cases:
            with self.subTest(suffix=suffix, note_id=note_id), \
                    ScriptedServer([Reply(404)]) as server:
                drive(server.url + suffix, ["get", note_id])
                self.assertEqual([r.target for r in server.requests], [target])

    def test_credentials_in_the_server_text_are_never_sent(self):
        with ScriptedServer([json_reply(200, json.dumps(NOTE))]) as server:
            url = server.url.replace("http://", "http://user:secret@")
            self.assertTrue(drive(url, ["get", "abc123"])["ok"])
        [request] = server.requests
        self.assertEqual(request.header_lines, expected_headers(f"127.0.0.1:{server.port}", None))


class ReplyTest(unittest.TestCase):
    def test_error_statuses_and_fallback_texts(self):
        api_error = '{"error":"The service says no","code":"NO"}'
        cases = [  # (operation, reply, message)
            ("get", Reply(404, b"<html>not json</html>"),
             "Server error (404 Not Found): Note not found"),
            ("get", json_reply(404, api_error), "Server error (404 Not Found): The service says no"),
            ("get", Reply(410), "Server error (410 Gone): Note has expired or reached view limit"),
            ("get", Reply(500), "Server error (500 Internal Server Error): Unknown error"),
            ("get", json_reply(503, api_error),
             "Server error (503 Service Unavailable): The service says no"),
            ("delete", Reply(401), "Server error (401 Unauthorized): Invalid deletion token"),
            ("delete", Reply(404, b"{}"),
             "Server error (404 Not Found): Note not found or already deleted"),
            ("delete", Reply(403), "Server error (403 Forbidden): Unknown error"),
            ("delete", json_reply(401, api_error),
             "Server error (401 Unauthorized): The service says no"),
            ("create", Reply(404), "Server error (404 Not Found): Unknown error"),
            ("create", json_reply(400, api_error), "Server error (400 Bad Request): The service says no"),
            ("report", Reply(410), "Server error (410 Gone): Unknown error"),
            ("contact", json_reply(500, '{"error":"only the error"}'),
             "Server error (500 Internal Server Error): Unknown error"),
            ("get", Reply(599, reason="Whatever"),
             "Server error (599 <unknown status code>): Unknown error"),
            ("get", Reply(302), "Server error (302 Found): Unknown error"),
            ("get", redirect(301, "http://[broken/"), "Server error (301 Moved Permanently): Unknown error"),
            ("get", json_reply(404, '{"error":"multi\\nline \\"quoted\\"","code":"X"}'),
             'Server error (404 Not Found): multi\nline "quoted"'),
            ("get", Reply(404, b'{"error":"cut off","code":"X"}', cut_body_after=5),
             "Server error (404 Not Found): Note not found"),
        ]
        for operation, reply, message in cases:
            with self.subTest(operation=operation, status=reply.status, body=reply.body), \
                    ScriptedServer([reply]) as server:
                outcome = drive(server.url, OPERATIONS[operation][0])
                self.assertEqual(outcome, {"ok": False, "fatal": False, "message": message,
                                           "causes": []})

    def test_delete_succeeds_on_any_2xx_without_reading_the_body(self):
        for reply in (Reply(204), Reply(200, b"not json"), Reply(202, b"x" * 100, cut_body_after=10)):
            with self.subTest(status=reply.status), ScriptedServer([reply]) as server:
                self.assertEqual(drive(server.url, OPERATIONS["delete"][0]),
                                 {"ok": True, "value": None})

    def test_success_replies_that_do_not_decode(self):
        cases = [  # (operation, reply, message, second cause contains)
            ("create", Reply(201), "Failed to parse create note response", ""),
            ("create", json_reply(200, '{"deletion_token":"t"}'),
             "Failed to parse create note response", "missing field `id`"),
            ("get", json_reply(200, json.dumps(dict(NOTE, image_token=None))),
             "Failed to parse note response", "null"),
            ("report", json_reply(201, "{}"), "Failed to parse abuse report response",
             "missing field `id`"),
            ("contact", json_reply(200, '{"message":"a"} x'), "Failed to parse contact response",
             "trailing"),
        ]
        for operation, reply, message, detail in cases:
            with self.subTest(operation=operation, body=reply.body), \
                    ScriptedServer([reply]) as server:
                outcome = drive(server.url, OPERATIONS[operation][0])
                self.assertFalse(outcome["ok"])
                self.assertEqual(outcome["message"], message)
                self.assertEqual(len(outcome["causes"]), 2, outcome)
                self.assertEqual(outcome["causes"][0], "error decoding response body")
                self.assertIn(detail, outcome["causes"][1])
                self.assertIn(" at line ", outcome["causes"][1])

    def test_success_reply_whose_body_breaks_off(self):
        reply = Reply(200, json.dumps(NOTE).encode(), cut_body_after=20)
        with ScriptedServer([reply]) as server:
            outcome = drive(server.url, ["get", "abc123"])
        self.assertEqual(outcome["message"], "Failed to parse note response")
        self.assertEqual(outcome["causes"][0], "error reading response body")
        self.assertGreaterEqual(len(outcome["causes"]), 2)


class SendFailureTest(unittest.TestCase):
    def test_server_texts_that_are_not_requestable_urls_send_nothing(self):
        with ScriptedServer() as server:
            port = server.port
            cases = ["", "/", f"127.0.0.1:{port}", f"localhost:{port}", f"ftp://127.0.0.1:{port}",
                     "http://:80", f"http://exa mple.org:{port}", f"file:///tmp"]
            for text in cases:
                for operation in ("get", "create"):
                    with self.subTest(server=text, operation=operation):
                        outcome = drive(text, OPERATIONS[operation][0])
                        self.assertEqual(outcome["message"], SEND_FAILURE)
                        self.assertEqual(len(outcome["causes"]), 2, outcome)
                        self.assertTrue(outcome["causes"][0].startswith("invalid URL ("), outcome)
            self.assertEqual(server.requests, [])

    def test_no_reply_names_the_url_first(self):
        port = closed_port()
        outcome = drive(f"http://127.0.0.1:{port}/", ["get", "a b"])
        self.assertEqual(outcome["message"], SEND_FAILURE)
        self.assertEqual(outcome["causes"][0],
                         f"error sending request for url (http://127.0.0.1:{port}/api/v1/notes/a%20b)")
        self.assertGreaterEqual(len(outcome["causes"]), 2)
        with ScriptedServer([Drop()]) as server:
            outcome = drive(server.url, ["contact", "n", "e", "s", "m"])
        self.assertEqual(outcome["message"], SEND_FAILURE)
        self.assertEqual(outcome["causes"][0],
                         f"error sending request for url ({server.url}/api/v1/contact)")

    def test_a_server_that_never_answers_is_waited_for(self):
        with ScriptedServer([Hang()]) as server:
            process = subprocess.Popen(command_of(CLIENT_DRIVER, server.url, "get", "abc123"),
                                       stdout=subprocess.PIPE, env=environment_for())
            try:
                deadline = time.monotonic() + 30
                while not server.requests and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(server.requests), 1)
                time.sleep(2)
                self.assertIsNone(process.poll(), "the operation gave up on a silent server")
            finally:
                process.kill()
                process.communicate()


class RedirectTest(unittest.TestCase):
    def test_method_and_body_per_status(self):
        report_args, _, _, report_body, report_reply, _ = OPERATIONS["report"]
        delete_args, _, _, delete_body, _, _ = OPERATIONS["delete"]
        cases = [  # (operation, status, method after, body after)
            ("report", 301, "GET", None), ("report", 302, "GET", None),
            ("report", 303, "GET", None), ("report", 307, "POST", report_body),
            ("report", 308, "POST", report_body),
            ("delete", 301, "DELETE", delete_body), ("delete", 302, "DELETE", delete_body),
            ("delete", 303, "GET", None), ("delete", 307, "DELETE", delete_body),
            ("delete", 308, "DELETE", delete_body),
        ]
        for operation, status, method, body in cases:
            args = report_args if operation == "report" else delete_args
            final = report_reply if operation == "report" else Reply(204)
            with self.subTest(operation=operation, status=status), \
                    ScriptedServer([redirect(status, "/elsewhere?x=1"), final]) as server:
                outcome = drive(server.url, args)
                self.assertTrue(outcome["ok"], outcome)
                first, second = server.requests
                self.assertEqual(second.request_line, f"{method} /elsewhere?x=1 HTTP/1.1")
                self.assertEqual(second.header_lines,
                                 expected_headers(f"127.0.0.1:{server.port}", body))
                self.assertEqual(second.body, body or b"")

    def test_reply_after_a_redirect_is_handled_like_any_other(self):
        with ScriptedServer([redirect(301, "/gone"), Reply(404)]) as server:
            outcome = drive(server.url, OPERATIONS["report"][0])
        self.assertEqual(outcome["message"], "Server error (404 Not Found): Unknown error")
        self.assertEqual([r.request_line for r in server.requests],
                         ["POST /api/v1/reports HTTP/1.1", "GET /gone HTTP/1.1"])

    def test_locations_resolve_against_the_current_url(self):
        with ScriptedServer([json_reply(200, json.dumps(NOTE))]) as other, \
                ScriptedServer([redirect(302, "../moved/a b"),
                                redirect(307, other.url + "/final#part")]) as server:
            self.assertTrue(drive(server.url, ["get", "abc123"])["ok"])
        self.assertEqual([r.target for r in server.requests],
                         ["/api/v1/notes/abc123", "/api/v1/moved/a%20b"])
        [request] = other.requests
        self.assertEqual(request.request_line, "GET /final HTTP/1.1")
        self.assertEqual(request.header_lines, expected_headers(f"127.0.0.1:{other.port}", None))

    def test_at_most_ten_redirects_in_a_row(self):
        def chain(length):
            return [redirect(302, f"/hop{i}") for i in range(1, length + 1)]

        with ScriptedServer(chain(10) + [json_reply(200, json.dumps(NOTE))]) as server:
            self.assertTrue(drive(server.url, ["get", "abc123"])["ok"])
            self.assertEqual(len(server.requests), 11)
        with ScriptedServer(chain(11) + [json_reply(200, json.dumps(NOTE))]) as server:
            outcome = drive(server.url, ["get", "abc123"])
            self.assertEqual(outcome["message"], SEND_FAILURE)
            self.assertEqual(outcome["causes"][0],
                             f"error following redirect for url ({server.url}/hop10)")
            self.assertEqual(len(server.requests), 11)

    def test_redirect_without_a_location_header_ends_the_chain(self):
        # Following an empty one would send the same request again, unasked by
        # anyone. A Location among the trailer fields of a chunked body is no
        # header field and is not followed either.
        cases = [  # (operation, reply, message)
            ("get", redirect(302, ""), "Server error (302 Found): Unknown error"),
            ("report", redirect(307, ""), "Server error (307 Temporary Redirect): Unknown error"),
            ("delete", redirect(308, " \t"),
             "Server error (308 Permanent Redirect): Unknown error"),
            ("report", Reply(307, trailers=[("Location", "/elsewhere")]),
             "Server error (307 Temporary Redirect): Unknown error"),
        ]
        for operation, reply, message in cases:
            with self.subTest(operation=operation, reply=reply), \
                    ScriptedServer([reply, Reply(204)]) as server:
                outcome = drive(server.url, OPERATIONS[operation][0])
                self.assertEqual(outcome, {"ok": False, "fatal": False, "message": message,
                                           "causes": []})
                self.assertEqual(len(server.requests), 1)

    def test_redirect_to_another_scheme_is_a_send_failure(self):
        with ScriptedServer([redirect(301, "ftp://127.0.0.1/x")]) as server:
            outcome = drive(server.url, ["get", "abc123"])
        self.assertEqual(outcome["message"], SEND_FAILURE)
        self.assertEqual(len(server.requests), 1)


class ProxyTest(unittest.TestCase):
    def test_proxy_variables(self):
        cases = [  # (environment with {proxy} for the proxy's URL, goes through the proxy)
            ({"HTTP_PROXY": "{proxy}"}, True),
            ({"http_proxy": "{proxy}"}, True),
            ({"ALL_PROXY": "{proxy}"}, True),
            ({"all_proxy": "{proxy}"}, True),
            ({"http_proxy": "{proxy}", "HTTP_PROXY": "http://127.0.0.1:9"}, True),
            ({"HTTPS_PROXY": "{proxy}"}, False),
            ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
            ({"HTTP_PROXY": "{proxy}", "no_proxy": "127.0.0.1"}, False),
            ({"http_proxy": "{proxy}", "NO_PROXY": "*"}, False),
            ({"ALL_PROXY": "{proxy}", "no_proxy": "example.org,127.0.0.1"}, False),
            ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "example.org"}, True),
            # Under CGI a "Proxy:" request header arrives as HTTP_PROXY.
            ({"HTTP_PROXY": "{proxy}", "REQUEST_METHOD": "GET"}, False),
        ]
        for variables, proxied in cases:
            with self.subTest(variables=variables), RecordingProxy() as proxy, \
                    ScriptedServer([json_reply(200, json.dumps(NOTE))]) as server:
                env = {name: value.format(proxy=proxy.url) for name, value in variables.items()}
                self.assertTrue(drive(server.url, ["get", "abc123"], env=env)["ok"])
                self.assertEqual(len(server.requests), 1)
                if proxied:
                    [request] = proxy.requests
                    self.assertEqual(request.request_line,
                                     f"GET {server.url}/api/v1/notes/abc123 HTTP/1.1")
                    self.assertEqual(request.header_lines,
                                     expected_headers(f"127.0.0.1:{server.port}", None))
                else:
                    self.assertEqual(proxy.requests, [])

    def test_https_goes_through_a_tunnel(self):
        with tempfile.TemporaryDirectory() as directory:
            authority = build_test_authority()
            leaf = authority.issue(directory, "server", ["IP:127.0.0.1"])
            with RecordingProxy() as proxy, \
                    ScriptedServer([json_reply(200, json.dumps(NOTE))],
                                   tls=server_context(leaf)) as server:
                outcome = drive(server.url, ["get", "abc123"], env={"HTTPS_PROXY": proxy.url},
                                driver=CLIENT_DRIVER_TEST_ROOTS)
                self.assertTrue(outcome["ok"], outcome)
                self.assertEqual([r.request_line for r in proxy.requests],
                                 [f"CONNECT 127.0.0.1:{server.port} HTTP/1.1"])
                [request] = server.requests
                self.assertEqual(request.header_lines,
                                 expected_headers(f"127.0.0.1:{server.port}", None))


    def test_proxy_login_goes_to_the_proxy_in_lower_case(self):
        # User and password are percent-decoded, then sent as Basic credentials.
        login = "us%40er:p%3Ass%20w"
        expected = "proxy-authorization: Basic " + base64.b64encode(b"us@er:p:ss w").decode()
        with RecordingProxy() as proxy, \
                ScriptedServer([json_reply(200, json.dumps(NOTE))]) as server:
            env = {"HTTP_PROXY": f"http://{login}@127.0.0.1:{proxy.port}"}
            self.assertTrue(drive(server.url, ["get", "abc123"], env=env)["ok"])
            [request] = proxy.requests
            self.assertEqual(request.header_lines,
                             expected_headers(f"127.0.0.1:{server.port}", None) + [expected])
        with RecordingProxy() as proxy, \
                ScriptedServer([json_reply(200, json.dumps(NOTE))]) as server:
            env = {"HTTP_PROXY": f"http://{login}@127.0.0.1:{proxy.port}",
                   "NO_PROXY": "127.0.0.1"}
            self.assertTrue(drive(server.url, ["get", "abc123"], env=env)["ok"])
            self.assertEqual(proxy.requests, [])
            [request] = server.requests
            self.assertEqual(request.header_lines,
                             expected_headers(f"127.0.0.1:{server.port}", None))
        with tempfile.TemporaryDirectory() as directory:
            leaf = build_test_authority().issue(directory, "server", ["IP:127.0.0.1"])
            with RecordingProxy() as proxy, \
                    ScriptedServer([json_reply(200, json.dumps(NOTE))],
                                   tls=server_context(leaf)) as server:
                env = {"HTTPS_PROXY": f"http://{login}@127.0.0.1:{proxy.port}"}
                outcome = drive(server.url, ["get", "abc123"], env=env,
                                driver=CLIENT_DRIVER_TEST_ROOTS)
                self.assertTrue(outcome["ok"], outcome)
                [connect] = proxy.requests
                self.assertIn(expected, connect.header_lines)
                self.assertNotIn("Proxy-Authorization", "\n".join(connect.header_lines))
                [request] = server.requests
                self.assertEqual(request.header_lines,
                                 expected_headers(f"127.0.0.1:{server.port}", None))


def build_test_authority():
    return CertificateAuthority(TEST_CA_DIR, "quillvault build test CA", existing=KeyPair(
        os.path.join(TEST_CA_DIR, "test_ca.pem"), os.path.join(TEST_CA_DIR, "test_ca.key")))


# Runs a command in a private mount namespace in which the system's trust
# store (/etc/ssl/certs and its bundle) also holds the CA given as $1: a copy
# of the store with the CA added is mounted over it. The machine's own store
# is never changed, and the mount disappears with the namespace.
STORE_WITH_LOCAL_CA = r"""
set -eu
ca="$1"; hash="$2"; work="$3"; shift 3
cp -a /etc/ssl/certs "$work/certs"
cp "$ca" "$work/certs/$hash.0"
cat "$ca" >> "$work/certs/ca-certificates.crt"
mount --bind "$work/certs" /etc/ssl/certs
exec "$@"
"""

CONTROL_FETCH = """
import ssl, sys, urllib.request
context = ssl.create_default_context()
with urllib.request.urlopen(sys.argv[1], context=context, timeout=30) as reply:
    print(reply.status)
"""


def can_use_mount_namespace():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return probe.returncode == 0


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.local_ca = CertificateAuthority(cls.directory.name, "local test CA")
        cls.local_leaf = cls.local_ca.issue(cls.directory.name, "local",
                                            ["IP:127.0.0.1", "DNS:localhost"])
        cls.build_ca = build_test_authority()
        cls.build_leaf = cls.build_ca.issue(cls.directory.name, "build",
                                            ["IP:127.0.0.1", "DNS:localhost"])
        cls.wrong_name = cls.build_ca.issue(cls.directory.name, "wrong-name",
                                            ["DNS:other.example"])
        cls.self_signed = self_signed_certificate(cls.directory.name, "self",
                                                  ["IP:127.0.0.1", "DNS:localhost"])

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def assert_refused(self, pair, env=None, driver=None, wrapper=()):
        with ScriptedServer([json_reply(200, json.dumps(NOTE))],
                            tls=server_context(pair)) as server:
            if wrapper:
                completed = subprocess.run(
                    [*wrapper, *command_of(driver or CLIENT_DRIVER, server.url, "get", "abc123")],
                    capture_output=True, env=environment_for(env), timeout=60)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                outcome = json.loads(completed.stdout)
            else:
                outcome = drive(server.url, ["get", "abc123"], env=env, driver=driver)
            self.assertFalse(outcome["ok"], "the certificate was accepted")
            self.assertEqual(outcome["message"], SEND_FAILURE)
            self.assertEqual(outcome["causes"][0],
                             f"error sending request for url ({server.url}/api/v1/notes/abc123)")
            self.assertEqual(server.requests, [])

    def test_certificates_outside_the_compiled_in_roots_are_refused(self):
        ca = self.local_ca.certificate
        ca_dir = os.path.join(self.directory.name, "ca-dir")
        os.makedirs(ca_dir, exist_ok=True)
        shutil.copy(ca, os.path.join(ca_dir, self.local_ca.subject_hash() + ".0"))
        self.assert_refused(self.self_signed)
        self.assert_refused(self.self_signed, env={"SSL_CERT_FILE": self.self_signed.certificate})
        for env in ({"SSL_CERT_FILE": ca}, {"SSL_CERT_DIR": ca_dir}, {"CURL_CA_BUNDLE": ca}):
            with self.subTest(env=env):
                self.assert_refused(self.local_leaf, env=env)

    @unittest.skipUnless(can_use_mount_namespace(), "needs root and mount namespaces")
    def test_a_local_ca_in_the_system_store_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       STORE_WITH_LOCAL_CA, "sh", self.local_ca.certificate,
                       self.local_ca.subject_hash(), work]
            # The store seen inside the namespace does trust the local CA ...
            with ScriptedServer([Reply(200, b"ok")], tls=server_context(self.local_leaf)) as server:
                control = subprocess.run(
                    [*wrapper, "python3", "-c", CONTROL_FETCH, server.url + "/"],
                    capture_output=True, text=True, env=environment_for(), timeout=60)
                self.assertEqual(control.stdout.strip(), "200", control.stderr)
        with tempfile.TemporaryDirectory() as work:
            wrapper[-1] = work
            # ... but the client does not consult it.
            self.assert_refused(self.local_leaf, wrapper=wrapper)

    def test_compiled_in_roots_are_trusted_and_the_host_name_is_checked(self):
        with ScriptedServer([json_reply(200, json.dumps(NOTE))],
                            tls=server_context(self.build_leaf)) as server:
            outcome = drive(server.url, ["get", "abc123"], driver=CLIENT_DRIVER_TEST_ROOTS)
            self.assertEqual(outcome, {"ok": True, "value": NOTE})
            [request] = server.requests
            self.assertEqual(request.header_lines,
                             expected_headers(f"127.0.0.1:{server.port}", None))
        self.assert_refused(self.wrong_name, driver=CLIENT_DRIVER_TEST_ROOTS)
        self.assert_refused(self.local_leaf, driver=CLIENT_DRIVER_TEST_ROOTS)
        # The product build does not know the test CA.
        self.assert_refused(self.build_leaf)


if __name__ == "__main__":
    unittest.main()
