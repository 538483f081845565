// The composition the headless host plays: comp settings, layers with
// keyframed transforms, masks, lights and cameras, and the effect instances
// with their control values, read from a JSON scene file.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vhost {

// A value that may be keyframed: a constant or keys at times (seconds).
// Numbers and number arrays interpolate linearly between keys; hold keys
// (and non-numeric values) step.
struct Animated {
  struct Key {
    double time = 0.0;
    nlohmann::json value;
    bool hold = false;
  };
  nlohmann::json constant;
  std::vector<Key> keys;

  bool empty() const { return keys.empty() && constant.is_null(); }
  bool animated() const { return !keys.empty(); }
  nlohmann::json at(double seconds) const;
  double number(double seconds, double fallback) const;
  std::array<double, 3> vec3(double seconds, std::array<double, 3> fallback) const;

  // From JSON: a plain value, or {"keys": [{"time"|"frame": t, "value": v, "hold": b}, ...]}.
  static Animated parse(const nlohmann::json& j, double fps);
};

struct Mask {
  bool open = false;
  // Vertices in layer pixels with tangents relative to the vertex.
  struct Vertex { double x, y, inX, inY, outX, outY; };
  std::vector<Vertex> vertices;
};

// One node of a layer's property tree (shape contents, text, mesh options):
// a group with children or a leaf with a value.
struct PropNode {
  std::string matchName;
  std::string name;
  bool hidden = false;
  bool enabled = true;  // the eyeball of shape items, groups, fills
  bool indexedGroup = false;
  std::vector<std::unique_ptr<PropNode>> children;
  Animated value;   // leaves
  int streamType = 0;  // AEGP stream type of a leaf
  PropNode* parent = nullptr;
};

struct EffectInstanceDesc {
  std::string matchName;  // "" = the loaded plug-in
  bool plugin = true;
  bool active = true;
  // Control values by name, index ("#3" or "3") or control match name.
  std::map<std::string, Animated> controls;
};

enum class LayerKind { Solid, Footage, Null, Shape, Text, Light, Camera, Mesh };

struct Layer {
  unsigned id = 0;
  std::string name;
  LayerKind kind = LayerKind::Solid;
  int width = 0, height = 0;  // source size (0 = none)
  std::array<double, 4> colour{1, 1, 1, 1};  // solid colour, straight RGBA 0..1
  std::string sourcePath;
  std::vector<float> sourcePixels;  // footage, straight RGBA float, loaded on demand
  bool sourceLoaded = false;
  unsigned parentId = 0;
  bool threeD = false;
  bool visible = true;
  double inPoint = 0.0, outPoint = 1e30;
  // Transform streams.
  Animated anchor, position, scale, rotation, rotationX, rotationY, orientation, opacity;
  // Other layer streams by AEGP layer-stream number (lights, extrusion, ...).
  std::map<int, Animated> streams;
  int lightType = 2;  // AEGP light type for light layers
  std::vector<Mask> masks;
  std::unique_ptr<PropNode> contents;  // "ADBE Root Vectors Group" of a shape layer
  std::vector<std::unique_ptr<PropNode>> properties;  // other property groups (text, mesh options)
  std::vector<EffectInstanceDesc> effects;
};

struct Scene {
  int width = 640, height = 360;
  double fps = 24.0;
  double duration = 1.0;
  std::string name = "Comp 1";
  std::vector<std::unique_ptr<Layer>> layers;  // index 0 = top layer
  unsigned effectLayerId = 0;                  // the layer the plug-in is applied to
  std::optional<std::string> scriptAnswer;
  std::map<std::string, std::string> dialogAnswers;
  std::string baseDir;

  Layer* layerById(unsigned id) const;
  int layerIndex(const Layer* l) const;
  Layer* effectLayer() const { return layerById(effectLayerId); }
  int frameCount() const;

  // Throws std::runtime_error with a readable reason on bad input.
  static Scene load(const std::string& path);
  static Scene parse(const nlohmann::json& j, const std::string& baseDir);
};

}  // namespace vhost
