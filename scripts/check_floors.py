#!/usr/bin/env python3
"""The folders are floors: checks that every include of the tree points down.

Every source file's includes are resolved to the file they name (beside the
including file, from the repository root, from a folder's `include/`, or else
the one file in the tree whose path ends with the name; an angled include only
from the root and the `include/` folders) and counted as an arrow between
their folders, taken two levels deep (`sim_effect/capture`, `platform/device`,
`core`). The check fails when

- a folder includes a folder of a higher floor, or of another folder on its own
  floor (floors below are the only way down; FLOORS is the table);
- the arrows between folders close a loop (rooms of one folder included);
- the product (anything but the programs of the top floor) includes `tests/`,
  `bench/` or `fuzz/`;
- a folder that holds sources is on no floor (a new folder takes its floor in
  FLOORS first).

Includes between the test folders are not checked: each test program is a
room of its own. Prints the arrows with an example include under --edges and
exits 1 when anything above is found.
"""
import argparse
import os
import re
import sys

# The floors, from the ground up: a folder includes its own folder and the
# floors below it, nothing else.
FLOORS = [
    ("platform",),                                  # the device layer, the host interface, the OS stand-ins
    ("core",),                                      # tiles, GPU memory, SimSolver, log
    ("solver", "sources", "renderer", "volume_io"), # the stages and the volume files
    ("step",),                                      # the step composes the stages
    ("effect_kit",),                                # what both effects share
    ("sim_effect",),
    ("render_effect",),
    ("headless_host", "demo_scenes"),               # the host program, the scenes of bench and tests
    ("bench", "tests", "fuzz"),                     # programs
]
PROGRAMS = ("tests", "bench", "fuzz")
SOURCE_SUFFIXES = (".h", ".hpp", ".cuh", ".inc", ".c", ".cpp", ".cu")
SKIPPED = ("build", "out", "docs", ".git")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def floor_of(top):
    for floor, folders in enumerate(FLOORS):
        if top in folders:
            return floor
    return None


def sources_under(root):
    found = []
    for where, dirs, files in os.walk(root):
        rel = os.path.relpath(where, root)
        if rel == ".":
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("build"))
        dirs.sort()
        found += [os.path.normpath(os.path.join(rel, f)) for f in sorted(files) if f.endswith(SOURCE_SUFFIXES)]
    return found


class Resolver:
    """Finds the file an include names, as the build's include paths would."""

    def __init__(self, files):
        self.files = set(files)
        self.include_dirs = sorted({f.split("/include/")[0] + "/include" for f in files if "/include/" in f})
        self.by_tail = {}
        for f in files:
            parts = f.split("/")
            for i in range(1, len(parts)):
                self.by_tail.setdefault("/".join(parts[i:]), []).append(f)

    def resolve(self, including, name, quoted):
        """A quoted include is looked for beside the file first and, failing
        the include paths, by its name's tail; an angled one (<nmb_os/env.h>)
        only on the include paths, so a library's header is never taken for
        a file of the tree."""
        bases = ([os.path.dirname(including)] if quoted else []) + [""] + self.include_dirs
        for base in bases:
            path = os.path.normpath(os.path.join(base, name))
            if path in self.files:
                return path
        matches = self.by_tail.get(os.path.normpath(name), []) if quoted else []
        return matches[0] if len(matches) == 1 else None


def folder_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def arrows_of(root):
    """Folder arrows {(from, to): example include} and the files read."""
    files = sources_under(root)
    resolver = Resolver(files)
    arrows = {}
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as src:
            text = src.read()
        for mark, name in INCLUDE.findall(text):
            target = resolver.resolve(f, name, mark == '"')
            if target is None:
                continue
            a, b = folder_of(f), folder_of(target)
            if a != b:
                arrows.setdefault((a, b), f"{f} -> {target}")
    return arrows, files


def loops_of(arrows):
    """The strongly connected groups of more than one folder (Tarjan)."""
    graph = {}
    for a, b in arrows:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, loops = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                loops.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return loops


def faults_of(arrows, files):
    faults = []
    tops = sorted({f.split("/")[0] for f in files if "/" in f})
    for top in tops:
        if floor_of(top) is None:
            faults.append(f"{top}/ holds sources but stands on no floor")
    for (a, b), example in sorted(arrows.items()):
        top_a, top_b = top_of(a), top_of(b)
        if top_a == top_b:
            continue  # rooms of one folder: the loop check covers them
        if top_b in PROGRAMS and top_a not in PROGRAMS:
            faults.append(f"the product includes {top_b}/: {example}")
            continue
        fa, fb = floor_of(top_a), floor_of(top_b)
        if top_a in PROGRAMS and top_b in PROGRAMS:
            continue  # programs may share fixtures
        if fa is not None and fb is not None and fb >= fa:
            faults.append(f"{a} (floor {fa}) includes {b} (floor {fb}), which is not below it: {example}")
    # Test programs and benchmarks may share fixtures both ways.
    checked = {k: v for k, v in arrows.items() if not (top_of(k[0]) in PROGRAMS and top_of(k[1]) in PROGRAMS)}
    for loop in loops_of(checked):
        faults.append("folder loop among " + ", ".join(loop) + ":\n" + cycle_through(loop, checked))
    return faults


def top_of(folder):
    return folder.split("/")[0]


def cycle_through(group, arrows):
    """One shortest cycle from the group's first folder back to it, an
    example include per arrow (what to cut to open the loop)."""
    start, inside = group[0], set(group)
    came_from, queue = {}, [start]
    while queue:
        v = queue.pop(0)
        for (a, b) in sorted(arrows):
            if a != v or b not in inside or b in came_from:
                continue
            came_from[b] = a
            if b == start:
                queue = []
                break
            queue.append(b)
    steps, v = [], start
    while True:
        a = came_from[v]
        steps.append(f"  {a} -> {v}   e.g. {arrows[(a, v)]}")
        v = a
        if v == start:
            break
    return "\n".join(reversed(steps))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--edges", action="store_true", help="print every folder arrow with an example include")
    args = parser.parse_args()
    arrows, files = arrows_of(os.path.abspath(args.root))
    if args.edges:
        for (a, b), example in sorted(arrows.items()):
            print(f"{a} -> {b}   e.g. {example}")
    faults = faults_of(arrows, files)
    for fault in faults:
        print(fault)
    folders = {folder_of(f) for f in files}
    print(f"{len(folders)} folders, {len(arrows)} arrows, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
