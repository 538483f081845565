// The look of one volume turned into the renderer's input:
// fillRenderFrameInput from a RenderRequest's look fields and
// fillSourceFrameInput from a SourceLook, one rule on two layouts. Percent
// controls become positions inside the volume's field ranges, intensities
// are divided by the step scale s, and the nine ramps go to the renderer's
// ramp slots. Every other renderer field is smart render's to fill.
#pragma once

#include <cstdint>

#include "render_effect/frame/render_request.h"
#include "render_effect/frame/source_look.h"
#include "renderer/render_frame_input.h"

struct NvdbState;

// The field ranges smart render derives for the volume being filled.
struct FieldRanges {
  float densityMax, densityMin;
  float temperatureMax, temperatureMin, temperaturePerPercent;
  float flameMax, flameMin, flamePerPercent;
};

// state (may be null) gives the flame channel: used when Fire Source is
// Flame and the state holds a flame grid.
void fillRenderFrameInput(const RenderRequest& request, const FieldRanges& ranges, float s, const NvdbState* state,
                          RenderFrameInput& in);
void fillSourceFrameInput(const SourceLook& look, const FieldRanges& ranges, float s, const NvdbState* state,
                          RenderFrameInput& in);
