#!/usr/bin/env python3
"""Drives the completion files of bash, zsh and fish in the real shells with
one table of partial command lines and the candidates each must offer. The
commands, options and allowed values of the table are the program's own, read
from its help pages: every one of them must be offered in every shell, and
the allowed values in the order of the help.

Each shell reports its candidates in the order it shows them. bash: through
bash-completion, with COMP_WORDS/COMP_CWORD set as readline would set them,
calling the completion function and reading COMPREPLY, sorted as readline
sorts it unless the function said otherwise. fish: `complete -C`. zsh: an
interactive zsh on a pseudo-terminal (zsh_candidates.zsh) that records what
the completion system adds and the order of its listing.

    completions_test.py --completions-dir completions --program build/bin/quillvault
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import program_help
from options import parse_options

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))

# The files of the folder the shells complete in: "todo:later.txt" holds ":",
# where readline splits words.
FILES = {"note.txt", "notes.md", "todo:later.txt", "sub"}
# --server before the command: a plain name, and a URL with ":" in either form.
SERVERS = ("--server localhost", "--server https://host:8443", "--server=https://host:8443")
# The options whose value is a file name.
FILE_OPTIONS = {("create", "--file"), ("view", "--output"), ("create", "--password-file"),
                ("view", "--password-file"), ("report", "--password-file")}


def table(program):
    """(partial command line, candidates) rows, completed at the line's end:
    a set of candidates, or a list where their order counts. The commands,
    their options and the allowed values come from the program's help pages;
    the rows say what each kind of word offers."""
    commands = program_help.commands(program)
    every = set(commands) | {"help"}
    rows = [
        # The program itself: commands, and its options before a command.
        ("quillvault ", every),
        ("quillvault c", {name for name in every if name.startswith("c")}),
        ("quillvault -", set().union(*(o.forms for o in program_help.help_options(
            program_help.run_help(program))[0].values()))),
        ("quillvault help ", set(commands)),
        ("quillvault --server ", set()),
        ("quillvault --server https://host:", set()),
    ]
    for server in SERVERS:
        rows.append((f"quillvault {server} ", every))
        rows.append((f"quillvault {server} v", {name for name in every if name.startswith("v")}))
    for command in commands:
        options = program_help.command_options(program, command).values()
        # Every option of each command, --server and help among them, also
        # after --server and its value.
        rows.append((f"quillvault {command} -", set().union(*(o.forms for o in options))))
        rows += [(f"quillvault {server} {command} --", {o.long for o in options})
                 for server in SERVERS]
        # The command's own options after --server and its value.
        rows += [(f"quillvault {command} --server https://host:8443 {option} ", FILES)
                 for (owner, option) in sorted(FILE_OPTIONS) if owner == command]
        if program_help.reads_reference_from_stdin(program, command):
            # "-" for the note reference: the options and their values follow it.
            rows.append((f"quillvault {command} - -", set().union(*(o.forms for o in options))))
            rows += [(f"quillvault {command} - {option} ", FILES)
                     for (owner, option) in sorted(FILE_OPTIONS) if owner == command]
        for option in options:
            if option.value is None:
                continue
            for form in option.forms:
                if option.allowed_values:
                    # Every value the help names, in its order, after either
                    # form and attached to the long one.
                    rows.append((f"quillvault {command} {form} ", option.allowed_values))
                    if form == option.long:
                        rows.append((f"quillvault {command} {form}=", option.allowed_values))
                elif (command, option.long) in FILE_OPTIONS:
                    rows.append((f"quillvault {command} {form} ", FILES))
                else:
                    # Nothing after an option that takes a free text.
                    rows.append((f"quillvault {command} {form} ", set()))
    rows += [
        # Prefixes, the attached long form, and file names where a file is meant.
        ("quillvault create --max", {"--max-views"}),
        ("quillvault create -t p", {"plaintext"}),
        ("quillvault create -o j", {"json"}),
        ("quillvault create -f note", {"note.txt", "notes.md"}),
        ("quillvault create --file=notes", {"notes.md"}),
        ("quillvault view abc --output ", FILES),
        ("quillvault view -o n", {"note.txt", "notes.md"}),
        # ":" in the word being completed and before it.
        ("quillvault create --file todo:l", {"todo:later.txt"}),
        ("quillvault --server https://host:8443 create -f todo:l", {"todo:later.txt"}),
        ("quillvault view https://host:8443/view/abc -o ", FILES),
    ]
    return rows


def normalise(candidates, line):
    """Directory candidates without their trailing "/", and the "--opt=" that
    fish repeats before the value of an attached long option, in the order
    given."""
    last = line.split(" ")[-1]
    prefix = last[: last.index("=") + 1] if last.startswith("--") and "=" in last else ""
    result = []
    for candidate in candidates:
        if prefix and candidate.startswith(prefix):
            candidate = candidate[len(prefix):]
        result.append(candidate.rstrip("/"))
    return result


def readline_words(line):
    """COMP_WORDS as readline splits the line: at blanks, and with "=" and ":"
    (in COMP_WORDBREAKS) as words of their own."""
    words = []
    for word in line.split(" "):
        words += [part for part in re.split(r"([=:])", word) if part != ""] or [""]
    if line.endswith(" ") and words[-1] != "":
        words.append("")
    if re.search(r"[=:]$", line):
        words.append("")
    return words


class CompletionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        for name in FILES - {"sub"}:
            open(os.path.join(cls.folder, name), "w").close()
        os.mkdir(os.path.join(cls.folder, "sub"))
        # The shells' own files (fish's configuration, zsh's completion dump)
        # go to a home of their own, away from the names that are completed.
        cls.home = tempfile.mkdtemp()
        cls.directory = os.path.abspath(ARGS.completions_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)
        shutil.rmtree(cls.home)

    def run_shell(self, args):
        completed = subprocess.run(args, cwd=self.folder, capture_output=True, text=True,
                                   timeout=60, env={**os.environ, "HOME": self.home})
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return completed

    def bash(self, line):
        """The candidates as readline shows them: sorted, unless the function
        turned that off (compopt -o nosort), each completing readline's last
        word, which may be only the part of the line's last word after a ":"
        or "="."""
        words = readline_words(line)
        script = r"""
            source /usr/share/bash-completion/bash_completion
            source "$1"
            shift
            # Outside of a completion compopt cannot work: what it is asked is
            # noted instead.
            sorted=1
            compopt() {
                while (($# > 1)); do
                    case $1:$2 in
                        -o:nosort) sorted=0 ;;
                        +o:nosort) sorted=1 ;;
                    esac
                    shift
                done
            }
            COMP_LINE=$1
            COMP_POINT=${#COMP_LINE}
            shift
            COMP_WORDS=("$@")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMPREPLY=()
            _quillvault quillvault "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
            echo "sorted=$sorted"
            printf '%s\n' "${COMPREPLY[@]}"
        """
        completed = self.run_shell(["bash", "--norc", "--noprofile", "-c", script, "bash",
                                    os.path.join(self.directory, "quillvault.bash"), line, *words])
        sorting, *candidates = completed.stdout.splitlines()
        candidates = [entry for entry in candidates if entry]
        if sorting == "sorted=1":
            candidates.sort()
        last = line.split(" ")[-1]
        kept = last[: len(last) - len(words[-1])]
        return [kept + entry for entry in candidates]

    def fish(self, line):
        completed = self.run_shell(
            ["fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
             os.path.join(self.directory, "quillvault.fish"), line])
        return [entry.split("\t")[0] for entry in completed.stdout.splitlines() if entry]

    def zsh(self, line):
        completed = self.run_shell(["zsh", "-f", os.path.join(HERE, "zsh_candidates.zsh"),
                                    self.directory, line,
                                    os.path.join(self.home, ".zcompdump")])
        return [entry for entry in completed.stdout.splitlines() if entry]

    def check_table(self, shell):
        for line, expected in table(ARGS.program):
            with self.subTest(shell=shell.__name__, line=line):
                candidates = normalise(shell(line), line)
                if isinstance(expected, list):
                    self.assertEqual(candidates, expected)
                else:
                    self.assertEqual(set(candidates), expected)

    def test_bash(self):
        self.check_table(self.bash)

    def test_fish(self):
        self.check_table(self.fish)

    def test_zsh(self):
        self.check_table(self.zsh)

    def test_zsh_compinit_loads_the_function_without_error(self):
        completed = self.run_shell(
            ["zsh", "-f", "-c",
             'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[quillvault]',
             "zsh", self.directory])
        self.assertEqual(completed.stderr, "")
        self.assertEqual(completed.stdout.strip(), "_quillvault")

    def test_bash_and_fish_files_load_without_error(self):
        bash = self.run_shell(["bash", "--norc", "--noprofile", "-c",
                               'source /usr/share/bash-completion/bash_completion; source "$1"; '
                               'complete -p quillvault', "bash",
                               os.path.join(self.directory, "quillvault.bash")])
        self.assertEqual(bash.stderr, "")
        self.assertIn("-F _quillvault", bash.stdout)
        fish = self.run_shell(["fish", "--no-config", "-c", "source $argv[1]",
                               os.path.join(self.directory, "quillvault.fish")])
        self.assertEqual(fish.stderr, "")


if __name__ == "__main__":
    ARGS = parse_options("--completions-dir", "--program")
    unittest.main()
