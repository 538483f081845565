// Comp lights: the comp's light layers, in voxel units, with the effect's
// own directional and ambient lights appended, into the record's
// NMB_LightsGpu block.
#pragma once

#include <nmb_host/effect_api.h>

struct FrameRecord;

// Fills the lights block at the in-data's current time; called once per
// pre-rendered frame after captureCompCamera.
void captureLights(const PF_InData* in, FrameRecord& r);
