"""Real desktops for the clipboard tests: an X display (Xvfb) and a Wayland
session (sway on its headless backend), each private to the test that starts
it, with the desktop's own clipboard programs to read and write the clipboard.

    with desktops.X11Display() as display:
        run(args, env=display.env())
        self.assertEqual(display.read_clipboard("xclip"), expected)

Each is a context manager, and has start() and stop() for setUpClass and
tearDownClass. stop() ends the server and every process that was started with
the desktop's environment (the clipboard programs that serve a selection stay
running until another program takes it), so nothing is left running.

Standard library only."""

import os
import pwd
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from typing import Iterable, List, Optional

# Set to 1 where the desktop programs may be missing: the tests that need them
# are then skipped. Elsewhere a missing program is a failure, since
# scripts/install-deps installs them for the tests.
OPTIONAL_VARIABLE = "QUILLVAULT_DESKTOPS_OPTIONAL"

# The Debian package of each program, for the messages.
PACKAGES = {
    "Xvfb": "xvfb", "xauth": "xauth", "xclip": "xclip", "xsel": "xsel",
    "sway": "sway", "wl-copy": "wl-clipboard", "wl-paste": "wl-clipboard",
    "setpriv": "util-linux", "tmux": "tmux", "unshare": "util-linux",
}

# The variables that tell a client which desktop to use: none of the test
# machine's own may reach a client of a private desktop.
DESKTOP_VARIABLES = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                     "XDG_RUNTIME_DIR")

# How long a server may take to start or stop, and a clipboard program to
# finish: generous, since a loaded machine is slow. Nothing is asserted about it.
DEADLINE = 60.0
POLL = 0.05

# What the clipboard programs say, with status 1, when nothing is copied:
# xclip when no program owns the selection; wl-paste 2.1 and 2.2.
X11_EMPTY_ERRORS = (b"not available",)
WAYLAND_EMPTY_ERRORS = (b"No selection", b"Nothing is copied")

# The clipboard programs that the program under test may look for.
CLIPBOARD_PROGRAMS = ("xclip", "xsel", "wl-copy", "wl-paste")

X11_TOOLS = {
    "xclip": {"read": ["-selection", "clipboard", "-o"],
              "write": ["-selection", "clipboard", "-i"]},
    "xsel": {"read": ["--clipboard", "--output"], "write": ["--clipboard", "--input"]},
}


class DesktopError(RuntimeError):
    """A desktop that could not be started, or a clipboard program that failed."""


class MissingPrograms(AssertionError):
    """Programs that the tests need are not installed (a failure, not a skip)."""


def x11_programs(tool: str) -> List[str]:
    """The programs that an X11Display with clipboard program `tool` needs."""
    return ["Xvfb", "xauth", tool]


def wayland_programs() -> List[str]:
    """The programs that a WaylandSession needs (setpriv to leave root)."""
    programs = ["sway", "wl-copy", "wl-paste"]
    if os.geteuid() == 0:
        programs.append("setpriv")
    return programs


def skip_reason(programs: Iterable[str]) -> Optional[str]:
    """None when every program is on PATH. Otherwise the reason to skip the
    test when the environment allows that (OPTIONAL_VARIABLE=1); without it,
    raises MissingPrograms, so the test fails."""
    missing = [program for program in programs if shutil.which(program) is None]
    if not missing:
        return None
    packages = sorted({PACKAGES.get(program, program) for program in missing})
    message = (f"needs {', '.join(missing)} (Debian packages {' '.join(packages)}, "
               f"installed by scripts/install-deps release)")
    if os.environ.get(OPTIONAL_VARIABLE) == "1":
        return message
    raise MissingPrograms(f"{message}; set {OPTIONAL_VARIABLE}=1 to skip these tests instead")


def require(programs: Iterable[str]) -> None:
    """For setUpClass: skips the class (unittest.SkipTest) or fails it, as
    skip_reason decides, when a program is missing."""
    reason = skip_reason(programs)
    if reason is not None:
        raise unittest.SkipTest(reason)


def clipboard_programs_only(tools: Iterable[str], directory: str) -> str:
    """Fills `directory` (made if missing) with symlinks to every program on
    PATH except the clipboard programs not named in `tools`, and returns it:
    as PATH, it offers exactly those clipboard programs. The others stay, since
    the clipboard programs run some themselves (wl-copy runs cat and rm)."""
    tools = set(tools)
    unknown = tools - set(CLIPBOARD_PROGRAMS)
    if unknown:
        raise ValueError(f"not a clipboard program: {sorted(unknown)}")
    os.makedirs(directory, exist_ok=True)
    for path_directory in os.environ.get("PATH", os.defpath).split(os.pathsep):
        if not os.path.isabs(path_directory) or not os.path.isdir(path_directory):
            continue
        for name in os.listdir(path_directory):
            if name in CLIPBOARD_PROGRAMS and name not in tools:
                continue
            program = os.path.join(path_directory, name)
            link = os.path.join(directory, name)
            # The first on PATH is the one a lookup finds.
            if (os.path.lexists(link) or not os.path.isfile(program)
                    or not os.access(program, os.X_OK)):
                continue
            os.symlink(program, link)
    missing = [tool for tool in tools if not os.path.lexists(os.path.join(directory, tool))]
    if missing:
        raise MissingPrograms(f"not on PATH: {', '.join(sorted(missing))}")
    return directory


def client_environment(desktop: dict) -> dict:
    """This process's environment with no desktop of its own, plus `desktop`."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in DESKTOP_VARIABLES}
    environment.update(desktop)
    return environment


def _tail(path: str, limit: int = 8000) -> str:
    try:
        with open(path, "rb") as log:
            text = log.read()
    except OSError as error:
        return f"(no log: {error})"
    return text[-limit:].decode("utf-8", "replace")


def _processes_with(entry: bytes) -> List[int]:
    """The processes whose environment holds `entry` (NAME=value). A zombie
    shows no environment, so only live processes are found."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as environ:
                if entry in environ.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


def _end_processes(entry: bytes) -> None:
    """Ends the processes whose environment holds `entry`: asked first, then
    killed, waiting for each step."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = _processes_with(entry)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + DEADLINE / 4
        while pids and time.monotonic() < deadline:
            time.sleep(POLL)
            pids = _processes_with(entry)
        if not pids:
            return
    raise DesktopError(f"processes still running after SIGKILL: {pids}")


def _stop_server(process: Optional[subprocess.Popen]) -> None:
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(DEADLINE / 4)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _copy(command: List[str], data: bytes, environment: dict,
          directory: str) -> subprocess.CompletedProcess:
    """Runs a program that copies `data` from its stdin. Its output goes to
    no pipe: the process that it leaves behind to serve the selection would
    hold a pipe open, and whoever reads it would wait for that process."""
    errors = os.path.join(directory, "copy.err")
    with open(errors, "wb") as errors_file:
        completed = subprocess.run(command, input=data, stdout=subprocess.DEVNULL,
                                   stderr=errors_file, env=environment, timeout=DEADLINE)
    if completed.returncode != 0:
        raise DesktopError(f"{os.path.basename(command[0])} could not copy "
                           f"({completed.returncode}): {_tail(errors)}")
    return completed


def _wait_until_read(read, data: bytes, what: str) -> None:
    """Waits until `read()` gives `data`: a program that copies may return
    before its selection is in place (xsel does: a read right after it can
    still give what was copied before)."""
    deadline = time.monotonic() + DEADLINE
    while True:
        got = read()
        if got == data:
            return
        if time.monotonic() > deadline:
            raise DesktopError(f"{what}: the clipboard holds {got[:200]!r}, not what was copied")
        time.sleep(POLL)


class _Desktop:
    """A context manager, or start() and stop() for setUpClass and
    tearDownClass: a failed start stops what it started."""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError


class X11Display(_Desktop):
    """Xvfb on a display number that it picks itself, reachable only by the
    local socket and only with the cookie in a private Xauthority file."""

    def __init__(self):
        self.directory: Optional[str] = None
        self.server: Optional[subprocess.Popen] = None
        self.display: Optional[str] = None
        self.xauthority: Optional[str] = None

    def _start(self) -> None:
        self.directory = tempfile.mkdtemp(prefix="quillvault-x11-")
        self.xauthority = os.path.join(self.directory, "Xauthority")
        log = os.path.join(self.directory, "Xvfb.log")
        cookie = os.urandom(16).hex()
        # The server reads every cookie of its file whatever the display; the
        # clients look one up by display, added once the number is known.
        self._xauth(f"add :0 MIT-MAGIC-COOKIE-1 {cookie}\n")
        reader, writer = os.pipe()
        # -noreset: the display stays as it is when its last client leaves.
        try:
            with open(log, "wb") as log_file:
                self.server = subprocess.Popen(
                    [shutil.which("Xvfb") or "Xvfb", "-displayfd", str(writer), "-nolisten", "tcp",
                     "-auth", self.xauthority, "-noreset"],
                    pass_fds=(writer,), stdin=subprocess.DEVNULL, stdout=log_file,
                    stderr=log_file, env=client_environment({}))
            os.close(writer)
            writer = -1
            number = self._read_display_number(reader, log)
        finally:
            os.close(reader)
            if writer >= 0:
                os.close(writer)
        self.display = f":{number}"
        self._xauth(f"add {self.display} MIT-MAGIC-COOKIE-1 {cookie}\n")

    def _xauth(self, commands: str) -> None:
        # Commands on stdin keep the cookie out of the process list.
        completed = subprocess.run(
            [shutil.which("xauth") or "xauth", "-q", "-f", self.xauthority, "source", "-"],
            input=commands.encode(), capture_output=True, timeout=DEADLINE)
        if completed.returncode != 0:
            raise DesktopError(f"xauth failed ({completed.returncode}): {completed.stderr!r}")

    def _read_display_number(self, reader: int, log: str) -> int:
        """Xvfb writes its display number and a newline once it accepts clients."""
        received = b""
        deadline = time.monotonic() + DEADLINE
        while not received.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise DesktopError(f"Xvfb did not start in {DEADLINE} s; its log:\n{_tail(log)}")
            ready, _, _ = select.select([reader], [], [], left)
            if not ready:
                continue
            chunk = os.read(reader, 64)
            if not chunk:
                self.server.wait(DEADLINE)
                raise DesktopError(f"Xvfb ended ({self.server.returncode}) before it was ready; "
                                   f"its log:\n{_tail(log)}")
            received += chunk
        return int(received.strip())

    def stop(self) -> None:
        """Stops the server and ends every process that was started with this
        display's environment. Safe to call more than once."""
        try:
            _stop_server(self.server)
            self.server = None
            if self.xauthority is not None:
                _end_processes(f"XAUTHORITY={self.xauthority}".encode())
        finally:
            if self.directory is not None:
                shutil.rmtree(self.directory, ignore_errors=True)
                self.directory = None

    def env(self) -> dict:
        """The variables that make a client use this display."""
        return {"DISPLAY": self.display, "XAUTHORITY": self.xauthority}

    def processes(self) -> List[int]:
        """The processes running with this display's environment (the
        clipboard programs that serve a selection among them)."""
        return _processes_with(f"XAUTHORITY={self.xauthority}".encode())

    def read_clipboard(self, tool: str) -> bytes:
        """The clipboard's content as `tool` (xclip or xsel) reads it; empty
        when nothing is copied (xclip then fails with status 1, xsel does not)."""
        completed = subprocess.run(
            [shutil.which(tool) or tool, *X11_TOOLS[tool]["read"]], stdin=subprocess.DEVNULL,
            capture_output=True, env=client_environment(self.env()), timeout=DEADLINE)
        if completed.returncode == 0:
            return completed.stdout
        if (completed.returncode == 1 and not completed.stdout
                and any(error in completed.stderr for error in X11_EMPTY_ERRORS)):
            return b""
        raise DesktopError(f"{tool} could not read the clipboard ({completed.returncode}): "
                           f"{completed.stderr!r}")

    def write_clipboard(self, tool: str, data: bytes) -> None:
        """Copies `data` with `tool` (xclip or xsel), as a user would, and
        returns once the clipboard holds it. The program leaves a process
        behind that serves the selection; stop() ends it."""
        _copy([shutil.which(tool) or tool, *X11_TOOLS[tool]["write"]], data,
              client_environment(self.env()), self.directory)
        _wait_until_read(lambda: self.read_clipboard(tool), data, tool)


class WaylandSession(_Desktop):
    """sway on its headless backend with a private runtime directory, run as
    `nobody` when the tests run as root (sway refuses root)."""

    def __init__(self):
        self.directories: List[str] = []
        self.runtime_dir: Optional[str] = None
        self.compositor: Optional[subprocess.Popen] = None
        self.display: Optional[str] = None
        self.log: Optional[str] = None

    def _private_directory(self, prefix: str, owner: Optional[pwd.struct_passwd]) -> str:
        directory = tempfile.mkdtemp(prefix=prefix)  # mode 0700
        self.directories.append(directory)
        if owner is not None:
            os.chown(directory, owner.pw_uid, owner.pw_gid)
        return directory

    def _start(self) -> None:
        owner = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        # The log stays the test's own: the compositor writes to it through
        # the descriptor it inherits.
        logs = self._private_directory("quillvault-sway-log-", None)
        self.log = os.path.join(logs, "sway.log")
        self.runtime_dir = self._private_directory("quillvault-wayland-", owner)
        home = self._private_directory("quillvault-sway-home-", owner)
        config = os.path.join(home, "config")
        with open(config, "w") as file:
            # Nothing that needs a GPU, an input device or another program.
            file.write("xwayland disable\n")
        os.chmod(config, 0o644)
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
            "XDG_RUNTIME_DIR": self.runtime_dir, "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
        }
        command = [shutil.which("sway") or "sway", "-c", config]
        if owner is not None:
            command = [shutil.which("setpriv") or "setpriv", f"--reuid={owner.pw_uid}",
                       f"--regid={owner.pw_gid}", "--clear-groups", *command]
        with open(self.log, "wb") as log_file:
            self.compositor = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file,
                env=environment)
        self._wait_until_ready()

    def _failure(self, what: str) -> DesktopError:
        return DesktopError(f"{what}; sway's log:\n{_tail(self.log)}")

    def _wait_until_ready(self) -> None:
        """Waits until the socket is there and a client is served."""
        deadline = time.monotonic() + DEADLINE
        last = ""
        while True:
            if self.compositor.poll() is not None:
                raise self._failure(f"sway ended ({self.compositor.returncode}) before it was "
                                    f"ready")
            if time.monotonic() > deadline:
                raise self._failure(f"sway was not ready in {DEADLINE} s ({last})")
            sockets = sorted(name for name in os.listdir(self.runtime_dir)
                             if name.startswith("wayland-") and not name.endswith(".lock"))
            if sockets:
                self.display = sockets[0]
                try:
                    completed = self._paste(["--list-types"])
                except subprocess.TimeoutExpired:
                    completed = None
                    last = "wl-paste --list-types did not return"
                if completed is not None:
                    if completed.returncode == 0 or self._nothing_copied(completed):
                        return
                    last = f"wl-paste --list-types: {completed.stderr!r}"
            time.sleep(POLL)

    def stop(self) -> None:
        """Stops sway and ends every process that was started with this
        session's environment. Safe to call more than once."""
        try:
            _stop_server(self.compositor)
            self.compositor = None
            if self.runtime_dir is not None:
                _end_processes(f"XDG_RUNTIME_DIR={self.runtime_dir}".encode())
        finally:
            for directory in self.directories:
                shutil.rmtree(directory, ignore_errors=True)
            self.directories = []

    def env(self) -> dict:
        """The variables that make a client use this session."""
        return {"WAYLAND_DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime_dir}

    def processes(self) -> List[int]:
        """The processes running with this session's environment (sway and
        the wl-copy processes that serve a selection among them)."""
        return _processes_with(f"XDG_RUNTIME_DIR={self.runtime_dir}".encode())

    def _paste(self, args: List[str]) -> subprocess.CompletedProcess:
        return subprocess.run(
            [shutil.which("wl-paste") or "wl-paste", *args], stdin=subprocess.DEVNULL,
            capture_output=True, env=client_environment(self.env()), timeout=DEADLINE / 4)

    @staticmethod
    def _nothing_copied(completed: subprocess.CompletedProcess) -> bool:
        return (completed.returncode == 1 and not completed.stdout
                and any(error in completed.stderr for error in WAYLAND_EMPTY_ERRORS))

    def read_clipboard(self) -> bytes:
        """The clipboard's content as wl-paste reads it, without the newline
        that it adds otherwise; empty when nothing is copied (wl-paste then
        fails with status 1)."""
        completed = self._paste(["--no-newline"])
        if completed.returncode == 0:
            return completed.stdout
        if self._nothing_copied(completed):
            return b""
        raise DesktopError(f"wl-paste could not read the clipboard ({completed.returncode}): "
                           f"{completed.stderr!r}")

    def write_clipboard(self, data: bytes) -> None:
        """Copies `data` with wl-copy, as a user would, and returns once the
        clipboard holds it. wl-copy leaves a process behind that serves the
        selection; stop() ends it."""
        _copy([shutil.which("wl-copy") or "wl-copy"], data, client_environment(self.env()),
              os.path.dirname(self.log))
        _wait_until_read(self.read_clipboard, data, "wl-copy")


def _listening_socket(path: str) -> socket.socket:
    """A Unix socket at `path` that takes connections (the kernel completes
    them up to its backlog) and never reads or answers: a display server that
    hangs."""
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        silent.bind(path)
        silent.listen(16)
    except BaseException:
        silent.close()
        raise
    return silent


class DeadX11Display(_Desktop):
    """An X display that does not work: a display number reserved the way X
    servers reserve theirs (its lock file, made exclusively, which Xvfb
    -displayfd skips), with no server behind it, or, `silent`, a socket in its
    place that takes connections and never answers."""

    LOCK = "/tmp/.X{}-lock"
    SOCKET = "/tmp/.X11-unix/X{}"

    def __init__(self, silent: bool = False):
        self.silent = silent
        self.number: Optional[int] = None
        self.listener: Optional[socket.socket] = None

    def _start(self) -> None:
        os.makedirs(os.path.dirname(self.SOCKET), mode=0o1777, exist_ok=True)
        for _ in range(1000):
            number = random.randrange(1000, 60000)
            try:
                lock = os.open(self.LOCK.format(number), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                               0o444)
            except FileExistsError:
                continue
            # The lock file's form: the owner's process ID in ten columns.
            os.write(lock, f"{os.getpid():10d}\n".encode())
            os.close(lock)
            if os.path.lexists(self.SOCKET.format(number)):
                os.unlink(self.LOCK.format(number))
                continue
            self.number = number
            break
        else:
            raise DesktopError("no free X display number")
        if self.silent:
            self.listener = _listening_socket(self.SOCKET.format(self.number))

    def stop(self) -> None:
        if self.listener is not None:
            self.listener.close()
            self.listener = None
            os.unlink(self.SOCKET.format(self.number))
        if self.number is not None:
            os.unlink(self.LOCK.format(self.number))
            self.number = None

    def env(self) -> dict:
        return {"DISPLAY": f":{self.number}"}


class DeadWaylandSession(_Desktop):
    """A Wayland session that does not work: a private runtime directory with
    no compositor's socket in it (a WAYLAND_DISPLAY left from a session that
    ended), or, `silent`, a socket that takes connections and never answers."""

    NAME = "wayland-0"

    def __init__(self, silent: bool = False):
        self.silent = silent
        self.runtime_dir: Optional[str] = None
        self.listener: Optional[socket.socket] = None

    def _start(self) -> None:
        self.runtime_dir = tempfile.mkdtemp(prefix="quillvault-dead-wayland-")
        if self.silent:
            self.listener = _listening_socket(os.path.join(self.runtime_dir, self.NAME))

    def stop(self) -> None:
        if self.listener is not None:
            self.listener.close()
            self.listener = None
        if self.runtime_dir is not None:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
            self.runtime_dir = None

    def env(self) -> dict:
        return {"WAYLAND_DISPLAY": self.NAME, "XDG_RUNTIME_DIR": self.runtime_dir}


class TmuxServer(_Desktop):
    """A tmux server of its own (its socket in a private directory, no
    configuration file) with one session, whose windows run commands on
    terminals of tmux's own, as a person's would."""

    def __init__(self, environment: dict):
        self.environment = environment
        self.directory: Optional[str] = None
        self.socket: Optional[str] = None

    def _start(self) -> None:
        self.directory = tempfile.mkdtemp(prefix="quillvault-tmux-")
        self.socket = os.path.join(self.directory, "socket")
        self.tmux("new-session", "-d", "-s", "tests", "-x", "200", "-y", "50",
                  "exec sleep 3600")

    def tmux(self, *args: str) -> bytes:
        """Runs a tmux command against this server; its output."""
        completed = subprocess.run(
            [shutil.which("tmux") or "tmux", "-S", self.socket, "-f", "/dev/null", *args],
            stdin=subprocess.DEVNULL, capture_output=True, env=self.environment,
            timeout=DEADLINE)
        if completed.returncode != 0:
            raise DesktopError(f"tmux {args[0]} failed ({completed.returncode}): "
                               f"{completed.stderr!r}")
        return completed.stdout

    def stop(self) -> None:
        try:
            if self.socket is not None and os.path.exists(self.socket):
                subprocess.run([shutil.which("tmux") or "tmux", "-S", self.socket, "kill-server"],
                               stdin=subprocess.DEVNULL, capture_output=True,
                               env=self.environment, timeout=DEADLINE)
        finally:
            if self.directory is not None:
                shutil.rmtree(self.directory, ignore_errors=True)
                self.directory = None
