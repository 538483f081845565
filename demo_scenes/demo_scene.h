// The two built-in demo scenes: a smoke plume rising from a sphere emitter and
// a fire from a wide, low, fuel-emitting burner. Each scene is a frame record
// per frame (the emitter runs for the scene's first frames, then stops) and a
// look: a camera in front of the domain, a key light from the upper left, the
// smoke and fire shading. DemoRun steps a scene through the per-frame driver and
// renders each frame through the renderer; the end-to-end benchmark and its
// tests share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "renderer/render_frame.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"

enum class DemoScene : int32_t { kPlume = 0, kFire = 1 };

// "plume" or "fire"; false for any other name.
bool parseDemoScene(const std::string& name, DemoScene* out);
const char* demoSceneName(DemoScene scene);

struct DemoSettings {
  DemoScene scene = DemoScene::kPlume;
  int32_t resolution = 256;     // voxels per axis
  int32_t emitFrames = 40;      // frames the emitter runs, from frame 0
  int32_t width = 960;
  int32_t height = 540;
  int32_t quality = kQualityStandard;  // RenderQuality
  float secondsPerFrame = 1.0f / 24.0f;
  // The emitter's noise and the turbulence that break the gas up. Off, the
  // flow stays symmetric about the emitter's vertical axis.
  bool breakUp = true;
};

// The scene's frame record of `frame`: a fresh instance's controls with the
// scene's emitter, placed low in the domain, emitting while frame < emitFrames.
std::unique_ptr<FrameRecord> demoFrameRecord(const DemoSettings& s, int32_t frame);

// The emitter's centre and its half sizes along x, y and z, in voxels.
void demoEmitterCentre(const DemoSettings& s, float out[3]);
void demoEmitterHalfSizes(const DemoSettings& s, float out[3]);

// Mass and motion of a simulation's fields, summed over the cores of its
// active tiles on the host.
struct FieldMoments {
  int32_t activeTiles = 0;
  int64_t nonFinite = 0;         // NaN or infinite values in any channel
  double density = 0.0;          // sums of the channels
  double temperature = 0.0;
  double flame = 0.0;
  double fuel = 0.0;
  double centroid[3] = {};       // density-weighted centre (voxels); 0 without density
  double mirrorX = 0.0;          // density-weighted mean of x - emitter x
  double mirrorZ = 0.0;          // the same along z
  double spreadX = 0.0;          // density-weighted mean of |x - emitter x|
  double spreadZ = 0.0;
  double outwardSpeed = 0.0;     // mean horizontal speed away from the emitter axis, weighted by heat
  float maxDensity = 0.0f;
  float maxTemperature = 0.0f;
  float maxFlame = 0.0f;
  float maxSpeed = 0.0f;         // voxels per second
  // Over the voxels whose +x, +y, +z faces lie in the same tile core: the
  // summed |divergence| of the staggered velocity, and the summed
  // |du/dx| + |dv/dy| + |dw/dz| it is small against once projected.
  double absDivergence = 0.0;
  double absFaceGradient = 0.0;
  // The summed rounding bound of those six face values in half precision:
  // the divergence a projected field keeps from being stored in half.
  double divergenceRounding = 0.0;
};

// One scene's simulation and renderer. Not copyable.
class DemoRun {
 public:
  explicit DemoRun(const DemoSettings& s);
  ~DemoRun();
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  // False when the solver or the renderer could not be made.
  bool ready() const { return entry_.solver != nullptr && renderer_ != nullptr; }
  // Steps frame `frame` (0, 1, 2, ... in order) through the per-frame driver.
  bool step(int32_t frame);
  // Renders the simulation's current state in one output pass
  // (RenderOutputPass); *image as renderFrame gives it.
  RenderResult render(float** image, int32_t outputPass = kPassCombined);
  // The render input of the current state.
  RenderFrameInput renderInput();
  FieldMoments moments();

  const SimEntry& entry() const { return entry_; }
  SimSolver* solver() { return entry_.solver; }
  const DemoSettings& settings() const { return settings_; }

 private:
  DemoSettings settings_;
  SimEntry entry_;
  RendererContext* renderer_ = nullptr;
};

// Straight 8-bit-ready RGBA (four floats a pixel, rows top to bottom) of a
// premultiplied ARGB render.
std::vector<float> straightRgba(const float* argb, int32_t width, int32_t height);
