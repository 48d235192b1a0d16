#!/usr/bin/env python3
"""Measures the whole service process, on loopback only:

- creates/s and views/s of 1 KiB notes with 64 connections (wrk), with p50
  and p99 latency, against quillvault-server on a temporary SQLite file;
- beside Debian's nginx answering a static 1 KiB JSON file under the same
  load, on the same machine;
- the fsync bound: how many write+fsync pairs per second this disk does in
  the directory of the database; on SQLite (synchronous=FULL) every create
  and every view commits one transaction, so neither can go faster;
- the peak memory (VmHWM) of a server process that receives a 64 MiB note
  and serves it once.

    /usr/bin/python3 bench/server_bench.py --server build/bin/quillvault-server

Every load runs --seconds (default 10) against 127.0.0.1 only. The figures
come out as a Markdown table, for the README.
"""

import argparse
import base64
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * KIB
CONNECTIONS = 64
# The notes that the views cycle through (unlimited views: a view never uses one up).
VIEWED_NOTES = 1000
LARGE_NOTE_BYTES = 64 * MIB


def create_body(note_bytes):
    """A create request as the client sends it for a note of note_bytes: the
    sealed bytes (note and 16-byte tag) in Base64, a 16-byte salt and a
    24-byte nonce; unlimited views, one day of expiry."""
    return json.dumps({
        "encrypted_content": base64.b64encode(os.urandom(note_bytes + 16)).decode(),
        "salt": base64.b64encode(os.urandom(16)).decode(),
        "nonce": base64.b64encode(os.urandom(24)).decode(),
        "content_type": "plaintext",
        "expires_in_days": 1,
        "max_views": None,
    })


def lua_string(text):
    return "[==[" + text + "]==]"


class Server:
    """quillvault-server on a temporary SQLite file in folder (or on the
    database given) on a free loopback port, with its other settings at their
    defaults (the access log too, which goes to /dev/null)."""

    def __init__(self, program, folder, extra, database=None):
        # All the load comes from one address: no per-address limit of creates.
        self.process = subprocess.Popen(
            [program, "--listen", "127.0.0.1:0",
             "--database", database or os.path.join(folder, "notes.sqlite"),
             "--create-rate-limit", "0", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline()
        match = re.match(r"^Listening on http://(127\.0\.0\.1):(\d+)$", first.strip())
        if not match:
            self.process.kill()
            sys.exit(f"server_bench: the server did not start: {first!r}")
        self.host, self.port = match.group(1), int(match.group(2))
        self.url = f"http://{self.host}:{self.port}"

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=300)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply.status, data

    def peak_memory(self):
        """VmHWM: the process's peak resident set, in bytes."""
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * KIB
        raise RuntimeError("no VmHWM")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=120)


def free_port():
    """A loopback port that was free a moment ago (nginx cannot report the
    port that it bound)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wrk(url, script, seconds, threads):
    """{requests/s, p50 ms, p99 ms, errors} of one wrk run."""
    completed = subprocess.run(
        ["wrk", "--threads", str(threads), "--connections", str(CONNECTIONS),
         "--duration", f"{seconds}s", "--timeout", "10s", "--latency", "--script", script, url],
        capture_output=True, text=True, check=True)
    output = completed.stdout

    def latency(percent):
        value, unit = re.search(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s)\s*$", output, re.M).groups()
        return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    errors = 0
    if match := re.search(r"Non-2xx or 3xx responses: (\d+)", output):
        errors += int(match.group(1))
    if match := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output):
        errors += sum(int(count) for count in match.groups())
    return {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1)),
            "p50": latency(50), "p99": latency(99), "errors": errors}


def fsync_rate(folder, seconds):
    """write+fsync pairs per second of 1 KiB appended to a file in folder."""
    path = os.path.join(folder, "fsync-probe")
    block = os.urandom(KIB)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        count = 0
        started = time.perf_counter()
        while time.perf_counter() - started < seconds:
            os.write(descriptor, block)
            os.fsync(descriptor)
            count += 1
        return count / (time.perf_counter() - started)
    finally:
        os.close(descriptor)
        os.unlink(path)


def write_lua_create(folder, body):
    path = os.path.join(folder, "create.lua")
    with open(path, "w", encoding="utf-8") as script:
        script.write('wrk.method = "POST"\n'
                     'wrk.headers["Content-Type"] = "application/json"\n'
                     f"wrk.body = {lua_string(body)}\n")
    return path


def write_lua_views(folder, base_path, ids):
    path = os.path.join(folder, "view.lua")
    with open(path, "w", encoding="utf-8") as script:
        script.write("local ids = {" + ",".join(f'"{note_id}"' for note_id in ids) + "}\n"
                     "local next_id = 0\n"
                     "request = function()\n"
                     "  next_id = next_id % #ids + 1\n"
                     f'  return wrk.format("GET", "{base_path}/api/v1/notes/" .. ids[next_id])\n'
                     "end\n")
    return path


def write_lua_get(folder):
    path = os.path.join(folder, "get.lua")
    with open(path, "w", encoding="utf-8") as script:
        script.write('wrk.method = "GET"\n')
    return path


def start_nginx(folder):
    """nginx serving a 1 KiB JSON file; returns (process, url)."""
    root = os.path.join(folder, "nginx")
    os.makedirs(os.path.join(root, "html"))
    # Started by root, nginx's workers run as nobody, who must reach the file.
    for path in [folder, root, os.path.join(root, "html")]:
        os.chmod(path, 0o755)
    reply = json.dumps({"message": "x" * (KIB - len('{"message": ""}'))})
    with open(os.path.join(root, "html", "note.json"), "w", encoding="ascii") as page:
        page.write(reply)
    port = free_port()
    with open(os.path.join(root, "nginx.conf"), "w", encoding="ascii") as conf:
        conf.write(f"""
daemon off;
worker_processes auto;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  default_type application/json;
  server {{
    listen 127.0.0.1:{port};
    root {root}/html;
  }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", root, "-c", os.path.join(root, "nginx.conf"),
                                "-e", os.path.join(root, "error.log")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/note.json"
    deadline = time.monotonic() + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                break
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit("server_bench: nginx did not start")
            time.sleep(0.05)
    return process, url


def peak_memory_of_large_note(program, folder, extra):
    """(VmHWM after the create, VmHWM after the view) of a fresh server that
    receives a 64 MiB note and serves it once."""
    body_path = os.path.join(folder, "large-create.json")
    with open(body_path, "w", encoding="ascii") as body:
        body.write(create_body(LARGE_NOTE_BYTES))
    large = os.path.join(folder, "large")
    os.makedirs(large)
    server = Server(program, large, ["--max-request-bytes", str(200 * MIB), *extra])
    try:
        with open(body_path, "rb") as body:
            status, reply = server.request("POST", "/api/v1/notes", body)
        if status != 201:
            sys.exit(f"server_bench: the 64 MiB create got {status}: {reply[:200]!r}")
        after_create = server.peak_memory()
        note_id = json.loads(reply)["id"]
        status, reply = server.request("GET", f"/api/v1/notes/{note_id}")
        if status != 200:
            sys.exit(f"server_bench: the 64 MiB view got {status}")
        del reply
        return after_create, server.peak_memory()
    finally:
        server.stop()
        os.unlink(body_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the quillvault-server program")
    parser.add_argument("--seconds", type=int, default=10, help="length of each load (default 10)")
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                        help="wrk's threads (default: the CPUs, at most 4)")
    parser.add_argument("--directory", help="where the database goes (default: a new temporary "
                        "directory); its disk is the one whose fsync is measured")
    parser.add_argument("--server-option", action="append", default=[],
                        help="another option for the server (repeatable)")
    args = parser.parse_args()
    for tool in ["wrk", "nginx"]:
        if not shutil.which(tool):
            sys.exit(f"server_bench: needs {tool} (scripts/install-deps all)")
    seconds = max(1, min(args.seconds, 120))

    folder = tempfile.mkdtemp(prefix="server-bench-", dir=args.directory)
    try:
        fsyncs = fsync_rate(folder, min(seconds, 5))
        server = Server(args.server, folder, args.server_option)
        try:
            body = create_body(KIB)
            creates = wrk(server.url + "/api/v1/notes", write_lua_create(folder, body), seconds,
                          args.threads)
            ids = []
            for _ in range(VIEWED_NOTES):
                status, reply = server.request("POST", "/api/v1/notes", create_body(KIB))
                if status != 201:
                    sys.exit(f"server_bench: a create got {status}: {reply[:200]!r}")
                ids.append(json.loads(reply)["id"])
            views = wrk(server.url, write_lua_views(folder, "", ids), seconds, args.threads)
        finally:
            server.stop()
        nginx, nginx_url = start_nginx(folder)
        try:
            static = wrk(nginx_url, write_lua_get(folder), seconds, args.threads)
        finally:
            nginx.terminate()
            nginx.wait(timeout=60)
        after_create, after_view = peak_memory_of_large_note(args.server, folder, args.server_option)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{CONNECTIONS} connections, {args.threads} wrk threads, {seconds} s each, 1 KiB notes, "
          f"loopback; fsync bound {fsyncs:.0f}/s\n")
    print("| load | requests/s | p50 | p99 | errors | of the fsync bound |")
    print("|---|---|---|---|---|---|")
    for name, row in [("create (POST /api/v1/notes)", creates),
                      ("view (GET /api/v1/notes/ID)", views),
                      ("nginx, static 1 KiB JSON file", static)]:
        bound = f"{row['rate'] / fsyncs:.2f} x" if "nginx" not in name else "-"
        print(f"| {name} | {row['rate']:.0f} | {row['p50']:.2f} ms | {row['p99']:.2f} ms | "
              f"{row['errors']} | {bound} |")
    print(f"\npeak memory (VmHWM) of a server with a 64 MiB note: {after_create / MIB:.0f} MiB "
          f"after its create, {after_view / MIB:.0f} MiB after its view "
          f"({after_view / LARGE_NOTE_BYTES:.2f} x the note)")


if __name__ == "__main__":
    main()
