/*
 * Draws the outlines of an instance's cutters over the comp view and lets Ctrl-clicks select,
 * change or delete them. For a draw or a click, collectOverlayCutters copies the cutters out of
 * the sequence data, adds their placement and camera, and refreshes their poses. Drawing turns
 * that copy into lines, while a click picks from it and then edits the live sequence data under
 * its lock. The selection lives in two atomics that the click writes and the drawing reads.
 */
#include "render_effect/frame/cutter_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render_effect/frame/cutter_pose.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/sequence_data_lock.h"
#include "render_effect/frame/volume_actions.h"  // raiseDirtyNonce
#include "sim_effect/capture/comp_space.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/state/effect_state.h"

// Layer id and index belong together: a cutter is drawn as selected only when both match. Index -1
// matches no cutter.
std::atomic<uint32_t> g_selectedCutterLayerId{0};
std::atomic<int32_t> g_selectedCutterIndex{-1};

namespace {

// The ring loops scale by 0.03125, which is 1/32. That factor must change with this count, or the
// rings will not close.
constexpr int32_t kCutterRingSegments = 32;
constexpr float kTwoPi = 6.2831855f;
constexpr float kMinReach = 20.0f;  // pixels around a cutter's centre that always pick it
// Added to every reach, so the smallest pick radius is 20 + 15 = 35 pixels.
constexpr float kReachMargin = 15.0f;
constexpr int32_t kKindEllipsoid = 0, kKindBox = 1, kKindCylinder = 4;

constexpr OverlayPen kSelectedPen{1.0f, 1.0f, 1.0f, 1.0f, 2.5f};
constexpr OverlayPen kSubtractPen{1.0f, 0.7f, 0.2f, 0.9f, 1.5f};
constexpr OverlayPen kCutterPen{0.25f, 0.85f, 1.0f, 0.9f, 1.5f};

struct Vec {
  float v[3];
};

// A cutter in the volume's voxel space.
struct PlacedCutter {
  // The entry and the origin are borrowed, so the OverlayCutters they come from must outlive this
  // object.
  const CutterEntry& c;
  float k;
  const float* origin;
  Vec centre() const {
    // The stored centre is a fraction in which 0.5 falls on the origin: with k = 100, a value of
    // 0.75 lies 25 units from it.
    return {{origin[0] + k * (c.centre[0] - 0.5f), origin[1] + k * (c.centre[1] - 0.5f),
             origin[2] + k * (c.centre[2] - 0.5f)}};
  }
  const float* row(int i) const { return c.rotation + 3 * i; }
  // centre + K (u hx row0 + v hy row1 + w hz row2)
  Vec at(float u, float v, float w) const {
    Vec p = centre();
    for (int i = 0; i < 3; ++i)
      p.v[i] += k * (u * c.halfSize[0] * row(0)[i] + v * c.halfSize[1] * row(1)[i] + w * c.halfSize[2] * row(2)[i]);
    return p;
  }
};

// Draws an ellipse in the plane of local axes a and b, with the third coordinate at 0. The loop
// visits 33 points for 32 edges, the last point falling on the first.
void cutterRing(OverlayLines& out, const OverlayCamera& cam, const PlacedCutter& p, int a, int b) {
  Vec prev{};
  for (int32_t i = 0; i <= kCutterRingSegments; ++i) {
    const float angle = float(i) * 0.03125f * kTwoPi;
    float uvw[3] = {0, 0, 0};
    uvw[a] = std::cos(angle);
    uvw[b] = std::sin(angle);
    const Vec q = p.at(uvw[0], uvw[1], uvw[2]);
    if (i > 0) out.edge(cam, prev.v, q.v);
    prev = q;
  }
}

void cutterShape(OverlayLines& out, const OverlayCamera& cam, const PlacedCutter& p) {
  switch (p.c.kind) {
    case kKindEllipsoid:
      cutterRing(out, cam, p, 1, 2);
      cutterRing(out, cam, p, 0, 2);
      cutterRing(out, cam, p, 0, 1);
      break;
    case kKindBox: {
      Vec corner[8];
      // The bits of n choose the signs, bit 2 for u, bit 1 for v and bit 0 for w, so n = 5 is the
      // corner (1, -1, 1).
      for (int n = 0; n < 8; ++n) corner[n] = p.at((n & 4) ? 1.f : -1.f, (n & 2) ? 1.f : -1.f, (n & 1) ? 1.f : -1.f);
      // Two corners share an edge when their numbers differ in exactly one bit, so their XOR is 1,
      // 2 or 4. Starting b above a visits each pair once and gives 12 edges.
      for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b)
          if ((a ^ b) == 1 || (a ^ b) == 2 || (a ^ b) == 4) out.edge(cam, corner[a].v, corner[b].v);
      break;
    }
    // The cylinder stands along local axis v: two rims at v = 1 and v = -1, joined by four lines a
    // quarter turn apart.
    case kKindCylinder: {
      Vec prevTop{}, prevBottom{};
      for (int32_t i = 0; i <= kCutterRingSegments; ++i) {
        const float angle = float(i) * 0.03125f * kTwoPi;
        const Vec t = p.at(std::cos(angle), 1.0f, std::sin(angle));
        const Vec b = p.at(std::cos(angle), -1.0f, std::sin(angle));
        if (i > 0) {
          out.edge(cam, prevTop.v, t.v);
          out.edge(cam, prevBottom.v, b.v);
        }
        prevTop = t;
        prevBottom = b;
      }
      for (int j = 0; j < 4; ++j) {
        const float angle = float(j) * 0.25f * kTwoPi;
        const Vec t = p.at(std::cos(angle), 1.0f, std::sin(angle));
        const Vec b = p.at(std::cos(angle), -1.0f, std::sin(angle));
        out.edge(cam, t.v, b.v);
      }
      break;
    }
    // Any other kind is drawn as a flat rectangle in the plane w = 0.
    default: {
      const Vec q[4] = {p.at(-1, -1, 0), p.at(1, -1, 0), p.at(1, 1, 0), p.at(-1, 1, 0)};
      for (int i = 0; i < 4; ++i) out.edge(cam, q[i].v, q[(i + 1) % 4].v);
      break;
    }
  }
}

// Copies the instance's cutters and its layer id out of the sequence data.
bool copyCutters(PF_InData* in, PF_ParamDef* params[], OverlayCutters& out) {
  if (!in) return false;
  RenderSequenceDataLock lock(in);
  RenderSequenceData* sd = lock.record();
  if (!sd) return false;
  out.layerId = ensureLayerId(in, params, sd->layerId, sd->path[0] != '\0');
  // An id obtained here is stored back, so even a draw can write to the sequence data. A zero
  // result leaves the stored id alone.
  sd->layerId = out.layerId ? out.layerId : sd->layerId;
  // The count comes from stored data, so it is clamped before it sizes the copy below.
  out.count = std::clamp(sd->cutterCount, 0, kMaxCutterEntries);
  std::memcpy(out.cutters, sd->cutters, sizeof(CutterEntry) * size_t(out.count));
  return true;
}

// Needs out.layerId already set. A missing entry or a scale that is not positive means there is no
// placement, and nothing is drawn or picked.
bool readPlacement(OverlayCutters& out) {
  std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
  const auto it = g_layerSourceInfo.find(out.layerId);
  if (it == g_layerSourceInfo.end()) return false;
  out.k = it->second.cutterScale;
  std::copy(it->second.cutterOrigin, it->second.cutterOrigin + 3, out.origin);
  return out.k > 0.0f;
}

}  // namespace

bool collectOverlayCutters(PF_InData* in, PF_ParamDef* params[], OverlayCutters& out) {
  out = OverlayCutters{};
  // The order matters: copyCutters sets the layer id by which readPlacement looks up the scale and
  // origin. On a false return out may be partly filled.
  if (!copyCutters(in, params, out) || out.layerId == 0 || !readPlacement(out)) return false;
  out.camera = initOverlayCameraPlacement(in, in->current_time, out.k, out.origin[0], out.origin[1], out.origin[2]);
  if (!out.camera.valid) return false;
  // Each cutter follows its Null as the renderer does: the pose at the
  // current comp time replaces the one stored when the cutter was added.
  A_Time compTime{};
  // Poses are refreshed in the copy, so the entries in the sequence data are not changed. Without
  // a plugin id, suites or a comp time, the stored poses are used.
  if (g_aegpPluginId.load() != 0 && in->pica_basicP &&
      effectToCompTime(in, in->current_time, in->time_scale, compTime))
    for (int32_t i = 0; i < out.count; ++i)
      refreshCutterPoseFromNull(in, compTime, out.camera.planeWidth, out.camera.planeHeight, out.cutters[i]);
  return true;
}

OverlayLines cutterOverlayLines(const OverlayCutters& cutters, uint32_t selectedLayerId, int32_t selectedIndex) {
  OverlayLines out;
  for (int32_t i = 0; i < std::clamp(cutters.count, 0, kMaxCutterEntries); ++i) {
    const CutterEntry& c = cutters.cutters[i];
    const bool selected = cutters.layerId == selectedLayerId && i == selectedIndex;
    // The selection colour takes precedence, so a selected cutter does not show whether its mode
    // is 1.
    out.usePen(selected ? kSelectedPen : c.mode == 1 ? kSubtractPen : kCutterPen);
    cutterShape(out, cutters.camera, PlacedCutter{c, cutters.k, cutters.origin});
  }
  return out;
}

// Returns the index of the cutter whose projected centre is nearest the point and within its
// reach, or -1. A cutter whose centre cannot be projected is passed over.
int32_t pickOverlayCutter(const OverlayCutters& cutters, float cx, float cy) {
  float best = 1e30f;
  int32_t hit = -1;
  for (int32_t i = 0; i < std::clamp(cutters.count, 0, kMaxCutterEntries); ++i) {
    const PlacedCutter p{cutters.cutters[i], cutters.k, cutters.origin};
    const Vec c = p.centre();
    float sx, sy;
    if (!projectOverlayPoint(cutters.camera, c.v, sx, sy)) continue;
    const float extent = std::max({p.c.halfSize[0], p.c.halfSize[1], p.c.halfSize[2]});
    Vec rim = c;
    for (int j = 0; j < 3; ++j) rim.v[j] += cutters.k * extent * p.row(0)[j];
    // The reach is the projected distance from the centre to a rim point along row 0. A centre at
    // (100, 100) with its rim at (140, 130) gives 50, plus the margin 65. If the rim cannot be
    // projected, the minimum stands.
    float r = kMinReach, rx, ry;
    if (projectOverlayPoint(cutters.camera, rim.v, rx, ry)) r = std::max(kMinReach, std::hypot(rx - sx, ry - sy));
    r += kReachMargin;
    const float d2 = (sx - cx) * (sx - cx) + (sy - cy) * (sy - cy);
    // Squared distances are compared, and the strict test leaves a tie with the lower index.
    if (d2 <= r * r && d2 < best) {
      best = d2;
      hit = i;
    }
  }
  return hit;
}

// The index is checked against the live count, because it was picked from a copy made earlier. A
// double click deletes even with Shift held.
bool editCutterForClick(RenderSequenceData& data, int32_t index, A_long clicks, bool shift) {
  const int32_t count = std::clamp(data.cutterCount, 0, kMaxCutterEntries);
  if (index < 0 || index >= count) return false;
  CutterEntry& c = data.cutters[index];
  if (clicks >= 2) {
    // Closes the gap so that entries stay contiguous: deleting index 1 of 5 moves three entries
    // down, and slot 4 is then zeroed.
    std::memmove(&data.cutters[index], &data.cutters[index + 1], sizeof(CutterEntry) * size_t(count - index - 1));
    std::memset(&data.cutters[count - 1], 0, sizeof(CutterEntry));
    data.cutterCount = count - 1;
  } else if (shift) {
    c.mode ^= 1;
  } else {
    // Steps from ellipsoid to box to cylinder and back; any other kind becomes an ellipsoid.
    c.kind = c.kind == kKindEllipsoid ? kKindBox : c.kind == kKindBox ? kKindCylinder : kKindEllipsoid;
  }
  return true;
}

PF_Err drawCutterOverlay(PF_InData* in, PF_ParamDef* params[], PF_EventExtra* event) {
  OverlayCutters cutters;
  if (!collectOverlayCutters(in, params, cutters) || cutters.count == 0) return PF_Err_NONE;
  strokeOverlayLines(in, event, cutterOverlayLines(cutters, g_selectedCutterLayerId, g_selectedCutterIndex));
  return PF_Err_NONE;
}

PF_Err cutterClick(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_EventExtra* event) {
  const PF_DoClickEventInfo& click = event->u.do_click;
  // Without Ctrl or Cmd, or with no cutter hit, the event is left unmarked as handled and nothing
  // is changed.
  if (!(click.modifiers & PF_Mod_CMD_CTRL_KEY)) return PF_Err_NONE;
  OverlayCutters cutters;
  if (!collectOverlayCutters(in, params, cutters) || cutters.count == 0) return PF_Err_NONE;
  A_FloatPoint p{double(click.screen_point.h), double(click.screen_point.v)};
  if (event->cbs.frame_to_source) {
    // The callback works in 16.16 fixed point, so 12.5 is passed as 819200. If it returns an
    // error, the screen point is used as it is.
    A_FloatPoint fixed{std::round(p.x * 65536.0), std::round(p.y * 65536.0)};
    if (!event->cbs.frame_to_source(event->cbs.refcon, event->contextH, &fixed)) p = {fixed.x / 65536.0, fixed.y / 65536.0};
  }
  const int32_t hit = pickOverlayCutter(cutters, float(p.x), float(p.y));
  if (hit < 0) return PF_Err_NONE;
  bool deleted = false;
  {
    RenderSequenceDataLock lock(in);
    if (RenderSequenceData* sd = lock.record())
      deleted = editCutterForClick(*sd, hit, click.num_clicks, (click.modifiers & PF_Mod_SHIFT_KEY) != 0) &&
                click.num_clicks >= 2;
  }
  g_selectedCutterLayerId = cutters.layerId;
  // After a deletion the same index would name the next cutter, so the selection is cleared.
  g_selectedCutterIndex = deleted ? -1 : hit;
  if (out) {
    out->sequence_data = in->sequence_data;
    // The edit changes the rendered result and not just the overlay, so a new render is requested.
    out->out_flags |= PF_OutFlag_FORCE_RERENDER;
  }
  raiseDirtyNonce(in, params);
  event->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

PF_Err renderEffectCustomUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*,
                                 PF_EventExtra* event) {
  // Exceptions end here, so that none passes into the host that sent the event.
  try {
    if (!in || !event || !event->contextH || event->contextH->w_type != PF_Window_COMP) return PF_Err_NONE;
    if (event->e_type == PF_Event_DO_CLICK) return cutterClick(in, out, params, event);
    if (event->e_type == PF_Event_DRAW) {
      drawCutterOverlay(in, params, event);
      event->evt_out_flags |= PF_EO_HANDLED_EVENT;
    }
  } catch (...) {
  }
  return PF_Err_NONE;
}
