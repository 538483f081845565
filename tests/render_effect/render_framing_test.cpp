// The framing of a loaded volume for the renderer: voxel-scale codes from a
// volume's metadata or extent, march step and step counts, the box, the
// camera without a comp camera and through the Link Layer, cutters, look
// ranges and the Combine range match.
#include "render_effect/frame/render_framing.h"
#include "render_effect/loading/nvdb_state.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_FLOAT_EQ(renderMarchStep(0, 0, 768), 1.5f) << "factors below 1 read as 1";
  // The voxel-size factor: metadata resolution / 512 (1 without) x up-res / preview factor.
  struct SizeCase {
    int32_t previewFactor, upres, metaResolution;
    float factor;
  };
  const SizeCase sizes[] = {{1, 1, 0, 1.0f},   {2, 3, 256, 0.75f}, {4, 2, 0, 0.5f},
                            {0, 0, 768, 1.5f}, {-2, 2, 1024, 4.0f}, {3, -1, 384, 0.25f}};
  for (const SizeCase& c : sizes)
    EXPECT_FLOAT_EQ(renderVoxelSizeFactor(c.previewFactor, c.upres, c.metaResolution), c.factor)
        << c.previewFactor << " " << c.upres << " " << c.metaResolution;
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
  const int32_t lo[3] = {10, -6, 3}, hi[3] = {30, 8, 40};
  for (int a = 0; a < 3; ++a) {
    s.boundsMin[a] = lo[a];
    s.boundsMax[a] = hi[a];
  }
  // No metadata and no reference: fitted to the bounds, an edge of the
  // longest side (z: 37 + 1) about the bounds' own centre on every axis.
  VolumeFraming f = frameLoadedVolume(q, &s, s, 384, 1);
  EXPECT_TRUE(f.fitted);
  EXPECT_FLOAT_EQ(f.edge, 38.0f);
  const float centre[3] = {20.0f, 1.0f, 21.5f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(f.centre[a], centre[a]) << a;
    EXPECT_EQ(f.boxMin[a], lo[a]) << a;
    EXPECT_EQ(f.boxMax[a], hi[a]) << a;
  }
  EXPECT_EQ(f.gridResolution, 38);
  EXPECT_EQ(f.marchResolution, 38);
  // With metadata: the nominal cube at the preview factor, widened to the bounds.
  s.metaResolution = 300;
  s.boundsMax[0] = 200;
  f = frameLoadedVolume(q, &s, s, 256, 2);
  EXPECT_FALSE(f.fitted);
  EXPECT_FLOAT_EQ(f.edge, 128.0f);
  EXPECT_FLOAT_EQ(f.centre[1], 64.0f - 0.25f);
  EXPECT_EQ(f.boxMax[0], 200);
  EXPECT_EQ(f.boxMax[1], 128);
  EXPECT_EQ(f.boxMin[1], -6);
  EXPECT_EQ(f.boxMin[2], 0);

  // Without a comp camera the camera looks down -z from one frame width
  // away; the layer's size wins over the output's, the longer side counts.
  f.centre[0] = 70.0f;
  f.centre[1] = 50.0f;
  f.centre[2] = 30.0f;
  struct Case {
    int32_t layerWidth, layerHeight, outWidth, outHeight;
    float width, height;
  };
  const Case cases[] = {{1920, 1080, 64, 36, 1920.0f, 1080.0f},
                        {0, 0, 64, 36, 64.0f, 36.0f},
                        {0, 0, 36, 64, 36.0f, 64.0f},
                        {48, 0, 20, 90, 48.0f, 90.0f}};
  for (const Case& c : cases) {
    q.layerWidth = c.layerWidth;
    q.layerHeight = c.layerHeight;
    CapturedCamera cam;
    float planeSize = 0.0f;
    placeLoadedCamera(q, f, c.outWidth, c.outHeight, cam, &planeSize);
    const float longest = std::max(c.width, c.height);
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(cam.valid, 1);
    EXPECT_FLOAT_EQ(cam.position[0], 70.0f);
    EXPECT_FLOAT_EQ(cam.position[1], 50.0f);
    EXPECT_FLOAT_EQ(cam.position[2], 30.0f + f.edge);
    EXPECT_FLOAT_EQ(cam.rotation[0][0], 1.0f);
    EXPECT_FLOAT_EQ(cam.rotation[1][1], 1.0f);
    EXPECT_FLOAT_EQ(cam.rotation[2][2], -1.0f);
    EXPECT_FLOAT_EQ(cam.imagePlaneDistance, longest);
    EXPECT_FLOAT_EQ(cam.compWidth, c.width);
    EXPECT_FLOAT_EQ(cam.compHeight, c.height);
    EXPECT_FLOAT_EQ(planeSize, longest / 128.0f);
  }
}

// A sequence's scanned extent frames a volume without metadata: in the
// primary's voxels (its origin and the extent's voxel size), about the
// extent's centre, the longest side as the edge. The extent's corners are
// voxel edges, half a voxel from the index of the voxel they bound. A file
// whose voxels are turned has no index box in its world extent: its own
// bounds frame it.
TEST(RenderFraming, FittedToTheScannedExtent) {
  RenderRequest& q = *zeroRequest();
  NvdbState s;
  s.boundsValid = 1;
  s.boundsMax[0] = s.boundsMax[1] = s.boundsMax[2] = 4;
  s.voxelSize = 0.5;
  s.origin[0] = 1.0;
  s.origin[1] = -2.0;
  s.origin[2] = 3.0;
  q.extent.valid = 1;
  q.extent.voxelSize = 0.25;
  const double bounds[6] = {2.0, -1.0, 4.0, 6.0, 3.5, 5.0};
  std::copy(bounds, bounds + 6, q.extent.bounds);
  VolumeFraming f = frameLoadedVolume(q, &s, s, 384, 1);
  ASSERT_TRUE(f.fitted);
  // In voxels of 0.25 from the origin, edges x 4..20, y 4..22, z 4..8:
  // voxels 4..19, 4..21 and 4..7.
  EXPECT_FLOAT_EQ(f.edge, 18.0f);
  EXPECT_FLOAT_EQ(f.centre[0], 11.5f);
  EXPECT_FLOAT_EQ(f.centre[1], 12.5f);
  EXPECT_FLOAT_EQ(f.centre[2], 5.5f);
  EXPECT_EQ(f.gridResolution, 18);
  // Without the extent's voxel size the primary's counts.
  q.extent.voxelSize = 0.0;
  f = frameLoadedVolume(q, &s, s, 384, 1);
  EXPECT_FLOAT_EQ(f.edge, 9.0f);
  EXPECT_FLOAT_EQ(f.centre[1], 6.0f);
  // Turned voxels: the bounds 0..4 on every axis.
  s.voxelsTurned = 1;
  q.extent.voxelSize = 0.25;
  f = frameLoadedVolume(q, &s, s, 384, 1);
  EXPECT_FLOAT_EQ(f.edge, 5.0f);
  for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(f.centre[a], 2.0f);
}

TEST(RenderFraming, CameraThroughTheLinkLayer) {
  RenderRequest& q = *zeroRequest();
  q.cameraValid = 1;
  q.planeWidth = 200.0f;
  q.planeHeight = 100.0f;
  q.planeDistance = 500.0f;
  q.cameraPosition[0] = 110.0f;
  q.cameraPosition[1] = 30.0f;
  q.cameraPosition[2] = -400.0f;
  // A camera turned: every entry of its rotation its own value.
  for (int i = 0; i < 9; ++i) q.cameraRotation[i] = 0.1f * float(i + 1);
  VolumeFraming f{};
  f.edge = 100.0f;
  f.centre[0] = 50.0f;
  f.centre[1] = 40.0f;
  f.centre[2] = 60.0f;
  CapturedCamera cam;
  float planeSize = 0.0f;
  // 0.5 voxels a comp pixel about the comp's centre, y down the comp.
  placeLoadedCamera(q, f, 64, 36, cam, &planeSize);
  EXPECT_FLOAT_EQ(cam.position[0], 50.0f + 0.5f * 10.0f);
  EXPECT_FLOAT_EQ(cam.position[1], 40.0f + 0.5f * 20.0f);
  EXPECT_FLOAT_EQ(cam.position[2], 60.0f - 200.0f);
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(cam.rotation[row][c], q.cameraRotation[3 * row + c]) << row << c;
  EXPECT_FLOAT_EQ(cam.imagePlaneDistance, 500.0f);
  EXPECT_FLOAT_EQ(cam.compWidth, 200.0f);
  EXPECT_FLOAT_EQ(cam.compHeight, 100.0f);
  EXPECT_FLOAT_EQ(planeSize, 2.0f);
  // A link at (100, 50, 20) turned 90 degrees about y, scaled 2.
  RequestLinkPlacement& l = q.linkPlacement;
  l.valid = 1;
  l.origin[0] = 100.0f;
  l.origin[1] = 50.0f;
  l.origin[2] = 20.0f;
  l.scale = 2.0f;
  l.axis0[2] = -1.0f;
  l.axis1[1] = 1.0f;
  l.axis2[0] = 1.0f;
  placeLoadedCamera(q, f, 64, 36, cam, &planeSize);
  // v = (camera - origin) / 2 = (5, -10, -210); in the link's axes (210, -10, 5).
  EXPECT_FLOAT_EQ(cam.position[0], 50.0f + 0.5f * 210.0f);
  EXPECT_FLOAT_EQ(cam.position[1], 40.0f + 0.5f * 10.0f);
  EXPECT_FLOAT_EQ(cam.position[2], 60.0f + 0.5f * 5.0f);
  // Each row of the camera's rotation in the link's axes: (-r2, r1, r0).
  for (int row = 0; row < 3; ++row) {
    const float* r = q.cameraRotation + 3 * row;
    EXPECT_FLOAT_EQ(cam.rotation[row][0], -r[2]) << row;
    EXPECT_FLOAT_EQ(cam.rotation[row][1], r[1]) << row;
    EXPECT_FLOAT_EQ(cam.rotation[row][2], r[0]) << row;
  }
  EXPECT_FLOAT_EQ(planeSize, 4.0f);
}

TEST(RenderFraming, CuttersRangesAndRangeMatch) {
  RenderRequest& q = *zeroRequest();
  q.cutterCount = 20;
  // Cutter 1 keeps every value apart: centre, half sizes, rotation.
  CutterEntry& e = q.cutters[1];
  e.kind = 1;
  e.mode = 1;
  e.softness = 0.1f;
  e.centre[0] = 0.75f;
  e.centre[1] = 0.375f;
  e.centre[2] = 0.625f;
  for (int i = 0; i < 9; ++i) e.rotation[i] = 0.1f * float(i + 1);
  e.halfSize[0] = 0.125f;
  e.halfSize[1] = 0.2f;
  e.halfSize[2] = 0.25f;
  VolumeFraming f{};
  f.edge = 200.0f;
  f.centre[0] = 10.0f;
  f.centre[1] = -20.0f;
  f.centre[2] = 30.0f;
  NMB_CuttersGpu c;
  placeLoadedCutters(q, f, c);
  EXPECT_EQ(c.count, 12);
  EXPECT_EQ(c.shape[1], 1);
  EXPECT_EQ(c.invert[1], 1);
  EXPECT_EQ(c.shape[0], 0);
  EXPECT_FLOAT_EQ(c.softness[1], 20.0f);
  EXPECT_FLOAT_EQ(c.centreX[1], 10.0f + 50.0f);
  EXPECT_FLOAT_EQ(c.centreY[1], -20.0f - 25.0f);
  EXPECT_FLOAT_EQ(c.centreZ[1], 30.0f + 25.0f);
  EXPECT_FLOAT_EQ(c.centreY[0], -20.0f - 100.0f) << "an entry left at zero sits at the box's low corner";
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) EXPECT_FLOAT_EQ(c.rotation[row][col][1], e.rotation[3 * row + col]) << row << col;
  EXPECT_FLOAT_EQ(c.halfSizeX[1], 25.0f);
  EXPECT_FLOAT_EQ(c.halfSizeY[1], 40.0f);
  EXPECT_FLOAT_EQ(c.halfSizeZ[1], 50.0f);

  const float none[6] = {0, 0, 0, 0, 0, 0};
  FieldRanges r = lookFieldRanges(none, 0.0f);
  EXPECT_FLOAT_EQ(r.densityMax, 10.0f);
  EXPECT_FLOAT_EQ(r.temperatureMax, 100.0f);
  EXPECT_FLOAT_EQ(r.flameMax, 1.0f);
  EXPECT_FLOAT_EQ(lookFieldRanges(none, 800.0f).temperatureMax, 800.0f);
  const float set[6] = {5, 1000, 6, 200, 2, 0.5f};
  r = lookFieldRanges(set, 0.0f);
  EXPECT_FLOAT_EQ(r.densityMax, 5.0f);
  EXPECT_FLOAT_EQ(r.temperatureMax, 1000.0f);
  EXPECT_FLOAT_EQ(r.flameMax, 2.0f);
  EXPECT_FLOAT_EQ(r.densityMin, 0.0f) << "a minimum above the maximum is dropped";
  EXPECT_FLOAT_EQ(r.temperatureMin, 200.0f);
  EXPECT_FLOAT_EQ(r.flameMin, 0.5f);
  EXPECT_FLOAT_EQ(r.temperaturePerPercent, 8.0f);
  EXPECT_FLOAT_EQ(r.flamePerPercent, 0.015f);
  // Each minimum below its own maximum is kept; a flame minimum above the
  // flame maximum is dropped though it is below the others.
  const float kept[6] = {5, 1000, 3, 200, 0.4f, 0.5f};
  r = lookFieldRanges(kept, 0.0f);
  EXPECT_FLOAT_EQ(r.densityMin, 3.0f);
  EXPECT_FLOAT_EQ(r.temperatureMin, 200.0f);
  EXPECT_FLOAT_EQ(r.flameMin, 0.0f);
  EXPECT_FLOAT_EQ(r.flamePerPercent, 0.004f);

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

// Each field's maximum is read from its own slot: one set with the others at
// zero, in turn, so a maximum taken from its neighbour's slot shows.
TEST(RenderFraming, EachLookRangeMaximumAlone) {
  struct Case {
    float v[6];
    float densityMax, temperatureMax, flameMax;
  };
  const Case cases[] = {{{5, 0, 0, 0, 0, 0}, 5.0f, 800.0f, 1.0f},
                        {{0, 1000, 0, 0, 0, 0}, 10.0f, 1000.0f, 1.0f},
                        {{0, 0, 0, 0, 2, 0}, 10.0f, 800.0f, 2.0f},
                        {{0, 0, 3, 0, 0, 0}, 10.0f, 800.0f, 1.0f}};
  for (const Case& c : cases) {
    const FieldRanges r = lookFieldRanges(c.v, 800.0f);
    SCOPED_TRACE(testing::Message() << c.v[0] << " " << c.v[1] << " " << c.v[4]);
    EXPECT_FLOAT_EQ(r.densityMax, c.densityMax);
    EXPECT_FLOAT_EQ(r.temperatureMax, c.temperatureMax);
    EXPECT_FLOAT_EQ(r.flameMax, c.flameMax);
  }
}

// The share of a box's projection inside the frame. A camera far back down
// +z with an image-plane distance as far: nearly parallel, u = (x - 40) / 200
// across the 200-wide frame and v = -(y + 25) / 100 down the 100-high one,
// the frame from -0.5 to 0.5 on each. The boxes clip one end of one axis at
// a time; box corners are voxel edges, half a voxel past the bounds.
TEST(RenderFraming, FramedShareClipsEachEndOfEachAxis) {
  CapturedCamera cam{};
  cam.valid = 1;
  cam.position[0] = 40.0f;
  cam.position[1] = -25.0f;
  cam.position[2] = -1.0e6f;
  cam.rotation[0][0] = cam.rotation[1][1] = cam.rotation[2][2] = 1.0f;
  cam.imagePlaneDistance = 1.0e6f;
  cam.compWidth = 200.0f;
  cam.compHeight = 100.0f;
  struct Case {
    const char* what;
    int32_t lo[3], hi[3];
    float share;
  };
  const Case cases[] = {
      // u -0.0025..0.9975, v -0.195..0.205: half the width (0.5025) inside.
      {"past the right", {40, -45, -3}, {239, -6, 5}, 0.5025f},
      // u -0.2025..0.1975, v -0.795..0.105: 0.605 of 0.9 inside.
      {"past the bottom", {0, -35, -3}, {79, 54, 5}, 0.605f / 0.9f},
      // u -0.8025..0.0975, v 0.305..0.705: 0.5975 of 0.9 by 0.195 of 0.4.
      {"past the left and top", {-120, -95, -3}, {59, -56, 5}, 0.5975f * 0.195f / (0.9f * 0.4f)},
      // Wider and taller than the frame: the frame wholly filled counts whole.
      {"around the frame", {-160, -85, -3}, {239, 34, 5}, 1.0f},
      {"wholly inside", {0, -35, -3}, {79, -16, 5}, 1.0f},
      {"beside the frame", {200, -35, -3}, {279, -16, 5}, 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(framedShareOfBox(cam, c.lo, c.hi), c.share, 1e-4f) << c.what;
  // Turned to look away: every corner behind the camera.
  cam.rotation[2][2] = -1.0f;
  EXPECT_EQ(framedShareOfBox(cam, cases[0].lo, cases[0].hi), 0.0f);
}

}  // namespace
