"""Running the built program as a user would, and looking at what it did."""

import ctypes.util
import os
import pty
import shlex
import subprocess
from dataclasses import dataclass
from typing import Optional

PROGRAM = os.environ.get("QUILLVAULT_PROGRAM", "build/bin/quillvault")
# The ApiClient drivers (tests/drivers): one operation per run, outcome as JSON.
CLIENT_DRIVER = os.environ.get("QUILLVAULT_CLIENT_DRIVER", "build/bin/api_client_driver")
CLIENT_DRIVER_TEST_ROOTS = os.environ.get("QUILLVAULT_CLIENT_DRIVER_TEST_ROOTS",
                                          "build/bin/api_client_driver_test_roots")
# The CA that the test-roots driver trusts in addition to the Mozilla set.
TEST_CA_DIR = os.environ.get("QUILLVAULT_TEST_CA_DIR", "build/tests/drivers/test_ca")
# Whether the program was built with the portable fallback of the platform
# seam (support/platform.hpp), which promises less about the process's memory.
PORTABLE = os.environ.get("QUILLVAULT_PORTABLE") == "1"
# Whether the program was built with a sanitizer: its runtime must be the
# first library loaded, so nothing can be preloaded into it.
SANITIZED = os.environ.get("QUILLVAULT_SANITIZED") == "1"
# The command that the built programs run under: the emulator of the
# architecture they were built for (qemu-aarch64 for arm64 on amd64), or none.
PROGRAM_PREFIX = shlex.split(os.environ.get("QUILLVAULT_PROGRAM_PREFIX", ""))


def other_malloc() -> Optional[str]:
    """The library of a malloc other than the C library's, to preload into
    the program (LD_PRELOAD): jemalloc's, or None when it is not installed or
    the programs run under an emulator (which the preload would reach
    instead)."""
    if PROGRAM_PREFIX:
        return None
    return ctypes.util.find_library("jemalloc")


def command_of(program, *args) -> list:
    """The command line that runs a built program (the program or a driver)."""
    return [*PROGRAM_PREFIX, program, *args]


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


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def environment_for(env=None) -> dict:
    """The test process's environment without the machine's proxies, plus `env`."""
    environment = dict(os.environ)
    for name in PROXY_VARIABLES:
        environment.pop(name, None)
    if env:
        environment.update(env)
    return environment


def run(args, stdin: bytes = b"", env=None, timeout: float = 120, **kwargs) -> Run:
    """Runs the program with `args` (str or bytes each) and returns what it did."""
    completed = subprocess.run(
        command_of(PROGRAM, *args), input=stdin, capture_output=True, env=environment_for(env),
        timeout=timeout, **kwargs)
    return Run(completed.returncode, completed.stdout, completed.stderr)


def run_on_terminal(args, stdout=None, stderr=None, timeout: float = 120):
    """Runs the program with standard output and standard error on a new
    pseudo-terminal, but for those given (a file, or subprocess.PIPE), and
    standard input on the null device. Returns the completed process and what
    the terminal showed, its line ends as "\\n"."""
    controller, terminal = pty.openpty()
    try:
        completed = subprocess.run(command_of(PROGRAM, *args), stdin=subprocess.DEVNULL,
                                   stdout=stdout or terminal, stderr=stderr or terminal,
                                   env=environment_for(), timeout=timeout)
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if terminal != -1:
            os.close(terminal)
        os.close(controller)
    return completed, shown.replace(b"\r\n", b"\n")
