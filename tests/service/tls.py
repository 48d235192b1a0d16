"""Certificates for the TLS tests, made with the `openssl` command at test time.

    authority = CertificateAuthority(directory, "quillvault test CA")
    leaf = authority.issue(directory, "server", ["IP:127.0.0.1", "DNS:localhost"])
    context = server_context(leaf)          # for ScriptedServer(tls=...)
    self_signed = self_signed_certificate(directory, "self", ["IP:127.0.0.1"])
"""

import os
import ssl
import subprocess
from dataclasses import dataclass
from typing import List


@dataclass
class KeyPair:
    certificate: str  # path of the PEM certificate
    key: str          # path of the PEM private key


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def _new_key(path: str):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-out", path)


class CertificateAuthority:
    """A new CA in `directory`, or with `existing` the CA of those files."""

    def __init__(self, directory: str, name: str, existing: KeyPair = None):
        self.name = name
        if existing is not None:
            self.pair = existing
            return
        base = os.path.join(directory, name.replace(" ", "_"))
        self.pair = KeyPair(base + ".pem", base + ".key")
        _new_key(self.pair.key)
        _openssl("req", "-x509", "-new", "-key", self.pair.key, "-out", self.pair.certificate,
                 "-days", "2", "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    @property
    def certificate(self) -> str:
        return self.pair.certificate

    def subject_hash(self) -> str:
        """The hash under which OpenSSL looks the certificate up in a directory."""
        completed = subprocess.run(
            ["openssl", "x509", "-noout", "-subject_hash", "-in", self.certificate],
            check=True, capture_output=True, text=True)
        return completed.stdout.strip()

    def issue(self, directory: str, name: str, alt_names: List[str]) -> KeyPair:
        base = os.path.join(directory, name)
        pair = KeyPair(base + ".pem", base + ".key")
        _new_key(pair.key)
        extensions = base + ".ext"
        with open(extensions, "w", encoding="ascii") as out:
            out.write("basicConstraints=critical,CA:FALSE\n")
            out.write("keyUsage=critical,digitalSignature\n")
            out.write("extendedKeyUsage=serverAuth\n")
            out.write("subjectAltName=" + ",".join(alt_names) + "\n")
        _openssl("req", "-new", "-key", pair.key, "-out", base + ".csr", "-subj", f"/CN={name}")
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", self.pair.certificate,
                 "-CAkey", self.pair.key, "-CAserial", base + ".srl", "-CAcreateserial",
                 "-out", pair.certificate,
                 "-days", "2", "-extfile", extensions)
        return pair


def self_signed_certificate(directory: str, name: str, alt_names: List[str]) -> KeyPair:
    base = os.path.join(directory, name)
    pair = KeyPair(base + ".pem", base + ".key")
    _new_key(pair.key)
    _openssl("req", "-x509", "-new", "-key", pair.key, "-out", pair.certificate, "-days", "2",
             "-subj", f"/CN={name}", "-addext", "subjectAltName=" + ",".join(alt_names))
    return pair


def server_context(pair: KeyPair) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pair.certificate, pair.key)
    return context
