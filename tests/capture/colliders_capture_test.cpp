// Collider capture: slots in order with empty ones skipped, the popup's kind
// and the mesh table, half sizes from the layer's scale, the Layer kind
// (pixel form with and without a cache, shape form, masked-bounds box with
// its depth behind the layer) and the pose one time step earlier.
#include "effect_host.h"
#include "layer_pose.h"

#include <gtest/gtest.h>

#include <memory>

#include "capture_scenes.h"
#include "sim_effect/record/collider_sdf_cache.h"
#include "sim_effect/capture/colliders.h"
#include "sim_effect/capture/comp_space.h"
#include "shape_scene.h"
#include "sim_effect/record/frame_record.h"

namespace {

using capture_test::kS;
using capture_test::null;
using nlohmann::json;

// The voxel position of comp point (x, y, z).
std::array<double, 3> voxel(double x, double y, double z) {
  return {(x - 960.0) * kS + 128.0, (540.0 - y) * kS + 128.0, z * kS + 128.0};
}

struct Capture {
  int32_t count = 0;
  NMB_Collider c[3]{};
  bool clean = false;
};

// Captures the colliders of a 1920 x 1080 comp holding `layers` at frame
// `frame` (100 time units a frame), with or without a distance-grid cache.
Capture captureOf(const json& controls, const json& layers, bool withCache = true, int frame = 0,
                  bool zeroStep = false) {
  EffectHost h(effectComp(controls, 1920, 1080, layers));
  PF_InData in = h.inData(frame * 100);
  if (zeroStep) in.time_step = 0;
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  captureCompCamera(&in, *r, in.current_time);
  ColliderSdfCache cache;
  captureColliders(&in, *r, in.current_time, withCache ? &cache : nullptr);
  Capture out;
  out.count = r->colliderCount;
  for (int k = 0; k < 3; ++k) out.c[k] = r->colliders[k];
  freeColliderSdfCache(cache);
  out.clean = h.host->outstandingReferences().empty();
  return out;
}

json centredNull(int id, double scale = 100) {
  return null(id, {{"position", {960, 540, 0}}, {"anchor", {50, 50, 0}}, {"scale", {scale, scale, scale}}});
}

json meshLayer(int id, const json& options) {
  return {{"id", id}, {"name", "Mesh"}, {"type", "mesh"}, {"mesh", options},
          {"transform", {{"position", {960, 540, 0}}}}};
}

// A layer whose layer space is comp space.
json atOrigin(json layer) {
  layer["transform"] = {{"position", {0, 0, 0}}, {"anchor", {0, 0, 0}}};
  return layer;
}

}  // namespace

TEST(ColliderCapture, SlotsInOrderWithHalfSizesFromScale) {
  const Capture a = captureOf({{"Collider 1 Shape", 1}, {"Collider 1 Null", 2}, {"Collider 2 Shape", 2},
                               {"Collider 2 Null", 2}, {"Collider 3 Shape", 3}, {"Bounce", 0.3}},
                              json::array({centredNull(2)}));
  ASSERT_EQ(a.count, 1) << "None skipped, the Sphere moves up, the Box has no layer";
  EXPECT_EQ(a.c[0].kind, kColliderSphere);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(a.c[0].centre[k], 128.0f, 1e-3f);
    EXPECT_NEAR(a.c[0].half[k], 50.0 * kS, 1e-3) << "6.67 voxels at 100 %";
  }
  EXPECT_FLOAT_EQ(a.c[0].bounce, 0.3f);
  EXPECT_FLOAT_EQ(a.c[0].axisX[0], 1.0f);
  EXPECT_FLOAT_EQ(a.c[0].axisY[1], -1.0f) << "layer y runs down, voxel y up";
  EXPECT_EQ(a.c[0].distGrid, nullptr);
  EXPECT_TRUE(a.clean);

  const Capture tiny = captureOf({{"Collider 1 Shape", 3}, {"Collider 1 Null", 2}}, json::array({centredNull(2, 1)}));
  ASSERT_EQ(tiny.count, 1);
  EXPECT_EQ(tiny.c[0].kind, kColliderBox);
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(tiny.c[0].half[k], 0.5f) << "raised to half a voxel at 1 %";

  const Capture none = captureOf({{"Collider 1 Shape", 1}, {"Collider 1 Null", 2}}, json::array({centredNull(2)}));
  EXPECT_EQ(none.count, 0);
}

TEST(ColliderCapture, PoseOfATurnedUnevenlyScaledChildNull) {
  // A Box on a Null off centre, its anchor off its middle on all three axes,
  // scaled unevenly and turned about all three axes, the child of a Null
  // that moves on every axis and turns: the centre, axes and half sizes of
  // this frame and the pose one time step earlier follow the host's matrix.
  const json parentMoves = {{"keys", json::array({json::array({0, {900, 500, -100}}), json::array({1, {1140, 380, 140}})})}};
  const json parentTurns = {{"keys", json::array({json::array({0, 0}), json::array({1, 48})})}};
  const json parent = {{"id", 3}, {"name", "Rig"}, {"type", "null"},
                       {"transform", {{"position", parentMoves}, {"rotation", parentTurns}, {"rotationY", 20}}}};
  json box = null(2, {{"position", {-200, 120, 80}}, {"anchor", {30, 70, 12}}, {"scale", {150, 60, 80}},
                      {"rotation", 25}, {"rotationX", 35}, {"rotationY", -20}});
  box["parent"] = 3;
  const json controls = {{"Collider 1 Shape", 3}, {"Collider 1 Null", 2}};
  EffectHost h(effectComp(controls, 1920, 1080, json::array({box, parent})));
  PF_InData in = h.inData(500);  // frame 5; the step before at 4/24 s
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  captureCompCamera(&in, *r, in.current_time);
  captureColliders(&in, *r, in.current_time, nullptr);
  ASSERT_EQ(r->colliderCount, 1);
  const NMB_Collider& c = r->colliders[0];
  EXPECT_EQ(c.kind, kColliderBox);
  const layer_pose::Pose now = layer_pose::poseOf(*h.host, 2, 5.0 / 24.0, 1920, 1080);
  const layer_pose::Pose before = layer_pose::poseOf(*h.host, 2, 4.0 / 24.0, 1920, 1080);
  layer_pose::expectNear(c.centre, now.voxel({30, 70, 12}), 1e-3, "centre at the anchor");
  layer_pose::expectNear(c.axisX, now.axis(0), 1e-5, "x axis");
  layer_pose::expectNear(c.axisY, now.axis(1), 1e-5, "y axis");
  layer_pose::expectNear(c.axisZ, now.axis(2), 1e-5, "z axis");
  const layer_pose::Vec half = {now.rowLength(0) * 50 * kS, now.rowLength(1) * 50 * kS, now.rowLength(2) * 50 * kS};
  layer_pose::expectNear(c.half, half, 1e-3, "half sizes");
  layer_pose::expectNear(c.prevCentre, before.voxel({30, 70, 12}), 1e-3, "previous centre");
  layer_pose::expectNear(c.prevAxisX, before.axis(0), 1e-5, "previous x axis");
  layer_pose::expectNear(c.prevAxisY, before.axis(1), 1e-5, "previous y axis");
  layer_pose::expectNear(c.prevAxisZ, before.axis(2), 1e-5, "previous z axis");
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(ColliderCapture, MeshLayersDecideTheKind) {
  struct Case {
    const char* name;
    int popup;
    json mesh;
    int32_t kind;
    float half[3];
    float ratio;
  };
  const float h100 = float(100 * kS), h50 = float(50 * kS);
  const Case cases[] = {
      {"a box under Box", 3, {{"kind", "cube"}, {"width", 200}, {"height", 120}, {"depth", 60}}, kColliderBox,
       {h100, float(60 * kS), float(30 * kS)}, 0.0f},
      {"a sphere under Box", 3, {{"kind", "sphere"}, {"radius", 100}}, kColliderSphere, {h100, h100, h100}, 0.0f},
      {"Plane ignores the mesh", 5, {{"kind", "cube"}, {"width", 200}, {"height", 200}, {"depth", 200}},
       kColliderPlane, {h50, h50, h50}, 0.0f},
      {"a torus", 2, {{"kind", "torus"}, {"ring_radius", 100}, {"pipe_radius", 20}}, kColliderTorus,
       {-1, -1, -1}, 20.0f / 120.0f},
      {"a cone closed at the top", 2, {{"kind", "cone"}, {"top_radius", 0}, {"bottom_radius", 100}}, kColliderCone,
       {-1, -1, -1}, 0.0f},
      {"a cone wider at the top", 2, {{"kind", "cone"}, {"top_radius", 100}, {"bottom_radius", 50}}, kColliderCone,
       {-1, -1, -1}, -0.5f},
      {"a flat plane mesh keeps some thickness", 6, {{"kind", "plane"}, {"width", 200}, {"length", 100}},
       kColliderBox, {h100, 1.5f, h50}, 0.0f},
  };
  for (const Case& c : cases) {
    const Capture got =
        captureOf({{"Collider 1 Shape", c.popup}, {"Collider 1 Null", 2}}, json::array({meshLayer(2, c.mesh)}));
    ASSERT_EQ(got.count, 1) << c.name;
    EXPECT_EQ(got.c[0].kind, c.kind) << c.name;
    EXPECT_NEAR(got.c[0].shapeRatio, c.ratio, 1e-4f) << c.name;
    for (int k = 0; k < 3; ++k)
      if (c.half[k] >= 0) EXPECT_NEAR(got.c[0].half[k], c.half[k], 1e-3f) << c.name << " axis " << k;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.c[0].centre[k], 128.0f, 1e-3f) << c.name;
    EXPECT_TRUE(got.clean) << c.name;
  }
}

TEST(ColliderCapture, LayerKindFromTextShapeAndFootage) {
  const json controls = {{"Collider 1 Shape", 6}, {"Collider 1 Null", 2}};
  // A text layer: the masked-bounds box, "Layer Thickness" 4 -> half z 2,
  // the centre 2 voxels behind the layer's plane.
  const json text = atOrigin({{"id", 2}, {"type", "text"}, {"text", {{"box", {100, 100, 200, 50}}}}});
  for (bool cache : {true, false}) {
    const Capture t = captureOf(controls, json::array({text}), cache);
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(t.c[0].kind, kColliderBox);
    const auto centre = voxel(200, 125, 0);
    EXPECT_NEAR(t.c[0].centre[0], centre[0], 1e-3);
    EXPECT_NEAR(t.c[0].centre[1], centre[1], 1e-3);
    EXPECT_NEAR(t.c[0].centre[2], centre[2] + 2.0, 1e-3);
    EXPECT_NEAR(t.c[0].half[0], 100 * kS, 1e-3);
    EXPECT_NEAR(t.c[0].half[1], 25 * kS, 1e-3);
    EXPECT_FLOAT_EQ(t.c[0].half[2], 2.0f);
    EXPECT_NEAR(t.c[0].prevCentre[2], t.c[0].centre[2], 1e-4) << "the previous pose is pushed back too";
    EXPECT_TRUE(t.clean);
  }
  const Capture thin = captureOf({{"Collider 1 Shape", 6}, {"Collider 1 Null", 2}, {"Layer Thickness", 1}},
                                 json::array({text}));
  ASSERT_EQ(thin.count, 1);
  EXPECT_FLOAT_EQ(thin.c[0].half[2], 1.5f) << "half z at least 1.5";

  // A shape layer: kind 3 over its grid rectangle, with a grid only with a cache.
  const json square = shapes::path(json::array({{100, 100}, {400, 100}, {400, 200}, {100, 200}}));
  const json shape = atOrigin(shapes::shapeLayer(2, json::array({square, shapes::fill()})));
  const Capture gridded = captureOf(controls, json::array({shape}));
  ASSERT_EQ(gridded.count, 1);
  EXPECT_EQ(gridded.c[0].kind, kColliderLayer);
  EXPECT_NE(gridded.c[0].distGrid, nullptr);
  EXPECT_EQ(gridded.c[0].gridWidth, 302);
  EXPECT_EQ(gridded.c[0].gridHeight, 102);
  EXPECT_NEAR(gridded.c[0].half[0], 151 * kS, 1e-3) << "the margin cells are part of the box";
  const Capture overlay = captureOf(controls, json::array({shape}), false);
  ASSERT_EQ(overlay.count, 1);
  EXPECT_EQ(overlay.c[0].kind, kColliderLayer);
  EXPECT_EQ(overlay.c[0].distGrid, nullptr);
  EXPECT_NEAR(overlay.c[0].half[0], 151 * kS, 1e-3);

  // A path modifier falls back to the masked-bounds box.
  const json trimmed = atOrigin(
      shapes::shapeLayer(2, json::array({square, shapes::fill(), shapes::modifier("ADBE Vector Filter - Trim")})));
  const Capture box = captureOf(controls, json::array({trimmed}));
  ASSERT_EQ(box.count, 1);
  EXPECT_EQ(box.c[0].kind, kColliderBox);
  EXPECT_NEAR(box.c[0].half[0], 150 * kS, 1e-3);

  // Solids: shaped by their alpha; a transparent one yields nothing with a
  // cache and a grid-less Layer box without.
  const json solid = {{"id", 2}, {"type", "solid"}, {"width", 200}, {"height", 100}, {"color", {1, 1, 1, 1}},
                      {"transform", {{"position", {960, 540, 0}}}}};
  json clear = solid;
  clear["color"] = {1, 1, 1, 0};
  const Capture opaque = captureOf(controls, json::array({solid}));
  ASSERT_EQ(opaque.count, 1);
  EXPECT_EQ(opaque.c[0].kind, kColliderLayer);
  EXPECT_NE(opaque.c[0].distGrid, nullptr);
  EXPECT_EQ(opaque.c[0].gridWidth, 200);
  EXPECT_EQ(opaque.c[0].gridHeight, 100);
  EXPECT_NEAR(opaque.c[0].centre[2], 130.0f, 1e-3f);
  EXPECT_EQ(captureOf(controls, json::array({clear})).count, 0);
  const Capture clearOverlay = captureOf(controls, json::array({clear}), false);
  ASSERT_EQ(clearOverlay.count, 1);
  EXPECT_EQ(clearOverlay.c[0].kind, kColliderLayer);
  EXPECT_EQ(clearOverlay.c[0].distGrid, nullptr);
  EXPECT_NEAR(clearOverlay.c[0].half[0], 100 * kS, 1e-3);
}

TEST(ColliderCapture, PreviousPoseOneTimeStepEarlier) {
  // 24 frames a second: frame 5 at 5/24 s, the step before at 4/24 s.
  const json moving = null(2, {{"position", {{"keys", json::array({json::array({0, {0, 540, 0}}),
                                                                      json::array({1, {2400, 540, 0}})})}}},
                               {"anchor", {50, 50, 0}}});
  const json controls = {{"Collider 1 Shape", 2}, {"Collider 1 Null", 2}};
  const Capture now = captureOf(controls, json::array({moving}), true, 5);
  const Capture before = captureOf(controls, json::array({moving}), true, 4);
  ASSERT_EQ(now.count, 1);
  ASSERT_EQ(before.count, 1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(now.c[0].prevCentre[k], before.c[0].centre[k], 1e-3f) << k;
  EXPECT_GT(now.c[0].centre[0], now.c[0].prevCentre[0] + 10.0f);
  EXPECT_FLOAT_EQ(now.c[0].prevAxisX[0], 1.0f);
  EXPECT_FLOAT_EQ(now.c[0].prevAxisZ[2], 1.0f);

  const Capture still = captureOf(controls, json::array({centredNull(2)}));
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(still.c[0].prevCentre[k], still.c[0].centre[k]);

  const Capture noStep = captureOf(controls, json::array({moving}), true, 5, true);
  ASSERT_EQ(noStep.count, 1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(noStep.c[0].prevCentre[k], 0.0f);
    EXPECT_EQ(noStep.c[0].prevAxisX[k], 0.0f);
    EXPECT_EQ(noStep.c[0].prevAxisZ[k], 0.0f);
  }
}
