#!/usr/bin/env python3
"""The tests' time limits follow the machine's load: ./test's factor is one
plus the load in whole cores, and a build's every time limit (the GoogleTest
programs' and the scripts') is multiplied by VORTAN_TEST_TIME_SCALE when ctest
reads the tests, and left as it is without a whole number there; a
whole-frame test has twice the room of the others.

Usage: test_time_limits_test.py CTEST BUILD_DIR"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCALE = os.path.join(HERE, '..', '..', 'scripts', 'test_time_scale.sh')
CTEST, BUILD = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else ('ctest', 'build/cpu')

# (one-minute load, cores, factor): one plus each full core's worth of load.
FACTORS = [
    ('0.00', '8', 1),
    ('7.99', '8', 1),
    ('8.00', '8', 2),
    ('41.5', '8', 6),
    ('60', '8', 8),
    ('30', '16', 2),
    ('3.5', '1', 4),
]


def limits(scale):
    """Every test's time limit as ctest reads it, by name, under the scale."""
    env = dict(os.environ)
    env.pop('VORTAN_TEST_TIME_SCALE', None)
    if scale is not None:
        env['VORTAN_TEST_TIME_SCALE'] = scale
    out = subprocess.run([CTEST, '--test-dir', BUILD, '--show-only=json-v1'], env=env, capture_output=True,
                         text=True, check=True).stdout
    result = {}
    for test in json.loads(out)['tests']:
        props = {p['name']: p['value'] for p in test.get('properties', [])}
        if 'TIMEOUT' in props:
            result[test['name']] = (props['TIMEOUT'], props.get('LABELS', []), props.get('COST', 0))
    return result


class TimeScale(unittest.TestCase):
    def test_the_factor_is_one_plus_the_load_in_whole_cores(self):
        for load, cores, factor in FACTORS:
            with self.subTest(load=load, cores=cores):
                r = subprocess.run([SCALE, load, cores], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.strip(), str(factor))

    def test_a_load_or_core_count_that_is_no_number_is_refused(self):
        for load, cores in [('high', '8'), ('3', '0'), ('-1', '8')]:
            with self.subTest(load=load, cores=cores):
                r = subprocess.run([SCALE, load, cores], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, '')

    def test_the_machine_s_own_load_gives_a_factor(self):
        r = subprocess.run([SCALE], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(int(r.stdout), 1)


class BuildLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = limits(None)

    def test_every_limit_is_multiplied_by_the_scale(self):
        scaled = limits('3')
        self.assertEqual(set(scaled), set(self.base))
        for name, (seconds, *_) in self.base.items():
            self.assertEqual(scaled[name][0], 3 * seconds, name)
        programs = [n for n, (_, labels, _) in self.base.items() if 'scripts' not in labels]
        if not programs:
            self.skipTest('no test program of this build is built yet: only the scripts\' limits were seen')

    def test_a_whole_frame_test_has_twice_the_room_of_the_others(self):
        by_cost = {}
        for seconds, labels, cost in self.base.values():
            if 'scripts' not in labels:
                by_cost.setdefault(cost, set()).add(seconds)
        if len(by_cost) < 2:
            self.skipTest('this build has no whole-frame test program and a plain one built')
        plain, whole_frame = by_cost[min(by_cost)], by_cost[max(by_cost)]
        self.assertEqual(len(plain), 1, plain)
        self.assertEqual(whole_frame, {2 * min(plain)})

    def test_without_a_whole_number_the_limits_stay(self):
        for scale in ['0', '2.5', 'x']:
            with self.subTest(scale=scale):
                self.assertEqual(limits(scale), self.base)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
