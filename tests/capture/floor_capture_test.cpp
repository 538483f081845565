// The collision floor captured from the "Floor Null" layer: its height in
// voxels from the anchor point's comp y alone, with Bounce and Friction read
// whether or not a floor was found.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <memory>

#include "capture_scenes.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/floor.h"
#include "sim_effect/record/frame_record.h"

namespace {

using capture_test::null;

// The floor of a 64 x 36 comp at Voxel Scale 1 (R = 256, s = 4 voxels a comp
// pixel) with "Floor Null" set to `floorNull`, Bounce 0.4 and Friction 0.25.
// The camera of id `blindCamera` (0: none) gets a zoom of 0, which the host's
// scene reader refuses, behind the reader's back.
CapturedFloor floorOf(const nlohmann::json& floorNull, const nlohmann::json& layers, unsigned blindCamera = 0) {
  nlohmann::json controls = {{"Bounce", 0.4}, {"Friction", 0.25}};
  if (!floorNull.is_null()) controls["Floor Null"] = floorNull;
  EffectHost h(effectComp(controls, 64, 36, layers));
  if (blindCamera) h.host->scene().layerById(blindCamera)->streams[11].constant = 0;
  PF_InData in = h.inData();
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  captureCompCamera(&in, *r, in.current_time);
  r->floor.enabled = 1;
  r->floor.height = -3.0f;
  captureFloor(&in, *r, in.current_time);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
  return r->floor;
}

}  // namespace

TEST(CapturedFloor, HeightOfTheAnchorPointOnly) {
  struct Case {
    const char* name;
    nlohmann::json transform;
    float height;
  };
  // Comp y 18 (H / 2) is the grid centre 128; comp y 36 (H) lies H s / 2 = 72 below it.
  const Case cases[] = {
      {"at half the comp height", {{"position", {32, 18, 0}}}, 128.0f},
      {"at the comp's bottom edge", {{"position", {32, 36, 0}}}, 56.0f},
      {"moved sideways", {{"position", {-500, 36, 0}}}, 56.0f},
      {"moved in depth", {{"position", {32, 36, 900}}}, 56.0f},
      // Turned Nulls whose anchor x and y differ: the anchor, not the layer's
      // middle, sits at the position, so the height stays put.
      {"rotated about z", {{"position", {32, 36, 0}}, {"anchor", {20, 70, 0}}, {"rotation", 35}}, 56.0f},
      {"rotated about x and y",
       {{"position", {32, 36, 0}}, {"anchor", {20, 70, 0}}, {"rotationX", 60}, {"rotationY", -20}},
       56.0f},
      {"anchor at the layer's corner", {{"position", {32, 36, 0}}, {"anchor", {0, 0, 0}}, {"scale", {300, 50, 100}}},
       56.0f},
      {"above the comp", {{"position", {32, -10, 0}}}, 240.0f},
  };
  for (const Case& c : cases) {
    const CapturedFloor f = floorOf(2, nlohmann::json::array({null(2, c.transform)}));
    EXPECT_EQ(f.enabled, 1) << c.name;
    EXPECT_NEAR(f.height, c.height, 1e-3f) << c.name;
    EXPECT_FLOAT_EQ(f.bounce, 0.4f) << c.name;
    EXPECT_FLOAT_EQ(f.friction, 0.25f) << c.name;
  }
}

TEST(CapturedFloor, NoFloorWithoutALayerOrACamera) {
  const nlohmann::json layers = nlohmann::json::array({null(2, {{"position", {32, 36, 0}}})});
  const nlohmann::json blindCamera = {{"id", 9}, {"name", "Camera"}, {"type", "camera"}, {"camera", {{"zoom", 877.5}}},
                                      {"transform", {{"position", {32, 18, -100}}}}};
  struct Case {
    const char* name;
    nlohmann::json control;
    nlohmann::json layers;
    unsigned blindCamera;
  };
  const Case cases[] = {
      {"an empty control", nullptr, layers, 0},
      {"the effect's own layer", 1, layers, 0},
      {"an invalid camera", 2, nlohmann::json::array({blindCamera, null(2, {{"position", {32, 36, 0}}})}), 9},
  };
  for (const Case& c : cases) {
    const CapturedFloor f = floorOf(c.control, c.layers, c.blindCamera);
    EXPECT_EQ(f.enabled, 0) << c.name;
    EXPECT_EQ(f.height, 0.0f) << c.name;
    EXPECT_FLOAT_EQ(f.bounce, 0.4f) << c.name << ": Bounce is read all the same";
    EXPECT_FLOAT_EQ(f.friction, 0.25f) << c.name;
  }
}
