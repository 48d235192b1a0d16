"""The real quillvault-server, started for a test on a free loopback port.

    with RunningServer() as server:            # a new SQLite file in a temp dir
        run(["--server", server.url, "create", "hi"])

The server is started with --listen 127.0.0.1:0; the URL is read from the
"Listening on ..." line that it prints once it accepts connections, so no
port is fixed and nothing is waited for by time. Extra arguments go after
the defaults (a later option wins for single-valued settings).
"""

import os
import signal
import subprocess
import tempfile
from typing import Optional

from harness import PROGRAM_PREFIX, environment_for

SERVER_PROGRAM = os.environ.get("QUILLVAULT_SERVER_PROGRAM", "build/bin/quillvault-server")
LISTENING = "Listening on "


def server_command(*args) -> list:
    return [*PROGRAM_PREFIX, SERVER_PROGRAM, *args]


class ServerFailedToStart(Exception):
    pass


class RunningServer:
    def __init__(self, *args, database: Optional[str] = None, listen: str = "127.0.0.1:0",
                 env=None):
        self.args = list(args)
        self.database = database
        self.listen = listen
        self.env = env
        self.url = None
        self.process = None
        self._directory = None

    def start(self):
        self._directory = tempfile.TemporaryDirectory(prefix="quillvault-server-")
        if self.database is None:
            self.database = os.path.join(self._directory.name, "notes.db")
        self.log_path = os.path.join(self._directory.name, "stderr.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            server_command("--listen", self.listen, "--database", self.database, *self.args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log,
            env=environment_for(self.env))
        first = self.process.stdout.readline().decode("utf-8", "replace")
        if not first.startswith(LISTENING):
            self.process.wait()
            raise ServerFailedToStart(
                f"status {self.process.returncode}, stdout {first!r}, stderr {self.log()!r}")
        self.url = first[len(LISTENING):].strip()
        host_port = self.url.split("://", 1)[1]
        host, port = host_port.rsplit(":", 1)
        self.host = host.strip("[]")  # an IPv6 address is bracketed in the URL
        self.port = int(port)
        return self

    def log(self) -> str:
        """What the server has written to standard error so far."""
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def signal(self, number=signal.SIGTERM):
        self.process.send_signal(number)

    def stop(self, timeout: float = 60) -> int:
        """Stops the server with SIGTERM and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        return status

    def admin(self, *args) -> subprocess.CompletedProcess:
        """Runs an operator's command (reports, messages, remove ID, stats) on the store."""
        return subprocess.run(server_command(*args, "--database", self.database),
                              capture_output=True, env=environment_for(self.env), timeout=60)

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *exc):
        try:
            if self.process is not None:
                status = self.stop()
                self.process.stdout.close()
                # A server that was stopped with SIGTERM closes its store and
                # exits with 0; anything else (a crash, a sanitizer's report)
                # fails the test that ran it.
                if exc_type is None and status != 0:
                    raise AssertionError(f"quillvault-server exited with {status}: {self.log()}")
        finally:
            self._log.close()
            self._directory.cleanup()
        return False
