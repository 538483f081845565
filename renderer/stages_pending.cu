// Stages of the frame whose kernels are not in this build yet. Each keeps
// the contract of its declaration in render_stages.h by doing nothing: the
// frame renders without the stage (no cards, a cleared image
// where the march would write). Each function moves to its stage's own file
// when that stage is built.
#include "renderer/render_stages.h"

#include "renderer/renderer_context.h"

cudaError_t renderVoxelPoints(RendererContext&, const RenderFrameInput&) { return cudaSuccess; }

cudaError_t renderPreview(RendererContext&, const RenderFrameInput&, int32_t) { return cudaSuccess; }

bool compositeOverInputLayer(RendererContext*, const RenderFrameInput*, int, int) { return false; }
