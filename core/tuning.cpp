/*
 * Turns the constants in the tuning namespace, together with a grid resolution or frame settings,
 * into the limits and small numeric rules that the simulation stages use. The functions keep no
 * state, so results depend only on the arguments and those constants, and no call order is needed.
 * Some build on others: the hard cap scales the substep cap, the Courant limit reads the speed cap
 * factor, and emitter paths go through the polyline lerp. Both curve emitter queries share one
 * traversal, so they agree on which emitters count.
 */
#include "core/tuning.h"

#include <algorithm>
#include <cmath>

#include "core/sim_params.h"

int32_t substepCap(int32_t resolution) {
  // Resolution 256 gives 8; resolution 32 gives 1, which the next line raises to 2.
  const long cap = std::lround(static_cast<double>(resolution) * tuning::capPerTileNum / tuning::capPerTileDen);
  return static_cast<int32_t>(std::max(cap, 2L));
}

int32_t hardSubstepCap(int32_t resolution) { return tuning::hardCapFactor * substepCap(resolution); }

int32_t idleGraceChecks(int32_t substeps) { return tuning::idleGraceFactor * std::max(1, substeps); }

int32_t substepDecrement(int32_t a, int32_t cap, int32_t resolution) {
  // The floor is at least 1, so the returned reduction is never zero. With a = 100, cap = 32 and
  // resolution 1024, the floor is 2 and the result is 100 / 8 = 12.
  const int32_t floorStep = static_cast<int32_t>(std::max(std::lround(resolution / 512.0), 1L));
  if (a > cap && a / 8 > floorStep) return a / 8;
  return floorStep;
}

float falloffExp50(float x) { return x > 0.0f ? std::exp(-50.0f * x) : 1.0f; }

float knobHalfWeight() { return 0.5f; }

float fuelRefValue() { return tuning::pyroFuelRef; }

float speedOverKnee(float x) { return x > 20.0f ? x / 20.0f : 0.0f; }

float speedCapFactorFor(float configured) { return configured > 0.05f ? configured : 4.0f; }

float speedCapFactor() { return speedCapFactorFor(tuning::speedCapFactor); }

// With the built-in values this is min(2.5, 0.95 x 4.0) = 2.5.
float courantLimitFor() { return std::min(std::max(tuning::courantLimit, 0.5f), 0.95f * speedCapFactor()); }

float farFieldWeight(const SimParams& params) { return std::clamp(params.farFieldAlpha, 0.0f, 0.99f); }

float safeReciprocal(float x) { return x > 0.001f ? 1.0f / x : 0.0f; }

// The fallback d is not range-checked, so callers must pass 1 to 3 to get an index from 0 to 2.
int32_t modeIndex(int32_t a, int32_t d) { return (a >= 1 && a <= 3 ? a : d) - 1; }

int32_t operationKind(int32_t t) {
  if (t == 1) return 0;
  if (t == 2) return 2;
  return 1;
}

// A negative result marks a rate that is zero or below, distinct from a real fraction of 0.
float rateToFraction(float r, float t) { return r > 0.0f ? 1.0f - std::exp(-r * t) : -1.0f; }

float lerpPolyline(const float (*values)[3], int32_t count, float x, float out3[3]) {
  if (count <= 0) {
    out3[0] = out3[1] = out3[2] = 0.0f;
    return 0.0f;
  }
  if (count == 1) {
    for (int i = 0; i < 3; ++i) out3[i] = values[0][i];
    return out3[2];
  }
  const float u = static_cast<float>(count - 1) * x;
  // Clamp before converting so that a far or non-finite x stays on the polyline.
  const float uc = std::isfinite(u) ? std::clamp(std::trunc(u), 0.0f, static_cast<float>(count - 2))
                                    : static_cast<float>(u > 0.0f ? count - 2 : 0);
  // Stopping at count - 2 keeps c + 1 a valid index. With 5 points, x = 1 gives u = 4, c = 3 and f
  // = 1, which is the last point.
  const int32_t c = static_cast<int32_t>(uc);
  const float f = u - static_cast<float>(c);
  for (int i = 0; i < 3; ++i) out3[i] = values[c][i] + (values[c + 1][i] - values[c][i]) * f;
  return out3[2];
}

void emitterPathPosition(const EmitterPathSamples& path, float x, float out3[3]) {
  if (path.count < 2 || path.samples == nullptr) {
    for (int i = 0; i < 3; ++i) out3[i] = path.previous[i] + (path.current[i] - path.previous[i]) * x;
    return;
  }
  lerpPolyline(path.samples, path.count, x, out3);
}

void clampVectorLength(float cap, float v[3]) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len > cap && len > 1e-6f) {
    const float s = cap / len;
    for (int i = 0; i < 3; ++i) v[i] *= s;
  }
}

bool flagAnd(bool flag, float v) { return flag && v != 0.0f; }

float hashRandom(float x, int32_t a, int32_t b) {
  const float scaled = std::trunc(x * 1000.0f);
  // Out-of-range times wrap like any other 32-bit value instead of being undefined.
  int64_t t = 0;
  if (std::isfinite(scaled) && std::fabs(scaled) < 9.0e18f) t = static_cast<int64_t>(scaled);
  // Unsigned arithmetic makes the overflow wrap, which is well defined.
  uint32_t h = static_cast<uint32_t>(a) * 668265263u + static_cast<uint32_t>(t) * 374761393u -
               static_cast<uint32_t>(b) * 2048144777u;
  h ^= h >> 13;
  h *= 1274126177u;
  // A float holds 24 bits exactly, so the largest result stays just below 1.
  return static_cast<float>((h ^ (h >> 16)) & 0xFFFFFFu) * (1.0f / 16777216.0f);
}

void* poolHalfPointer(void* data, uint64_t bytes, bool second) {
  if (!second || data == nullptr) return data;
  constexpr uint64_t kFloatTileBytes = 186624;  // 46,656 floats
  // The division drops a partial tile: 400,000 bytes hold 2 whole tiles, so the pointer moves
  // 186,624 bytes.
  return static_cast<unsigned char*>(data) + (bytes / kFloatTileBytes) * (kFloatTileBytes / 2);
}

namespace {

bool curveRecordUsable(const StackedEmitterPack& pack) { return pack.nodeCount >= 2; }

// Calls f(pack) for every curve emitter of the frame.
template <class F>
void forEachCurveEmitter(const SimParams& p, F&& f) {
  if (p.emitShape == 5 && curveRecordUsable(p.curves[0])) f(p.curves[0]);
  const int32_t n = std::min(p.stackedCount, kMaxStackedEmitters);
  for (int32_t k = 0; k < n; ++k) {
    const StackedEmitter& s = p.stacked[k];
    // Record 0 belongs to the primary emitter, so stacked emitter k reads record k + 1.
    if (s.shape == 5 && s.layer == 0 && s.points == 0 && curveRecordUsable(p.curves[k + 1])) f(p.curves[k + 1]);
  }
}

}  // namespace

bool hasCurveEmitter(const SimParams& params) {
  bool any = false;
  forEachCurveEmitter(params, [&](const StackedEmitterPack&) { any = true; });
  return any;
}

float curveEmitterSpeed(const SimParams& params) {
  float best = 0.0f;
  forEachCurveEmitter(params, [&](const StackedEmitterPack& c) {
    best = std::max(best, std::fabs(c.swirlSpeed) + std::fabs(c.flowSpeed));
  });
  return best;
}
