#!/usr/bin/env python3
"""The mutation sweep on a toy project (toy/): it reports a mutant its test
catches as caught, one in a function the test never checks as survived, one in
code that never reaches the object as equivalent and one that does not compile
as build_failed; and it leaves the toy's sources exactly as they were, after a
whole run, after an interrupt and (through its backup) after a hard kill."""

import hashlib
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEP = os.path.join(HERE, '..', '..', 'scripts', 'mutation_sweep.py')
CMAKE = os.environ.get('CMAKE_COMMAND', 'cmake')


def snapshot(folder):
    """Every file of the toy's sources: its bytes' hash and its date."""
    result = {}
    for root, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            with open(p, 'rb') as f:
                result[os.path.relpath(p, folder)] = (hashlib.sha256(f.read()).hexdigest(), os.stat(p).st_mtime_ns)
    return result


def contents(snap):
    return {k: v[0] for k, v in snap.items()}


class ToyProject(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='mutation_sweep_test.')
        cls.src = os.path.join(cls.tmp, 'src')
        cls.build = os.path.join(cls.tmp, 'build')
        shutil.copytree(os.path.join(HERE, 'toy'), cls.src)
        subprocess.run([CMAKE, '-S', cls.src, '-B', cls.build, '-G', 'Ninja'], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([CMAKE, '--build', cls.build], check=True, stdout=subprocess.DEVNULL)
        cls.toy = os.path.join(cls.src, 'toy.cpp')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sweep(self, *extra, env=None, report='report'):
        cmd = [sys.executable, SWEEP, '--build-dir', self.build, '--labels', 'toy', '--nice', '0', '--jobs', '2',
               '--report', os.path.join(self.tmp, report)] + list(extra) + [self.toy]
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **(env or {})))

    def wait_for_mutant(self, proc, original):
        """Waits until the sweep has a mutant in the toy source."""
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(self.toy, 'rb') as f:
                if f.read() != original:
                    return
            self.assertIsNone(proc.poll(), 'the sweep ended before it mutated anything')
            time.sleep(0.02)
        self.fail('the sweep never mutated the toy source')

    def test_reports_each_kind_of_mutant_and_leaves_the_tree_as_it_was(self):
        before = snapshot(self.src)
        proc = self.sweep('--lines', '5,9,14,18', '--operators', 'arith,term,constant,axis')
        out = proc.communicate(timeout=300)[0].decode()
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(snapshot(self.src), before, 'the sources or their dates changed')
        # The build is back to the unmutated sources: nothing left to do, and the test passes.
        dry = subprocess.run(['ninja', '-C', self.build, '-n'], capture_output=True, text=True)
        self.assertIn('no work to do', dry.stdout)
        self.assertEqual(subprocess.run([os.path.join(self.build, 'toy_test')], capture_output=True).returncode, 0)

        with open(os.path.join(self.tmp, 'report.json')) as f:
            report = json.load(f)
        by_line = {}
        for m in report['mutants']:
            by_line.setdefault(m['line'], []).append(m)
        cases = [
            # line, operator, mutated text, status
            (9, 'arith', 'const int s = a - b;', 'caught'),
            (14, 'arith', 'return a / 3;', 'survived'),
            (14, 'term', 'return a;', 'survived'),
            (5, 'constant', 'return a + 8;', 'equivalent'),
            (18, 'axis', 'return p.z;', 'build_failed'),
        ]
        for line, op, text, status in cases:
            with self.subTest(line=line, mutant=text):
                found = [m for m in by_line.get(line, []) if m['operator'] == op and m['mutated'].strip() == text]
                self.assertEqual(len(found), 1, by_line.get(line))
                self.assertEqual(found[0]['status'], status)
        # Every mutant of the unchecked function survives, and the summary lists it.
        self.assertTrue(all(m['status'] == 'survived' for m in by_line[14]))
        self.assertEqual(report['files'][by_line[14][0]['file']]['survived'], len(by_line[14]))
        with open(os.path.join(self.tmp, 'report.txt')) as f:
            text = f.read()
        self.assertIn(':14  [arith]', text)
        self.assertIn('+ return a / 3;', text)

    def test_tests_narrows_the_labels_tests_by_name(self):
        # Only toy_builds (which checks nothing) runs: the mutant toy_check would catch survives.
        proc = self.sweep('--lines', '9', '--operators', 'arith', '--tests', '^toy_b', report='narrowed')
        out = proc.communicate(timeout=300)[0].decode()
        self.assertEqual(proc.returncode, 0, out)
        with open(os.path.join(self.tmp, 'narrowed.json')) as f:
            report = json.load(f)
        minus = [m for m in report['mutants'] if m['mutated'].strip() == 'const int s = a - b;']
        self.assertEqual([m['status'] for m in minus], ['survived'])
        with open(os.path.join(self.tmp, 'narrowed.txt')) as f:
            self.assertIn('(tests matching ^toy_b)', f.read())
        # A pattern no test of the labels matches is refused, not swept with no tests.
        proc = self.sweep('--lines', '9', '--tests', 'no_such_test', report='none')
        out = proc.communicate(timeout=300)[0].decode()
        self.assertNotEqual(proc.returncode, 0, out)
        self.assertIn('matches --tests no_such_test', out)

    def test_an_interrupt_restores_the_source(self):
        with open(self.toy, 'rb') as f:
            original = f.read()
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                proc = self.sweep('--lines', '9,14', env={'TOY_TEST_DELAY_MS': '3000'}, report='interrupted')
                self.wait_for_mutant(proc, original)
                time.sleep(0.3)  # into the mutant's build or test run
                # A second start in the same build directory leaves the running sweep alone.
                second = subprocess.run([sys.executable, SWEEP, '--build-dir', self.build, '--recover'],
                                        capture_output=True, text=True)
                self.assertNotEqual(second.returncode, 0)
                self.assertIn('another sweep runs', second.stderr)
                with open(self.toy, 'rb') as f:
                    self.assertNotEqual(f.read(), original)
                proc.send_signal(sig)
                out = proc.communicate(timeout=60)[0].decode()
                self.assertEqual(proc.returncode, 130, out)
                with open(self.toy, 'rb') as f:
                    self.assertEqual(f.read(), original, out)
                # The next build compiles the restored source again: the test passes.
                subprocess.run([CMAKE, '--build', self.build], check=True, stdout=subprocess.DEVNULL)
                self.assertEqual(subprocess.run([os.path.join(self.build, 'toy_test')]).returncode, 0)

    def test_the_next_start_undoes_a_killed_run(self):
        with open(self.toy, 'rb') as f:
            original = f.read()
        proc = self.sweep('--lines', '9,14', env={'TOY_TEST_DELAY_MS': '3000'}, report='killed')
        self.wait_for_mutant(proc, original)
        time.sleep(0.3)
        proc.kill()  # no handler runs: the mutant stays in the source, its build or test runs on
        proc.communicate(timeout=60)
        with open(self.toy, 'rb') as f:
            self.assertNotEqual(f.read(), original)
        recover = subprocess.run([sys.executable, SWEEP, '--build-dir', self.build, '--recover'],
                                 capture_output=True, text=True)
        self.assertEqual(recover.returncode, 0, recover.stdout + recover.stderr)
        self.assertIn('restored', recover.stdout)
        with open(self.toy, 'rb') as f:
            self.assertEqual(f.read(), original)
        subprocess.run([CMAKE, '--build', self.build], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(subprocess.run([os.path.join(self.build, 'toy_test')]).returncode, 0)


class Recheck(unittest.TestCase):
    """--recheck runs an earlier report's survivors again on a changed tree:
    once the test checks tripled, they are caught, found by their line's text
    although a new line above moved them."""

    def test_survivors_of_a_report_are_run_again_where_their_line_moved(self):
        tmp = tempfile.mkdtemp(prefix='mutation_sweep_recheck.')
        self.addCleanup(shutil.rmtree, tmp, True)
        src, build = os.path.join(tmp, 'src'), os.path.join(tmp, 'build')
        shutil.copytree(os.path.join(HERE, 'toy'), src)
        subprocess.run([CMAKE, '-S', src, '-B', build, '-G', 'Ninja'], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([CMAKE, '--build', build], check=True, stdout=subprocess.DEVNULL)
        toy = os.path.join(src, 'toy.cpp')
        common = [sys.executable, SWEEP, '--build-dir', build, '--labels', 'toy', '--nice', '0', '--jobs', '2']

        first = subprocess.run(common + ['--report', os.path.join(tmp, 'before'), '--lines', '9,14',
                                         '--operators', 'arith', toy], capture_output=True, text=True)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        with open(os.path.join(tmp, 'before.json')) as f:
            before = json.load(f)['mutants']
        survivors = sorted(m['mutated'].strip() for m in before if m['status'] == 'survived')
        self.assertIn('return a / 3;', survivors)
        self.assertTrue(any(m['status'] == 'caught' for m in before))

        # The test now checks tripled, and a comment above moves its line.
        test_src = os.path.join(src, 'toy_test.cpp')
        with open(test_src) as f:
            text = f.read()
        with open(test_src, 'w') as f:
            f.write(text.replace('clampedSum(2, 3) == 5 &&', 'clampedSum(2, 3) == 5 && tripled(7) == 21 &&'))
        with open(toy) as f:
            text = f.read()
        with open(toy, 'w') as f:
            f.write('// moved\n' + text)
        subprocess.run([CMAKE, '--build', build], check=True, stdout=subprocess.DEVNULL)
        with open(toy, 'rb') as f:
            edited = f.read()

        again = subprocess.run(common + ['--report', os.path.join(tmp, 'after'), '--recheck',
                                         os.path.join(tmp, 'before.json')], capture_output=True, text=True)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        with open(os.path.join(tmp, 'after.json')) as f:
            after = json.load(f)['mutants']
        self.assertEqual(sorted(m['mutated'].strip() for m in after), survivors)
        self.assertTrue(all(m['status'] == 'caught' and m['line'] == 15 for m in after), after)
        with open(toy, 'rb') as f:
            self.assertEqual(f.read(), edited)



# A compiler launcher that dates each object it compiles up to two seconds
# ahead of the clock, as a file system that dates files coarsely may show it
# to a source written right after.
LAUNCHER = """#!/bin/sh
"$@" || exit
out=
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
touch -d "@$(( $(date +%s) + 2 ))" "$out"
"""


class ObjectsDatedAhead(unittest.TestCase):
    """A build compiles a source again only when it is dated after its
    objects, and a file's date ticks coarsely: a source written within the
    tick of the build before reads as no newer. With every object dated ahead
    of the clock, the sweep still compiles each mutant (the caught one is
    caught, not taken for "equivalent") and, at the end, the restored source
    (the object is the unmutated one again)."""

    def test_each_mutant_and_the_restored_source_are_compiled(self):
        tmp = tempfile.mkdtemp(prefix='mutation_sweep_dated.')
        self.addCleanup(shutil.rmtree, tmp, True)
        src, build = os.path.join(tmp, 'src'), os.path.join(tmp, 'build')
        shutil.copytree(os.path.join(HERE, 'toy'), src)
        launcher = os.path.join(tmp, 'ahead.sh')
        with open(launcher, 'w') as f:
            f.write(LAUNCHER)
        os.chmod(launcher, 0o755)
        subprocess.run([CMAKE, '-S', src, '-B', build, '-G', 'Ninja', '-DCMAKE_CXX_COMPILER_LAUNCHER=' + launcher],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([CMAKE, '--build', build], check=True, stdout=subprocess.DEVNULL)
        toy = os.path.join(src, 'toy.cpp')
        obj = os.path.join(build, 'CMakeFiles', 'toy.dir', 'toy.cpp.o')
        with open(toy, 'rb') as f:
            source = f.read()
        with open(obj, 'rb') as f:
            unmutated = hashlib.sha256(f.read()).hexdigest()

        r = subprocess.run([sys.executable, SWEEP, '--build-dir', build, '--labels', 'toy', '--nice', '0',
                            '--jobs', '2', '--report', os.path.join(tmp, 'report'), '--lines', '9,14',
                            '--operators', 'arith', toy], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(tmp, 'report.json')) as f:
            found = {m['mutated'].strip(): m['status'] for m in json.load(f)['mutants']}
        self.assertEqual(found, {'const int s = a - b;': 'caught', 'return a / 3;': 'survived'}, r.stdout)
        with open(toy, 'rb') as f:
            self.assertEqual(f.read(), source)
        with open(obj, 'rb') as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), unmutated,
                             'the build kept an object of a mutant')


class RecheckMovedFile(unittest.TestCase):
    """A report written before its file moved: the recheck follows the file to
    the one place that has its name and still holds the survivor's line."""

    def test_a_moved_file_is_found_by_name_and_line(self):
        spec = importlib.util.spec_from_file_location('mutation_sweep', SWEEP)
        sweep = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sweep)
        tmp = tempfile.mkdtemp(prefix='mutation_sweep_moved.')
        self.addCleanup(shutil.rmtree, tmp, True)
        cwd = os.getcwd()
        os.chdir(tmp)
        self.addCleanup(os.chdir, cwd)
        line = 'int f(int a) { return a * 3; }'
        for folder, text in (('now', '// moved\n' + line + '\n'), ('other', 'int g() { return 1; }\n'),
                             ('build', line + '\n')):
            os.makedirs(folder)
            with open(os.path.join(folder, 'a.cpp'), 'w') as f:
                f.write(text)
        survivor = {'file': 'was/a.cpp', 'line': 1, 'operator': 'arith', 'original': line,
                    'mutated': 'int f(int a) { return a / 3; }', 'status': 'survived'}
        with open('report.json', 'w') as f:
            json.dump({'mutants': [survivor]}, f)
        plan = sweep.recheck_plan('report.json', lambda msg: None)
        self.assertEqual([(p, [m['line'] for m in ms]) for p, _, ms in plan], [(os.path.join('now', 'a.cpp'), [2])])
        # A second copy holding the line makes it ambiguous: left out, not guessed.
        os.makedirs('again')
        shutil.copy(os.path.join('now', 'a.cpp'), 'again')
        self.assertEqual(sweep.recheck_plan('report.json', lambda msg: None), [])


class SiblingNames(unittest.TestCase):
    """A name holding one word of a pair is swapped for its sibling where the
    file has it; declarations, and siblings the file lacks, are left alone."""

    def test_each_paired_word_and_trailing_index_is_swapped_where_its_sibling_exists(self):
        spec = importlib.util.spec_from_file_location('mutation_sweep', SWEEP)
        sweep = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sweep)
        src = ('float3 boxMin = a, boxMax = b;\n'
               'float w = box.width * 2 + frontDepth;\n'
               'float t = t0 + (t1 - t0) * NEAR_PLANE;\n'
               'float y = FAR_PLANE;\n')
        found = {(m['line'], m['mutated']) for m in sweep.file_mutants(src, ['sibling'])}
        # Line 1 declares both; line 2's width and frontDepth have no sibling in the file.
        self.assertEqual(found, {
            (3, 'float t = t1 + (t1 - t0) * NEAR_PLANE;'),
            (3, 'float t = t0 + (t0 - t0) * NEAR_PLANE;'),
            (3, 'float t = t0 + (t1 - t1) * NEAR_PLANE;'),
            (3, 'float t = t0 + (t1 - t0) * FAR_PLANE;'),
            (4, 'float y = NEAR_PLANE;'),
        })

if __name__ == '__main__':
    unittest.main()
