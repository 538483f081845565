// Combine sources gathered from the instances stacked above this one on its
// layer: an instance with Pass Through on does not render itself but hands
// its file, frame timing and look to the first instance below it that
// renders.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>
#include <vector>

#include "render_effect/frame/layer_sources.h"
#include "effect_kit/display/colour_settings.h"

// Most sources one request carries.
inline constexpr size_t kMaxCombineSources = 16;

// Appends the stacked sources of this instance to `sources` (at most 16 in
// all; later ones are dropped): the render-effect instances above it, top
// down, each asked for its file with the instance query when its layer id
// has no known source information. An instance above with Pass Through off
// owns the sources above it (they are erased) when this instance's position
// is known; without it every instance on the layer is walked.
void collectCombineSources(const PF_InData* in, std::vector<CombineSource>& sources, const ColourSettings& converter);

// The host layer id held by the Link Layer control of another instance at
// the current comp time; 0 when the host gives none.
uint32_t effectLinkLayerId(const PF_InData* in, AEGP_EffectRefH effect);
