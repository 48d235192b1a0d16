"""Many requests at once against real quillvault-server processes: notes
created and read over raw HTTP (http.client), concurrent readers released
together by a barrier, and the replies counted by status.

Loopback only; every request has a time limit, so that a server that hangs
fails the test instead of stopping it. Standard library only."""

import base64
import collections
import http.client
import json
import os
import signal
import threading
from typing import Dict, List, Optional, Sequence, Tuple

from server_process import RunningServer

# Generous bounds on a single request on a loaded machine: nothing is
# asserted about how long a request takes, only that it ends.
REQUEST_TIMEOUT = 60.0

NOTES_PATH = "/api/v1/notes"


class Reply:
    def __init__(self, status: int, body: bytes):
        self.status = status
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def is_json_error(self) -> bool:
        """Whether the body is the service's error record {"error", "code"}."""
        try:
            value = self.json()
        except ValueError:
            return False
        return isinstance(value, dict) and isinstance(value.get("error"), str) and \
            "code" in value

    def __repr__(self) -> str:
        return f"Reply({self.status}, {self.body[:200]!r})"


def split_url(url: str) -> Tuple[str, int, str]:
    """http://HOST:PORT[/BASE] into its host, port and base path."""
    rest = url[len("http://"):]
    address, _, base = rest.partition("/")
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port), "/" + base if base else ""


def request(url: str, method: str, path: str, body=None,
            timeout: float = REQUEST_TIMEOUT) -> Reply:
    """One request on a connection of its own; `body` is sent as JSON."""
    host, port, base = split_url(url)
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        headers = {"Connection": "close"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        connection.request(method, base + path, body=data, headers=headers)
        reply = connection.getresponse()
        return Reply(reply.status, reply.read())
    finally:
        connection.close()


def sealed_fields(size: int = 64) -> dict:
    """Base64 texts of the forms the service accepts (it never decrypts)."""
    def b64(count: int) -> str:
        return base64.b64encode(os.urandom(count)).decode()
    return {"encrypted_content": b64(max(size, 16)), "salt": b64(16), "nonce": b64(24)}


def create_body(max_views: Optional[int] = None, size: int = 64) -> dict:
    body = sealed_fields(size)
    body.update({"content_type": "plaintext", "expires_in_days": 1, "max_views": max_views})
    return body


def create_note(url: str, max_views: Optional[int] = None, size: int = 64) -> Tuple[str, dict]:
    """Creates a note; returns its ID and the body that was sent."""
    body = create_body(max_views, size)
    reply = request(url, "POST", NOTES_PATH, body)
    if reply.status != 201:
        raise AssertionError(f"create: {reply!r}")
    return reply.json()["id"], body


def view(url: str, note_id: str, timeout: float = REQUEST_TIMEOUT) -> Reply:
    return request(url, "GET", f"{NOTES_PATH}/{note_id}", timeout=timeout)


def together(calls: Sequence) -> List:
    """Runs each callable on a thread of its own, all released at the same
    moment by a barrier; returns their results (or the exception each
    raised) in order."""
    results: List = [None] * len(calls)
    barrier = threading.Barrier(len(calls))

    def work(index: int) -> None:
        try:
            barrier.wait()
            results[index] = calls[index]()
        except Exception as error:  # noqa: BLE001 - reported by the caller
            results[index] = error

    threads = [threading.Thread(target=work, args=(index,)) for index in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def concurrent_views(readers: Sequence[Tuple[str, str]]) -> List[Reply]:
    """GETs of (server URL, note ID) pairs, all at once."""
    return together([lambda url=url, note_id=note_id: view(url, note_id)
                     for url, note_id in readers])


def statuses(replies: Sequence) -> Dict:
    """How many replies had each status (exceptions counted by their type)."""
    return dict(collections.Counter(
        reply.status if isinstance(reply, Reply) else type(reply).__name__ for reply in replies))



def start_server(database: str, *extra: str) -> RunningServer:
    """quillvault-server on `database` (a file or a postgresql:// URI)
    without a rate limit on creates: the load comes from one address."""
    return RunningServer("--create-rate-limit", "0", *extra, database=database).start()


def kill(server: RunningServer) -> None:
    """SIGKILL: the server ends at once, as in a crash. The fixture then
    holds no process (which it would check for a clean exit) until start()."""
    server.signal(signal.SIGKILL)
    server.process.wait()
    server.process.stdout.close()
    server.process = None


def close(server: RunningServer) -> None:
    """Stops the server (if it still runs) and removes its log."""
    server.__exit__(None, None, None)
