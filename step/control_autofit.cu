#include "nmb_cuda.h"

#include "step/control_autofit.h"

#include "core/fit_histogram.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "solver/nearby_smoke.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kFitPercentile = 99.0;
constexpr float kRelativeFloor = 0.0001f;  // of the maximum
constexpr float kAbsoluteFloor = 0.000001f;

bool fittedSource(int32_t source) { return source == 0 || source == 1 || source == 3; }

}  // namespace

float fitControlMaximum(SimSolver* sim, int32_t activeCount, int32_t kind, const float* speedOverride) {
  if (activeCount <= 0 || !fit::ensureControlFitArrays(sim)) return 0.0f;
  const NmbCtlFitSrc src = fit::controlSource(sim, kind, 0, nullptr, speedOverride);
  fit::MinMax range;
  if (!fit::controlMinMax(sim, activeCount, src, &range) || !range.taken) return 0.0f;
  const float max = range.max;
  if (!(max > 0.0f)) return 0.0f;
  const float lo = std::max({range.min, max * kRelativeFloor, kAbsoluteFloor});
  fit::LogRange bins;
  if (!fit::logRangeOf(lo, max, &bins)) return max;
  uint64_t hist[fit::kBins];
  if (!fit::controlHistogram(sim, activeCount, src, bins, hist)) return max;
  const int32_t bin = fit::percentileBin(hist, kFitPercentile);
  return bin < 0 ? max : std::min(max, bins.upperEdge(bin));
}

void autoFitControlSpecs(SimSolver* sim, SimParams& params) {
  if (!sim) return;
  NmbCtrlSpec* specs[] = {&params.dissipationControl, &params.turbControl, &params.heatTurbControl,
                          &params.disturbControl, &params.shredControl};
  bool used[4] = {};
  for (const NmbCtrlSpec* s : specs)
    if (fittedSource(s->source)) used[s->source] = true;
  if (!used[0] && !used[1] && !used[3]) return;

  const int32_t activeCount = readSimActiveCount(sim);
  for (int32_t k : {0, 1, 3}) {
    if (!used[k]) continue;
    const float r = fitControlMaximum(sim, activeCount, k, nullptr);
    if (r > sim->ctrlFitRefs[k]) sim->ctrlFitRefs[k] = r;
  }

  const bool bulk = params.disturbControl.source == 3;
  if (bulk) {
    float* pool = static_cast<float*>(sim->divergence.data);
    if (activeCount > 0) computeBulkSpeed(sim, activeCount, pool);
    const float r = fitControlMaximum(sim, activeCount, 3, pool);
    if (r > sim->ctrlFitRefs[kBulkSpeedRef]) sim->ctrlFitRefs[kBulkSpeedRef] = r;
  }

  for (NmbCtrlSpec* s : specs) {
    if (!fittedSource(s->source)) continue;
    const float reference = (bulk && s == &params.disturbControl) ? sim->ctrlFitRefs[kBulkSpeedRef]
                                                                  : sim->ctrlFitRefs[s->source];
    s->rangeMin *= reference;
    s->rangeMax *= reference;
  }
}
