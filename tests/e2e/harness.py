"""Running the built program as a user would, and looking at what it did."""

import os
import subprocess
from dataclasses import dataclass

PROGRAM = os.environ.get("QUILLVAULT_PROGRAM", "build/bin/quillvault")


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes

    @property
    def stdout(self) -> str:
        return self.out.decode("utf-8")

    @property
    def stderr(self) -> str:
        return self.err.decode("utf-8")


def run(args, stdin: bytes = b"", env=None, timeout: float = 120, **kwargs) -> Run:
    """Runs the program with `args` (str or bytes each) and returns what it did."""
    environment = dict(os.environ)
    # Keep proxies of the machine out of the way unless a test sets them.
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        environment.pop(name, None)
    if env:
        environment.update(env)
    completed = subprocess.run(
        [PROGRAM, *args], input=stdin, capture_output=True, env=environment,
        timeout=timeout, **kwargs)
    return Run(completed.returncode, completed.stdout, completed.stderr)
