#!/usr/bin/env python3
"""The README's commands work from a clone: every program under build/cpu it
names is built by ./run or comes with the command that builds it (in its own
paragraph or the one before, or the README's form for the whole folder,
`--target <name>` (`build/cpu/<folder>/<name>`)), and no path it gives leads
outside the repository.

Usage: readme_commands_test.py [README RUN]"""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..')
README, RUN = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else (
    os.path.join(ROOT, 'README.md'), os.path.join(ROOT, 'run'))


def run_targets(run_text):
    """The targets ./run builds."""
    return {t for line in re.findall(r'--target ([^\n]+)', run_text) for t in line.split()}


def faults_of(readme, run_text):
    faults = []
    for m in re.finditer(r'(?<![\w./-])\.\./[\w./-]+', readme):
        faults.append(f'{m.group(0)}: a path outside the repository')
    built = run_targets(run_text)
    folder_forms = set(re.findall(r'--target <name>`? \(`build/cpu/([\w/]+)/<name>`\)', readme))
    paragraphs = re.split(r'\n\s*\n', readme)
    for i, paragraph in enumerate(paragraphs):
        context = paragraph + (paragraphs[i - 1] if i else '')
        for path in re.findall(r'build/cpu/[\w/.<>-]*', paragraph):
            path = path.rstrip('.-/')
            if '<' in path:
                continue  # the form for a whole folder (`build/cpu/bench/<name>`)
            folder, program = os.path.split(path[len('build/cpu/'):])
            name = re.sub(r'\.so$', '', program)
            if name in built or re.search(r'--target [\w-]', context) or folder in folder_forms:
                continue
            faults.append(f'{path}: neither ./run nor the README builds it')
    return faults


RUN_TEXT = 'cmake --build build/cpu -j "$jobs" --target vortan_host Vortan VortanRender device_selfcheck\n'

# (what, README text, the fault it must report or None)
CASES = [
    ('a program ./run builds', 'Render with `build/cpu/headless_host/vortan_host`.\n', None),
    ('a plug-in ./run builds', '`$H -p build/cpu/sim_effect/Vortan.so`\n', None),
    ('a bench named after ./run', '```\n./run\n```\n\n`build/cpu/bench/vortan_e2e` renders the scenes.\n',
     'build/cpu/bench/vortan_e2e: neither ./run nor the README builds it'),
    ('a bench with its build command', '```\ncmake --build build/cpu --target vortan_e2e\n'
     'build/cpu/bench/vortan_e2e --help\n```\n', None),
    ('a bench after the paragraph that builds it', '`cmake --build build/cpu --target x_fuzz` builds it:\n\n'
     '```\nbuild/cpu/tests/host/x_fuzz_lf seeds\n```\n', None),
    ('a bench of a folder with the folder\'s form', 'One at a time with `cmake --build build/cpu\n'
     '--target <name>` (`build/cpu/bench/<name>`).\n\n`build/cpu/bench/playback_bench` plays.\n', None),
    ('a program of another folder than the form\'s', 'One at a time with `cmake --build build/cpu\n'
     '--target <name>` (`build/cpu/bench/<name>`).\n\n`build/cpu/tests/host/host_tests` runs.\n',
     'build/cpu/tests/host/host_tests: neither ./run nor the README builds it'),
    ('a check outside the repository', 'The graph: `python3 ../shared/tools/layers.py --depth 2`.\n',
     '../shared/tools/layers.py: a path outside the repository'),
]


class ReadmeCommands(unittest.TestCase):
    def test_each_case_is_judged_by_the_rule(self):
        for what, text, fault in CASES:
            with self.subTest(what):
                faults = faults_of(text, RUN_TEXT)
                self.assertEqual(faults, [fault] if fault else [])

    def test_the_readme_s_commands_work_from_a_clone(self):
        with open(README) as r, open(RUN) as run:
            readme, run_text = r.read(), run.read()
        self.assertIn('vortan_host', run_targets(run_text))
        self.assertEqual(faults_of(readme, run_text), [])


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
