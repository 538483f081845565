#include "sources/emitter_motion.h"

#include "core/sim_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

EmitterSamplePlan planEmitterSubstepSamples(const SimParams& params, int32_t substep, float displacement,
                                            float maxHalf, bool interp, float density, float temperature,
                                            float fuel) {
  EmitterSamplePlan plan{};
  const int32_t substeps = params.substeps;
  const float s = static_cast<float>(std::max(substeps, 1));
  // Voxels of travel per substep; a displacement that is not a positive number is none.
  const float travel = displacement > 0.0f ? displacement / s : 0.0f;
  const int32_t cap = std::max(params.maxSubsteps, 1);
  const float wanted = std::ceil(travel);
  plan.count = wanted >= static_cast<float>(cap) ? cap : std::max(1, static_cast<int32_t>(wanted));
  const float spacing = travel / static_cast<float>(plan.count);
  const float overlap = spacing > 1e-4f ? 2.0f * maxHalf / spacing : static_cast<float>(plan.count);
  plan.w = std::max(1.0f, std::min(static_cast<float>(plan.count), overlap));
  plan.weight = 1.0f / plan.w;
  if (interp && substeps > 0) {
    plan.start = static_cast<float>(substep) / static_cast<float>(substeps);
    plan.end = static_cast<float>(substep + 1) / static_cast<float>(substeps);
  } else {
    plan.start = 1.0f;
    plan.end = 1.0f;
  }
  plan.planDensity = density;
  plan.planTemperature = temperature;
  plan.fuelShare = fuel;
  return plan;
}

namespace {
constexpr int kTrailCopiesWord = 0;
constexpr int kTrailBlurWord = 3;
constexpr int kTrailTaperWord = 9;
constexpr int kTaperSamples = 32;
constexpr int kMaxTrailCopies = 16;

float wordFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof(f));
  return f;
}
}  // namespace

float curveMeanOverSubsteps(const uint32_t* trail, float* meanA, float* meanB) {
  float sum = 0.0f, widths = 0.0f;
  if (trail) {
    const int32_t copies = static_cast<int32_t>(trail[kTrailCopiesWord]);
    const bool blur = trail[kTrailBlurWord] != 0;
    const float* taper = nullptr;
    float samples[kTaperSamples];
    for (int i = 0; i < kTaperSamples; ++i) samples[i] = wordFloat(trail[kTrailTaperWord + i]);
    taper = samples;
    const int32_t m = std::min(copies, kMaxTrailCopies);
    if (m < 1) {
      sum = taper[0];
      widths = 1.0f;
    } else {
      const float fm = static_cast<float>(m);
      for (int32_t i = 0; i <= m; ++i) {
        const float b = static_cast<float>(i) / fm;
        const float c = blur ? (std::min(b + 0.5f / fm, 1.0f) - std::max(b - 0.5f / fm, 0.0f)) * fm : 1.0f;
        const float x = 31.0f * std::min(b, 1.0f);
        const int32_t j = b <= 0.0f ? 0 : std::min(static_cast<int32_t>(x), 30);
        const float value = taper[j] + (taper[j + 1] - taper[j]) * (x - static_cast<float>(j));
        sum += c * value;
        widths += c;
      }
    }
  }
  if (!(sum > 1e-6f)) sum = -1.0f;
  if (meanA) *meanA = sum;
  if (meanB) *meanB = widths;
  return sum;
}
