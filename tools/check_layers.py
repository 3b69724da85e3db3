#!/usr/bin/env python3
"""Checks the include graph between the top-level folders of the source tree.

The allowed graph is the table in ARCHITECTURE.md, section "Layers": the first
fenced block there holds one line per folder, "folder -> folders it may
include" (nothing after the arrow: it includes no other folder). The check
fails when
  - the table itself has a cycle,
  - a folder with C or C++ sources is missing from the table,
  - a source file includes a header of another folder that its line does not
    name (an upward or sideways include), or climbs out of its folder with "..".

Usage: check_layers.py [SOURCE_ROOT]      (default: the parent of this folder)
       check_layers.py --self-test        (shows that each kind of fault is caught)
"""

import os
import re
import shutil
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
TABLE_LINE = re.compile(r"^\s*([A-Za-z0-9_]+)\s*->\s*(.*?)\s*$")


def read_table(architecture_path):
    """The allowed graph: {folder: set of folders it may include}."""
    with open(architecture_path, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Layers\s*$(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL)
    if not section:
        raise ValueError("no section '## Layers' in " + architecture_path)
    block = re.search(r"^```[^\n]*\n(.*?)^```", section.group(1), re.MULTILINE | re.DOTALL)
    if not block:
        raise ValueError("no fenced block in the section 'Layers' of " + architecture_path)
    allowed = {}
    for line in block.group(1).splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        match = TABLE_LINE.match(line)
        if not match:
            raise ValueError("not a 'folder -> folders' line in the layer table: " + line)
        folder, targets = match.group(1), match.group(2).split()
        if folder in allowed:
            raise ValueError("folder listed twice in the layer table: " + folder)
        allowed[folder] = set(targets)
    for folder, targets in allowed.items():
        for target in targets:
            if target not in allowed:
                raise ValueError(f"{folder} -> {target}: {target} has no line of its own")
    return allowed


def find_cycle(graph):
    """One cycle of the graph as a list of nodes (first == last), or None."""
    state = {}  # node -> "open" while on the path, "done" after

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def source_folders(root):
    """Top-level folders that hold sources (build trees and hidden folders left out)."""
    folders = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name.startswith(".") or not os.path.isdir(path) or is_build_tree(path):
            continue
        if any(files for files in sources_below(path)):
            folders.append(name)
    return folders


def sources_below(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith(".") and not is_build_tree(os.path.join(dirpath, d)))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def check(root):
    """Problems found under root, as lines of text; empty when all is well."""
    problems = []
    try:
        allowed = read_table(os.path.join(root, "ARCHITECTURE.md"))
    except (OSError, ValueError) as error:
        return [str(error)]
    cycle = find_cycle(allowed)
    if cycle:
        problems.append("the layer table has a cycle: " + " -> ".join(cycle))
    folders = source_folders(root)
    for folder in folders:
        if folder not in allowed:
            problems.append(f"{folder}/ holds sources but has no line in the layer table")
    actual = {folder: set() for folder in folders}
    for folder in folders:
        for path in sources_below(os.path.join(root, folder)):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            relative = os.path.relpath(path, root)
            for include in INCLUDE.findall(text):
                parts = include.split("/")
                if ".." in parts:
                    problems.append(f"{relative}: \"{include}\" climbs out of its folder")
                    continue
                if len(parts) < 2 or parts[0] == folder or parts[0] not in folders:
                    continue  # a header beside the file, or of its own folder
                actual[folder].add(parts[0])
                if parts[0] not in allowed.get(folder, ()):
                    problems.append(f"{relative}: includes \"{include}\", but {folder} -> "
                                    f"{parts[0]} is not in the layer table")
    cycle = find_cycle(actual)
    if cycle:
        problems.append("the includes form a cycle: " + " -> ".join(cycle))
    return problems


def self_test():
    """Builds small trees with one fault each and checks that each is reported."""
    table = "# A\n\n## Layers\n\n```\n{}\n```\n\n## Next\n"
    cases = [
        ("sound tree", "low ->\nhigh -> low", {"low/a.h": "", "high/b.cc": '#include "low/a.h"'},
         None),
        ("upward include", "low ->\nhigh -> low",
         {"low/a.h": '#include "high/b.h"', "high/b.h": ""}, "low -> high is not"),
        ("cycle in the table", "low -> high\nhigh -> low", {"low/a.h": ""}, "has a cycle"),
        ("folder missing from the table", "low ->", {"low/a.h": "", "other/c.cc": ""},
         "other/ holds sources"),
        ("climbing include", "low ->", {"low/a.h": '#include "../x.h"'}, "climbs out"),
    ]
    failures = 0
    for name, lines, files, expected in cases:
        root = tempfile.mkdtemp()
        try:
            with open(os.path.join(root, "ARCHITECTURE.md"), "w", encoding="utf-8") as f:
                f.write(table.format(lines))
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text + "\n")
            problems = check(root)
        finally:
            shutil.rmtree(root)
        if expected is None:
            ok = not problems
        else:
            ok = any(expected in p for p in problems)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {problems or 'no problems'}")
        failures += 0 if ok else 1
    return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"include graph: {len(problems)} problem(s)")
        return 1
    print("include graph: every include follows the layer table, which has no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
