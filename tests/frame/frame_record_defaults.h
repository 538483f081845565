// Test helpers around the default FrameRecord (sim_effect/record/frame_record_defaults.h).
#pragma once

#include "sim_effect/record/frame_record_defaults.h"

#include <cstring>

namespace frame_test {

using ::defaultFrameRecord;

// Sets plane i (nx, ny, nz, d) of a camera cull record.
inline void setCullPlane(CameraCullData& cull, int i, const float (&plane)[4]) {
  std::memcpy(cull.planes[i], plane, sizeof(plane));
}

}  // namespace frame_test
