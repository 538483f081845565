/*
 * Reads parameter values of another effect instance through the host's streams. withStreamValue
 * opens the stream, converts the time, fetches the value and releases both; the public readers
 * pass it a callback that copies out what they need while the value is still alive. Handles inside
 * the value are locked within that callback, so no pointer into them may outlive it. The float,
 * colour and kelvin readers change their preset result only once a value has been fetched.
 */
#include "render_effect/frame/stacked_readers.h"

#include "sim_effect/capture/comp_space.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/ramp.h"
#include "effect_kit/display/colour_convert.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"

#include <nmb_host/suite_handler.h>

namespace {

// Opens the stream, reads its value and hands it to use; false when any step
// fails. Value and stream are disposed of on every path.
template <typename Use>
bool withStreamValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, Use use) {
  const AEGP_PluginID plugin = AEGP_PluginID(g_aegpPluginId.load());
  if (!in || !effect || plugin == 0) return false;
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  AEGP_StreamRefH stream = nullptr;
  if (streams->AEGP_GetNewEffectStreamByIndex(plugin, effect, index, &stream) != 0 || !stream) return false;
  // The in-data's time is this effect's layer time; the read is in comp time.
  A_Time t{};
  AEGP_StreamValue2 value{};
  bool ok = false;
  // The order of the && matters: a failed time conversion skips the fetch, and only a value that
  // was fetched is disposed of.
  if (effectToCompTime(in, in->current_time, in->time_scale, t) &&
      streams->AEGP_GetNewStreamValue(plugin, stream, AEGP_LTimeMode_CompTime, &t, false, &value) == 0) {
    ok = use(value);
    streams->AEGP_DisposeStreamValue(&value);
  }
  streams->AEGP_DisposeStream(stream);
  return ok;
}

}  // namespace

double stackedFloatValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, double fallback) {
  double v = fallback;
  // The returned flag can be ignored, since v keeps the fallback unless the callback ran.
  withStreamValue(in, effect, index, [&](const AEGP_StreamValue2& value) {
    v = value.val.one_d;
    return true;
  });
  return v;
}

bool stackedColourValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, const ColourSettings& converter,
                        float rgb[3]) {
  return withStreamValue(in, effect, index, [&](const AEGP_StreamValue2& value) {
    rgb[0] = float(value.val.color.redF);
    rgb[1] = float(value.val.color.greenF);
    rgb[2] = float(value.val.color.blueF);
    convertColour(converter, rgb);
    return true;
  });
}

bool stackedColourParam(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, const ColourSettings& converter,
                        float rgb[3]) {
  // Preset because a failed read leaves rgb untouched; this white does not go through the
  // converter.
  rgb[0] = rgb[1] = rgb[2] = 1.0f;
  return stackedColourValue(in, effect, index, converter, rgb);
}

bool stackedKelvinValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, float& minimum, float& maximum) {
  return withStreamValue(in, effect, index, [&](const AEGP_StreamValue2& value) {
    HostHandleLock lock(in, value.val.arbH, 2 * sizeof(float));
    const float* ends = lock.as<const float>();
    // Written as a negated test so that a NaN at either end is refused too. 1500 and 6500 pass,
    // 6500 and 6500 do not; on refusal minimum and maximum keep the caller's values.
    if (!ends || !(ends[0] > 0.0f && ends[0] < ends[1])) return false;
    minimum = ends[0];
    maximum = ends[1];
    return true;
  });
}

bool stackedRampValue(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, NMB_RampGpu& ramp,
                      const ColourSettings& converter, bool decodeColours) {
  return withStreamValue(in, effect, index, [&](const AEGP_StreamValue2& value) {
    HostHandleLock lock(in, value.val.arbH, sizeof(Ramp));
    const Ramp* r = lock.as<const Ramp>();
    // The null test comes first, so the conversion never dereferences a missing ramp.
    return r && rampValueToGpu(*r, converter, decodeColours, ramp) == 1;
  });
}
