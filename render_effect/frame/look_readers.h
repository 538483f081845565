// The look of the render effect read from its controls: fillSourceLook reads
// this instance's look controls at the command's current time into a
// SourceLook (percent values kept, popups made 0-based, colours and the
// colour ramps' stops decoded for the working space, ramps as renderer
// tables), with the defaults below for any control the host does not give;
// fillRequestLook writes the same look into a RenderRequest. The request and
// the SourceLook carry the same values in two layouts, converted by
// copyLookToRequest and lookOfRequest.
//
// Defaults when a read fails: the controls' own defaults (Smoke Density 1,
// Opacity Range 0..100 %, reference values 0, Emission Range 15..100 %, Fire
// Falloff 1.7, mask centres 50, widths 100, falloffs 1, Scatter Source
// Temperature, Control Field Flame, Scatter Physicality 0, ...); colours
// white, kelvin ranges 1000..3300 K (fire) and 1600..3300 K (scatter),
// ramps absent.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

#include "render_effect/frame/render_request.h"
#include "render_effect/frame/source_look.h"
#include "effect_kit/display/colour_settings.h"

// This instance's look at the current time; frame drives the breakup phase
// (Morph Speed x frame / 25). The look is zero-filled first.
void fillSourceLook(const PF_InData* in, const ColourSettings& converter, SourceLook& look, int32_t frame);
// The look of another instance of this effect on the layer, read through its
// parameter streams (stacked_readers.h) with the same defaults.
void readStackedSourceLook(const PF_InData* in, AEGP_EffectRefH effect, const ColourSettings& converter,
                           SourceLook& look, int32_t frame);
// The same look written into the request's look fields (its converter is the
// one used).
void fillRequestLook(const PF_InData* in, RenderRequest& request, int32_t frame);

// The request's look fields from a SourceLook (reference values in the
// request's order: density max, temperature max, density min, temperature
// min, flame max, flame min) and back.
void copyLookToRequest(const SourceLook& look, RenderRequest& request);
void lookOfRequest(const RenderRequest& request, SourceLook& look);
