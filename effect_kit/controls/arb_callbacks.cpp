/*
 * Binds one shared arbitrary-data handler to three value records: ramp, kelvin range and curve.
 * Each traits struct supplies the id test, default, copy, unflatten, blend and equality that
 * answerArbRequest calls at compile time. The exported callbacks only choose the record and its
 * traits, so a change to how requests are answered belongs in the template, and a change to one
 * record's behaviour belongs here.
 */
#include "effect_kit/controls/arb_callbacks.h"

#include "effect_kit/controls/arb_value_callback.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"

namespace {

struct RampTraits {
  static bool owns(int32_t id) { return isRampArbId(id); }
  static void makeDefault(Ramp& v, int32_t id) { newDefaultRamp(v, id); }
  static void copyValue(const Ramp* src, int32_t id, Ramp& out) {
    if (src)
      out = *src;
    else
      newDefaultRamp(out, id);
  }
  static void unflatten(const void* bytes, size_t size, int32_t id, Ramp& out) { unflattenRamp(bytes, size, id, out); }
  static void interpolate(const Ramp* l, const Ramp* r, float t, int32_t, Ramp& out) { interpolateRamps(l, r, t, out); }
  static bool equal(const Ramp& a, const Ramp& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

struct KelvinTraits {
  static bool owns(int32_t id) { return isKelvinArbId(id); }
  static void makeDefault(KelvinRange& v, int32_t id) { newDefaultKelvinRange(v, id); }
  static void copyValue(const KelvinRange* src, int32_t id, KelvinRange& out) {
    if (src)
      out = *src;
    else
      newDefaultKelvinRange(out, id);
  }
  static void unflatten(const void* bytes, size_t size, int32_t id, KelvinRange& out) {
    unflattenKelvinRange(bytes, size, id, out);
  }
  // Kelvin ranges hold their value between keyframes.
  static void interpolate(const KelvinRange* l, const KelvinRange* r, float, int32_t id, KelvinRange& out) {
    // The left key's value holds whatever the time between the keys; the right is used only when
    // the left is unreadable, and with both null copyValue writes the id's default.
    copyValue(l ? l : r, id, out);
  }
  static bool equal(const KelvinRange& a, const KelvinRange& b) { return kelvinRangesEqual(a, b); }
};

struct CurveTraits {
  static bool owns(int32_t id) { return isCurveArbId(id); }
  static void makeDefault(Curve& v, int32_t id) { fillCurveDefaultForId(v, id); }
  static void copyValue(const Curve* src, int32_t, Curve& out) {
    if (src)
      out = *src;
    else
      fillCurveRising(out);
  }
  // The bool result can be dropped because out is filled either way, so a damaged stored value
  // does not fail the request.
  static void unflatten(const void* bytes, size_t size, int32_t id, Curve& out) { unflattenCurve(bytes, size, id, out); }
  static void interpolate(const Curve* l, const Curve* r, float t, int32_t, Curve& out) { interpolateCurves(l, r, t, out); }
  // Compares unused entries too: two 2-point curves that differ only in x[5] are unequal, which is
  // why the fills zero the whole record first.
  static bool equal(const Curve& a, const Curve& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

}  // namespace

PF_Err rampArbCallback(PF_InData* in, PF_OutData*, PF_ParamDef*[], PF_ArbParamsExtra* extra) {
  return answerArbRequest<Ramp, RampTraits>(in, extra);
}
PF_Err kelvinArbCallback(PF_InData* in, PF_OutData*, PF_ParamDef*[], PF_ArbParamsExtra* extra) {
  return answerArbRequest<KelvinRange, KelvinTraits>(in, extra);
}
PF_Err curveArbCallback(PF_InData* in, PF_OutData*, PF_ParamDef*[], PF_ArbParamsExtra* extra) {
  return answerArbRequest<Curve, CurveTraits>(in, extra);
}
