"""What the program says of itself in its help pages: its commands, each
command's options (short form, long form, value name, default, description)
and the allowed values that an option's description names. The tests of what
ships beside the program take these lists from the program itself."""

import re
import shlex
import subprocess
from dataclasses import dataclass
from typing import Dict, List, Optional

# A help line of an option: "  -f,--file FILE", "  --server SERVER=https://...",
# "  -e,--expires EXPIRES:INT=7  Expiry ...", "  -r,--reason REASON REQUIRED ...";
# the service's also "  --database FILE|URI", "  --listen HOST:PORT=127.0.0.1:8080",
# "  --max-views N:INT in [1 - 1000000000]=100", "  --trusted-proxy ADDRESS ...".
# The value name is the first word of the value's form.
HELP_OPTION = re.compile(
    r"^  (?:(-\w),)?(--[\w-]+)(?: ([A-Z_]+)(?:[:|][A-Z]+)*(?: in \[[^\]]*\])?(?:=(\S+))?)?"
    r"(?: REQUIRED)?(?: \.\.\.)?(?:\s+(.*))?$")
# A help line of a positional: "  content CONTENT   Content to ...", or with
# the value name alone: "  ID TEXT REQUIRED   The note's ID".
HELP_POSITIONAL = re.compile(r"^  (?:[a-z_]+ )?([A-Z_]+)\b")


@dataclass
class Option:
    short: Optional[str]
    long: str
    value: Optional[str]
    default: Optional[str]
    description: str

    @property
    def forms(self) -> List[str]:
        return [form for form in (self.short, self.long) if form]

    @property
    def allowed_values(self) -> List[str]:
        return allowed_values(self.description)


# The command that the program runs under (an emulator, for a program built
# for another architecture), or none.
PROGRAM_PREFIX = []


def use_program_prefix(prefix: str):
    PROGRAM_PREFIX[:] = shlex.split(prefix)


def run_help(program: str, *words: str) -> str:
    completed = subprocess.run([*PROGRAM_PREFIX, program, *words, "--help"],
                               capture_output=True, text=True, check=True)
    return completed.stdout


def commands(program: str) -> List[str]:
    """The commands that the program's --help lists, in order, without `help`."""
    listing = run_help(program).split("Subcommands:", 1)[1]
    return [name for name in re.findall(r"^  (\w+)\s", listing, flags=re.M) if name != "help"]


def help_options(text: str):
    """({long form: Option}, [positional value names]) of one help page."""
    options: Dict[str, Option] = {}
    positionals = []
    section = None
    last = None
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            section = line[:-1]
            continue
        if section == "Options" and (match := HELP_OPTION.match(line)):
            short, long, value, default, description = match.groups()
            last = options[long] = Option(short, long, value, default, (description or "").strip())
        elif section == "Options" and last is not None and re.match(r"^ {4,}\S", line):
            # A description that did not fit beside its option, on the next line.
            last.description = (last.description + " " + line.strip()).strip()
        elif section == "Positionals" and (match := HELP_POSITIONAL.match(line)):
            positionals.append(match.group(1))
    return options, positionals


def command_options(program: str, command: str) -> Dict[str, Option]:
    return help_options(run_help(program, command))[0]


def reads_reference_from_stdin(program: str, command: str) -> bool:
    """Whether the command's help says that a note reference written as - is
    read from standard input."""
    return "note reference written as - " in " ".join(run_help(program, command).split())


def allowed_values(description: str) -> List[str]:
    """The values that a description lists, in its order: "Expiry in days (0
    for never, 1, 3, 7, 30)" or "Content type: markdown or plaintext"; none for
    a description that lists none."""
    listed = re.search(r"\(([^()]*,[^()]*)\)$", description)
    if listed:
        values = [item.strip().split(" for ")[0] for item in listed.group(1).split(",")]
        if all(re.fullmatch(r"\w+", value) for value in values):
            return values
    alternatives = re.search(r": (\w+(?:, \w+)* or \w+)$", description)
    if alternatives:
        return re.split(r", | or ", alternatives.group(1))
    return []
