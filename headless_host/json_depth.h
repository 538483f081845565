// JSON texts from outside the host (a scene file, a --set or --change value)
// read with a bound on how deeply their arrays and objects nest and on how
// much they hold. The parser itself keeps its own stack, but everything after
// it (copying a value into the scene, printing it in a refusal, reading a
// layer's property tree) walks a value by recursion: a value nested tens of
// thousands of levels deep would run the host out of stack. And every value
// becomes a node of the parsed tree and of the comp taken from it (a null
// layer of 50 bytes became a record of over a kilobyte): the count of values
// and of a scene's layers is what bounds its memory. Both are counted before
// anything is built. Read by scene.cpp and the control values; no comp value
// or control value comes near the bounds.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vhost {

// Deepest nesting of arrays and objects a text may have: the comp itself, a
// layer's property groups and a keyframed ramp inside it take far fewer.
inline constexpr int kJsonMaxDepth = 64;

// A text whose arrays and objects nest deeper than kJsonMaxDepth. `where` is
// the path of the first array or object past the bound ("layers[0].
// transform.position[0][0]..."), shortened to its first twelve levels.
struct JsonTooDeep : std::runtime_error {
  JsonTooDeep(const std::string& where, const std::string& what) : std::runtime_error(what), where(where) {}
  std::string where;
};

// Most values a text may hold (every number, text, true, false, null, array
// and object counts one): about 100 MB once parsed and taken apart. A comp
// with a keyframe on every frame of ten minutes holds under 100,000.
inline constexpr size_t kJsonMaxValues = 1000000;

// Most layers a scene may hold, its own and its precomps' together (the
// elements of the arrays "layers" of the text and of each entry of its
// "precomps"). A comp of a thousand layers is rare.
inline constexpr size_t kSceneMaxLayers = 10000;

// A text holding more values (or more scene layers) than it may.
struct JsonTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a text is read as: a scene counts its layers, any other text does not.
enum class JsonText { Value, Scene };

// Parses text as JSON, in time linear in its length whatever its shape.
// Throws nlohmann::json::parse_error on a syntax fault, as json::parse does,
// JsonTooDeep when an array or object opens deeper than kJsonMaxDepth, and
// JsonTooLarge at the value past kJsonMaxValues or, in a scene, the layer
// past kSceneMaxLayers: the text is counted whole first, so nothing of a
// refused text is built. Of a fault and a bound passed, the first in the
// text is the one thrown.
nlohmann::json parseBoundedJson(const std::string& text, JsonText kind = JsonText::Value);

// Why a control's value text (a --set or --change value) nested too deep is
// refused, led by `where`.
std::string valueTooDeep(const std::string& where, const JsonTooDeep& e);

}  // namespace vhost
