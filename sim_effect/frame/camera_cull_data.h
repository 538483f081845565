// CameraCullData: the value of the hidden "Camera Cull Data" control: the
// bounding planes of what the comp camera sees over the comp's duration,
// stored in the project with the effect (280 bytes, little-endian).
#pragma once

#include <nmb_host/effect_api.h>

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kCameraCullArbId = 2030;
inline constexpr int32_t kCameraCullMaxPlanes = 16;
inline constexpr int32_t kCameraCullVersion = 1;
// "CCUL" as stored: bytes 43 43 55 4C.
inline constexpr int32_t kCameraCullMagic = 0x4C554343;

struct CameraCullData {
  int32_t magic;
  int32_t version;
  int32_t planeCount;  // 0..16; 0 = nothing captured
  int32_t sampleCount; // camera samples taken by the capture
  float compWidth;
  float compHeight;
  float planes[kCameraCullMaxPlanes][4];  // nx, ny, nz, d; unused planes zero
};
static_assert(sizeof(CameraCullData) == 280);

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
