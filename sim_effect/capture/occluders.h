// Occluders: up to four comp layers that occlude and shadow the volume, each
// an OccluderGeometry of the frame with its extrusion vector, shape code and
// ratio, and a matte on the GPU held in the simulation's OcclusionMatteCache.
#pragma once

#include <nmb_host/effect_api.h>

#include "sim_effect/capture/occluder_geometry.h"

struct FrameRecord;
struct OcclusionMatteSlot;

// The layer of control `index` at the in-data's current time as occluder
// `number` (1 to 4): `geometry`, `extrusion` (three floats) and `shape`
// (code, ratio) are written; an occluder that cannot be read stays invalid.
void captureOccluderLayer(const PF_InData* in, FrameRecord& r, int32_t index, float extrusion[3], float shape[2],
                          OccluderGeometry& geometry, int32_t number);

// The matte of a valid occluder: announces the layer to the host through
// the pre-render extra, reads its alpha, uploads it into the cache slot when
// it changed and attaches it to `geometry`; `matteHash` receives its hash.
// An occluder without a matte keeps the matte fields 0.
void captureOcclusionMatte(const PF_InData* in, PF_PreRenderExtra* extra, FrameRecord& r, int32_t index,
                           OccluderGeometry& geometry, uint32_t& matteHash, OcclusionMatteSlot& slot,
                           const float extrusion[3]);

// Blur steps of a matte magnified l times on screen (screen pixels per matte
// pixel): 0 for a coverage matte and for l up to 1.05, else
// int(4 min(1.5, (l - 1) / 2 + 0.5) + 0.5), 2 to 6; the blur radius is a
// quarter pixel a step.
int32_t occlusionBlurSteps(double magnification, bool coverage);
