#!/usr/bin/env python3
"""Times whole `create` and `view` processes against the local test service,
each beside its floor, measured in the same run, in turns (A B A B ...):

- 1 KiB note: beside request_floor (bench/request_floor.c), one process that
  loads libcurl and libcrypto, computes the 200,000 SHA-256 blocks of key
  derivation and sends the same request. Target: wall <= floor + 3 ms.
- 64 MiB note: beside curl moving the same bytes (`curl -s -o /dev/null` for
  the reply of `view`, `curl --data-binary @body.json` for the request of
  `create`), with peak memory. Targets: wall <= 3 x curl, peak <= 1.5 x N +
  16 MiB.

Each row gives the median and the range (min to max) of the runs, and the
median of the pairwise differences or ratios.

    /usr/bin/python3 bench/commands_bench.py --program build/bin/quillvault \\
        --floor build/bin/request_floor

With --baseline PROGRAM, each command is paired with the same command of
another build instead of its floor, for what a difference between two builds
costs: the wiping of secrets, for instance, against the build that leaves it
out (build/bin/quillvault_unwiped).
"""

import argparse
import base64
import http.server
import json
import os
import random
import statistics
import string
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(ROOT, "tests", "service", "service.py")

MIB = 1024 * 1024


def timed(args, stdin_path=None, keep_output=False):
    """Runs one process; returns (wall seconds, peak RSS bytes, stdout size,
    the first 4 KiB of stdout). Without keep_output its standard output goes
    to /dev/null, as curl's does.

    The peak is the kernel's for the child. A child started from this process
    (vfork and exec) inherits this process's own peak as its starting figure,
    so this process keeps itself small: it never holds a note in memory.
    """
    with open(stdin_path or os.devnull, "rb") as stdin, \
            (tempfile.TemporaryFile() if keep_output else open(os.devnull, "wb")) as out:
        started = time.perf_counter()
        process = subprocess.Popen(args, stdin=stdin, stdout=out, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        error = process.stderr.read()
        process.stderr.close()
        if process.returncode != 0:
            sys.exit(f"{args[:4]} failed: {error.decode(errors='replace')}")
        if not keep_output:
            return wall, usage.ru_maxrss * 1024, 0, b""
        size = os.fstat(out.fileno()).st_size
        out.seek(0)
        return wall, usage.ru_maxrss * 1024, size, out.read(4096)


def note_file(folder, size):
    path = os.path.join(folder, f"note-{size}.txt")
    rng = random.Random(size)
    line = ("".join(rng.choice(string.ascii_letters) for _ in range(1023)) + "\n").encode()
    with open(path, "wb") as handle:
        for _ in range(size // 1024):
            handle.write(line)
    return path


def create_body_file(folder, size):
    """A CreateNoteRequest body of the size that `create` sends for `size` bytes,
    written a slice at a time."""
    path = os.path.join(folder, f"body-{size}.json")
    slice_size = 3 * 256 * 1024
    with open(path, "wb") as handle:
        handle.write(b'{"encrypted_content":"')
        left = size + 16
        while left > 0:
            count = min(left, slice_size)
            handle.write(base64.b64encode(os.urandom(count)))
            left -= count
        handle.write(b'","salt":"' + base64.b64encode(os.urandom(16)) + b'","nonce":"' +
                     base64.b64encode(os.urandom(24)) +
                     b'","content_type":"markdown","expires_in_days":7,"max_views":null}')
    return path


def paired(runs, ours, floor):
    """Runs the two callables in turns; returns their lists of (wall, rss)."""
    ours()
    floor()  # one warm-up each
    a, b = [], []
    for _ in range(runs):
        a.append(ours())
        b.append(floor())
    return a, b


def spread(values, scale, unit):
    return (f"{statistics.median(values) * scale:8.2f} {unit} "
            f"({min(values) * scale:.2f} to {max(values) * scale:.2f})")


def report_small(name, ours, floor):
    walls = [w for w, _ in ours]
    floors = [w for w, _ in floor]
    extra = statistics.median([a - b for a, b in zip(walls, floors)]) * 1000
    print(f"{name:<22} ours {spread(walls, 1000, 'ms')}  floor {spread(floors, 1000, 'ms')}  "
          f"ours - floor, median of pairs: {extra:+.2f} ms (target: +3 ms or less)")


def report_baseline(name, ours, baseline, size=None):
    walls = [w for w, _ in ours]
    others = [w for w, _ in baseline]
    extra = statistics.median([a - b for a, b in zip(walls, others)]) * 1000
    ratio = statistics.median([a / b for a, b in zip(walls, others)])
    peak = statistics.median([r for _, r in ours])
    other_peak = statistics.median([r for _, r in baseline])
    print(f"{name:<22} ours {spread(walls, 1000, 'ms')}  baseline {spread(others, 1000, 'ms')}  "
          f"median of pairs: {extra:+.2f} ms, ratio {ratio:.3f}; peak memory "
          f"{peak / MIB:.1f} against {other_peak / MIB:.1f} MiB")


def report_large(name, ours, floor, size):
    walls = [w for w, _ in ours]
    floors = [w for w, _ in floor]
    ratio = statistics.median([a / b for a, b in zip(walls, floors)])
    peak = statistics.median([r for _, r in ours])
    floor_peak = statistics.median([r for _, r in floor])
    limit = 1.5 * size + 16 * MIB
    print(f"{name:<22} ours {spread(walls, 1000, 'ms')}  curl {spread(floors, 1000, 'ms')}  "
          f"ours / curl, median of pairs: {ratio:.2f} (target: 3 or less)")
    print(f"{'':<22} peak memory ours {peak / MIB:.1f} MiB = {peak / size:.2f} N, "
          f"curl {floor_peak / MIB:.1f} MiB (target: {limit / MIB:.0f} MiB or less)")


class _StaticHandler(http.server.BaseHTTPRequestHandler):
    """Answers every GET with the same note reply and every POST, once its
    body is read, with the same CreateNoteResponse: the service's own work
    for a large note stays out of the figures of both sides."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._reply(200, self.server.note_reply)

    def do_POST(self):
        left = int(self.headers.get("content-length") or 0)
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self._reply(201, b'{"id":"n1","deletion_token":"tok"}')


def serve_static(note_reply_path):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _StaticHandler)
    with open(note_reply_path, "rb") as handle:
        server.note_reply = handle.read()
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


def start(args):
    """A service process; returns (process, base URL)."""
    process = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, text=True)
    return process, process.stdout.readline().strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True, help="path of the built request_floor")
    parser.add_argument("--curl", default="curl")
    parser.add_argument("--runs", type=int, default=15, help="pairs for the 1 KiB note")
    parser.add_argument("--large-runs", type=int, default=5, help="pairs for the 64 MiB note")
    parser.add_argument("--only", choices=("small", "large"))
    parser.add_argument("--baseline", help="another build of the program to pair with, "
                        "instead of the floors")
    args = parser.parse_args()

    # The services run in processes of their own: a child forked from a
    # process that holds the notes would count that memory in its own peak.
    # The 1 KiB note goes through the stateful local service; the 64 MiB note
    # through a static one that answers with ready bytes (see _StaticHandler),
    # which the stateful service then helps to make.
    service, server = start([SERVICE, "--port", "0"])
    static = None
    try:
        with tempfile.TemporaryDirectory() as folder:
            if args.only != "large":
                measure(args, server, folder, 1024, args.runs,
                        report_baseline if args.baseline else report_small)
            if args.only != "small":
                size = 64 * MIB
                note_reply = os.path.join(folder, "note-reply.json")
                created = timed([args.program, "--server", server, "create", "-f",
                                 note_file(folder, size), "-o", "json"], keep_output=True)
                url = json.loads(created[3])["url"]
                note_id = url.rsplit("/", 1)[1].split("#", 1)[0]
                fetched = timed([args.curl, "-s", "-o", note_reply,
                                 server + "/api/v1/notes/" + note_id])
                del fetched
                static, static_url = start([os.path.abspath(__file__), "--serve-note",
                                            note_reply])
                measure(args, static_url, folder, size, args.large_runs,
                        report_baseline if args.baseline else report_large,
                        view_url=static_url + "/view/" + note_id + "#" + url.split("#", 1)[1])
    finally:
        for process in (service, static):
            if process is not None:
                process.terminate()
                process.wait()


def measure(args, server, folder, size, runs, report, view_url=None):
    content = note_file(folder, size)
    body = create_body_file(folder, size)
    notes_url = server + "/api/v1/notes"
    if size <= MIB:
        floor_get = lambda url: [args.floor, "GET", url]  # noqa: E731
        floor_post = [args.floor, "POST", notes_url, body]
    else:
        floor_get = lambda url: [args.curl, "-s", "-o", "/dev/null", url]  # noqa: E731
        floor_post = [args.curl, "-s", "-o", "/dev/null", "-H", "content-type: application/json",
                      "--data-binary", "@" + body, notes_url]
    label = "1 KiB" if size <= MIB else "64 MiB"
    if args.baseline:
        floor_post = [args.baseline, "--server", server, "create", "-f", content, "-o", "json"]

    def create():
        wall, rss, _, _ = timed([args.program, "--server", server, "create", "-f", content,
                                 "-o", "json"])
        return wall, rss

    ours, floor = paired(runs, create, lambda: timed(floor_post)[:2])
    report(f"create {label}", ours, floor, *([size] if size > MIB else []))

    # Every view reads a note of its own, created beforehand (the service
    # counts views but sets no limit here).
    url = view_url
    if url is None:
        created = timed([args.program, "--server", server, "create", "-f", content, "-o",
                         "json"], keep_output=True)
        url = json.loads(created[3])["url"]
    note_id = url.rsplit("/", 1)[1].split("#", 1)[0]
    checked = timed([args.program, "--server", server, "view", url], keep_output=True)
    if checked[2] != size:
        sys.exit("view returned the wrong number of bytes")

    def view():
        wall, rss, _, _ = timed([args.program, "--server", server, "view", url])
        return wall, rss

    if args.baseline:
        def other():
            return timed([args.baseline, "--server", server, "view", url])[:2]
    else:
        def other():
            return timed(floor_get(notes_url + "/" + note_id))[:2]
    ours, floor = paired(runs, view, other)
    report(f"view {label}", ours, floor, *([size] if size > MIB else []))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve-note"]:
        serve_static(sys.argv[2])
    else:
        main()
