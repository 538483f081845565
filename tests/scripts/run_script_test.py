#!/usr/bin/env python3
"""./run and ./run fire delete nothing a user made: the real script is run in a
copy of the repository's layout where the build and setup steps do nothing,
the host is the real vortan_host and the plug-in is the host tests' small one
(a tiny comp in place of the built-in scenes), so a run takes a moment. A run
in chunks keeps every frame, a misspelt option leaves the folder as it was,
and a user's -o takes the place of the script's output.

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
        do_nothing = '#!/bin/sh\nexit 0\n'
        write(os.path.join(repo, 'scripts', 'setup.sh'), do_nothing, 0o755)
        write(os.path.join(repo, 'build', 'cpu', 'bench', 'device_selfcheck'), do_nothing, 0o755)
        write(os.path.join(self.root, 'bin', 'cmake'), do_nothing, 0o755)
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


if __name__ == '__main__':
    if RUN is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1])
