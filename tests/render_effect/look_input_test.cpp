// The look of the render effect: the control readers' defaults and
// conversions, the renderer-input rules (the same on the request and the
// SourceLook layouts), the float output's resampling and encoding, and the
// abort poll.
#include "colour_reference.h"
#include "fake_host.h"
#include "render_effect/frame/composite_float.h"
#include "render_effect/frame/look_input.h"
#include "render_effect/frame/look_readers.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/loading/nvdb_state.h"
#include "effect_kit/controls/ramp.h"
#include "effect_kit/display/colour_blits.h"
#include "effect_kit/state/effect_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace fakehost;

namespace {

// ---------------------------------------------------------------- readers

// Control values a fake host checks out: floats, popups and checkboxes by
// index, ramp handles by index; indices without a value are refused.
std::map<int32_t, double> g_values;
// Holds arbitrary data of more than one kind: ramps from rampHandle and the two-float Kelvin
// ranges. The fixture owns these handles, and TearDown disposes of whatever is still in the map.
std::map<int32_t, PF_Handle> g_ramps;
// Colours are kept as 8-bit pixels, the form in which a colour control is checked out. An index
// found here is answered before g_values is looked at.
std::map<int32_t, PF_Pixel8> g_colours;

// Stands in for the host's parameter checkout. The maps are searched in the order ramps, colours,
// plain values, so an index present in two of them gets the earlier one. An index in none of them
// returns an error, and that is how a test makes a reader fall back to its default.
PF_Err checkout(PF_ProgPtr, PF_ParamIndex index, A_long, A_long, A_u_long, PF_ParamDef* p) {
  // Clears the whole definition first, so that union members not written below read as zero and
  // nothing carries over from an earlier checkout.
  std::memset(p, 0, sizeof *p);
  if (auto r = g_ramps.find(index); r != g_ramps.end()) {
    p->param_type = PF_Param_ARBITRARY_DATA;
    p->u.arb_d.value = r->second;
    return PF_Err_NONE;
  }
  if (auto c = g_colours.find(index); c != g_colours.end()) {
    p->param_type = PF_Param_COLOR;
    p->u.cd.value = c->second;
    return PF_Err_NONE;
  }
  auto v = g_values.find(index);
  if (v == g_values.end()) return PF_Err_BAD_CALLBACK_PARAM;
  // The control's own row decides which union member carries the number. Popups and checkboxes
  // hold integers, so the double is truncated for them, and other kinds pass it on unchanged as a
  // float slider value. An index put in g_values therefore has to be one that renderControlRow
  // knows.
  const ControlRow* row = renderControlRow(index);
  if (row->kind == ControlKind::Popup) p->u.pd.value = A_long(v->second);
  else if (row->kind == ControlKind::Checkbox) p->u.bd.value = A_long(v->second);
  else p->u.fs_d.value = v->second;
  return PF_Err_NONE;
}

// Fixture for the control readers. It points the host callbacks of a PF_InData at the fake
// checkout above, so a test sets up a case by filling the global maps and then calling a reader
// with in and cs.
class LookReaders : public ::testing::Test {
 protected:
  // The maps and the effect state are global and outlive a test, so they are reset here. Otherwise
  // a value set by one test would be answered in the next.
  void SetUp() override {
    state() = State{};
    g_values.clear();
    g_ramps.clear();
    g_colours.clear();
    in = inData(0);
    in.inter.checkout_param = checkout;
    in.inter.checkin_param = checkin;
    initColourSettings(cs);
    // With colour conversion off, a colour control arrives as byte / 255, which the expected
    // values of the colour table rely on.
    cs.on = 0;
  }
  // Runs after the test body, so the handles stay valid through every read a test makes. The
  // handles in g_streamArb are not covered here, and the tests that fill that map dispose of them
  // themselves.
  void TearDown() override {
    for (auto& [i, h] : g_ramps) disposeHandle(h);
    g_ramps.clear();
  }
  // Builds a ramp handle whose stop count is what the tests recognise it by. The caller takes over
  // the handle, either by storing it in g_ramps or by disposing of it.
  PF_Handle rampHandle(int32_t stops) {
    Ramp r{};
    // The count is stored as asked even when it is above kRampMaxStops, so that a test can offer a
    // ramp claiming more stops than the array holds and see the reader limit it.
    r.count = stops;
    // Only the stops that fit the array are written. Positions step by 1/31, so the 32nd stop lies
    // exactly at 1.
    for (int32_t i = 0; i < std::min(stops, kRampMaxStops); ++i)
      r.stops[i] = {float(i) / 31.0f, 0.5f, 0.25f, 1.0f, 0};
    return handleWith(&r, sizeof r);
  }
  PF_InData in;
  ColourSettings cs;
};

// All maps are empty here, so checkout refuses each index and the look can only get its values
// from the readers' defaults.
TEST_F(LookReaders, EveryControlRefusedGivesTheDefaults) {
  SourceLook l;
  // Fills the look with a byte pattern that matches none of the expected defaults, so a field the
  // reader forgets to write shows up as a wrong value and not as a lucky zero.
  std::memset(&l, 0x7F, sizeof l);
  fillSourceLook(&in, cs, l, 50);
  EXPECT_EQ(l.smokeDensity, 1.0f);
  EXPECT_EQ(l.opacityRange[0], 0.0f);
  EXPECT_EQ(l.opacityRange[1], 100.0f);
  EXPECT_EQ(l.referenceDensityMax, 0.0f);
  // This popup keeps its item number, counted from 1, while the field popups below are counted
  // from 0. Its default of 1 is therefore the first item.
  EXPECT_EQ(l.smokeColourSource, 1);
  EXPECT_EQ(l.smokeColour[0], 1.0f);
  EXPECT_EQ(l.absorptionColour[2], 1.0f);
  EXPECT_EQ(l.emissionRange[0], 15.0f);
  EXPECT_EQ(l.fireFalloff, 1.7f);
  EXPECT_EQ(l.firePhysicality, 1.0f);
  EXPECT_EQ(l.scatterPhysicality, 0.0f);
  EXPECT_EQ(l.controlField, 1);   // Flame
  EXPECT_EQ(l.scatterSource, 1);  // Temperature
  EXPECT_EQ(l.fireSource, 0);
  EXPECT_EQ(l.fireMaskField, 0);
  EXPECT_EQ(l.scatterMaskField, 0);
  EXPECT_EQ(l.renderSmoke, 1);
  EXPECT_EQ(l.useFiresRange, 1);
  EXPECT_EQ(l.enableControl, 0);
  EXPECT_EQ(l.fireKelvin[0], 1000.0f);
  EXPECT_EQ(l.fireKelvin[1], 3300.0f);
  EXPECT_EQ(l.scatterKelvin[0], 1600.0f);
  // A ramp that cannot be read is marked absent and also has its count cleared, so neither of the
  // two fields keeps the fill pattern.
  EXPECT_EQ(l.colourRamp.present, 0);
  EXPECT_EQ(l.colourRamp.ramp.count, 0);
  EXPECT_EQ(l.fixedOne, 1.0f);
  EXPECT_EQ(l.fixedOneWord, 1);
  EXPECT_EQ(l.breakupScale, 16.0f);
  EXPECT_EQ(l.breakupDetail, 4);
  EXPECT_FLOAT_EQ(l.breakupPhase, 2.0f);  // Morph Speed 1 x 50 / 25
  EXPECT_EQ(l.breakupAmounts[0], 0.0f);
}

TEST_F(LookReaders, ConversionsAndRamps) {
  using namespace rc;
  // Each popup at its own item: the field popups give their item - 1, the
  // smoke colour source its item.
  g_values = {{kTintWithSmoke, 40.0}, {kScatterSource, 3},       {kControlField, 1},
              {kBreakupDetail, 5.9},  {kMorphSpeed, 0.5},        {kRenderFire, 0},
              {kFireSource, 2},       {kFireMaskField, 3},       {kScatterMaskField, 2},
              {kSmokeColourSource, 4}, {kReferenceDensityMax, 3.0}, {kReferenceTemperatureMin, 7.0}};
  // A single stop is the case just below a usable ramp. The checks below want it treated like a
  // missing one, with a count of 0 and not 1.
  g_ramps[kColourRamp] = rampHandle(1);
  g_ramps[kDensityRamp] = rampHandle(40);
  SourceLook l;
  // Frame 10 matters only to the breakup phase: 0.5 x 10 / 25 = 0.2.
  fillSourceLook(&in, cs, l, 10);
  EXPECT_FLOAT_EQ(l.tintWithSmoke, 0.4f);
  EXPECT_EQ(l.scatterSource, 2);
  EXPECT_EQ(l.controlField, 0);
  EXPECT_EQ(l.fireSource, 1);
  EXPECT_EQ(l.fireMaskField, 2);
  EXPECT_EQ(l.scatterMaskField, 1);
  EXPECT_EQ(l.smokeColourSource, 4);
  // The detail value is cut, not rounded: 5.9 gives 5.
  EXPECT_EQ(l.breakupDetail, 5);
  EXPECT_FLOAT_EQ(l.breakupPhase, 0.2f);
  EXPECT_EQ(l.renderFire, 0);
  EXPECT_EQ(l.colourRamp.present, 0);  // one stop: absent
  EXPECT_EQ(l.colourRamp.ramp.count, 0);
  EXPECT_EQ(l.densityRamp.present, 1);
  EXPECT_EQ(l.densityRamp.ramp.count, 32);  // the first 32 of 40

  // The request holds the same values, reference values in its own order.
  auto request = std::make_unique<RenderRequest>();
  copyLookToRequest(l, *request);
  // The request groups its six reference values differently from the look: density and temperature
  // maxima at 0 and 1, their minima at 2 and 3, then flame maximum and minimum at 4 and 5. So the
  // temperature minimum of 7 is found at index 3.
  EXPECT_EQ(request->referenceRanges[0], 3.0f);
  EXPECT_EQ(request->referenceRanges[3], 7.0f);
  SourceLook back;
  lookOfRequest(*request, back);
  // Compares raw bytes after the round trip from look to request and back, so a field that either
  // copy function misses is caught even if no line above names it.
  EXPECT_EQ(std::memcmp(&back, &l, sizeof l), 0);
}

// Every control the look reads, each set to a value of its own (none a
// default, no two alike), lands in its own field of the look and, copied
// on, in its own field of the request: one row a field. Popups give their
// item less one (the smoke colour source its item), Tint with Smoke is a
// percentage, Morph Speed turns into a phase at the frame.
struct LookRow {
  // The control's name as text, printed with a failed check to tell which row it was.
  const char* name;
  int32_t index;
  // What the fake host answers, in the control's own units, before any conversion.
  double value;
  // The value after conversion, the same for the look and the request. Integer fields are compared
  // as floats, which is exact for numbers this small.
  float want;
  // Function pointers and not member pointers, because a row may name an array element or a nested
  // member such as fireMask.centre.
  float (*look)(const SourceLook&);
  float (*request)(const RenderRequest&);
};
// Takes the control name once and uses it both as the rc index and as the printed text, so the two
// cannot drift apart. The lambdas capture nothing, which is what lets them convert to the plain
// function pointers of LookRow.
#define LOOK_ROW(name, value, want, field, requestField)                                       \
  LookRow {                                                                                     \
    #name, rc::name, value, want, [](const SourceLook& l) { return float(l.field); },          \
        [](const RenderRequest& r) { return float(r.requestField); }                            \
  }
// The same table serves the instance's own controls and the stacked instance's streams. Its last
// row holds only at frame 35, where 0.8 x 35 / 25 = 1.12, so a test that uses the table has to
// read the look at that frame. A new row needs a value that differs from the control's default, or
// a missed read would pass.
const LookRow kLookRows[] = {
    LOOK_ROW(kReferenceDensityMax, 3.25, 3.25f, referenceDensityMax, referenceRanges[0]),
    LOOK_ROW(kReferenceDensityMin, 0.125, 0.125f, referenceDensityMin, referenceRanges[2]),
    LOOK_ROW(kReferenceTemperatureMax, 7.5, 7.5f, referenceTemperatureMax, referenceRanges[1]),
    LOOK_ROW(kReferenceTemperatureMin, 0.375, 0.375f, referenceTemperatureMin, referenceRanges[3]),
    LOOK_ROW(kReferenceFlameMax, 5.75, 5.75f, referenceFlameMax, referenceRanges[4]),
    LOOK_ROW(kReferenceFlameMin, 0.625, 0.625f, referenceFlameMin, referenceRanges[5]),
    LOOK_ROW(kSmokeDensity, 2.5, 2.5f, smokeDensity, smokeDensity),
    LOOK_ROW(kSmokeColourSource, 3, 3.0f, smokeColourSource, smokeColourSource),
    LOOK_ROW(kOpacityRangeMin, 4.0, 4.0f, opacityRange[0], opacityRange[0]),
    LOOK_ROW(kOpacityRangeMax, 96.0, 96.0f, opacityRange[1], opacityRange[1]),
    LOOK_ROW(kShadowDensity, 1.75, 1.75f, shadowDensity, shadowDensity),
    LOOK_ROW(kAbsorption, 0.3, 0.3f, absorption, absorption),
    LOOK_ROW(kEnableControl, 1, 1.0f, enableControl, enableControl),
    LOOK_ROW(kControlField, 3, 2.0f, controlField, controlField),
    LOOK_ROW(kControlRangeMin, 6.0, 6.0f, controlRange[0], controlRange[0]),
    LOOK_ROW(kControlRangeMax, 88.0, 88.0f, controlRange[1], controlRange[1]),
    LOOK_ROW(kControlScaleMin, 0.45, 0.45f, controlScale[0], controlScale[0]),
    LOOK_ROW(kControlScaleMax, 1.65, 1.65f, controlScale[1], controlScale[1]),
    LOOK_ROW(kRenderSmoke, 0, 0.0f, renderSmoke, renderSmoke),
    LOOK_ROW(kRenderFire, 0, 0.0f, renderFire, renderFire),
    LOOK_ROW(kFireSource, 3, 2.0f, fireSource, fireSource),
    LOOK_ROW(kEmissionRangeMin, 12.0, 12.0f, emissionRange[0], emissionRange[0]),
    LOOK_ROW(kEmissionRangeMax, 91.0, 91.0f, emissionRange[1], emissionRange[1]),
    LOOK_ROW(kFireIntensity, 1.35, 1.35f, fireIntensity, fireIntensity),
    LOOK_ROW(kFireFalloff, 2.2, 2.2f, fireFalloff, fireFalloff),
    LOOK_ROW(kFireContrast, 0.55, 0.55f, fireContrast, fireContrast),
    LOOK_ROW(kFirePhysicality, 0.65, 0.65f, firePhysicality, firePhysicality),
    LOOK_ROW(kEnableFireMask, 1, 1.0f, enableFireMask, fireMask.enable),
    LOOK_ROW(kFireMaskField, 2, 1.0f, fireMaskField, fireMask.field),
    LOOK_ROW(kFireMaskCenter, 41.0, 41.0f, fireMaskCenterWidth[0], fireMask.centre),
    LOOK_ROW(kFireMaskWidth, 73.0, 73.0f, fireMaskCenterWidth[1], fireMask.width),
    LOOK_ROW(kFireMaskFalloff, 1.85, 1.85f, fireMaskFalloff, fireMask.falloff),
    LOOK_ROW(kRenderScatter, 0, 0.0f, renderScatter, renderScatter),
    LOOK_ROW(kScatterIntensity, 1.15, 1.15f, scatterIntensity, scatterIntensity),
    LOOK_ROW(kScatterSource, 3, 2.0f, scatterSource, scatterSource),
    LOOK_ROW(kUseFiresRange, 0, 0.0f, useFiresRange, useFiresRange),
    LOOK_ROW(kSourceRangeMin, 9.0, 9.0f, scatterSourceRange[0], scatterSourceRange[0]),
    LOOK_ROW(kSourceRangeMax, 83.0, 83.0f, scatterSourceRange[1], scatterSourceRange[1]),
    LOOK_ROW(kHotCoreScale, 0.85, 0.85f, hotCoreScale, hotCoreScale),
    LOOK_ROW(kTintWithSmoke, 35.0, 0.35f, tintWithSmoke, tintWithSmoke),
    LOOK_ROW(kScatterGamma, 1.45, 1.45f, scatterGamma, scatterGamma),
    LOOK_ROW(kScatterPhysicality, 0.2, 0.2f, scatterPhysicality, scatterPhysicality),
    LOOK_ROW(kEnableScatterMask, 1, 1.0f, enableScatterMask, scatterMask.enable),
    LOOK_ROW(kScatterMaskField, 3, 2.0f, scatterMaskField, scatterMask.field),
    LOOK_ROW(kScatterMaskCenter, 37.0, 37.0f, scatterMaskCenterWidth[0], scatterMask.centre),
    LOOK_ROW(kScatterMaskWidth, 67.0, 67.0f, scatterMaskCenterWidth[1], scatterMask.width),
    LOOK_ROW(kScatterMaskFalloff, 2.35, 2.35f, scatterMaskFalloff, scatterMask.falloff),
    LOOK_ROW(kPattern, 2, 1.0f, breakupPattern, breakupPattern),
    LOOK_ROW(kBreakupScale, 21.0, 21.0f, breakupScale, breakupScale),
    LOOK_ROW(kBreakupDetail, 6.7, 6.0f, breakupDetail, breakupDetail),
    LOOK_ROW(kMorphSpeed, 0.8, 0.8f * 35 / 25, breakupPhase, breakupPhase),
};
#undef LOOK_ROW

// The colours (r, g, b of 255) and Kelvin ranges the table sets, and the
// ramps with a stop count each.
struct LookColour {
  int32_t index;
  // PF_Pixel8 stores alpha first, so the leading 255 of each entry is alpha and the three bytes
  // after it are red, green and blue. These differ within each colour, so swapped channels are
  // noticed.
  PF_Pixel8 value;
  // Points at the first of three floats in red, green, blue order. The look has no alpha to
  // compare.
  const float* (*look)(const SourceLook&);
  const float* (*request)(const RenderRequest&);
};
const LookColour kLookColours[] = {
    {rc::kSmokeColour, {255, 51, 102, 204}, [](const SourceLook& l) { return l.smokeColour; },
     [](const RenderRequest& r) { return r.smokeColour; }},
    {rc::kAbsorptionColour, {255, 153, 17, 68}, [](const SourceLook& l) { return l.absorptionColour; },
     [](const RenderRequest& r) { return r.absorptionColour; }},
    {rc::kBlackbodyTint, {255, 34, 221, 119}, [](const SourceLook& l) { return l.blackbodyTint; },
     [](const RenderRequest& r) { return r.blackbodyTint; }},
    {rc::kScatterBlackbodyTint, {255, 187, 85, 238}, [](const SourceLook& l) { return l.scatterBlackbodyTint; },
     [](const RenderRequest& r) { return r.scatterBlackbodyTint; }},
};
// A ramp is told from the others by its stop count alone, so no two rows may share one.
struct LookRampRow {
  int32_t index;
  int32_t stops;
  const LookRampSlot& (*look)(const SourceLook&);
  const LookRampSlot& (*request)(const RenderRequest&);
};
// One field name serves both lambdas because the look and the request call their ramp slots alike.
// The written return type is needed: without it a lambda would return the slot by value and no
// longer convert to the function pointer.
#define RAMP_ROW(name, stops, field) \
  LookRampRow { rc::name, stops, [](const SourceLook& l) -> const LookRampSlot& { return l.field; }, \
                [](const RenderRequest& r) -> const LookRampSlot& { return r.field; } }
// The counts run from 2 to 10. They must not go below 2, since a ramp of one stop is read as
// absent, nor above 32, where the count is limited.
const LookRampRow kLookRamps[] = {
    RAMP_ROW(kColourRamp, 2, colourRamp),         RAMP_ROW(kSourceRange, 3, sourceRangeRamp),
    RAMP_ROW(kShadowTint, 4, shadowTintRamp),     RAMP_ROW(kDensityRamp, 5, densityRamp),
    RAMP_ROW(kFireColourRamp, 6, fireColourRamp), RAMP_ROW(kIntensityRamp, 7, intensityRamp),
    RAMP_ROW(kFireMaskRamp, 8, fireMaskRamp),     RAMP_ROW(kScatterColourRamp, 9, scatterColourRamp),
    RAMP_ROW(kScatterMaskRamp, 10, scatterMaskRamp),
};
#undef RAMP_ROW

// Offers all controls of the three tables at once, so that a value stored in a neighbour's field
// is caught from both sides: the neighbour has the wrong value and its own field lacks the right
// one.
TEST_F(LookReaders, EveryFieldReadIntoItsOwnPlace) {
  for (const LookRow& r : kLookRows) g_values[r.index] = r.value;
  for (const LookColour& c : kLookColours) g_colours[c.index] = c.value;
  for (const LookRampRow& r : kLookRamps) g_ramps[r.index] = rampHandle(r.stops);
  const float fireKelvin[2] = {1450.0f, 2650.0f}, scatterKelvin[2] = {1850.0f, 3050.0f};
  // A Kelvin range travels as arbitrary data made of two floats, low then high. It goes into the
  // ramp map because checkout answers arbitrary data from there, and TearDown then disposes of it
  // as well.
  g_ramps[rc::kFireKelvinRange] = handleWith(fireKelvin, sizeof fireKelvin);
  g_ramps[rc::kScatterKelvinRange] = handleWith(scatterKelvin, sizeof scatterKelvin);
  SourceLook l;
  std::memset(&l, 0x7F, sizeof l);
  fillSourceLook(&in, cs, l, 35);
  auto request = std::make_unique<RenderRequest>();
  // The cast to void* states that overwriting a class object byte by byte is intended, which
  // compilers otherwise warn about. Starting from zeros, a field the copy skips stays 0 and fails
  // against any row that wants another value.
  std::memset(static_cast<void*>(request.get()), 0, sizeof(RenderRequest));
  copyLookToRequest(l, *request);
  for (const LookRow& r : kLookRows) {
    EXPECT_FLOAT_EQ(r.look(l), r.want) << r.name;
    EXPECT_FLOAT_EQ(r.request(*request), r.want) << r.name << " in the request";
  }
  for (const LookColour& c : kLookColours)
    for (int k = 0; k < 3; ++k) {
      // The channels are picked by name, since indexing the pixel as bytes would start at alpha.
      const uint8_t byte = k == 0 ? c.value.red : k == 1 ? c.value.green : c.value.blue;
      // For example, the smoke colour's red byte of 51 becomes 51 / 255 = 0.2.
      EXPECT_FLOAT_EQ(c.look(l)[k], byte / 255.0f) << "colour " << c.index << " channel " << k;
      EXPECT_FLOAT_EQ(c.request(*request)[k], byte / 255.0f) << "colour " << c.index << " channel " << k;
    }
  for (const LookRampRow& r : kLookRamps) {
    EXPECT_EQ(r.look(l).present, 1) << "ramp " << r.index;
    EXPECT_EQ(r.look(l).ramp.count, r.stops) << "ramp " << r.index;
    EXPECT_EQ(r.request(*request).ramp.count, r.stops) << "ramp " << r.index << " in the request";
  }
  // The Kelvin ranges are checked by hand because they fit neither the value table nor the ramp
  // table. Both ends are in rising order, which the reader requires before it takes a range.
  EXPECT_EQ(l.fireKelvin[0], 1450.0f);
  EXPECT_EQ(l.fireKelvin[1], 2650.0f);
  EXPECT_EQ(l.scatterKelvin[0], 1850.0f);
  EXPECT_EQ(l.scatterKelvin[1], 3050.0f);
  EXPECT_EQ(request->fireKelvin[1], 2650.0f);
  EXPECT_EQ(request->scatterKelvin[0], 1850.0f);
}

// Another instance's controls through a fake stream suite: doubles by index,
// colours and arbitrary data; every stream and value is disposed of.
std::map<int32_t, double> g_streamValues;
// Handles given out through the fake streams. streamValue passes the stored handle itself and
// disposeValue frees nothing, so the test keeps ownership and disposes of them at its end.
std::map<int32_t, PF_Handle> g_streamArb;
// Raised when a stream or value is handed out and lowered when it is given back. Both must be 0
// after a read, on whichever path the reader left.
int g_openStreams = 0, g_openValues = 0;
// Hands out a stream only for indices that have a value, with the smoke colour always available.
// The index itself is coded into the stream reference, plus 1 so that index 0 does not become a
// null reference. An unknown index returns an error without counting a stream as open.
A_Err streamByIndex(AEGP_PluginID, AEGP_EffectRefH, PF_ParamIndex index, AEGP_StreamRefH* stream) {
  if (!g_streamValues.count(index) && !g_streamArb.count(index) && index != rc::kSmokeColour) return 1;
  *stream = reinterpret_cast<AEGP_StreamRefH>(intptr_t(index) + 1);
  ++g_openStreams;
  return 0;
}
A_Err disposeStream(AEGP_StreamRefH) {
  --g_openStreams;
  return 0;
}
// The instance's layer starts this many time units into the comp.
constexpr A_long kLayerStart = 200;
// The time passed with the most recent value read, kept so that a test can check the conversion to
// comp time.
A_Time g_lastReadTime{};
// Moves layer time to comp time by the fixed layer start and keeps the scale, so a read that
// skipped the conversion would be off by exactly 200 units.
A_Err effectToComp(PF_ProgPtr, A_long t, A_u_long scale, A_Time* comp) {
  *comp = {t + kLayerStart, scale};
  return 0;
}
// Answers a value by the index coded into the stream reference. It also checks how it is called:
// the time must be comp time, and the value is wanted after expressions, not before them.
A_Err streamValue(AEGP_PluginID, AEGP_StreamRefH stream, AEGP_LTimeMode mode, const A_Time* t, A_Boolean pre,
                  AEGP_StreamValue2* value) {
  EXPECT_EQ(mode, AEGP_LTimeMode_CompTime);
  g_lastReadTime = *t;
  EXPECT_FALSE(pre);
  // Undoes the + 1 that streamByIndex added.
  const int32_t index = int32_t(reinterpret_cast<intptr_t>(stream) - 1);
  // A stream colour is four doubles with alpha first, so red is 0.25, green 0.5 and blue 0.75.
  if (index == rc::kSmokeColour) value->val.color = {1.0, 0.25, 0.5, 0.75};
  else if (g_streamArb.count(index)) value->val.arbH = g_streamArb[index];
  else value->val.one_d = g_streamValues[index];
  ++g_openValues;
  return 0;
}
// Only counts. The handle inside an arbitrary value still belongs to g_streamArb and must survive
// for the next read.
A_Err disposeValue(AEGP_StreamValue2*) {
  --g_openValues;
  return 0;
}
// Replaces two suites and lets acquireSuite answer for the others. The tables are static because
// the caller keeps using the returned pointer after this function has returned.
SPErr acquireWithStreams(const char* name, A_long version, const void** suite) {
  static AEGP_StreamSuite11 streams{};
  streams.AEGP_GetNewEffectStreamByIndex = streamByIndex;
  streams.AEGP_DisposeStream = disposeStream;
  streams.AEGP_GetNewStreamValue = streamValue;
  streams.AEGP_DisposeStreamValue = disposeValue;
  if (!std::strcmp(name, kAEGPStreamSuite)) {
    *suite = &streams;
    return kSPNoError;
  }
  if (!std::strcmp(name, kAEGPPFInterfaceSuite)) {
    static AEGP_PFInterfaceSuite1 pfi{};
    const void* base = nullptr;
    // Starts from the ordinary fake suite and swaps a single function, so the suite's other
    // entries go on working as they do elsewhere in the tests.
    acquireSuite(name, version, &base);
    pfi = *static_cast<const AEGP_PFInterfaceSuite1*>(base);
    pfi.AEGP_ConvertEffectToCompTime = effectToComp;
    *suite = &pfi;
    return kSPNoError;
  }
  return acquireSuite(name, version, suite);
}

// Reads the look of another effect instance, first without and then with a plug-in id, and checks
// the rules that hold only for streams: rounding of popups, refused Kelvin ranges, the time of the
// read and the release of everything that was opened.
TEST_F(LookReaders, StackedInstanceThroughItsStreams) {
  using namespace rc;
  // Only acquiring and releasing suites are provided. The struct lives on the stack and in keeps a
  // pointer to it, so it has to outlast the reads below.
  SPBasicSuite basic{acquireWithStreams, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  in.pica_basicP = &basic;
  // An opaque token that the fake suite never follows, so any non-null value will do.
  auto effect = reinterpret_cast<AEGP_EffectRefH>(0x51);
  // The low end is above the high end, which makes this range invalid as a whole. Neither end of
  // it may be used.
  const float kelvinBackwards[2] = {3000.0f, 2000.0f};
  g_streamArb[kFireKelvinRange] = handleWith(kelvinBackwards, sizeof kelvinBackwards);
  const float kelvinForwards[2] = {1200.0f, 2800.0f};
  g_streamArb[kScatterKelvinRange] = handleWith(kelvinForwards, sizeof kelvinForwards);
  g_streamArb[kFireColourRamp] = rampHandle(3);
  g_streamValues = {{kScatterSource, 2.6}, {kRenderSmoke, 0.2}, {kRenderFire, 0.0}, {kBreakupDetail, 5.99},
                    {kSmokeDensity, 3.5}};

  // Without a plug-in id every value is its default.
  g_aegpPluginId = 0;
  SourceLook l;
  readStackedSourceLook(&in, effect, cs, l, 0);
  // The default of 1, although a stream with 3.5 is on offer. The streams are not consulted as
  // long as the id is 0.
  EXPECT_EQ(l.smokeDensity, 1.0f);
  EXPECT_EQ(l.scatterSource, 1);
  EXPECT_EQ(l.smokeColour[1], 1.0f);

  g_aegpPluginId = 42;
  // A frame time other than 0, so that 48 and the layer's start of 200 both have to appear in the
  // recorded time of 248.
  in.current_time = 48;
  readStackedSourceLook(&in, effect, cs, l, 0);
  EXPECT_EQ(g_lastReadTime.value, 48 + kLayerStart) << "read at the comp time of the current time";
  EXPECT_EQ(l.smokeDensity, 3.5f);
  EXPECT_EQ(l.scatterSource, 2);  // (int)(2.6 + 0.5) - 1
  EXPECT_EQ(l.renderSmoke, 1);    // 0.2 != 0
  EXPECT_EQ(l.renderFire, 0);
  // Detail is cut, 5.99 to 5, while the popup above is rounded because its stream value is a
  // double standing for a whole item.
  EXPECT_EQ(l.breakupDetail, 5);
  EXPECT_EQ(l.smokeColour[0], 0.25f);
  EXPECT_EQ(l.smokeColour[2], 0.75f);
  EXPECT_EQ(l.fireKelvin[0], 1000.0f);  // a backwards range is not taken
  EXPECT_EQ(l.fireKelvin[1], 3300.0f);
  EXPECT_EQ(l.scatterKelvin[0], 1200.0f);
  EXPECT_EQ(l.scatterKelvin[1], 2800.0f);
  EXPECT_EQ(l.fireColourRamp.present, 1);
  EXPECT_EQ(l.fireColourRamp.ramp.count, 3);
  EXPECT_EQ(l.emissionRange[0], 15.0f);  // no stream: default
  // Some reads above were refused and others succeeded. The counts return to 0 only if each stream
  // and each value that was opened has been released.
  EXPECT_EQ(g_openStreams, 0);
  EXPECT_EQ(g_openValues, 0);
  // A range from 0 is not taken either.
  const float kelvinFromZero[2] = {0.0f, 2800.0f};
  // The old handle goes first, since overwriting the map entry would lose the only pointer to it.
  disposeHandle(g_streamArb[kScatterKelvinRange]);
  g_streamArb[kScatterKelvinRange] = handleWith(kelvinFromZero, sizeof kelvinFromZero);
  readStackedSourceLook(&in, effect, cs, l, 0);
  // The look still held 1200 and 2800 from the read before, so this also shows that the reader
  // writes the defaults again and does not simply leave the field alone.
  EXPECT_EQ(l.scatterKelvin[0], 1600.0f);
  EXPECT_EQ(l.scatterKelvin[1], 3300.0f);
  // The id is global, so it goes back to 0 for the tests that follow.
  g_aegpPluginId = 0;
  for (auto& [i, h] : g_streamArb) disposeHandle(h);
  g_streamArb.clear();
}

// The same table through another instance's streams: each value in its own field.
TEST_F(LookReaders, EveryStackedFieldReadIntoItsOwnPlace) {
  SPBasicSuite basic{acquireWithStreams, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  in.pica_basicP = &basic;
  // The fixture does not reset the stream maps, so values from another test could still be here
  // and would add streams that this table does not mean to offer.
  g_streamValues.clear();
  for (const LookRow& r : kLookRows) g_streamValues[r.index] = r.value;
  for (const LookRampRow& r : kLookRamps) g_streamArb[r.index] = rampHandle(r.stops);
  g_aegpPluginId = 42;
  SourceLook l;
  std::memset(&l, 0x7F, sizeof l);
  // Frame 35, as the table's Morph Speed row requires.
  readStackedSourceLook(&in, reinterpret_cast<AEGP_EffectRefH>(0x51), cs, l, 35);
  for (const LookRow& r : kLookRows) EXPECT_FLOAT_EQ(r.look(l), r.want) << r.name;
  for (const LookRampRow& r : kLookRamps) EXPECT_EQ(r.look(l).ramp.count, r.stops) << "ramp " << r.index;
  g_aegpPluginId = 0;
  for (auto& [i, h] : g_streamArb) disposeHandle(h);
  g_streamArb.clear();
  g_streamValues.clear();
}

// ---------------------------------------------------------------- renderer input

FieldRanges ranges(float dMin, float dMax, float tMin, float tMax, float fMin, float fMax) {
  // The struct lists each maximum before its minimum, the reverse of this helper's parameters.
  // Temperature and flame are each followed by the size of one percent of their span: 10 to 110
  // gives 1 a percent. Density has no such entry.
  return {dMax, dMin, tMax, tMin, (tMax - tMin) / 100.0f, fMax, fMin, (fMax - fMin) / 100.0f};
}

// A look with a small set of values filled in and everything else zero. It is not the look the
// readers produce by default: the render switches, for instance, are 0 here, so a test has to set
// what it depends on.
SourceLook defaultLook() {
  SourceLook l{};
  l.smokeDensity = 1.0f;
  l.opacityRange[1] = 100.0f;
  l.fireIntensity = 1.0f;
  l.scatterIntensity = 1.0f;
  l.emissionRange[0] = 15.0f;
  l.emissionRange[1] = 100.0f;
  l.firePhysicality = 1.0f;
  l.scatterSourceRange[1] = 100.0f;
  l.scatterSource = 2;
  l.breakupScale = 16.0f;
  return l;
}

// Works the rules through with round numbers: density 0 to 2, temperature 10 to 110 and flame 0 to
// 4, first at a step scale of 0.5 and then at 1.
TEST(LookInput, TheNumbers) {
  const FieldRanges r = ranges(0.0f, 2.0f, 10.0f, 110.0f, 0.0f, 4.0f);
  SourceLook l = defaultLook();
  RenderFrameInput in{};
  fillSourceFrameInput(l, r, 0.5f, nullptr, in);
  // These three strengths carry a fixed factor and are divided by the step scale: 1 x 0.4 / 0.5 =
  // 0.8, 1 x 0.12 / 0.5 = 0.24 and 1 x 0.25 / 0.5 = 0.5.
  EXPECT_FLOAT_EQ(in.smokeDensity, 0.8f);
  EXPECT_FLOAT_EQ(in.fireIntensity, 0.24f);
  EXPECT_FLOAT_EQ(in.scatterScale, 0.5f);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMin, 0.0f);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMax, 2.0f);
  // The emission range is a percentage of the field's span, worked out for both fields: 15 x 0.04
  // = 0.6 for flame and 10 + 15 x 1 = 25 for temperature.
  EXPECT_FLOAT_EQ(in.flameRangeMin, 0.6f);
  EXPECT_FLOAT_EQ(in.fireRangeMin, 25.0f);
  EXPECT_FLOAT_EQ(in.fireRangeMax, 110.0f);
  // Unlike the strengths, the breakup scale is multiplied by the step scale: 16 x 0.5 = 8.
  EXPECT_FLOAT_EQ(in.breakupScale, 8.0f);

  l.opacityRange[0] = 50.0f;
  l.opacityRange[1] = 400.0f;
  fillSourceFrameInput(l, r, 1.0f, nullptr, in);
  // 50 percent of the density maximum of 2 is 1, and 400 percent is 8. Percentages above 100 go
  // past the field's maximum and are not limited to it.
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMin, 1.0f);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMax, 8.0f);

  // The blend is a smoothstep of 1 - 2 x physicality, held at 0 from a physicality of 0.5 upwards.
  // So 0 gives 1, 0.25 gives smoothstep(0.5) = 0.5, and 0.5 and 0.8 both give 0.
  for (auto [physicality, blend] : {std::pair{0.0f, 1.0f}, {0.5f, 0.0f}, {0.8f, 0.0f}, {0.25f, 0.5f}}) {
    l.firePhysicality = physicality;
    fillSourceFrameInput(l, r, 1.0f, nullptr, in);
    EXPECT_FLOAT_EQ(in.fireHue[3], blend) << physicality;
  }

  // A field maximum of 0 normalises by 1 / 0.0001.
  l.enableScatterMask = 1;
  l.scatterMaskField = 1;  // flame
  l.scatterMaskCenterWidth[0] = 50.0f;
  fillSourceFrameInput(l, ranges(0, 2, 0, 100, 0, 0), 1.0f, nullptr, in);
  EXPECT_FLOAT_EQ(in.scatterMask.valueScale, 10000.0f);
  // Mask centres are percentages in the look and fractions in the renderer's input.
  EXPECT_FLOAT_EQ(in.scatterMask.centre, 0.5f);
  EXPECT_FLOAT_EQ(in.densityControl.valueScale, 0.5f);  // field 0: density max 2

  l.useFiresRange = 1;
  fillSourceFrameInput(l, r, 1.0f, nullptr, in);
  // Sharing the fire's range is passed on as -1 at both ends, in place of the scatter range of 0
  // to 100 percent that the look still holds.
  EXPECT_EQ(in.scatterSourceMin, -1.0f);
  EXPECT_EQ(in.scatterSourceMax, -1.0f);
}

// Every look field reaches its own place in the renderer's input by its
// rule, each field and each reference range a value of its own (no range
// starting at 0, a step scale of 0.8): one row a field.
TEST(LookInput, EveryFieldIntoItsOwnPlace) {
  // density 0.3 .. 2.5, temperature 12 .. 140 (1.28 a percent), flame 0.4 .. 4.4 (0.04 a percent)
  const FieldRanges r = ranges(0.3f, 2.5f, 12.0f, 140.0f, 0.4f, 4.4f);
  // Starts from zeros, so a field that the assignments below leave out would reach its row as 0
  // and not as some random value.
  SourceLook l{};
  l.emissionRange[0] = 12.0f;
  l.emissionRange[1] = 91.0f;
  l.smokeDensity = 2.5f;
  l.smokeColour[0] = 0.2f;
  l.smokeColour[1] = 0.4f;
  l.smokeColour[2] = 0.7f;
  l.smokeColourSource = 3;
  l.opacityRange[0] = 4.0f;
  l.opacityRange[1] = 96.0f;
  l.shadowDensity = 1.75f;
  l.absorption = 0.3f;
  l.absorptionColour[0] = 0.6f;
  l.absorptionColour[1] = 0.07f;
  l.absorptionColour[2] = 0.27f;
  l.renderSmoke = 1;
  l.renderFire = 1;
  l.fireIntensity = 1.35f;
  l.fireFalloff = 2.2f;
  l.fireContrast = 0.55f;
  // Chosen below 0.5 so that the hue blend lies strictly between 0 and 1: 1 - 0.7 = 0.3, and its
  // smoothstep is 3 x 0.09 - 2 x 0.027 = 0.216.
  l.firePhysicality = 0.35f;
  l.blackbodyTint[0] = 0.13f;
  l.blackbodyTint[1] = 0.87f;
  l.blackbodyTint[2] = 0.45f;
  l.fireKelvin[0] = 1450.0f;
  l.fireKelvin[1] = 2650.0f;
  l.enableScatterMask = 1;
  l.scatterMaskField = 2;  // temperature
  l.scatterMaskCenterWidth[0] = 37.0f;
  l.scatterMaskCenterWidth[1] = 67.0f;
  l.scatterMaskFalloff = 2.35f;
  l.enableFireMask = 1;
  l.fireMaskField = 1;  // flame
  l.fireMaskCenterWidth[0] = 41.0f;
  l.fireMaskCenterWidth[1] = 73.0f;
  l.fireMaskFalloff = 1.85f;
  l.enableControl = 1;
  l.controlField = 0;  // density
  l.controlRange[0] = 6.0f;
  l.controlRange[1] = 88.0f;
  l.controlScale[0] = 0.45f;
  l.controlScale[1] = 1.65f;
  l.renderScatter = 1;
  l.scatterIntensity = 1.15f;
  l.scatterSource = 2;
  l.useFiresRange = 0;
  l.scatterSourceRange[0] = 9.0f;
  l.scatterSourceRange[1] = 83.0f;
  l.hotCoreScale = 0.85f;
  l.tintWithSmoke = 0.35f;
  l.scatterGamma = 1.45f;
  l.fixedOne = 1.0f;
  l.fixedOneWord = 1;
  l.scatterPhysicality = 0.2f;
  l.scatterKelvin[0] = 1850.0f;
  l.scatterKelvin[1] = 3050.0f;
  l.scatterBlackbodyTint[0] = 0.73f;
  l.scatterBlackbodyTint[1] = 0.33f;
  l.scatterBlackbodyTint[2] = 0.93f;
  l.breakupPattern = 1;
  l.breakupScale = 21.0f;
  l.breakupDetail = 6;
  l.breakupPhase = 1.12f;
  // The position in this array decides each ramp's stop count, and rampCounts at the end of the
  // test repeats those counts by the renderer's names. Changing the order here means changing that
  // list too.
  LookRampSlot* ramps[] = {&l.fireMaskRamp, &l.scatterColourRamp, &l.densityRamp, &l.fireColourRamp, &l.colourRamp,
                           &l.sourceRangeRamp, &l.intensityRamp, &l.shadowTintRamp, &l.scatterMaskRamp};
  for (int i = 0; i < 9; ++i) {
    // Both fields are set because a slot counts as a ramp only when it is marked present. The
    // counts run from 2 to 10, one for each ramp.
    ramps[i]->present = 1;
    ramps[i]->ramp.count = 2 + i;
  }
  auto in = std::make_unique<RenderFrameInput>();
  fillSourceFrameInput(l, r, 0.8f, nullptr, *in);
  const RenderFrameInput& f = *in;
  struct Row {
    const char* name;
    float got, want;
  };
  // The expected values spell out each rule. Ranges are minimum + percent x step, so the scatter
  // source starts at 9 x 1.28 + 12 = 23.52. Absorption is multiplied by 4, from 0.3 to 1.2. The
  // masks and the density control scale by 1 / maximum, not by 1 / span, so temperature gives 1 /
  // 140 although its span is 128. The colour range is the whole density range.
  const Row rows[] = {
      {"flame range min", f.flameRangeMin, 12.0f * 0.04f + 0.4f},
      {"flame range max", f.flameRangeMax, 91.0f * 0.04f + 0.4f},
      {"fire range min", f.fireRangeMin, 12.0f * 1.28f + 12.0f},
      {"fire range max", f.fireRangeMax, 91.0f * 1.28f + 12.0f},
      {"fire reference min", f.fireRefMin, 12.0f},
      {"fire reference max", f.fireRefMax, 140.0f},
      {"smoke density", f.smokeDensity, 2.5f * 0.4f / 0.8f},
      {"smoke red", f.smokeColour[0], 0.2f},
      {"smoke green", f.smokeColour[1], 0.4f},
      {"smoke blue", f.smokeColour[2], 0.7f},
      {"colour source", float(f.smokeValues.colourSource), 3.0f},
      {"opacity min", f.smokeValues.opacityMin, 0.3f + 2.2f * 0.04f},
      {"opacity max", f.smokeValues.opacityMax, 0.3f + 2.2f * 0.96f},
      {"colour range min", f.smokeValues.colourRangeMin, 0.3f},
      {"colour range max", f.smokeValues.colourRangeMax, 2.5f},
      {"shadow density", f.smokeValues.shadowDensity, 1.75f},
      {"absorption", f.smokeValues.absorption, 1.2f},
      {"absorption red", f.smokeValues.absorptionColour[0], 0.6f},
      {"absorption green", f.smokeValues.absorptionColour[1], 0.07f},
      {"absorption blue", f.smokeValues.absorptionColour[2], 0.27f},
      {"fire intensity", f.fireIntensity, 1.35f * 0.12f / 0.8f},
      {"fire falloff", f.fireFalloff, 2.2f},
      {"fire contrast", f.fireContrast, 0.55f},
      {"fire physicality", f.fireValues[kFirePhysicality], 0.35f},
      {"blackbody red", f.fireValues[kFireColourR], 0.13f},
      {"blackbody green", f.fireValues[kFireColourG], 0.87f},
      {"blackbody blue", f.fireValues[kFireColourB], 0.45f},
      {"Kelvin low", f.fireValues[kFireKelvinLow], 1450.0f},
      {"Kelvin high", f.fireValues[kFireKelvinHigh], 2650.0f},
      {"hue blend (smoothstep of 0.3)", f.fireHue[3], 0.216f},
      {"scatter mask field", float(f.scatterMask.field), 2.0f},
      {"scatter mask centre", f.scatterMask.centre, 0.37f},
      {"scatter mask width", f.scatterMask.width, 0.67f},
      {"scatter mask falloff", f.scatterMask.falloff, 2.35f},
      {"scatter mask scale (temperature)", f.scatterMask.valueScale, 1.0f / 140.0f},
      {"fire mask field", float(f.fireMask.field), 1.0f},
      {"fire mask centre", f.fireMask.centre, 0.41f},
      {"fire mask width", f.fireMask.width, 0.73f},
      {"fire mask falloff", f.fireMask.falloff, 1.85f},
      {"fire mask scale (flame)", f.fireMask.valueScale, 1.0f / 4.4f},
      {"control range min", f.densityControl.rangeMin, 0.06f},
      {"control range max", f.densityControl.rangeMax, 0.88f},
      {"control scale min", f.densityControl.scaleMin, 0.45f},
      {"control scale max", f.densityControl.scaleMax, 1.65f},
      {"control scale (density)", f.densityControl.valueScale, 1.0f / 2.5f},
      {"scatter scale", f.scatterScale, 1.15f * 0.25f / 0.8f},
      {"scatter source", float(f.scatterSource), 2.0f},
      {"scatter source min (temperature)", f.scatterSourceMin, 9.0f * 1.28f + 12.0f},
      {"scatter source max (temperature)", f.scatterSourceMax, 83.0f * 1.28f + 12.0f},
      {"hot core", f.scatterTone[0], 0.85f},
      {"tint with smoke", f.scatterTone[1], 0.35f},
      {"scatter gamma", f.scatterTone[2], 1.45f},
      {"scatter physicality", f.scatterColourSet[0], 0.2f},
      {"scatter Kelvin low", f.scatterColourSet[1], 1850.0f},
      {"scatter Kelvin high", f.scatterColourSet[2], 3050.0f},
      {"scatter tint red", f.scatterColourSet[3], 0.73f},
      {"scatter tint green", f.scatterColourSet[4], 0.33f},
      {"scatter tint blue", f.scatterColourSet[5], 0.93f},
      {"breakup pattern", float(f.breakupPattern), 1.0f},
      {"breakup scale", f.breakupScale, 21.0f * 0.8f},
      {"breakup octaves", float(f.breakupOctaves), 6.0f},
      {"breakup phase", f.breakupPhase, 1.12f},
  };
  // The tolerance is absolute up to 1 and relative above it, since a float near 2650 cannot be
  // held to 1e-5.
  for (const Row& row : rows) EXPECT_NEAR(row.got, row.want, 1e-5f * std::max(1.0f, std::fabs(row.want))) << row.name;
  // Pairs the renderer's names with the counts given above. Three names differ clearly between the
  // two sides: the look's colourRamp arrives as smokeRamp with 6 stops, sourceRangeRamp as
  // colourRangeRamp with 7 and intensityRamp as fireIntensityRamp with 8.
  const std::pair<int32_t, int32_t> rampCounts[] = {
      {f.fireMaskRamp.count, 2}, {f.scatterRamp.count, 3},      {f.densityRamp.count, 4},
      {f.fireRamp.count, 5},     {f.smokeRamp.count, 6},        {f.colourRangeRamp.count, 7},
      {f.fireIntensityRamp.count, 8}, {f.shadowRamp.count, 9}, {f.scatterMaskRamp.count, 10}};
  // The counts began at 2, so want - 2 is the ramp's index in the array above.
  for (const auto& [got, want] : rampCounts) EXPECT_EQ(got, want) << "the ramp of " << want - 2;
}

// Uses the same look with two volume states, one without and one with a flame grid. The
// temperature maximum is 200 and the flame maximum 4, so scatterSourceMax alone tells which field
// was chosen.
TEST(LookInput, FlameSourceWithoutFlameGridFallsBackToTemperature) {
  const FieldRanges r = ranges(0.0f, 1.0f, 0.0f, 200.0f, 0.0f, 4.0f);
  SourceLook l = defaultLook();
  l.fireSource = 0;
  l.scatterSource = 0;  // follow emission
  NvdbState noFlame;
  RenderFrameInput in{};
  fillSourceFrameInput(l, r, 1.0f, &noFlame, in);
  EXPECT_EQ(in.flame, nullptr);
  EXPECT_EQ(in.hasFlame, 0);
  // 100 percent of the temperature span, because the look asks for flame and this state has none.
  EXPECT_FLOAT_EQ(in.scatterSourceMax, 200.0f);

  NvdbState withFlame;
  withFlame.hasFlame = true;
  // Ordinary stack memory standing in for the grid. The test only checks that the pointer is
  // passed on, so the contents do not matter.
  uint16_t fake[4] = {};
  withFlame.flame.data = fake;
  // The array does not own this memory. It must never be freed, since it lives on the stack.
  withFlame.flame.borrowed = true;
  withFlame.flame.count = 4;
  fillSourceFrameInput(l, r, 1.0f, &withFlame, in);
  EXPECT_EQ(in.flame, fake);
  EXPECT_EQ(in.hasFlame, 1);
  EXPECT_FLOAT_EQ(in.scatterSourceMax, 4.0f);
  l.scatterSource = 1;  // temperature, whatever the flame
  fillSourceFrameInput(l, r, 1.0f, &withFlame, in);
  EXPECT_FLOAT_EQ(in.scatterSourceMax, 200.0f);
  // Drops the pointer to the stack array before withFlame is destroyed.
  withFlame.flame = DeviceArray{};
}

// Sends one look down both routes, directly and by way of a request, with the same ranges and step
// scale. The two layouts have to lead to the same renderer input.
TEST(LookInput, RequestAndSourceLookFillAlike) {
  SourceLook l = defaultLook();
  l.smokeColour[1] = 0.3f;
  l.referenceFlameMin = 0.2f;
  l.densityRamp.present = 1;
  l.densityRamp.ramp.count = 2;
  l.densityRamp.ramp.red[1] = 0.7f;
  l.scatterMaskFalloff = 2.0f;
  l.breakupPattern = 3;
  auto request = std::make_unique<RenderRequest>();
  copyLookToRequest(l, *request);
  const FieldRanges r = ranges(0.1f, 3.0f, 5.0f, 50.0f, 0.0f, 2.0f);
  // The comparison below covers whole structs, including bytes that neither fill may write, so
  // both have to start out alike. make_unique value-initialises each of them.
  auto a = std::make_unique<RenderFrameInput>();
  auto b = std::make_unique<RenderFrameInput>();
  fillSourceFrameInput(l, r, 0.75f, nullptr, *a);
  fillRenderFrameInput(*request, r, 0.75f, nullptr, *b);
  EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0);
  // Equal bytes alone would also be found if both fills dropped a value, so a few of the values
  // set above are looked up in the result.
  EXPECT_EQ(a->densityRampOn, 1);
  EXPECT_EQ(a->densityRamp.red[1], 0.7f);
  EXPECT_EQ(a->breakupPattern, 3);
}

// ---------------------------------------------------------------- float output

struct FloatWorld {
  // Four floats a pixel in the order alpha, red, green, blue, row after row without gaps.
  std::vector<float> pixels;
  PF_EffectWorld world{};
  // The default fill of -9 is a value none of the composites here produces, so a pixel still
  // holding it was not written. world.data points into this object's own vector, so a copy of a
  // FloatWorld would still refer to the original's pixels.
  FloatWorld(int32_t w, int32_t h, float fill = -9.0f) : pixels(size_t(w) * h * 4, fill) {
    world.width = w;
    world.height = h;
    // 16 bytes a pixel, four floats of 4 bytes each, with no padding at the end of a row.
    world.rowbytes = w * 16;
    world.data = pixels.data();
  }
  // Returns the pixel's four channels, with index 0 being alpha.
  const float* at(int32_t x, int32_t y) const { return &pixels[(size_t(y) * world.width + x) * 4]; }
};

TEST(CompositeFloat, SameSizeCopiesAndTinyAlphaIsZero) {
  std::vector<float> image = {1.0f, 0.5f, 0.25f, 1.0f, 0.5f, 0.25f, 0.0f, 0.5f, 1e-7f, 1e-7f, 1e-7f, 1e-7f};
  FloatWorld out(3, 1);
  // With no input world and no colour settings, the output is the image itself, un-premultiplied.
  // The last two arguments are the first row and the row after the last.
  compositeRenderFloat(image.data(), 3, 1, nullptr, &out.world, true, nullptr, 0, 1);
  EXPECT_EQ(out.at(0, 0)[1], 0.5f);
  EXPECT_EQ(out.at(0, 0)[3], 1.0f);
  EXPECT_EQ(out.at(1, 0)[0], 0.5f);
  EXPECT_EQ(out.at(1, 0)[1], 0.5f);  // un-premultiplied
  // The third pixel's alpha of 1e-7 is too small to divide by. All four channels become 0, where
  // dividing would have given a full-strength colour of 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.at(2, 0)[i], 0.0f);
}

TEST(CompositeFloat, HalfSizeImageIsSampledBilinearly) {
  const int32_t w = 960, h = 540;
  std::vector<float> image(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      float* p = &image[(size_t(y) * w + x) * 4];
      // Alpha is 1 so that un-premultiplying changes nothing. Red and green hold the pixel's own
      // coordinates, so each output value reads directly as the place it was sampled from.
      p[0] = 1.0f;
      p[1] = float(x);
      p[2] = float(y);
      p[3] = 0.0f;
    }
  FloatWorld out(1920, 1080);
  compositeRenderFloat(image.data(), w, h, nullptr, &out.world, true, nullptr, 0, 1080);
  // Output pixel x samples image u = (x + 0.5) / 2 - 0.5.
  EXPECT_FLOAT_EQ(out.at(101, 0)[1], 50.25f);
  EXPECT_FLOAT_EQ(out.at(100, 0)[1], 49.75f);
  EXPECT_FLOAT_EQ(out.at(0, 0)[1], 0.0f);  // clamped at the edge
  // The position works out at 959.25, beyond the last column, so the clamp gives the value of
  // column 959.
  EXPECT_FLOAT_EQ(out.at(1919, 1079)[1], 959.0f);
  EXPECT_FLOAT_EQ(out.at(7, 301)[2], 150.25f);
}

TEST(CompositeFloat, LargerImageIsBoxAveragedAndRowsAreBounded) {
  std::vector<float> image = {1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0};  // 2 x 2: red 0, 1 / 0, 1
  FloatWorld out(1, 1);
  compositeRenderFloat(image.data(), 2, 2, nullptr, &out.world, true, nullptr, 0, 1);
  // One output pixel covers all four image pixels, whose reds are 0, 1, 0 and 1.
  EXPECT_FLOAT_EQ(out.at(0, 0)[1], 0.5f);
  FloatWorld rows(2, 2);
  // The end row of 5 lies beyond the two rows there are. Writing has to stop at the world's
  // height.
  compositeRenderFloat(image.data(), 2, 2, nullptr, &rows.world, true, nullptr, 1, 5);
  EXPECT_EQ(rows.at(0, 0)[0], -9.0f);  // row 0 not in [1, 5)
  EXPECT_EQ(rows.at(1, 1)[1], 1.0f);
}

TEST(CompositeFloat, OverTheInputAndEncodedForTheWorkingSpace) {
  ColourSettings srgb;
  initColourSettings(srgb);
  // Both settings belong together here: on enables the conversion and transferMode picks the
  // curve.
  srgb.on = 1;
  srgb.transferMode = kTransferSrgb;
  // Working values 0.0031308 and -0.5 straight out (alpha 1).
  std::vector<float> image = {1.0f, 0.0031308f, -0.5f, 0.5f};
  FloatWorld out(1, 1);
  compositeRenderFloat(image.data(), 1, 1, nullptr, &out.world, true, &srgb, 0, 1);
  // This input sits where the sRGB curve passes from its straight part to its power part:
  // 0.0031308 x 12.92 = 0.04045.
  EXPECT_NEAR(out.at(0, 0)[1], 0.04045f, 1e-5f);
  // Negative values are encoded by their size and keep their sign, so -0.5 and 0.5 come out as
  // mirror images and -0.5 is not clipped to 0.
  EXPECT_FLOAT_EQ(out.at(0, 0)[2], -out.at(0, 0)[3]);

  // Half-transparent smoke over an opaque input of value 1.
  std::vector<float> smoke = {0.5f, 0.25f, 0.0f, 0.0f};
  FloatWorld input(1, 1, 1.0f);
  FloatWorld over(1, 1);
  compositeRenderFloat(smoke.data(), 1, 1, &input.world, &over.world, false, nullptr, 0, 1);
  // Half of the input shows through: alpha 0.5 + 0.5 x 1 = 1, red 0.25 + 0.5 = 0.75 and green 0 +
  // 0.5 = 0.5. The final alpha of 1 makes un-premultiplying a division by 1.
  EXPECT_FLOAT_EQ(over.at(0, 0)[0], 1.0f);
  EXPECT_FLOAT_EQ(over.at(0, 0)[1], 0.75f);
  EXPECT_FLOAT_EQ(over.at(0, 0)[2], 0.5f);
}

// An image smaller than the output on either axis is sampled bilinearly on
// both, at pixel centres with taps clamped to the image: every pixel and
// channel of an image that varies unevenly along x and y, against a plain
// bilinear reference, for an image narrower only, shorter only and smaller.
TEST(CompositeFloat, BilinearOnBothAxesWhenEitherIsSmaller) {
  const int32_t iw = 3, ih = 4;
  std::vector<float> image(size_t(iw) * ih * 4);
  // Alpha stays 1, so the colours are compared as sampled. The squared y makes the step between
  // rows uneven, so taking the wrong pair of rows gives a wrong result and not one that happens to
  // fit.
  auto value = [](int32_t x, int32_t y, int c) { return c == 0 ? 1.0f : float(c) + 10.0f * x + 3.0f * y * y; };
  for (int32_t y = 0; y < ih; ++y)
    for (int32_t x = 0; x < iw; ++x)
      for (int c = 0; c < 4; ++c) image[(size_t(y) * iw + x) * 4 + c] = value(x, y, c);
  auto reference = [&](float u, float v, int c) {
    // Floor is needed because u can be negative. For 6 output columns over 3, column 0 gives u =
    // -0.25, so x0 = -1 and tx = 0.75. Truncation would give x0 = 0 and a negative weight.
    const int32_t x0 = int32_t(std::floor(u)), y0 = int32_t(std::floor(v));
    const float tx = u - float(x0), ty = v - float(y0);
    // Clamping each tap, and not the position, repeats the edge pixel: at u = -0.25 both taps are
    // column 0.
    auto tap = [&](int32_t x, int32_t y) { return value(std::clamp(x, 0, iw - 1), std::clamp(y, 0, ih - 1), c); };
    return (1 - ty) * ((1 - tx) * tap(x0, y0) + tx * tap(x0 + 1, y0)) +
           ty * ((1 - tx) * tap(x0, y0 + 1) + tx * tap(x0 + 1, y0 + 1));
  };
  // In turn: narrower but taller than the output, wider but shorter, and smaller on both axes. For
  // 2 output columns over 3, u = 0.25 weighs columns 0 and 1 by 0.75 and 0.25, where a mean over
  // the covered 1.5 columns would weigh them 2/3 and 1/3.
  for (auto [ow, oh] : {std::pair{6, 2}, std::pair{2, 7}, std::pair{5, 7}}) {
    FloatWorld out(ow, oh);
    compositeRenderFloat(image.data(), iw, ih, nullptr, &out.world, true, nullptr, 0, oh);
    for (int32_t y = 0; y < oh; ++y)
      for (int32_t x = 0; x < ow; ++x) {
        const float u = (x + 0.5f) * iw / ow - 0.5f, v = (y + 0.5f) * ih / oh - 0.5f;
        for (int c = 0; c < 4; ++c)
          EXPECT_NEAR(out.at(x, y)[c], reference(u, v, c), 1e-4f)
              << ow << "x" << oh << " pixel " << x << "," << y << " channel " << c;
      }
  }
}

// Over a coloured, partly transparent input, linear, in sRGB and in an sRGB
// space with other primaries: the input counts by its own alpha, decoded and
// brought into render primaries; the composite un-premultiplied, then back
// into working primaries and encoded; every channel against the reference.
// With noComposite the input is left out even when there is one.
TEST(CompositeFloat, OverAPartlyTransparentColouredInput) {
  const std::vector<float> image = {0.3f, 0.12f, 0.05f, 0.2f};
  FloatWorld input(1, 1);
  // Alpha first, then a straight colour that is not multiplied by alpha. The image above, in
  // contrast, is premultiplied.
  const float in[4] = {0.6f, 0.7f, 0.4f, 0.2f};
  // Copies into the existing vector. Assigning a new one could move the storage and leave
  // world.data pointing at the old pixels.
  std::copy(in, in + 4, input.pixels.begin());
  for (const char* space : {"linear", "sRGB", "wide-gamut sRGB"}) {
    ColourSettings s;
    initColourSettings(s);
    const bool srgb = space[0] != 'l', wide = space[0] == 'w';
    if (wide) colour_ref::srgbWideGamut(s);
    if (srgb && !wide) {
      // Only plain sRGB is switched on here. The wide space is set up by srgbWideGamut.
      s.on = 1;
      s.transferMode = kTransferSrgb;
    }
    for (bool noComposite : {false, true}) {
      SCOPED_TRACE(std::string(space) + (noComposite ? ", no composite" : ", over the input"));
      FloatWorld out(1, 1);
      compositeRenderFloat(image.data(), 1, 1, &input.world, &out.world, noComposite, &s, 0, 1);
      float px[4] = {image[0], image[1], image[2], image[3]};
      if (!noComposite) {
        // The input's alpha is left out of the colour and handed to over separately, so it is
        // applied once.
        float bg[3] = {in[1], in[2], in[3]};
        if (srgb)
          for (float& v : bg) v = colour_ref::srgbDecode(v);
        // The order matters: a change of primaries is a matrix on linear values, so it comes after
        // decoding here and before encoding on the way back.
        if (wide) colour_ref::multiply(s.toRender, bg);
        colour_ref::over(px, in[0], bg);
      }
      // In the linear case over the input, alpha is 0.3 + 0.7 x 0.6 = 0.72 and red 0.12 + 0.7 x
      // 0.6 x 0.7 = 0.414, so the straight red is 0.575. The alpha is never 0 in this test, which
      // makes the division valid.
      float c[3] = {px[1] / px[0], px[2] / px[0], px[3] / px[0]};
      if (wide) colour_ref::multiply(s.toWorking, c);
      EXPECT_NEAR(out.at(0, 0)[0], px[0], 1e-6f);
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out.at(0, 0)[1 + i], srgb ? colour_ref::srgbEncode(c[i]) : c[i], 2e-5f) << "channel " << i + 1;
    }
  }
}

// The region is the output reduced to a smaller input; calls that cannot
// produce a pixel (no image, an empty one, no output memory) write nothing;
// an alpha of 1e-6 or less writes four zeros.
TEST(CompositeFloat, RegionEmptyCallsAndTheAlphaFloor) {
  const std::vector<float> image(3 * 2 * 4, 0.5f);
  // The input is transparent black and covers only 2 x 1 of the 3 x 2 output, so inside it the
  // image's alpha of 0.5 comes through unchanged.
  FloatWorld input(2, 1, 0.0f), out(3, 2);
  compositeRenderFloat(image.data(), 3, 2, &input.world, &out.world, false, nullptr, 0, 2);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x)
      EXPECT_EQ(out.at(x, y)[0], x < 2 && y < 1 ? 0.5f : -9.0f) << x << "," << y;

  const struct {
    const char* what;
    bool image;
    int32_t w, h;
  } empty[] = {{"no image", false, 3, 2}, {"no columns", true, 0, 2}, {"no rows", true, 3, 0}};
  for (const auto& e : empty) {
    FloatWorld untouched(3, 2);
    compositeRenderFloat(e.image ? image.data() : nullptr, e.w, e.h, nullptr, &untouched.world, true, nullptr, 0, 2);
    // ASSERT and not EXPECT, so a failing case stops at its first pixel value and does not report
    // all 24.
    for (float v : untouched.pixels) ASSERT_EQ(v, -9.0f) << e.what;
  }
  FloatWorld noMemory(3, 2);
  // Neither this call nor the one with a null world has anything to compare afterwards. The check
  // is that both return without touching memory.
  noMemory.world.data = nullptr;
  compositeRenderFloat(image.data(), 3, 2, nullptr, &noMemory.world, true, nullptr, 0, 2);
  compositeRenderFloat(image.data(), 3, 2, nullptr, nullptr, true, nullptr, 0, 2);

  // The first pixel's alpha lies exactly on the floor, which counts as empty even though its
  // colours are 0.5. The second is just above it, and 1e-6 / 2e-6 = 0.5.
  const std::vector<float> faint = {1e-6f, 0.5f, 0.5f, 0.5f, 2e-6f, 1e-6f, 1e-6f, 1e-6f};
  FloatWorld edge(2, 1);
  compositeRenderFloat(faint.data(), 2, 1, nullptr, &edge.world, true, nullptr, 0, 1);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(edge.at(0, 0)[c], 0.0f) << "alpha at the floor, channel " << c;
  EXPECT_FLOAT_EQ(edge.at(1, 0)[1], 0.5f) << "alpha above the floor un-premultiplies";
}

// An image at least as large as the output on both axes: each output pixel
// is the mean of the image pixels it covers, with unequal scales on x and y;
// rows past the row limit are left alone.
TEST(CompositeFloat, BoxMeanWithUnequalScalesAndTheRowLimit) {
  const int32_t iw = 6, ih = 9, ow = 3, oh = 3;  // 2 image columns and 3 image rows per output pixel
  std::vector<float> image(size_t(iw) * ih * 4);
  // The squared y separates a mean from a single sample: rows 0 to 2 average (0 + 1 + 4) / 3 =
  // 1.67, while the middle row alone gives 1.
  auto value = [](int32_t x, int32_t y, int c) { return c == 0 ? 1.0f : float(c) + 10.0f * x + float(y * y); };
  for (int32_t y = 0; y < ih; ++y)
    for (int32_t x = 0; x < iw; ++x)
      for (int c = 0; c < 4; ++c) image[(size_t(y) * iw + x) * 4 + c] = value(x, y, c);
  FloatWorld out(ow, oh);
  // Ends at row 2 of 3, so the last row of the output must keep its fill.
  compositeRenderFloat(image.data(), iw, ih, nullptr, &out.world, true, nullptr, 0, 2);
  for (int32_t y = 0; y < oh; ++y)
    for (int32_t x = 0; x < ow; ++x)
      for (int c = 0; c < 4; ++c) {
        float mean = 0.0f;
        for (int32_t v = 3 * y; v < 3 * y + 3; ++v)
          for (int32_t u = 2 * x; u < 2 * x + 2; ++u) mean += value(u, v, c) / 6.0f;
        EXPECT_NEAR(out.at(x, y)[c], y < 2 ? mean : -9.0f, 1e-4f) << "pixel " << x << "," << y << " channel " << c;
      }
}

// A host's abort callback answers with an error code, where anything but 0 asks the render to
// stop.
PF_Err abortYes(PF_ProgPtr) { return 1; }
PF_Err abortNo(PF_ProgPtr) { return 0; }

TEST(HostAbort, AnswersTheCallback) {
  // Without host data, or with a zeroed callback as in the next check, there is nobody to ask, and
  // the render must go on.
  EXPECT_FALSE(hostAbortRequested(nullptr));
  PF_InData in{};
  EXPECT_FALSE(hostAbortRequested(&in));
  in.inter.abort = abortNo;
  EXPECT_FALSE(hostAbortRequested(&in));
  in.inter.abort = abortYes;
  EXPECT_TRUE(hostAbortRequested(&in));
  // The poll gives the same answer as an integer, 1 for stop, from the same host data.
  EXPECT_EQ(hostAbortPoll(&in), 1);
}

}  // namespace
