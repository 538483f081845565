/*
 * Reads single controls through the host's checkout call and converts them to plain numbers,
 * colours, GPU ramp columns or sampled tables. Each checkout is held by a local CheckedOutParam,
 * so the control goes back to the host when the reader returns. Arbitrary-data readers also lock
 * the value's block and copy it into a local before using it; the lock is declared after the
 * checkout and is therefore released first. Readers without a time argument use the command's
 * current time.
 */
#include "sim_effect/controls/control_readers.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "effect_kit/display/colour_convert.h"
#include "effect_kit/display/colour_settings.h"

namespace {

// The short readers call this before anything has tested the in-data, so null must work here; the
// checkout then refuses and the fallback is returned.
A_long now(const PF_InData* in) { return in ? in->current_time : 0; }

// Copies a stored value out of the host's block (locked with at least its
// size): the block's address need not suit the value's alignment. False when
// the block was refused.
template <typename T>
bool copyStoredValue(const HostHandleLock& lock, T& out) {
  if (!lock.data()) return false;
  std::memcpy(&out, lock.data(), sizeof out);
  return true;
}

}  // namespace

int32_t readIntParamAt(const PF_InData* in, int32_t index, A_long t, int32_t fallback) {
  CheckedOutParam p(in, index, t);
  return p.ok() ? int32_t(p.param().u.pd.value) : fallback;
}
int32_t readIntParam(const PF_InData* in, int32_t index, int32_t fallback) {
  return readIntParamAt(in, index, now(in), fallback);
}

int32_t readCheckboxParamAt(const PF_InData* in, int32_t index, A_long t, int32_t fallback) {
  CheckedOutParam p(in, index, t);
  return p.ok() ? (p.param().u.bd.value != 0 ? 1 : 0) : fallback;
}
int32_t readCheckboxParam(const PF_InData* in, int32_t index, int32_t fallback) {
  return readCheckboxParamAt(in, index, now(in), fallback);
}

float readFloatParamAt(const PF_InData* in, int32_t index, A_long t, float fallback) {
  CheckedOutParam p(in, index, t);
  return p.ok() ? float(p.param().u.fs_d.value) : fallback;
}
float readFloatParam(const PF_InData* in, int32_t index, float fallback) {
  return readFloatParamAt(in, index, now(in), fallback);
}

float readAngleParam(const PF_InData* in, int32_t index, float fallback) {
  CheckedOutParam p(in, index, now(in));
  return p.ok() ? float(PF_FixedToDouble(p.param().u.ad.value)) : fallback;
}

void readColourParamManaged(const PF_InData* in, int32_t index, const ColourSettings& cs, float rgb[3]) {
  // White goes in first so that a refused checkout still leaves a defined colour.
  rgb[0] = rgb[1] = rgb[2] = 1.0f;
  CheckedOutParam p(in, index, now(in));
  if (!p.ok()) return;
  const PF_Pixel8& c = p.param().u.cd.value;
  rgb[0] = c.red / 255.0f;
  rgb[1] = c.green / 255.0f;
  rgb[2] = c.blue / 255.0f;
  // With the settings off the 8-bit colour is final and unconverted: a red of 51 gives 0.2.
  if (!cs.on) return;
  SuiteScope<PF_ColorParamSuite1> suite(in->pica_basicP, kPFColorParamSuite, kPFColorParamSuiteVersion1, nullptr);
  PF_PixelFloat f{};
  // If the suite is missing or its call fails, rgb keeps the 8-bit values, and these still go
  // through convertColour below.
  if (suite.get() && suite->PF_GetFloatingPointColorFromColorDef &&
      suite->PF_GetFloatingPointColorFromColorDef(in->effect_ref, &p.param(), &f) == PF_Err_NONE) {
    rgb[0] = f.red;
    rgb[1] = f.green;
    rgb[2] = f.blue;
  }
  convertColour(cs, rgb);
}

int32_t readRampParam(const PF_InData* in, int32_t index, const ColourSettings& cs, bool decode, NMB_RampGpu& ramp) {
  CheckedOutParam p(in, index, now(in));
  if (!p.ok()) return 0;
  HostHandleLock lock(in, p.arbHandle(), sizeof(Ramp));
  Ramp stored;
  return copyStoredValue(lock, stored) ? rampValueToGpu(stored, cs, decode, ramp) : 0;
}

int32_t rampValueToGpu(const Ramp& value, const ColourSettings& cs, bool decode, NMB_RampGpu& ramp) {
  const Ramp* r = &value;
  // Tested before the first write, so a ramp that is turned down leaves the caller's columns and
  // count as they were.
  if (r->count < 2) return 0;
  const int32_t count = std::min(r->count, kRampStops);
  const bool decodeColours = decode && cs.on;
  ramp.count = count;
  // Only the first count entries are written; later ones keep what the caller had there. Decoding
  // touches the colours alone, never position or blend.
  for (int32_t i = 0; i < count; ++i) {
    const RampStop& s = r->stops[i];
    float rgb[3] = {s.red, s.green, s.blue};
    if (decodeColours) srgbToLinear3(rgb);
    ramp.position[i] = s.position;
    ramp.red[i] = rgb[0];
    ramp.green[i] = rgb[1];
    ramp.blue[i] = rgb[2];
    ramp.blend[i] = s.blend;
  }
  return 1;
}

void sampleRampLuma32(const PF_InData* in, int32_t index, A_long t, float out[kSampledCurvePoints]) {
  CheckedOutParam p(in, index, t);
  // There is no ok() test: a refused checkout gives a null handle, and the identity fallback below
  // relies on the lock then having no data.
  HostHandleLock lock(in, p.arbHandle(), sizeof(Ramp));
  Ramp r;
  if (copyStoredValue(lock, r) && r.count >= 2) {
    // Clamps the local copy, so evalRamp does not see a count above kRampMaxStops; the stored
    // value is unchanged.
    r.count = std::clamp(r.count, 2, kRampMaxStops);
    for (int i = 0; i < kSampledCurvePoints; ++i) {
      float red = 0, green = 0, blue = 0;
      // Dividing by 31 puts the first sample at 0 and the last at exactly 1.
      evalRamp(&r, float(i) / float(kSampledCurvePoints - 1), red, green, blue);
      out[i] = 0.299f * red + 0.587f * green + 0.114f * blue;
    }
    return;
  }
  for (int i = 0; i < kSampledCurvePoints; ++i) out[i] = float(i) / float(kSampledCurvePoints - 1);
}

bool sampleCurveParam32(const PF_InData* in, int32_t index, A_long t, float out[kSampledCurvePoints]) {
  CheckedOutParam p(in, index, t);
  HostHandleLock lock(in, p.arbHandle(), sizeof(Curve));
  Curve c;
  // The curve is checked before sampling, so on false the caller's own defaults in out survive.
  if (!copyStoredValue(lock, c) || !isUsableCurve(c)) return false;
  sampleCurve(&c, out, kSampledCurvePoints);
  return true;
}

bool readKelvinRangeParam(const PF_InData* in, int32_t index, float& minKelvin, float& maxKelvin) {
  CheckedOutParam p(in, index, now(in));
  HostHandleLock lock(in, p.arbHandle(), 2 * sizeof(float));
  // The value is read as two floats, minimum first, and both ends are handed over as stored.
  float ends[2];
  if (!copyStoredValue(lock, ends)) return false;
  minKelvin = ends[0];
  maxKelvin = ends[1];
  return true;
}

void readCameraCullDataAt(const PF_InData* in, int32_t index, A_long t, CameraCullData& out) {
  // The default record is written first, so each failure below simply returns with it in place.
  fillDefaultCameraCullData(out);
  CheckedOutParam p(in, index, t);
  HostHandleLock lock(in, p.arbHandle(), sizeof(CameraCullData));
  if (!lock.data()) return;
  CameraCullData stored;
  std::memcpy(&stored, lock.data(), sizeof stored);
  // The stored record is validated in a local and replaces the default whole or not at all.
  if (isValidCameraCullData(stored)) out = stored;
}

int32_t isPassThroughAt(const PF_InData* in, A_long t) {
  if (!in) return 0;
  return readCheckboxParamAt(in, kPassThroughIndex, t, 0);
}

float frameDuration(A_long timeStep, A_u_long timeScale) {
  // Avoids dividing by zero. Otherwise a step of 1001 at a scale of 30000 gives about 0.0334
  // seconds.
  if (timeScale == 0) return 1.0f / 30.0f;
  return float(timeStep) / float(timeScale);
}
float frameDuration(const PF_InData* in) { return in ? frameDuration(in->time_step, in->time_scale) : 1.0f / 30.0f; }

int32_t wholeNumber(float v) {
  // 2.5 gives 3, but -2.7 becomes -2.2 and then -2, so negative values are not rounded to nearest.
  // The sum is made in double because a large float such as 8388609 could not hold the added half.
  const double w = std::trunc(double(v) + 0.5);
  // Must come before the cast: clamp passes NaN through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(w)) return 0;
  // Both int32 limits are exact in double, so 3e9 saturates to 2147483647 before the conversion.
  return int32_t(std::clamp(w, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}
