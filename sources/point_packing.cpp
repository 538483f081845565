/*
 * Converts one emitter's user-facing controls into the units and encodings the point samplers
 * read: degrees to radians, percentages to fractions, menu choices to zero-based codes, sizes to
 * inverse sizes. The general values are set first, then the burst shape, which finishes the seed
 * salt and, where heads will be sampled, measures the burst envelope from the values just stored.
 */
#include "nmb_cuda.h"

#include "sources/point_packing.h"

#include <algorithm>
#include <cmath>

#include "core/emitter_noise.h"
#include "sources/point_directions.h"

namespace {
constexpr float kDegrees = 0.017453292f;
}

void packPointEmitterSettings(PointSpawnSettings& s, const PointControlBlock& c, float g, float velocityDissipation,
                              int32_t n, float phase, bool directionDown, float span) {
  s.pointRate = c.rate;
  s.pointLife = c.life;
  s.lifeVariation = c.lifeVariation;
  s.pointDrag = c.drag;
  s.sizeVariation = c.sizeVariation;
  s.speedVariation = c.speedVariation;
  s.pointPush = c.push;
  s.followFluid = c.followFluid;
  s.pointExpansion = c.expansion;
  s.valueVariation[0] = s.valueVariation[1] = s.valueVariation[2] = c.valueVariation;
  s.pointGravity = c.gravity * g;
  // The clamp keeps the logarithm finite and the decay above zero, since the wind is divided by
  // it. A dissipation of 0.9 gives about 0.105.
  const float decay = -std::log(std::clamp(velocityDissipation, 0.02f, 0.99f));
  for (int k = 0; k < 3; ++k) s.pointWind[k] = c.wind[k] * 0.1f * g / decay;
  const float res = static_cast<float>(n);
  s.turbulenceStrength = c.turbulence * 0.8f * g * 6.0f;
  // The upper bound is itself held at 4 or more so that the clamp limits stay in order on small
  // grids. With n = 300 and scale 30 the size is 30 and the stored value 1/30.
  s.turbulenceInvScale = 1.0f / std::clamp(res * c.turbulenceScale / 300.0f, 4.0f, std::max(res / 3.0f, 4.0f));
  s.turbulenceSpeed = c.turbulenceSpeed;
  s.turbulencePhase = phase;
  // Subtracting one turns the menu into the bits of NmbSimPoint: Floor 1, Colliders 2, both 3.
  // Anything out of range means Off.
  s.collideWith = c.collideWith >= 1 && c.collideWith <= 4 ? c.collideWith - 1 : 0;
  // Stored as 0, 1 or 2, which the point record separates at 0.5 and 1.5.
  s.onContact = c.onContact >= 1 && c.onContact <= 3 ? static_cast<float>(c.onContact - 1) : 0.0f;
  s.pointBounce = c.bounce * 0.01f;
  s.pointFriction = c.friction * 0.01f;
  s.burnTime = std::max(c.burnTime, 0.0f);
  s.burnTimeVariation = c.burnTimeVariation * 0.01f;
  setPointBurstShape(s, c, g, res / 512.0f, directionDown, span);
}

void setPointBurstShape(PointSpawnSettings& s, const PointControlBlock& c, float, float resScale, bool directionDown,
                        float span) {
  s.spreadAngle = std::clamp(c.spread, 0.0f, 180.0f) * kDegrees;
  s.aimVariation = std::clamp(c.aimVariation, 0.0f, 180.0f) * kDegrees;
  // Stream and unknown burst types take mode 2; the three burst shapes share mode 3 and differ by
  // burstVariant.
  s.emitMode = c.burstType >= 2 && c.burstType <= 4 ? 3 : 2;
  s.burstVariant = c.burstType == 3 ? 1 : (c.burstType == 4 ? 2 : 0);
  s.aimFallbackY = directionDown ? -1.0f : 1.0f;
  s.spreadStart = std::clamp(c.spreadStart, 0.0f, 180.0f) * kDegrees;
  s.azimuthStart = std::clamp(c.azimuthStart, 0.0f, 360.0f) * kDegrees;
  s.azimuthSpan = std::clamp(c.azimuthSpan, 0.0f, 360.0f) * kDegrees;
  s.roundness = std::clamp(c.roundness, 0.0f, 1.0f);
  s.flashLength = std::clamp(c.flashLength, 0.0f, 50.0f);
  s.trailingCount = static_cast<int32_t>(std::clamp(std::round(c.trailings), 1.0f, 100000.0f));
  s.trailingLength = std::max(c.trailingLength, 0.0f);
  s.trailingThickness = std::max(c.trailingThickness, 0.0f);
  s.shellDepth = std::clamp(c.shellDepth, 0.0f, 1.0f);
  s.headsOnly = c.headsOnly ? 1 : 0;
  // Zero amplitude is the off switch that the direction code tests for.
  s.shapeNoiseAmplitude = c.addShapeNoise ? std::max(c.shapeAmplitude, 0.0f) : 0.0f;
  s.shapeNoiseInvSize = 1.0f / std::max(c.shapeSize, 0.001f);
  s.shapeNoiseOffset = c.shapeOffset;
  s.shapeNoiseRoughness = std::clamp(c.shapeRoughness, 0.0f, 1.0f);
  s.pointSize = std::max(c.particleScale, 0.0f) * resScale;
  const float k = std::max(std::round(c.pointSeed), 0.0f);
  // Seed 0 leaves the salt alone. The hash is XORed in, so a second call on the same record with
  // the same seed would cancel it.
  if (k > 0.0f) {
    const uint32_t ki = static_cast<uint32_t>(std::min(k, 4294967295.0f));
    s.seedSalt ^= nmb_noise::hashMix32(0x5a3e0ff5u - ki * 0x61c8864fu);
  }
  // Must follow roundness and seedSalt, which the measurement reads. A plain stream never samples
  // burst heads, so it skips the work.
  if (s.emitMode == 3 || (s.emitMode == 2 && s.headsOnly)) measureBurstShape(s);
  s.pointNoiseAmplitude = c.addVelocityNoise ? std::max(c.noiseAmplitude, 0.0f) : 0.0f;
  // The noise size is relative to the emitter: span 100 and size 0.5 give 1/50.
  s.pointNoiseInvSize = 1.0f / (std::max(span, 1.0f) * std::max(c.noiseSize, 0.001f));
  s.pointNoiseOffset = c.noiseOffset;
  s.pointNoiseRoughness = std::clamp(c.noiseRoughness, 0.0f, 1.0f);
}
