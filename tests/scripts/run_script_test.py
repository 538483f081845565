#!/usr/bin/env python3
"""./run and ./run fire delete nothing a user made: the real script is run in a
copy of the repository's layout where the build and setup steps do nothing,
the host is the real vortan_host and the plug-in is the host tests' small one
(a tiny comp in place of the built-in scenes), so a run takes a moment. A run
in chunks keeps every frame, a misspelt option leaves the folder as it was
(and is refused before the plume's self-check runs),
and a user's -o, -s and -b take the place of the script's own, while a -p is
refused with what to run instead. The build folder keeps its own choice of
debug information.

Usage: run_script_test.py RUN VORTAN_HOST PLUGIN"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RUN, HOST, PLUGIN = map(os.path.abspath, sys.argv[1:4]) if len(sys.argv) > 3 else (None, None, None)

# Three different sizes: a frame of the wrong comp would show.
TINY_COMP = {
    'comp': {'width': 12, 'height': 7, 'fps': 24, 'duration': 1},
    'layers': [{'id': 1, 'name': 'Base', 'type': 'solid', 'color': [0.2, 0.4, 0.7, 0.9],
                'effects': [{'controls': {'Gain': 1.5}}]}],
}


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='vortan_run_script_')
        self.addCleanup(shutil.rmtree, self.root, True)
        repo = self.repo = os.path.join(self.root, 'repo')
        os.makedirs(repo)
        shutil.copy(RUN, os.path.join(repo, 'run'))
        os.makedirs(os.path.join(repo, 'scripts'))
        shutil.copy(os.path.join(os.path.dirname(RUN), 'scripts', 'configure_cpu.sh'),
                    os.path.join(repo, 'scripts', 'configure_cpu.sh'))
        do_nothing = '#!/bin/sh\nexit 0\n'
        write(os.path.join(repo, 'scripts', 'setup.sh'), do_nothing, 0o755)
        write(os.path.join(repo, 'build', 'cpu', 'bench', 'device_selfcheck'), do_nothing, 0o755)
        # cmake does nothing but note each command it was given.
        self.cmake_calls = os.path.join(self.root, 'cmake_calls.txt')
        write(os.path.join(self.root, 'bin', 'cmake'),
              f'#!/bin/sh\necho "$*" >> "{self.cmake_calls}"\nexit 0\n', 0o755)
        for folder in ('headless_host', 'sim_effect'):
            os.makedirs(os.path.join(repo, 'build', 'cpu', folder))
        os.symlink(HOST, os.path.join(repo, 'build', 'cpu', 'headless_host', 'vortan_host'))
        os.symlink(PLUGIN, os.path.join(repo, 'build', 'cpu', 'sim_effect', 'Vortan.so'))
        for scene in ('fire.json', 'smoke_plume.json'):
            write(os.path.join(repo, 'headless_host', 'scenes', scene), json.dumps(TINY_COMP))

    def run_script(self, *args):
        """./run with these options, from the repository's folder as the README runs it."""
        env = dict(os.environ, PATH=os.path.join(self.root, 'bin') + os.pathsep + os.environ['PATH'])
        return subprocess.run(['./run', *args, '--no-progress'], cwd=self.repo, env=env,
                              capture_output=True, text=True, timeout=120)

    def folder(self, name):
        """Every file of the folder with its bytes."""
        path = os.path.join(self.repo, 'out', name)
        files = {}
        for f in sorted(os.listdir(path)) if os.path.isdir(path) else []:
            with open(os.path.join(path, f), 'rb') as h:
                files[f] = h.read()
        return files

    def test_a_run_in_chunks_keeps_every_frame(self):
        for comp, first in (('fire', ['fire']), ('plume', [])):
            with self.subTest(comp):
                for frames in ('0-2', '3-4'):
                    r = self.run_script(*first, '--frames', frames)
                    self.assertEqual(r.returncode, 0, r.stderr)
                made = self.folder(comp)
                self.assertEqual(sorted(made), [f'{comp}.{n:04d}.png' for n in range(5)], r.stderr)
                self.assertTrue(all(b.startswith(b'\x89PNG') for b in made.values()))

    def test_a_misspelt_option_leaves_the_folder_as_it_was(self):
        write(os.path.join(self.repo, 'out', 'fire', 'fire.0002.png'), 'a frame of an earlier run')
        write(os.path.join(self.repo, 'out', 'fire', 'notes.txt'), 'the user\'s own file')
        before = self.folder('fire')
        for typo in (['--frame', '2'], ['--frames', '2', '--downsample', '0'], ['--frames', '2', '--set', 'Gian=1']):
            with self.subTest(' '.join(typo)):
                r = self.run_script('fire', *typo)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(typo[-2], r.stderr)
                self.assertEqual(self.folder('fire'), before)

    def test_a_misspelt_option_is_refused_before_the_self_check(self):
        # The self-check notes that it ran; the plume's run would start it.
        ran = os.path.join(self.root, 'self_check_ran')
        write(os.path.join(self.repo, 'build', 'cpu', 'bench', 'device_selfcheck'),
              f'#!/bin/sh\ntouch "{ran}"\n', 0o755)
        for typo, said in ((['--frame', '2'], '--frame is no option; the nearest is --frames'),
                           (['--frames', '2', '--downsample', '0'], 'bad --downsample: 0'),
                           (['--frames', '99'], '--frames 99 lies outside the comp'),
                           (['--frames', '2', '--set', 'Gian=1'], 'no control "Gian": the nearest is "Gain"')):
            with self.subTest(' '.join(typo)):
                r = self.run_script(*typo)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn('vortan_host: ', r.stderr)
                self.assertIn(said, r.stderr)
                self.assertFalse(os.path.exists(ran), 'the self-check ran before the refusal')
                self.assertNotIn('== device layer self-check', r.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.repo, 'out')))
        # Options the host takes go on to the self-check and the render.
        r = self.run_script('--frames', '1-2')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(ran))
        self.assertEqual(sorted(self.folder('plume')), ['plume.0001.png', 'plume.0002.png'])

    def test_the_user_s_output_takes_the_place_of_the_script_s(self):
        for comp, first in (('fire', ['fire']), ('plume', [])):
            for given in (['-o', 'elsewhere/f.%04d.png'], ['--output=elsewhere/f.%04d.png'],
                          ['-oelsewhere/f.%04d.png']):
                with self.subTest(comp + ' ' + ' '.join(given)):
                    shutil.rmtree(os.path.join(self.repo, 'elsewhere'), True)
                    r = self.run_script(*first, '--frames', '1-2', *given)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(sorted(os.listdir(os.path.join(self.repo, 'elsewhere'))),
                                     ['f.0001.png', 'f.0002.png'])
                    self.assertEqual(self.folder(comp), {})

    def png_header(self, path):
        """Width, height and bit depth of a PNG."""
        with open(path, 'rb') as f:
            head = f.read(25)
        return int.from_bytes(head[16:20], 'big'), int.from_bytes(head[20:24], 'big'), head[24]

    def test_the_user_s_scene_and_bits_take_the_place_of_the_script_s(self):
        # A comp of its own size: a frame of the built-in one would show.
        shot = dict(TINY_COMP, comp=dict(TINY_COMP['comp'], width=9, height=5))
        write(os.path.join(self.repo, 'shots', 'my_shot.json'), json.dumps(shot))
        for first in (['fire'], []):
            for given in (['-s', 'shots/my_shot.json'], ['--scene=shots/my_shot.json'], ['-sshots/my_shot.json'],
                          ['--scene', 'shots/my_shot.json']):
                with self.subTest(' '.join(first + given)):
                    shutil.rmtree(os.path.join(self.repo, 'out'), True)
                    r = self.run_script(*first, '--frames', '0', *given)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(sorted(os.listdir(os.path.join(self.repo, 'out'))), ['my_shot'])
                    self.assertEqual(self.png_header(os.path.join(self.repo, 'out', 'my_shot', 'my_shot.0000.png')),
                                     (9, 5, 16))
                    self.assertIn('shots/my_shot.json through the Vortan plug-in', r.stdout)
        for given in (['-b', '8'], ['--bits=8'], ['-b8']):
            with self.subTest(' '.join(given)):
                r = self.run_script('fire', '--frames', '1', *given)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.png_header(os.path.join(self.repo, 'out', 'fire', 'fire.0001.png')), (12, 7, 8))

    def test_a_plug_in_of_the_user_s_own_is_refused_with_what_to_run(self):
        for first in (['fire'], []):
            for given in (['-p', 'other.so'], ['--plugin=other.so'], ['-pother.so'], ['--plugin', 'other.so']):
                with self.subTest(' '.join(first + given)):
                    r = self.run_script(*first, *given)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn('./run: ' + given[0] + ': ./run renders with the Vortan plug-in it builds', r.stderr)
                    self.assertIn('build/cpu/headless_host/vortan_host -p PLUGIN -s SCENE', r.stderr)
                    self.assertFalse(os.path.exists(self.cmake_calls), 'nothing is built')
                    self.assertFalse(os.path.exists(os.path.join(self.repo, 'out')))

    def test_the_build_folder_keeps_its_choice_of_debug_information(self):
        cache = os.path.join(self.repo, 'build', 'cpu', 'CMakeCache.txt')
        # (the cache's line, or None for a folder never configured; -DVORTAN_DEBUG_INFO=OFF given; said)
        for line, off, said in ((None, True, False), ('VORTAN_DEBUG_INFO:BOOL=ON', False, True),
                                ('VORTAN_DEBUG_INFO:BOOL=OFF', False, False)):
            with self.subTest(line):
                if line is None:
                    if os.path.exists(cache):
                        os.remove(cache)
                else:
                    write(cache, 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n' + line + '\n')
                if os.path.exists(self.cmake_calls):
                    os.remove(self.cmake_calls)
                r = self.run_script('fire', '--frames', '0')
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.cmake_calls) as f:
                    configure = [c for c in f.read().splitlines() if c.startswith('-S . -B build/cpu')]
                self.assertEqual(len(configure), 1, configure)
                self.assertEqual('-DVORTAN_DEBUG_INFO=OFF' in configure[0].split(), off, configure[0])
                self.assertEqual('build/cpu keeps its debug information' in r.stderr, said, r.stderr)


if __name__ == '__main__':
    if RUN is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1])
