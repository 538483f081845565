#include "step/substep_choice.h"

#include "core/tuning.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// trunc(ceil(x)) as a count; NaN and negative values give 0, huge ones INT32_MAX.
int32_t ceilCount(double x) {
  const double c = std::ceil(x);
  if (!(c > 0.0)) return 0;
  if (c >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(c);
}

// Hysteresis of a kept count K towards the proposal P: up at once, down by
// at most one decrement per frame. `hold` keeps K when it is about to fall.
int32_t hysteresis(int32_t kept, int32_t n0, int32_t proposal, bool hold, int32_t cap, int32_t resolution,
                   int32_t hardCap) {
  int32_t k = std::max(kept, n0);
  if (proposal > k) {
    k = proposal;
  } else if (proposal < k && !hold) {
    k = std::max(proposal, k - substepDecrement(k, cap, resolution));
  }
  return std::min(std::max(k, n0), hardCap);
}

}  // namespace

SubstepChoice chooseSubsteps(SubstepMemory& m, const SubstepInput& in) {
  SubstepChoice out{in.substeps, in.dt, 1.0f};
  const int32_t n0 = in.substeps;
  if (n0 <= 0) return out;
  const double dt0 = in.dt;
  const double frame = static_cast<double>(n0) * dt0;
  const double v = in.maxInputSpeed > 0.0f ? in.maxInputSpeed : 0.0;
  const int32_t cap = substepCap(in.resolution);
  const int32_t hardCap = hardSubstepCap(in.resolution);

  // Courant number of the input speed, relaxed above the cap.
  int32_t p = n0;
  if (v * dt0 > tuning::courantTarget) {
    p = std::max(ceilCount(frame * v / tuning::courantTarget), n0);
    if (p > cap) {
      const int32_t p2 = ceilCount(frame * v / tuning::courantRelaxed);
      p = p2 > cap ? std::min(p2, hardCap) : cap;
    }
  }
  // The wind's terminal drift speed.
  const double w = std::sqrt(static_cast<double>(in.wind[0]) * in.wind[0] + static_cast<double>(in.wind[1]) * in.wind[1] +
                             static_cast<double>(in.wind[2]) * in.wind[2]);
  if (w > 0.0) {
    const double keep = std::clamp(static_cast<double>(in.velocityDissipation), 1e-4, 0.9999);
    const double drift = w / -std::log(keep);
    if (drift * dt0 > tuning::windCourant) p = std::max(p, std::min(ceilCount(drift * frame / tuning::windCourant), cap));
  }
  const int32_t courantP = p;
  // The speed measured in the previous frame, once enough voxels were fast.
  if (m.fastCells >= tuning::measuredMinFastCells) {
    const int32_t kept = std::max(m.substeps, n0);
    const int32_t p3 = ceilCount(frame * m.measuredMaxSpeed / courantLimitFor());
    const int32_t twice = kept > INT32_MAX / 2 ? INT32_MAX : 2 * kept;
    p = std::max(p, std::min({p3, twice, cap}));
  }

  const bool hold = m.lastRunSubsteps == std::max(m.substeps, n0) && m.fastCellsAux >= tuning::measuredMinFastCells;
  const int32_t n = hysteresis(m.substeps, n0, p, hold, cap, in.resolution, hardCap);
  m.substeps = n;
  m.refSubsteps = hysteresis(m.refSubsteps, n0, courantP, false, cap, in.resolution, hardCap);

  out.substeps = n;
  out.dt = static_cast<float>(frame / n);

  // Kick: the count the input speed asked for, held back by the cap, decaying frame by frame.
  const float kick = v > 0.0 ? static_cast<float>(std::ceil(v * frame / tuning::courantTarget)) : 0.0f;
  float held = tuning::clampRatioDecay * m.clampRatio;
  const float measured = static_cast<float>(std::ceil(frame * m.measuredMaxSpeed / tuning::courantTarget));
  if (held > 0.0f && measured < held) held = measured;
  float k = std::max(kick, held);
  if (!(k > static_cast<float>(n))) k = 0.0f;
  m.clampRatio = k;
  out.kneeRef = k > static_cast<float>(n) ? k / static_cast<float>(n) : 1.0f;
  return out;
}
