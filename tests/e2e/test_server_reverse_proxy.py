"""The deployment example deploy/nginx-several-servers.conf, run: Debian's
nginx in front of two servers that share one PostgreSQL database, and the
client's round trip through it, also while one of the servers is down.

nginx cannot listen on port 0 and report the port it got: the test takes a
port that the system has just handed out (bound to port 0 and released) and
gives it to nginx; should another process take it first, nginx fails to bind
and the test starts it again on another port."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import postgresql_cluster
from harness import run
from server_load import close, create_note, kill, request, start_server, view

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "deploy", "nginx-several-servers.conf")
DEADLINE = 60.0
BIND_ATTEMPTS = 3


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def site_for_test(example: str, port: int, upstreams) -> str:
    """The example with the test's addresses: plain HTTP on the loopback port
    instead of TLS on 443 (the client trusts no test certificate), and the
    servers' real ports. Each replacement must apply, so that the test
    notices when the example changes shape."""
    site = example
    for pattern, replacement in [
            (r"^    listen 443 ssl;\n", f"    listen 127.0.0.1:{port};\n"),
            (r"^    listen \[::\]:443 ssl;\n", ""),
            (r"^    ssl_certificate .*\n", ""),
            (r"^    ssl_certificate_key .*\n", ""),
            (r"^    server 127\.0\.0\.1:8081;\n", f"    server {upstreams[0]};\n"),
            (r"^    server 127\.0\.0\.1:8082;\n", f"    server {upstreams[1]};\n")]:
        site, count = re.subn(pattern, replacement, site, flags=re.M)
        if count != 1:
            raise AssertionError(f"the example no longer has one line matching {pattern!r}")
    return site


class Nginx:
    """nginx in the foreground, with every file of its own in `directory`."""

    def __init__(self, directory: str, site: str):
        self.directory = directory
        # Started by root, nginx's workers run as nobody and must reach it.
        os.chmod(directory, 0o755)
        with open(os.path.join(directory, "site.conf"), "w") as file:
            file.write(site)
        self.pid_file = os.path.join(directory, "nginx.pid")
        self.error_log = os.path.join(directory, "error.log")
        with open(os.path.join(directory, "nginx.conf"), "w") as conf:
            conf.write(f"""
daemon off;
worker_processes 1;
pid {self.pid_file};
error_log {self.error_log};
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {directory}/body;
    proxy_temp_path {directory}/proxy;
    fastcgi_temp_path {directory}/fastcgi;
    uwsgi_temp_path {directory}/uwsgi;
    scgi_temp_path {directory}/scgi;
    include {directory}/site.conf;
}}
""")
        self.process = subprocess.Popen(
            ["nginx", "-p", directory, "-c", os.path.join(directory, "nginx.conf"),
             "-e", self.error_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_until_listening(self) -> bool:
        """True once nginx has bound its port (it writes its pid file after
        binding); False when it could not bind the port."""
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(self.pid_file):
            if self.process.poll() is not None:
                errors = self.process.stderr.read().decode(errors="replace")
                if "Address already in use" in errors:
                    return False
                raise AssertionError(f"nginx ended ({self.process.returncode}): {errors}")
            if time.monotonic() > deadline:
                raise AssertionError("nginx did not start")
            time.sleep(0.05)
        return True

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(DEADLINE)
        self.process.stderr.close()


class ReverseProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("nginx") is None:
            raise AssertionError("nginx is needed (scripts/install-deps: nginx-light)")
        # Class cleanups run even when a later step fails, each on its own.
        directory = tempfile.mkdtemp(prefix="quillvault-nginx-")
        cls.addClassCleanup(shutil.rmtree, directory, ignore_errors=True)
        cluster = postgresql_cluster.Cluster()
        cls.addClassCleanup(cluster.close)
        database = cluster.create_database("behind_nginx")
        cls.servers = []
        for _ in range(2):
            cls.servers.append(start_server(database, "--trusted-proxy", "127.0.0.1"))
            cls.addClassCleanup(close, cls.servers[-1])
        with open(EXAMPLE) as file:
            example = file.read()
        upstreams = [server.url[len("http://"):] for server in cls.servers]
        for _ in range(BIND_ATTEMPTS):
            port = free_port()
            nginx = Nginx(tempfile.mkdtemp(dir=directory), site_for_test(example, port, upstreams))
            cls.addClassCleanup(nginx.stop)
            if nginx.wait_until_listening():
                break
        else:
            raise AssertionError(f"nginx found no free port in {BIND_ATTEMPTS} attempts")
        cls.url = f"http://127.0.0.1:{port}"

    def round_trip(self) -> None:
        created = run(["--server", self.url, "create", "-m", "1", "-o", "json"],
                      stdin=b"through the proxy\n")
        self.assertEqual(created.status, 0, created.stderr)
        urls = json.loads(created.stdout)
        self.assertTrue(urls["url"].startswith(self.url + "/"), urls)
        viewed = run(["--server", self.url, "view", urls["url"]])
        self.assertEqual((viewed.status, viewed.out, viewed.err),
                         (0, b"through the proxy\n", b""))
        again = run(["--server", self.url, "view", urls["url"]])
        self.assertEqual(again.status, 1)
        self.assertTrue(again.stderr.startswith("Error: Server error (410 Gone): "), again.stderr)

    def test_1_the_client_round_trip_goes_through_nginx_to_both_servers(self):
        self.round_trip()
        # Notes written through one server open through the other.
        for index in range(4):
            note_id, sent = create_note(self.servers[index % 2].url)
            reply = view(self.url, note_id)
            self.assertEqual(reply.json()["encrypted_content"], sent["encrypted_content"])
        self.assertEqual(request(self.url, "GET", "/healthz").status, 200)

    def test_2_with_one_server_down_the_other_serves_everything(self):
        kill(self.servers[0])
        for _ in range(4):
            note_id, sent = create_note(self.url)
            self.assertEqual(view(self.url, note_id).json()["encrypted_content"],
                             sent["encrypted_content"])
        self.round_trip()
