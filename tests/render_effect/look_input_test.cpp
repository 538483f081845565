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
std::map<int32_t, PF_Handle> g_ramps;

PF_Err checkout(PF_ProgPtr, PF_ParamIndex index, A_long, A_long, A_u_long, PF_ParamDef* p) {
  std::memset(p, 0, sizeof *p);
  if (auto r = g_ramps.find(index); r != g_ramps.end()) {
    p->param_type = PF_Param_ARBITRARY_DATA;
    p->u.arb_d.value = r->second;
    return PF_Err_NONE;
  }
  auto v = g_values.find(index);
  if (v == g_values.end()) return PF_Err_BAD_CALLBACK_PARAM;
  const ControlRow* row = renderControlRow(index);
  if (row->kind == ControlKind::Popup) p->u.pd.value = A_long(v->second);
  else if (row->kind == ControlKind::Checkbox) p->u.bd.value = A_long(v->second);
  else p->u.fs_d.value = v->second;
  return PF_Err_NONE;
}

class LookReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    state() = State{};
    g_values.clear();
    g_ramps.clear();
    in = inData(0);
    in.inter.checkout_param = checkout;
    in.inter.checkin_param = checkin;
    initColourSettings(cs);
    cs.on = 0;
  }
  void TearDown() override {
    for (auto& [i, h] : g_ramps) disposeHandle(h);
    g_ramps.clear();
  }
  PF_Handle rampHandle(int32_t stops) {
    Ramp r{};
    r.count = stops;
    for (int32_t i = 0; i < std::min(stops, kRampMaxStops); ++i)
      r.stops[i] = {float(i) / 31.0f, 0.5f, 0.25f, 1.0f, 0};
    return handleWith(&r, sizeof r);
  }
  PF_InData in;
  ColourSettings cs;
};

TEST_F(LookReaders, EveryControlRefusedGivesTheDefaults) {
  SourceLook l;
  std::memset(&l, 0x7F, sizeof l);
  fillSourceLook(&in, cs, l, 50);
  EXPECT_EQ(l.smokeDensity, 1.0f);
  EXPECT_EQ(l.opacityRange[0], 0.0f);
  EXPECT_EQ(l.opacityRange[1], 100.0f);
  EXPECT_EQ(l.referenceDensityMax, 0.0f);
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
  g_ramps[kColourRamp] = rampHandle(1);
  g_ramps[kDensityRamp] = rampHandle(40);
  SourceLook l;
  fillSourceLook(&in, cs, l, 10);
  EXPECT_FLOAT_EQ(l.tintWithSmoke, 0.4f);
  EXPECT_EQ(l.scatterSource, 2);
  EXPECT_EQ(l.controlField, 0);
  EXPECT_EQ(l.fireSource, 1);
  EXPECT_EQ(l.fireMaskField, 2);
  EXPECT_EQ(l.scatterMaskField, 1);
  EXPECT_EQ(l.smokeColourSource, 4);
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
  EXPECT_EQ(request->referenceRanges[0], 3.0f);
  EXPECT_EQ(request->referenceRanges[3], 7.0f);
  SourceLook back;
  lookOfRequest(*request, back);
  EXPECT_EQ(std::memcmp(&back, &l, sizeof l), 0);
}

// Another instance's controls through a fake stream suite: doubles by index,
// colours and arbitrary data; every stream and value is disposed of.
std::map<int32_t, double> g_streamValues;
std::map<int32_t, PF_Handle> g_streamArb;
int g_openStreams = 0, g_openValues = 0;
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
A_Time g_lastReadTime{};
A_Err effectToComp(PF_ProgPtr, A_long t, A_u_long scale, A_Time* comp) {
  *comp = {t + kLayerStart, scale};
  return 0;
}
A_Err streamValue(AEGP_PluginID, AEGP_StreamRefH stream, AEGP_LTimeMode mode, const A_Time* t, A_Boolean pre,
                  AEGP_StreamValue2* value) {
  EXPECT_EQ(mode, AEGP_LTimeMode_CompTime);
  g_lastReadTime = *t;
  EXPECT_FALSE(pre);
  const int32_t index = int32_t(reinterpret_cast<intptr_t>(stream) - 1);
  if (index == rc::kSmokeColour) value->val.color = {1.0, 0.25, 0.5, 0.75};
  else if (g_streamArb.count(index)) value->val.arbH = g_streamArb[index];
  else value->val.one_d = g_streamValues[index];
  ++g_openValues;
  return 0;
}
A_Err disposeValue(AEGP_StreamValue2*) {
  --g_openValues;
  return 0;
}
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
    acquireSuite(name, version, &base);
    pfi = *static_cast<const AEGP_PFInterfaceSuite1*>(base);
    pfi.AEGP_ConvertEffectToCompTime = effectToComp;
    *suite = &pfi;
    return kSPNoError;
  }
  return acquireSuite(name, version, suite);
}

TEST_F(LookReaders, StackedInstanceThroughItsStreams) {
  using namespace rc;
  SPBasicSuite basic{acquireWithStreams, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  in.pica_basicP = &basic;
  auto effect = reinterpret_cast<AEGP_EffectRefH>(0x51);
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
  EXPECT_EQ(l.smokeDensity, 1.0f);
  EXPECT_EQ(l.scatterSource, 1);
  EXPECT_EQ(l.smokeColour[1], 1.0f);

  g_aegpPluginId = 42;
  in.current_time = 48;
  readStackedSourceLook(&in, effect, cs, l, 0);
  EXPECT_EQ(g_lastReadTime.value, 48 + kLayerStart) << "read at the comp time of the current time";
  EXPECT_EQ(l.smokeDensity, 3.5f);
  EXPECT_EQ(l.scatterSource, 2);  // (int)(2.6 + 0.5) - 1
  EXPECT_EQ(l.renderSmoke, 1);    // 0.2 != 0
  EXPECT_EQ(l.renderFire, 0);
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
  EXPECT_EQ(g_openStreams, 0);
  EXPECT_EQ(g_openValues, 0);
  // A range from 0 is not taken either.
  const float kelvinFromZero[2] = {0.0f, 2800.0f};
  disposeHandle(g_streamArb[kScatterKelvinRange]);
  g_streamArb[kScatterKelvinRange] = handleWith(kelvinFromZero, sizeof kelvinFromZero);
  readStackedSourceLook(&in, effect, cs, l, 0);
  EXPECT_EQ(l.scatterKelvin[0], 1600.0f);
  EXPECT_EQ(l.scatterKelvin[1], 3300.0f);
  g_aegpPluginId = 0;
  for (auto& [i, h] : g_streamArb) disposeHandle(h);
  g_streamArb.clear();
}

// ---------------------------------------------------------------- renderer input

FieldRanges ranges(float dMin, float dMax, float tMin, float tMax, float fMin, float fMax) {
  return {dMax, dMin, tMax, tMin, (tMax - tMin) / 100.0f, fMax, fMin, (fMax - fMin) / 100.0f};
}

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

TEST(LookInput, TheNumbers) {
  const FieldRanges r = ranges(0.0f, 2.0f, 10.0f, 110.0f, 0.0f, 4.0f);
  SourceLook l = defaultLook();
  RenderFrameInput in{};
  fillSourceFrameInput(l, r, 0.5f, nullptr, in);
  EXPECT_FLOAT_EQ(in.smokeDensity, 0.8f);
  EXPECT_FLOAT_EQ(in.fireIntensity, 0.24f);
  EXPECT_FLOAT_EQ(in.scatterScale, 0.5f);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMin, 0.0f);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMax, 2.0f);
  EXPECT_FLOAT_EQ(in.flameRangeMin, 0.6f);
  EXPECT_FLOAT_EQ(in.fireRangeMin, 25.0f);
  EXPECT_FLOAT_EQ(in.fireRangeMax, 110.0f);
  EXPECT_FLOAT_EQ(in.breakupScale, 8.0f);

  l.opacityRange[0] = 50.0f;
  l.opacityRange[1] = 400.0f;
  fillSourceFrameInput(l, r, 1.0f, nullptr, in);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMin, 1.0f);
  EXPECT_FLOAT_EQ(in.smokeValues.opacityMax, 8.0f);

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
  EXPECT_FLOAT_EQ(in.scatterMask.centre, 0.5f);
  EXPECT_FLOAT_EQ(in.densityControl.valueScale, 0.5f);  // field 0: density max 2

  l.useFiresRange = 1;
  fillSourceFrameInput(l, r, 1.0f, nullptr, in);
  EXPECT_EQ(in.scatterSourceMin, -1.0f);
  EXPECT_EQ(in.scatterSourceMax, -1.0f);
}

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
  EXPECT_FLOAT_EQ(in.scatterSourceMax, 200.0f);

  NvdbState withFlame;
  withFlame.hasFlame = true;
  uint16_t fake[4] = {};
  withFlame.flame.data = fake;
  withFlame.flame.borrowed = true;
  withFlame.flame.count = 4;
  fillSourceFrameInput(l, r, 1.0f, &withFlame, in);
  EXPECT_EQ(in.flame, fake);
  EXPECT_EQ(in.hasFlame, 1);
  EXPECT_FLOAT_EQ(in.scatterSourceMax, 4.0f);
  l.scatterSource = 1;  // temperature, whatever the flame
  fillSourceFrameInput(l, r, 1.0f, &withFlame, in);
  EXPECT_FLOAT_EQ(in.scatterSourceMax, 200.0f);
  withFlame.flame = DeviceArray{};
}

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
  auto a = std::make_unique<RenderFrameInput>();
  auto b = std::make_unique<RenderFrameInput>();
  fillSourceFrameInput(l, r, 0.75f, nullptr, *a);
  fillRenderFrameInput(*request, r, 0.75f, nullptr, *b);
  EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0);
  EXPECT_EQ(a->densityRampOn, 1);
  EXPECT_EQ(a->densityRamp.red[1], 0.7f);
  EXPECT_EQ(a->breakupPattern, 3);
}

// ---------------------------------------------------------------- float output

struct FloatWorld {
  std::vector<float> pixels;
  PF_EffectWorld world{};
  FloatWorld(int32_t w, int32_t h, float fill = -9.0f) : pixels(size_t(w) * h * 4, fill) {
    world.width = w;
    world.height = h;
    world.rowbytes = w * 16;
    world.data = pixels.data();
  }
  const float* at(int32_t x, int32_t y) const { return &pixels[(size_t(y) * world.width + x) * 4]; }
};

TEST(CompositeFloat, SameSizeCopiesAndTinyAlphaIsZero) {
  std::vector<float> image = {1.0f, 0.5f, 0.25f, 1.0f, 0.5f, 0.25f, 0.0f, 0.5f, 1e-7f, 1e-7f, 1e-7f, 1e-7f};
  FloatWorld out(3, 1);
  compositeRenderFloat(image.data(), 3, 1, nullptr, &out.world, true, nullptr, 0, 1);
  EXPECT_EQ(out.at(0, 0)[1], 0.5f);
  EXPECT_EQ(out.at(0, 0)[3], 1.0f);
  EXPECT_EQ(out.at(1, 0)[0], 0.5f);
  EXPECT_EQ(out.at(1, 0)[1], 0.5f);  // un-premultiplied
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.at(2, 0)[i], 0.0f);
}

TEST(CompositeFloat, HalfSizeImageIsSampledBilinearly) {
  const int32_t w = 960, h = 540;
  std::vector<float> image(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      float* p = &image[(size_t(y) * w + x) * 4];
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
  EXPECT_FLOAT_EQ(out.at(1919, 1079)[1], 959.0f);
  EXPECT_FLOAT_EQ(out.at(7, 301)[2], 150.25f);
}

TEST(CompositeFloat, LargerImageIsBoxAveragedAndRowsAreBounded) {
  std::vector<float> image = {1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0};  // 2 x 2: red 0, 1 / 0, 1
  FloatWorld out(1, 1);
  compositeRenderFloat(image.data(), 2, 2, nullptr, &out.world, true, nullptr, 0, 1);
  EXPECT_FLOAT_EQ(out.at(0, 0)[1], 0.5f);
  FloatWorld rows(2, 2);
  compositeRenderFloat(image.data(), 2, 2, nullptr, &rows.world, true, nullptr, 1, 5);
  EXPECT_EQ(rows.at(0, 0)[0], -9.0f);  // row 0 not in [1, 5)
  EXPECT_EQ(rows.at(1, 1)[1], 1.0f);
}

TEST(CompositeFloat, OverTheInputAndEncodedForTheWorkingSpace) {
  ColourSettings srgb;
  initColourSettings(srgb);
  srgb.on = 1;
  srgb.transferMode = kTransferSrgb;
  // Working values 0.0031308 and -0.5 straight out (alpha 1).
  std::vector<float> image = {1.0f, 0.0031308f, -0.5f, 0.5f};
  FloatWorld out(1, 1);
  compositeRenderFloat(image.data(), 1, 1, nullptr, &out.world, true, &srgb, 0, 1);
  EXPECT_NEAR(out.at(0, 0)[1], 0.04045f, 1e-5f);
  EXPECT_FLOAT_EQ(out.at(0, 0)[2], -out.at(0, 0)[3]);

  // Half-transparent smoke over an opaque input of value 1.
  std::vector<float> smoke = {0.5f, 0.25f, 0.0f, 0.0f};
  FloatWorld input(1, 1, 1.0f);
  FloatWorld over(1, 1);
  compositeRenderFloat(smoke.data(), 1, 1, &input.world, &over.world, false, nullptr, 0, 1);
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
  auto value = [](int32_t x, int32_t y, int c) { return c == 0 ? 1.0f : float(c) + 10.0f * x + 3.0f * y * y; };
  for (int32_t y = 0; y < ih; ++y)
    for (int32_t x = 0; x < iw; ++x)
      for (int c = 0; c < 4; ++c) image[(size_t(y) * iw + x) * 4 + c] = value(x, y, c);
  auto reference = [&](float u, float v, int c) {
    const int32_t x0 = int32_t(std::floor(u)), y0 = int32_t(std::floor(v));
    const float tx = u - float(x0), ty = v - float(y0);
    auto tap = [&](int32_t x, int32_t y) { return value(std::clamp(x, 0, iw - 1), std::clamp(y, 0, ih - 1), c); };
    return (1 - ty) * ((1 - tx) * tap(x0, y0) + tx * tap(x0 + 1, y0)) +
           ty * ((1 - tx) * tap(x0, y0 + 1) + tx * tap(x0 + 1, y0 + 1));
  };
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
  const float in[4] = {0.6f, 0.7f, 0.4f, 0.2f};
  std::copy(in, in + 4, input.pixels.begin());
  for (const char* space : {"linear", "sRGB", "wide-gamut sRGB"}) {
    ColourSettings s;
    initColourSettings(s);
    const bool srgb = space[0] != 'l', wide = space[0] == 'w';
    if (wide) colour_ref::srgbWideGamut(s);
    if (srgb && !wide) {
      s.on = 1;
      s.transferMode = kTransferSrgb;
    }
    for (bool noComposite : {false, true}) {
      SCOPED_TRACE(std::string(space) + (noComposite ? ", no composite" : ", over the input"));
      FloatWorld out(1, 1);
      compositeRenderFloat(image.data(), 1, 1, &input.world, &out.world, noComposite, &s, 0, 1);
      float px[4] = {image[0], image[1], image[2], image[3]};
      if (!noComposite) {
        float bg[3] = {in[1], in[2], in[3]};
        if (srgb)
          for (float& v : bg) v = colour_ref::srgbDecode(v);
        if (wide) colour_ref::multiply(s.toRender, bg);
        colour_ref::over(px, in[0], bg);
      }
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
    for (float v : untouched.pixels) ASSERT_EQ(v, -9.0f) << e.what;
  }
  FloatWorld noMemory(3, 2);
  noMemory.world.data = nullptr;
  compositeRenderFloat(image.data(), 3, 2, nullptr, &noMemory.world, true, nullptr, 0, 2);
  compositeRenderFloat(image.data(), 3, 2, nullptr, nullptr, true, nullptr, 0, 2);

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
  auto value = [](int32_t x, int32_t y, int c) { return c == 0 ? 1.0f : float(c) + 10.0f * x + float(y * y); };
  for (int32_t y = 0; y < ih; ++y)
    for (int32_t x = 0; x < iw; ++x)
      for (int c = 0; c < 4; ++c) image[(size_t(y) * iw + x) * 4 + c] = value(x, y, c);
  FloatWorld out(ow, oh);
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

PF_Err abortYes(PF_ProgPtr) { return 1; }
PF_Err abortNo(PF_ProgPtr) { return 0; }

TEST(HostAbort, AnswersTheCallback) {
  EXPECT_FALSE(hostAbortRequested(nullptr));
  PF_InData in{};
  EXPECT_FALSE(hostAbortRequested(&in));
  in.inter.abort = abortNo;
  EXPECT_FALSE(hostAbortRequested(&in));
  in.inter.abort = abortYes;
  EXPECT_TRUE(hostAbortRequested(&in));
  EXPECT_EQ(hostAbortPoll(&in), 1);
}

}  // namespace
