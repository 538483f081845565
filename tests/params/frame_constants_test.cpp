// Per-substep device constants reach their device globals whole.
#include <gtest/gtest.h>

#include "nmb_cuda.h"

#include "core/frame_constants.h"

TEST(FrameConstants, SubstepValuesReachTheirDeviceGlobals) {
  // Every component different and non-zero, so a short or misplaced copy shows.
  const float origin[3] = {0.25f, -0.5f, 0.875f};
  ASSERT_EQ(uploadPointFieldOffset(origin, nullptr), cudaSuccess);
  ASSERT_EQ(uploadNoiseOffsetScale(1.75f, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  float offset[3] = {};
  float scale = 0.0f;
  ASSERT_EQ(cudaMemcpyFromSymbol(offset, g_pointFieldOffset, sizeof(offset)), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&scale, g_noiseOffsetScale, sizeof(scale)), cudaSuccess);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(offset[a], origin[a]) << a;
  EXPECT_EQ(scale, 1.75f);
}
