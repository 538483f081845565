// Shadow bake of the renderer: host entry points besides bakeShadowVolume
// (render_stages.h), exposed for the frame pipeline and the tests.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/render_frame_input.h"

struct RendererContext;

// Bakes of at least this many cells run in chunks with an abort poll between them.
inline constexpr int64_t kShadowChunkThreshold = 134217728;  // 2^27
inline constexpr int64_t kShadowChunk = 67108864;            // 2^26
inline constexpr int32_t kShadowMaxSteps = 4096;

// Launch settings of one bake.
struct ShadowBakeParams {
  int32_t side = 0;             // block side n
  int32_t cells = 0;            // n^3
  const int32_t* hashToActive = nullptr;
  float dir[3] = {0.0f, 0.0f, 0.0f};  // unit, toward the light
  float densityScale = 0.0f;    // smoke density x shadow density (one look)
  float step = 0.0f;            // voxels
  int32_t steps = 0;
  int32_t skipEmpty = 0;
  float opacityMin = 0.0f;
  float opacityMax = 0.0f;
  __half* out = nullptr;
  bool perSource = false;
};

#if defined(NMB_DEVICE_CODE)
template <bool PathSwitch, bool PerSource>
__global__ void shadowBakeKernel(const int32_t* activeList, const uint64_t* slotKeys, int activeCount,
                                 const __half* density, const uint64_t* hashKeys, const int32_t* hashSlots,
                                 int hashMask, int core, int tileSide, int tileValues, int n, int cells,
                                 const int32_t* hashToActive, float dirX, float dirY, float dirZ, float densityScale,
                                 float step, int steps, int skipEmpty, float opacityMin, float opacityMax,
                                 __half* out, const uint8_t* sourceId, long long chunkOffset);
#endif

// True when the frame bakes a shadow: shadows on, a light block that is empty
// or names the effect's own light among its first count lights, a quality
// that marches, and tile tables.
bool shadowBakeWanted(const RenderFrameInput& frame);
// Step length in voxels and step count of the bake.
float shadowBakeStep(const RenderFrameInput& frame);
int32_t shadowBakeSteps(const RenderFrameInput& frame, float step);
// Cache key of the bake's inputs (0: not keyed this frame).
uint64_t shadowBakeKey(RendererContext& ctx, const RenderFrameInput& frame);

// Launches the bake over `total` threads: in one launch below the chunk
// threshold, otherwise in chunks of `chunk` with an abort poll after every
// chunk but the last. False when an abort was seen (ctx.aborted set).
bool launchChunkedWithAbort(int64_t total, int64_t chunk, int32_t block, RendererContext& ctx,
                            const RenderFrameInput& frame, const ShadowBakeParams& params);
