// JSON texts from outside the host (a scene file, a --set or --change value)
// read with a bound on how deeply their arrays and objects nest. The parser
// itself keeps its own stack, but everything after it (copying a value into
// the scene, printing it in a refusal, reading a layer's property tree) walks
// a value by recursion: a value nested tens of thousands of levels deep would
// run the host out of stack. Read by scene.cpp and the control values; no
// comp value or control value comes near the bound.
#pragma once

#include <nlohmann/json.hpp>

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

// Parses text as JSON, in time linear in its length whatever its shape.
// Throws nlohmann::json::parse_error on a syntax fault, as json::parse does,
// and JsonTooDeep when an array or object opens deeper than kJsonMaxDepth:
// the depth is counted over the whole text first, so nothing of a refused
// text is built. Of a fault and a level too deep, the first in the text is
// the one thrown.
nlohmann::json parseBoundedJson(const std::string& text);

// Why a control's value text (a --set or --change value) nested too deep is
// refused, led by `where`.
std::string valueTooDeep(const std::string& where, const JsonTooDeep& e);

}  // namespace vhost
