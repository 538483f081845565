#include "nmb_cuda.h"

#include "core/fit_histogram.h"

#include "core/device_array.h"
#include "core/sim_solver.h"

#include <cmath>
#include <cstring>

namespace fit {

float LogRange::lowerEdge(int32_t i) const { return std::exp(static_cast<float>(i) / binsPerLog + logMin); }
float LogRange::upperEdge(int32_t i) const { return std::exp(static_cast<float>(i + 1) / binsPerLog + logMin); }

NmbCtlFitSrc controlSource(SimSolver* sim, int32_t kind, int32_t gateMode, const float* gateAux,
                           const float* speedOverride) {
  NmbCtlFitSrc src{};
  src.density = getSimDensity(sim);
  src.temperature = getSimTemperature(sim);
  src.flame = getSimFlame(sim);
  src.velX = getSimVelocityX(sim);
  src.velY = getSimVelocityY(sim);
  src.velZ = getSimVelocityZ(sim);
  src.kind = kind;
  src.gateMode = gateMode;
  src.gateAux = gateAux;
  src.speedOverride = speedOverride;
  return src;
}

bool ensureControlFitArrays(SimSolver* sim) {
  if (!sim->ctrlFitMinMax.data && !allocDeviceArray32(&sim->ctrlFitMinMax, 2)) return false;
  if (!sim->ctrlFitHist.data && !allocDeviceArray64(&sim->ctrlFitHist, kBins)) return false;
  return sim->ctrlFitMinMax.data && sim->ctrlFitHist.data;
}

bool controlMinMax(SimSolver* sim, int32_t activeCount, const NmbCtlFitSrc& src, MinMax* out) {
  *out = MinMax{};
  const uint32_t start[2] = {kNoMinimumBits, 0u};
  uploadDeviceArray32(&sim->ctrlFitMinMax, start, 2, &sim->stream);
  auto* cells = sim->ctrlFitMinMax.as<uint32_t>();
  if (launchCtlFitMinMax(activeCount, getSimActiveList(sim), src, cells, cells + 1, &sim->stream) != cudaSuccess)
    return false;
  uint32_t bits[2] = {kNoMinimumBits, 0u};
  cudaMemcpyAsync(bits, cells, sizeof(bits), cudaMemcpyDeviceToHost, sim->stream.stream);
  if (cudaStreamSynchronize(sim->stream.stream) != cudaSuccess) return false;
  out->taken = bits[0] != kNoMinimumBits;
  std::memcpy(&out->min, &bits[0], 4);
  std::memcpy(&out->max, &bits[1], 4);
  return true;
}

bool controlHistogram(SimSolver* sim, int32_t activeCount, const NmbCtlFitSrc& src, const LogRange& range,
                      uint64_t bins[kBins]) {
  std::memset(bins, 0, sizeof(uint64_t) * kBins);
  zeroDeviceArray64(&sim->ctrlFitHist, &sim->stream);
  auto* device = sim->ctrlFitHist.as<unsigned long long>();
  if (launchCtlFitHist(activeCount, getSimActiveList(sim), src, range.logMin, range.binsPerLog, device,
                       &sim->stream) != cudaSuccess)
    return false;
  readDeviceArray64(&sim->ctrlFitHist, bins, kBins, &sim->stream);
  return cudaStreamSynchronize(sim->stream.stream) == cudaSuccess;
}

int32_t percentileBin(const uint64_t bins[kBins], double percent) {
  uint64_t total = 0;
  for (int32_t i = 0; i < kBins; ++i) total += bins[i];
  if (total == 0) return -1;
  const double threshold = static_cast<double>(total) * percent / 100.0;
  uint64_t sum = 0;
  for (int32_t i = 0; i < kBins; ++i) {
    sum += bins[i];
    if (static_cast<double>(sum) >= threshold) return i;
  }
  return -1;
}

bool logRangeOf(float lowEnd, float highEnd, LogRange* out) {
  const float a = std::log(lowEnd), b = std::log(highEnd);
  if (!(b > a)) return false;
  out->logMin = a;
  out->binsPerLog = static_cast<float>(kBins) / (b - a);
  return true;
}

}  // namespace fit
