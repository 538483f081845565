/*
 * Fills a FrameRecord from the effect's controls. Most fields are described by table rows giving
 * an offset, a control index, a conversion and a fallback, and applyReads walks each table and
 * writes the values into the record. Code between the tables handles what a row cannot express:
 * remapped popup choices, curves, ramps, colours, clamped counts and derived values such as the
 * light direction and morph phase. The simulation and emitter groups are read at a time the caller
 * passes, the other groups at the current time. r.colourSettings is used by the colour and ramp
 * reads but filled by none of these functions, so it must be set before them.
 */
#include "sim_effect/controls/frame_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>

#include "effect_kit/controls/curve.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/controls/control_readers.h"
#include "sim_effect/record/frame_record.h"

namespace {

// How a table row turns a control into its field.
enum class As : uint8_t {
  Float,        // float slider x scale
  Fraction,     // float slider / 100
  Popup,        // choice number, as stored
  PopupMinus1,  // choice number - 1
  Checkbox,     // 0 or 1
  Whole,        // float slider as a whole number
  FixedFloat,   // no control: the value
  FixedInt,
};

// One field of the record and the control that feeds it, with the control's
// fallback (or the fixed value of a field that no control feeds).
struct FieldRead {
  // Byte offset of a four-byte field. Nothing checks the field's type against the conversion, so a
  // row must pair a float field with a float conversion and an int32_t field with an integer one;
  // a mismatch would store the wrong bit pattern.
  size_t offset;
  // -1 in fixed rows, where no control is read.
  int16_t control;
  As as;
  // Integer fallbacks are also kept as float and cast back when used, which is exact for the small
  // numbers in these tables. The fallback is in the control's own units, before any scaling or
  // subtraction.
  float value;  // fallback, or the fixed value
  // Used by As::Float alone; the other conversions ignore it.
  float scale;
};

// The field may be an array element, as in wind[1], so a vector takes one row per component.
#define NMB_AT(field) offsetof(FrameRecord, field)
#define READ_F(field, control, fallback) FieldRead{NMB_AT(field), control, As::Float, fallback, 1.0f}
#define READ_FX(field, control, fallback, scale) FieldRead{NMB_AT(field), control, As::Float, fallback, scale}
// The fallback is a percentage: 100.0f ends up in the record as 1.0.
#define READ_PCT(field, control, fallback) FieldRead{NMB_AT(field), control, As::Fraction, fallback, 1.0f}
#define READ_POP(field, control, fallback) FieldRead{NMB_AT(field), control, As::Popup, fallback, 1.0f}
// The fallback is the one-based choice number, so a fallback of 2 is stored as 1.
#define READ_POP1(field, control, fallback) FieldRead{NMB_AT(field), control, As::PopupMinus1, fallback, 1.0f}
#define READ_CHK(field, control, fallback) FieldRead{NMB_AT(field), control, As::Checkbox, fallback, 1.0f}
#define READ_WHOLE(field, control, fallback) FieldRead{NMB_AT(field), control, As::Whole, fallback, 1.0f}
#define FIXED_F(field, value) FieldRead{NMB_AT(field), -1, As::FixedFloat, value, 1.0f}
#define FIXED_I(field, value) FieldRead{NMB_AT(field), -1, As::FixedInt, value, 1.0f}

// Applies one table at time t. Record fields that the table does not name keep their values, so a
// table can be applied between hand-written reads without disturbing them.
void applyReads(const PF_InData* in, A_long t, FrameRecord& r, std::span<const FieldRead> reads) {
  unsigned char* base = reinterpret_cast<unsigned char*>(&r);
  for (const FieldRead& f : reads) {
    float fv = 0.0f;
    int32_t iv = 0;
    bool isInt = false;
    switch (f.as) {
      // The scale also applies to the fallback: lifeVariation with a fallback of 25 and a scale of
      // 0.01 becomes 0.25.
      case As::Float: fv = readFloatParamAt(in, f.control, t, f.value) * f.scale; break;
      case As::Fraction: fv = readFloatParamAt(in, f.control, t, f.value) / 100.0f; break;
      case As::Popup: iv = readIntParamAt(in, f.control, t, int32_t(f.value)), isInt = true; break;
      case As::PopupMinus1: iv = readIntParamAt(in, f.control, t, int32_t(f.value)) - 1, isInt = true; break;
      case As::Checkbox: iv = readCheckboxParamAt(in, f.control, t, int32_t(f.value)), isInt = true; break;
      case As::Whole: iv = wholeNumber(readFloatParamAt(in, f.control, t, f.value)), isInt = true; break;
      case As::FixedFloat: fv = f.value; break;
      case As::FixedInt: iv = int32_t(f.value), isInt = true; break;
    }
    // isInt selects which four bytes are copied. memcpy writes through the byte offset without
    // breaking the aliasing rules, which a cast to float* or int32_t* could do.
    if (isInt) std::memcpy(base + f.offset, &iv, sizeof iv);
    else std::memcpy(base + f.offset, &fv, sizeof fv);
  }
}

// ------------------------------------------------------------ emitter
constexpr int32_t kEmitFromIndex = 42;
constexpr int32_t kEmitAsPointsIndex = 101;
constexpr int32_t kGuideDisplayIndex = 102;
// Control 175 is not among the five, so the indexes are listed instead of being counted up from
// the first. The position in this list is the row in overLifeCurves.
constexpr int16_t kOverLifeCurves[5] = {171, 172, 173, 174, 176};

// emitShape has no row here because its popup number goes through emitShapeOfChoice first.
const FieldRead kEmitterShapeReads[] = {
    READ_F(emitterSize, 45, 100.0f),   READ_F(emitterSoftness, 46, 0.5f), READ_F(emitterThickness, 47, 4.0f),
    READ_CHK(surfaceOnly, 48, 0),      READ_F(emitStart, 50, 0.0f),       READ_F(emitEnd, 51, 100.0f),
    READ_F(emitOffset, 52, 0.0f),      READ_F(emitFeather, 53, 5.0f),     READ_F(curveWidth, 54, 120.0f),
    READ_F(swirlSpeed, 58, 60.0f),     READ_F(swirlRadius, 59, 12.0f),    READ_F(flowSpeed, 60, 50.0f),
    READ_F(flowWidth, 61, 144.0f),     READ_F(hold, 62, 75.0f),           READ_F(curveReach, 63, 180.0f),
};

// The operation popups are stored one-based, as chosen. Fuel has no control, so its operation is
// fixed at 1 in the same numbering.
const FieldRead kEmitterMotionReads[] = {
    READ_PCT(inheritMotion, 81, 0.0f),
    READ_F(emitVelocity[0], 78, 0.0f), READ_F(emitVelocity[1], 79, 0.0f), READ_F(emitVelocity[2], 80, 0.0f),
    READ_POP(velocityOperation, 95, 1), READ_F(pullStrength, 96, 10.0f), READ_F(directionBlend, 97, 0.0f),
    READ_F(spin, 82, 0.0f),
    READ_POP(densityOperation, 35, 1), READ_POP(temperatureOperation, 36, 3), READ_POP(flameOperation, 37, 2),
    FIXED_I(fuelOperation, 1), FIXED_F(fuelFixedA, 0.0f),
    READ_F(spreadAmount, 84, 0.0f),
    READ_F(spreadBias[0], 85, 1.0f), READ_F(spreadBias[1], 86, 1.0f), READ_F(spreadBias[2], 87, 1.0f),
    READ_F(velocityNoiseAmount, 90, 0.0f), READ_F(velocityNoiseScale, 91, 12.0f),
    READ_F(velocityNoiseSpeed, 92, 1.0f),
};

// After emitAsPoints and guideDisplay.
const FieldRead kPointReads[] = {
    READ_F(pointRate, 103, 30000.0f),  READ_F(pointLife, 104, 1.0f),
    READ_FX(lifeVariation, 146, 25.0f, 0.01f),
    READ_F(particleScale, 105, 0.5f),  READ_F(pointDrag, 155, 0.5f),  READ_F(pointGravity, 156, 0.0f),
    READ_FX(sizeVariation, 148, 50.0f, 0.01f), READ_FX(sourceValueVariation, 149, 80.0f, 0.01f),
    FIXED_F(pointFixedA, 0.0f),
    READ_FX(speedVariation, 147, 20.0f, 0.01f), READ_FX(pointPush, 166, 100.0f, 0.01f),
    READ_F(pointExpansion, 167, 0.0f),
};

// After the over-life curves: the rest of the point fields in record order.
const FieldRead kPointShapeReads[] = {
    READ_F(pointTurbulence, 157, 0.0f),
    READ_F(aimTilt, 126, 0.0f), READ_F(aimHeading, 127, 0.0f), READ_F(aimVariation, 150, 0.0f),
    READ_F(spreadAngle, 111, 90.0f), READ_F(spreadStartAngle, 110, 90.0f),
    READ_F(azimuthAngle, 113, 360.0f), READ_F(azimuthStartAngle, 112, 0.0f),
    READ_F(flashLength, 115, 2.0f), READ_F(roundness, 114, 0.5f),
    READ_F(numberOfTrailings, 121, 250.0f), READ_F(pointSeed, 152, 0.0f), READ_F(pointVelocityOld, 106, 100.0f),
    READ_CHK(addVelocityNoise, 139, 0),
    READ_F(pointNoiseAmplitude, 140, 1.0f), READ_F(pointNoiseSize, 141, 0.1f), READ_F(pointNoiseOffset, 142, 0.0f),
    READ_F(pointNoiseRoughness, 143, 0.5f),
    READ_POP(burstType, 108, 1),
    READ_F(trailingLength, 122, 1.0f), READ_F(trailingThickness, 123, 0.25f), READ_F(trailingDepth, 125, 0.5f),
    READ_CHK(headsOnly, 124, 0), READ_F(inflateGas, 109, 100.0f), READ_CHK(addShapeNoise, 116, 0),
    READ_F(shapeAmplitude, 117, 0.15f), READ_F(shapeSize, 118, 1.0f), READ_F(shapeOffset, 119, 0.0f),
    READ_F(shapeRoughness, 120, 0.5f),
    READ_POP(collideWith, 179, 1), READ_POP(onContact, 180, 1),
    READ_F(pointBounce, 181, 30.0f), READ_F(pointFriction, 182, 20.0f), READ_F(burnTime, 183, 0.0f),
    READ_F(burnTimeVariation, 151, 25.0f),
};

// The own emitter's trails: the trail controls are hidden, the values fixed.
const FieldRead kTrailBlock[] = {
    FIXED_I(trailsEnabled, 0),      FIXED_F(trailCopies, 4.0f),     FIXED_F(trailLength, 1.0f),
    FIXED_I(taperAffects, 1),       FIXED_F(jitterAlong, 0.0f),     FIXED_F(jitterAcross, 0.0f),
    FIXED_F(jitterTaperMix, 100.0f), FIXED_F(jitterEvolution, 0.0f), FIXED_F(trailSeed, 0.0f),
    FIXED_I(velocityBlur, 1),
};

// ------------------------------------------------------------ simulation
const FieldRead kEmissionReads[] = {
    READ_F(emitDensity, 27, 10.0f), READ_F(emitTemperature, 28, 3.0f), READ_F(emitFlame, 29, 0.0f),
    FIXED_F(emitFuel, 0.0f), FIXED_F(combustionFixedA, 0.0f),
};

// noisePattern is stored zero-based, while solverMode and pressureSolver are constants that no
// control can change.
const FieldRead kNoiseTimeReads[] = {
    READ_CHK(colourFromLayer, 44, 0), READ_POP1(noisePattern, 66, 1),
    FIXED_I(solverMode, 2), FIXED_I(pressureSolver, 4),
    READ_F(noiseDensityAmount, 67, 0.0f), READ_F(noiseTemperatureAmount, 68, 0.0f),
    READ_F(noiseFlameAmount, 69, 0.0f),
    READ_F(emitterNoiseScale, 71, 8.0f), READ_F(emitterNoiseSpeed, 72, 1.0f),
    READ_WHOLE(emitterNoiseDetail, 73, 3.0f), READ_F(emitterNoiseContrast, 74, 0.0f),
    READ_F(timeScale, 19, 1.0f), READ_F(sceneSize, 20, 1.0f),
};

// Cooling and dissipation are divided by 100 through their scale, so their fallbacks of 50 and 10
// are stored as 0.5 and 0.1.
const FieldRead kPhysicsReads[] = {
    READ_F(tempBuoyancy, 204, 12.0f), READ_FX(coolingRate, 207, 50.0f, 0.01f),
    READ_F(densityBuoyancy, 203, 0.0f), READ_F(vorticity, 220, 2.0f), READ_F(vorticityScale, 206, 0.0f),
    READ_FX(dissipation, 208, 10.0f, 0.01f), READ_F(dissipationHoldTemp, 209, 0.0f),
    READ_F(airResistance, 219, 0.1f), READ_F(sharpness, 222, 0.8f), FIXED_F(physicsFixedA, 1.0f),
    READ_F(motionSharpness, 223, 0.8f),
    READ_F(thermalDiffusion, 225, 0.0f), READ_F(densityDiffusion, 226, 0.0f), READ_F(viscosity, 221, 0.0f),
};

// The turbulence and disturbance field and range controls (286 to 288 and 316 to 318) are read
// again for kFieldRemaps, with another encoding. Choice 3 gives turbField 2 here but selector 3
// there, and choice 1 gives 0 here but -1 there. The fallbacks for the range maximum differ too: 1
// here, 100 there. A change to one of these control indexes must be made in both tables.
const FieldRead kForceReads[] = {
    READ_WHOLE(globalSeed, 267, 0.0f),
    READ_F(windTurbStrength, 273, 0.0f), READ_F(windTurbScale, 274, 24.0f), READ_F(windTurbSpeed, 275, 1.0f),
    READ_F(wind[0], 269, 0.0f), READ_F(wind[1], 270, 0.0f), READ_F(wind[2], 271, 0.0f),
    READ_F(turbStrength, 280, 0.0f), READ_F(turbScale, 281, 24.0f), READ_F(turbSpeed, 282, 1.0f),
    READ_WHOLE(turbDetail, 283, 3.0f),
    READ_F(turbRoughness, 284, 0.5f), READ_F(heatTurbRoughness, 303, 0.5f), READ_F(windTurbRoughness, 276, 0.5f),
    READ_F(billow, 285, 0.0f),
    READ_POP1(turbField, 286, 1), READ_F(turbRangeMin, 287, 0.0f), READ_F(turbRangeMax, 288, 1.0f),
    READ_POP1(disturbanceField, 316, 1), READ_F(disturbanceRangeMin, 317, 0.0f),
    READ_F(disturbanceRangeMax, 318, 1.0f),
    READ_F(heatTurbStrength, 299, 0.0f), READ_F(heatTurbScale, 300, 0.0f), READ_F(heatTurbSpeed, 301, 1.0f),
    READ_F(heatTurbReach, 302, 1.0f),
    READ_F(coreDetail, 293, 1.0f), READ_F(edgeDetail, 294, 1.0f), READ_F(heatDetail, 295, 1.0f),
    READ_F(turbulenceStretch, 296, 1.0f),
    READ_F(disturbance, 312, 0.0f), READ_F(disturbanceSize, 313, 0.665f), READ_F(drag, 329, 0.0f),
    READ_F(shredding, 311, 0.0f),
    READ_POP1(actsOn, 315, 1),
};

// The five control-field records with a field popup: selector, range,
// remap flag, luminance ramp and (where there is one) the graph that
// replaces the ramp's samples.
struct RemapControls {
  // Pointer to member, so one loop in readSimInputs can fill all five records.
  FieldRemap FrameRecord::*record;
  int16_t selector, rangeMin, rangeMax, remapOn, ramp, graph;
};
// Columns follow RemapControls: selector, range minimum, range maximum, remap flag, ramp, graph.
// The heat turbulence and shredding rows have no graph and keep their ramp samples.
const RemapControls kFieldRemaps[] = {
    {&FrameRecord::dissipationRemap, 211, 212, 213, 217, 218, 214},
    {&FrameRecord::turbulenceRemap, 286, 287, 288, 290, 291, 292},
    {&FrameRecord::heatTurbulenceRemap, 304, 305, 306, 307, 308, -1},
    {&FrameRecord::disturbanceRemap, 316, 317, 318, 322, 323, 319},
    {&FrameRecord::shreddingRemap, 324, 325, 326, 327, 328, -1},
};

// Fixed rows still write their fields, so those values do not depend on what the record held
// before.
const FieldRead kCombustionReads[] = {
    READ_CHK(heatFromFlame, 231, 0),
    FIXED_F(swirlStrengthOld, 0.0f), FIXED_F(swirlRadiusOld, 100.0f), FIXED_F(lift, 0.0f),
    FIXED_F(ignitionTemp, 1.0f), FIXED_F(burnRate, 40.0f), FIXED_F(ignitionSpeed, 0.4f),
    READ_F(flameHeat, 232, 140.0f), READ_F(heatUpTime, 240, 0.1f), READ_F(flameSpread, 258, 0.0f),
    READ_F(sootRelease, 245, 0.6f), READ_F(expansion, 237, 6.0f), READ_F(expansionDuration, 238, 100.0f),
    READ_CHK(igniteAtEmission, 255, 0), READ_F(sootBurnOffTemp, 259, 0.0f), READ_F(sootBurnOffRate, 260, 0.0f),
    READ_F(sootTiming, 252, 40.0f), FIXED_F(crackle, 0.0f), READ_F(crackleScale, 263, 6.0f),
    READ_F(crackleSpeed, 264, 1.0f), READ_F(flameLifespan, 230, 1.0f),
    FIXED_F(combustionFixedB, 0.0f), FIXED_F(combustionFixedC, 0.0f),
    READ_CHK(cameraCull, 14, 0),
};
constexpr int32_t kPreRollIndex = 12;
// Upper limit applied in readSimInputs, whatever value the control delivers.
constexpr int32_t kMaxPreRoll = 500;

// ------------------------------------------------------------ render, look and lighting
const FieldRead kCompositingReads[] = {
    READ_CHK(occludeFromLayer, 506, 0), READ_PCT(occlusionOpacity, 511, 100.0f), READ_CHK(castShadows, 512, 0),
    READ_PCT(shadowOpacity, 513, 100.0f), READ_PCT(shadowSoftness, 514, 0.0f), READ_CHK(shadowTheSmoke, 515, 0),
    FIXED_I(transparentBackground, 1), READ_POP1(renderQuality, 352, 1), READ_CHK(pathTrace, 359, 0),
    READ_F(smoothSmoke, 500, 0.0f), READ_F(smoothTemperature, 501, 0.0f), READ_F(smoothFire, 502, 0.0f),
    READ_F(aoIntensity, 496, 0.0f), READ_F(aoRadius, 497, 8.0f),
};
constexpr int32_t kAoSamplesIndex = 498;

constexpr int32_t kLightDirectionIndex = 478, kLightHeightIndex = 479;
constexpr int32_t kLightColourIndex = 480, kLightIntensityIndex = 481;
constexpr int32_t kAmbientColourIndex = 482, kAmbientIntensityIndex = 483;
constexpr int32_t kScatterSamplesIndex = 490, kRenderSharpnessIndex = 358;
constexpr int32_t kMaxScatterSamples = 16;
const FieldRead kLightingReads[] = {
    READ_F(scatterAnisotropy, 486, 0.25f), READ_F(backScatter, 487, 0.0f), READ_F(scatterFill, 488, 0.8f),
    READ_F(scatterSpread, 489, 0.5f), READ_F(lightPenetration, 491, 0.0f), READ_F(internalGlow, 492, 0.0f),
};
// Sampling counts and the shadow step are constants; useCompLights is the one value here that
// comes from a control.
const FieldRead kSamplingReads[] = {
    FIXED_I(pixelSamples, 1), FIXED_I(adaptiveSamples, 0), FIXED_F(shadowStepSize, 0.0f),
    READ_CHK(useCompLights, 477, 0),
};

// Field popups become zero-based here and do not pass through fieldCodeOfChoice.
// densityControlField, for example, falls back to choice 2 and is stored as 1.
const FieldRead kOutputMaskReads[] = {
    READ_POP1(fireSource, 418, 1), READ_POP1(outputPass, 353, 1),
    READ_F(depthNear, 354, 1500.0f), READ_F(depthFar, 355, 4000.0f),
    READ_CHK(scatterMaskOn, 459, 0), READ_POP1(scatterMaskField, 460, 1),
    READ_F(scatterMaskCentre, 461, 50.0f), READ_F(scatterMaskWidth, 462, 100.0f),
    READ_F(scatterMaskFalloff, 463, 1.0f),
    READ_CHK(fireMaskOn, 425, 0), READ_POP1(fireMaskField, 426, 1),
    READ_F(fireMaskCentre, 427, 50.0f), READ_F(fireMaskWidth, 428, 100.0f), READ_F(fireMaskFalloff, 429, 1.0f),
    READ_CHK(densityControlOn, 386, 0), READ_POP1(densityControlField, 387, 2),
    READ_F(densityControlRangeMin, 388, 0.0f), READ_F(densityControlRangeMax, 389, 100.0f),
    READ_F(densityControlScaleMin, 390, 1.0f), READ_F(densityControlScaleMax, 391, 1.0f),
};

// scatterSource falls back to choice 2, stored as 1. tintWithSmoke is a percentage brought to a
// fraction by its scale.
const FieldRead kScatterReads[] = {
    READ_CHK(renderScatter, 437, 1), READ_POP1(scatterSource, 447, 2), READ_CHK(useFiresRange, 448, 1),
    READ_F(scatterSourceRangeMin, 450, 0.0f), READ_F(scatterSourceRangeMax, 451, 100.0f),
    READ_F(hotCoreScale, 455, 0.0f), READ_FX(tintWithSmoke, 456, 0.0f, 0.01f), READ_F(scatterGamma, 439, 1.0f),
    FIXED_F(scatterGain, 1.0f), FIXED_I(scatterFixedA, 1),
    READ_F(scatterPhysicality, 441, 0.0f), READ_F(scatterIntensity, 438, 1.0f), READ_F(scatterRadius, 452, 0.0f),
    FIXED_F(fireScatterCrunch, 0.0f), READ_F(blurSteps, 453, 2.0f), READ_F(stepFalloff, 454, 0.4f),
};

// The reference pairs list the maximum before the minimum, and their control numbers descend
// accordingly; keep each index with its field when editing.
const FieldRead kSmokeFireReads[] = {
    FIXED_F(smokeFireInteraction, 0.0f), READ_F(smokeDensity, 380, 1.0f), FIXED_F(densityGamma, 1.0f),
    FIXED_I(smokeFixedA, 0), FIXED_F(smokeFixedB, 0.0f), FIXED_I(smokeFixedC, 0),
    READ_F(emissionRangeMin, 414, 15.0f), READ_F(emissionRangeMax, 415, 100.0f),
    READ_F(referenceTemperatureMax, 373, 0.0f), READ_F(referenceTemperatureMin, 372, 0.0f),
    READ_F(referenceFlameMax, 376, 0.0f), READ_F(referenceFlameMin, 375, 0.0f),
    READ_F(firePhysicality, 408, 1.0f), READ_F(fireIntensity, 405, 1.0f), READ_F(fireContrast, 406, 0.0f),
    FIXED_F(fireExposure, 0.0f), FIXED_I(fireTonemap, 2), FIXED_I(highlights, 3),
    READ_F(fireFalloff, 416, 2.0f), FIXED_F(densityWeight, 0.0f), READ_F(densityReference, 433, 10.0f),
    FIXED_F(reaction, 0.0f), READ_CHK(renderSmoke, 379, 1), READ_CHK(renderFire, 404, 1),
    FIXED_F(fireSolidity, 0.0f), FIXED_F(exposure, 1.2f), FIXED_F(softClip, 1.0f),
    READ_POP(smokeColourSource, 394, 1),
    READ_F(opacityRangeMin, 382, 0.0f), READ_F(opacityRangeMax, 383, 100.0f),
    READ_F(referenceDensityMax, 370, 0.0f), READ_F(referenceDensityMin, 369, 0.0f),
    READ_F(shadowDensity, 398, 1.0f), READ_F(absorption, 400, 0.0f),
};

const FieldRead kBreakupReads[] = {
    READ_POP1(breakupPattern, 468, 1), FIXED_F(reveal, 0.0f), FIXED_F(fireBreakup, 0.0f),
    FIXED_F(smokeBreakup, 0.0f), READ_F(breakupScale, 472, 16.0f), READ_WHOLE(breakupDetail, 473, 4.0f),
};
constexpr int32_t kMorphSpeedIndex = 474;
// The same control feeds r.timeScale through kNoiseTimeReads. It is read separately for the morph
// phase, at the current time and not at the simulation's time.
constexpr int32_t kTimeScaleIndex = 19;

// Colour controls, in record order.
struct ColourControl {
  // Pointer to a three-float array member, which lets one loop read every listed colour into its
  // own field.
  float (FrameRecord::*field)[3];
  int16_t control;
};
// Ramp controls and whether their colours are decoded.
struct RampControl {
  RampSlot FrameRecord::*slot;
  int16_t control;
  // Passed on to readRampParam for each ramp. In the tables below it is true for the colour and
  // tint ramps and false for the mask, density, range and intensity ramps.
  bool decode;
};
const RampControl kMaskRamps[] = {
    {&FrameRecord::fireMaskRamp, 430, false},
    {&FrameRecord::densityRamp, 384, false},
};
const RampControl kScatterRamps[] = {
    {&FrameRecord::scatterColourRamp, 443, true},
    {&FrameRecord::scatterMaskRamp, 464, false},
};
const RampControl kLookRamps[] = {
    {&FrameRecord::fireColourRamp, 409, true},  {&FrameRecord::smokeColourRamp, 396, true},
    {&FrameRecord::sourceRangeRamp, 397, false}, {&FrameRecord::intensityRamp, 417, false},
    {&FrameRecord::shadowTintRamp, 401, true},
};
const ColourControl kLookColours[] = {
    {&FrameRecord::scatterBlackbodyTint, 445},
    {&FrameRecord::smokeColour, 393},
    {&FrameRecord::blackbodyTint, 412},
    {&FrameRecord::absorptionColour, 399},
};
constexpr int32_t kFireKelvinIndex = 411, kScatterKelvinIndex = 444;

// Reads each listed ramp into its slot and keeps the reader's result in slot.valid, so every slot
// carries its own success flag. No time is passed, unlike in applyReads.
void readRamps(const PF_InData* in, FrameRecord& r, std::span<const RampControl> ramps) {
  for (const RampControl& c : ramps) {
    RampSlot& slot = r.*c.slot;
    slot.valid = readRampParam(in, c.control, r.colourSettings, c.decode, slot.ramp);
  }
}

}  // namespace

// Maps the popup's one-based order to the record's shape codes, which differ from choice 4 on:
// Torus is 6 and Layer is 4. A choice outside 1..5 gives 1, the sphere.
int32_t emitShapeOfChoice(int32_t choice) {
  static constexpr int32_t kShapes[] = {1, 2, 3, 6, 4};  // Sphere, Box, Cylinder, Torus, Layer
  return choice >= 1 && choice <= 5 ? kShapes[choice - 1] : 1;
}

// Off is -1 because 0 already means Density. Choice 3, Speed, gives 3, while choice 4,
// Temperature, gives 1. A choice outside 1..5 counts as Off.
int32_t fieldCodeOfChoice(int32_t choice) {
  static constexpr int32_t kCodes[] = {-1, 0, 3, 1, 2};  // Off, Density, Speed, Temperature, Flame
  return choice >= 1 && choice <= 5 ? kCodes[choice - 1] : -1;
}

// Every choice has a result: 1 or lower gives 6, 2 gives 14, and 3 or higher gives 26.
int32_t aoDirectionsOfChoice(int32_t choice) { return choice <= 1 ? 6 : choice == 2 ? 14 : 26; }

// Fills the emitter part of the record at time t. It is also a step of readSimInputs, so a change
// here affects both uses.
void readEmitterInputs(const PF_InData* in, FrameRecord& r, A_long t) {
  r.emitShape = emitShapeOfChoice(readIntParamAt(in, kEmitFromIndex, t, 1));
  applyReads(in, t, r, kEmitterShapeReads);
  applyReads(in, t, r, kEmitterMotionReads);

  r.emitAsPoints = readCheckboxParamAt(in, kEmitAsPointsIndex, t, 0);
  r.guideDisplay = readIntParamAt(in, kGuideDisplayIndex, t, 1);
  // This override must come after both reads, since it depends on emitAsPoints and replaces the
  // stored popup choice.
  if (!r.emitAsPoints) r.guideDisplay = 1;  // guides show points only when there are points
  applyReads(in, t, r, kPointReads);

  for (int k = 0; k < 5; ++k) {
    // The curve is set to 1 before sampling, so any sample the reader leaves untouched holds 1 and
    // not an old value.
    std::fill_n(r.overLifeCurves[k], kFrameCurveSamples, 1.0f);
    sampleCurveParam32(in, kOverLifeCurves[k], t, r.overLifeCurves[k]);
  }
  applyReads(in, t, r, kPointShapeReads);

  applyReads(in, t, r, kTrailBlock);
  // The taper has no control: a built-in falling curve is sampled into the record, in keeping with
  // the fixed trail values above.
  Curve taper;
  fillCurveFalling(taper);
  sampleCurve(&taper, r.taperCurve, kFrameCurveSamples);
}

// Fills everything the simulation needs at time t, which may differ from in->current_time. It
// includes the emitter, so a caller of this function need not call readEmitterInputs as well.
void readSimInputs(const PF_InData* in, FrameRecord& r, A_long t) {
  applyReads(in, t, r, kEmissionReads);
  readEmitterInputs(in, r, t);
  applyReads(in, t, r, kNoiseTimeReads);
  applyReads(in, t, r, kPhysicsReads);
  applyReads(in, t, r, kForceReads);

  for (const RemapControls& c : kFieldRemaps) {
    FieldRemap& m = r.*c.record;
    // Stored as a field code with -1 for Off, not as the popup number.
    m.selector = fieldCodeOfChoice(readIntParamAt(in, c.selector, t, 1));
    m.rangeMin = readFloatParamAt(in, c.rangeMin, t, 0.0f);
    m.rangeMax = readFloatParamAt(in, c.rangeMax, t, 100.0f);
    m.remapOn = readCheckboxParamAt(in, c.remapOn, t, 0);
    sampleRampLuma32(in, c.ramp, t, m.samples);
    // The graph writes into the same samples as the ramp, so it has to come second to replace
    // them. With graph at -1 the ramp's samples stay.
    if (c.graph >= 0) sampleCurveParam32(in, c.graph, t, m.samples);
  }
  // Soot and heat are read by hand because they differ from the table's records: their selectors
  // keep the raw popup number without fieldCodeOfChoice, and their fallbacks are their own.
  FieldRemap& soot = r.sootFlameRemap;
  soot.selector = readIntParamAt(in, 246, t, 2);
  soot.rangeMin = readFloatParamAt(in, 247, t, 0.2f);
  soot.rangeMax = readFloatParamAt(in, 248, t, 0.5f);
  soot.remapOn = readCheckboxParamAt(in, 253, t, 0);
  sampleRampLuma32(in, 254, t, soot.samples);
  // As with the table's graphs, this comes after the ramp so that the curve's samples are the ones
  // that remain.
  sampleCurveParam32(in, 250, t, soot.samples);
  // Heat has an additional strength value and no graph, so the ramp's samples are final.
  HeatFieldRemap& heat = r.heatFlameRemap;
  heat.selector = readIntParamAt(in, 241, t, 1);
  heat.heatStrength = readFloatParamAt(in, 233, t, 1.0f);
  heat.rangeMin = readFloatParamAt(in, 234, t, 0.0f);
  heat.rangeMax = readFloatParamAt(in, 235, t, 1.0f);
  heat.remapOn = readCheckboxParamAt(in, 242, t, 0);
  sampleRampLuma32(in, 243, t, heat.samples);

  applyReads(in, t, r, kCombustionReads);
  readCameraCullDataAt(in, kCameraCullDataIndex, t, r.cameraCullData);
  // Limited after conversion to a whole number: 750 becomes 500 and -3 becomes 0.
  r.preRoll = std::clamp(wholeNumber(readFloatParamAt(in, kPreRollIndex, t, 0.0f)), 0, kMaxPreRoll);
}

void readCompositingInputs(const PF_InData* in, FrameRecord& r) {
  // A null input gives time 0, so the pointer is not dereferenced here.
  const A_long t = in ? in->current_time : 0;
  applyReads(in, t, r, kCompositingReads);
  // The fallback is choice 2, which gives 14 directions.
  r.aoDirections = aoDirectionsOfChoice(readIntParam(in, kAoSamplesIndex, 2));
}

void readLightingInputs(const PF_InData* in, FrameRecord& r) {
  const A_long t = in ? in->current_time : 0;
  constexpr float kDegrees = 3.14159265358979f / 180.0f;
  const float azimuth = readAngleParam(in, kLightDirectionIndex, 50.0f) * kDegrees;
  const float elevation = readFloatParam(in, kLightHeightIndex, 45.0f) * kDegrees;
  // Turns the two angles into a unit vector with y as the height axis. The fallbacks of 50 and 45
  // degrees give about (0.45, 0.71, 0.54). At a height of 90 degrees x and z vanish, and the
  // direction angle no longer matters.
  r.ownLightDirection[0] = std::cos(azimuth) * std::cos(elevation);
  r.ownLightDirection[1] = std::sin(elevation);
  r.ownLightDirection[2] = std::sin(azimuth) * std::cos(elevation);

  readColourParamManaged(in, kLightColourIndex, r.colourSettings, r.ownLightColour);
  // An intensity of 1 scales the light colour by 0.75; the ambient colour below is scaled by 0.3.
  const float light = readFloatParam(in, kLightIntensityIndex, 1.0f) * 0.75f;
  readColourParamManaged(in, kAmbientColourIndex, r.colourSettings, r.ambientColour);
  const float ambient = readFloatParam(in, kAmbientIntensityIndex, 1.0f) * 0.3f;
  // The colours are scaled in place, so both must have been read before this loop, and the loop
  // must run once per read or the intensity would be applied twice.
  for (int c = 0; c < 3; ++c) {
    r.ownLightColour[c] *= light;
    r.ambientColour[c] *= ambient;
  }

  applyReads(in, t, r, kLightingReads);
  // The control can ask for more, but the record holds 0 to 16 samples: 20 becomes 16.
  r.scatterSamples = std::clamp(wholeNumber(readFloatParam(in, kScatterSamplesIndex, 0.0f)), 0, kMaxScatterSamples);
  // fmax returns its other argument when one is NaN, so a NaN ends up as 0; std::clamp would have
  // let it through.
  r.renderSharpness = std::fmin(std::fmax(readFloatParam(in, kRenderSharpnessIndex, 0.0f), 0.0f), 1.0f);
  applyReads(in, t, r, kSamplingReads);
}

// Fills masks, scatter, smoke, fire and breakup at the current time. The colours and ramps depend
// on r.colourSettings, while the tables do not.
void readLookInputs(const PF_InData* in, FrameRecord& r) {
  const A_long t = in ? in->current_time : 0;
  applyReads(in, t, r, kOutputMaskReads);
  readRamps(in, r, kMaskRamps);

  applyReads(in, t, r, kScatterReads);
  readRamps(in, r, kScatterRamps);

  applyReads(in, t, r, kSmokeFireReads);
  for (const ColourControl& c : kLookColours) readColourParamManaged(in, c.control, r.colourSettings, r.*c.field);
  // The Kelvin limits are set before the call, so a value the reader does not write keeps its
  // default. The fire and scatter ranges start from different minimums, 1000 and 1600.
  r.fireKelvinMin = 1000.0f;
  r.fireKelvinMax = 3300.0f;
  readKelvinRangeParam(in, kFireKelvinIndex, r.fireKelvinMin, r.fireKelvinMax);
  r.scatterKelvinMin = 1600.0f;
  r.scatterKelvinMax = 3300.0f;
  readKelvinRangeParam(in, kScatterKelvinIndex, r.scatterKelvinMin, r.scatterKelvinMax);
  readRamps(in, r, kLookRamps);

  applyReads(in, t, r, kBreakupReads);
  // Integer division gives whole frames: time 250 with a step of 100 is frame 2. The test for a
  // positive step prevents a division by zero and yields frame 0 instead.
  const A_long frame = in && in->time_step > 0 ? in->current_time / in->time_step : 0;
  const float morphSpeed = readFloatParam(in, kMorphSpeedIndex, 1.0f);
  const float timeScale = readFloatParam(in, kTimeScaleIndex, 1.0f);
  // The phase is computed from the frame number and is not accumulated, so it does not depend on
  // which frames were read before. At frame 48 with a frame duration of 1/24 s, a speed of 1.5 and
  // a time scale of 0.5, it is 1.5 * 2 * 0.5 = 1.5.
  r.morphPhase = morphSpeed * (float(frame) * frameDuration(in)) * timeScale;
}

// Kept apart from the other groups so the nonce can be read alone, without filling the rest of the
// record.
void readResetNonce(const PF_InData* in, FrameRecord& r) {
  r.resetNonce = readFloatParam(in, kResetNonceIndex, 0.0f);
}

// Reads every group for the current frame. No group uses a field that another one writes, so their
// order does not affect the result, but r.colourSettings must already be in place for the lighting
// and look groups.
void readFrameControls(const PF_InData* in, FrameRecord& r) {
  readCompositingInputs(in, r);
  readLightingInputs(in, r);
  readSimInputs(in, r, in ? in->current_time : 0);
  readLookInputs(in, r);
  readResetNonce(in, r);
}
