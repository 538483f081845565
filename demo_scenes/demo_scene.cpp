#include "nmb_cuda.h"

#include "demo_scenes/demo_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/sim_solver.h"
#include "sim_effect/simulation/step_sim_frame.h"
#include "core/tile_grid.h"
#include "sim_effect/record/frame_record_defaults.h"
#include "effect_kit/controls/curve.h"

namespace {

struct SceneLook {
  DemoScene scene;
  const char* name;
  float emitDensity;
  float emitTemperature;
  float emitFlame;      // the flame the emitter's fuel burns with, 1 at the fuel reference
  int32_t emitShape;    // 1 sphere, 2 box
  float emitterRadius;  // fraction of the resolution
  float emitterScale[3];  // the half sizes along x, y, z over the radius
  float emitterHeight;  // fraction of the resolution
  float flameLifespan;  // seconds
  float emitterSoftness;  // the emitter's soft edge (Softness)
  int32_t heatFromFlame;
  float heatStrength;   // how fast the flame heats the gas toward the Flame Heat (per second)
  float smokeDensity;
  float smokeColour;
  // Motion and break-up: the emitter's noise on what it emits and the
  // turbulence that curls the rising gas.
  float noiseAmount;     // Density, Temperature and Flame Amount of the emitter noise
  float noiseScale;      // size of the noise pattern: voxels at resolution 512
  float noiseSpeed;      // how fast the noise pattern changes
  float noiseContrast;
  float turbStrength;
  float heatTurbStrength;
  float disturbance;
  float sceneSize;       // below 1 the gas moves faster across the domain
  float cameraHeight;    // fraction of the resolution
  float cameraDistance;  // from the domain's centre, fraction of the resolution
};

// The scenes' emitters and smoke looks. The plume rises from a sphere. The
// fire's emitter is a wide, low burner (a flat box) that burns fuel into
// flame through the Emit Flame control; the emitter noise, fine and at full
// contrast, leaves patches of it bare, so the flame rises in separate
// tongues side by side. The flame heats the gas, which rises, curls and
// cools to soot.
constexpr SceneLook kScenes[] = {
    {DemoScene::kPlume, "plume", 10.0f, 3.0f, 0.0f, 1, 0.07f, {1.0f, 1.0f, 1.0f}, 0.16f, 1.0f, 0.5f, 0, 1.0f, 0.1f, 0.85f,
     0.6f, 8.0f, 1.0f, 0.0f, 3.0f, 0.0f, 4.0f, 1.0f, 0.5f, 2.9f},
    {DemoScene::kFire, "fire", 0.0f, 20.0f, 2.0f, 2, 0.09f, {4.0f, 0.3f, 0.3f}, 0.12f, 0.5f, 1.0f, 1, 10.0f, 0.1f, 0.2f,
     1.0f, 32.0f, 4.0f, 4.0f, 12.0f, 10.0f, 6.0f, 0.5f, 0.33f, 1.7f},
};

const SceneLook& lookOf(DemoScene s) {
  for (const SceneLook& l : kScenes)
    if (l.scene == s) return l;
  return kScenes[0];
}

void set3(float* d, float x, float y, float z) {
  d[0] = x;
  d[1] = y;
  d[2] = z;
}

float halfToFloat(uint16_t bits) { return __half2float(__ushort_as_half(bits)); }

// Half the spacing of half-precision values around v: the most that storing
// v in half moves it.
double halfRounding(double v) {
  const double a = std::fabs(v);
  if (a < 6.103515625e-05) return 2.98023223876953125e-08;  // subnormal spacing 2^-24, halved
  return std::ldexp(1.0, std::ilogb(a) - 11);
}

// The cores of every active slot of one half channel, slot by slot.
bool readCores(const __half* channel, const std::vector<int32_t>& slots, std::vector<uint16_t>& out) {
  out.assign(slots.size() * kTileValues, 0);
  if (!channel) return true;
  for (size_t i = 0; i < slots.size(); ++i)
    if (cudaMemcpy(out.data() + i * kTileValues, channel + static_cast<uint64_t>(slots[i]) * kTileValues,
                   kTileValues * sizeof(uint16_t), cudaMemcpyDeviceToHost) != cudaSuccess)
      return false;
  return true;
}

}  // namespace

bool parseDemoScene(const std::string& name, DemoScene* out) {
  for (const SceneLook& l : kScenes)
    if (name == l.name) {
      *out = l.scene;
      return true;
    }
  return false;
}

const char* demoSceneName(DemoScene scene) { return lookOf(scene).name; }

void demoEmitterCentre(const DemoSettings& s, float out[3]) {
  const float res = static_cast<float>(s.resolution);
  set3(out, res / 2.0f, res * lookOf(s.scene).emitterHeight, res / 2.0f);
}

void demoEmitterHalfSizes(const DemoSettings& s, float out[3]) {
  const SceneLook& look = lookOf(s.scene);
  const float radius = look.emitterRadius * static_cast<float>(s.resolution);
  for (int32_t a = 0; a < 3; ++a) out[a] = radius * look.emitterScale[a];
}

std::unique_ptr<FrameRecord> demoFrameRecord(const DemoSettings& s, int32_t frame) {
  const SceneLook& look = lookOf(s.scene);
  std::unique_ptr<FrameRecord> r = defaultFrameRecord();
  const bool emitting = frame < s.emitFrames;
  r->emitShape = look.emitShape;
  r->emitterSize = look.emitterRadius * static_cast<float>(s.resolution);
  r->emitDensity = emitting ? look.emitDensity : 0.0f;
  r->emitTemperature = emitting ? look.emitTemperature : 0.0f;
  r->emitFlame = emitting ? look.emitFlame : 0.0f;
  if (s.breakUp) {
    r->noiseDensityAmount = r->noiseTemperatureAmount = r->noiseFlameAmount = look.noiseAmount;
    r->emitterNoiseScale = look.noiseScale;
    r->emitterNoiseSpeed = look.noiseSpeed;
    r->emitterNoiseContrast = look.noiseContrast;
    r->turbStrength = look.turbStrength;
    r->heatTurbStrength = look.heatTurbStrength;
    r->disturbance = look.disturbance;
  }
  r->sceneSize = look.sceneSize;
  r->flameLifespan = look.flameLifespan;
  r->emitterSoftness = look.emitterSoftness;
  r->heatFromFlame = look.heatFromFlame;
  r->heatFlameRemap.heatStrength = look.heatStrength;
  // Soot over the flame range: the graph's default bell.
  Curve bell;
  fillCurveDefaultMulti(bell);
  sampleCurve(&bell, r->sootFlameRemap.samples, kFrameCurveSamples);
  // The emitter is a 3D layer standing low in the domain.
  CapturedEmitterLayer& layer = r->emitterLayer;
  layer.hasFrame = 1;
  demoEmitterCentre(s, layer.origin);
  set3(layer.axisX, 1.0f, 0.0f, 0.0f);
  set3(layer.axisY, 0.0f, 1.0f, 0.0f);
  set3(layer.axisZ, 0.0f, 0.0f, 1.0f);
  set3(layer.scale, look.emitterScale[0], look.emitterScale[1], look.emitterScale[2]);
  return r;
}

DemoRun::DemoRun(const DemoSettings& s) : settings_(s) {
  entry_.id = 1;
  SimSolver* sim = nullptr;
  if (createSimSolver(&sim, s.resolution, 0, false, false)) entry_.solver = sim;
  if (!createRenderer(&renderer_)) renderer_ = nullptr;
}

DemoRun::~DemoRun() {
  if (renderer_) destroyRenderer(renderer_);
  destroySimSolver(entry_.solver);
  entry_.solver = nullptr;
}

bool DemoRun::step(int32_t frame) {
  if (!entry_.solver) return false;
  const std::unique_ptr<FrameRecord> record = demoFrameRecord(settings_, frame);
  return stepSimFrame(entry_, *record, frame, settings_.secondsPerFrame, nullptr, 0, 0, nullptr, nullptr, nullptr);
}

RenderFrameInput DemoRun::renderInput() {
  SimSolver* sim = entry_.solver;
  const SceneLook& look = lookOf(settings_.scene);
  const float res = static_cast<float>(settings_.resolution);
  RenderFrameInput f;
  std::memset(&f, 0, sizeof(f));
  f.density = getSimDensity(sim);
  f.temperature = getSimTemperature(sim);
  f.flame = getSimFlame(sim);
  f.fuel = getSimFuel(sim);
  f.hasFlame = f.flame ? 1 : 0;
  f.hashKeys = getSimHashKeys(sim);
  f.hashSlots = getSimHashSlots(sim);
  f.hashMask = getSimHashMask(sim);
  f.activeList = getSimActiveList(sim);
  f.slotKeys = getSimSlotKeys(sim);
  f.activeCount = readSimActiveCount(sim);
  f.tileCapacity = getSimTileCapacity(sim);
  f.tileSize = kTileSize;
  f.tileStride = kTileStride;
  f.voxelsPerTile = kTileValues;
  f.marchLength = settings_.resolution;
  f.marchSteps = settings_.resolution;
  f.marchStepsFinal = 2 * settings_.resolution;

  // Bounds of the active tiles, in voxels.
  int32_t box[6] = {};
  if (f.activeCount > 0 && readSimActiveBounds(sim, box)) {
    f.boundsValid = 1;
    for (int k = 0; k < 3; ++k) {
      f.boundsMin[k] = box[k];
      f.boundsMax[k] = box[k + 3];
    }
  }
  f.width = settings_.width;
  f.height = settings_.height;
  f.quality = settings_.quality;
  f.pixelSamples = 1;

  // A camera in front of the domain looking along +z: the plume's frames the
  // domain's full height, the fire's its lower part.
  CapturedCamera& cam = f.camera;
  cam.valid = 1;
  cam.compWidth = static_cast<float>(settings_.width);
  cam.compHeight = static_cast<float>(settings_.height);
  cam.imagePlaneDistance = cam.compWidth / (2.0f * std::tan(20.0f * 3.14159265f / 180.0f));
  set3(cam.position, res / 2.0f, res * look.cameraHeight, res / 2.0f - look.cameraDistance * res);
  set3(cam.rotation[0], 1.0f, 0.0f, 0.0f);
  set3(cam.rotation[1], 0.0f, 1.0f, 0.0f);
  set3(cam.rotation[2], 0.0f, 0.0f, 1.0f);

  // Smoke: soft white smoke lit by a warm key light from the upper left, with
  // a cool ambient fill and self-shadowing.
  f.renderSmoke = 1;
  f.smokeDensity = look.smokeDensity;
  set3(f.smokeColour, look.smokeColour, look.smokeColour, look.smokeColour);
  f.smokeValues.colourSource = 1;
  f.smokeValues.opacityMax = 1.0f;
  f.smokeValues.shadowDensity = 1.0f;
  f.densityGamma = 1.0f;
  f.shadowsOn = 1;
  f.shadowSteps = 128;
  f.shadowStepScale = 1.5f;
  f.skipEmptyLightTiles = 1;
  f.shadowSkipEmptyTiles = 1;
  f.cubicFilter = 1;
  set3(f.lightDir, -0.6f, 0.7f, -0.4f);
  set3(f.lightColour, 1.6f, 1.5f, 1.35f);
  set3(f.ambientColour, 0.12f, 0.14f, 0.18f);

  // Fire, as the simulation effect renders it with the fire comp's look
  // (headless_host/scenes/fire.json): intensity from the flame over the
  // emission range (Emission Range Min 0 %: all of the flame's reference
  // 0..1), blackbody colour from 1500 K to 5500 K over the temperature's
  // reference 0..Flame Heat, Fire Intensity 4 and Fire Falloff 3, so the
  // dense cores burn white-yellow and the thin edges orange.
  if (settings_.scene == DemoScene::kFire) {
    constexpr float kFlameHeat = 140.0f, kEmissionMin = 0.0f, kEmissionMax = 1.0f;
    f.renderFire = 1;
    f.flameRangeMin = kEmissionMin;
    f.flameRangeMax = kEmissionMax;
    f.fireRangeMin = kEmissionMin * kFlameHeat;
    f.fireRangeMax = kEmissionMax * kFlameHeat;
    f.fireRefMin = 0.0f;
    f.fireRefMax = kFlameHeat;
    f.fireValues[kFirePhysicality] = 1.0f;
    f.fireValues[kFireColourR] = f.fireValues[kFireColourG] = f.fireValues[kFireColourB] = 1.0f;
    f.fireValues[kFireKelvinLow] = 1500.0f;
    f.fireValues[kFireKelvinHigh] = 5500.0f;
    f.fireIntensity = 4.0f * 0.12f * 512.0f / res;  // Fire Intensity 4
    f.fireFalloff = 3.0f;
    f.fireExposure = 1.2f;
    f.fireSoftClip = 1.0f;
    f.fireToneMapOff = 1;
    f.fireHue[0] = 3.45f;
    f.fireHue[1] = -1.0f;
    f.fireHue[2] = 6.0f;
    f.fireHue[3] = 0.0f;
  }
  return f;
}

RenderResult DemoRun::render(float** image, int32_t outputPass) {
  if (!ready()) return RenderResult::kFailed;
  RenderFrameInput in = renderInput();
  in.outputPass = outputPass;
  return renderFrame(renderer_, &in, image);
}

FieldMoments DemoRun::moments() {
  FieldMoments m;
  SimSolver* sim = entry_.solver;
  if (!sim) return m;
  syncCudaStream(getSimStream(sim));
  const int32_t n = readSimActiveCount(sim);
  m.activeTiles = n;
  if (n <= 0) return m;
  std::vector<int32_t> slots(n);
  std::vector<uint64_t> keys(getSimTileCapacity(sim));
  if (cudaMemcpy(slots.data(), getSimActiveList(sim), n * sizeof(int32_t), cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(keys.data(), getSimSlotKeys(sim), keys.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost) !=
          cudaSuccess)
    return m;
  std::vector<uint16_t> rho, temp, flame, fuel, vx, vy, vz;
  readCores(getSimDensity(sim), slots, rho);
  readCores(getSimTemperature(sim), slots, temp);
  readCores(getSimFlame(sim), slots, flame);
  readCores(getSimFuel(sim), slots, fuel);
  readCores(getSimVelocityX(sim), slots, vx);
  readCores(getSimVelocityY(sim), slots, vy);
  readCores(getSimVelocityZ(sim), slots, vz);
  float centre[3];
  demoEmitterCentre(settings_, centre);
  double heatWeight = 0.0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const uint64_t key = keys[static_cast<size_t>(slots[i])];
    const int32_t ox = tileKeyX(key) * kTileSize, oy = tileKeyY(key) * kTileSize, oz = tileKeyZ(key) * kTileSize;
    const size_t base = i * kTileValues;
    for (int32_t z = 0; z < kTileSize; ++z)
      for (int32_t y = 0; y < kTileSize; ++y)
        for (int32_t x = 0; x < kTileSize; ++x) {
          const size_t v = base + tileValueIndex(0, x, y, z);
          const float d = halfToFloat(rho[v]), t = halfToFloat(temp[v]), fl = halfToFloat(flame[v]),
                      fu = halfToFloat(fuel[v]), u = halfToFloat(vx[v]), vv = halfToFloat(vy[v]),
                      w = halfToFloat(vz[v]);
          if (!std::isfinite(d) || !std::isfinite(t) || !std::isfinite(fl) || !std::isfinite(fu) ||
              !std::isfinite(u) || !std::isfinite(vv) || !std::isfinite(w)) {
            ++m.nonFinite;
            continue;
          }
          // Voxel (x, y, z) sits at (x, y, z), as the emitters place it.
          const double px = ox + x, py = oy + y, pz = oz + z;
          const double dx = px - centre[0], dz = pz - centre[2];
          m.density += d;
          m.temperature += t;
          m.flame += fl;
          m.fuel += fu;
          m.centroid[0] += d * px;
          m.centroid[1] += d * py;
          m.centroid[2] += d * pz;
          m.mirrorX += d * dx;
          m.mirrorZ += d * dz;
          m.spreadX += d * std::fabs(dx);
          m.spreadZ += d * std::fabs(dz);
          const double r = std::sqrt(dx * dx + dz * dz);
          if (t > 0.05f && r > 2.0) {
            m.outwardSpeed += t * (u * dx + w * dz) / r;
            heatWeight += t;
          }
          m.maxDensity = std::max(m.maxDensity, d);
          m.maxTemperature = std::max(m.maxTemperature, t);
          m.maxFlame = std::max(m.maxFlame, fl);
          m.maxSpeed = std::max(m.maxSpeed, std::sqrt(u * u + vv * vv + w * w));
          // The stored value of a voxel is the velocity through its low face.
          if (x + 1 < kTileSize && y + 1 < kTileSize && z + 1 < kTileSize) {
            const double du = halfToFloat(vx[base + tileValueIndex(0, x + 1, y, z)]) - u;
            const double dv = halfToFloat(vy[base + tileValueIndex(0, x, y + 1, z)]) - vv;
            const double dw = halfToFloat(vz[base + tileValueIndex(0, x, y, z + 1)]) - w;
            if (std::isfinite(du + dv + dw)) {
              m.absDivergence += std::fabs(du + dv + dw);
              m.absFaceGradient += std::fabs(du) + std::fabs(dv) + std::fabs(dw);
              m.divergenceRounding += halfRounding(u) + halfRounding(vv) + halfRounding(w) +
                                      halfRounding(u + du) + halfRounding(vv + dv) + halfRounding(w + dw);
            }
          }
        }
  }
  if (m.density > 0.0) {
    for (double& c : m.centroid) c /= m.density;
    m.mirrorX /= m.density;
    m.mirrorZ /= m.density;
    m.spreadX /= m.density;
    m.spreadZ /= m.density;
  }
  if (heatWeight > 0.0) m.outwardSpeed /= heatWeight;
  return m;
}

std::vector<float> straightRgba(const float* argb, int32_t width, int32_t height) {
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<float> out(n * 4, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float a = std::clamp(argb[4 * i], 0.0f, 1.0f);
    const float inv = a > 1e-6f ? 1.0f / a : 0.0f;
    for (int c = 0; c < 3; ++c) out[4 * i + c] = std::clamp(argb[4 * i + 1 + c] * inv, 0.0f, 1.0f);
    out[4 * i + 3] = a;
  }
  return out;
}
