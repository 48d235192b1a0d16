#!/usr/bin/env python3
"""Checks which entries scripts/debian-changelog writes for a version, with and
without a Debian revision (the package of one Debian release, 1.0.1-1~deb13).

    debian_changelog_test.py --script scripts/debian-changelog
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from options import parse_options

ARGS = None

RELEASED = """# Changelog

## [Unreleased]

### Added
- Something new.

## [1.0.1] - 2025-02-03

### Fixed
- A fix.

## [1.0.0] - 2024-01-02

### Added
- The first release.
"""

UNRELEASED_ONLY = """# Changelog

## [Unreleased]

### Added
- Everything.
"""


def versions_written(changelog, version):
    """The versions of the entries written for `version`, newest first."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "CHANGELOG.md")
        with open(path, "w", encoding="utf-8") as out:
            out.write(changelog)
        written = subprocess.run(
            [sys.executable, ARGS.script, path, "The authors <authors@example.org>", version],
            capture_output=True, text=True, check=True,
            env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"}).stdout
    return re.findall(r"^quillvault \((\S+)\) ", written, re.MULTILINE)


class DebianChangelogTest(unittest.TestCase):
    def test_entries_of_a_version_and_of_its_packages_for_one_release(self):
        cases = [
            (RELEASED, "1.0.1", ["1.0.1", "1.0.0"]),
            # The released version's entry, named as the package's version.
            (RELEASED, "1.0.1-1~deb13", ["1.0.1-1~deb13", "1.0.0"]),
            # A version not released yet takes the Unreleased items.
            (RELEASED, "1.0.2", ["1.0.2", "1.0.1", "1.0.0"]),
            (RELEASED, "1.0.2-1~deb13", ["1.0.2-1~deb13", "1.0.1", "1.0.0"]),
            (UNRELEASED_ONLY, "1.0.1", ["1.0.1"]),
            (UNRELEASED_ONLY, "1.0.1-1~deb13", ["1.0.1-1~deb13"]),
        ]
        for changelog, version, expected in cases:
            with self.subTest(version=version, released=changelog is RELEASED):
                self.assertEqual(versions_written(changelog, version), expected)


if __name__ == "__main__":
    ARGS = parse_options("--script")
    unittest.main()
