#!/usr/bin/env python3
"""End-to-end suite runner: discovers tests/e2e/test_*.py and runs them against
the program given with --program. Standard library only."""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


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
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    if result.testsRun == 0:
        print("no end-to-end test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
