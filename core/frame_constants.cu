#include "nmb_cuda.h"

#include "core/frame_constants.h"

#include "core/gpu_memory.h"
#include "core/tuning.h"

#include <mutex>

__device__ NmbCtrlSpec g_opCtrlSpec[kOpCtrlSpecs];
__device__ float g_pyroFuelRef = 0.0f;
__device__ float g_tDetailLo = 0.0f;
__device__ float g_tDetailHi = 0.0f;
__device__ int32_t g_rotateForces = 0;
__device__ float g_tHiScale = 1.0f;
__device__ float g_tLoScale = 1.0f;
__device__ float g_tHeatScale = 1.0f;
__device__ float g_tHiStr = 1.0f;
__device__ float g_tLoStr = 1.0f;
__device__ int32_t g_detailSmooth = 0;
__device__ float g_noiseOffsetScale = 0.0f;
__device__ float g_motionJitterAmp = 0.0f;
__device__ int32_t g_inheritWeightMode = 0;
__device__ float g_inheritProfile = 0.0f;
__device__ float g_pointFieldOffset[3];

namespace {

template <class T>
bool copyBlocking(const T& symbol, const void* src, size_t bytes) {
  return cudaMemcpyToSymbol(symbol, src, bytes) == cudaSuccess;
}

// What the last successful upload of the per-process constants held.
struct ProcessConstantCache {
  std::mutex mutex;
  bool valid = false;
  float jitter = 0.0f;
  int32_t weightMode = 0;
  float profile = 0.0f;
  int64_t uploads = 0;
};
ProcessConstantCache& processCache() {
  static ProcessConstantCache cache;
  return cache;
}

}  // namespace

FrameDetailConstants frameDetailConstants(const SimParams& p) {
  FrameDetailConstants c{};
  c.hiScale = p.detailCore > 0.0f ? p.detailCore : 1.0f;
  c.loScale = p.detailEdge > 0.0f ? p.detailEdge : 1.0f;
  c.heatScale = p.detailHeat > 0.0f ? p.detailHeat : 1.0f;
  c.hiStr = 1.0f;
  c.loStr = 1.0f;
  c.smooth = 1;
  return c;
}

bool detailConstantsActive(const FrameDetailConstants& c) {
  return c.smooth == 1 && (c.hiScale != 1.0f || c.loScale != 1.0f || c.heatScale != 1.0f || c.hiStr != 1.0f ||
                           c.loStr != 1.0f);
}

bool uploadControlConstants(const SimParams& p, bool fireOn) {
  const NmbCtrlSpec specs[kOpCtrlSpecs] = {p.turbControl, p.heatTurbControl, p.disturbControl, p.shredControl};
  const float fuelRef = fireOn ? tuning::pyroFuelRef : 0.0f;
  bool ok = copyBlocking(g_opCtrlSpec, specs, sizeof(specs));
  ok = copyBlocking(g_pyroFuelRef, &fuelRef, sizeof(fuelRef)) && ok;
  return ok;
}

bool uploadDetailWindow() {
  const float lo = tuning::detailWindowLo, hi = tuning::detailWindowHi;
  bool ok = copyBlocking(g_tDetailLo, &lo, sizeof(lo));
  ok = copyBlocking(g_tDetailHi, &hi, sizeof(hi)) && ok;
  return ok;
}

bool uploadDetailConstants(const FrameDetailConstants& c) {
  const int32_t rotate = 1;
  bool ok = copyBlocking(g_rotateForces, &rotate, sizeof(rotate));
  ok = copyBlocking(g_tHiScale, &c.hiScale, sizeof(float)) && ok;
  ok = copyBlocking(g_tLoScale, &c.loScale, sizeof(float)) && ok;
  ok = copyBlocking(g_tHeatScale, &c.heatScale, sizeof(float)) && ok;
  ok = copyBlocking(g_tHiStr, &c.hiStr, sizeof(float)) && ok;
  ok = copyBlocking(g_tLoStr, &c.loStr, sizeof(float)) && ok;
  ok = copyBlocking(g_detailSmooth, &c.smooth, sizeof(int32_t)) && ok;
  return ok;
}

bool uploadProcessConstants() {
  ProcessConstantCache& c = processCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const float jitter = tuning::motionJitterAmp;
  const int32_t mode = tuning::inheritWeightMode;
  const float profile = tuning::inheritProfile;
  if (c.valid && c.jitter == jitter && c.weightMode == mode && c.profile == profile) return true;
  bool ok = copyBlocking(g_motionJitterAmp, &jitter, sizeof(jitter));
  ok = copyBlocking(g_inheritWeightMode, &mode, sizeof(mode)) && ok;
  ok = copyBlocking(g_inheritProfile, &profile, sizeof(profile)) && ok;
  ++c.uploads;
  c.valid = ok;
  if (ok) {
    c.jitter = jitter;
    c.weightMode = mode;
    c.profile = profile;
  }
  return ok;
}

void forgetProcessConstants() {
  ProcessConstantCache& c = processCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.valid = false;
}

int64_t processConstantUploads() {
  ProcessConstantCache& c = processCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.uploads;
}

cudaError_t uploadNoiseOffsetScale(float scale, void* holder) {
  return cudaMemcpyToSymbolAsync(g_noiseOffsetScale, &scale, sizeof(scale), 0, cudaMemcpyHostToDevice,
                                 holderStream(holder));
}

cudaError_t uploadPointFieldOffset(const float origin[3], void* holder) {
  return cudaMemcpyToSymbolAsync(g_pointFieldOffset, origin, 3 * sizeof(float), 0, cudaMemcpyHostToDevice,
                                 holderStream(holder));
}
