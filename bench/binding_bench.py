#!/usr/bin/env python3
"""Measures what immediate binding (-z now, with full RELRO) costs a small
`view`: whole processes of the release program and of the same program linked
with lazy binding, run alternately against the local test service. `--version`
runs show the start-up alone, without key derivation and network, and the
dynamic loader's own statistics (LD_DEBUG=statistics) count the symbol
relocations that each program has done at start and at exit.

    /usr/bin/python3 bench/binding_bench.py --program build/bin/quillvault \
        --lazy-program build/bin/quillvault_lazy_binding
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(ROOT, "tests", "service", "service.py")


def wall_ms(args, stdin=None):
    started = time.perf_counter()
    subprocess.run(args, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return (time.perf_counter() - started) * 1000


def compare(label, runs, command_of, programs):
    times = {name: [] for name in programs}
    for _ in range(runs):
        for name, program in programs.items():
            times[name].append(wall_ms(command_of(program)))
    now, lazy = (statistics.median(times[name]) for name in programs)
    print(f"{label} (median of {runs}): immediate {now:.2f} ms, lazy {lazy:.2f} ms, "
          f"difference {now - lazy:+.2f} ms")


def loader_statistics(program, runs):
    """Median loader start-up cycles; relocations done at start and at exit."""
    cycles = []
    for _ in range(runs):
        report = subprocess.run([program, "--version"], env={**os.environ, "LD_DEBUG": "statistics"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=True).stderr
        cycles.append(int(re.search(r"total startup time in dynamic loader: (\d+)", report)[1]))
        at_start = int(re.search(r"\bnumber of relocations: (\d+)", report)[1])
        at_exit = int(re.search(r"final number of relocations: (\d+)", report)[1])
    return statistics.median(cycles), at_start, at_exit


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--lazy-program", required=True)
    parser.add_argument("--runs", type=int, default=41)
    args = parser.parse_args()
    programs = {"immediate": args.program, "lazy": args.lazy_program}

    service = subprocess.Popen([sys.executable, SERVICE, "--port", "0"], stdout=subprocess.PIPE,
                               text=True)
    try:
        server = service.stdout.readline().strip()
        created = subprocess.run([args.program, "--server", server, "create", "-o", "json"],
                                 input=b"x" * 1024, capture_output=True, check=True)
        url = json.loads(created.stdout)["url"]
        for name, program in programs.items():
            cycles, at_start, at_exit = loader_statistics(program, args.runs)
            print(f"{name} binding: dynamic loader start-up {cycles / 1e6:.2f} M cycles "
                  f"(median of {args.runs}); symbol relocations {at_start} at start, "
                  f"{at_exit} at exit")
        compare("--version", args.runs, lambda program: [program, "--version"], programs)
        compare("view 1 KiB", args.runs,
                lambda program: [program, "--server", server, "view", url], programs)
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    main()
