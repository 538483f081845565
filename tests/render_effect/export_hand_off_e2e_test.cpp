// The export's hand-off from one end to the other in one process: the
// simulation effect exports a short plume, the user takes "Load in Vortan
// Render", the test does what the logged script would (the render instance's
// Export Handoff control set to the token), and the render effect loads the
// sequence and the preset written beside it, clears the variable and plays
// the frames.
#include "render_action_host.h"
#include "sim_host.h"

#include "effect_kit/state/export_handoff.h"
#include "render_effect/frame/render_control_list.h"

#include <image_io.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/env.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string handOffVariable() {
  char text[4096] = {};
  return nmbos::getEnvVar(kExportHandoffVariable, text, sizeof text) > 0 ? text : "";
}

// The alpha of pixel (x, y).
float alphaAt(const vhost::ImageRGBA& image, int x, int y) {
  return image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4 + 3];
}

// The largest alpha within `radius` pixels of (x, y).
float maxAlphaNear(const vhost::ImageRGBA& image, int x, int y, int radius) {
  float a = 0.0f;
  for (int j = std::max(0, y - radius); j <= std::min(image.height - 1, y + radius); ++j)
    for (int i = std::max(0, x - radius); i <= std::min(image.width - 1, x + radius); ++i)
      a = std::max(a, alphaAt(image, i, j));
  return a;
}

}  // namespace

TEST(ExportHandOffEndToEnd, SimulationExportsAndTheRenderEffectPlaysIt) {
  const fs::path dir = fs::temp_directory_path() / ("vortan_hand_off_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  nmbos::setEnvVar(kExportHandoffVariable, nullptr);
  nmbos::clearDialogAnswers();
  nmbos::clearDialogHistory();

  // Two frames of a small emitting plume with a render look of its own.
  std::string variable;
  {
    nlohmann::json scene = sim_host::simComp({{"Pre-Roll", 0}, {"Smoke Density", 2.5}, {"Size", 12}, {"Emit Density", 60}});
    scene["comp"]["duration"] = 2.0 / 24.0;
    sim_host::SimHost sim(scene);
    ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
    nmbos::setDialogAnswer("Export Sequence", (dir / "plume.vdb").string());
    nmbos::setDialogAnswer("Vortan VDB Export", "Load in Vortan Render");
    ASSERT_EQ(sim.host->pressButton("Export").err, PF_Err_NONE);
    ASSERT_TRUE(fs::is_regular_file(dir / "plume.0000.vdb"));
    ASSERT_TRUE(fs::is_regular_file(dir / "plume.nbrp"));

    // The script that would set the token on the render instance was logged, not run.
    ASSERT_EQ(sim.host->scriptLog().size(), 1u);
    variable = handOffVariable();
    EXPECT_NE(sim.host->scriptLog().front().find(",TK=" + variable.substr(0, variable.find('|')) + ",TRIG='0217'"),
              std::string::npos);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(variable, m, std::regex("([0-9]+)\\|(.*)\\|(.*)"))) << variable;
  EXPECT_EQ(m[2].str(), (dir / "plume.0000.vdb").string());
  EXPECT_EQ(m[3].str(), (dir / "plume.nbrp").string());
  const double token = std::stod(m[1].str());

  // The render effect on the same layer, before and after the pick-up.
  actiontest::ActionHost render;
  vhost::ImageRGBA before, after;
  ASSERT_EQ(render.host->renderFrame(1, before).err, PF_Err_NONE);
  ASSERT_EQ(render.change(rc::kExportHandoff, token).err, PF_Err_NONE);
  EXPECT_EQ(handOffVariable(), "");
  const RenderSequenceData d = render.record();
  EXPECT_EQ(storedPathView(d.path), (dir / "plume.0000.vdb").string());
  EXPECT_EQ(d.isSequence, 1);
  EXPECT_EQ(d.firstFrame, 0);
  EXPECT_DOUBLE_EQ(render.control(rc::kSmokeDensity), 2.5);  // the simulation's look came along

  ASSERT_EQ(render.host->renderFrame(1, after).err, PF_Err_NONE);
  // Nothing loaded, the effect shows its input (an opaque solid); loaded, the
  // plume at the comp's centre over nothing.
  ASSERT_EQ(after.width, 64);
  EXPECT_EQ(alphaAt(before, 32, 18), 1.0f);
  EXPECT_GT(maxAlphaNear(after, 32, 18, 4), 0.1f);
  for (const auto& [x, y] : {std::pair{0, 0}, {63, 0}, {0, 35}, {63, 35}}) EXPECT_EQ(alphaAt(after, x, y), 0.0f);
  if (const char* out = std::getenv("VORTAN_TEST_IMAGES")) {
    std::string error;
    vhost::writePng(std::string(out) + "/hand_off_e2e_before.png", before, 8, error);
    vhost::writePng(std::string(out) + "/hand_off_e2e_after.png", after, 8, error);
  }

  std::error_code ec;
  if (!std::getenv("KEEP")) fs::remove_all(dir, ec);
  nmbos::clearDialogAnswers();
}
