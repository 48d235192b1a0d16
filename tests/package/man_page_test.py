#!/usr/bin/env python3
"""Checks a man page that ships against its program: the client's
quillvault(1) or the service's quillvault-server(8).

The page passes `mandoc -T lint -W warning` without a message, and its options
are the program's: every option that `PROGRAM --help` and
`PROGRAM COMMAND --help` list is documented with its value name (and its
default, where it has one) in the section of its command, and the page
documents no option that the program lacks. Options that every command
accepts (the client's --help and --server) may be documented once, in
OPTIONS. The page carries the version of its program.

    man_page_test.py --program build/bin/quillvault --page build/doc/quillvault.1
    man_page_test.py --program build/bin/quillvault-server --page build/doc/quillvault-server.8
"""

import os
import re
import subprocess
import unittest

import program_help
from options import parse_options

ARGS = None

# What each page holds beyond its options: its sections, the commands that the
# help listing leaves out, the options that every command accepts, and its
# exit statuses.
PROFILES = {
    "quillvault": {
        "sections": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "CLIPBOARD",
                     "EXIT STATUS", "ENVIRONMENT", "SECURITY", "EXAMPLES", "SEE ALSO"],
        "required": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS",
                     "ENVIRONMENT", "SECURITY", "EXAMPLES", "SEE ALSO"],
        "extra_commands": ["help"],
        "shared": {"--help", "--server"},
        "exit_statuses": ["0", "1", "2", "70"],
    },
    "quillvault-server": {
        "sections": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "SIGNALS", "FILES",
                     "EXIT STATUS", "SECURITY", "EXAMPLES", "SEE ALSO"],
        "required": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "SIGNALS", "FILES",
                     "EXIT STATUS", "SECURITY", "EXAMPLES", "SEE ALSO"],
        "extra_commands": [],
        "shared": {"--help"},
        "exit_statuses": ["0", "1", "2"],
    },
}
PROFILE = None
PROGRAM_NAME = None


def run_help(*words):
    return program_help.run_help(ARGS.program, *words)


def help_options(text):
    """{long form: (short form or None, value name or None, default or None)}
    and the positionals of one help page."""
    options, positionals = program_help.help_options(text)
    return {long: (o.short, o.value, o.default) for long, o in options.items()}, positionals


def plain(roff):
    """Roff text without font escapes, with \\- as -."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    text = text.replace("\\-", "-").replace("\\(lq", "\"").replace("\\(rq", "\"")
    return text


def roff_text(line):
    """The words a roff line shows: macro arguments, quotes removed."""
    if line.startswith("."):
        parts = line.split(None, 1)
        line = parts[1] if len(parts) > 1 else ""
        line = line.replace('"', "")
    return plain(line)


def page_sections(page):
    """{section or command name: [(item header, item body)]} of the page's
    tagged paragraphs (.TP); commands are the subsections (.SS) of COMMANDS."""
    sections = {}
    current = None
    items = None
    lines = page.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith(".SH "):
            heading = line[4:].strip().strip('"')
            current = heading
            items = sections.setdefault(current, [])
        elif line.startswith(".SS ") and current == "COMMANDS":
            items = sections.setdefault(line[4:].strip(), [])
        elif line.startswith(".TP") and items is not None:
            index += 1
            header = roff_text(lines[index])
            body = []
            while index + 1 < len(lines) and not re.match(r"\.(TP|SS|SH|PP)\b", lines[index + 1]):
                index += 1
                body.append(roff_text(lines[index]))
            items.append((header, " ".join(body)))
        index += 1
    return sections


def page_options(items):
    """{long form: (short form or None, value name or None, body)} of items."""
    options = {}
    for header, body in items:
        forms = re.findall(r"(?<![\w-])(--?[\w][\w-]*)", header)
        longs = [form for form in forms if form.startswith("--")]
        if not longs:
            continue
        shorts = [form for form in forms if not form.startswith("--")]
        value = re.search(r"(?<![\w-])([A-Z][A-Z_]*)\b", header)
        options[longs[0]] = (shorts[0] if shorts else None,
                             value.group(1) if value else None, body)
    return options


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.page, encoding="utf-8") as source:
            cls.page = source.read()
        cls.sections = page_sections(cls.page)

    def test_mandoc_lint_reports_nothing(self):
        completed = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", ARGS.page],
                                   capture_output=True, text=True)
        self.assertEqual(completed.stdout + completed.stderr, "")
        self.assertEqual(completed.returncode, 0)

    def test_page_has_the_sections_a_user_looks_for(self):
        for section in PROFILE["required"]:
            self.assertIn(section, self.sections)
        for command in program_help.commands(ARGS.program) + PROFILE["extra_commands"]:
            self.assertIn(command, self.sections, f"no subsection for {command}")

    def check_documented(self, scope, help_text, items, shared):
        """Each option of help_text is in items (or, if shared, in OPTIONS)
        with the same short form, value name and default."""
        options, positionals = help_options(help_text)
        self.assertTrue(options, f"{scope}: no option found in --help")
        documented = page_options(items)
        general = page_options(self.sections["OPTIONS"])
        for long, (short, value, default) in options.items():
            with self.subTest(scope=scope, option=long):
                entry = documented.get(long) or (general.get(long) if long in shared else None)
                self.assertIsNotNone(entry, f"{long} is not documented for {scope}")
                self.assertEqual(entry[0], short)
                self.assertEqual(entry[1], value)
                if default is not None:
                    self.assertIn(f"Default: {default}", entry[2])
        for name in positionals:
            with self.subTest(scope=scope, positional=name):
                self.assertIn(name, [header.strip() for header, _ in items])
        for long in documented:
            with self.subTest(scope=scope, documented=long):
                self.assertIn(long, options, f"the page documents {long}, which {scope} lacks")

    def test_program_options_are_documented(self):
        self.check_documented(PROGRAM_NAME, run_help(), self.sections["OPTIONS"], shared=set())

    def test_command_options_are_documented(self):
        for command in program_help.commands(ARGS.program):
            self.check_documented(command, run_help(command), self.sections[command],
                                  shared=PROFILE["shared"])

    def test_the_page_documents_exactly_the_commands_of_the_help_listing(self):
        names = set(program_help.commands(ARGS.program) + PROFILE["extra_commands"])
        commands_documented = {heading for heading in self.sections
                               if heading not in PROFILE["sections"]}
        self.assertEqual(commands_documented, names)

    def test_exit_statuses_are_documented(self):
        statuses = [header.strip() for header, _ in self.sections["EXIT STATUS"]]
        self.assertEqual(statuses, PROFILE["exit_statuses"])

    def test_environment_names_proxies_in_both_cases_and_the_worker_count(self):
        if "ENVIRONMENT" not in PROFILE["required"]:
            self.skipTest(f"{PROGRAM_NAME} reads no environment variable")
        names = " ".join(header for header, _ in self.sections["ENVIRONMENT"]).replace(",", " ")
        for variable in ["http_proxy", "https_proxy", "all_proxy", "no_proxy"]:
            self.assertIn(variable, names.split())
            self.assertIn(variable.upper(), names.split())
        self.assertIn("QUILLVAULT_WORKER_THREADS", names.split())

    def test_page_carries_the_program_version(self):
        version = subprocess.run([ARGS.program, "--version"], capture_output=True, text=True,
                                 check=True).stdout.split()[-1]
        header = next(line for line in self.page.splitlines() if line.startswith(".TH "))
        self.assertIn(f"{PROGRAM_NAME} {version}", header)


if __name__ == "__main__":
    ARGS = parse_options("--program", "--page")
    PROGRAM_NAME = os.path.basename(ARGS.program)
    PROFILE = PROFILES[PROGRAM_NAME]
    unittest.main()
