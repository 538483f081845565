// The "Camera Cull Data" control's value (CameraCullData, see
// camera_cull_record.h) as the host handles it: defaults, checks, stored
// bytes and the arbitrary-data callback.
#pragma once

#include <nmb_host/effect_api.h>

#include "sim_effect/record/camera_cull_record.h"

#include <cstddef>
#include <cstdint>

// The empty record: magic and version set, everything else zero.
void fillDefaultCameraCullData(CameraCullData& d);
// Magic "CCUL", version 1 and at most 16 planes.
bool isValidCameraCullData(const CameraCullData& d);
// Reads a stored value: the bytes when they are a whole valid record, else
// the empty record. True when the stored record was kept.
bool unflattenCameraCullData(const void* bytes, size_t size, CameraCullData& out);
// Plane count to use when reading a record: clamped to 0..16.
int32_t cameraCullPlanesInUse(const CameraCullData& d);

// A new 280-byte host handle holding the empty record: 0, or 4 when the host
// has no memory for it.
PF_Err newCameraCullData(const PF_InData* in, PF_Handle* out);

// The host's arbitrary-data requests for id 2030; 0 for every other id.
// A damaged or newer stored record reads as the empty one, and the value
// holds between keyframes.
PF_Err cameraCullArbCallback(PF_InData* in, PF_ArbParamsExtra* extra);
