// Host side of the robust field maxima: the control-fit min/max and histogram
// passes on the simulation's two shared result arrays, and the percentile
// walk over a 512-bin histogram of ln(value).
#pragma once

#include "nmb_cuda.h"

#include "core/field_statistics.h"

#include <cstdint>

struct SimSolver;

namespace fit {

constexpr int32_t kBins = 512;
constexpr uint32_t kNoMinimumBits = 0x7F7FFFFFu;  // the minimum cell's start: nothing taken

// Min and max of the values the control source takes.
struct MinMax {
  bool taken = false;  // some voxel was taken
  float min = 0.0f;
  float max = 0.0f;
};

// A histogram's range: ln of its low and high ends and the bins per log unit.
struct LogRange {
  float logMin = 0.0f;
  float binsPerLog = 0.0f;
  // Lower and upper edge of bin i.
  float lowerEdge(int32_t i) const;
  float upperEdge(int32_t i) const;
};

// The control-fit source record of a kind under a gate, with the simulation's
// channels (the flame as getSimFlame gives it).
NmbCtlFitSrc controlSource(SimSolver* sim, int32_t kind, int32_t gateMode, const float* gateAux,
                           const float* speedOverride);

// Creates the simulation's ctrlFitMinMax and ctrlFitHist on first use; false
// when either cannot be created.
bool ensureControlFitArrays(SimSolver* sim);

// nmbCtlFitMinMaxKernel over the active tiles into ctrlFitMinMax, read back
// after a wait. False when the launch was refused.
bool controlMinMax(SimSolver* sim, int32_t activeCount, const NmbCtlFitSrc& src, MinMax* out);

// nmbCtlFitHistKernel over the zeroed ctrlFitHist, read back after a wait.
bool controlHistogram(SimSolver* sim, int32_t activeCount, const NmbCtlFitSrc& src, const LogRange& range,
                      uint64_t bins[kBins]);

// Index of the first bin at which the running sum reaches total x percent /
// 100, or -1 when the histogram is empty or no bin reaches it.
int32_t percentileBin(const uint64_t bins[kBins], double percent);

// The range of a histogram from low to high end; false when ln(low) is not
// below ln(high) (single precision).
bool logRangeOf(float lowEnd, float highEnd, LogRange* out);

}  // namespace fit
