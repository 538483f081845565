// The bake and march stages of a frame, in the order renderFrame runs them.
// Each stage returns the error of its launches (cudaSuccess when it decided
// not to run): a refused launch anywhere fails the frame. Stage results go
// into the context (keys, valid flags, tables) or the out-parameters.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/device_array.h"
#include "renderer/render_frame_input.h"

struct RendererContext;

// ---- detail, smoothing and fire contrast (before the lighting bakes) -------------
// Bakes the breakup detail of density and temperature into the context's
// breakupDensity and breakupTemperature (grown by the caller to slotRange
// tiles) and refreshes their aprons.
cudaError_t bakeBreakupDetail(RendererContext& ctx, const RenderFrameInput& frame, int32_t slotRange);
// Blurs one slot-indexed half channel with `radius` into `out` (grown to
// slotRange tiles); leaves `out` smaller when it does not run.
cudaError_t blurFireIrradiance(RendererContext& ctx, const RenderFrameInput& frame, const void* channel,
                               DeviceArray* out, int32_t radius, int32_t slotRange);
// Sharpens one slot-indexed half channel into `out`; *result is the output,
// or null when the channel is absent or the output could not grow.
cudaError_t applyFireContrast(RendererContext& ctx, const RenderFrameInput& frame, const void* channel,
                              DeviceArray* out, float strength, float radius, int32_t slotRange,
                              const void** result);

// ---- cards --------------------------------------------------------------------
// Rebuilds the cards' matte mip chains (none while "Shadow the Smoke" is 0);
// when the pool of the coarser levels cannot grow, each chain keeps the
// card's own matte as its one level.
cudaError_t uploadCardMattes(RendererContext& ctx, const RenderFrameInput& frame);
cudaError_t uploadCardConstants(RendererContext& ctx, const RenderFrameInput& frame);
// Builds or reuses the card cone volume; `allowed` is false in geometry passes.
cudaError_t buildCardCone(RendererContext& ctx, const RenderFrameInput& frame, bool allowed);

// ---- lighting bakes -------------------------------------------------------------
enum class ShadowBakeOutcome : int32_t {
  kNotWanted,     // no shadow this frame, or no light bakes one
  kBaked,
  kReused,        // the cached volume matched the key
  kNotAllocated,  // the shadow volume or the tile tables did not allocate
};
// Bakes (or reuses, by shadowKey) the shadow volume into d_shadowVox and sets
// shadowValid. Polls the abort callback between chunks (sets ctx.aborted).
cudaError_t bakeShadowVolume(RendererContext& ctx, const RenderFrameInput& frame, bool& tablesDone,
                             ShadowBakeOutcome* outcome);
// Builds (or reuses, by scatterKey) the multiple-scattering field in the
// pools; *built tells whether the field is valid for this frame. Polls the
// abort callback between blur rounds.
cudaError_t buildScatterField(RendererContext& ctx, const RenderFrameInput& frame, bool& tablesDone, bool* built);
// Fire irradiance into fireIrrA..C; *valid tells whether it was built.
cudaError_t bakeFireIrradiance(RendererContext& ctx, const RenderFrameInput& frame, bool& tablesDone,
                               bool* valid);
// Per-tile fire maxima and skip bounds; sets fireSkipTable and fireSkipScale
// when the tables were made.
cudaError_t buildFireSkipTables(RendererContext& ctx, const RenderFrameInput& frame, bool& tablesDone);

// ---- image stages (write into ctx.output) ---------------------------------------
// Voxel points splatted and resolved into the whole image.
cudaError_t renderVoxelPoints(RendererContext& ctx, const RenderFrameInput& frame);
// The half-resolution preview march, enlarged into the whole image.
cudaError_t renderPreview(RendererContext& ctx, const RenderFrameInput& frame, int32_t steps);
// One row band of the ray march: rows firstRow .. firstRow + rowCount - 1 of
// the image into rows 0 .. rowCount - 1 of ctx.output.
cudaError_t launchSparseRaymarch(dim3 grid, dim3 block, RendererContext& ctx, const RenderFrameInput& frame,
                                 float lightDirX, float lightDirY, float lightDirZ, int pixelSamples, int firstRow,
                                 int rowCount);
// Composites the single-band image over the input layer on the GPU and
// writes one flag per row into rowFlagsDevice; false when it did not run.
bool compositeOverInputLayer(RendererContext* ctx, const RenderFrameInput* frame, int width, int height);

// ---- test ramp ------------------------------------------------------------------
// The grey test bar of the frame into ctx.output (whole image).
cudaError_t launchTestRamp(RendererContext& ctx, const RenderFrameInput& frame);
