// Layer pixels: the emitter layer ("Layer / Pin") rendered through the
// host's render services into float planes, with the image's placement in
// voxel space (EmitterImagePlacement) and its motion samples.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <vector>

struct FrameRecord;

// Renders the layer of the "Layer / Pin" control (of the calling effect, or
// of the instance `effect` when given) at the effect time into the planes:
// alpha always, red, green and blue (premultiplied) only when wantColour.
// The record's emitShape, emitterThickness, voxelScale, colourSettings and
// camera must be filled. True when the placement block and the motion
// samples were written.
bool renderLayerPixels(const PF_InData* in, FrameRecord& r, std::vector<float>& alpha, std::vector<float>& red,
                       std::vector<float>& green, std::vector<float>& blue, bool wantColour, A_long effectTime,
                       AEGP_EffectRefH effect);

// Forgets the cached still image, so the next call renders again (the
// control-change handler, on changes the image depends on).
void invalidateEmitterImageCache();
