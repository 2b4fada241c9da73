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
# With each side's and the pairs' spread and the size (the line RowLine prints now).
SPREAD = "\t".join(["bench-row", "sftp_client_bench", "upload small files", "MiB/s", "20", "OpenSSH", "10", "2",
                    ">=1", "yes", "18", "22", "9", "12", "1.5", "2.3", "10000 files of 4 KiB"])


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

    def test_spreads_and_size(self):
        (r,) = summary.parse_rows(SPREAD)
        self.assertEqual((r.ours_min, r.ours, r.ours_max), (18.0, 20.0, 22.0))
        self.assertEqual((r.peer_min, r.peer_median, r.peer_max), (9.0, 10.0, 12.0))
        self.assertEqual((r.figure_min, r.figure, r.figure_max), (1.5, 2.0, 2.3))
        self.assertEqual(r.size, "10000 files of 4 KiB")
        # A line of ten fields has neither: its spreads are unknown, its size empty.
        (old,) = summary.parse_rows(KAVEL)
        self.assertTrue(math.isnan(old.ours_min) and math.isnan(old.figure_max))
        self.assertEqual(old.size, "")
        # "-" is an unnamed size.
        (unnamed,) = summary.parse_rows(SPREAD.rsplit("\t", 1)[0] + "\t-")
        self.assertEqual(unnamed.size, "")

    def test_other_and_malformed_lines_are_skipped(self):
        cases = [
            "CopyToVFS 1 GiB   ours 400/410/390 MiB/s   cp 500/500/500 MiB/s",
            KAVEL.replace("\t", " "),               # not tab-separated
            KAVEL + "\textra",                       # a field too many
            SPREAD + "\textra",
            SPREAD.rsplit("\t", 1)[0],               # the size missing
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


def kept_run(programs, sizes=None, folder=None):
    """A run kept as summary.py run keeps it: (name, status or None, output[, status line's loads])."""
    folder = folder or tempfile.TemporaryDirectory()
    for name, status, output, *loads in programs:
        with open(os.path.join(folder.name, name + ".log"), "w") as f:
            f.write(output)
        if status is not None:
            with open(os.path.join(folder.name, name + ".status"), "w") as f:
                f.write(f"{status} 1.5{''.join(' ' + str(v) for v in loads)}\n")
    if sizes:
        with open(os.path.join(folder.name, "sizes"), "w") as f:
            f.write(sizes + "\n")
    return folder


class Table(unittest.TestCase):
    def kept_run(self, programs):
        return kept_run(programs)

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
        self.assertIn("| kavel_bench | CopyToVFS 1 GiB |  | 400 MiB/s | cp 500 MiB/s | 0.80x | >=0.8 | yes |", lines)
        self.assertIn("| movrit_watch_bench | p99 creation to callback |  | 12.5 ms |  | 12.5 | <=10 | no |", lines)
        # A program's rows are kept even when it then failed; the failure is its own line.
        self.assertIn("| crashed_bench | CopyToVFS 1 GiB |  | 400 MiB/s | cp 500 MiB/s | 0.80x | >=0.8 | yes |", lines)
        self.assertIn("| crashed_bench | FAILED (exit status 139) | | | | | | no |", lines)
        self.assertIn("| silent_bench | FAILED (no rows) | | | | | | no |", lines)
        self.assertIn("| slow_bench | FAILED (timed out) | | | | | | no |", lines)
        self.assertIn("| piped_bench | FAILED (killed by SIGPIPE) | | | | | | no |", lines)
        self.assertIn("| unfinished_bench | FAILED (exit status 1) | | | | | | no |", lines)
        # Three rows met their targets; one missed; five programs failed.
        self.assertEqual(lines[-1], "2 of 8 targets met")

    def test_table_command_prints_a_kept_run(self):
        folder = self.kept_run([("kavel_bench", 0, KAVEL + "\n")])
        with folder:
            out = subprocess.run([sys.executable, summary.__file__, "table", folder.name], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn("| kavel_bench | CopyToVFS 1 GiB |", out)
        self.assertTrue(out.rstrip().endswith("1 of 1 targets met"))


    def test_each_row_says_its_size(self):
        folder = self.kept_run([("sftp_client_bench", 0, SPREAD + "\n")])
        with folder:
            lines = summary.table(summary.load(folder.name)).splitlines()
        self.assertIn("| sftp_client_bench | upload small files | 10000 files of 4 KiB | 20 MiB/s | OpenSSH 10 MiB/s | "
                      "2.00x | >=1 | yes |", lines)


def row(program, name, figure, peer="peer", target="", met="-", size="-", spread=("nan",) * 6, ours=None):
    ours = figure if ours is None else ours
    return "\t".join(["bench-row", program, name, "ms", str(ours), peer or "-", "1" if peer else "-", str(figure),
                      target or "-", met, *spread, size])


class Results(unittest.TestCase):
    """Runs kept in a results file, and the table of quick beside full sizes made from it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.results = os.path.join(self.dir.name, "results.json")

    def tearDown(self):
        self.dir.cleanup()

    def keep(self, programs, sizes):
        with kept_run(programs, sizes) as folder:
            return summary.keep(folder, self.results)

    def test_status_lines_carry_the_load_and_old_ones_still_read(self):
        with kept_run([("a_bench", 0, KAVEL + "\n", 8.5, 34.25), ("b_bench", 0, KAVEL + "\n")]) as folder:
            a, b = summary.load(folder)
        self.assertEqual((a.status, a.seconds, a.load_start, a.load_end), (0, 1.5, 8.5, 34.25))
        self.assertTrue(math.isnan(b.load_start) and math.isnan(b.load_end))
        self.assertTrue(a.date.endswith(" UTC"))

    def test_a_kept_run_replaces_only_its_own_programs(self):
        self.assertEqual(self.keep([("a_bench", 0, row("a_bench", "r", 1) + "\n"),
                                    ("b_bench", 0, row("b_bench", "r", 2) + "\n")], "full"), ("full", 2))
        self.keep([("b_bench", 0, row("b_bench", "r", 3) + "\n", 1, 2)], "full")
        self.assertEqual(self.keep([("a_bench", 0, row("a_bench", "r", 9) + "\n")], "quick"), ("quick", 1))
        runs = summary.read_results(self.results)
        self.assertEqual([(p.name, p.rows[0].figure) for p in runs["full"]], [("a_bench", 1.0), ("b_bench", 3.0)])
        self.assertEqual([(p.name, p.rows[0].figure) for p in runs["quick"]], [("a_bench", 9.0)])
        # Unknown figures go through the file and come back unknown.
        self.assertTrue(math.isnan(runs["full"][0].rows[0].ours_min))
        self.assertEqual((runs["full"][1].load_start, runs["full"][1].load_end), (1, 2))

    def test_every_row_at_both_sizes(self):
        quick = [
            ("sftp_client_bench", 0, row("sftp_client_bench", "upload small files", 4.0, size="200 files") + "\n" +
             row("sftp_client_bench", "upload 1 large file", 1.0, size="32 MiB file") + "\n"),
            ("movrit_jobs_rest_bench", 0, row("movrit_jobs_rest_bench", "p99", 61.9, peer="", target="<=50",
                                              met="no", size="wrk for 1 s") + "\n"),
            ("only_quick_bench", 0, row("only_quick_bench", "r", 1.0, target="<=2", met="yes") + "\n"),
            ("broken_bench", 0, row("broken_bench", "r", 1.0) + "\n"),
        ]
        full = [
            ("sftp_client_bench", 0,
             row("sftp_client_bench", "upload small files", 2.0, size="10000 files",
                 spread=("18", "22", "9", "12", "1.5", "2.3"), ours=20) + "\n" +
             row("sftp_client_bench", "upload 1 large file", 1.1, size="1024 MiB file") + "\n", 8, 34),
            ("movrit_jobs_rest_bench", 0, row("movrit_jobs_rest_bench", "p99", 30, peer="", target="<=50", met="yes",
                                              size="wrk for 10 s", spread=("24", "38", "-", "-", "24", "38"),
                                              ours=30) + "\n" +
             row("movrit_jobs_rest_bench", "new row", 5, peer="", size="wrk for 10 s") + "\n", 12, 9),
            ("broken_bench", -1, ""),
        ]
        self.keep(quick, "quick")
        self.keep(full, "full")
        runs = summary.read_results(self.results)
        lines = summary.compared(runs["quick"], runs["full"]).splitlines()
        self.assertIn("| sftp_client_bench | upload small files |  | 200 files | 4.00x | 10000 files | 18/20/22 ms | "
                      "peer 9/1/12 ms | 1.50/2.00/2.30x | 8-34 | -50% (moved) |  |", lines)
        self.assertIn("| sftp_client_bench | upload 1 large file |  | 32 MiB file | 1.00x | 1024 MiB file | 1.1 ms | "
                      "peer 1 ms | 1.10x | 8-34 | +10% |  |", lines)
        # Without a peer the figure is our own median, with its unit, and the verdict is full size's.
        self.assertIn("| movrit_jobs_rest_bench | p99 | <=50 | wrk for 1 s | 61.9 ms | wrk for 10 s | 24/30/38 ms |  | "
                      "24/30/38 | 9-12 | -52% (moved) | yes |", lines)
        # A row of one size only; a program that failed at full size keeps its quick figure.
        self.assertIn("| movrit_jobs_rest_bench | new row |  |  |  | wrk for 10 s | 5 ms |  | 5 | 9-12 |  |  |", lines)
        self.assertIn("| only_quick_bench | r | <=2 |  | 1.00x |  |  |  |  |  |  | yes |", lines)
        self.assertIn("| broken_bench | r |  |  | 1.00x |  |  |  |  |  |  |  |", lines)
        self.assertIn("| broken_bench | FAILED at full size (timed out) |  |  |  |  |  |  |  |  |  | no |", lines)
        self.assertEqual(lines[-2], "2 of 3 targets met")
        self.assertEqual(lines[-1], '2 rows moved by more than 20% from quick to full size (marked "moved")')

    def test_readme_section_is_written_between_its_markers(self):
        self.keep([("a_bench", 0, row("a_bench", "r", 1) + "\n")], "quick")
        readme = os.path.join(self.dir.name, "README.md")
        doc = f"# Title\n\ntext before\n\n{summary.README_BEGIN}\n\nold table\n\n{summary.README_END}\n\ntext after\n"
        with open(readme, "w") as f:
            f.write(doc)
        command = [sys.executable, summary.__file__, "readme", "--results", self.results, "--write", readme]
        subprocess.run(command, check=True)
        subprocess.run(command, check=True)  # again: the same file
        with open(readme) as f:
            written = f.read()
        self.assertNotIn("old table", written)
        self.assertTrue(written.startswith("# Title\n\ntext before\n\n" + summary.README_BEGIN + "\n\n| program |"))
        self.assertTrue(written.endswith("1 of 1 targets met\n\n" + summary.README_END + "\n\ntext after\n")
                        or written.endswith("0 of 0 targets met\n\n" + summary.README_END + "\n\ntext after\n"))
        self.assertIn("| a_bench | r |  |  | 1.00x |", written)
        # Without the markers the file is left alone and the command says so.
        with open(readme, "w") as f:
            f.write("no markers\n")
        failed = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("markers", failed.stderr)
        with open(readme) as f:
            self.assertEqual(f.read(), "no markers\n")


class Run(unittest.TestCase):
    """summary.py run on a build of stand-in programs that print rows."""

    def test_order_asked_for_loads_and_the_time_limit_of_day(self):
        with tempfile.TemporaryDirectory() as build:
            for name in ("a_bench", "b_bench", "c_bench"):
                os.makedirs(os.path.join(build, "bench", name))
                path = os.path.join(build, "bench", name, name)
                with open(path, "w") as f:
                    f.write(f"#!/bin/sh\necho \"$MOVRIT_BENCH_QUICK\" > \"$0.quick\"\n"
                            f"printf '{row(name, 'r', 1)}\\n'\n")
                os.chmod(path, 0o755)
            out = os.path.join(build, "out")
            results = os.path.join(build, "results.json")
            cmd = [sys.executable, summary.__file__, "run", "--build", build, "--out", out, "--full",
                   "--only", "c_bench", "--only", "a_bench", "--results", results]
            printed = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
            self.assertLess(printed.index("== c_bench"), printed.index("== a_bench"))
            self.assertNotIn("b_bench", printed)
            with open(os.path.join(build, "bench", "c_bench", "c_bench.quick")) as f:
                self.assertEqual(f.read().strip(), "")  # full sizes: not asked for small ones
            c = summary.load(out)[1]
            self.assertEqual((c.name, c.status, len(c.rows)), ("c_bench", 0, 1))
            self.assertFalse(math.isnan(c.load_start) or math.isnan(c.load_end))
            self.assertEqual([p.name for p in summary.read_results(results)["full"]], ["a_bench", "c_bench"])
            # Past the time given no program starts.
            late = subprocess.run(cmd[:-4] + ["--only", "b_bench", "--until", "00:00"], capture_output=True,
                                  text=True).stdout
            self.assertIn("b_bench not started", late)
            self.assertFalse(os.path.exists(os.path.join(out, "b_bench.log")))


    def test_a_cmake_build_gets_the_programs_asked_for_built_first(self):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "bench", "a_bench"))
            path = os.path.join(build, "bench", "a_bench", "a_bench")
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\nprintf '{row('a_bench', 'r', 1)}\\n'\n")
            os.chmod(path, 0o755)
            with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
                f.write("")
            tools = os.path.join(build, "tools")
            os.makedirs(tools)
            asked = os.path.join(build, "cmake.args")
            for status in (0, 1):
                with open(os.path.join(tools, "cmake"), "w") as f:
                    f.write(f"#!/bin/sh\necho \"$@\" > '{asked}'\nexit {status}\n")
                os.chmod(os.path.join(tools, "cmake"), 0o755)
                out = os.path.join(build, f"out{status}")
                done = subprocess.run([sys.executable, summary.__file__, "run", "--build", build, "--out", out],
                                      capture_output=True, text=True,
                                      env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
                with open(asked) as f:
                    self.assertEqual(f.read().split(), ["--build", build, "--target", "a_bench"])
                if status == 0:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(len(summary.load(out)[0].rows), 1)
                else:
                    # A build that fails runs nothing: no figure of an older program.
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("could not be built", done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "a_bench.log")))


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
