/*
 * Turns colliders into wireframe line segments and strokes them over the comp window on a draw
 * event. Control runs from compOverlayEvent, which filters events, to drawColliderOverlay, which
 * gathers the colliders and builds the camera, and on to colliderOverlayLines, which picks a shape
 * function by collider kind. The shape functions work in the colliders' own space and hand pairs
 * of points to OverlayLines::edge together with the camera. No state is kept between events.
 */
#include "sim_effect/overlays/collider_overlay.h"

#include <cmath>

#include "core/collider.h"
#include "sim_effect/overlays/overlay_colliders.h"

namespace {

constexpr int32_t kRingSegments = 40;
constexpr float kTwoPi = 6.2831855f;
constexpr OverlayPen kLayerPen{1.0f, 0.62f, 0.15f, 0.9f, 1.25f};
constexpr OverlayPen kColliderPen{0.45f, 1.0f, 0.65f, 0.8f, 1.25f};

struct Vec {
  float v[3];
};
// Computes c + a*u + b*w, the step from which the shape functions build their points; u and w are
// a collider's axes, and the weights carry its half sizes.
Vec along(const float c[3], float a, const float u[3], float b, const float w[3]) {
  return {{c[0] + a * u[0] + b * w[0], c[1] + a * u[1] + b * w[1], c[2] + a * u[2] + b * w[2]}};
}
Vec plus(const Vec& p, float a, const float u[3]) { return along(p.v, a, u, 0.0f, u); }

void ring(OverlayLines& out, const OverlayCamera& cam, const NMB_Collider& c, const float* u, float ru, const float* v,
          float rv) {
  Vec prev{};
  // Runs to kRingSegments inclusive: 41 points give 40 edges, and the last point, at a full turn,
  // closes the ring.
  for (int32_t i = 0; i <= kRingSegments; ++i) {
    const float a = float(i) / kRingSegments * kTwoPi;
    const Vec p = along(c.centre, std::cos(a) * ru, u, std::sin(a) * rv, v);
    if (i > 0) out.edge(cam, prev.v, p.v);
    prev = p;
  }
}

void box(OverlayLines& out, const OverlayCamera& cam, const NMB_Collider& c) {
  Vec corner[8];
  for (int n = 0; n < 8; ++n) {
    // The bits of n choose the signs: 4 for X, 2 for Y, 1 for Z. Corner 5 (binary 101) is thus +X,
    // -Y, +Z.
    const float i = (n & 4) ? 1.0f : -1.0f, j = (n & 2) ? 1.0f : -1.0f, k = (n & 1) ? 1.0f : -1.0f;
    corner[n] = plus(along(c.centre, i * c.half[0], c.axisX, j * c.half[1], c.axisY), k * c.half[2], c.axisZ);
  }
  for (int a = 0; a < 8; ++a)
    for (int b = a + 1; b < 8; ++b) {
      // Corners joined by a box edge differ in exactly one bit. Corners 5 and 7 give d = 2, an
      // edge along Y; 5 and 6 give d = 3, a face diagonal, which is skipped. Twelve edges remain.
      const int d = a ^ b;
      if (d == 1 || d == 2 || d == 4) out.edge(cam, corner[a].v, corner[b].v);
    }
}

// The Y axis is the cylinder's length, with half[1] as half its height; half[0] and half[2] are
// the radii along X and Z, so the ends may be elliptical.
void cylinder(OverlayLines& out, const OverlayCamera& cam, const NMB_Collider& c) {
  const Vec top = plus(Vec{{c.centre[0], c.centre[1], c.centre[2]}}, c.half[1], c.axisY);
  const Vec bottom = plus(Vec{{c.centre[0], c.centre[1], c.centre[2]}}, -c.half[1], c.axisY);
  Vec prevTop{}, prevBottom{};
  for (int32_t i = 0; i <= kRingSegments; ++i) {
    const float a = float(i) / kRingSegments * kTwoPi;
    const Vec t = along(top.v, std::cos(a) * c.half[0], c.axisX, std::sin(a) * c.half[2], c.axisZ);
    const Vec b = along(bottom.v, std::cos(a) * c.half[0], c.axisX, std::sin(a) * c.half[2], c.axisZ);
    if (i > 0) {
      out.edge(cam, prevTop.v, t.v);
      out.edge(cam, prevBottom.v, b.v);
    }
    // Side lines fall on quarter turns; i = 40 lands on the line of i = 0, which leaves four
    // distinct ones.
    if (i % 10 == 0) out.edge(cam, t.v, b.v);
    prevTop = t;
    prevBottom = b;
  }
}

void plane(OverlayLines& out, const OverlayCamera& cam, const NMB_Collider& c, int32_t resolution) {
  // A plane has no size of its own here, so the square follows the grid: resolution 100 gives s =
  // 60, a side of 120 and a normal 30 long.
  const float s = 0.6f * float(resolution);
  const Vec q[4] = {along(c.centre, -s, c.axisX, -s, c.axisY), along(c.centre, s, c.axisX, -s, c.axisY),
                    along(c.centre, s, c.axisX, s, c.axisY), along(c.centre, -s, c.axisX, s, c.axisY)};
  for (int i = 0; i < 4; ++i) out.edge(cam, q[i].v, q[(i + 1) % 4].v);
  const Vec tip = plus(Vec{{c.centre[0], c.centre[1], c.centre[2]}}, 0.5f * s, c.axisZ);
  out.edge(cam, c.centre, tip.v);
}

}  // namespace

OverlayLines colliderOverlayLines(const OverlayCamera& camera, const NMB_Collider* colliders, int32_t count,
                                  int32_t resolution) {
  OverlayLines out;
  for (int32_t n = 0; colliders && n < count; ++n) {
    const NMB_Collider& c = colliders[n];
    // The pen must be set before the collider's edges are added, since it applies to what follows.
    out.usePen(c.kind == kColliderLayer ? kLayerPen : kColliderPen);
    switch (c.kind) {
      case 0:
        ring(out, camera, c, c.axisX, c.half[0], c.axisY, c.half[1]);
        ring(out, camera, c, c.axisY, c.half[1], c.axisZ, c.half[2]);
        ring(out, camera, c, c.axisZ, c.half[2], c.axisX, c.half[0]);
        break;
      case 1:
      case 3: box(out, camera, c); break;
      case 2: plane(out, camera, c, resolution); break;
      case 4:
      case 5:
      case 6: cylinder(out, camera, c); break;
      default: break;
    }
  }
  return out;
}

PF_Err drawColliderOverlay(PF_InData* in, PF_ParamDef* params[], PF_EventExtra* event) {
  // Three slots match the most that gatherOverlayColliders copies out.
  NMB_Collider colliders[3] = {};
  int32_t count = 0, voxelCode = 1;
  gatherOverlayColliders(in, params, in->current_time, colliders, &count, &voxelCode);
  if (count <= 0) return PF_Err_NONE;
  const OverlayCamera camera = initOverlayCameraProjection(in, in->current_time, voxelCode);
  if (!camera.valid) return PF_Err_NONE;
  strokeOverlayLines(in, event, colliderOverlayLines(camera, colliders, count, camera.resolution));
  return PF_Err_NONE;
}

PF_Err compOverlayEvent(PF_InData* in, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* event) {
  try {
    if (!in || !event || !event->contextH || !params) return PF_Err_NONE;
    if (event->contextH->w_type != PF_Window_COMP || event->e_type != PF_Event_DRAW) return PF_Err_NONE;
    // Checks the index against the host's parameter count before params is read; a count of zero
    // skips this check.
    if (in->num_params > 0 && kViewCollidersIndex >= in->num_params) return PF_Err_NONE;
    const PF_ParamDef* view = params[kViewCollidersIndex];
    if (!view || !view->u.bd.value) return PF_Err_NONE;
    drawColliderOverlay(in, params, event);
    // Set after drawing, so an exception leaves the event unflagged. It is also set when there was
    // no collider to draw.
    event->evt_out_flags |= PF_EO_HANDLED_EVENT;
  } catch (...) {
  }
  return PF_Err_NONE;
}
