// Playback of a volume sequence through the render effect in the headless
// host, smart pre-render and smart render as the host runs them: frames of
// a 2,000-tile sphere sequence at 960 x 540, ms per frame by stage (from the
// FRAMETIME lines, with pre-render timed around its command) on a first
// pass, on a second pass over the same frames (loaded frames are reused),
// and with one Combine source (the same sequence five frames later).
//
//   playback_bench [frames]   (default 48)
#include "fog_sphere_sequence.h"
#include "bench_help.h"

#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_pre_render.h"
#include "render_effect/frame/render_sequence_data.h"
#include "render_effect/frame/render_smart_render.h"

#include <host.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A global, because the handler's fixed signature leaves no room for a timer argument. main sets
// it to 0 before each pass.
double g_preRenderMs = 0.0;

// Stands in for the real pre-render handler and hands its error back unchanged. The time is added
// whether or not the call succeeded.
PF_Err timedPreRender(PF_InData* in, PF_OutData* out, PF_PreRenderExtra* extra) {
  const auto t0 = std::chrono::steady_clock::now();
  const PF_Err err = renderEffectSmartPreRender(in, out, extra);
  g_preRenderMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return err;
}

// Mean ms of each stage over the FRAMETIME lines after `first`.
void printStages(const char* pass, const std::string& logPath, size_t first, int frames, double wallMs) {
  std::ifstream f(logPath);
  std::string line;
  size_t n = 0;
  std::map<std::string, double> sums;
  std::vector<std::string> order;
  int lines = 0;
  while (std::getline(f, line)) {
    if (n++ < first) continue;
    const size_t at = line.find("FRAMETIME VortanRender");
    if (at == std::string::npos) continue;
    ++lines;
    // The stages stand between the first two bars after the marker. If the second bar is absent,
    // substr cuts the length down to what is left of the line.
    const size_t open = line.find('|', at), close = line.find('|', open + 1);
    const std::string stages = line.substr(open + 1, close - open - 1);
    // Each name follows a space and ends at the next '='. In " load=3.2 draw=1.5 " the first space
    // is at 0 and '=' at 5, which gives "load", and atof stops at the next space with 3.2. The
    // trailing space has no '=' after it and ends the loop.
    for (size_t p = 0; (p = stages.find(' ', p)) != std::string::npos; ++p) {
      const size_t eq = stages.find('=', p);
      if (eq == std::string::npos) break;
      const std::string name = stages.substr(p + 1, eq - p - 1);
      // The map sorts by name, so this list keeps the stages in the order in which they first
      // appear in the log.
      if (!sums.count(name)) order.push_back(name);
      sums[name] += std::atof(stages.c_str() + eq + 1);
    }
  }
  std::printf("%-22s %3d frames  %8.1f ms/frame wall | prerender=%.1f", pass, frames, wallMs / frames,
              g_preRenderMs / frames);
  // Stage means divide by the FRAMETIME lines found, while wall and pre-render time divide by the
  // frames played. A frame that logs no line therefore does not pull the stage means down.
  for (const std::string& s : order) std::printf(" %s=%.1f", s.c_str(), lines ? sums[s] / lines : 0.0);
  std::printf("\n");
}

// A log that does not exist yet gives 0, because getline fails at once on an unopened stream.
size_t lineCount(const std::string& path) {
  std::ifstream f(path);
  size_t n = 0;
  for (std::string l; std::getline(f, l);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "playback_bench [frames]: plays a 2,000-tile sphere sequence at 960 x 540 through VortanRender in the headless host, ms per frame by stage (default 48 frames).");
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 48;
  char tmpl[] = "/tmp/vortan_playback_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Set before the host is created. logPath below is built on the same directory, so the two have
  // to change together.
  setenv("APPDATA", dir.c_str(), 1);
  setenv("NIMBRA_LOG", "1", 1);
  const std::string logPath = dir + "/Vortan/nb_debug.txt";

  fogtest::SphereSequence seq;
  // The Combine source in the last pass reads five frames ahead, so the sequence needs five extra
  // files: with 48 frames, frame 47 asks for 52, the last of 53.
  seq.frames = frames + 5;
  seq.radius = 230;  // about 2,000 tiles
  seq.startX = 256;
  seq.centreYZ = 256;
  seq.stepX = 2;
  seq.lattice = 6;
  seq.metaResolution = 512;
  const std::string first = fogtest::writeSphereSequence(dir, seq);
  if (first.empty()) {
    std::fprintf(stderr, "could not write the sequence\n");
    return 1;
  }
  const std::string scenePath = dir + "/scene.json";
  // The stream is a temporary that closes at the end of this statement, so the scene file is
  // complete before Scene::load reads it.
  std::ofstream(scenePath) << R"({"comp": {"width": 960, "height": 540, "fps": 24, "duration": 10},
    "layers": [{"id": 3, "name": "Volume", "type": "solid", "color": [0, 0, 0, 1], "effects": [{}]}]})";

  // The timing wrapper goes in before the host starts, so every pre-render of the passes goes
  // through it.
  renderEffectHandlers().smartPreRender = timedPreRender;
  renderEffectHandlers().smartRender = renderEffectSmartRender;
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_RENDER_PLUGIN;
  opt.quiet = true;
  opt.entryPoint = renderEffectMain;
  opt.bitDepth = 16;
  vhost::HostSession host(vhost::Scene::load(scenePath), opt);
  host.start();
  // sequenceData is a handle, a pointer to the pointer to the data, so it takes one dereference to
  // reach the struct. It is read after start() and filled in directly, in place of a user's choice
  // of file.
  auto* data = *reinterpret_cast<RenderSequenceData**>(host.instances()[0]->sequenceData);
  writeStoredPath(data->path, first);
  data->isSequence = 1;
  data->firstFrame = 0;

  const char* passes[3] = {"first pass", "second pass", "one Combine source"};
  for (int p = 0; p < 3; ++p) {
    if (p == 2) {
      // The map is shared state under this mutex. The guard ends with the block, before any frame
      // is rendered, so rendering can take the mutex itself.
      std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
      // Only layers already in the map get the source; no entry is created here.
      for (auto& [id, info] : g_layerSourceInfo) {
        CombineSource later;
        later.path = first;
        later.isSequence = 1;
        later.frameOffset = 5;
        info.combineSources.push_back(later);
      }
    }
    g_preRenderMs = 0.0;
    // Taken just before the pass, so that printStages averages only the lines this pass adds.
    const size_t log0 = lineCount(logPath);
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
      vhost::ImageRGBA img;
      const vhost::CommandResult r = host.renderFrame(f, img);
      // An error is reported and the pass goes on, so the frame count that the means divide by
      // stays the same.
      if (r.err) std::fprintf(stderr, "frame %d: error %d\n", f, int(r.err));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printStages(passes[p], logPath, log0, frames, ms);
  }
  // The host finishes before the directory with the sequence, scene and log is removed.
  host.finish();
  std::filesystem::remove_all(dir);
  return 0;
}
