// Block-operation entries of the combined force kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/block_ops.h"
#include "core/debug_log.h"
#include "core/sim_params.h"

namespace {

// Sets the debug log's level for the rest of the process through its level
// file, as the plug-ins read it at global setup (in a folder of the test's
// own when the log has not placed itself yet); the file goes again.
void setLogLevel(char level) {
  char folder[] = "/tmp/vortan_block_ops_log_XXXXXX";
  if (mkdtemp(folder)) ::setenv("APPDATA", folder, 1);
  std::ofstream(logLevelFilePath()) << level;
  readLogLevelFile();
  std::remove(logLevelFilePath());
}

class BlockOps : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_unique<SimParams>();
    clearSimParams(*p);
    p->invSceneSize = 1.0f;
    p->disturbSize = 0.0f;
    p->turbTime = 1.05f;
  }
  std::unique_ptr<SimParams> p;
  BlockOpContext ctx{256, 1.05f};
};

}  // namespace

TEST_F(BlockOps, Resolution256RaisesTheBlockToOneVoxel) {
  const BlockOpEntry e = makeBlockOpEntry(ctx, frameBlockOpRequest(*p, 0), false);
  EXPECT_EQ(e.enabled, 1);
  EXPECT_EQ(e.rotate, 0);
  EXPECT_FLOAT_EQ(e.blockVox, 1.0f);
  EXPECT_EQ(e.octaves, 1);
  EXPECT_FLOAT_EQ(e.gain, 1.0f);
  EXPECT_FLOAT_EQ(e.lac, 2.1f);
  EXPECT_FLOAT_EQ(e.rough, 0.5f);
  EXPECT_EQ(e.pulse, 5);
  EXPECT_EQ(e.salt, 625341585);
}

TEST_F(BlockOps, OwnBlockSizeBelowOneVoxelScalesTheGain) {
  const BlockOpEntry e = makeBlockOpEntry(ctx, frameBlockOpRequest(*p, 0), true);
  EXPECT_FLOAT_EQ(e.blockVox, 0.3325f);
  EXPECT_EQ(e.octaves, 1);
  EXPECT_NEAR(e.gain, std::pow(0.3325f, 1.5f), 1e-6f);
}

TEST_F(BlockOps, LargeBlocksGetMoreLayersAndANormalisedGain) {
  // 1024 x 0.665 x 4 / 512 = 5.32 voxels: ceil(ln(1/5.32) / ln(1/2.1)) = 3 -> capped by 3 layers.
  p->disturbSize = 2.66f;
  const BlockOpEntry e = makeBlockOpEntry(BlockOpContext{1024, 0.0f}, frameBlockOpRequest(*p, 0), false);
  EXPECT_FLOAT_EQ(e.blockVox, 5.32f);
  EXPECT_EQ(e.octaves, 3);
  const double m = 1.0 / 2.1, q = 0.25 * m * m * m;
  EXPECT_NEAR(e.gain, std::sqrt((1.0 - q) / (1.0 - q * q * q)), 1e-5);
  EXPECT_LT(e.gain, 1.0f);  // more layers sum to more; the gain brings them back

  // The shredding entry rotates and keeps a gain of 1 with a single layer.
  const BlockOpEntry r = makeBlockOpEntry(BlockOpContext{4096, 0.0f}, frameBlockOpRequest(*p, 1), false);
  EXPECT_EQ(r.rotate, 1);
  EXPECT_EQ(r.octaves, 1);
  EXPECT_EQ(r.gain, 1.0f);
  EXPECT_FLOAT_EQ(r.blockVox, 4096 * 0.665f / 512.0f);
  EXPECT_EQ(r.salt, static_cast<int32_t>(2u * 625341585u));  // wraps past 2^31
}

TEST_F(BlockOps, EntryCarriesTheGatesOfItsRequest) {
  // Every gate value different and none the frame's own, so a gate read in
  // place of another shows.
  BlockOpRequest req = frameBlockOpRequest(*p, 0);
  req.threshField = 2;
  req.threshLo = 0.13f;
  req.threshHi = 0.71f;
  req.ctrlField = 3;
  req.ctrlLo = 0.22f;
  req.ctrlHi = 0.66f;
  for (const bool rotate : {false, true}) {
    req.rotate = rotate;
    const BlockOpEntry e = makeBlockOpEntry(ctx, req, false);
    EXPECT_EQ(e.threshField, 2) << rotate;
    EXPECT_EQ(e.threshLo, 0.13f) << rotate;
    EXPECT_EQ(e.threshHi, 0.71f) << rotate;
    EXPECT_EQ(e.ctrlField, 3) << rotate;
    EXPECT_EQ(e.ctrlLo, 0.22f) << rotate;
    EXPECT_EQ(e.ctrlHi, 0.66f) << rotate;
  }
}

TEST_F(BlockOps, DisabledEntryIsAllZero) {
  p->pyroModel = 0;
  for (int i = 0; i < kBlockOpEntries; ++i) {
    const BlockOpEntry e = makeBlockOpEntry(ctx, frameBlockOpRequest(*p, i), false);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&e);
    for (size_t b = 0; b < sizeof(e); ++b) EXPECT_EQ(bytes[b], 0) << "entry " << i << " byte " << b;
  }
}

TEST_F(BlockOps, DisturbanceRequestFollowsTheFrame) {
  struct Case {
    int32_t actsOn;
    float lo, hi;
  } gates[] = {{0, 0.05f, 0.0f}, {1, 0.05f, 0.05f}, {2, -1.0f, -1.0f}};
  for (const Case& c : gates) {
    p->disturbActsOn = c.actsOn;
    const BlockOpRequest r = frameBlockOpRequest(*p, 0);
    EXPECT_EQ(r.threshField, 0);
    EXPECT_EQ(r.threshLo, c.lo) << c.actsOn;
    EXPECT_EQ(r.threshHi, c.hi) << c.actsOn;
  }

  struct Ctrl {
    int32_t field, expected;
  } ctrls[] = {{0, -1}, {1, 0}, {2, 3}, {3, 1}, {4, 2}, {5, -1}, {-3, -1}};
  for (const Ctrl& c : ctrls) {
    p->disturbControlField = c.field;
    EXPECT_EQ(frameBlockOpRequest(*p, 0).ctrlField, c.expected) << c.field;
  }

  p->disturbRangeMin = 0.2f;
  p->disturbRangeMax = 0.7f;
  p->invSceneSize = 0.5f;
  p->disturbSize = 2.0f;
  const BlockOpRequest r = frameBlockOpRequest(*p, 0);
  EXPECT_EQ(r.ctrlLo, 0.2f);
  EXPECT_EQ(r.ctrlHi, 0.7f);
  EXPECT_FLOAT_EQ(r.sizeFactor, 1.0f);
  EXPECT_EQ(r.maxLayers, 3);

  p->invSceneSize = 0.0f;  // no scene size: factor 1
  p->disturbSize = -1.0f;  // no size: the default 0.665
  EXPECT_FLOAT_EQ(frameBlockOpRequest(*p, 0).sizeFactor, 0.665f);

  const BlockOpRequest s = frameBlockOpRequest(*p, 1);
  EXPECT_TRUE(s.rotate);
  EXPECT_EQ(s.threshField, 2);
  EXPECT_EQ(s.threshLo, 0.1f);
  EXPECT_EQ(s.threshHi, 1.0f);
  EXPECT_EQ(s.ctrlField, -1);
  EXPECT_EQ(s.maxLayers, 1);
}

TEST_F(BlockOps, PulseCountsFifthsOfASecond) {
  struct Case {
    float t;
    int32_t pulse;
  } cases[] = {{0.0f, 0}, {0.19f, 0}, {0.2f, 1}, {1.05f, 5}, {-0.1f, -1}, {1e30f, 2147483520}};
  for (const Case& c : cases) {
    const BlockOpEntry e = makeBlockOpEntry(BlockOpContext{256, c.t}, frameBlockOpRequest(*p, 0), false);
    EXPECT_EQ(e.pulse, c.pulse) << c.t;
  }
}

TEST(BlockOpLine, FormatAndOncePerEntry) {
  BlockOpEntry e{};
  e.enabled = 1;
  e.rotate = 0;
  e.blockVox = 1.0f;
  e.octaves = 1;
  e.gain = 1.0f;
  e.threshField = 0;
  e.threshLo = 0.05f;
  e.threshHi = 0.0f;
  e.ctrlField = -1;
  EXPECT_EQ(formatBlockOpLine("", e),
            "[block-op ] ADD, largest 1.00 vox, 1 layers, amp 1.000, thresh field 0 [0.050 -> 0.000], ctrl -1\n");
  e.rotate = 1;
  EXPECT_EQ(formatBlockOpLine("", e).substr(0, 18), "[block-op ] ROTATE");

  // A developer's line: nothing with the debug log off, whatever the user does.
  setLogLevel('0');
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(announceBlockOpOnce(1, "", e));
  EXPECT_FALSE(announceBlockOpOnce(1, "", e));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  setLogLevel('1');
  ::testing::internal::CaptureStdout();
  const bool first = announceBlockOpOnce(1, "", e);
  const bool second = announceBlockOpOnce(1, "", e);
  const bool outside = announceBlockOpOnce(kBlockOpEntries, "", e);
  const std::string out = ::testing::internal::GetCapturedStdout();
  setLogLevel('0');
  // Another test in this process may have announced entry 1 already.
  EXPECT_FALSE(second);
  EXPECT_FALSE(outside);
  EXPECT_EQ(out, first ? formatBlockOpLine("", e) : std::string());
}

TEST(BlockOpEnvironment, BlockVoxVariableIsLookedUpByName) {
  ::unsetenv("_BLOCKVOX");
  ::unsetenv("disturb_BLOCKVOX");
  EXPECT_FALSE(blockOpKeepsOwnSize(""));
  ::setenv("_BLOCKVOX", "", 1);  // present, value never read
  EXPECT_TRUE(blockOpKeepsOwnSize(""));
  EXPECT_FALSE(blockOpKeepsOwnSize("disturb"));
  ::unsetenv("_BLOCKVOX");
}

TEST_F(BlockOps, FrameTableIsUploadedToTheDeviceGlobal) {
  ::unsetenv("_BLOCKVOX");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(buildFrameBlockOps(ctx, *p));
  ASSERT_TRUE(buildFrameBlockOps(ctx, *p));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // At most one line per entry and process, however often the table is built.
  EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), kBlockOpEntries);
  BlockOpEntry device[kBlockOpEntries];
  ASSERT_EQ(cudaMemcpyFromSymbol(device, g_blockOps, sizeof(device)), cudaSuccess);
  for (int i = 0; i < kBlockOpEntries; ++i) {
    const BlockOpEntry host = makeBlockOpEntry(ctx, frameBlockOpRequest(*p, i), false);
    EXPECT_EQ(std::memcmp(&device[i], &host, sizeof(host)), 0) << "entry " << i;
  }

  // A disabled frame overwrites both entries with zeros.
  p->pyroModel = 0;
  ASSERT_TRUE(buildFrameBlockOps(ctx, *p));
  ASSERT_EQ(cudaMemcpyFromSymbol(device, g_blockOps, sizeof(device)), cudaSuccess);
  const BlockOpEntry zero{};
  for (const BlockOpEntry& e : device) EXPECT_EQ(std::memcmp(&e, &zero, sizeof(zero)), 0);

  BlockOpRequest bad = frameBlockOpRequest(*p, 0);
  bad.index = kBlockOpEntries;
  EXPECT_FALSE(buildBlockOpTable(ctx, bad));
}
