// The host driving the test plug-in as a real host would: the comp's time
// base, abort and progress, pre-render data, the smart commands, arbitrary
// values through the plug-in's callbacks, handles, streams and layers,
// events, scripts, cameras, GPUs and colour settings, and two plug-ins in
// one process.
#include "host_fixture.h"
#include "host_internal.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/module.h>
#include <nmb_os/pump.h>

#include <cmath>
#include <cstring>

using namespace vhost;
using nlohmann::json;

namespace {

// Parameter indices of the test plug-in's controls, used both for the host's params array and for
// stream and event calls. Two more controls are reached by plain numbers below: 3 is "Angle" and
// 12 is the arbitrary control without a default. A change in the plug-in's parameter order shifts
// them too.
enum { kGain = 2, kMode = 7, kSource = 8, kBlob = 9, kButton = 10 };

// Reads a counter through an export of the already loaded plug-in module, so the number comes from
// the plug-in's own side rather than from the host's bookkeeping. It gives -1 when the export
// isn't found. The count runs on, so callers compare it with an earlier reading instead of
// expecting a fixed number.
int pluginPreRenderFrees() {
  using F = int (*)();
  auto f = reinterpret_cast<F>(nmbos::getProcAddress(nmbos::getModuleHandle("host_test_plugin"), "HostTestPlugin_PreRenderFrees"));
  return f ? f() : -1;
}

// ------------------------------------------------------------ time
TEST_F(HostFixture, TheCompsTimeBaseReachesThePlugin) {
  json s = baseScene();
  // 30000 units a second at 1001 units a frame gives 29.97 frames in the one second of comp, and
  // the unfinished thirtieth frame isn't counted.
  s["comp"] = {{"width", 16}, {"height", 8}, {"time_scale", 30000}, {"frame_duration", 1001}, {"duration", 1}};
  s["layers"][1]["start"] = 0.5;  // the effect layer starts half a second into the comp
  // The second key lies beyond the comp's last frame on purpose or not, it still shapes the ramp:
  // the value at any earlier frame is interpolated towards it.
  controls(s)["Gain"] = {{"keys", {{{"frame", 0}, {"value", 0.0}}, {{"frame", 30}, {"value", 1.0}}}}};
  startWith(s);
  EXPECT_EQ(host->scene().frameCount(), 29);  // 29.97 frames a second, one second
  EffectInstance& inst = *host->instances()[0];
  // Comp frame 20 is layer time 20 x 1001 - 15000.
  const A_long t = host->layerTimeOfFrame(inst, 20);
  EXPECT_EQ(t, 20 * 1001 - 15000);
  // The in data is built for one instance at one layer time. Here t is 20020 - 15000 = 5020 units,
  // and the conversion below must add the 15000 of the layer's start again.
  PF_InData in = host->makeInData(inst, t);
  EXPECT_EQ(in.time_scale, 30000u);
  EXPECT_EQ(in.time_step, 1001);
  // The effect's time converts back to comp time with the layer's start.
  const auto* pf = suite<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  A_Time comp{};
  ASSERT_EQ(pf->AEGP_ConvertEffectToCompTime(in.effect_ref, t, in.time_scale, &comp), 0);
  EXPECT_EQ(comp.value, 20 * 1001);
  // Keys are comp times: frame 15 of 30 is halfway.
  ImageRGBA img;
  // This would fail if keys were read in layer time: comp frame 15 is 15015 units, only 15 units
  // into the layer, and the gain would be about 0.0005. The tolerance of 0.6 / 255 is just over
  // half an 8-bit step, which covers the rounding of 0.5.
  ASSERT_EQ(host->renderFrame(15, img).err, PF_Err_NONE);
  EXPECT_NEAR(px(img, 0, 0)[0], 0.5f, 0.6f / 255);
}

TEST_F(HostFixture, StillAndDownsampledRenders) {
  // Options are set on the fixture before startWith. Once a session runs, the tests change them
  // through host->options() instead.
  options.still = true;
  options.downsampleX = 2;
  options.downsampleY = 4;
  json s = baseScene();
  controls(s)["Mode"] = "Layer";
  controls(s)["Source"] = "Red";
  startWith(s);
  PF_InData in = host->makeInData(*host->instances()[0], 0);
  // A still has no frame step, so the plug-in must cope with a time_step of zero, for instance
  // before dividing by it.
  EXPECT_EQ(in.time_step, 0);
  EXPECT_EQ(in.downsample_x.den, 2u);
  EXPECT_EQ(in.downsample_y.den, 4u);
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
  // The 16 x 8 comp is divided per axis: 16 / 2 = 8 wide and 8 / 4 = 2 high. Different factors for
  // x and y catch a mix-up of the two.
  EXPECT_EQ(img.width, 8);
  EXPECT_EQ(img.height, 2);
  // The 4 x 2 red source comes at 2 x 1.
  EXPECT_EQ(px(img, 1, 0)[0], 1.0f);
  // The two transparent pixels lie one past the reduced source's right edge and one past its
  // bottom edge, so a source left at full size would show up here.
  EXPECT_EQ(px(img, 2, 0)[3], 0.0f);
  EXPECT_EQ(px(img, 0, 1)[3], 0.0f);
}

// ------------------------------------------------------------ abort and progress
TEST_F(HostFixture, AbortFiresAtTheNthPollAndProgressIsRecorded) {
  // One row gives the poll at which the host aborts (0 for no abort), the error the render must
  // end with, and the number of progress calls recorded by then.
  struct Case { int abortAt; PF_Err err; size_t calls; };
  // The rows pin both ends of the count. The aborting call is itself recorded, so abort at 4
  // leaves four calls. Abort at 10 still cancels on the last call, while 11 is past the ten calls
  // made and the render finishes.
  for (const Case c : {Case{0, PF_Err_NONE, 10}, Case{1, PF_Interrupt_CANCEL, 1}, Case{4, PF_Interrupt_CANCEL, 4},
                       Case{10, PF_Interrupt_CANCEL, 10}, Case{11, PF_Err_NONE, 10}}) {
    options.abortAtPoll = c.abortAt;
    json s = baseScene();
    controls(s)["Mode"] = "Progress";
    startWith(s);
    ImageRGBA img;
    EXPECT_EQ(host->renderFrame(0, img).err, c.err) << "abort at " << c.abortAt;
    ASSERT_EQ(host->progressCalls.size(), c.calls) << "abort at " << c.abortAt;
    // The plug-in reports (1, 10), (2, 10) and so on. A cancelled render must hold exactly the
    // first part of that series, without gaps or repeats.
    for (size_t i = 0; i < c.calls; ++i) EXPECT_EQ(host->progressCalls[i], std::make_pair(A_long(i + 1), A_long(10)));
  }
}

// ------------------------------------------------------------ pre-render
TEST_F(HostFixture, PreRenderCheckoutsAreKeptAndADroppedFrameFreesItsData) {
  json s = baseScene();
  controls(s)["Mode"] = "Layer";
  controls(s)["Source"] = "Red";
  startWith(s);
  // Taken after the start and before the first pre-render, so that the differences below count
  // this test's frames alone.
  const int freesBefore = pluginPreRenderFrees();
  ASSERT_EQ(host->preRenderFrame(2).err, PF_Err_NONE);
  const auto& co = host->preRenderCheckouts();
  // Choosing a source layer makes the plug-in check out two layers in pre-render: index 0, its own
  // input, and the layer picked in the Source control. The order is the order of the calls.
  ASSERT_EQ(co.size(), 2u);
  EXPECT_EQ(co[0].index, 0);
  EXPECT_EQ(co[1].index, kSource);
  // The checkout time is that of frame 2 in a comp of 24 frames a second, about 0.0833 seconds.
  EXPECT_NEAR(co[1].seconds, 2.0 / 24.0, 1e-9);
  // The host drops the frame: the plug-in's delete callback frees its data.
  host->dropPrepared();
  EXPECT_EQ(pluginPreRenderFrees(), freesBefore + 1);
  ImageRGBA img;
  EXPECT_NE(host->renderPrepared(img).err, PF_Err_NONE) << "nothing is prepared after a drop";
  // Pre-render then render: the render sees the pre-render data, which is freed after.
  ASSERT_EQ(host->preRenderFrame(3).err, PF_Err_NONE);
  ASSERT_EQ(host->renderPrepared(img).err, PF_Err_NONE);
  // Two frees in total: one from the dropped frame and one from the frame rendered just now. A
  // count of 3 would mean that data was freed twice, a count of 1 that the render kept it.
  EXPECT_EQ(pluginPreRenderFrees(), freesBefore + 2);
  EXPECT_EQ(px(img, 0, 0)[0], 1.0f);
}

TEST_F(HostFixture, ACacheHitSkipsTheRender) {
  options.renderCache = true;
  startWith(baseScene());
  ImageRGBA a, b;
  ASSERT_EQ(host->renderFrame(0, a).err, PF_Err_NONE);
  ASSERT_EQ(host->renderFrame(0, b).err, PF_Err_NONE);
  ASSERT_EQ(host->renderFrame(1, b).err, PF_Err_NONE);
  // Frame 0 misses, frame 0 again hits and frame 1 misses. That makes one hit and two smart
  // renders, but three pre-renders, since pre-render has to run before the host can know the key.
  EXPECT_EQ(host->cacheHits, 1);
  int renders = 0;
  // The comparison binds before the addition, so each recorded command adds 1 if it is a smart
  // render and 0 otherwise.
  for (const auto& o : host->outcomes) renders += o.cmd == PF_Cmd_SMART_RENDER;
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(host->preRenderDeletes, 3) << "a cache hit still frees its pre-render data";
  // A control change makes the frame render again even when the plug-in
  // mixes nothing of it into the key.
  ASSERT_EQ(host->changeControl("Gain", "0.5").err, PF_Err_NONE);
  ASSERT_EQ(host->renderFrame(0, b).err, PF_Err_NONE);
  // The hit count stands still, which shows that the frame cached before the change wasn't handed
  // out again.
  EXPECT_EQ(host->cacheHits, 1);
}

// ------------------------------------------------------------ smart commands and out data
TEST_F(HostFixture, OutputStartsWithGarbageAndOutFlagsArePerCommand) {
  json s = baseScene();
  controls(s)["Mode"] = "Half";
  startWith(s);
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE) << "smart render got no parameter array";
  // Counts pixels in the lower four rows whose red differs from the written pixel at (0, 0) or
  // whose alpha isn't 1.
  int unwritten = 0;
  for (int y = 4; y < 8; ++y)
    for (int x = 0; x < 16; ++x) unwritten += px(img, x, y)[0] != px(img, 0, 0)[0] || px(img, x, y)[3] != 1.0f;
  // The region has 4 x 16 = 64 pixels. More than half must look wrong rather than all of them,
  // because a garbage pixel may match by chance.
  EXPECT_GT(unwritten, 32) << "the half the plug-in did not write must not look written";
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  // A copy, not a reference: the control change below adds to the same outcome list, which may
  // move its elements.
  const CommandOutcome press = host->outcomes.back();
  EXPECT_EQ(press.cmd, PF_Cmd_USER_CHANGED_PARAM);
  EXPECT_TRUE(press.outFlags & PF_OutFlag_FORCE_RERENDER);
  EXPECT_EQ(press.returnMessage, "pressed 1: OK||");
  ASSERT_EQ(host->changeControl("Gain", "0.5").err, PF_Err_NONE);
  // The button press before this one left a flag and a message. Both must be empty here, which
  // shows that out data is reset between commands and doesn't carry over.
  EXPECT_EQ(host->outcomes.back().outFlags, 0);
  EXPECT_EQ(host->outcomes.back().returnMessage, "");
}

TEST_F(HostFixture, UpdateParamUiCallsAreVisible) {
  startWith(baseScene());
  ASSERT_EQ(host->changeControl("Use Angle", "0").err, PF_Err_NONE);
  ASSERT_EQ(host->changeControl("Use Angle", "1").err, PF_Err_NONE);
  // One update for each toggle: switching "Use Angle" off sets ui_flags 32 on parameter 3, and
  // switching it on puts 0 back. The log keeps the order of the calls.
  ASSERT_EQ(host->paramUiUpdates.size(), 2u);
  EXPECT_EQ(host->paramUiUpdates[0], "Host Test: 3 \"Angle\" ui_flags 32 flags 0");
  EXPECT_EQ(host->paramUiUpdates[1], "Host Test: 3 \"Angle\" ui_flags 0 flags 0");
  // The update must also reach the host's own copy of the parameter, not just the log of calls.
  EXPECT_TRUE(host->instances()[0]->params[3].def.ui_flags == 0);
}

// ------------------------------------------------------------ arbitrary data and projects
std::string blobHex(float green) {
  // The stored record is 8 bytes: the float in the machine's byte order, then four zero bytes. On
  // a little-endian machine 0.5f becomes "hex:0000003f00000000".
  uint8_t b[8] = {};
  std::memcpy(b, &green, 4);
  std::string s = "hex:";
  for (uint8_t v : b) {
    // Two hex digits and the terminating zero. A byte never needs more than two digits, so nothing
    // is cut off.
    char d[3];
    std::snprintf(d, sizeof d, "%02x", v);
    s += d;
  }
  return s;
}

TEST_F(HostFixture, StoredArbitraryBytesGoThroughThePluginsUnflatten) {
  json s = baseScene();
  controls(s)["Blob"] = blobHex(0.5f);
  startWith(s);
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
  // The green result is 128 / 255 scaled by the blob's 0.5, about 0.251. Reading it from a
  // rendered pixel shows that the stored bytes reached the plug-in as a live value.
  EXPECT_NEAR(px(img, 0, 0)[1], 128.0f / 255 * 0.5f, 0.6f / 255);
  // Damaged values as a project could hold them: refused, the control keeps its value.
  const std::vector<uint8_t> nanBlob = detail::hexBytes("0000c07f00000000");
  // Empty, too short, far too long, and the right length with a NaN as its float. The last one
  // passes a size check, so the content has to be looked at as well.
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(4096, 7), nanBlob}) {
    const CommandResult r = host->loadArbitraryBytes("Blob", bytes);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED) << bytes.size();
    EXPECT_NE(r.message.find("refused"), std::string::npos) << r.message;
  }
  ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
  // The same pixel as before the four refused loads: a refusal must leave the old value whole, not
  // emptied or half replaced.
  EXPECT_NEAR(px(img, 0, 0)[1], 128.0f / 255 * 0.5f, 0.6f / 255);
  // A scene that stores a damaged value does not start.
  controls(s)["Blob"] = "hex:0000c07f00000000";
  // Unlike a load into a running session, a damaged value in the scene stops the start with an
  // exception. The next value isn't hex at all and must stop it as well.
  EXPECT_THROW(startWith(s), std::runtime_error);
  controls(s)["Blob"] = "hex:00zz";
  EXPECT_THROW(startWith(s), std::runtime_error);
}

TEST_F(HostFixture, ReopeningAProjectRoundTripsEveryValueAndLeavesNoHandles) {
  json s = baseScene();
  controls(s)["Blob"] = {{"keys", {{{"frame", 0}, {"value", blobHex(0.0f)}}, {{"frame", 10}, {"value", blobHex(1.0f)}}}}};
  // A second instance on the same layer, with a value of its own, shows that reopening gives each
  // instance its own data back.
  s["layers"][1]["effects"].push_back({{"name", "Second"}, {"controls", {{"Blob", blobHex(0.25f)}}}});
  startWith(s);
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  std::vector<uint8_t> before;
  // The name picks the instance. Without it the call would be ambiguous here, since both effects
  // have a "Blob".
  ASSERT_EQ(host->flattenArbitrary("Blob", before, "Second").err, PF_Err_NONE);
  ASSERT_EQ(host->reopenProject().err, PF_Err_NONE);
  std::vector<uint8_t> after;
  ASSERT_EQ(host->flattenArbitrary("Blob", after, "Second").err, PF_Err_NONE);
  EXPECT_EQ(before, after);
  // The byte comparison above covers one value. The log covers the rest: the host writes a
  // "changed over" line when a value comes back different.
  for (const auto& line : host->log()) EXPECT_EQ(line.find("changed over"), std::string::npos) << line;
  // The first field of the sequence data is the instance's press counter, so the 1 shows that
  // sequence data came through the reopening along with the controls.
  EXPECT_EQ(*static_cast<int32_t*>(*host->instances()[0]->sequenceData), 1);
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(5, img).err, PF_Err_NONE);  // the keyframed value still blends
  EXPECT_NEAR(px(img, 0, 0)[1], 0.25f * 128.0f / 255, 1.0f / 255);
  // Every handle, the arbitrary values included, goes back through the plug-in.
  host->finish();
  EXPECT_TRUE(host->handleReport().empty()) << ::testing::PrintToString(host->handleReport());
}

// A stored value the plug-in keeps as given is taken without a word; the
// value of a control that holds none (a slider) or of no control at all is
// refused by name.
TEST_F(HostFixture, AnArbitraryValueKeptAsGivenIsTakenSilentlyAndOnlyAnArbitraryControlHasOne) {
  json s = baseScene();
  controls(s)["Blob"] = blobHex(0.5f);
  startWith(s);
  // The host logs "did not keep" when the plug-in gives back other bytes than it was given, so a
  // clean round trip must leave no such line.
  for (const auto& line : host->log()) EXPECT_EQ(line.find("did not keep"), std::string::npos) << line;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(host->flattenArbitrary("Blob", bytes).err, PF_Err_NONE);
  EXPECT_EQ(bytes, detail::hexBytes(blobHex(0.5f)));
  for (const char* key : {"Gain", "Nothing"}) {
    const CommandResult r = host->flattenArbitrary(key, bytes);
    EXPECT_EQ(r.err, PF_Err_INVALID_INDEX) << key;
    EXPECT_EQ(r.message, "no arbitrary value \"" + std::string(key) + "\"") << key;
  }
}

TEST_F(HostFixture, AControlWithoutADefaultGetsANewValueFromThePlugin) {
  json s = baseScene();
  s["layers"][1]["effects"].push_back({{"name", "Second"}});
  startWith(s);
  for (const auto& inst : host->instances()) {
    // The scene says nothing about this control and the plug-in gives no default, so its value can
    // only come from the host asking the plug-in for a new one.
    const PF_Handle spare = inst->params[12].arbValue;
    ASSERT_NE(hostHandleOf(spare), nullptr) << inst->name;
    EXPECT_EQ(*static_cast<const float*>(*spare), 1.0f) << "the plug-in's new value";
  }
  // Each instance needs a handle of its own. With a shared one, a change in one effect would show
  // in the other, and both would have it to give back at the end.
  EXPECT_NE(host->instances()[0]->params[12].arbValue, host->instances()[1]->params[12].arbValue);
  host->finish();
  EXPECT_TRUE(host->handleReport().empty()) << ::testing::PrintToString(host->handleReport());
}

TEST_F(HostFixture, HandlesLeftUndisposedOrLockedAreReported) {
  startWith(baseScene());
  PF_InData in = host->makeInData(*host->instances()[0], 0);
  // Allocated through the callbacks the plug-in itself gets, so the handle is tracked like one of
  // the plug-in's.
  PF_Handle h = in.utils->host_new_handle(24);
  ASSERT_NE(h, nullptr);
  in.utils->host_lock_handle(h);
  auto report = host->handleReport();
  ASSERT_EQ(report.size(), 1u) << ::testing::PrintToString(report);
  EXPECT_NE(report[0].find("24 bytes"), std::string::npos) << report[0];
  // Unlock comes before dispose, and the report is empty only after both.
  in.utils->host_unlock_handle(h);
  in.utils->host_dispose_handle(h);
  EXPECT_TRUE(host->handleReport().empty());
  // A second dispose is refused, not a crash.
  in.utils->host_dispose_handle(h);
  // The stale handle is handed in on purpose. The host must know it is no longer live, answer the
  // lock with null and write a line to the log.
  EXPECT_EQ(in.utils->host_lock_handle(h), nullptr);
  EXPECT_NE(host->log().back().find("not live"), std::string::npos);
}

TEST(ReadableArbitraryValues, BecomeTheStoredRecords) {
  // The readers copy the bytes out with memcpy, because an offset into a byte vector can't be read
  // through an int or float pointer without breaking the language's aliasing rules.
  auto i32 = [](const std::vector<uint8_t>& b, size_t at) { int32_t v; std::memcpy(&v, &b[at], 4); return v; };
  auto f32 = [](const std::vector<uint8_t>& b, size_t at) { float v; std::memcpy(&v, &b[at], 4); return v; };
  const auto ramp = detail::arbitraryBytes(json::parse(R"({"stops": [[0, 0, 0, 0], [1, 1, 0.5, 0.25, 2]]})"), "ramp");
  // The ramp record is a 4-byte stop count, room for 32 stops of 20 bytes each and two trailing
  // integers: 4 + 640 + 8 = 652.
  ASSERT_EQ(ramp.size(), 652u);
  EXPECT_EQ(i32(ramp, 0), 2);
  EXPECT_EQ(i32(ramp, 4 + 16), 1);  // a stop without a blend is linear
  // The second stop starts at 4 + 20 = 24. Its five 4-byte fields follow the order of the JSON
  // list, so 0.5 is at 24 + 8 = 32, 0.25 at 36 and the blend at 40.
  EXPECT_EQ(f32(ramp, 24), 1.0f);
  EXPECT_EQ(f32(ramp, 32), 0.5f);
  EXPECT_EQ(f32(ramp, 36), 0.25f);
  EXPECT_EQ(i32(ramp, 24 + 16), 2);
  // The two integers after the stops start at -1, and so do the two after the Kelvin floats.
  EXPECT_EQ(i32(ramp, 644), -1);
  EXPECT_EQ(i32(ramp, 648), -1);
  const auto kelvin = detail::arbitraryBytes(json::parse(R"({"kelvin": [1000, 3300]})"), "kelvin");
  ASSERT_EQ(kelvin.size(), 16u);
  EXPECT_EQ(f32(kelvin, 4), 3300.0f);
  EXPECT_EQ(i32(kelvin, 8), -1);
  const auto curve = detail::arbitraryBytes(json::parse(R"({"points": [[0, 0.1], [0.5, 0.7], [1, 1]]})"), "curve");
  // The curve record is two integers, the second being the point count, then eight x values from
  // byte 8 and eight y values from byte 40: 8 + 32 + 32 = 72. The x and y of a point are therefore
  // 32 bytes apart, as 12 and 44 are for the second point.
  ASSERT_EQ(curve.size(), 72u);
  EXPECT_EQ(i32(curve, 0), 1);
  EXPECT_EQ(i32(curve, 4), 3);
  EXPECT_EQ(f32(curve, 12), 0.5f);
  EXPECT_EQ(f32(curve, 44), 0.7f);
  // Each entry breaks one rule: a ramp with one stop, a range with one end, a point without a y,
  // an unknown key, a list where an object belongs, and a stop holding text instead of a number.
  for (const char* bad : {R"({"stops": [[0, 0, 0, 0]]})", R"({"kelvin": [1000]})", R"({"points": [[0]]})",
                          R"({"curve": []})", R"([1, 2])", R"({"stops": [[0, 0, 0, "x"], [1, 1, 1, 1]]})"})
    EXPECT_THROW(detail::arbitraryBytes(json::parse(bad), "bad"), std::runtime_error) << bad;
}

// A stored value is shown in the readable form only when that form gives
// the same bytes back (what --controls prints, --set takes again): a Kelvin
// range with a handle held, a ramp of more stops than it has room for, a
// curve of one point or a value of no readable size is shown as its bytes.
// Floats are shown as the shortest decimal of the same float.
TEST(ReadableArbitraryValues, AreShownInTheFormThatGivesTheSameBytesBack) {
  auto bytesOf = [](const char* text) { return detail::arbitraryBytes(json::parse(text), "test"); };
  // Takes the record by value and returns the changed copy, so a valid record can be altered in
  // one field without touching the original.
  auto put = [](std::vector<uint8_t> b, size_t at, int32_t v) {
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  // JSON has no NaN and the library would write it as null, which can't be read back. Such a range
  // has to be shown as bytes.
  const std::vector<uint8_t> nanKelvin = put(bytesOf(R"({"kelvin": [1000, 3300]})"), 0, 0x7fc00000);
  // Each pair is a record and the text it must be shown as. An empty text stands for the long ramp
  // and curve records, where the check is just that a string of bytes is shown. A count of 33 is
  // one more than the ramp's 32 places, and the last record's 8 bytes match none of the three
  // known sizes.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {bytesOf(R"({"kelvin": [1000.5, 3300]})"), R"({"kelvin":[1000.5,3300]})"},
      {bytesOf(R"({"stops": [[0, 0, 0, 0], [0.3, 1, 0.5, 0.25, 2]]})"), R"({"stops":[[0,0,0,0,1],[0.3,1,0.5,0.25,2]]})"},
      {bytesOf(R"({"points": [[0, 0.1], [0.7, 0.2], [1, 1]]})"), R"({"points":[[0,0.1],[0.7,0.2],[1,1]]})"},
      {put(bytesOf(R"({"kelvin": [1000, 3300]})"), 12, 0), R"("hex:00007a4400404e45ffffffff00000000")"},
      {nanKelvin, R"("hex:0000c07f00404e45ffffffffffffffff")"},
      {put(bytesOf(R"({"stops": [[0, 0, 0, 0], [1, 1, 1, 1]]})"), 0, 33), ""},
      {put(bytesOf(R"({"points": [[0, 0], [1, 1]]})"), 4, 1), ""},
      {{0, 0, 0x80, 0x3e, 0, 0, 0, 0}, R"("hex:0000803e00000000")"},
  };
  for (const auto& [bytes, shown] : cases) {
    const json readable = detail::readableArbitrary(bytes);
    if (!shown.empty()) EXPECT_EQ(readable.dump(), shown);
    // Whatever is shown gives the same bytes back.
    EXPECT_EQ(detail::arbitraryBytes(readable, "shown"), bytes) << readable.dump();
    if (shown.empty()) EXPECT_TRUE(readable.is_string()) << readable.dump();
  }
}

// A scene value that is no form of its control stops the scene with the
// value's path, a key's included, and the form the control takes.
TEST_F(HostFixture, AnArbitraryValueOfNoFormOfItsControlStopsTheScene) {
  const std::string form = "\"Blob\" takes its 8 stored bytes as \"hex:...\", not ";
  // The first value is a valid readable form, but of another kind of record. In the second the
  // first key is good, so the path must name keys[1] and not the control as a whole.
  const std::pair<json, std::string> cases[] = {
      {json::parse(R"({"kelvin": [1000, 3300]})"),
       "layers[1].effects[0].controls.Blob: " + form + R"({"kelvin":[1000,3300]} (a Kelvin range))"},
      {json::parse(R"({"keys": [[0, "hex:0000803e00000000"], [1, "banana"]]})"),
       "layers[1].effects[0].controls.Blob.keys[1]: " + form + R"("banana": "banana" is not hex bytes)"},
  };
  for (const auto& [value, said] : cases) {
    json s = baseScene();
    controls(s)["Blob"] = value;
    try {
      startWith(s);
      // Reached only when startWith didn't throw. Without it a scene that was wrongly taken would
      // pass unnoticed.
      ADD_FAILURE() << value.dump() << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), said);
    }
  }
}

// ------------------------------------------------------------ streams and layers
TEST_F(HostFixture, AnEffectFindsItsOwnIndexThroughItsControlsStream) {
  json s = baseScene();
  // The plug-in's effect comes second, behind a foreign one, so that its place on the layer (1)
  // differs from its place in the host's instance list (0).
  s["layers"][1]["effects"] = json::parse(R"([{"match": "ADBE Fill"}, {"controls": {}}])");
  s["layers"][0]["effects"] = json::parse(R"([{"match": "ADBE Glow"}])");
  controls(s) = json::object();
  s["layers"][1]["effects"][1]["controls"] = {{"Gain", {{"value", 0.5}, {"expression", "wiggle(1, 1)"}}}};
  startWith(s);
  const auto* pf = suite<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  const auto* ss = suite<AEGP_StreamSuite11>(kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  const auto* ds = suite<AEGP_DynamicStreamSuite5>(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5);
  const auto* es = suite<AEGP_EffectSuite4>(kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  // The instance pointer serves as the effect reference. The instance list holds the plug-in's own
  // effects, which is why it is at 0 here although another effect comes before it on the layer.
  PF_ProgPtr ref = reinterpret_cast<PF_ProgPtr>(host->instances()[0].get());
  AEGP_EffectRefH self = nullptr;
  ASSERT_EQ(pf->AEGP_GetNewEffectForEffect(7, ref, &self), 0);
  AEGP_StreamRefH gain = nullptr, atom = nullptr;
  // From here the path goes up: the effect gives the Gain stream, the stream's parent is the
  // effect's own group, and the index of that group in its parent is the effect's place on the
  // layer.
  ASSERT_EQ(ss->AEGP_GetNewEffectStreamByIndex(7, self, kGain, &gain), 0);
  char match[AEGP_MAX_STREAM_MATCH_NAME_SIZE];
  ASSERT_EQ(ds->AEGP_GetMatchName(gain, match), 0);
  // A control's match name is the effect's match name, a dash and the parameter index in four
  // digits, here 2 for Gain.
  EXPECT_STREQ(match, "NMBT Host Test-0002");
  ASSERT_EQ(ds->AEGP_GetNewParentStreamRef(7, gain, &atom), 0);
  A_long index = -1;
  ASSERT_EQ(ds->AEGP_GetStreamIndexInParent(atom, &index), 0);
  EXPECT_EQ(index, 1) << "the plug-in is the second effect on its layer";
  ASSERT_EQ(ds->AEGP_GetMatchName(atom, match), 0);
  EXPECT_STREQ(match, "NMBT Host Test");
  A_Boolean expr = 0;
  ASSERT_EQ(ss->AEGP_GetExpressionState(7, gain, &expr), 0);
  EXPECT_TRUE(expr);
  // Another layer's effect answers with its own match name.
  AEGP_EffectRefH glow = nullptr;
  ASSERT_EQ(es->AEGP_GetLayerEffectByIndex(7, reinterpret_cast<AEGP_LayerH>(host->scene().layerById(5)), 0, &glow), 0);
  AEGP_InstalledEffectKey key = 0;
  ASSERT_EQ(es->AEGP_GetInstalledKeyFromLayerEffect(glow, &key), 0);
  ASSERT_EQ(es->AEGP_GetEffectMatchName(key, match), 0);
  EXPECT_STREQ(match, "ADBE Glow");
  // References handed out by the suites belong to the caller. Both streams and both effects must
  // be given back for the outstanding list to come out empty.
  for (AEGP_StreamRefH r : {gain, atom}) ss->AEGP_DisposeStream(r);
  es->AEGP_DisposeEffect(self);
  es->AEGP_DisposeEffect(glow);
  EXPECT_TRUE(host->outstandingReferences().empty());
}

TEST_F(HostFixture, SettingAKeyframedStreamKeepsItsOtherKeys) {
  json s = baseScene();
  controls(s)["Gain"] = {{"keys", {{{"frame", 0}, {"value", 0.0}}, {{"frame", 10}, {"value", 1.0}}}}};
  startWith(s);
  const auto* pf = suite<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  const auto* ss = suite<AEGP_StreamSuite11>(kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  const auto* es = suite<AEGP_EffectSuite4>(kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  AEGP_EffectRefH self = nullptr;
  pf->AEGP_GetNewEffectForEffect(7, reinterpret_cast<PF_ProgPtr>(host->instances()[0].get()), &self);
  AEGP_StreamRefH gain = nullptr;
  ASSERT_EQ(ss->AEGP_GetNewEffectStreamByIndex(7, self, kGain, &gain), 0);
  AEGP_StreamValue2 v{};
  v.streamH = gain;
  v.val.one_d = 0.5;
  ASSERT_EQ(ss->AEGP_SetStreamValue(7, gain, &v), 0);  // between commands: comp time 0
  const Animated& a = host->instances()[0]->params[kGain].value;
  // A key already sits at time 0, so setting the stream there replaces its value and adds none.
  // The key at frame 10, 10 / 24 of a second, keeps its 1.0.
  ASSERT_EQ(a.keys.size(), 2u);
  EXPECT_EQ(a.number(0.0, -1), 0.5);
  EXPECT_EQ(a.number(10.0 / 24, -1), 1.0);
  ss->AEGP_DisposeStream(gain);
  es->AEGP_DisposeEffect(self);
}

TEST_F(HostFixture, APluginMakesAFloorNullWithAUtf16Name) {
  json s = baseScene();
  s["comp"]["name"] = "Plume";
  s["comp"]["work_start"] = 0.25;
  s["comp"]["work_duration"] = 0.5;
  controls(s)["Mode"] = "Null";
  startWith(s);
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  // The button press makes the plug-in create the layer, and a new layer goes on top, at the front
  // of the list.
  const Layer& top = *host->scene().layers.front();
  EXPECT_EQ(top.name, "Floor");
  EXPECT_EQ(top.kind, LayerKind::Null);
  const auto* ls = suite<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  A_long flags = 0;
  ASSERT_EQ(ls->AEGP_GetLayerFlags(reinterpret_cast<AEGP_LayerH>(host->scene().layers.front().get()), &flags), 0);
  EXPECT_EQ(flags & 0x800, 0x800) << "3D";
  EXPECT_EQ(top.position.vec3(0, {0, 0, 0}), (std::array<double, 3>{1, 2, 3}));
  // The comp's name (UTF-16) and work area come from the scene.
  const auto* cs = suite<AEGP_CompSuite25>(kAEGPCompSuite, kAEGPCompSuiteVersion25);
  const auto* is = suite<AEGP_ItemSuite14>(kAEGPItemSuite, kAEGPItemSuiteVersion14);
  const auto* ms = suite<AEGP_MemorySuite1>(kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
  AEGP_CompH comp = nullptr;
  AEGP_ItemH item = nullptr;
  cs->AEGP_GetMostRecentlyUsedComp(&comp);
  cs->AEGP_GetItemFromComp(comp, &item);
  AEGP_MemHandle name = nullptr;
  ASSERT_EQ(is->AEGP_GetItemName(7, item, &name), 0);
  void* p = nullptr;
  // The name comes as a memory handle, which has to be locked for its pointer and freed by the
  // caller. The text must end in a zero, since the comparison reads up to it, and the read must
  // come before the free.
  ms->AEGP_LockMemHandle(name, &p);
  const auto* u = static_cast<const A_UTF16Char*>(p);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(u)), u"Plume");
  ms->AEGP_FreeMemHandle(name);
  A_Time start{}, dur{};
  cs->AEGP_GetCompWorkAreaStart(comp, &start);
  cs->AEGP_GetCompWorkAreaDuration(comp, &dur);
  EXPECT_EQ(start.value, 600);  // a quarter of a second at 2400
  EXPECT_EQ(dur.value, 1200);
}

TEST_F(HostFixture, ItemFlagsAreTheHostsBits) {
  json s = baseScene();
  s["layers"].push_back({{"id", 30}, {"name", "Still"}, {"type", "footage"}, {"source", "none.png"}});
  s["layers"].push_back({{"id", 31}, {"name", "Clip"}, {"type", "footage"}, {"source", "none.png"}, {"still", false},
                         {"proxy", "using"}});
  startWith(s);
  host->options().quiet = true;
  const auto* ls = suite<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  const auto* is = suite<AEGP_ItemSuite14>(kAEGPItemSuite, kAEGPItemSuiteVersion14);
  struct Case { unsigned id; A_long flags; };
  // Footage is a still unless the scene says otherwise, so layer 30 has 0x40 and layer 31, with
  // "still" false, doesn't. The proxy setting "using" adds both 0x2 and 0x4 to layer 31.
  for (const Case c : {Case{30, 0x10 | 0x40}, Case{31, 0x10 | 0x2 | 0x4}, Case{5, 0x10 | 0x40}}) {
    AEGP_ItemH item = nullptr;
    ASSERT_EQ(ls->AEGP_GetLayerSourceItem(reinterpret_cast<AEGP_LayerH>(host->scene().layerById(c.id)), &item), 0);
    A_long f = 0;
    ASSERT_EQ(is->AEGP_GetItemFlags(item, &f), 0);
    EXPECT_EQ(f, c.flags) << c.id;
  }
}

TEST_F(HostFixture, ShapeAndTextLayersHaveBoundsAndPixels) {
  json s = baseScene();
  s["layers"].push_back(json::parse(R"({"id": 40, "name": "Tri", "type": "shape",
    "shape": {"paths": [{"vertices": [[2, 1], [10, 1], [2, 7]]}], "fill": [0, 1, 0, 1]}})"));
  s["layers"].push_back(json::parse(R"({"id": 41, "name": "Title", "type": "text",
    "text": {"box": [4, 2, 6, 3], "string": "Vortan", "fill": [0, 0, 1, 1]}})"));
  controls(s)["Mode"] = "Layer";
  controls(s)["Source"] = "Tri";
  startWith(s);
  const auto* ls = suite<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  const A_Time t0{0, 2400};
  struct Case { unsigned id; A_FloatRect r; };
  // The triangle's bounds are the extremes of its points. The text box is given as left, top,
  // width and height, so [4, 2, 6, 3] ends at 4 + 6 = 10 and 2 + 3 = 5.
  for (const Case c : {Case{40, {2, 1, 10, 7}}, Case{41, {4, 2, 10, 5}}}) {
    A_FloatRect r{};
    ASSERT_EQ(ls->AEGP_GetLayerMaskedBounds(reinterpret_cast<AEGP_LayerH>(host->scene().layerById(c.id)),
                                            AEGP_LTimeMode_CompTime, &t0, &r), 0);
    EXPECT_EQ(r.left, c.r.left);
    EXPECT_EQ(r.top, c.r.top);
    EXPECT_EQ(r.right, c.r.right);
    EXPECT_EQ(r.bottom, c.r.bottom);
  }
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
  EXPECT_EQ(px(img, 3, 2)[1], 1.0f);  // inside the triangle
  // At the middle of row 5 (y = 5.5) the slanted edge is at x = 10 - 8 x 4.5 / 6 = 4, so pixel 8
  // is well outside although it's inside the bounds.
  EXPECT_EQ(px(img, 8, 5)[3], 0.0f);  // beyond its slanted edge
  EXPECT_EQ(px(img, 1, 2)[3], 0.0f);  // left of it
  // The source is picked by layer id this time; above it was picked by name.
  ASSERT_EQ(host->changeControl("Source", "41").err, PF_Err_NONE);
  ASSERT_EQ(host->renderFrame(0, img).err, PF_Err_NONE);
  // Opposite corners of the box are both full blue: a text layer is drawn as its filled box, not
  // as letters. Column 10 is the first one past its right edge.
  EXPECT_EQ(px(img, 4, 2)[2], 1.0f);
  EXPECT_EQ(px(img, 9, 4)[2], 1.0f);
  EXPECT_EQ(px(img, 10, 4)[3], 0.0f);
}

TEST_F(HostFixture, AMeshLayersDimensionsAreItsOptionStreams) {
  json s = baseScene();
  s["layers"].push_back(json::parse(R"({"id": 70, "name": "Box", "type": "mesh",
    "mesh": {"kind": "cube", "width": 300, "depth": {"keys": [[0, 100], [1, 200]]}}})"));
  startWith(s);
  const auto* ds = suite<AEGP_DynamicStreamSuite5>(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5);
  const auto* ss = suite<AEGP_StreamSuite11>(kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  const auto* ls = suite<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  auto layer = reinterpret_cast<AEGP_LayerH>(host->scene().layerById(70));
  AEGP_ObjectType type{};
  ls->AEGP_GetLayerObjectType(layer, &type);
  EXPECT_EQ(type, 7);
  AEGP_StreamRefH root = nullptr, group = nullptr, none = nullptr;
  ASSERT_EQ(ds->AEGP_GetNewStreamRefForLayer(7, layer, &root), 0);
  // The options group depends on the kind of mesh, so a cube must not answer to the sphere's group
  // name.
  EXPECT_NE(ds->AEGP_GetNewStreamRefByMatchname(7, root, "ADBE SphereMeshOptionsSGrp", &none), 0);
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByMatchname(7, root, "ADBE CubeMeshOptionsSGrp", &group), 0);
  struct Case { const char* match; double value; bool present; };
  // The depth goes from 100 at 0 to 200 at 1 and is read at 1200 / 2400 = half a second, which
  // gives 150. Keys written as plain pairs are therefore in seconds. The scene gives no height, so
  // its stream must be missing rather than read as 0.
  for (const Case c : {Case{"ADBE CubeWidthStrm", 300, true}, Case{"ADBE CubeDepthStrm", 150, true},
                       Case{"ADBE CubeHeightStrm", 0, false}}) {
    AEGP_StreamRefH dim = nullptr;
    const A_Err e = ds->AEGP_GetNewStreamRefByMatchname(7, group, c.match, &dim);
    EXPECT_EQ(e == 0, c.present) << c.match;
    if (!dim) continue;
    const A_Time half{1200, 2400};
    AEGP_StreamValue2 v{};
    ASSERT_EQ(ss->AEGP_GetNewStreamValue(7, dim, AEGP_LTimeMode_CompTime, &half, 0, &v), 0);
    EXPECT_EQ(v.val.one_d, c.value) << c.match;
    ss->AEGP_DisposeStreamValue(&v);
    ss->AEGP_DisposeStream(dim);
  }
  ss->AEGP_DisposeStream(group);
  ss->AEGP_DisposeStream(root);
  EXPECT_TRUE(host->outstandingReferences().empty());
}

// ------------------------------------------------------------ events
TEST_F(HostFixture, EventsAndChangesReachTheNamedInstanceOnly) {
  json s = baseScene();
  s["layers"][1]["effects"] = json::parse(R"([{"name": "A"}, {"name": "B"}])");
  s["layers"][1]["transform"] = {{"position", {10, 5}}};
  startWith(s);
  ASSERT_TRUE(host->setEventTarget("B"));
  // An unknown name is refused and leaves the earlier target in place, as the draw event below
  // still goes to "B".
  EXPECT_FALSE(host->setEventTarget("C"));
  A_long flags = 0;
  ASSERT_EQ(host->sendEvent(PF_Event_DRAW, kBlob, {0, 0}, &flags).err, PF_Err_NONE);
  EXPECT_EQ(host->outcomes.back().instance, "B");
  const size_t before = host->outcomes.size();
  ASSERT_EQ(host->pressButton("Press", "B").err, PF_Err_NONE);
  // The press may cause more than one command, so every outcome added since is checked, not just
  // the last.
  for (size_t i = before; i < host->outcomes.size(); ++i) EXPECT_EQ(host->outcomes[i].instance, "B");
  EXPECT_EQ(*static_cast<int32_t*>(*host->instances()[0]->sequenceData), 0);
  EXPECT_EQ(*static_cast<int32_t*>(*host->instances()[1]->sequenceData), 1);
  // A comp-window click at (24, 12) with the view at 200 %: comp (12, 6), layer (10, 5) (the layer is moved by (2, 1)).
  host->options().viewZoom = 2.0;
  ASSERT_EQ(host->sendEvent(PF_Event_DO_CLICK, -1, {24, 12}, &flags).err, PF_Err_NONE);
  const intptr_t* c = host->eventContinuation();
  // The plug-in stores its results times 100: layer (10, 5) as 1000 and 500, then comp (12, 6) as
  // 1200 and 600.
  EXPECT_EQ(c[0], 1000);
  EXPECT_EQ(c[1], 500);
  EXPECT_EQ(c[2], 1200);
  EXPECT_EQ(c[3], 600);
}

// ------------------------------------------------------------ scripts
TEST_F(HostFixture, ScriptAvailabilityAndAnswersAreSetPerTest) {
  struct Case { bool available; const char* answer; const char* error; const char* message; size_t scripts; };
  // The message is the press count, then the script's answer, a bar and the error text. In the
  // last row scripting is off: the answer set for it is ignored and no script reaches the log.
  for (const Case c : {Case{true, "OK|Comp 1", "", "pressed 1: OK|Comp 1|", 1},
                       Case{true, "", "ReferenceError: x is undefined", "pressed 1: |ReferenceError: x is undefined", 1},
                       Case{false, "OK|", "", "pressed 1: no scripting", 0}}) {
    options.scriptingAvailable = c.available;
    options.scriptAnswer = c.answer;
    options.scriptError = c.error;
    startWith(baseScene());
    ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
    EXPECT_EQ(host->outcomes.back().returnMessage, c.message);
    EXPECT_EQ(host->scriptLog().size(), c.scripts);
  }
}

// A host call delivered while the plug-in sits in a modal loop: it runs
// inside the loop, as a nested command of the same instance.
TEST_F(HostFixture, AHostCallReachesThePluginInsideItsModalLoop) {
  json s = baseScene();
  controls(s)["Mode"] = "Modal";
  startWith(s);
  nmbos::setDialogAnswer("Host Test Modal", "cancel@3");
  // Posted before the press, so the message is waiting when the plug-in's modal loop starts to
  // pump. That loop delivers it, and the change runs while the press is still under way.
  nmbos::postMessage([this] { EXPECT_EQ(host->changeControl("Gain", "0.25").err, PF_Err_NONE); });
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  nmbos::clearDialogAnswers();
  ASSERT_GE(host->outcomes.size(), 2u);
  // An outcome is recorded when its command ends. The nested change ends first, so it's second to
  // last and the press that surrounds it is last.
  const CommandOutcome& nested = host->outcomes[host->outcomes.size() - 2];
  EXPECT_EQ(nested.cmd, PF_Cmd_USER_CHANGED_PARAM);
  EXPECT_EQ(host->outcomes.back().returnMessage, "modal rounds 3");
  EXPECT_EQ(host->instances()[0]->params[kGain].value.number(0, -1), 0.25);
}

// ------------------------------------------------------------ concurrency
// Frames render on four threads while the user changes a control and the UI
// draws: every frame renders, with a gain some change set.
TEST_F(HostFixture, RendersOnSeveralThreadsWhileTheUserWorks) {
  json s = baseScene();
  // Two seconds at 24 frames a second are the 48 frames asked for below.
  s["comp"]["duration"] = 2;
  startWith(s, 32);
  std::vector<int> frames;
  for (int f = 0; f < 48; ++f) frames.push_back(f);
  std::vector<ImageRGBA> images;
  // The callback does the user's part while the four threads render: 20 gain changes from 0.05 to
  // 1.0, each followed by a draw event.
  const auto results = host->renderConcurrently(frames, 4, images, [&] {
    for (int i = 1; i <= 20; ++i) {
      EXPECT_EQ(host->changeControl("Gain", std::to_string(i / 20.0)).err, PF_Err_NONE);
      A_long flags = 0;
      EXPECT_EQ(host->sendEvent(PF_Event_DRAW, kBlob, {0, 0}, &flags).err, PF_Err_NONE);
    }
  });
  ASSERT_EQ(results.size(), frames.size());
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].err, PF_Err_NONE) << results[i].message;
    const double gain = px(images[i], 3, 3)[0];
    // Every value set is a multiple of 1 / 20, so gain x 20 must be a whole number. A torn or
    // mixed value would fall between. The tolerance is 5e-6 of gain, far finer than an 8-bit step,
    // so the check depends on the depth passed to startWith.
    EXPECT_NEAR(gain * 20, std::round(gain * 20), 1e-4) << "frame " << i << " gain " << gain;
  }
  // 20 draw events with three log entries each. Fewer would mean that a draw was lost among the
  // renders.
  EXPECT_EQ(host->drawLog().size(), 60u);
  host->finish();
  EXPECT_TRUE(host->outstandingReferences().empty());
  EXPECT_TRUE(host->handleReport().empty()) << ::testing::PrintToString(host->handleReport());
}

// ------------------------------------------------------------ two plug-ins
TEST(TwoPlugins, LoadInOneProcessAndFindEachOthersExports) {
  HostOptions a, b;
  a.pluginPath = HOST_TEST_PLUGIN;
  b.pluginPath = HOST_TEST_PARTNER;
  a.quiet = b.quiet = true;
  HostSession first(Scene::parse(baseScene(), "."), a);
  HostSession partner(Scene::parse(baseScene(), "."), b);
  // Both sessions are alive together, and the first plug-in is started before the partner, so it
  // is already in the process when the partner starts.
  first.start();
  partner.start();
  EXPECT_EQ(partner.registration().matchName, "NMBT Host Partner");
  EXPECT_EQ(partner.about().message, "partner: 42");
  EXPECT_EQ(first.about().message, "Host Test v1.0.2");
  ImageRGBA img;
  EXPECT_EQ(first.renderFrame(0, img).err, PF_Err_NONE);
  EXPECT_EQ(partner.renderFrame(0, img).err, PF_Err_NONE);
}

// ------------------------------------------------------------ cameras, lights, GPUs, colour
TEST_F(HostFixture, TheTopmostVisibleCameraAimsAtItsPointOfInterest) {
  json s = baseScene();
  // The front of the list is the top of the layer stack. The hidden camera goes above the visible
  // one, so a search that ignored visibility would return layer 50.
  s["layers"].insert(s["layers"].begin(), json::parse(R"({"id": 50, "name": "Hidden", "type": "camera", "visible": false})"));
  s["layers"].insert(s["layers"].begin() + 1, json::parse(R"({"id": 51, "name": "Cam", "type": "camera",
      "transform": {"position": [0, 0, -100], "point_of_interest": [100, 0, -100]}})"));
  s["layers"].push_back(json::parse(R"({"id": 52, "name": "Sky", "type": "light", "light": {"type": "environment"}})"));
  startWith(s);
  const auto* cam = suite<AEGP_CameraSuite2>(kAEGPCameraSuite, kAEGPCameraSuiteVersion2);
  const auto* ls = suite<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  const auto* li = suite<AEGP_LightSuite3>(kAEGPLightSuite, kAEGPLightSuiteVersion3);
  const A_Time t0{0, 2400};
  AEGP_LayerH c = nullptr;
  ASSERT_EQ(cam->AEGP_GetCamera(reinterpret_cast<PF_ProgPtr>(host->instances()[0].get()), &t0, &c), 0);
  ASSERT_EQ(c, reinterpret_cast<AEGP_LayerH>(host->scene().layerById(51)));
  A_Matrix4 m{};
  ASSERT_EQ(ls->AEGP_GetLayerToWorldXform(c, &t0, &m), 0);
  // From (0, 0, -100) to (100, 0, -100) is (100, 0, 0), which has the direction (1, 0, 0). Row 2
  // of the matrix holds that viewing axis and row 3 the position.
  EXPECT_NEAR(m.mat[2][0], 1.0, 1e-12) << "looks down +x at its point of interest";
  EXPECT_NEAR(m.mat[2][2], 0.0, 1e-12);
  EXPECT_NEAR(m.mat[1][1], 1.0, 1e-12) << "y stays down";
  EXPECT_NEAR(m.mat[3][2], -100.0, 1e-12);
  AEGP_LightType type{};
  ASSERT_EQ(li->AEGP_GetLightType(reinterpret_cast<AEGP_LayerH>(host->scene().layerById(52)), &type), 0);
  EXPECT_EQ(type, AEGP_LightType_ENVIRONMENT);
}

TEST_F(HostFixture, GpuAndColourStateComeFromTheScene) {
  json s = baseScene();
  s["gpus"] = json::parse(R"([{"framework": "opencl"}, {"framework": "cuda", "ordinal": 3}])");
  s["color"] = json::parse(R"({"ocio": true, "working_space": "ACEScg", "linear": true, "gamma": 1.0})");
  startWith(s);
  PF_ProgPtr ref = reinterpret_cast<PF_ProgPtr>(host->instances()[0].get());
  const auto* gpu = suite<PF_GPUDeviceSuite1>(kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
  A_u_long n = 0;
  ASSERT_EQ(gpu->GetDeviceCount(ref, &n), 0);
  ASSERT_EQ(n, 2u);
  PF_GPUDeviceInfo info{};
  ASSERT_EQ(gpu->GetDeviceInfo(ref, 1, &info), 0);
  EXPECT_EQ(info.device_framework, PF_GPU_Framework_CUDA);
  // The scene's ordinal comes back in the device pointer field as a plain number. It must not be
  // followed as an address.
  EXPECT_EQ(reinterpret_cast<intptr_t>(info.devicePV), 3);
  // Two devices have the indices 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(gpu->GetDeviceInfo(ref, 2, &info), PF_Err_INVALID_INDEX);
  const auto* cs = suite<PF_ColorSettingsSuite3>(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion3);
  A_Boolean used = 0, linear = 0;
  cs->PF_GetIsOCIOColorManagementUsed(ref, &used);
  cs->PF_IsLinearWorkingSpace(ref, &linear);
  EXPECT_TRUE(used);
  EXPECT_TRUE(linear);
  PF_Handle name = nullptr;
  ASSERT_EQ(cs->PF_GetOCIOWorkingColorSpace(ref, &name), 0);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(*name)), u"ACEScg");
  // The name comes in a new host handle that belongs to the caller, so the test gives it back
  // after reading it.
  disposeHostHandle(name);
}

}  // namespace
