// Smart render of the render effect through the headless host, with the
// frame's request filled by hand in a stand-in pre-render: a test-made
// sequence of a moving fog sphere played at 8, 16 and 32 bits, the FRAMETIME
// and load lines, the results table, Pass Through, the request handed back
// through its delete callback, and the occluder matte taken from the layer
// state only while it is still the one pre-render recorded.
#include "fog_sphere_sequence.h"
#include "merge_sources.h"

#include "../frame/frame_log.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_request.h"
#include "render_effect/frame/render_smart_render.h"
#include "render_effect/frame/request_handle.h"
#include "render_effect/loading/nvdb_state.h"
#include "volume_io/vdb_adapter.h"
#include "volume_io/vdb_adapter_write.h"

#include "tests/loading/vdb_test_files.h"

#include <host.h>
#include <nmb/testing.h>
#include <nmb_cuda.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_dir;
std::string g_firstFrame;
RenderRequest g_template;

// The last file of a sequence just written, once settled (a frame read
// sooner is read again for every request); false when it never settled.
bool settled(const std::string& firstFrame, int32_t frames) {
  char last[32];
  std::snprintf(last, sizeof last, "sphere.%04d.vdb", int(frames - 1));
  return !firstFrame.empty() &&
         vdbtest::waitUntilSettled(firstFrame.substr(0, firstFrame.rfind('/') + 1) + last);
}

// The sequence, written once for the whole program.
const std::string& sequencePath() {
  if (g_firstFrame.empty()) {
    char tmpl[] = "/tmp/vortan_sphere_XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_firstFrame = fogtest::writeSphereSequence(g_dir, fogtest::SphereSequence{});
    if (!settled(g_firstFrame, fogtest::SphereSequence{}.frames)) g_firstFrame.clear();
  }
  return g_firstFrame;
}

void resetTemplate() {
  std::memset(&g_template, 0, sizeof g_template);
  writeRequestFixedWords(g_template);
  std::snprintf(g_template.path, sizeof g_template.path, "%s", sequencePath().c_str());
  g_template.layerId = 41;
  g_template.renderQuality = 1;
  g_template.referenceResolution = 64;  // the volume's 64-voxel box, so the sphere moves across the frame
  g_template.voxelScale = 3;
  g_template.previewFactor = 1;
  g_template.smokeDensity = 4.0f;
  for (float& c : g_template.smokeColour) c = 1.0f;
  g_template.renderSmoke = 1;
  g_template.lightDirection[1] = 1.0f;
  for (float& c : g_template.lightColour) c = 0.75f;
  for (float& c : g_template.ambientColour) c = 0.3f;
  g_template.aoRays = 6;
  g_template.smokeColourSource = 1;
  g_template.opacityRange[1] = 100.0f;
  g_template.depthNear = 1500.0f;
  g_template.depthFar = 4000.0f;
  g_template.referenceRanges[0] = 1.0f;
}

// Stand-in pre-render: the input checked out, the hand-made request for the
// frame (file frame = comp frame) handed over with its delete callback.
PF_Err handMadePreRender(PF_InData* in, PF_OutData*, PF_PreRenderExtra* extra) {
  PF_CheckoutResult res{};
  if (PF_Err err = extra->cb->checkout_layer(in->effect_ref, 0, 0, &extra->input->output_request, in->current_time,
                                             in->time_step, in->time_scale, &res))
    return err;
  extra->output->result_rect = res.result_rect;
  extra->output->max_result_rect = res.max_result_rect;
  RenderRequest* r = newRenderRequest();
  if (!r) return PF_Err_OUT_OF_MEMORY;
  *r = g_template;
  r->fileFrame = in->time_step > 0 ? int32_t(in->current_time / in->time_step) : 0;
  if (g_template.fileFrame < 0) r->fileFrame = -g_template.fileFrame;  // a fixed frame asked for by a test
  if (extra->cb->GuidMixInPtr) extra->cb->GuidMixInPtr(in->effect_ref, sizeof r->fileFrame, &r->fileFrame);
  extra->output->pre_render_data = r;
  extra->output->delete_pre_render_data_func = deleteRenderRequest;
  return PF_Err_NONE;
}

vhost::HostSession* startHost(int bits) {
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_RENDER_PLUGIN;
  opt.quiet = true;
  opt.entryPoint = renderEffectMain;
  opt.bitDepth = bits;
  renderEffectHandlers().smartPreRender = handMadePreRender;
  renderEffectHandlers().smartRender = renderEffectSmartRender;
  auto* host = new vhost::HostSession(
      vhost::Scene::load(std::string(RENDER_EFFECT_SCENES) + "/one_instance.json"), opt);
  host->start();
  return host;
}

struct AlphaStats {
  double sum = 0.0, centroidX = 0.0;
  bool finite = true;
};
AlphaStats alphaOf(const vhost::ImageRGBA& img) {
  AlphaStats s;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      for (int c = 0; c < 4; ++c)
        s.finite = s.finite && std::isfinite(img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + size_t(c)]);
      const float a = img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + 3];
      s.sum += a;
      s.centroidX += a * x;
    }
  if (s.sum > 0.0) s.centroidX /= s.sum;
  return s;
}

std::vector<std::string> linesStartingWith(size_t since, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : frame_test::logLinesSince(since))
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

class SmartRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sequencePath().empty());
    resetTemplate();
  }
};

// 24 frames at each depth: alpha where the sphere projects and nowhere near
// the far side, moving right with the sphere, finite values, and one
// FRAMETIME line a render naming the file frame and the stages in order.
TEST_F(SmartRenderTest, SphereMovesAcrossTheFrameAtEachDepth) {
  for (int bits : {8, 16, 32}) {
    std::unique_ptr<vhost::HostSession> host(startHost(bits));
    const size_t log0 = frame_test::logLineCount();
    double lastCentroid = -1.0;
    for (int f = 0; f < 24; f += 3) {
      vhost::ImageRGBA img;
      ASSERT_EQ(host->renderFrame(f, img).err, PF_Err_NONE) << f << " at " << bits;
      const AlphaStats s = alphaOf(img);
      EXPECT_TRUE(s.finite);
      ASSERT_GT(s.sum, 1.0) << "frame " << f << " at " << bits;
      EXPECT_GT(s.centroidX, lastCentroid) << "frame " << f << " at " << bits;
      lastCentroid = s.centroidX;
      if (f == 0 || f == 21) {
        std::string error;
        vhost::writePng("/tmp/rndr_sphere_" + std::to_string(bits) + "_" + std::to_string(f) + ".png", img, 8, error);
      }
    }
    const auto lines = linesStartingWith(log0, "FRAMETIME VortanRender f");
    ASSERT_EQ(lines.size(), 8u) << bits;
    EXPECT_EQ(lines[1].rfind("FRAMETIME VortanRender f3: ", 0), 0u) << lines[1];
    for (const char* stage : {" wait=", " load=", " merge=", " setup=", " render=", " rest="})
      EXPECT_NE(lines[1].find(stage), std::string::npos) << stage << " in " << lines[1];
    host->finish();
  }
}

// A frame already loaded, its file unchanged, is drawn again without reading
// the file: the second render copies no file, asks the library for nothing
// and still shows the sphere.
TEST_F(SmartRenderTest, SecondPassReadsNoFile) {
  std::unique_ptr<vhost::HostSession> host(startHost(8));
  vhost::ImageRGBA first, second;
  ASSERT_EQ(host->renderFrame(5, first).err, PF_Err_NONE);
  const VdbFileCounts before = vdbFileCounts();
  const auto result = host->renderFrame(5, second);
  ASSERT_EQ(result.err, PF_Err_NONE);
  EXPECT_EQ(vdbFileCounts().copies, before.copies);
  EXPECT_EQ(vdbFileCounts().libraryOpens, before.libraryOpens);
  EXPECT_EQ(first.pixels, second.pixels);
  EXPECT_GT(alphaOf(second).sum, 1.0);
  host->finish();
}

// The frame rendered at one preview factor by a layer of its own, from a
// state that never held another.
vhost::ImageRGBA renderedAlone(uint32_t layerId, int32_t previewFactor) {
  std::unique_ptr<vhost::HostSession> host(startHost(16));
  g_template.layerId = layerId;
  g_template.previewFactor = previewFactor;
  vhost::ImageRGBA img;
  EXPECT_EQ(host->renderFrame(5, img).err, PF_Err_NONE);
  host->finish();
  return img;
}

// A comp switched between Full, Half and Quarter on the same frame, its file
// unchanged, shows the volume of the resolution now asked for: back at Full
// the full-resolution volume, not the coarse one held before, as a layer
// that only ever rendered at that factor shows it.
TEST_F(SmartRenderTest, AFrameSwitchedBetweenResolutionsShowsTheVolumeOfEach) {
  const vhost::ImageRGBA alone[3] = {renderedAlone(61, 1), renderedAlone(62, 2), renderedAlone(64, 4)};
  ASSERT_NE(alone[0].pixels, alone[1].pixels);
  ASSERT_NE(alone[1].pixels, alone[2].pixels);
  ASSERT_NE(alone[0].pixels, alone[2].pixels);
  std::unique_ptr<vhost::HostSession> host(startHost(16));
  g_template.layerId = 65;
  for (int32_t factor : {1, 2, 1, 4, 2, 4, 1}) {
    SCOPED_TRACE(factor);
    g_template.previewFactor = factor;
    vhost::ImageRGBA img;
    ASSERT_EQ(host->renderFrame(5, img).err, PF_Err_NONE);
    EXPECT_EQ(img.pixels, alone[factor == 1 ? 0 : factor == 2 ? 1 : 2].pixels);
  }
  host->finish();
}

// A missing frame without Combine sources: a transparent frame, result 0,
// and the load line once however often it is asked for.
TEST_F(SmartRenderTest, MissingFrameIsTransparentWithOneLoadLine) {
  std::unique_ptr<vhost::HostSession> host(startHost(16));
  g_template.fileFrame = -90;  // frame 90 does not exist
  const size_t log0 = frame_test::logLineCount();
  for (int pass = 0; pass < 3; ++pass) {
    vhost::ImageRGBA img;
    ASSERT_EQ(host->renderFrame(pass, img).err, PF_Err_NONE);
    EXPECT_EQ(alphaOf(img).sum, 0.0);
  }
  const auto failures = linesStartingWith(log0, "NimbraRender: load FAILED '");
  ASSERT_EQ(failures.size(), 1u);
  // Frame 90 lies past the last file: the line names the sequence, not a
  // file that never existed.
  EXPECT_NE(failures[0].find("/sphere.####.vdb' \xe2\x80\x94 comp frames 0 to 23 lie past the last file of "
                             "sphere.####.vdb, sphere.0023.vdb"),
            std::string::npos)
      << failures[0];
  EXPECT_EQ(failures[0].find("sphere.0090.vdb"), std::string::npos) << failures[0];
  EXPECT_EQ(failures[0].find("still render"), std::string::npos);
  EXPECT_EQ(linesStartingWith(log0, "FRAMETIME VortanRender f90:").size(), 3u);
  host->finish();
}

// A missing primary with a Combine source: the source alone is merged and
// drawn, and the load line says so, once.
TEST_F(SmartRenderTest, MissingPrimaryRendersItsCombineSource) {
  std::unique_ptr<vhost::HostSession> host(startHost(8));
  g_template.fileFrame = -95;
  g_template.sourceCount = 1;
  std::snprintf(g_template.sourcePaths[0], sizeof g_template.sourcePaths[0], "%s", sequencePath().c_str());
  g_template.sourceFrames[0] = 10;
  g_template.sourceDensityScales[0] = g_template.sourceTemperatureScales[0] = 1.0f;
  for (int c = 0; c < 3; ++c) g_template.sourceTints[0][c] = g_template.sourceFireTints[0][c] = 1.0f;
  const size_t log0 = frame_test::logLineCount();
  for (int pass = 0; pass < 2; ++pass) {
    vhost::ImageRGBA img;
    ASSERT_EQ(host->renderFrame(pass, img).err, PF_Err_NONE);
    EXPECT_GT(alphaOf(img).sum, 1.0) << pass;
  }
  const auto failures = linesStartingWith(log0, "NimbraRender: load FAILED '");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(" (the stacked / combined sources still render)"), std::string::npos) << failures[0];
  EXPECT_TRUE(linesStartingWith(log0, "NimbraRender SR id=").empty()) << "the merge did not fail";
  host->finish();
}

// A Combine source's own settings as the render uses them, the primary
// missing so the source is all that is drawn: its density scale thins it
// (thin smoke, so the alpha follows the scale; its temperature scale, 1.6,
// must not stand in), and its tint of its own colours each channel by its
// own factor. Every value differs from the defaults and from each other.
TEST_F(SmartRenderTest, CombineSourceScalesAndTintAsRendered) {
  g_template.fileFrame = -95;
  g_template.smokeDensity = 0.05f;
  g_template.sourceCount = 1;
  std::snprintf(g_template.sourcePaths[0], sizeof g_template.sourcePaths[0], "%s", sequencePath().c_str());
  g_template.sourceFrames[0] = 10;
  struct Sums {
    double alpha = 0.0, colour[3] = {0.0, 0.0, 0.0};
  };
  auto render = [](float density, float temperature, const float tint[3], int32_t tintWord) {
    g_template.sourceDensityScales[0] = density;
    g_template.sourceTemperatureScales[0] = temperature;
    g_template.sourceWordsA[0] = tintWord;
    for (int c = 0; c < 3; ++c) {
      g_template.sourceTints[0][c] = tint[c];
      g_template.sourceFireTints[0][c] = 1.0f;
    }
    std::unique_ptr<vhost::HostSession> host(startHost(32));
    vhost::ImageRGBA img;
    EXPECT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
    host->finish();
    Sums s;
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
      s.alpha += img.pixels[i + 3];
      for (int c = 0; c < 3; ++c) s.colour[c] += img.pixels[i + c] * img.pixels[i + 3];
    }
    return s;
  };
  const float white[3] = {1.0f, 1.0f, 1.0f}, tint[3] = {0.9f, 0.55f, 0.2f};
  const Sums plain = render(1.0f, 1.0f, white, 0);
  ASSERT_GT(plain.alpha, 1.0);
  const Sums thinned = render(0.35f, 1.6f, white, 0);
  EXPECT_NEAR(thinned.alpha / plain.alpha, 0.35, 0.03) << "the density scale, not the temperature scale";
  const Sums tinted = render(1.0f, 1.0f, tint, 1);
  EXPECT_NEAR(tinted.alpha, plain.alpha, 1e-3 * plain.alpha) << "a tint leaves the alpha";
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(tinted.colour[c] / plain.colour[c], tint[c], 0.05 * tint[c]) << "channel " << c;
}

void withSource(RenderRequest& r) {
  r.sourceCount = 1;
  std::snprintf(r.sourcePaths[0], sizeof r.sourcePaths[0], "%s", sequencePath().c_str());
  r.sourceFrames[0] = 3;
}

// A Combine merge that fails (a source placed by a matrix that cannot be
// inverted) is logged and the primary is drawn alone.
TEST_F(SmartRenderTest, FailedMergeLogsAndRendersThePrimaryAlone) {
  vhost::ImageRGBA alone, failed;
  {
    std::unique_ptr<vhost::HostSession> host(startHost(8));
    ASSERT_EQ(host->renderFrame(3, alone).err, PF_Err_NONE);
    host->finish();
  }
  withSource(g_template);
  g_template.sourceDensityScales[0] = g_template.sourceTemperatureScales[0] = 1.0f;
  g_template.sourceUsed[0] = 1;  // with an all-zero matrix
  std::unique_ptr<vhost::HostSession> host(startHost(8));
  const size_t log0 = frame_test::logLineCount();
  ASSERT_EQ(host->renderFrame(3, failed).err, PF_Err_NONE);
  const auto lines = linesStartingWith(log0, "NimbraRender SR id=41  COMBINE MERGE FAILED (2 sources): ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("merge: source[1] transform is singular \xe2\x80\x94 rendering the primary volume only"),
            std::string::npos)
      << lines[0];
  EXPECT_GT(alphaOf(failed).sum, 1.0);
  EXPECT_EQ(failed.pixels, alone.pixels);
  host->finish();
}

// After a merge the Combine sources keep their field pools while free VRAM
// is at least twice the merged volume plus 1,024 MiB; below that they are
// freed (and load again next frame), and the merged frame is still drawn.
TEST_F(SmartRenderTest, SourcePoolsFreedWhenVramRunsShort) {
  withSource(g_template);
  g_template.sourceDensityScales[0] = g_template.sourceTemperatureScales[0] = 1.0f;
  std::unique_ptr<vhost::HostSession> host(startHost(8));
  vhost::ImageRGBA img;
  ASSERT_EQ(host->renderFrame(3, img).err, PF_Err_NONE);
  ASSERT_FALSE(g_combineStates[41].empty());
  const NvdbState* source = g_combineStates[41][0].get();
  EXPECT_GT(source->density.count, 0u) << "plenty of VRAM: the source stays loaded";
  // Other processes take all but 1,000 MiB.
  size_t freeBytes = 0, totalBytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &totalBytes), cudaSuccess);
  nmb::testing::setExternalUsage(freeBytes - (size_t(1000) << 20));
  const vhost::CommandResult short1 = host->renderFrame(4, img);
  nmb::testing::setExternalUsage(0);
  ASSERT_EQ(short1.err, PF_Err_NONE);
  EXPECT_EQ(source->density.count, 0u) << "free VRAM below 2 x merged + 1,024 MiB: the source's pools are freed";
  EXPECT_GT(alphaOf(img).sum, 1.0);
  ASSERT_EQ(host->renderFrame(5, img).err, PF_Err_NONE);
  EXPECT_GT(source->density.count, 0u) << "loaded again, and kept";
  host->finish();
}

// The sphere sequence with its velocity grids, written once for the program.
const std::string& velocitySequencePath() {
  static const std::string first = [] {
    char tmpl[] = "/tmp/vortan_sphere_vel_XXXXXX";
    fogtest::SphereSequence seq;
    seq.frames = 8;
    seq.velocity = true;
    const std::string first = fogtest::writeSphereSequence(mkdtemp(tmpl), seq);
    return settled(first, seq.frames) ? first : std::string();
  }();
  return first;
}

// The paths of the ".vdb" files checked (read, or taken as handed on) since
// the hook was set.
std::vector<std::string> g_checkedPaths;
void noteCheckedPath(const char* path) { g_checkedPaths.push_back(path); }

// The frame each slot of a layer's velocity ring holds ("" for an empty slot).
std::vector<std::string> ringFrames(uint32_t layerId) {
  std::vector<std::string> out;
  for (const auto& s : g_velocityHistory[layerId]) {
    const std::string p = s ? s->loadedPath : std::string();
    out.push_back(p.size() >= 8 && s->hasVelocity ? p.substr(p.size() - 8, 4) : "");
  }
  return out;
}

// Up-res with velocity: the frames before the file frame come through the
// layer's ring (slot = frame mod 15), at most Advection Depth frames in all
// counting the current one; a slot that still holds its frame is not read
// again.
TEST_F(SmartRenderTest, VelocityHistoryLoadsTheFramesBeforeThroughTheRing) {
  ASSERT_FALSE(velocitySequencePath().empty());
  struct Case {
    uint32_t layerId;
    int32_t depth;
    std::vector<std::string> ring;  // after file frame 3
  };
  const Case cases[] = {{61, 6, {"0000", "0001", "0002"}}, {62, 2, {"", "", "0002"}}, {63, 1, {}}};
  for (const Case& c : cases) {
    resetTemplate();
    std::snprintf(g_template.path, sizeof g_template.path, "%s", velocitySequencePath().c_str());
    g_template.layerId = c.layerId;
    g_template.useVelocity = 1;
    g_template.velocityAdvectionDepth = c.depth;
    g_template.fileFrame = -3;
    std::unique_ptr<vhost::HostSession> host(startHost(8));
    vhost::ImageRGBA img;
    ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE) << c.depth;
    EXPECT_GT(alphaOf(img).sum, 1.0);
    std::vector<std::string> ring = ringFrames(c.layerId);
    // Slots never reached are empty; the ring grows only as far as it is used.
    while (!ring.empty() && ring.back().empty() && ring.size() > c.ring.size()) ring.pop_back();
    EXPECT_EQ(ring, c.ring) << "Advection Depth " << c.depth;
    if (c.depth == 6) {
      // File frame 4: frames 3 to 0; frame 2 is still in its slot, so its
      // file is not read.
      const std::string dir = velocitySequencePath().substr(0, velocitySequencePath().rfind('/'));
      const std::string two = dir + "/sphere.0002.vdb";
      g_checkedPaths.clear();
      setVdbCheckedHook(noteCheckedPath);
      g_template.fileFrame = -4;
      const vhost::CommandResult r = host->renderFrame(1, img);
      setVdbCheckedHook(nullptr);
      ASSERT_EQ(r.err, PF_Err_NONE);
      EXPECT_EQ(ringFrames(c.layerId), (std::vector<std::string>{"0000", "0001", "0002", "0003"}));
      EXPECT_FALSE(g_checkedPaths.empty()) << "frame 4 is read";
      EXPECT_EQ(std::count(g_checkedPaths.begin(), g_checkedPaths.end(), two), 0);
    }
    host->finish();
  }
}

// The results table for the ways a frame ends early.
TEST_F(SmartRenderTest, ResultsOfEarlyExits) {
  struct Case {
    const char* name;
    void (*edit)(RenderRequest&);
    int abortAtCall;
    PF_Err result;
    bool inputCopied;
  };
  const Case cases[] = {
      {"wrong magic", [](RenderRequest& r) { r.magic = 0x12345678; }, 0, PF_Err_INTERNAL_STRUCT_DAMAGED, false},
      {"empty path", [](RenderRequest& r) { r.path[0] = 0; }, 0, PF_Err_NONE, true},
      {"still", [](RenderRequest& r) { r.stillTime = 1; }, 0, PF_Err_NONE, true},
      {"layer id 0", [](RenderRequest& r) { r.layerId = 0; }, 0, PF_Err_NONE, true},
      {"abort before the load", [](RenderRequest&) {}, 1, PF_Interrupt_CANCEL, false},
      {"abort before the merge", withSource, 3, PF_Interrupt_CANCEL, false},
  };
  for (const Case& c : cases) {
    resetTemplate();
    c.edit(g_template);
    std::unique_ptr<vhost::HostSession> host(startHost(8));
    host->options().abortAtCall = c.abortAtCall;
    vhost::ImageRGBA img;
    const vhost::CommandResult r = host->renderFrame(2, img);
    EXPECT_EQ(r.err, c.result) << c.name;
    if (c.inputCopied) {
      ASSERT_EQ(img.pixels.size(), size_t(64 * 36 * 4)) << c.name;
      EXPECT_NEAR(img.pixels[3], 1.0f, 1e-6) << c.name;
      EXPECT_NEAR(img.pixels[2], 0.6f, 0.01) << c.name;
    }
    host->options().abortAtCall = 0;
    host->finish();
  }
}

// Pass Through: the input goes on unchanged.
TEST_F(SmartRenderTest, PassThroughReturnsTheInput) {
  std::unique_ptr<vhost::HostSession> host(startHost(32));
  ASSERT_EQ(host->changeControl("Pass Through", "1").err, PF_Err_NONE);
  vhost::ImageRGBA img;
  ASSERT_EQ(host->renderFrame(4, img).err, PF_Err_NONE);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    ASSERT_NEAR(img.pixels[i + 3], 1.0f, 1e-6);
    ASSERT_NEAR(img.pixels[i + 0], 0.2f, 1e-3);
  }
  host->finish();
}

// The request goes back through its delete callback on every path: after a
// render, when the host drops a prepared frame and on a cache hit.
TEST_F(SmartRenderTest, RequestIsFreedByTheHostOnEveryPath) {
  std::unique_ptr<vhost::HostSession> host(startHost(8));
  vhost::ImageRGBA img;
  ASSERT_EQ(host->renderFrame(1, img).err, PF_Err_NONE);
  EXPECT_EQ(host->preRenderDeletes, 1);
  ASSERT_EQ(host->preRenderFrame(2).err, PF_Err_NONE);
  ASSERT_NE(host->preparedRenderData(), nullptr);
  host->dropPrepared();
  EXPECT_EQ(host->preRenderDeletes, 2);
  host->options().renderCache = true;
  ASSERT_EQ(host->renderFrame(3, img).err, PF_Err_NONE);
  ASSERT_EQ(host->renderFrame(3, img).err, PF_Err_NONE);
  EXPECT_EQ(host->cacheHits, 1);
  EXPECT_EQ(host->preRenderDeletes, 4);
  host->finish();
}

// The matte an occluder names is used only while the layer state still
// holds it as recorded; eviction, release, resize or new contents leave
// nothing to read through a stale reference.
TEST(OccluderMatte, TakenOnlyWhileSlotSizeAndHashMatch) {
  NvdbState state;
  ASSERT_TRUE(allocDeviceArray32(&state.matte, 8 * 4));
  state.matteWidth = 8;
  state.matteHeight = 4;
  state.matteHash = 0xabcd;
  ASSERT_TRUE(allocDeviceArray32(&state.extraMattes[1], 6 * 6));
  state.extraMatteWidths[1] = 6;
  state.extraMatteHeights[1] = 6;
  state.extraMatteHashes[1] = 77;

  RenderOccluder o{};
  o.valid = 1;
  struct Case {
    const char* name;
    int32_t slot, width, height;
    uint32_t hash;
    const void* expected;
  };
  const Case cases[] = {
      {"own matte", 1, 8, 4, 0xabcd, state.matte.data},
      {"extra matte 1", 3, 6, 6, 77, state.extraMattes[1].data},
      {"no matte", 0, 8, 4, 0xabcd, nullptr},
      {"refilled", 1, 8, 4, 0xabce, nullptr},
      {"resized", 1, 8, 5, 0xabcd, nullptr},
      {"empty extra slot", 2, 6, 6, 77, nullptr},
      {"slot out of range", 9, 8, 4, 0xabcd, nullptr},
      {"negative slot", -1, 8, 4, 0xabcd, nullptr},
  };
  for (const Case& c : cases) {
    o.matteSlot = c.slot;
    o.matteWidth = c.width;
    o.matteHeight = c.height;
    EXPECT_EQ(occluderMatteOf(&state, o, c.hash), c.expected) << c.name;
  }
  o.matteSlot = 1;
  o.matteWidth = 8;
  o.matteHeight = 4;
  EXPECT_EQ(occluderMatteOf(nullptr, o, 0xabcd), nullptr) << "evicted";
  state.matte.resetDeviceArray();
  EXPECT_EQ(occluderMatteOf(&state, o, 0xabcd), nullptr) << "released";
}

}  // namespace

namespace {

// Colour and alpha summed over the columns [x0, x1) of an image.
struct ColumnSums {
  double colour = 0.0, alpha = 0.0;
};
ColumnSums columnSums(const vhost::ImageRGBA& img, int x0, int x1) {
  ColumnSums s;
  for (int y = 0; y < img.height; ++y)
    for (int x = x0; x < x1; ++x) {
      const float* p = &img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
      s.colour += double(p[0]) + p[1] + p[2];
      s.alpha += p[3];
    }
  return s;
}

}  // namespace

// The baked shadow of a merged volume sees every source's smoke: a Combine
// source that lies between the light and the primary darkens the primary,
// though the source itself is drawn nowhere near it. The primary (frame 23,
// centre x 39) and the source (frame 0, centre x 16) do not touch; the light
// shines along +x, through the source first. Once with one look for the
// merged volume, once with a tint of the source's own (each voxel then knows
// its source, and the bake reads each source's look).
TEST_F(SmartRenderTest, CombineSourceAloneShadowsThePrimary) {
  g_template.fileFrame = -23;
  g_template.lightDirection[0] = -1.0f;
  g_template.lightDirection[1] = 0.0f;
  g_template.smokeDensity = 6.0f;
  g_template.shadowDensity = 1.0f;
  for (float& c : g_template.ambientColour) c = 0.1f;
  vhost::ImageRGBA alone;
  {
    std::unique_ptr<vhost::HostSession> host(startHost(32));
    ASSERT_EQ(host->renderFrame(0, alone).err, PF_Err_NONE);
    host->finish();
  }
  withSource(g_template);
  g_template.sourceFrames[0] = 0;
  g_template.sourceDensityScales[0] = g_template.sourceTemperatureScales[0] = 1.0f;
  for (int c = 0; c < 3; ++c) g_template.sourceTints[0][c] = g_template.sourceFireTints[0][c] = 1.0f;
  const int mid = alone.width / 2;
  const ColumnSums primaryAlone = columnSums(alone, mid, alone.width);
  ASSERT_GT(primaryAlone.alpha, 1.0);
  for (int32_t ownTint : {0, 1}) {
    SCOPED_TRACE(ownTint ? "source with a tint of its own" : "one look");
    g_template.sourceWordsA[0] = ownTint;
    vhost::ImageRGBA combined;
    std::unique_ptr<vhost::HostSession> host(startHost(32));
    ASSERT_EQ(host->renderFrame(0, combined).err, PF_Err_NONE);
    host->finish();
    std::string error;
    vhost::writePng("/tmp/rndr_combine_shadow_" + std::to_string(ownTint) + ".png", combined, 8, error);
    const ColumnSums primaryCombined = columnSums(combined, mid, combined.width);
    EXPECT_LT(columnSums(alone, 0, mid - 4).alpha, 0.05 * columnSums(combined, 0, mid - 4).alpha)
        << "the source is drawn on the left only when combined";
    EXPECT_NEAR(primaryCombined.alpha, primaryAlone.alpha, 0.02 * primaryAlone.alpha) << "the same primary";
    EXPECT_LT(primaryCombined.colour, 0.8 * primaryAlone.colour) << "in the source's shadow";
  }
}

namespace {

// One frame of a fog ball of radius 8 centred on index voxel `centre`, its
// grid placed at `translation` (voxels of size 1), as "ball.0000.vdb" in a
// folder of its own; returns the file's path.
std::string writeBallAt(const int32_t centre[3], const double translation[3]) {
  char tmpl[] = "/tmp/vortan_ball_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  VolumeBuildGrid grid("density", VolumeGridClass::FogVolume);
  grid.setTransform(1.0, translation[0], translation[1], translation[2]);
  const int32_t r = 8;
  for (int32_t z = -r; z <= r; ++z)
    for (int32_t y = -r; y <= r; ++y)
      for (int32_t x = -r; x <= r; ++x) {
        const float d2 = float(x * x + y * y + z * z) / float(r * r);
        if (d2 < 1.0f) grid.setValue(centre[0] + x, centre[1] + y, centre[2] + z, 1.0f - d2);
      }
  VolumeGridHandle handle;
  std::string error;
  if (!convertBuildGrid(grid, VolumeStoreType::Float, &handle, &error)) return "";
  std::vector<VolumeGridHandle> grids;
  grids.push_back(std::move(handle));
  const std::string path = dir + "/ball.0000.vdb";
  return writeOpenVdbGrids(path.c_str(), grids, &error) ? path : "";
}

struct Spot {
  double alpha = 0.0, x = 0.0, y = 0.0;  // alpha sum and its centroid
};
Spot spotOf(const vhost::ImageRGBA& img) {
  Spot s;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const float a = img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + 3];
      s.alpha += a;
      s.x += a * x;
      s.y += a * y;
    }
  if (s.alpha > 0.0) {
    s.x /= s.alpha;
    s.y /= s.alpha;
  }
  return s;
}

// In a box not fitted to the file (a reference resolution is set), a grid
// placed off the origin is drawn where it lies in the world: a ball of index
// centre (20, 33, 30) placed at (11, -4, 5) voxels shows as the ball of
// index centre (31, 29, 35) placed at the origin, and not where its index
// centre alone would put it.
TEST_F(SmartRenderTest, GridPlacedOffTheOriginIsDrawnWhereItLies) {
  const int32_t worldCentre[3] = {31, 29, 35}, shiftedCentre[3] = {20, 33, 30};
  const double none[3] = {0.0, 0.0, 0.0}, placed[3] = {11.0, -4.0, 5.0};
  const std::string atOrigin = writeBallAt(worldCentre, none);
  const std::string offOrigin = writeBallAt(shiftedCentre, placed);
  const std::string indexOnly = writeBallAt(shiftedCentre, none);
  ASSERT_FALSE(atOrigin.empty() || offOrigin.empty() || indexOnly.empty());
  auto render = [](const std::string& path) {
    std::snprintf(g_template.path, sizeof g_template.path, "%s", path.c_str());
    std::unique_ptr<vhost::HostSession> host(startHost(32));
    vhost::ImageRGBA img;
    EXPECT_EQ(host->renderFrame(0, img).err, PF_Err_NONE) << path;
    host->finish();
    return img;
  };
  const vhost::ImageRGBA reference = render(atOrigin), image = render(offOrigin), unplaced = render(indexOnly);
  std::string error;
  vhost::writePng("/tmp/rndr_ball_at_origin.png", reference, 8, error);
  vhost::writePng("/tmp/rndr_ball_off_origin.png", image, 8, error);
  vhost::writePng("/tmp/rndr_ball_unplaced.png", unplaced, 8, error);
  const Spot want = spotOf(reference), got = spotOf(image), index = spotOf(unplaced);
  ASSERT_GT(want.alpha, 1.0);
  EXPECT_NEAR(got.alpha, want.alpha, 0.02 * want.alpha);
  EXPECT_NEAR(got.x, want.x, 0.25);
  EXPECT_NEAR(got.y, want.y, 0.25);
  // The placement moves the ball on each axis of the frame.
  EXPECT_GT(std::fabs(index.x - want.x), 5.0);
  EXPECT_GT(std::fabs(index.y - want.y), 2.0);
  for (const std::string& p : {atOrigin, offOrigin, indexOnly}) {
    std::remove(p.c_str());
    rmdir(p.substr(0, p.rfind('/')).c_str());
  }
}

}  // namespace

namespace {

// A box of constant density and temperature, [lo, hi) on each axis, with the
// reference ranges of an exported file (density min and max, temperature min
// and max) in its metadata grid.
struct HotBox {
  int32_t lo[3], hi[3];
  float density, temperature;
  float densityRange[2], temperatureRange[2];
};

// One frame "<name>.0000.vdb" of the box in a folder of its own; its path.
std::string writeHotBox(const char* name, const HotBox& b) {
  char tmpl[] = "/tmp/vortan_hotbox_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<VolumeGridHandle> grids;
  std::string error;
  for (const char* field : {"density", "temperature"}) {
    VolumeBuildGrid grid(field, field[0] == 'd' ? VolumeGridClass::FogVolume : VolumeGridClass::Unknown);
    grid.setTransform(1.0, 0.0, 0.0, 0.0);
    for (int32_t z = b.lo[2]; z < b.hi[2]; ++z)
      for (int32_t y = b.lo[1]; y < b.hi[1]; ++y)
        for (int32_t x = b.lo[0]; x < b.hi[0]; ++x) grid.setValue(x, y, z, field[0] == 'd' ? b.density : b.temperature);
    VolumeGridHandle handle;
    if (!convertBuildGrid(grid, VolumeStoreType::Float, &handle, &error)) return "";
    grids.push_back(std::move(handle));
  }
  // Values 7 to 10: density max, temperature max, density min, temperature min.
  float meta[13] = {};
  meta[7] = b.densityRange[1];
  meta[8] = b.temperatureRange[1];
  meta[9] = b.densityRange[0];
  meta[10] = b.temperatureRange[0];
  VolumeBuildGrid metaGrid("_nimbra_meta", VolumeGridClass::Unknown);
  for (int32_t i = 0; i < 13; ++i) metaGrid.setValue(i, 0, 0, meta[i]);
  VolumeGridHandle metaHandle;
  if (!convertBuildGrid(metaGrid, VolumeStoreType::Float, &metaHandle, &error)) return "";
  grids.push_back(std::move(metaHandle));
  const std::string path = dir + "/" + name + ".0000.vdb";
  return writeOpenVdbGrids(path.c_str(), grids, &error) ? path : "";
}

// Where a box placed by (M, t) lies in the merged volume: the voxels p whose
// M p + t is a voxel of the box.
bool placedIn(const HotBox& b, const float M[9], const float t[3], int32_t x, int32_t y, int32_t z) {
  for (int r = 0; r < 3; ++r) {
    const float s = M[3 * r] * float(x) + M[3 * r + 1] * float(y) + M[3 * r + 2] * float(z) + t[r];
    if (s != std::floor(s) || s < float(b.lo[r]) || s >= float(b.hi[r])) return false;
  }
  return true;
}

}  // namespace

// The merge of the frame fills each of its entries from the request: the
// primary's density and temperature gains (primary scales 0 and 1), each
// Combine source's own density and temperature scales, the source index each
// voxel keeps (1 for the primary, slot + 2 for a source) and whether it is
// kept at all (a tint or fire tint of the primary's or the source's own, or a
// look of any source's own, even one whose file did not load),
// each one's placement (matrix and offset), and the source's reference
// ranges fitted to the primary's. The merged volume is read back after the
// render: the primary box (density 0.5, temperature 0.8) and the source box
// (0.3 and 0.6) lie apart, so each voxel shows one entry's values. The
// source sits in slot 1 behind an empty slot 0, whose tint of 0.45 stands
// next to the primary scales in the request.
TEST_F(SmartRenderTest, MergeFillsEachEntryFromTheRequest) {
  const HotBox primaryBox{{4, 20, 24}, {10, 24, 27}, 0.5f, 0.8f, {0.0f, 1.0f}, {0.5f, 2.5f}};
  const HotBox sourceBox{{44, 30, 26}, {49, 36, 30}, 0.3f, 0.6f, {0.0f, 0.5f}, {0.5f, 1.5f}};
  const std::string primaryPath = writeHotBox("hot", primaryBox);
  const std::string sourcePath = writeHotBox("warm", sourceBox);
  ASSERT_FALSE(primaryPath.empty() || sourcePath.empty());
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, noShift[3] = {0, 0, 0};
  // source x = merged y - 2, source y = 2 merged x - 4, source z = merged z + 3
  const float sourceM[9] = {0, 1, 0, 2, 0, 0, 0, 0, 1}, sourceT[3] = {-2.0f, -4.0f, 3.0f};
  const float primaryT[3] = {-3.0f, 2.0f, -1.0f};
  struct Case {
    const char* name;
    float primaryScales[2];
    float sourceScales[2];  // density, temperature
    int32_t primaryTintWord, primaryFireTintWord, wordA, wordB;
    bool placed;       // the source by its matrix and offset, the primary by its projection
    bool matchRanges;  // the source's reference ranges fitted to the primary's
    bool lookOnMissing;  // a third source, with a look of its own, whose file is missing
  };
  const Case cases[] = {
      {"scales of each entry", {0.6f, 1.7f}, {0.35f, 1.6f}, 0, 0, 0, 0, false, false, false},
      {"primary scales swapped round", {1.4f, 0.7f}, {1.3f, 0.4f}, 0, 0, 0, 0, false, false, false},
      {"primary tint keeps the index", {1.0f, 1.0f}, {1.0f, 1.0f}, 1, 0, 0, 0, false, false, false},
      {"primary fire tint keeps the index", {1.0f, 1.0f}, {1.0f, 1.0f}, 0, 1, 0, 0, false, false, false},
      {"source tint keeps the index", {1.0f, 1.0f}, {1.0f, 1.0f}, 0, 0, 1, 0, false, false, false},
      {"source fire tint keeps the index", {1.0f, 1.0f}, {1.0f, 1.0f}, 0, 0, 0, 1, false, false, false},
      {"look of the last source keeps the index", {1.0f, 1.0f}, {1.0f, 1.0f}, 0, 0, 0, 0, false, false, true},
      {"placed by matrix and offset", {0.6f, 1.7f}, {0.35f, 1.6f}, 0, 0, 1, 0, true, false, false},
      {"ranges fitted", {0.6f, 1.7f}, {0.35f, 1.6f}, 0, 0, 0, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetTemplate();
    std::snprintf(g_template.path, sizeof g_template.path, "%s", primaryPath.c_str());
    g_template.layerId = 47;
    g_template.fileFrame = 0;
    g_template.matchSourceRanges = c.matchRanges ? 1 : 0;
    g_template.primaryScales[0] = c.primaryScales[0];
    g_template.primaryScales[1] = c.primaryScales[1];
    g_template.primaryTintWord = c.primaryTintWord;
    g_template.primaryFireTintWord = c.primaryFireTintWord;
    g_template.sourceCount = 2;
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 9; ++k) g_template.sourceMatrices[i][k] = identity[k];
      for (int k = 0; k < 3; ++k) g_template.sourceTints[i][k] = g_template.sourceFireTints[i][k] = 0.45f + 0.1f * k;
    }
    std::snprintf(g_template.sourcePaths[1], sizeof g_template.sourcePaths[1], "%s", sourcePath.c_str());
    g_template.sourceDensityScales[1] = c.sourceScales[0];
    g_template.sourceTemperatureScales[1] = c.sourceScales[1];
    g_template.sourceWordsA[1] = c.wordA;
    g_template.sourceWordsB[1] = c.wordB;
    if (c.lookOnMissing) {
      // Looks sit one slot on from their source: slot 3 is source 2's.
      g_template.sourceCount = 3;
      std::snprintf(g_template.sourcePaths[2], sizeof g_template.sourcePaths[2], "%s",
                    (sourcePath.substr(0, sourcePath.rfind('/')) + "/gone.0000.vdb").c_str());
      g_template.sourceLookPresent[3] = 1;
    }
    if (c.placed) {
      g_template.sourceUsed[1] = 1;
      for (int k = 0; k < 9; ++k) g_template.sourceMatrices[1][k] = sourceM[k];
      for (int k = 0; k < 3; ++k) g_template.sourceOffsets[1][k] = sourceT[k];
      g_template.primaryProjectionValid = 1;
      for (int k = 0; k < 9; ++k) g_template.primaryProjection.matrix[k] = identity[k];
      for (int k = 0; k < 3; ++k) g_template.primaryProjection.offset[k] = primaryT[k];
    }
    std::unique_ptr<vhost::HostSession> host(startHost(32));
    const size_t log0 = frame_test::logLineCount();
    vhost::ImageRGBA img;
    ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
    EXPECT_TRUE(linesStartingWith(log0, "NimbraRender SR id=").empty()) << "the merge did not fail";
    ASSERT_TRUE(g_mergeStates[47]);
    NvdbState& merged = *g_mergeStates[47];
    const mergetest::Merged m(merged);

    // What each entry holds: gain x (scale x value + offset), the ranges
    // fitted only for the source and only when asked for.
    float dScale = 1.0f, dOffset = 0.0f, tScale = 1.0f, tOffset = 0.0f;
    if (c.matchRanges) {
      dScale = (primaryBox.densityRange[1] - primaryBox.densityRange[0]) /
               (sourceBox.densityRange[1] - sourceBox.densityRange[0]);
      dOffset = primaryBox.densityRange[0] - dScale * sourceBox.densityRange[0];
      tScale = (primaryBox.temperatureRange[1] - primaryBox.temperatureRange[0]) /
               (sourceBox.temperatureRange[1] - sourceBox.temperatureRange[0]);
      tOffset = primaryBox.temperatureRange[0] - tScale * sourceBox.temperatureRange[0];
    }
    const float want[2][2] = {
        {c.primaryScales[0] * primaryBox.density, c.primaryScales[1] * primaryBox.temperature},
        {c.sourceScales[0] * (dScale * sourceBox.density + dOffset),
         c.sourceScales[1] * (tScale * sourceBox.temperature + tOffset)}};
    const bool wantIds = c.primaryTintWord || c.primaryFireTintWord || c.wordA || c.wordB || c.lookOnMissing;
    EXPECT_EQ(merged.hasSourceId, wantIds);
    const float* pM = identity;
    const float* pT = c.placed ? primaryT : noShift;
    const float* sM = c.placed ? sourceM : identity;
    const float* sT = c.placed ? sourceT : noShift;

    int32_t seen[2] = {0, 0}, expected[2] = {0, 0}, stray = 0, wrong = 0;
    for (int32_t z = -8; z < 72; ++z)
      for (int32_t y = -8; y < 72; ++y)
        for (int32_t x = -8; x < 72; ++x) {
          const int entry = placedIn(primaryBox, pM, pT, x, y, z) ? 0 : placedIn(sourceBox, sM, sT, x, y, z) ? 1 : -1;
          const float d = m.value(0, x, y, z);
          const bool filled = d == d && d > 0.0f;
          if (entry < 0) {
            stray += filled ? 1 : 0;
            continue;
          }
          ++expected[entry];
          if (!filled) continue;
          ++seen[entry];
          const float T = m.value(1, x, y, z);
          const bool ok = std::fabs(d - want[entry][0]) <= 2e-3f * want[entry][0] + 1e-4f &&
                          std::fabs(T - want[entry][1]) <= 2e-3f * want[entry][1] + 1e-4f &&
                          (!wantIds || m.id(x, y, z) == (entry == 0 ? 1 : 3));
          if (!ok && wrong++ < 3)
            ADD_FAILURE() << (entry == 0 ? "primary" : "source") << " voxel (" << x << ", " << y << ", " << z
                          << "): density " << d << " temperature " << T << " index " << m.id(x, y, z)
                          << "; wanted " << want[entry][0] << ", " << want[entry][1] << ", "
                          << (entry == 0 ? 1 : 3);
        }
    EXPECT_EQ(expected[0], 6 * 4 * 3);
    EXPECT_GT(expected[1], 20);
    EXPECT_EQ(seen[0], expected[0]) << "primary voxels where its placement puts them";
    EXPECT_EQ(seen[1], expected[1]) << "source voxels where its placement puts them";
    EXPECT_EQ(stray, 0) << "voxels nowhere either entry is placed";
    EXPECT_EQ(wrong, 0);
    host->finish();
  }
  for (const std::string& p : {primaryPath, sourcePath}) {
    std::remove(p.c_str());
    rmdir(p.substr(0, p.rfind('/')).c_str());
  }
}
