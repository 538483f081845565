// The controls at one time turned into the fields of a FrameRecord: the
// emitter and simulation controls (readEmitterInputs, readSimInputs, also
// called by catch-up and the export on scratch records for other times) and
// the render, look and lighting controls that smart pre-render reads at the
// current time once the record's colour settings are known.
//
// A control that cannot be read never stops the frame: its field takes the
// control's fallback (ramps: slot flag 0; curves: samples kept; colours:
// white; kelvin ranges: their start values; camera cull data: the empty
// record).
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

struct FrameRecord;

// "Emit From" choice to emitter kind: 4 (Torus) gives 6, 5 (Layer) gives 4,
// 1..3 stay, anything else (a stored 6 too) gives 1 (sphere).
int32_t emitShapeOfChoice(int32_t choice);
// A control-field popup ("Off|Density|Speed|Temperature|Flame") to a field
// code: 1 -1 (off), 2 0 (density), 3 3 (speed), 4 1 (temperature),
// 5 2 (flame), anything else -1.
int32_t fieldCodeOfChoice(int32_t choice);
// "AO Samples" choice to directions: 1 gives 6, 2 gives 14, 3 or more 26.
int32_t aoDirectionsOfChoice(int32_t choice);

// Emission, emitter shape, emitter motion, points, over-life curves and the
// fixed trail block, at t.
void readEmitterInputs(const PF_InData* in, FrameRecord& r, A_long t);
// Everything the simulation reads, at t: emission (with readEmitterInputs),
// noise, time and domain, physics, forces, the seven control-field records,
// combustion, camera cull and pre-roll.
void readSimInputs(const PF_InData* in, FrameRecord& r, A_long t);

// At the current time, in the order smart pre-render reads them:
// compositing and render options (Blocks 17 and 19 without the nonce),
void readCompositingInputs(const PF_InData* in, FrameRecord& r);
// own light, ambient light, scattering shape and sampling (Block 15 without
// the breakup detail),
void readLightingInputs(const PF_InData* in, FrameRecord& r);
// output, masks, scatter, smoke and fire looks with their ramps and kelvin
// ranges, and the breakup detail (Blocks 12 to 15),
void readLookInputs(const PF_InData* in, FrameRecord& r);
// and the "Reset Nonce".
void readResetNonce(const PF_InData* in, FrameRecord& r);

// The four in that order with readSimInputs at the current time between the
// lighting and the look; r.colourSettings must be filled first.
void readFrameControls(const PF_InData* in, FrameRecord& r);
