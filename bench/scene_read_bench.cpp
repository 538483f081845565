// Cost of reading a scene as it grows: a stream of n keyframes written as
// {"time", "value"} objects, n layers, and n layers each parented to the one
// above, each at n and at 10 n. Timed twice: the reader alone (the text
// parsed, its depth bounded, the comp taken apart) and the whole program's
// --about on the scene (read, checked, the plug-in loaded and set up), the
// latter also net of an --about on the smallest scene. A reader linear in
// the scene takes about ten times as long at 10 n (10 n layers is at most the
// bound a scene may hold). Then the program's peak memory on the scenes that
// take the most within the bounds (the bound's null layers, a million values
// as empty property groups, a 60 MB text) and on one past them (100,000
// layers, refused before it is parsed).
//
//   scene_read_bench [n]   (default 1000)
#include "bench_help.h"

#include "json_depth.h"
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

#include <sys/resource.h>
#include <sys/wait.h>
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

// n more layers (n + 1 in all); each parented to the one above it when
// `chained`.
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

// The program's peak resident memory (MB) on an --about of the scene, and
// whether it read the scene.
std::pair<double, bool> programPeak(const std::string& path) {
  std::fflush(stdout);  // else the child's copy of the buffer is written too
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(VORTAN_HOST_EXE, VORTAN_HOST_EXE, "-q", "--no-progress", "-p", VORTAN_PLUGIN, "--about", "-s", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {0.0, false};
  return {double(usage.ru_maxrss) / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// A scene file written as it goes, so this program stays small while the
// program measured runs (a child counts its parent's pages as its own until
// it execs): the effect layer, then `count` copies of `item` in the array
// `key` of a layer (or the scene's own layers when key is "layers"), and a
// comp name of `nameBytes` characters.
std::string streamed(const std::string& path, const char* key, size_t count, const std::string& item,
                     size_t nameBytes = 1) {
  std::ofstream out(path);
  out << R"({"comp": {"name": ")" << std::string(nameBytes % 4096, 'x');
  for (size_t i = 0; i < nameBytes / 4096; ++i) out << std::string(4096, 'x');
  out << R"("}, "layers": [{"id": 1, "name": "Effect", "effects": [{}]})";
  const bool ownLayers = std::string(key) == "layers";
  if (!ownLayers) out << ", {\"type\": \"null\", \"" << key << "\": [";
  for (size_t i = 0; i < count; ++i) out << (i || ownLayers ? "," : "") << item;
  out << (ownLayers ? "]}" : "]}]}");
  return path;
}

// Scenes at the reader's bounds, and one past them.
void reportPeaks(const std::string& dir) {
  struct Peak {
    const char* name;
    const char* key;
    size_t count;
    const char* item;
    size_t nameBytes;
  };
  const Peak peaks[] = {
      {"the bound's null layers", "layers", vhost::kSceneMaxLayers - 1, R"({"type": "null"})", 1},
      {"a million values (empty property groups)", "properties", vhost::kJsonMaxValues - 16, "{}", 1},
      {"a 60 MB text", "layers", 0, "", size_t(60) << 20},
      {"100,000 null layers (refused)", "layers", 100000, R"({"type": "null"})", 1},
  };
  for (const Peak& p : peaks) {
    const std::string path = streamed(dir + "/peak.json", p.key, p.count, p.item, p.nameBytes);
    const auto [peak, read] = programPeak(path);
    std::printf("%s (%.1f MB): --about peak %.0f MB%s\n", p.name, double(std::filesystem::file_size(path)) / 1e6, peak,
                read ? "" : ", refused");
  }
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv,
                  "scene_read_bench [n]: reads scenes of n and 10 n keyframes ({\"time\", \"value\"} objects), "
                  "layers and parented layers (default n 1000), by the scene reader and by the host's --about, "
                  "and prints each time with the ratio of 10 n to n; then the host's peak memory on the scenes at "
                  "the reader's bounds and past them.");
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
  char pattern[] = "/tmp/vortan_scenebench_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  reportPeaks(dir);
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
                          {"layers", [](size_t k) { return withLayers(k - 1, false); }},
                          {"parented layers", [](size_t k) { return withLayers(k - 1, true); }}};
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
