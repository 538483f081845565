// The simulation effect of this test program in the headless host: every
// command goes to the program's own effectMain (the module only registers),
// so a test can look at the registry, the simulation and the frames the
// catch-up steps. A small comp (64 x 36, 24 frames a second, 2 s) with the
// effect on a solid and a small emitter.
#pragma once

#include <host.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "sim_effect/entry/effect_main.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sequence_data.h"
#include "sim_effect/simulation/sim_catch_up.h"
#include "sim_effect/simulation/sim_registry.h"

namespace sim_host {

using Frames = std::vector<int32_t>;

// The frames first..last, in order.
inline Frames frameRange(int32_t first, int32_t last) {
  Frames f;
  for (int32_t i = first; i <= last; ++i) f.push_back(i);
  return f;
}

// The frames the catch-up stepped since the last clear, in order.
inline std::vector<int32_t>& steppedFrames() {
  static std::vector<int32_t> frames;
  return frames;
}
// Called before each step; a test may add its own action.
inline void (*&onStep())(int32_t) {
  static void (*action)(int32_t) = nullptr;
  return action;
}
inline void watchStep(int32_t frame) {
  steppedFrames().push_back(frame);
  if (onStep()) onStep()(frame);
}

// A comp with the effect on a solid (id 1) carrying `controls`, and more layers.
inline nlohmann::json simComp(nlohmann::json controls, const nlohmann::json& moreLayers = nlohmann::json::array()) {
  // A small, light emitter: the steps stay cheap on the CPU device layer.
  nlohmann::json base = {{"Size", 6}, {"Emit Density", 2}};
  for (auto& [k, v] : controls.items()) base[k] = v;
  nlohmann::json layers = moreLayers;
  layers.push_back({{"id", 1}, {"name", "Smoke"}, {"type", "solid"}, {"color", {0, 0, 0, 1}},
                    {"effects", {{{"controls", base}}}}});
  return {{"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 2}}}, {"layers", layers}};
}

// The controls over an emitter that claims no tiles (no smoke, no heat, points
// at a rate of 0), then `controls`: a step of the empty domain takes a few
// milliseconds on the CPU device layer, where each active tile costs tens.
// For tests whose rule is which frames step, not what the smoke does.
inline nlohmann::json quietControls(const nlohmann::json& controls = nlohmann::json::object()) {
  nlohmann::json quiet = {{"Emit Density", 0}, {"Emit Temperature", 0}, {"Emit as Points", 1}, {"Point Rate", 0}};
  for (auto& [k, v] : controls.items()) quiet[k] = v;
  return quiet;
}

// A comp camera (id 10) looking straight into the comp 1.5 widths in front
// of it, that frames the comp: level with its centre row, or with row `eyeY`.
inline nlohmann::json framingCamera(int width, int height, double eyeY = -1.0) {
  return {{"id", 10},
          {"name", "Camera 1"},
          {"type", "camera"},
          {"transform", {{"position", {width / 2.0, eyeY >= 0.0 ? eyeY : height / 2.0, -1.5 * width}}}},
          {"camera", {{"zoom", 1.5 * width}}}};
}

// Calls f(x, y, z, density) for every voxel of the solver's active tiles
// whose density is above `threshold`.
template <class F>
void forEachSmokeVoxel(SimSolver* sim, float threshold, F f) {
  cudaDeviceSynchronize();
  const int32_t active = readSimActiveCount(sim);
  const int32_t capacity = getSimTileCapacity(sim);
  if (active <= 0 || capacity <= 0) return;
  std::vector<int32_t> slots(size_t(active), 0);
  std::vector<uint64_t> keys(size_t(capacity), 0);
  std::vector<__half> values(static_cast<size_t>(kTileValues));
  cudaMemcpy(slots.data(), getSimActiveList(sim), slots.size() * sizeof(int32_t), cudaMemcpyDeviceToHost);
  cudaMemcpy(keys.data(), getSimSlotKeys(sim), keys.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost);
  for (int32_t slot : slots) {
    cudaMemcpy(values.data(), getSimDensity(sim) + size_t(slot) * kTileValues, values.size() * sizeof(__half),
               cudaMemcpyDeviceToHost);
    const uint64_t key = keys[size_t(slot)];
    for (int32_t z = 0; z < kTileSize; ++z)
      for (int32_t y = 0; y < kTileSize; ++y)
        for (int32_t x = 0; x < kTileSize; ++x) {
          const float d = __half2float(values[size_t(kTileCoreOffset + (z * kTileStride + y) * kTileStride + x)]);
          if (d > threshold)
            f(tileKeyX(key) * kTileSize + x, tileKeyY(key) * kTileSize + y, tileKeyZ(key) * kTileSize + z, d);
        }
  }
}

// Sets every value of one channel (apron included) in the solver's active
// tiles to v.
inline void fillActiveTiles(SimSolver* sim, __half* channel, float v) {
  cudaDeviceSynchronize();
  const int32_t active = readSimActiveCount(sim);
  if (active <= 0) return;
  std::vector<int32_t> slots(size_t(active), 0);
  cudaMemcpy(slots.data(), getSimActiveList(sim), slots.size() * sizeof(int32_t), cudaMemcpyDeviceToHost);
  const std::vector<__half> values(static_cast<size_t>(kTileValues), __float2half(v));
  for (int32_t slot : slots)
    cudaMemcpy(channel + size_t(slot) * kTileValues, values.data(), values.size() * sizeof(__half),
               cudaMemcpyHostToDevice);
}

class SimHost {
 public:
  explicit SimHost(const nlohmann::json& scene, vhost::HostOptions opt = {}) {
    opt.pluginPath = VORTAN_PLUGIN;
    opt.entryPoint = effectMain;
    opt.quiet = true;
    host = std::make_unique<vhost::HostSession>(vhost::Scene::parse(scene, "."), opt);
    host->start();
    setCatchUpStepWatcher(watchStep);
    steppedFrames().clear();
    onStep() = nullptr;
  }
  ~SimHost() {
    setCatchUpStepWatcher(nullptr);
    onStep() = nullptr;
    host->finish();
  }
  vhost::EffectInstance& inst() { return *host->instances().front(); }

  // Pre-render and render of one frame; the stepped frames start empty.
  vhost::CommandResult render(int frame) {
    steppedFrames().clear();
    vhost::ImageRGBA img;
    return host->renderFrame(frame, img);
  }
  std::vector<int32_t> stepped() const { return steppedFrames(); }

  uint32_t simId() {
    SequenceData d{};
    if (inst().sequenceData) std::memcpy(&d, *inst().sequenceData, sizeof d);
    return d.simId;
  }
  SimEntry* entry() { return findSim(simRegistry(), simId()); }
  int32_t lastFrame() {
    SimEntry* e = entry();
    return e && e->solver ? e->solver->lastFrame : -100;
  }
  // Sets a control as the user would.
  void set(const std::string& control, const std::string& value) {
    ASSERT_EQ(host->changeControl(control, value).err, PF_Err_NONE) << control;
  }

  std::unique_ptr<vhost::HostSession> host;
};

}  // namespace sim_host
