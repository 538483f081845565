#include "json_depth.h"

#include <vector>

namespace vhost {

namespace {

using nlohmann::json;

// Levels of a refused text's path that its message names; deeper ones are
// left as "...".
constexpr size_t kPathLevelsShown = 12;

// One open array or object of the text being read: the key last read in an
// object, the index of the next element in an array.
struct OpenLevel {
  bool array = false;
  size_t index = 0;
  std::string key;
};

// The path of the open levels at a refusal: always deeper than the levels
// named, so the rest is "...".
std::string pathOf(const std::vector<OpenLevel>& open) {
  static_assert(size_t(kJsonMaxDepth) > kPathLevelsShown, "a refused path is always cut short");
  std::string path;
  for (size_t i = 0; i < kPathLevelsShown; ++i)
    path += open[i].array ? "[" + std::to_string(open[i].index) + "]" : (path.empty() ? "" : ".") + open[i].key;
  return path + "...";
}

// An element of an array is done: the next one takes the next index.
void elementDone(std::vector<OpenLevel>& open) {
  if (!open.empty() && open.back().array) ++open.back().index;
}

}  // namespace

json parseBoundedJson(const std::string& text) {
  std::vector<OpenLevel> open;
  const json::parser_callback_t bound = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (open.size() >= size_t(kJsonMaxDepth)) {
          const std::string where = pathOf(open);
          throw JsonTooDeep(where, "arrays and objects nested more than " + std::to_string(kJsonMaxDepth) +
                                       " levels deep (at " + where + ")");
        }
        open.push_back(OpenLevel{event == json::parse_event_t::array_start, 0, {}});
        break;
      case json::parse_event_t::key:
        open.back().key = parsed.get<std::string>();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        open.pop_back();
        elementDone(open);
        break;
      case json::parse_event_t::value:
        elementDone(open);
        break;
    }
    return true;
  };
  return json::parse(text, bound);
}

std::string valueTooDeep(const std::string& where, const JsonTooDeep& e) {
  return where + ": the value has " + e.what() + "; no control takes a value nested so deep";
}

}  // namespace vhost
