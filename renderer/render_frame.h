// renderFrame: one frame of a tiled volume, simulated or loaded, into a float
// image on the host (four floats a pixel: alpha, red, green, blue,
// premultiplied; rows top to bottom without padding). Owns the order of the
// render stages: origin rebase, looks, render globals, memory plan, detail,
// smoothing, fire contrast, cards, shadow, scattering, fire irradiance, then
// the image by quality, band by band, with the composite hand-off.
// Called under the effect-wide mutex; everything runs on the context's stream.
#pragma once

#include <cstdint>

#include "renderer/render_frame_input.h"
#include "renderer/renderer_context.h"

enum class RenderResult : int32_t {
  kFailed = 0,     // no usable image: a GPU error, a refused launch or no memory
  kRendered = 1,   // *out holds the image
  kInterrupted = 2,  // the host's abort callback fired; *out holds a partial image
};

// On kRendered and kInterrupted, *out points to the context's host image of
// in->width x in->height pixels, valid until the next call; on kRendered with
// ctx->rowFlagsValid set, ctx->rowFlags tells which rows the GPU composited.
RenderResult renderFrame(RendererContext* ctx, const RenderFrameInput* in, float** out);

// True when the input's abort callback is set and answers non-zero.
bool checkRenderAbort(const RenderFrameInput* in);

// Rows per band of the ray march for this frame: one band when the image fits
// the free device memory left after the frame's later allocations and a
// 64 MiB reserve, else a multiple of 16 rows, at least 64; maxBandRows >= 1
// overrides it. `frame` is the working copy after the looks and the plan.
int32_t computeBandRows(const RendererContext& ctx, const RenderFrameInput& frame, bool geometryPass);

// The value every pixel of an empty volume's geometry pass takes.
float emptyGeometryValue(const RenderFrameInput& frame);
