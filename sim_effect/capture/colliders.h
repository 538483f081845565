// Colliders: the three collider layers of the effect as NMB_Collider records
// of the frame (spheres, boxes, planes, mesh shapes and Layer colliders with
// their distance grids).
#pragma once

#include <nmb_host/suites.h>

struct FrameRecord;
struct ColliderSdfCache;

// Fills colliderCount and the three colliders at the effect time. `cache` is
// the ColliderSdfCache of the instance's SimEntry, or null (the comp
// overlay), in which case Layer colliders carry no distance grid.
void captureColliders(const PF_InData* in, FrameRecord& r, A_long effectTime, ColliderSdfCache* cache);

// Row `row` (0, 1 or 2) of a layer-to-world matrix as a voxel-space
// direction (m[r][0], -m[r][1], m[r][2]) divided by its length (double
// precision) when the length is above 1e-6; otherwise the row's unit axis.
// `length` receives the true length either way: the layer's scale factor
// along that axis.
void matrixRowAxis(const A_Matrix4& m, int row, float axis[3], double& length);
