"""The real server over HTTPS: the client's round trip through TLS, and the
certificate read again on SIGHUP."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import CLIENT_DRIVER_TEST_ROOTS, TEST_CA_DIR, command_of, environment_for
from server_process import RunningServer
from server_requests import NONCE, SALT, SEALED
from tls import CertificateAuthority, KeyPair


def build_test_authority():
    """The CA that the test-roots client driver trusts."""
    return CertificateAuthority(TEST_CA_DIR, "quillvault build test CA", existing=KeyPair(
        os.path.join(TEST_CA_DIR, "test_ca.pem"), os.path.join(TEST_CA_DIR, "test_ca.key")))


def drive(server_url, *args):
    completed = subprocess.run(command_of(CLIENT_DRIVER_TEST_ROOTS, server_url, *args),
                               capture_output=True, env=environment_for(), timeout=60)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


def served_certificate(server, cafile) -> bytes:
    context = ssl.create_default_context(cafile=cafile)
    with socket.create_connection((server.host, server.port), timeout=60) as raw:
        with context.wrap_socket(raw, server_hostname=server.host) as tls:
            return tls.getpeercert(binary_form=True)


class ServerTlsTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)
        self.authority = build_test_authority()

    def test_client_round_trip_over_https(self):
        leaf = self.authority.issue(self.directory.name, "server", ["IP:127.0.0.1"])
        with RunningServer("--tls-cert", leaf.certificate, "--tls-key", leaf.key) as server:
            self.assertTrue(server.url.startswith("https://127.0.0.1:"))
            created = drive(server.url, "create", SEALED, SALT, NONCE, "markdown", "-", "-")
            self.assertTrue(created["ok"], created)
            note_id = created["value"]["id"]
            viewed = drive(server.url, "get", note_id)
            self.assertTrue(viewed["ok"], viewed)
            self.assertEqual(viewed["value"]["encrypted_content"], SEALED)

    def test_certificate_is_read_again_on_sighup(self):
        first = self.authority.issue(self.directory.name, "first", ["IP:127.0.0.1"])
        second = self.authority.issue(self.directory.name, "second", ["IP:127.0.0.1"])
        cert = os.path.join(self.directory.name, "served.pem")
        key = os.path.join(self.directory.name, "served.key")
        shutil.copy(first.certificate, cert)
        shutil.copy(first.key, key)
        with RunningServer("--tls-cert", cert, "--tls-key", key) as server:
            cafile = self.authority.certificate
            before = served_certificate(server, cafile)
            shutil.copy(second.certificate, cert)
            shutil.copy(second.key, key)
            server.signal(signal.SIGHUP)
            while "TLS certificate and key read again" not in server.log():
                time.sleep(0.05)
            after = served_certificate(server, cafile)
            with open(second.certificate) as pem:
                self.assertEqual(after, ssl.PEM_cert_to_DER_cert(pem.read()))
            self.assertNotEqual(before, after)

            # A key that cannot be read is reported, and the certificate in use stays.
            with open(key, "w") as broken:
                broken.write("not a key\n")
            server.signal(signal.SIGHUP)
            while "Keeping the TLS certificate in use" not in server.log():
                time.sleep(0.05)
            self.assertEqual(served_certificate(server, cafile), after)

    def test_missing_key_is_reported_at_start(self):
        leaf = self.authority.issue(self.directory.name, "server", ["IP:127.0.0.1"])
        server = RunningServer("--tls-cert", leaf.certificate, "--tls-key",
                               os.path.join(self.directory.name, "absent.key"))
        with self.assertRaises(Exception) as raised:
            server.start()
        self.assertIn("Failed to read the TLS key", str(raised.exception))
        server._log.close()
        server._directory.cleanup()


if __name__ == "__main__":
    unittest.main()
