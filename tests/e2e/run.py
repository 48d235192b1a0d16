#!/usr/bin/env python3
"""End-to-end suite runner: discovers tests/e2e/test_*.py (or the files that
--files and --skip-files choose, or one --part of them, so that CTest can run
parts of the suite side by side) and runs them against the program given with
--program. Standard library only."""

import argparse
import fnmatch
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def flattened(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from flattened(test)
        else:
            yield test


def test_file(test) -> str:
    """The file a test comes from ("test_server.py"); a module that failed to
    load counts as every file, so that its failure is always reported."""
    module = type(test).__module__
    return "" if module.startswith("unittest") else module.split(".")[0] + ".py"


def file_wanted(name: str, patterns, skipped) -> bool:
    if not name:
        return True
    return (any(fnmatch.fnmatch(name, pattern) for pattern in patterns)
            and not any(fnmatch.fnmatch(name, pattern) for pattern in skipped))


def part_of(suite, k: int, n: int):
    """The tests of every n-th test class, from the k-th on (1-based), the
    classes sorted by module and name; a module that failed to load is in
    every part."""
    tests = list(flattened(suite))
    classes = sorted({test_class_name(test) for test in tests if test_file(test)})
    chosen = set(classes[k - 1::n])
    return unittest.TestSuite(test for test in tests
                              if not test_file(test) or test_class_name(test) in chosen)


def test_class_name(test) -> str:
    return f"{type(test).__module__}.{type(test).__qualname__}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="path of the built quillvault")
    parser.add_argument("--client-driver", help="path of api_client_driver")
    parser.add_argument("--client-driver-test-roots",
                        help="path of api_client_driver_test_roots (test CA compiled in)")
    parser.add_argument("--test-ca-dir", help="directory of the test CA (test_ca.pem, test_ca.key)")
    parser.add_argument("--server-program", help="path of the built quillvault-server")
    parser.add_argument("--program-prefix", default="",
                        help="command that the built programs run under (an emulator)")
    parser.add_argument("--portable", action="store_true",
                        help="the program was built with the portable platform seam")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program was built with a sanitizer, whose runtime must be "
                             "loaded first (nothing may be preloaded before it)")
    parser.add_argument("-k", dest="pattern", help="run only tests whose name contains this")
    parser.add_argument("--files", action="append", default=[],
                        help="run only the test files that match this pattern (repeatable; "
                             "default: every test_*.py)")
    parser.add_argument("--skip-files", action="append", default=[],
                        help="leave out the test files that match this pattern (repeatable)")
    parser.add_argument("--part", help="K/N: run the K-th of N parts of the chosen tests (their "
                        "classes in turn, by name), so that CTest can run the parts side by side")
    args = parser.parse_args()

    os.environ["QUILLVAULT_PROGRAM"] = os.path.abspath(args.program)
    os.environ["QUILLVAULT_PROGRAM_PREFIX"] = args.program_prefix
    for value, variable in ((args.client_driver, "QUILLVAULT_CLIENT_DRIVER"),
                            (args.client_driver_test_roots, "QUILLVAULT_CLIENT_DRIVER_TEST_ROOTS"),
                            (args.test_ca_dir, "QUILLVAULT_TEST_CA_DIR"),
                            (args.server_program, "QUILLVAULT_SERVER_PROGRAM")):
        if value:
            os.environ[variable] = os.path.abspath(value)
    if args.portable:
        os.environ["QUILLVAULT_PORTABLE"] = "1"
    if args.sanitized:
        os.environ["QUILLVAULT_SANITIZED"] = "1"
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "service"))

    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = [f"*{args.pattern}*"]
    suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    if args.files or args.skip_files:
        suite = unittest.TestSuite(
            test for test in flattened(suite)
            if file_wanted(test_file(test), args.files or ["test_*.py"], args.skip_files))
    if args.part:
        suite = part_of(suite, *map(int, args.part.split("/")))
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    if result.testsRun == 0:
        print("no end-to-end test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
