// The emitter layer: the frame of the layer that pins the emitter ("Layer /
// Pin") at the frame's time and eight sub-frame times, and the hashes that
// tell when that layer or its outline changed.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

struct FrameRecord;

// Writes the record's CapturedEmitterLayer at the effect time (the calling
// effect's "Layer / Pin", or that of the instance `effect`); true when the
// frame and the samples were written.
bool captureEmitterLayer(const PF_InData* in, FrameRecord& r, A_long effectTime, AEGP_EffectRefH effect);

// Hash of the pinned layer's shape path or mask outline at the effect time;
// 0 when "Layer / Pin" names no layer or the layer has neither.
uint32_t emitterOutlineHash(const PF_InData* in, A_long effectTime, AEGP_EffectRefH effect);

// Change hash of the calling effect's emitter layer at the effect time; 0
// when there is nothing to compare.
uint32_t emitterLayerChangeHash(const PF_InData* in, A_long effectTime);
