#!/usr/bin/env python3
"""Times whole `create` and `view` processes against the local test service.

For a 1 KiB note it compares the median wall time of each process with the
time of `derive_key` alone (from crypto_bench, measured in the same run); for
a 64 MiB note it reports wall time and peak resident memory beside the target
of 2.5 x the note's size + 16 MiB.

    /usr/bin/python3 bench/commands_bench.py --program build/bin/quillvault \
        --crypto-bench build/bin/crypto_bench
"""

import argparse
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


def timed(args, stdin_path=None):
    """Runs one process; returns (wall seconds, peak RSS bytes, stdout bytes)."""
    with open(stdin_path or os.devnull, "rb") as stdin, tempfile.TemporaryFile() as out:
        started = time.perf_counter()
        process = subprocess.Popen(args, stdin=stdin, stdout=out, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        error = process.stderr.read()
        process.stderr.close()
        if process.returncode != 0:
            sys.exit(f"{args[:4]} failed: {error.decode(errors='replace')}")
        out.seek(0)
        return wall, usage.ru_maxrss * 1024, out.read()


def derive_key_ms(crypto_bench):
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        subprocess.run(
            [crypto_bench, "--benchmark_filter=^BM_DeriveKey$", "--benchmark_repetitions=5",
             "--benchmark_report_aggregates_only=true", f"--benchmark_out={report.name}",
             "--benchmark_out_format=json"],
            check=True, capture_output=True)
        entries = json.load(report)["benchmarks"]
    for entry in entries:
        if entry.get("aggregate_name") == "median":
            return entry["real_time"]
    sys.exit("crypto_bench gave no median for BM_DeriveKey")


def note_file(folder, size):
    path = os.path.join(folder, f"note-{size}.txt")
    rng = random.Random(size)
    line = "".join(rng.choice(string.ascii_letters) for _ in range(1023)) + "\n"
    with open(path, "w") as handle:
        handle.write(line * (size // 1024))
    return path


def create(program, server, content_path):
    wall, rss, out = timed([program, "--server", server, "create", "-o", "json"], content_path)
    return wall, rss, json.loads(out)["url"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--crypto-bench", required=True)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()

    key_ms = derive_key_ms(args.crypto_bench)
    print(f"derive_key alone (median of 5): {key_ms:.2f} ms")

    # The service runs in a process of its own: a child forked from a process
    # that holds the notes would count that memory in its own peak.
    service = subprocess.Popen([sys.executable, SERVICE, "--port", "0"], stdout=subprocess.PIPE,
                               text=True)
    try:
        server = service.stdout.readline().strip()
        measure(args, server, key_ms)
    finally:
        service.terminate()
        service.wait()


def measure(args, server, key_ms):
    with tempfile.TemporaryDirectory() as folder:
        small = note_file(folder, 1024)
        creates, views = [], []
        for _ in range(args.runs):
            wall, _, url = create(args.program, server, small)
            creates.append(wall * 1000)
            wall, _, _ = timed([args.program, "--server", server, "view", url])
            views.append(wall * 1000)
        for name, times in (("create", creates), ("view", views)):
            median = statistics.median(times)
            print(f"{name} 1 KiB, whole process (median of {args.runs}): {median:.2f} ms = "
                  f"derive_key + {median - key_ms:.2f} ms (target: + 5 ms or less)")

        size = 64 * MIB
        large = note_file(folder, size)
        limit = 2.5 * size + 16 * MIB
        wall, rss, url = create(args.program, server, large)
        print(f"create 64 MiB: {wall * 1000:.0f} ms, peak RSS {rss / MIB:.1f} MiB "
              f"(target: {limit / MIB:.0f} MiB or less)")
        wall, rss, out = timed([args.program, "--server", server, "view", url])
        if len(out) != size:
            sys.exit("view returned the wrong number of bytes")
        print(f"view 64 MiB: {wall * 1000:.0f} ms, peak RSS {rss / MIB:.1f} MiB "
              f"(target: {limit / MIB:.0f} MiB or less)")


if __name__ == "__main__":
    main()
