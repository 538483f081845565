#include "nmb_cuda.h"

#include "render_effect/loading/field_range_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/field_statistics.h"
#include "core/fit_histogram.h"
#include "core/gpu_memory.h"
#include "render_effect/loading/nvdb_state.h"

namespace {

constexpr float kFlameFloor = 1e-4f;
constexpr float kSimTemperatureFloor = 1.0f;
constexpr float kSmallestLogEnd = 1e-6f;
constexpr double kFitMargin = 1.05;
constexpr double kFitSlack = 1e-6;

float floatOf(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The measured minimum, 0 while it is still the start value.
float measuredMin(uint32_t bits) { return bits == kFieldMinCellStart ? 0.0f : floatOf(bits); }

// Device, context and stream of a state, ready for the fit passes.
void prepareState(NvdbState* state) {
  cudaSetDevice(getCudaDevice());
  makeGpuContextCurrent();
  if (!state->stream.stream) state->stream.stream = createCudaStream();
}

const __half* halfPool(const DeviceArray& a) { return static_cast<const __half*>(a.data); }

}  // namespace

int32_t launchNvdbFieldRange(void* stream, int32_t tileCount, const int32_t* activeList, const void* fieldA,
                             const void* fieldB, float floorA, uint32_t result[4], float floorB) {
  if (tileCount < 1 || !activeList || !fieldA || !result) return 1;
  int32_t* record = nullptr;
  cudaError_t err = cudaMalloc(reinterpret_cast<void**>(&record), 4 * sizeof(int32_t));
  if (err != cudaSuccess) return int32_t(err);
  CudaStreamHolder holder{static_cast<cudaStream_t>(stream)};
  const uint32_t start[4] = {kFieldMinCellStart, 0u, kFieldMinCellStart, 0u};
  cudaMemcpyAsync(record, start, sizeof start, cudaMemcpyHostToDevice, holder.stream);
  launchNvdbFieldRangeKernel(tileCount, activeList, static_cast<const __half*>(fieldA),
                             static_cast<const __half*>(fieldB), floorA, floorB, record, &holder);
  cudaMemcpyAsync(result, record, 4 * sizeof(uint32_t), cudaMemcpyDeviceToHost, holder.stream);
  cudaStreamSynchronize(holder.stream);
  cudaFree(record);
  return int32_t(cudaGetLastError());
}

float fitFieldRange(void* stream, int32_t tileCount, const int32_t* activeList, const void* field, float floor,
                    float min, float max, double percent) {
  if (tileCount < 1 || !activeList || !field || !(max > min) || percent >= 100.0) return max;
  const float lmin = std::log(std::max(min, kSmallestLogEnd)), lmax = std::log(max);
  if (!(lmax > lmin)) return max;
  const float scale = float(fit::kBins) / (lmax - lmin);
  unsigned long long* bins = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&bins), fit::kBins * sizeof(uint64_t)) != cudaSuccess) return max;
  CudaStreamHolder holder{static_cast<cudaStream_t>(stream)};
  uint64_t host[fit::kBins] = {};
  cudaMemsetAsync(bins, 0, sizeof host, holder.stream);
  launchNvdbFitMassHist(tileCount, activeList, static_cast<const __half*>(field), floor, lmin, scale, bins, &holder);
  cudaMemcpyAsync(host, bins, sizeof host, cudaMemcpyDeviceToHost, holder.stream);
  cudaStreamSynchronize(holder.stream);
  cudaFree(bins);
  const int32_t bin = fit::percentileBin(host, percent);
  if (bin < 0) return max;
  const float candidate = std::min(max, float(std::exp(double(bin + 1) / scale + lmin)));
  return double(candidate) > double(min) * kFitMargin + kFitSlack ? candidate : max;
}

bool fitDensityTemperatureRanges(NvdbState* state, float densityFloor, FieldRangeFit* fit) {
  if (fit) *fit = FieldRangeFit{};
  if (!state || !fit || state->tileCount < 1 || !state->density.data || !state->activeList.data) return false;
  prepareState(state);
  const float temperatureFloor = state->metaResolution > 0 ? kSimTemperatureFloor : kFitFloor;
  const void* temperature = state->hasTemperature ? state->temperature.data : nullptr;
  const auto* active = static_cast<const int32_t*>(state->activeList.data);
  uint32_t r[4] = {};
  if (launchNvdbFieldRange(state->stream.stream, state->tileCount, active, state->density.data, temperature,
                           densityFloor, r, temperatureFloor) != 0)
    return false;
  const float densityMax = floatOf(r[1]), temperatureMax = floatOf(r[3]);
  if (!(densityMax > 0.0f) && !(temperatureMax > 0.0f)) return false;
  if (densityMax > 0.0f) {
    fit->densityMin = measuredMin(r[0]);
    fit->densityMax = fitFieldRange(state->stream.stream, state->tileCount, active, state->density.data,
                                    densityFloor, std::max(densityFloor, fit->densityMin), densityMax, kFitPercent);
  }
  if (temperatureMax > 0.0f) {
    fit->temperatureMin = measuredMin(r[2]);
    fit->temperatureMax =
        fitFieldRange(state->stream.stream, state->tileCount, active, temperature, temperatureFloor,
                      std::max(temperatureFloor, fit->temperatureMin), temperatureMax, kFitPercent);
  }
  return true;
}

bool fitFlameRange(NvdbState* state, float* flameMin, float* flameMax) {
  if (flameMin) *flameMin = 0.0f;
  if (flameMax) *flameMax = 0.0f;
  if (!state || !flameMin || !flameMax || state->tileCount < 1 || !state->hasFlame || !state->flame.data ||
      !state->density.data || !state->activeList.data)
    return false;
  prepareState(state);
  const auto* active = static_cast<const int32_t*>(state->activeList.data);
  uint32_t r[4] = {};
  if (launchNvdbFieldRange(state->stream.stream, state->tileCount, active, state->density.data, state->flame.data,
                           kFlameFloor, r, kFlameFloor) != 0)
    return false;
  const float measuredMax = floatOf(r[3]);
  if (!(measuredMax > 0.0f)) return false;
  *flameMin = measuredMin(r[2]);
  *flameMax = fitFieldRange(state->stream.stream, state->tileCount, active, state->flame.data, kFlameFloor,
                            *flameMin < kFlameFloor ? kFlameFloor : *flameMin, measuredMax, kFitPercent);
  return true;
}
