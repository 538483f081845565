// The composition the headless host plays: comp settings, layers with
// keyframed transforms, masks, lights and cameras, and the effect instances
// with their control values, read from a JSON scene file. Unknown keys are
// errors that name the key's path, so a typo never falls back to a default.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vhost {

class Footage;  // image_io.h

// A value that may be keyframed: a constant or keys at times (seconds).
// Numbers and number arrays interpolate linearly between keys, or along a
// cubic ease when the key is a bezier key; hold keys (and non-numeric
// values) step.
struct Animated {
  enum class Interp { Linear, Hold, Bezier };
  struct Key {
    double time = 0.0;
    nlohmann::json value;
    bool hold = false;
    Interp interp = Interp::Linear;  // from this key to the next
    // Bezier keys: influence of the outgoing and incoming handles, 0..1 of the span.
    double easeOut = 1.0 / 3.0, easeIn = 1.0 / 3.0;
  };
  nlohmann::json constant;
  std::vector<Key> keys;
  std::string expression;  // shown to the plug-in as the stream's expression, never evaluated

  bool empty() const { return keys.empty() && constant.is_null(); }
  bool animated() const { return !keys.empty(); }
  nlohmann::json at(double seconds) const;
  double number(double seconds, double fallback) const;
  std::array<double, 3> vec3(double seconds, std::array<double, 3> fallback) const;
  // Sets the value at a time: a constant stays a constant; a keyed value
  // gets (or replaces) the key at that time and keeps its other keys.
  void set(double seconds, const nlohmann::json& value);

  // From JSON: a plain value, or {"keys": [...], "hold": b, "expression": "..."}
  // where a key is [time, value] or {"time"|"frame": t, "value": v,
  // "hold": b, "ease": "bezier", "ease_in": 0..1, "ease_out": 0..1}.
  // path names the value in error messages.
  static Animated parse(const nlohmann::json& j, double fps, const std::string& path = "value");
};

struct Mask {
  bool open = false;
  bool inverted = false;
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
  std::string name;       // the instance's name in the effect stack ("" = the effect's name)
  bool plugin = true;
  bool active = true;
  std::string path;  // where the scene gives it ("layers[2].effects[0]"), for messages
  // Control values by name, index ("#3" or "3") or control match name.
  std::map<std::string, Animated> controls;
  // Sequence data as a saved project holds it ("hex:..." or {"file": name});
  // null: the instance is set up new.
  nlohmann::json sequenceData;
};

enum class LayerKind { Solid, Footage, Null, Shape, Text, Light, Camera, Mesh, Precomp };

// Readable geometry of a shape or text layer, in layer pixels.
struct Outline {
  std::vector<std::array<double, 2>> points;
  bool closed = true;
};

struct Layer {
  unsigned id = 0;
  std::string name;
  LayerKind kind = LayerKind::Solid;
  int width = 0, height = 0;  // source size (0 = none)
  std::array<double, 4> colour{1, 1, 1, 1};  // solid colour or shape/text fill, straight RGBA 0..1
  std::string sourcePath;
  std::shared_ptr<const Footage> footage;  // footage: its pixels as read, loaded on first use
  bool sourceLoaded = false;
  bool still = true;          // footage: a still image (false: moving footage)
  bool hasProxy = false, usingProxy = false;
  std::string precomp;        // precomp layers: the name of the comp in "precomps"
  unsigned parentId = 0;
  bool threeD = false;
  bool visible = true;
  double inPoint = 0.0, outPoint = 1e30;
  double startTime = 0.0;     // comp time of the layer's time 0
  // Transform streams.
  Animated anchor, position, scale, rotation, rotationX, rotationY, orientation, opacity;
  Animated pointOfInterest;   // cameras and lights; empty = none (the orientation alone aims it)
  // Other layer streams by AEGP layer-stream number (lights, extrusion, ...).
  std::map<int, Animated> streams;
  int lightType = 2;  // AEGP light type for light layers
  std::vector<Mask> masks;
  std::vector<Outline> outlines;  // shape paths, or the text box as one rectangle
  std::unique_ptr<PropNode> contents;  // "ADBE Root Vectors Group" of a shape layer
  std::vector<std::unique_ptr<PropNode>> properties;  // other property groups (text, mesh options)
  std::vector<EffectInstanceDesc> effects;
};

// Colour management of the comp as the colour-settings suite reports it.
struct ColourSettings {
  bool ocio = false;
  std::string workingSpace, display, view;
  std::string iccDescription;  // "" = not colour managed through a profile
  bool linear = false;
  double gamma = 2.2;
};

// A GPU the host reports to the plug-in.
struct GpuDevice {
  std::string framework = "cuda";  // "cuda", "opencl", "metal", "directx", "none"
  bool compatible = true;
  int ordinal = 0;
};

// Largest scene file the host reads: far past any comp's (a comp of a
// thousand layers with a keyframe on every frame of a minute is a few MB),
// and with its values and layers bounded (json_depth.h) its memory is too.
inline constexpr uint64_t kSceneMaxBytes = uint64_t(64) << 20;

struct Scene {
  int width = 640, height = 360;
  double fps = 24.0;
  // The comp's time base: a frame lasts frameDuration / timeScale seconds.
  uint32_t timeScale = 2400;
  int32_t frameDuration = 100;
  double duration = 1.0;
  double workStart = 0.0, workDuration = -1.0;  // seconds; duration < 0 = the whole comp
  std::string name = "Comp 1";
  std::vector<std::unique_ptr<Layer>> layers;  // index 0 = top layer
  std::map<std::string, std::shared_ptr<Scene>> precomps;
  unsigned effectLayerId = 0;                  // the layer the plug-in is applied to
  std::optional<std::string> scriptAnswer;
  std::optional<bool> scriptingAvailable;
  std::map<std::string, std::string> dialogAnswers;
  ColourSettings colour;
  std::vector<GpuDevice> gpus;
  std::string baseDir;

  Layer* layerById(unsigned id) const;
  int layerIndex(const Layer* l) const;
  Layer* effectLayer() const { return layerById(effectLayerId); }
  int frameCount() const;
  double workAreaDuration() const { return workDuration < 0 ? duration - workStart : workDuration; }

  // Throws std::runtime_error with a readable reason on bad input: a file
  // that is not a regular one (a pipe is never waited on) or is larger than
  // kSceneMaxBytes is refused before it is read.
  static Scene load(const std::string& path);
  // The comp a JSON text describes, `name` being what the reasons call the
  // text ("scene: NAME: ...", shown as it is given). Refuses a text nested
  // deeper, or holding more values or layers, than the host reads
  // (json_depth.h) before any of it is taken apart; memory running out is
  // said as such. Every text of the scene a reason shows is escaped.
  static Scene fromText(const std::string& text, const std::string& name, const std::string& baseDir);
  static Scene parse(const nlohmann::json& j, const std::string& baseDir);

 private:
  static Scene parsePrecomp(const nlohmann::json& j, const std::string& name, const std::string& baseDir);
};

}  // namespace vhost
