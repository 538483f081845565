#!/usr/bin/env python3
"""The folder check on small trees written here: a tree whose includes all
point down passes; each way of breaking the floors (an include up or sideways,
a loop between the rooms of one folder, the product including a test fixture,
sources in a folder on no floor) fails it, naming the include to cut; includes,
quoted or angled, are found through the folders' include/ paths as the build
finds them, and an angled name is never taken for a file of the tree by its
name alone."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, '..', '..', 'scripts', 'check_floors.py')

# A tree whose includes all point down: the ground through its include/
# folder, rooms of one folder in one direction, programs sharing a fixture.
GOOD = {
    'platform/device/include/nmb.h': '',
    'core/tiles.h': '#include "nmb.h"\n',
    'solver/advect.cu': '#include "core/tiles.h"\n#include "nmb.h"\n',
    'step/step.cpp': '#include "solver/advect.cu"\n#include "core/tiles.h"\n',
    'sim_effect/record/record.h': '#include "core/tiles.h"\n',
    'sim_effect/entry/main.cpp': '#include "sim_effect/record/record.h"\n#include "../record/record.h"\n',
    'render_effect/frame/frame.cpp': '#include "sim_effect/record/record.h"\n',
    'tests/common/fixture.h': '#include "core/tiles.h"\n',
    'tests/step/step_test.cpp': '#include "fixture.h"\n#include "step/step.cpp"\n',
    'bench/bench.cpp': '#include "tests/common/fixture.h"\n',
    'bench/nmb.h': '',  # a name found twice: only the include/ path tells which
    'step/library_user.cpp': '#include <vector>\n#include <fixture.h>\n',  # a library's header, not the fixture
    'docs/notes.h': '#include "tests/common/fixture.h"\n',  # docs/ is not source
}

# Each case: the files added to GOOD, what the report must name and how many
# faults it counts (an include up a floor that closes a loop is two).
BREAKS = [
    ('an include up a floor', {'core/tiles.cpp': '#include "step/step.cpp"\n'},
     'core (floor 1) includes step (floor 3)', 2),
    ('an include sideways, to a folder of the same floor',
     {'solver/forces.cu': '#include "sources/emit.h"\n', 'sources/emit.h': ''},
     'solver (floor 2) includes sources (floor 2)', 1),
    ('the ground reached through a header of its include/ folder',
     {'platform/device/include/nmb_more.h': '#include "core/tiles.h"\n'},
     'platform/device (floor 0) includes core (floor 1)', 2),
    ('an angled include found on the include paths',
     {'platform/os/include/nmb_os/env.h': '#include <core/tiles.h>\n'},
     'platform/os (floor 0) includes core (floor 1)', 1),
    ('a loop between the rooms of one folder',
     {'sim_effect/record/hooks.h': '#include "sim_effect/entry/main.cpp"\n'},
     'sim_effect/record -> sim_effect/entry   e.g. sim_effect/record/hooks.h -> sim_effect/entry/main.cpp', 1),
    ('the product including a test fixture',
     {'render_effect/frame/debug.cpp': '#include "tests/common/fixture.h"\n'},
     'the product includes tests/: render_effect/frame/debug.cpp -> tests/common/fixture.h', 1),
    ('a fixture found only by its name',
     {'step/probe.cpp': '#include "fixture.h"\n'},
     'the product includes tests/: step/probe.cpp -> tests/common/fixture.h', 1),
    ('sources in a folder on no floor', {'gadgets/gadget.cpp': ''},
     'gadgets/ holds sources but stands on no floor', 1),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)


def check(files):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        r = subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class FolderFloors(unittest.TestCase):
    def test_a_tree_whose_includes_point_down_passes(self):
        code, report = check(GOOD)
        self.assertEqual(code, 0, report)
        self.assertIn('0 fault(s)', report)

    def test_each_break_of_the_floors_fails_and_names_its_include(self):
        for what, added, expected, faults in BREAKS:
            with self.subTest(what):
                code, report = check({**GOOD, **added})
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)
                self.assertIn(f'{faults} fault(s)', report)

    def test_the_arrows_are_listed_with_an_example(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD)
            r = subprocess.run([sys.executable, CHECK, '--root', root, '--edges'], capture_output=True, text=True)
        self.assertIn('core -> platform/device   e.g. core/tiles.h -> platform/device/include/nmb.h', r.stdout)
        self.assertIn('sim_effect/entry -> sim_effect/record', r.stdout)
        self.assertNotIn('docs', r.stdout)


if __name__ == '__main__':
    unittest.main()
