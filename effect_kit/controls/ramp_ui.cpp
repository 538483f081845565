/*
 * Serves the custom-UI events of the ramp controls: rampUiEvent finds the control's row by
 * parameter index and passes the event to the click, drag, draw or hover code. Each of these locks
 * the parameter's value through RampEdit and works on a copy whose stop count is in range. Clicks
 * and drags write the whole copy back with put(), hovering writes one field in place, and drawing
 * writes nothing. A click leaves the stop index and a changed flag in continue_refcon, and the
 * drag events that follow read and update both, so the two words must stay in step with the sorted
 * stops.
 */
#include "effect_kit/controls/ramp_ui.h"

#include "effect_kit/controls/control_drawing.h"
#include "effect_kit/controls/control_event.h"
#include "effect_kit/controls/host_handle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using L = RampLook;

// The simulation effect's ramps: seven that shape the simulation, nine of the look.
constexpr RampControlRow kSimRamps[] = {
    {218, L::BlackToWhite, -1, true, false, false},   {243, L::BlackToWhite, -1, true, false, false},
    {254, L::BlackToWhite, -1, true, false, false},   {291, L::BlackToWhite, -1, true, false, false},
    {308, L::BlackToWhite, -1, true, false, false},   {323, L::BlackToWhite, -1, true, false, false},
    {328, L::BlackToWhite, -1, true, false, false},   {384, L::BlackToWhite, -1, false, false, false},
    {396, L::SmokePreset, 395, false, true, false},   {397, L::BlackToWhite, -1, false, false, false},
    {401, L::White, -1, false, true, false},          {409, L::FirePreset, 410, false, true, false},
    {417, L::Intensity, -1, false, false, false},     {430, L::BlackToWhite, -1, false, false, false},
    {443, L::ScatterPreset, 442, false, true, true},  {464, L::BlackToWhite, -1, false, false, false},
};

// The render effect has the nine look ramps, each 331 places earlier.
constexpr int32_t kRenderIndexShift = 331;
// Moves a simulation row to the render effect's numbering. A popup of -1 stays -1, since shifting
// it would turn "none" into another negative number; 443 with popup 442 becomes 112 with popup
// 111.
constexpr RampControlRow shifted(RampControlRow r) {
  r.index -= kRenderIndexShift;
  if (r.presetPopup >= 0) r.presetPopup -= kRenderIndexShift;
  return r;
}
constexpr RampControlRow kRenderRamps[] = {
    shifted(kSimRamps[7]),  shifted(kSimRamps[8]),  shifted(kSimRamps[9]),
    shifted(kSimRamps[10]), shifted(kSimRamps[11]), shifted(kSimRamps[12]),
    shifted(kSimRamps[13]), shifted(kSimRamps[14]), shifted(kSimRamps[15]),
};
static_assert(kRenderRamps[0].index == 53 && kRenderRamps[8].index == 133 && kRenderRamps[7].presetPopup == 111);

// Horizontal reach of a stop, for clicks and hovering alike. The comparison is strict, so a
// pointer exactly 12 pixels away misses.
constexpr float kStopHitPixels = 12.0f;
// Measured from the top of the control. The markers end 46 pixels down, so a release must be more
// than 18 pixels below them to delete a stop.
constexpr float kDeleteBelowTop = 64.0f;
// A dragged stop stays just inside the ends, while a stop added by a click may sit at exactly 0 or
// 1.
constexpr float kDraggedLowest = 0.001f, kDraggedHighest = 0.999f;

// The value of the event's parameter, locked for the event, with the stop
// count taken to 2..32 in a working copy; put() writes the copy back.
class RampEdit {
 public:
  // When the lock gives no data, work stays all zero. Callers test valid() first, because put()
  // and stored() use the locked pointer without a test of their own.
  RampEdit(const PF_InData* in, PF_ParamDef* param) : lock_(in, param->u.arb_d.value, sizeof(Ramp)) {
    if (!lock_.data()) return;
    std::memcpy(&work, lock_.data(), sizeof work);
    work.count = clampRampStopCount(work.count);
  }
  bool valid() const { return lock_.data() != nullptr; }
  // The locked value itself, for changing a single field without writing back the copy and its
  // adjusted count.
  Ramp* stored() const { return lock_.as<Ramp>(); }
  void put() const { std::memcpy(lock_.data(), &work, sizeof work); }
  Ramp work{};

 private:
  HostHandleLock lock_;
};

// Fills r with the control's reset look. The preset functions return false and leave r unchanged
// for a popup value that names no preset, such as 1, so the fallback fill must follow or the
// Alt-click would reset nothing.
void fillLook(const RampControlRow& row, const PF_InData* in, PF_ParamDef* params[], Ramp& r) {
  switch (row.look) {
    case L::BlackToWhite: fillBlackToWhiteRamp(r); return;
    case L::White: fillWhiteRamp(r); return;
    case L::Intensity: fillIntensityRampDefault(r); return;
    case L::SmokePreset:
      if (!applySmokePreset(r, popupValue(in, params, row.presetPopup, 0))) fillGreySmokeRamp(r);
      return;
    case L::ScatterPreset:
      if (!applyScatterPreset(r, popupValue(in, params, row.presetPopup, 0))) fillClassicFireRamp(r);
      return;
    case L::FirePreset:
      if (!applyFirePreset(r, popupValue(in, params, row.presetPopup, 0))) fillClassicFireRamp(r);
      return;
  }
}

// A marked change of the scatter colour ramp moves its preset popup from
// "Custom" (1) to "Classic Fire" (2); any other item stays.
void markRampChanged(const RampControlRow& row, const PF_InData* in, PF_ParamDef* params[]) {
  // The ramp is marked in any case; the popup is touched just for the row with scatterColour set,
  // whose presetPopup is a real index.
  markParamChanged(params, row.index);
  if (row.scatterColour && popupValue(in, params, row.presetPopup, 0) == 1)
    setPopupValue(in, params, row.presetPopup, 2);
}

// The nearest stop less than `reach` pixels from x (the first of equal distances), or -1.
int32_t nearestStop(const Ramp& r, float x, float (*stopX)(const RampGeometry&, float), const RampGeometry& g,
                    float reach, float best) {
  int32_t hit = -1;
  for (int32_t i = 0; i < r.count; ++i) {
    const float d = std::fabs(x - stopX(g, r.stops[i].position));
    // Both limits must hold: reach is fixed, best shrinks with each closer stop. Being strict, the
    // test keeps the lower index on a tie, and a NaN distance fails it.
    if (d < reach && d < best) {
      hit = i;
      best = d;
    }
  }
  return hit;
}
float clickStopX(const RampGeometry& g, float p) { return g.stopX(p); }
// Hovering measures from a 2-pixel inset over max(40, width) - 4 pixels.
float hoverStopX(const RampGeometry& g, float p) { return g.left + 2.0f + (g.width + 12.0f) * p; }

// Lets the user pick a new colour for s. Returns false with s untouched when the suite or its
// dialog is unavailable, the dialog returns anything but PF_Err_NONE, or a picked channel is not
// finite, so the caller can take true to mean a changed ramp.
bool pickStopColour(const PF_InData* in, RampStop& s) {
  SuiteScope<PF_AppSuite4> app(in ? in->pica_basicP : nullptr, kPFAppSuite, kPFAppSuiteVersion4, nullptr);
  if (!app.get() || !app->PF_AppColorPickerDialog) return false;
  // PF_PixelFloat starts with alpha, hence the leading 1.
  const PF_PixelFloat sample{1.0f, s.red, s.green, s.blue};
  PF_PixelFloat picked{};
  if (app->PF_AppColorPickerDialog("Stop Color", &sample, false, &picked) != PF_Err_NONE) return false;
  // A stop's colour lies in 0..1, as a stored ramp is read back (mendRampStops).
  if (!std::isfinite(picked.red) || !std::isfinite(picked.green) || !std::isfinite(picked.blue)) return false;
  s.red = std::clamp(picked.red, 0.0f, 1.0f);
  s.green = std::clamp(picked.green, 0.0f, 1.0f);
  s.blue = std::clamp(picked.blue, 0.0f, 1.0f);
  return true;
}

// Modifier clicks act on the whole ramp and end there; a plain click selects, recolours or adds a
// stop and starts a drag. The order of the tests decides mixed modifiers: Alt+Shift wins with or
// without Ctrl, Ctrl+Alt reverses like Ctrl alone, and Shift alone counts as a plain click.
PF_Err rampClick(const RampControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  if (!inControlArea(e)) return PF_Err_NONE;
  RampEdit edit(in, params[row.index]);
  if (!edit.valid()) return PF_Err_NONE;
  Ramp& r = edit.work;
  PF_DoClickEventInfo& click = e->u.do_click;
  const A_long mods = click.modifiers;
  const bool ctrl = mods & PF_Mod_CMD_CTRL_KEY, shift = mods & PF_Mod_SHIFT_KEY, alt = mods & PF_Mod_OPT_ALT_KEY;

  bool wholeRamp = true;  // the reset tail below
  if (alt && shift) {
    fillBlackToWhiteRamp(r);
  } else if (ctrl && !alt && shift) {
    if (row.colourRamp) {
      // Claims the click although nothing changes, so that it does not go on to act as a plain
      // click and add or select a stop.
      e->evt_out_flags |= PF_EO_HANDLED_EVENT;
      return PF_Err_NONE;
    }
    for (int32_t i = 0; i < r.count; ++i) {
      RampStop& s = r.stops[i];
      s.red = 1.0f - s.red;
      s.green = 1.0f - s.green;
      s.blue = 1.0f - s.blue;
    }
  } else if (ctrl) {
    reverseRampStops(r);
  } else if (alt) {
    // This reset ends here instead of in the shared tail: it calls markParamChanged directly, so
    // the scatter preset popup it has just read is left where it is.
    fillLook(row, in, params, r);
    r.selectedStop = -1;
    edit.put();
    markParamChanged(params, row.index);
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
    return PF_Err_NONE;
  } else {
    wholeRamp = false;
  }
  if (wholeRamp) {
    // The edit may have replaced or reordered the stops, so an old selection could name another
    // stop.
    r.selectedStop = -1;
    edit.put();
    markRampChanged(row, in, params);
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
    return PF_Err_NONE;
  }

  const RampGeometry g = RampGeometry::of(e->effect_win.current_frame);
  const float x = float(click.screen_point.h), y = float(click.screen_point.v);
  bool changed = false;
  // Stops are tried before the bar, and by x alone. A click anywhere in the control within 12
  // pixels of a stop's x therefore takes that stop, and a new one cannot be added that close.
  const int32_t hit = nearestStop(r, x, clickStopX, g, kStopHitPixels, 999.0f);
  if (hit >= 0) {
    // The dialog opens from the second click on. If no colour comes back, the stop is still
    // selected and can be dragged.
    if (click.num_clicks > 1 && pickStopColour(in, r.stops[hit])) changed = true;
    r.selectedStop = hit;
    click.continue_refcon[0] = hit;
    click.send_drag = 1;
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  } else if (y >= g.barTop() && y <= g.barTop() + 28.0f && r.count < kRampMaxStops) {
    // With the control's left edge at 0 and a usable width of 200, a click at x = 58 gives (58 -
    // 8) / 200 = 0.25. Clicks beside the bar clamp to its ends.
    const float t = std::clamp((x - g.barLeft()) / g.width, 0.0f, 1.0f);
    // The slot after the last used stop; the count test above keeps it inside the array.
    RampStop& s = r.stops[r.count];
    s.position = t;
    // Must run before count grows: the ramp is evaluated without the new stop, which thus takes
    // the colour already shown at t.
    evalRamp(&r, t, s.red, s.green, s.blue);
    s.blend = kRampBlendLinear;
    r.count += 1;
    // Sorting may move the new stop, so s is not to be used after this; j is where the stop ended
    // up.
    const int32_t j = sortStopsByPosition(r, r.count - 1);
    r.selectedStop = j;
    click.continue_refcon[0] = j;
    changed = true;
    click.send_drag = 1;
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  }
  // A plain hit is stored too, for its selection, but is not marked as a change.
  if (hit >= 0 || changed) edit.put();
  click.continue_refcon[1] = changed ? 1 : 0;
  if (changed) markRampChanged(row, in, params);
  return PF_Err_NONE;
}

PF_Err rampDrag(const RampControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  RampEdit edit(in, params[row.index]);
  if (!edit.valid()) return PF_Err_NONE;
  Ramp& r = edit.work;
  PF_DoClickEventInfo& click = e->u.do_click;
  const RampGeometry g = RampGeometry::of(e->effect_win.current_frame);
  const intptr_t i = click.continue_refcon[0];
  bool moved = false;
  // The index comes from an earlier event while the value is read afresh, so it is checked against
  // the present count. A drag without a valid stop is claimed and does nothing else.
  if (i >= 0 && i < r.count) {
    if (click.last_time) {
      // Deleting waits for the release: until then a pointer far below the control just moves the
      // stop sideways. Two stops always remain, the least a valid ramp has.
      if (float(click.screen_point.v) - g.top > kDeleteBelowTop && r.count > 2) {
        // Closes the gap: with 5 stops and i = 1, the 3 stops from index 2 move down by one. For
        // the last stop the size is 0.
        std::memmove(&r.stops[i], &r.stops[i + 1], sizeof(RampStop) * size_t(r.count - 1 - i));
        r.count -= 1;
        // Clears the slot freed at the end, as unused stops are kept zero.
        r.stops[r.count] = RampStop{};
        click.continue_refcon[1] = 1;
      }
      r.selectedStop = -1;
    } else {
      const float x = float(click.screen_point.h);
      r.stops[i].position = std::clamp((x - g.barLeft()) / g.width, kDraggedLowest, kDraggedHighest);
      // A stop dragged past a neighbour changes index: with stops at 0.2, 0.5 and 0.7, moving
      // index 1 to 0.8 gives 2. Without storing that in word 0, the next drag event would move the
      // neighbour.
      const int32_t j = sortStopsByPosition(r, int32_t(i));
      click.continue_refcon[0] = j;
      r.selectedStop = j;
      click.continue_refcon[1] = 1;
      moved = true;
    }
    edit.put();
  }
  // Each move marks the ramp. The release marks it again if word 1 is set, which also covers a
  // stop added or recoloured by the click and a deletion.
  if (moved || (click.last_time && click.continue_refcon[1])) markRampChanged(row, in, params);
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

void hoverUpdate(const RampControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  RampEdit edit(in, params[row.index]);
  if (!edit.valid()) return;
  const RampGeometry g = RampGeometry::of(e->effect_win.current_frame);
  const int32_t before = edit.work.hoveredStop;
  // Hovering uses a slightly wider mapping than clicking. For a control 216 pixels wide both put
  // position 0.5 at left + 108, but position 0 lies at left + 2 here and at left + 8 for a click.
  const int32_t now = nearestStop(edit.work, float(eventPoint(e).h), hoverStopX, g, kStopHitPixels, 999.0f);
  edit.stored()->hoveredStop = now;
  // Marked just when the hovered stop changes, so moving the pointer near one stop does not mark
  // the ramp again and again.
  if (now != before && !row.shapesSimulation) markParamChanged(params, row.index);
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
}

void hoverClear(const RampControlRow& row, PF_InData* in, PF_ParamDef* params[]) {
  RampEdit edit(in, params[row.index]);
  if (!edit.valid() || edit.work.hoveredStop < 0) return;
  edit.stored()->hoveredStop = -1;
  if (!row.shapesSimulation) markParamChanged(params, row.index);
}

constexpr DRAWBOT_ColorRGBA kFrameColour{0.15f, 0.15f, 0.15f, 1.0f};
constexpr DRAWBOT_ColorRGBA kMarkerOutline{0.65f, 0.65f, 0.65f, 1.0f};
constexpr DRAWBOT_ColorRGBA kSelectedPen{1.0f, 1.0f, 1.0f, 1.0f};
constexpr DRAWBOT_ColorRGBA kHoveredPen{0.85f, 0.85f, 0.85f, 1.0f};
constexpr DRAWBOT_ColorRGBA kPlainPen{0.5f, 0.5f, 0.5f, 1.0f};

void drawRampControl(const RampControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  ControlCanvas canvas(in, e);
  if (!canvas.ready()) return;
  RampEdit edit(in, params[row.index]);
  if (!edit.valid()) return;
  const Ramp& r = edit.work;
  const RampGeometry g = RampGeometry::of(e->effect_win.current_frame);
  const float x0 = g.barLeft(), y0 = g.barTop(), w = g.width;

  canvas.pushState();
  canvas.antiAliasOff();
  // About one column per pixel, each showing the ramp at its centre: with 200 columns the first
  // samples t = 0.0025.
  const int32_t columns = std::max(1, int32_t(w + 0.5f));
  for (int32_t i = 0; i < columns; ++i) {
    DRAWBOT_ColorRGBA c{0, 0, 0, 1.0f};
    evalRamp(&r, (float(i) + 0.5f) / float(columns), c.red, c.green, c.blue);
    // Neighbouring columns overlap so that no seam shows between them.
    canvas.paintRect(x0 + float(i) * w / float(columns), y0, w / float(columns) + 0.75f, 28.0f, c);
  }
  canvas.popState();

  canvas.fillRectPath(x0, y0, x0 + w, y0 + 1.0f, kFrameColour);
  canvas.fillRectPath(x0, y0 + 27.0f, x0 + w, y0 + 28.0f, kFrameColour);
  canvas.fillRectPath(x0, y0, x0 + 1.0f, y0 + 28.0f, kFrameColour);
  canvas.fillRectPath(x0 + w - 1.0f, y0, x0 + w, y0 + 28.0f, kFrameColour);

  for (int32_t i = 0; i < r.count; ++i) {
    const RampStop& s = r.stops[i];
    const float x = g.stopX(s.position);
    // The tip lies 2 pixels under the bar, which ends at top + 32. Later stops are drawn over
    // earlier ones where markers overlap.
    const ControlCanvas::Path marker(canvas, {{x, g.top + 34.0f}, {x - 6.0f, g.top + 46.0f}, {x + 6.0f, g.top + 46.0f}},
                                     true);
    canvas.stroke(marker, kMarkerOutline, 2.0f);
    canvas.fill(marker, {s.red, s.green, s.blue, 1.0f});
    // Selection takes precedence over hovering when both name the same stop.
    if (i == r.selectedStop)
      canvas.stroke(marker, kSelectedPen, 1.5f);
    else if (i == r.hoveredStop)
      canvas.stroke(marker, kHoveredPen, 0.8f);
    else
      canvas.stroke(marker, kPlainPen, 0.8f);
  }
}

}  // namespace

const RampControlRow* RampControlSet::find(int32_t index) const {
  for (const RampControlRow& row : rows)
    if (row.index == index) return &row;
  return nullptr;
}

const RampControlSet& simRampControls() {
  // The set holds a span over the constant table, which has static storage, so the returned
  // reference and its rows stay valid.
  static const RampControlSet set{kSimRamps};
  return set;
}

const RampControlSet& renderRampControls() {
  static const RampControlSet set{kRenderRamps};
  return set;
}

RampGeometry RampGeometry::of(const PF_Rect& frame) {
  // A control 216 pixels wide gives 200. The floor of 40 keeps the width at 24 or more, so
  // dividing by it is always possible.
  return {float(frame.left), float(frame.top), float(std::max<A_long>(40, frame.right - frame.left) - 16)};
}

PF_Err rampUiEvent(const RampControlSet& set, PF_InData* in, PF_OutData*, PF_ParamDef* params[], PF_EventExtra* e) {
  try {
    if (!isEffectControlEvent(in, params, e)) return PF_Err_NONE;
    const RampControlRow* row = set.find(e->effect_win.index);
    if (!row) return PF_Err_NONE;
    switch (e->e_type) {
      case PF_Event_DO_CLICK: return rampClick(*row, in, params, e);
      // Not limited to the control area, unlike a click: the release that deletes a stop happens
      // below the control.
      case PF_Event_DRAG: return rampDrag(*row, in, params, e);
      case PF_Event_DRAW:
        if (!inControlArea(e)) return PF_Err_NONE;
        drawRampControl(*row, in, params, e);
        e->evt_out_flags |= PF_EO_HANDLED_EVENT;
        return PF_Err_NONE;
      case PF_Event_ADJUST_CURSOR:
        if (inControlArea(e)) hoverUpdate(*row, in, params, e);
        return PF_Err_NONE;
      case PF_Event_MOUSE_EXITED: hoverClear(*row, in, params); return PF_Err_NONE;
      default: return PF_Err_NONE;
    }
  } catch (...) {
    // Exceptions end here as an error code and do not pass into the host.
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

PF_Err simRampUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* e) {
  return rampUiEvent(simRampControls(), in, out, params, e);
}

PF_Err renderRampUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* e) {
  return rampUiEvent(renderRampControls(), in, out, params, e);
}
