#!/usr/bin/env python3
"""Checks that the release program carries the distribution's hardening set.

checksec reports full RELRO, a stack canary, NX, PIE and fortified functions;
the dynamic section asks for immediate binding; the program's own code starts
its functions with the processor's control-flow protection (an indirect-branch
landing pad on amd64; on arm64 a branch target or the signing of the return
address, which also is one); and every compilation of the program's sources
used the hardening flags, stack clash protection among them, which leaves no
trace in a program whose functions have small frames.

    hardening_test.py --program build/bin/quillvault --compile-commands build/compile_commands.json \
        --architecture amd64 --objdump objdump
"""

import json
import os
import re
import subprocess
import unittest

from options import parse_options

ARGS = None

# Per architecture: the compiler's control-flow protection flag, and the
# instructions that may start a function compiled with it.
CONTROL_FLOW = {
    "amd64": ("-fcf-protection", ("endbr64",)),
    "arm64": ("-mbranch-protection=standard", ("paciasp", "bti")),
}


def output_of(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


class HardeningTest(unittest.TestCase):
    def test_checksec_reports_relro_canary_nx_pie_and_fortify(self):
        report = json.loads(output_of("checksec", f"--file={ARGS.program}", "--format=json"))
        properties = next(iter(report.values()))
        expected = {"relro": "full", "canary": "yes", "nx": "yes", "pie": "yes",
                    "fortify_source": "yes"}
        for name, value in expected.items():
            with self.subTest(property=name):
                self.assertEqual(properties[name], value)

    def test_dynamic_section_asks_for_immediate_binding(self):
        dynamic = output_of("readelf", "--dynamic", "--wide", ARGS.program)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+.*\bBIND_NOW\b")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+.*\bNOW\b")

    def test_stack_is_not_executable(self):
        segments = output_of("readelf", "--program-headers", "--wide", ARGS.program)
        stack = re.search(r"^\s*GNU_STACK\s.*$", segments, flags=re.M)
        self.assertIsNotNone(stack)
        self.assertEqual(stack.group(0).split()[-2], "RW")

    def test_main_starts_with_a_landing_pad(self):
        # The property note cannot say so: Debian's C start files lack the
        # marking, so the linker drops it for the whole program.
        code = output_of(ARGS.objdump, "--disassemble=main", "--no-show-raw-insn", ARGS.program)
        first = code.split("<main>:", 1)[1].strip().splitlines()[0].split()
        self.assertIn(first[1], CONTROL_FLOW[ARGS.architecture][1])

    def test_program_sources_were_compiled_with_the_hardening_flags(self):
        with open(ARGS.compile_commands, encoding="utf-8") as source:
            commands = json.load(source)
        # Everything but the tests, benchmarks and fuzzers goes into the program.
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        program_sources = [entry for entry in commands
                           if os.path.relpath(entry["file"], root).split(os.sep)[0]
                           not in ("tests", "bench", "fuzz")]
        self.assertTrue(program_sources)
        for entry in program_sources:
            with self.subTest(file=entry["file"]):
                words = entry.get("command", " ".join(entry.get("arguments", []))).split()
                for flag in ["-fstack-clash-protection", "-fstack-protector-strong",
                             CONTROL_FLOW[ARGS.architecture][0], "-D_FORTIFY_SOURCE=2"]:
                    self.assertIn(flag, words)
                self.assertTrue({"-fPIE", "-fPIC"} & set(words))


if __name__ == "__main__":
    ARGS = parse_options("--program", "--compile-commands", "--architecture", "--objdump")
    unittest.main()
