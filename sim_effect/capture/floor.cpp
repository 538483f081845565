/*
 * Turns the height of one layer's anchor point into a floor height in voxels, alongside the bounce
 * and friction values. The block is reset first and enabled last, so an early return leaves the
 * floor off.
 */
#include "sim_effect/capture/floor.h"

#include <algorithm>
#include <cmath>

#include "sim_effect/capture/comp_space.h"
#include "sim_effect/controls/control_readers.h"
#include "sim_effect/record/frame_record.h"

namespace {

constexpr int32_t kBounceIndex = 338;
constexpr int32_t kFrictionIndex = 339;

}  // namespace

void captureFloor(const PF_InData* in, FrameRecord& r, A_long effectTime) {
  CapturedFloor& floor = r.floor;
  floor = CapturedFloor{};
  if (!in) return;
  // Read before the camera and layer checks, so both values are filled in even when no floor
  // results.
  floor.bounce = readFloatParamAt(in, kBounceIndex, effectTime, 0.0f);
  floor.friction = readFloatParamAt(in, kFrictionIndex, effectTime, 0.0f);

  const CapturedCamera& cam = r.camera;
  if (!cam.valid) return;
  AEGP_LayerH layer = layerOfLayerParam(in, kFloorNullIndex, effectTime, nullptr);
  if (!layer) return;
  A_Time t{};
  A_Matrix4 m{};
  if (!effectToCompTime(in, effectTime, in->time_scale, t) || !layerToWorldAt(in, layer, t, m)) return;
  const double origin[3] = {0.0, 0.0, 0.0};
  double anchor[3];
  LayerStreamReader{in, layer, t}.pointOr(AEGP_LayerStream_ANCHORPOINT, origin, anchor);

  const double w = cam.compWidth, h = cam.compHeight;
  if (!(w > 0.0) || !(h > 0.0)) return;
  // Only the comp height of the anchor point's world position counts: the
  // floor is the horizontal plane through it whatever the layer's rotation.
  const double resolution = voxelScaleResolution(r.voxelScale);
  const double y = anchor[0] * m.mat[0][1] + anchor[1] * m.mat[1][1] + m.mat[3][1];
  // Comp y points down and voxel y up, hence h / 2 - y. For a 1920 x 1080 comp, y = 1080 and a
  // resolution of 192: -540 * 192 / 1920 + 96 = 42.
  const float height = float((h * 0.5 - y) * resolution / std::max(w, h) + resolution * 0.5);
  if (!std::isfinite(height)) return;
  floor.height = height;
  floor.enabled = 1;
}
