// Comp lights captured through the headless host's suites into the lights
// block: which layers are taken, the type map, colour and intensity,
// directions and positions in voxels, cones, falloff, shadows, and the own
// and ambient lights appended after them.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "capture_scenes.h"
#include "renderer/scene_records.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/lights.h"
#include "sim_effect/record/frame_record.h"

namespace {

using capture_test::light;

// The lights block of a 64 x 64 comp at Voxel Scale 1 (R = 256, 4 voxels a
// comp pixel) holding `layers`, with the own and ambient colours given.
struct LightsCase {
  explicit LightsCase(const nlohmann::json& layers, bool useCompLights = true, const float own[3] = nullptr,
                      const float ambient[3] = nullptr, bool camera = true)
      : host(effectComp(nullptr, 64, 64, layers)), record(std::make_unique<FrameRecord>()) {
    PF_InData in = host.inData();
    record->voxelScale = 1;
    record->useCompLights = useCompLights ? 1 : 0;
    // The own light stands above, to the right and in front of the scene.
    const float ownDirection[3] = {0.36f, 0.8f, -0.48f};
    for (int c = 0; c < 3; ++c) record->ownLightDirection[c] = ownDirection[c];
    for (int c = 0; c < 3; ++c) {
      record->ownLightColour[c] = own ? own[c] : 0.0f;
      record->ambientColour[c] = ambient ? ambient[c] : 0.0f;
    }
    if (camera) captureCompCamera(&in, *record, in.current_time);
    // Whatever was there before is replaced.
    record->lights.count = 7;
    record->lights.colR[9] = 5.0f;
    captureLights(&in, *record);
    EXPECT_TRUE(host.host->outstandingReferences().empty());
  }
  const NMB_LightsGpu& lights() const { return record->lights; }

  EffectHost host;
  std::unique_ptr<FrameRecord> record;
};

bool allZero(const NMB_LightsGpu& l, int32_t from) {
  const auto* words = reinterpret_cast<const uint32_t*>(&l) + 1;
  for (int32_t a = 0; a < 18; ++a)
    for (int32_t i = from; i < kMaxSceneLights; ++i)
      if (words[a * kMaxSceneLights + i] != 0) return false;
  return true;
}

}  // namespace

TEST(CapturedLights, NothingWithoutCompLightsOrWithoutALightLayer) {
  const float own[3] = {1, 1, 1}, ambient[3] = {0.2f, 0.2f, 0.2f};
  {
    LightsCase off(nlohmann::json::array({light(10, "point", {{"intensity", 150}})}), false, own, ambient);
    EXPECT_EQ(off.lights().count, 0);
    EXPECT_TRUE(allZero(off.lights(), 0)) << "Use Comp Lights off";
  }
  {
    const nlohmann::json plate = {{"id", 5}, {"name", "Plate"}, {"type", "solid"}};
    LightsCase none(nlohmann::json::array({plate}), true, own, ambient);
    EXPECT_EQ(none.lights().count, 0) << "no own or ambient light without a comp light";
    EXPECT_TRUE(allZero(none.lights(), 0));
  }
}

TEST(CapturedLights, FirstEightInLayerOrderThenOwnAndAmbient) {
  nlohmann::json layers = nlohmann::json::array();
  for (int k = 0; k < 12; ++k) {
    // Hidden and out-of-time lights count like any other.
    nlohmann::json l = light(10 + k, "point", {{"intensity", 10 * (k + 1)}});
    if (k == 1) l["visible"] = false;
    if (k == 2) l["in"] = 1.5;
    layers.push_back(l);
  }
  const float own[3] = {0.9f, 0.8f, 0.7f}, ambient[3] = {0.1f, 0.2f, 0.3f};
  LightsCase c(layers, true, own, ambient);
  const NMB_LightsGpu& l = c.lights();
  ASSERT_EQ(l.count, 10);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(l.kind[i], kLightPoint) << i;
    EXPECT_NEAR(l.colR[i], 0.1f * (i + 1), 1e-6f) << "layer " << i;
    EXPECT_EQ(l.ownLight[i], 0);
  }
  EXPECT_EQ(l.kind[8], kLightDirectional);
  EXPECT_EQ(l.ownLight[8], 1);
  EXPECT_EQ(l.castsShadows[8], 1);
  EXPECT_EQ(l.shadowStrength[8], 1.0f);
  EXPECT_EQ(l.dirX[8], -0.36f) << "the own light shines away from where it stands";
  EXPECT_EQ(l.dirY[8], -0.8f);
  EXPECT_EQ(l.dirZ[8], 0.48f);
  EXPECT_EQ(l.colG[8], 0.8f);
  EXPECT_EQ(l.posX[8], 0.0f);
  EXPECT_EQ(l.kind[9], kLightAmbient);
  EXPECT_EQ(l.ownLight[9], 0);
  EXPECT_EQ(l.castsShadows[9], 0);
  EXPECT_EQ(l.shadowStrength[9], 1.0f);
  EXPECT_EQ(l.colB[9], 0.3f);
  EXPECT_EQ(l.dirX[9], 0.0f);
}

TEST(CapturedLights, AmbientAloneFollowsOneCompLight) {
  const float own[3] = {0, 0, 0}, ambient[3] = {0.1f, 0, 0};
  LightsCase c(nlohmann::json::array({light(10, "parallel", {})}), true, own, ambient);
  ASSERT_EQ(c.lights().count, 2);
  EXPECT_EQ(c.lights().kind[1], kLightAmbient);
  EXPECT_EQ(c.lights().colR[1], 0.1f);
  EXPECT_TRUE(allZero(c.lights(), 2));
}

TEST(CapturedLights, TypesColoursConesShadowsAndFalloff) {
  struct Case {
    const char* name;
    nlohmann::json layer;
    int32_t kind;
    float colour[3];
    float cosHalf, feather;
    int32_t falloff;
    float start, length;
    int32_t shadows;
    float darkness;
  };
  const float cos45 = float(std::cos(M_PI / 4));
  const Case cases[] = {
      {"spot of 60 degrees", light(10, "spot", {{"cone_angle", 60}, {"cone_feather", 20}, {"casts_shadows", 1}}),
       kLightSpot, {1, 1, 1}, 0.8660254f, 0.2f, 0, 0, 0, 1, 1},
      {"point keeps the default cone",
       light(10, "point", {{"cone_angle", 60}, {"color", {1, 0.5, 0.25}}, {"intensity", 200}}), kLightPoint,
       {2, 1, 0.5f}, cos45, 0.5f, 0, 0, 0, 0, 1},
      {"falloff kinds count from the host's 1",
       light(10, "point", {{"falloff_type", 3}, {"falloff_start", 10}, {"falloff_distance", 25}}), kLightPoint,
       {1, 1, 1}, cos45, 0.5f, 2, 40, 100, 0, 1},
      {"falloff type 5 is none", light(10, "spot", {{"falloff_type", 5}, {"falloff_start", 10}}), kLightSpot,
       {1, 1, 1}, 0.70710677f, 0.5f, 0, 40, 0, 0, 1},
      {"darkness above 100 clamps", light(10, "point", {{"shadow_darkness", 150}}), kLightPoint, {1, 1, 1}, cos45,
       0.5f, 0, 0, 0, 0, 1},
      {"darkness below 0 clamps", light(10, "point", {{"shadow_darkness", -20}}), kLightPoint, {1, 1, 1}, cos45, 0.5f,
       0, 0, 0, 0, 0},
      {"ambient", light(10, "ambient", {{"falloff_type", 2}, {"falloff_start", 10}}), kLightAmbient, {1, 1, 1}, cos45,
       0.5f, 0, 0, 0, 0, 1},
      {"environment lights as parallel", light(10, "environment", {{"intensity", 50}}), kLightDirectional,
       {0.5f, 0.5f, 0.5f}, cos45, 0.5f, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    LightsCase lc(nlohmann::json::array({c.layer}));
    const NMB_LightsGpu& l = lc.lights();
    ASSERT_EQ(l.count, 1) << c.name;
    EXPECT_EQ(l.kind[0], c.kind) << c.name;
    EXPECT_NEAR(l.colR[0], c.colour[0], 1e-6f) << c.name;
    EXPECT_NEAR(l.colG[0], c.colour[1], 1e-6f) << c.name;
    EXPECT_NEAR(l.colB[0], c.colour[2], 1e-6f) << c.name;
    EXPECT_NEAR(l.spotCosHalfAngle[0], c.cosHalf, 1e-6f) << c.name;
    EXPECT_NEAR(l.spotFeather[0], c.feather, 1e-6f) << c.name;
    EXPECT_EQ(l.falloffKind[0], c.falloff) << c.name;
    EXPECT_NEAR(l.falloffStart[0], c.start, 1e-4f) << c.name;
    EXPECT_NEAR(l.falloffLength[0], c.length, 1e-4f) << c.name;
    EXPECT_EQ(l.castsShadows[0], c.shadows) << c.name;
    EXPECT_EQ(l.shadowStrength[0], c.darkness) << c.name;
    EXPECT_TRUE(allZero(l, 1)) << c.name;
  }
}

TEST(CapturedLights, DirectionsAndPositionsInVoxels) {
  struct Case {
    const char* name;
    nlohmann::json layer;
    bool camera;
    float pos[3];
    float dir[3];
    float falloffStart;
  };
  // Comp (x, y, z) lies at voxel ((x - 32) 4 + 128, (32 - y) 4 + 128, 4 z + 128).
  const nlohmann::json aimedDown = {{"position", {16, 8, -10}}, {"point_of_interest", {16, 108, -10}}};
  const nlohmann::json unaimed = {{"position", {16, 8, -10}}};
  // Aimed along (30, 40, 120) in the comp, 130 long: every component differs.
  const nlohmann::json aimedSkew = {{"position", {16, 8, -10}}, {"point_of_interest", {46, 48, 110}}};
  const float skew[3] = {30.0f / 130.0f, -40.0f / 130.0f, 120.0f / 130.0f};
  const Case cases[] = {
      {"point aimed askew", light(10, "point", {{"falloff_start", 2}}, aimedSkew), true, {64, 224, 88},
       {skew[0], skew[1], skew[2]}, 8},
      {"spot without an aim shines along z", light(10, "spot", {}, unaimed), true, {64, 224, 88}, {0, 0, 1}, 0},
      {"a parallel light stays at the grid centre", light(10, "parallel", {}, aimedSkew), true, {128, 128, 128},
       {skew[0], skew[1], skew[2]}, 0},
      {"a scaled-away light shines down the voxel y",
       light(10, "point", {}, {{"position", {16, 8, -10}}, {"scale", {100, 100, 0}}}), true, {64, 224, 88},
       {0, -1, 0}, 0},
      {"without a camera every light stays at the centre", light(10, "point", {{"falloff_start", 2}}, aimedDown),
       false, {128, 128, 128}, {0, -1, 0}, 0},
  };
  for (const Case& c : cases) {
    LightsCase lc(nlohmann::json::array({c.layer}), true, nullptr, nullptr, c.camera);
    const NMB_LightsGpu& l = lc.lights();
    ASSERT_EQ(l.count, 1) << c.name;
    EXPECT_NEAR(l.posX[0], c.pos[0], 1e-3f) << c.name;
    EXPECT_NEAR(l.posY[0], c.pos[1], 1e-3f) << c.name;
    EXPECT_NEAR(l.posZ[0], c.pos[2], 1e-3f) << c.name;
    EXPECT_NEAR(l.dirX[0], c.dir[0], 1e-6f) << c.name;
    EXPECT_NEAR(l.dirY[0], c.dir[1], 1e-6f) << c.name;
    EXPECT_NEAR(l.dirZ[0], c.dir[2], 1e-6f) << c.name;
    EXPECT_NEAR(l.falloffStart[0], c.falloffStart, 1e-5f) << c.name;
  }
}

TEST(CapturedLights, ColourGoesThroughTheColourSettings) {
  const nlohmann::json grey = light(10, "point", {{"color", {0.5, 0.5, 0.5}}});
  EffectHost h(effectComp(nullptr, 64, 64, nlohmann::json::array({grey})));
  PF_InData in = h.inData();
  auto r = std::make_unique<FrameRecord>();
  r->useCompLights = 1;
  r->colourSettings.on = 1;
  r->colourSettings.transferMode = 1;  // sRGB working values
  r->colourSettings.samePrimaries = 1;
  captureLights(&in, *r);
  ASSERT_EQ(r->lights.count, 1);
  EXPECT_NEAR(r->lights.colR[0], 0.2140411f, 1e-5f) << "sRGB 0.5 decoded to linear";
}
