#!/usr/bin/env python3
"""Writes sim_effect/presets/shot_preset_builtin_texts.inc: the five
built-in shots of the simulation effect as ".vshot" text (header, a P line per
value control with its K lines, the L lines), from the control list in
sim_effect/controls/controls_table.inc and the settings of each shot below. The A
lines (ramps, kelvin ranges, curves) are added at run time from the controls'
own default values, listed here by match name and arbitrary-data id.

Run it after changing the control list or a shot below; `--check` writes
nothing and exits 1 when the file is not what it would write."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, 'sim_effect/controls/controls_table.inc')
OUT = os.path.join(ROOT, 'sim_effect/presets/shot_preset_builtin_texts.inc')

# Controls a shot preset never carries (buttons, the preset popups, export
# settings, the reset nonce).
EXCLUDED = {2, 3, 5, 6, 7, 14, 15, 16, 518, 519, 520, 521, 522, 523, 525}
LINEAR, BEZIER, HOLD = 6612, 6613, 6614
FLAT = '0:16.666666667:0:16.666666667'

COMMON = {'Voxel Scale': '3', 'Pre-Roll': 0}

SHOTS = [
    ('Smoke Plume', {
        'Emit From': 'Torus', 'Size': 110, 'Emit Density': 10, 'Emit Temperature': 3, 'Emit Flame': 0,
        'Render Smoke': 1, 'Render Fire': 0, 'Render Scatter': 0,
    }, {}, [('Layer / Pin', 'Smoke%20Source', 0, '0,350,0', '0,0,0', '100,100,100', '0,0,0', '0,0,0')]),
    ('Candle', {
        'Emit From': 'Sphere', 'Size': 50, 'Emit Temperature': 10, 'Emit Flame': 2, 'Scene Size': 0.1,
        'Dissipation': 90, 'Render Fire': 1, 'Render Smoke': 0,
    }, {}, [('Layer / Pin', 'Candle%20Wick', 0, '0,200,0', '0,0,0', '100,100,100', '0,0,0', '0,0,0'),
            ('Collider 1 Null', 'Candle%20Collider', 0, '0,300,0', '0,0,0', '55,55,55', '0,0,0', '0,0,0')]),
    ('Log Fire', {
        'Emit From': 'Cylinder', 'Size': 75, 'Emit Temperature': 7.5, 'Emit Flame': 1, 'Scene Size': 0.6,
        'Fire Preset': 'Classic Fire', 'Render Smoke': 1, 'Render Fire': 1, 'Render Scatter': 1,
    }, {}, [('Layer / Pin', 'Log', 1, '0,250,0', '0,0,0', '70,200,70', '0,45,90', '0,0,0'),
            ('Collider 1 Null', 'Log%20Collider', 1, '0,250,0', '0,0,0', '70,200,70', '0,45,90', '0,0,0')]),
    ('Incense', {
        'Emit From': 'Sphere', 'Size': 10, 'Emit Density': 5, 'Emit Temperature': 5, 'Scene Size': 0.3,
        'Temp Buoyancy': 12, 'Vorticity': 16,
    }, {}, []),
    ('Explosion', {
        'Time Scale': 2, 'Scene Size': 1.5, 'Emit as Points': 1, 'Point Rate': 200000, 'Burst Type': 'Explosion',
        'Spread Angle': 10, 'Scatter Preset': 'Blackbody',
    }, {
        'Emit Density': [(0, 50, LINEAR, HOLD), (0.1668, 0, LINEAR, HOLD)],
        'Emit Temperature': [(0, 150, LINEAR, HOLD), (0.1668, 0, LINEAR, HOLD)],
        'Emit Flame': [(0, 10, LINEAR, HOLD), (0.1668, 0, LINEAR, HOLD)],
        'Disturbance': [(1.001, 50, BEZIER, BEZIER), (1.641, 5, BEZIER, BEZIER)],
    }, [('Floor Null', 'Floor', 1, '0,300,0', '0,0,0', '100,100,100', '0,0,0', '90,0,0')]),
]

ROW = re.compile(r'\s*\{(\d+), (\d+), ControlKind::(\w+), "([^"]*)", ([^,]+), [^,]+, [^,]+, ([-\d.]+)f, '
                 r'.*?, (?:"([^"]*)"|nullptr), \d+, \{(\d+), (\d+), (\d+)\}')


def num(v):
    return format(float(v), '.9g')


def rows():
    for line in open(TABLE):
        m = ROW.match(line)
        if m:
            yield (int(m[1]), int(m[2]), m[3], m[4], 'kHidden' in m[5], float(m[6]), m[7],
                   (int(m[8]), int(m[9]), int(m[10])))


def value_text(kind, dflt, choices, rgb, override):
    if kind == 'Popup':
        names = choices.split('|')
        return str(names.index(override) + 1) if isinstance(override, str) else str(int(override if override is not None else dflt))
    if kind == 'Checkbox':
        return str(int(override if override is not None else dflt))
    if kind == 'Colour':
        return ','.join(num(c / 255.0) for c in rgb) + ',1'
    return num(override if override is not None else dflt)


def shot_text(settings, keys, nulls, table):
    settings = dict(COMMON, **settings)
    lines = ['VORTAN_SHOT 1']
    names = {}
    for index, disk, kind, name, hidden, dflt, choices, rgb in table:
        if index in EXCLUDED or hidden:
            continue
        mn = 'VTSM Vortan-%04d' % disk
        names[name] = mn
        if kind not in ('Float', 'Popup', 'Checkbox', 'Colour', 'Angle'):
            continue
        if name in keys:
            lines.append('P|%s||%d|' % (mn, len(keys[name])))
            for t, v, i, o in keys[name]:
                lines.append('K|%s|%s|%d|%d|0|0|%s' % (num(t), num(v), i, o, FLAT))
        else:
            lines.append('P|%s||0|%s' % (mn, value_text(kind, dflt, choices, rgb, settings.get(name))))
    for control, name, three_d, offset, anchor, scale, orientation, rotation in nulls:
        lines.append('L|%s|%s|%d|%s|%s|%s|%s|%s|1920,1080' % (names[control], name, three_d, offset, anchor, scale,
                                                             orientation, rotation))
    missing = (set(settings) | set(keys)) - set(names)
    assert not missing, missing
    return '\n'.join(lines) + '\n'


def main():
    """The file's text."""
    table = list(rows())
    assert len(table) == 525, len(table)
    out = ['// Generated by scripts/gen_shot_presets.py from the control list: the built-in',
           '// shots without their A lines, and the arbitrary-data controls whose default',
           '// values become those lines.']
    out.append('const char* const kBuiltInShotTexts[] = {')
    for title, settings, keys, nulls in SHOTS:
        out.append('    // %s' % title)
        for line in shot_text(settings, keys, nulls, table).splitlines():
            out.append('    "%s\\n"' % line)
        out.append('    ,')
    out.append('};')
    out.append('const BuiltInArbControl kBuiltInShotArbControls[] = {')
    for index, disk, kind, name, hidden, *_ in table:
        if index in EXCLUDED or hidden or kind not in ('Ramp', 'KelvinRange', 'Curve'):
            continue
        out.append('    {"VTSM Vortan-%04d", %d},  // %s' % (disk, disk, name))
    out.append('};')
    return '\n'.join(out) + '\n'


def check(text):
    with open(OUT) as f:
        if f.read() == text:
            return 0
    print('%s is not what scripts/gen_shot_presets.py writes from the control list and the shots: '
          'run it again' % os.path.relpath(OUT, ROOT))
    return 1


if __name__ == '__main__':
    text = main()
    if sys.argv[1:] == ['--check']:
        sys.exit(check(text))
    with open(OUT, 'w') as f:
        f.write(text)
