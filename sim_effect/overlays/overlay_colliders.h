// The colliders the effect draws in the comp window's collider overlay: the
// three collider layers of the current frame, captured without a simulation.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

struct NMB_Collider;

// Fills up to three colliders for effect time t from the comp camera and the
// collider controls in `controls` (Layer colliders carry no distance grid).
// count and voxelScale are optional: count 0 and voxel scale 1 when the
// host record, the controls or the output are missing; count 0 with the
// controls' voxel scale when the comp has no usable camera.
void gatherOverlayColliders(const PF_InData* in, PF_ParamDef* controls[], A_long t, NMB_Collider* colliders,
                            int32_t* count, int32_t* voxelScale);
