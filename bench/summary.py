#!/usr/bin/env python3
"""One table of every benchmark row: its figure, its target and whether it is met.

  summary.py run [--build build] [--out DIR] [--only TEXT] [--timeout S] [--full]
      runs every benchmark program built under BUILD/bench (a folder's run.sh when it has one,
      since that installs the load generator or the peer), at small sizes unless --full, keeps
      each program's output in DIR and prints the table.
  summary.py table DIR
      prints the table of a run kept in DIR again.

Each program prints its rows as "bench-row" lines (bench/common/rows.h); a program that ends
with another status than 0, or prints no row, shows as a failed line in the table, with how it
ended (its exit status, or the signal that ended it).
"""

import argparse
import math
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

ROW_TAG = "bench-row"


@dataclass
class Row:
    program: str
    name: str
    unit: str
    ours: float
    peer: str  # "" without a peer
    peer_median: float
    figure: float
    target: str  # "" without a target
    met: str  # "yes", "no" or "" without a target


@dataclass
class Program:
    name: str
    status: int  # the exit status; -1 for one ended by the timeout, -N for one ended by signal N
    seconds: float
    rows: list


def _number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def parse_rows(text):
    """The rows in a program's output; other lines, and malformed row lines, are skipped."""
    rows = []
    for line in text.splitlines():
        fields = line.rstrip("\r").split("\t")
        if fields[0] != ROW_TAG or len(fields) != 10:
            continue
        _, program, name, unit, ours, peer, peer_median, figure, target, met = fields
        if met not in ("yes", "no", "-"):
            continue
        rows.append(
            Row(
                program=program,
                name=name,
                unit="" if unit == "-" else unit,
                ours=_number(ours),
                peer="" if peer == "-" else peer,
                peer_median=_number(peer_median),
                figure=_number(figure),
                target="" if target == "-" else target,
                met="" if met == "-" else met,
            )
        )
    return rows


def _fmt(v):
    if math.isnan(v):
        return "nan"
    return f"{v:.0f}" if abs(v) >= 1000 else f"{v:.3g}"


def table(programs):
    """The Markdown table of the programs' rows, then a line counting targets met."""
    lines = [
        "| program | row | ours (median) | peer (median) | figure | target | met |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    judged = met = 0
    for p in programs:
        failed = p.status != 0 or not p.rows
        for r in p.rows:
            peer = f"{r.peer} {_fmt(r.peer_median)} {r.unit}".strip() if r.peer else ""
            figure = f"{r.figure:.2f}x" if r.peer else _fmt(r.figure)
            lines.append(
                f"| {p.name} | {r.name} | {_fmt(r.ours)} {r.unit} | {peer} | {figure} | "
                f"{r.target or ''} | {r.met} |"
            )
            if r.target:
                judged += 1
                met += r.met == "yes"
        if failed:
            why = _why_failed(p.status)
            lines.append(f"| {p.name} | FAILED ({why}) | | | | | no |")
            judged += 1
    lines.append("")
    lines.append(f"{met} of {judged} targets met")
    return "\n".join(lines)


def _why_failed(status):
    """How a failed program ended: its time limit, a signal (negative, as Popen tells it), its exit status."""
    if status == -1:
        return "timed out"
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}" if status else "no rows"


def discover(build):
    """(name, command) of every benchmark program under build/bench, in order."""
    root = os.path.join(build, "bench")
    source = os.path.dirname(os.path.abspath(__file__))
    found = []
    for folder in sorted(os.listdir(root)) if os.path.isdir(root) else []:
        here = os.path.join(root, folder)
        if not os.path.isdir(here):
            continue
        for name in sorted(os.listdir(here)):
            path = os.path.join(here, name)
            # The row arithmetic's test is built beside the benchmarks.
            if name.endswith("_test") or not (os.path.isfile(path) and os.access(path, os.X_OK)):
                continue
            script = os.path.join(source, folder, "run.sh")
            found.append((name, ["bash", script] if os.path.exists(script) else [path]))
    return found


def load(out):
    """The programs of a run kept in out."""
    programs = []
    for log in sorted(f for f in os.listdir(out) if f.endswith(".log")):
        name = log[: -len(".log")]
        with open(os.path.join(out, log), errors="replace") as f:
            rows = parse_rows(f.read())
        status, seconds = 1, 0.0
        try:
            with open(os.path.join(out, name + ".status")) as f:
                status_text, seconds_text = f.read().split()
                status, seconds = int(status_text), float(seconds_text)
        except (OSError, ValueError):
            pass
        programs.append(Program(name, status, seconds, rows))
    return programs


def _load_average():
    try:
        return os.getloadavg()[0]
    except OSError:
        return math.nan


def _run_one(command, log, env, timeout):
    """The program's exit status, or -1 when it outlived timeout (its process group is ended)."""
    child = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                             start_new_session=True)
    try:
        return child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, None)):
            try:
                os.killpg(child.pid, sig)
                child.wait(timeout=wait)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        return -1


def run(args):
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "bench-summary"))
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, BUILD=build)
    if not args.full:
        env["MOVRIT_BENCH_QUICK"] = "1"
    found = [(n, c) for n, c in discover(build) if not args.only or args.only in n]
    if not found:
        print(f"no benchmark programs under {build}/bench (make bench builds them)", file=sys.stderr)
        return 1
    loads = [_load_average()]
    start = time.monotonic()
    for name, command in found:
        print(f"== {name}", flush=True)
        t0 = time.monotonic()
        with open(os.path.join(out, name + ".log"), "w") as log:
            status = _run_one(command, log, env, args.timeout)
        with open(os.path.join(out, name + ".status"), "w") as f:
            f.write(f"{status} {time.monotonic() - t0:.1f}\n")
        loads.append(_load_average())
    programs = load(out)
    print()
    print(f"{len(programs)} programs in {time.monotonic() - start:.0f} s, "
          f"{'full' if args.full else 'small'} sizes, {os.cpu_count()} cores, "
          f"load average (1 min) {min(loads):.1f} to {max(loads):.1f}; outputs in {out}")
    print()
    print(table(programs), flush=True)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--build", default="build")
    r.add_argument("--out")
    r.add_argument("--only", help="run only the programs whose name holds this text")
    r.add_argument("--timeout", type=float, default=300, help="seconds for one program")
    r.add_argument("--full", action="store_true", help="the full sizes instead of the small ones")
    t = sub.add_parser("table")
    t.add_argument("dir")
    args = parser.parse_args(argv)
    if args.command == "run":
        return run(args)
    print(table(load(args.dir)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
