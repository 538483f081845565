// The emitter layer: the frame of the layer that pins the emitter ("Layer /
// Pin") at the frame's time and eight sub-frame times, and the hashes that
// tell when that layer or its outline changed.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

struct FrameRecord;

// The "Layer / Pin" control.
inline constexpr int32_t kLayerPinControl = 43;
inline constexpr int32_t kEmitterMotionSamples = 8;

// Effect time and time scale of motion sample i (0..7) of the frame at
// effect time t: t - dt + dt i / 7, so sample 0 is the previous frame and
// sample 7 is t. A time step of 1 to 6 asks in sevenths of the time scale
// (exact); any other step truncates dt i / 7 to whole units.
void emitterSampleTime(const PF_InData* in, A_long t, int32_t i, A_long* time, A_u_long* timeScale);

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
