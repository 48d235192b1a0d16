"""The command line and the program entry, seen from outside."""

import os
import subprocess
import unittest

from fixtures import ScriptedServer, json_reply
from harness import PORTABLE, PROGRAM, PROGRAM_PREFIX, command_of, environment_for, run


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_go_to_standard_output(self):
        for args in (["--help"], ["-h"], ["view", "--help"], ["help", "report"], ["help"]):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.status, 0)
                self.assertIn("Usage:", result.stdout)
                self.assertEqual(result.err, b"")
        for flag in ("--version", "-V"):
            result = run([flag])
            self.assertEqual((result.status, result.out, result.err),
                             (0, b"quillvault 1.0.1\n", b""))

    def test_no_argument_prints_help_on_standard_error(self):
        result = run([])
        self.assertEqual(result.status, 2)
        self.assertEqual(result.out, b"")
        self.assertEqual(result.err, run(["--help"]).out)

    def test_usage_errors_exit_with_two_and_run_nothing(self):
        cases = [
            ["--server", "http://127.0.0.1:9"],
            ["nope"],
            ["create", "--version"],
            ["view"],
            ["view", "a", "-p", "x", "-p", "y"],
            ["create", "-e", "4294967296"],
            ["create", "-m", "x"],
            ["report", "a"],
            [b"create", b"\xff"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.out, b"")
                self.assertIn("error: ", result.stderr)
                self.assertNotIn("Error: ", result.stderr)

    def test_usage_errors_show_no_fragment(self):
        # The password and token of a note URL never reach standard error;
        # a note URL without its command is answered with the commands that
        # take it.
        url = "https://host/view/abc#pw||token"
        shown = "https://host/view/abc#\u2026"
        name = os.path.basename(PROGRAM)
        cases = [  # (arguments, a line that standard error must show)
            ([url], f"error: unrecognized subcommand '{shown}'"),
            ([url], f"Did you mean: {name} view '{shown}', or {name} delete '{shown}'?"),
            (["--server", "http://x", "https://host/abc#pw"],
             f"Did you mean: {name} view 'https://host/abc#\u2026'?"),
            (["view", url, url], f"error: The following argument was not expected: {shown}"),
            (["create", "--max-views=" + url],
             f"error: --max-views: invalid value '{shown}': not a decimal integer"),
        ]
        for args, line in cases:
            with self.subTest(args=args, line=line):
                result = run(args)
                self.assertEqual((result.status, result.out), (2, b""))
                self.assertIn(line, result.stderr.splitlines())
                self.assertNotIn(b"#pw", result.err)


class EntryTest(unittest.TestCase):
    def test_failed_command_prints_one_report_with_status_one(self):
        # Contact with a blank name fails before any request is made.
        result = run(["--server", "http://127.0.0.1:9", "contact",
                      "-n", " ", "-e", "e", "-s", "s", "-m", "m"])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out, b"")
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertEqual(result.stderr.count("Error: "), 1)

    def test_standard_error_closed_at_start(self):
        completed = subprocess.run(
            command_of(PROGRAM, "contact", "-n", " ", "-e", "e", "-s", "s", "-m", "m"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            close_fds=True, pass_fds=(), preexec_fn=lambda: os.close(2), timeout=60)
        self.assertEqual(completed.returncode, 1)
        self.assertEqual(completed.stdout, b"")

    def test_all_streams_closed_at_start_still_run(self):
        def close_all():
            for fd in (0, 1, 2):
                os.close(fd)
        completed = subprocess.run(command_of(PROGRAM, "--version"), preexec_fn=close_all, timeout=60)
        self.assertEqual(completed.returncode, 0)

    def test_write_into_closed_pipe_is_a_failure(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            completed = subprocess.run(command_of(PROGRAM, "--help"), stdout=write_end,
                                       stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(write_end)
        self.assertNotEqual(completed.returncode, 0)
        self.assertNotIn(b"Error: ", completed.stderr)

    def test_worker_thread_override(self):
        for value in ("1", "3"):
            result = run(["--version"], env={"QUILLVAULT_WORKER_THREADS": value})
            self.assertEqual(result.status, 0, value)
        for value in ("0", "-1", "abc", "", "2x"):
            with self.subTest(value=value):
                result = run(["--version"], env={"QUILLVAULT_WORKER_THREADS": value})
                self.assertNotIn(result.status, (0, 1, 2))
                self.assertIn("QUILLVAULT_WORKER_THREADS", result.stderr)
                self.assertEqual(result.out, b"")


if __name__ == "__main__":
    unittest.main()


class ProcessListTest(unittest.TestCase):
    """What other local users can see of a running command: by the time it
    sends its request, the secrets on its command line are overwritten where
    the process list reads them, and the process is not dumpable (the kernel
    then gives its /proc entries to root, so that its own user cannot read its
    memory; as root, the test runs the program as an unprivileged user to see
    that). With the portable platform seam, which has no such call, the
    process allows no core file instead (its core size limit is 0)."""

    UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    PASSWORD = "pw-Secret~42"
    TOKEN = "tok-Secret~43"
    CONTENT = "note-Secret~44"

    def seen_while_running(self, args):
        """Runs the program; while the service holds its first request, reads
        the process's /proc/PID/cmdline words, the owner of /proc/PID/mem and
        the limits of its core file size (soft, hard)."""
        seen = {}
        process = None

        def look(_request):
            with open(f"/proc/{process.pid}/cmdline", "rb") as handle:
                seen["words"] = handle.read().split(b"\0")[:-1]
            seen["owner"] = os.stat(f"/proc/{process.pid}/mem").st_uid
            with open(f"/proc/{process.pid}/limits") as handle:
                core = [line for line in handle if line.startswith("Max core file size")]
            seen["core"] = core[0].split()[4:6] if core else None
            return json_reply(500, '{"error": "no", "code": "no"}')

        with ScriptedServer([look]) as server:
            command = command_of(PROGRAM, "--server", server.url,
                                 *[word.replace("SERVER", server.url) for word in args])
            prefix = self.UNPRIVILEGED if os.getuid() == 0 else []
            process = subprocess.Popen(prefix + command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=environment_for())
            process.wait(timeout=60)
        self.assertIn("words", seen, "the request never arrived")
        return server.url, seen

    def test_secret_words_are_overwritten_and_the_process_is_not_dumpable(self):
        p, t, c = self.PASSWORD, self.TOKEN, self.CONTENT
        cases = [
            # (arguments, what the process list shows of them afterwards)
            (["view", f"SERVER/view/abc#{p}"], ["view", "SERVER/view/abc#" + "x" * len(p)]),
            (["view", "abc", "-p", p], ["view", "abc", "-p", "x" * len(p)]),
            (["view", "abc", f"--password={p}"], ["view", "abc", "--password=" + "x" * len(p)]),
            (["delete", f"abc#{p}||{t}"], ["delete", "abc#" + "x" * len(f"{p}||{t}")]),
            (["delete", "abc", f"-t{t}"], ["delete", "abc", "-t" + "x" * len(t)]),
            (["report", f"abc#{p}", "-r", "spam"],
             ["report", "abc#" + "x" * len(p), "-r", "spam"]),
            (["create", "-p", p, c], ["create", "-p", "x" * len(p), "x" * len(c)]),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                server, seen = self.seen_while_running(args)
                expected = command_of(PROGRAM, "--server", server,
                                      *[w.replace("SERVER", server) for w in shown])
                # Under a user-mode emulator the process list shows the
                # emulator's own argument words: the program overwrites only
                # its copy of them.
                if not PROGRAM_PREFIX:
                    self.assertEqual(seen["words"], [w.encode() for w in expected])
                if PORTABLE:
                    self.assertEqual(seen["core"], ["0", "0"], "the process allows a core file")
                else:
                    self.assertEqual(seen["owner"], 0, "the process is dumpable")
