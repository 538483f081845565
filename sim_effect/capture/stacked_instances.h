// Stacked instances: other instances of the effect with "Pass Through" on,
// above the own instance on its layer, read as extra emitters of its
// simulation (at most 7), and the hash of their controls for the
// render-cache key.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

struct FrameRecord;
struct SimEntry;

// Fills the entry's stacked fields (stackedCount, stackedEmitters,
// stackedSlots, stackedPixels, pointSettings) at the capture time from the
// own record (read, never written); returns the count, 0 when anything it
// needs is missing.
int32_t readStackedInstanceEmitters(const PF_InData* in, const FrameRecord& r, SimEntry& entry, A_long captureTime);

// FNV over words of the stacked instances' controls, curves, layer
// transforms and outlines at the capture time; 0 when the plug-in id is 0 or
// the own layer or its effects cannot be had.
uint32_t stackedInstancesHash(const PF_InData* in, A_long captureTime);

// The calling instance's index in its layer's effect list (0 at the top),
// from the parent of its "Pass Through" stream; -1 when it cannot be found.
int32_t thisEffectIndexOnLayer(const PF_InData* in);

// The value of control `index` of the instance `effect` at the capture time
// (layer time, after expressions): a checkbox 0 or 1, a popup its choice;
// `fallback` when the stream or its value cannot be had.
double instanceParamValueOr(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, A_long captureTime,
                            double fallback);

// The five over-life curves of the instance (smoke, heat, flame, size,
// turbulence), 32 samples each; a curve that cannot be read stays at 1.0.
void readInstanceLifeCurves(const PF_InData* in, AEGP_EffectRefH effect, A_long captureTime, float out[5][32]);
