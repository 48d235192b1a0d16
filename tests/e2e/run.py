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
    parser.add_argument("-k", dest="pattern", help="run only tests whose name contains this")
    args = parser.parse_args()

    os.environ["QUILLVAULT_PROGRAM"] = os.path.abspath(args.program)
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
