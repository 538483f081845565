/*
 * Creates, checks and restores the camera cull record and answers the host's arbitrary-data
 * requests for it. The callback hands each request to answerArbRequest, which works through
 * CameraCullTraits, and the traits lead back to the same default and validity functions. A record
 * that fails the check is therefore replaced by the empty one both when copied and when read from
 * stored bytes.
 */
#include "sim_effect/controls/camera_cull_data.h"

#include "effect_kit/controls/arb_value_callback.h"

#include <algorithm>
#include <cstring>

void fillDefaultCameraCullData(CameraCullData& d) {
  // Clears the whole struct, padding and unused planes included, because values are compared byte
  // by byte.
  std::memset(&d, 0, sizeof d);
  d.magic = kCameraCullMagic;
  d.version = kCameraCullVersion;
}

bool isValidCameraCullData(const CameraCullData& d) {
  return d.magic == kCameraCullMagic && d.version == kCameraCullVersion && d.planeCount >= 0 &&
         d.planeCount <= kCameraCullMaxPlanes;
}

bool unflattenCameraCullData(const void* bytes, size_t size, CameraCullData& out) {
  if (bytes && size >= sizeof(CameraCullData)) {
    // Copied before it is checked, so the source needs no alignment; a rejected record is
    // overwritten below. Bytes beyond the struct's size are ignored.
    std::memcpy(&out, bytes, sizeof out);
    if (isValidCameraCullData(out)) return true;
  }
  fillDefaultCameraCullData(out);
  return false;
}

int32_t cameraCullPlanesInUse(const CameraCullData& d) { return std::clamp(d.planeCount, 0, kCameraCullMaxPlanes); }

PF_Err newCameraCullData(const PF_InData* in, PF_Handle* out) {
  PF_Handle h = newHostHandle(in, sizeof(CameraCullData));
  if (!h) return PF_Err_OUT_OF_MEMORY;
  HostHandleLock lock(in, h, sizeof(CameraCullData));
  if (lock.data()) {
    CameraCullData d;
    fillDefaultCameraCullData(d);
    std::memcpy(lock.data(), &d, sizeof d);
  }
  // From here the handle belongs to the caller.
  if (out) *out = h;
  return PF_Err_NONE;
}

namespace {
struct CameraCullTraits {
  static bool owns(int32_t id) { return id == kCameraCullArbId; }
  static void makeDefault(CameraCullData& v, int32_t) { fillDefaultCameraCullData(v); }
  static void copyValue(const CameraCullData* src, int32_t, CameraCullData& out) {
    if (src && isValidCameraCullData(*src))
      out = *src;
    else
      fillDefaultCameraCullData(out);
  }
  static void unflatten(const void* bytes, size_t size, int32_t, CameraCullData& out) {
    unflattenCameraCullData(bytes, size, out);
  }
  // No blending between keyframes: the left value holds.
  static void interpolate(const CameraCullData* l, const CameraCullData*, float, int32_t id, CameraCullData& out) {
    copyValue(l, id, out);
  }
  // Compares all bytes, so a difference in a plane beyond planeCount also makes two values
  // unequal.
  static bool equal(const CameraCullData& a, const CameraCullData& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};
}  // namespace

PF_Err cameraCullArbCallback(PF_InData* in, PF_ArbParamsExtra* extra) {
  return answerArbRequest<CameraCullData, CameraCullTraits>(in, extra);
}
