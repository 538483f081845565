// Smart render of the render effect: the RenderRequest pre-render made for
// this frame turned into pixels. Under the render lock it takes the layer's
// loaded volume, loads the frame's file, loads and merges the Combine
// sources on the GPU, loads earlier frames for the velocity detail, fills
// the renderer input, renders and writes the image at the output's bit
// depth, and logs one FRAMETIME line.
//
// The request stays the host's: it frees it through the delete callback
// pre-render set, so this command never frees it.
//
// Results: 512 for a missing or damaged request, a missing layer state, a
// renderer that cannot be made and a failed render; the host's error (else
// 516) when the worlds cannot be checked out; 517 when the host or the
// renderer aborted; 0 otherwise, with a cleared frame when there is nothing
// to render.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

struct NvdbState;
struct RenderOccluder;
struct NMB_CardGpu;

PF_Err renderEffectSmartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra);

// Zeroes every row of a world: width x 16 bytes at 32 bits, x 8 at 16 bits,
// x 4 otherwise; nothing for a null world, no pixels or no rows.
void clearOutputWorld(PF_EffectWorld* world, int32_t bitDepth);

// The device matte an occluder names, taken from the layer state only while
// the state's matte in that slot still has the size and hash pre-render
// recorded; null otherwise (slot 0, a state evicted, released, resized or
// refilled since). Render lock held.
const void* occluderMatteOf(const NvdbState* state, const RenderOccluder& occluder, uint32_t matteHash);
