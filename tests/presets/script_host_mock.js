'use strict';
// A stand-in for the host's scripting object model, small and strict, so the
// scripts the simulation effect generates (shot preset apply and save, the
// deferred Null function, the summary message) can really run under node.
//
// It holds one project with one comp, its layers, the effect instances on
// them and their properties, and only what those scripts call. Reading or
// writing anything the model lacks throws, as the host would, and is also
// recorded as a fault: the scripts catch most errors, so a test reads the
// faults to see a call that would fail in the host.
//
// Host rules kept: setValue on a keyed property fails; values must have the
// property's dimensions and lie in its range; hidden properties (orientation
// and X / Y rotation of a 2D layer) cannot be set; a layer control holds the
// layer itself, so its value follows the layer when new layers are added at
// the top; addNull puts the new layer at index 1.
//
// Run as a program it reads one JSON request a line on stdin and answers one
// JSON line on stdout:
//   {op:'world', world}          builds the project (see buildWorld)
//   {op:'set', layer, effect, matchName, value}   a value the host changed
//   {op:'run', script}           evaluates a script: {answer} or {error}
//   {op:'tick'}                  runs the scheduled tasks: {ran, errors}
//   {op:'state'}                 the project as plain data (see dumpState)
// Every answer carries the faults recorded since the last answer.

const LINEAR = 6612, BEZIER = 6613, HOLD = 6614;

let faults = [];
function fault(text) {
  faults.push(text);
  return new Error(text);
}

// Wraps an object so that an unknown member, read or written, throws.
// Members starting with '_' are the model's own state.
function strict(target, what) {
  return new Proxy(target, {
    get(t, k, r) {
      if (typeof k === 'symbol' || k in t) return Reflect.get(t, k, r);
      throw fault(what + ' has no member "' + k + '"');
    },
    set(t, k, v, r) {
      if (typeof k === 'string' && k[0] === '_') return Reflect.set(t, k, v, r);
      for (let o = t; o; o = Object.getPrototypeOf(o)) {
        const d = Object.getOwnPropertyDescriptor(o, k);
        if (d && d.set) return Reflect.set(t, k, v, r);
        if (d) break;
      }
      throw fault(what + ' member "' + k + '" cannot be set');
    },
  });
}

function isNumber(v) { return typeof v === 'number' && isFinite(v); }
function checkArgs(args, least, most, name) {
  if (args.length < least || args.length > most) throw fault(name + ' takes ' + least + '..' + most + ' arguments, got ' + args.length);
}

class KeyframeEase {
  constructor(speed, influence) {
    if (!isNumber(speed) || !isNumber(influence)) throw fault('KeyframeEase needs two numbers');
    if (influence < 0.1 || influence > 100) throw fault('KeyframeEase influence ' + influence + ' is outside 0.1..100');
    this.speed = speed;
    this.influence = influence;
    return strict(this, 'KeyframeEase');
  }
}

// kind: 'one' (slider, angle, popup, checkbox), 'color', 'point' (effect
// point), 'transform' (3 values, 2 accepted), 'layer' (a layer control).
class Property {
  constructor(layer, spec) {
    this._layer = layer;
    this._matchName = spec.matchName;
    this._name = spec.name || spec.matchName;
    this._kind = spec.kind || 'one';
    this._dims = spec.dims || (this._kind === 'color' ? 4 : this._kind === 'point' ? 2 : this._kind === 'transform' ? 3 : 1);
    this._min = spec.min;
    this._max = spec.max;
    this._hiddenIn2D = !!spec.hiddenIn2D;
    this._keys = [];
    this._expr = spec.expression || '';
    this._exprOn = this._expr !== '';
    this._target = null;  // layer controls: the layer itself
    this._value = this._kind === 'layer' ? 0 : spec.value;
    return strict(this, 'Property ' + this._matchName);
  }
  get matchName() { return this._matchName; }
  get name() { return this._name; }
  get numKeys() { return this._keys.length; }
  get value() {
    if (this._kind === 'layer') return this._target && this._target._comp ? this._target.index : 0;
    if (!this._keys.length) return copy(this._value);
    const t = this._layer._comp._time;
    let v = this._keys[0].value;
    for (const k of this._keys) if (k.time <= t) v = k.value;
    return copy(v);
  }
  get expression() { return this._expr; }
  set expression(s) {
    if (typeof s !== 'string') throw fault('expression must be a string');
    this._expr = s;
    this._exprOn = s !== '';
  }
  get expressionEnabled() { return this._exprOn; }
  set expressionEnabled(b) {
    if (typeof b !== 'boolean') throw fault('expressionEnabled must be a boolean');
    this._exprOn = b;
  }
  _checkSettable(what) {
    if (this._hiddenIn2D && !this._layer._threeD)
      throw fault('cannot ' + what + ' ' + this._matchName + ': the property is hidden on a 2D layer');
  }
  // A value as the property holds it; throws for the wrong form or range.
  _checked(v) {
    if (this._kind === 'layer') {
      if (!Number.isInteger(v) || v < 0 || v > this._layer._comp._layers.length)
        throw fault(this._matchName + ': no layer ' + v);
      return v;
    }
    if (this._dims === 1) {
      if (typeof v === 'boolean') v = v ? 1 : 0;
      if (!isNumber(v)) throw fault(this._matchName + ': value ' + JSON.stringify(v) + ' is not a number');
      if ((this._min !== undefined && v < this._min) || (this._max !== undefined && v > this._max))
        throw fault(this._matchName + ': value ' + v + ' is outside ' + this._min + '..' + this._max);
      return v;
    }
    const ok = Array.isArray(v) && v.every(isNumber) &&
        (v.length === this._dims || (this._kind === 'transform' && v.length === 2));
    if (!ok) throw fault(this._matchName + ': value ' + JSON.stringify(v) + ' does not have ' + this._dims + ' numbers');
    return this._kind === 'transform' && v.length === 2 ? [v[0], v[1], this._value[2]] : v.slice();
  }
  _key(k, name) {
    if (!Number.isInteger(k) || k < 1 || k > this._keys.length) throw fault(name + ': no key ' + k + ' on ' + this._matchName);
    return this._keys[k - 1];
  }
  _easeDims() { return this._kind === 'one' || this._kind === 'color' || this._kind === 'point' || this._kind === 'layer' ? 1 : this._dims; }
  setValue(v) {
    checkArgs(arguments, 1, 1, 'setValue');
    this._checkSettable('set');
    if (this._keys.length) throw fault('setValue on ' + this._matchName + ', which has keyframes');
    const c = this._checked(v);
    if (this._kind === 'layer') this._target = c ? this._layer._comp._layers[c - 1] : null;
    else this._value = c;
  }
  setValueAtTime(t, v) {
    checkArgs(arguments, 2, 2, 'setValueAtTime');
    this._checkSettable('key');
    if (this._kind === 'layer') throw fault('a layer control cannot be keyed here');
    if (!isNumber(t)) throw fault('setValueAtTime: time ' + t + ' is not a number');
    const value = this._checked(v);
    const same = this._keys.find(k => Math.abs(k.time - t) < 1e-9);
    if (same) { same.value = value; return; }
    const ease = () => Array.from({length: this._easeDims()}, () => ({speed: 0, influence: 16.666666667}));
    this._keys.push({time: t, value, inType: LINEAR, outType: LINEAR, inEase: ease(), outEase: ease(), autoBezier: false, continuous: false});
    this._keys.sort((a, b) => a.time - b.time);
  }
  nearestKeyIndex(t) {
    checkArgs(arguments, 1, 1, 'nearestKeyIndex');
    if (!isNumber(t)) throw fault('nearestKeyIndex: time ' + t + ' is not a number');
    if (!this._keys.length) throw fault('nearestKeyIndex on ' + this._matchName + ', which has no keys');
    let best = 0;
    this._keys.forEach((k, i) => { if (Math.abs(k.time - t) < Math.abs(this._keys[best].time - t)) best = i; });
    return best + 1;
  }
  removeKey(k) { checkArgs(arguments, 1, 1, 'removeKey'); this._key(k, 'removeKey'); this._keys.splice(k - 1, 1); }
  keyTime(k) { return this._key(k, 'keyTime').time; }
  keyValue(k) { return copy(this._key(k, 'keyValue').value); }
  keyInInterpolationType(k) { return this._key(k, 'keyInInterpolationType').inType; }
  keyOutInterpolationType(k) { return this._key(k, 'keyOutInterpolationType').outType; }
  setInterpolationTypeAtKey(k, inType, outType) {
    checkArgs(arguments, 2, 3, 'setInterpolationTypeAtKey');
    const key = this._key(k, 'setInterpolationTypeAtKey');
    if (outType === undefined) outType = inType;
    for (const t of [inType, outType])
      if (t !== LINEAR && t !== BEZIER && t !== HOLD) throw fault('setInterpolationTypeAtKey: no interpolation type ' + t);
    key.inType = inType;
    key.outType = outType;
  }
  _eases(a, name) {
    if (!Array.isArray(a) || a.length !== this._easeDims() || !a.every(e => e instanceof KeyframeEase))
      throw fault(name + ': ' + this._matchName + ' takes ' + this._easeDims() + ' KeyframeEase objects');
    return a.map(e => ({speed: e.speed, influence: e.influence}));
  }
  setTemporalEaseAtKey(k, inEase, outEase) {
    checkArgs(arguments, 2, 3, 'setTemporalEaseAtKey');
    const key = this._key(k, 'setTemporalEaseAtKey');
    key.inEase = this._eases(inEase, 'setTemporalEaseAtKey');
    key.outEase = this._eases(outEase === undefined ? inEase : outEase, 'setTemporalEaseAtKey');
  }
  keyInTemporalEase(k) { return this._key(k, 'keyInTemporalEase').inEase.map(e => new KeyframeEase(e.speed, e.influence)); }
  keyOutTemporalEase(k) { return this._key(k, 'keyOutTemporalEase').outEase.map(e => new KeyframeEase(e.speed, e.influence)); }
  setTemporalContinuousAtKey(k, b) {
    checkArgs(arguments, 2, 2, 'setTemporalContinuousAtKey');
    if (typeof b !== 'boolean') throw fault('setTemporalContinuousAtKey takes a boolean');
    this._key(k, 'setTemporalContinuousAtKey').continuous = b;
  }
  setTemporalAutoBezierAtKey(k, b) {
    checkArgs(arguments, 2, 2, 'setTemporalAutoBezierAtKey');
    if (typeof b !== 'boolean') throw fault('setTemporalAutoBezierAtKey takes a boolean');
    this._key(k, 'setTemporalAutoBezierAtKey').autoBezier = b;
  }
  keyTemporalContinuous(k) { return this._key(k, 'keyTemporalContinuous').continuous; }
  keyTemporalAutoBezier(k) { return this._key(k, 'keyTemporalAutoBezier').autoBezier; }
}

function copy(v) { return Array.isArray(v) ? v.slice() : v; }

// A property group: children by 1-based index, match name or name.
class Group {
  constructor(matchName, children, what) {
    this._matchName = matchName;
    this._children = children;
    return strict(this, what);
  }
  get matchName() { return this._matchName; }
  get numProperties() { return this._children.length; }
  property(which) {
    checkArgs(arguments, 1, 1, 'property');
    if (typeof which === 'number') {
      if (!Number.isInteger(which) || which < 1 || which > this._children.length)
        throw fault(this._matchName + ': no property ' + which);
      return this._children[which - 1];
    }
    if (typeof which !== 'string') throw fault('property() takes an index or a name');
    return this._children.find(p => p.matchName === which || p.name === which) || null;
  }
}

class Effect extends Group {
  constructor(layer, spec) {
    const props = [];
    const self = super(spec.matchName || 'VTSM Vortan', props, 'Effect');
    this._name = spec.name || 'Vortan';
    for (const p of spec.props || []) props.push(new Property(layer, p));
    return self;
  }
  get name() { return this._name; }
}

class Layer {
  constructor(comp, spec) {
    this._comp = comp;
    this._name = spec.name || 'Layer';
    this._null = !!spec.nullLayer;
    this._threeD = !!spec.threeD;
    this._start = spec.startTime || 0;
    const t = (mn, value, extra) => new Property(this, Object.assign({matchName: mn, kind: 'transform', value}, extra));
    const one = (mn, value, extra) => new Property(this, Object.assign({matchName: mn, value}, extra));
    this._transform = new Group('ADBE Transform Group', [
      t('ADBE Anchor Point', spec.anchor || [0, 0, 0]),
      t('ADBE Position', spec.position || [comp._width / 2, comp._height / 2, 0]),
      t('ADBE Scale', spec.scale || [100, 100, 100]),
      t('ADBE Orientation', [0, 0, 0], {hiddenIn2D: true}),
      one('ADBE Rotate X', 0, {hiddenIn2D: true}),
      one('ADBE Rotate Y', 0, {hiddenIn2D: true}),
      one('ADBE Rotate Z', 0),
      one('ADBE Opacity', 100, {min: 0, max: 100}),
    ], 'Transform group');
    this._effects = new Group('ADBE Effect Parade', [], 'Effects group');
    for (const e of spec.effects || []) this._effects._children.push(new Effect(this, e));
    return strict(this, 'Layer');
  }
  get name() { return this._name; }
  set name(s) {
    if (typeof s !== 'string') throw fault('a layer name must be a string');
    this._name = s;
  }
  get index() {
    const i = this._comp._layers.indexOf(this);
    if (i < 0) throw fault('the layer is not in the comp');
    return i + 1;
  }
  get nullLayer() { return this._null; }
  get threeDLayer() { return this._threeD; }
  set threeDLayer(b) {
    if (typeof b !== 'boolean') throw fault('threeDLayer must be a boolean');
    this._threeD = b;
  }
  get startTime() { return this._start; }
  property(which) {
    checkArgs(arguments, 1, 1, 'property');
    if (which === 'ADBE Transform Group' || which === 'Transform') return this._transform;
    if (which === 'ADBE Effect Parade' || which === 'Effects') return this._effects;
    return null;
  }
}

class LayerCollection {
  constructor(comp) {
    this._comp = comp;
    return strict(this, 'LayerCollection');
  }
  get length() { return this._comp._layers.length; }
  addNull(duration) {
    checkArgs(arguments, 0, 1, 'addNull');
    const c = this._comp;
    let n = 1;
    while (c._layers.some(l => l._name === 'Null ' + n)) ++n;
    const layer = new Layer(c, {name: 'Null ' + n, nullLayer: true, anchor: [50, 50, 0]});
    c._layers.unshift(layer);
    return layer;
  }
}

class CompItem {
  constructor(spec) {
    this._id = spec.id;
    this._name = spec.name || 'Comp 1';
    this._width = spec.width;
    this._height = spec.height;
    this._duration = spec.duration;
    this._frameDuration = spec.frameDuration;
    this._time = 0;
    this._layers = [];
    const self = strict(this, 'CompItem');
    this._collection = new LayerCollection(self);
    for (const l of spec.layers || []) this._layers.push(new Layer(self, l));
    return self;
  }
  get id() { return this._id; }
  get name() { return this._name; }
  get width() { return this._width; }
  get height() { return this._height; }
  get duration() { return this._duration; }
  get frameDuration() { return this._frameDuration; }
  get frameRate() { return 1 / this._frameDuration; }
  get numLayers() { return this._layers.length; }
  get layers() { return this._collection; }
  get time() { return this._time; }
  set time(t) {
    if (!isNumber(t) || t < 0 || t > this._duration) throw fault('comp time ' + t + ' is outside 0..' + this._duration);
    this._time = t;
  }
  layer(i) {
    checkArgs(arguments, 1, 1, 'layer');
    if (!Number.isInteger(i) || i < 1 || i > this._layers.length) throw fault('the comp has no layer ' + i);
    return this._layers[i - 1];
  }
}

// The scripting globals.
const host = {undo: [], openUndo: 0, tasks: [], alerts: [], project: null};

class Project {
  constructor(items) {
    this._items = items;
    return strict(this, 'Project');
  }
  get numItems() { return this._items.length; }
  item(i) {
    checkArgs(arguments, 1, 1, 'item');
    if (!Number.isInteger(i) || i < 1 || i > this._items.length) throw fault('the project has no item ' + i);
    return this._items[i - 1];
  }
}

const app = strict({
  get project() { return host.project; },
  beginUndoGroup(name) {
    checkArgs(arguments, 1, 1, 'beginUndoGroup');
    if (typeof name !== 'string') throw fault('beginUndoGroup takes a name');
    host.undo.push(name);
    ++host.openUndo;
  },
  endUndoGroup() {
    checkArgs(arguments, 0, 0, 'endUndoGroup');
    if (host.openUndo > 0) --host.openUndo;
  },
  scheduleTask(code, delay, repeat) {
    checkArgs(arguments, 3, 3, 'scheduleTask');
    if (typeof code !== 'string' || !isNumber(delay) || typeof repeat !== 'boolean') throw fault('scheduleTask(code, delay, repeat)');
    host.tasks.push(code);
    return host.tasks.length;
  },
}, 'app');

function alert(text, title) {
  if (typeof text !== 'string') throw fault('alert takes a text');
  host.alerts.push([text, title === undefined ? '' : String(title)]);
}

globalThis.app = app;
globalThis.$ = strict({global: globalThis}, '$');
globalThis.alert = alert;
globalThis.CompItem = CompItem;
globalThis.KeyframeEase = KeyframeEase;

// world: {comp: {id, name, width, height, duration, frameDuration, time,
// layers: [{name, startTime, threeD, nullLayer, effects: [{name, props:
// [{matchName, kind, dims, min, max, value, expression, keys: [[t, v]]}]}]}]}}
// Layer controls name a layer by its 1-based index in value.
function buildWorld(world) {
  const comp = new CompItem(world.comp);
  comp._time = world.comp.time || 0;
  host.project = new Project([comp]);
  world.comp.layers.forEach((l, li) => {
    (l.effects || []).forEach((e, ei) => {
      const fx = comp._layers[li]._effects._children[ei];
      for (const p of e.props || []) {
        const prop = fx._children.find(q => q._matchName === p.matchName);
        if (p.kind === 'layer' && p.value) prop._target = comp._layers[p.value - 1];
        for (const [t, v] of p.keys || []) prop.setValueAtTime(t, v);
      }
    });
  });
  host.undo = [];
  host.openUndo = 0;
  host.tasks = [];
  host.alerts = [];
  return comp;
}

function dumpProperty(p) {
  const out = {matchName: p._matchName, value: p.value, expression: p._expr, expressionEnabled: p._exprOn};
  out.keys = p._keys.map(k => ({time: k.time, value: k.value, inType: k.inType, outType: k.outType,
    inEase: k.inEase, outEase: k.outEase, autoBezier: k.autoBezier, continuous: k.continuous}));
  return out;
}

function dumpState() {
  const comp = host.project._items[0];
  return {
    time: comp._time,
    undo: host.undo,
    openUndo: host.openUndo,
    tasks: host.tasks.length,
    alerts: host.alerts,
    layers: comp._layers.map(l => ({
      name: l._name, index: l.index, nullLayer: l._null, threeD: l._threeD, startTime: l._start,
      transform: Object.fromEntries(l._transform._children.map(p => [p._matchName, p._value])),
      effects: l._effects._children.map(e => e._children.map(dumpProperty)),
    })),
  };
}

function evaluate(code) {
  // Global scope, as the host runs a script; the answer is the last value.
  return (0, eval)(code);
}

function handle(req) {
  switch (req.op) {
    case 'world': buildWorld(req.world); return {};
    case 'set': {
      const comp = host.project._items[0];
      const fx = comp._layers[req.layer - 1]._effects._children[req.effect - 1];
      fx._children.find(q => q._matchName === req.matchName)._value = req.value;
      return {};
    }
    case 'run':
      try {
        const v = evaluate(req.script);
        return {answer: v === undefined ? '' : String(v)};
      } catch (e) {
        return {error: String(e && e.message !== undefined ? e.message : e)};
      }
    case 'tick': {
      const tasks = host.tasks;
      host.tasks = [];
      const errors = [];
      for (const t of tasks) {
        try { evaluate(t); } catch (e) { errors.push(String(e && e.message !== undefined ? e.message : e)); }
      }
      return {ran: tasks.length, errors};
    }
    case 'state': return {state: dumpState()};
    default: throw new Error('unknown request ' + req.op);
  }
}

if (require.main === module) {
  const rl = require('readline').createInterface({input: process.stdin, terminal: false});
  rl.on('line', line => {
    let reply;
    try {
      reply = handle(JSON.parse(line));
    } catch (e) {
      reply = {error: 'mock: ' + String(e && e.stack || e)};
    }
    reply.faults = faults;
    faults = [];
    process.stdout.write(JSON.stringify(reply) + '\n');
  });
}
