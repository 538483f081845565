// The framing of a loaded volume for the renderer: voxel-scale codes from a
// volume's metadata or extent, march step and step counts, the box, the
// camera without a comp camera and through the Link Layer, cutters, look
// ranges and the Combine range match.
#include "render_effect/frame/render_framing.h"
#include "render_effect/loading/nvdb_state.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RenderFraming, VoxelScaleCodes) {
  struct Case {
    int32_t value, fromResolution, fromExtent;
  };
  // Metadata limits are "at most", extent limits "below".
  const Case cases[] = {{100, 1, 1}, {192, 1, 2}, {300, 2, 2}, {320, 2, 3}, {321, 3, 3},
                        {448, 3, 4}, {576, 4, 5}, {577, 5, 5}, {5000, 5, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(voxelScaleCodeOfResolution(c.value), c.fromResolution) << c.value;
    EXPECT_EQ(voxelScaleCodeOfExtent(c.value), c.fromExtent) << c.value;
  }
  const int32_t resolutions[][2] = {{1, 128}, {2, 256}, {3, 384}, {4, 512}, {5, 640}, {6, 1024}, {0, 384}, {7, 384}};
  for (const auto& r : resolutions) EXPECT_EQ(renderVoxelScaleResolution(r[0]), r[1]) << r[0];

  NvdbState s;
  EXPECT_EQ(nominalVoxelScaleCode(nullptr, 6), 6) << "failed load keeps the request's code";
  EXPECT_EQ(nominalVoxelScaleCode(&s, 4), 4) << "no metadata, no bounds";
  s.boundsValid = 1;
  s.boundsMax[0] = 300;
  EXPECT_EQ(nominalVoxelScaleCode(&s, 4), 2);
  s.metaResolution = 577;
  EXPECT_EQ(nominalVoxelScaleCode(&s, 4), 5);
}

TEST(RenderFraming, StepsAndSampleCounts) {
  EXPECT_FLOAT_EQ(renderMarchStep(1, 1, 0), 1.0f);
  EXPECT_FLOAT_EQ(renderMarchStep(2, 1, 256), 0.25f);
  EXPECT_FLOAT_EQ(renderMarchStep(4, 1, 64), 0.0625f) << "floor 0.25 / r";
  EXPECT_FLOAT_EQ(renderMarchStep(1, 4, 1024), 4.0f) << "capped at 4";
  struct Case {
    int32_t s, quality, first, second;
  };
  const Case cases[] = {{383, kQualityFast, 192, 383}, {384, kQualityStandard, 384, 384}, {384, kQualityFinal, 384, 576}};
  for (const Case& c : cases) {
    int32_t first = 0, second = 0;
    marchStepCounts(c.s, c.quality, &first, &second);
    EXPECT_EQ(first, c.first) << c.s << " " << c.quality;
    EXPECT_EQ(second, c.second) << c.s << " " << c.quality;
  }
  EXPECT_EQ(shadowSampleCount(0.1f), 48);
  EXPECT_EQ(shadowSampleCount(1.0f), 96);
  EXPECT_EQ(shadowSampleCount(0.515625f), 50) << "49.5 rounds away from zero";
  EXPECT_EQ(shadowSampleCount(4.0f), 192);
}

RenderRequest* zeroRequest() {
  static RenderRequest r;
  std::memset(&r, 0, sizeof r);
  return &r;
}

TEST(RenderFraming, BoxesAndCameraWithoutCompCamera) {
  RenderRequest& q = *zeroRequest();
  NvdbState s;
  s.boundsValid = 1;
  for (int a = 0; a < 3; ++a) {
    s.boundsMin[a] = 10;
    s.boundsMax[a] = 30;
  }
  // No metadata and no reference: fitted to the bounds.
  VolumeFraming f = frameLoadedVolume(q, &s, s, 384, 1);
  EXPECT_TRUE(f.fitted);
  EXPECT_FLOAT_EQ(f.edge, 21.0f);
  EXPECT_FLOAT_EQ(f.centre[0], 20.0f);
  EXPECT_EQ(f.gridResolution, 21);
  EXPECT_EQ(f.marchResolution, 21);
  // With metadata: the nominal cube at the preview factor, widened to the bounds.
  s.metaResolution = 300;
  s.boundsMax[0] = 200;
  f = frameLoadedVolume(q, &s, s, 256, 2);
  EXPECT_FALSE(f.fitted);
  EXPECT_FLOAT_EQ(f.edge, 128.0f);
  EXPECT_FLOAT_EQ(f.centre[1], 64.0f - 0.25f);
  EXPECT_EQ(f.boxMax[0], 200);
  EXPECT_EQ(f.boxMax[1], 128);

  q.layerWidth = 1920;
  q.layerHeight = 1080;
  CapturedCamera cam;
  float planeSize = 0.0f;
  placeLoadedCamera(q, f, 64, 36, cam, &planeSize);
  EXPECT_EQ(cam.valid, 1);
  EXPECT_FLOAT_EQ(cam.position[0], f.centre[0]);
  EXPECT_FLOAT_EQ(cam.position[2], f.centre[2] + f.edge);
  EXPECT_FLOAT_EQ(cam.rotation[2][2], -1.0f);
  EXPECT_FLOAT_EQ(cam.imagePlaneDistance, 1920.0f);
  EXPECT_FLOAT_EQ(planeSize, 1920.0f / 128.0f);
}

TEST(RenderFraming, CameraThroughTheLinkLayer) {
  RenderRequest& q = *zeroRequest();
  q.cameraValid = 1;
  q.planeWidth = 200.0f;
  q.planeHeight = 100.0f;
  q.planeDistance = 500.0f;
  q.cameraPosition[0] = 110.0f;
  q.cameraPosition[1] = 50.0f;
  q.cameraPosition[2] = -400.0f;
  for (int i = 0; i < 3; ++i) q.cameraRotation[4 * i] = 1.0f;
  VolumeFraming f{};
  f.edge = 100.0f;
  f.centre[0] = f.centre[1] = f.centre[2] = 50.0f;
  CapturedCamera cam;
  placeLoadedCamera(q, f, 64, 36, cam, nullptr);
  EXPECT_FLOAT_EQ(cam.position[0], 50.0f + 0.5f * 10.0f);
  EXPECT_FLOAT_EQ(cam.position[1], 50.0f);
  EXPECT_FLOAT_EQ(cam.position[2], 50.0f - 200.0f);
  // A link at (100, 50, 0) turned 90 degrees about y, scaled 2.
  RequestLinkPlacement& l = q.linkPlacement;
  l.valid = 1;
  l.origin[0] = 100.0f;
  l.origin[1] = 50.0f;
  l.scale = 2.0f;
  l.axis0[2] = -1.0f;
  l.axis1[1] = 1.0f;
  l.axis2[0] = 1.0f;
  float planeSize = 0.0f;
  placeLoadedCamera(q, f, 64, 36, cam, &planeSize);
  EXPECT_FLOAT_EQ(cam.position[0], 50.0f + 0.5f * 200.0f);  // v = (5, 0, -200): b0 . v = 200
  EXPECT_FLOAT_EQ(cam.position[2], 50.0f + 0.5f * 5.0f);
  EXPECT_FLOAT_EQ(cam.rotation[0][2], 1.0f);
  EXPECT_FLOAT_EQ(planeSize, 4.0f);
}

TEST(RenderFraming, CuttersRangesAndRangeMatch) {
  RenderRequest& q = *zeroRequest();
  q.cutterCount = 20;
  q.cutters[0].kind = 1;
  q.cutters[0].mode = 1;
  q.cutters[0].softness = 0.1f;
  q.cutters[0].centre[0] = 0.75f;
  q.cutters[0].rotation[1] = 1.0f;
  q.cutters[0].halfSize[2] = 0.25f;
  VolumeFraming f{};
  f.edge = 200.0f;
  f.centre[0] = 10.0f;
  NMB_CuttersGpu c;
  placeLoadedCutters(q, f, c);
  EXPECT_EQ(c.count, 12);
  EXPECT_EQ(c.shape[0], 1);
  EXPECT_EQ(c.invert[0], 1);
  EXPECT_FLOAT_EQ(c.softness[0], 20.0f);
  EXPECT_FLOAT_EQ(c.centreX[0], 10.0f + 50.0f);
  EXPECT_FLOAT_EQ(c.centreY[0], -100.0f);
  EXPECT_FLOAT_EQ(c.rotation[0][1][0], 1.0f);
  EXPECT_FLOAT_EQ(c.halfSizeZ[0], 50.0f);

  const float none[6] = {0, 0, 0, 0, 0, 0};
  FieldRanges r = lookFieldRanges(none, 0.0f);
  EXPECT_FLOAT_EQ(r.densityMax, 10.0f);
  EXPECT_FLOAT_EQ(r.temperatureMax, 100.0f);
  EXPECT_FLOAT_EQ(r.flameMax, 1.0f);
  EXPECT_FLOAT_EQ(lookFieldRanges(none, 800.0f).temperatureMax, 800.0f);
  const float set[6] = {5, 1000, 6, 200, 2, 0.5f};
  r = lookFieldRanges(set, 0.0f);
  EXPECT_FLOAT_EQ(r.densityMin, 0.0f) << "a minimum above the maximum is dropped";
  EXPECT_FLOAT_EQ(r.temperatureMin, 200.0f);
  EXPECT_FLOAT_EQ(r.temperaturePerPercent, 8.0f);
  EXPECT_FLOAT_EQ(r.flamePerPercent, 0.015f);

  struct Case {
    bool match;
    float sMin, sMax, pMin, pMax, scale, offset;
  };
  const Case cases[] = {{true, 0, 2, 0, 4, 2, 0},   {true, 1, 3, 0, 1, 0.5f, -0.5f}, {false, 0, 2, 0, 4, 1, 0},
                        {true, 0, 0, 0, 4, 1, 0},   {true, 2, 2, 0, 4, 1, 0},        {true, 0, 2, 0, -1, 1, 0}};
  for (const Case& c : cases) {
    float scale = 0, offset = 0;
    matchSourceRange(c.match, c.sMin, c.sMax, c.pMin, c.pMax, &scale, &offset);
    EXPECT_FLOAT_EQ(scale, c.scale);
    EXPECT_FLOAT_EQ(offset, c.offset);
  }
}

}  // namespace
