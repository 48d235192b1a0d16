"""A recording HTTP proxy for the proxy tests. Standard library only.

Accepts the two forms a client uses with an HTTP proxy: a request with an
absolute URL as target ("GET http://host:port/path HTTP/1.1"), which it sends
on to that host in origin form, and CONNECT host:port, which it answers with
200 and then tunnels. Every request it receives is recorded raw (see
scripted.RawRequest) in .requests; a reply from upstream must carry a
Content-Length (the scripted server's always do).

    with RecordingProxy() as proxy:
        env = {"HTTP_PROXY": proxy.url}
"""

import socket
import socketserver
import threading
from typing import List
from urllib.parse import urlsplit

from scripted import MalformedRequest, RawRequest, read_request


def _relay(source: socket.socket, target: socket.socket):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _read_response(stream) -> bytes:
    """One response off an upstream connection: head and a Content-Length body."""
    head = b""
    length = 0
    while True:
        line = stream.readline(65537)
        if not line:
            raise MalformedRequest("upstream closed the connection")
        head += line
        if line == b"\r\n":
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return head + stream.read(length)


class _ProxyHandler(socketserver.StreamRequestHandler):
    # Unbuffered, so that nothing past a CONNECT request is held back in a
    # buffer when the proxy starts tunnelling the raw socket.
    rbufsize = 0

    def handle(self):
        proxy: RecordingProxy = self.server.owner
        upstreams = {}
        try:
            while True:
                request = read_request(self.rfile)
                if request is None:
                    return
                proxy.record(request)
                if request.method == "CONNECT":
                    self._tunnel(request)
                    return
                self._forward(request, upstreams)
        except (MalformedRequest, OSError, ValueError) as error:
            proxy.errors.append(str(error))
        finally:
            for sock, _ in upstreams.values():
                sock.close()

    def _forward(self, request: RawRequest, upstreams):
        parts = urlsplit(request.target)
        address = (parts.hostname, parts.port or 80)
        if address not in upstreams:
            try:
                sock = socket.create_connection(address)
            except OSError:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                self.wfile.flush()
                return
            upstreams[address] = (sock, sock.makefile("rb"))
        sock, stream = upstreams[address]
        origin_target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        head = f"{request.method} {origin_target} {request.version}\r\n"
        head += "".join(line + "\r\n" for line in request.header_lines) + "\r\n"
        sock.sendall(head.encode("latin-1") + request.body)
        self.wfile.write(_read_response(stream))
        self.wfile.flush()

    def _tunnel(self, request: RawRequest):
        host, _, port = request.target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)))
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            self.wfile.flush()
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        back = threading.Thread(target=_relay, args=(upstream, self.connection), daemon=True)
        back.start()
        _relay(self.connection, upstream)
        back.join()
        upstream.close()


class _ThreadingServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class RecordingProxy:
    def __init__(self):
        self.requests: List[RawRequest] = []
        self.errors: List[str] = []
        self._lock = threading.Lock()
        self._server = _ThreadingServer(("127.0.0.1", 0), _ProxyHandler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def record(self, request: RawRequest):
        with self._lock:
            self.requests.append(request)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        return False
