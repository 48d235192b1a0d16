#!/usr/bin/env python3
"""Measures how the service grows from one server to three, on loopback only:
creates/s and views/s of 1 KiB notes with 64 connections (wrk), with p50 and
p99 latency, through nginx balancing over

- 1 quillvault-server on a private PostgreSQL cluster (started here: initdb
  and pg_ctl, fsync on, a Unix socket only; see tests/e2e/postgresql_cluster.py),
- 3 quillvault-servers on one database of that cluster,
- 1 quillvault-server on an SQLite file,

beside nginx answering a static 1 KiB JSON file under the same load. Every
row goes through the same nginx, so that the rows differ in the servers
behind it alone.

    /usr/bin/python3 bench/several_servers_bench.py --server build/bin/quillvault-server

The load tools and the notes are those of bench/server_bench.py. The figures
come out as a Markdown table, for the README.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import postgresql_cluster  # noqa: E402
import server_bench  # noqa: E402
from server_bench import KIB, CONNECTIONS, VIEWED_NOTES, Server, create_body, free_port, wrk  # noqa: E402


def start_balancer(folder, upstreams):
    """nginx on a free loopback port, passing every request to the servers in
    turn and serving a 1 KiB JSON file at /static.json; returns (process, url)."""
    root = os.path.join(folder, "nginx")
    os.makedirs(os.path.join(root, "html"))
    # Started by root, nginx's workers run as nobody, who must reach the file.
    for path in [folder, root, os.path.join(root, "html")]:
        os.chmod(path, 0o755)
    with open(os.path.join(root, "html", "static.json"), "w", encoding="ascii") as page:
        page.write(json.dumps({"message": "x" * (KIB - len('{"message": ""}'))}))
    port = free_port()
    servers = "".join(f"    server {upstream};\n" for upstream in upstreams)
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
  upstream servers {{
{servers}    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{port};
    root {root}/html;
    location = /static.json {{ }}
    location / {{
      proxy_pass http://servers;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_next_upstream error;
    }}
  }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", root, "-c", os.path.join(root, "nginx.conf"),
                                "-e", os.path.join(root, "error.log")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    # nginx writes its pid file once its port is bound.
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(root, "nginx.pid")):
        if process.poll() is not None or time.monotonic() > deadline:
            sys.exit("several_servers_bench: nginx did not start")
        time.sleep(0.05)
    return process, f"http://127.0.0.1:{port}"


def measure(program, folder, databases, seconds, threads):
    """{create, view} rows for servers on `databases` (one server each),
    through nginx; and the static row of that nginx."""
    servers = []
    for index, database in enumerate(databases):
        directory = os.path.join(folder, f"server-{index}")
        os.makedirs(directory)
        servers.append(Server(program, directory, [], database))
    nginx, url = start_balancer(folder, [f"{s.host}:{s.port}" for s in servers])
    try:
        creates = wrk(url + "/api/v1/notes",
                      server_bench.write_lua_create(folder, create_body(KIB)), seconds, threads)
        ids = []
        for index in range(VIEWED_NOTES):
            status, reply = servers[index % len(servers)].request(
                "POST", "/api/v1/notes", create_body(KIB))
            if status != 201:
                sys.exit(f"several_servers_bench: a create got {status}: {reply[:200]!r}")
            ids.append(json.loads(reply)["id"])
        views = wrk(url, server_bench.write_lua_views(folder, "", ids), seconds, threads)
        static = wrk(url + "/static.json", server_bench.write_lua_get(folder), seconds, threads)
    finally:
        nginx.terminate()
        nginx.wait(timeout=60)
        for server in servers:
            server.stop()
    return creates, views, static


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the quillvault-server program")
    parser.add_argument("--seconds", type=int, default=10, help="length of each load (default 10)")
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                        help="wrk's threads (default: the CPUs, at most 4)")
    args = parser.parse_args()
    for tool in ["wrk", "nginx"]:
        if not shutil.which(tool):
            sys.exit(f"several_servers_bench: needs {tool} (scripts/install-deps all)")
    reason = postgresql_cluster.skip_reason()
    if reason:
        sys.exit(f"several_servers_bench: {reason}")
    seconds = max(1, min(args.seconds, 120))

    rows = []
    folder = tempfile.mkdtemp(prefix="several-servers-bench-")
    # nginx's workers (nobody) reach their static file through it.
    os.chmod(folder, 0o755)
    try:
        with postgresql_cluster.Cluster() as cluster:
            for count in (1, 3):
                database = cluster.create_database(f"bench_{count}")
                rows.append((f"{count} on PostgreSQL",
                             measure(args.server, os.path.join(folder, f"postgresql-{count}"),
                                     [database] * count, seconds, args.threads)))
        sqlite = os.path.join(folder, "sqlite")
        os.makedirs(sqlite)
        rows.append(("1 on SQLite", measure(args.server, os.path.join(sqlite, "run"),
                                            [os.path.join(sqlite, "notes.sqlite")], seconds,
                                            args.threads)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{CONNECTIONS} connections through nginx, {args.threads} wrk threads, {seconds} s "
          f"each, 1 KiB notes, loopback, {os.cpu_count()} CPUs\n")
    print("| servers | creates/s | p50 | p99 | views/s | p50 | p99 | errors |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (creates, views, _) in rows:
        print(f"| {name} | {creates['rate']:.0f} | {creates['p50']:.2f} ms | "
              f"{creates['p99']:.2f} ms | {views['rate']:.0f} | {views['p50']:.2f} ms | "
              f"{views['p99']:.2f} ms | {creates['errors'] + views['errors']} |")
    static = rows[0][1][2]
    print(f"| nginx, static 1 KiB JSON file | - | - | - | {static['rate']:.0f} | "
          f"{static['p50']:.2f} ms | {static['p99']:.2f} ms | {static['errors']} |")


if __name__ == "__main__":
    main()
