/*
 * Turns up to three collider slots of the effect into voxel-space records for one frame. For each
 * slot captureColliders finds the chosen layer, builds centre, axes and half sizes from its
 * matrix, then refines them from a mesh layer's dimensions or, for the Layer kind, through
 * shapeLayerCollider. The previous frame's matrix then gives the earlier pose. The camera must
 * already be in the record, since the comp-to-voxel map takes the comp size from it. A slot that
 * fails is skipped and the finished records stay packed.
 */
#include "sim_effect/capture/colliders.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_effect/record/collider_sdf_cache.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/layer_collider_sdf.h"
#include "effect_kit/shapes/mesh_layers.h"
#include "effect_kit/shapes/shape_layer.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"

namespace {

constexpr int32_t kColliderShapeIndex[3] = {341, 343, 345};
constexpr int32_t kBounceIndex = 338;
constexpr int32_t kLayerThicknessIndex = 340;
constexpr float kDefaultLayerThickness = 4.0f;
// Comp pixels of a collider's half size at 100 % scale.
constexpr double kHalfSizePixels = 50.0;
constexpr float kMinHalf = 0.5f;
constexpr float kMinLayerHalfZ = 1.5f;
constexpr float kMinPlaneMeshHalfY = 1.5f;

// Collider kind by popup choice (1 None ... 6 Layer); -1 = no collider.
constexpr int32_t kKindOfPopup[7] = {-1, -1, kColliderSphere, kColliderBox, kColliderCylinder, kColliderPlane,
                                     kColliderLayer};
// Collider kind by mesh kind (MeshLayerKind 0..6).
constexpr int32_t kKindOfMesh[7] = {-1, kColliderBox, kColliderSphere, kColliderBox, kColliderTorus, kColliderCone,
                                    kColliderCylinder};

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

bool finite3(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The voxel position of the local point p carried by M.
void voxelOf(const CompToVoxel& map, const A_Matrix4& m, const double p[3], float out[3]) {
  // Points are row vectors: rows 0 to 2 of the matrix carry the local axes and row 3 the
  // translation, so the sum runs down each column.
  double w[3];
  for (int c = 0; c < 3; ++c) w[c] = p[0] * m.mat[0][c] + p[1] * m.mat[1][c] + p[2] * m.mat[2][c] + m.mat[3][c];
  map.point(w[0], w[1], w[2], out);
}

// Pipe radius as a share of the outer radius: ring 75 and pipe 25 give 25 / 100 = 0.25. A torus
// without size gets 0.5 instead of a division by zero.
float torusRatio(double ring, double pipe) { return ring + pipe > 0.0 ? float(pipe / (ring + pipe)) : 0.5f; }

// The magnitude is the smaller radius over the larger and the sign tells which end is wider: top
// 30, bottom 60 gives 0.5; top 60, bottom 30 gives -0.5. Equal radii give 1, and so do two zero
// radii.
float coneRatio(double top, double bottom) {
  const double m = std::max(top, bottom);
  if (!(m > 0.0)) return 1.0f;
  return bottom >= top ? float(top / m) : float(-(bottom / m));
}

// Everything one slot reads of its layer at the frame's comp time.
struct SlotContext {
  const PF_InData* in;
  AEGP_LayerH layer;
  A_Time compTime;
  A_Matrix4 m;
  CompToVoxel map;
  double scale[3];  // L0, L1, L2
  float thickness;  // "Layer Thickness", voxels
  ColliderSdfCache* cache;
  int32_t slot;
  A_long effectTime;
};

// The rectangle of a Layer collider in layer pixels with its kind and grid;
// false when the slot ends without a collider.
bool shapeLayerCollider(const SlotContext& c, NMB_Collider& out, double p[3]) {
  SuiteScope<AEGP_LayerSuite15> layers(c.in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(c.in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  const double aspect = layerAspectOf(c.m);
  AEGP_ItemH item = nullptr;
  // A missing source item or a failed size read counts as size 0, which sends the layer to the
  // path-based branch below.
  if (layers->AEGP_GetLayerSourceItem(c.layer, &item) != 0) item = nullptr;
  A_long w = 0, h = 0;
  if (!item || items->AEGP_GetItemDimensions(item, &w, &h) != 0) w = h = 0;

  double origin[2] = {0.0, 0.0}, extent[2] = {0.0, 0.0};
  bool gridded = false;
  out.kind = kColliderLayer;
  if (w > 0 && h > 0) {
    // Pixel form: the item's frame, shaped by its alpha.
    if (c.cache) {
      // With a cache the alpha grid is required: a failed render ends the slot and does not fall
      // back to a plain rectangle.
      if (!renderLayerFrame(c.in, c.cache, c.slot, c.layer, c.effectTime, aspect)) return false;
      const ColliderSdfSlot& s = c.cache->slots[size_t(c.slot)];
      if (!s.grid.data || s.width <= 0) return false;
      gridded = true;
    }
    extent[0] = double(w);
    extent[1] = double(h);
  } else {
    ShapeLayerPaths paths;
    const bool usable = describeShapeLayer(c.in->pica_basicP, pluginId(), c.layer, c.compTime, paths) &&
                        !paths.paths.empty() && paths.maxX - paths.minX > 0.0 && paths.maxY - paths.minY > 0.0 &&
                        !paths.hasModifier;
    // Paths that are empty, have no area or carry a modifier are not used as a shape; the layer's
    // masked bounds then stand in for them as a box.
    bool shaped = false;
    if (usable) {
      ShapeSdfGrid grid;
      if (c.cache) {
        shaped = buildShapeColliderSdf(paths, aspect, *c.cache, c.slot, grid);
        gridded = shaped;
      } else {
        grid = shapeSdfGridOf(paths, aspect);
        shaped = grid.columns > 0 && grid.rows > 0;
      }
      if (shaped) {
        origin[0] = grid.originX;
        origin[1] = grid.originY;
        extent[0] = grid.extentX;
        extent[1] = grid.extentY;
      }
    }
    if (!shaped) {
      A_FloatRect b{};
      if (layers->AEGP_GetLayerMaskedBounds(c.layer, AEGP_LTimeMode_CompTime, &c.compTime, &b) != 0) return false;
      if (!(b.right - b.left > 0.0) || !(b.bottom - b.top > 0.0)) return false;
      origin[0] = b.left;
      origin[1] = b.top;
      extent[0] = b.right - b.left;
      extent[1] = b.bottom - b.top;
      out.kind = kColliderBox;
    }
  }

  // p goes back to the caller, which sends the same local point through the previous frame's
  // matrix to get prevCentre.
  p[0] = origin[0] + extent[0] * 0.5;
  p[1] = origin[1] + extent[1] * 0.5;
  p[2] = 0.0;
  voxelOf(c.map, c.m, p, out.centre);
  if (!finite3(out.centre)) return false;
  const double s = c.map.s;
  // Layer pixels times layer scale times voxels per comp pixel: 300 pixels at scale 0.5 with s =
  // 0.2 give 300 * 0.5 * 0.5 * 0.2 = 15 voxels.
  out.half[0] = std::max(kMinHalf, float(extent[0] * 0.5 * c.scale[0] * s));
  out.half[1] = std::max(kMinHalf, float(extent[1] * 0.5 * c.scale[1] * s));
  float halfZ = c.thickness * 0.5f;
  const double depth = layerExtrusionDepth(c.in->pica_basicP, pluginId(), c.layer, c.compTime);
  // An extrusion depth replaces the thickness parameter, which is already in voxels and so is not
  // multiplied by s. A thickness of 2 gives a half of 1, raised to 1.5.
  if (depth > 0.0) halfZ = float(depth * 0.5 * c.scale[2] * s);
  halfZ = std::max(kMinLayerHalfZ, halfZ);
  out.half[2] = halfZ;
  // The box reaches from the layer's plane to twice half z behind it.
  for (int k = 0; k < 3; ++k) out.centre[k] += halfZ * out.axisZ[k];
  if (gridded) {
    const ColliderSdfSlot& g = c.cache->slots[size_t(c.slot)];
    // The record points into the cache slot's grid and owns no copy, so the slot must stay
    // unchanged while the record is in use.
    out.distGrid = g.grid.as<const float>();
    out.gridWidth = g.width;
    out.gridHeight = g.height;
  }
  return true;
}

}  // namespace

void matrixRowAxis(const A_Matrix4& m, int row, float axis[3], double& length) {
  const double v[3] = {m.mat[row][0], -m.mat[row][1], m.mat[row][2]};
  length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int c = 0; c < 3; ++c) axis[c] = length > 1e-6 ? float(v[c] / length) : (c == row ? 1.0f : 0.0f);
}

void captureColliders(const PF_InData* in, FrameRecord& r, A_long effectTime, ColliderSdfCache* cache) {
  r.colliderCount = 0;
  for (NMB_Collider& c : r.colliders) c = NMB_Collider{};
  if (!in || !r.camera.valid) return;
  const float bounce = readFloatParamAt(in, kBounceIndex, effectTime, 0.0f);
  const float thickness = readFloatParamAt(in, kLayerThicknessIndex, effectTime, kDefaultLayerThickness);
  const CompToVoxel map = compToVoxelOf(r);
  if (!map.valid) return;
  A_Time compTime{};
  if (!effectToCompTime(in, effectTime, in->time_scale, compTime)) return;

  for (int32_t k = 0; k < 3; ++k) {
    const int32_t popup = readIntParamAt(in, kColliderShapeIndex[k], effectTime, 0);
    // Choice 1 is None and the fallback 0 is no choice, so both leave the slot empty; the test
    // also keeps the index into kKindOfPopup in range.
    if (popup < 2 || popup > 6) continue;
    SlotContext c{in, nullptr, compTime, {}, map, {}, thickness, cache, k, effectTime};
    c.layer = layerOfLayerParam(in, kColliderNullIndices[k], effectTime, nullptr);
    if (!c.layer || !layerToWorldAt(in, c.layer, compTime, c.m)) continue;
    const double zero[3] = {0.0, 0.0, 0.0};
    double p[3];
    LayerStreamReader{in, c.layer, compTime}.pointOr(AEGP_LayerStream_ANCHORPOINT, zero, p);

    // This is the record after the last finished one. The count rises only at the end of the loop
    // body, so a slot that gives up leaves its record to be reset and used by the next.
    NMB_Collider& out = r.colliders[r.colliderCount];
    out = NMB_Collider{};
    out.kind = kKindOfPopup[popup];
    voxelOf(map, c.m, p, out.centre);
    if (!finite3(out.centre)) continue;
    matrixRowAxis(c.m, 0, out.axisX, c.scale[0]);
    matrixRowAxis(c.m, 1, out.axisY, c.scale[1]);
    matrixRowAxis(c.m, 2, out.axisZ, c.scale[2]);
    for (int a = 0; a < 3; ++a) out.half[a] = std::max(kMinHalf, float(c.scale[a] * kHalfSizePixels * map.s));
    out.bounce = bounce;

    MeshLayerShape mesh;
    // A Plane choice is kept even on a mesh layer; with the other choices the mesh's own shape
    // overrides the popup.
    const bool isMesh = out.kind != kColliderPlane && readMeshLayerShape(in->pica_basicP, pluginId(), c.layer,
                                                                         compTime, mesh);
    if (isMesh) {
      // A mesh is placed at the layer's local origin, not at its anchor point. p has to change as
      // well, because the previous centre is computed from it.
      std::memcpy(p, zero, sizeof p);
      voxelOf(map, c.m, p, out.centre);
      if (!finite3(out.centre)) continue;
      const double halves[3] = {mesh.halfWidth, mesh.halfHeight, mesh.halfDepth};
      for (int a = 0; a < 3; ++a) out.half[a] = std::max(kMinHalf, float(halves[a] * c.scale[a] * map.s));
      out.kind = kKindOfMesh[mesh.kind];
      if (mesh.kind == kMeshPlane) out.half[1] = std::max(kMinPlaneMeshHalfY, out.half[1]);
      if (mesh.kind == kMeshTorus) out.shapeRatio = torusRatio(mesh.torusRingRadius, mesh.torusPipeRadius);
      if (mesh.kind == kMeshCone) out.shapeRatio = coneRatio(mesh.coneTopRadius, mesh.coneBottomRadius);
    }
    const bool layerCollider = out.kind == kColliderLayer && !isMesh;
    if (layerCollider && !shapeLayerCollider(c, out, p)) continue;

    if (in->time_step != 0) {
      A_Time before{};
      A_Matrix4 m{};
      float centre[3];
      if (effectToCompTime(in, effectTime - in->time_step, in->time_scale, before) &&
          layerToWorldAt(in, c.layer, before, m)) {
        voxelOf(map, m, p, centre);
        if (finite3(centre)) {
          double unused;
          matrixRowAxis(m, 0, out.prevAxisX, unused);
          matrixRowAxis(m, 1, out.prevAxisY, unused);
          matrixRowAxis(m, 2, out.prevAxisZ, unused);
          // A Layer collider's centre was pushed back by half z, so the earlier centre gets the
          // same push along its own axis; otherwise a still layer would seem to move.
          for (int a = 0; a < 3; ++a)
            out.prevCentre[a] = centre[a] + (layerCollider ? out.half[2] * out.prevAxisZ[a] : 0.0f);
        }
      }
    }
    ++r.colliderCount;
  }
}
