/*
 * Serves click, drag and draw events of the curve controls. curveUiEvent checks the event, finds
 * the control's row and passes both on; each handler then locks the value through CurveEdit and
 * works on a copy with a limited point count. A click resets the curve, removes, grabs or inserts
 * a point, and leaves the grabbed point in the event's continue_refcon for the drags that follow.
 * Clicks, drags, hit tests and drawing share curvePlotRect, so what is drawn and what can be hit
 * stay aligned.
 */
#include "effect_kit/controls/curve_ui.h"

#include "effect_kit/controls/control_drawing.h"
#include "effect_kit/controls/control_event.h"
#include "effect_kit/controls/host_handle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Push Over Life (175) has no control of its own; Control Graph (214) restores Rising.
constexpr CurveControlRow kSimCurves[] = {{171, 2023}, {172, 2024}, {173, 2025}, {174, 2026}, {176, 2029},
                                          {188, 2028}, {214, 2019}, {250, 2022}, {292, 2020}, {319, 2021}};

constexpr float kPointHitSquared = 49.0f;  // 7 pixels
constexpr float kPointGap = 0.01f;         // inner points keep this far from their neighbours
constexpr int kLineSamples = 97;

const CurveControlRow* findCurve(int32_t index) {
  for (const CurveControlRow& row : kSimCurves)
    if (row.index == index) return &row;
  return nullptr;
}

// The value of the event's parameter, locked for the event, with the point
// count taken to 2..8 in a working copy; put() writes the copy back.
class CurveEdit {
 public:
  // The host's memory stays locked as long as this object lives, and the caller must have checked
  // that param is not null, as isEffectControlEvent does for the event's own index.
  CurveEdit(const PF_InData* in, PF_ParamDef* param) : lock_(in, param->u.arb_d.value, sizeof(Curve)) {
    if (!lock_.data()) return;
    std::memcpy(&work, lock_.data(), sizeof work);
    work.count = clampCurvePointCount(work.count);
  }
  bool valid() const { return lock_.data() != nullptr; }
  // Writes through the lock's pointer, so call it only after valid() returned true.
  void put() const { std::memcpy(lock_.data(), &work, sizeof work); }
  Curve work{};

 private:
  HostHandleLock lock_;
};

float plotX(const CurvePlotRect& p, float x) { return std::clamp((x - p.left) / p.width, 0.0f, 1.0f); }
// Screen y grows downwards and curve y upwards, hence the flip: with top 8 and height 124, a
// pointer at y = 39 gives 1 - 31 / 124 = 0.75.
float plotY(const CurvePlotRect& p, float y) { return std::clamp(1.0f - (y - p.top) / p.height, 0.0f, 1.0f); }

PF_Err curveClick(const CurveControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  if (!inControlArea(e)) return PF_Err_NONE;
  CurveEdit edit(in, params[row.index]);
  if (!edit.valid()) return PF_Err_NONE;
  Curve& c = edit.work;
  PF_DoClickEventInfo& click = e->u.do_click;
  // Slot 0 holds the grabbed point's index plus one, with 0 for none; slot 1 becomes 1 once the
  // gesture has changed the curve. Clearing both keeps an earlier gesture from moving a point.
  click.continue_refcon[0] = click.continue_refcon[1] = 0;
  auto changedAndHandled = [&] {
    edit.put();
    markParamChanged(params, row.index);
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
    return PF_Err_NONE;
  };
  // Tested before the hit test, so the reset works anywhere in the control area, even on a point.
  if (click.modifiers & PF_Mod_OPT_ALT_KEY) {
    fillCurveDefaultForId(c, row.resetId);
    return changedAndHandled();
  }
  const CurvePlotRect plot = curvePlotRect(e->effect_win.current_frame);
  const float x = float(click.screen_point.h), y = float(click.screen_point.v);
  const int32_t i = hitCurvePoint(c, plot, x, y);
  const int32_t n = c.count;
  if (i >= 0) {
    // End points can't be removed, which keeps at least two points and leaves x = 0 and x = 1
    // occupied.
    const bool inner = i > 0 && i < n - 1;
    if (inner && (click.num_clicks > 1 || (click.modifiers & PF_Mod_CMD_CTRL_KEY))) {
      for (int32_t k = i; k < n - 1; ++k) {
        c.x[k] = c.x[k + 1];
        c.y[k] = c.y[k + 1];
      }
      // The vacated slot is cleared because value comparison also covers entries beyond the count.
      c.x[n - 1] = c.y[n - 1] = 0.0f;
      c.count = n - 1;
      return changedAndHandled();
    }
    click.send_drag = 1;
    // Grabbing alone leaves the value untouched, so nothing is written back or marked until a drag
    // moves the point.
    click.continue_refcon[0] = i + 1;
  } else if (x >= plot.left && x <= plot.left + plot.width && y >= plot.top && y <= plot.top + plot.height &&
             n < kCurveMaxPoints) {
    const float xn = plotX(plot, x);
    // j becomes the new point's index: the first inner point at or right of the click, else the
    // last point, so nothing is inserted outside the ends.
    int32_t j = n - 1;
    for (int32_t k = 1; k <= n - 2; ++k) {
      if (xn <= c.x[k]) {
        j = k;
        break;
      }
    }
    // Too close to a neighbour, no point is added: between 0 and 1 a click at 0.995 fails, as it
    // must lie below 0.99. The click still counts as handled.
    if (c.x[j - 1] + kPointGap < xn && xn < c.x[j] - kPointGap) {
      // Shifts from the top down so no point is overwritten before it is copied; n is below the
      // maximum here, so slot n exists.
      for (int32_t k = n; k > j; --k) {
        c.x[k] = c.x[k - 1];
        c.y[k] = c.y[k - 1];
      }
      c.x[j] = xn;
      c.y[j] = plotY(plot, y);
      c.count = n + 1;
      // The new point is grabbed at once, so the same press can go on to drag it, and the change
      // is already recorded.
      click.continue_refcon[0] = j + 1;
      click.continue_refcon[1] = 1;
      click.send_drag = 1;
      return changedAndHandled();
    }
  }
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

bool sameFloat(float a, float b) { return a == b; }  // a NaN on either side is a change

PF_Err curveDrag(const CurveControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  CurveEdit edit(in, params[row.index]);
  if (!edit.valid()) return PF_Err_NONE;
  Curve& c = edit.work;
  PF_DoClickEventInfo& click = e->u.do_click;
  const intptr_t k = click.continue_refcon[0] - 1;
  bool changed = false;
  // k is -1 when the click grabbed nothing. The upper test covers a curve that has lost points
  // since the click.
  if (k >= 0 && k < c.count) {
    const CurvePlotRect plot = curvePlotRect(e->effect_win.current_frame);
    const float xn = plotX(plot, float(click.screen_point.h)), yn = plotY(plot, float(click.screen_point.v));
    float nx;
    if (k == 0)
      nx = 0.0f;
    else if (k == c.count - 1)
      nx = 1.0f;
    else
      nx = std::max(std::min(xn, c.x[k + 1] - kPointGap), c.x[k - 1] + kPointGap);
    changed = !sameFloat(nx, c.x[k]) || !sameFloat(yn, c.y[k]);
    c.x[k] = nx;
    c.y[k] = yn;
    if (changed) {
      click.continue_refcon[1] = 1;
      edit.put();
    }
  }
  // The last drag event marks the parameter again if anything changed during the gesture, even
  // when the pointer did not move this time.
  if (changed || (click.last_time && click.continue_refcon[1])) markParamChanged(params, row.index);
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

void drawCurveControl(const CurveControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  ControlCanvas canvas(in, e);
  if (!canvas.ready()) return;
  CurveEdit edit(in, params[row.index]);
  if (!edit.valid()) return;
  const Curve& c = edit.work;
  const CurvePlotRect p = curvePlotRect(e->effect_win.current_frame);
  const float L = p.left, T = p.top, W = p.width, H = p.height;

  // Anti-aliasing is off only for the background, grid and frame; restoring the state before the
  // curve and dots are drawn keeps the setting from reaching them.
  canvas.pushState();
  canvas.antiAliasOff();
  canvas.paintRect(L, T, W, H, {0.13f, 0.13f, 0.13f, 1.0f});
  constexpr DRAWBOT_ColorRGBA grid{0.22f, 0.22f, 0.22f, 1.0f};
  for (const float h : {0.25f, 0.5f, 0.75f}) {
    canvas.paintRect(L + h * W, T, 1.0f, H, grid);
    canvas.paintRect(L, T + (1.0f - h) * H, W, 1.0f, grid);
  }
  constexpr DRAWBOT_ColorRGBA frame{0.32f, 0.32f, 0.32f, 1.0f};
  canvas.paintRect(L, T, W, 1.0f, frame);
  canvas.paintRect(L, T + H - 1.0f, W, 1.0f, frame);
  canvas.paintRect(L, T, 1.0f, H, frame);
  canvas.paintRect(L + W - 1.0f, T, 1.0f, H, frame);
  canvas.popState();

  DRAWBOT_PointF32 line[kLineSamples];
  for (int i = 0; i < kLineSamples; ++i) {
    const float t = float(i) / float(kLineSamples - 1);
    // Uses the same evaluation as sampling, so the line shows the values a reader gets. 97 samples
    // make 96 equal steps and include both ends.
    line[i] = {L + t * W, T + (1.0f - evalCurve(c.x, c.y, c.count, t)) * H};
  }
  canvas.stroke(ControlCanvas::Path(canvas, line, kLineSamples, false), {0.88f, 0.88f, 0.88f, 1.0f}, 1.5f);

  for (int32_t i = 0; i < c.count; ++i) {
    const ControlCanvas::Path dot(canvas, {L + W * c.x[i], T + (1.0f - c.y[i]) * H}, 3.5f);
    canvas.fill(dot, {0.95f, 0.72f, 0.3f, 1.0f});
    canvas.stroke(dot, {0.05f, 0.05f, 0.05f, 1.0f}, 1.0f);
  }
}

}  // namespace

std::span<const CurveControlRow> simCurveControls() { return kSimCurves; }

CurvePlotRect curvePlotRect(const PF_Rect& frame) {
  const A_long high = frame.bottom - frame.top;
  // A width below 60 is taken as 60 and a height below 40 as 140, so the plot is at least 44 by 24
  // and plotX and plotY never divide by zero. A 200 by 30 frame gives 184 by 124.
  return {float(frame.left + 8), float(frame.top + 8), float(std::max<A_long>(60, frame.right - frame.left) - 16),
          float((high < 40 ? 140 : high) - 16)};
}

int32_t hitCurvePoint(const Curve& c, const CurvePlotRect& plot, float x, float y) {
  const int32_t n = clampCurvePointCount(c.count);
  int32_t hit = -1;
  float best = kPointHitSquared;
  for (int32_t i = 0; i < n; ++i) {
    const float dx = x - (plot.left + plot.width * c.x[i]);
    const float dy = y - (plot.top + (1.0f - c.y[i]) * plot.height);
    const float d2 = dx * dx + dy * dy;
    // The nearest point wins; at equal distance the later one does, and a distance of exactly 7
    // pixels still hits.
    if (d2 <= best) {
      hit = i;
      best = d2;
    }
  }
  return hit;
}

PF_Err curveUiEvent(PF_InData* in, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* e) {
  // Exceptions are turned into an error code here so that none passes into the host's call.
  try {
    if (!isEffectControlEvent(in, params, e)) return PF_Err_NONE;
    const CurveControlRow* row = findCurve(e->effect_win.index);
    if (!row) return PF_Err_NONE;
    switch (e->e_type) {
      case PF_Event_DO_CLICK: return curveClick(*row, in, params, e);
      // The area is not tested for drags, unlike clicks and draws; curveDrag clamps the pointer to
      // the plot instead.
      case PF_Event_DRAG: return curveDrag(*row, in, params, e);
      case PF_Event_DRAW:
        if (!inControlArea(e)) return PF_Err_NONE;
        drawCurveControl(*row, in, params, e);
        e->evt_out_flags |= PF_EO_HANDLED_EVENT;
        return PF_Err_NONE;
      default: return PF_Err_NONE;
    }
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}
