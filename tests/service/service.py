#!/usr/bin/env python3
"""Stateful mode of the local test service: a working notes API in memory.

Run as a program, it prints its base URL on the first line of standard output
and serves until it is killed:

    python3 tests/service/service.py --port 0
    http://127.0.0.1:41235

Used in-process it is a context manager: `with NotesService() as service:`
gives service.url. Endpoints (JSON bodies, errors as {"error", "code"}):

    POST   /api/v1/notes        201 {"id", "deletion_token"}
    GET    /api/v1/notes/ID     200 the note with its 12 fields, counting the view;
                                404 unknown, 410 expired or view limit reached
    DELETE /api/v1/notes/ID     body {"deletion_token"}: 204, 401 wrong token, 404 unknown
    POST   /api/v1/reports      201 {"id", "message"}
    POST   /api/v1/contact      200 {"message"}
    POST   /test/clock          body {"advance_seconds": N}: moves the service's clock
                                forward, so that expiry can be tested without waiting

The scripted mode (recording every request raw and replying from a script)
lives in scripted.py beside this file.
"""

import argparse
import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOTES_PREFIX = "/api/v1/notes/"
CONTENT_TYPES = ("markdown", "plaintext")
IMAGE_TOKEN_LIFETIME = 3600
INT32 = (-2**31, 2**31 - 1)
UINT32 = (0, 2**32 - 1)


class RequestError(Exception):
    def __init__(self, status, error, code):
        super().__init__(error)
        self.status, self.error, self.code = status, error, code


def _is_int(value, limits):
    return (isinstance(value, int) and not isinstance(value, bool)
            and limits[0] <= value <= limits[1])


def _require(condition, error):
    if not condition:
        raise RequestError(400, error, "INVALID_REQUEST")


class NotesStore:
    """The service's state; every method holds the lock for its whole run."""

    def __init__(self):
        self.notes = {}
        self.reports = []
        self.messages = []
        self.clock_offset = 0
        self.lock = threading.Lock()

    def now(self):
        return int(time.time()) + self.clock_offset

    def create(self, body):
        _require(isinstance(body, dict), "body must be a JSON object")
        for key in ("encrypted_content", "salt", "nonce"):
            _require(isinstance(body.get(key), str) and body[key], f"{key} must be a text")
        _require(body.get("content_type") in CONTENT_TYPES, "unknown content_type")
        expires = body.get("expires_in_days")
        _require(expires is None or _is_int(expires, UINT32), "invalid expires_in_days")
        max_views = body.get("max_views")
        _require(max_views is None or _is_int(max_views, INT32), "invalid max_views")
        with self.lock:
            now = self.now()
            note_id = secrets.token_urlsafe(9)
            token = secrets.token_urlsafe(24)
            self.notes[note_id] = {
                "id": note_id,
                "encrypted_content": body["encrypted_content"],
                "salt": body["salt"],
                "nonce": body["nonce"],
                "content_type": body["content_type"],
                "created_at": now,
                "expires_at": None if expires is None else now + expires * 86400,
                "view_count": 0,
                "max_views": max_views,
                "deletion_token": token,
            }
            return {"id": note_id, "deletion_token": token}

    def view(self, note_id):
        with self.lock:
            note = self.notes.get(note_id)
            if note is None:
                raise RequestError(404, "Note not found", "NOT_FOUND")
            now = self.now()
            if note["expires_at"] is not None and now >= note["expires_at"]:
                raise RequestError(410, "Note has expired", "EXPIRED")
            if note["max_views"] is not None and note["view_count"] >= note["max_views"]:
                raise RequestError(410, "Note has reached its view limit", "VIEW_LIMIT_REACHED")
            note["view_count"] += 1
            reply = {key: note[key] for key in (
                "id", "encrypted_content", "salt", "nonce", "content_type", "created_at",
                "expires_at", "view_count", "max_views")}
            reply["image_token"] = secrets.token_hex(16)
            reply["image_token_expires"] = now + IMAGE_TOKEN_LIFETIME
            reply["deletable"] = True
            return reply

    def delete(self, note_id, body):
        token = body.get("deletion_token") if isinstance(body, dict) else None
        with self.lock:
            note = self.notes.get(note_id)
            if note is None:
                raise RequestError(404, "Note not found or already deleted", "NOT_FOUND")
            if not isinstance(token, str) or not secrets.compare_digest(
                    token.encode("utf-8"), note["deletion_token"].encode("utf-8")):
                raise RequestError(401, "Invalid deletion token", "INVALID_TOKEN")
            del self.notes[note_id]

    def report(self, body):
        _require(isinstance(body, dict), "body must be a JSON object")
        note_ids = body.get("note_ids")
        _require(isinstance(note_ids, list) and note_ids
                 and all(isinstance(item, str) for item in note_ids), "invalid note_ids")
        _require(isinstance(body.get("reason"), str), "reason must be a text")
        for key in ("description", "reporter_email"):
            _require(body.get(key) is None or isinstance(body[key], str), f"invalid {key}")
        with self.lock:
            report_id = secrets.token_urlsafe(9)
            self.reports.append(dict(body, id=report_id))
        return {"id": report_id,
                "message": "Thank you. The report has been received and will be reviewed."}

    def contact(self, body):
        _require(isinstance(body, dict), "body must be a JSON object")
        for key in ("name", "email", "subject", "message"):
            _require(isinstance(body.get(key), str), f"{key} must be a text")
        with self.lock:
            self.messages.append(body)
        return {"message": "Thank you for your message. We will get back to you soon."}

    def advance_clock(self, body):
        seconds = body.get("advance_seconds") if isinstance(body, dict) else None
        _require(_is_int(seconds, (0, 2**40)), "advance_seconds must be a non-negative integer")
        with self.lock:
            self.clock_offset += seconds
        return {"clock": self.now()}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quillvault-test-service"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return None
        try:
            return json.loads(raw)
        except ValueError as error:
            raise RequestError(400, f"invalid JSON body: {error}", "INVALID_JSON")

    def _send(self, status, value=None):
        body = b"" if value is None else json.dumps(value).encode("utf-8")
        self.send_response(status)
        if value is not None:
            self.send_header("Content-Type", "application/json")
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _dispatch(self, method):
        store: NotesStore = self.server.store
        path = self.path.split("?", 1)[0]
        try:
            body = self._body()
            if method == "POST" and path == "/api/v1/notes":
                return self._send(201, store.create(body))
            if path.startswith(NOTES_PREFIX) and len(path) > len(NOTES_PREFIX):
                note_id = path[len(NOTES_PREFIX):]
                if method == "GET":
                    return self._send(200, store.view(note_id))
                if method == "DELETE":
                    store.delete(note_id, body)
                    return self._send(204)
                raise RequestError(405, "Method not allowed", "METHOD_NOT_ALLOWED")
            if method == "POST" and path == "/api/v1/reports":
                return self._send(201, store.report(body))
            if method == "POST" and path == "/api/v1/contact":
                return self._send(200, store.contact(body))
            if method == "POST" and path == "/test/clock":
                return self._send(200, store.advance_clock(body))
            raise RequestError(404, "Not found", "NOT_FOUND")
        except RequestError as error:
            return self._send(error.status, {"error": error.error, "code": error.code})

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PUT(self):
        self._dispatch("PUT")


class NotesService:
    def __init__(self, host="127.0.0.1", port=0):
        self.store = NotesStore()
        self._server = ThreadingHTTPServer((host, port), _Handler)
        self._server.daemon_threads = True
        self._server.store = self.store
        self.port = self._server.server_address[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = None

    def serve_forever(self):
        self._server.serve_forever()

    def __enter__(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        return False


def main():
    parser = argparse.ArgumentParser(description="The local quillvault test service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    args = parser.parse_args()
    service = NotesService(args.host, args.port)
    print(service.url, flush=True)
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
