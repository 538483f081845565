// Control readers: one per kind of control, each reading the value of one
// control of the effect at the command's current time or at a time t (same
// units as the current time; the host's time step and scale pass unchanged).
//
// Every reader returns the caller's fallback when the host refuses to check
// the control out, and checks the control back in on every other path.
// Arbitrary-data values are read only when the block behind the handle is
// at least as long as the record it is read as (a Ramp 652 bytes, a Curve
// 72, the two kelvin ends 8, a camera cull record 280); a shorter block reads
// as unreadable.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

#include "core/voxel_scale.h"
#include "renderer/ramp_gpu.h"

struct ColourSettings;
struct CameraCullData;

inline constexpr int32_t kPassThroughIndex = 3;
// The layer pickers: the emitter's Layer Pin, the Floor Null and the three
// Collider Nulls.
inline constexpr int32_t kLayerPinIndex = 43;
inline constexpr int32_t kFloorNullIndex = 337;
inline constexpr int32_t kColliderNullIndices[3] = {342, 344, 346};

// A control checked out for the lifetime of the object; ok() is false when
// the host refused (nothing to check in then).
class CheckedOutParam {
 public:
  CheckedOutParam(const PF_InData* in, int32_t index, A_long t) : in_(in) {
    if (!in || !in->inter.checkout_param) return;
    ok_ = in->inter.checkout_param(in->effect_ref, index, t, in->time_step, in->time_scale, &param_) == PF_Err_NONE;
  }
  ~CheckedOutParam() {
    if (ok_ && in_->inter.checkin_param) in_->inter.checkin_param(in_->effect_ref, &param_);
  }
  CheckedOutParam(const CheckedOutParam&) = delete;
  CheckedOutParam& operator=(const CheckedOutParam&) = delete;

  bool ok() const { return ok_; }
  const PF_ParamDef& param() const { return param_; }
  PF_Handle arbHandle() const { return ok_ ? param_.u.arb_d.value : nullptr; }

 private:
  const PF_InData* in_;
  PF_ParamDef param_{};
  bool ok_ = false;
};

inline constexpr int32_t kSampledCurvePoints = 32;

// Popup: the choice number (1 for the first choice).
int32_t readIntParam(const PF_InData* in, int32_t index, int32_t fallback);
int32_t readIntParamAt(const PF_InData* in, int32_t index, A_long t, int32_t fallback);
// Checkbox: 1 when its value is non-zero, else 0.
int32_t readCheckboxParam(const PF_InData* in, int32_t index, int32_t fallback);
int32_t readCheckboxParamAt(const PF_InData* in, int32_t index, A_long t, int32_t fallback);
// Float slider: its double value as a float.
float readFloatParam(const PF_InData* in, int32_t index, float fallback);
float readFloatParamAt(const PF_InData* in, int32_t index, A_long t, float fallback);
// Angle control: its 16.16 fixed-point value in degrees.
float readAngleParam(const PF_InData* in, int32_t index, float fallback);

// Colour control at the current time into rgb: white when it cannot be
// checked out; else the 8-bit colour / 255, or with the settings on the
// host's floating-point colour (ColorParam suite, when it answers) passed
// through convertColour.
void readColourParamManaged(const PF_InData* in, int32_t index, const ColourSettings& cs, float rgb[3]);

// Ramp control at the current time into ramp: 1 when it was read and holds at
// least two stops (count clamped to 32, columns filled; red, green and blue
// through the sign-preserving sRGB decode when decode is set and the settings
// are on), else 0 with ramp untouched. The caller stores the result in the
// slot's flag.
int32_t readRampParam(const PF_InData* in, int32_t index, const ColourSettings& cs, bool decode, NMB_RampGpu& ramp);
// The same conversion of a stored ramp value (another instance's stream
// value, for one): 1 and ramp written when it holds at least two stops, else
// 0 with ramp untouched.
struct Ramp;
int32_t rampValueToGpu(const Ramp& value, const ColourSettings& cs, bool decode, NMB_RampGpu& ramp);

// 32 luminance samples (0.299 r + 0.587 g + 0.114 b) of a ramp control at t,
// at i / 31; the identity i / 31 when the ramp cannot be read or has fewer
// than two stops.
void sampleRampLuma32(const PF_InData* in, int32_t index, A_long t, float out[kSampledCurvePoints]);

// 32 samples of a curve control at t, at i / 31, when it holds a usable curve
// (version 1 and 2..8 points); true when out was written, else out is left.
bool sampleCurveParam32(const PF_InData* in, int32_t index, A_long t, float out[kSampledCurvePoints]);

// Kelvin-range control at the current time: its minimum and maximum replace
// minKelvin and maxKelvin when the value can be read; false otherwise.
bool readKelvinRangeParam(const PF_InData* in, int32_t index, float& minKelvin, float& maxKelvin);

// The "Camera Cull Data" control at t: the empty record (magic and version)
// unless the stored value is a whole record with the magic, version 1 and at
// most 16 planes, which is copied whole.
void readCameraCullDataAt(const PF_InData* in, int32_t index, A_long t, CameraCullData& out);

// "Pass Through" at t: 1 when on; 0 when off, unreadable or without in-data.
int32_t isPassThroughAt(const PF_InData* in, A_long t);

// Seconds per frame: time step / time scale, or 1/30 when the scale is 0.
float frameDuration(A_long timeStep, A_u_long timeScale);
float frameDuration(const PF_InData* in);


// A value taken as a whole number: v + 0.5 with the fraction dropped
// (towards zero), saturated to the int32 range; NaN gives 0.
int32_t wholeNumber(float v);
