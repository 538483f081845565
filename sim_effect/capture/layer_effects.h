// The effects of a kind on the layer of the calling effect, top to bottom,
// and an effect's position on its layer. Both effects walk their stacked
// instances this way.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>
#include <functional>

// Position of an effect on its layer: the index of control `control`'s
// parent stream (the effect) within its own parent; -1 when a step fails.
int32_t layerEffectPosition(const PF_InData* in, AEGP_EffectRefH effect, int32_t control);

// Calls visit(effect, position, index among all the layer's effects) for
// every effect on the calling effect's
// layer whose match name is `matchName`, first (topmost) to last; the
// position is read through control `positionControl`; visit returns false
// to end the walk. Each reference is disposed of after its visit. False when
// the layer or its effect count cannot be had.
bool forEachLayerEffectNamed(const PF_InData* in, const char* matchName, int32_t positionControl,
                             const std::function<bool(AEGP_EffectRefH effect, int32_t position, int32_t layerIndex)>& visit);
