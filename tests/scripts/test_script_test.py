#!/usr/bin/env python3
"""./test runs every phase whatever the ones before it found: the real script
is run in a copy of the repository's layout where setup, cmake, ctest, the
fuzzing and the nvcc build are stubs that note their phase and fail on
request. Each phase is listed at the end with its wall time and result, and
the exit is not 0 when any failed; only a failed build stops the rest.

Usage: test_script_test.py TEST_SCRIPT"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None

# Each stub appends its phase to $STUB_LOG and fails when that phase is named
# in $STUB_FAIL (a comma-separated list). ctest tells its pass by the
# environment ./test gives it.
FAIL_IF_ASKED = 'echo "$phase" >>"$STUB_LOG"\ncase ",$STUB_FAIL," in *",$phase,"*) exit 8 ;; esac\nexit 0\n'
STUBS = {
    'bin/cmake': 'phase=configure\n[ "$1" = --build ] && phase=build\n' + FAIL_IF_ASKED,
    # A failing ctest leaves its failed tests' list where ctest writes it.
    'bin/ctest': ('if [ -n "${NMB_CHECK_RACES:-}" ]; then phase="race check"\n'
                  'elif [ -n "${NMB_RANDOM_BLOCK_ORDER:-}" ]; then phase="strict pass"\n'
                  'else phase="normal pass"; fi\n'
                  'case ",$STUB_FAIL," in *",$phase,"*) mkdir -p build/cpu/Testing/Temporary\n'
                  '  printf "17:Suite.Case/$phase\\n42:Other.Case\\n" >build/cpu/Testing/Temporary/LastTestsFailed.log\n'
                  '  printf "17/42 Testing: Suite.Case/$phase\\nOutput:\\n[ RUN ]\\nx_test.cpp:7: Failure\\n'
                  'Value of: $phase\\n<end of output>\\n42/42 Testing: Other.Case\\nOutput:\\nlast words\\n'
                  '<end of output>\\n" >build/cpu/Testing/Temporary/LastTest.log ;; esac\n'
                  + FAIL_IF_ASKED),
    'repo/scripts/setup.sh': 'phase=setup\n' + FAIL_IF_ASKED,
    'repo/scripts/test_time_scale.sh': 'echo 1\n',
    'repo/scripts/run_fuzz.sh': 'phase=fuzz\n' + FAIL_IF_ASKED,
    'repo/scripts/check_cuda_build.sh': 'phase=nvcc\n' + FAIL_IF_ASKED,
}
PHASES = ['build', 'normal pass', 'strict pass', 'race check', 'fuzz', 'nvcc']


class TestScript(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='vortan_test_script_')
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, 'repo'))
        shutil.copy(SCRIPT, os.path.join(self.root, 'repo', 'test'))
        os.chmod(os.path.join(self.root, 'repo', 'test'), 0o755)
        # The real configure step, which calls the cmake stub.
        os.makedirs(os.path.join(self.root, 'repo', 'scripts'))
        shutil.copy(os.path.join(os.path.dirname(SCRIPT), 'scripts', 'configure_cpu.sh'),
                    os.path.join(self.root, 'repo', 'scripts', 'configure_cpu.sh'))
        for path, body in STUBS.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write('#!/bin/sh\n' + body)
            os.chmod(full, 0o755)
        self.log = os.path.join(self.root, 'stub.log')

    def run_test_script(self, failing):
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, PATH=os.path.join(self.root, 'bin') + os.pathsep + os.environ['PATH'],
                   STUB_LOG=self.log, STUB_FAIL=','.join(failing), FUZZ_SECONDS='1')
        for name in ('VORTAN_TEST_TIME_SCALE', 'NMB_CHECK_RACES', 'NMB_RANDOM_BLOCK_ORDER'):
            env.pop(name, None)
        r = subprocess.run(['./test'], cwd=os.path.join(self.root, 'repo'), env=env, capture_output=True,
                           text=True, timeout=120)
        ran = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                ran = f.read().splitlines()
        return r, ran

    def test_a_failing_phase_does_not_stop_the_later_ones(self):
        cases = [[], ['normal pass'], ['strict pass'], ['race check'], ['fuzz'], ['nvcc'],
                 ['normal pass', 'race check', 'nvcc']]
        for failing in cases:
            with self.subTest(failing=failing):
                r, ran = self.run_test_script(failing)
                out = r.stdout + r.stderr
                self.assertEqual(sorted(p for p in ran if p in PHASES), sorted(PHASES), out)
                self.assertEqual(r.returncode != 0, bool(failing), out)
                # The report at the end: every phase once, with its wall time and result.
                report = out[out.rindex('wall time and result per phase:'):]
                for phase in PHASES:
                    lines = re.findall(r'^  %s +\d+ s  (passed|failed)' % phase, report, re.MULTILINE)
                    self.assertEqual(lines, ['failed' if phase in failing else 'passed'], report)
                if failing:
                    self.assertIn('./test: FAILED: ' + ', '.join(p for p in PHASES if p in failing), report)
                    # Each failed test under the pass that failed it, none from a pass that held.
                    named = re.findall(r'^  ([a-z ]+): (.+)$', report, re.MULTILINE)
                    passes = [p for p in PHASES[1:4] if p in failing]
                    self.assertEqual(named, [x for p in passes for x in ((p, 'Suite.Case/' + p), (p, 'Other.Case'))],
                                     report)
                    # Under each, where its log says it failed (or its last words).
                    for p in passes:
                        self.assertIn('  %s: Suite.Case/%s\n    | x_test.cpp:7: Failure\n    | Value of: %s\n'
                                      '  %s: Other.Case\n    | last words\n' % (p, p, p, p), report)
                else:
                    self.assertNotIn('FAILED', report)

    def test_a_failed_build_stops_everything_and_says_so(self):
        for failing in (['build'], ['setup']):
            with self.subTest(failing=failing):
                r, ran = self.run_test_script(failing)
                out = r.stdout + r.stderr
                self.assertNotEqual(r.returncode, 0, out)
                self.assertFalse(set(ran) & set(PHASES[1:]), out)
                self.assertRegex(out, r'\n  build +\d+ s  failed\n', out)
                self.assertIn('./test: FAILED: build', out)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
