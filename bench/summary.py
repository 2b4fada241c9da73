#!/usr/bin/env python3
"""One table of every benchmark row: its figure, its target and whether it is met.

  summary.py run [--build build] [--out DIR] [--only TEXT ...] [--until HH:MM] [--timeout S] [--full]
                 [--results FILE]
      builds the benchmark programs under BUILD/bench (when BUILD is a CMake build folder) and
      runs each (a folder's run.sh when it has one, since that installs the load generator or
      the peer), one at a time, at small sizes unless
      --full, keeps each program's output in DIR with its exit status, its time and the load
      average at its start and end, and prints the table; --results keeps the run in FILE too.
  summary.py table DIR
      prints the table of a run kept in DIR again.
  summary.py keep DIR [--results FILE]
      keeps the run in DIR in the results file (bench/results.json), as its quick or its full run:
      its programs replace those of the same name, the others stay.
  summary.py readme [--results FILE] [--write README.md]
      prints the table of the results file, every row at quick size beside its full-size spreads
      and load, or puts it between the speed table's markers in README.md.

Each program prints its rows as "bench-row" lines (bench/common/rows.h); a program that ends
with another status than 0, or prints no row, shows as a failed line in the table, with how it
ended (its exit status, or the signal that ended it).
"""

import argparse
import json
import math
import os
import signal
import subprocess
import sys
import time
from dataclasses import asdict, dataclass

ROW_TAG = "bench-row"
# The results of the last quick and full runs, from which the README's speed table is made.
RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.json")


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
    ours_min: float = math.nan
    ours_max: float = math.nan
    peer_min: float = math.nan
    peer_max: float = math.nan
    figure_min: float = math.nan  # of the alternating pairs' ratios (of our figures without a peer)
    figure_max: float = math.nan
    size: str = ""  # what the row ran at, as the program names it: "10000 files of 4 KiB"


@dataclass
class Program:
    name: str
    status: int  # the exit status; -1 for one ended by the timeout, -N for one ended by signal N
    seconds: float
    rows: list
    load_start: float = math.nan  # the load average over a minute when it started
    load_end: float = math.nan  # and when it ended
    date: str = ""  # when it ended, "2026-12-24 22:40 UTC"


def _number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def parse_rows(text):
    """The rows in a program's output; other lines, and malformed row lines, are skipped.

    A row line has the ten fields of its medians, then (from programs that print them) the seven
    of the sides' and the pairs' minimum and maximum and the size the row ran at."""
    rows = []
    for line in text.splitlines():
        fields = line.rstrip("\r").split("\t")
        if fields[0] != ROW_TAG or len(fields) not in (10, 17):
            continue
        _, program, name, unit, ours, peer, peer_median, figure, target, met = fields[:10]
        if met not in ("yes", "no", "-"):
            continue
        spread = [_number(v) for v in fields[10:16]] or [math.nan] * 6
        size = fields[16] if len(fields) == 17 and fields[16] != "-" else ""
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
                ours_min=spread[0],
                ours_max=spread[1],
                peer_min=spread[2],
                peer_max=spread[3],
                figure_min=spread[4],
                figure_max=spread[5],
                size=size,
            )
        )
    return rows


def _fmt(v):
    if math.isnan(v):
        return "nan"
    return f"{v:.0f}" if abs(v) >= 1000 else f"{v:.3g}"


def _figure(r):
    """A row's figure: the ratio of the medians with a peer ("0.80x"), our median without."""
    return f"{r.figure:.2f}x" if r.peer else _fmt(r.figure)


def _spread(lo, mid, hi):
    """"min/median/max", or the median alone when the spread is unknown."""
    if math.isnan(lo) or math.isnan(hi):
        return _fmt(mid)
    return f"{_fmt(lo)}/{_fmt(mid)}/{_fmt(hi)}"


def _figure_spread(r):
    if not r.peer:
        return _spread(r.figure_min, r.figure, r.figure_max)
    if math.isnan(r.figure_min) or math.isnan(r.figure_max):
        return f"{r.figure:.2f}x"
    return f"{r.figure_min:.2f}/{r.figure:.2f}/{r.figure_max:.2f}x"


def _load(p):
    if math.isnan(p.load_start) or math.isnan(p.load_end):
        return ""
    lo, hi = sorted((p.load_start, p.load_end))
    return f"{lo:.0f}-{hi:.0f}" if f"{lo:.0f}" != f"{hi:.0f}" else f"{lo:.0f}"


def table(programs):
    """The Markdown table of the programs' rows, then a line counting targets met."""
    lines = [
        "| program | row | size | ours (median) | peer (median) | figure | target | met |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    judged = met = 0
    for p in programs:
        failed = p.status != 0 or not p.rows
        for r in p.rows:
            peer = f"{r.peer} {_fmt(r.peer_median)} {r.unit}".strip() if r.peer else ""
            lines.append(
                f"| {p.name} | {r.name} | {r.size} | {_fmt(r.ours)} {r.unit} | {peer} | {_figure(r)} | "
                f"{r.target or ''} | {r.met} |"
            )
            if r.target:
                judged += 1
                met += r.met == "yes"
        if failed:
            why = _why_failed(p.status)
            lines.append(f"| {p.name} | FAILED ({why}) | | | | | | no |")
            judged += 1
    lines.append("")
    lines.append(f"{met} of {judged} targets met")
    return "\n".join(lines)


# How far a row's figure may move from the quick sizes to the full ones before the table marks it.
MOVED = 0.2


def _moved(quick, full):
    """The change of the figure from quick to full size, as a fraction of the quick one."""
    if not quick or not full or not (quick.figure and math.isfinite(quick.figure) and math.isfinite(full.figure)):
        return math.nan
    return full.figure / quick.figure - 1


def compared(quick, full):
    """The Markdown table of every row at both sizes: the quick run's figure, then the full run's
    spreads with the load it ran under, the change between the two (marked beyond MOVED) and
    whether the target is met at full size (at quick size for a row not run at full size). Then
    lines counting the targets met and the rows that moved."""
    lines = [
        "| program | row | target | quick: size | quick: figure | full: size | full: ours (min/median/max) | "
        "full: peer (min/median/max) | full: figure | full: load | full vs quick | met |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    quick = {p.name: p for p in quick}
    full = {p.name: p for p in full}
    judged = met = 0
    moved = []
    for name in sorted(set(quick) | set(full)):
        q, f = quick.get(name), full.get(name)
        keys = []
        for p in (q, f):
            for r in p.rows if p else []:
                if (r.name, r.peer) not in keys:
                    keys.append((r.name, r.peer))
        q_rows = {(r.name, r.peer): r for r in q.rows} if q else {}
        f_rows = {(r.name, r.peer): r for r in f.rows} if f else {}
        for key in keys:
            qr, fr = q_rows.get(key), f_rows.get(key)
            r = fr or qr
            change = _moved(qr, fr)
            mark = ""
            if not math.isnan(change):
                mark = f"{change:+.0%}" + (" (moved)" if abs(change) > MOVED else "")
                if abs(change) > MOVED:
                    moved.append((name, r.name, r.peer))
            quick_figure = (_figure(qr) + ("" if qr.peer else f" {qr.unit}")).strip() if qr else ""
            ours = f"{_spread(fr.ours_min, fr.ours, fr.ours_max)} {fr.unit}".strip() if fr else ""
            peer = ""
            if fr and fr.peer:
                peer = f"{fr.peer} {_spread(fr.peer_min, fr.peer_median, fr.peer_max)} {fr.unit}".strip()
            verdict = (fr or qr).met
            lines.append(
                f"| {name} | {r.name} | {r.target} | {qr.size if qr else ''} | {quick_figure} | "
                f"{fr.size if fr else ''} | {ours} | {peer} | {_figure_spread(fr) if fr else ''} | "
                f"{_load(f) if fr else ''} | {mark} | {verdict} |"
            )
            if r.target:
                judged += 1
                met += verdict == "yes"
        for kind, p in (("quick", q), ("full", f)):
            if p and (p.status != 0 or not p.rows):
                cells = [name, f"FAILED at {kind} size ({_why_failed(p.status)})"] + [""] * 7
                cells += [_load(p) if kind == "full" else "", "", "no"]
                lines.append("| " + " | ".join(cells) + " |")
                judged += 1
    lines.append("")
    lines.append(f"{met} of {judged} targets met")
    if moved:
        lines.append(f'{len(moved)} rows moved by more than {MOVED:.0%} from quick to full size (marked "moved")')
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
        status, seconds, loads, date = 1, 0.0, [math.nan, math.nan], ""
        path = os.path.join(out, name + ".status")
        try:
            with open(path) as f:
                fields = f.read().split()
            if len(fields) in (2, 4):
                status, seconds = int(fields[0]), float(fields[1])
                loads = [float(v) for v in fields[2:]] or loads
            date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(os.path.getmtime(path)))
        except (OSError, ValueError):
            pass
        programs.append(Program(name, status, seconds, rows, loads[0], loads[1], date))
    return programs


def kept_sizes(out):
    """"full" or "quick": the sizes of the run kept in out."""
    try:
        with open(os.path.join(out, "sizes")) as f:
            return "full" if f.read().strip() == "full" else "quick"
    except OSError:
        return "quick"


def read_results(path):
    """{"quick": [Program], "full": [Program]} of a results file; empty lists where it has none."""
    runs = {"quick": [], "full": []}
    if not os.path.exists(path):
        return runs
    with open(path) as f:
        data = json.load(f)
    for kind in runs:
        for p in data.get(kind, []):
            rows = [Row(**{k: (math.nan if v is None else v) for k, v in r.items()}) for r in p["rows"]]
            runs[kind].append(Program(p["name"], p["status"], p["seconds"], rows, *(
                math.nan if v is None else v for v in (p["load_start"], p["load_end"])), p.get("date", "")))
    return runs


def keep(out, path):
    """Adds the run kept in out to the results file: its programs replace those of the same name
    at the same sizes, the others stay."""
    kind = kept_sizes(out)
    runs = read_results(path)
    fresh = load(out)
    names = {p.name for p in fresh}
    runs[kind] = sorted([p for p in runs[kind] if p.name not in names] + fresh, key=lambda p: p.name)

    def plain(v):
        return None if isinstance(v, float) and math.isnan(v) else v

    def line(d):
        return json.dumps({f: plain(v) for f, v in d.items()}, ensure_ascii=False)

    # A line for each program and each row, so that a run's changes read as lines.
    kinds = []
    for name, programs in runs.items():
        entries = []
        for p in programs:
            head = line({f: v for f, v in asdict(p).items() if f != "rows"})[:-1]
            rows = ",\n".join("   " + line(asdict(r)) for r in p.rows)
            entries.append(f'  {head}, "rows": [\n{rows}\n  ]}}' if p.rows else f'  {head}, "rows": []}}')
        kinds.append(f' "{name}": [\n' + ",\n".join(entries) + "\n ]")
    with open(path + ".new", "w") as f:
        f.write("{\n" + ",\n".join(kinds) + "\n}\n")
    os.replace(path + ".new", path)
    return kind, len(fresh)


README_BEGIN = "<!-- speed table: made by python3 bench/summary.py readme --write README.md -->"
README_END = "<!-- end of the speed table -->"


def write_readme(readme, text):
    """Replaces what lies between the markers in readme with text; False when they are missing."""
    with open(readme) as f:
        doc = f.read()
    begin, end = doc.find(README_BEGIN), doc.find(README_END)
    if begin < 0 or end < begin:
        return False
    doc = doc[: begin + len(README_BEGIN)] + "\n\n" + text + "\n\n" + doc[end:]
    with open(readme + ".new", "w") as f:
        f.write(doc)
    os.replace(readme + ".new", readme)
    return True


def _load_average():
    """The machine's load average over the last minute, as /proc/loadavg gives it."""
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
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
    found = discover(build)
    if args.only:
        # In the order asked for, each program once.
        found = [(n, c) for part in args.only for n, c in found if part in n]
        found = [p for i, p in enumerate(found) if p not in found[:i]]
    if not found:
        print(f"no benchmark programs under {build}/bench (make bench builds them)", file=sys.stderr)
        return 1
    # Benchmarks are left out of the default build: in a build folder of CMake's the programs
    # chosen are built first, so a run never measures a program older than its code.
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        made = subprocess.run(["cmake", "--build", build, "--target"] + [n for n, _ in found])
        if made.returncode != 0:
            print(f"the benchmark programs could not be built (cmake --build {build}): nothing was run",
                  file=sys.stderr)
            return 1
    with open(os.path.join(out, "sizes"), "w") as f:
        f.write(("full" if args.full else "quick") + "\n")
    loads = [_load_average()]
    start = time.monotonic()
    for name, command in found:
        if args.until and time.strftime("%H:%M", time.gmtime()) >= args.until:
            print(f"== {name} not started: it is past {args.until} UTC", flush=True)
            continue
        print(f"== {name}", flush=True)
        t0 = time.monotonic()
        load_start = _load_average()
        with open(os.path.join(out, name + ".log"), "w") as log:
            status = _run_one(command, log, env, args.timeout)
        load_end = _load_average()
        with open(os.path.join(out, name + ".status"), "w") as f:
            f.write(f"{status} {time.monotonic() - t0:.1f} {load_start:.1f} {load_end:.1f}\n")
        loads += [load_start, load_end]
    programs = load(out)
    print()
    print(f"{len(programs)} programs in {time.monotonic() - start:.0f} s, "
          f"{'full' if args.full else 'small'} sizes, {os.cpu_count()} cores, "
          f"load average (1 min) {min(loads):.1f} to {max(loads):.1f}; outputs in {out}")
    print()
    print(table(programs), flush=True)
    if args.results:
        kind, n = keep(out, args.results)
        print(f"\n{n} programs kept in {args.results} as its {kind} run")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--build", default="build")
    r.add_argument("--out")
    r.add_argument("--only", action="append",
                   help="run only the programs whose name holds this text (again for more, run in that order)")
    r.add_argument("--until", help="start no program from this time of day on (HH:MM, UTC)")
    r.add_argument("--timeout", type=float, default=300, help="seconds for one program")
    r.add_argument("--full", action="store_true", help="the full sizes instead of the small ones")
    r.add_argument("--results", help="keep the run in this results file too (see keep)")
    t = sub.add_parser("table")
    t.add_argument("dir")
    k = sub.add_parser("keep")
    k.add_argument("dir")
    k.add_argument("--results", default=RESULTS)
    m = sub.add_parser("readme")
    m.add_argument("--results", default=RESULTS)
    m.add_argument("--write", metavar="README", help="put the table between its markers in this file")
    args = parser.parse_args(argv)
    if args.command == "run":
        return run(args)
    if args.command == "keep":
        kind, n = keep(args.dir, args.results)
        print(f"{n} programs kept in {args.results} as its {kind} run")
        return 0
    if args.command == "readme":
        runs = read_results(args.results)
        text = compared(runs["quick"], runs["full"])
        if args.write:
            if not write_readme(args.write, text):
                print(f"{args.write} has no speed table markers:\n{README_BEGIN}\n{README_END}", file=sys.stderr)
                return 1
            return 0
        print(text)
        return 0
    print(table(load(args.dir)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
