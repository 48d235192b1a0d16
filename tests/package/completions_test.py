#!/usr/bin/env python3
"""Drives the completion files of bash, zsh and fish in the real shells with
one table of partial command lines and the candidates each must offer.

bash: through bash-completion, with COMP_WORDS/COMP_CWORD set as readline
would set them, calling the completion function and reading COMPREPLY.
fish: `complete -C`. zsh: an interactive zsh on a pseudo-terminal
(zsh_candidates.zsh) that records what the completion system adds.

    completions_test.py --completions-dir completions
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from options import parse_options

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))

COMMANDS = {"create", "view", "report", "delete", "contact", "help"}
EVERYWHERE = {"--server", "-h", "--help"}
FILES = {"note.txt", "notes.md", "sub"}

# (partial command line, candidates). The line is completed at its end.
TABLE = [
    # The program itself: commands, and its options before a command.
    ("quillvault ", COMMANDS),
    ("quillvault c", {"create", "contact"}),
    ("quillvault -", {"--server", "-h", "--help", "-V", "--version"}),
    ("quillvault --server localhost ", COMMANDS),
    ("quillvault --server localhost v", {"view"}),
    ("quillvault help ", COMMANDS - {"help"}),
    # Every option of each command, --server among them.
    ("quillvault create -", EVERYWHERE | {"-f", "--file", "-t", "--content-type", "-e",
                                          "--expires", "-m", "--max-views", "-p", "--password",
                                          "-o", "--output"}),
    ("quillvault view -", EVERYWHERE | {"-p", "--password", "-o", "--output"}),
    ("quillvault report -", EVERYWHERE | {"-r", "--reason", "-d", "--description", "-e",
                                          "--email", "-p", "--password"}),
    ("quillvault delete -", EVERYWHERE | {"-t", "--token"}),
    ("quillvault contact -", EVERYWHERE | {"-n", "--name", "-e", "--email", "-s", "--subject",
                                           "-m", "--message"}),
    ("quillvault --server localhost delete --", {"--server", "--help", "--token"}),
    ("quillvault create --max", {"--max-views"}),
    # The fixed values of create.
    ("quillvault create --content-type ", {"markdown", "plaintext"}),
    ("quillvault create -t p", {"plaintext"}),
    ("quillvault create --expires ", {"0", "1", "3", "7", "30"}),
    ("quillvault create -e ", {"0", "1", "3", "7", "30"}),
    ("quillvault create --max-views ", {"0", "1", "3", "5"}),
    ("quillvault create -m ", {"0", "1", "3", "5"}),
    ("quillvault create --output ", {"text", "json"}),
    ("quillvault create -o j", {"json"}),
    ("quillvault create --expires=", {"0", "1", "3", "7", "30"}),
    # File names where a file is meant.
    ("quillvault create --file ", FILES),
    ("quillvault create -f note", {"note.txt", "notes.md"}),
    ("quillvault create --file=notes", {"notes.md"}),
    ("quillvault view abc --output ", FILES),
    ("quillvault view -o n", {"note.txt", "notes.md"}),
    # Nothing after an option that takes a free text.
    ("quillvault --server ", set()),
    ("quillvault create --server ", set()),
    ("quillvault create --password ", set()),
    ("quillvault view -p ", set()),
    ("quillvault report --reason ", set()),
    ("quillvault report -d ", set()),
    ("quillvault report --email ", set()),
    ("quillvault delete --token ", set()),
    ("quillvault contact --name ", set()),
    ("quillvault contact -e ", set()),
    ("quillvault contact --subject ", set()),
    ("quillvault contact -m ", set()),
    # The values of other commands' options are not create's fixed sets.
    ("quillvault report -e ", set()),
    ("quillvault delete -t ", set()),
    ("quillvault view -o ", FILES),
]


def normalise(candidates, line):
    """Directory candidates without their trailing "/", and the "--opt=" that
    fish repeats before the value of an attached long option."""
    last = line.split(" ")[-1]
    prefix = last[: last.index("=") + 1] if last.startswith("--") and "=" in last else ""
    result = set()
    for candidate in candidates:
        if prefix and candidate.startswith(prefix):
            candidate = candidate[len(prefix):]
        result.add(candidate.rstrip("/"))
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
        # zsh keeps its completion dump beside them, as a hidden file that
        # file-name completion does not offer.
        cls.directory = os.path.abspath(ARGS.completions_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def run_shell(self, args):
        completed = subprocess.run(args, cwd=self.folder, capture_output=True, text=True,
                                   timeout=60, env={**os.environ, "HOME": self.folder})
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return completed

    def bash(self, line):
        words = readline_words(line)
        script = r"""
            source /usr/share/bash-completion/bash_completion
            source "$1"
            shift
            COMP_LINE=$1
            COMP_POINT=${#COMP_LINE}
            shift
            COMP_WORDS=("$@")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMPREPLY=()
            _quillvault quillvault "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
            printf '%s\n' "${COMPREPLY[@]}"
        """
        completed = self.run_shell(["bash", "--norc", "--noprofile", "-c", script, "bash",
                                    os.path.join(self.directory, "quillvault.bash"), line, *words])
        return {entry for entry in completed.stdout.splitlines() if entry}

    def fish(self, line):
        completed = self.run_shell(
            ["fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
             os.path.join(self.directory, "quillvault.fish"), line])
        return {entry.split("\t")[0] for entry in completed.stdout.splitlines() if entry}

    def zsh(self, line):
        completed = self.run_shell(["zsh", "-f", os.path.join(HERE, "zsh_candidates.zsh"),
                                    self.directory, line,
                                    os.path.join(self.folder, ".zcompdump")])
        return {entry for entry in completed.stdout.splitlines() if entry}

    def check_table(self, shell):
        for line, expected in TABLE:
            with self.subTest(shell=shell.__name__, line=line):
                self.assertEqual(normalise(shell(line), line), expected)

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
    ARGS = parse_options("--completions-dir")
    unittest.main()
