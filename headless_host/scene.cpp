#include "scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace vhost {

using nlohmann::json;

namespace {

json lerpJson(const json& a, const json& b, double f) {
  if (a.is_number() && b.is_number()) return a.get<double>() + (b.get<double>() - a.get<double>()) * f;
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    json out = json::array();
    for (size_t i = 0; i < a.size(); ++i) out.push_back(lerpJson(a[i], b[i], f));
    return out;
  }
  return f < 1.0 ? a : b;
}

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("scene: " + what); }

}  // namespace

json Animated::at(double t) const {
  if (keys.empty()) return constant;
  if (t <= keys.front().time) return keys.front().value;
  if (t >= keys.back().time) return keys.back().value;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const Key& k0 = keys[i];
    const Key& k1 = keys[i + 1];
    if (t >= k0.time && t < k1.time) {
      if (k0.hold) return k0.value;
      const double span = k1.time - k0.time;
      return lerpJson(k0.value, k1.value, span > 0 ? (t - k0.time) / span : 1.0);
    }
  }
  return keys.back().value;
}

double Animated::number(double t, double fallback) const {
  const json v = at(t);
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_array() && !v.empty() && v[0].is_number()) return v[0].get<double>();
  return fallback;
}

std::array<double, 3> Animated::vec3(double t, std::array<double, 3> fb) const {
  const json v = at(t);
  if (v.is_number()) return {v.get<double>(), v.get<double>(), v.get<double>()};
  if (!v.is_array()) return fb;
  for (size_t i = 0; i < 3 && i < v.size(); ++i)
    if (v[i].is_number()) fb[i] = v[i].get<double>();
  return fb;
}

Animated Animated::parse(const json& j, double fps) {
  Animated a;
  if (j.is_object() && j.contains("keys")) {
    if (!j["keys"].is_array()) bad("\"keys\" must be an array");
    for (const json& k : j["keys"]) {
      Key key;
      if (k.is_array() && k.size() == 2) {  // [time, value]
        if (!k[0].is_number()) bad("key time must be a number");
        key.time = k[0].get<double>();
        key.value = k[1];
      } else if (k.is_object()) {
        if (k.contains("frame")) {
          if (!k["frame"].is_number()) bad("key frame must be a number");
          key.time = k["frame"].get<double>() / fps;
        } else if (k.contains("time")) {
          if (!k["time"].is_number()) bad("key time must be a number");
          key.time = k["time"].get<double>();
        } else {
          bad("a key needs \"time\" or \"frame\"");
        }
        if (!k.contains("value")) bad("a key needs a \"value\"");
        key.value = k["value"];
        key.hold = k.value("hold", false);
      } else {
        bad("a key must be [time, value] or an object");
      }
      if (!std::isfinite(key.time)) bad("key time is not finite");
      a.keys.push_back(std::move(key));
    }
    std::stable_sort(a.keys.begin(), a.keys.end(), [](const Key& x, const Key& y) { return x.time < y.time; });
    if (j.value("hold", false))
      for (Key& k : a.keys) k.hold = true;
  } else {
    a.constant = j;
  }
  return a;
}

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

int Scene::frameCount() const { return std::max(1, int(std::floor(duration * fps + 1e-6))); }

namespace {

LayerKind parseKind(const std::string& s) {
  static const std::map<std::string, LayerKind> kinds = {
      {"solid", LayerKind::Solid}, {"footage", LayerKind::Footage}, {"null", LayerKind::Null},
      {"shape", LayerKind::Shape}, {"text", LayerKind::Text},       {"light", LayerKind::Light},
      {"camera", LayerKind::Camera}, {"mesh", LayerKind::Mesh}};
  auto it = kinds.find(s);
  if (it == kinds.end()) bad("unknown layer type \"" + s + "\"");
  return it->second;
}

std::unique_ptr<PropNode> parseProp(const json& j, double fps, PropNode* parent) {
  if (!j.is_object()) bad("a property must be an object");
  auto n = std::make_unique<PropNode>();
  n->parent = parent;
  n->matchName = j.value("match", "");
  n->name = j.value("name", n->matchName);
  n->hidden = j.value("hidden", false);
  n->enabled = j.value("enabled", true);
  n->indexedGroup = j.value("indexed", false);
  if (j.contains("children")) {
    if (!j["children"].is_array()) bad("\"children\" must be an array");
    for (const json& c : j["children"]) n->children.push_back(parseProp(c, fps, n.get()));
  } else {
    n->value = Animated::parse(j.value("value", json()), fps);
    n->streamType = j.value("stream_type", -1);
    if (n->streamType < 0) {
      const json v = n->value.at(0);
      if (j.contains("vertices")) n->streamType = 11;
      else if (v.is_array()) n->streamType = v.size() >= 3 ? 2 : 4;
      else n->streamType = 5;
    }
    if (j.contains("vertices")) n->value.constant = j;  // a mask outline leaf carries its own vertices
  }
  return n;
}

Mask parseMask(const json& j) {
  Mask m;
  m.open = j.value("open", false);
  if (!j.contains("vertices") || !j["vertices"].is_array()) bad("a mask needs a \"vertices\" array");
  for (const json& v : j["vertices"]) {
    if (!v.is_array() || (v.size() != 2 && v.size() != 6)) bad("a mask vertex is [x, y] or [x, y, inX, inY, outX, outY]");
    Mask::Vertex mv{v[0].get<double>(), v[1].get<double>(), 0, 0, 0, 0};
    if (v.size() == 6) {
      mv.inX = v[2].get<double>(); mv.inY = v[3].get<double>();
      mv.outX = v[4].get<double>(); mv.outY = v[5].get<double>();
    }
    m.vertices.push_back(mv);
  }
  return m;
}

int lightTypeOf(const std::string& s) {
  if (s == "parallel") return 0;
  if (s == "spot") return 1;
  if (s == "point") return 2;
  if (s == "ambient") return 3;
  bad("unknown light type \"" + s + "\"");
}

}  // namespace

Scene Scene::parse(const json& j, const std::string& baseDir) {
  if (!j.is_object()) bad("the file must hold a JSON object");
  Scene s;
  s.baseDir = baseDir;
  if (j.contains("comp")) {
    const json& c = j["comp"];
    s.width = c.value("width", s.width);
    s.height = c.value("height", s.height);
    s.fps = c.value("fps", s.fps);
    s.duration = c.value("duration", s.duration);
    s.name = c.value("name", s.name);
  }
  if (s.width <= 0 || s.height <= 0 || s.width > 16384 || s.height > 16384) bad("comp size out of range");
  if (!(s.fps > 0) || !(s.duration > 0)) bad("comp frame rate and duration must be positive");
  const double fps = s.fps;
  unsigned nextId = 1;
  if (j.contains("layers")) {
    if (!j["layers"].is_array()) bad("\"layers\" must be an array");
    for (const json& lj : j["layers"]) {
      if (!lj.is_object()) bad("a layer must be an object");
      auto l = std::make_unique<Layer>();
      l->kind = parseKind(lj.value("type", "solid"));
      l->id = lj.value("id", 0u);
      l->name = lj.value("name", "Layer " + std::to_string(s.layers.size() + 1));
      l->width = lj.value("width", (l->kind == LayerKind::Solid) ? s.width : 0);
      l->height = lj.value("height", (l->kind == LayerKind::Solid) ? s.height : 0);
      if (l->kind == LayerKind::Null) { l->width = lj.value("width", 100); l->height = lj.value("height", 100); }
      if (lj.contains("color")) {
        const json& c = lj["color"];
        for (size_t i = 0; i < 4 && i < c.size(); ++i) l->colour[i] = c[i].get<double>();
      }
      if (lj.contains("source")) l->sourcePath = lj["source"].get<std::string>();
      l->parentId = lj.value("parent", 0u);
      l->threeD = lj.value("threeD", l->kind == LayerKind::Light || l->kind == LayerKind::Camera ||
                                         l->kind == LayerKind::Mesh);
      l->visible = lj.value("visible", true);
      l->inPoint = lj.value("in", 0.0);
      l->outPoint = lj.value("out", 1e30);
      const json t = lj.value("transform", json::object());
      l->anchor = Animated::parse(t.value("anchor", json()), fps);
      l->position = Animated::parse(t.value("position", json()), fps);
      l->scale = Animated::parse(t.value("scale", json()), fps);
      l->rotation = Animated::parse(t.value("rotation", json()), fps);
      l->rotationX = Animated::parse(t.value("rotationX", json()), fps);
      l->rotationY = Animated::parse(t.value("rotationY", json()), fps);
      l->orientation = Animated::parse(t.value("orientation", json()), fps);
      l->opacity = Animated::parse(t.value("opacity", json()), fps);
      if (lj.contains("light")) {
        const json& li = lj["light"];
        l->lightType = lightTypeOf(li.value("type", "point"));
        static const std::map<std::string, int> lightStreams = {
            {"intensity", 16}, {"color", 17}, {"cone_angle", 18}, {"cone_feather", 19},
            {"shadow_darkness", 20}, {"shadow_diffusion", 21}, {"casts_shadows", 28},
            {"falloff_type", 40}, {"falloff_start", 41}, {"falloff_distance", 42}};
        for (const auto& [key, number] : lightStreams)
          if (li.contains(key)) l->streams[number] = Animated::parse(li[key], fps);
      }
      if (lj.contains("camera") && lj["camera"].contains("zoom"))
        l->streams[11] = Animated::parse(lj["camera"]["zoom"], fps);
      if (lj.contains("extrusion_depth")) l->streams[53] = Animated::parse(lj["extrusion_depth"], fps);
      if (lj.contains("streams")) {
        for (const auto& [k, v] : lj["streams"].items()) l->streams[std::stoi(k)] = Animated::parse(v, fps);
      }
      if (lj.contains("masks"))
        for (const json& m : lj["masks"]) l->masks.push_back(parseMask(m));
      if (lj.contains("contents")) {
        json root = {{"match", "ADBE Root Vectors Group"}, {"children", lj["contents"]}};
        l->contents = parseProp(root, fps, nullptr);
      }
      if (lj.contains("properties")) {
        if (!lj["properties"].is_array()) bad("\"properties\" must be an array");
        for (const json& pj : lj["properties"]) l->properties.push_back(parseProp(pj, fps, nullptr));
      }
      if (lj.contains("effects")) {
        for (const json& ej : lj["effects"]) {
          EffectInstanceDesc e;
          e.matchName = ej.value("match", "");
          e.plugin = ej.value("plugin", e.matchName.empty());
          e.active = ej.value("active", true);
          if (ej.contains("controls")) {
            if (!ej["controls"].is_object()) bad("\"controls\" must be an object");
            for (const auto& [k, v] : ej["controls"].items()) e.controls[k] = Animated::parse(v, fps);
          }
          l->effects.push_back(std::move(e));
        }
      }
      s.layers.push_back(std::move(l));
    }
  }
  // Ids: keep the given ones, number the rest above them.
  for (const auto& l : s.layers) nextId = std::max(nextId, l->id + 1);
  for (const auto& l : s.layers)
    if (l->id == 0) l->id = nextId++;
  for (size_t i = 0; i < s.layers.size(); ++i)
    for (size_t k = i + 1; k < s.layers.size(); ++k)
      if (s.layers[i]->id == s.layers[k]->id) bad("two layers share the id " + std::to_string(s.layers[i]->id));
  for (const auto& l : s.layers) {
    if (l->parentId && !s.layerById(l->parentId)) bad("layer \"" + l->name + "\" has a missing parent");
    // A parent chain that loops would never end when transforms are composed.
    const Layer* p = l.get();
    for (size_t steps = 0; p && p->parentId; ++steps) {
      if (steps > s.layers.size()) bad("layer \"" + l->name + "\" is its own ancestor");
      p = s.layerById(p->parentId);
    }
  }
  s.effectLayerId = j.value("effect_layer", 0u);
  if (!s.effectLayerId) {
    for (const auto& l : s.layers)
      for (const auto& e : l->effects)
        if (e.plugin && !s.effectLayerId) s.effectLayerId = l->id;
  }
  if (s.effectLayerId && !s.layerById(s.effectLayerId)) bad("\"effect_layer\" names no layer");
  if (j.contains("script_answer")) s.scriptAnswer = j["script_answer"].get<std::string>();
  if (j.contains("dialog_answers"))
    for (const auto& [k, v] : j["dialog_answers"].items()) s.dialogAnswers[k] = v.get<std::string>();
  return s;
}

Scene Scene::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("scene: cannot open " + path);
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    throw std::runtime_error("scene: " + path + " is not valid JSON: " + e.what());
  }
  const size_t slash = path.find_last_of('/');
  try {
    return parse(j, slash == std::string::npos ? "." : path.substr(0, slash));
  } catch (const json::exception& e) {
    throw std::runtime_error("scene: " + path + ": " + e.what());
  }
}

}  // namespace vhost
