/*
 * Captures the comp camera and then the colliders into a temporary frame record, and copies the
 * result to the caller's array.
 */
#include "sim_effect/overlays/overlay_colliders.h"

#include "sim_effect/capture/colliders.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/record/frame_record.h"

#include <algorithm>
#include <cstring>
#include <memory>

void gatherOverlayColliders(const PF_InData* in, PF_ParamDef* controls[], A_long t, NMB_Collider* colliders,
                            int32_t* count, int32_t* voxelScale) {
  if (count) *count = 0;
  // Defaults go out first, so each early return below leaves defined values.
  if (voxelScale) *voxelScale = 1;
  if (!in || !controls || !colliders) return;
  const PF_ParamDef* scale = controls[kVoxelScaleIndex];
  const int32_t vs = scale ? scale->u.pd.value : 1;
  if (voxelScale) *voxelScale = vs;

  auto record = std::make_unique<FrameRecord>();
  resetFrameRecordDefaults(*record);
  record->voxelScale = vs;
  captureCompCamera(in, *record, t);
  if (!record->camera.valid) return;
  captureColliders(in, *record, t, nullptr);
  // The limit of 3 protects the caller's array, which must have room for three colliders.
  const int32_t n = std::clamp(record->colliderCount, 0, 3);
  std::memcpy(colliders, record->colliders, sizeof(NMB_Collider) * size_t(n));
  if (count) *count = n;
}
