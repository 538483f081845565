// The drawing half of smart render through the headless host: the plume
// rendered into the output world at 8, 16 and 32 bits, the FRAMETIME line,
// Pass Through and stills, a data pass, the GPU notice of a machine without
// a device and the stopped-simulation notice after an out-of-memory step.
#include "sim_host.h"

#include "../frame/frame_log.h"
#include "nmb/testing.h"
#include "nmb_cuda.h"
#include "effect_kit/display/gpu_status.h"
#include "effect_kit/display/notice_card.h"
#include "sim_effect/overlays/stopped_notice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

using sim_host::SimHost;
using sim_host::simComp;

// The plume comp: the small comp of the catch-up tests seen through a comp
// camera that frames it, rendered at the fast quality.
nlohmann::json plumeComp(nlohmann::json extra = nlohmann::json::object(), int width = 64, int height = 36) {
  nlohmann::json controls = {{"Render Quality", 1}, {"Size", 40}, {"Smoke Density", 4}};
  for (auto& [k, v] : extra.items()) controls[k] = v;
  nlohmann::json scene = simComp(controls, nlohmann::json::array({sim_host::framingCamera(width, height)}));
  scene["comp"]["width"] = width;
  scene["comp"]["height"] = height;
  return scene;
}

// The plume comp at a larger size, for the notice card to fit.
nlohmann::json wideComp(int width, int height) { return plumeComp(nlohmann::json::object(), width, height); }

vhost::HostOptions depthOptions(int bits) {
  vhost::HostOptions opt;
  opt.bitDepth = bits;
  return opt;
}

struct AlphaStats {
  double sum = 0.0, centroidY = 0.0;
  float cornerMax = 0.0f;  // the largest alpha in the frame's top corners
};

AlphaStats alphaStats(const vhost::ImageRGBA& img) {
  AlphaStats s;
  double weighted = 0.0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const float a = img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + 3];
      s.sum += a;
      weighted += double(a) * y;
      const bool corner = y < 4 && (x < 4 || x >= img.width - 4);
      if (corner) s.cornerMax = std::max(s.cornerMax, a);
    }
  s.centroidY = s.sum > 0.0 ? weighted / s.sum : -1.0;
  return s;
}

bool allFinite(const vhost::ImageRGBA& img) {
  return std::all_of(img.pixels.begin(), img.pixels.end(), [](float v) { return std::isfinite(v); });
}

std::vector<std::string> frameTimeLines(size_t since) {
  std::vector<std::string> out;
  for (const std::string& l : frame_test::logLinesSince(since))
    if (l.rfind("FRAMETIME ", 0) == 0) out.push_back(l);
  return out;
}


// A third of a second, each frame rendered at 8, 16 and 32 bits (the
// simulation steps once a frame; the depth is the host's choice at render
// time): alpha where the plume is and none elsewhere, a centroid that climbs,
// finite values, and one FRAMETIME line a render with its stages. The emitter
// adds about 0.43 of alpha a frame, and from frame 1 to 7 the plume's centroid
// climbs about 1.5 pixels.
TEST(DrawFrame, PlumeClimbsAtEachDepth) {
  constexpr int kFrames = 8, kEarly = 1;  // the climb is measured from frame kEarly to the last
  SimHost sim(plumeComp());
  const size_t log0 = frame_test::logLineCount();
  const int depths[3] = {8, 16, 32};
  std::vector<AlphaStats> stats[3];
  for (int f = 0; f < kFrames; ++f)
    for (int d = 0; d < 3; ++d) {
      sim.host->options().bitDepth = depths[d];
      vhost::ImageRGBA img;
      ASSERT_EQ(sim.host->renderFrame(f, img).err, PF_Err_NONE) << f << " at " << depths[d];
      ASSERT_TRUE(allFinite(img)) << f << " at " << depths[d];
      stats[d].push_back(alphaStats(img));
      if (const char* dir = std::getenv("VORTAN_TEST_FRAMES")) {
        std::string error;
        char path[512];
        std::snprintf(path, sizeof path, "%s/plume%d.%04d.png", dir, depths[d], f);
        vhost::writePng(path, img, depths[d] == 8 ? 8 : 16, error);
      }
    }
  for (int d = 0; d < 3; ++d) {
    const std::vector<AlphaStats>& s = stats[d];
    EXPECT_GT(s.back().sum, 3.0) << "the plume shows at " << depths[d];
    for (int f = 0; f < kFrames; ++f)
      EXPECT_EQ(s[size_t(f)].cornerMax, 0.0f) << "no alpha away from the plume, frame " << f << " at " << depths[d];
    ASSERT_GT(s[kEarly].sum, 0.0) << depths[d];
    EXPECT_LT(s.back().centroidY, s[kEarly].centroidY - 1.0) << "the plume rises (image y points down) at " << depths[d];
    EXPECT_NEAR(s.back().sum, stats[2].back().sum, 0.02 * stats[2].back().sum + 1.0) << "the same frame at every depth";
  }

  const auto lines = frameTimeLines(log0);
  ASSERT_EQ(lines.size(), size_t(3 * kFrames));
  EXPECT_EQ(lines[15].rfind("FRAMETIME Vortan f5: ", 0), 0u) << lines[15];
  for (const std::string& line : lines)
    EXPECT_EQ(frame_test::frameTimeStages(line), (std::vector<std::string>{"sim", "wait", "setup", "render", "rest"})) << line;
  EXPECT_NE(lines[15].find(" MB | tiles="), std::string::npos) << lines[15];
  EXPECT_EQ(lines[15].find("tiles=-1"), std::string::npos) << "a rendered frame reports its tiles";
}

// Pass Through and a still (time step 0) give the input and log no FRAMETIME.
TEST(DrawFrame, PassThroughAndStillGiveTheInput) {
  for (int mode = 0; mode < 2; ++mode) {
    vhost::HostOptions opt = depthOptions(8);
    opt.still = mode == 1;
    nlohmann::json scene = plumeComp(mode == 0 ? nlohmann::json{{"Pass Through", 1}} : nlohmann::json::object());
    scene["layers"].back()["color"] = {0.25, 0.5, 0.75, 1};
    SimHost sim(scene, opt);
    const size_t log0 = frame_test::logLineCount();
    vhost::ImageRGBA img;
    ASSERT_EQ(sim.host->renderFrame(6, img).err, PF_Err_NONE);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
      ASSERT_NEAR(img.pixels[i], 64.0f / 255.0f, 1e-6f) << mode;
      ASSERT_NEAR(img.pixels[i + 2], 191.0f / 255.0f, 1e-6f) << mode;
      ASSERT_EQ(img.pixels[i + 3], 1.0f) << mode;
    }
    EXPECT_TRUE(frameTimeLines(log0).empty()) << mode;
  }
}

// Depth (a data pass) goes out at 8 bits without the working space's
// transfer: the same codes as the float render rounded, although the
// project's default working space is sRGB-encoded.
TEST(DrawFrame, DepthPassAtEightBitsIsUnconverted) {
  std::vector<vhost::ImageRGBA> images;
  // The plume's depth is about 384: a range of 0 to 1000 puts it in the
  // middle tones, where a transfer shows (the default range saturates it).
  // The plume of frame 1 already has a dozen such pixels.
  SimHost sim(plumeComp({{"Output Pass", 6}, {"Depth Near", 0}, {"Depth Far", 1000}}), depthOptions(8));
  vhost::ImageRGBA img;
  ASSERT_EQ(sim.host->renderFrame(1, img).err, PF_Err_NONE);
  images.push_back(img);
  sim.host->options().bitDepth = 32;  // the same frame again: nothing is stepped
  ASSERT_EQ(sim.host->renderFrame(1, img).err, PF_Err_NONE);
  images.push_back(img);
  const vhost::ImageRGBA& i8 = images[0];
  const vhost::ImageRGBA& f32 = images[1];
  ASSERT_EQ(i8.pixels.size(), f32.pixels.size());
  int compared = 0, middleTones = 0;
  for (size_t i = 0; i < i8.pixels.size(); i += 4) {
    const float a = f32.pixels[i + 3];
    if (a < 0.999f) continue;  // the integer blit raises alpha; compare opaque pixels
    middleTones += f32.pixels[i] > 0.1f && f32.pixels[i] < 0.9f;
    for (int c = 0; c < 3; ++c) {
      const float v = f32.pixels[i + size_t(c)];
      const float code = std::trunc(std::min(255.0f, std::max(0.0f, v * 255.0f + 0.5f)));
      EXPECT_NEAR(i8.pixels[i + size_t(c)] * 255.0f, code, 1.01f) << i / 4 << " c" << c;
    }
    ++compared;
  }
  EXPECT_GT(compared, 0);
  EXPECT_GT(middleTones, 0) << "no depth inside the range: a transfer would not show";
}

// ---- notices (each in a process of its own: the GPU status lives for the process)

// Checks the notice card in an image of the whole frame; a bit set for each
// failed check.
int checkCard(const vhost::ImageRGBA& img, int bits, const NoticeLine* lines, int count) {
  std::vector<std::u16string> wide;
  for (int i = 0; i < count; ++i) wide.push_back(utf8ToWide(lines[i].text));
  NoticeBitmap bm;
  if (!renderNoticeTextGdi(wide, lines, count, img.width, img.height, bm)) return 1;
  const float white = bits == 8 ? 255.0f : 32768.0f;
  auto code = [&](int x, int y, int c) {
    return int(std::lround(img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + size_t(c)] * white));
  };
  const int left = (img.width - bm.width) / 2, top = (img.height - bm.height) / 2;
  if (left < 0 || top < 0) return 32;
  int fails = 0;
  const int cx = left + bm.width / 2, cy = top + bm.height - 4;
  const int inside[3] = {bits == 8 ? 14 : 1850, bits == 8 ? 14 : 1850, bits == 8 ? 18 : 2262};
  for (int c = 0; c < 3; ++c)
    if (code(cx, cy, c) != inside[c]) fails |= 2;
  if (bits == 8 && (code(left, top + bm.height / 2, 0) != 232 || code(left, top + bm.height / 2, 1) != 120 ||
                    code(left, top + bm.height / 2, 2) != 60))
    fails |= 4;
  for (int c = 0; c < 3; ++c)
    if (code(1, 1, c) != 0) fails |= 8;
  if (code(1, 1, 3) != int(white)) fails |= 16;
  return fails;
}

int noDeviceFrames() {
  nmb::testing::setDeviceCount(0);
  int fails = 0;
  for (int bits : {8, 16}) {
    SimHost sim(wideComp(480, 270), depthOptions(bits));
    vhost::ImageRGBA img;
    for (int f : {0, 3}) {
      if (sim.host->renderFrame(f, img).err != PF_Err_NONE) return 64;
      NoticeLine lines[3];
      if (!gpuNoticeLines(2, lines)) return 128;
      fails |= checkCard(img, bits, lines, 3);
    }
  }
  return fails;
}

TEST(DrawFrameNotice, NoDeviceShowsTheGpuCardOnEveryFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(noDeviceFrames()), ::testing::ExitedWithCode(0), "");
}

TEST(DrawFrameNotice, OutOfMemoryStepShowsTheStoppedNotice) {
  SimHost sim(wideComp(320, 180), depthOptions(8));
  vhost::ImageRGBA img;
  ASSERT_EQ(sim.host->renderFrame(0, img).err, PF_Err_NONE);
  EXPECT_GT(alphaStats(img).sum, 0.0);
  nmb::testing::failAllocationsAbove(1);  // every device allocation from here on fails
  int failed = -1;
  for (int f = 1; f < 24 && failed < 0; ++f) {
    ASSERT_EQ(sim.host->renderFrame(f, img).err, PF_Err_NONE) << f;
    if (sim.entry()->faultLatched) failed = f;
  }
  nmb::testing::resetHooks();
  ASSERT_GE(failed, 0) << "the growing plume needs memory it cannot get";
  SimEntry& e = *sim.entry();
  EXPECT_EQ(e.faultKind, kSimFaultOutOfVram);
  EXPECT_EQ(e.failedFrame, failed);
  const auto lines = simStoppedNoticeLines(e);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "It ran out of GPU memory.");
  EXPECT_EQ(checkCard(img, 8, lines.data(), int(lines.size())) , 0) << "black frame with the card";
  ASSERT_EQ(sim.host->renderFrame(failed + 2, img).err, PF_Err_NONE);
  EXPECT_EQ(checkCard(img, 8, lines.data(), int(lines.size())) , 0) << "later frames keep the notice";
}

}  // namespace
