// Stacked instances: other instances of the effect with "Pass Through" on,
// above the own instance on its layer, read as extra emitters of its
// simulation (at most 7), and the hash of their controls for the
// render-cache key.
#pragma once

#include <nmb_host/effect_api.h>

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
