/*
 * Turns the world matrix of a Null layer into a cutter's pose inside the volume's normalised box.
 * refreshCutterPoseFromNull asks the host for the matrix and the anchor, cutterPoseFromMatrix
 * places the centre, and nullAxisFromMatrix gives one axis at a time. The cutter is written after
 * the matrix has been read, so an early return leaves the stored pose whole.
 */
#include "render_effect/frame/cutter_pose.h"

#include <algorithm>
#include <cmath>

#include "render_effect/frame/scene_capture.h"
#include "sim_effect/capture/comp_space.h"

namespace {

constexpr float kMinAxisLength = 1e-6f;
constexpr float kHalfSizePerUnitScale = 0.2f;

}  // namespace

void nullAxisFromMatrix(const A_Matrix4& m, int k, float outRow[3], float& outHalfSize) {
  const double a = m.mat[k][0], b = -m.mat[k][1], c = m.mat[k][2];
  // The floor keeps the divisions finite: an axis scaled to zero gives a zero row and a half size
  // of 2e-7.
  const float length = std::max(kMinAxisLength, float(std::sqrt(a * a + b * b + c * c)));
  outRow[0] = float(a) / length;
  outRow[1] = float(b) / length;
  outRow[2] = float(c) / length;
  outHalfSize = kHalfSizePerUnitScale * length;
}

void cutterPoseFromMatrix(const A_Matrix4& m, const double anchor[3], float planeWidth, float planeHeight,
                          CutterEntry& cutter) {
  const double longest = std::max(planeWidth, planeHeight);
  double w[3];
  for (int c = 0; c < 3; ++c)
    w[c] = anchor[0] * m.mat[0][c] + anchor[1] * m.mat[1][c] + anchor[2] * m.mat[2][c] + m.mat[3][c];
  // Dividing by the longer side on every axis keeps proportions. On a 1920 x 1080 plane, (1920,
  // 1080, 0) becomes (1.0, 0.21875, 0.5), with y flipped as in the axis rows.
  cutter.centre[0] = float((w[0] - planeWidth * 0.5) / longest + 0.5);
  cutter.centre[1] = float(0.5 - (w[1] - planeHeight * 0.5) / longest);
  cutter.centre[2] = float(w[2] / longest + 0.5);
  for (int k = 0; k < 3; ++k) nullAxisFromMatrix(m, k, cutter.rotation + 3 * k, cutter.halfSize[k]);
}

void refreshCutterPoseFromNull(const PF_InData* in, const A_Time& compTime, float planeWidth, float planeHeight,
                               CutterEntry& cutter) {
  if (!in || cutter.nullLayerId == 0 || std::max(planeWidth, planeHeight) < 1.0f) return;
  bool searched = false;
  AEGP_LayerH layer = findCompLayerById(in, cutter.nullLayerId, searched);
  A_Matrix4 m{};
  if (!layer || !layerToWorldAt(in, layer, compTime, m)) return;
  const double none[3] = {0.0, 0.0, 0.0};
  double anchor[3];
  LayerStreamReader{in, layer, compTime}.pointOr(AEGP_LayerStream_ANCHORPOINT, none, anchor);
  cutterPoseFromMatrix(m, anchor, planeWidth, planeHeight, cutter);
}
