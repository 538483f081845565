// Merging sources on the GPU (NvdbMerge): the layer's own volume and its
// Combine sources, each loaded into an NvdbState of its own, resampled into
// one merged NvdbState in the index space of the first usable source, with
// a per-voxel source index. Trilinear resampling through the 1-voxel apron,
// maxima of density, temperature and flame, density-weighted colour, and
// the velocity and index of the densest source (later sources win ties).
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "render_effect/loading/nvdb_state.h"

struct MergeSource {
  NvdbState* state = nullptr;  // borrowed; may be null
  int32_t wantSourceId = 0;    // non-zero asks for the merged source index
  int32_t sourceIdValue = 0;   // 0: position + 1; low 8 bits stored
  float densityScale = 1.0f;   // 0 reads as 1
  float densityOffset = 0.0f;
  float temperatureScale = 1.0f;  // 0 reads as 1
  float temperatureOffset = 0.0f;
  float densityGain = 1.0f;       // 0 or less reads as 1
  float temperatureGain = 1.0f;   // 0 or less reads as 1
  int32_t hasTransform = 0;
  float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // M row by row, then t: source = M p + t
  int32_t skip = 0;
};

// The most merged tiles a merge takes on.
inline constexpr int32_t kMergeTileSanityCap = 4194304;

// Capacities of a merge of n tiles: the load's tile capacity for n, and a
// hash of 16 doubled until it holds 4 x that capacity.
void mergeCapacities(int32_t n, int32_t* tileCapacity, int32_t* hashCapacity);

// Merges `count` sources into `merged` (owned by the caller; its arrays grow
// only). True with a summary line in errorText, false with a one-line reason
// (errorText may be null; written with truncation). A transform with a
// non-finite value or |det M| below 1e-12 fails as singular; a source whose
// mapped tiles leave the tile-key range or would make more than 4,194,304
// merged tiles fails with the sanity-cap message before GPU memory is taken.
bool mergeNvdbSources(NvdbState* merged, const MergeSource* sources, int32_t count, char* errorText,
                      int32_t errorSize);

// Inputs of one resample launch (one source into the merged state).
struct MergeResampleArgs {
  float densityGain, temperatureGain, densityScale, densityOffset, temperatureScale, temperatureOffset;
  uint8_t* mergedSourceId;  // null: no source index
  uint8_t sourceIdByte;
  // density, temperature, flame, colour x, y, z, velocity x, y, z
  const __half* source[9];
  const uint64_t* sourceHashKeys;
  const int32_t* sourceHashSlots;
  int32_t sourceHashMask;
  const float* matrix;       // device, 9 floats
  const float* translation;  // device, 3 floats
  __half* target[9];
  const int32_t* activeList;
  const uint64_t* slotToKey;
  int32_t tileCount;
};

// One block of 32 x 32 threads per merged tile; nothing for no tiles.
void launchMergeResample(cudaStream_t stream, const MergeResampleArgs& args);
// Apron of one merged channel from the neighbouring tiles' cores (0 where no
// neighbour); 256 threads per tile; nothing for no tiles or a null channel.
void launchMergeHaloFill(cudaStream_t stream, int32_t tileCount, const int32_t* activeList, const uint64_t* slotToKey,
                         const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask, __half* channel);
