// A captured occluder in the frames the effect draws in the host: an opaque
// solid between the camera and the plume hides the smoke wherever it covers
// the frame (its matte is 1 there) and leaves the rest as it was.
#include "sim_host.h"

#include <gtest/gtest.h>

#include <image_io.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using sim_host::SimHost;
using sim_host::simComp;

// Largest alpha over the columns [x0, x1) of a host image.
float alphaOfColumns(const vhost::ImageRGBA& img, int x0, int x1) {
  float top = 0.0f;
  for (int y = 0; y < img.height; ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x)
      top = std::max(top, img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + 3]);
  return top;
}

// Writes the image next to the test's working directory when
// VORTAN_TEST_IMAGES names a folder, for a look at it.
void keepImage(const vhost::ImageRGBA& img, const char* name) {
  const char* dir = std::getenv("VORTAN_TEST_IMAGES");
  if (!dir) return;
  std::string error;
  vhost::writePng(std::string(dir) + "/" + name + ".png", img, 8, error);
}

}  // namespace

// The camera 96 comp units in front of the comp looks at its centre; the
// solid covers comp x 0..32 at depth -20, which the camera sees over every
// column left of the centre (its left edge lands outside the frame). The
// plume rises from the grid's centre, across both halves.
TEST(OccluderInTheHost, OpaqueSolidHidesThePlumeBehindIt) {
  nlohmann::json layers = nlohmann::json::array(
      {{{"id", 2}, {"name", "Card"}, {"type", "solid"}, {"width", 32}, {"height", 36}, {"color", {1, 1, 1, 1}},
        {"transform", {{"position", {16, 18, -20}}}}},
       sim_host::framingCamera(64, 36)});
  nlohmann::json controls = {{"Render Quality", 1}, {"Smoke Density", 4}, {"Emit Density", 10}, {"Size", 40}};
  vhost::ImageRGBA open, hidden;
  SimHost sim(simComp(controls, layers));
  ASSERT_EQ(sim.host->renderFrame(2, open).err, PF_Err_NONE);
  // The occluder is the render's: the same simulated frame, drawn again behind it.
  sim.set("Occlude From Layer", "1");
  sim.set("Occlusion Layer", "2");
  sim_host::steppedFrames().clear();
  ASSERT_EQ(sim.host->renderFrame(2, hidden).err, PF_Err_NONE);
  EXPECT_TRUE(sim.stepped().empty()) << "switching the occluder on keeps the simulation";
  keepImage(open, "occluder_open");
  keepImage(hidden, "occluder_hidden");
  ASSERT_EQ(hidden.width, 64);
  ASSERT_GT(alphaOfColumns(open, 0, 31), 0.05f) << "without the occluder the plume shows left of the centre";
  EXPECT_LT(alphaOfColumns(hidden, 0, 31), 1e-3f) << "hidden wherever the opaque solid covers it";
  const float right = alphaOfColumns(hidden, 33, 64);
  EXPECT_GT(right, 0.05f) << "the uncovered half still shows";
  EXPECT_NEAR(right, alphaOfColumns(open, 33, 64), 0.02f) << "and as it did without the occluder";
}
