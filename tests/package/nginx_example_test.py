#!/usr/bin/env python3
"""Runs the README's nginx configuration in front of the service: nginx checks
it (`nginx -t`), then serves it on loopback with a certificate made for the
test, and a note is created and viewed through it over TLS; a body over its
client_max_body_size is refused by nginx, and plain HTTP is sent to HTTPS.

The configuration is the README's text, with only its listening addresses,
its certificate files and the service's address replaced, so that the
example cannot drift from what is tested.

    nginx_example_test.py --readme README.md --server build/bin/quillvault-server
"""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from options import parse_options

ARGS = None
HOST_NAME = "notes.example.org"
MAX_REQUEST_BYTES = 16 * 1024 * 1024


def readme_configuration():
    with open(ARGS.readme, encoding="utf-8") as readme:
        blocks = re.findall(r"^```nginx\n(.*?)^```$", readme.read(), flags=re.M | re.S)
    if len(blocks) != 1:
        raise AssertionError(f"the README has {len(blocks)} nginx blocks, not one")
    return blocks[0]


def replaced(text, old, new):
    """text with old replaced; old must be there (the README changed otherwise)."""
    if old not in text:
        raise AssertionError(f"the README's nginx configuration no longer says {old!r}")
    return text.replace(old, new)


def listening_socket():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    return listener


def create_body(note_bytes):
    return json.dumps({
        "encrypted_content": base64.b64encode(os.urandom(note_bytes + 16)).decode(),
        "salt": base64.b64encode(os.urandom(16)).decode(),
        "nonce": base64.b64encode(os.urandom(24)).decode(),
        "content_type": "plaintext",
        "expires_in_days": 1,
        "max_views": None,
    })


class NginxExampleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.processes = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        folder = cls.folder
        cls.certificate = os.path.join(folder, "certificate.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cls.certificate, "-days", "2",
                        "-subj", f"/CN={HOST_NAME}", "-addext", f"subjectAltName=DNS:{HOST_NAME}"],
                       check=True, capture_output=True)

        server = subprocess.Popen(
            [ARGS.server, "--listen", "127.0.0.1:0", "--database", os.path.join(folder, "notes.sqlite"),
             "--trusted-proxy", "127.0.0.1", "--max-request-bytes", str(MAX_REQUEST_BYTES)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.processes.append(server)
        first = server.stdout.readline()
        if not first.startswith("Listening on http://127.0.0.1:"):
            raise AssertionError(f"the service did not start: {first!r}")
        server_url = first.split()[-1]

        # nginx takes its listening sockets from here (as it does from an older
        # nginx of its own on an upgrade), so that no port is guessed.
        cls.tls_listener, cls.http_listener = listening_socket(), listening_socket()
        tls_port = cls.tls_listener.getsockname()[1]
        http_port = cls.http_listener.getsockname()[1]
        site = readme_configuration()
        site = replaced(site, "listen 443 ssl;", f"listen 127.0.0.1:{tls_port} ssl;")
        site = replaced(site, "listen [::]:443 ssl;", "")
        site = replaced(site, "listen 80;", f"listen 127.0.0.1:{http_port};")
        site = replaced(site, "listen [::]:80;", "")
        site = replaced(site, f"/etc/ssl/certs/{HOST_NAME}.pem", cls.certificate)
        site = replaced(site, f"/etc/ssl/private/{HOST_NAME}.key", key)
        site = replaced(site, "http://127.0.0.1:8080", server_url)
        cls.root = os.path.join(folder, "nginx")
        os.makedirs(cls.root)
        # Started by root, nginx's workers run as nobody, who must reach the key.
        for path in [folder, cls.root]:
            os.chmod(path, 0o755)
        os.chmod(key, 0o644)
        cls.configuration = os.path.join(cls.root, "nginx.conf")
        with open(cls.configuration, "w", encoding="utf-8") as conf:
            conf.write(f"""daemon off;
worker_processes 1;
pid {cls.root}/nginx.pid;
error_log {cls.root}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {cls.root}/body;
  proxy_temp_path {cls.root}/proxy;
  fastcgi_temp_path {cls.root}/fastcgi;
  uwsgi_temp_path {cls.root}/uwsgi;
  scgi_temp_path {cls.root}/scgi;
{site}
}}
""")
        cls.check = subprocess.run(["nginx", "-t", "-p", cls.root, "-c", cls.configuration,
                                    "-e", os.path.join(cls.root, "error.log")],
                                   capture_output=True, text=True)
        if cls.check.returncode != 0:
            return
        fds = [cls.tls_listener.fileno(), cls.http_listener.fileno()]
        nginx = subprocess.Popen(
            ["nginx", "-p", cls.root, "-c", cls.configuration, "-e", os.path.join(cls.root, "error.log")],
            env={**os.environ, "NGINX": "".join(f"{fd};" for fd in fds)}, pass_fds=fds,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.processes.append(nginx)
        cls.tls_port, cls.http_port = tls_port, http_port

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            process.terminate()
            process.wait(timeout=120)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def https_connection(self):
        """A TLS connection to nginx that checks its certificate for HOST_NAME,
        as a client that looked the name up would."""
        context = ssl.create_default_context(cafile=self.certificate)
        connection = http.client.HTTPSConnection("127.0.0.1", self.tls_port, context=context, timeout=120)
        connection.sock = context.wrap_socket(
            socket.create_connection(("127.0.0.1", self.tls_port), timeout=120), server_hostname=HOST_NAME)
        return connection

    def https(self, method, path, body=None):
        connection = self.https_connection()
        headers = {"Host": HOST_NAME}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply.status, data

    def test_nginx_accepts_the_configuration(self):
        self.assertEqual(self.check.returncode, 0, self.check.stderr)
        self.assertIn("syntax is ok", self.check.stderr)

    def test_a_note_is_created_and_viewed_through_nginx(self):
        self.assertEqual(self.check.returncode, 0, self.check.stderr)
        body = create_body(1024)
        status, reply = self.https("POST", "/api/v1/notes", body.encode())
        self.assertEqual(status, 201, reply)
        note_id = json.loads(reply)["id"]
        status, reply = self.https("GET", f"/api/v1/notes/{note_id}")
        self.assertEqual(status, 200, reply)
        self.assertEqual(json.loads(reply)["encrypted_content"], json.loads(body)["encrypted_content"])

    def test_nginx_refuses_a_body_over_the_service_limit(self):
        self.assertEqual(self.check.returncode, 0, self.check.stderr)
        # The header alone: nginx answers from its Content-Length, before a body.
        connection = self.https_connection()
        connection.putrequest("POST", "/api/v1/notes", skip_host=True)
        connection.putheader("Host", HOST_NAME)
        connection.putheader("Content-Type", "application/json")
        connection.putheader("Content-Length", str(MAX_REQUEST_BYTES + 1))
        connection.endheaders()
        reply = connection.getresponse()
        self.assertEqual(reply.status, 413)
        connection.close()

    def test_plain_http_is_sent_to_https(self):
        self.assertEqual(self.check.returncode, 0, self.check.stderr)
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=120)
        connection.request("GET", "/api/v1/notes/abc", headers={"Host": HOST_NAME})
        reply = connection.getresponse()
        self.assertEqual((reply.status, reply.getheader("Location")),
                         (301, f"https://{HOST_NAME}/api/v1/notes/abc"))
        connection.close()


if __name__ == "__main__":
    ARGS = parse_options("--readme", "--server")
    unittest.main()
