// The render effect's scene capture through the headless host: comp lights
// into the request (with and without a camera or a Link Layer), occluder
// geometry of footage, meshes and text, and the mattes kept in the layer
// state's slots: uploaded once while unchanged, again after a change.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "capture_scenes.h"
#include "nmb_cuda.h"
#include "render_effect/frame/render_request.h"
#include "render_effect/frame/scene_capture.h"
#include "render_effect/loading/nvdb_state.h"
#include "pre_render_stub.h"
#include "shape_scene.h"

namespace {

using capture_test::light;
using nlohmann::json;

constexpr int32_t kOcclusionLayer = kFirstOcclusionLayerControl;

using capture_test::length3;

using capture_test::PreRenderStub;

// The render effect on a 1920 x 1080 comp holding `layers`, with a request
// whose camera sees the whole comp (reference resolution 384: e = 0.2).
struct RenderScene {
  explicit RenderScene(const json& layers, const json& controls = json::object(), bool camera = true)
      : host(effectComp(controls, 1920, 1080, layers)), in(host.inData()), request(new RenderRequest{}) {
    writeRequestFixedWords(*request);
    request->referenceResolution = 384;
    request->previewFactor = 1;
    request->useCompLights = 1;
    request->occludeFromLayer = 1;
    request->occlusionOpacity = 0.75f;
    request->castShadows = 1;
    request->shadowOpacity = 0.5f;
    request->shadowSoftness = 0.25f;
    request->lightDirection[1] = 1.0f;
    if (camera) {
      request->cameraValid = 1;
      request->planeWidth = 1920.0f;
      request->planeHeight = 1080.0f;
      request->planeDistance = 2666.0f;
      // Where a 2666-pixel zoom camera of the comp sits, in comp space
      // (0.2 voxels a pixel: in voxels (192, 192, 192 - 533.2)).
      request->cameraPosition[0] = 960.0f;
      request->cameraPosition[1] = 540.0f;
      request->cameraPosition[2] = -2666.0f;
    }
  }
  ~RenderScene() { destroyNvdbState(&state); }
  void lights() { renderEffectCaptureLights(&in, *request); }
  void capture(int32_t control = kOcclusionLayer) {
    renderEffectCaptureLayers(&in, *request, control, occluder, extrusion, shape);
  }
  void gather(int32_t control = kOcclusionLayer) {
    renderEffectSceneGather(&in, &stub.extra, *request, state, control, occluder, hash, extrusion);
  }
  bool clean() { return host.host->outstandingReferences().empty(); }

  EffectHost host;
  PF_InData in;
  std::unique_ptr<RenderRequest> request;
  RenderOccluder occluder{};
  float extrusion[3] = {9, 9, 9}, shape[2] = {9, 9};
  uint32_t hash = 7;
  NvdbState state;
  PreRenderStub stub;
};

json solid(int id, int width, int height, const json& transform = {{"position", {960, 540, 0}}}) {
  return {{"id", id}, {"type", "solid"}, {"width", width}, {"height", height}, {"color", {1, 1, 1, 1}},
          {"transform", transform}};
}
json meshLayer(const json& options) {
  return {{"id", 2}, {"type", "mesh"}, {"mesh", options}, {"transform", {{"position", {960, 540, 0}}}}};
}

std::vector<float> readMatte(const RenderScene& s, const DeviceArray& buffer) {
  std::vector<float> m(size_t(s.occluder.matteWidth) * size_t(s.occluder.matteHeight));
  cudaMemcpy(m.data(), buffer.data, m.size() * 4, cudaMemcpyDeviceToHost);
  return m;
}

}  // namespace

// Comp points and vectors in the voxels of the request's grid: code 2 (256)
// at preview factor 2 is a 128 grid centred on 64; a portrait 1080 x 1920
// plane gives 128 / 1920 voxels a comp pixel, y down the comp. Through a
// link turned in the comp plane and scaled 2, each axis meets its own row.
TEST(RenderEffectVoxelScale, CompPointsAndVectorsInTheRequestsVoxels) {
  static RenderRequest q;
  std::memset(&q, 0, sizeof q);
  q.voxelScale = 2;
  q.previewFactor = 2;
  q.cameraValid = 1;
  q.planeWidth = 1080.0f;
  q.planeHeight = 1920.0f;
  const RequestVoxelSpace s = requestVoxelSpace(q);
  const float e = 128.0f / 1920.0f;
  EXPECT_FLOAT_EQ(s.r, 128.0f);
  EXPECT_FLOAT_EQ(s.f, 64.0f);
  EXPECT_FLOAT_EQ(s.e, e);
  float at[3];
  s.point(700.0, 300.0, -90.0, at);
  EXPECT_NEAR(at[0], 160.0f * e + 64.0f, 1e-4f);
  EXPECT_NEAR(at[1], 660.0f * e + 64.0f, 1e-4f);
  EXPECT_NEAR(at[2], -90.0f * e + 64.0f, 1e-4f);
  const double v[3] = {10.0, 20.0, 30.0};
  compVectorToVolume(q, 0.5f, v, at);
  EXPECT_FLOAT_EQ(at[0], 5.0f);
  EXPECT_FLOAT_EQ(at[1], -10.0f);
  EXPECT_FLOAT_EQ(at[2], 15.0f);

  RequestLinkPlacement& l = q.linkPlacement;
  l.valid = 1;
  l.scale = 2.0f;
  l.origin[0] = 100.0f;
  l.origin[1] = 50.0f;
  l.origin[2] = 20.0f;
  const float a0[3] = {0.6f, 0.8f, 0.0f}, a1[3] = {-0.8f, 0.6f, 0.0f}, a2[3] = {0.0f, 0.0f, 1.0f};
  std::copy(a0, a0 + 3, l.axis0);
  std::copy(a1, a1 + 3, l.axis1);
  std::copy(a2, a2 + 3, l.axis2);
  // (10, 20, 30) in the link's axes: 22, 4, 30; halved by its scale.
  compVectorToVolume(q, 0.5f, v, at);
  EXPECT_NEAR(at[0], 5.5f, 1e-5f);
  EXPECT_NEAR(at[1], -1.0f, 1e-5f);
  EXPECT_NEAR(at[2], 7.5f, 1e-5f);
  // (110, 90, -40) from the origin over the scale: (5, 20, -30); in its axes 19, 8, -30.
  const RequestVoxelSpace linked = requestVoxelSpace(q);
  linked.point(110.0, 90.0, -40.0, at);
  EXPECT_NEAR(at[0], 19.0f * e + 64.0f, 1e-4f);
  EXPECT_NEAR(at[1], 64.0f - 8.0f * e, 1e-4f);
  EXPECT_NEAR(at[2], -30.0f * e + 64.0f, 1e-4f);
}

// A gather that finds nothing to read leaves no matte behind: every matte
// field of the occluder, each stale with its own value, and the hash cleared.
TEST(RenderEffectOccluders, AGatherWithoutInputClearsEveryMatteField) {
  auto request = std::make_unique<RenderRequest>();
  NvdbState state;
  RenderOccluder occluder{};
  occluder.valid = 1;
  occluder.matteSlot = 3;
  occluder.matteHash = 0x5eedu;
  occluder.matteWidth = 48;
  occluder.matteHeight = 27;
  uint32_t hash = 7;
  const float extrusion[3] = {1, 2, 3};
  renderEffectSceneGather(nullptr, nullptr, *request, state, kFirstOcclusionLayerControl, occluder, hash, extrusion);
  EXPECT_EQ(occluder.matteSlot, 0);
  EXPECT_EQ(occluder.matteHash, 0u);
  EXPECT_EQ(occluder.matteWidth, 0);
  EXPECT_EQ(occluder.matteHeight, 0);
  EXPECT_EQ(hash, 0u);
  destroyNvdbState(&state);
}

TEST(RenderEffectVoxelScale, ResolutionsOfTheCodes) {
  const int32_t expected[][2] = {{1, 128}, {2, 256}, {3, 384}, {4, 512}, {5, 640}, {6, 1024}, {0, 384}, {7, 384}};
  for (const auto& c : expected) EXPECT_EQ(renderVoxelScaleResolution(c[0]), c[1]) << c[0];
}

TEST(RenderEffectLights, NoneWithoutCompLightsOrALightLayer) {
  RenderScene off(json::array({light(10, "point", {})}));
  off.request->useCompLights = 0;
  off.request->lightColour[0] = 1.0f;
  off.lights();
  EXPECT_EQ(off.request->lights.count, 0);

  RenderScene none(json::array({solid(5, 100, 100)}));
  none.request->lightColour[0] = 1.0f;
  none.request->ambientColour[0] = 0.5f;
  none.lights();
  EXPECT_EQ(none.request->lights.count, 0) << "own and ambient lights need a comp light";
  EXPECT_TRUE(none.clean());
}

TEST(RenderEffectLights, NineSpotsGiveEightThenOwnAndAmbient) {
  json layers = json::array();
  for (int k = 0; k < 9; ++k)
    layers.push_back(light(10 + k, "spot", {{"intensity", 10 * (k + 1)}, {"cone_angle", 60}},
                           {{"position", {960, 540, -500}}}));
  RenderScene s(layers);
  s.request->lightColour[0] = 0.9f;
  s.request->ambientColour[2] = 0.3f;
  s.lights();
  const NMB_LightsGpu& l = s.request->lights;
  ASSERT_EQ(l.count, 10);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(l.kind[i], kLightSpot) << i;
    EXPECT_NEAR(l.colR[i], 0.1f * (i + 1), 1e-6f) << "layer order: " << i;
    EXPECT_NEAR(l.spotCosHalfAngle[i], std::cos(30.0 * M_PI / 180.0), 1e-6);
    EXPECT_NEAR(l.posX[i], 192.0f, 1e-3f);
    EXPECT_NEAR(l.posZ[i], 192.0f - 100.0f, 1e-3f) << "500 comp pixels towards the viewer at e = 0.2";
  }
  EXPECT_EQ(l.kind[8], kLightDirectional);
  EXPECT_EQ(l.ownLight[8], 1);
  EXPECT_EQ(l.dirY[8], -1.0f);
  EXPECT_EQ(l.kind[9], kLightAmbient);
  EXPECT_EQ(l.colB[9], 0.3f);
  EXPECT_TRUE(s.clean());
}

TEST(RenderEffectLights, PlacementWithoutCameraAndThroughTheLinkLayer) {
  const json spot = light(10, "point", {{"falloff_type", 2}, {"falloff_start", 50}, {"falloff_distance", 100}},
                          {{"position", {1060, 540, 0}}});
  {
    RenderScene noCamera(json::array({spot}), json::object(), false);
    noCamera.lights();
    const NMB_LightsGpu& l = noCamera.request->lights;
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.posX[0], 192.0f) << "every light at the grid centre";
    EXPECT_EQ(l.posY[0], 192.0f);
    EXPECT_EQ(l.falloffKind[0], 1);
    EXPECT_EQ(l.falloffStart[0], 0.0f);
    EXPECT_EQ(l.falloffLength[0], 0.0f);
  }
  {
    RenderScene camera(json::array({spot}));
    camera.lights();
    const NMB_LightsGpu& l = camera.request->lights;
    EXPECT_NEAR(l.posX[0], 192.0f + 20.0f, 1e-3f);
    EXPECT_NEAR(l.falloffStart[0], 10.0f, 1e-4f);
    EXPECT_NEAR(l.falloffLength[0], 20.0f, 1e-4f);
    EXPECT_NEAR(l.dirZ[0], 1.0f, 1e-6f) << "an unrotated light shines along +z";
  }
  {
    // A Link Layer at (900, 500, 40) turned a quarter about y, scale 2: comp
    // +x lies along the link's -z axis. The light is (160, 40, -40) from it,
    // (80, 20, -20) at scale 2: in the link's axes (-20, 20, -80).
    RenderScene linked(json::array({spot}));
    RequestLinkPlacement& p = linked.request->linkPlacement;
    p.valid = 1;
    p.origin[0] = 900.0f;
    p.origin[1] = 500.0f;
    p.origin[2] = 40.0f;
    p.scale = 2.0f;
    p.axis0[2] = 1.0f;   // link x = comp z
    p.axis1[1] = 1.0f;   // link y = comp y
    p.axis2[0] = -1.0f;  // link z = -comp x
    linked.lights();
    const NMB_LightsGpu& l = linked.request->lights;
    EXPECT_NEAR(l.posX[0], 192.0f - 20.0f * 0.2f, 1e-3f);
    EXPECT_NEAR(l.posY[0], 192.0f - 20.0f * 0.2f, 1e-3f) << "y down the comp, up the volume";
    EXPECT_NEAR(l.posZ[0], 192.0f - 80.0f * 0.2f, 1e-3f);
    EXPECT_NEAR(l.dirX[0], 1.0f, 1e-6f) << "comp +z is link +x";
  }
}

// A comp light shines along its layer's z axis. The host's rotations act on
// row vectors in the order X, Y, Z, so the z axis of a light turned by
// (a, b, c) is (cos a sin b cos c + sin a sin c, cos a sin b sin c - sin a
// cos c, cos a cos b); in the volume y points up, so its y is negated. A
// parallel light and a spot, each turned about all three axes by angles of
// its own, the spot also placed off the comp's centre on every axis.
TEST(RenderEffectLights, TurnedLightsShineAlongTheirTurnedZAxes) {
  struct Turn {
    double x, y, z;
  };
  const Turn parallel{23.0, -38.0, 67.0}, spot{-52.0, 17.0, 124.0};
  auto transform = [](const Turn& t, const json& position) {
    return json{{"position", position}, {"rotationX", t.x}, {"rotationY", t.y}, {"rotation", t.z}};
  };
  RenderScene s(json::array({light(10, "parallel", {}, transform(parallel, {1300, 400, -600})),
                             light(11, "spot", {{"cone_angle", 50}}, transform(spot, {700, 820, -300}))}));
  s.lights();
  const NMB_LightsGpu& l = s.request->lights;
  ASSERT_GE(l.count, 2);
  EXPECT_EQ(l.kind[0], kLightDirectional);
  EXPECT_EQ(l.kind[1], kLightSpot);
  const Turn turns[2] = {parallel, spot};
  for (int i = 0; i < 2; ++i) {
    const double r = M_PI / 180.0, a = turns[i].x * r, b = turns[i].y * r, c = turns[i].z * r;
    const double want[3] = {std::cos(a) * std::sin(b) * std::cos(c) + std::sin(a) * std::sin(c),
                            -(std::cos(a) * std::sin(b) * std::sin(c) - std::sin(a) * std::cos(c)),
                            std::cos(a) * std::cos(b)};
    EXPECT_NEAR(l.dirX[i], want[0], 1e-5) << i;
    EXPECT_NEAR(l.dirY[i], want[1], 1e-5) << i;
    EXPECT_NEAR(l.dirZ[i], want[2], 1e-5) << i;
  }
  // The spot at (700, 820, -300): 0.2 voxels a comp pixel about the grid's centre 192.
  EXPECT_NEAR(l.posX[1], 192.0f + (700.0f - 960.0f) * 0.2f, 1e-3f);
  EXPECT_NEAR(l.posY[1], 192.0f - (820.0f - 540.0f) * 0.2f, 1e-3f);
  EXPECT_NEAR(l.posZ[1], 192.0f - 300.0f * 0.2f, 1e-3f);
  EXPECT_NEAR(l.spotCosHalfAngle[1], std::cos(25.0 * M_PI / 180.0), 1e-6);
  EXPECT_TRUE(s.clean());
}

TEST(RenderEffectOccluders, FootageMeshesAndText) {
  RenderScene footage(json::array({solid(2, 1920, 1080)}), {{"#182", 2}});
  footage.capture();
  const RenderOccluder& o = footage.occluder;
  ASSERT_EQ(o.valid, 1);
  EXPECT_NEAR(length3(o.axisX), 960 * 0.2, 1e-3);
  EXPECT_NEAR(length3(o.axisY), 540 * 0.2, 1e-3);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(o.centre[c], 192.0f, 1e-3f);
  EXPECT_NEAR(std::fabs(o.normal[2]), 1.0f, 1e-6f);
  for (float e : footage.extrusion) EXPECT_EQ(e, 0.0f);
  EXPECT_EQ(footage.shape[0], 0.0f);
  EXPECT_EQ(footage.shape[1], 0.0f);
  EXPECT_FLOAT_EQ(o.occlusionOpacity, 0.75f);
  EXPECT_FLOAT_EQ(o.shadowOpacity, 0.5f);
  footage.request->castShadows = 0;
  footage.capture();
  EXPECT_EQ(footage.occluder.shadowOpacity, 0.0f);
  EXPECT_EQ(footage.occluder.shadowSoftness, 0.0f);

  struct Case {
    json mesh;
    float code, ratio;
  };
  const Case cases[] = {
      {{{"kind", "cone"}, {"top_radius", 50}, {"bottom_radius", 100}}, 3.0f, 0.5f},
      {{{"kind", "cone"}, {"top_radius", 100}, {"bottom_radius", 50}}, 3.0f, -0.5f},
      {{{"kind", "torus"}, {"ring_radius", 100}, {"pipe_radius", 20}}, 4.0f, 0.1667f},
      {{{"kind", "sphere"}, {"radius", 50}}, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    RenderScene s(json::array({meshLayer(c.mesh)}), {{"#182", 2}});
    s.capture();
    ASSERT_EQ(s.occluder.valid, 1) << c.mesh.dump();
    EXPECT_EQ(s.shape[0], c.code) << c.mesh.dump();
    EXPECT_NEAR(s.shape[1], c.ratio, 1e-4f) << c.mesh.dump();
    EXPECT_GT(length3(s.extrusion), 0.0f) << "a mesh has depth";
  }

  const json square = shapes::path(json::array({{100, 100}, {400, 100}, {400, 200}, {100, 200}}));
  RenderScene text(json::array({shapes::shapeLayer(2, json::array({square, shapes::fill()}))}), {{"#182", 2}});
  text.capture();
  EXPECT_EQ(text.occluder.valid, 0) << "no extrusion depth, no occluder";

  // A layer off the comp's centre by a different amount on every axis and
  // turned about all three: the card keeps the layer's half sizes along its
  // turned axes, and its normal is their unit cross product.
  json turnedLayer = solid(2, 200, 100, {{"position", {1100, 440, 250}}, {"rotationX", 50}, {"rotationY", -35}, {"rotation", 30}});
  turnedLayer["threeD"] = true;
  RenderScene turned(json::array({turnedLayer}), {{"#182", 2}});
  turned.capture();
  const RenderOccluder& t = turned.occluder;
  ASSERT_EQ(t.valid, 1);
  const float centre[3] = {192.0f + 140.0f * 0.2f, 192.0f + 100.0f * 0.2f, 192.0f + 250.0f * 0.2f};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(t.centre[c], centre[c], 1e-3f) << c;
  EXPECT_NEAR(length3(t.axisX), 100 * 0.2, 1e-3);
  EXPECT_NEAR(length3(t.axisY), 50 * 0.2, 1e-3);
  const float cross[3] = {t.axisX[1] * t.axisY[2] - t.axisX[2] * t.axisY[1],
                          t.axisX[2] * t.axisY[0] - t.axisX[0] * t.axisY[2],
                          t.axisX[0] * t.axisY[1] - t.axisX[1] * t.axisY[0]};
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(std::fabs(t.axisX[c]) + std::fabs(t.axisY[c]), 1.0f) << "turned about every axis: " << c;
    EXPECT_NEAR(t.normal[c], cross[c] / (20.0f * 10.0f), 1e-5f) << c;
  }

  RenderScene noCamera(json::array({solid(2, 1920, 1080)}), {{"#182", 2}}, false);
  noCamera.capture();
  EXPECT_EQ(noCamera.occluder.valid, 0);
  EXPECT_EQ(noCamera.occluder.normal[2], 1.0f);
  EXPECT_TRUE(noCamera.clean());

  // A camera whose image plane has no width, or no height, places nothing.
  for (const bool noWidth : {true, false}) {
    RenderScene flat(json::array({solid(2, 1920, 1080)}), {{"#182", 2}});
    (noWidth ? flat.request->planeWidth : flat.request->planeHeight) = 0.0f;
    flat.capture();
    EXPECT_EQ(flat.occluder.valid, 0) << (noWidth ? "no width" : "no height");
    EXPECT_TRUE(flat.clean());
  }
}

TEST(RenderEffectOccluders, MatteKeptInItsSlotUntilItChanges) {
  RenderScene s(json::array({solid(2, 200, 100)}), {{"#183", 2}});
  const int32_t control = kOcclusionLayer + 1;  // Occlusion Layer 2: extra matte 0
  s.capture(control);
  ASSERT_EQ(s.occluder.valid, 1);
  s.gather(control);
  ASSERT_EQ(s.occluder.matteSlot, 2);
  EXPECT_EQ(s.occluder.matteWidth, 200);
  EXPECT_EQ(s.occluder.matteHeight, 100);
  EXPECT_EQ(s.occluder.matteHash, s.hash);
  EXPECT_EQ(s.state.extraMatteHashes[0], s.hash);
  EXPECT_EQ(s.state.matte.data, nullptr) << "the first slot is another control's";
  ASSERT_NE(occluderMatteOnDevice(s.state, s.occluder), nullptr);
  EXPECT_FLOAT_EQ(readMatte(s, s.state.extraMattes[0])[50 * 200 + 100], 1.0f);

  // Unchanged on the next frame: no new upload (a marker survives).
  const void* buffer = s.state.extraMattes[0].data;
  const uint32_t first = s.hash;
  std::vector<float> marker(200 * 100, 0.25f);
  cudaMemcpy(s.state.extraMattes[0].data, marker.data(), marker.size() * 4, cudaMemcpyHostToDevice);
  s.in = s.host.inData(100);
  s.gather(control);
  EXPECT_EQ(s.hash, first);
  EXPECT_EQ(s.state.extraMattes[0].data, buffer);
  EXPECT_FLOAT_EQ(readMatte(s, s.state.extraMattes[0])[0], 0.25f);

  // One pixel changes: uploaded again into the same buffer.
  for (auto& layer : s.host.host->scene().layers)
    if (layer->id == 2) layer->colour[3] = 0.5;
  s.gather(control);
  EXPECT_NE(s.hash, first);
  EXPECT_EQ(s.occluder.matteHash, s.hash);
  EXPECT_NEAR(readMatte(s, s.state.extraMattes[0])[0], 0.5f, 1.0f / 255.0f) << "the new alpha, in 8 bits";

  // A request made before the change no longer finds its matte.
  RenderOccluder stale = s.occluder;
  stale.matteHash = first;
  EXPECT_EQ(occluderMatteOnDevice(s.state, stale), nullptr);
  EXPECT_TRUE(s.clean());
}

TEST(RenderEffectOccluders, BlurStepsFollowTheLayerSizeOnScreen) {
  // The camera at the comp's zoom sees the layer pixel for pixel: no blur.
  // Moving it closer magnifies the matte: more steps, another hash.
  struct Case {
    float cameraZ;  // voxels (the request holds comp space: 0.2 voxels a pixel about the grid's centre 192)
    int32_t steps;
  };
  const float planeDistance = 2666.0f;
  // u = 192 - z; g = (2 x 100 x 0.2 / 200) / (u / 2666) = 0.2 x 2666 / u.
  const Case cases[] = {{192.0f - 0.2f * 2666.0f / 1.05f, 0},
                        {192.0f - 0.2f * 2666.0f / 1.5f, 3},
                        {192.0f - 0.2f * 2666.0f / 3.0f, 6}};
  uint32_t previous = 0;
  for (const Case& c : cases) {
    RenderScene s(json::array({solid(2, 200, 100)}), {{"#182", 2}});
    s.request->planeDistance = planeDistance;
    s.request->cameraPosition[2] = (c.cameraZ - 192.0f) / 0.2f;
    s.capture();
    s.gather();
    ASSERT_EQ(s.occluder.matteSlot, 1);
    // The hash carries (steps + 1) x 0x9e3779b9 over the alpha hash.
    RenderScene flat(json::array({solid(2, 200, 100)}), {{"#182", 2}}, true);
    flat.capture();
    flat.request->cameraPosition[2] = -1e6f / 0.2f;  // far away: no blur
    flat.gather();
    EXPECT_EQ(s.hash ^ flat.hash, uint32_t(c.steps + 1) * 0x9e3779b9u ^ 0x9e3779b9u) << c.steps;
    EXPECT_NE(s.hash, previous);
    previous = s.hash;
  }
}
