#include "nmb_cuda.h"

#include "step/field_fits.h"

#include "step/control_autofit.h"
#include "core/device_array.h"
#include "core/field_statistics.h"
#include "core/fit_histogram.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "solver/nearby_smoke.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kReferencePercentile = 99.5;
constexpr float kTemperatureFloor = 1.0f;
constexpr float kFlameFloor = 0.0001f;
constexpr float kAbsoluteFloor = 0.000001f;
constexpr int32_t kNoMinimum = 0x7F7FFFFF;

void selectDevice() {
  cudaSetDevice(getCudaDevice());
  makeGpuContextCurrent();
}

float bitsToFloat(int32_t bits) {
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

const __half* sliceChannel(SimSolver* sim, int32_t channel) {
  switch (channel) {
    case kSliceTemperature: return getSimTemperature(sim);
    case kSliceVelocityX: return getSimVelocityX(sim);
    case kSliceVelocityY: return getSimVelocityY(sim);
    case kSliceVelocityZ: return getSimVelocityZ(sim);
    case kSliceColourR: return sim->hasColour ? getSimColourR(sim) : nullptr;
    case kSliceColourG: return sim->hasColour ? getSimColourG(sim) : nullptr;
    case kSliceColourB: return sim->hasColour ? getSimColourB(sim) : nullptr;
    case kSliceFuel: return getSimFuel(sim);
    case kSliceFlame: return (sim->flameLive || sim->fireSeen) ? getSimFlame(sim) : nullptr;
    case kSliceCrackle: return (sim->flameLive && sim->crackleLive) ? getSimCrackle(sim) : nullptr;
    default: return getSimDensity(sim);
  }
}

// Min and max of up to two fields above their floors (fieldRangeKernel);
// cells that took nothing keep kNoMinimum and 0.
struct FieldRange {
  int32_t minA = kNoMinimum, maxA = 0, minB = kNoMinimum, maxB = 0;
};

bool fieldRange(SimSolver* sim, int32_t activeCount, const __half* a, const __half* b, float floorA, float floorB,
                FieldRange* out) {
  DeviceArray cells;
  if (!allocDeviceArray32(&cells, 4)) return false;
  const int32_t start[4] = {kNoMinimum, 0, kNoMinimum, 0};
  uploadDeviceArray32(&cells, start, 4, &sim->stream);
  int32_t* c = cells.as<int32_t>();
  bool ok = launchFieldRange(activeCount, getSimActiveList(sim), a, b, floorA, floorB, c, c + 1, c + 2, c + 3,
                             &sim->stream) == cudaSuccess;
  int32_t host[4] = {kNoMinimum, 0, kNoMinimum, 0};
  if (ok) {
    cudaMemcpyAsync(host, c, sizeof(host), cudaMemcpyDeviceToHost, sim->stream.stream);
    ok = cudaStreamSynchronize(sim->stream.stream) == cudaSuccess;
  }
  freeDeviceArray(&cells);
  *out = FieldRange{host[0], host[1], host[2], host[3]};
  return ok;
}

// The maximum narrowed to the upper edge of the bin holding the 99.5th
// percentile of the value-weighted histogram of `field` between the two
// ends; the maximum when the histogram cannot be built or is empty.
float massFit(SimSolver* sim, int32_t activeCount, const __half* field, float floor, float lowEnd, float max) {
  fit::LogRange range;
  if (!fit::logRangeOf(lowEnd, max, &range)) return max;
  DeviceArray bins;
  if (!allocDeviceArray64(&bins, fit::kBins)) return max;
  zeroDeviceArray64(&bins, &sim->stream);
  uint64_t host[fit::kBins] = {};
  bool ok = launchFitMassHist(activeCount, getSimActiveList(sim), field, floor, range.logMin, range.binsPerLog,
                              bins.as<unsigned long long>(), &sim->stream) == cudaSuccess;
  if (ok) {
    readDeviceArray64(&bins, host, fit::kBins, &sim->stream);
    ok = cudaStreamSynchronize(sim->stream.stream) == cudaSuccess;
  }
  freeDeviceArray(&bins);
  const int32_t bin = ok ? fit::percentileBin(host, kReferencePercentile) : -1;
  return bin < 0 ? max : std::min(max, range.upperEdge(bin));
}

// A fitted maximum replaces the raw one only when clearly above the minimum.
float narrowed(float raw, float fitted, float lowest) { return fitted > 1.05f * lowest + kAbsoluteFloor ? fitted : raw; }

}  // namespace

bool readSliceXY(SimSolver* sim, int32_t channel, int32_t z, int32_t x0, int32_t y0, int32_t width, int32_t height,
                 float* out) {
  if (!sim || !out || width < 0 || height < 0) return false;
  const __half* field = sliceChannel(sim, channel);
  if (!field) return false;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels == 0) return true;
  selectDevice();
  DeviceArray buffer;
  if (!allocDeviceArray32(&buffer, pixels)) return false;
  bool ok = launchSliceXY(field, getSimHashKeys(sim), getSimHashSlots(sim), getSimHashMask(sim), z, x0, y0, width,
                          height, buffer.as<float>(), &sim->stream) == cudaSuccess;
  if (ok) {
    cudaMemcpyAsync(out, buffer.data, pixels * sizeof(float), cudaMemcpyDeviceToHost, sim->stream.stream);
    ok = cudaStreamSynchronize(sim->stream.stream) == cudaSuccess;
  }
  freeDeviceArray(&buffer);
  if (!ok) std::fill(out, out + pixels, 0.0f);
  return ok;
}

bool fitReferenceRanges(SimSolver* sim, float densityFloor, ReferenceRanges* out) {
  if (!out) return false;
  *out = ReferenceRanges{};
  if (!sim) return false;
  selectDevice();
  const int32_t activeCount = readSimActiveCount(sim);
  if (activeCount <= 0) return false;
  FieldRange r;
  const __half* density = getSimDensity(sim);
  const __half* temperature = getSimTemperature(sim);
  if (!fieldRange(sim, activeCount, density, temperature, densityFloor, kTemperatureFloor, &r)) return false;
  float dMin = bitsToFloat(r.minA), dMax = bitsToFloat(r.maxA);
  float tMin = bitsToFloat(r.minB), tMax = bitsToFloat(r.maxB);
  if (!(dMax > 0.0f) && !(tMax > 0.0f)) return false;

  if (dMax > 0.0f) {
    if (dMax > dMin)
      dMax = narrowed(dMax, massFit(sim, activeCount, density, densityFloor, std::max(dMin, kAbsoluteFloor), dMax),
                      dMin);
    out->densityMin = dMin;
    out->densityMax = dMax;
  }
  if (tMax > 0.0f) {
    const bool tTaken = r.minB != kNoMinimum;
    const float lowT = tTaken ? tMin : 1.0f;
    if (tMax > lowT)
      tMax = narrowed(tMax,
                      massFit(sim, activeCount, temperature, kTemperatureFloor, std::max(lowT, kAbsoluteFloor), tMax),
                      lowT);
    out->temperatureMax = tMax;
    out->temperatureMin = tTaken ? tMin : 0.0f;
  }
  return true;
}

bool fitFlameReferenceRange(SimSolver* sim, float* flameMin, float* flameMax) {
  if (flameMin) *flameMin = 0.0f;
  if (flameMax) *flameMax = 0.0f;
  if (!sim || !flameMin || !flameMax || !(sim->flameLive || sim->fireSeen)) return false;
  const __half* flame = getSimFlame(sim);
  if (!flame) return false;
  selectDevice();
  const int32_t activeCount = readSimActiveCount(sim);
  if (activeCount <= 0) return false;
  FieldRange r;
  if (!fieldRange(sim, activeCount, getSimDensity(sim), flame, kFlameFloor, kFlameFloor, &r)) return false;
  float fMax = bitsToFloat(r.maxB);
  if (!(fMax > 0.0f)) return false;
  const bool taken = r.minB != kNoMinimum;
  const float lowF = taken ? bitsToFloat(r.minB) : kFlameFloor;
  if (fMax > lowF)
    fMax = narrowed(fMax, massFit(sim, activeCount, flame, kFlameFloor, std::max(lowF, kAbsoluteFloor), fMax), lowF);
  *flameMax = fMax;
  *flameMin = taken ? bitsToFloat(r.minB) : 0.0f;
  return true;
}

bool fitControlRange(SimSolver* sim, int32_t kind, int32_t gateMode, float highPercentile, float* low, float* high,
                     float lowPercentile) {
  if (sim) sim->generation = nextSimGeneration();
  if (low) *low = 0.0f;
  if (high) *high = 0.0f;
  if (!sim || !low || !high || kind < 0 || kind > 3) return false;
  const bool flamePresent = sim->flameLive || sim->fireSeen;
  if ((kind == 2 || gateMode == 4) && !(flamePresent && getSimFlame(sim))) return false;
  selectDevice();
  const int32_t activeCount = readSimActiveCount(sim);
  if (activeCount <= 0 || !fit::ensureControlFitArrays(sim)) return false;

  const float* aux = nullptr;
  if (gateMode == 5) {
    if (kind == 3) aux = spreadNearbySmokeSpeed(sim, activeCount);
    else if (kind == 1) aux = spreadNearbySmokeField(sim, activeCount, getSimTemperature(sim));
    else if (kind == 2) aux = spreadNearbySmokeField(sim, activeCount, getSimFlame(sim));
  }
  const NmbCtlFitSrc src = fit::controlSource(sim, kind, gateMode, aux, nullptr);
  fit::MinMax range;
  if (!fit::controlMinMax(sim, activeCount, src, &range) || !range.taken) return false;
  float lo = range.min, hi = range.max;
  if (range.min >= range.max || (highPercentile >= 100.0f && lowPercentile <= 0.0f)) {
    *low = lo;
    *high = hi;
    return true;
  }

  fit::LogRange bins;
  uint64_t hist[fit::kBins];
  const float lowEnd = std::max({range.min, range.max * 0.0001f, kAbsoluteFloor});
  if (fit::logRangeOf(lowEnd, range.max, &bins) && fit::controlHistogram(sim, activeCount, src, bins, hist)) {
    uint64_t total = 0;
    for (uint64_t b : hist) total += b;
    const double qLow = std::max(static_cast<double>(lowPercentile), 0.0) * static_cast<double>(total) / 100.0;
    const double qHigh = std::min(static_cast<double>(highPercentile), 100.0) * static_cast<double>(total) / 100.0;
    bool lowSet = false;
    uint64_t sum = 0;
    for (int32_t i = 0; total > 0 && i < fit::kBins; ++i) {
      sum += hist[i];
      if (lowPercentile > 0.0f && !lowSet && qLow <= static_cast<double>(sum)) {
        if (i > 0) lo = std::max(range.min, bins.lowerEdge(i));
        lowSet = true;
      }
      if (highPercentile < 100.0f && qHigh <= static_cast<double>(sum)) {
        const float v = std::min(range.max, bins.upperEdge(i));
        if (v > 1.05f * lo + kAbsoluteFloor) hi = v;
        break;
      }
    }
  }
  if (!(hi > lo)) hi = range.max;
  *low = lo;
  *high = hi;
  return true;
}

float fitControlRangeMinMax(SimSolver* sim, int32_t kind) {
  if (!sim || !(kind == 0 || kind == 1 || kind == 3)) return 0.0f;
  selectDevice();
  const int32_t activeCount = readSimActiveCount(sim);
  return std::max(sim->ctrlFitRefs[kind], fitControlMaximum(sim, activeCount, kind, nullptr));
}
