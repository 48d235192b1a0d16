"""Requests to the real server as raw bytes on a socket, for the tests that
play a hostile or unusual client, and well-formed JSON bodies for them."""

import base64
import http.client
import json
import socket

SALT = base64.b64encode(bytes(16)).decode()
NONCE = base64.b64encode(bytes(24)).decode()
SEALED = base64.b64encode(bytes(32)).decode()


def note_body(expires_in_days=None, max_views=None) -> bytes:
    return json.dumps({"encrypted_content": SEALED, "salt": SALT, "nonce": NONCE,
                       "content_type": "plaintext", "expires_in_days": expires_in_days,
                       "max_views": max_views}).encode()


def connect(server, timeout: float = 60) -> socket.socket:
    return socket.create_connection((server.host, server.port), timeout=timeout)


def read_reply(sock: socket.socket):
    """Reads one reply: (status, {lower-case header: value}, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a whole reply: {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a reply's body")
        rest += chunk
    return status, headers, rest[:length]


def closed_by_peer(sock: socket.socket) -> bool:
    """Waits until the server closes the connection (or resets it)."""
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True


def request(server, method, path, body=None, headers=None):
    """One request on a connection of its own: (status, headers, parsed JSON or None)."""
    connection = http.client.HTTPConnection(server.host, server.port, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        data = reply.read()
        return reply.status, dict(reply.getheaders()), json.loads(data) if data else None
    finally:
        connection.close()
