/*
 * Routes a host event to one control of a set, found by its parameter index, and then clicks,
 * drags, hovers over or draws its KelvinRange. The value is edited in place in the host's handle
 * under a HostHandleLock, so a missing or short block makes the handlers return without touching
 * it. A click picks a handle and stores the choice for the drag events that follow, each of which
 * moves one end of the range. All of them convert between pixels and kelvin through
 * KelvinGeometry, which keeps the picture and the pick zones aligned.
 */
#include "effect_kit/controls/kelvin_ui.h"

#include "effect_kit/controls/control_drawing.h"
#include "effect_kit/controls/control_event.h"
#include "effect_kit/controls/host_handle.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr KelvinControlRow kSimKelvin[] = {{411, 2005}, {444, 2011}};
constexpr KelvinControlRow kRenderKelvin[] = {{80, 2005}, {113, 2011}};

// 10000 - 300 = 9700 K across the band; xOf divides by it and kelvinAt multiplies by it.
constexpr float kKelvinSpan = kKelvinHighest - kKelvinLowest;
constexpr float kHandlePickPixels = 16.0f;
// Handles closer than this are told apart by the side of the click.
constexpr float kCoincidentPixels = 2.0f;

struct BandRow {
  float kelvin;
  BandColour colour;
};
constexpr BandRow kBand[] = {
    {300, {0.75f, 0.0f, 0.0f}},     {800, {0.78f, 0.0f, 0.0f}},     {1000, {0.8f, 0.12f, 0.03f}},
    {2000, {0.95f, 0.32f, 0.06f}},  {3000, {1.0f, 0.5f, 0.13f}},    {3800, {1.0f, 0.68f, 0.26f}},
    {4800, {1.0f, 0.85f, 0.58f}},   {5800, {1.0f, 0.95f, 0.88f}},   {6500, {0.96f, 0.96f, 1.0f}},
    {7500, {0.75f, 0.85f, 1.0f}},   {8500, {0.52f, 0.72f, 1.0f}},   {10000, {0.32f, 0.56f, 0.98f}},
};

PF_Handle valueOf(PF_ParamDef* params[], int32_t index) { return params[index]->u.arb_d.value; }

// 0 minimum, 1 maximum, -1 none: the handle a click at x grabs.
int32_t pickHandle(const KelvinRange& k, const KelvinGeometry& g, float x) {
  const float xMin = g.xOf(k.minKelvin), xMax = g.xOf(k.maxKelvin);
  const float dMin = std::fabs(x - xMin), dMax = std::fabs(x - xMax);
  int32_t pick = -1;
  // An equal distance goes to the maximum: with handles at 100 and 110, a click at 105 is 5 pixels
  // from both and picks 1.
  if (dMax <= std::min(dMin, kHandlePickPixels))
    pick = 1;
  else if (dMin <= kHandlePickPixels)
    pick = 0;
  if (pick < 0) return -1;
  // Each handle stops at the other, so of two coincident handles only the one on the side of the
  // pull can move. A click right of the maximum therefore takes the maximum, any other click the
  // minimum.
  if (std::fabs(xMax - xMin) < kCoincidentPixels) pick = x > xMax ? 1 : 0;
  return pick;
}

// Alt-click rewrites the value and marks it changed at once. A plain click only records the handle
// and asks for drag events; the two ends stay as they are until kelvinDrag runs.
PF_Err kelvinClick(const KelvinControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  if (!inControlArea(e)) return PF_Err_NONE;
  HostHandleLock lock(in, valueOf(params, row.index), sizeof(KelvinRange));
  KelvinRange* k = lock.as<KelvinRange>();
  if (!k) return PF_Err_NONE;
  PF_DoClickEventInfo& click = e->u.do_click;
  if (click.modifiers & PF_Mod_OPT_ALT_KEY) {
    newDefaultKelvinRange(*k, row.resetId);
    k->activeHandle = k->hoveredHandle = -1;
    // Ends the edit before the change is announced; k must not be used after this.
    lock.release();
    markParamChanged(params, row.index);
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
    return PF_Err_NONE;
  }
  const int32_t pick = pickHandle(*k, KelvinGeometry::of(e->effect_win.current_frame), float(click.screen_point.h));
  if (pick < 0) return PF_Err_NONE;
  k->activeHandle = pick;
  // kelvinDrag reads the grabbed handle from this word, not from activeHandle in the value.
  click.continue_refcon[0] = pick;
  click.send_drag = 1;
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

// Every drag event writes the value, the last one included.
PF_Err kelvinDrag(const KelvinControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  HostHandleLock lock(in, valueOf(params, row.index), sizeof(KelvinRange));
  KelvinRange* k = lock.as<KelvinRange>();
  if (!k) return PF_Err_NONE;
  const PF_DoClickEventInfo& click = e->u.do_click;
  // No area test here, unlike the click: a pointer past either end of the band is clamped to 300
  // or 10000 K.
  const float kelvin = KelvinGeometry::of(e->effect_win.current_frame).kelvinAt(float(click.screen_point.h));
  // The moving end is held at the other one, so the range stays ordered. With 1000..3300 K,
  // dragging the maximum to 800 K gives max(1000, 800) = 1000.
  if (click.continue_refcon[0] != 0)
    k->maxKelvin = std::max(k->minKelvin, kelvin);
  else
    k->minKelvin = std::min(k->maxKelvin, kelvin);
  lock.release();
  markParamChanged(params, row.index);
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

void kelvinHover(const KelvinControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  HostHandleLock lock(in, valueOf(params, row.index), sizeof(KelvinRange));
  KelvinRange* k = lock.as<KelvinRange>();
  if (!k) return;
  const KelvinGeometry g = KelvinGeometry::of(e->effect_win.current_frame);
  const float x = float(eventPoint(e).h);
  const float dMin = std::fabs(x - g.xOf(k->minKelvin)), dMax = std::fabs(x - g.xOf(k->maxKelvin));
  int32_t h = dMin <= dMax ? 0 : 1;
  if (dMin > kHandlePickPixels && dMax > kHandlePickPixels) h = -1;
  // Only a change of the hovered handle is stored and reported as handled; moves within the same
  // zone leave the value and the event alone. The parameter is not marked changed, since hovering
  // does not alter the range.
  if (h != k->hoveredHandle) {
    k->hoveredHandle = h;
    e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  }
}

constexpr DRAWBOT_ColorRGBA kFrameColour{0.15f, 0.15f, 0.15f, 1.0f};

// Paints in layers: the colour band, its 1-pixel frame, then the handles on top. The band fills y
// 4 to 32 below the frame's top and the handle markers y 34 to 46.
void drawKelvinControl(const KelvinControlRow& row, PF_InData* in, PF_ParamDef* params[], PF_EventExtra* e) {
  ControlCanvas canvas(in, e);
  if (!canvas.ready()) return;
  HostHandleLock lock(in, valueOf(params, row.index), sizeof(KelvinRange));
  const KelvinRange* k = lock.as<KelvinRange>();
  if (!k) return;
  const KelvinGeometry g = KelvinGeometry::of(e->effect_win.current_frame);
  const float x0 = g.left + 8.0f, y0 = g.top + 4.0f, w = g.width;

  canvas.pushState();
  canvas.antiAliasOff();
  const int32_t columns = std::max(1, int32_t(w + 0.5f));
  for (int32_t i = 0; i < columns; ++i) {
    // Samples the colour at the middle of the column. At a width of 184, column 0 gives f = 0.5 /
    // 184, about 326 K.
    const float f = std::clamp((float(i) + 0.5f) / float(columns), 0.0f, 1.0f);
    const BandColour c = kelvinBandColour(f * kKelvinSpan + kKelvinLowest);
    // The extra 0.75 pixel makes neighbouring columns overlap, so fractional widths leave no gaps
    // between them.
    canvas.paintRect(x0 + float(i) * w / float(columns), y0, w / float(columns) + 0.75f, 28.0f,
                     {c.red, c.green, c.blue, 1.0f});
  }
  canvas.popState();

  canvas.fillRectPath(x0, y0, x0 + w, y0 + 1.0f, kFrameColour);
  canvas.fillRectPath(x0, y0 + 27.0f, x0 + w, y0 + 28.0f, kFrameColour);
  canvas.fillRectPath(x0, y0, x0 + 1.0f, y0 + 28.0f, kFrameColour);
  canvas.fillRectPath(x0 + w - 1.0f, y0, x0 + w, y0 + 28.0f, kFrameColour);

  const float ends[2] = {k->minKelvin, k->maxKelvin};
  // The maximum is drawn second and so lies on top when the handles coincide. The active colour
  // takes precedence over the hovered one.
  for (int32_t h = 0; h < 2; ++h) {
    const bool active = h == k->activeHandle;
    const DRAWBOT_ColorRGBA c = active                   ? DRAWBOT_ColorRGBA{1.0f, 1.0f, 1.0f, 1.0f}
                                : h == k->hoveredHandle ? DRAWBOT_ColorRGBA{0.9f, 0.9f, 0.9f, 1.0f}
                                                        : DRAWBOT_ColorRGBA{0.7f, 0.7f, 0.7f, 1.0f};
    const float x = g.xOf(ends[h]);
    const ControlCanvas::Path line(canvas, {{x, g.top + 4.0f}, {x, g.top + 32.0f}}, false);
    canvas.stroke(line, c, active ? 2.0f : 1.2f);
    const ControlCanvas::Path marker(canvas, {{x, g.top + 34.0f}, {x - 6.0f, g.top + 46.0f}, {x + 6.0f, g.top + 46.0f}},
                                     true);
    canvas.fill(marker, c);
  }
}

}  // namespace

const KelvinControlRow* KelvinControlSet::find(int32_t index) const {
  for (const KelvinControlRow& row : rows)
    if (row.index == index) return &row;
  return nullptr;
}

const KelvinControlSet& simKelvinControls() {
  // Built on the first call and kept; its span refers to a table that lives as long as the
  // program.
  static const KelvinControlSet set{kSimKelvin};
  return set;
}

const KelvinControlSet& renderKelvinControls() {
  static const KelvinControlSet set{kRenderKelvin};
  return set;
}

float KelvinGeometry::xOf(float kelvin) const {
  // For a frame from 0 to 200 the width is 184, so 3300 K lands at 8 + 184 * 3000 / 9700, about
  // 64.9.
  return left + 8.0f + width * std::clamp((kelvin - kKelvinLowest) / kKelvinSpan, 0.0f, 1.0f);
}

float KelvinGeometry::kelvinAt(float x) const {
  // The inverse of xOf inside the band: with left 0 and width 184, x = 100 gives 92 / 184 = 0.5,
  // which is 5150 K.
  return std::clamp((x - (left + 8.0f)) / width, 0.0f, 1.0f) * kKelvinSpan + kKelvinLowest;
}

KelvinGeometry KelvinGeometry::of(const PF_Rect& frame) {
  // Takes 8 pixels off each side. The floor of 40 keeps the width at 24 or more, so kelvinAt never
  // divides by zero.
  return {float(frame.left), float(frame.top), float(std::max<A_long>(40, frame.right - frame.left) - 16)};
}

BandColour kelvinBandColour(float kelvin) {
  constexpr size_t n = std::size(kBand);
  if (kelvin <= kBand[0].kelvin) return kBand[0].colour;
  if (kelvin >= kBand[n - 1].kelvin) return kBand[n - 1].colour;
  size_t j = 1;
  while (j < n - 1 && kBand[j].kelvin < kelvin) ++j;
  // The early returns above guarantee a row on both sides. For 2500 K the search stops at j = 4,
  // between 2000 and 3000 K, so f = 0.5 and the colour is (0.975, 0.41, 0.095).
  const BandRow &a = kBand[j - 1], &b = kBand[j];
  const float f = (kelvin - a.kelvin) / (b.kelvin - a.kelvin);
  return {a.colour.red + (b.colour.red - a.colour.red) * f, a.colour.green + (b.colour.green - a.colour.green) * f,
          a.colour.blue + (b.colour.blue - a.colour.blue) * f};
}

PF_Err kelvinUiEvent(const KelvinControlSet& set, PF_InData* in, PF_OutData*, PF_ParamDef* params[],
                     PF_EventExtra* e) {
  // Keeps C++ exceptions from passing into the host, which expects an error code.
  try {
    if (!isEffectControlEvent(in, params, e)) return PF_Err_NONE;
    const KelvinControlRow* row = set.find(e->effect_win.index);
    if (!row) return PF_Err_NONE;
    switch (e->e_type) {
      case PF_Event_DO_CLICK: return kelvinClick(*row, in, params, e);
      case PF_Event_DRAG: return kelvinDrag(*row, in, params, e);
      case PF_Event_DRAW:
        if (!inControlArea(e)) return PF_Err_NONE;
        drawKelvinControl(*row, in, params, e);
        e->evt_out_flags |= PF_EO_HANDLED_EVENT;
        return PF_Err_NONE;
      case PF_Event_ADJUST_CURSOR: kelvinHover(*row, in, params, e); return PF_Err_NONE;
      case PF_Event_MOUSE_EXITED: {
        HostHandleLock lock(in, valueOf(params, row->index), sizeof(KelvinRange));
        // Clears the hover mark only; the active handle and both ends stay.
        if (KelvinRange* k = lock.as<KelvinRange>()) k->hoveredHandle = -1;
        return PF_Err_NONE;
      }
      default: return PF_Err_NONE;
    }
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

PF_Err simKelvinUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* e) {
  return kelvinUiEvent(simKelvinControls(), in, out, params, e);
}

PF_Err renderKelvinUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* e) {
  return kelvinUiEvent(renderKelvinControls(), in, out, params, e);
}
