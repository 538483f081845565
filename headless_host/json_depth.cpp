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

// Reads a text's events and keeps only where it is: the open levels with
// their keys and indices. Nothing is built, so a text is read in one linear
// pass whatever its shape (the parser's callback form rescans the enclosing
// array at the end of every object, which makes an array of objects cost its
// square). A syntax fault is thrown as the parser throws it.
class DepthCount {
 public:
  bool null() { return elementDone(); }
  bool boolean(bool) { return elementDone(); }
  bool number_integer(json::number_integer_t) { return elementDone(); }
  bool number_unsigned(json::number_unsigned_t) { return elementDone(); }
  bool number_float(json::number_float_t, const json::string_t&) { return elementDone(); }
  bool string(json::string_t&) { return elementDone(); }
  bool binary(json::binary_t&) { return elementDone(); }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool key(json::string_t& key) {
    open_.back().key = key;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  bool open(bool array) {
    if (open_.size() >= size_t(kJsonMaxDepth)) {
      const std::string where = pathOf(open_);
      throw JsonTooDeep(where, "arrays and objects nested more than " + std::to_string(kJsonMaxDepth) +
                                   " levels deep (at " + where + ")");
    }
    open_.push_back(OpenLevel{array, 0, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return elementDone();
  }
  // An element of an array is done: the next one takes the next index.
  bool elementDone() {
    if (!open_.empty() && open_.back().array) ++open_.back().index;
    return true;
  }

  std::vector<OpenLevel> open_;
};

}  // namespace

json parseBoundedJson(const std::string& text) {
  DepthCount count;
  json::sax_parse(text, &count);
  return json::parse(text);
}

std::string valueTooDeep(const std::string& where, const JsonTooDeep& e) {
  return where + ": the value has " + e.what() + "; no control takes a value nested so deep";
}

}  // namespace vhost
