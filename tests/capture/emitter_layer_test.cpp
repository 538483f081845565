// The emitter layer of "Layer / Pin": the pinned frame with its eight motion
// samples, the outline and change hashes, and the layer image rendered into
// float planes with its placement, its downsampling and the single-entry
// cache of still images; the sample times of the in-data's time steps.
#include "effect_host.h"
#include "layer_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture_scenes.h"
#include "effect_kit/display/colour_convert.h"
#include "effect_kit/display/colour_settings.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "sim_effect/capture/layer_pixels.h"
#include "sim_effect/record/frame_record.h"

namespace {

using capture_test::null;

// A solid layer of the given size at the comp position, colour rgba.
nlohmann::json solid(int id, int width, int height, const nlohmann::json& position,
                     const nlohmann::json& colour = {1, 1, 1, 1}) {
  return {{"id", id},       {"name", "Solid " + std::to_string(id)},
          {"type", "solid"}, {"width", width},
          {"height", height}, {"color", colour},
          {"transform", {{"position", position}}}};
}

// A record at Voxel Scale 1 (R = 256) with the comp camera captured.
std::unique_ptr<FrameRecord> recordFor(EffectHost& h, int32_t shape, PF_InData& in) {
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  r->emitShape = shape;
  r->emitterThickness = 6.0f;
  captureCompCamera(&in, *r, in.current_time);
  return r;
}

struct Planes {
  std::vector<float> alpha, red, green, blue;
};

bool render(PF_InData& in, FrameRecord& r, Planes& p, bool colour) {
  return renderLayerPixels(&in, r, p.alpha, p.red, p.green, p.blue, colour, in.current_time, nullptr);
}

TEST(EmitterSampleTimes, SeventhsOfTheFrameEndingAtTheEffectTime) {
  struct Case {
    A_long step, scale, t;
    int32_t i;
    A_long time;
    A_u_long timeScale;
  };
  const Case cases[] = {
      {1, 24, 10, 0, 63, 168},   // 7t - 7: the previous frame
      {1, 24, 10, 3, 66, 168},   // (7t - 7 + i) / 7S
      {1, 24, 10, 7, 70, 168},   // this frame
      {6, 144, 60, 2, 7 * 60 - 42 + 12, 1008},
      {1001, 30000, 5005, 0, 4004, 30000},
      {1001, 30000, 5005, 1, 4004 + 143, 30000},  // int(1001 / 7) = 143
      {1001, 30000, 5005, 6, 4004 + 858, 30000},
      {1001, 30000, 5005, 7, 5005, 30000},
      {100, 2400, 300, 4, 200 + 57, 2400},  // int(400 / 7) = 57
  };
  for (const Case& c : cases) {
    PF_InData in{};
    in.time_step = c.step;
    in.time_scale = A_u_long(c.scale);
    A_long time = 0;
    A_u_long scale = 0;
    emitterSampleTime(&in, c.t, c.i, &time, &scale);
    EXPECT_EQ(time, c.time) << "step " << c.step << " sample " << c.i;
    EXPECT_EQ(scale, c.timeScale) << "step " << c.step << " sample " << c.i;
  }
}

TEST(EmitterLayerFrame, PinnedToANullWithItsMotionSamples) {
  // A 64 x 36 comp: s = 4 voxels a comp pixel. The Null moves 24 comp pixels a
  // second (1 a frame) to the right; its anchor is its centre.
  const nlohmann::json moving = {{"keys", {{0, {10, 18, 0}}, {2, {58, 18, 0}}}}};
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, nlohmann::json::array({null(2, {{"position", moving}})})));
  PF_InData in = h.inData(1200);  // frame 12, half a second in
  auto r = recordFor(h, 1, in);
  ASSERT_TRUE(captureEmitterLayer(&in, *r, in.current_time, nullptr));
  const CapturedEmitterLayer& e = r->emitterLayer;
  EXPECT_EQ(e.hasFrame, 1);
  EXPECT_EQ(e.sampleCount, 8);
  // Comp x 22 is voxel (22 - 32) x 4 + 128 = 88.
  EXPECT_NEAR(e.origin[0], 88.0f, 1e-3f);
  EXPECT_NEAR(e.origin[1], 128.0f, 1e-3f);
  EXPECT_NEAR(e.axisX[0], 1.0f, 1e-6f);
  EXPECT_NEAR(e.axisY[1], -1.0f, 1e-6f);
  EXPECT_NEAR(e.scale[0], 1.0f, 1e-6f);
  // From the previous frame's pose (comp x 21) to this one at t - 100 + int(100 i / 7).
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(e.samplePosition[i][0], 84.0f + 4.0f * float(100 * i / 7) / 100.0f, 1e-3f) << i;
  EXPECT_NEAR(e.sampleScale[3][1], 1.0f, 1e-6f);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(EmitterLayerFrame, NoFrameWithoutALayerACameraOrForALayerEmitter) {
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, nlohmann::json::array({null(2, {{"position", {8, 8, 0}}})})));
  PF_InData in = h.inData();
  auto r = recordFor(h, 4, in);
  r->emitterLayer.sampleCount = 5;
  r->emitterPath.pointCount = 3;
  EXPECT_FALSE(captureEmitterLayer(&in, *r, in.current_time, nullptr));
  EXPECT_EQ(r->emitterLayer.sampleCount, 5);  // a layer emitter's samples are the layer image's
  EXPECT_EQ(r->emitterPath.pointCount, 0);

  r->emitShape = 2;
  r->camera.valid = 0;
  EXPECT_FALSE(captureEmitterLayer(&in, *r, in.current_time, nullptr));
  EXPECT_EQ(r->emitterLayer.hasFrame, 0);
  EXPECT_EQ(r->emitterLayer.sampleCount, 0);

  EffectHost unpinned(effectComp(nullptr, 64, 36));
  PF_InData in2 = unpinned.inData();
  auto r2 = recordFor(unpinned, 1, in2);
  EXPECT_FALSE(captureEmitterLayer(&in2, *r2, in2.current_time, nullptr));
  EXPECT_EQ(emitterOutlineHash(&in2, in2.current_time, nullptr), 0u);
  EXPECT_EQ(emitterLayerChangeHash(&in2, in2.current_time), 0x9e3779b9u);
}

TEST(EmitterLayerFrame, ALayerWithoutSourceStandsIn100By100) {
  // A light has no source item: its anchor (0, 0) is the origin; the axes
  // come from the 100 x 100 stand-in.
  const nlohmann::json layers =
      nlohmann::json::array({capture_test::light(2, "point", nullptr, {{"position", {40, 10, 0}}})});
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, layers));
  PF_InData in = h.inData();
  auto r = recordFor(h, 1, in);
  ASSERT_TRUE(captureEmitterLayer(&in, *r, in.current_time, nullptr));
  EXPECT_NEAR(r->emitterLayer.origin[0], (40.0f - 32.0f) * 4.0f + 128.0f, 1e-3f);
  EXPECT_NEAR(r->emitterLayer.origin[1], (18.0f - 10.0f) * 4.0f + 128.0f, 1e-3f);
  EXPECT_NEAR(r->emitterLayer.axisX[0], 1.0f, 1e-6f);
}

TEST(EmitterLayerFrame, PinnedToATurnedChildOfAMovingTurningNull) {
  // The Null's anchor is off its middle, its scale uneven, it is turned
  // about all three axes, and its parent moves on every axis and turns: the
  // frame and each of the eight samples follow the host's matrix at their
  // times (t - 100 + int(100 i / 7) of 2400 a second).
  const nlohmann::json moves = {{"keys", {{0, {10, 30, -20}}, {1, {58, 6, 40}}}}};
  const nlohmann::json turns = {{"keys", {{0, 0}, {1, 48}}}};
  const nlohmann::json rig = {{"id", 3}, {"name", "Rig"}, {"type", "null"},
                              {"transform", {{"position", moves}, {"rotation", turns}, {"rotationY", 20}}}};
  nlohmann::json pinned = null(2, {{"position", {-6, 4, 9}}, {"anchor", {30, 70, 12}}, {"scale", {150, 60, 80}},
                                   {"rotation", 25}, {"rotationX", 35}, {"rotationY", -20}});
  pinned["parent"] = 3;
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, nlohmann::json::array({pinned, rig})));
  PF_InData in = h.inData(1200);  // frame 12, half a second in
  auto r = recordFor(h, 2, in);
  ASSERT_TRUE(captureEmitterLayer(&in, *r, in.current_time, nullptr));
  const CapturedEmitterLayer& e = r->emitterLayer;
  ASSERT_EQ(e.sampleCount, 8);
  const layer_pose::Pose now = layer_pose::poseOf(*h.host, 2, 0.5, 64, 36);
  layer_pose::expectNear(e.origin, now.voxel({30, 70, 0}), 1e-3, "origin");
  layer_pose::expectNear(e.axisX, now.axis(0), 1e-5, "x axis");
  layer_pose::expectNear(e.axisY, now.axis(1), 1e-5, "y axis");
  const layer_pose::Vec z = layer_pose::cross(now.axis(0), now.axis(1));
  const double zl = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
  layer_pose::expectNear(e.axisZ, layer_pose::scaled(z, 1.0 / zl), 1e-5, "z axis");
  layer_pose::expectNear(e.scale, {now.rowLength(0), now.rowLength(1), now.rowLength(2)}, 1e-5, "scale");
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const layer_pose::Pose p = layer_pose::poseOf(*h.host, 2, (1100 + 100 * i / 7) / 2400.0, 64, 36);
    layer_pose::expectNear(e.samplePosition[i], p.voxel({30, 70, 0}), 1e-3, "sample origin");
    layer_pose::expectNear(e.sampleAxisA[i], p.axis(0), 1e-5, "sample x axis");
    layer_pose::expectNear(e.sampleAxisB[i], p.axis(1), 1e-5, "sample y axis");
    layer_pose::expectNear(e.sampleScale[i], {p.rowLength(0), p.rowLength(1), p.rowLength(2)}, 1e-5, "sample scale");
  }
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(EmitterOutlineHash, MaskOutlineAndShapePath) {
  auto hashOf = [](const nlohmann::json& layer) {
    EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, nlohmann::json::array({layer})));
    PF_InData in = h.inData();
    const uint32_t v = emitterOutlineHash(&in, in.current_time, nullptr);
    EXPECT_TRUE(h.host->outstandingReferences().empty());
    return v;
  };
  auto masked = [](double tangent) {
    nlohmann::json l = solid(2, 40, 20, {32, 18, 0});
    l["masks"] = {{{"vertices", {{0, 0, 0, 0, tangent, 0}, {40, 0}, {40, 20}, {0, 20}}}}};
    return l;
  };
  const uint32_t a = hashOf(masked(0.0));
  const uint32_t b = hashOf(masked(5.0));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);  // moving a tangent changes it

  // Closed: tag 2, four segments, then the vertices 0..4 (4 is vertex 0 again).
  uint32_t expected = 0x811c9dc5u;
  auto word = [&expected](float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    expected = (expected ^ bits) * 16777619u;
  };
  word(2.0f);
  word(4.0f);
  const float vertices[5][2] = {{0, 0}, {40, 0}, {40, 20}, {0, 20}, {0, 0}};
  for (const auto& v : vertices) {
    word(v[0]);
    word(v[1]);
    for (int k = 0; k < 4; ++k) word(0.0f);
  }
  EXPECT_EQ(a, expected);

  // A shape layer with a mask hashes its shape path and never looks at the mask.
  auto shapeLayer = [](bool withMask) {
    nlohmann::json path = {{"vertices", {{0, 0}, {10, 0}, {10, 10}}}, {"closed", true}};
    nlohmann::json l = {{"id", 2}, {"type", "shape"}, {"shape", {{"paths", nlohmann::json::array({path})}}}};
    if (withMask) l["masks"] = nlohmann::json::array({{{"vertices", {{0, 0}, {40, 0}, {40, 20}}}}});
    return l;
  };
  const uint32_t s = hashOf(shapeLayer(true));
  EXPECT_NE(s, 0u);
  EXPECT_NE(s, 0x811c9dc5u);
  EXPECT_EQ(s, hashOf(shapeLayer(false)));
  nlohmann::json open = shapeLayer(false);
  open["shape"]["paths"][0]["closed"] = false;
  EXPECT_NE(hashOf(open), s) << "an open path hashes its own tag";

  // The change hash mixes the pin's transform hash t and its outline hash o:
  // t xor (o + golden + (t << 6) + (t >> 2)).
  EffectHost pinned(effectComp({{"Layer / Pin", 2}}, 64, 36, nlohmann::json::array({masked(2.5)})));
  PF_InData pin = pinned.inData();
  const uint32_t t = layerTransformHash(&pin, kLayerPinControl, pin.current_time, nullptr);
  const uint32_t o = emitterOutlineHash(&pin, pin.current_time, nullptr);
  ASSERT_NE(t, 0u);
  ASSERT_NE(o, 0u);
  EXPECT_EQ(emitterLayerChangeHash(&pin, pin.current_time), t ^ (o + 0x9e3779b9u + (t << 6) + (t >> 2)));
  EXPECT_EQ(hashOf(solid(2, 40, 20, {32, 18, 0})), 0u);  // neither path nor mask
}

class LayerPixels : public testing::Test {
 protected:
  void SetUp() override { invalidateEmitterImageCache(); }
};

TEST_F(LayerPixels, PlacementAndDownsamplingOfALargeSolid) {
  // R = 256 over a 5120-pixel-wide comp: s = 0.05; a 4000 x 2000 solid spans
  // 200 x 100 voxels, so dx = dy = int(4000 / 300) = 13.
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 5120, 2880,
                          nlohmann::json::array({solid(2, 4000, 2000, {2560, 1440, 0}, {1, 0.5, 0.25, 1})})));
  PF_InData in = h.inData();
  auto r = recordFor(h, 4, in);
  Planes p;
  ASSERT_TRUE(render(in, *r, p, true));
  ASSERT_EQ(h.host->itemRenders.size(), 1u);
  EXPECT_EQ(h.host->itemRenders[0].dx, 13);
  EXPECT_EQ(h.host->itemRenders[0].dy, 13);
  const EmitterImagePlacement& im = r->imagePlacement;
  EXPECT_EQ(im.hasImage, 1);
  EXPECT_EQ(im.imageWidth, 4000 / 13);
  EXPECT_EQ(im.imageHeight, 2000 / 13);
  ASSERT_EQ(p.alpha.size(), size_t(im.imageWidth) * im.imageHeight);
  ASSERT_EQ(p.red.size(), p.alpha.size());
  EXPECT_NEAR(p.alpha[5], 1.0f, 1e-4f);
  EXPECT_NEAR(p.green[5], 0.5f, 1e-3f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(im.imageCentre[c], 128.0f, 1e-3f);
  EXPECT_NEAR(im.imageHalfAxisX[0], 100.0f, 1e-3f);
  EXPECT_NEAR(im.imageHalfAxisY[1], -50.0f, 1e-3f);
  EXPECT_NEAR(std::fabs(im.imageNormal[2]), 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(im.imageHalfThickness, 3.0f);
  EXPECT_EQ(r->emitterLayer.sampleCount, 8);
  EXPECT_NEAR(r->emitterLayer.sampleAxisA[7][0], 100.0f, 1e-3f);
  EXPECT_EQ(r->emitterLayer.sampleScale[7][0], 0.0f);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST_F(LayerPixels, PlacementOfATurnedMovingLayerOffCentre) {
  // A 400 x 160 solid off the comp's centre, scaled unevenly and turned about
  // all three axes, moving on every axis: the image's centre and half axes
  // and its normal follow the host's matrix at the frame's time, sample i at
  // t - 100 + int(100 i / 7), and the edges get their own downsampling.
  const nlohmann::json moves = {{"keys", nlohmann::json::array({nlohmann::json::array({0, {10, 30, -20}}), nlohmann::json::array({1, {58, 6, 40}})})}};
  const nlohmann::json layer = {{"id", 2}, {"type", "solid"}, {"width", 400}, {"height", 160}, {"color", {1, 1, 1, 1}},
                      {"transform", {{"position", moves}, {"anchor", {130, 40, 0}}, {"scale", {2, 3, 70}},
                                     {"rotation", 25}, {"rotationX", 35}, {"rotationY", -20}}}};
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, nlohmann::json::array({layer})));
  PF_InData in = h.inData(1200);  // frame 12
  auto r = recordFor(h, 4, in);
  Planes p;
  ASSERT_TRUE(render(in, *r, p, false));
  const EmitterImagePlacement& im = r->imagePlacement;
  ASSERT_EQ(im.hasImage, 1);
  auto expectPlacement = [](const layer_pose::Pose& pose, const float* centre, const float* halfX,
                            const float* halfY, const char* what) {
    SCOPED_TRACE(what);
    layer_pose::expectNear(centre, pose.voxel({200, 80, 0}), 1e-3, "centre");
    const layer_pose::Vec hx = {(pose.voxel({400, 0, 0})[0] - pose.voxel({0, 0, 0})[0]) * 0.5,
                                (pose.voxel({400, 0, 0})[1] - pose.voxel({0, 0, 0})[1]) * 0.5,
                                (pose.voxel({400, 0, 0})[2] - pose.voxel({0, 0, 0})[2]) * 0.5};
    const layer_pose::Vec hy = {(pose.voxel({0, 160, 0})[0] - pose.voxel({0, 0, 0})[0]) * 0.5,
                                (pose.voxel({0, 160, 0})[1] - pose.voxel({0, 0, 0})[1]) * 0.5,
                                (pose.voxel({0, 160, 0})[2] - pose.voxel({0, 0, 0})[2]) * 0.5};
    layer_pose::expectNear(halfX, hx, 1e-3, "half x axis");
    layer_pose::expectNear(halfY, hy, 1e-3, "half y axis");
  };
  const layer_pose::Pose now = layer_pose::poseOf(*h.host, 2, 0.5, 64, 36);
  expectPlacement(now, im.imageCentre, im.imageHalfAxisX, im.imageHalfAxisY, "the frame");
  const layer_pose::Vec n = layer_pose::cross(
      {im.imageHalfAxisX[0], im.imageHalfAxisX[1], im.imageHalfAxisX[2]},
      {im.imageHalfAxisY[0], im.imageHalfAxisY[1], im.imageHalfAxisY[2]});
  const double nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  layer_pose::expectNear(im.imageNormal, layer_pose::scaled(n, 1.0 / nl), 1e-5, "normal");
  ASSERT_EQ(r->emitterLayer.sampleCount, 8);
  for (int i = 0; i < 8; ++i) {
    const double seconds = (1100 + 100 * i / 7) / 2400.0;
    const std::string what = "sample " + std::to_string(i);
    expectPlacement(layer_pose::poseOf(*h.host, 2, seconds, 64, 36), r->emitterLayer.samplePosition[i],
                    r->emitterLayer.sampleAxisA[i], r->emitterLayer.sampleAxisB[i], what.c_str());
  }
  // Each edge: its pixels over 1.5 times its voxels (at least 4), whole.
  ASSERT_EQ(h.host->itemRenders.size(), 1u);
  const double edgeX = 2.0 * std::sqrt(im.imageHalfAxisX[0] * im.imageHalfAxisX[0] +
                                       im.imageHalfAxisX[1] * im.imageHalfAxisX[1] +
                                       im.imageHalfAxisX[2] * im.imageHalfAxisX[2]);
  const double edgeY = 2.0 * std::sqrt(im.imageHalfAxisY[0] * im.imageHalfAxisY[0] +
                                       im.imageHalfAxisY[1] * im.imageHalfAxisY[1] +
                                       im.imageHalfAxisY[2] * im.imageHalfAxisY[2]);
  EXPECT_EQ(h.host->itemRenders[0].dx, std::max(1, int(400 / (1.5 * std::max(edgeX, 4.0)))));
  EXPECT_EQ(h.host->itemRenders[0].dy, std::max(1, int(160 / (1.5 * std::max(edgeY, 4.0)))));
  EXPECT_NE(h.host->itemRenders[0].dx, h.host->itemRenders[0].dy);
}

TEST_F(LayerPixels, ColourIsDecodedThenCarriedIntoTheRenderPrimaries) {
  // An opaque (1, 0.5, 0.25) solid in an sRGB working space whose primaries
  // differ from the render's: each plane is its row of the matrix applied to
  // the decoded colour (every entry of the matrix different).
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36,
                          nlohmann::json::array({solid(2, 40, 20, {32, 18, 0}, {1, 0.5, 0.25, 1})})));
  PF_InData in = h.inData();
  auto r = recordFor(h, 4, in);
  ColourSettings& cs = r->colourSettings;
  initColourSettings(cs);
  cs.on = 1;
  cs.transferMode = kTransferSrgb;
  cs.samePrimaries = 0;
  const float m[9] = {0.8f, 0.15f, 0.05f, 0.1f, 0.7f, 0.2f, 0.03f, 0.12f, 0.85f};
  std::memcpy(cs.toRender, m, sizeof m);
  cs.hash = hashColourSettings(cs);
  Planes p;
  ASSERT_TRUE(render(in, *r, p, true));
  const float linear[3] = {srgbToLinear(1.0f), srgbToLinear(0.5f), srgbToLinear(0.25f)};
  const std::vector<float>* planes[3] = {&p.red, &p.green, &p.blue};
  for (int row = 0; row < 3; ++row) {
    const float want = m[3 * row] * linear[0] + m[3 * row + 1] * linear[1] + m[3 * row + 2] * linear[2];
    ASSERT_FALSE(planes[row]->empty());
    EXPECT_NEAR((*planes[row])[5], want, 1e-3f) << "row " << row;
  }
}

TEST_F(LayerPixels, RefusedCases) {
  const nlohmann::json layers = nlohmann::json::array({solid(2, 40, 20, {32, 18, 0})});
  {
    SCOPED_TRACE("a sphere emitter clears only hasImage");
    EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, layers));
    PF_InData in = h.inData();
    auto r = recordFor(h, 1, in);
    r->imagePlacement.hasImage = 1;
    r->emitterLayer.sampleCount = 8;
    Planes p;
    EXPECT_FALSE(render(in, *r, p, false));
    EXPECT_EQ(r->imagePlacement.hasImage, 0);
    EXPECT_EQ(r->emitterLayer.sampleCount, 8);
  }
  struct Case {
    const char* name;
    nlohmann::json pin;
    nlohmann::json layer;
    bool validCamera;
  };
  const Case cases[] = {
      {"no layer", nullptr, solid(2, 40, 20, {32, 18, 0}), true},
      {"the own layer", 1, solid(2, 40, 20, {32, 18, 0}), true},
      {"an invalid camera", 2, solid(2, 40, 20, {32, 18, 0}), false},
      {"a transparent render", 2, solid(2, 40, 20, {32, 18, 0}, {1, 1, 1, 0}), true},
      {"scaled to 0 % in x", 2,
       {{"id", 2}, {"type", "solid"}, {"width", 40}, {"height", 20}, {"transform", {{"scale", {0, 100, 100}}}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json controls = nlohmann::json::object();
    if (!c.pin.is_null()) controls["Layer / Pin"] = c.pin;
    EffectHost h(effectComp(controls, 64, 36, nlohmann::json::array({c.layer})));
    PF_InData in = h.inData();
    auto r = recordFor(h, 4, in);
    r->camera.valid = c.validCamera ? r->camera.valid : 0;
    r->emitterLayer.sampleCount = 8;
    Planes p;
    EXPECT_FALSE(render(in, *r, p, false));
    EXPECT_EQ(r->imagePlacement.hasImage, 0);
    EXPECT_EQ(r->emitterLayer.sampleCount, 0);
    EXPECT_TRUE(h.host->outstandingReferences().empty());
  }
}

TEST_F(LayerPixels, StillImagesAreServedFromTheSingleCacheEntry) {
  const nlohmann::json layers =
      nlohmann::json::array({solid(2, 40, 20, {32, 18, 0}), solid(3, 30, 30, {20, 18, 0}),
                             solid(4, 40, 20, {32, 18, 0}, {1, 1, 1, 0})});
  EffectHost h(effectComp({{"Layer / Pin", 2}}, 64, 36, layers));
  PF_InData in = h.inData();
  auto r = recordFor(h, 4, in);
  Planes p;
  auto& renders = h.host->itemRenders;
  ASSERT_TRUE(render(in, *r, p, false));
  ASSERT_TRUE(render(in, *r, p, false));
  EXPECT_EQ(renders.size(), 1u);  // the second came from the cache
  p.alpha.assign(3, -1.0f);
  ASSERT_TRUE(render(in, *r, p, true));  // cached without colour: rendered again
  EXPECT_EQ(renders.size(), 2u);
  EXPECT_EQ(p.alpha.size(), size_t(r->imagePlacement.imageWidth) * r->imagePlacement.imageHeight);
  ASSERT_TRUE(render(in, *r, p, true));
  EXPECT_EQ(renders.size(), 2u);
  EXPECT_EQ(p.red.size(), p.alpha.size());

  // Two stills in turn replace each other's entry: both render every time.
  PF_InData other = h.inData();
  for (int round = 0; round < 2; ++round) {
    h.inst().params[43].value.constant = 3;
    ASSERT_TRUE(render(other, *r, p, true));
    h.inst().params[43].value.constant = 2;
    ASSERT_TRUE(render(other, *r, p, true));
  }
  EXPECT_EQ(renders.size(), 6u);

  // A transparent still is not kept: asked again, it renders again.
  const size_t before = renders.size();
  h.inst().params[43].value.constant = 4;
  EXPECT_FALSE(render(other, *r, p, false));
  EXPECT_FALSE(render(other, *r, p, false));
  EXPECT_EQ(renders.size(), before + 2);
}

}  // namespace
