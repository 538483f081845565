/*
 * Turns layer transforms into volume placements, and pairs of placements into voxel-to-voxel
 * mappings. The two readers fetch a layer's world matrix and anchor point from the host and hand
 * both to placementFromMatrix; they differ in the fallback anchor and in how a collapsed axis is
 * treated. projectSourcePlacement works on two finished placements and makes no host calls.
 * Placements built here have resolution 0, so it has to be filled in before projecting.
 */
#include "render_effect/frame/source_placement.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>

#include "sim_effect/capture/comp_space.h"

namespace {

constexpr float kShortest = 1e-6f;

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The centre of the layer's source item, (0, 0, 0) without one.
void sourceItemCentre(const PF_InData* in, AEGP_LayerH layer, double out[3]) {
  // Zeroed first, since the early return below must still leave a usable point.
  out[0] = out[1] = out[2] = 0.0;
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  AEGP_ItemH item = nullptr;
  A_long w = 0, h = 0;
  if (layers->AEGP_GetLayerSourceItem(layer, &item) != 0 || !item || items->AEGP_GetItemDimensions(item, &w, &h) != 0)
    return;
  out[0] = double(w) * 0.5;
  out[1] = double(h) * 0.5;
}

}  // namespace

VolumePlacement defaultPlacement(float width, float height) {
  VolumePlacement p;
  p.origin[0] = width * 0.5f;
  p.origin[1] = height * 0.5f;
  return p;
}

VolumePlacement placementFromMatrix(const A_Matrix4& m, const double anchor[3], bool shortRowIsX) {
  VolumePlacement p;
  // Points are row vectors here, so the translation is row 3 of the matrix.
  for (int c = 0; c < 3; ++c)
    p.origin[c] = float(anchor[0] * m.mat[0][c] + anchor[1] * m.mat[1][c] + anchor[2] * m.mat[2][c] + m.mat[3][c]);
  float* axes[3] = {p.axis0, p.axis1, p.axis2};
  float total = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float row[3] = {float(m.mat[k][0]), float(m.mat[k][1]), float(m.mat[k][2])};
    const float length = std::sqrt(dot3(row, row));
    // A short row still counts in the mean: lengths 2, 2 and 0 give a scale of 4/3.
    total += length;
    for (int c = 0; c < 3; ++c) {
      if (length > kShortest)
        axes[k][c] = row[c] / length;
      else
        axes[k][c] = shortRowIsX ? (c == 0 ? 1.0f : 0.0f) : row[c];
    }
  }
  p.scale = total / 3.0f;
  if (p.scale < kShortest) p.scale = 1.0f;
  return p;
}

bool readLinkPlacement(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime, VolumePlacement& out) {
  A_Matrix4 m{};
  if (!in || !layer || !layerToWorldAt(in, layer, compTime, m)) return false;
  double centre[3], anchor[3];
  sourceItemCentre(in, layer, centre);
  LayerStreamReader{in, layer, compTime}.pointOr(AEGP_LayerStream_ANCHORPOINT, centre, anchor);
  // Replaces the whole struct, so a resolution set in `out` before the call is lost.
  out = placementFromMatrix(m, anchor, true);
  return true;
}

bool readSourceLayerPlacement(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime, VolumePlacement& out) {
  A_Matrix4 m{};
  if (!in || !layer || !layerToWorldAt(in, layer, compTime, m)) return false;
  const double none[3] = {0.0, 0.0, 0.0};
  double anchor[3];
  LayerStreamReader{in, layer, compTime}.pointOr(AEGP_LayerStream_ANCHORPOINT, none, anchor);
  out = placementFromMatrix(m, anchor, false);
  return true;
}

SourceProjection projectSourcePlacement(const VolumePlacement& S, const VolumePlacement& Rf, float width,
                                        float height) {
  SourceProjection out{};
  const float d = float(S.resolution);
  const float a = float(Rf.resolution);
  const float c = S.scale > kShortest ? S.scale : 1.0f;
  const float longest = std::max(width, height);
  const float k = longest > 0.0f ? d / longest : 1.0f;
  const float referenceScale = Rf.scale > kShortest ? Rf.scale : 1.0f;
  // Source voxels per reference voxel: d = 200, a = 100 and equal scales give 2.
  const float B = (a > 0.0f ? d / a : 0.0f) * referenceScale / c;
  const float* sAxes[3] = {S.axis0, S.axis1, S.axis2};
  const float* rAxes[3] = {Rf.axis0, Rf.axis1, Rf.axis2};
  const float sign[3] = {1.0f, -1.0f, 1.0f};
  // The sign pair flips y on the way in and out, so the y-y term keeps its sign while x-y and y-z
  // terms change theirs.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.matrix[3 * i + j] = sign[i] * sign[j] * B * dot3(sAxes[i], rAxes[j]);
  const float delta[3] = {Rf.origin[0] - S.origin[0], Rf.origin[1] - S.origin[1], Rf.origin[2] - S.origin[2]};
  // Solved so that the reference centre a/2 lands on the source centre plus the origin shift. With
  // d = 200, a = 100, aligned axes, scale 1 and a 1920-wide plane, a reference origin 192 units to
  // the right gives 100 + 20 - 50 x 2 = 20, so voxel 50 lands at 120.
  for (int i = 0; i < 3; ++i)
    out.offset[i] = d * 0.5f + sign[i] * dot3(sAxes[i], delta) * k / c -
                    a * 0.5f * (out.matrix[3 * i] + out.matrix[3 * i + 1] + out.matrix[3 * i + 2]);
  return out;
}
