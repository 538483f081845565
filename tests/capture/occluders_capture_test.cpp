// Occluder capture: the rectangle, edges, normal, extrusion and shape code of
// solids, meshes and extruded shape layers, and their mattes: alpha or
// coverage, the blur of a magnified matte, and no upload of an unchanged one.
#include "effect_host.h"
#include "layer_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <nmb/testing.h>

#include "capture_scenes.h"
#include "nmb_cuda.h"
#include "pre_render_stub.h"
#include "shape_scene.h"
#include "sim_effect/capture/box_blur.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/occluders.h"
#include "sim_effect/record/occlusion_matte_cache.h"
#include "sim_effect/record/frame_record.h"

namespace {

using nlohmann::json;

constexpr int32_t kOcclusionLayer = 507;

using capture_test::kS;
using capture_test::length3;

using capture_test::PreRenderStub;

// "Occlusion Layer" set to layer 2 of a 1920 x 1080 comp holding `layers`.
struct OccluderScene {
  explicit OccluderScene(const json& layers, bool on = true)
      : host(effectComp({{"Occlusion Layer", 2}}, 1920, 1080, layers)), in(host.inData()), r(new FrameRecord{}) {
    r->voxelScale = 1;
    r->occludeFromLayer = on ? 1 : 0;
    r->occlusionOpacity = 0.75f;
    r->castShadows = 1;
    r->shadowOpacity = 0.5f;
    r->shadowSoftness = 0.25f;
    captureCompCamera(&in, *r, in.current_time);
  }
  ~OccluderScene() { freeOcclusionMatteCache(cache); }
  void capture() { captureOccluderLayer(&in, *r, kOcclusionLayer, extrusion, shape, geometry, 1); }
  void matte() {
    captureOcclusionMatte(&in, &stub.extra, *r, kOcclusionLayer, geometry, hash, cache.slots[0], extrusion);
  }
  bool clean() { return host.host->outstandingReferences().empty(); }

  EffectHost host;
  PF_InData in;
  std::unique_ptr<FrameRecord> r;
  OccluderGeometry geometry{};
  float extrusion[3] = {9, 9, 9}, shape[2] = {9, 9};
  uint32_t hash = 7;
  OcclusionMatteCache cache;
  PreRenderStub stub;
};

json solid(int width, int height) {
  return {{"id", 2}, {"type", "solid"}, {"width", width}, {"height", height}, {"color", {1, 1, 1, 1}},
          {"transform", {{"position", {960, 540, 0}}}}};
}
json meshLayer(const json& options) {
  return {{"id", 2}, {"type", "mesh"}, {"mesh", options}, {"transform", {{"position", {960, 540, 0}}}}};
}

}  // namespace

TEST(OccluderCapture, OffOrMissingLeavesTheRecordInvalid) {
  OccluderScene off(json::array({solid(1000, 500)}), false);
  off.capture();
  EXPECT_EQ(off.geometry.on, 0);
  EXPECT_EQ(off.geometry.normal[2], 1.0f);
  EXPECT_EQ(off.extrusion[0], 0.0f);
  EXPECT_EQ(off.shape[0], 0.0f);
  off.matte();
  EXPECT_EQ(off.geometry.matte, 0u);
  EXPECT_EQ(off.hash, 0u);
  EXPECT_EQ(PreRenderStub::checkouts, 0) << "an invalid occluder announces nothing";

  // A shape layer without extrusion depth is no occluder.
  const json square = shapes::path(json::array({{100, 100}, {400, 100}, {400, 200}, {100, 200}}));
  OccluderScene flatShape(json::array({shapes::shapeLayer(2, json::array({square, shapes::fill()}))}));
  flatShape.capture();
  EXPECT_EQ(flatShape.geometry.on, 0);
  EXPECT_TRUE(flatShape.clean());

  // Nor is an extruded shape whose bounds have no height (a level line low
  // in the comp, so that its top and bottom are far from 0).
  json line = shapes::shapeLayer(2, json::array({shapes::path(json::array({{100, 700}, {400, 700}})), shapes::fill()}));
  line["extrusion_depth"] = 50;
  OccluderScene level(json::array({line}));
  level.capture();
  EXPECT_EQ(level.geometry.on, 0);
  EXPECT_TRUE(level.clean());
}

TEST(OccluderCapture, SolidGivesAFlatRectangleWithItsAlphaMatte) {
  OccluderScene scene(json::array({solid(1000, 500)}));
  scene.capture();
  const OccluderGeometry& g = scene.geometry;
  ASSERT_EQ(g.on, 1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(g.centre[k], 128.0f, 1e-3f);
  EXPECT_NEAR(length3(g.halfU), 500 * kS, 1e-3);
  EXPECT_NEAR(g.halfU[0], 500 * kS, 1e-3);
  EXPECT_NEAR(g.halfV[1], -250 * kS, 1e-3) << "towards the bottom edge: voxel y down";
  EXPECT_NEAR(g.normal[2], -1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(g.occluderOpacity, 0.75f);
  EXPECT_FLOAT_EQ(g.shadowOpacity, 0.5f);
  EXPECT_FLOAT_EQ(g.shadowSoftness, 0.25f);
  EXPECT_EQ(scene.shape[0], 0.0f);
  EXPECT_EQ(scene.shape[1], 0.0f);
  for (float e : scene.extrusion) EXPECT_EQ(e, 0.0f);

  scene.matte();
  ASSERT_NE(scene.geometry.matte, 0u);
  EXPECT_EQ(scene.geometry.matteWidth, 1000);
  EXPECT_EQ(scene.geometry.matteHeight, 500);
  EXPECT_NE(scene.hash, 0u);
  EXPECT_EQ(scene.cache.slots[0].hash, scene.hash);
  std::vector<float> matte(1000 * 500);
  cudaMemcpy(matte.data(), scene.cache.slots[0].matte.data, matte.size() * 4, cudaMemcpyDeviceToHost);
  EXPECT_FLOAT_EQ(matte[250 * 1000 + 500], 1.0f);

  // The same matte on the next frame is not uploaded again.
  const uint64_t address = scene.geometry.matte;
  const uint32_t hash = scene.hash;
  std::vector<float> marker(matte.size(), 0.25f);
  cudaMemcpy(scene.cache.slots[0].matte.data, marker.data(), marker.size() * 4, cudaMemcpyHostToDevice);
  scene.in = scene.host.inData(100);
  scene.capture();
  scene.matte();
  EXPECT_EQ(scene.geometry.matte, address);
  EXPECT_EQ(scene.hash, hash);
  cudaMemcpy(matte.data(), scene.cache.slots[0].matte.data, matte.size() * 4, cudaMemcpyDeviceToHost);
  EXPECT_FLOAT_EQ(matte[0], 0.25f);
  EXPECT_TRUE(scene.clean());
}

TEST(OccluderCapture, TurnedUnevenlyScaledLayersOffCentre) {
  // A 300 x 140 solid and a 200 x 120 x 60 box mesh, each off the comp's
  // centre, scaled unevenly and turned about all three axes: the centre, the
  // two half edges (with the layer's scale), the normal and the extrusion
  // follow the host's matrix.
  const json turned = {{"position", {700, 300, 250}}, {"anchor", {30, 70, 12}}, {"scale", {150, 60, 80}},
                       {"rotation", 25}, {"rotationX", 35}, {"rotationY", -20}};
  json plate = solid(300, 140);
  plate["transform"] = turned;
  json box = meshLayer({{"kind", "cube"}, {"width", 200}, {"height", 120}, {"depth", 60}});
  box["transform"] = turned;
  struct Case {
    const char* what;
    json layer;
    double left, top, right, bottom, depth;
  };
  const Case cases[] = {{"a solid", plate, 0, 0, 300, 140, 0}, {"a box mesh", box, -100, -60, 100, 60, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OccluderScene scene(json::array({c.layer}));
    scene.capture();
    const OccluderGeometry& g = scene.geometry;
    ASSERT_EQ(g.on, 1);
    const layer_pose::Pose p = layer_pose::poseOf(*scene.host.host, 2, 0.0, 1920, 1080);
    const layer_pose::Vec rowX = layer_pose::scaled(p.axis(0), p.rowLength(0) * kS);
    const layer_pose::Vec rowY = layer_pose::scaled(p.axis(1), p.rowLength(1) * kS);
    const layer_pose::Vec rowZ = layer_pose::scaled(p.axis(2), p.rowLength(2) * kS);
    const layer_pose::Vec halfU = layer_pose::scaled(rowX, (c.right - c.left) * 0.5);
    const layer_pose::Vec halfV = layer_pose::scaled(rowY, (c.bottom - c.top) * 0.5);
    const layer_pose::Vec extrusion = layer_pose::scaled(rowZ, c.depth);
    layer_pose::Vec centre = p.voxel({(c.left + c.right) * 0.5, (c.top + c.bottom) * 0.5, 0});
    if (c.depth > 0)
      for (int k = 0; k < 3; ++k) centre[k] -= 0.5 * extrusion[k];
    layer_pose::expectNear(g.centre, centre, 2e-3, "centre");
    layer_pose::expectNear(g.halfU, halfU, 2e-3, "half x edge");
    layer_pose::expectNear(g.halfV, halfV, 2e-3, "half y edge");
    const layer_pose::Vec n = layer_pose::cross(halfU, halfV);
    const double nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    layer_pose::expectNear(g.normal, layer_pose::scaled(n, 1.0 / nl), 1e-5, "normal");
    layer_pose::expectNear(scene.extrusion, extrusion, 2e-3, "extrusion");
    EXPECT_TRUE(scene.clean());
  }
}

// A matte allocation that fails leaves the slot without its matte and with
// no stored size, so the next capture allocates and uploads it.
TEST(OccluderCapture, FailedMatteAllocationIsRetriedAtTheNextCapture) {
  OccluderScene scene(json::array({solid(200, 100)}));
  scene.capture();
  ASSERT_EQ(scene.geometry.on, 1);
  nmb::testing::failNthAllocation(1);
  scene.matte();
  nmb::testing::failNthAllocation(0);
  EXPECT_EQ(scene.geometry.matte, 0u);
  EXPECT_EQ(scene.cache.slots[0].matte.data, nullptr);
  EXPECT_EQ(scene.cache.slots[0].width, 0);
  scene.matte();
  ASSERT_NE(scene.geometry.matte, 0u);
  EXPECT_EQ(scene.geometry.matteWidth, 200);
  EXPECT_EQ(scene.cache.slots[0].hash, scene.hash);
}

TEST(OccluderCapture, MeshesAreExtrudedWithoutAMatte) {
  OccluderScene cube(json::array({meshLayer({{"kind", "cube"}, {"width", 200}, {"height", 200}, {"depth", 200}})}));
  cube.capture();
  ASSERT_EQ(cube.geometry.on, 1);
  EXPECT_NEAR(length3(cube.geometry.halfU), 100 * kS, 1e-3);
  EXPECT_NEAR(cube.extrusion[2], 200 * kS, 1e-3) << "along the layer's z axis";
  EXPECT_NEAR(cube.geometry.centre[2], 128.0 - 100 * kS, 1e-3) << "the face on the side away from the extrusion";
  EXPECT_EQ(cube.shape[0], 0.0f);
  cube.matte();
  EXPECT_EQ(cube.geometry.matte, 0u);

  struct Case {
    json mesh;
    float code, ratio;
  };
  const Case cases[] = {
      {{{"kind", "sphere"}, {"radius", 50}}, 1.0f, 0.0f},
      {{{"kind", "cylinder"}}, 2.0f, 0.0f},
      {{{"kind", "cone"}, {"top_radius", 100}, {"bottom_radius", 50}}, 3.0f, -0.5f},
      {{{"kind", "torus"}, {"ring_radius", 100}, {"pipe_radius", 20}}, 4.0f, 20.0f / 120.0f},
  };
  for (const Case& c : cases) {
    OccluderScene scene(json::array({meshLayer(c.mesh)}));
    scene.capture();
    ASSERT_EQ(scene.geometry.on, 1) << c.mesh.dump();
    EXPECT_EQ(scene.shape[0], c.code) << c.mesh.dump();
    EXPECT_NEAR(scene.shape[1], c.ratio, 1e-4f) << c.mesh.dump();
  }
}

TEST(OccluderCapture, ExtrudedShapeLayerTakesItsCoverageMatte) {
  const json square = shapes::path(json::array({{100, 100}, {400, 100}, {400, 200}, {100, 200}}));
  json layer = shapes::shapeLayer(2, json::array({square, shapes::fill()}));
  layer["extrusion_depth"] = 50;
  layer["transform"] = {{"position", {0, 0, 0}}, {"anchor", {0, 0, 0}}};
  OccluderScene scene(json::array({layer}));
  scene.capture();
  ASSERT_EQ(scene.geometry.on, 1);
  // Cell centres from (99.5, 99.5) to (400.5, 200.5).
  EXPECT_NEAR(length3(scene.geometry.halfU), 150.5 * kS, 1e-3);
  EXPECT_NEAR(length3(scene.extrusion), 50 * kS, 1e-3);
  scene.matte();
  ASSERT_NE(scene.geometry.matte, 0u);
  EXPECT_EQ(scene.geometry.matteWidth, 302);
  EXPECT_EQ(scene.geometry.matteHeight, 102);
  std::vector<float> matte(302 * 102);
  cudaMemcpy(matte.data(), scene.cache.slots[0].matte.data, matte.size() * 4, cudaMemcpyDeviceToHost);
  EXPECT_FLOAT_EQ(matte[1 * 302 + 1], 1.0f) << "never blurred: the corner cell stays whole";
  EXPECT_FLOAT_EQ(matte[0], 0.0f);
  EXPECT_TRUE(scene.clean());
}

TEST(OccluderCapture, BlurStepsFollowMagnification) {
  EXPECT_EQ(occlusionBlurSteps(0.0, false), 0);
  EXPECT_EQ(occlusionBlurSteps(1.0, false), 0);
  EXPECT_EQ(occlusionBlurSteps(1.05, false), 0);
  EXPECT_EQ(occlusionBlurSteps(1.06, false), 2);
  EXPECT_EQ(occlusionBlurSteps(2.0, false), 4);
  EXPECT_EQ(occlusionBlurSteps(10.0, false), 6);
  EXPECT_EQ(occlusionBlurSteps(10.0, true), 0) << "a coverage matte is never blurred";
}

TEST(BoxBlurFractional, RenormalisedAtTheEdges) {
  struct Case {
    std::vector<float> line;
    double radius;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{0, 1, 0}, 0.5, {1.0f / 3.0f, 0.5f, 1.0f / 3.0f}},
      {{0, 0, 3, 0, 0}, 1.0, {0, 1, 1, 1, 0}},
      {{2, 2, 2, 2}, 1.5, {2, 2, 2, 2}},
      {{0, 1, 0}, 0.0, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> row = c.line, column = c.line;
    boxBlurFractional(row.data(), int32_t(row.size()), 1, c.radius);
    boxBlurFractional(column.data(), 1, int32_t(column.size()), c.radius);
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_NEAR(row[i], c.want[i], 1e-5f) << "radius " << c.radius << " at " << i;
      EXPECT_NEAR(column[i], c.want[i], 1e-5f) << "as a column, radius " << c.radius << " at " << i;
    }
  }
  // Separable: a single hot pixel spreads into a square that keeps its sum.
  std::vector<float> grid(25, 0.0f);
  grid[12] = 9.0f;
  boxBlurFractional(grid.data(), 5, 5, 1.0);
  double sum = 0;
  for (float v : grid) sum += v;
  EXPECT_NEAR(sum, 9.0, 1e-5);
  EXPECT_NEAR(grid[6], 1.0f, 1e-6f);
  EXPECT_EQ(grid[0], 0.0f);
}
