"""A real quillvault-server for a test: on a fresh SQLite file in a temporary
folder, listening on a free loopback port (port 0, read back from its first
line), without a limit on creates (a test class makes many notes from one
address), stopped with SIGTERM."""

import os
import re
import shutil
import subprocess
import tempfile

import harness

SERVER_PROGRAM = os.environ.get("QUILLVAULT_SERVER_PROGRAM", "")
LISTENING = re.compile(r"^Listening on (http://127\.0\.0\.1:(\d+))$")


def missing() -> str:
    if not SERVER_PROGRAM or not os.path.exists(SERVER_PROGRAM):
        return "quillvault-server is not built"
    return ""


class Server:
    def __init__(self, *options):
        self.folder = tempfile.mkdtemp(prefix="quillvault-server-")
        self.log = open(os.path.join(self.folder, "stderr"), "wb")
        self.process = subprocess.Popen(
            harness.command_of(SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--database",
                               os.path.join(self.folder, "notes.sqlite3"),
                               "--create-rate-limit", "0", *options),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode("utf-8").rstrip("\n")
        match = LISTENING.match(line)
        if match is None:
            self.stop()
            raise RuntimeError(f"quillvault-server did not start: {line!r}")
        self.url, self.port = match.group(1), int(match.group(2))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def start(*options) -> Server:
    return Server(*options)
