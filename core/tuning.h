// Built-in tuning values of the simulation step and the small utility rules
// its stages share. The values are fixed numbers of the system, not controls.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimParams;

namespace tuning {

inline constexpr bool crackleChannelOn = true;
inline constexpr float courantLimit = 2.5f;
inline constexpr float speedCapFactor = 4.0f;
inline constexpr float courantTarget = 0.8f;
inline constexpr float courantRelaxed = 2.0f;
inline constexpr int32_t capPerTileNum = 16;   // substep cap = lround(resolution x 16 / 512)
inline constexpr int32_t capPerTileDen = 512;
inline constexpr int32_t hardCapFactor = 4;
inline constexpr float windCourant = 1.4f;
inline constexpr int32_t measuredMinFastCells = 512;
inline constexpr float clampRatioDecay = 0.875f;
inline constexpr float emitterSpeedCapRes = 0.75f;
inline constexpr float emitterBoxScale = 1.0f;
inline constexpr int64_t emitterBoxMaxTiles = 1048576;
inline constexpr int32_t dilationPasses = 1;
inline constexpr float dilateDensity = 0.001f;
inline constexpr float dilateTemperature = 1.0f;
inline constexpr int32_t idleGraceFactor = 8;
inline constexpr int32_t commitSpareSlots = 64;
inline constexpr int32_t commitSlackPages = 18;
inline constexpr float continuityMaxExponent = 0.5f;
inline constexpr float continuitySurfaceOffset = 4.0f;
inline constexpr float continuitySurfaceWidth = 2.0f;
inline constexpr float macGateHigh = 0.1f;
inline constexpr float pyroFuelRef = 20.0f;
inline constexpr bool fireCheckOn = true;
inline constexpr int32_t quietFireChecksLimit = 3;
inline constexpr float noFlameLevel = 0.00048828125f;  // 2^-11
inline constexpr float noFuelLevel = 0.02f;
inline constexpr float shiftSpeedLimit = 1.75f;
inline constexpr float blockMinVoxels = 1.0f;
inline constexpr float motionJitterAmp = 0.45f;
inline constexpr int32_t inheritWeightMode = 1;
inline constexpr float inheritProfile = 0.0f;
inline constexpr float detailWindowLo = 0.05f;
inline constexpr float detailWindowHi = 0.5f;

}  // namespace tuning

// Substep cap of a grid: lround(resolution x 16 / 512), at least 2.
int32_t substepCap(int32_t resolution);
// Hard substep cap: 4 x the cap.
int32_t hardSubstepCap(int32_t resolution);
// Deactivation grace in checks: 8 x max(1, substeps).
int32_t idleGraceChecks(int32_t substeps);

// Reduction of the substep count when a frame is retried with fewer substeps:
// a / 8 when a > cap and a / 8 > max(lround(resolution / 512), 1), else that floor.
int32_t substepDecrement(int32_t a, int32_t cap, int32_t resolution);

float falloffExp50(float x);
float knobHalfWeight();
float fuelRefValue();
float speedOverKnee(float x);
// Emitter speed cap factor: a configured value above 0.05, else 4.0.
float speedCapFactorFor(float configured);
float speedCapFactor();
float courantLimitFor();
float farFieldWeight(const SimParams& params);
float safeReciprocal(float x);
int32_t modeIndex(int32_t a, int32_t d);
int32_t operationKind(int32_t t);
float rateToFraction(float r, float t);

// Piecewise-linear interpolation through `count` 3-vectors at x in [0, 1];
// writes the point to out3 and returns its last component.
float lerpPolyline(const float (*values)[3], int32_t count, float x, float out3[3]);

// Sub-frame samples of an emitter's path with its previous and current position.
struct EmitterPathSamples {
  const float (*samples)[3];
  int32_t count;
  const float* previous;
  const float* current;
};
// Position on the path at frame fraction x: with fewer than 2 samples the lerp
// from the previous to the current position, else the polyline through the samples.
void emitterPathPosition(const EmitterPathSamples& path, float x, float out3[3]);

void clampVectorLength(float cap, float v[3]);
bool flagAnd(bool flag, float v);
// Deterministic hash of (x, a, b) to a number in [0, 1).
float hashRandom(float x, int32_t a, int32_t b);

// Second half of a float pool: the pool's data advanced by half of its whole
// 186,624-byte float tiles (93,312 bytes per tile pair); the data itself when
// `second` is false.
void* poolHalfPointer(void* data, uint64_t bytes, bool second);

// The primary emitter or an active stacked emitter is a curve with 2+ nodes.
bool hasCurveEmitter(const SimParams& params);
// Largest |swirlSpeed| + |flowSpeed| over those curve records; 0 when none.
float curveEmitterSpeed(const SimParams& params);
