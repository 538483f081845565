#!/usr/bin/env python3
"""Mutation sweep: how much of the code do the tests of an area pin down?

Makes single-line changes ("mutants") to the given C++/CUDA sources, one at a
time, rebuilds the test programs of the given ctest labels in an existing
build directory, runs those tests (stopping at the first failure) and reports
per file which mutants the tests caught and which survived (each survivor
with its line, operator and mutated text).

    scripts/mutation_sweep.py --build-dir build/cpu --labels forces,pressure \\
        --sample 25 --report /tmp/sweep/solver solver/

The sources are restored on every exit (an interrupt included); a run killed
hard leaves a backup in <build-dir>/mutation_sweep.state that the next start
restores first (`--recover` does only that). Only one mutant is applied at a
time per build directory: the mutated source is shared by every build in it.
"""

import argparse
import fcntl
import fnmatch
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_EXTS = ('.cu', '.cuh', '.cpp', '.cc', '.cxx', '.c', '.h', '.hpp', '.hh', '.inl')
OPERATORS = ('arith', 'compare', 'logic', 'sign', 'constant', 'axis', 'term', 'statement', 'negate', 'floor',
             'minmax', 'sibling')


class Interrupted(Exception):
    pass


# ---------------------------------------------------------------------------
# Lexing: the code of each line, with comments, literals and preprocessor
# lines blanked out (same columns as the source line).

def mask_source(text):
    """Returns the text with comments blanked to spaces, string and character
    literals turned into '_' runs (an operand no operator touches) and
    preprocessor lines blanked; newlines are kept, so lines and columns match
    the source."""
    out = list(text)
    n = len(text)
    i = 0
    line_start = True  # only blanks since the last newline
    while i < n:
        c = text[i]
        if c == '\n':
            line_start = True
            i += 1
            continue
        if line_start and c == '#':
            # A preprocessor line, with its continuations.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out[i] = ' '
                    i += 2
                    continue
                if text.startswith('/*', i):
                    end = text.find('*/', i + 2)
                    end = n if end < 0 else end + 2
                    for k in range(i, end):
                        if out[k] != '\n':
                            out[k] = ' '
                    i = end
                    continue
                out[i] = ' '
                i += 1
            continue
        if c in ' \t\r\f\v':
            i += 1
            continue
        line_start = False
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                out[i] = ' '
                i += 1
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            for k in range(i, end):
                if text[k] != '\n':
                    out[k] = ' '
            i = end
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(', text[i:i + 24])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            close = ')' + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            for k in range(i, end):
                if text[k] != '\n':
                    out[k] = '_'
            i = end
            continue
        if c == '"' or (c == "'" and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == '_'))):
            # A string or character literal (a ' after a digit is a digit separator).
            k = i + 1
            while k < n and text[k] != c and text[k] != '\n':
                k += 2 if text[k] == '\\' else 1
            end = min(k + 1, n)
            for j in range(i, end):
                out[j] = '_'
            i = end
            continue
        i += 1
    return ''.join(out)


TOKEN_RE = re.compile(r"""
    (?P<num>0[xX][0-9a-fA-F']+[uUlL]*|(?:\d[\d']*\.?[\d']*|\.\d[\d']*)(?:[eE][+-]?\d+)?[fFlLuU]*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op><<<|>>>|<<=|>>=|\.\.\.|->\*|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||\+=|-=|\*=|/=|%=|&=|\|=|\^=|::|\.\*|[^\s\w])
  | (?P<ws>\s+)
""", re.VERBOSE)

KEYWORDS = {
    'return', 'if', 'else', 'while', 'for', 'do', 'switch', 'case', 'default', 'break', 'continue', 'goto',
    'sizeof', 'alignof', 'decltype', 'new', 'delete', 'throw', 'typedef', 'using', 'namespace', 'template',
    'typename', 'class', 'struct', 'union', 'enum', 'const', 'constexpr', 'static', 'extern', 'inline', 'volatile',
    'auto', 'operator', 'public', 'private', 'protected', 'virtual', 'override', 'final', 'static_assert',
    'co_return', 'co_yield', 'co_await', 'noexcept', 'friend', 'explicit', 'mutable', 'register', 'thread_local',
    'static_cast', 'reinterpret_cast', 'const_cast', 'dynamic_cast',
}
STATEMENT_SKIP = KEYWORDS - {'break', 'continue', 'delete', 'throw'}


class Tok:
    __slots__ = ('kind', 'text', 'start', 'end')

    def __init__(self, kind, text, start, end):
        self.kind, self.text, self.start, self.end = kind, text, start, end

    def __repr__(self):
        return 'Tok(%s,%r)' % (self.kind, self.text)


def tokenize(code):
    toks = []
    for m in TOKEN_RE.finditer(code):
        kind = m.lastgroup
        if kind == 'ws':
            continue
        toks.append(Tok(kind, m.group(), m.start(), m.end()))
    return toks


def ends_operand(tok):
    """True when tok can end an operand, so that a following + - * & is binary."""
    if tok is None:
        return False
    if tok.kind == 'num':
        return True
    if tok.kind == 'id':
        return tok.text not in KEYWORDS or tok.text in ('this', 'true', 'false', 'nullptr')
    return tok.text in (')', ']', '++', '--')


def template_brackets(toks):
    """Indices of '<' and '>' tokens (and '>>') that are template brackets."""
    marks = set()
    allowed = {'::', ',', '*', '&', '<', '>', '>>'}
    for i, t in enumerate(toks):
        if t.text != '<' or i == 0:
            continue
        prev = toks[i - 1]
        if prev.kind != 'id' and prev.text != 'template':
            continue
        depth = 1
        inner = [i]
        j = i + 1
        ok = False
        while j < len(toks):
            u = toks[j]
            if u.kind in ('id', 'num') or u.text in allowed:
                if u.text == '<':
                    depth += 1
                elif u.text == '>':
                    depth -= 1
                elif u.text == '>>':
                    depth -= 2
                if u.text in ('<', '>', '>>'):
                    inner.append(j)
                if depth <= 0:
                    ok = True
                    break
                j += 1
                continue
            break
        if ok:
            marks.update(inner)
    return marks


# Binary operator precedence (higher binds tighter).
PREC = {'*': 10, '/': 10, '%': 10, '+': 9, '-': 9, '<<': 8, '>>': 8, '<': 7, '<=': 7, '>': 7, '>=': 7,
        '==': 6, '!=': 6, '&': 5, '^': 4, '|': 3, '&&': 2, '||': 1}
CLOSERS = {')', ']', '}', ',', ';', '?', ':', '=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<=',
           '>>='}


def is_binary(toks, i):
    t = toks[i]
    if i == 0 or not ends_operand(toks[i - 1]):
        return False
    if t.text in ('*', '&', '&&'):
        # "float* p", "T &r", "T&& r": a declarator, not a product.
        before = toks[i - 1].end < t.start
        after = i + 1 < len(toks) and t.end < toks[i + 1].start
        if before != after:
            return False
    return True


def operand_end(toks, i, prec, tmpl):
    """Index just past the right operand of the binary operator at toks[i]."""
    depth = 0
    j = i + 1
    # A unary prefix belongs to the operand.
    while j < len(toks):
        u = toks[j]
        if u.text in ('(', '[', '{') or (u.text == '<' and j in tmpl):
            depth += 1
        elif u.text in (')', ']', '}') or (u.text in ('>', '>>') and j in tmpl):
            if depth == 0:
                return j
            depth -= 1 if u.text != '>>' else 2
            depth = max(depth, 0)
        elif depth == 0:
            if u.text in CLOSERS:
                return j
            if u.text in PREC and j > i + 1 and j not in tmpl and is_binary(toks, j) and PREC[u.text] <= prec:
                return j
        j += 1
    return j


def matching_close(toks, i):
    """Index of the bracket closing the one opened at toks[i], or None."""
    pairs = {'(': ')', '[': ']', '{': '}'}
    open_, close = toks[i].text, pairs[toks[i].text]
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text == open_:
            depth += 1
        elif toks[j].text == close:
            depth -= 1
            if depth == 0:
                return j
    return None


def matching_open(toks, i):
    pairs = {')': '(', ']': '[', '}': '{'}
    close, open_ = toks[i].text, pairs[toks[i].text]
    depth = 0
    for j in range(i, -1, -1):
        if toks[j].text == close:
            depth += 1
        elif toks[j].text == open_:
            depth -= 1
            if depth == 0:
                return j
    return None


def format_number(value, template):
    """value in the style of the literal template (its suffix, a float's point)."""
    m = re.match(r'^(.*?)([fFlLuU]*)$', template)
    body, suffix = m.group(1), m.group(2)
    is_float = any(c in body for c in '.eE') and not body.lower().startswith('0x')
    if not is_float:
        return str(int(value)) + suffix
    text = repr(float(value))
    if 'e' in text or 'E' in text:
        mant, exp = text.split('e')
        if '.' not in mant:
            mant += '.0'
        text = mant + 'e' + exp
    elif '.' not in text:
        text += '.0'
    return text + suffix


def parse_number(text):
    body = re.sub(r'[fFlLuU]+$', '', text).replace("'", '')
    try:
        if body.lower().startswith('0x'):
            return int(body, 16), False
        if any(c in body for c in '.eE'):
            return float(body), True
        if len(body) > 1 and body.startswith('0'):
            return None, False  # octal: leave alone
        return int(body), False
    except ValueError:
        return None, False


AXIS_NEXT = {'x': 'y', 'y': 'z', 'z': 'x', 'X': 'Y', 'Y': 'Z', 'Z': 'X'}
FLOOR_SWAP = {'floorf': 'truncf', 'floor': 'trunc', 'ceilf': 'truncf', 'ceil': 'trunc',
              '__float2int_rd': '__float2int_rz', '__float2int_ru': '__float2int_rz',
              '__double2int_rd': '__double2int_rz'}
MINMAX_SWAP = {'min': 'max', 'max': 'min', 'fminf': 'fmaxf', 'fmaxf': 'fminf', 'fmin': 'fmax', 'fmax': 'fmin'}
ARITH_SWAP = {'+': '-', '-': '+', '*': '/', '/': '*', '%': '/', '+=': '-=', '-=': '+=', '*=': '/=', '/=': '*='}
COMPARE_SWAP = {'<': '<=', '<=': '<', '>': '>=', '>=': '>', '==': '!=', '!=': '=='}
# Words whose names come in pairs: a name holding one is swapped for the name
# holding the other (boxMin -> boxMax, nearPlane -> farPlane, srcIndex ->
# dstIndex), where that name exists in the file.
SIBLING_WORDS = [('min', 'max'), ('lo', 'hi'), ('low', 'high'), ('lower', 'upper'), ('begin', 'end'),
                 ('start', 'end'), ('first', 'last'), ('near', 'far'), ('inner', 'outer'), ('width', 'height'),
                 ('src', 'dst'), ('in', 'out'), ('prev', 'next'), ('left', 'right'), ('top', 'bottom'),
                 ('front', 'back'), ('old', 'new'), ('before', 'after'), ('head', 'tail'), ('read', 'write'),
                 ('rows', 'cols'), ('row', 'col'), ('from', 'to'), ('minimum', 'maximum'), ('source', 'target'),
                 ('density', 'temperature'),
                 ('fuel', 'flame'), ('scatter', 'absorb')]
SIBLING_OF = {}
for _a, _b in SIBLING_WORDS:
    SIBLING_OF.setdefault(_a, []).append(_b)
    SIBLING_OF.setdefault(_b, []).append(_a)


def name_words(name):
    """The words of a camelCase or snake_case name, as (start, end) spans."""
    return [m.span() for m in re.finditer(r'[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+', name)]


def sibling_names(name):
    """Names that differ from name in one paired word (case kept) or in a
    trailing 0/1/2 (p0 -> p1, t1 -> t0)."""
    result = []
    for start, end in name_words(name):
        word = name[start:end]
        for other in SIBLING_OF.get(word.lower(), []):
            if word.isupper() and len(word) > 1:
                other = other.upper()
            elif word[0].isupper():
                other = other[0].upper() + other[1:]
            result.append(name[:start] + other + name[end:])
    m = re.search(r'([0-2])$', name)
    if m and len(name) > 1 and not name[-2].isdigit():
        for d in '012':
            if d != m.group(1):
                result.append(name[:-1] + d)
    return result


def is_declaration(toks):
    """True when the statement toks starts with a type followed by a name."""
    i = 0
    while i < len(toks) and toks[i].text in ('const', 'static', 'constexpr', 'volatile', 'auto', 'unsigned',
                                            'signed', 'typename', 'struct', 'register', 'thread_local'):
        if toks[i].text == 'auto':
            return True
        i += 1
    if i >= len(toks) or toks[i].kind != 'id':
        return i > 0
    # A qualified name with template arguments.
    i += 1
    while i < len(toks):
        if toks[i].text == '::' and i + 1 < len(toks) and toks[i + 1].kind == 'id':
            i += 2
        elif toks[i].text == '<':
            depth = 0
            while i < len(toks):
                if toks[i].text == '<':
                    depth += 1
                elif toks[i].text == '>':
                    depth -= 1
                elif toks[i].text == '>>':
                    depth -= 2
                elif toks[i].text in (';', '(', '=', '{') and depth > 0:
                    return False
                i += 1
                if depth <= 0:
                    break
        else:
            break
    while i < len(toks) and toks[i].text in ('*', '&', '&&', 'const'):
        i += 1
    return i < len(toks) and (toks[i].kind == 'id' or toks[i].text == '[')


def line_mutants(line, code, file_ids, prev_code):
    """Mutants of one line: a list of (operator, new_line). code is the line
    with comments and literals blanked; file_ids the file's identifiers;
    prev_code the code of the last non-blank line before it."""
    toks = tokenize(code)
    if not toks:
        return []
    tmpl = template_brackets(toks)
    found = []

    def add(op, start, end, text):
        found.append((op, line[:start] + text + line[end:]))

    def wrap(op, start, end, before, after):
        found.append((op, line[:start] + before + line[start:end] + after + line[end:]))

    n = len(toks)
    for i, t in enumerate(toks):
        prev = toks[i - 1] if i > 0 else None
        nxt = toks[i + 1] if i + 1 < n else None
        if t.kind == 'op':
            if t.text in ('+', '-', '*', '/', '%') and is_binary(toks, i):
                add('arith', t.start, t.end, ARITH_SWAP[t.text])
                end = operand_end(toks, i, PREC[t.text], tmpl)
                if end > i + 1:
                    cut_end = toks[end - 1].end
                    start = prev.end if prev is not None else t.start
                    add('term', start, cut_end, '')
            elif t.text in ('+=', '-=', '*=', '/='):
                add('arith', t.start, t.end, ARITH_SWAP[t.text])
            elif t.text in COMPARE_SWAP and i not in tmpl and is_binary(toks, i):
                add('compare', t.start, t.end, COMPARE_SWAP[t.text])
            elif t.text in ('&&', '||') and is_binary(toks, i):
                add('logic', t.start, t.end, '||' if t.text == '&&' else '&&')
            elif t.text == '-' and nxt is not None and not ends_operand(prev) and \
                    (nxt.kind in ('id', 'num') or nxt.text == '('):
                add('sign', t.start, t.end, '')  # a unary minus removed
            elif t.text == '!' and nxt is not None and (nxt.kind == 'id' or nxt.text == '('):
                add('negate', t.start, t.end, '')
            elif t.text == '?' and prev is not None:
                # The condition of a conditional expression, negated.
                j = i - 1
                depth = 0
                while j >= 0:
                    u = toks[j]
                    if u.text in (')', ']'):
                        depth += 1
                    elif u.text in ('(', '['):
                        if depth == 0:
                            break
                        depth -= 1
                    elif depth == 0 and (u.text in CLOSERS or u.text == 'return' or u.text == '{'):
                        break
                    j -= 1
                if j + 1 < i:
                    wrap('negate', toks[j + 1].start, prev.end, '!(', ')')
            elif t.text == '.' or t.text == '->':
                if nxt is not None and nxt.kind == 'id' and nxt.text in ('x', 'y', 'z'):
                    add('axis', nxt.start, nxt.end, AXIS_NEXT[nxt.text])
            elif t.text == '[' and nxt is not None and nxt.kind == 'num' and i + 2 < n and toks[i + 2].text == ']':
                value, is_float = parse_number(nxt.text)
                if value in (0, 1, 2) and not is_float:
                    add('axis', nxt.start, nxt.end, str((value + 1) % 3))
        elif t.kind == 'num':
            if any(u.text in ('__launch_bounds__', 'alignas', '__align__') for u in toks[:i]):
                continue  # a launch bound or an alignment: no behaviour of its own
            if prev is not None and prev.text == '[' and nxt is not None and nxt.text == ']':
                value, _ = parse_number(t.text)
                if value in (0, 1, 2):
                    continue  # an index: the axis operator swaps it
            value, is_float = parse_number(t.text)
            if value is None:
                continue
            if is_float:
                new = 1.0 if value == 0 else value * 2
            else:
                new = value + 1
            add('constant', t.start, t.end, format_number(new, t.text))
        elif t.kind == 'id':
            if t.text in ('if', 'while') and nxt is not None and nxt.text == '(':
                close = matching_close(toks, i + 1)
                if close is not None:
                    wrap('negate', toks[i + 2].start, toks[close - 1].end, '!(', ')') if close > i + 2 else None
            elif t.text in FLOOR_SWAP and nxt is not None and nxt.text == '(':
                add('floor', t.start, t.end, FLOOR_SWAP[t.text])
            elif t.text in MINMAX_SWAP and nxt is not None and nxt.text in ('(', '<') and \
                    (prev is None or prev.text in ('::', '(', ',', '=', 'return', '+', '-', '*', '/', '?', ':')):
                add('minmax', t.start, t.end, MINMAX_SWAP[t.text])
            elif len(t.text) >= 2 and t.text[-1] in AXIS_NEXT and (prev is None or prev.text not in ('.', '->')) \
                    and not (t.text[-2].isupper() and t.text[-1].isupper()):
                # velX -> velY, dx -> dy: only where the other name exists.
                other = t.text[:-1] + AXIS_NEXT[t.text[-1]]
                declared = prev is not None and (
                    (prev.text == ',' and is_declaration(toks) and
                     sum(1 if u.text in '([{' else -1 if u.text in ')]}' else 0 for u in toks[:i]) == 0) or
                    (prev.kind == 'id' and prev.text not in KEYWORDS) or
                    (prev.text in ('*', '&') and not is_binary(toks, i - 1) and i >= 2 and
                     (toks[i - 2].kind == 'id' or toks[i - 2].text == '>')))
                if other in file_ids and (nxt is None or nxt.text != '(') and not declared:
                    add('axis', t.start, t.end, other)
            if t.text not in KEYWORDS and not (prev is not None and prev.text == '::' and nxt is not None and
                                               nxt.text == '('):
                declared = prev is not None and (
                    (prev.kind == 'id' and prev.text not in KEYWORDS) or
                    (prev.text == ',' and is_declaration(toks) and
                     sum(1 if u.text in '([{' else -1 if u.text in ')]}' else 0 for u in toks[:i]) == 0) or
                    (prev.text in ('*', '&') and not is_binary(toks, i - 1) and i >= 2 and
                     (toks[i - 2].kind == 'id' or toks[i - 2].text == '>')))
                if not declared:
                    for other in sibling_names(t.text):
                        if other in file_ids:
                            add('sibling', t.start, t.end, other)
            # A sign flipped on a call argument, an assigned or returned value.
            if nxt is not None and nxt.text == '(' and t.text not in KEYWORDS:
                close = matching_close(toks, i + 1)
                if close is not None and close > i + 2:
                    j = i + 2
                    depth = 0
                    start = j
                    while j <= close:
                        u = toks[j]
                        if u.text in ('(', '[', '{'):
                            depth += 1
                        elif u.text in (')', ']', '}'):
                            depth -= 1
                        if (u.text == ',' and depth == 0) or j == close:
                            if j > start:
                                arg = toks[start:j]
                                numeric_zero = len(arg) == 1 and arg[0].kind == 'num' and \
                                    parse_number(arg[0].text)[0] == 0
                                if not numeric_zero and arg[0].text not in ('-', '&') and \
                                        not is_declaration(arg):
                                    if len(arg) == 1:
                                        wrap('sign', arg[0].start, arg[0].end, '-', '')
                                    else:
                                        wrap('sign', arg[0].start, arg[-1].end, '-(', ')')
                            start = j + 1
                        j += 1
        if t.text in ('=', '+=', '-=', 'return') and nxt is not None:
            j = i + 1
            depth = 0
            while j < n:
                u = toks[j]
                if u.text in ('(', '[', '{'):
                    depth += 1
                elif u.text in (')', ']', '}'):
                    if depth == 0:
                        break
                    depth -= 1
                elif depth == 0 and u.text in (';', ','):
                    break
                j += 1
            if j < n and j > i + 1 and toks[i + 1].text not in ('-', '{', '&'):
                arg = toks[i + 1:j]
                if not (len(arg) == 1 and arg[0].kind == 'num' and parse_number(arg[0].text)[0] == 0):
                    if len(arg) == 1:
                        wrap('sign', arg[0].start, arg[0].end, '-', '')
                    else:
                        wrap('sign', arg[0].start, arg[-1].end, '-(', ')')

    # A whole statement dropped.
    if toks[-1].text == ';' and toks[0].text not in STATEMENT_SKIP and \
            (toks[0].kind == 'id' or toks[0].text in ('*', '++', '--')) and \
            prev_code.rstrip()[-1:] in (';', '{', '}', ')', ':', '') and \
            not re.search(r'\belse\s*$', prev_code) and not is_declaration(toks) and \
            sum(1 for t in toks if t.text == ';') == 1:
        has_effect = any(t.text in ('=', '+=', '-=', '*=', '/=', '%=', '|=', '&=', '^=', '<<=', '>>=', '++',
                                    '--', '(') for t in toks) or toks[0].text in ('break', 'continue')
        if has_effect:
            add('statement', toks[0].start, toks[-1].end, '(void)0;')

    seen = set()
    unique = []
    for op, new in found:
        if new != line and new not in seen:
            seen.add(new)
            unique.append((op, new))
    return unique


def file_mutants(text, operators=OPERATORS, lines=None):
    """Every mutant of a source text: dicts with line (1-based), operator,
    original and mutated line."""
    masked = mask_source(text)
    src_lines = text.split('\n')
    code_lines = masked.split('\n')
    file_ids = set(re.findall(r'[A-Za-z_]\w*', masked))
    result = []
    prev_code = ''
    for idx, (line, code) in enumerate(zip(src_lines, code_lines)):
        if code.strip():
            if lines is None or idx + 1 in lines:
                for op, new in line_mutants(line, code, file_ids, prev_code):
                    if op in operators:
                        result.append({'line': idx + 1, 'operator': op, 'original': line, 'mutated': new})
            prev_code = code
    return result


def sample_mutants(mutants, count, rng):
    """count mutants, spread evenly over the operators (the operators take
    turns in a shuffled order, each drawing one of its mutants at random), so
    that one prolific operator does not fill a file's sample."""
    by_op = {}
    for m in mutants:
        by_op.setdefault(m['operator'], []).append(m)
    for ms in by_op.values():
        rng.shuffle(ms)
    order = sorted(by_op)
    rng.shuffle(order)
    chosen = []
    while len(chosen) < count:
        for op in order:
            if by_op[op] and len(chosen) < count:
                chosen.append(by_op[op].pop())
    return sorted(chosen, key=lambda m: (m['line'], m['operator'], m['mutated']))


def apply_mutant(text, mutant):
    lines = text.split('\n')
    assert lines[mutant['line'] - 1] == mutant['original']
    lines[mutant['line'] - 1] = mutant['mutated']
    return '\n'.join(lines)


# ---------------------------------------------------------------------------
# The tree's state: a mutated file is backed up on disk before it is changed,
# so that a run killed hard is undone at the next start.
#
# A build rebuilds an object only when a source is dated after it. A file's
# date comes from a clock that ticks coarsely (a few milliseconds; a second on
# some file systems), so a source written within the tick of the build before
# reads as no newer than the objects that build wrote, and the next build
# would keep them: a mutant would be tested as the code before it. Every
# source written here is therefore dated after the last build and after the
# objects it is compiled into (waiting out the tick when needed).

class Tree:
    def __init__(self, state_dir, log):
        self.state_dir = state_dir
        self.manifest = os.path.join(state_dir, 'backup.json')
        self.entries = {}  # path -> {copy, mtime_ns, sha256, outputs}
        self.touched = {}  # restored paths -> original mtime_ns, for after a consistent rebuild
        self.build_mark = os.path.join(state_dir, 'last_build')
        self.log = log

    def note_build(self):
        """Called after every build: its outputs are dated no later than this
        mark, which every source written afterwards is dated after."""
        os.makedirs(self.state_dir, exist_ok=True)
        with open(self.build_mark, 'w') as f:
            f.write(str(time.time()))

    def date_after_outputs(self, path, outputs=()):
        """Dates the source at path after the last build and after the given
        outputs built from it, so that the next build compiles it again."""
        newest = None
        for p in list(outputs) + [self.build_mark]:
            try:
                t = os.stat(p).st_mtime_ns
            except OSError:
                continue
            newest = t if newest is None else max(newest, t)
        if newest is None:
            return
        deadline = time.time() + 5
        while os.stat(path).st_mtime_ns <= newest:
            if time.time() > deadline:
                # An output dated well ahead of the clock: date the source past it.
                os.utime(path, ns=(os.stat(path).st_atime_ns, newest + 1000))
                break
            time.sleep(0.002)
            os.utime(path)

    def _save_manifest(self):
        os.makedirs(self.state_dir, exist_ok=True)
        tmp = self.manifest + '.tmp'
        with open(tmp, 'w') as f:
            json.dump(self.entries, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.manifest)

    def recover(self):
        """Restores the files a killed run left mutated. Returns their paths."""
        if not os.path.exists(self.manifest):
            return []
        with open(self.manifest) as f:
            entries = json.load(f)
        restored = []
        for path, e in entries.items():
            with open(os.path.join(self.state_dir, e['copy']), 'rb') as f:
                original = f.read()
            if hashlib.sha256(original).hexdigest() != e['sha256']:
                raise SystemExit('mutation_sweep: the backup of %s in %s is damaged; restore it by hand '
                                 '(git checkout) and remove that folder' % (path, self.state_dir))
            current = open(path, 'rb').read() if os.path.exists(path) else None
            if current != original:
                # Dated after its objects: they are rebuilt at the next build.
                write_bytes(path, original)
                self.date_after_outputs(path, e.get('outputs', ()))
                restored.append(path)
            os.remove(os.path.join(self.state_dir, e['copy']))
        os.remove(self.manifest)
        return restored

    def original(self, path):
        e = self.entries.get(path)
        if e is None:
            return None
        with open(os.path.join(self.state_dir, e['copy']), 'rb') as f:
            return f.read()

    def mutate(self, path, data, outputs=()):
        """Writes data over the source at path (backed up first), dated after
        the last build and the given outputs it is compiled into."""
        if path not in self.entries:
            original = open(path, 'rb').read()
            st = os.stat(path)
            os.makedirs(self.state_dir, exist_ok=True)
            copy = hashlib.sha256(path.encode()).hexdigest()[:16] + '.orig'
            write_bytes(os.path.join(self.state_dir, copy), original, sync=True)
            self.entries[path] = {'copy': copy, 'mtime_ns': st.st_mtime_ns,
                                  'sha256': hashlib.sha256(original).hexdigest(), 'outputs': list(outputs)}
            self._save_manifest()
        write_bytes(path, data)
        self.date_after_outputs(path, outputs)

    def restore(self, path):
        """Puts the original bytes back, dated after the objects built from a
        mutant; its original date comes back with reset_dates() once the build
        is known to match it again."""
        e = self.entries.get(path)
        if e is None:
            return
        original = self.original(path)
        write_bytes(path, original)
        self.date_after_outputs(path, e.get('outputs', ()))
        if hashlib.sha256(open(path, 'rb').read()).hexdigest() != e['sha256']:
            raise RuntimeError('restoring %s failed' % path)
        self.touched[path] = e['mtime_ns']
        del self.entries[path]
        self._save_manifest()
        os.remove(os.path.join(self.state_dir, e['copy']))

    def restore_all(self):
        for path in list(self.entries):
            self.restore(path)
        if not self.entries and os.path.exists(self.manifest):
            os.remove(self.manifest)

    def reset_dates(self):
        for path, mtime_ns in self.touched.items():
            os.utime(path, ns=(os.stat(path).st_atime_ns, mtime_ns))
        self.touched.clear()


def write_bytes(path, data, sync=False):
    with open(path, 'r+b' if os.path.exists(path) else 'wb') as f:
        f.write(data)
        f.truncate()
        if sync:
            f.flush()
            os.fsync(f.fileno())


# ---------------------------------------------------------------------------
# Running the build and the tests.

def process_start(pid):
    """The start time of a process (to tell it from a later one with its id)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[19]
    except (OSError, IndexError):
        return None


class Runner:
    """Runs the builds and the tests, each in a session of its own, whose id
    is kept in the state folder while it runs: a start after a hard kill ends
    a build or test run the killed sweep left behind before it restores the
    sources (else that build could write a mutant's object after them)."""

    def __init__(self, args, log, state_dir):
        self.args = args
        self.log = log
        self.child = None
        self.record = os.path.join(state_dir, 'child.json')

    @staticmethod
    def end_left_over(state_dir):
        record = os.path.join(state_dir, 'child.json')
        try:
            with open(record) as f:
                child = json.load(f)
        except (OSError, ValueError):
            return False
        ended = False
        if child.get('start') and process_start(child['pid']) == child['start']:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(child['pid'], sig)
                    ended = True
                except ProcessLookupError:
                    break
                for _ in range(50):
                    if process_start(child['pid']) != child['start']:
                        break
                    time.sleep(0.1)
                else:
                    continue
                break
        os.remove(record)
        return ended

    def run(self, cmd, timeout=None, cwd=None):
        """Runs cmd in a session of its own; returns (returncode, output,
        timed_out). The whole session is ended on a timeout or an interrupt."""
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd,
                             start_new_session=True)
        self.child = p
        try:
            os.makedirs(os.path.dirname(self.record), exist_ok=True)
            with open(self.record, 'w') as f:
                json.dump({'pid': p.pid, 'start': process_start(p.pid)}, f)
            out, _ = p.communicate(timeout=timeout)
            return p.returncode, out.decode(errors='replace'), False
        except subprocess.TimeoutExpired:
            self.stop(p)
            out = p.communicate()[0]
            return -1, out.decode(errors='replace'), True
        finally:
            if p.poll() is None:
                self.stop(p)
            self.child = None
            if os.path.exists(self.record):
                os.remove(self.record)

    @staticmethod
    def stop(p):
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                return
            try:
                p.wait(timeout=wait)
                # Children of the session may outlive its leader.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                return
            except subprocess.TimeoutExpired:
                continue


class Project:
    """The build directory: its tests, their programs and the objects a source
    is compiled into."""

    def __init__(self, args, runner, log, tree):
        self.args = args
        self.build = os.path.realpath(args.build_dir)
        self.runner = runner
        self.tree = tree
        self.log = log
        self.ninja = os.path.exists(os.path.join(self.build, 'build.ninja'))
        self.tests = []
        self.targets = []
        self.objects_of = {}  # source/header path -> objects of the targets that depend on it

    def build_cmd(self, targets):
        nice = ['nice', '-n', str(self.args.nice)] if self.args.nice else []
        targets = [os.path.relpath(t, self.build) if os.path.isabs(t) else t for t in targets]
        if self.ninja:
            return nice + ['ninja', '-C', self.build, '-j', str(self.args.build_jobs)] + targets
        cmd = nice + ['cmake', '--build', self.build, '-j', str(self.args.build_jobs)]
        for t in targets:
            cmd += ['--target', os.path.basename(t)]
        return cmd

    def find_tests(self, labels):
        rc, out, _ = self.runner.run(['ctest', '--test-dir', self.build, '-N', '--show-only=json-v1'])
        if rc != 0:
            raise SystemExit('mutation_sweep: ctest could not list the tests of %s:\n%s' % (self.build, out))
        data = json.loads(out[out.index('{'):])
        tests = []
        for number, t in enumerate(data.get('tests', []), 1):
            props = {p['name']: p['value'] for p in t.get('properties', [])}
            test_labels = props.get('LABELS', [])
            if not set(test_labels) & set(labels):
                continue
            if self.args.tests and not re.search(self.args.tests, t['name']):
                continue
            cmd = t.get('command') or []
            tests.append({'name': t['name'], 'number': number, 'command': cmd})
        if not tests:
            raise SystemExit('mutation_sweep: no test of %s carries the labels %s%s' % (
                self.build, ','.join(labels), ' and matches --tests %s' % self.args.tests if self.args.tests else ''))
        programs = []
        for t in tests:
            if not t['command']:
                continue
            prog = os.path.realpath(t['command'][0]) if os.path.isabs(t['command'][0]) else t['command'][0]
            if t['name'].endswith('_NOT_BUILT') or (os.path.isabs(prog) and not os.path.exists(prog)):
                raise SystemExit('mutation_sweep: the test programs of %s are not built; build them first '
                                 '(%s)' % (','.join(labels), t['name']))
            if os.path.isabs(prog) and prog.startswith(self.build + os.sep) and prog not in programs:
                programs.append(prog)
        self.tests = tests
        self.targets = [os.path.relpath(p, self.build) for p in programs]
        return tests

    def map_objects(self):
        """Which objects of the targets' closure depend on which files (from
        ninja's command list and dependency log)."""
        self.objects_of = {}
        if not self.ninja or not self.targets:
            return
        rc, out, _ = self.runner.run(['ninja', '-C', self.build, '-t', 'commands'] + self.targets)
        if rc != 0:
            return
        wanted = set()
        for line in out.splitlines():
            if ' -c ' not in line:
                continue
            m = re.search(r'\s-o\s+(\S+)', line)
            if m:
                wanted.add(os.path.normpath(os.path.join(self.build, m.group(1))))
        rc, out, _ = self.runner.run(['ninja', '-C', self.build, '-t', 'deps'])
        if rc != 0:
            return
        current = None
        for line in out.splitlines():
            if not line.strip():
                current = None
                continue
            if not line.startswith(' '):
                m = re.match(r'^(.*?): #deps', line)
                current = None
                if m:
                    obj = os.path.normpath(os.path.join(self.build, m.group(1)))
                    current = obj if obj in wanted else None
                continue
            if current:
                dep = os.path.realpath(os.path.join(self.build, line.strip()))
                self.objects_of.setdefault(dep, set()).add(current)

    def build_targets(self, targets=None):
        rc, out, timed_out = self.runner.run(self.build_cmd(targets or self.targets),
                                             timeout=self.args.build_timeout)
        self.tree.note_build()
        return rc == 0 and not timed_out, out


def object_hashes(paths):
    result = {}
    for p in paths:
        try:
            with open(p, 'rb') as f:
                result[p] = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            result[p] = None
    return result


TEST_LINE = re.compile(r'^\s*\d+/\d+ Test\s+#(\d+): .*?\s+([\d.]+) sec\s*$', re.MULTILINE)
FAILED_STATUS = re.compile(r"\*\*\*(.+?)\s+[\d.]+ sec\s*$")


def parse_ctest(out):
    """(number, passed, status) per finished test of a ctest run. Tests are
    told by number: a test's name may hold spaces and dots."""
    results = []
    for m in TEST_LINE.finditer(out):
        line = m.group(0)
        if re.search(r'\sPassed\s+[\d.]+ sec\s*$', line):
            results.append((int(m.group(1)), True, 'Passed'))
        else:
            f = FAILED_STATUS.search(line)
            results.append((int(m.group(1)), False, f.group(1) if f else 'Failed'))
    return results


def number_list(numbers):
    """ctest -I: no range, then the tests' numbers."""
    return '0,0,0,' + ','.join(str(n) for n in sorted(numbers))


class Tester:
    """Builds and runs the labels' tests on a mutant in two rounds: first the
    few tests that caught the latest mutants (and only their programs are
    linked), then, when those pass, every other test of the labels."""

    def __init__(self, args, project, runner):
        self.args = args
        self.project = project
        self.runner = runner
        self.killers = []  # numbers of the tests that caught mutants, the latest first
        self.name_of = {t['number']: t['name'] for t in project.tests}
        self.program_of = {}
        for t in project.tests:
            if t['command'] and os.path.isabs(t['command'][0]):
                prog = os.path.relpath(os.path.realpath(t['command'][0]), project.build)
                if prog in project.targets:
                    self.program_of[t['number']] = prog

    def ctest(self, numbers, timeout):
        """Runs the tests of those numbers. Returns (status, detail, failing test)."""
        cmd = ['ctest', '--test-dir', self.project.build, '-j', str(self.args.jobs), '--stop-on-failure',
               '--no-tests=ignore', '-I', number_list(numbers)]
        rc, out, timed_out = self.runner.run(cmd, timeout=timeout)
        failed = [r for r in parse_ctest(out) if not r[1]]
        if timed_out:
            return 'timeout', 'the tests ran past %ds' % timeout, None
        if failed:
            number, _, status = failed[0]
            return ('timeout' if 'Timeout' in status else 'caught'), '%s (%s)' % (
                self.name_of.get(number, '#%d' % number), status), number
        if rc != 0:
            last = out.strip().splitlines()[-1] if out.strip() else ''
            return 'caught', 'ctest failed: ' + last, None
        return 'survived', '', None

    def build(self, targets):
        """None when built, else the mutant's status and detail."""
        ok, out = self.project.build_targets(targets)
        if ok:
            return None
        if 'Error running test executable' in out:
            # The test program, built, fails when asked for its tests.
            return 'caught', 'a test program fails to list its tests'
        return 'build_failed', first_error(out)

    def run(self, timeout):
        """Builds and runs the labels' tests. Returns (status, detail)."""
        first = [k for k in self.killers if k in self.program_of][:self.args.first_tests]
        if first:
            failed = self.build(sorted({self.program_of[k] for k in first}))
            if failed:
                return failed
            status, detail, number = self.ctest(first, timeout)
            if status != 'survived':
                self.note_killer(number)
                return status, detail
        failed = self.build(self.project.targets)
        if failed:
            return failed
        status, detail, number = self.ctest([n for n in self.name_of if n not in first], timeout)
        if status != 'survived':
            self.note_killer(number)
        return status, detail

    def note_killer(self, number):
        if number:
            if number in self.killers:
                self.killers.remove(number)
            self.killers.insert(0, number)


# ---------------------------------------------------------------------------
# Reports.

STATUSES = ('caught', 'timeout', 'survived', 'build_failed', 'equivalent')


def summarise(results):
    files = {}
    for r in results:
        s = files.setdefault(r['file'], {'generated': r.get('generated', 0), 'sampled': 0,
                                         **{k: 0 for k in STATUSES}})
        s['generated'] = max(s['generated'], r.get('generated', 0))
        if r['status'] == 'uncovered':
            s['uncovered'] = True
            continue
        s['sampled'] += 1
        s[r['status']] += 1
    for s in files.values():
        s['built'] = s['caught'] + s['timeout'] + s['survived']
    return files


def write_report(path, args, results, meta):
    files = summarise(results)
    total = {k: sum(s.get(k, 0) for s in files.values())
             for k in ('generated', 'sampled', 'built') + STATUSES}
    report = {'sources': args.paths, 'labels': args.labels, 'tests': args.tests, 'build_dir': args.build_dir,
              'seed': args.seed, 'sample': args.sample, 'meta': meta, 'files': files, 'total': total, 'mutants': results}
    base = path[:-5] if path.endswith('.json') else path
    os.makedirs(os.path.dirname(os.path.abspath(base)) or '.', exist_ok=True)
    for name, text in ((base + '.json', json.dumps(report, indent=1)), (base + '.txt', text_report(report))):
        tmp = name + '.tmp'
        with open(tmp, 'w') as f:
            f.write(text)
        os.replace(tmp, name)


def text_report(report):
    out = ['Mutation sweep of %s' % ' '.join(report['sources']),
           'labels: %s%s   sample per file: %s   seed: %s' % (
               ','.join(report['labels']), ' (tests matching %s)' % report['tests'] if report.get('tests') else '',
               report['sample'] or 'all', report['seed'])]
    meta = report['meta']
    if meta.get('minutes'):
        out.append('%d mutants in %.1f min (%.1f a minute)%s' % (
            meta['done'], meta['minutes'], meta['done'] / max(meta['minutes'], 1e-9),
            '' if meta.get('finished') else '   (not finished)'))
    out.append('')
    header = '%-48s %5s %5s %5s %6s %5s %5s %5s %5s' % ('file', 'gen', 'tried', 'built', 'caught', 'tmout',
                                                     'surv', 'nobld', 'equiv')
    out.append(header)
    for name in sorted(report['files']):
        s = report['files'][name]
        if s.get('uncovered'):
            out.append('%-48s %5d   not compiled into the labels\' test programs' % (name[-48:], s['generated']))
            continue
        out.append('%-48s %5d %5d %5d %6d %5d %5d %5d %5d' % (
            name[-48:], s['generated'], s['sampled'], s['built'], s['caught'], s['timeout'], s['survived'],
            s['build_failed'], s['equivalent']))
    t = report['total']
    out.append('%-48s %5d %5d %5d %6d %5d %5d %5d %5d' % (
        'total', t['generated'], t['sampled'], t['built'], t['caught'], t['timeout'], t['survived'],
        t['build_failed'], t['equivalent']))
    survivors = [m for m in report['mutants'] if m['status'] == 'survived']
    out.append('')
    out.append('Survivors (%d):' % len(survivors))
    for m in sorted(survivors, key=lambda m: (m['file'], m['line'])):
        out.append('%s:%d  [%s]' % (m['file'], m['line'], m['operator']))
        out.append('    - %s' % m['original'].strip())
        out.append('    + %s' % m['mutated'].strip())
    return '\n'.join(out) + '\n'


# ---------------------------------------------------------------------------

def collect_files(paths, exts, excludes):
    files = []
    for p in paths:
        if os.path.isdir(p):
            for root, dirs, names in os.walk(p):
                dirs[:] = sorted(d for d in dirs if not d.startswith('.') and d != 'build')
                for n in sorted(names):
                    if n.endswith(exts):
                        files.append(os.path.join(root, n))
        elif os.path.isfile(p):
            files.append(p)
        else:
            raise SystemExit('mutation_sweep: no such file or folder: %s' % p)
    result = []
    for f in files:
        rel = os.path.relpath(f)
        if any(fnmatch.fnmatch(rel, x) or fnmatch.fnmatch(os.path.basename(f), x) for x in excludes):
            continue
        if os.path.realpath(f) not in [os.path.realpath(r) for r in result]:
            result.append(f)
    return result


def parse_lines(ranges):
    if not ranges:
        return None
    lines = set()
    for part in ranges.split(','):
        if '-' in part:
            a, b = part.split('-')
            lines.update(range(int(a), int(b) + 1))
        elif part:
            lines.add(int(part))
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('paths', nargs='*', help='source files or folders (searched recursively)')
    ap.add_argument('--labels', default='', help='ctest labels whose tests cover the sources, comma-separated')
    ap.add_argument('--build-dir', default='build/cpu', help='an existing, built build directory (default: %(default)s)')
    ap.add_argument('--tests', default='',
                    help='only the labels\' tests whose names match this regular expression (a first, quick pass '
                         'over a slow label; --recheck its survivors with the whole labels)')
    ap.add_argument('--sample', type=int, default=0, help='at most N random mutants per file (default: all)')
    ap.add_argument('--seed', type=int, default=1, help='seed of the sample (default: %(default)s)')
    ap.add_argument('--jobs', '-j', type=int, default=max(1, (os.cpu_count() or 2) // 2),
                    help='tests run in parallel (default: %(default)s)')
    ap.add_argument('--build-jobs', type=int, default=4, help='build parallelism (default: %(default)s)')
    ap.add_argument('--nice', type=int, default=10, help='niceness of the builds, 0 for none (default: %(default)s)')
    ap.add_argument('--timeout', type=float, default=0,
                    help='seconds one mutant\'s test run may take before it counts as a timeout (caught); '
                         'default: 3x the unmutated run + 20')
    ap.add_argument('--build-timeout', type=float, default=1800, help='seconds one build may take')
    ap.add_argument('--report', default='', help='report base name: writes NAME.json and NAME.txt')
    ap.add_argument('--resume', action='store_true', help='keep the results already in --report and skip them')
    ap.add_argument('--operators', default=','.join(OPERATORS), help='operators to apply (default: all)')
    ap.add_argument('--lines', default='', help='only these lines, e.g. 10,20-30 (with a single file)')
    ap.add_argument('--exclude', action='append', default=[], help='glob of files to leave out (repeatable)')
    ap.add_argument('--first-tests', type=int, default=4,
                    help='tests that caught earlier mutants, run first on each mutant (default: %(default)s)')
    ap.add_argument('--list', action='store_true', help='print the (sampled) mutants and exit; builds nothing')
    ap.add_argument('--recover', action='store_true', help='only restore what a killed run left mutated')
    ap.add_argument('--no-object-check', action='store_true',
                    help='do not compare compiled objects to find mutants that change nothing')
    ap.add_argument('--state-dir', default='', help='backup folder (default: <build-dir>/mutation_sweep.state)')
    ap.add_argument('--recheck', default='',
                    help='run again the survivors of an earlier report (its .json) on the current tree, to show '
                         'which the new tests catch; the sources come from the report')
    args = ap.parse_args(argv)
    args.labels = [l for l in args.labels.split(',') if l]
    operators = [o for o in args.operators.split(',') if o]
    for o in operators:
        if o not in OPERATORS:
            ap.error('unknown operator %s (known: %s)' % (o, ', '.join(OPERATORS)))

    def log(msg):
        print(msg, flush=True)

    state_dir = args.state_dir or os.path.join(args.build_dir, 'mutation_sweep.state')
    state_dir = os.path.abspath(state_dir)
    if args.list:
        args.recover = False
    else:
        # One sweep per build directory: the lock is held until this process
        # ends, so what the state folder records belongs to a dead run.
        os.makedirs(state_dir, exist_ok=True)
        lock = open(os.path.join(state_dir, 'lock'), 'w')
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise SystemExit('mutation_sweep: another sweep runs in %s' % args.build_dir)
        lock.write(str(os.getpid()))
        lock.flush()
    tree = Tree(state_dir, log)
    if args.list:
        pass
    elif Runner.end_left_over(state_dir):
        log('mutation_sweep: ended a build or test run left by a run that was killed')
        tree.note_build()  # what it wrote is older than the sources restored next
    restored = [] if args.list else tree.recover()
    for p in restored:
        log('mutation_sweep: restored %s, left mutated by a run that was killed' % p)
    if args.recover:
        return 0

    plan = []  # (path, generated, mutants)
    if args.recheck:
        try:
            plan = recheck_plan(args.recheck, log)
        except (OSError, ValueError, KeyError) as e:
            raise SystemExit('mutation_sweep: cannot read the report %s: %s' % (args.recheck, e))
        files = []
        args.paths = ['survivors of %s' % os.path.basename(args.recheck)]
    elif not args.paths:
        ap.error('give source files or folders')
    else:
        files = collect_files(args.paths, SOURCE_EXTS, args.exclude)
    lines = parse_lines(args.lines)

    for path in files:
        text = open(path, 'rb').read().decode('utf-8', errors='surrogateescape')
        mutants = file_mutants(text, operators, lines)
        generated = len(mutants)
        if args.sample and len(mutants) > args.sample:
            mutants = sample_mutants(mutants, args.sample, random.Random('%d:%s' % (args.seed, display_path(path))))
        plan.append((path, generated, mutants))

    if args.list:
        for path, generated, mutants in plan:
            print('%s: %d mutants%s' % (path, generated, ', %d sampled' % len(mutants) if len(mutants) < generated
                                          else ''))
            for m in mutants:
                print('  %d [%s] %s' % (m['line'], m['operator'], m['mutated'].strip()))
        return 0

    if not args.labels:
        ap.error('--labels is required')
    if not args.report:
        ap.error('--report is required')

    runner = Runner(args, log, state_dir)
    interrupted = []

    def on_signal(signum, frame):
        interrupted.append(signum)
        raise Interrupted(signal.Signals(signum).name)

    old_handlers = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}

    results = []
    if args.resume:
        base = args.report[:-5] if args.report.endswith('.json') else args.report
        try:
            with open(base + '.json') as f:
                results = json.load(f)['mutants']
        except (OSError, ValueError, KeyError):
            results = []
    done_keys = {(r['file'], r['line'], r['operator'], r['mutated']) for r in results}
    meta = {'done': 0, 'minutes': 0.0, 'finished': False}
    start = time.time()
    project = Project(args, runner, log, tree)
    exit_code = 0
    consistent = False
    try:
        log('mutation_sweep: building the test programs of %s' % ','.join(args.labels))
        project.find_tests(args.labels)
        ok, out = project.build_targets()
        if not ok:
            raise SystemExit('mutation_sweep: the unmutated build fails:\n' + out[-4000:])
        project.find_tests(args.labels)  # discovered tests may have changed with the build
        project.map_objects()
        tester = Tester(args, project, runner)
        log('mutation_sweep: %d tests in %d programs; running them unmutated' % (len(project.tests),
                                                                                  len(project.targets)))
        t0 = time.time()
        status, detail, _ = tester.ctest(list(tester.name_of), None)
        baseline = time.time() - t0
        if status != 'survived':
            raise SystemExit('mutation_sweep: the tests fail before any mutation: %s' % detail)
        timeout = args.timeout or 3 * baseline + 20
        meta.update({'tests': len(project.tests), 'programs': project.targets, 'baseline_seconds': round(baseline, 1),
                     'timeout_seconds': round(timeout, 1)})
        log('mutation_sweep: unmutated run %.1fs; a mutant\'s run times out after %.0fs' % (baseline, timeout))
        object_check = not args.no_object_check and project.ninja
        checked_determinism = False

        for path, generated, mutants in plan:
            rel = display_path(path)
            real = os.path.realpath(path)
            objects = sorted(project.objects_of.get(real, ())) if project.ninja else None
            if project.ninja and not objects and project.objects_of:
                if not any(r['file'] == rel for r in results):
                    results.append({'file': rel, 'generated': generated, 'status': 'uncovered', 'line': 0,
                                    'operator': '', 'original': '', 'mutated': ''})
                log('%s: not compiled into the test programs of %s; skipped' % (rel, ','.join(args.labels)))
                write_report(args.report, args, results, meta)
                continue
            todo = [m for m in mutants if (rel, m['line'], m['operator'], m['mutated']) not in done_keys]
            log('%s: %d mutants, %d to run%s' % (rel, generated, len(todo),
                                                  ', compiled into %d objects' % len(objects) if objects else ''))
            if not todo:
                continue
            text = open(path, 'rb').read().decode('utf-8', errors='surrogateescape')
            original_bytes = open(path, 'rb').read()
            # Earlier files are restored: this file's objects, compiled now,
            # show what "no change" compiles to. (The test programs are linked
            # again when a mutant needs them.)
            ok, out = project.build_targets(objects or None)
            if not ok:
                raise SystemExit('mutation_sweep: the unmutated build fails:\n' + out[-4000:])
            base_hashes = object_hashes(objects) if object_check and objects else None
            if base_hashes and not checked_determinism:
                # Does compiling the same source twice give the same bytes?
                tree.mutate(path, original_bytes, objects)
                ok, _ = project.build_targets(objects)
                if not ok or object_hashes(objects) != base_hashes:
                    log('mutation_sweep: the compiler does not reproduce its objects; only identical text '
                        'counts as "no change"')
                    object_check = False
                    base_hashes = None
                checked_determinism = True
            for m in todo:
                t_start = time.time()
                mutated = apply_mutant(text, m).encode('utf-8', errors='surrogateescape')
                record = {'file': rel, 'generated': generated, 'line': m['line'], 'operator': m['operator'],
                          'original': m['original'], 'mutated': m['mutated']}
                tree.mutate(path, mutated, objects or ())
                status, detail = None, ''
                if objects:
                    ok, out = project.build_targets(objects)
                    if not ok:
                        status, detail = 'build_failed', first_error(out)
                    elif base_hashes and object_hashes(objects) == base_hashes:
                        status = 'equivalent'
                if status is None:
                    status, detail = tester.run(timeout)
                record.update({'status': status, 'detail': detail, 'seconds': round(time.time() - t_start, 1)})
                results.append(record)
                meta['done'] += 1
                meta['minutes'] = (time.time() - start) / 60
                log('  %s:%d [%s] %s  (%.0fs)%s' % (rel, m['line'], m['operator'], status.upper(),
                                                    record['seconds'],
                                                    '\n      + ' + m['mutated'].strip() if status == 'survived'
                                                    else ''))
                write_report(args.report, args, results, meta)
            tree.restore(path)
        # Back to the unmutated build, then the sources' own dates.
        for s in old_handlers:
            signal.signal(s, signal.SIG_IGN)
        tree.restore_all()
        for s in old_handlers:
            signal.signal(s, on_signal)
        log('mutation_sweep: rebuilding the unmutated tree')
        ok, out = project.build_targets()
        if ok:
            consistent = True
        else:
            log('mutation_sweep: the final rebuild failed:\n' + out[-2000:])
            exit_code = 1
        meta['finished'] = True
    except Interrupted as e:
        log('mutation_sweep: interrupted (%s); restoring the sources' % e)
        exit_code = 130
    finally:
        for s in old_handlers:
            signal.signal(s, signal.SIG_IGN)
        tree.restore_all()
        if consistent:
            tree.reset_dates()
        if args.report and (results or meta['done']):
            meta['minutes'] = (time.time() - start) / 60
            write_report(args.report, args, results, meta)
        for s, h in old_handlers.items():
            signal.signal(s, h)
    if args.report:
        base = args.report[:-5] if args.report.endswith('.json') else args.report
        log('mutation_sweep: report in %s.txt and %s.json' % (base, base))
    return exit_code


def moved_file(rel, originals):
    """Where a file of an earlier report went: the one file under the current
    folder with its name that still holds one of its survivors' lines; None
    when there is none or more than one."""
    name = os.path.basename(rel)
    found = []
    for root, dirs, names in os.walk('.'):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.') and not d.startswith('build'))
        if name in names:
            path = os.path.relpath(os.path.join(root, name))
            lines = set(open(path, 'rb').read().decode('utf-8', errors='surrogateescape').split('\n'))
            if any(o in lines for o in originals):
                found.append(path)
    return found[0] if len(found) == 1 else None


def recheck_plan(report_path, log):
    """The survivors of an earlier report as a plan on the current sources:
    each one's line is found again by its original text (at its recorded
    number, else at the nearest line that reads the same, since tests or
    fixes may have moved it); one whose line is gone is reported and left
    out."""
    with open(report_path) as f:
        report = json.load(f)
    by_file = {}
    for r in report['mutants']:
        if r.get('status') == 'survived':
            by_file.setdefault(r['file'], []).append(r)
    plan = []
    for rel, records in sorted(by_file.items()):
        if not os.path.isfile(rel):
            moved = moved_file(rel, [r['original'] for r in records])
            if not moved:
                log('%s: gone; its %d survivors are left out' % (rel, len(records)))
                continue
            log('%s: moved to %s' % (rel, moved))
            rel = moved
        lines = open(rel, 'rb').read().decode('utf-8', errors='surrogateescape').split('\n')
        mutants = []
        for r in records:
            at = [i + 1 for i, l in enumerate(lines) if l == r['original']]
            if not at:
                log('%s:%d: the line is gone; left out' % (rel, r['line']))
                continue
            line = min(at, key=lambda n: abs(n - r['line']))
            mutants.append({'line': line, 'operator': r['operator'], 'original': r['original'],
                            'mutated': r['mutated']})
        plan.append((rel, records[0].get('generated', len(records)), mutants))
    return plan


def display_path(path):
    rel = os.path.relpath(path)
    return os.path.abspath(path) if rel.startswith('..') else rel


def first_error(out):
    for line in out.splitlines():
        if 'error:' in line or 'Error ' in line and not line.startswith('FAILED'):
            return line.strip()[:300]
    return out.strip().splitlines()[-1][:300] if out.strip() else ''


if __name__ == '__main__':
    sys.exit(main())
