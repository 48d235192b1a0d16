"""Small stacks: every command ends normally when the stack size limit is
small. The limit sizes the initial thread's stack, and with glibc it is also
the default size of every other thread's stack; a large environment leaves
the initial thread even less of it."""

import json
import resource
import unittest

from harness import PORTABLE, PROGRAM_PREFIX, run
from service import NotesService

KIB = 1024


def limited_to(size):
    """A preexec_fn that sets the soft stack size limit to `size` bytes."""
    def limit():
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        resource.setrlimit(resource.RLIMIT_STACK, (size, hard))
    return limit


@unittest.skipIf(PROGRAM_PREFIX, "under an emulator the limit sizes the emulator's own stacks")
class StackLimitTest(unittest.TestCase):
    def test_every_command_ends_normally(self):
        # stack size limit, bytes of environment (the kernel puts them on the
        # initial thread's stack, within the limit)
        limits = [
            (128 * KIB, 0),
            (256 * KIB, 0),
            (128 * KIB, 64 * KIB),
        ]
        with NotesService() as service:
            for limit, environment in limits:
                env = {"QUILLVAULT_TEST_PADDING": "p" * environment}
                # The note that view, report and delete use, made without a limit.
                made = run(["--server", service.url, "create", "-p", "pw", "-o", "json", "note"])
                urls = json.loads(made.stdout)
                # command line, standard output (None: not looked at)
                commands = [
                    (["--version"], None),
                    (["create", "-p", "pw", "another note"], None),
                    (["view", urls["url"]], b"note"),
                    (["report", urls["url"], "-r", "spam"], None),
                    (["contact", "-n", "n", "-e", "e", "-s", "s", "-m", "m"], None),
                    (["delete", urls["delete_url"]], b""),
                ]
                for words, out in commands:
                    with self.subTest(limit=limit, environment=environment, command=words[0]):
                        if environment and PORTABLE:
                            self.skipTest("the portable platform seam cannot tell where the "
                                          "initial thread's stack ends")
                        result = run(["--server", service.url, *words], env=env,
                                     preexec_fn=limited_to(limit))
                        self.assertEqual(result.status, 0, result.stderr)
                        if out is not None:
                            self.assertEqual(result.out, out)


if __name__ == "__main__":
    unittest.main()
