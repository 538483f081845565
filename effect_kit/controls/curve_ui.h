// The curve control of the simulation effect: a small plot of a Curve with a
// grid, the monotone curve line and its points. Points are dragged, added by
// a click in the plot, inner points deleted by a double-click or Ctrl-click,
// and Alt-click restores the control's default curve. Continuation data of
// one mouse interaction: word 0 the dragged point's index plus 1 (0 none),
// word 1 set once the interaction changed the curve.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

#include "effect_kit/controls/curve.h"

// One curve control and the arbitrary-data id whose default Alt-click restores.
struct CurveControlRow {
  int32_t index;
  int32_t resetId;
};
std::span<const CurveControlRow> simCurveControls();

struct CurvePlotRect {
  float left, top, width, height;
};
// The plot inside a control's rectangle: inset 8 pixels, at least 60 wide;
// a frame under 40 pixels high plots as if it were 140 high.
CurvePlotRect curvePlotRect(const PF_Rect& frame);
// The point nearest (x, y) within 7 pixels (among equal distances the later
// point), or -1. Reads at most 8 points whatever the stored count.
int32_t hitCurvePoint(const Curve& c, const CurvePlotRect& plot, float x, float y);

// Serves one custom-UI event for the curve controls: click, drag and draw
// (control area) in the effect controls window. Anything else: 0 and
// nothing done. An exception returns 512.
PF_Err curveUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, PF_EventExtra* e);
