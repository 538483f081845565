// The colliders of the comp overlay: gathered from the instance's controls
// with the host's in-data, without a simulation.
#include "effect_host.h"

#include "core/collider.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/overlays/overlay_colliders.h"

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
