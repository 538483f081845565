// Stream times in the host: a value read takes its time in the mode it is
// given (comp time as it is, layer time from the start of the stream's
// layer), for effect controls, layer streams and key times alike, on a layer
// that starts at 2 s.
#include "host_fixture.h"

namespace vhost {
namespace {

using nlohmann::json;

constexpr int kGainControl = 2;

TEST_F(HostFixture, StreamReadsHonourTheTimeModeOnALayerThatStartsLate) {
  json s = baseScene();
  s["layers"][1]["start"] = 2.0;
  s["comp"]["duration"] = 8;
  // Keyed in comp time: Gain 0 at 0 s, 1.2 at 6 s (inside its range 0..2; a
  // fiftieth of the position's 10 a second).
  controls(s)["Gain"] = {{"keys", {{{"time", 0.0}, {"value", 0.0}}, {{"time", 6.0}, {"value", 1.2}}}}};
  s["layers"][1]["transform"] = {{"position", {{"keys", {{0.0, {0, 0}}, {6.0, {60, 0}}}}}}};
  startWith(s);
  const auto* pf = suite<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  const auto* ss = suite<AEGP_StreamSuite11>(kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  const auto* ks = suite<AEGP_KeyframeSuite5>(kAEGPKeyframeSuite, kAEGPKeyframeSuiteVersion5);
  const auto* es = suite<AEGP_EffectSuite4>(kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  PF_ProgPtr ref = reinterpret_cast<PF_ProgPtr>(host->instances()[0].get());
  AEGP_EffectRefH self = nullptr;
  ASSERT_EQ(pf->AEGP_GetNewEffectForEffect(7, ref, &self), 0);
  AEGP_LayerH layer = nullptr;
  ASSERT_EQ(pf->AEGP_GetEffectLayer(ref, &layer), 0);
  AEGP_StreamRefH gain = nullptr, position = nullptr;
  ASSERT_EQ(ss->AEGP_GetNewEffectStreamByIndex(7, self, kGainControl, &gain), 0);
  ASSERT_EQ(ss->AEGP_GetNewLayerStream(7, layer, AEGP_LayerStream_POSITION, &position), 0);

  const A_u_long scale = host->timeScale();
  auto at = [&](double seconds) { return A_Time{A_long(std::lround(seconds * scale)), scale}; };
  struct Case { AEGP_LTimeMode mode; double seconds; double due; };
  const Case cases[] = {
      {AEGP_LTimeMode_CompTime, 0.0, 0.0},  {AEGP_LTimeMode_CompTime, 3.0, 30.0},
      {AEGP_LTimeMode_LayerTime, 0.0, 20.0}, {AEGP_LTimeMode_LayerTime, 1.0, 30.0},
      {AEGP_LTimeMode_LayerTime, -2.0, 0.0}};
  for (const Case& c : cases) {
    const A_Time t = at(c.seconds);
    const char* mode = c.mode == AEGP_LTimeMode_CompTime ? "comp" : "layer";
    AEGP_StreamValue2 v{};
    ASSERT_EQ(ss->AEGP_GetNewStreamValue(7, gain, c.mode, &t, 0, &v), 0);
    EXPECT_NEAR(v.val.one_d, c.due / 50.0, 1e-6) << "effect control, " << mode << " time " << c.seconds;
    ss->AEGP_DisposeStreamValue(&v);
    ASSERT_EQ(ss->AEGP_GetNewStreamValue(7, position, c.mode, &t, 0, &v), 0);
    EXPECT_NEAR(v.val.three_d.x, c.due, 1e-6) << "layer stream, " << mode << " time " << c.seconds;
    ss->AEGP_DisposeStreamValue(&v);
  }
  // The second key sits at comp 6 s, layer 4 s.
  A_Time key{};
  ASSERT_EQ(ks->AEGP_GetKeyframeTime(gain, 1, AEGP_LTimeMode_CompTime, &key), 0);
  EXPECT_EQ(key.value, at(6.0).value);
  ASSERT_EQ(ks->AEGP_GetKeyframeTime(gain, 1, AEGP_LTimeMode_LayerTime, &key), 0);
  EXPECT_EQ(key.value, at(4.0).value);

  for (AEGP_StreamRefH r : {gain, position}) ss->AEGP_DisposeStream(r);
  es->AEGP_DisposeEffect(self);
  EXPECT_TRUE(host->outstandingReferences().empty());
}

}  // namespace
}  // namespace vhost
