#!/usr/bin/env python3
"""A private PostgreSQL cluster for the tests: Debian's initdb and pg_ctl
(/usr/lib/postgresql/VERSION/bin) in a temporary directory, listening on a
Unix socket in that directory only (no TCP port at all), with fsync on.
PostgreSQL refuses to run as root: when the tests run as root, the cluster
runs as `nobody`.

    with postgresql_cluster.Cluster() as cluster:
        uri = cluster.create_database("notes")   # postgresql:///notes?host=...
        cluster.stop()                            # pg_ctl stop -m fast
        cluster.start()

Run as a program, it starts a cluster, runs the command after `--` with the
URI of a fresh database in QUILLVAULT_TEST_POSTGRESQL, stops the cluster and
exits with the command's status (CTest runs the store's tests this way).

Standard library only."""

import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from typing import List, Optional
from urllib.parse import quote

# The variable that carries a database's URI to a test program.
URI_VARIABLE = "QUILLVAULT_TEST_POSTGRESQL"

# The cluster's superuser and the database that is always there.
SUPERUSER = "quillvault"
MAINTENANCE_DATABASE = "postgres"

# How long initdb, a start or a stop may take on a loaded machine; nothing is
# asserted about it.
DEADLINE = 120


class ClusterError(RuntimeError):
    pass


def binaries() -> Optional[str]:
    """The bin directory of the newest PostgreSQL that is installed, or None."""
    found = glob.glob("/usr/lib/postgresql/*/bin/initdb")
    if not found:
        return None
    newest = max(found, key=lambda path: int(path.split("/")[4]))
    return os.path.dirname(newest)


def skip_reason() -> Optional[str]:
    if binaries() is None:
        return "PostgreSQL's server programs are not installed (Debian package postgresql)"
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        return "setpriv (util-linux) is needed to run PostgreSQL unprivileged"
    return None


class Cluster:
    """A context manager, or start() and close() by hand."""

    def __init__(self):
        self.bin = binaries()
        if self.bin is None:
            raise ClusterError(skip_reason())
        self.owner = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        # Short: a Unix socket's path is limited to about 100 bytes.
        self.directory = tempfile.mkdtemp(prefix="qv-pg-", dir="/tmp")
        if self.owner is not None:
            os.chown(self.directory, self.owner.pw_uid, self.owner.pw_gid)
        self.data = os.path.join(self.directory, "data")
        self.log = os.path.join(self.directory, "server.log")
        self.databases = 0
        self.running = False
        try:
            self._initdb()
            self.start()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _command(self, program: str, *args: str) -> List[str]:
        command = [os.path.join(self.bin, program), *args]
        if self.owner is not None:
            command = [shutil.which("setpriv") or "setpriv", f"--reuid={self.owner.pw_uid}",
                       f"--regid={self.owner.pw_gid}", "--clear-groups", *command]
        return command

    def _run(self, program: str, *args: str) -> None:
        environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": self.directory}
        completed = subprocess.run(self._command(program, *args), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=environment, cwd=self.directory, timeout=DEADLINE)
        if completed.returncode != 0:
            raise ClusterError(f"{program} {' '.join(args)} failed ({completed.returncode}):\n"
                               f"{completed.stdout.decode(errors='replace')}\n{self.log_tail()}")

    def _initdb(self) -> None:
        # --no-sync only spares initdb's own flushing of a cluster that is
        # thrown away; the server itself runs with fsync on.
        self._run("initdb", "-D", self.data, "-U", SUPERUSER, "--auth=trust", "-E", "UTF8",
                  "--locale=C", "--no-sync")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write("\n# The tests' private cluster\n"
                       "listen_addresses = ''\n"
                       f"unix_socket_directories = '{self.directory}'\n"
                       "fsync = on\n"
                       "synchronous_commit = on\n"
                       "max_connections = 200\n"
                       "shared_buffers = 32MB\n")

    def start(self) -> None:
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", str(DEADLINE), "start")
        self.running = True

    def stop(self, mode: str = "fast") -> None:
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", str(DEADLINE), "stop")
        self.running = False

    def uri(self, database: str = MAINTENANCE_DATABASE) -> str:
        return (f"postgresql:///{quote(database)}?host={quote(self.directory, safe='/')}"
                f"&user={SUPERUSER}")

    def psql(self, sql: str, database: str = MAINTENANCE_DATABASE,
             variables: Optional[dict] = None) -> str:
        """Runs SQL through psql over the socket; returns its unaligned
        output. `variables` are psql's (-v NAME=VALUE), which the SQL names
        as :'NAME' for a quoted literal, so that no value is spliced into it."""
        settings = []
        for name, value in (variables or {}).items():
            settings += ["-v", f"{name}={value}"]
        completed = subprocess.run(
            [os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             *settings, "-h", self.directory, "-U", SUPERUSER, "-d", database, "-f", "-"],
            input=sql.encode(), capture_output=True, timeout=DEADLINE,
            env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        if completed.returncode != 0:
            raise ClusterError(f"psql failed: {completed.stderr.decode(errors='replace')}")
        return completed.stdout.decode()

    def create_database(self, prefix: str = "quillvault") -> str:
        """A new, empty database; returns its URI."""
        self.databases += 1
        name = f"{prefix}_{self.databases}"
        self.psql(f'CREATE DATABASE "{name}"')
        return self.uri(name)

    def log_tail(self, limit: int = 4000) -> str:
        try:
            with open(self.log, "rb") as log:
                return log.read()[-limit:].decode(errors="replace")
        except OSError:
            return "(no server log)"

    def close(self) -> None:
        """Stops the server at once and removes the cluster. Safe to call
        more than once."""
        try:
            if self.running:
                self.stop("immediate")
        finally:
            shutil.rmtree(self.directory, ignore_errors=True)


def main(argv: List[str]) -> int:
    if "--" not in argv:
        print(f"usage: {argv[0]} -- COMMAND [ARG...]", file=sys.stderr)
        return 2
    command = argv[argv.index("--") + 1:]
    reason = skip_reason()
    if reason is not None:
        # The store's PostgreSQL tests must not be skipped without a word.
        print(f"cannot start a PostgreSQL cluster: {reason}", file=sys.stderr)
        return 1
    with Cluster() as cluster:
        environment = dict(os.environ)
        environment[URI_VARIABLE] = cluster.uri()
        return subprocess.run(command, env=environment).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
