"""Command-line options of the package tests."""

import argparse
import sys


def parse_options(*names, optional=()):
    """Reads the required options `names` ("--program", ...) and the
    `optional` ones (empty when not given), and leaves the remaining arguments
    in sys.argv for unittest."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument(name, required=True)
    for name in optional:
        parser.add_argument(name, default="")
    args, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return args
