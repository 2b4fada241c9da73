#!/usr/bin/env python3
"""The layering check: every source file's #include "..." lines against cmake/layers.txt.

Fails, naming file and line, on an include of a higher layer than the including file's, on an
include outside a layer's "uses" list, and on a loop of includes between folders; fails too on
a folder with sources that is in no layer, and when the README's table of package folders by
layer misses a folder, names one of no layer or leaves the layer order. With --graph it also
prints the folder-level include graph (one "from -> to" line per pair of folders, with the
number of includes).
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".inc")
# Folders that hold no sources of ours: build trees, npm packages, the service's data.
SKIPPED_DIRS = {".git", "node_modules", "var", "dist"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class LayerError(Exception):
    pass


class Layers:
    """The layer file: one layer a line, "name: folder ... [uses: name ...]", lowest first."""

    def __init__(self, path):
        self.path = path
        self.names = []  # by index, lowest first
        self.uses = []  # per layer: None, or the set of layer indexes it may include
        self.exact = {}  # folder -> (unit, layer index)
        self.subtrees = []  # (folder, layer index): the folder and everything below it
        pending_uses = []
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                name, sep, rest = line.partition(":")
                name = name.strip()
                if not sep or not name or " " in name:
                    raise LayerError(f"{path}:{number}: expected \"name: folder ...\"")
                if name in self.names:
                    raise LayerError(f"{path}:{number}: layer {name} is named twice")
                folders, _, uses = rest.partition("uses:")
                index = len(self.names)
                self.names.append(name)
                pending_uses.append((number, uses.split() if uses.strip() else None))
                for folder in folders.split():
                    self._add_folder(folder, index, f"{path}:{number}")
        for index, (number, uses) in enumerate(pending_uses):
            if uses is None:
                self.uses.append(None)
                continue
            allowed = {index}
            for used in uses:
                if used not in self.names[:index]:
                    raise LayerError(f"{path}:{number}: \"uses: {used}\" names no lower layer")
                allowed.add(self.names.index(used))
            self.uses.append(allowed)
        # The deepest subtree that holds a folder is its unit.
        self.subtrees.sort(key=lambda s: -len(s[0]))

    def folders(self):
        """Every listed folder (a subtree by its top) with its layer index."""
        listed = [(f, i) for f, (_, i) in self.exact.items()] + list(self.subtrees)
        return sorted(listed, key=lambda f: (f[1], f[0]))

    def _add_folder(self, folder, index, where):
        subtree = folder.endswith("/...")
        folder = folder[: -len("/...")] if subtree else folder
        if folder in self.exact or any(folder == s for s, _ in self.subtrees):
            raise LayerError(f"{where}: folder {folder} is listed twice")
        if subtree:
            self.subtrees.append((folder, index))
        else:
            self.exact[folder] = (folder, index)

    def unit_of(self, folder):
        """(unit, layer index) of a folder, or None when no layer holds it."""
        if folder in self.exact:
            return self.exact[folder]
        for top, index in self.subtrees:
            if folder == top or folder.startswith(top + "/"):
                return (top + "/...", index)
        return None


def source_files(root):
    for top in sorted(os.listdir(root)):
        if top.startswith("build") or top in SKIPPED_DIRS or not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def resolve(root, layers, including, target):
    """The repository path an include names, or None for a header not of this tree."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if os.path.isfile(os.path.join(root, beside)):
        return beside
    if os.path.isfile(os.path.join(root, target)):
        return os.path.normpath(target)
    # A generated header (protoc's output) counts when its folder is one of ours.
    if "/" in target and layers.unit_of(os.path.dirname(target)) is not None:
        return os.path.normpath(target)
    return None


def find_loops(edges):
    """The strongly connected components of more than one unit, each as a sorted list."""
    index, low, on_stack, stack, loops = {}, {}, set(), [], []
    counter = [0]
    nodes = sorted(set(edges) | {t for ts in edges.values() for t in ts})

    def visit(node):
        # Iterative Tarjan: a deep graph must not meet Python's recursion limit.
        work = [(node, iter(sorted(edges.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[current] = min(low[current], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[current])
            if low[current] == index[current]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == current:
                        break
                if len(component) > 1:
                    loops.append(sorted(component))

    for node in nodes:
        if node not in index:
            visit(node)
    return sorted(loops)


def loop_path(edges, members):
    """One cycle through the first member that stays inside the component."""
    inside = set(members)
    start = members[0]
    path, seen = [start], {start}
    while True:
        nexts = sorted(t for t in edges.get(path[-1], ()) if t in inside)
        if start in nexts and len(path) > 1:
            return path + [start]
        step = next((t for t in nexts if t not in seen), None)
        if step is None:
            # Every unit of a component reaches the start; close the loop from here.
            return path + [start]
        path.append(step)
        seen.add(step)


README_TABLE = "| layer | folders |"
BACKTICKED = re.compile(r"`([^`]+)`")


def readme_findings(path, readme_path, layers):
    """The README's table of package folders by layer against the layer file."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith(README_TABLE)), None)
    if start is None:
        return [f"{readme_path}: no table of package folders by layer (\"{README_TABLE} ...\")"]
    errors, named, last = [], set(), -1
    for number, line in enumerate(lines[start + 2:], start + 3):
        if not line.startswith("|"):
            break
        cells = line.split("|")
        names = BACKTICKED.findall(cells[1]) if len(cells) > 2 else []
        folders = BACKTICKED.findall(cells[2]) if len(cells) > 3 else []
        where = f"{readme_path}:{number}"
        if not names or names[0] not in layers.names:
            errors.append(f"{where}: the row names no layer of the layer file")
            continue
        index = layers.names.index(names[0])
        if index < last:
            errors.append(f"{where}: layer {names[0]} is out of the layer order")
        last = max(last, index)
        for folder in folders:
            own = layers.unit_of(folder)
            if own is None or own[0] not in (folder, folder + "/..."):
                errors.append(f"{where}: folder {folder} is in no layer of the layer file")
            named.add(folder)
    for folder, index in layers.folders():
        if folder not in named:
            errors.append(f"{readme_path}: the table of package folders misses {folder} (layer {layers.names[index]})")
    return errors


def check(root, layers_path):
    """(errors, edges, counts): the findings and the folder-level graph."""
    layers = Layers(layers_path)
    errors = []
    edges = {}  # unit -> {unit: first "file:line"}
    counts = {}  # (unit, unit) -> number of includes
    unlisted = {}
    for path in source_files(root):
        folder = os.path.dirname(path)
        own = layers.unit_of(folder)
        if own is None:
            unlisted.setdefault(folder, path)
            continue
        unit, level = own
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolve(root, layers, path, match.group(1))
            if target is None:
                continue
            other = layers.unit_of(os.path.dirname(target))
            if other is None:
                continue  # its own folder is reported as unlisted
            other_unit, other_level = other
            where = f"{path}:{number}"
            if other_level > level:
                errors.append(
                    f"{where}: includes \"{match.group(1)}\" of layer {layers.names[other_level]} "
                    f"({other_unit}) from layer {layers.names[level]} ({unit}), a lower one")
            elif layers.uses[level] is not None and other_level not in layers.uses[level]:
                allowed = " ".join(layers.names[i] for i in sorted(layers.uses[level]))
                errors.append(
                    f"{where}: includes \"{match.group(1)}\" of layer {layers.names[other_level]} "
                    f"({other_unit}); layer {layers.names[level]} uses only {allowed}")
            if other_unit != unit:
                edges.setdefault(unit, {}).setdefault(other_unit, where)
                counts[(unit, other_unit)] = counts.get((unit, other_unit), 0) + 1
    for folder, path in sorted(unlisted.items()):
        errors.append(f"{path}: folder {folder} is in no layer of {layers_path}")
    for members in find_loops(edges):
        cycle = loop_path(edges, members)
        steps = "; ".join(f"{a} -> {b} at {edges[a][b]}" for a, b in zip(cycle, cycle[1:]))
        errors.append(f"folder-level loop {' -> '.join(cycle)}: {steps}")
    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        errors.extend(readme_findings(readme, "README.md", layers))
    return errors, edges, counts, layers


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=".", help="the repository root")
    parser.add_argument("--layers", help="the layer file (default: <root>/cmake/layers.txt)")
    parser.add_argument("--graph", action="store_true", help="print the folder-level include graph")
    args = parser.parse_args(argv)
    layers_path = args.layers or os.path.join(args.root, "cmake", "layers.txt")
    try:
        errors, edges, counts, layers = check(args.root, layers_path)
    except (LayerError, OSError) as e:
        print(f"layering: {e}", file=sys.stderr)
        return 2
    if args.graph:
        for (a, b), n in sorted(counts.items()):
            print(f"{a} -> {b} {n}")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"layering: {len(errors)} finding(s)", file=sys.stderr)
        return 1
    if not args.graph:
        pairs = sum(len(t) for t in edges.values())
        print(f"layering: {len(layers.names)} layers, {pairs} folder pairs: no upward include, no loop")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
