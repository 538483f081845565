// End-to-end run of the built-in scenes: a smoke plume from a sphere emitter
// and a fire from a wide, low burner box, stepped frame by frame through the
// per-frame driver and rendered through the renderer with a camera and a key
// light. Writes an 8-bit PNG per frame, a contact sheet and a JSON summary
// per scene into the output folder, prints a line per frame (active tiles,
// substeps, ms per stage, device memory in use) and the figures of the run:
// seconds per frame split into simulation and render stages, voxel updates
// per second of the step, and the share of time in launch overhead.
//
//   vortan_e2e [--scene plume|fire|both] [--frames N] [--resolution R]
//              [--quality fast|standard|final|preview] [--output DIR]
//              [--width W] [--height H] [--emit-frames N] [--kernels]
#include "nmb_cuda.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/e2e/launch_profile.h"
#include "core/sim_solver.h"
#include "demo_scenes/demo_scene.h"
#include "image_io.h"
#include "nmb/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Kernel name fragments and the stage they belong to, first match wins.
struct StageRule {
  // Matching is by case-sensitive substring. Most fragments drop the first letter, so that
  // "ressure" finds both "Pressure" and "pressure".
  const char* fragment;
  const char* stage;
};
// Order matters, because one fragment can sit inside another: "andLimit" contains "mit", so its
// transport rule has to stay above the emission rule. A broad fragment such as "ile" comes late
// for the same reason: a kernel named advectTiles matches "dvect" first and counts as transport.
constexpr StageRule kSimStages[] = {
    {"mg", "pressure"},          {"ressure", "pressure"},      {"ivergence", "pressure"},
    {"rojection", "pressure"},   {"Smooth", "pressure"},       {"estrict", "pressure"},
    {"rolong", "pressure"},      {"zeroL0", "pressure"},       {"L2Mask", "pressure"},
    {"dense", "pressure"},       {"dvect", "transport"},       {"acCormack", "transport"},
    {"ransport", "transport"},   {"andLimit", "transport"},    {"ontinuity", "transport"},
    {"ositivity", "transport"},  {"Rescale", "transport"},     {"lowBinom", "transport"},
    {"tapNeutral", "transport"}, {"Delta", "transport"},       {"orticity", "forces"},
    {"orce", "forces"},          {"uoyancy", "forces"},        {"url", "forces"},
    {"BlurMag", "forces"},       {"xpansion", "combustion"},   {"urn", "combustion"},
    {"ombust", "combustion"},    {"mit", "emission"},          {"issipat", "dissipation"},
    {"ealth", "health"},         {"zeroPage", "health"},       {"ile", "tiles"},
    {"ctive", "tiles"},          {"ilate", "tiles"},           {"alo", "halo"},
    {"aabb", "tiles"},           {"FaceNbr", "tiles"},         {"FreeList", "tiles"},
    {"AllocFloor", "tiles"},     {"HighWater", "tiles"},       {"ctivate", "tiles"},
    {"Slots", "tiles"},
};
// A kernel named shadowMarch would count as shadow, since "hadow" is tried before "arch".
constexpr StageRule kRenderStages[] = {
    {"hadow", "shadow"},   {"catter", "scatter"},  {"ire", "fire"},       {"arch", "march"},
    {"omposite", "march"}, {"mooth", "smoothing"}, {"able", "tables"},    {"ash", "tables"},
};

// N is deduced from the array, so a rule can be added to either table without changing a count.
// The returned pointer is to a string literal and stays valid for the whole run.
template <size_t N>
const char* stageOf(const std::string& kernel, const StageRule (&rules)[N]) {
  for (const StageRule& r : rules)
    if (kernel.find(r.fragment) != std::string::npos) return r.stage;
  // Kernels that no rule matches are still counted, under their own heading, so the stages add up
  // to all the kernel time.
  return "other";
}

// Kernel time by stage between two profile snapshots.
template <size_t N>
std::map<std::string, double> stageMs(const std::map<std::string, KernelTotals>& before,
                                      const std::map<std::string, KernelTotals>& after, const StageRule (&rules)[N]) {
  std::map<std::string, double> out;
  for (const auto& [name, t] : after) {
    // A kernel missing from the earlier snapshot first ran in between, so its whole time counts.
    // One that stood at 12 ms and now stands at 15 ms adds 3 ms.
    const auto it = before.find(name);
    const double ms = t.ms - (it == before.end() ? 0.0 : it->second.ms);
    // Kernels that gained no time are skipped, so a stage that did not run is absent from the map
    // and not listed as zero.
    if (ms > 0.0) out[stageOf(name, rules)] += ms;
  }
  return out;
}

// The later snapshot goes first, since the totals only grow: t2 less t0 is what ran between them.
KernelTotals minus(const KernelTotals& a, const KernelTotals& b) {
  return {a.launches - b.launches, a.threads - b.threads, a.ms - b.ms};
}

// One frame's measurements, filled by runScene, which prints part of them and keeps the whole for
// the JSON summary.
struct FrameFigures {
  int32_t frame = 0;
  bool stepped = false;
  bool rendered = false;
  int32_t activeTiles = 0;
  int32_t substeps = 0;
  float measuredMaxSpeed = 0.0f;  // the solver's speed statistics of the frame
  int32_t fastCells = 0;
  double simMs = 0.0;
  double renderMs = 0.0;
  std::map<std::string, double> simStages;
  std::map<std::string, double> renderStages;
  // An estimate for the step and the render together, worked out from the launch and thread counts
  // and the measured cost of an empty launch.
  double launchOverheadMs = 0.0;
  uint64_t launches = 0;
  uint64_t deviceBytes = 0;
  double meanAlpha = 0.0;      // of the render
  double meanLuminance = 0.0;  // of its premultiplied colour
  FieldMoments moments;
};

// The bar goes to stderr and only to a terminal, so redirected output holds just the frame lines.
void printProgress(bool tty, int32_t done, int32_t total, const char* scene) {
  if (!tty) return;
  constexpr int kWidth = 30;
  // Integer division rounds down: 10 of 48 frames fill 300 / 48 = 6 of the 30 cells. A total of
  // zero shows a full bar instead of dividing by zero.
  const int filled = total > 0 ? done * kWidth / total : kWidth;
  std::fprintf(stderr, "\r  %-5s [%s%s] %d/%d", scene, std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), done, total);
  // The last call blanks the bar. The 54 columns cover its fixed 41 and a counter as wide as
  // 100000/100000.
  if (done == total) std::fprintf(stderr, "\r%*s\r", kWidth + 24, "");
  std::fflush(stderr);
}

// Stages come out in alphabetical order, the order of the map, each with a leading space and
// rounded to whole milliseconds.
std::string stagesText(const std::map<std::string, double>& stages) {
  std::string s;
  char buf[64];
  for (const auto& [name, ms] : stages) {
    std::snprintf(buf, sizeof(buf), " %s %.0f", name.c_str(), ms);
    s += buf;
  }
  return s;
}

// The frames side by side, `columns` a row, over a dark grey background.
vhost::ImageRGBA contactSheet(const std::vector<vhost::ImageRGBA>& frames, int32_t columns, int32_t cellWidth) {
  vhost::ImageRGBA sheet;
  if (frames.empty()) return sheet;
  // The first frame's size is used for every frame, so all of them must match it; the box filter
  // below indexes their pixels with this width.
  const int32_t w = frames[0].width, h = frames[0].height;
  // Keeps the frame's proportions: 960 x 540 in a 240 wide cell gives 135 rows. A very flat image,
  // such as 8192 x 16, would round to 0 and is held at 1.
  const int32_t cellHeight = std::max(1, cellWidth * h / std::max(1, w));
  // Rounds up, so a partly filled last row gets its space: 48 frames in 6 columns take 53 / 6 = 8
  // rows.
  const int32_t rows = (static_cast<int32_t>(frames.size()) + columns - 1) / columns;
  sheet.width = cellWidth * columns;
  sheet.height = cellHeight * rows;
  sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height * 4, 0.0f);
  // Fills the whole sheet first, so unused cells of the last row stay grey. The alpha set here is
  // final, as the frames below write colour only.
  for (size_t i = 0; i < sheet.pixels.size(); i += 4) {
    sheet.pixels[i] = sheet.pixels[i + 1] = sheet.pixels[i + 2] = 0.08f;
    sheet.pixels[i + 3] = 1.0f;
  }
  for (size_t f = 0; f < frames.size(); ++f) {
    // Column and row are taken before scaling: with 6 columns of 240 x 135 cells, frame 7 starts
    // at (240, 135).
    const int32_t cx = static_cast<int32_t>(f) % columns * cellWidth, cy = static_cast<int32_t>(f) / columns * cellHeight;
    for (int32_t y = 0; y < cellHeight; ++y)
      for (int32_t x = 0; x < cellWidth; ++x) {
        // Box filter over the source pixels of the cell pixel.
        const int32_t x0 = x * w / cellWidth, x1 = std::max(x0 + 1, (x + 1) * w / cellWidth);
        // From 540 rows to 135, cell row 10 averages source rows 40 to 43. When the frame is
        // smaller than the cell the range could be empty, so the end is kept at least one past the
        // start and n never divides as zero.
        const int32_t y0 = y * h / cellHeight, y1 = std::max(y0 + 1, (y + 1) * h / cellHeight);
        float acc[3] = {}, n = 0.0f;
        for (int32_t sy = y0; sy < y1; ++sy)
          for (int32_t sx = x0; sx < x1; ++sx) {
            const float* p = &frames[f].pixels[(static_cast<size_t>(sy) * w + sx) * 4];
            // The frames hold straight alpha, so colour is weighted by alpha here before the grey
            // is added: colour 1 at alpha 0.25 gives 0.25 + 0.06 = 0.31.
            for (int c = 0; c < 3; ++c) acc[c] += p[c] * p[3] + 0.08f * (1.0f - p[3]);
            n += 1.0f;
          }
        float* d = &sheet.pixels[(static_cast<size_t>(cy + y) * sheet.width + cx + x) * 4];
        for (int c = 0; c < 3; ++c) d[c] = acc[c] / n;
      }
  }
  return sheet;
}

// The nested braces decide the JSON shape: pairs that start with a string become an object, while
// lists of numbers such as the centroid become arrays. The divergence ratio is 0 where there is no
// face gradient to divide by.
nlohmann::json frameJson(const FrameFigures& f) {
  const FieldMoments& m = f.moments;
  return {{"frame", f.frame},
          {"stepped", f.stepped},
          {"rendered", f.rendered},
          {"active_tiles", f.activeTiles},
          {"substeps", f.substeps},
          {"measured_max_speed", f.measuredMaxSpeed},
          {"fast_cells", f.fastCells},
          {"sim_ms", f.simMs},
          {"render_ms", f.renderMs},
          {"sim_stage_ms", f.simStages},
          {"render_stage_ms", f.renderStages},
          {"launches", f.launches},
          {"launch_overhead_ms", f.launchOverheadMs},
          {"device_bytes", f.deviceBytes},
          {"mean_alpha", f.meanAlpha},
          {"mean_luminance", f.meanLuminance},
          {"density_total", m.density},
          {"temperature_total", m.temperature},
          {"flame_total", m.flame},
          {"fuel_total", m.fuel},
          {"centroid", {m.centroid[0], m.centroid[1], m.centroid[2]}},
          {"mirror", {m.mirrorX, m.mirrorZ}},
          {"spread", {m.spreadX, m.spreadZ}},
          {"divergence_ratio", m.absFaceGradient > 0.0 ? m.absDivergence / m.absFaceGradient : 0.0},
          {"max_density", m.maxDensity},
          {"max_flame", m.maxFlame},
          {"max_speed", m.maxSpeed},
          {"non_finite", m.nonFinite}};
}

// Sums over all frames of a scene; printFigures divides them by the frame count. Once ok is false
// it stays false, and main turns it into the exit status.
struct SceneResult {
  std::string scene;
  int32_t frames = 0;
  double simMs = 0.0, renderMs = 0.0, overheadMs = 0.0, voxelUpdates = 0.0;
  std::map<std::string, double> simStages, renderStages;
  bool ok = true;
};

// Each frame is stepped, rendered, measured and written before the next begins. The images and
// figures are kept in memory until the end, for the contact sheet and the summary.
SceneResult runScene(const DemoSettings& settings, int32_t frames, const std::filesystem::path& outDir,
                     const LaunchCost& cost, bool tty) {
  SceneResult result;
  result.scene = demoSceneName(settings.scene);
  result.frames = frames;
  DemoRun run(settings);
  if (!run.ready()) {
    std::fprintf(stderr, "%s: no solver or renderer\n", result.scene.c_str());
    result.ok = false;
    return result;
  }
  std::vector<FrameFigures> figures;
  std::vector<vhost::ImageRGBA> images;
  for (int32_t frame = 0; frame < frames; ++frame) {
    FrameFigures f;
    f.frame = frame;
    // Three profile snapshots bracket the two halves of a frame: p0 to p1 is the step, p1 to p2
    // the render. They are taken outside the timed spans, so their own cost is not in simMs or
    // renderMs.
    const auto p0 = launchProfileByKernel();
    const KernelTotals t0 = launchProfileTotal();
    auto c0 = Clock::now();
    f.stepped = run.step(frame);
    // CUDA launches return before the work is done. Without this wait the timer would stop early
    // and the rest of the step would be charged to the render.
    syncCudaStream(getSimStream(run.solver()));
    f.simMs = msSince(c0);
    const auto p1 = launchProfileByKernel();
    const KernelTotals t1 = launchProfileTotal();
    float* image = nullptr;
    c0 = Clock::now();
    f.rendered = run.render(&image) == RenderResult::kRendered;
    f.renderMs = msSince(c0);
    const auto p2 = launchProfileByKernel();
    const KernelTotals t2 = launchProfileTotal();
    f.simStages = stageMs(p0, p1, kSimStages);
    f.renderStages = stageMs(p1, p2, kRenderStages);
    // Spans step and render, unlike the per-stage maps.
    const KernelTotals all = minus(t2, t0);
    f.launches = all.launches;
    f.launchOverheadMs = launchOverheadMs(all, cost);
    // These readings come after the last snapshot and before the next frame's first, so any
    // kernels they launch are left out of the frame's stages and times.
    f.activeTiles = readSimActiveCount(run.solver());
    f.substeps = run.solver()->substeps;
    f.measuredMaxSpeed = run.solver()->measuredMaxSpeed;
    f.fastCells = run.solver()->fastCells;
    f.deviceBytes = nmb::testing::deviceBytesInUse();
    f.moments = run.moments();
    if (f.rendered) {
      const size_t pixels = static_cast<size_t>(settings.width) * settings.height;
      for (size_t i = 0; i < pixels; ++i) {
        // The renderer's pixels hold alpha first and then red, green and blue, hence the offsets 1
        // to 3 with the Rec. 709 luminance weights.
        f.meanAlpha += image[4 * i];
        f.meanLuminance += 0.2126 * image[4 * i + 1] + 0.7152 * image[4 * i + 2] + 0.0722 * image[4 * i + 3];
      }
      f.meanAlpha /= static_cast<double>(pixels);
      f.meanLuminance /= static_cast<double>(pixels);
    }
    // A single non-finite value in the fields fails the scene, even if every frame was stepped and
    // rendered.
    result.ok = result.ok && f.stepped && f.rendered && f.moments.nonFinite == 0;

    vhost::ImageRGBA out;
    out.width = settings.width;
    out.height = settings.height;
    // A frame that failed to render becomes a fully transparent image of the same size. The
    // numbering has no gap, and the contact sheet shows a plain grey cell in its place.
    out.pixels = f.rendered ? straightRgba(image, settings.width, settings.height)
                            : std::vector<float>(static_cast<size_t>(settings.width) * settings.height * 4, 0.0f);
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%04d.png", result.scene.c_str(), frame);
    std::string error;
    if (!vhost::writePng((outDir / name).string(), out, 8, error)) std::fprintf(stderr, "%s\n", error.c_str());
    images.push_back(std::move(out));

    result.simMs += f.simMs;
    result.renderMs += f.renderMs;
    result.overheadMs += f.launchOverheadMs;
    // A tile counts as 32768 voxels, updated once per substep: 100 tiles over 2 substeps make
    // 6,553,600 updates. A frame reporting no substeps counts as one.
    result.voxelUpdates += static_cast<double>(f.activeTiles) * 32768.0 * std::max(f.substeps, 1);
    for (const auto& [k, v] : f.simStages) result.simStages[k] += v;
    for (const auto& [k, v] : f.renderStages) result.renderStages[k] += v;
    // Clears the progress bar, so the frame line does not land on top of it when both streams
    // share a terminal.
    if (tty) std::fprintf(stderr, "\r%*s\r", 60, "");
    std::printf("  %-5s f%03d  tiles %5d  substeps %2d  sim %7.0f ms [%s ]  render %7.0f ms [%s ]  device %6.1f MB%s\n",
                result.scene.c_str(), frame, f.activeTiles, f.substeps, f.simMs, stagesText(f.simStages).c_str(),
                f.renderMs, stagesText(f.renderStages).c_str(), f.deviceBytes / 1048576.0,
                f.stepped && f.rendered ? "" : "  FAILED");
    // Flushed before the bar is drawn again, which keeps the two streams in order.
    std::fflush(stdout);
    printProgress(tty, frame + 1, frames, result.scene.c_str());
    // Moved last, since the line above and the sums still read f.
    figures.push_back(std::move(f));
  }
  std::string error;
  const vhost::ImageRGBA sheet = contactSheet(images, 6, 240);
  if (!vhost::writePng((outDir / (result.scene + "_sheet.png")).string(), sheet, 8, error))
    std::fprintf(stderr, "%s\n", error.c_str());

  nlohmann::json j;
  j["scene"] = result.scene;
  j["resolution"] = settings.resolution;
  j["width"] = settings.width;
  j["height"] = settings.height;
  j["quality"] = settings.quality;
  j["emit_frames"] = settings.emitFrames;
  j["launch_cost_ms"] = {{"per_launch", cost.msPerLaunch}, {"per_thread", cost.msPerThread}};
  // The "frames" value starts as null and becomes an array at the first push_back.
  for (const FrameFigures& f : figures) j["frames"].push_back(frameJson(f));
  std::ofstream(outDir / (result.scene + "_summary.json")) << j.dump(2) << "\n";
  return result;
}

// Also called for a scene that never started, so each division is guarded: the frame count is at
// least 1, and zero times print as 0.
void printFigures(const SceneResult& r) {
  const double n = std::max(r.frames, 1);
  const double total = r.simMs + r.renderMs;
  std::printf("%s: %.2f s/frame (simulation %.2f s, render %.2f s)\n", r.scene.c_str(), total / n / 1000.0,
              r.simMs / n / 1000.0, r.renderMs / n / 1000.0);
  std::printf("  simulation stages (s/frame):");
  for (const auto& [k, v] : r.simStages) std::printf(" %s %.3f", k.c_str(), v / n / 1000.0);
  std::printf("\n  render stages (s/frame):    ");
  for (const auto& [k, v] : r.renderStages) std::printf(" %s %.3f", k.c_str(), v / n / 1000.0);
  // Divides by simulation time alone; rendering does not lower this rate.
  std::printf("\n  voxel updates per second of the step: %.3g\n", r.simMs > 0 ? r.voxelUpdates / (r.simMs / 1000.0) : 0.0);
  std::printf("  launch overhead: %.1f%% of the run\n", total > 0 ? 100.0 * r.overheadMs / total : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Steps and renders the built-in plume and fire scenes"};
  app.option_defaults()->always_capture_default();  // --help shows each default
  std::string scene = "both", quality = "standard", output = "out/e2e";
  // An emitFrames of -1 means not given. The option's range starts at 0, so it cannot be typed by
  // a user, and an explicit 0 is kept as 0.
  int32_t frames = 48, resolution = 256, emitFrames = -1;
  int32_t width = 960, height = 540;
  bool listKernels = false;
  app.add_option("--scene", scene, "plume, fire or both")->check(CLI::IsMember({"plume", "fire", "both"}));
  app.add_option("--frames", frames, "frames per scene")->check(CLI::Range(1, 100000));
  app.add_option("--resolution", resolution, "voxels per axis, a multiple of 32")->check(CLI::Range(64, 2048));
  app.add_option("--quality", quality, "fast, standard, final or preview")
      ->check(CLI::IsMember({"fast", "standard", "final", "preview"}));
  app.add_option("--output", output, "output folder");
  app.add_option("--width", width, "image width")->check(CLI::Range(16, 8192));
  app.add_option("--height", height, "image height")->check(CLI::Range(16, 8192));
  app.add_option("--emit-frames", emitFrames, "frames the emitter runs (default: two thirds of the frames)")
      ->check(CLI::Range(0, 100000))
      ->default_str("");  // -1 stands for the two thirds
  app.add_flag("--kernels", listKernels, "print the time of every kernel at the end");
  // A bad option exits 2, whatever the command-line library numbers its errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives as a ParseError; app.exit prints the text and returns 0 for it,
    // so only real errors become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (resolution % 32 != 0) {
    std::fprintf(stderr, "--resolution: %d is not a multiple of 32 (64 to 2048: 64, 96, 128, ...)\n", resolution);
    return 2;
  }
  // The keys must cover the names accepted by --quality, because the lookup with at() throws on a
  // missing one.
  const std::map<std::string, int32_t> qualities = {
      {"fast", kQualityFast}, {"standard", kQualityStandard}, {"final", kQualityFinal}, {"preview", kQualityPreview}};

  nmb::testing::setPoisonFreshMemory(false);
  const std::filesystem::path outDir(output);
  std::error_code ec;
  // A folder that already exists is not an error; files of the same name in it are overwritten.
  std::filesystem::create_directories(outDir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  // Tests stderr, where the bar is drawn, so piping stdout to a file leaves the bar on.
  const bool tty = isatty(STDERR_FILENO) != 0;
  // Measured once before any scene, and used for the overhead estimate of every frame.
  const LaunchCost cost = measureLaunchCost();
  std::printf("vortan_e2e: resolution %d, %d frames, %s, %d x %d -> %s\n", resolution, frames, quality.c_str(), width,
              height, std::filesystem::absolute(outDir).c_str());
  std::printf("  empty launch: %.4f ms + %.3g ms per thread\n", cost.msPerLaunch, cost.msPerThread);

  std::vector<SceneResult> results;
  for (DemoScene s : {DemoScene::kPlume, DemoScene::kFire}) {
    if (scene != "both" && scene != demoSceneName(s)) continue;
    DemoSettings settings;
    settings.scene = s;
    settings.resolution = resolution;
    settings.width = width;
    settings.height = height;
    settings.quality = qualities.at(quality);
    // 48 frames give 32 emitting frames. A single frame would give 2 / 3 = 0 and is raised to 1.
    settings.emitFrames = emitFrames >= 0 ? emitFrames : std::max(1, frames * 2 / 3);
    // The DemoRun lives inside runScene, so the first scene's is destroyed before the second is
    // created.
    results.push_back(runScene(settings, frames, outDir, cost, tty));
  }
  bool ok = true;
  for (const SceneResult& r : results) {
    printFigures(r);
    ok = ok && r.ok;
  }
  if (listKernels) {
    // Running totals across all scenes, copied to a vector because a map cannot be sorted by
    // value; the slowest kernel comes first.
    auto byKernel = launchProfileByKernel();
    std::vector<std::pair<std::string, KernelTotals>> sorted(byKernel.begin(), byKernel.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    for (const auto& [name, t] : sorted)
      std::printf("  %10.1f ms %7llu launches  %s\n", t.ms, static_cast<unsigned long long>(t.launches), name.c_str());
  }
  std::printf("frames, contact sheets and summaries in %s\n", std::filesystem::absolute(outDir).c_str());
  return ok ? 0 : 1;
}
