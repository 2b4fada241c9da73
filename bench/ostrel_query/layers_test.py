#!/usr/bin/env python3
"""The layer split of a query profile: what each layer is, and that every instruction of the
profile is counted once, the runtime's for the layer that called it."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402

BENCH = "/work/build/bench/ostrel_query/ostrel_query_bench"

# A scan (own cost 80) reads two table entries from the storage library (300), decodes a record
# through a std::function invoker (a template of the runtime, emitted in our binary: own cost 20)
# whose callee copies with libc (50 of memcpy's 60), and copies once itself (10). Names are
# compressed after their first use, as callgrind writes them.
PROFILE = f"""# callgrind format
version: 1
positions: line
events: Ir
summary: 560

ob=(1) /usr/lib/x86_64-linux-gnu/librocksdb.so.7.8.3
fl=(1) ???
fn=(1) rocksdb::DBIter::Next()
0 300

ob=(2) {BENCH}
fl=(2) /work/ostrel/db/query/record_scan.cpp
fn=(2) ostrel::db::query::(anonymous namespace)::ReadBody(Scanner&)
0 60
+2 40
cob=(3) /usr/lib/x86_64-linux-gnu/libc.so.6
cfi=(3) ./string/memmove-vec-unaligned-erms.S
cfn=(3) __memcpy_avx_unaligned_erms
calls=2 0
0 50

fl=(4) /work/ostrel/db/query/scan_index.cpp
fn=(4) ostrel::db::query::finderNextGen::scanCursor(long)
0 80
cob=(1)
cfi=(1)
cfn=(1)
calls=2 0
0 300
cfi=(5) /usr/include/c++/12/bits/std_function.h
cfn=(5) std::_Function_handler<void (), main::{{lambda()#1}}>::_M_invoke(std::_Any_data const&)
calls=1 0
* 170
cob=(3)
cfi=(3)
cfn=(3)
calls=1 0
0 10

ob=(3)
fl=(3)
fn=(3)
0 60

ob=(2)
fl=(5)
fn=(5)
0 20
cfl=(2)
cfn=(2)
calls=1 0
0 150
"""


class Layers(unittest.TestCase):
    def test_each_kind_of_function_has_its_layer(self):
        cases = [
            ("rocksdb::DBIter::Next()", "/usr/lib/librocksdb.so.7.8.3", "???", layers.STORAGE),
            ("snappy::RawUncompress", "/usr/lib/libsnappy.so.1", "???", layers.STORAGE),
            ("memcmp", "/usr/lib/libc.so.6", "???", None),
            ("operator new(unsigned long)", "/usr/lib/libjemalloc.so.2", "???", None),
            ("std::__cxx11::basic_string<char>::_M_mutate", BENCH, "basic_string.tcc", None),
            ("ostrel::db::query::(anonymous namespace)::ReadBody", BENCH, "/w/ostrel/db/query/record_scan.cpp",
             layers.DECODING),
            ("ostrel::db::query::readStoredRecord(std::string_view)", BENCH, "/w/ostrel/db/query/finder_record.cpp",
             layers.DECODING),
            ("ostrel::db::query::recordMemo::read", BENCH, "/w/ostrel/db/query/record_memo.cpp", layers.DECODING),
            ("ostrel::engine::ValueCache::VisitOrBegin", BENCH, "/w/ostrel/engine/value_cache.cpp", layers.CACHE),
            ("ostrel::engine::internal::IteratorState::Walk", BENCH, "/w/ostrel/engine/handles.cpp", layers.ENGINE),
            ("ostrel::db::query::CompiledCondition::Matches", BENCH, "/w/ostrel/db/query/condition_eval.cpp",
             layers.RESIDUAL),
            ("ostrel::db::compareEqual", BENCH, "/w/ostrel/db/compare.cpp", layers.RESIDUAL),
            ("ostrel::db::NewCursor", BENCH, "/w/ostrel/db/cursor.cpp", layers.RESULT),
            ("ostrel::db::index::IndexCursorImpl::NextKeys(int)", BENCH, "/w/ostrel/db/index/index_cursor.cpp",
             layers.INDEX),
            ("ostrel::db::getDocIDFromKey", BENCH, "/w/ostrel/db/index_encoding.cpp", layers.INDEX),
            ("sqlite3VdbeExec", "/usr/lib/libsqlite3.so.0", "???", layers.SQLITE),
            ("main", BENCH, "/w/bench/ostrel_query/query_bench.cpp", layers.BENCH),
            ("ostrel::db::query::finderNextGen::Run", BENCH, "/w/ostrel/db/query/finder.cpp", layers.FINDER),
        ]
        for fn, obj, file, want in cases:
            with self.subTest(fn=fn):
                self.assertEqual(layers.layer(fn, obj, file), want)

    def test_the_runtime_counts_for_its_caller_and_callbacks_once(self):
        p = layers.parse(PROFILE.splitlines())
        self.assertEqual(p.total(), 560)
        by_layer, by_fn = layers.split(p, detail="finder")
        # The record reader: its own 100 and the 50 of memcpy it called. The scan: its own 80, the
        # invoker's own 20 (not the 150 it called back into the reader) and memcpy's other 10.
        self.assertEqual(dict(by_layer), {layers.STORAGE: 300, layers.DECODING: 150, layers.FINDER: 110})
        self.assertEqual(sum(by_layer.values()), p.total())
        scan = "ostrel::db::query::finderNextGen::scanCursor(long)"
        self.assertEqual(by_fn[scan], 80)
        self.assertEqual(sum(by_fn.values()), 110)
        self.assertEqual(len(by_fn), 3, by_fn)

    def test_the_table_is_per_query(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "profile.out")
            with open(path, "w") as f:
                f.write(PROFILE)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(layers.main([path, "--per", "10"]), 0)
        lines = out.getvalue().splitlines()
        self.assertIn("storage library (RocksDB)", lines[1])
        self.assertEqual(lines[1].split()[-2:], ["30", "53.6%"])
        self.assertEqual(lines[-1].split()[-1], "56")


if __name__ == "__main__":
    unittest.main()
