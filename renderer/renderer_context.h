// RendererContext: the whole GPU-side state of the volume renderer. One per
// deliverable, created lazily by the effect and reused for every frame of
// every instance; all access is under the effect-wide mutex, so the context
// has no lock of its own. Buffers persist between frames: they grow with
// headroom, may be placed into scratch memory the simulation lends for one
// frame (ScratchLoan), and are freed only by the shrink rule or destruction.
//
// Only `output`, `d_shadowVox` and pool0..pool3 may be borrowed; a borrowed
// array is never freed or resized here, only forgotten. shadowKey and
// scatterKey are 0 whenever the memory that held their result was freed,
// moved or may have been overwritten.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <vector>

#include "core/device_array.h"
#include "core/sim_solver.h"  // ScratchLoan
#include "renderer/look_records.h"
#include "renderer/render_frame_input.h"
#include "renderer/render_globals.h"

static_assert(sizeof(ScratchLoan) == 64);

inline constexpr int32_t kCardConeLevels = 7;
inline constexpr uint64_t kShrinkSlackBytes = 64ull << 20;
inline constexpr int32_t kShrinkFrames = 3;

struct RendererContext {
  cudaStream_t stream = nullptr;  // first member: the context is a stream holder
  DeviceArray output;             // float, width x band rows x 4; may be borrowed
  std::vector<float> hostFallback;
  float* hostPinned = nullptr;
  uint64_t hostPinnedCapacity = 0;  // floats
  int32_t outputWidth = 0;
  int32_t outputRows = 0;           // 0 forces a new allocation
  DeviceArray d_shadowVox;          // half; may be borrowed
  DeviceArray shadowBricks;         // bytes (in 32-bit elements): the bake's quiet-brick table
  DeviceArray cardMattePool;        // float
  uint8_t cardMattes[1056] = {};
  DeviceArray slotToActive;         // int32
  DeviceArray hashToActive;         // int32
  DeviceArray fireSkipTileMax;      // float
  DeviceArray fireSkipBounds;       // float
  const float* fireSkipTable = nullptr;
  float fireSkipScale = 0.0f;
  uint8_t shadowValid = 0;
  uint64_t shadowKey = 0;
  uint64_t scatterKey = 0;
  ScratchLoan pendingLoan;
  int64_t lastLoanStamp = 0;
  int32_t staleLoanCount = 0;
  int32_t shrinkStreak = 0;
  DeviceArray contentHashes;        // uint64, at most 8
  DeviceArray fireIrrA, fireIrrB, fireIrrC;  // half
  DeviceArray pool0, pool1, pool2, pool3;    // half; each may be borrowed
  DeviceArray breakupDensity, breakupTemperature;  // half
  DeviceArray smoothDensity, smoothTemperature, smoothFlame, smoothScratch;  // half
  DeviceArray slotMax;              // int32, one value
  DeviceArray contrastTemperature, contrastFlame;  // half
  const void* contrastTemperatureSrc = nullptr;
  const void* contrastTemperatureOut = nullptr;
  const void* contrastFlameSrc = nullptr;
  const void* contrastFlameOut = nullptr;
  uint8_t fireIrrValid = 0;
  DeviceArray preview;              // float RGBA at half resolution
  uint8_t aborted = 0;
  uint8_t rowFlagsValid = 0;
  std::vector<int32_t> rowFlags;
  DeviceArray compositeInput;       // float
  DeviceArray rowFlagsDevice;       // int32
  cudaStream_t uploadStream = nullptr;
  uint8_t multiLook = 0;
  int32_t anyLookRendersSmoke = 1;
  const void* lookFlameChannel = nullptr;
  std::vector<LookRecord> looks;
  std::vector<LookRampSet> lookRamps;
  cudaMipmappedArray_t cardConeArray = nullptr;
  cudaTextureObject_t cardConeTexture = 0;
  cudaSurfaceObject_t cardConeSurfaces[kCardConeLevels] = {};
  int32_t cardConeSize[3] = {};
  int32_t cardConeLevels = 0;
  int32_t cardConeCell = 0;         // voxels per level-0 texel

  // Host copy of g_rg; fields a frame does not write keep their values.
  RenderGlobals globals = {};
  // Host copy of g_scatModel: 1 while the scatter field of this frame is valid.
  int32_t scatModel = 0;
};

// ---- construction and memory report ---------------------------------------------
// False for a null `out` or when the stream cannot be created (nothing is
// kept and *out stays null).
bool createRenderer(RendererContext** out);
void destroyRenderer(RendererContext* ctx);
// Frees every device array that is not borrowed, clears all of them and
// releases the look arrays, the row flags and the pageable fallback image.
void releaseRendererBuffers(RendererContext* ctx);
void freeCardBuffers(RendererContext* ctx);
// Bytes of device memory the context owns (borrowed arrays, the card mattes
// and the card cone not counted).
uint64_t getRendererVramBytes(const RendererContext* ctx);

// ---- scratch loan ---------------------------------------------------------------
void setRendererScratchLoan(RendererContext* ctx, const ScratchLoan* loan);
// True when the lender has used its buffers since it filled the loan.
bool isScratchLoanStale(const ScratchLoan& loan);
bool scratchLoanHasBuffers(const ScratchLoan& loan);
// End of frame: when the frame borrowed from `loan` and the lender used the
// buffers meanwhile, count it and drop both cache keys.
void dropStaleScratchLoan(RendererContext* ctx, const ScratchLoan& loan, bool borrowedFromLoan);

// ---- memory plan ----------------------------------------------------------------
// Element counts of the four scatter pools: s0 (pool0), s1 (pool1), s2
// (pool3), s3 (pool2); all 0 unless the multiple scattering runs this frame.
struct ScatterPoolSizes {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
};
ScatterPoolSizes computePoolSizes(const RenderFrameInput* in);
// Values of the baked shadow volume this frame needs (0: no bake).
uint64_t computePoolNeed(const RenderFrameInput* in);
// Stride of a baked shadow block: the stored tile edge, or edge + 4.
int32_t shadowBlockStride(const RenderFrameInput* in);
// True when the frame asks for a shadow and some light may cast it.
bool frameWantsShadow(const RenderFrameInput* in);

// Sizes the frame's large buffers and places what fits into the loan
// (largest first, first fit, 256-byte aligned). Returns true when at least
// one array now lives in the loan.
bool planRendererMemory(RendererContext* ctx, const RenderFrameInput* in, const ScratchLoan* loan, int width,
                        int height, bool geometryPass);
// Frees the shadow volume and pools after kShrinkFrames consecutive frames in
// which some array held more than twice its need and more than 64 MiB of slack.
void shrinkRendererPools(RendererContext* ctx, const RenderFrameInput* in);
// Makes a half array hold at least items x perItem values, with headroom
// (items + items / 8 + 64, capped by cap); retries at the exact size after an
// out-of-memory error. Old contents are not kept.
bool growDeviceArray(DeviceArray* a, int items, int cap, int perItem);
// Makes a half array hold at least n values, exactly n when it grows (old
// contents not kept); the arrays sized by their stages use it.
bool ensureHalfValues(DeviceArray* a, uint64_t n);

#if defined(NMB_DEVICE_CODE)
extern __device__ int32_t g_scatModel;
#endif
// Sets g_scatModel and its host copy (synchronous).
cudaError_t setScatterModel(RendererContext* ctx, int32_t value);
