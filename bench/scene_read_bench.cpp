// Cost of reading a scene as it grows: a stream of n keyframes written as
// {"time", "value"} objects, n layers, and n layers each parented to the one
// above, each at n and at 10 n. Timed twice: the reader alone (the text
// parsed, its depth bounded, the comp taken apart) and the whole program's
// --about on the scene (read, checked, the plug-in loaded and set up), the
// latter also net of an --about on the smallest scene. A reader linear in
// the scene takes about ten times as long at 10 n.
//
//   scene_read_bench [n]   (default 20000)
#include "bench_help.h"

#include "scene.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

namespace {

using nlohmann::json;

// The layer the plug-in is applied to, first of every scene.
json effectLayer() { return {{"id", 1}, {"name", "Effect"}, {"effects", json::array({json::object()})}}; }

json withKeys(size_t n) {
  json keys = json::array();
  for (size_t i = 0; i < n; ++i) keys.push_back({{"time", double(i) / 24.0}, {"value", double(i % 360) + 0.25}});
  json layer = effectLayer();
  layer["transform"]["rotation"] = {{"keys", keys}};
  return {{"comp", {{"duration", double(n) / 24.0 + 1.0}}}, {"layers", json::array({layer})}};
}

// n more layers; each parented to the one above it when `chained`.
json withLayers(size_t n, bool chained) {
  json layers = json::array({effectLayer()});
  for (size_t i = 0; i < n; ++i) {
    json l = {{"id", i + 2}, {"name", "Solid " + std::to_string(i)}, {"type", "null"}};
    if (chained) l["parent"] = i + 1;
    layers.push_back(l);
  }
  return {{"layers", layers}};
}

template <class F>
double bestSeconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double readerSeconds(const std::string& text) {
  return bestSeconds(3, [&] { vhost::Scene::fromText(text, "bench", "."); });
}

double programSeconds(const std::string& path) {
  const std::string command = std::string("'") + VORTAN_HOST_EXE + "' -q --no-progress -p '" + VORTAN_PLUGIN +
                              "' --about -s '" + path + "' >/dev/null 2>&1";
  return bestSeconds(3, [&] {
    if (std::system(command.c_str()) != 0) std::printf("  (--about on %s failed)\n", path.c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv,
                  "scene_read_bench [n]: reads scenes of n and 10 n keyframes ({\"time\", \"value\"} objects), "
                  "layers and parented layers (default n 20000), by the scene reader and by the host's --about, "
                  "and prints each time with the ratio of 10 n to n.");
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 20000;
  char pattern[] = "/tmp/vortan_scenebench_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const auto write = [&](const std::string& name, const json& j) {
    const std::string path = std::string(dir) + "/" + name + ".json";
    std::ofstream(path) << j.dump();
    return path;
  };
  const double base = programSeconds(write("base", withLayers(0, false)));
  std::printf("--about on the smallest scene: %.3f s\n", base);
  struct Shape {
    const char* name;
    std::function<json(size_t)> make;
  };
  const Shape shapes[] = {{"keyframes", withKeys},
                          {"layers", [](size_t k) { return withLayers(k, false); }},
                          {"parented layers", [](size_t k) { return withLayers(k, true); }}};
  for (const Shape& shape : shapes) {
    double reader[2], program[2];
    size_t bytes = 0;
    for (int s = 0; s < 2; ++s) {
      const json j = shape.make(s ? 10 * n : n);
      const std::string text = j.dump();
      bytes = text.size();
      reader[s] = readerSeconds(text);
      program[s] = programSeconds(write("scene", j));
    }
    std::printf("%zu and %zu %s (%.1f MB): reader %.3f s, %.3f s (x%.1f); --about %.3f s, %.3f s (x%.1f, x%.1f net)\n",
                n, 10 * n, shape.name, double(bytes) / 1e6, reader[0], reader[1], reader[1] / reader[0], program[0],
                program[1], program[1] / program[0], (program[1] - base) / std::max(1e-6, program[0] - base));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
