// Get Camera: the comp camera sampled over the effect layer's duration and
// everything it sees at any sample bounded by at most 16 planes, for Camera
// Cull (CameraCullData, camera_cull_record.h).
//
// Cull frame: comp units divided by S = max(comp width, comp height), origin
// at the comp centre, x right, y up, z along the comp's z; a comp point
// (x, y, z) is ((x - W/2) / S, (H/2 - y) / S, z / S). It is the voxel mapping
// with the half resolution taken off and divided by the resolution, so the
// planes do not depend on "Voxel Scale". A point X is inside the bound when
// n . X <= d for every plane (nx, ny, nz, d).
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim_effect/record/camera_cull_record.h"

// One camera sample in the cull frame: the position, then the rays through
// the four corners of the camera's image (-W/2, -H/2), (+W/2, -H/2),
// (+W/2, +H/2), (-W/2, +H/2) (image x right, y down), not normalised.
struct CameraSample {
  double position[3];
  double corners[4][3];
};
static_assert(sizeof(CameraSample) == 15 * sizeof(double));

// A ray direction projected onto the plane one unit along the mean view axis.
struct HullPoint {
  double u, v;
};

// Most samples one capture takes; longer layers are sampled evenly.
inline constexpr int32_t kMaxCameraSamples = 4000;

// Frame of sample k of n over a layer of `frames` frames: k itself when every
// frame is sampled, else round((frames - 1) k / max(1, n - 1)) half away
// from zero, so the first and the last frame are always sampled.
int32_t cameraSampleFrame(int32_t k, int32_t sampleCount, int32_t frames);

// Fills record (cleared, magic and version first, always) from the comp
// camera over the layer's duration, one capture per sampled frame at Voxel
// Scale 1. True when at least 3 planes were found; otherwise message holds
// the failure text and the record has no planes (with the sample count and
// comp size when the camera could be read, else none). The caller stores
// the record either way. A missing host suite throws.
bool getCameraButton(PF_InData* in, CameraCullData& record, std::string& message);

// Bounds what the samples see by the side planes of the convex cone of all
// their corner rays, each pushed out to the farthest camera position. Writes
// 3 to 16 planes and returns their number, or 0 (nothing usable written)
// when there are no samples, a ray has no length, the rays spread more than
// about 84 degrees from their mean axis, or the projected corners are
// collinear.
int32_t boundCameraPlanes(const std::vector<CameraSample>& samples, float planes[kCameraCullMaxPlanes][4]);

// Convex hull of the points (Andrew's monotone chain), counter-clockwise from
// the lowest u (then v), without collinear points; fewer than 3 points come
// back sorted by u, then v.
std::vector<HullPoint> sortCameraSamples(std::vector<HullPoint> points);

// Removes one vertex of a convex hull by extending the two neighbouring edges
// of one edge until they meet, choosing the edge that adds the least area;
// the new hull contains the old one. False (hull unchanged) when no edge's
// neighbours meet beyond it or the hull is empty.
bool collapseHullEdge(std::vector<HullPoint>& hull);
