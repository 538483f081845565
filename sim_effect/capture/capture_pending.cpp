// Scene captures whose readers are not built yet. Each leaves what it would
// fill invalid or empty, so a frame runs as if the comp had none of it: no
// colliders, no occluders. Each reader replaces its body here when it
// lands.
#include "sim_effect/capture/colliders.h"
#include "sim_effect/capture/occluders.h"
#include "sim_effect/frame/frame_record.h"

void captureColliders(const PF_InData*, FrameRecord& r, A_long, ColliderSdfCache*) {
  r.colliderCount = 0;
  for (NMB_Collider& c : r.colliders) c = NMB_Collider{};
}

void captureOccluderLayer(const PF_InData*, FrameRecord&, int32_t, float extrusion[3], float shape[2],
                          OccluderGeometry& geometry, int32_t) {
  geometry = OccluderGeometry{};
  geometry.normal[2] = 1.0f;
  extrusion[0] = extrusion[1] = extrusion[2] = 0.0f;
  shape[0] = shape[1] = 0.0f;
}

void captureOcclusionMatte(const PF_InData*, PF_PreRenderExtra*, FrameRecord&, int32_t, OccluderGeometry& geometry,
                           uint32_t& matteHash, OcclusionMatteSlot&, const float*) {
  geometry.matte = 0;
  geometry.matteWidth = 0;
  geometry.matteHeight = 0;
  matteHash = 0;
}
