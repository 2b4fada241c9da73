#!/usr/bin/env python3
"""The summary's reading of the programs' row lines and its table of a kept run."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary  # noqa: E402

# The lines bench/common/rows_test.cpp expects RowLine to print.
KAVEL = "bench-row\tkavel_bench\tCopyToVFS 1 GiB\tMiB/s\t400\tcp\t500\t0.8\t>=0.8\tyes"
WATCH = "bench-row\tmovrit_watch_bench\tp99 creation to callback\tms\t12.5\t-\t-\t12.5\t<=10\tno"
UNJUDGED = "bench-row\tskrivo_local_bench\tarchive size\tMiB\tnan\tzip\t3\tnan\t-\t-"


class ParseRows(unittest.TestCase):
    def test_fields_of_each_kind_of_row(self):
        rows = summary.parse_rows("\n".join([KAVEL, WATCH, UNJUDGED]))
        self.assertEqual([r.name for r in rows], ["CopyToVFS 1 GiB", "p99 creation to callback", "archive size"])
        kavel, watch, unjudged = rows
        self.assertEqual((kavel.program, kavel.unit, kavel.ours, kavel.peer, kavel.peer_median),
                         ("kavel_bench", "MiB/s", 400.0, "cp", 500.0))
        self.assertEqual((kavel.figure, kavel.target, kavel.met), (0.8, ">=0.8", "yes"))
        self.assertEqual((watch.peer, watch.target, watch.met), ("", "<=10", "no"))
        self.assertTrue(math.isnan(watch.peer_median))
        self.assertTrue(math.isnan(unjudged.ours) and math.isnan(unjudged.figure))
        self.assertEqual((unjudged.target, unjudged.met), ("", ""))

    def test_other_and_malformed_lines_are_skipped(self):
        cases = [
            "CopyToVFS 1 GiB   ours 400/410/390 MiB/s   cp 500/500/500 MiB/s",
            KAVEL.replace("\t", " "),               # not tab-separated
            KAVEL + "\textra",                       # a field too many
            KAVEL.rsplit("\t", 1)[0],                # a field too few
            KAVEL.replace("\tyes", "\tmaybe"),       # not a verdict
            "x" + KAVEL,                             # not at the line's start
            "",
        ]
        for text in cases:
            with self.subTest(text=text):
                self.assertEqual(summary.parse_rows(text), [])
        # Rows among a program's other output, with CRLF endings, are all found.
        noisy = "\r\n".join(["---", KAVEL, "Benchmark  Time  CPU", WATCH, "done"])
        self.assertEqual(len(summary.parse_rows(noisy)), 2)


class Table(unittest.TestCase):
    def kept_run(self, programs):
        folder = tempfile.TemporaryDirectory()
        for name, status, output in programs:
            with open(os.path.join(folder.name, name + ".log"), "w") as f:
                f.write(output)
            if status is not None:
                with open(os.path.join(folder.name, name + ".status"), "w") as f:
                    f.write(f"{status} 1.5\n")
        return folder

    def test_every_row_and_every_failed_program_is_in_the_table(self):
        folder = self.kept_run([
            ("kavel_bench", 0, "working directory /tmp/x\n" + KAVEL + "\n"),
            ("movrit_watch_bench", 0, WATCH + "\n"),
            ("crashed_bench", 139, KAVEL.replace("kavel_bench", "crashed_bench") + "\n"),
            ("silent_bench", 0, "nothing measured\n"),
            ("slow_bench", -1, ""),
            ("piped_bench", -13, ""),  # ended by SIGPIPE, which prints nothing
            ("unfinished_bench", None, ""),  # no status file: it never finished
        ])
        with folder:
            text = summary.table(summary.load(folder.name))
        lines = text.splitlines()
        self.assertIn("| kavel_bench | CopyToVFS 1 GiB | 400 MiB/s | cp 500 MiB/s | 0.80x | >=0.8 | yes |", lines)
        self.assertIn("| movrit_watch_bench | p99 creation to callback | 12.5 ms |  | 12.5 | <=10 | no |", lines)
        # A program's rows are kept even when it then failed; the failure is its own line.
        self.assertIn("| crashed_bench | CopyToVFS 1 GiB | 400 MiB/s | cp 500 MiB/s | 0.80x | >=0.8 | yes |", lines)
        self.assertIn("| crashed_bench | FAILED (exit status 139) | | | | | no |", lines)
        self.assertIn("| silent_bench | FAILED (no rows) | | | | | no |", lines)
        self.assertIn("| slow_bench | FAILED (timed out) | | | | | no |", lines)
        self.assertIn("| piped_bench | FAILED (killed by SIGPIPE) | | | | | no |", lines)
        self.assertIn("| unfinished_bench | FAILED (exit status 1) | | | | | no |", lines)
        # Three rows met their targets; one missed; five programs failed.
        self.assertEqual(lines[-1], "2 of 8 targets met")

    def test_table_command_prints_a_kept_run(self):
        folder = self.kept_run([("kavel_bench", 0, KAVEL + "\n")])
        with folder:
            out = subprocess.run([sys.executable, summary.__file__, "table", folder.name], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn("| kavel_bench | CopyToVFS 1 GiB |", out)
        self.assertTrue(out.rstrip().endswith("1 of 1 targets met"))


class Discover(unittest.TestCase):
    def test_programs_of_every_folder_and_their_scripts(self):
        with tempfile.TemporaryDirectory() as build:
            def program(folder, name, mode=0o755):
                os.makedirs(os.path.join(build, "bench", folder), exist_ok=True)
                path = os.path.join(build, "bench", folder, name)
                with open(path, "w") as f:
                    f.write("")
                os.chmod(path, mode)
                return path
            kavel = program("kavel", "kavel_bench")
            program("kavel", "cmake_install.cmake", 0o644)
            program("common", "bench_rows_test")
            program("movrit_server", "movrit_server_bench")  # has bench/movrit_server/run.sh
            found = dict(summary.discover(build))
        self.assertEqual(sorted(found), ["kavel_bench", "movrit_server_bench"])
        self.assertEqual(found["kavel_bench"], [kavel])
        self.assertEqual(found["movrit_server_bench"][0], "bash")
        self.assertTrue(found["movrit_server_bench"][1].endswith("bench/movrit_server/run.sh"))


if __name__ == "__main__":
    unittest.main()
