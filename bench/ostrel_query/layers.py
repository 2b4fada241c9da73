#!/usr/bin/env python3
"""The cost of a query profile split by layer: the storage library, the record reader, the
engine around the library, and the query code's parts.

  layers.py PROFILE [--per N] [--top TEXT]

PROFILE is a callgrind output of one event (instructions), best collected inside the finder's
Run alone, for example:

  OSTREL_QUERY_BENCH_DIR=/tmp/q OSTREL_QUERY_BENCH_PROFILE=1 OSTREL_QUERY_BENCH_ITERS=20000 \\
  OSTREL_QUERY_BENCH_ROWS='equality, 10 ' OSTREL_QUERY_DIFF_QUERIES=0 \\
  valgrind --tool=callgrind --toggle-collect='ostrel::db::query::finderNextGen::Run(*' \\
      --callgrind-out-file=/tmp/q.out build/bench/ostrel_query/ostrel_query_bench

--per divides the figures by the number of queries run; --top lists the largest functions of
the layers whose name holds TEXT.

Each function's own cost goes to its layer. The C and C++ runtime (libc, libstdc++ and its
templates, the allocator, the loader) has no layer of its own: a call into it counts for the
caller's layer, with the share of the runtime function's cost that stays in the runtime (what it
calls back in our code is that code's own cost already).
"""

import argparse
import re
import sys
from collections import defaultdict

STORAGE = "storage library (RocksDB)"
DECODING = "decoding (record reader, kept records, body copy)"
CACHE = "engine: value cache"
ENGINE = "engine: wrapper (locks, iterator pool, walk)"
RESIDUAL = "query: residual filter"
RESULT = "query: result cursor"
INDEX = "query: index cursor"
FINDER = "query: finder and scan"
SQLITE = "SQLite"
BENCH = "bench"

_RUNTIME_OBJECTS = re.compile(r"libc\.so|libstdc\+\+|libjemalloc|libtcmalloc|ld-linux|libm\.so|libgcc|vgpreload")
_STORAGE_OBJECTS = re.compile(r"librocksdb|libsnappy|liblz4|libzstd|libz\.so|libbz2")


def layer(fn, obj, file):
    """The layer of function fn of object obj, defined in file; None for the runtime."""
    if fn.startswith(("std::", "__gnu_cxx", "operator new", "operator delete")) or _RUNTIME_OBJECTS.search(obj):
        return None
    if _STORAGE_OBJECTS.search(obj):
        return STORAGE
    if "sqlite" in obj or fn.startswith("sqlite3"):
        return SQLITE
    if re.search(r"record_scan\.cpp|finder_record\.cpp|record_memo\.cpp|value_json", file) or "quickReadRecord" in fn or "readStoredRecord" in fn:
        return DECODING
    if "ValueCache" in fn:
        return CACHE
    if fn.startswith("ostrel::engine::") or "ostrel/engine/" in file:
        return ENGINE
    if re.search(r"condition_eval\.cpp|ostrel/db/compare\.cpp", file) or "CompiledCondition" in fn:
        return RESIDUAL
    if re.search(r"ostrel/db/cursor\.(cpp|h)", file) or "CursorRecords" in fn or "ResultCursor" in fn:
        return RESULT
    if "ostrel/db/index/" in file or "index_encoding" in file or "db::index::" in fn:
        return INDEX
    if fn.startswith("main") or "_bench.cpp" in file:
        return BENCH
    return FINDER


class Profile:
    def __init__(self):
        self.own = defaultdict(int)    # function -> its own cost
        self.where = {}                # function -> (object, file)
        self.calls = defaultdict(int)  # (caller, callee) -> inclusive cost of the calls

    def total(self):
        return sum(self.own.values())

    def layer_of(self, fn):
        obj, file = self.where.get(fn, ("", ""))
        return layer(fn, obj, file)


def parse(lines):
    """A Profile of callgrind output lines (name compression resolved)."""
    p = Profile()
    names = {"ob": {}, "fl": {}, "fn": {}}

    def name(kind, text):
        m = re.match(r"\((\d+)\)\s*(.*)", text)
        if not m:
            return text
        if m.group(2):
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")

    obj = file = fn = ""
    call_obj = call_file = callee = None
    in_call = False
    for line in lines:
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition("=")
        if key == "ob":
            obj = name("ob", value)
        elif key == "fl":
            file = name("fl", value)
        elif key in ("fi", "fe"):
            name("fl", value)  # inlined code: the function stays the one being described
        elif key == "fn":
            fn = name("fn", value)
            p.where.setdefault(fn, (obj, file))
            call_obj = call_file = None
        elif key == "cob":
            call_obj = name("ob", value)
        elif key in ("cfi", "cfl"):
            call_file = name("fl", value)
        elif key == "cfn":
            callee = name("fn", value)
            p.where.setdefault(callee, (call_obj if call_obj is not None else obj,
                                        call_file if call_file is not None else file))
        elif key == "calls":
            in_call = True
        elif line[0].isdigit() or line[0] in "+-*":
            fields = line.split()
            if len(fields) < 2:
                continue
            cost = int(fields[-1])
            if in_call:
                p.calls[(fn, callee)] += cost
                in_call = False
            else:
                p.own[fn] += cost
    return p


def split(p, detail=None):
    """Cost by layer; with detail, also cost by function of the layers whose name holds it."""
    by_layer = defaultdict(float)
    by_fn = defaultdict(float)
    for fn, cost in p.own.items():
        lay = p.layer_of(fn)
        if lay:
            by_layer[lay] += cost
            if detail and detail in lay:
                by_fn[fn] += cost
    # Of each runtime function: the cost of all calls into it, and of its calls back into a layer.
    into, back = defaultdict(int), defaultdict(int)
    for (caller, callee), cost in p.calls.items():
        if caller != callee:
            into[callee] += cost
        if p.layer_of(caller) is None and p.layer_of(callee) is not None:
            back[caller] += cost
    for (caller, callee), cost in p.calls.items():
        lay = p.layer_of(caller)
        if lay is None or p.layer_of(callee) is not None or into[callee] == 0:
            continue
        share = cost * max(0.0, 1.0 - back[callee] / into[callee])
        by_layer[lay] += share
        if detail and detail in lay:
            by_fn[f"{caller}  (runtime: {callee})"] += share
    return by_layer, by_fn


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("profile")
    ap.add_argument("--per", type=int, default=1, help="queries the profile ran (figures per query)")
    ap.add_argument("--top", help="list the largest functions of the layers whose name holds this")
    a = ap.parse_args(argv)
    with open(a.profile, errors="replace") as f:
        p = parse(f)
    by_layer, by_fn = split(p, a.top)
    total = p.total()
    print(f"{'layer':48} {'cost':>14} {'share':>7}")
    for lay, cost in sorted(by_layer.items(), key=lambda x: -x[1]):
        print(f"{lay:48} {cost / a.per:14,.0f} {100 * cost / max(total, 1):6.1f}%")
    print(f"{'total':48} {total / a.per:14,.0f}")
    for fn, cost in sorted(by_fn.items(), key=lambda x: -x[1])[:25]:
        print(f"{cost / a.per:12,.0f}  {fn[:160]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
