"""Scripted mode of the local test service.

A small HTTP/1.1 server on 127.0.0.1 that records every request exactly as it
arrived (request line, header lines with their case and order, body bytes) and
answers from a script: one entry per request, in order. Standard library only.

    with ScriptedServer([Reply(201, b'{"id":"a"}'), redirect(307, "/x")]) as server:
        ...  # point the client at server.url
        server.requests[0].method  # "POST"

A script entry is a Reply, Hang (read the request, never answer), Drop (close
the connection without answering), or a callable that takes the RawRequest and
returns one of these. When the script runs out, every further request gets a
500 reply whose body says so.
"""

import socket
import socketserver
import ssl
import threading
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Tuple, Union

REASONS = {
    200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
    302: "Found", 303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    410: "Gone", 500: "Internal Server Error",
}


@dataclass
class RawRequest:
    """One request as it came off the wire."""
    request_line: str
    header_lines: List[str]  # without their line ends, in the order sent
    body: bytes

    @property
    def method(self) -> str:
        return self.request_line.split(" ")[0]

    @property
    def target(self) -> str:
        return self.request_line.split(" ")[1]

    @property
    def version(self) -> str:
        return self.request_line.split(" ")[2]

    @property
    def headers(self) -> List[Tuple[str, str]]:
        """(name, value) pairs, names as sent, values without surrounding spaces."""
        pairs = []
        for line in self.header_lines:
            name, _, value = line.partition(":")
            pairs.append((name, value.strip()))
        return pairs

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclass
class Reply:
    status: int
    body: bytes = b""
    headers: List[Tuple[str, str]] = field(default_factory=list)
    reason: Optional[str] = None
    # Send the status line, the headers and only this many body bytes, then
    # close the connection (a reply whose body cannot be read to its end).
    cut_body_after: Optional[int] = None
    # Trailer fields: the body is then sent chunked ("Transfer-Encoding:
    # chunked" instead of a Content-Length), these fields after its last chunk.
    trailers: Optional[List[Tuple[str, str]]] = None

    def encode(self) -> bytes:
        reason = self.reason if self.reason is not None else REASONS.get(self.status, "Unknown")
        lines = [f"HTTP/1.1 {self.status} {reason}"]
        lines += [f"{name}: {value}" for name, value in self.headers]
        body = self.body
        if self.trailers is not None:
            lines.append("Transfer-Encoding: chunked")
            chunks = f"{len(body):x}\r\n".encode("latin-1") + body + b"\r\n" if body else b""
            trailer = "".join(f"{name}: {value}\r\n" for name, value in self.trailers)
            body = chunks + b"0\r\n" + trailer.encode("latin-1") + b"\r\n"
        elif self.status != 204 and not 100 <= self.status < 200:
            lines.append(f"Content-Length: {len(body)}")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if self.cut_body_after is not None:
            return head + body[:self.cut_body_after]
        return head + body


def redirect(status: int, location: str) -> Reply:
    return Reply(status, b"", [("Location", location)])


def json_reply(status: int, text: str) -> Reply:
    return Reply(status, text.encode("utf-8"), [("Content-Type", "application/json")])


class Hang:
    """Reads the request and never answers; the connection stays open."""


class Drop:
    """Reads the request and closes the connection without a reply."""


ScriptEntry = Union[Reply, Hang, Drop, Callable[[RawRequest], Union[Reply, Hang, Drop]]]


class MalformedRequest(Exception):
    pass


def read_request(stream) -> Optional[RawRequest]:
    """Reads one request from a buffered binary stream; None at a clean end."""
    line = stream.readline(65537)
    if not line:
        return None
    if not line.endswith(b"\r\n"):
        raise MalformedRequest(f"request line without CRLF: {line!r}")
    request_line = line[:-2].decode("latin-1")
    header_lines = []
    while True:
        line = stream.readline(65537)
        if not line.endswith(b"\r\n"):
            raise MalformedRequest(f"header line without CRLF: {line!r}")
        if line == b"\r\n":
            break
        header_lines.append(line[:-2].decode("latin-1"))
    request = RawRequest(request_line, header_lines, b"")
    length = request.header("content-length")
    if request.header("transfer-encoding"):
        raise MalformedRequest("chunked request bodies are not expected")
    if length is not None:
        wanted = int(length)
        body = b""
        while len(body) < wanted:
            chunk = stream.read(wanted - len(body))
            if not chunk:
                raise MalformedRequest("connection closed inside the request body")
            body += chunk
        request.body = body
    return request


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        server: ScriptedServer = self.server.owner
        connection = self.request
        if server.tls is not None:
            try:
                connection = server.tls.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError) as error:
                server.tls_failures.append(str(error))
                return
            self.rfile = connection.makefile("rb")
            self.wfile = connection.makefile("wb")
        while True:
            try:
                request = read_request(self.rfile)
            except (MalformedRequest, OSError, ValueError) as error:
                server.errors.append(str(error))
                return
            if request is None:
                return
            entry = server.record(request)
            if callable(entry) and not isinstance(entry, (Reply, Hang, Drop)):
                entry = entry(request)
            if isinstance(entry, Hang):
                server.stopping.wait()
                return
            if isinstance(entry, Drop):
                self._close(connection)
                return
            try:
                self.wfile.write(entry.encode())
                self.wfile.flush()
            except OSError:
                return
            if entry.cut_body_after is not None:
                self._close(connection)
                return

    @staticmethod
    def _close(connection):
        try:
            connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        connection.close()


class _ThreadingServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ScriptedServer:
    """Runs on a thread while used as a context manager.

    url: "http://127.0.0.1:PORT" (or https with tls); requests: the RawRequests
    in arrival order. tls: an ssl.SSLContext for the server side, or None.
    """

    def __init__(self, script: List[ScriptEntry] = (), tls: Optional[ssl.SSLContext] = None,
                 host: str = "127.0.0.1"):
        self.script = list(script)
        self.tls = tls
        self.requests: List[RawRequest] = []
        self.errors: List[str] = []
        self.tls_failures: List[str] = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._server = _ThreadingServer((host, 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        scheme = "https" if tls is not None else "http"
        self.url = f"{scheme}://{host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def record(self, request: RawRequest) -> ScriptEntry:
        with self._lock:
            self.requests.append(request)
            if self.script:
                return self.script.pop(0)
        return Reply(500, b"the test script has no reply for this request")

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        return False
