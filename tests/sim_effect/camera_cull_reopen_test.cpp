// The camera cull planes of an instance over a save and reopen of the
// project in the headless host: the value goes through the plug-in's flat
// size, flatten, unflatten and compare and comes back byte for byte.
#include "sim_host.h"

#include "sim_effect/controls/camera_cull_data.h"

#include <algorithm>

using namespace sim_host;

TEST(CameraCullReopen, PlanesSurviveASaveAndReopen) {
  SimHost sim(simComp(nlohmann::json::object()));
  CameraCullData d;
  fillDefaultCameraCullData(d);
  d.planeCount = 5;
  d.sampleCount = 24;
  d.compWidth = 64.0f;
  d.compHeight = 36.0f;
  for (int p = 0; p < 5; ++p)
    for (int c = 0; c < 4; ++c) d.planes[p][c] = 0.25f * float(p + 1) - 0.1f * float(c);
  std::vector<uint8_t> stored(sizeof d);
  std::memcpy(stored.data(), &d, sizeof d);
  ASSERT_EQ(sim.host->loadArbitraryBytes("Camera Cull Data", stored).err, PF_Err_NONE);

  const vhost::CommandResult reopened = sim.host->reopenProject();
  ASSERT_EQ(reopened.err, PF_Err_NONE) << reopened.message;
  for (const std::string& line : sim.host->log())
    EXPECT_EQ(line.find("changed over a save and reopen"), std::string::npos) << line;

  std::vector<uint8_t> after;
  ASSERT_EQ(sim.host->flattenArbitrary("Camera Cull Data", after).err, PF_Err_NONE);
  EXPECT_EQ(after, stored);

  // A damaged stored record (17 planes) reopens as the empty one.
  d.planeCount = 17;
  std::memcpy(stored.data(), &d, sizeof d);
  ASSERT_EQ(sim.host->loadArbitraryBytes("Camera Cull Data", stored).err, PF_Err_NONE);
  ASSERT_EQ(sim.host->flattenArbitrary("Camera Cull Data", after).err, PF_Err_NONE);
  ASSERT_EQ(after.size(), sizeof d);
  CameraCullData back;
  std::memcpy(&back, after.data(), sizeof back);
  EXPECT_EQ(back.planeCount, 0);
  EXPECT_TRUE(std::all_of(after.begin() + 8, after.end(), [](uint8_t b) { return b == 0; }));
}
