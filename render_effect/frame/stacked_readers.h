// Readers of another instance's controls: each opens that effect's parameter
// stream by index with the AEGP plug-in id, reads its value at the comp time
// of the in-data's current time (expressions applied) and disposes of value
// and stream. Without a plug-in id, an effect or a stream each returns its
// default (or false). A stream suite the host cannot supply throws 516.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

#include "renderer/ramp_gpu.h"
#include "effect_kit/display/colour_settings.h"

double stackedFloatValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, double fallback);
// The stream colour's red, green and blue, then decoded by the converter.
bool stackedColourValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, const ColourSettings& converter,
                        float rgb[3]);
// White, then stackedColourValue.
bool stackedColourParam(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, const ColourSettings& converter,
                        float rgb[3]);
// The kelvin range's two floats, taken only when 0 < minimum < maximum.
bool stackedKelvinValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, float& minimum, float& maximum);
// The ramp value as a renderer table (at least two stops; colour stops
// decoded when asked and the converter is on).
bool stackedRampValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, NMB_RampGpu& ramp,
                      const ColourSettings& converter, bool decodeColours);
