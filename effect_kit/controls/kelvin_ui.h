// The kelvin-range control of both effects: a colour band from 300 K to
// 10000 K with two handles, the lower and upper ends of a KelvinRange. A
// handle is grabbed by a click near it and dragged; each handle stops at the
// other. Alt-click resets the range. activeHandle and hoveredHandle of the
// value are the control's state; continuation word 0 is the grabbed handle
// (0 minimum, 1 maximum) during a drag.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

#include "effect_kit/controls/kelvin_range.h"

// One kelvin-range control of an effect and the arbitrary-data id whose
// default an Alt-click restores.
struct KelvinControlRow {
  int32_t index;
  int32_t resetId;  // 2005: 1000..3300 K, 2011: 1600..3300 K
};
struct KelvinControlSet {
  std::span<const KelvinControlRow> rows;
  const KelvinControlRow* find(int32_t index) const;
};
const KelvinControlSet& simKelvinControls();
const KelvinControlSet& renderKelvinControls();

// Geometry of a kelvin control from its rectangle (the event's current frame).
struct KelvinGeometry {
  float left, top;
  float width;  // W = max(40, right - left) - 16
  // Pixel column of a temperature (clamped to the band).
  float xOf(float kelvin) const;
  // Temperature under a pixel column (clamped to 300..10000 K).
  float kelvinAt(float x) const;
  static KelvinGeometry of(const PF_Rect& frame);
};

struct BandColour {
  float red, green, blue;
};
// Colour of the band at a temperature: the 12-row table from 300 K (deep
// red) to 10000 K (pale blue), linear between rows, the end rows beyond.
BandColour kelvinBandColour(float kelvin);

// Serves one custom-UI event for the kelvin-range controls of `set`: click,
// drag, draw (control area), adjust cursor (hover) and mouse exited in the
// effect controls window. Anything else: 0 and nothing done. An exception
// returns 512.
PF_Err kelvinUiEvent(const KelvinControlSet& set, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                     PF_EventExtra* e);

PF_Err simKelvinUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                        PF_EventExtra* e);
PF_Err renderKelvinUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                           PF_EventExtra* e);
