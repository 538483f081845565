// The controls at a time turned into the frame record: read through the
// headless host's in-data over small comps, with the controls' defaults, set
// values, refused check-outs, and short or damaged arbitrary values.
#include "effect_host.h"
#include "guarded_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "effect_kit/display/colour_convert.h"
#include "sim_effect/controls/control_readers.h"
#include "sim_effect/controls/frame_inputs.h"
#include "sim_effect/record/frame_record.h"

namespace {

// Kept on the heap and value-initialised by make_unique, so tests that run a single reader do not
// start from a stack object's leftover bytes.
std::unique_ptr<FrameRecord> freshRecord() { return std::make_unique<FrameRecord>(); }

// Every field as the frame's controls fill it at the current time, with the
// colour settings on (a comp without colour management decodes sRGB).
std::unique_ptr<FrameRecord> readAll(EffectHost& h, A_long t = 0, bool colourOn = true) {
  auto r = freshRecord();
  // The colour settings have to stand before the controls are read, because colours and colour
  // ramps are decoded during the read according to them.
  initColourSettings(r->colourSettings);
  if (colourOn) describeNoWorkingSpace(r->colourSettings);
  PF_InData in = h.inData(t);
  readFrameControls(&in, *r);
  return r;
}

// Reads a float field by its byte offset, so one table can list fields of different names and
// array elements alike. The copy avoids reading through a cast pointer.
float at(const FrameRecord& r, size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const char*>(&r) + offset, sizeof v);
  return v;
}
int32_t atInt(const FrameRecord& r, size_t offset) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&r) + offset, sizeof v);
  return v;
}

// One expected field. The value is kept as a float for whole-number fields too and turned back in
// checkAll(), which is exact for the small numbers used here.
struct Expect {
  const char* name;
  size_t offset;
  bool isInt;
  float value;
};
// The field may be an array element such as spreadBias[2]; its text becomes the name shown when a
// check fails.
#define EF(field, v) Expect{#field, offsetof(FrameRecord, field), false, v}
#define EI(field, v) Expect{#field, offsetof(FrameRecord, field), true, v}

// Whole numbers must match exactly. Floats get a tolerance of one millionth of the value, but no
// less than 1e-6: 30000 may be off by 0.03, while 0.25 may be off by 1e-6.
void checkAll(const FrameRecord& r, std::initializer_list<Expect> expects, const char* what) {
  for (const Expect& e : expects) {
    if (e.isInt) EXPECT_EQ(atInt(r, e.offset), int32_t(e.value)) << what << ": " << e.name;
    else EXPECT_NEAR(at(r, e.offset), e.value, 1e-6f * std::max(1.0f, std::fabs(e.value))) << what << ": " << e.name;
  }
}

}  // namespace

// A comp that sets nothing gives every control's default, converted: choices
// minus one where the record counts from 0, percentages as fractions,
// fixed fields at their values whatever a control says.
TEST(FrameControls, DefaultCompGivesTheControlsDefaults) {
  // A null set of controls becomes an empty object in effectComp(), so the scene sets nothing and
  // the plug-in's own defaults are what is read.
  EffectHost h(effectComp(nullptr));
  auto r = readAll(h);
  checkAll(*r,
           {EI(emitShape, 1), EF(emitterSize, 100), EF(emitterThickness, 4), EF(inheritMotion, 0),
            EI(velocityOperation, 1), EI(temperatureOperation, 3), EI(flameOperation, 2), EI(fuelOperation, 1),
            EF(spreadBias[2], 1), EF(velocityNoiseScale, 12), EI(guideDisplay, 1), EF(pointRate, 30000),
            EF(lifeVariation, 0.25f), EF(sizeVariation, 0.5f), EF(sourceValueVariation, 0.8f),
            EF(speedVariation, 0.2f), EF(pointPush, 1), EF(spreadAngle, 90), EF(azimuthAngle, 360),
            EI(burstType, 1), EF(trailCopies, 4), EF(jitterTaperMix, 100), EI(velocityBlur, 1),
            EI(noisePattern, 0), EI(emitterNoiseDetail, 3), EF(timeScale, 1), EI(solverMode, 2),
            EI(pressureSolver, 4), EF(coolingRate, 0.5f), EF(dissipation, 0.1f), EF(physicsFixedA, 1),
            EF(motionSharpness, 0.8f), EF(turbScale, 50), EF(windTurbScale, 50), EI(turbField, 1),
            EF(turbRangeMin, 2), EF(turbRangeMax, 15), EF(billow, 0.5f), EF(heatTurbScale, 25),
            EF(disturbanceSize, 0.665f), EI(actsOn, 0), EF(flameHeat, 140), EF(crackleScale, 8),
            EF(sootTiming, 40), EF(swirlRadiusOld, 100), EF(burnRate, 40), EF(ignitionSpeed, 0.4f),
            EI(cameraCull, 0), EI(preRoll, 0), EI(outputPass, 0), EF(depthNear, 1500), EI(renderScatter, 1),
            EI(scatterSource, 1), EI(useFiresRange, 0), EF(scatterPhysicality, 1), EF(fireFalloff, 1.7f),
            EF(fireKelvinMin, 1000), EF(fireKelvinMax, 3300), EF(scatterKelvinMin, 1600),
            EF(scatterKelvinMax, 3300), EI(renderQuality, 0), EI(aoDirections, 14), EF(occlusionOpacity, 1),
            EF(scatterFill, 0.8f), EI(densityControlField, 1), EI(smokeColourSource, 1), EF(exposure, 1.2f),
            EI(highlights, 3), EI(fireTonemap, 2), EI(transparentBackground, 1), EI(pixelSamples, 1),
            EF(scatterGain, 1), EI(scatterFixedA, 1), EF(densityGamma, 1), EI(breakupDetail, 4),
            EF(breakupScale, 16), EF(resetNonce, 0)},
           "defaults");
  // Control-field records: Off gives -1, Density 0; ranges as the controls say.
  EXPECT_EQ(r->dissipationRemap.selector, -1);
  EXPECT_EQ(r->dissipationRemap.rangeMax, 100.0f);
  EXPECT_EQ(r->turbulenceRemap.selector, 0);
  EXPECT_EQ(r->turbulenceRemap.rangeMin, 2.0f);
  EXPECT_EQ(r->sootFlameRemap.selector, 2);
  EXPECT_FLOAT_EQ(r->heatFlameRemap.heatStrength, 1.0f);
  // The default over-life curves are flat at 1, so they leave what they scale unchanged; the taper
  // runs from 1 at its first sample to 0 at its last.
  for (int k = 0; k < 5; ++k)
    for (float v : r->overLifeCurves[k]) EXPECT_FLOAT_EQ(v, 1.0f);
  EXPECT_FLOAT_EQ(r->taperCurve[0], 1.0f);
  EXPECT_FLOAT_EQ(r->taperCurve[31], 0.0f);
  // Default ramps: Classic Fire for the fire colours, two stops elsewhere.
  EXPECT_EQ(r->fireColourRamp.valid, 1);
  EXPECT_EQ(r->fireColourRamp.ramp.count, 8);
  EXPECT_EQ(r->smokeColourRamp.valid, 1);
  EXPECT_EQ(r->smokeColourRamp.ramp.count, 2);
  EXPECT_EQ(r->densityRamp.valid, 1);
  EXPECT_EQ(r->cameraCullData.magic, kCameraCullMagic);
  // Own light: 50 degrees round, 45 up; colours x intensity x 0.75 and 0.3.
  const float a = 50.0f * 3.14159265f / 180.0f, e = 45.0f * 3.14159265f / 180.0f;
  // The second component is up: it takes the sine of the elevation, and the other two share its
  // cosine. For 50 and 45 degrees the direction is about (0.455, 0.707, 0.542).
  EXPECT_NEAR(r->ownLightDirection[0], std::cos(a) * std::cos(e), 1e-6f);
  EXPECT_NEAR(r->ownLightDirection[1], std::sin(e), 1e-6f);
  EXPECT_NEAR(r->ownLightDirection[2], std::sin(a) * std::cos(e), 1e-6f);
  // Full red decodes to 1, which leaves the 0.75. The ambient blue decodes 245/255 to about 0.913,
  // then takes its intensity of 0.5 and the 0.3, giving about 0.137.
  EXPECT_NEAR(r->ownLightColour[0], srgbToLinear(255 / 255.0f) * 0.75f, 1e-6f);
  EXPECT_NEAR(r->ambientColour[2], srgbToLinear(245 / 255.0f) * 0.5f * 0.3f, 1e-6f);
}

// A host that refuses every check-out: each field takes its own fallback,
// which is not always the control's default.
TEST(FrameControls, RefusedCheckOutsGiveTheFallbacks) {
  EffectHost h(effectComp(nullptr));
  PF_InData in = h.inData();
  // Refuses each check-out. Lambdas without captures convert to the plain function pointers the
  // host's table holds.
  in.inter.checkout_param = [](PF_ProgPtr, PF_ParamIndex, A_long, A_long, A_u_long, PF_ParamDef*) -> PF_Err {
    return PF_Err_BAD_CALLBACK_PARAM;
  };
  in.inter.checkin_param = [](PF_ProgPtr, PF_ParamDef*) -> PF_Err {
    ADD_FAILURE() << "checked in a control that was never checked out";
    return PF_Err_NONE;
  };
  auto r = freshRecord();
  // The pattern tells apart what the reader writes from what it leaves: valid has to come back as
  // 0, while the stop count must still hold the pattern.
  std::memset(&r->fireColourRamp, 0x5A, sizeof r->fireColourRamp);
  describeNoWorkingSpace(r->colourSettings);
  readFrameControls(&in, *r);
  // Several of these differ from the defaults test on purpose: turbScale is 24 instead of 50,
  // turbField 0 instead of 1, fireFalloff 2 instead of 1.7 and useFiresRange 1 instead of 0. The
  // light colours show white times 0.75 and 0.3.
  checkAll(*r,
           {EI(emitShape, 1), EF(emitterSize, 100), EF(turbScale, 24), EF(windTurbScale, 24), EF(billow, 0),
            EI(turbField, 0), EF(turbRangeMax, 1), EF(crackleScale, 6), EF(fireFalloff, 2),
            EF(scatterPhysicality, 0), EI(useFiresRange, 1), EI(scatterSource, 1), EF(fireKelvinMin, 1000),
            EF(fireKelvinMax, 3300), EF(scatterKelvinMin, 1600), EF(scatterKelvinMax, 3300),
            EI(aoDirections, 14), EI(preRoll, 0), EI(scatterSamples, 0), EF(renderSharpness, 0),
            EF(smokeColour[0], 1), EF(absorptionColour[1], 1), EF(ownLightColour[0], 0.75f),
            EF(ambientColour[2], 0.3f), EF(occlusionOpacity, 1), EF(shadowOpacity, 1), EF(depthFar, 4000),
            EI(densityControlField, 1), EF(heatTurbScale, 0), EF(morphPhase, 0)},
           "fallbacks");
  EXPECT_EQ(r->dissipationRemap.rangeMax, 100.0f);
  EXPECT_EQ(r->sootFlameRemap.rangeMin, 0.2f);
  // The identity over 32 samples: sample 0 is 0 and sample 31 is 1.
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(r->dissipationRemap.samples[i], i / 31.0f);
  EXPECT_EQ(r->fireColourRamp.valid, 0);
  EXPECT_EQ(r->fireColourRamp.ramp.count, 0x5A5A5A5A) << "a slot that was not read keeps its ramp";
  CameraCullData empty;
  fillDefaultCameraCullData(empty);
  EXPECT_EQ(std::memcmp(&r->cameraCullData, &empty, sizeof empty), 0);
}

// The kinds do not follow the order of the popup: Torus, the fourth choice, is kind 6, and Layer,
// the fifth, is kind 4. A plain "choice as number" conversion would swap in wrong emitters from
// the fourth choice on.
TEST(FrameControls, EmitFromChoicesBecomeEmitterKinds) {
  const struct {
    const char* choice;
    int32_t shape;
  } cases[] = {{"Sphere", 1}, {"Box", 2}, {"Cylinder", 3}, {"Torus", 6}, {"Layer", 4}};
  for (const auto& c : cases) {
    EffectHost h(effectComp({{"#42", c.choice}}));
    PF_InData in = h.inData();
    auto r = freshRecord();
    readEmitterInputs(&in, *r, 0);
    EXPECT_EQ(r->emitShape, c.shape) << c.choice;
  }
  EXPECT_EQ(emitShapeOfChoice(6), 1) << "a stored 6 is a sphere";
  EXPECT_EQ(emitShapeOfChoice(0), 1);
}

// A value of 1 means no guides. With emitted points off, the guide choice is overruled and the
// record gets 1 whatever the popup says.
TEST(FrameControls, GuidesShowOnlyWithEmittedPoints) {
  const struct {
    bool points;
    const char* guides;
    int32_t expected;
  } cases[] = {{false, "Points Only", 1}, {false, "Over Render", 1}, {true, "Points Only", 3}, {true, "None", 1},
               {true, "Over Render", 2}};
  for (const auto& c : cases) {
    EffectHost h(effectComp({{"#101", c.points}, {"#102", c.guides}}));
    PF_InData in = h.inData();
    auto r = freshRecord();
    readEmitterInputs(&in, *r, 0);
    EXPECT_EQ(r->guideDisplay, c.expected) << c.points << " " << c.guides;
  }
}

// The value is rounded, with 2.5 going up to 3 and 2.49 down to 2, and held to the range, so 600
// gives 500 and -3 gives 0.
TEST(FrameControls, PreRollIsAWholeNumberFrom0To500) {
  const struct {
    double value;
    int32_t expected;
  } cases[] = {{600, 500}, {-3, 0}, {2.5, 3}, {2.49, 2}, {500, 500}, {0, 0}};
  for (const auto& c : cases) {
    EffectHost h(effectComp({{"#12", c.value}}));
    PF_InData in = h.inData();
    auto r = freshRecord();
    readSimInputs(&in, *r, 0);
    EXPECT_EQ(r->preRoll, c.expected) << c.value;
  }
  // The helper itself has to cope with any float, as converting NaN or a number beyond 32 bits to
  // an integer is undefined in C++. NaN gives 0 and the others stop at the nearest limit.
  EXPECT_EQ(wholeNumber(std::nanf("")), 0);
  EXPECT_EQ(wholeNumber(1e30f), INT32_MAX);
  EXPECT_EQ(wholeNumber(-1e30f), INT32_MIN);
}

TEST(FrameControls, ControlsAreReadAtTheTimeGiven) {
  EffectHost h(effectComp({{"#27", {{"keys", {{{"frame", 0}, {"value", 2}}, {{"frame", 10}, {"value", 12}}}}}}}));
  // The in-data stays at time 0 for both reads, so getting 12 at time 1000 shows that the reader
  // follows its time argument and not the in-data's current time.
  PF_InData in = h.inData(0);
  auto r = freshRecord();
  readSimInputs(&in, *r, 1000);  // frame 10 at 100 units a frame
  EXPECT_FLOAT_EQ(r->emitDensity, 12.0f);
  readSimInputs(&in, *r, 0);
  EXPECT_FLOAT_EQ(r->emitDensity, 2.0f);
}

namespace {

// Builds a ramp from stops given as position, red, green, blue and blend. Unused stops stay
// zeroed, and -1 marks no stop as selected or hovered. The number of stops is not checked against
// the ramp's room, so callers must keep within it.
Ramp rampOf(std::initializer_list<RampStop> stops) {
  Ramp r{};
  r.count = int32_t(stops.size());
  int i = 0;
  for (const RampStop& s : stops) r.stops[i++] = s;
  r.selectedStop = r.hoveredStop = -1;
  return r;
}

}  // namespace

// A ramp of one stop is no ramp: its slot stays off and its luminance samples
// are the identity.
TEST(FrameControls, OneStopRampLeavesItsSlotOffAndSamplesTheIdentity) {
  EffectHost h(effectComp(nullptr));
  const Ramp one = rampOf({{0.0f, 1, 0, 0, 1}});
  h.setArbBytes(218, &one, sizeof one);  // Control Ramp
  h.setArbBytes(384, &one, sizeof one);  // Density Ramp
  // The default graph would otherwise replace the samples and hide what the one-stop ramp does to
  // them.
  Curve none{};                          // no Control Graph to replace the samples
  h.setArbBytes(214, &none, sizeof none);
  auto r = readAll(h);
  EXPECT_EQ(r->densityRamp.valid, 0);
  // Had the single red stop been sampled, these would all be its luminance, 0.299, instead of
  // rising from 0 to 1.
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(r->dissipationRemap.samples[i], i / 31.0f) << i;
}

// The luminance of a ramp fills its record; a readable graph replaces it even
// when the ramp is valid; records without a graph keep the ramp's samples.
TEST(FrameControls, GraphReplacesTheRampSamples) {
  EffectHost h(effectComp(nullptr));
  // Red at both ends gives a constant luminance of 0.299, the weight of red, which cannot be
  // mistaken for the falling graph's 1 down to 0.
  const Ramp red = rampOf({{0.0f, 1, 0, 0, 1}, {1.0f, 1, 0, 0, 1}});
  Curve falling;
  fillCurveFalling(falling);
  h.setArbBytes(218, &red, sizeof red);          // Control Ramp
  h.setArbBytes(214, &falling, sizeof falling);  // Control Graph
  h.setArbBytes(308, &red, sizeof red);          // Heat Turb Ramp (old), no graph
  auto r = readAll(h);
  for (int i = 0; i < 32; ++i) {
    EXPECT_NEAR(r->dissipationRemap.samples[i], 1.0f - i / 31.0f, 1e-5f) << i;
    EXPECT_NEAR(r->heatTurbulenceRemap.samples[i], 0.299f, 1e-6f) << i;
  }
}

// Colour ramps decode their stops into linear light keeping the sign; the
// mask, density, source-range and intensity ramps keep their values.
TEST(FrameControls, ColourRampsDecodeSignPreserved) {
  // The negative red checks that the sign survives: -0.5 becomes minus the decoded 0.5, about
  // -0.214. The blend of 2 is a mode, not a colour, and must come through as it is.
  const Ramp stops = rampOf({{0.0f, -0.5f, 0.5f, 0.25f, 2}, {1.0f, 1, 1, 1, 1}});
  const struct {
    int index;
    // A pointer to member lets each row pair a control's index with the record slot it has to
    // fill.
    RampSlot FrameRecord::*slot;
    bool decoded;
  } cases[] = {{409, &FrameRecord::fireColourRamp, true},   {396, &FrameRecord::smokeColourRamp, true},
               {401, &FrameRecord::shadowTintRamp, true},   {443, &FrameRecord::scatterColourRamp, true},
               {430, &FrameRecord::fireMaskRamp, false},    {384, &FrameRecord::densityRamp, false},
               {397, &FrameRecord::sourceRangeRamp, false}, {417, &FrameRecord::intensityRamp, false},
               {464, &FrameRecord::scatterMaskRamp, false}};
  EffectHost h(effectComp(nullptr));
  for (const auto& c : cases) h.setArbBytes(c.index, &stops, sizeof stops);
  for (bool on : {true, false}) {
    auto r = readAll(h, 0, on);
    for (const auto& c : cases) {
      const RampSlot& s = (*r).*c.slot;
      ASSERT_EQ(s.valid, 1) << c.index;
      EXPECT_EQ(s.ramp.count, 2);
      EXPECT_EQ(s.ramp.blend[0], 2);
      // Decoding needs both the settings on and a ramp that holds colours; with the settings off,
      // the colour ramps keep their raw values too.
      const bool decode = on && c.decoded;
      EXPECT_FLOAT_EQ(s.ramp.red[0], decode ? -srgbToLinear(0.5f) : -0.5f) << c.index << " on " << on;
      EXPECT_FLOAT_EQ(s.ramp.green[0], decode ? srgbToLinear(0.5f) : 0.5f) << c.index;
      EXPECT_FLOAT_EQ(s.ramp.position[1], 1.0f);
    }
  }
  // Guards the checks above: if the conversion returned its input, decoded and raw values would be
  // equal and the test would pass without showing anything.
  EXPECT_LT(srgbToLinear(0.5f), 0.5f);
}

TEST(FrameControls, ColoursAreDecodedOnlyWithTheSettingsOn) {
  EffectHost h(effectComp({{"#393", {0.5, 0.5, 0.5}}}));
  // The colour control holds 8 bits a channel, so 0.5 becomes 127.5, is rounded to 128 and reads
  // back as about 0.502.
  const float eight = 128.0f / 255.0f;
  EXPECT_NEAR(readAll(h, 0, false)->smokeColour[0], eight, 1e-6f);
  EXPECT_NEAR(readAll(h, 0, true)->smokeColour[0], srgbToLinear(eight), 1e-6f);
}

// At 90 degrees of elevation the cosine that scales both horizontal parts vanishes, so the
// direction drops out. In float that cosine is about 4e-8 instead of 0, hence a bound and not an
// equality.
TEST(FrameControls, LightStraightUpWhateverItsDirection) {
  for (double direction : {0.0, 50.0, 123.0, -270.0}) {
    EffectHost h(effectComp({{"#478", direction}, {"#479", 90}}));
    auto r = readAll(h);
    EXPECT_FLOAT_EQ(r->ownLightDirection[1], 1.0f) << direction;
    EXPECT_LT(std::fabs(r->ownLightDirection[0]), 1e-7f) << direction;
    EXPECT_LT(std::fabs(r->ownLightDirection[2]), 1e-7f) << direction;
  }
}

TEST(FrameControls, FrameDurationAndMorphPhase) {
  // A time scale of 0 cannot be divided by, so the duration falls back to a thirtieth of a second.
  // Otherwise it is step over scale: 100 / 2400 is 1/24.
  EXPECT_FLOAT_EQ(frameDuration(100, 0), 1.0f / 30.0f);
  EXPECT_FLOAT_EQ(frameDuration(100, 2400), 1.0f / 24.0f);
  // Choices outside the popup, here 7 and 0, fall back to 256.
  EXPECT_EQ(voxelScaleResolution(7), 256);
  EXPECT_EQ(voxelScaleResolution(0), 256);
  EXPECT_EQ(voxelScaleResolution(5), 1024);
  EXPECT_EQ(aoDirectionsOfChoice(1), 6);
  EXPECT_EQ(aoDirectionsOfChoice(3), 26);

  EffectHost h(effectComp({{"#474", 2.0}, {"#19", 1.5}}));
  auto r = readAll(h, 1200);  // frame 12
  // Frame 12 is half a second at 24 frames a second; times the two controls, 2 and 1.5, this gives
  // a phase of 1.5.
  EXPECT_NEAR(r->morphPhase, 2.0f * 12.0f * (1.0f / 24.0f) * 1.5f, 1e-5f);
  PF_InData in = h.inData(1200);
  // The frame number is the time divided by the step, so a step of 0 needs its own answer. The
  // time is still 1200 here, which shows that the phase of 0 comes from the step.
  in.time_step = 0;  // a still frame: frame number 0
  auto still = freshRecord();
  readLookInputs(&in, *still);
  EXPECT_EQ(still->morphPhase, 0.0f);
  in.time_step = 100;
  in.time_scale = 0;
  EXPECT_FLOAT_EQ(frameDuration(&in), 1.0f / 30.0f);
}

// The popup tables read every choice, and a stored value one step past
// either end of a popup reads as its first entry's fallback.
TEST(FrameControls, ChoiceTablesAtEveryChoiceAndOnePastEachEnd) {
  const struct {
    // The shape and field columns hold for each row, fallbacks included. The last column is
    // skipped where it is 0, as that popup has three choices.
    int32_t choice, shape, field, aoDirections;  // 0: not a choice of that popup
  } cases[] = {{-1, 1, -1, 0}, {0, 1, -1, 0}, {1, 1, -1, 6}, {2, 2, 0, 14},
               {3, 3, 3, 26},  {4, 6, 1, 0},  {5, 4, 2, 0},  {6, 1, -1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(emitShapeOfChoice(c.choice), c.shape) << c.choice;
    EXPECT_EQ(fieldCodeOfChoice(c.choice), c.field) << c.choice;
    if (c.aoDirections) EXPECT_EQ(aoDirectionsOfChoice(c.choice), c.aoDirections) << c.choice;
  }
}

TEST(FrameControls, ScatterSamplesAndSharpnessAreClamped) {
  const struct {
    double samples, sharpness;
    int32_t expectedSamples;
    float expectedSharpness;
  } cases[] = {{40, 2.0, 16, 1.0f}, {-4, -1.0, 0, 0.0f}, {7.6, 0.25, 8, 0.25f}};
  // Samples are rounded and held to 0 to 16, so 7.6 gives 8 and 40 gives 16; sharpness is held to
  // 0 to 1 and keeps its fraction.
  for (const auto& c : cases) {
    EffectHost h(effectComp({{"#490", c.samples}, {"#358", c.sharpness}}));
    auto r = readAll(h);
    EXPECT_EQ(r->scatterSamples, c.expectedSamples);
    EXPECT_FLOAT_EQ(r->renderSharpness, c.expectedSharpness);
  }
}

TEST(FrameControls, RemapSelectorsAndPassThrough) {
  const struct {
    const char* choice;
    int32_t code;
  } cases[] = {{"Off", -1}, {"Density", 0}, {"Speed", 3}, {"Temperature", 1}, {"Flame", 2}};
  // The codes are not in popup order either: Speed, the third choice, is 3, while Temperature, the
  // fourth, is 1. Control 3 is switched on in each case for the pass-through check.
  for (const auto& c : cases) {
    EffectHost h(effectComp({{"#211", c.choice}, {"#3", true}}));
    auto r = readAll(h);
    EXPECT_EQ(r->dissipationRemap.selector, c.code) << c.choice;
    PF_InData in = h.inData();
    EXPECT_EQ(isPassThroughAt(&in, 0), 1);
  }
  EXPECT_EQ(fieldCodeOfChoice(9), -1);
  // Without in-data there is nothing to read, and the answer is "not passed through".
  EXPECT_EQ(isPassThroughAt(nullptr, 0), 0);
}

// ------------------------------------------------------------ damaged arbitrary values

namespace {

// Hands chosen controls a value held in a GuardedBuffer (its last byte the
// last readable one), so a read past the value faults.
struct GuardedValues {
  // The guarded value for each control index. All state here is static because the host's
  // callbacks are plain functions with no place for a context. The map does not own its buffers,
  // so they must outlive the reads.
  static std::map<int, GuardedBuffer*>& byIndex() {
    static std::map<int, GuardedBuffer*> m;
    return m;
  }
  // The handles made by checkout(), which is how the other callbacks tell them from the host's
  // own.
  static std::map<PF_Handle, GuardedBuffer*>& byHandle() {
    static std::map<PF_Handle, GuardedBuffer*> m;
    return m;
  }
  static inline PF_InData host{};
  // A handle points at a pointer, so each value handed out needs a slot that stays put. wrap()
  // starts again at the first slot; between two wraps at most 64 guarded values may be checked
  // out.
  static inline void* pointers[64];
  static inline int used = 0;
  static inline PF_UtilCallbacks utils{};

  static PF_Err checkout(PF_ProgPtr ref, PF_ParamIndex index, A_long t, A_long step, A_u_long scale, PF_ParamDef* p) {
    // The host's check-out runs first, so its bookkeeping and the rest of the definition are
    // genuine. Only the value is exchanged, and only when the check-out succeeded.
    const PF_Err err = host.inter.checkout_param(ref, index, t, step, scale, p);
    auto it = byIndex().find(index);
    if (!err && it != byIndex().end()) {
      pointers[used] = it->second->data();
      PF_Handle h = reinterpret_cast<PF_Handle>(&pointers[used++]);
      byHandle()[h] = it->second;
      p->u.arb_d.value = h;
    }
    return err;
  }
  // A guarded handle gives its buffer directly; any other goes to the host, which keeps its own
  // lock count right.
  static void* lock(PF_Handle h) { return byHandle().count(h) ? *h : host.utils->host_lock_handle(h); }
  static void unlock(PF_Handle h) {
    if (!byHandle().count(h)) host.utils->host_unlock_handle(h);
  }
  // Reports the guarded value's exact size, which is what a reader has to go by to notice that a
  // value is too short.
  static A_u_long size(PF_Handle h) {
    auto it = byHandle().find(h);
    return it != byHandle().end() ? A_u_long(it->second->size()) : host.utils->host_get_handle_size(h);
  }
  // Returns in-data whose check-out and handle calls pass through this struct. The argument must
  // be the host's own in-data: with a wrapped one, checkout() would forward to itself without end.
  // The result points at the shared utils and the handle slots start over, so use just the latest
  // one.
  static PF_InData wrap(const PF_InData& in) {
    host = in;
    used = 0;
    byHandle().clear();
    utils = *in.utils;
    utils.host_lock_handle = lock;
    utils.host_unlock_handle = unlock;
    utils.host_get_handle_size = size;
    PF_InData out = in;
    out.utils = &utils;
    out.inter.checkout_param = checkout;
    return out;
  }
};

}  // namespace

// Values shorter than their record, and whole values that say they are
// damaged, are never read past their end and give the fallbacks.
TEST(FrameControls, ShortOrDamagedValuesGiveTheFallbacks) {
  EffectHost h(effectComp(nullptr));
  Ramp classic;
  fillClassicFireRamp(classic);
  // Whole values with impossible contents: a stop count far too high, a negative one, an
  // unexpected curve version, too many curve points and too many planes. Their sizes are right, so
  // a size check alone would let them through.
  Ramp manyStops = classic;
  manyStops.count = 1000;
  Ramp negative = classic;
  negative.count = -5;
  Curve wrongVersion;
  fillCurveFalling(wrongVersion);
  wrongVersion.version = 2;
  Curve ninePoints;
  fillCurveFalling(ninePoints);
  ninePoints.count = 9;
  CameraCullData cull;
  fillDefaultCameraCullData(cull);
  cull.planeCount = 17;
  CameraCullData goodCull;
  fillDefaultCameraCullData(goodCull);
  goodCull.planeCount = 2;
  // A mark in the second plane, so the comparison at the end covers plane data and not just the
  // count.
  goodCull.planes[1][3] = 7.0f;
  const float kelvin[2] = {1500.0f, 2500.0f};

  struct Case {
    const char* what;
    int index;
    const void* bytes;
    size_t size;
  };
  // Indices 218 and 214 are damaged together because both feed the dissipation samples; with
  // either one readable, the identity could not show. The two kelvin rows stand on both sides of
  // the 8 bytes that two floats take.
  const Case cases[] = {
      {"ramp of 651 bytes", 409, &classic, 651},        {"ramp of 4 bytes", 396, &classic, 4},
      {"ramp of 1000 stops", 401, &manyStops, sizeof(Ramp)},
      {"ramp of -5 stops", 218, &negative, sizeof(Ramp)},  // also the luminance samples
      {"curve of 71 bytes", 171, &wrongVersion, 71},    {"curve version 2", 172, &wrongVersion, sizeof(Curve)},
      {"curve of 9 points", 214, &ninePoints, sizeof(Curve)},
      {"kelvin of 7 bytes", 411, kelvin, 7},            {"kelvin of 8 bytes", 444, kelvin, 8},
      {"cull of 279 bytes", 16, &goodCull, 279},
  };
  // Held by pointer so that the addresses stored in the index map stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<GuardedBuffer>> buffers;
  GuardedValues::byIndex().clear();
  for (const Case& c : cases) {
    buffers.push_back(std::make_unique<GuardedBuffer>(c.bytes, c.size));
    GuardedValues::byIndex()[c.index] = buffers.back().get();
  }
  PF_InData in = GuardedValues::wrap(h.inData());
  auto r = freshRecord();
  describeNoWorkingSpace(r->colourSettings);
  readFrameControls(&in, *r);

  EXPECT_EQ(r->fireColourRamp.valid, 0);
  EXPECT_EQ(r->smokeColourRamp.valid, 0);
  // A count that is too high is cut to 32 and the ramp is still used, whereas the negative count
  // of the Control Ramp makes it unreadable.
  EXPECT_EQ(r->shadowTintRamp.valid, 1);
  EXPECT_EQ(r->shadowTintRamp.ramp.count, 32) << "a count above 32 is clamped";
  // Neither the ramp nor the graph could be read, which leaves the identity.
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(r->dissipationRemap.samples[i], i / 31.0f);
  for (float v : r->overLifeCurves[0]) EXPECT_EQ(v, 1.0f);
  for (float v : r->overLifeCurves[1]) EXPECT_EQ(v, 1.0f);
  // With one byte missing, both ends fall back together; no half-read range comes out.
  EXPECT_EQ(r->fireKelvinMin, 1000.0f);
  EXPECT_EQ(r->fireKelvinMax, 3300.0f);
  EXPECT_EQ(r->scatterKelvinMin, 1500.0f) << "the two ends are all a kelvin range needs";
  EXPECT_EQ(r->scatterKelvinMax, 2500.0f);
  EXPECT_EQ(r->cameraCullData.planeCount, 0);
  EXPECT_EQ(r->cameraCullData.magic, kCameraCullMagic);

  // Whole cull records: more than 16 planes is ignored, a valid one copied.
  GuardedValues::byIndex().clear();
  // Both use control 16, so they are tried one after the other, each with a fresh wrap. The short
  // record in the table above already took that control's turn in the first read.
  GuardedBuffer bad(&cull, sizeof cull), good(&goodCull, sizeof goodCull);
  GuardedValues::byIndex()[16] = &bad;
  in = GuardedValues::wrap(h.inData());
  readSimInputs(&in, *r, 0);
  EXPECT_EQ(r->cameraCullData.planeCount, 0);
  GuardedValues::byIndex()[16] = &good;
  in = GuardedValues::wrap(h.inData());
  readSimInputs(&in, *r, 0);
  EXPECT_EQ(std::memcmp(&r->cameraCullData, &goodCull, sizeof goodCull), 0);
  // The map is static and still points at the buffers of this test, which are gone once it
  // returns.
  GuardedValues::byIndex().clear();
}

// Every control checked out is checked in again and no handle is left over
// or left locked.
TEST(FrameControls, ReadingLeavesNothingCheckedOut) {
  EffectHost h(effectComp(nullptr));
  // Taken once the host is running, so the handles made at start-up are in both reports and a
  // difference can come only from the read.
  const auto before = h.host->handleReport();
  readAll(h);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
  EXPECT_EQ(h.host->handleReport(), before);
}
