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

A Reply can stop in the middle of a body until the test lets it go on (a
Pause): in its own body, or while reading the request body.

    resume = threading.Event()
    with ScriptedServer([Reply(200, body, pause_body=Pause(100, resume))]) as server:
        ...  # the status line, the headers and 100 body bytes have been sent
        resume.set()  # the rest follows
"""

import socket
import socketserver
import ssl
import threading
import time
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
class Pause:
    """A stop after the first `after` bytes of a body until `resume` is set,
    or, with `at_most`, for at most that many seconds; then the rest goes."""
    after: int
    resume: threading.Event = field(default_factory=threading.Event)
    at_most: Optional[float] = None

    def wait(self, stopping: threading.Event):
        """Returns when the pause is over or the server stops."""
        deadline = None if self.at_most is None else time.monotonic() + self.at_most
        while not self.resume.wait(0.05) and not stopping.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                return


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
    # Send the status line, the headers and the first bytes of the body (as
    # encoded: chunks count with their framing), then pause.
    pause_body: Optional[Pause] = None
    # Read the request's head and the first bytes of its body, then pause
    # before reading the rest (the client's sending stalls once the
    # connection's buffers are full).
    pause_request_body: Optional[Pause] = None

    def encode(self) -> bytes:
        return b"".join(self.pieces())

    def pieces(self) -> List[bytes]:
        """The encoded reply in the pieces that are sent with pause_body
        between them."""
        head, body = self._head_and_body()
        if self.pause_body is None:
            return [head + body]
        return [head + body[:self.pause_body.after], body[self.pause_body.after:]]

    def _head_and_body(self) -> Tuple[bytes, bytes]:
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
            return head, body[:self.cut_body_after]
        return head, body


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


def read_request(stream, pause_body: Callable[[], Optional[Pause]] = lambda: None,
                 stopping: Optional[threading.Event] = None) -> Optional[RawRequest]:
    """Reads one request from a buffered binary stream; None at a clean end.
    `pause_body` is asked, once the head is read, where to pause in the body."""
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
        pause = pause_body()
        body = b""
        if pause is not None:
            body = _read_exactly(stream, min(pause.after, wanted))
            pause.wait(stopping or threading.Event())
        request.body = body + _read_exactly(stream, wanted - len(body))
    return request


def _read_exactly(stream, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            raise MalformedRequest("connection closed inside the request body")
        data += chunk
    return data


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
                request = read_request(self.rfile, server.upcoming_request_pause,
                                       server.stopping)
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
                for index, piece in enumerate(entry.pieces()):
                    if index > 0:
                        entry.pause_body.wait(server.stopping)
                    self.wfile.write(piece)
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

    def upcoming_request_pause(self) -> Optional[Pause]:
        """The pause_request_body of the reply that the next request gets."""
        with self._lock:
            upcoming = self.script[0] if self.script else None
        return upcoming.pause_request_body if isinstance(upcoming, Reply) else None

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
