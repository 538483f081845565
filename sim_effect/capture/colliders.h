// Colliders: the three collider layers of the effect as NMB_Collider records
// of the frame (spheres, boxes, planes, mesh shapes and Layer colliders with
// their distance grids).
#pragma once

#include <nmb_host/effect_api.h>

struct FrameRecord;
struct ColliderSdfCache;

// Fills colliderCount and the three colliders at the effect time. `cache` is
// the ColliderSdfCache of the instance's SimEntry, or null (the comp
// overlay), in which case Layer colliders carry no distance grid.
void captureColliders(const PF_InData* in, FrameRecord& r, A_long effectTime, ColliderSdfCache* cache);
