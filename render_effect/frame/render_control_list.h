// The control list of the render effect: 198 controls (index 0, the input
// layer, is the host's own), one ControlRow each in index order, declared
// once as data (render_controls_table.inc) and turned into host parameter
// definitions by renderEffectParamsSetup; and the enabling rules that grey
// out controls whose switch is off.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

#include "sim_effect/controls/control_list.h"  // ControlRow, buildControlDef

inline constexpr int32_t kRenderControlCount = 198;  // with the input layer
// Disk id of index 1, the hidden slider that nothing reads; no other control
// of this effect uses it.
inline constexpr int32_t kRenderSpareDiskId = 219;

// Control indices other parts of the effect read by name.
namespace rc {
inline constexpr int32_t kPassThrough = 2;
inline constexpr int32_t kLinkLayer = 5;
inline constexpr int32_t kResampleOnImport = 11;  // popup "Off|2x"
inline constexpr int32_t kGlobalFrameOffset = 15;
inline constexpr int32_t kTimeOverride = 17;
inline constexpr int32_t kOverrideFrame = 18;
inline constexpr int32_t kRenderQuality = 22;
inline constexpr int32_t kOutputPass = 23;
inline constexpr int32_t kDepthNear = 24;
inline constexpr int32_t kDepthFar = 25;
inline constexpr int32_t kRenderSharpness = 28;
inline constexpr int32_t kReferenceDensityMin = 38;
inline constexpr int32_t kReferenceDensityMax = 39;
inline constexpr int32_t kReferenceTemperatureMin = 41;
inline constexpr int32_t kReferenceTemperatureMax = 42;
inline constexpr int32_t kReferenceFlameMin = 44;
inline constexpr int32_t kReferenceFlameMax = 45;
inline constexpr int32_t kRenderSmoke = 48;
inline constexpr int32_t kSmokeDensity = 49;
inline constexpr int32_t kOpacityRangeMin = 51;
inline constexpr int32_t kOpacityRangeMax = 52;
inline constexpr int32_t kDensityRamp = 53;
inline constexpr int32_t kEnableControl = 55;
inline constexpr int32_t kControlField = 56;
inline constexpr int32_t kControlRangeMin = 57;
inline constexpr int32_t kControlRangeMax = 58;
inline constexpr int32_t kControlScaleMin = 59;
inline constexpr int32_t kControlScaleMax = 60;
inline constexpr int32_t kSmokeColour = 62;
inline constexpr int32_t kSmokeColourSource = 63;
inline constexpr int32_t kColourRamp = 65;
inline constexpr int32_t kSourceRange = 66;
inline constexpr int32_t kShadowDensity = 67;
inline constexpr int32_t kAbsorptionColour = 68;
inline constexpr int32_t kAbsorption = 69;
inline constexpr int32_t kShadowTint = 70;
inline constexpr int32_t kRenderFire = 73;
inline constexpr int32_t kFireIntensity = 74;
inline constexpr int32_t kFireContrast = 75;
inline constexpr int32_t kFirePhysicality = 77;
inline constexpr int32_t kFireColourRamp = 78;
inline constexpr int32_t kFireKelvinRange = 80;
inline constexpr int32_t kBlackbodyTint = 81;
inline constexpr int32_t kEmissionRangeMin = 83;
inline constexpr int32_t kEmissionRangeMax = 84;
inline constexpr int32_t kFireFalloff = 85;
inline constexpr int32_t kIntensityRamp = 86;
inline constexpr int32_t kFireSource = 87;
inline constexpr int32_t kEnableFireMask = 94;
inline constexpr int32_t kFireMaskField = 95;
inline constexpr int32_t kFireMaskCenter = 96;
inline constexpr int32_t kFireMaskWidth = 97;
inline constexpr int32_t kFireMaskFalloff = 98;
inline constexpr int32_t kFireMaskRamp = 99;
inline constexpr int32_t kDensityReference = 102;
inline constexpr int32_t kRenderScatter = 106;
inline constexpr int32_t kScatterIntensity = 107;
inline constexpr int32_t kScatterGamma = 108;
inline constexpr int32_t kScatterPhysicality = 110;
inline constexpr int32_t kScatterColourRamp = 112;
inline constexpr int32_t kScatterKelvinRange = 113;
inline constexpr int32_t kScatterBlackbodyTint = 114;
inline constexpr int32_t kScatterSource = 116;
inline constexpr int32_t kUseFiresRange = 117;
inline constexpr int32_t kSourceRangeMin = 119;
inline constexpr int32_t kSourceRangeMax = 120;
inline constexpr int32_t kScatterRadius = 121;
inline constexpr int32_t kBlurSteps = 122;
inline constexpr int32_t kStepFalloff = 123;
inline constexpr int32_t kHotCoreScale = 124;
inline constexpr int32_t kTintWithSmoke = 125;
inline constexpr int32_t kEnableScatterMask = 128;
inline constexpr int32_t kScatterMaskField = 129;
inline constexpr int32_t kScatterMaskCenter = 130;
inline constexpr int32_t kScatterMaskWidth = 131;
inline constexpr int32_t kScatterMaskFalloff = 132;
inline constexpr int32_t kScatterMaskRamp = 133;
inline constexpr int32_t kPattern = 137;
inline constexpr int32_t kBreakupScale = 141;
inline constexpr int32_t kBreakupDetail = 142;
inline constexpr int32_t kMorphSpeed = 143;
inline constexpr int32_t kUseCompLights = 155;
inline constexpr int32_t kOccludeFromLayer = 181;
inline constexpr int32_t kCastShadows = 187;
inline constexpr int32_t kShadowTheSmoke = 190;
inline constexpr int32_t kVoxelScale = 194;
inline constexpr int32_t kSdDirtyNonce = 195;
inline constexpr int32_t kInstanceToken = 196;
inline constexpr int32_t kExportHandoff = 197;
}  // namespace rc

// Rows of indices 1..197, in index order.
std::span<const ControlRow> renderControlRows();
// The row of an index 1..197, or null.
const ControlRow* renderControlRow(int32_t index);

// Params-setup command: appends the 197 definitions through the host's
// add-param callback (ramp and kelvin-range defaults in host handles; a
// default the host cannot hold leaves that control without one), reports
// 198 parameters and registers the custom UI for the comp and effect
// windows. Returns the host's error of the first add that fails (nothing
// after it is added).
PF_Err renderEffectParamsSetup(PF_InData* in, PF_OutData* out);

// Update-params-UI command: sets every control named by the enabling rules
// enabled or disabled from the switches as the host passed them (a control
// it did not pass counts as off); touches no other control. Throws 13 when
// the parameter-utilities suite (version 3) cannot be acquired.
PF_Err renderEffectUpdateParamsUi(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);

// What enables one row of the rules, from the switches as passed.
enum class EnableWhen : uint8_t {
  RenderSmoke,
  SmokeColourConstant,  // Render Smoke and Smoke Color Source = Constant
  RenderFire,
  RenderScatter,
  ScatterOwnRange,      // Render Scatter and not Use Fire's Range
  ScatterMask,          // Render Scatter and Enable Scatter Mask
  CompLights,
  Always,
  OccludeFromLayer,
  OccluderShadows,      // Occlude From Layer and Cast Shadows
  OccluderSoftness,     // Occlude From Layer and (Cast Shadows or Shadow the Smoke)
};
struct EnableRule {
  EnableWhen when;
  std::span<const int16_t> controls;
};
// The rules in the order they are applied.
std::span<const EnableRule> enableRules();
// Whether a rule's condition holds for the passed controls.
bool enableConditionHolds(EnableWhen when, PF_ParamDef* params[]);
