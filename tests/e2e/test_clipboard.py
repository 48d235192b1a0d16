"""--copy and --clear-after: the share URL or the note on a real clipboard
(X11 with xclip and xsel, Wayland with wl-clipboard, a terminal through
OSC 52), and cleared again by the detached process the program leaves.

The tests make themselves the reaper of the program's orphans, so that the
clearing process becomes their child when the program ends: they wait for it
to end instead of waiting for a time to pass."""

import base64
import ctypes
import fcntl
import json
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import unittest

import desktops
from harness import PROGRAM, PROGRAM_PREFIX, command_of, environment_for
from fixtures import ScriptedServer, note_reply
from service import NotesService
from test_secret_input import read_to_end, read_until

PR_SET_CHILD_SUBREAPER = 36
NOTE = "caf\u00e9 \u2713\nsecond line\twith a tab\n".encode()
PASSWORD = "pw"


def setUpModule():
    # The program starts itself again to clear the clipboard, which an
    # emulator that is not registered with the kernel cannot follow.
    if PROGRAM_PREFIX:
        raise unittest.SkipTest("the clearing process cannot start under an emulator")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def tearDownModule():
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    # Orphans of the clipboard programs that ended since.
    try:
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass
    except ChildProcessError:
        pass


def clearers() -> list:
    """The clearing processes that are this process's children now, running or
    ended: the orphaned children that run the program (the clipboard
    programs' orphans run programs of their own). One that has not named
    itself yet (a slow start) is known by its executable; an ended one, whose
    executable can no longer be read, by the name it took."""
    name = os.path.basename(PROGRAM).encode()[:15]
    program = os.path.realpath(PROGRAM)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                command, rest = stat.read().split(b" (", 1)[1].rsplit(b") ", 1)
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        if int(rest.split()[1]) != os.getpid():
            continue
        try:
            runs_program = os.readlink(f"/proc/{entry}/exe") == program
        except OSError:
            runs_program = False
        if command == name or runs_program:
            found.append(int(entry))
    return found


def wait_for_clearers() -> int:
    """Waits until every clearing process has ended; how many there were."""
    waited = clearers()
    for pid in waited:
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
    return len(waited)


def environment_with(desktop: dict, path: str = "/usr/bin:/bin") -> dict:
    """The program's environment: the harness's without any desktop of the
    machine's own (nor the tmux that the tests may run in), with `desktop`'s
    variables and `path` as PATH."""
    environment = {name: value for name, value in environment_for().items()
                   if name not in (*desktops.DESKTOP_VARIABLES, "TMUX", "TMUX_PANE")}
    environment.update(desktop, PATH=path)
    return environment


def run_in(args, environment, stdin=b"", **kwargs):
    """The program in a session of its own (no controlling terminal), with
    exactly `environment`."""
    return subprocess.run(command_of(PROGRAM, *args), input=stdin, capture_output=True,
                          env=environment, start_new_session=True, timeout=120, **kwargs)


def share_url(created_json: bytes) -> bytes:
    return json.loads(created_json)["url"].encode()


# The warning before a copy to the terminal's clipboard by a command that leads
# its terminal's session.
SESSION_LEADER_WARNING = (
    "Warning: this command leads its terminal's session (as a command that ssh -t or a tmux "
    "window runs by itself does): the terminal is usually closed when it ends, and its "
    "clipboard cannot be cleared then.\n")
# The longest text that the terminal's clipboard takes: an OSC 52 sequence of
# at most 100000 bytes.
OSC52_LONGEST_TEXT = 74994


def standard_signals(mask: str) -> int:
    """Of a signal mask of /proc/PID/status (SigIgn), the standard signals
    (1 to 31): glibc's posix_spawn leaves the two real-time signals that it
    uses itself ignored, and the C library of the started program takes them
    back."""
    return int(mask, 16) & ((1 << 31) - 1)


def ignored_signals(**popen) -> int:
    """The standard signals that a program started as the tests start the
    program ignores."""
    mask = subprocess.run(["sed", "-n", "s/^SigIgn:\t//p", "/proc/self/status"],
                          capture_output=True, check=True, **popen).stdout.decode().strip()
    return standard_signals(mask)


def notice(what: str, where: str, seconds: int, checked: bool = True) -> str:
    if seconds == 0:
        return f"\u2713 {what} copied to {where}, which will not be cleared.\n"
    unit = "second" if seconds == 1 else "seconds"
    unless = " unless something else has been copied by then" if checked else ""
    return f"\u2713 {what} copied to {where}, which will be cleared in {seconds} {unit}{unless}.\n"


class DesktopClipboardTest(unittest.TestCase):
    """X11 with xclip, X11 with xsel, and Wayland, each reached the way the
    program finds it: the desktop's variables and its programs on PATH."""

    @classmethod
    def setUpClass(cls):
        desktops.require(["Xvfb", "xauth", "xclip", "xsel", "sway", "wl-copy", "wl-paste"])
        cls.folder = tempfile.TemporaryDirectory()
        cls.x11 = desktops.X11Display().start()
        cls.wayland = desktops.WaylandSession().start()
        cls.desktops = []
        for name, desktop, tools, where in [
                ("xclip", cls.x11, ["xclip"], "the X11 clipboard (xclip)"),
                ("xsel", cls.x11, ["xsel"], "the X11 clipboard (xsel)"),
                ("wayland", cls.wayland, ["wl-copy", "wl-paste"],
                 "the Wayland clipboard (wl-copy)")]:
            path = desktops.clipboard_programs_only(tools, os.path.join(cls.folder.name, name))
            environment = environment_with(desktop.env(), path)
            if name == "wayland":
                read, write = desktop.read_clipboard, desktop.write_clipboard
            else:
                read = (lambda d, t: lambda: d.read_clipboard(t))(desktop, name)
                write = (lambda d, t: lambda data: d.write_clipboard(t, data))(desktop, name)
            cls.desktops.append((name, environment, where, read, write))

    @classmethod
    def tearDownClass(cls):
        wait_for_clearers()
        cls.wayland.stop()
        cls.x11.stop()
        cls.folder.cleanup()

    def test_view_copies_the_note_instead_of_printing_it(self):
        for name, environment, where, read, _ in self.desktops:
            with self.subTest(desktop=name):
                with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
                    viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                                     "--clear-after", "0"], environment)
                self.assertEqual(viewed.returncode, 0, viewed.stderr)
                self.assertEqual(viewed.stdout, b"")
                self.assertEqual(viewed.stderr.decode(), notice("Note decrypted and", where, 0))
                self.assertEqual(read(), NOTE)
                self.assertEqual(wait_for_clearers(), 0)

    def test_create_copies_the_share_url_and_prints_its_result_as_always(self):
        for name, environment, where, read, _ in self.desktops:
            with self.subTest(desktop=name):
                with NotesService() as service:
                    created = run_in(["--server", service.url, "create", "-o", "json", "--copy",
                                      "--clear-after", "0"], environment, stdin=NOTE)
                self.assertEqual(created.returncode, 0, created.stderr)
                self.assertEqual(created.stderr.decode(), notice("Share URL", where, 0))
                self.assertEqual(read(), share_url(created.stdout))

    def test_cleared_when_it_still_holds_the_copy_and_left_alone_otherwise(self):
        # The three desktops' clearing processes wait side by side.
        for name, environment, where, read, _ in self.desktops:
            with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
                viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                                 "--clear-after", "1"], environment)
            self.assertEqual(viewed.stderr.decode(), notice("Note decrypted and", where, 1))
        self.assertEqual(wait_for_clearers(), len(self.desktops))
        for name, _, _, read, _ in self.desktops:
            with self.subTest(desktop=name, copied_meanwhile=False):
                self.assertEqual(read(), b"")

        other = b"copied by the person meanwhile"
        waiting = set()
        for name, environment, _, _, write in self.desktops:
            with NotesService() as service:
                created = run_in(["--server", service.url, "create", "--copy",
                                  "--clear-after", "3"], environment, stdin=NOTE)
            self.assertEqual(created.returncode, 0, created.stderr)
            [clearer] = set(clearers()) - waiting
            waiting.add(clearer)
            write(other)
            if os.waitpid(clearer, os.WNOHANG)[0] != 0:
                self.skipTest("the clearing came before the test could copy something else")
        self.assertEqual(wait_for_clearers(), len(self.desktops))
        for name, _, _, read, _ in self.desktops:
            with self.subTest(desktop=name, copied_meanwhile=True):
                self.assertEqual(read(), other)

    def test_a_sigchld_left_ignored_stops_neither_the_copy_nor_the_clearing(self):
        # A SIGCHLD ignored by whoever started the program would have the
        # kernel reap the clipboard programs before the program waits for them.
        def ignore_sigchld():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        for name, environment, where, read, _ in self.desktops:
            with self.subTest(desktop=name):
                with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
                    viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                                     "--clear-after", "1"], environment,
                                    preexec_fn=ignore_sigchld)
                self.assertEqual(viewed.returncode, 0, viewed.stderr)
                self.assertEqual(viewed.stderr.decode(), notice("Note decrypted and", where, 1))
                self.assertEqual(wait_for_clearers(), 1)
                self.assertEqual(read(), b"")

    def test_a_note_with_a_nul_byte_is_copied_whole_or_not_at_all(self):
        note = b"before\0after"
        before = b"copied by the person before"
        for name, environment, where, read, write in self.desktops:
            with self.subTest(desktop=name):
                write(before)
                with ScriptedServer([note_reply(note, PASSWORD)]) as server:
                    viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                                     "--clear-after", "1"], environment)
                if name == "xsel":
                    # xsel would cut it short: nothing is copied, and the
                    # clearing process ends without clearing.
                    self.assertEqual((viewed.returncode, viewed.stdout), (1, b""))
                    self.assertEqual(
                        viewed.stderr.decode(),
                        f"Error: Failed to copy to {where}\n\nCaused by:\n"
                        "    xsel cuts a text short at its first NUL byte, and this one holds one "
                        "(xclip copies it whole)\n")
                    self.assertEqual(wait_for_clearers(), 1)
                    self.assertEqual(read(), before)
                else:
                    self.assertEqual(viewed.returncode, 0, viewed.stderr)
                    self.assertEqual(read(), note)
                    self.assertEqual(wait_for_clearers(), 1)
                    self.assertEqual(read(), b"")

    def test_a_command_substitution_returns_while_the_clearing_waits(self):
        # The clipboard programs and the clearing process keep no descriptor
        # of the command's: the shell's read of its output ends when it does.
        name, environment, _, read, _ = self.desktops[0]
        with NotesService() as service:
            environment = dict(environment, QUILLVAULT=PROGRAM, SERVER=service.url)
            shell = subprocess.run(
                ["sh", "-c", 'url=$(printf secret | "$QUILLVAULT" --server "$SERVER" create '
                             '--copy --clear-after 600 -o json) && printf %s "$url"'],
                capture_output=True, env=environment, start_new_session=True, timeout=120)
        self.assertEqual(shell.returncode, 0, shell.stderr)
        [clearer] = clearers()
        self.assertEqual(read(), share_url(shell.stdout))
        os.kill(clearer, signal.SIGTERM)
        os.waitpid(clearer, 0)


class ClipboardProgramTest(unittest.TestCase):
    """A stand-in for xclip that records how it was started and what it read."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.bin = os.path.join(self.folder.name, "bin")
        os.mkdir(self.bin)

    def stand_in(self, body: str):
        path = os.path.join(self.bin, "xclip")
        with open(path, "w") as script:
            script.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def environment(self):
        environment = environment_with({"DISPLAY": ":stand-in"},
                                       self.bin + os.pathsep + "/usr/bin:/bin")
        environment["RECORDS"] = self.folder.name
        return environment

    def test_the_secret_arrives_on_standard_input_only(self):
        self.stand_in('printf "%s\\n" "$@" > "$RECORDS/arguments"\n'
                      'env > "$RECORDS/environment"\n'
                      'cat > "$RECORDS/input"\n')
        with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
            viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                             "--clear-after", "0"], self.environment())
        self.assertEqual(viewed.returncode, 0, viewed.stderr)
        records = {name: open(os.path.join(self.folder.name, name), "rb").read()
                   for name in ("arguments", "environment", "input")}
        self.assertEqual(records["input"], NOTE)
        self.assertEqual(records["arguments"], b"-selection\nclipboard\n-in\n")
        self.assertNotIn(b"second line", records["environment"])

    def test_a_failing_program_is_reported(self):
        # It answers the check before the request, and fails to copy.
        self.stand_in('case "$*" in *TARGETS*) exit 0 ;; esac\n'
                      "cat > /dev/null\necho 'Error: cannot reach the display' >&2\nexit 1\n")
        with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
            viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy"],
                            self.environment())
        self.assertEqual((viewed.returncode, viewed.stdout), (1, b""))
        self.assertEqual(viewed.stderr.decode(),
                         "Error: Failed to copy to the X11 clipboard (xclip)\n\nCaused by:\n"
                         "    xclip: Error: cannot reach the display\n")
        # The clearing process that was started for it ends without clearing.
        self.assertEqual(wait_for_clearers(), 1)


class ClearingProcessTest(unittest.TestCase):
    """The clipboard programs that the clearing process starts, seen through
    a stand-in for xclip that keeps what it is given and records how it was
    started: its arguments, its working directory (the clearing process's) and
    the signals it ignores."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.bin = os.path.join(self.folder.name, "bin")
        os.mkdir(self.bin)
        with open(os.path.join(self.bin, "xclip"), "w") as script:
            script.write('#!/bin/sh\n'
                         'printf "%s|%s|%s\\n" "$*" "$(pwd)" '
                         '"$(sed -n "s/^SigIgn:\t//p" /proc/self/status)" >> "$RECORDS/calls"\n'
                         'case "$*" in\n'
                         '  *TARGETS*) ;;\n'
                         '  *-out) cat "$RECORDS/content" ;;\n'
                         '  *-in) cat > "$RECORDS/content" ;;\n'
                         'esac\n')
        os.chmod(os.path.join(self.bin, "xclip"), 0o755)
        self.working_directory = os.path.join(self.folder.name, "work")
        os.mkdir(self.working_directory)

    def test_it_leaves_the_working_directory_and_its_ignored_signals_behind(self):
        environment = environment_with({"DISPLAY": ":stand-in"},
                                       self.bin + os.pathsep + "/usr/bin:/bin")
        environment["RECORDS"] = self.folder.name
        with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
            viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                             "--clear-after", "1"], environment, cwd=self.working_directory)
        self.assertEqual(viewed.returncode, 0, viewed.stderr)
        self.assertEqual(wait_for_clearers(), 1)
        with open(os.path.join(self.folder.name, "calls")) as calls:
            recorded = [[arguments, directory, standard_signals(mask)]
                        for arguments, directory, mask in
                        (line.rstrip("\n").split("|") for line in calls)]
        started_with = ignored_signals(start_new_session=True)
        work = os.path.realpath(self.working_directory)
        self.assertEqual(recorded, [
            # The command's check and copy, in its working directory.
            ["-selection clipboard -out -target TARGETS", work, started_with],
            ["-selection clipboard -in", work, started_with],
            # The clearing process's reading back and clearing.
            ["-selection clipboard -out", "/", started_with],
            ["-selection clipboard -in", "/", started_with]])
        with open(os.path.join(self.folder.name, "content"), "rb") as content:
            self.assertEqual(content.read(), b"")


class ClipboardCheckTest(unittest.TestCase):
    """The chosen clipboard is asked whether it answers before the request: a
    display with no server, or one that takes the connection and never
    answers, costs no request (nor a view of a note); an empty clipboard
    answers."""

    @classmethod
    def setUpClass(cls):
        desktops.require(["Xvfb", "xauth", "xclip", "xsel", "sway", "wl-copy", "wl-paste"])
        cls.folder = tempfile.TemporaryDirectory()
        cls.paths = {name: desktops.clipboard_programs_only(tools,
                                                            os.path.join(cls.folder.name, name))
                     for name, tools in [("xclip", ["xclip"]), ("xsel", ["xsel"]),
                                         ("wayland", ["wl-copy", "wl-paste"])]}

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    WHERE = {"xclip": "the X11 clipboard (xclip)", "xsel": "the X11 clipboard (xsel)",
             "wayland": "the Wayland clipboard (wl-copy)"}

    def dead_desktops(self, silent: bool):
        """The three clipboards on desktops that do not work: (name,
        environment, where, the program that checks)."""
        x11 = desktops.DeadX11Display(silent=silent).start()
        self.addCleanup(x11.stop)
        wayland = desktops.DeadWaylandSession(silent=silent).start()
        self.addCleanup(wayland.stop)
        return [(name, environment_with(desktop.env(), self.paths[name]), self.WHERE[name],
                 checker)
                for name, desktop, checker in [("xclip", x11, "xclip"), ("xsel", x11, "xsel"),
                                               ("wayland", wayland, "wl-paste")]]

    def test_an_empty_clipboard_answers(self):
        for name, desktop in [("xclip", desktops.X11Display()),
                              ("wayland", desktops.WaylandSession())]:
            with self.subTest(desktop=name), desktop:
                environment = environment_with(desktop.env(), self.paths[name])
                with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
                    viewed = run_in(["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                                     "--clear-after", "0"], environment)
                self.assertEqual(viewed.returncode, 0, viewed.stderr)
                self.assertEqual(viewed.stderr.decode(),
                                 notice("Note decrypted and", self.WHERE[name], 0))

    def test_a_display_with_no_server_is_refused_before_the_request(self):
        for name, environment, where, checker in self.dead_desktops(silent=False):
            for args in (["view", f"abc#{PASSWORD}", "--copy"], ["create", "--copy", "text"]):
                with self.subTest(desktop=name, command=args[0]):
                    with ScriptedServer([]) as server:
                        result = run_in(["--server", server.url, *args], environment)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertTrue(
                        result.stderr.decode().startswith(
                            f"Error: Failed to reach {where}\n\nCaused by:\n    {checker}: "),
                        result.stderr)
                    self.assertEqual(server.requests, [])
                    self.assertEqual(wait_for_clearers(), 0)

    def test_a_display_that_never_answers_is_given_up_before_the_request(self):
        # The three wait for their time limit side by side.
        running = []
        for name, environment, where, checker in self.dead_desktops(silent=True):
            server = ScriptedServer([]).__enter__()
            self.addCleanup(server.__exit__, None, None, None)
            process = subprocess.Popen(
                command_of(PROGRAM, "--server", server.url, "view", f"abc#{PASSWORD}", "--copy"),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=environment, start_new_session=True)
            running.append((name, where, checker, server, process))
        for name, where, checker, server, process in running:
            with self.subTest(desktop=name):
                out, err = process.communicate(timeout=120)
                self.assertEqual((process.returncode, out), (1, b""))
                self.assertEqual(err.decode(),
                                 f"Error: Failed to reach {where}\n\nCaused by:\n"
                                 f"    {checker} did not end within 10 seconds and was stopped\n")
                self.assertEqual(server.requests, [])
        self.assertEqual(wait_for_clearers(), 0)


class UnsetPathTest(unittest.TestCase):
    """With PATH unset, a clipboard program is looked for where it is started
    from: the system's default path, as the C library's exec functions search
    it."""

    def test_a_program_only_outside_the_default_path_is_not_chosen(self):
        desktops.require(["Xvfb", "xauth", "xclip", "xsel", "unshare"])
        xclip = os.path.realpath(shutil.which("xclip"))
        if os.path.dirname(xclip) not in ("/usr/bin", "/bin"):
            self.skipTest(f"xclip is not in the default path ({xclip})")
        # In a mount namespace of its own: xclip only in /usr/local/bin (a
        # tmpfs there), its file in the default path hidden by the null device.
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        probe = subprocess.run([*namespace, "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace here: {probe.stderr.decode().strip()}")
        with desktops.X11Display() as display, \
                ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
            environment = environment_with(display.env())
            environment["QUILLVAULT"] = PROGRAM
            script = ('mount -t tmpfs tmpfs /usr/local/bin && cp "$XCLIP" /usr/local/bin/xclip && '
                      'mount --bind /dev/null "$XCLIP" && exec env -u PATH "$QUILLVAULT" "$@"')
            environment["XCLIP"] = xclip
            viewed = subprocess.run(
                [*namespace, "sh", "-c", script, "sh", "--server", server.url, "view",
                 f"abc#{PASSWORD}", "--copy", "--clear-after", "0"],
                stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                start_new_session=True, timeout=120)
            self.assertEqual(viewed.returncode, 0, viewed.stderr)
            self.assertEqual(viewed.stderr.decode(),
                             notice("Note decrypted and", "the X11 clipboard (xsel)", 0))
            self.assertEqual(display.read_clipboard("xsel"), NOTE)


class NoClipboardTest(unittest.TestCase):
    def test_refused_before_any_request(self):
        environment = environment_with({})
        for args in (["view", "abc#pw", "--copy"], ["create", "--copy", "text"]):
            with self.subTest(command=args[0]):
                with ScriptedServer([]) as server:
                    result = run_in(["--server", server.url, *args], environment)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(
                    result.stderr.decode(),
                    "Error: No clipboard available: a Wayland session (WAYLAND_DISPLAY) with "
                    "wl-copy and wl-paste, an X11 display (DISPLAY) with xclip or xsel, or a "
                    "terminal is needed\n")
                self.assertEqual(server.requests, [])

    def test_usage_errors(self):
        environment = environment_with({})
        for args, message in [
                (["view", "abc#pw", "--copy", "-o", "file"], "--copy excludes --output"),
                (["create", "--clear-after", "5", "text"], "--clear-after requires --copy"),
                (["view", "abc#pw", "--copy", "--clear-after=-1"],
                 "--clear-after: invalid value '-1': must be between 0 and 4294967295")]:
            with self.subTest(args=args):
                result = run_in(args, environment)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.decode().startswith(f"error: {message}\n"),
                                result.stderr)


OSC52 = re.compile(rb"\x1b\]52;c;([A-Za-z0-9+/=]*)\x07")


class TerminalClipboardTest(unittest.TestCase):
    """Without a desktop, the controlling terminal (a pseudo-terminal here)
    gets the text through OSC 52."""

    def start(self, args, stdin=b""):
        """Runs the program in a session whose leader, a shell, stays after
        it as a person's shell does: the terminal stays the session's
        controlling terminal for the clearing process. The program's status,
        standard output and standard error, and the terminal's side that the
        test reads."""
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        self.written = b""
        environment = environment_with({})
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        environment["STATUS"] = os.path.join(folder.name, "status")
        environment["ERRORS"] = os.path.join(folder.name, "errors")

        def controlling_terminal():
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)

        leader = subprocess.Popen(
            ["sh", "-c", '"$@" 2> "$ERRORS"; echo $? > "$STATUS"; '
                         'exec sleep 3600 <&- >&- 2>&-', "sh", *command_of(PROGRAM, *args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment,
            start_new_session=True, pass_fds=(terminal,), preexec_fn=controlling_terminal)
        os.close(terminal)
        self.addCleanup(leader.wait)
        self.addCleanup(leader.kill)
        leader.stdin.write(stdin)
        leader.stdin.close()
        out = leader.stdout.read()
        leader.stdout.close()
        with open(environment["STATUS"]) as status, open(environment["ERRORS"], "rb") as errors:
            return int(status.read()), out, errors.read(), controller

    def next_sequence(self, controller) -> bytes:
        """The next OSC 52 payload written to the terminal, decoded (the
        program writes nothing else there)."""
        self.written = read_until(controller, b"\x07", self.written)
        found = OSC52.match(self.written)
        if not found:
            raise AssertionError(f"not an OSC 52 sequence: {self.written!r}")
        self.written = self.written[found.end():]
        return base64.b64decode(found.group(1))

    def test_view_and_create_copy_through_the_terminal_and_clear_it(self):
        where = "the terminal's clipboard (OSC 52)"
        with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
            status, out, err, controller = self.start(
                ["--server", server.url, "view", f"abc#{PASSWORD}", "--copy", "--clear-after",
                 "1"])
        self.assertEqual((status, out), (0, b""), err)
        self.assertEqual(err.decode(), notice("Note decrypted and", where, 1, checked=False))
        self.assertEqual(self.next_sequence(controller), NOTE)
        self.assertEqual(wait_for_clearers(), 1)
        self.assertEqual(self.next_sequence(controller), b"")

        with NotesService() as service:
            status, out, err, controller = self.start(
                ["--server", service.url, "create", "-o", "json", "--copy", "--clear-after", "0"],
                stdin=NOTE)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.decode(), notice("Share URL", where, 0))
        self.assertEqual(self.next_sequence(controller), share_url(out))
        self.assertEqual(wait_for_clearers(), 0)

    def test_the_clearing_reaches_the_terminal_of_a_command_that_leads_its_session(self):
        # The program is the session's leader, as under ssh -t: when it ends,
        # the terminal is no session's controlling terminal any more, and is
        # still open (this test holds it).
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, terminal)
        self.written = b""

        def controlling_terminal():
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)

        with ScriptedServer([note_reply(NOTE, PASSWORD)]) as server:
            viewed = subprocess.run(
                command_of(PROGRAM, "--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                           "--clear-after", "1"),
                stdin=subprocess.DEVNULL, capture_output=True, env=environment_with({}),
                start_new_session=True, pass_fds=(terminal,), preexec_fn=controlling_terminal,
                timeout=120)
        self.assertEqual(viewed.returncode, 0, viewed.stderr)
        self.assertEqual(viewed.stderr.decode(),
                         SESSION_LEADER_WARNING + notice(
                             "Note decrypted and", "the terminal's clipboard (OSC 52)", 1,
                             checked=False))
        self.assertEqual(self.next_sequence(controller), NOTE)
        self.assertEqual(wait_for_clearers(), 1)
        self.assertEqual(self.next_sequence(controller), b"")

    def test_a_text_longer_than_terminals_take_is_refused_before_it_is_copied(self):
        where = "the terminal's clipboard (OSC 52)"
        limit = (f"bytes are more than the {OSC52_LONGEST_TEXT} bytes that terminals take "
                 f"through OSC 52 (in a sequence of at most 100000 bytes)")
        # create: the share URL's length without its ID is known before the
        # request.
        password = "p" * OSC52_LONGEST_TEXT
        with ScriptedServer([]) as server:
            status, out, err, _ = self.start(
                ["--server", server.url, "create", "--copy", "--password", password, "text"])
            length = len(f"{server.url}/view/#{password}")
            self.assertEqual((status, out), (1, b""))
            self.assertEqual(err.decode(), f"Error: Failed to copy to {where}\n\nCaused by:\n"
                                           f"    {length} {limit}\n")
            self.assertEqual(server.requests, [])
        # The clearing process, started before, ends without clearing.
        self.assertEqual(wait_for_clearers(), 1)
        # view: the note's length is known once it has been fetched; it is
        # refused before anything reaches the terminal.
        note = b"n" * (OSC52_LONGEST_TEXT + 1)
        with ScriptedServer([note_reply(note, PASSWORD)]) as server:
            status, out, err, controller = self.start(
                ["--server", server.url, "view", f"abc#{PASSWORD}", "--copy"])
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err.decode(), f"Error: Failed to copy to {where}\n\nCaused by:\n"
                                       f"    {len(note)} {limit}\n")
        self.assertEqual(wait_for_clearers(), 1)
        os.set_blocking(controller, False)
        self.assertEqual(read_to_end(controller), b"")


class TmuxClipboardTest(unittest.TestCase):
    """Inside tmux, the terminal's clipboard is tmux's: the program runs in a
    window of a real tmux server of the test's own, and the copy is found in
    tmux's paste buffers."""

    @classmethod
    def setUpClass(cls):
        desktops.require(["tmux"])
        cls.folder = tempfile.TemporaryDirectory()
        cls.tmux = desktops.TmuxServer(environment_with({})).start()
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        wait_for_clearers()
        cls.tmux.stop()
        cls.folder.cleanup()

    def run_in_window(self, args, set_clipboard: str):
        """Runs the program in a new window, with tmux's set-clipboard option
        at `set_clipboard`, and waits for it: its status, standard output and
        standard error."""
        self.tmux.tmux("set-option", "-g", "set-clipboard", set_clipboard)
        TmuxClipboardTest.runs += 1
        run = os.path.join(self.folder.name, str(self.runs))
        os.mkdir(run)
        channel = f"ended-{self.runs}"
        command = (f'{shlex.join(command_of(PROGRAM, *args))} > {run}/out 2> {run}/err '
                   f'< /dev/null; echo $? > {run}/status; tmux wait-for -S {channel}')
        self.tmux.tmux("new-window", "-d", command)
        self.tmux.tmux("wait-for", channel)
        with open(f"{run}/status") as status, open(f"{run}/out", "rb") as out, \
                open(f"{run}/err", "rb") as err:
            return int(status.read()), out.read(), err.read()

    def buffers(self) -> list:
        """The contents of tmux's paste buffers, the newest first; then
        deletes them."""
        names = self.tmux.tmux("list-buffers", "-F", "#{buffer_name}").decode().split()
        contents = [self.tmux.tmux("show-buffer", "-b", name) for name in names]
        for name in names:
            self.tmux.tmux("delete-buffer", "-b", name)
        return contents

    def test_refused_before_the_request_unless_tmux_passes_the_sequence_on(self):
        for setting in ("external", "off"):
            for args in (["view", f"abc#{PASSWORD}", "--copy"], ["create", "--copy", "text"]):
                with self.subTest(set_clipboard=setting, command=args[0]):
                    with ScriptedServer([]) as server:
                        status, out, err = self.run_in_window(["--server", server.url, *args],
                                                              setting)
                    self.assertEqual((status, out), (1, b""))
                    self.assertEqual(
                        err.decode(),
                        "Error: Failed to reach the terminal's clipboard (OSC 52)\n\n"
                        "Caused by:\n    tmux passes no program's OSC 52 sequence on while its "
                        f"set-clipboard option is '{setting}' (tmux set-option -g set-clipboard "
                        "on lets it)\n")
                    self.assertEqual(server.requests, [])
                    self.assertEqual(self.buffers(), [])
        self.assertEqual(wait_for_clearers(), 0)

    def test_copied_into_tmux_when_it_passes_the_sequence_on(self):
        where = "the terminal's clipboard (OSC 52)"
        for note in (NOTE, b"x" * OSC52_LONGEST_TEXT):
            with self.subTest(length=len(note)):
                with ScriptedServer([note_reply(note, PASSWORD)]) as server:
                    status, out, err = self.run_in_window(
                        ["--server", server.url, "view", f"abc#{PASSWORD}", "--copy",
                         "--clear-after", "0"], "on")
                self.assertEqual((status, out), (0, b""), err)
                self.assertEqual(err.decode(), notice("Note decrypted and", where, 0))
                self.assertEqual(self.buffers(), [note])


if __name__ == "__main__":
    unittest.main()
