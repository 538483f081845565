/*
 * Turns one emitter's settings for a frame into a list of point records. The caller passes a
 * count, such as the one pointSpawnCount gives; each index then goes through a shape or layer
 * sampler, and buildSimPoint converts the sample or drops it. Randomness comes from hashes of
 * index, frame and salt rather than from a running generator, so a point does not depend on which
 * thread makes it. Large counts are cut into contiguous chunks that are joined again in index
 * order.
 */
#include "nmb_cuda.h"

#include "sources/point_spawn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/emitter_noise.h"
#include "sources/point_sampling.h"

using nmb_noise::hashMix32;
using nmb_noise::hashUnit;

uint32_t pointSeed(const PointSpawnSettings& s, int32_t i) {
  // The hashes are chained, so index, frame and salt each go through a mixing round of their own.
  // The cast lets negative pre-roll frames wrap to distinct unsigned values.
  const uint32_t a = hashMix32(static_cast<uint32_t>(i) + 0x9e3779b9u);
  const uint32_t b = hashMix32(a ^ (static_cast<uint32_t>(s.frameIndex) * 0x9e3779b1u));
  return hashMix32(b ^ s.seedSalt);
}

float birthFraction(uint32_t seed, int32_t i, int32_t n) {
  // With i = 3, n = 10 and a hash of 0.5 this gives 3.5 / 10 = 0.35. The max avoids a division by
  // zero.
  return (hashUnit(hashMix32(seed ^ 0x68bc21ebu)) + static_cast<float>(i)) / static_cast<float>(std::max(n, 1));
}

int32_t pointSpawnCount(const PointSpawnSettings& s) {
  // A rate or duration that is not a positive number (NaN, infinite) spawns nothing.
  if (!(s.pointRate > 0.0f) || !(s.frameDuration > 0.0f) || !std::isfinite(s.pointRate) ||
      !std::isfinite(s.frameDuration))
    return 0;
  const float u = hashUnit(hashMix32(hashMix32(static_cast<uint32_t>(s.frameIndex) ^ 0x73f7ed3bu) ^ s.seedSalt));
  // The hashed fraction keeps the average right at fractional rates: 3.75 points per frame gives 4
  // when u is at least 0.25 and 3 otherwise.
  const double n = std::floor(static_cast<double>(u) + static_cast<double>(s.pointRate) * s.frameDuration);
  if (n <= 0.0) return 0;
  // Compare as double before the cast, because converting a value outside the int32 range is
  // undefined.
  if (n >= kMaxSpawnPerEmitter) return kMaxSpawnPerEmitter;
  return static_cast<int32_t>(n);
}

bool buildSimPoint(const PointSpawnSettings& s, const PointSpawnSample& a, NmbSimPoint* out) {
  // The largest breakup factor becomes the strength, and the three amounts keep only their ratio
  // to it. Factors 0.5, 0.25 and 0 give strength 0.5 and amounts scaled by 1, 0.5 and 0.
  const float b = std::max(std::max(a.breakup[0], a.breakup[1]), a.breakup[2]);
  if (!(b > 0.0f)) return false;
  NmbSimPoint p;
  // Clears padding as well as fields, so equal points are equal byte for byte; burnTime also stays
  // 0 unless set below.
  std::memset(&p, 0, sizeof(p));
  for (int k = 0; k < 3; ++k) {
    p.position[k] = a.position[k];
    p.velocity[k] = a.velocity[k];
    p.colour[k] = a.colour[k];
    p.wind[k] = s.pointWind[k];
  }
  p.birth = a.birth;
  p.life = a.life;
  p.drag = a.drag;
  p.gravity = a.gravity;
  p.size = a.size;
  p.density = s.sourceDensity * a.value[0] * a.breakup[0] / b;
  p.temperature = s.sourceTemperature * a.value[1] * a.breakup[1] / b;
  p.flame = s.sourceFuel * a.value[2] * a.breakup[2] / b;
  p.strength = b;
  p.push = std::clamp(s.pointPush, 0.0f, 1.0f);
  p.follow = std::clamp(s.followFluid, 0.0f, 1.0f);
  p.radiusFactor = std::max(s.radiusScale, 1.0f);
  p.expansion = std::max(s.pointExpansion, 0.0f);
  p.fadeWithAge = std::clamp(s.fadeWithAge, 0.0f, 1.0f);
  p.turbulence = std::max(s.turbulenceStrength, 0.0f);
  p.turbulenceFrequency = std::max(s.turbulenceInvScale, 0.0f);
  p.turbulenceSpeed = s.turbulenceSpeed;
  p.turbulencePhase = s.turbulencePhase;
  p.collideWith = s.collideWith;
  p.onContact = s.onContact;
  p.bounce = s.pointBounce;
  p.friction = s.pointFriction;
  p.lifeRow = s.overLifeSlot;
  p.seed = a.pointSeed;
  p.emitterSlot = s.emitterSlot;
  // Only points that survive their first contact burn.
  if (s.burnTime > 0.0f && s.collideWith != 0 && s.onContact < 1.5f) {
    const float v = std::clamp(s.burnTimeVariation, 0.0f, 1.0f);
    const float u = hashUnit(hashMix32(a.pointSeed ^ 0x6275726eu));
    // Varies the time evenly about burnTime: 2 with a variation of 0.25 spans 1.5 to 2.5.
    p.burnTime = std::max((1.0f + (2.0f * u - 1.0f) * v) * s.burnTime, 0.0f);
  }
  // A path needs at least two nodes to count.
  p.followsPath = s.path && s.path->nodes && s.path->nodeCount > 1 ? 1 : 0;
  *out = p;
  return true;
}

namespace {

// The indices [first, last) of one chunk into its own array.
template <class Sampler>
void spawnRange(const PointSpawnSettings& s, const Sampler& sample, int32_t count, int64_t first, int64_t last,
                std::vector<NmbSimPoint>& out) {
  // Room for the whole range, so dropped points only leave spare capacity and push_back never
  // reallocates.
  out.reserve(static_cast<size_t>(last - first));
  NmbSimPoint p;
  for (int64_t i = first; i < last; ++i)
    if (buildSimPoint(s, sample(static_cast<int32_t>(i), count), &p)) out.push_back(p);
}

int32_t spawnThreadCount(const SpawnThreading& threading) {
  int32_t t = threading.threads > 0 ? threading.threads : static_cast<int32_t>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when unknown; the clamp turns that into one thread.
  return std::clamp(t, 1, kMaxSpawnThreads);
}

template <class Sampler>
void spawnParallel(const PointSpawnSettings& s, const Sampler& sample, int32_t count, std::vector<NmbSimPoint>& out,
                   int32_t threshold, SpawnThreading threading) {
  out.clear();
  if (count <= 0) return;
  const int32_t T = spawnThreadCount(threading);
  if (count < threshold || T <= 1) {
    spawnRange(s, sample, count, 0, count, out);
    return;
  }
  std::vector<std::vector<NmbSimPoint>> chunks(static_cast<size_t>(T));
  // Chunk edges tile the range without gaps: 10 points on 4 threads give 0, 2, 5, 7, 10. The
  // product is 64-bit so it cannot overflow.
  auto bound = [&](int32_t c) { return static_cast<int64_t>(c) * count / T; };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(T - 1));
  int32_t started = 1;  // chunks 1 .. started - 1 run on workers
  for (int32_t c = 1; c < T; ++c) {
    if (threading.startLimit >= 0 && c > threading.startLimit) break;
    try {
      // c is captured by value because the loop goes on changing it. Each worker writes only its
      // own chunk, so no lock is needed, and the sampler gets the full count, not the chunk's,
      // which keeps birth strata unchanged.
      workers.emplace_back([&, c] { spawnRange(s, sample, count, bound(c), bound(c + 1), chunks[size_t(c)]); });
    } catch (const std::system_error&) {
      break;  // the calling thread computes the chunks left over
    }
    started = c + 1;
  }
  spawnRange(s, sample, count, bound(0), bound(1), chunks[0]);
  for (int32_t c = started; c < T; ++c) spawnRange(s, sample, count, bound(c), bound(c + 1), chunks[size_t(c)]);
  // All workers must finish before the chunks are read, and before the captured locals go out of
  // scope.
  for (std::thread& w : workers) w.join();
  size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  out.reserve(total);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
}

}  // namespace

void spawnShapePointsParallel(int32_t count, std::vector<NmbSimPoint>& out, const ShapeSpawnJob& job,
                              int32_t threshold, SpawnThreading threading) {
  const PointSpawnSettings& s = *job.settings;
  // Capturing by reference is fine here, since spawnParallel joins its workers before it returns.
  spawnParallel(s, [&s](int32_t i, int32_t n) { return spawnShapePoint(s, i, n); }, count, out, threshold, threading);
}

void spawnLayerPointsParallel(int32_t count, std::vector<NmbSimPoint>& out, const LayerSpawnJob& job,
                              int32_t threshold, SpawnThreading threading) {
  const PointSpawnSettings& s = *job.settings;
  const LayerEmitImage& image = *job.image;
  spawnParallel(s, [&s, &image](int32_t i, int32_t n) { return spawnLayerPoint(s, image, i, n); }, count, out,
                threshold, threading);
}
