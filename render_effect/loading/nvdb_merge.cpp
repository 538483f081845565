/*
 * Merges several tiled volumes into one NvdbState on the GPU. It reads each source's tile hash
 * back to the host, maps every listed tile through the inverse of the source's transform, and
 * collects the merged tiles those boxes touch. From that set it sizes the arrays, builds a new
 * hash, active list and slot keys, and uploads them on the merged state's stream. On the same
 * stream one resample pass per contributing source fills the pools, and a halo pass follows for
 * some channels. Host tables must outlive the queued copies, so the stream is synchronised before
 * they go out of scope.
 */
#include "render_effect/loading/nvdb_merge.h"

#include "core/tile_grid.h"
#include "render_effect/loading/load_frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

// Always returns false, so a caller can write the reason and leave in one return statement. A null
// or zero-sized buffer just drops the text, and a long message is cut to fit.
bool fail(char* text, int32_t size, const char* format, ...) {
  if (text && size >= 1) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, size_t(size), format, args);
    va_end(args);
  }
  return false;
}

// The one test for taking part in a merge. Every pass over the sources uses it, so tile counts,
// channels, coverage and resampling agree on the same set.
bool usable(const MergeSource& s) { return s.state && s.state->tileCount >= 1 && s.skip == 0; }

// M and t of a usable source, t moved by the source's origin offset from the
// reference (in double precision).
void sourceTransform(const MergeSource& s, const NvdbState& reference, float M[9], float t[3]) {
  // Laid out like a caller's transform: nine matrix values by rows, then three translation values.
  // The pair maps merged voxels to source voxels. With identity, a source origin of 100 and a
  // reference origin of 40, t is -60, so merged voxel 60 lands on source voxel 0.
  static constexpr float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const float* m = s.hasTransform ? s.transform : kIdentity;
  for (int i = 0; i < 9; ++i) M[i] = m[i];
  for (int i = 0; i < 3; ++i)
    t[i] = float(double(m[9 + i]) - (s.state->originInVoxels[i] - reference.originInVoxels[i]));
}

// Inverse by cofactors; false when a value is not finite or |det| < 1e-12.
bool invert(const float M[9], const float t[3], float Mi[9], float ti[3]) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(M[i])) return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(t[i])) return false;
  const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5], g = M[6], h = M[7], k = M[8];
  // Cofactors of the first row, used both for the determinant and as the first column of the
  // inverse. Doubles keep the differences of products accurate before the result is narrowed to
  // float.
  const double A = e * k - f * h, B = -(d * k - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  // A uniform scale of 0.00005 has a determinant of about 1.25e-13 and is refused. The negated
  // comparison also refuses a NaN determinant.
  if (!(std::fabs(det) >= 1e-12)) return false;
  const double inv[9] = {A, -(b * k - c * h), b * f - c * e, B, a * k - c * g, -(a * f - c * d),
                         C, -(a * h - b * g), a * e - b * d};
  for (int i = 0; i < 9; ++i) Mi[i] = float(inv[i] / det);
  // The inverse translation is -Mi * t. For a uniform scale of 2 and t = -60, Mi is 0.5 on the
  // diagonal and ti is 30.
  for (int r = 0; r < 3; ++r) ti[r] = -(Mi[3 * r] * t[0] + Mi[3 * r + 1] * t[1] + Mi[3 * r + 2] * t[2]);
  return true;
}

// The merged tile set: keys in discovery order, slot = position.
struct MergedTiles {
  // Finds a key's slot, so that overlapping sources share one tile. It must stay in step with
  // keys: each new key is stored with the size keys had before it was appended.
  std::unordered_map<uint64_t, int32_t> slots;
  std::vector<uint64_t> keys;
};

}  // namespace

// Gives a hash table with at least four entries per tile slot, its size a power of two so that a
// mask can wrap the index. For 100 tiles the slot rule gives 133, rounded up to 256, and the hash
// gets 1,024 entries. Either output pointer may be null.
void mergeCapacities(int32_t n, int32_t* tileCapacity, int32_t* hashCapacity) {
  const int32_t tiles = nvdbTileCapacity(n);
  int32_t hash = 16;
  while (int64_t(hash) < 4 * int64_t(tiles)) hash *= 2;
  if (tileCapacity) *tileCapacity = tiles;
  if (hashCapacity) *hashCapacity = hash;
}

bool mergeNvdbSources(NvdbState* merged, const MergeSource* sources, int32_t count, char* errorText,
                      int32_t errorSize) {
  char* const et = errorText;
  const int32_t es = errorSize;
  if (!merged) return fail(et, es, "merge: null merged state");
  if (count < 1 || !sources) return fail(et, es, "merge: no sources");
  if (!merged->stream.stream) merged->stream.stream = createCudaStream();
  // Cleared before any work, so a path from an earlier load can't stand for contents this merge is
  // about to replace, even if it fails part way.
  merged->loadedPath.clear();

  int64_t tileSum = 0;
  bool hasTemperature = false, hasColour = false, hasFlame = false, hasVelocity = false, wantId = false;
  const NvdbState* reference = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const MergeSource& s = sources[i];
    if (!usable(s)) continue;
    // The first usable source sets the voxel frame of the result; the other sources are shifted by
    // their origin's distance from it.
    if (!reference) reference = s.state;
    tileSum += s.state->tileCount;
    // A channel exists in the result as soon as one usable source has it. Sources without it later
    // pass a null pointer for that channel.
    hasTemperature |= s.state->hasTemperature;
    hasColour |= s.state->hasColour;
    hasFlame |= s.state->hasFlame;
    hasVelocity |= s.state->hasVelocity;
    wantId |= s.wantSourceId != 0;
  }
  if (tileSum == 0) {
    merged->tileCount = 0;
    merged->boundsValid = 0;
    return fail(et, es, "merge: no active tiles across %d source(s)", count);
  }

  // Merged tile coverage of every source, and each source's transform.
  MergedTiles tiles;
  // Indexed by position in the source list, with unusable entries left at zero, so the upload is
  // one block and source i starts at float i * 12.
  std::vector<std::array<float, 12>> transforms(static_cast<size_t>(count));
  std::vector<uint8_t> contributes(static_cast<size_t>(count), 0);
  std::vector<uint64_t> hostKeys;
  std::vector<int32_t> hostSlots;
  for (int32_t i = 0; i < count; ++i) {
    const MergeSource& s = sources[i];
    if (!usable(s)) continue;
    float* M = transforms[i].data();
    float* t = M + 9;
    sourceTransform(s, *reference, M, t);
    float Mi[9], ti[3];
    // One usable source with a singular transform fails the whole merge; it is not skipped.
    if (!invert(M, t, Mi, ti)) return fail(et, es, "merge: source[%d] transform is singular", i);

    const uint64_t capacity = uint64_t(std::max(s.state->hashCapacity, 0));
    // Prefilled as empty, so a source without device tables yields no tiles instead of stale keys
    // from the previous source in these reused vectors.
    hostKeys.assign(capacity, kEmptyTileKey);
    hostSlots.assign(capacity, -1);
    if (capacity && s.state->hashKeys.data && s.state->hashSlots.data) {
      copyDeviceToHostAsync(hostKeys.data(), s.state->hashKeys.data, capacity * 8, &s.state->stream);
      copyDeviceToHostAsync(hostSlots.data(), s.state->hashSlots.data, capacity * 4, &s.state->stream);
      // The copies are asynchronous, so the host vectors may be read only after this wait. Using
      // the source's own stream also places the copies after work already queued there.
      syncCudaStream(&s.state->stream);
    }
    for (uint64_t e = 0; e < capacity; ++e) {
      const uint64_t key = hostKeys[e];
      // Besides empty entries, this drops slots outside the source's tile range. A source left
      // with no valid entry keeps contributes at 0 and gets no resample pass.
      if (key == kEmptyTileKey || hostSlots[e] < 0 || hostSlots[e] >= s.state->tileCount) continue;
      contributes[i] = 1;
      const double o[3] = {double(tileKeyX(key)) * 32.0, double(tileKeyY(key)) * 32.0, double(tileKeyZ(key)) * 32.0};
      // An affine map takes a box's extremes to its corners, so the eight mapped corners are
      // enough to bound the tile in merged space.
      float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
      for (int corner = 0; corner < 8; ++corner) {
        const float c[3] = {float(o[0] + ((corner & 1) ? 32.0 : 0.0)), float(o[1] + ((corner & 2) ? 32.0 : 0.0)),
                            float(o[2] + ((corner & 4) ? 32.0 : 0.0))};
        for (int r = 0; r < 3; ++r) {
          const float v = Mi[3 * r] * c[0] + Mi[3 * r + 1] * c[1] + Mi[3 * r + 2] * c[2] + ti[r];
          lo[r] = std::min(lo[r], v);
          hi[r] = std::max(hi[r], v);
        }
      }
      // Mapped corners beyond the tile-key range can make no tile: refused
      // before any conversion to int.
      int32_t t0[3], t1[3];
      for (int r = 0; r < 3; ++r) {
        const double l = std::floor(double(lo[r])), h = std::floor(double(hi[r]));
        // The upper limit is the last voxel of the last tile, hence the added 31.
        if (!(l >= double(kTileCoordMin) * 32.0 && h <= double(kTileCoordMax) * 32.0 + 31.0))
          return fail(et, es, "merge: merged tiles exceeded sanity cap (%d) \xE2\x80\x94 degenerate transform?",
                      kMergeTileSanityCap);
        // Flooring before the shift keeps negative positions in the right tile: -0.5 becomes -1
        // and then tile -1, where truncation would give tile 0. The far edge counts as touched, so
        // an identity source tile at 0 spans 0 to 32 and yields tiles 0 and 1 on each axis, eight
        // in all.
        t0[r] = int32_t(l) >> 5;
        t1[r] = int32_t(h) >> 5;
      }
      for (int32_t z = t0[2]; z <= t1[2]; ++z)
        for (int32_t y = t0[1]; y <= t1[1]; ++y)
          for (int32_t x = t0[0]; x <= t1[0]; ++x) {
            const uint64_t k = makeTileKey(x, y, z);
            // Tested before the cap, so a tile that is already listed never causes a failure when
            // the set is full.
            if (tiles.slots.count(k)) continue;
            if (int64_t(tiles.keys.size()) >= kMergeTileSanityCap)
              return fail(et, es, "merge: merged tiles exceeded sanity cap (%d) \xE2\x80\x94 degenerate transform?",
                          kMergeTileSanityCap);
            tiles.slots.emplace(k, int32_t(tiles.keys.size()));
            tiles.keys.push_back(k);
          }
    }
  }

  const int32_t N = int32_t(tiles.keys.size());
  int32_t tileCapacity = 0, hashCapacity = 0;
  mergeCapacities(N, &tileCapacity, &hashCapacity);
  shrinkNvdbState(merged, tileCapacity);

  const uint64_t poolElements = uint64_t(tileCapacity) * kNvdbTileValues;
  // The last argument is the element size in bytes: 2 for half floats, 1 for source IDs, 4 for the
  // active list and 8 for slot keys.
  if (!growNvdbArray(&merged->density, poolElements, 2))
    return fail(et, es, "merge: density alloc failed (tileCap=%d)", tileCapacity);
  if (hasTemperature && !growNvdbArray(&merged->temperature, poolElements, 2))
    return fail(et, es, "merge: temperature alloc failed");
  if (hasFlame && !growNvdbArray(&merged->flame, poolElements, 2)) return fail(et, es, "merge: flame alloc failed");
  if (hasVelocity && !(growNvdbArray(&merged->velocityX, poolElements, 2) &&
                       growNvdbArray(&merged->velocityY, poolElements, 2) &&
                       growNvdbArray(&merged->velocityZ, poolElements, 2)))
    return fail(et, es, "merge: velocity alloc failed");
  if (wantId && !growNvdbArray(&merged->sourceId, poolElements, 1)) return fail(et, es, "merge: source-ID alloc failed");
  if (hasColour && !(growNvdbArray(&merged->colourX, poolElements, 2) &&
                     growNvdbArray(&merged->colourY, poolElements, 2) &&
                     growNvdbArray(&merged->colourZ, poolElements, 2)))
    return fail(et, es, "merge: color alloc failed");
  // Larger tables from an earlier merge are kept. Only the first hashCapacity entries are then
  // filled, and the mask is built from hashCapacity, so lookups stay within them.
  if (merged->hashKeys.count < uint64_t(hashCapacity) || !merged->hashSlots.data) {
    if (!allocDeviceArray64(&merged->hashKeys, uint64_t(hashCapacity)) ||
        !allocDeviceArray32(&merged->hashSlots, uint64_t(hashCapacity)))
      return fail(et, es, "merge: hash alloc failed (hashCap=%d)", hashCapacity);
  }
  if (!growNvdbArray(&merged->activeList, uint64_t(tileCapacity), 4))
    return fail(et, es, "merge: active list alloc failed");

  // Bounds of the merged tiles.
  int32_t bmin[3] = {0, 0, 0}, bmax[3] = {0, 0, 0};
  for (int32_t i = 0; i < N; ++i) {
    const uint64_t k = tiles.keys[size_t(i)];
    const int32_t o[3] = {tileKeyX(k) * 32, tileKeyY(k) * 32, tileKeyZ(k) * 32};
    for (int r = 0; r < 3; ++r) {
      bmin[r] = i == 0 ? o[r] : std::min(bmin[r], o[r]);
      // Bounds are inclusive whole tiles, not active voxels. Tiles 0 and 1 give 0 to 63, an extent
      // of 64.
      bmax[r] = i == 0 ? o[r] + 31 : std::max(bmax[r], o[r] + 31);
    }
  }

  // Host tables: hash by the tile-hash rule, active list, slot keys.
  std::vector<uint64_t> hashKeys(size_t(hashCapacity), kEmptyTileKey);
  std::vector<int32_t> hashSlots(size_t(hashCapacity), -1);
  const int32_t hashMask = hashCapacity - 1;
  for (int32_t slot = 0; slot < N; ++slot) {
    const uint64_t k = tiles.keys[size_t(slot)];
    uint32_t index = tileHashStart(k, hashMask);
    // Linear probing with wraparound. The keys are unique, so no equality test is needed, and the
    // sparse table keeps the probes short.
    for (int32_t probe = 0; probe < hashCapacity; ++probe) {
      if (hashKeys[index] == kEmptyTileKey) {
        hashKeys[index] = k;
        hashSlots[index] = slot;
        break;
      }
      index = (index + 1) & uint32_t(hashMask);
    }
  }
  std::vector<int32_t> activeList(size_t(tileCapacity), -1);
  std::vector<uint64_t> slotKeys(size_t(tileCapacity), kEmptyTileKey);
  for (int32_t i = 0; i < N; ++i) {
    // Merged slots are dense, so the list is simply 0 to N - 1, with -1 in the spare capacity.
    activeList[size_t(i)] = i;
    slotKeys[size_t(i)] = tiles.keys[size_t(i)];
  }

  CudaStreamHolder* stream = &merged->stream;
  // This channel order is shared by inUse, srcPools, srcHas and the kernel arguments, and the halo
  // loop picks channels by these indices. Change them all together.
  DeviceArray* pools[9] = {&merged->density,   &merged->temperature, &merged->flame,
                           &merged->colourX,   &merged->colourY,     &merged->colourZ,
                           &merged->velocityX, &merged->velocityY,   &merged->velocityZ};
  const bool inUse[9] = {true,      hasTemperature, hasFlame,    hasColour,  hasColour,
                         hasColour, hasVelocity,    hasVelocity, hasVelocity};
  for (int c = 0; c < 9; ++c)
    if (inUse[c]) memsetDeviceAsync(pools[c]->data, 0, pools[c]->count * 2, stream);
  if (wantId) memsetDeviceAsync(merged->sourceId.data, 0, merged->sourceId.count, stream);
  copyHostToDeviceAsync(merged->hashKeys.data, hashKeys.data(), uint64_t(hashCapacity) * 8, stream);
  copyHostToDeviceAsync(merged->hashSlots.data, hashSlots.data(), uint64_t(hashCapacity) * 4, stream);
  copyHostToDeviceAsync(merged->activeList.data, activeList.data(), uint64_t(tileCapacity) * 4, stream);
  if (!growNvdbArray(&merged->slotToKey, uint64_t(tileCapacity), 8)) {
    // Copies already queued read from local vectors, so they must finish before this return
    // destroys those vectors.
    syncCudaStream(stream);
    return fail(et, es, "merge: slotToKey alloc failed");
  }
  copyHostToDeviceAsync(merged->slotToKey.data, slotKeys.data(), uint64_t(tileCapacity) * 8, stream);

  // The transforms of every source in one small device array.
  DeviceArray transformArray;
  if (!allocDeviceArray32(&transformArray, uint64_t(count) * 12)) {
    syncCudaStream(stream);
    return fail(et, es, "merge: transform alloc failed");
  }
  copyHostToDeviceAsync(transformArray.data, transforms.data(), uint64_t(count) * 12 * 4, stream);

  // N can be 0 even though the sources report tiles, when none of their hash entries is valid.
  // Then no kernel is launched and the merge succeeds with no tiles and invalid bounds.
  for (int32_t i = 0; i < count && N > 0; ++i) {
    const MergeSource& s = sources[i];
    if (!usable(s) || !contributes[size_t(i)]) continue;
    const NvdbState& src = *s.state;
    MergeResampleArgs a{};
    // Zero means unset for gains and scales, so a zeroed source gets neutral values. A gain of 0
    // therefore can't mute a source, and negative gains also become 1, while negative scales pass
    // through.
    a.densityGain = s.densityGain > 0.0f ? s.densityGain : 1.0f;
    a.temperatureGain = s.temperatureGain > 0.0f ? s.temperatureGain : 1.0f;
    a.densityScale = s.densityScale != 0.0f ? s.densityScale : 1.0f;
    a.densityOffset = s.densityOffset;
    a.temperatureScale = s.temperatureScale != 0.0f ? s.temperatureScale : 1.0f;
    a.temperatureOffset = s.temperatureOffset;
    a.mergedSourceId = wantId ? merged->sourceId.as<uint8_t>() : nullptr;
    // Without an explicit value the ID is the list position plus one, so the third source gets 3
    // even if earlier ones were skipped. Only the low eight bits are kept.
    a.sourceIdByte = uint8_t(s.sourceIdValue != 0 ? s.sourceIdValue : i + 1);
    const DeviceArray* srcPools[9] = {&src.density, &src.temperature, &src.flame,     &src.colourX,  &src.colourY,
                                      &src.colourZ, &src.velocityX,   &src.velocityY, &src.velocityZ};
    const bool srcHas[9] = {true,          src.hasTemperature, src.hasFlame,    src.hasColour,  src.hasColour,
                            src.hasColour, src.hasVelocity,    src.hasVelocity, src.hasVelocity};
    for (int c = 0; c < 9; ++c) {
      // The source pointer is null where this source lacks the channel, while the target stays set
      // if any other source supplies it.
      a.source[c] = srcHas[c] && inUse[c] ? srcPools[c]->as<const __half>() : nullptr;
      a.target[c] = inUse[c] ? pools[c]->as<__half>() : nullptr;
    }
    a.sourceHashKeys = src.hashKeys.as<const uint64_t>();
    a.sourceHashSlots = src.hashSlots.as<const int32_t>();
    a.sourceHashMask = src.hashMask;
    a.matrix = transformArray.as<const float>() + size_t(i) * 12;
    a.translation = a.matrix + 9;
    a.activeList = merged->activeList.as<const int32_t>();
    a.slotToKey = merged->slotToKey.as<const uint64_t>();
    a.tileCount = N;
    launchMergeResample(stream->stream, a);
  }
  // Runs after every resample on the same stream, so it works on the final values. Colour, indices
  // 3 to 5, gets no halo pass.
  for (int c : {0, 1, 2, 6, 7, 8}) {
    if (!inUse[c] || N == 0) continue;
    launchMergeHaloFill(stream->stream, N, merged->activeList.as<const int32_t>(),
                        merged->slotToKey.as<const uint64_t>(), merged->hashKeys.as<const uint64_t>(),
                        merged->hashSlots.as<const int32_t>(), hashMask, pools[c]->as<__half>());
  }
  // This wait must come before the transform array is freed and before the host tables go out of
  // scope, since queued kernels and copies still use them.
  syncCudaStream(stream);
  freeDeviceArray(&transformArray);
  // CUDA keeps the last error until it is read, so this can also report a failed copy or memset,
  // not just a kernel.
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) return fail(et, es, "merge: GPU kernel error %d", int(err));

  // The descriptive fields are updated only once the GPU work has succeeded.
  merged->tileSize = kNvdbTileSize;
  merged->tileDim = kNvdbTileDim;
  merged->tileValues = kNvdbTileValues;
  merged->tileCapacity = tileCapacity;
  merged->tileCount = N;
  merged->hashCapacity = hashCapacity;
  merged->hashMask = hashMask;
  merged->hasTemperature = hasTemperature;
  merged->hasColour = hasColour;
  merged->hasFlame = hasFlame;
  merged->hasVelocity = hasVelocity;
  merged->hasSourceId = wantId;
  merged->boundsValid = N >= 1 ? 1 : 0;
  merged->longestExtent = 0;
  if (N >= 1) {
    for (int r = 0; r < 3; ++r) {
      merged->boundsMin[r] = bmin[r];
      merged->boundsMax[r] = bmax[r];
      merged->longestExtent = std::max(merged->longestExtent, bmax[r] - bmin[r] + 1);
    }
  }
  // Voxel size, origin and reference ranges come from the first list entry, which may differ from
  // the reference source if that entry is skipped or has no tiles.
  if (const NvdbState* first = sources[0].state) {
    merged->voxelSize = first->voxelSize;
    for (int r = 0; r < 3; ++r) merged->origin[r] = first->origin[r];
    merged->metaResolution = first->metaResolution;
    merged->refDensityMax = first->refDensityMax;
    merged->refTemperatureMax = first->refTemperatureMax;
    merged->refDensityMin = first->refDensityMin;
    merged->refTemperatureMin = first->refTemperatureMin;
    merged->fileDensityFitMax = first->fileDensityFitMax;
    merged->fileTemperatureFitMax = first->fileTemperatureFitMax;
    // Taken from the reference because every merged tile coordinate was computed relative to its
    // origin.
    for (int r = 0; r < 3; ++r) merged->originInVoxels[r] = reference->originInVoxels[r];
  }
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "merged %d source(s) \xE2\x86\x92 tiles=%d cap=%d (hash %d) | aabb [%d,%d,%d]-[%d,%d,%d]%s%s", count, N,
                tileCapacity, hashCapacity, merged->boundsMin[0], merged->boundsMin[1], merged->boundsMin[2],
                merged->boundsMax[0], merged->boundsMax[1], merged->boundsMax[2],
                hasTemperature ? " | +temperature" : "", hasFlame ? " | +flame" : "");
  // The error buffer also carries the summary on success, so callers must go by the return value,
  // not by whether there is text.
  if (errorText && errorSize >= 1) std::snprintf(errorText, size_t(errorSize), "%s", summary);
  return true;
}
