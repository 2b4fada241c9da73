#!/usr/bin/env python3
"""Tests of the layering check: on a copy of the tree's sources, clean and with planted faults."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layers.py")
ROOT = os.path.dirname(HERE)


def copy_sources(dest):
    """The layer file, the README and every source file, nothing else (no build trees, no npm)."""
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, HERE)
    import check_layers  # noqa: E402

    for path in check_layers.source_files(ROOT):
        os.makedirs(os.path.join(dest, os.path.dirname(path)), exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, path), os.path.join(dest, path))
    os.makedirs(os.path.join(dest, "cmake"), exist_ok=True)
    shutil.copyfile(os.path.join(HERE, "layers.txt"), os.path.join(dest, "cmake", "layers.txt"))
    shutil.copyfile(os.path.join(ROOT, "README.md"), os.path.join(dest, "README.md"))


def append(root, path, text):
    """Appends text to a file of the copy; returns the number of its first new line."""
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    before = 0
    if os.path.exists(full):
        with open(full, encoding="utf-8") as f:
            before = len(f.read().splitlines())
    with open(full, "a", encoding="utf-8") as f:
        f.write("\n" + text + "\n")
    return before + 2


def run_check(root, *extra):
    return subprocess.run([sys.executable, CHECK, "--root", root, *extra], capture_output=True, text=True)


# Each case: a name, the files and lines it plants, and the texts the failure must show, where
# "{line}" stands for the line of the first planted include.
PLANTED = [
    ("an upward include from the bottom to the server",
     [("base/error.h", '#include "movrit/server/server.h"')],
     ["base/error.h:{line}: includes \"movrit/server/server.h\" of layer server (movrit/server)"]),
    ("an upward include between the server's own folders",
     [("movrit/server/web/http.h", '#include "movrit/server/routes/routes.h"')],
     ["movrit/server/web/http.h:{line}:", "layer server-routes", "from layer server-web"]),
    ("the command layer reaching up into the server",
     [("movrit/cmd/serve.cpp", '#include "movrit/server/server.h"')],
     ["movrit/cmd/serve.cpp:{line}:", "from layer movrit-cmd"]),
    ("an include relative to the including file's folder",
     [("kavel/kavel/planted.h", '#include "../sftpfs/sftp_fs.h"')],
     ["kavel/kavel/planted.h:{line}:", "of layer kavel-sftp-ferrox"]),
    ("a generated header of a higher folder",
     [("scribbet/planted.cpp", '#include "ferrox-lib/proto/ferrox.pb.h"')],
     ["scribbet/planted.cpp:{line}:", "of layer kavel-sftp-ferrox"]),
    ("a folder-level loop inside one layer",
     [("nakku/opgp/planted.h", '#include "nakku/cloudsign/planted.h"'),
      ("nakku/cloudsign/planted.h", '#include "nakku/opgp/planted.h"')],
     ["folder-level loop nakku/cloudsign -> nakku/opgp -> nakku/cloudsign",
      "nakku/opgp -> nakku/cloudsign at nakku/opgp/planted.h:{line}"]),
    ("the installer beyond the layers it may use",
     [("movrit-setup/installer/planted.cpp", '#include "ostrel/errors.h"')],
     ["movrit-setup/installer/planted.cpp:{line}:", "layer setup uses only base scribbet setup"]),
    ("a folder in no layer",
     [("newpkg/thing.cpp", '#include "base/error.h"')],
     ["newpkg/thing.cpp: folder newpkg is in no layer"]),
]


def replaced(old, new):
    def edit(text):
        assert old in text, old
        return text.replace(old, new, 1)
    return edit


def row_moved_below(row_start, below_start):
    def edit(text):
        start = text.index(row_start)
        row = text[start:text.index("\n", start) + 1]
        text = text.replace(row, "", 1)
        end = text.index("\n", text.index(below_start)) + 1
        return text[:end] + row + text[end:]
    return edit


# Each case: a name, an edit of the README, and the texts the failure must show.
README_EDITS = [
    ("a folder of no layer", replaced("`movrit/program`", "`movrit/programs`"),
     ["folder movrit/programs is in no layer", "misses movrit/program (layer program)"]),
    ("a folder left out", replaced("`kavel/objstore`, ", ""),
     ["the table of package folders misses kavel/objstore (layer kavel-cloud)"]),
    ("rows out of the layer order", row_moved_below("| `scribbet` |", "| `kavel` |"),
     ["layer scribbet is out of the layer order"]),
    ("a row of no layer", replaced("| `server-web` |", "| `server-webs` |"),
     ["the row names no layer of the layer file"]),
]


class LayeringCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="layers-")
        self.root = self.tmp.name
        copy_sources(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def test_clean_tree_passes(self):
        result = run_check(self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("no upward include, no loop", result.stdout)

    def test_planted_faults_fail_naming_file_and_line(self):
        for name, plants, expected in PLANTED:
            with self.subTest(name):
                # Each case on a fresh copy, so one plant cannot hide behind another.
                with tempfile.TemporaryDirectory(prefix="layers-case-") as root:
                    shutil.copytree(self.root, root, dirs_exist_ok=True)
                    line = None
                    for path, text in plants:
                        at = append(root, path, text)
                        line = line if line is not None else at
                    result = run_check(root)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    for text in expected:
                        self.assertIn(text.format(line=line), result.stderr)

    def test_readme_table_must_follow_the_layer_file(self):
        readme = os.path.join(self.root, "README.md")
        with open(readme, encoding="utf-8") as f:
            clean = f.read()
        for name, edit, expected in README_EDITS:
            with self.subTest(name):
                with open(readme, "w", encoding="utf-8") as f:
                    f.write(edit(clean))
                result = run_check(self.root)
                with open(readme, "w", encoding="utf-8") as f:
                    f.write(clean)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                for want in expected:
                    self.assertIn(want, result.stderr)

    def test_graph_lists_folder_pairs_with_counts(self):
        result = run_check(self.root, "--graph")
        self.assertEqual(result.returncode, 0, result.stderr)
        edges = dict(line.rsplit(" ", 1) for line in result.stdout.splitlines())
        self.assertIn("movrit/program -> movrit/server", edges)
        self.assertNotIn("movrit/cmd -> movrit/server", edges)
        self.assertGreater(int(edges["movrit/server/routes -> movrit/server/web"]), 0)

    def test_bad_layer_files_are_refused(self):
        cases = [
            ("a line without a name", "base nakku\n", "expected \"name: folder ...\""),
            ("a layer named twice", "a: base\na: nakku\n", "layer a is named twice"),
            ("a folder listed twice", "a: base\nb: base\n", "folder base is listed twice"),
            ("uses naming a higher layer", "a: base uses: b\nb: nakku\n", "\"uses: b\" names no lower layer"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                path = os.path.join(self.root, "cmake", "bad_layers.txt")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                result = run_check(self.root, "--layers", path)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(expected, result.stderr)


if __name__ == "__main__":
    unittest.main()
