// The colliders of the comp overlay: gathered from the instance's controls
// with the host's in-data, without a simulation.
#include "effect_host.h"

#include "core/collider.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/capture/colliders.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/overlays/overlay_colliders.h"
#include "sim_effect/record/frame_record.h"

#include <memory>
#include <vector>

TEST(OverlayColliders, VoxelScaleFromTheControlsAndNothingWithoutInputs) {
  EffectHost effect(effectComp({{"Voxel Scale", 3}}));
  std::vector<PF_ParamDef> defs;
  for (auto& slot : effect.inst().params) defs.push_back(slot.def);
  defs[kVoxelScaleIndex].u.pd.value = 3;
  std::vector<PF_ParamDef*> ptrs;
  for (auto& d : defs) ptrs.push_back(&d);
  PF_InData in = effect.inData();

  NMB_Collider colliders[3];
  int32_t count = -1, scale = -1;
  gatherOverlayColliders(&in, ptrs.data(), 0, colliders, &count, &scale);
  EXPECT_EQ(scale, 3);
  EXPECT_GE(count, 0);
  EXPECT_LE(count, 3);

  // Missing controls or output: count 0 and voxel scale 1.
  gatherOverlayColliders(&in, nullptr, 0, colliders, &count, &scale);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(scale, 1);
  count = scale = -1;
  gatherOverlayColliders(&in, ptrs.data(), 0, nullptr, &count, &scale);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(scale, 1);
  // The outputs are optional.
  gatherOverlayColliders(&in, ptrs.data(), 0, colliders, nullptr, nullptr);
}

// The overlay shows the colliders the simulation captures at the time drawn:
// all three slots, one of them on a Null that moves, at a time after the
// comp's start (the capture at another time, or of fewer slots, differs).
TEST(OverlayColliders, AreTheCollidersCapturedAtTheTimeDrawn) {
  const nlohmann::json nulls = nlohmann::json::array(
      {{{"id", 2}, {"name", "Mover"}, {"type", "null"}, {"threeD", true},
        {"transform", {{"position", {{"keys", {{0, {700, 400, 30}}, {2, {1300, 650, -90}}}}}}, {"anchor", {50, 50, 0}}}}},
       {{"id", 3}, {"name", "Still"}, {"type", "null"}, {"threeD", true},
        {"transform", {{"position", {1010, 470, 55}}, {"anchor", {50, 50, 0}}, {"scale", {60, 140, 90}}}}}});
  EffectHost effect(effectComp({{"Voxel Scale", 2}, {"Collider 1 Shape", 3}, {"Collider 1 Null", 3},
                                {"Collider 2 Shape", 2}, {"Collider 2 Null", 2}, {"Collider 3 Shape", 3},
                                {"Collider 3 Null", 2}},
                               1920, 1080, nulls));
  ParamList params(effect.inst());
  params.defs[kVoxelScaleIndex].u.pd.value = 2;  // the definitions hold the popup's default
  const PF_InData in = effect.inData(1300);  // 13 frames in
  ASSERT_GT(in.current_time, 0);

  NMB_Collider got[3] = {};
  int32_t count = -1, scale = -1;
  gatherOverlayColliders(&in, params.get(), in.current_time, got, &count, &scale);
  ASSERT_EQ(scale, 2);

  auto record = std::make_unique<FrameRecord>();
  resetFrameRecordDefaults(*record);
  record->voxelScale = 2;
  captureCompCamera(&in, *record, in.current_time);
  captureColliders(&in, *record, in.current_time, nullptr);
  ASSERT_EQ(record->colliderCount, 3);
  ASSERT_EQ(count, 3);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].kind, record->colliders[k].kind);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(got[k].centre[a], record->colliders[k].centre[a]);
      EXPECT_EQ(got[k].half[a], record->colliders[k].half[a]);
    }
  }
  // The moving Null is elsewhere at the comp's start.
  auto atStart = std::make_unique<FrameRecord>();
  resetFrameRecordDefaults(*atStart);
  atStart->voxelScale = 2;
  captureCompCamera(&in, *atStart, 0);
  captureColliders(&in, *atStart, 0, nullptr);
  EXPECT_NE(atStart->colliders[1].centre[0], got[1].centre[0]);
}
