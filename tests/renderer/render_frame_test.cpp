// The frame pipeline: the empty-volume and geometry values, the test ramp,
// row bands with progress and abort, band sizing from free memory, refused
// launches, the render globals upload, and buffer reuse between frames.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nmb/testing.h"
#include "renderer/gpu_probe.h"
#include "renderer/launch_counts.h"
#include "renderer/render_frame.h"
#include "renderer/render_globals.h"
#include "test_volume.h"

namespace {

// Each test gets its own renderer context. Teardown destroys it before resetting the testing
// hooks, so deferred streams or simulated memory use set by one test do not carry over into the
// next.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(createRenderer(&ctx)); }
  void TearDown() override {
    destroyRenderer(ctx);
    nmb::testing::resetHooks();
  }
  RendererContext* ctx = nullptr;
};

// Channel order follows the image's four floats per pixel, with alpha first and then red, green
// and blue.
struct Px {
  float a, r, g, b;
};
// The row product is formed in size_t, so a large image cannot overflow a 32-bit index. Pixel (3,
// 67) of an 8-wide image starts at float (67 * 8 + 3) * 4 = 2156.
Px pixel(const float* image, int32_t width, int32_t x, int32_t y) {
  const float* p = image + (static_cast<size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Each call passes exactly one null argument with the others valid, so a failure can only come
// from that argument's own check.
TEST_F(Frame, NullArgumentsFail) {
  TestVolume volume({{0, 0, 0, 1}});
  const RenderFrameInput in = volume.frame(4, 4);
  float* image = nullptr;
  EXPECT_EQ(renderFrame(nullptr, &in, &image), RenderResult::kFailed);
  EXPECT_EQ(renderFrame(ctx, nullptr, &image), RenderResult::kFailed);
  EXPECT_EQ(renderFrame(ctx, &in, nullptr), RenderResult::kFailed);
}

struct EmptyCase {
  const char* name;
  int32_t pass;
  float near, far;
  Px want;
};

// With invalid bounds the frame still succeeds, and every pixel must hold the constant chosen by
// the pass and depth range. Raw depth expects the far value of 100, while scaled depth expects 0
// for the range 10 to 100 and 1 when the range is reversed.
TEST_F(Frame, EmptyVolumeFillsTheImageWithoutAKernel) {
  const EmptyCase cases[] = {
      {"combined", kPassCombined, 10, 100, {0, 0, 0, 0}},
      {"depth raw", kPassDepthRaw, 10, 100, {1, 100, 100, 100}},
      {"depth", kPassDepth, 10, 100, {1, 0, 0, 0}},
      {"depth, far before near", kPassDepth, 100, 10, {1, 1, 1, 1}},
      {"depth, no range", kPassDepth, 10, 10, {1, 0, 0, 0}},
      {"normals", kPassNormals, 10, 100, {1, 0, 0, 0}},
  };
  TestVolume volume({{0, 0, 0, 1}});
  for (const EmptyCase& c : cases) {
    RenderFrameInput in = volume.frame(7, 5);
    in.boundsValid = 0;
    in.outputPass = c.pass;
    in.depthNear = c.near;
    in.depthFar = c.far;
    // The launch counter is a running total, so it is read before each frame and compared for
    // equality afterwards instead of being compared with zero.
    const uint64_t launches = renderLaunchTotal();
    float* image = nullptr;
    ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered) << c.name;
    EXPECT_EQ(renderLaunchTotal(), launches) << c.name;
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x) {
        const Px p = pixel(image, 7, x, y);
        ASSERT_EQ(p.a, c.want.a) << c.name;
        ASSERT_EQ(p.r, c.want.r) << c.name;
        ASSERT_EQ(p.g, c.want.g) << c.name;
        ASSERT_EQ(p.b, c.want.b) << c.name;
      }
  }
}

// Without a camera, R = 100 and 100 steps, every ray runs down z through the
// bar (entry 1, exit 25) in 25 unit steps at a constant q = (x - 12) / 76.
TEST_F(Frame, TestRampWithoutCamera) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = volume.frame(100, 100);
  in.testRamp = 1;
  in.marchLength = 100;
  in.marchSteps = 100;
  in.smokeDensity = 0.05f;
  in.densityGamma = 1.0f;
  nmb::testing::setDeferredStreams(true);
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  // Half the width of the view, 41.8: the bar's longest side of 76 units plus a 10 percent margin,
  // halved. Both image axes use it because the image is square.
  const double r = 1.1 * 76.0 / 2.0;
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 100; ++x) {
      // Pixel centres map to world x. Column 4 lands at 11.962, just outside the bar, and column 5
      // at 12.798, just inside.
      const double ox = 50.0 + r * (2.0 * (x + 0.5) - 100.0) / 100.0;
      // The sign is flipped relative to x because row 0 is the top of the image: it maps to y =
      // 91.382, and the last row to 8.618.
      const double oy = 50.0 + r * (100.0 - 2.0 * (y + 0.5)) / 100.0;
      const Px p = pixel(image, 100, x, y);
      if (ox < 12.0 || ox > 88.0 || oy < 38.0 || oy > 62.0) {
        ASSERT_EQ(p.a, 0.0f) << x << "," << y;
        continue;
      }
      const double q = (ox - 12.0) / 76.0;
      // Absorption over 25 unit steps at density 0.05 * q. Column 50 has ox = 50.418 and q =
      // 0.5055, which gives an alpha of about 0.468.
      const double alpha = 1.0 - std::exp(-25.0 * 0.05 * q);
      ASSERT_NEAR(p.a, alpha, 1e-4) << x << "," << y;
      ASSERT_NEAR(p.r, alpha, 1e-4);
      // Red is compared with alpha within a tolerance, but the three colour channels must agree
      // exactly, since the ramp is grey.
      ASSERT_EQ(p.r, p.g);
      ASSERT_EQ(p.g, p.b);
    }
}

// The frame's origin is subtracted from every world position: a camera
// moved by the origin sees the same image.
TEST_F(Frame, OriginRebaseMovesTheCamera) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = volume.frame(40, 30);
  in.testRamp = 1;
  in.marchLength = 100;
  in.marchSteps = 100;
  in.smokeDensity = 0.2f;
  in.densityGamma = 1.0f;
  in.camera.valid = 1;
  in.camera.position[0] = 50.0f;
  in.camera.position[1] = 50.0f;
  in.camera.position[2] = 200.0f;
  const float rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
  std::memcpy(in.camera.rotation, rotation, sizeof(rotation));
  in.camera.imagePlaneDistance = 200.0f;
  in.camera.compWidth = 100.0f;
  // 100 by 75 has the same 4:3 shape as the 40 by 30 image.
  in.camera.compHeight = 75.0f;
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  // The image has to be copied because the second frame may write into the same buffer, and the
  // comparison would then test the buffer against itself.
  const std::vector<float> plain(image, image + 40 * 30 * 4);
  // Summed alpha guards against a hollow pass: two empty images would also compare equal.
  float coverage = 0.0f;
  for (size_t i = 0; i < plain.size(); i += 4) coverage += plain[i];
  EXPECT_GT(coverage, 10.0f) << "the bar is in view";

  // Small whole numbers are exact in float, so adding the origin to the camera and subtracting it
  // again loses nothing. Position 50, 50, 200 becomes 55, 47, 207 and comes back unchanged, which
  // is what allows the bitwise comparison below.
  const float origin[3] = {5.0f, -3.0f, 7.0f};
  for (int k = 0; k < 3; ++k) {
    in.origin[k] = origin[k];
    in.camera.position[k] += origin[k];
  }
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  EXPECT_EQ(std::memcmp(image, plain.data(), plain.size() * sizeof(float)), 0);
}

TEST_F(Frame, ARefusedLaunchFailsTheFrame) {
  TestVolume volume({{0, 0, 0, 1}});
  // 65,536 rows of 16-row blocks: more blocks than a grid's y extent allows.
  RenderFrameInput in = volume.frame(1, 65536 * 16);
  in.testRamp = 1;
  in.marchLength = 64;
  in.marchSteps = 64;
  float* image = nullptr;
  EXPECT_EQ(renderFrame(ctx, &in, &image), RenderResult::kFailed);
  // The error went with the failed frame.
  RenderFrameInput ok = volume.frame(8, 8);
  ok.testRamp = 1;
  EXPECT_EQ(renderFrame(ctx, &ok, &image), RenderResult::kRendered);
}

// One log can serve both callbacks through their user pointers. The poll count is never reset, so
// each abort scenario needs its own log.
struct ProgressLog {
  std::vector<int32_t> rows;
  int32_t total = 0;
  int32_t abortAfterPolls = -1;  // abort on this poll (1-based); -1 never
  int32_t polls = 0;
};
void logProgress(void* user, int32_t done, int32_t total) {
  auto* log = static_cast<ProgressLog*>(user);
  log->rows.push_back(done);
  log->total = total;
}
// The count rises before the comparison, so the first poll is number 1 and -1 can never match.
// Only the single matching poll asks for an abort; later polls return 0 again.
int32_t pollAbort(void* user) {
  auto* log = static_cast<ProgressLog*>(user);
  return ++log->polls == log->abortAfterPolls ? 1 : 0;
}

// Splitting a frame into bands must not change a single bit of the image. The 100 rows split into
// three bands of 32 and a last one of 4, and progress reports the running total of rows, not the
// size of each band.
TEST_F(Frame, BandsOf32RowsMatchOneBand) {
  TestVolume volume({{0, 0, 0, 1}, {1, 0, 0, 0.5f}});
  RenderFrameInput in = volume.frame(20, 100);
  in.composite = 1;
  in.transparentBackground = 1;
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  const std::vector<float> oneBand(image, image + 20 * 100 * 4);

  ProgressLog log;
  in.maxBandRows = 32;
  in.progressCallback = logProgress;
  in.progressUser = &log;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  EXPECT_EQ(log.rows, (std::vector<int32_t>{32, 64, 96, 100}));
  EXPECT_EQ(log.total, 100);
  EXPECT_EQ(ctx->rowFlagsValid, 0) << "no composite over several bands";
  EXPECT_EQ(std::memcmp(image, oneBand.data(), oneBand.size() * sizeof(float)), 0);
  // The bitwise comparison would accept the same NaN in both images, so NaN is ruled out
  // separately.
  for (float v : oneBand) ASSERT_FALSE(std::isnan(v));
}

TEST_F(Frame, AbortInTheSecondBandInterruptsTheFrame) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = volume.frame(8, 100);
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  // The value 7 lies outside the alpha range, so a pixel that still holds it was not written by
  // the interrupted frame.
  for (size_t i = 0; i < 8 * 100 * 4; ++i) image[i] = 7.0f;  // stands for an earlier frame

  ProgressLog log;
  log.abortAfterPolls = 3;  // before the bakes, after band 1, after band 2
  // Bands cover rows 0 to 33, 34 to 67 and 68 to 99. The third poll comes after the second band,
  // so row 67 must be new and row 68 must still hold the marker.
  in.maxBandRows = 34;
  in.abortCallback = pollAbort;
  in.abortUser = &log;
  in.progressCallback = logProgress;
  in.progressUser = &log;
  float* partial = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &partial), RenderResult::kInterrupted);
  // The marker checks below mean something only if the interrupted frame wrote into the buffer
  // that was filled with 7.
  ASSERT_EQ(partial, image);
  EXPECT_EQ(ctx->aborted, 1);
  EXPECT_EQ(log.rows, (std::vector<int32_t>{34, 68}));
  EXPECT_EQ(pixel(partial, 8, 3, 67).a, 0.0f) << "second band rendered";
  EXPECT_EQ(pixel(partial, 8, 3, 68).a, 7.0f) << "third band untouched";

  // An abort before the bakes: nothing is marched.
  ProgressLog early;
  // A fresh log is required: the earlier one already stands at three polls, so its count would go
  // to 4 and never match again.
  early.abortAfterPolls = 1;
  in.abortUser = &early;
  in.progressUser = &early;
  EXPECT_EQ(renderFrame(ctx, &in, &partial), RenderResult::kInterrupted);
  EXPECT_TRUE(early.rows.empty());
  // The next frame starts afresh.
  in.abortCallback = nullptr;
  EXPECT_EQ(renderFrame(ctx, &in, &partial), RenderResult::kRendered);
  EXPECT_EQ(ctx->aborted, 0);
}

// Fresh device memory is poisoned with NaN: every image path must write or
// clear every pixel it returns.
TEST_F(Frame, EveryQualityReturnsAFullyWrittenImage) {
  const int32_t qualities[] = {kQualityFast, kQualityStandard, kQualityFinal, kQualityPoints, kQualityPreview};
  for (int32_t quality : qualities) {
    // Both no active volumes and two are tried, because a frame with nothing to march must still
    // clear its image.
    for (int32_t active : {0, 2}) {
      // A new context for each combination keeps buffers written by an earlier frame from hiding
      // pixels that this one leaves untouched.
      RendererContext* fresh = nullptr;
      ASSERT_TRUE(createRenderer(&fresh));
      TestVolume volume({{0, 0, 0, 1}, {1, 0, 0, 1}});
      // Neither 101 nor 37 is a multiple of 16, so partly filled blocks at the right and bottom
      // edges are covered too.
      RenderFrameInput in = volume.frame(101, 37);
      in.quality = quality;
      in.activeCount = active;
      float* image = nullptr;
      ASSERT_EQ(renderFrame(fresh, &in, &image), RenderResult::kRendered) << quality;
      for (size_t i = 0; i < 101 * 37 * 4; ++i) {
        ASSERT_TRUE(std::isfinite(image[i])) << "quality " << quality << " at " << i;
        if (i % 4 == 0) ASSERT_TRUE(image[i] >= 0.0f && image[i] <= 1.0f) << "alpha, quality " << quality;
      }
      destroyRenderer(fresh);
    }
  }
}

// Band height comes from the free memory left after a 64 MiB reserve, divided by the row size and
// rounded down to a multiple of 16. Here 20,971,520 / 16,000 gives 1,310 rows, and 81 * 16 =
// 1,296.
TEST_F(Frame, BandRowsFollowFreeMemory) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = volume.frame(1000, 3000);
  const uint64_t mib = 1ull << 20;
  nmb::testing::setExternalUsage(0);
  uint64_t freeBytes = 0, total = 0;
  // The baseline is read while simulated usage is zero; each later setting is this figure minus
  // the amount that should remain free.
  ASSERT_TRUE(queryVramBytes(&freeBytes, &total));
  // Leave 64 MiB + 20 MiB free: 20 MiB of 16,000-byte rows = 1,310 -> 1,296.
  nmb::testing::setExternalUsage(static_cast<size_t>(freeBytes - 84 * mib));
  EXPECT_EQ(computeBandRows(*ctx, in, false), 1296);
  // With 60 MiB free the reserve alone is not covered, so the minimum height applies.
  nmb::testing::setExternalUsage(static_cast<size_t>(freeBytes - 60 * mib));
  EXPECT_EQ(computeBandRows(*ctx, in, false), 64) << "never fewer than 64 rows";
  // An explicit row limit wins even below the 64-row minimum, while 0 further down means no limit.
  in.maxBandRows = 10;
  EXPECT_EQ(computeBandRows(*ctx, in, false), 10);
  nmb::testing::setExternalUsage(0);
  in.maxBandRows = 0;
  EXPECT_EQ(computeBandRows(*ctx, in, false), 3000) << "the whole image fits";
}

TEST_F(Frame, GlobalsReachTheDeviceInOrderOnTheRendererStream) {
  nmb::testing::setDeferredStreams(true);
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = volume.frame(8, 8);
  // Above the clamp threshold of 0.6667667, so the filter must be kind 2 with clamping on, B = 1 -
  // 0.8 = 0.2 and C = 0.8 / 2 = 0.4.
  in.renderSharpness = 0.8f;
  // An empty reference range, which must reach the device as an inverse span of -1 instead of a
  // division by zero.
  in.fireRefMin = in.fireRefMax = 5.0f;
  in.scatterMaskRampOn = 1;
  in.scatterMaskRamp.count = 9;
  in.outputPass = kPassDepth;
  in.depthScale = 3.0f;
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  RenderGlobals device;
  ASSERT_EQ(cudaMemcpyFromSymbol(&device, g_rg, sizeof(device)), cudaSuccess);
  // A whole-struct comparison catches any member that differs between the context's copy and the
  // device's, beyond the few checked by name below.
  EXPECT_EQ(std::memcmp(&device, &ctx->globals, sizeof(device)), 0);
  EXPECT_EQ(device.cubicKind, 2);
  EXPECT_FLOAT_EQ(device.mitchellB, 0.2f);
  EXPECT_FLOAT_EQ(device.mitchellC, 0.4f);
  EXPECT_EQ(device.mitchellClamp, 1);
  EXPECT_EQ(device.fireRefInvSpan, -1.0f);
  EXPECT_EQ(device.glowOn, 0) << "geometry pass";
  EXPECT_EQ(device.depthScale, 3.0f);
  // A switched-off mask ramp keeps the previous frame's contents.
  in.scatterMaskRampOn = 0;
  // The count changes while the ramp is off. The device must still show 9, which proves that the
  // new contents were not copied.
  in.scatterMaskRamp.count = 2;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  ASSERT_EQ(cudaMemcpyFromSymbol(&device, g_rg, sizeof(device)), cudaSuccess);
  EXPECT_EQ(device.glowMaskRampOn, 0);
  EXPECT_EQ(device.glowMaskRamp.count, 9);
}

// The fire reference range becomes a base and an inverse span (an empty or
// reversed range: base 0, span -1), and the glow tint is the last stop of
// the glow ramp scaled so its largest channel is 1, each channel its own.
TEST(RenderGlobals, FireReferenceAndGlowTintKeepTheirMembersApart) {
  // The largest tint channel is green, then red, then blue across the cases, and the stop counts
  // differ, so a mixed-up channel or a fixed stop index shows. In the first case the span 1.6
  // gives 0.625, and dividing 0.3, 0.6, 0.45 by 0.6 gives 0.5, 1, 0.75.
  struct Case {
    float refMin, refMax;
    float base, invSpan;
    int32_t stops;
    float last[3];  // the last ramp stop
    float tint[3];
  };
  const Case cases[] = {
      {0.3f, 1.9f, 0.3f, 1.0f / 1.6f, 3, {0.3f, 0.6f, 0.45f}, {0.5f, 1.0f, 0.75f}},
      {2.0f, 0.5f, 0.0f, -1.0f, 2, {0.8f, 0.2f, 0.4f}, {1.0f, 0.25f, 0.5f}},
      {-0.4f, 0.6f, -0.4f, 1.0f, 4, {0.15f, 0.3f, 0.6f}, {0.25f, 0.5f, 1.0f}},
  };
  for (const Case& c : cases) {
    RenderFrameInput in;
    std::memset(&in, 0, sizeof(in));
    in.fireRefMin = c.refMin;
    in.fireRefMax = c.refMax;
    in.scatterRampOn = 1;
    in.scatterRamp.count = c.stops;
    // Only the last stop is filled and the rest stay zero from the memset, so reading a
    // neighbouring stop would give the wrong tint.
    in.scatterRamp.red[c.stops - 1] = c.last[0];
    in.scatterRamp.green[c.stops - 1] = c.last[1];
    in.scatterRamp.blue[c.stops - 1] = c.last[2];
    RenderGlobals g;
    std::memset(&g, 0, sizeof(g));
    fillRenderGlobals(in, &g);
    EXPECT_FLOAT_EQ(g.fireRefBase, c.base) << c.refMin << ".." << c.refMax;
    EXPECT_FLOAT_EQ(g.fireRefInvSpan, c.invSpan) << c.refMin << ".." << c.refMax;
    for (int32_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(g.glowTint[k], c.tint[k]) << "channel " << k;
  }
}

// Render sharpness picks the cubic filter: up to 0.0001 the B-spline, above
// it Mitchell-Netravali with B = 1 - s and C = s / 2, clamped above
// 0.6667667; each threshold exactly and one float past it, and values
// outside 0 .. 1 held to the range.
TEST(RenderGlobals, SharpnessThresholdsPickTheCubicFilter) {
  // Kind 1 is the B-spline and kind 2 is Mitchell-Netravali. B and C are expected for both kinds,
  // so they must be filled in even when the B-spline is chosen.
  struct Case {
    float sharpness;
    int32_t kind, clamp;
    float b, c;
  };
  const float lowEdge = 0.0001f, highEdge = 0.6667667f;
  // The next representable float above each edge shows that both comparisons are strict: the edge
  // value itself stays on the lower side.
  const float pastLow = std::nextafter(lowEdge, 1.0f), pastHigh = std::nextafter(highEdge, 1.0f);
  const Case cases[] = {
      {-0.3f, 1, 0, 1.0f, 0.0f},
      {lowEdge, 1, 0, 1.0f - lowEdge, lowEdge * 0.5f},
      {pastLow, 2, 0, 1.0f - pastLow, pastLow * 0.5f},
      {highEdge, 2, 0, 1.0f - highEdge, highEdge * 0.5f},
      {pastHigh, 2, 1, 1.0f - pastHigh, pastHigh * 0.5f},
      {1.7f, 2, 1, 0.0f, 0.5f},
  };
  for (const Case& c : cases) {
    RenderFrameInput in;
    std::memset(&in, 0, sizeof(in));
    in.renderSharpness = c.sharpness;
    RenderGlobals g;
    std::memset(&g, 0, sizeof(g));
    fillRenderGlobals(in, &g);
    EXPECT_EQ(g.cubicKind, c.kind) << c.sharpness;
    EXPECT_EQ(g.mitchellClamp, c.clamp) << c.sharpness;
    EXPECT_FLOAT_EQ(g.mitchellB, c.b) << c.sharpness;
    EXPECT_FLOAT_EQ(g.mitchellC, c.c) << c.sharpness;
  }
}

// Shadows and scattering are switched on, yet a normals pass must not place their buffers. The
// three frames share one context, so each one also tests how placements from the previous frame
// are replaced.
TEST_F(Frame, GeometryPassPlansNoBakeMemory) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = volume.frame(8, 8);
  in.shadowsOn = 1;
  in.scatterOn = 1;
  in.outputPass = kPassNormals;
  void* lent = nullptr;
  ASSERT_EQ(cudaMalloc(&lent, 64 << 20), cudaSuccess);
  ScratchLoan loan{};
  loan.pointerA = lent;
  loan.bytesA = 64 << 20;
  setRendererScratchLoan(ctx, &loan);
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  EXPECT_EQ(ctx->d_shadowVox.data, nullptr);
  EXPECT_EQ(ctx->pool0.data, nullptr);
  EXPECT_TRUE(ctx->output.borrowed);
  EXPECT_EQ(ctx->pendingLoan.pointerA, nullptr) << "the frame took the loan";
  // The same frame without geometry places the shadow volume as well.
  in.outputPass = kPassCombined;
  // The loan has to be offered again because the first frame consumed the pending one.
  setRendererScratchLoan(ctx, &loan);
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  EXPECT_TRUE(ctx->d_shadowVox.borrowed);
  EXPECT_TRUE(ctx->pool0.borrowed);
  // The test ramp never writes into lent memory left from an earlier frame.
  in.testRamp = 1;
  // No loan is offered for this frame, so the output must move out of the lent block used by the
  // frame before.
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  EXPECT_FALSE(ctx->output.borrowed);
  // The block belongs to the test, which frees it once no further frame will run.
  cudaFree(lent);
}

TEST_F(Frame, IdenticalSecondFrameReusesItsCaches) {
  TestVolume volume({{0, 0, 0, 1}, {0, 1, 0, 0.5f}});
  RenderFrameInput in = volume.frame(32, 32);
  in.shadowsOn = 1;
  float* first = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &first), RenderResult::kRendered);
  // The cache keys hash the field contents every frame; the bakes themselves do not run again.
  const RenderLaunchKind bakes[] = {kLaunchShadowBake, kLaunchScatterBake, kLaunchFireBake, kLaunchDetailBake};
  // Counts are kept per bake kind, so a repeated bake is traced to its kind and the march launches
  // of the second frame do not disturb the check.
  uint64_t before[4];
  for (int i = 0; i < 4; ++i) before[i] = renderLaunchCount(bakes[i]);
  // Memory in use is sampled after the first frame, when its buffers already exist, so any growth
  // or release comes from the second frame.
  const size_t bytes = nmb::testing::deviceBytesInUse();
  const void* output = ctx->output.data;
  const uint64_t shadowKey = ctx->shadowKey;
  float* second = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &second), RenderResult::kRendered);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ctx->output.data, output);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes);
  EXPECT_EQ(ctx->shadowKey, shadowKey);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(renderLaunchCount(bakes[i]), before[i]) << i;
  // Without this check, a key left at zero by both frames would satisfy the equality above even if
  // nothing had been cached.
  EXPECT_NE(ctx->shadowKey, 0u) << "the first frame baked and kept its key";
}

}  // namespace
