// Comp space to voxel space, the comp camera and the shared layer operations,
// read through the headless host's suites; every stream, value and effect
// reference taken is given back.
#include "effect_host.h"
#include "layer_pose.h"

#include <gtest/gtest.h>

#include <nmb_host/suite_handler.h>

#include <cmath>
#include <limits>
#include <memory>

#include "sim_effect/capture/comp_space.h"
#include "sim_effect/record/frame_record.h"

namespace {

nlohmann::json solid(int id, const char* name, nlohmann::json transform, int w = 200, int h = 100) {
  return {{"id", id}, {"name", name}, {"type", "solid"}, {"width", w}, {"height", h},
          {"color", {1, 1, 1, 1}}, {"transform", transform}};
}

AEGP_LayerIDVal idOf(const PF_InData& in, AEGP_LayerH layer) {
  SuiteScope<AEGP_LayerSuite15> layers(in.pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  AEGP_LayerIDVal id = 0;
  layers->AEGP_GetLayerID(layer, &id);
  return id;
}

void expectVec(const float* v, float x, float y, float z, float tol, const char* what) {
  EXPECT_NEAR(v[0], x, tol) << what;
  EXPECT_NEAR(v[1], y, tol) << what;
  EXPECT_NEAR(v[2], z, tol) << what;
}

}  // namespace

TEST(CompSpace, MappingOfA1920By1080Comp) {
  const CompToVoxel m = compToVoxelFor(256, 1920, 1080);
  ASSERT_TRUE(m.valid);
  EXPECT_FLOAT_EQ(m.s, 256.0f / 1920.0f);
  const struct {
    double x, y, z;
    float vx, vy, vz;
  } cases[] = {{960, 540, 0, 128, 128, 128}, {0, 0, 0, 0, 200, 128}, {1920, 1080, 0, 256, 56, 128},
               {960, 540, 1920, 128, 128, 384}};
  for (const auto& c : cases) {
    float v[3];
    m.point(c.x, c.y, c.z, v);
    expectVec(v, c.vx, c.vy, c.vz, 1e-4f, "point");
  }
  float d[3];
  m.direction(0, 1, 0, d);
  expectVec(d, 0, -1, 0, 0, "direction");
  EXPECT_FLOAT_EQ(compToVoxelFor(1024, 1000, 1000).s, 1.024f);
  EXPECT_FALSE(compToVoxelFor(256, 1920, 0).valid);
}

// A comp with no area in either direction maps nothing: each side is checked
// on its own, at zero and just below it; the smallest positive sides map.
TEST(CompSpace, EachSideOfAnEmptyCompLeavesTheMappingInvalid) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float width, height;
    bool valid;
  } cases[] = {{0.0f, 1080.0f, false},  {1920.0f, 0.0f, false}, {-1.0f, 1080.0f, false}, {1920.0f, -1.0f, false},
               {nan, 1080.0f, false},   {1920.0f, nan, false},  {1e-3f, 1080.0f, true},  {1920.0f, 1e-3f, true},
               {1920.0f, 1080.0f, true}};
  for (const auto& c : cases) {
    const CompToVoxel m = compToVoxelFor(256, c.width, c.height);
    EXPECT_EQ(m.valid, c.valid) << c.width << " x " << c.height;
  }
}

TEST(CompSpace, CameraOfTheCompInVoxels) {
  EffectHost h(effectComp(nullptr, 1920, 1080));
  PF_InData in = h.inData();
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  captureCompCamera(&in, *r, 0);
  const CapturedCamera& c = r->camera;
  ASSERT_EQ(c.valid, 1);
  EXPECT_EQ(c.compWidth, 1920.0f);
  EXPECT_EQ(c.compHeight, 1080.0f);
  EXPECT_GT(c.imagePlaneDistance, 0.0f);
  // The default camera looks at the comp centre from -zoom on z.
  expectVec(c.position, 128, 128, 128 - c.imagePlaneDistance * 256.0f / 1920.0f, 1e-3f, "camera position");
  expectVec(c.rotation[0], 1, 0, 0, 1e-6f, "row 0");
  const CompToVoxel m = compToVoxelOf(*r);
  EXPECT_TRUE(m.valid);
  EXPECT_FLOAT_EQ(m.s, 256.0f / 1920.0f);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(CompSpace, CameraMovedAndTurnedInVoxels) {
  // A camera off the comp's centre on every axis, turned about all three.
  const nlohmann::json camera = {{"id", 10}, {"name", "Camera"}, {"type", "camera"}, {"camera", {{"zoom", 1800}}},
                                 {"transform", {{"position", {700, 300, -1500}}, {"rotationX", 10}, {"rotationY", 25},
                                                {"rotation", 5}}}};
  EffectHost h(effectComp(nullptr, 1920, 1080, nlohmann::json::array({camera})));
  PF_InData in = h.inData();
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 2;  // R = 384
  captureCompCamera(&in, *r, 0);
  const CapturedCamera& c = r->camera;
  ASSERT_EQ(c.valid, 1);
  const layer_pose::Pose p = layer_pose::poseOf(*h.host, 10, 0.0, 1920, 1080, 384);
  layer_pose::expectNear(c.position, p.voxel({0, 0, 0}), 1e-3, "camera position");
  for (int row = 0; row < 3; ++row)
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(c.rotation[row][k], float(p.m.mat[row][k])) << row << k;
  EXPECT_EQ(c.imagePlaneDistance, 1800.0f);
  EXPECT_EQ(c.compWidth, 1920.0f);
  EXPECT_EQ(c.compHeight, 1080.0f);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(CompSpace, CameraOfZoomZeroLeavesTheCameraInvalid) {
  const nlohmann::json camera = {{"id", 10}, {"name", "Camera"}, {"type", "camera"}, {"camera", {{"zoom", 877.5}}},
                                 {"transform", {{"position", {960, 540, -1000}}}}};
  EffectHost h(effectComp(nullptr, 1920, 1080, nlohmann::json::array({camera})));
  // The host refuses a scene with such a camera; the plug-in's own check is
  // reached with the zoom set behind the scene reader.
  h.host->scene().layerById(10)->streams[11].constant = 0;
  PF_InData in = h.inData();
  auto r = std::make_unique<FrameRecord>();
  r->camera.valid = 1;
  captureCompCamera(&in, *r, 0);
  EXPECT_EQ(r->camera.valid, 0);
  EXPECT_FALSE(compToVoxelOf(*r).valid);
}

TEST(CompSpace, LayerControlsResolveToLayersOfTheComp) {
  const nlohmann::json layers = nlohmann::json::array({solid(5, "Target", {{"position", {300, 200}}})});
  const struct {
    nlohmann::json value;  // the "Layer / Pin" control
    AEGP_LayerIDVal expected;
  } cases[] = {{5, 5}, {"Target", 5}, {1, 0} /* the effect's own layer */, {nullptr, 0} /* empty */};
  for (const auto& c : cases) {
    nlohmann::json controls = nlohmann::json::object();
    if (!c.value.is_null()) controls["#43"] = c.value;
    EffectHost h(effectComp(controls, 640, 360, layers));
    PF_InData in = h.inData();
    AEGP_LayerH layer = layerOfLayerParam(&in, 43, 0, nullptr);
    EXPECT_EQ(layer ? idOf(in, layer) : 0, c.expected) << c.value;
    EXPECT_EQ(layerTransformHash(&in, 43, 0, nullptr) != 0, c.expected != 0) << c.value;
    EXPECT_TRUE(h.host->outstandingReferences().empty()) << c.value;
  }
}

TEST(CompSpace, TransformHashSeesFloatsOnly) {
  const nlohmann::json layers = nlohmann::json::array(
      {solid(5, "A", {{"position", {100, 50}}, {"anchor", {0, 0}}}),
       solid(6, "B", {{"position", {100.000000001, 50}}, {"anchor", {0, 0}}}),
       solid(7, "C", {{"position", {101, 50}}, {"anchor", {0, 0}}})});
  EffectHost h(effectComp({{"#43", 5}, {"#337", 6}, {"#342", 7}}, 640, 360, layers));
  PF_InData in = h.inData();
  const uint32_t a = layerTransformHash(&in, 43, 0, nullptr);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(layerTransformHash(&in, 337, 0, nullptr), a);
  EXPECT_NE(layerTransformHash(&in, 342, 0, nullptr), a);
  EXPECT_EQ(layerTransformHash(&in, 344, 0, nullptr), 0u) << "an empty control";
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(CompSpace, LayerFrameInVoxels) {
  const nlohmann::json layers = nlohmann::json::array(
      {solid(5, "Centre", {{"position", {960, 540}}}), solid(6, "Flat", {{"position", {960, 540}}, {"scale", {0, 100}}})});
  EffectHost h(effectComp({{"#43", 5}, {"#337", 6}}, 1920, 1080, layers));
  PF_InData in = h.inData();
  const CompToVoxel map = compToVoxelFor(256, 1920, 1080);

  LayerFrameReader centre{&in, layerOfLayerParam(&in, 43, 0, nullptr), map, 200, 100};
  LayerFrame f{};
  ASSERT_TRUE(centre.frameAt(0, in.time_scale, f));
  expectVec(f.origin, 128, 128, 128, 1e-4f, "origin at the anchor");
  expectVec(f.axisX, 1, 0, 0, 1e-6f, "x axis");
  expectVec(f.axisY, 0, -1, 0, 1e-6f, "y axis points down the comp");
  expectVec(f.axisZ, 0, 0, -1, 1e-6f, "z axis");
  expectVec(f.scale, 1, 1, 1, 1e-6f, "scale");

  LayerFrameReader flat{&in, layerOfLayerParam(&in, 337, 0, nullptr), map, 200, 100};
  ASSERT_TRUE(flat.frameAt(0, in.time_scale, f)) << "a zero axis is finite";
  expectVec(f.axisX, 0, 0, 0, 0, "zero-length x axis left as it is");
  EXPECT_EQ(f.scale[0], 0.0f);

  LayerFrameReader none{&in, nullptr, map, 200, 100};
  EXPECT_FALSE(none.frameAt(0, in.time_scale, f));
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(CompSpace, LayerFrameOfTurnedScaledAndParentedLayers) {
  // Two 200 x 100 solids, anchors off centre (the anchor's z is not part of
  // the origin), scaled unevenly and turned about all three axes; the second
  // is the child of a turned, unevenly scaled Null, so its axes are skewed.
  nlohmann::json child = solid(6, "Child", {{"position", {40, -25, 60}}, {"anchor", {130, 20, 9}},
                                            {"scale", {70, 120, 90}}, {"rotation", -15}});
  child["parent"] = 7;
  const nlohmann::json parent = {{"id", 7}, {"name", "Parent"}, {"type", "null"},
                                 {"transform", {{"position", {1200, 650, -180}}, {"scale", {110, 90, 130}},
                                                {"rotationY", 30}, {"rotation", 10}}}};
  const nlohmann::json layers = nlohmann::json::array(
      {solid(5, "Turned", {{"position", {700, 300, 250}}, {"anchor", {30, 70, 12}}, {"scale", {150, 60, 80}},
                           {"rotation", 25}, {"rotationX", 35}, {"rotationY", -20}}),
       child, parent});
  EffectHost h(effectComp({{"#43", 5}, {"#337", 6}}, 1920, 1080, layers));
  PF_InData in = h.inData();
  const CompToVoxel map = compToVoxelFor(256, 1920, 1080);
  const struct {
    int32_t control;
    unsigned id;
    double anchor[2];
  } cases[] = {{43, 5, {30, 70}}, {337, 6, {130, 20}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    LayerFrameReader reader{&in, layerOfLayerParam(&in, c.control, 0, nullptr), map, 200, 100};
    LayerFrame f{};
    ASSERT_TRUE(reader.frameAt(0, in.time_scale, f));
    const layer_pose::Pose p = layer_pose::poseOf(*h.host, c.id, 0.0, 1920, 1080);
    layer_pose::expectNear(f.origin, p.voxel({c.anchor[0], c.anchor[1], 0}), 1e-3, "origin at the anchor");
    layer_pose::expectNear(f.axisX, p.axis(0), 1e-5, "x axis");
    layer_pose::expectNear(f.axisY, p.axis(1), 1e-5, "y axis");
    const layer_pose::Vec z = layer_pose::cross(p.axis(0), p.axis(1));
    const double zl = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    layer_pose::expectNear(f.axisZ, layer_pose::scaled(z, 1.0 / zl), 1e-5, "z axis");
    layer_pose::expectNear(f.scale, {p.rowLength(0), p.rowLength(1), p.rowLength(2)}, 1e-5, "scale");
  }
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(CompSpace, LayerStreamValuesWithDefaults) {
  const nlohmann::json light = {{"id", 11}, {"name", "Key"}, {"type", "light"},
                                {"light", {{"type", "spot"}, {"intensity", 120}, {"cone_angle", 60}}}};
  EffectHost h(effectComp({{"#43", 11}, {"#337", 5}}, 640, 360,
                          nlohmann::json::array({light, solid(5, "Plate", {{"position", {0, 0}}})})));
  PF_InData in = h.inData();
  A_Time t{};
  ASSERT_TRUE(effectToCompTime(&in, 0, in.time_scale, t));
  const LayerStreamReader key{&in, layerOfLayerParam(&in, 43, 0, nullptr), t};
  EXPECT_DOUBLE_EQ(key.valueOr(AEGP_LayerStream_INTENSITY, 100), 120);
  EXPECT_DOUBLE_EQ(key.valueOr(AEGP_LayerStream_CONE_ANGLE, 90), 60);
  const LayerStreamReader plate{&in, layerOfLayerParam(&in, 337, 0, nullptr), t};
  EXPECT_DOUBLE_EQ(plate.valueOr(AEGP_LayerStream_INTENSITY, 77), 77) << "a solid has no light stream";
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}
