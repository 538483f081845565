// Renderer tile tables and content hashes. The render kernels walk active
// tiles by active index; the volume's tables are by tile slot and by hash
// entry. bakeTileTables builds the two inverse maps once per frame, on
// demand; the content hashes key the renderer's caches by the voxel contents
// of the hashed fields over the active tiles (aprons included).
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/render_frame_input.h"

struct RendererContext;

// Field kinds of hashFieldContents.
enum ContentHashKind : int32_t { kHashBytes = 1, kHashHalf = 2 };
inline constexpr int32_t kMaxHashedFields = 8;


// Builds slotToActive (tileCapacity entries) and hashToActive (hashMask + 1
// entries) once per frame: true at once when `done` is set. False when the
// tables are missing, the arrays cannot grow or a launch is refused.
bool bakeTileTables(bool& done, const RenderFrameInput& in, RendererContext& ctx);

// Highest used tile slot + 1 over the active list (the tile capacity when
// none is found), clamped to 1..tileCapacity, in *slotRange. Waits for the
// stream. False when the value cannot be measured (no slots, allocation or
// launch failure).
bool measureSlotRange(RendererContext& ctx, const RenderFrameInput& in, int32_t* slotRange);

// Folds the contents of `count` (at most 8) fields over the active tiles into
// *key. count < 1 leaves the key and succeeds; on failure the key is unchanged.
bool hashFieldContents(RendererContext& ctx, const RenderFrameInput& in, const void* const fields[],
                       const int32_t kinds[], int count, uint64_t* key);

// Mixes the look state (several looks or one, and with several every byte of
// the looks and their ramps) into *key.
void hashLookState(const RendererContext& ctx, uint64_t* key);

// Completes a stage's cache key from the FNV-1a hash of its own settings:
// the look state, then the contents of its fields, then bit 0, so that a
// computed key is never 0 (0 = nothing cached). False when the contents could
// not be hashed: the stage then runs without caching.
bool finishCacheKey(RendererContext& ctx, const RenderFrameInput& in, uint64_t settingsKey,
                    const void* const fields[], const int32_t kinds[], int count, uint64_t* key);

#if defined(NMB_DEVICE_CODE)
__global__ void bakeSlotToActiveKernel(const int32_t* activeList, int activeCount, int slotCapacity,
                                       int32_t* slotToActive);
__global__ void bakeHashValsKernel(const int32_t* hashSlots, const int32_t* slotToActive, int slotCapacity,
                                   int entries, int32_t* hashToActive);
template <class T>
__global__ void bakeContentHashKernel(const T* field, const int32_t* activeList, const uint64_t* slotKeys,
                                      int activeCount, int valuesPerTile, uint64_t seed, uint64_t* out);
#endif
