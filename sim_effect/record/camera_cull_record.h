// CameraCullData: the value of the hidden "Camera Cull Data" control: the
// bounding planes of what the comp camera sees over the comp's duration,
// stored in the project with the effect (280 bytes, little-endian). The frame
// record carries a copy; the host-facing functions are in camera_cull_data.h.
#pragma once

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
