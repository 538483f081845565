/*
 * Turns the JSON of a scene into a checked Scene and evaluates its keyframed values at a given
 * time. load reads the file, fromText parses its text and parse takes the result apart; parseLayer
 * builds a layer with its streams, masks, property trees and effects. A refusal goes through bad,
 * or a throw of the same form, as a runtime_error that begins with "scene: ". The order in parse
 * matters: the comp's size and rate come first because layers use them, then the precomps that
 * layers look up by name, then the layers, and ids are numbered before parents are checked.
 */
#include "scene.h"

#include "json_depth.h"
#include "json_problem.h"
#include "nmb_os/printable.h"
#include "nmb_os/regular_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace vhost {

using nlohmann::json;

namespace {

// parsePrecomp strips this exact lead from a nested refusal before it adds its own path, so the
// two texts must stay the same.
[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("scene: " + what); }

// The scene's own texts (keys, names, types) as a message shows them: every
// path and name in a reason is built from these, so a scene from elsewhere
// cannot clear a terminal or rewrite its lines.
std::string shown(const std::string& text) { return nmbos::printableName(text); }

// Every key of an object must be one the format knows: a misspelt key is an
// error naming its path instead of a silent default.
void allowKeys(const json& j, const std::string& path, std::initializer_list<const char*> known) {
  // This is also the type check: after a call, the caller may use contains and look up keys,
  // because anything but an object has been refused.
  if (!j.is_object()) bad(path + " must be an object");
  for (const auto& [k, v] : j.items()) {
    (void)v;
    bool ok = false;
    for (const char* n : known) ok = ok || k == n;
    if (!ok) bad("unknown key " + path + "." + shown(k));
  }
}

// Whole and fractional JSON numbers both come back as double. The finite check matters for json
// built in code, which can hold an infinity or NaN that JSON text cannot write.
double num(const json& j, const std::string& path) {
  if (!j.is_number()) bad(path + " must be a number");
  const double v = j.get<double>();
  if (!std::isfinite(v)) bad(path + " must be finite");
  return v;
}
// contains must come first: the const operator[] of nlohmann::json may not be asked for a missing
// key. A key that is present but null does not take the fallback; num refuses it.
double numOr(const json& o, const char* key, double fallback, const std::string& path) {
  return o.contains(key) ? num(o[key], path + "." + key) : fallback;
}
int intOr(const json& o, const char* key, int fallback, const std::string& path) {
  if (!o.contains(key)) return fallback;
  const double v = num(o[key], path + "." + key);
  // The bound of 2e9 lies below the largest 32-bit int, 2147483647, so the cast that follows
  // cannot overflow. 30.0 passes as 30, while 30.5 is refused.
  if (v != std::floor(v) || std::fabs(v) > 2e9) bad(path + "." + key + " must be a whole number");
  return int(v);
}
bool boolOr(const json& o, const char* key, bool fallback, const std::string& path) {
  if (!o.contains(key)) return fallback;
  if (!o[key].is_boolean()) bad(path + "." + key + " must be true or false");
  return o[key].get<bool>();
}
std::string strOr(const json& o, const char* key, const std::string& fallback, const std::string& path) {
  if (!o.contains(key)) return fallback;
  if (!o[key].is_string()) bad(path + "." + key + " must be a text");
  return o[key].get<std::string>();
}
// The caller must have checked that the key exists. The result is a reference into o, so it lives
// no longer than o does.
const json& arrayAt(const json& o, const char* key, const std::string& path) {
  if (!o[key].is_array()) bad(path + "." + key + " must be an array");
  return o[key];
}

// What a layer stream holds; a value of another kind is refused with its path.
enum class ValueKind { Number, Point, Point3, NumberOrPoint, Colour, Flag, NumbersOrFlag };

void checkValueKind(const json& v, ValueKind kind, const std::string& path) {
  // True for an array of lo to hi finite numbers; the kinds below differ mainly in these two
  // bounds.
  auto numbers = [&](size_t lo, size_t hi) {
    if (!v.is_array() || v.size() < lo || v.size() > hi) return false;
    for (const json& c : v)
      if (!c.is_number() || !std::isfinite(c.get<double>())) return false;
    return true;
  };
  // nlohmann::json does not count true and false as numbers, so a boolean fails here and passes
  // only for the two kinds that test for it.
  const bool number = v.is_number() && std::isfinite(v.get<double>());
  bool ok = false;
  const char* want = "";
  switch (kind) {
    case ValueKind::Number: ok = number; want = "a number"; break;
    case ValueKind::Point: ok = numbers(2, 3); want = "[x, y] or [x, y, z]"; break;
    case ValueKind::Point3: ok = numbers(3, 3); want = "[x, y, z]"; break;
    case ValueKind::NumberOrPoint: ok = number || numbers(2, 3); want = "a number or [x, y(, z)]"; break;
    case ValueKind::Colour: ok = numbers(3, 4); want = "a colour [r, g, b] from 0 to 1"; break;
    case ValueKind::Flag: ok = v.is_boolean() || (number && (v.get<double>() == 0 || v.get<double>() == 1));
      want = "true or false"; break;
    case ValueKind::NumbersOrFlag: ok = number || v.is_boolean() || numbers(1, 4); want = "a number or numbers"; break;
  }
  if (!ok) bad(path + " must be " + want + ", not " + shownValue(v));
}

// A keyframable stream whose every value (constant and keys) is of a kind.
Animated parseStream(const json& j, double fps, const std::string& path, ValueKind kind) {
  // Animated::parse takes values of whatever kind as they stand, so the kind is checked
  // afterwards, on the constant and then on each key.
  Animated a = Animated::parse(j, fps, path);
  // A stream given by keys or an expression without a "value" leaves the constant null, and then
  // there is no constant to check.
  if (!a.constant.is_null()) checkValueKind(a.constant, kind, path);
  for (size_t i = 0; i < a.keys.size(); ++i)
    checkValueKind(a.keys[i].value, kind, path + ".keys[" + std::to_string(i) + "]");
  return a;
}

// Blends numbers, and arrays of equal length element by element: [0, 10] to [10, 30] at 0.25 gives
// [2.5, 15]. Anything else, such as texts or arrays of different lengths, cannot be blended and
// stays at a until f reaches 1.
json lerpJson(const json& a, const json& b, double f) {
  if (a.is_number() && b.is_number()) return a.get<double>() + (b.get<double>() - a.get<double>()) * f;
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    json out = json::array();
    for (size_t i = 0; i < a.size(); ++i) out.push_back(lerpJson(a[i], b[i], f));
    return out;
  }
  return f < 1.0 ? a : b;
}

// The eased progress of a bezier segment: the time curve runs through
// (0,0), (easeOut,0), (1-easeIn,1), (1,1); x is solved by bisection.
double bezierProgress(double u, double easeOut, double easeIn) {
  // One coordinate of a cubic bezier whose end points are 0 and 1; p1 and p2 are the two control
  // values in between.
  auto bez = [](double p1, double p2, double s) {
    const double r = 1 - s;
    return 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s;
  };
  double lo = 0, hi = 1;
  // Bisection needs a curve that never falls in x, which holds because parse keeps both eases in 0
  // to 1. 48 halvings narrow the interval to 2^-48.
  for (int i = 0; i < 48; ++i) {
    const double mid = 0.5 * (lo + hi);
    (bez(easeOut, 1 - easeIn, mid) < u ? lo : hi) = mid;
  }
  // With control values 0 and 1 this is 3s^2 - 2s^3. When both eases are 1/3, x equals s, so u =
  // 0.25 gives 0.15625 and u = 0.5 gives 0.5.
  return bez(0.0, 1.0, 0.5 * (lo + hi));
}

}  // namespace

// Needs keys sorted by time, which parse and set see to. Before the first key and after the last
// the end values hold, and the constant counts only when there are no keys. The expression is not
// looked at here.
json Animated::at(double t) const {
  if (keys.empty()) return constant;
  if (t <= keys.front().time) return keys.front().value;
  if (t >= keys.back().time) return keys.back().value;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const Key& k0 = keys[i];
    const Key& k1 = keys[i + 1];
    // The interval is half open, so at a key's own time the segment that starts there applies, and
    // a held value changes exactly on the next key. Two keys at one time form an empty segment
    // that is passed over.
    if (t >= k0.time && t < k1.time) {
      if (k0.hold || k0.interp == Interp::Hold) return k0.value;
      const double span = k1.time - k0.time;
      double f = span > 0 ? (t - k0.time) / span : 1.0;
      // The left key alone chooses the kind of segment; its curve combines the left key's outgoing
      // ease with the right key's incoming one. Linear keys of 0 at 1 s and 10 at 3 s give f =
      // 0.25 at 1.5 s, and so 2.5.
      if (k0.interp == Interp::Bezier) f = bezierProgress(f, k0.easeOut, k1.easeIn);
      return lerpJson(k0.value, k1.value, f);
    }
  }
  // A NaN time fails all the comparisons above and ends up here.
  return keys.back().value;
}

// Reduces whatever the stream holds to one number: a flag becomes 1 or 0, an array gives its first
// element, and null, a text or an object gives the fallback.
double Animated::number(double t, double fallback) const {
  const json v = at(t);
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_array() && !v.empty() && v[0].is_number()) return v[0].get<double>();
  return fallback;
}

// A single number is spread over all three components, so a scale of 50 becomes (50, 50, 50). An
// array replaces the components it has, so [10, 20] keeps the z of the fallback.
std::array<double, 3> Animated::vec3(double t, std::array<double, 3> fb) const {
  const json v = at(t);
  if (v.is_number()) return {v.get<double>(), v.get<double>(), v.get<double>()};
  if (!v.is_array()) return fb;
  for (size_t i = 0; i < 3 && i < v.size(); ++i)
    if (v[i].is_number()) fb[i] = v[i].get<double>();
  return fb;
}

// An unkeyed stream changes as a whole. On a keyed one, a key within 1e-9 s of the time is
// overwritten and keeps its easing; otherwise a new key is added.
void Animated::set(double seconds, const json& value) {
  if (keys.empty()) {
    constant = value;
    return;
  }
  for (Key& k : keys)
    if (std::fabs(k.time - seconds) < 1e-9) {
      k.value = value;
      return;
    }
  Key k;
  k.time = seconds;
  k.value = value;
  // Inserting at the upper bound keeps the keys in time order, which at depends on. The new key
  // has the default hold and ease of Key, so the segment it splits may follow another curve
  // afterwards.
  keys.insert(std::upper_bound(keys.begin(), keys.end(), k, [](const Key& a, const Key& b) { return a.time < b.time; }),
              k);
}

Animated Animated::parse(const json& j, double fps, const std::string& path) {
  Animated a;
  // An object counts as a stream description only when it has "keys" or "expression". Any other
  // value, including another object, is taken whole as the constant, with no check of its keys.
  const bool spec = j.is_object() && (j.contains("keys") || j.contains("expression"));
  if (!spec) {
    a.constant = j;
    return a;
  }
  allowKeys(j, path, {"keys", "hold", "expression", "value"});
  a.expression = strOr(j, "expression", "", path);
  // Kept even when keys follow, though at reads it only while there are none.
  if (j.contains("value")) a.constant = j["value"];
  if (!j.contains("keys")) return a;
  const json& keys = arrayAt(j, "keys", path);
  for (size_t i = 0; i < keys.size(); ++i) {
    const json& k = keys[i];
    const std::string kp = path + ".keys[" + std::to_string(i) + "]";
    Key key;
    if (k.is_array() && k.size() == 2) {  // [time, value]
      key.time = num(k[0], kp + "[0]");
      key.value = k[1];
    } else if (k.is_object()) {
      allowKeys(k, kp, {"time", "frame", "value", "hold", "ease", "ease_in", "ease_out"});
      // Times are in seconds, so a frame number is divided by the rate: frame 12 at 24 fps is 0.5
      // s. When both are given, "frame" wins.
      if (k.contains("frame")) key.time = num(k["frame"], kp + ".frame") / fps;
      else if (k.contains("time")) key.time = num(k["time"], kp + ".time");
      else bad(kp + " needs \"time\" or \"frame\"");
      if (!k.contains("value")) bad(kp + " needs a \"value\"");
      key.value = k["value"];
      key.hold = boolOr(k, "hold", false, kp);
      const std::string ease = strOr(k, "ease", "linear", kp);
      if (ease == "bezier") key.interp = Interp::Bezier;
      else if (ease == "hold") key.interp = Interp::Hold;
      else if (ease != "linear") bad(kp + ".ease must be \"linear\", \"bezier\" or \"hold\"");
      key.easeIn = numOr(k, "ease_in", key.easeIn, kp);
      key.easeOut = numOr(k, "ease_out", key.easeOut, kp);
      // bezierProgress relies on this range: outside it the time curve could turn back, and
      // bisection would no longer find a single answer.
      if (key.easeIn < 0 || key.easeIn > 1 || key.easeOut < 0 || key.easeOut > 1)
        bad(kp + " ease influences must lie in 0..1");
    } else {
      bad(kp + " must be [time, value] or an object");
    }
    // "hold": true overrides whatever "ease" says, so both ways of writing a held key end with the
    // same interp.
    if (key.hold) key.interp = Interp::Hold;
    a.keys.push_back(std::move(key));
  }
  // Keys may be written in any order. The sort is stable, so keys at the same time stay in the
  // order written; between other keys, such a pair makes a jump, and the later one applies at that
  // time.
  std::stable_sort(a.keys.begin(), a.keys.end(), [](const Key& x, const Key& y) { return x.time < y.time; });
  // A "hold" beside the keys applies to all of them and overrides their own easing.
  if (boolOr(j, "hold", false, path))
    for (Key& k : a.keys) k.hold = true, k.interp = Interp::Hold;
  return a;
}

// Id 0 stands for no layer, as in a parent or effect_layer that was not given. The pointer
// returned remains owned by the scene.
Layer* Scene::layerById(unsigned id) const {
  if (id == 0) return nullptr;
  for (const auto& l : layers)
    if (l->id == id) return l.get();
  return nullptr;
}

int Scene::layerIndex(const Layer* l) const {
  for (size_t i = 0; i < layers.size(); ++i)
    if (layers[i].get() == l) return int(i);
  return -1;
}

// A part of a frame at the end is dropped, so 2.5 frames count as 2, but there is always at least
// one. The 1e-6 keeps a whole number of frames that the division left just below, such as
// 299.9999999, from losing one.
int Scene::frameCount() const {
  const double frameSeconds = double(frameDuration) / double(timeScale);
  return std::max(1, int(std::floor(duration / frameSeconds + 1e-6)));
}

namespace {

LayerKind parseKind(const std::string& s, const std::string& path) {
  static const std::map<std::string, LayerKind> kinds = {
      {"solid", LayerKind::Solid}, {"footage", LayerKind::Footage}, {"null", LayerKind::Null},
      {"shape", LayerKind::Shape}, {"text", LayerKind::Text},       {"light", LayerKind::Light},
      {"camera", LayerKind::Camera}, {"mesh", LayerKind::Mesh},     {"precomp", LayerKind::Precomp}};
  auto it = kinds.find(s);
  if (it == kinds.end()) bad(path + ": unknown layer type \"" + shown(s) + "\"");
  return it->second;
}

// Builds one node and, by recursion, the nodes below it. A node with "children" is a group and
// gets no value here; one without is a leaf with a stream. The recursion goes as deep as the JSON
// nests.
std::unique_ptr<PropNode> parseProp(const json& j, double fps, PropNode* parent, const std::string& path) {
  allowKeys(j, path, {"match", "name", "hidden", "enabled", "indexed", "children", "value", "stream_type", "vertices",
                      "open"});
  auto n = std::make_unique<PropNode>();
  // A plain back pointer. Nodes are held by unique_ptr, so a parent's address stays valid while
  // the node itself is moved into its own parent's list.
  n->parent = parent;
  n->matchName = strOr(j, "match", "", path);
  n->name = strOr(j, "name", n->matchName, path);
  n->hidden = boolOr(j, "hidden", false, path);
  n->enabled = boolOr(j, "enabled", true, path);
  n->indexedGroup = boolOr(j, "indexed", false, path);
  if (j.contains("children")) {
    const json& kids = arrayAt(j, "children", path);
    for (size_t i = 0; i < kids.size(); ++i)
      n->children.push_back(parseProp(kids[i], fps, n.get(), path + ".children[" + std::to_string(i) + "]"));
  } else {
    n->value = Animated::parse(j.value("value", json()), fps, path + ".value");
    n->streamType = intOr(j, "stream_type", -1, path);
    // Without a given type, the value at time 0 decides: a text gives 12, [100, 50] gives 4, [1,
    // 0, 0] gives 2 and a number 5. An array that needs another type must say so, as the fill
    // colour in parseShape does with 6.
    if (n->streamType < 0) {
      const json v = n->value.at(0);
      if (j.contains("vertices")) n->streamType = 11;
      else if (v.is_string()) n->streamType = 12;
      else if (v.is_array()) n->streamType = v.size() >= 3 ? 2 : 4;
      else n->streamType = 5;
    }
    // Comes after the type is settled, because it replaces the constant with the leaf's whole JSON
    // object, which carries "open" as well as "vertices".
    if (j.contains("vertices")) n->value.constant = j;  // an outline leaf carries its own vertices
  }
  return n;
}

// The four extra numbers are handles relative to the vertex, as flatten adds them to its position.
// A vertex of two numbers has zero handles and is a corner.
Mask::Vertex parseVertex(const json& v, const std::string& path) {
  if (!v.is_array() || (v.size() != 2 && v.size() != 6)) bad(path + " is [x, y] or [x, y, inX, inY, outX, outY]");
  Mask::Vertex mv{num(v[0], path), num(v[1], path), 0, 0, 0, 0};
  if (v.size() == 6) {
    mv.inX = num(v[2], path); mv.inY = num(v[3], path);
    mv.outX = num(v[4], path); mv.outY = num(v[5], path);
  }
  return mv;
}

Mask parseMask(const json& j, const std::string& path) {
  allowKeys(j, path, {"open", "inverted", "vertices"});
  Mask m;
  m.open = boolOr(j, "open", false, path);
  m.inverted = boolOr(j, "inverted", false, path);
  // Unlike the flags, the vertices have no default, so leaving them out is refused; an empty array
  // is accepted.
  if (!j.contains("vertices")) bad(path + " needs a \"vertices\" array");
  const json& vs = arrayAt(j, "vertices", path);
  for (size_t i = 0; i < vs.size(); ++i) m.vertices.push_back(parseVertex(vs[i], path + ".vertices[" + std::to_string(i) + "]"));
  return m;
}

// A bezier outline as a polyline: each curved segment in 16 straight pieces.
Outline flatten(const std::vector<Mask::Vertex>& vs, bool closed) {
  Outline o;
  o.closed = closed;
  const size_t n = vs.size();
  for (size_t i = 0; i < n; ++i) {
    const Mask::Vertex& a = vs[i];
    o.points.push_back({a.x, a.y});
    // An open outline has no segment after its last vertex; a closed one wraps to the first
    // through the modulo below.
    if (!closed && i + 1 == n) break;
    const Mask::Vertex& b = vs[(i + 1) % n];
    // With no handle on either end the segment is straight, and its two end points describe it
    // fully.
    if (a.outX == 0 && a.outY == 0 && b.inX == 0 && b.inY == 0) continue;
    // Runs from 1 to 15 because both ends are vertices that are added in their own turn. An open
    // outline of two vertices joined by a curve so gets 1 + 15 + 1 = 17 points.
    for (int s = 1; s < 16; ++s) {
      const double t = s / 16.0, r = 1 - t;
      const double c1x = a.x + a.outX, c1y = a.y + a.outY, c2x = b.x + b.inX, c2y = b.y + b.inY;
      o.points.push_back({r * r * r * a.x + 3 * r * r * t * c1x + 3 * r * t * t * c2x + t * t * t * b.x,
                          r * r * r * a.y + 3 * r * r * t * c1y + 3 * r * t * t * c2y + t * t * t * b.y});
    }
  }
  return o;
}

json colourJson(const std::array<double, 4>& c) { return json::array({c[0], c[1], c[2], c[3]}); }

// A colour of three numbers gets an alpha of 1. The numbers must be finite but are not limited to
// 0 to 1 here.
std::array<double, 4> parseColour(const json& c, const std::string& path) {
  if (!c.is_array() || c.size() < 3 || c.size() > 4) bad(path + " must be [r, g, b] or [r, g, b, a]");
  std::array<double, 4> out{1, 1, 1, 1};
  for (size_t i = 0; i < c.size(); ++i) out[i] = num(c[i], path);
  return out;
}

// A readable shape: {"paths": [{"vertices": [...], "closed": b}], "fill": [r, g, b, a]}.
// It becomes the layer's contents tree (a group with its paths and a fill),
// as the host's own shape layers present it, and the outlines to rasterise.
void parseShape(Layer& l, const json& j, double fps, const std::string& path) {
  allowKeys(j, path, {"paths", "fill"});
  // Without a "fill" the layer keeps the colour parseLayer has already read from "color", and the
  // fill item below is written from l.colour in either case.
  if (j.contains("fill")) l.colour = parseColour(j["fill"], path + ".fill");
  json items = json::array();
  if (j.contains("paths")) {
    const json& ps = arrayAt(j, "paths", path);
    for (size_t i = 0; i < ps.size(); ++i) {
      const std::string pp = path + ".paths[" + std::to_string(i) + "]";
      allowKeys(ps[i], pp, {"vertices", "closed"});
      if (!ps[i].contains("vertices")) bad(pp + " needs \"vertices\"");
      const bool closed = boolOr(ps[i], "closed", true, pp);
      std::vector<Mask::Vertex> vs;
      const json& vj = arrayAt(ps[i], "vertices", pp);
      for (size_t k = 0; k < vj.size(); ++k) vs.push_back(parseVertex(vj[k], pp + ".vertices[" + std::to_string(k) + "]"));
      // The same vertices are used twice: flattened here for drawing, and as given in the contents
      // tree, where the curves survive and "closed" is turned into its opposite, "open".
      l.outlines.push_back(flatten(vs, closed));
      items.push_back({{"match", "ADBE Vector Shape - Group"},
                       {"children", {{{"match", "ADBE Vector Shape"}, {"vertices", vj}, {"open", !closed}}}}});
    }
  }
  items.push_back({{"match", "ADBE Vector Graphic - Fill"},
                   {"children", {{{"match", "ADBE Vector Fill Color"}, {"value", colourJson(l.colour)},
                                  {"stream_type", 6}}}}});
  // In nlohmann's brace lists, a list of pairs that each begin with a text becomes an object and
  // other lists become arrays. The extra braces around a single child therefore matter: parseProp
  // accepts "children" only as an array.
  json root = {{"match", "ADBE Root Vectors Group"},
               {"children", {{{"match", "ADBE Vector Group"},
                              {"children", {{{"match", "ADBE Vectors Group"}, {"children", items}}}}}}}};
  l.contents = parseProp(root, fps, nullptr, path);
}

// A readable text layer: {"box": [left, top, width, height], "string": "...", "fill": [...]}.
// The box stands for the glyphs: it is the layer's outline and its filled pixels.
void parseText(Layer& l, const json& j, double fps, const std::string& path) {
  allowKeys(j, path, {"box", "string", "fill"});
  if (j.contains("fill")) l.colour = parseColour(j["fill"], path + ".fill");
  if (!j.contains("box") || !j["box"].is_array() || j["box"].size() != 4) bad(path + ".box must be [left, top, width, height]");
  const json& b = j["box"];
  const double x = num(b[0], path + ".box"), y = num(b[1], path + ".box"), w = num(b[2], path + ".box"),
               h = num(b[3], path + ".box");
  if (w <= 0 || h <= 0) bad(path + ".box must have a positive size");
  // The corners run round the box and the outline is closed: [10, 20, 100, 50] gives (10, 20),
  // (110, 20), (110, 70) and (10, 70).
  l.outlines.push_back({{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, true});
  json props = {{"match", "ADBE Text Properties"},
                {"children", {{{"match", "ADBE Text Document"}, {"value", strOr(j, "string", "", path)},
                               {"stream_type", 12}}}}};
  l.properties.push_back(parseProp(props, fps, nullptr, path));
}

// A readable mesh: {"kind": "cube", "width": 200, ...}. It becomes the
// layer's options group with its dimension streams, as the host's
// parametric mesh layers present them; unset dimensions are left out (the
// reader's defaults apply).
struct MeshKind {
  const char* kind;
  const char* group;
  std::vector<std::pair<const char*, const char*>> dims;  // key, stream match name
};
const std::vector<MeshKind>& meshKinds() {
  static const std::vector<MeshKind> kinds = {
      {"cube", "ADBE CubeMeshOptionsSGrp",
       {{"width", "ADBE CubeWidthStrm"}, {"height", "ADBE CubeHeightStrm"}, {"depth", "ADBE CubeDepthStrm"}}},
      {"sphere", "ADBE SphereMeshOptionsSGrp", {{"radius", "ADBE SphereRadiusStrm"}}},
      {"plane", "ADBE PlaneMeshOptionsSGrp", {{"width", "ADBE PlaneWidthStrm"}, {"length", "ADBE PlaneLengthStrm"}}},
      {"torus", "ADBE TorusMeshOptionsSGrp",
       {{"ring_radius", "ADBE TorusRingRadiusStrm"}, {"pipe_radius", "ADBE TorusPipeRadiusStrm"}}},
      {"cone", "ADBE ConeMeshOptionsSGrp",
       {{"top_radius", "ADBE ConeTopRadiusStrm"}, {"bottom_radius", "ADBE ConeBottomRadiusStrm"},
        {"height", "ADBE ConeHeightStrm"}}},
      {"cylinder", "ADBE CylinderMeshOptionsSGrp",
       {{"radius", "ADBE CylinderRadiusStrm"}, {"height", "ADBE CylinderHeightStrm"}}},
  };
  return kinds;
}

// The permitted keys depend on the kind, so they are checked against that kind's dims and not
// through allowKeys. A "radius" is known on a sphere but refused on a cube.
void parseMesh(Layer& l, const json& j, double fps, const std::string& path) {
  if (!j.is_object()) bad(path + " must be an object");
  const std::string kind = strOr(j, "kind", "", path);
  for (const MeshKind& m : meshKinds()) {
    if (kind != m.kind) continue;
    json children = json::array();
    for (const auto& [k, v] : j.items()) {
      if (k == "kind") continue;
      const char* match = nullptr;
      for (const auto& [key, stream] : m.dims)
        if (k == key) match = stream;
      if (!match) bad("unknown key " + path + "." + shown(k));
      // Called for its checks alone, and its result is dropped: parseProp below parses the same
      // value again into the leaf it builds.
      parseStream(v, fps, path + "." + shown(k), ValueKind::Number);  // a dimension is a number, or keys of numbers
      children.push_back({{"match", match}, {"value", v}});
    }
    l.properties.push_back(parseProp({{"match", m.group}, {"children", children}}, fps, nullptr, path));
    return;
  }
  // Reached when no kind matched, which includes a missing "kind", read as an empty text.
  bad(path + ".kind must be cube, sphere, plane, torus, cone or cylinder");
}

int lightTypeOf(const std::string& s, const std::string& path) {
  static const std::map<std::string, int> types = {
      {"parallel", 0}, {"spot", 1}, {"point", 2}, {"ambient", 3}, {"environment", 4}};
  auto it = types.find(s);
  if (it == types.end()) bad(path + ": unknown light type \"" + shown(s) + "\"");
  return it->second;
}

void parseColourSettings(ColourSettings& c, const json& j, const std::string& path) {
  // Each setting is assigned even when its key is absent, so the defaults that count for a given
  // "color" object are the ones in the calls below.
  allowKeys(j, path, {"ocio", "working_space", "display", "view", "icc", "linear", "gamma"});
  c.ocio = boolOr(j, "ocio", false, path);
  c.workingSpace = strOr(j, "working_space", "", path);
  c.display = strOr(j, "display", "", path);
  c.view = strOr(j, "view", "", path);
  c.iccDescription = strOr(j, "icc", "", path);
  c.linear = boolOr(j, "linear", false, path);
  c.gamma = numOr(j, "gamma", 2.2, path);
}

// The comp's length reaches the plug-in in units of its time scale as a
// 32-bit count (its total time; a frame's time is at most that): a longer
// comp would wrap around to a negative time. Whole seconds up to that limit
// are taken.
void checkDuration(const Scene& s) {
  // At 30 fps there are 3000 units a second, so the most is 2147483647 / 3000, rounded down to
  // 715827 seconds.
  const double most = std::floor(double(std::numeric_limits<int32_t>::max()) / double(s.timeScale));
  if (s.duration > 0 && s.duration <= most) return;
  char given[32];
  std::snprintf(given, sizeof given, "%.15g", s.duration);
  bad("comp.duration " + std::string(given) + " is out of range (more than 0 and at most " +
      std::to_string(static_cast<long long>(most)) + " seconds at " + std::to_string(s.timeScale) +
      " time units a second: the comp's length in those units must fit a 32-bit count)");
}

// A camera's zoom is its distance from the image plane in pixels: at 0 or
// below it would see the comp from behind or not at all. Every value the
// stream takes, the constant and each key, is checked.
void checkZoom(const Animated& zoom, const std::string& path) {
  auto check = [](const json& v, const std::string& where) {
    if (!v.is_number() || v.get<double>() <= 0)
      bad(where + " " + shownValue(v) + " is out of range (a camera's zoom is above 0 pixels)");
  };
  // A zoom given by keys alone has a null constant, which must be skipped or it would be refused
  // as not being a number.
  if (!zoom.constant.is_null()) check(zoom.constant, path);
  for (size_t i = 0; i < zoom.keys.size(); ++i) check(zoom.keys[i].value, path + ".keys[" + std::to_string(i) + "]");
}

// Ids: the given ones are kept, the rest numbered above them.
void numberLayers(Scene& s) {
  // Id 0 marks a layer that gave none. Ids of 0, 5 and 0 become 6, 5 and 7, so a given id is never
  // handed out a second time.
  unsigned nextId = 1;
  for (const auto& l : s.layers) nextId = std::max(nextId, l->id + 1);
  for (const auto& l : s.layers)
    if (l->id == 0) l->id = nextId++;
}

// Refuses, top down, the first layer whose id another one shares, then the
// first whose parent is missing or whose parent chain loops. Linear in the
// number of layers, however deep the chains.
void checkLayerIds(const Scene& s) {
  std::unordered_map<unsigned, const Layer*> byId;
  byId.reserve(s.layers.size());
  std::unordered_map<unsigned, size_t> uses;
  for (const auto& l : s.layers) {
    // emplace keeps the first layer for an id that occurs twice. That does no harm to the parent
    // walk, since shared ids are refused before it starts.
    byId.emplace(l->id, l.get());
    ++uses[l->id];
  }
  for (const auto& l : s.layers)
    if (uses[l->id] > 1) bad("two layers share the id " + std::to_string(l->id));
  // Gives null both for no parent and for an id that no layer has; the loop below tells the two
  // apart by looking at parentId.
  const auto parentOf = [&](const Layer* l) -> const Layer* {
    const auto it = l->parentId ? byId.find(l->parentId) : byId.end();
    return it == byId.end() ? nullptr : it->second;
  };
  // A parent chain that loops would never end when transforms are composed.
  // Each layer's chain is followed until it reaches a layer known to end
  // (so every layer is walked once) or one walked from this layer (a loop).
  enum class Chain : uint8_t { Unknown, Walking, Ends };
  std::unordered_map<const Layer*, Chain> chain;
  chain.reserve(s.layers.size());
  std::vector<const Layer*> walked;
  for (const auto& l : s.layers) {
    if (l->parentId && !parentOf(l.get())) bad("layer \"" + shown(l->name) + "\" has a missing parent");
    walked.clear();
    const Layer* p = l.get();
    // Looking up a layer not seen before adds it with the value zero, which is Unknown, so Unknown
    // has to stay the first of the enumerators.
    for (; p && chain[p] == Chain::Unknown; p = parentOf(p)) {
      chain[p] = Chain::Walking;
      walked.push_back(p);
    }
    // Earlier walks have been turned into Ends, so Walking can only come from this one. With 1
    // under 2, 2 under 3 and 3 under 1, the walk from 1 marks all three and meets 1 again.
    if (p && chain[p] == Chain::Walking) bad("layer \"" + shown(l->name) + "\" is its own ancestor");
    for (const Layer* w : walked) chain[w] = Chain::Ends;
  }
}

// Takes the scene while it is still being filled: the comp's size and the precomps must already be
// there, and the number of layers so far gives an unnamed layer its default name.
std::unique_ptr<Layer> parseLayer(const json& lj, const Scene& s, double fps, const std::string& lp) {
  allowKeys(lj, lp, {"id", "name", "type", "width", "height", "color", "source", "still", "proxy", "comp", "parent",
                     "threeD", "visible", "in", "out", "start", "transform", "light", "camera", "extrusion_depth",
                     "streams", "masks", "shape", "text", "mesh", "contents", "properties", "effects"});
  auto l = std::make_unique<Layer>();
  l->kind = parseKind(strOr(lj, "type", "solid", lp), lp);
  // 0 means that no id was given; numberLayers fills it in once all layers are read.
  l->id = unsigned(intOr(lj, "id", 0, lp));
  l->name = strOr(lj, "name", "Layer " + std::to_string(s.layers.size() + 1), lp);
  // Solids, shape and text layers are comp-sized unless told; nulls are 100 x 100.
  const bool compSized = l->kind == LayerKind::Solid || l->kind == LayerKind::Shape || l->kind == LayerKind::Text;
  const int w0 = compSized ? s.width : l->kind == LayerKind::Null ? 100 : 0;
  const int h0 = compSized ? s.height : l->kind == LayerKind::Null ? 100 : 0;
  l->width = intOr(lj, "width", w0, lp);
  l->height = intOr(lj, "height", h0, lp);
  // A layer of pixels has at least one across and down; the others' sizes
  // (a null's, a light's) may be 0.
  const int least = compSized ? 1 : 0;
  for (const auto& [field, value] : {std::pair<const char*, int>{"width", l->width}, {"height", l->height}})
    if (value < least || value > 16384)
      bad(lp + "." + field + " " + std::to_string(value) + " is out of range (" + std::to_string(least) +
          " to 16384 pixels)");
  if (lj.contains("color")) l->colour = parseColour(lj["color"], lp + ".color");
  l->sourcePath = strOr(lj, "source", "", lp);
  l->still = boolOr(lj, "still", true, lp);
  const std::string proxy = strOr(lj, "proxy", "none", lp);
  if (proxy != "none" && proxy != "has" && proxy != "using") bad(lp + ".proxy must be \"none\", \"has\" or \"using\"");
  l->hasProxy = proxy != "none";
  l->usingProxy = proxy == "using";
  l->precomp = strOr(lj, "comp", "", lp);
  // The size comes from the comp the layer names and replaces any width and height given on the
  // layer. It needs no range check here, as the precomp's own parse has made one.
  if (l->kind == LayerKind::Precomp) {
    auto it = s.precomps.find(l->precomp);
    if (it == s.precomps.end()) bad(lp + ".comp names no entry of \"precomps\"");
    l->width = it->second->width;
    l->height = it->second->height;
    l->still = false;
  }
  // Stored without looking it up, because the parent may stand further down the list;
  // checkLayerIds does that when the layers are complete.
  l->parentId = unsigned(intOr(lj, "parent", 0, lp));
  l->threeD = boolOr(lj, "threeD", l->kind == LayerKind::Light || l->kind == LayerKind::Camera ||
                                        l->kind == LayerKind::Mesh, lp);
  l->visible = boolOr(lj, "visible", true, lp);
  l->inPoint = numOr(lj, "in", 0.0, lp);
  // A layer without "out" gets an end far beyond the length a comp may have.
  l->outPoint = numOr(lj, "out", 1e30, lp);
  l->startTime = numOr(lj, "start", 0.0, lp);
  if (lj.contains("transform")) {
    const json& t = lj["transform"];
    const std::string tp = lp + ".transform";
    allowKeys(t, tp, {"anchor", "position", "scale", "rotation", "rotationX", "rotationY", "orientation", "opacity",
                      "point_of_interest"});
    struct Stream {
      const char* key;
      Animated* anim;
      ValueKind kind;
    };
    // Ties each key to the member it fills and the kind of value it takes, so a new transform
    // stream needs a row here and its key in the allowKeys list above.
    const Stream streams[] = {{"anchor", &l->anchor, ValueKind::Point},
                              {"position", &l->position, ValueKind::Point},
                              {"scale", &l->scale, ValueKind::NumberOrPoint},
                              {"rotation", &l->rotation, ValueKind::Number},
                              {"rotationX", &l->rotationX, ValueKind::Number},
                              {"rotationY", &l->rotationY, ValueKind::Number},
                              {"orientation", &l->orientation, ValueKind::Point3},
                              {"opacity", &l->opacity, ValueKind::Number},
                              {"point_of_interest", &l->pointOfInterest, ValueKind::Point}};
    for (const Stream& st : streams)
      if (t.contains(st.key)) *st.anim = parseStream(t[st.key], fps, tp + "." + st.key, st.kind);
  }
  if (lj.contains("light")) {
    const json& li = lj["light"];
    const std::string ip = lp + ".light";
    static const std::map<std::string, int> lightStreams = {
        {"intensity", 16}, {"color", 17}, {"cone_angle", 18}, {"cone_feather", 19},
        {"shadow_darkness", 20}, {"shadow_diffusion", 21}, {"casts_shadows", 28},
        {"falloff_type", 40}, {"falloff_start", 41}, {"falloff_distance", 42}};
    for (const auto& [k, v] : li.items()) {
      (void)v;
      if (k != "type" && !lightStreams.count(k)) bad("unknown key " + ip + "." + shown(k));
    }
    l->lightType = lightTypeOf(strOr(li, "type", "point", ip), ip);
    // The table gives both the permitted keys and the stream numbers they are stored under. A key
    // left out adds no entry to streams, so a reader can tell it was not set.
    for (const auto& [key, number] : lightStreams)
      if (li.contains(key))
        l->streams[number] = parseStream(li[key], fps, ip + "." + key,
                                         key == "color"           ? ValueKind::Colour
                                         : key == "casts_shadows" ? ValueKind::Flag
                                                                  : ValueKind::Number);
  }
  if (lj.contains("camera")) {
    allowKeys(lj["camera"], lp + ".camera", {"zoom"});
    if (lj["camera"].contains("zoom")) {
      l->streams[11] = parseStream(lj["camera"]["zoom"], fps, lp + ".camera.zoom", ValueKind::Number);
      checkZoom(l->streams[11], lp + ".camera.zoom");
    }
  }
  if (lj.contains("extrusion_depth"))
    l->streams[53] = parseStream(lj["extrusion_depth"], fps, lp + ".extrusion_depth", ValueKind::Number);
  // Read after the light, camera and extrusion keys, so a raw number replaces what a named key
  // stored: a camera zoom of 800 with "11": 900 in streams ends as 900.
  if (lj.contains("streams")) {
    if (!lj["streams"].is_object()) bad(lp + ".streams must be an object");
    for (const auto& [k, v] : lj["streams"].items()) {
      // At most four digits are let through, so stoi below can neither fail nor overflow.
      if (k.empty() || k.size() > 4 || !std::all_of(k.begin(), k.end(), ::isdigit))
        bad(lp + ".streams." + shown(k) + " is not a layer-stream number");
      l->streams[std::stoi(k)] = parseStream(v, fps, lp + ".streams." + k, ValueKind::NumbersOrFlag);
      // The camera's zoom by its stream number is the zoom all the same.
      if (l->kind == LayerKind::Camera && std::stoi(k) == 11) checkZoom(l->streams[11], lp + ".streams." + k);
    }
  }
  if (lj.contains("masks")) {
    const json& ms = arrayAt(lj, "masks", lp);
    for (size_t i = 0; i < ms.size(); ++i) l->masks.push_back(parseMask(ms[i], lp + ".masks[" + std::to_string(i) + "]"));
  }
  if (lj.contains("shape")) {
    if (l->kind != LayerKind::Shape) bad(lp + ".shape belongs on a shape layer");
    // Both keys fill l->contents, and the later one would silently replace the tree of the first.
    if (lj.contains("contents")) bad(lp + " has both \"shape\" and \"contents\"");
    parseShape(*l, lj["shape"], fps, lp + ".shape");
  }
  if (lj.contains("text")) {
    if (l->kind != LayerKind::Text) bad(lp + ".text belongs on a text layer");
    parseText(*l, lj["text"], fps, lp + ".text");
  }
  if (lj.contains("mesh")) {
    if (l->kind != LayerKind::Mesh) bad(lp + ".mesh belongs on a mesh layer");
    parseMesh(*l, lj["mesh"], fps, lp + ".mesh");
  }
  if (lj.contains("contents")) {
    // Puts the given list under the same root group that parseShape makes, so both ways of
    // describing a shape give a tree with the same top.
    json root = {{"match", "ADBE Root Vectors Group"}, {"children", arrayAt(lj, "contents", lp)}};
    l->contents = parseProp(root, fps, nullptr, lp + ".contents");
  }
  // These are appended after the group that "text" or "mesh" added, which therefore stays first.
  if (lj.contains("properties")) {
    const json& ps = arrayAt(lj, "properties", lp);
    for (size_t i = 0; i < ps.size(); ++i)
      l->properties.push_back(parseProp(ps[i], fps, nullptr, lp + ".properties[" + std::to_string(i) + "]"));
  }
  if (lj.contains("effects")) {
    const json& es = arrayAt(lj, "effects", lp);
    for (size_t i = 0; i < es.size(); ++i) {
      const std::string ep = lp + ".effects[" + std::to_string(i) + "]";
      const json& ej = es[i];
      allowKeys(ej, ep, {"match", "name", "plugin", "active", "controls", "sequence_data"});
      EffectInstanceDesc e;
      e.path = ep;
      e.matchName = strOr(ej, "match", "", ep);
      e.name = strOr(ej, "name", "", ep);
      // An effect that names no "match" is taken to be the plug-in unless "plugin" says otherwise;
      // parse uses this flag to find the effect layer.
      e.plugin = boolOr(ej, "plugin", e.matchName.empty(), ep);
      e.active = boolOr(ej, "active", true, ep);
      if (ej.contains("sequence_data")) {
        const json& sd = ej["sequence_data"];
        // Just the form is checked here; the text or the file name is stored as JSON, and neither
        // is decoded or opened at this point.
        if (!sd.is_string() && !(sd.is_object() && sd.size() == 1 && sd.contains("file") && sd["file"].is_string()))
          bad(ep + ".sequence_data must be \"hex:...\" or {\"file\": name}");
        e.sequenceData = sd;
      }
      if (ej.contains("controls")) {
        // Control names and kinds of value are not checked here, unlike those of the layer's own
        // streams; each is kept under its name as it was written.
        if (!ej["controls"].is_object()) bad(ep + ".controls must be an object");
        for (const auto& [k, v] : ej["controls"].items())
          e.controls[k] = Animated::parse(v, fps, ep + ".controls." + shown(k));
      }
      l->effects.push_back(std::move(e));
    }
  }
  return l;
}

}  // namespace

// A precomp is read as a scene of its own: its refusals are led by its path
// ("precomps.NAME: layers[0]..."), not taken for the scene's own layers'.
Scene Scene::parsePrecomp(const json& j, const std::string& name, const std::string& baseDir) {
  try {
    return parse(j, baseDir);
  } catch (const std::runtime_error& e) {
    // The inner message already begins with the lead, and bad adds it again, so it is cut off:
    // "scene: layers[0] must be an object" in a precomp A becomes "scene: precomps.A: layers[0]
    // must be an object". Exceptions of the JSON library are no runtime_error and pass through to
    // fromText.
    const std::string what = e.what(), lead = "scene: ";
    bad("precomps." + shown(name) + ": " + (what.rfind(lead, 0) == 0 ? what.substr(lead.size()) : what));
  }
}

Scene Scene::parse(const json& j, const std::string& baseDir) {
  if (!j.is_object()) bad("the file must hold a JSON object");
  allowKeys(j, "scene", {"comp", "layers", "precomps", "effect_layer", "script_answer", "scripting", "dialog_answers",
                         "color", "gpus"});
  Scene s;
  s.baseDir = baseDir;
  if (j.contains("comp")) {
    const json& c = j["comp"];
    allowKeys(c, "comp", {"name", "width", "height", "fps", "time_scale", "frame_duration", "duration",
                          "work_start", "work_duration"});
    s.width = intOr(c, "width", s.width, "comp");
    s.height = intOr(c, "height", s.height, "comp");
    s.fps = numOr(c, "fps", s.fps, "comp");
    s.duration = numOr(c, "duration", s.duration, "comp");
    s.name = strOr(c, "name", s.name, "comp");
    if (!(s.fps > 0) || s.fps > 1000) bad("comp.fps must lie in (0, 1000]");
    // The time base: given (e.g. 30000 and 1001 for 29.97 fps) or 100 units a frame.
    if (c.contains("time_scale") || c.contains("frame_duration")) {
      if (c.contains("fps")) bad("comp: give either fps or time_scale and frame_duration");
      // The fallback of 0 means that giving just one of the two fails the check on the next line.
      const int scale = intOr(c, "time_scale", 0, "comp"), step = intOr(c, "frame_duration", 0, "comp");
      if (scale <= 0 || step <= 0) bad("comp.time_scale and comp.frame_duration must both be positive");
      s.timeScale = uint32_t(scale);
      s.frameDuration = step;
      s.fps = double(scale) / double(step);
    } else {
      s.frameDuration = 100;
      // 24 fps becomes 2400 units a second with 100 to a frame. The count is rounded to a whole
      // number, so a rate with more than two decimals needs time_scale and frame_duration to be
      // exact.
      s.timeScale = uint32_t(std::lround(s.fps * 100.0));
    }
    s.workStart = numOr(c, "work_start", 0.0, "comp");
    // -1 marks a work area without a given length, so the checks below ask workAreaDuration() and
    // do not read this field directly.
    s.workDuration = numOr(c, "work_duration", -1.0, "comp");
  }
  // Also run when the scene has no "comp", in which case the defaults of Scene are what is
  // checked.
  for (const auto& [field, value] : {std::pair<const char*, int>{"width", s.width}, {"height", s.height}})
    if (value < 1 || value > 16384)
      bad("comp." + std::string(field) + " " + std::to_string(value) + " is out of range (1 to 16384 pixels)");
  checkDuration(s);
  // The 1e-9 allows for rounding in the sum: 0.1 + 0.2 comes out slightly above 0.3 and must still
  // fit a comp of 0.3 s.
  if (s.workStart < 0 || s.workStart > s.duration || s.workStart + s.workAreaDuration() > s.duration + 1e-9) {
    // Which end lies outside, with the numbers given and the comp's.
    char why[200];
    if (s.workStart < 0 || s.workStart > s.duration)
      std::snprintf(why, sizeof why, "comp.work_start %.15g s lies %s the comp, which runs from 0 to %.15g s",
                    s.workStart, s.workStart < 0 ? "before" : "past the end of", s.duration);
    else
      std::snprintf(why, sizeof why,
                    "comp.work_start %.15g s and comp.work_duration %.15g s end at %.15g s, past the end of the "
                    "comp, which runs from 0 to %.15g s",
                    s.workStart, s.workAreaDuration(), s.workStart + s.workAreaDuration(), s.duration);
    bad("comp work area lies outside the comp: " + std::string(why));
  }
  const double fps = s.fps;
  if (j.contains("precomps")) {
    if (!j["precomps"].is_object()) bad("\"precomps\" must be an object");
    for (const auto& [name, pj] : j["precomps"].items()) {
      if (!pj.is_object()) bad("precomps." + shown(name) + " must be an object");
      // A precomp may hold just "comp" and "layers", so precomps do not nest, and the call back
      // into parse goes one level deep. A precomp layer inside one finds no entry to name and is
      // refused.
      for (const auto& [k, v] : pj.items()) {
        (void)v;
        if (k != "comp" && k != "layers") bad("unknown key precomps." + shown(name) + "." + shown(k));
      }
      auto sub = std::make_shared<Scene>(parsePrecomp(pj, name, baseDir));
      sub->name = name;
      s.precomps[name] = std::move(sub);
    }
  }
  if (j.contains("layers")) {
    const json& ls = arrayAt(j, "layers", "scene");
    for (size_t i = 0; i < ls.size(); ++i) s.layers.push_back(parseLayer(ls[i], s, fps, "layers[" + std::to_string(i) + "]"));
  }
  // Numbering comes before the check so that "parent" can also refer to an id handed out here;
  // layers that give no ids are simply 1, 2, 3 in order.
  numberLayers(s);
  checkLayerIds(s);
  s.effectLayerId = unsigned(intOr(j, "effect_layer", 0, "scene"));
  // Without "effect_layer", the first layer in the list that has an effect marked as the plug-in
  // is chosen; the test inside the loop keeps later ones from replacing it. If there is none, the
  // id stays 0, which is accepted.
  if (!s.effectLayerId) {
    for (const auto& l : s.layers)
      for (const auto& e : l->effects)
        if (e.plugin && !s.effectLayerId) s.effectLayerId = l->id;
  }
  if (s.effectLayerId && !s.layerById(s.effectLayerId)) bad("\"effect_layer\" names no layer");
  // This and the next key are assigned only when present, so that otherwise the defaults of Scene
  // remain.
  if (j.contains("script_answer")) s.scriptAnswer = strOr(j, "script_answer", "", "scene");
  if (j.contains("scripting")) s.scriptingAvailable = boolOr(j, "scripting", true, "scene");
  if (j.contains("dialog_answers")) {
    if (!j["dialog_answers"].is_object()) bad("\"dialog_answers\" must be an object");
    for (const auto& [k, v] : j["dialog_answers"].items()) {
      if (!v.is_string()) bad("dialog_answers." + shown(k) + " must be a text");
      s.dialogAnswers[k] = v.get<std::string>();
    }
  }
  if (j.contains("color")) parseColourSettings(s.colour, j["color"], "color");
  if (j.contains("gpus")) {
    const json& gs = arrayAt(j, "gpus", "scene");
    static const std::set<std::string> frameworks = {"none", "opencl", "metal", "cuda", "directx"};
    for (size_t i = 0; i < gs.size(); ++i) {
      const std::string gp = "gpus[" + std::to_string(i) + "]";
      allowKeys(gs[i], gp, {"framework", "compatible", "ordinal"});
      GpuDevice g;
      // An entry without a framework counts as "cuda", and one without an ordinal takes its
      // position in the list, so an empty object is a complete device.
      g.framework = strOr(gs[i], "framework", "cuda", gp);
      if (!frameworks.count(g.framework)) bad(gp + ".framework is unknown");
      g.compatible = boolOr(gs[i], "compatible", true, gp);
      g.ordinal = intOr(gs[i], "ordinal", int(i), gp);
      s.gpus.push_back(g);
    }
  }
  return s;
}

Scene Scene::load(const std::string& path) {
  std::error_code ec;
  // The path as a terminal line may show it: a folder's name is the user's own.
  const std::string shown = nmbos::printableName(path);
  // Asked before reading so that a folder gets a message of its own. With the error code passed
  // in, a path that cannot be examined gives false and is left to the read below.
  if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("scene: " + shown + " is a folder");
  std::string text;
  const nmbos::FileRefusal refused = nmbos::readRegularFile(path, kSceneMaxBytes, &text);
  // The two kinds with their own wording are tested before the general refusal, which would
  // otherwise catch them first.
  if (refused.kind == nmbos::FileRefusal::Kind::CannotOpen) throw std::runtime_error("scene: cannot open " + shown);
  if (refused.kind == nmbos::FileRefusal::Kind::TooLarge)
    throw std::runtime_error("scene: " + shown + " " + refused.reason() + ", more than a scene may be");
  if (refused) throw std::runtime_error("scene: " + shown + " " + refused.reason());
  const size_t slash = path.find_last_of('/');
  // The folder of the scene becomes its base directory: "a/b/scene.json" gives "a/b", and a bare
  // file name gives ".".
  return fromText(text, shown, slash == std::string::npos ? "." : path.substr(0, slash));
}

// name goes into the messages as it is, so the caller passes it in printable form, as load does.
// Reading the text and taking it apart are tried separately, so that a syntax error and a wrong
// value are reported differently.
Scene Scene::fromText(const std::string& text, const std::string& name, const std::string& baseDir) {
  json j;
  try {
    j = parseBoundedJson(text, JsonText::Scene);
  } catch (const json::parse_error& e) {
    throw std::runtime_error("scene: " + name + " is not valid JSON: " + jsonSyntaxProblem(text, e));
  } catch (const json::out_of_range& e) {
    throw std::runtime_error("scene: " + name + " is not valid JSON: " + numberOverflowProblem(text, e));
  } catch (const JsonTooDeep& e) {
    throw std::runtime_error("scene: " + name + ": " + e.what() + "; no value of a comp needs more");
  } catch (const JsonTooLarge& e) {
    throw std::runtime_error("scene: " + name + " holds " + e.what() + ", more than a scene may hold");
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("scene: " + name + ": the host ran out of memory while reading its JSON");
  }
  try {
    return parse(j, baseDir);
  } catch (const json::exception& e) {
    // Turns an error of the JSON library into the same kind of exception as the other refusals.
    // Those thrown by bad match neither handler and leave unchanged.
    throw std::runtime_error("scene: " + name + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("scene: " + name + ": the host ran out of memory while taking the comp apart");
  }
}

}  // namespace vhost
