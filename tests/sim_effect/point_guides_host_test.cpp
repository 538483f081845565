// The point guides through the headless host, with "Emit as Points" on:
// Over Render draws the dots over the volume, Points Only over the input
// without a render (its FRAMETIME line has no render stage), and a camera in
// the middle of the points, some just in front of its near limit, draws
// without overflow.
#include "sim_host.h"

#include "frame_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using sim_host::SimHost;
using sim_host::simComp;

constexpr int kWidth = 96, kHeight = 54;

nlohmann::json pointsComp(int guideDisplay, const nlohmann::json& camera) {
  nlohmann::json controls = {{"Render Quality", 1}, {"Size", 10},        {"Smoke Density", 4},
                             {"Emit as Points", 1}, {"Point Rate", 8000}, {"Guide Display", guideDisplay}};
  nlohmann::json scene = simComp(controls, nlohmann::json::array({camera}));
  scene["comp"]["width"] = kWidth;
  scene["comp"]["height"] = kHeight;
  return scene;
}

const float* pixel(const vhost::ImageRGBA& img, int x, int y) {
  return img.pixels.data() + (size_t(y) * size_t(img.width) + size_t(x)) * 4;
}

void savePng(const vhost::ImageRGBA& img, const std::string& name) {
  const char* dir = std::getenv("VORTAN_TEST_FRAMES");
  if (!dir) return;
  std::string error;
  vhost::writePng(std::string(dir) + "/" + name + ".png", img, 8, error);
}

// The stage names of the last FRAMETIME line written since `since`.
std::vector<std::string> lastFrameStages(size_t since) {
  std::string line;
  for (const std::string& l : frame_test::logLinesSince(since))
    if (l.rfind("FRAMETIME ", 0) == 0) line = l;
  return frame_test::frameTimeStages(line);
}

struct Shot {
  vhost::ImageRGBA image;
  std::vector<std::string> stages;
};

// Renders frames first..last; the shot of the last. The stepped frames start empty.
Shot renderShot(SimHost& sim, int first, int last) {
  sim_host::steppedFrames().clear();
  Shot shot;
  for (int f = first; f <= last; ++f) {
    const size_t log0 = frame_test::logLineCount();
    shot.image = vhost::ImageRGBA{};
    EXPECT_EQ(sim.host->renderFrame(f, shot.image).err, PF_Err_NONE) << f;
    shot.stages = lastFrameStages(log0);
  }
  return shot;
}

// Pixels whose colour is a guide colour (red >= green >= blue, visibly lit)
// where the reference is dark.
int guidePixels(const vhost::ImageRGBA& img, const vhost::ImageRGBA& reference) {
  int count = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const float* p = pixel(img, x, y);
      const float* r = pixel(reference, x, y);
      const bool lit = p[0] > 0.2f && p[0] >= p[1] && p[1] >= p[2];
      const bool changed = std::fabs(p[0] - r[0]) + std::fabs(p[1] - r[1]) + std::fabs(p[2] - r[2]) > 0.05f;
      count += lit && changed;
    }
  return count;
}

TEST(PointGuidesHost, OverRenderAndPointsOnly) {
  // Close enough for the points to spread over a few dozen pixels.
  nlohmann::json camera = sim_host::framingCamera(kWidth, kHeight);
  camera["transform"]["position"] = {kWidth / 2.0, kHeight / 2.0, -12.0};
  // None and Over Render share one simulation (a switch between them does
  // not restart it): frame 1 rendered again with the guides over it. By
  // frame 1 the points already cover well over a hundred pixels.
  SimHost sim(pointsComp(1, camera));
  const Shot none = renderShot(sim, 0, 1);
  sim.set("Guide Display", "2");
  const Shot over = renderShot(sim, 1, 1);
  EXPECT_TRUE(sim.stepped().empty()) << "Over Render draws the frame None simulated";
  SimHost pointsOnly(pointsComp(3, camera));
  const Shot only = renderShot(pointsOnly, 0, 1);
  savePng(none.image, "guides_none");
  savePng(over.image, "guides_over_render");
  savePng(only.image, "guides_points_only");

  const std::vector<std::string> rendered = {"sim", "wait", "setup", "render", "rest"};
  EXPECT_EQ(none.stages, rendered);
  EXPECT_EQ(over.stages, rendered);
  EXPECT_EQ(only.stages, (std::vector<std::string>{"sim", "wait", "rest"}));

  // Over Render: the render of None with dots over it.
  EXPECT_GT(guidePixels(over.image, none.image), 5);
  // Points Only: the black solid with dots, opaque throughout.
  vhost::ImageRGBA black = only.image;
  for (size_t i = 0; i < black.pixels.size(); ++i) black.pixels[i] = (i % 4 == 3) ? 1.0f : 0.0f;
  EXPECT_GT(guidePixels(only.image, black), 5);
  int volumePixels = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const float* p = pixel(only.image, x, y);
      EXPECT_FLOAT_EQ(p[3], 1.0f);
      // Without a render every lit pixel is a guide colour.
      volumePixels += (p[0] + p[1] + p[2] > 0.02f) && !(p[0] >= p[1] && p[1] >= p[2]);
    }
  EXPECT_EQ(volumePixels, 0);
}

// The camera sits among the points, so points fall just in front of, and
// behind, its near limit; at every depth the frame comes out finite.
TEST(PointGuidesHost, CameraAmongThePoints) {
  nlohmann::json camera = sim_host::framingCamera(kWidth, kHeight);
  camera["transform"]["position"] = {kWidth / 2.0, kHeight / 2.0, 0.0};
  for (int depth : {8, 16, 32}) {
    SimHost sim(pointsComp(3, camera));
    sim.host->options().bitDepth = depth;
    vhost::ImageRGBA img;
    for (int f = 0; f < 6; ++f) ASSERT_EQ(sim.host->renderFrame(f, img).err, PF_Err_NONE) << f;
    for (float v : img.pixels) ASSERT_TRUE(std::isfinite(v)) << depth;
    // Dots of points right by the camera reach the 24-pixel cap and cover
    // the frame; those behind it or within the near limit are left out.
    int lit = 0;
    for (size_t i = 0; i < img.pixels.size(); i += 4) lit += img.pixels[i] > 0.5f;
    EXPECT_GT(lit, kWidth * kHeight / 2) << depth;
    if (depth == 8) savePng(img, "guides_camera_among_points");
  }
}

}  // namespace
