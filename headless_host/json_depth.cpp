#include "json_depth.h"

#include "nmb_os/printable.h"

#include <vector>

namespace vhost {

namespace {

using nlohmann::json;

// Levels of a refused text's path that its message names; deeper ones are
// left as "...".
constexpr size_t kPathLevelsShown = 12;

// One open array or object of the text being read: the key last read in an
// object, the index of the next element in an array; whether the array is a
// scene's list of layers.
struct OpenLevel {
  bool array = false;
  size_t index = 0;
  std::string key;
  bool layers = false;
};

// The path of the open levels at a refusal: always deeper than the levels
// named, so the rest is "...". Its keys are the text's own, shown escaped.
std::string pathOf(const std::vector<OpenLevel>& open) {
  static_assert(size_t(kJsonMaxDepth) > kPathLevelsShown, "a refused path is always cut short");
  std::string path;
  for (size_t i = 0; i < kPathLevelsShown; ++i)
    path += open[i].array ? "[" + std::to_string(open[i].index) + "]"
                          : (path.empty() ? "" : ".") + nmbos::printableName(open[i].key);
  return path + "...";
}

// Reads a text's events and keeps only where it is: the open levels with
// their keys and indices, and how many values and layers it passed. Nothing
// is built, so a text is read in one linear pass whatever its shape (the
// parser's callback form rescans the enclosing array at the end of every
// object, which makes an array of objects cost its square). A syntax fault
// is thrown as the parser throws it.
class DepthCount {
 public:
  explicit DepthCount(JsonText kind) : scene_(kind == JsonText::Scene) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool string(json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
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
  bool scalar() {
    count();
    return elementDone();
  }
  bool open(bool array) {
    count();
    if (open_.size() >= size_t(kJsonMaxDepth)) {
      const std::string where = pathOf(open_);
      throw JsonTooDeep(where, "arrays and objects nested more than " + std::to_string(kJsonMaxDepth) +
                                   " levels deep (at " + where + ")");
    }
    open_.push_back(OpenLevel{array, 0, {}, array && opensLayers()});
    return true;
  }
  // A value begins: one more of the text's, and one more layer when it is
  // an element of a scene's layers.
  void count() {
    if (++values_ > kJsonMaxValues)
      throw JsonTooLarge("more than " + std::to_string(kJsonMaxValues) +
                         " values (every number, text, true, false, null, array and object counts one)");
    if (!open_.empty() && open_.back().layers && ++layers_ > kSceneMaxLayers)
      throw JsonTooLarge("more than " + std::to_string(kSceneMaxLayers) +
                         " layers (its precomps' counted with its own)");
  }
  // Whether an array opening here is a scene's layers: "layers" of the
  // scene's object, or of an entry of its "precomps".
  bool opensLayers() const {
    if (!scene_ || open_.empty() || open_[0].array) return false;
    if (open_.size() == 1) return open_[0].key == "layers";
    return open_.size() == 3 && open_[0].key == "precomps" && !open_[1].array && !open_[2].array &&
           open_[2].key == "layers";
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

  const bool scene_;
  size_t values_ = 0, layers_ = 0;
  std::vector<OpenLevel> open_;
};

}  // namespace

json parseBoundedJson(const std::string& text, JsonText kind) {
  DepthCount count(kind);
  json::sax_parse(text, &count);
  return json::parse(text);
}

std::string valueTooDeep(const std::string& where, const JsonTooDeep& e) {
  return where + ": the value has " + e.what() + "; no control takes a value nested so deep";
}

}  // namespace vhost
