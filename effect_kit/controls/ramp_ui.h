// The ramp control of both effects: a colour bar drawn from the ramp, a thin
// frame and one triangular marker per stop under the bar. A click on the bar
// adds a stop, a drag moves one (and deletes it when released well below the
// control), a double-click opens the "Stop Color" picker, and modifier
// clicks reverse, invert or reset the ramp.
//
// Continuation data of one mouse interaction: word 0 the stop being dragged,
// word 1 set once the interaction changed the value. selectedStop and
// hoveredStop of the value are the control's state between events.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

#include "effect_kit/controls/ramp.h"

// What a ramp control's Alt-click resets it to.
enum class RampLook : int32_t {
  BlackToWhite,
  White,
  Intensity,
  SmokePreset,    // by the smoke preset popup, Gray when it names no preset
  FirePreset,     // by the fire preset popup, Classic Fire when it names none
  ScatterPreset,  // by the scatter preset popup, Classic Fire when it names none
};

// One ramp control of an effect, by its parameter index.
struct RampControlRow {
  int32_t index;
  RampLook look;
  int32_t presetPopup;  // the look preset popup the reset reads, -1 none
  bool shapesSimulation;  // hovering never marks it changed
  bool colourRamp;        // Ctrl+Shift does not invert it
  bool scatterColour;     // a change moves the scatter preset popup off "Custom"
};

// The ramp controls of one effect.
struct RampControlSet {
  std::span<const RampControlRow> rows;
  const RampControlRow* find(int32_t index) const;
};
const RampControlSet& simRampControls();
const RampControlSet& renderRampControls();

// Geometry of a ramp control from its rectangle (the event's current frame).
struct RampGeometry {
  float left, top;
  float width;  // usable width W = max(40, right - left) - 16
  float barLeft() const { return left + 8.0f; }
  float barTop() const { return top + 4.0f; }
  float stopX(float position) const { return barLeft() + width * position; }
  static RampGeometry of(const PF_Rect& frame);
};

// Serves one custom-UI event for the ramp controls of `set`: click, drag,
// draw (control area), adjust cursor (hover, control area) and mouse exited
// (hover clear) in the effect controls window. Anything else, another window
// or another parameter: 0 and nothing done. An exception returns 512.
PF_Err rampUiEvent(const RampControlSet& set, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                   PF_EventExtra* e);

// The event handlers of the two effects' command tables.
PF_Err simRampUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, PF_EventExtra* e);
PF_Err renderRampUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                         PF_EventExtra* e);
