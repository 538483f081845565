// The collision floor: the height of the "Floor Null" layer's anchor point
// with "Bounce" and "Friction", into the record's CapturedFloor block.
#pragma once

#include <nmb_host/effect_api.h>

struct FrameRecord;

// Fills the floor block at the effect time; called after captureCompCamera
// for the same time.
void captureFloor(const PF_InData* in, FrameRecord& r, A_long effectTime);
