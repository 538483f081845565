/*
 * Turns a comp layer into an occluder: a parallelogram in voxel space with an optional extrusion
 * vector and shape code. readOccluderExtent measures the layer in its own coordinates, and
 * captureOccluderLayer carries that rectangle through the layer's matrix and the comp-to-voxel
 * mapping. The outputs are reset first and `on` is set last, so a failure on the way leaves the
 * occluder off. The camera must already be captured, since nothing is read without a valid one.
 */
#include "sim_effect/capture/occluders.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>

#include "sim_effect/capture/comp_space.h"
#include "effect_kit/shapes/mesh_layers.h"
#include "effect_kit/shapes/shape_coverage.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"

namespace {

// Occluder shape codes.
enum OccluderShapeCode : int32_t { kOccluderFlat = 0, kOccluderSphere = 1, kOccluderCylinder = 2,
                                   kOccluderCone = 3, kOccluderTorus = 4 };
// Shape code by mesh kind (MeshLayerKind 0..6).
constexpr int32_t kCodeOfMesh[7] = {kOccluderFlat, kOccluderFlat,  kOccluderSphere,  kOccluderFlat,
                                    kOccluderTorus, kOccluderCone, kOccluderCylinder};
// The floor gives even a flat mesh some thickness: a half depth of 0 becomes 0.5, so the depth is
// 1 and the extrusion does not vanish.
constexpr double kMinMeshHalf = 0.5;

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

// The sign tells which end is wider, and the magnitude is the smaller radius over the larger. Top
// 20 and bottom 40 give 0.5; top 40 and bottom 20 give -0.5. Without a positive radius the ratio
// is 1, which avoids 0 / 0.
float occluderConeRatio(double top, double bottom) {
  if (!(top > 0.0) && !(bottom > 0.0)) return 1.0f;
  return bottom >= top ? float(top / bottom) : float(-(bottom / top));
}

}  // namespace

// Tries a mesh first, then a layer without source size, and otherwise keeps the source rectangle.
// Use `x` only when this returns true, since a later failure can leave it partly filled.
bool readOccluderExtent(const PF_InData* in, AEGP_LayerH layer, const A_Time& t, OccluderExtent& x) {
  if (!in || !layer) return false;
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  AEGP_ItemH item = nullptr;
  A_long w = 0, h = 0;
  if (layers->AEGP_GetLayerSourceItem(layer, &item) != 0 || !item || items->AEGP_GetItemDimensions(item, &w, &h) != 0)
    w = h = 0;
  double& left = x.left;
  double& top = x.top;
  double& right = x.right;
  double& bottom = x.bottom;
  double& depth = x.depth;
  float* shape = x.shape;
  // The references above point into `x`, so they stay valid across this reset and see its zeros.
  x = OccluderExtent{};
  right = double(w);
  bottom = double(h);

  MeshLayerShape mesh;
  if (readMeshLayerShape(in->pica_basicP, pluginId(), layer, t, mesh)) {
    x.isMesh = true;
    const double hx = std::max(kMinMeshHalf, mesh.halfWidth), hy = std::max(kMinMeshHalf, mesh.halfHeight);
    const double hz = std::max(kMinMeshHalf, mesh.halfDepth);
    // A mesh is centred on its layer origin, unlike a source rectangle, which starts at (0, 0).
    left = -hx;
    top = -hy;
    right = hx;
    bottom = hy;
    depth = 2.0 * hz;
    shape[0] = float(kCodeOfMesh[mesh.kind]);
    if (mesh.kind == kMeshTorus) {
      const double sum = mesh.torusRingRadius + mesh.torusPipeRadius;
      // Ring 30 and pipe 10 give 0.25; a torus without size falls back to 0.5.
      shape[1] = sum > 0.0 ? float(mesh.torusPipeRadius / sum) : 0.5f;
    } else if (mesh.kind == kMeshCone) {
      shape[1] = occluderConeRatio(mesh.coneTopRadius, mesh.coneBottomRadius);
    }
  } else if (w <= 0 || h <= 0) {
    // Shape and text layers occlude only when extruded, over their bounds.
    A_FloatRect b{};
    if (layers->AEGP_GetLayerMaskedBounds(layer, AEGP_LTimeMode_CompTime, &t, &b) != 0) return false;
    // Written as negated comparisons so that a NaN bound is rejected along with an empty one.
    if (!(b.right - b.left > 0.0) || !(b.bottom - b.top > 0.0)) return false;
    depth = layerExtrusionDepth(in->pica_basicP, pluginId(), layer, t);
    if (!(depth > 0.0)) return false;
    left = b.left;
    top = b.top;
    right = b.right;
    bottom = b.bottom;
    ShapeCoverageGrid grid;
    if (rasteriseShapeLayer(in->pica_basicP, pluginId(), layer, t, grid, false)) {
      // The coverage grid replaces the masked bounds, running from the first cell centre to the
      // last. If rasterising fails, the masked bounds stay.
      left = grid.firstCentre[0];
      top = grid.firstCentre[1];
      right = grid.lastCentre[0];
      bottom = grid.lastCentre[1];
    }
  }

  return true;
}

void captureOccluderLayer(const PF_InData* in, FrameRecord& r, int32_t index, float extrusion[3], float shape[2],
                          OccluderGeometry& geometry, int32_t /*number*/) {
  geometry = OccluderGeometry{};
  geometry.normal[2] = 1.0f;
  extrusion[0] = extrusion[1] = extrusion[2] = 0.0f;
  shape[0] = shape[1] = 0.0f;
  if (!in || r.occludeFromLayer == 0 || !r.camera.valid) return;
  const A_long now = in->current_time;
  AEGP_LayerH layer = layerOfLayerParam(in, index, now, nullptr);
  if (!layer) return;
  A_Time t{};
  A_Matrix4 m{};
  if (!effectToCompTime(in, now, in->time_scale, t) || !layerToWorldAt(in, layer, t, m)) return;

  OccluderExtent x;
  if (!readOccluderExtent(in, layer, t, x)) return;
  const double left = x.left, top = x.top, right = x.right, bottom = x.bottom, depth = x.depth;
  const bool isMesh = x.isMesh;
  shape[0] = x.shape[0];
  shape[1] = x.shape[1];

  const CompToVoxel map = compToVoxelOf(r);
  if (!map.valid) return;
  const float s = map.s;
  const float cx = float((left + right) * 0.5), cy = float((top + bottom) * 0.5);
  float p[3];
  // The rectangle's middle, at layer z 0, goes through the matrix with row vectors: x times row 0,
  // y times row 1, plus the translation in row 3.
  for (int c = 0; c < 3; ++c) p[c] = cx * float(m.mat[0][c]) + cy * float(m.mat[1][c]) + float(m.mat[3][c]);
  map.point(p[0], p[1], p[2], geometry.centre);
  // Half sizes in voxels: a layer 200 wide at s = 0.25 gives 25. The matrix axes are not
  // normalised, so layer scale is carried into halfU and halfV.
  const float hw = float(right - left) * 0.5f * s, hh = float(bottom - top) * 0.5f * s;
  const float ax[3] = {float(m.mat[0][0]), -float(m.mat[0][1]), float(m.mat[0][2])};
  const float ay[3] = {float(m.mat[1][0]), -float(m.mat[1][1]), float(m.mat[1][2])};
  for (int c = 0; c < 3; ++c) {
    geometry.halfU[c] = hw * ax[c];
    geometry.halfV[c] = hh * ay[c];
  }
  const float* u = geometry.halfU;
  const float* v = geometry.halfV;
  // Cross product of the half axes. For an unrotated layer U points along +x and V along -y, so
  // the normal is (0, 0, -1).
  float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // A layer scaled to nothing has no usable normal; skipping the division avoids dividing by zero.
  if (len >= 1e-6f)
    for (float& c : n) c /= len;
  for (int c = 0; c < 3; ++c) geometry.normal[c] = n[c];

  geometry.occluderOpacity = r.occlusionOpacity;
  geometry.shadowOpacity = r.castShadows ? r.shadowOpacity : 0.0f;
  geometry.shadowSoftness = r.castShadows ? r.shadowSoftness : 0.0f;
  if (depth > 0.0) {
    const float az[3] = {float(m.mat[2][0]), -float(m.mat[2][1]), float(m.mat[2][2])};
    // This is the full depth vector, not a half. Depth 40 at s = 0.5 along +z gives (0, 0, 20).
    for (int c = 0; c < 3; ++c) extrusion[c] = float(depth) * s * az[c];
    // A mesh's centre lies in the middle of its depth, so it moves back by half the extrusion, 10
    // voxels in that example. An extruded shape or text layer keeps its centre on the layer plane.
    if (isMesh)
      for (int c = 0; c < 3; ++c) geometry.centre[c] -= 0.5f * extrusion[c];
  }
  geometry.on = 1;
}
