#include "sim_effect/reactions/user_changed_param.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "core/sim_solver.h"
#include "sim_effect/capture/layer_pixels.h"
#include "sim_effect/export/export_driver.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/presets/render_presets.h"
#include "sim_effect/presets/shot_presets.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "effect_kit/controls/control_change.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/reactions/floor_null_button.h"
#include "sim_effect/capture/get_camera.h"
#include "effect_kit/controls/look_preset.h"
#include "sim_effect/reactions/range_fit_buttons.h"
#include "sim_effect/controls/render_settings_table.h"
#include "sim_effect/reactions/shot_preset_buttons.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

// Adds 1.0 to "Reset Nonce", marks it changed and refreshes: the host
// renders again.
void bumpResetNonce(PF_ParamDef* params[], PF_OutData* out) {
  if (PF_ParamDef* nonce = paramAt(params, kControlCount, kResetNonceIndex)) {
    nonce->u.fs_d.value += 1.0;
    nonce->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  }
  refreshControls(out);
}

constexpr int32_t kRestartControls[] = {
    12,  // Pre-Roll
    14,  // Camera Cull
    15,  // Get Camera
    19,  // Time Scale
    20,  // Scene Size
    24,  // Pressure Solve (TEST)
    27,  // Emit Density
    28,  // Emit Temperature
    29,  // Emit Flame
    30,  // Emit Fuel
    31,  // Ignition Temp
    32,  // Burn Rate
    33,  // Ignition Speed
    35,  // Density Operation
    36,  // Temperature Operation
    37,  // Flame Operation
    38,  // Fuel Operation
    42,  // Emit From
    43,  // Layer / Pin
    44,  // Color From Layer
    45,  // Size
    46,  // Softness
    47,  // Thickness
    48,  // Surface Only
    50,  // Emit Start
    51,  // Emit End
    52,  // Emit Offset
    53,  // Emit Feather
    54,  // Curve Width
    58,  // Swirl Speed
    59,  // Swirl Radius
    60,  // Flow Speed
    61,  // Flow Width
    62,  // Hold
    63,  // Curve Reach
    66,  // Noise Pattern
    67,  // Density Amount
    68,  // Temperature Amount
    69,  // Flame Amount
    70,  // Fuel Amount
    71,  // Emitter Noise Scale
    72,  // Emitter Noise Speed
    73,  // Emitter Noise Detail
    74,  // Contrast
    78,  // X
    79,  // Y
    80,  // Z
    81,  // Inherit Motion
    82,  // Spin
    84,  // Spread Amount
    85,  // Spread Bias X
    86,  // Spread Bias Y
    87,  // Spread Bias Z
    90,  // Noise Amount
    91,  // Noise Scale
    92,  // Noise Speed
    95,  // Velocity Operation
    96,  // Pull Strength
    97,  // Direction Blend
    101,  // Emit as Points
    103,  // Point Rate
    104,  // Point Life
    105,  // Particle Scale
    106,  // Point Velocity (old)
    108,  // Burst Type
    109,  // Inflate Gas
    110,  // Spread Start Angle
    111,  // Spread Angle
    112,  // Azimuth Start Angle
    113,  // Azimuth Angle
    114,  // Roundness
    115,  // Flash Length
    116,  // Add Shape Noise
    117,  // Shape Amplitude
    118,  // Shape Size
    119,  // Shape Offset
    120,  // Shape Roughness
    121,  // Number of Trailings
    122,  // Trailing Length
    123,  // Trailing Thickness
    124,  // Heads Only
    125,  // Trailing Depth
    126,  // Aim Tilt
    127,  // Aim Heading
    139,  // Add Velocity Noise
    140,  // Point Noise Amplitude
    141,  // Point Noise Size
    142,  // Point Noise Offset
    143,  // Point Noise Roughness
    146,  // Life Variation
    147,  // Speed Variation
    148,  // Size Variation
    149,  // Source Value Variation
    150,  // Aim Variation
    151,  // Burn Time Variation
    152,  // Point Seed
    155,  // Point Drag
    156,  // Point Gravity
    157,  // Point Turbulence
    166,  // Point Push
    167,  // Point Expansion
    179,  // Collide With
    180,  // On Contact
    181,  // Point Bounce
    182,  // Point Friction
    183,  // Burn Time
    198,  // Emit Fuel (old)
    203,  // Density Buoyancy
    204,  // Temp Buoyancy
    206,  // Vorticity Scale
    207,  // Cooling Rate
    208,  // Dissipation
    209,  // Dissipation Hold Temp
    211,  // Dissipation Field
    212,  // Dissipation Range Min
    213,  // Dissipation Range Max
    216,  // Fit Control Range
    217,  // Dissipation Remap (old)
    218,  // Control Ramp
    219,  // Air Resistance
    220,  // Vorticity
    221,  // Viscosity
    222,  // Sharpness
    223,  // Motion Sharpness
    224,  // Motion Damping
    225,  // Thermal Diffusion
    226,  // Density Diffusion
    230,  // Flame Lifespan
    231,  // Heat From Flame
    232,  // Flame Heat
    233,  // Heat Strength
    234,  // Heat Flame Range Min
    235,  // Heat Flame Range Max
    236,  // Fit Flame Range
    237,  // Expansion
    238,  // Expansion Duration
    240,  // Heat-Up Time
    241,  // Heat Operation
    242,  // Remap Heat Flame Range
    243,  // Heat Flame Ramp
    245,  // Soot Release
    246,  // Soot Operation
    247,  // Soot Flame Range Min
    248,  // Soot Flame Range Max
    249,  // Fit Flame Range
    252,  // Soot Timing
    253,  // Remap Soot Flame Range
    254,  // Soot Flame Ramp
    255,  // Ignite at Emission
    256,  // Ignition Temp (old)
    257,  // Burn Rate (old)
    258,  // Flame Spread
    259,  // Soot Burn-Off Temp
    260,  // Soot Burn-Off Rate
    261,  // Surface Cooling
    262,  // Combustion Strength (old)
    263,  // Scale
    264,  // Speed
    267,  // Global Seed
    269,  // Wind X
    270,  // Wind Y
    271,  // Wind Z
    273,  // Wind Turb Strength
    274,  // Wind Turb Scale
    275,  // Wind Turb Speed
    276,  // Wind Turb Roughness
    280,  // Turb Strength
    281,  // Turb Scale
    282,  // Turb Speed
    283,  // Turb Detail
    284,  // Turb Roughness
    285,  // Billow
    286,  // Turb Field
    287,  // Turb Range Min
    288,  // Turb Range Max
    289,  // Fit Control Range
    290,  // Turb Remap (old)
    291,  // Turb Ramp (old)
    293,  // Core Detail
    294,  // Edge Detail
    295,  // Heat Detail
    296,  // Turbulence Stretch
    299,  // Heat Turb Strength
    300,  // Heat Turb Scale
    301,  // Heat Turb Speed
    302,  // Heat Turb Reach
    303,  // Heat Turb Roughness
    304,  // Heat Turb Field (old)
    305,  // Heat Turb Range Min (old)
    306,  // Heat Turb Range Max (old)
    307,  // Heat Turb Remap (old)
    308,  // Heat Turb Ramp (old)
    311,  // Shredding
    312,  // Disturbance
    313,  // Disturbance Size
    315,  // Acts On
    316,  // Disturbance Field
    317,  // Disturbance Range Min
    318,  // Disturbance Range Max
    321,  // Fit Control Range
    322,  // Disturbance Remap (old)
    323,  // Disturbance Ramp (old)
    324,  // Shred Field (old)
    325,  // Shred Range Min (old)
    326,  // Shred Range Max (old)
    327,  // Shred Remap (old)
    328,  // Shred Ramp (old)
    329,  // Drag
    337,  // Floor Null
    338,  // Bounce
    340,  // Layer Thickness
    341,  // Collider 1 Shape
    342,  // Collider 1 Null
    343,  // Collider 2 Shape
    344,  // Collider 2 Null
    345,  // Collider 3 Shape
    346,  // Collider 3 Null
};

// Controls of this handler.
constexpr int32_t kResetButton = 2;
constexpr int32_t kCameraCullIndex = 14;
constexpr int32_t kGetCameraButton = 15;
constexpr int32_t kCreateFloorButton = 336;
constexpr int32_t kFitDensityButton = 368;
constexpr int32_t kFitTemperatureButton = 371;
constexpr int32_t kFitFlameButton = 374;
constexpr int32_t kFitSourceRangeButton = 449;
constexpr int32_t kExportButton = 523;
constexpr int32_t kSaveRenderPresetButton = 361;
constexpr int32_t kLoadRenderPresetButton = 362;
constexpr const char* kRenderPresetEffectName = "Vortan";

constexpr LookPreset kLookPresets[] = {
    {442, 443, 441, LookPresetKind::Scatter},  // Scatter Preset: Scatter Color Ramp, Scatter Physicality
    {410, 409, 408, LookPresetKind::Fire},     // Fire Preset: Fire Color Ramp, Fire Physicality
    {395, 396, 394, LookPresetKind::Smoke},    // Smoke Preset: Color Ramp, Smoke Color Source
};

// Layer pickers: a change of one on an instance without a simulation needs
// no new render from this handler.
constexpr int32_t kLayerPickers[] = {kLayerPinIndex, kFloorNullIndex, kColliderNullIndices[0], kColliderNullIndices[1],
                                     kColliderNullIndices[2]};

// Valid planes: magic, version and 1 to 16 planes in a whole stored record.
bool holdsValidCullPlanes(const PF_InData* in, PF_Handle h) {
  HostHandleLock lock(in, h, sizeof(CameraCullData));
  const CameraCullData* d = lock.as<CameraCullData>();
  return d && d->magic == kCameraCullMagic && d->version == kCameraCullVersion && d->planeCount >= 1 &&
         d->planeCount <= kCameraCullMaxPlanes;
}

// Stores a record in "Camera Cull Data", growing a short stored value to a
// whole record first. False when it could not be stored.
bool storeCameraCullData(PF_InData* in, PF_ParamDef* dataParam, const CameraCullData& record) {
  PF_Handle h = dataParam->u.arb_d.value;
  if (hostHandleSize(in, h) < sizeof(CameraCullData)) {
    if (!in->utils || !in->utils->host_resize_handle ||
        in->utils->host_resize_handle(A_u_long(sizeof(CameraCullData)), &h) != PF_Err_NONE || !h)
      return false;
    dataParam->u.arb_d.value = h;
  }
  HostHandleLock lock(in, h, sizeof(CameraCullData));
  if (!lock.data()) return false;
  std::memcpy(lock.data(), &record, sizeof record);
  return true;
}

void cameraCullAction(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], int32_t index) {
  PF_ParamDef* dataParam = paramAt(params, kControlCount, kCameraCullDataIndex);
  const bool holdsValue = dataParam && dataParam->u.arb_d.value;
  if (index == kCameraCullIndex) {
    const PF_ParamDef* cull = paramAt(params, kControlCount, kCameraCullIndex);
    if (!cull || !cull->u.bd.value || !holdsValue) return;
    if (holdsValidCullPlanes(in, dataParam->u.arb_d.value)) return;
  }
  CameraCullData record;
  std::string message;
  const bool captured = getCameraButton(in, record, message);
  if (!holdsValue) {
    showHostMessage(out, "Get Camera: the snapshot parameter is missing; nothing was stored.");
    return;
  }
  if (storeCameraCullData(in, dataParam, record)) markParamChanged(params, kCameraCullDataIndex);
  if (!captured) showHostMessage(out, message.c_str());
}

bool isLayerPicker(int32_t index) {
  return std::find(std::begin(kLayerPickers), std::end(kLayerPickers), index) != std::end(kLayerPickers);
}

// Restarts the instance's own simulation when the change asks for it.
void resetDecision(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], int32_t index, bool forced) {
  const bool listed = isSimRestartControl(index);
  if (!forced && !listed) return;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    if (SimEntry* entry = findOwnSimEntry(in)) {
      found = true;
      if (entry->solver) {
        markSimForReset(entry->solver);
        entry->solver->lastFrame = -1;
      }
      entry->faultLatched = false;
      entry->faultKind = kSimFaultNone;
      entry->failedFrame = -1;
      if (listed && !forced) {
        const PF_ParamDef* p = paramAt(params, kControlCount, index);
        entry->lastEditName = p ? std::string(p->name, strnlen(p->name, sizeof p->name)) : std::string();
      }
      resetCaptureList(entry->captureList);
    }
  }
  if (found || !isLayerPicker(index)) {
    invalidateEmitterImageCache();
    bumpResetNonce(params, out);
  }
}

}  // namespace

std::span<const int32_t> simRestartControls() { return kRestartControls; }

bool isSimRestartControl(int32_t index) {
  return std::binary_search(std::begin(kRestartControls), std::end(kRestartControls), index);
}

PF_Err userChangedParam(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_UserChangedParamExtra* extra) {
  if (!extra || g_shotPresetApplying.load()) return PF_Err_NONE;
  const int32_t index = extra->param_index;
  showPendingShotPresetMessage(params, index);

  for (const LookPreset& preset : kLookPresets)
    if (index == preset.popup) {
      applyLookPreset(in, params, kControlCount, preset);
      refreshControls(out);
      return PF_Err_NONE;
    }
  switch (index) {
    case kFitSourceRangeButton:
      if (fitSourceRangeButton(in, params))
        bumpResetNonce(params, out);
      else
        refreshControls(out);
      return PF_Err_NONE;
    case kFitDensityButton:
    case kFitTemperatureButton:
    case kFitFlameButton:
      if (fitReferenceRangeButton(in, params, index))
        bumpResetNonce(params, out);
      else
        refreshControls(out);
      return PF_Err_NONE;
    case kCreateFloorButton:
      createFloorNull(in);
      refreshControls(out);
      return PF_Err_NONE;
    case kExportButton:
      exportVdbSequence(in, out, params);
      return PF_Err_NONE;
    case kSaveRenderPresetButton:
      saveRenderPresetDialog(in, params, renderSettingsTable(), kRenderPresetEffectName);
      return PF_Err_NONE;
    case kLoadRenderPresetButton:
      if (loadRenderPresetDialog(in, params, renderSettingsTable(), kRenderPresetEffectName))
        bumpResetNonce(params, out);
      return PF_Err_NONE;
    default: break;
  }
  if (isControlRangeFitButton(index) && !fitControlRangeButton(in, params, index)) {
    refreshControls(out);
    return PF_Err_NONE;
  }

  const bool presetApplied = shotPresetAction(in, out, params, index);
  const bool forced = index == kResetButton || presetApplied;
  if (index == kCameraCullIndex || index == kGetCameraButton) cameraCullAction(in, out, params, index);
  resetDecision(in, out, params, index, forced);
  return PF_Err_NONE;
}
