/*
 * Drives a host session from end to end with a small test plug-in and compares what comes out:
 * pixels, error codes, logged scripts and draw calls, and stream values. A typical test takes the
 * base scene as JSON, edits it, starts the session from it, and then renders a frame or sends a
 * command. Scene edits have to come before the start, because the session works on the scene as it
 * was parsed. Tests that take references also check that none is left outstanding. The later tests
 * need no session or make their own: they feed the scene parser and the image readers and writers
 * directly, and run the built program through the shell, going by its exit status and the files it
 * leaves.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace vhost;
using nlohmann::json;

namespace {

// ------------------------------------------------------------ main path
struct DepthCase {
  // 8 and 16 are integer depths, where values above white clamp; 32 is float, which keeps them.
  int bits;
  double gain;
  // A little more than the half step that rounding can cost, 0.6 of a step. At 16 bits white is
  // 32768, not 65535, so the step there is 1/32768.
  float tolerance;
};

class HostDepths : public HostFixture, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(HostDepths, RendersControlsIntoEveryBitDepth) {
  const DepthCase c = GetParam();
  json s = baseScene();
  controls(s)["Gain"] = c.gain;
  controls(s)["Opaque"] = false;
  startWith(s, c.bits);
  ImageRGBA img;
  CommandResult r = host->renderFrame(0, img);
  ASSERT_EQ(r.err, PF_Err_NONE) << r.message;
  ASSERT_EQ(img.width, 16);
  ASSERT_EQ(img.height, 8);
  // Colour (255, 128, 0) x gain, alpha 0.5 with Opaque off.
  const float expect[4] = {float(1.0 * c.gain), float(128.0 / 255.0 * c.gain), 0.0f, 0.5f};
  // The four corners are enough to notice a fill that stops short of the last row or column, or
  // rows read with the wrong stride.
  for (int y : {0, 7})
    for (int x : {0, 15})
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_NEAR(px(img, x, y)[ch], std::min(expect[ch], c.bits == 32 ? 1e9f : 1.0f), c.tolerance)
            << "bits " << c.bits << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Depths, HostDepths,
                         ::testing::Values(DepthCase{8, 0.5, 0.6f / 255}, DepthCase{16, 0.5, 0.6f / 32768},
                                           DepthCase{32, 0.5, 1e-6f},
                                           // Above white: integer worlds clamp, float keeps the value.
                                           DepthCase{8, 1.5, 0.6f / 255}, DepthCase{32, 1.5, 1e-6f}));

TEST_F(HostFixture, RegistersAndRunsSetupInOrder) {
  startWith(baseScene());
  EXPECT_EQ(host->registration().matchName, "NMBT Host Test");
  EXPECT_EQ(host->registration().kind, PF_Kind_EFFECT);
  EXPECT_EQ(host->pluginVersion(), PF_VERSION(1, 0, 2, PF_Stage_RELEASE, 1));
  // The packed form of the version above: 1 << 19 is 0x80000, bug version 2 << 11 is 0x1000, the
  // release stage 3 << 9 is 0x600, and build 1 makes 0x81601. The literal catches a change in the
  // macro that the line before, using the same macro on its right side, could not.
  EXPECT_EQ(host->pluginVersion(), 0x00081601u);
  ASSERT_EQ(host->instances().size(), 1u);
  // Sequence data is there before any frame is rendered, so starting the session has already set
  // up the instance's sequence.
  EXPECT_NE(host->instances()[0]->sequenceData, nullptr);
  EXPECT_EQ(host->about().message, "Host Test v1.0.2");
  const std::string list = host->describeControls();
  // The match name ends in the control's number in four digits; the same string is accepted as an
  // override key for Gain further down.
  EXPECT_NE(list.find("NMBT Host Test-0002"), std::string::npos) << list;
  EXPECT_NE(list.find("popup\tMode"), std::string::npos) << list;
}

// Host and plug-in exchange these codes as bare numbers, so the literals are the contract: a
// renumbered constant would still compile on both sides and send the wrong event.
TEST(EffectApi, EventCodesAreTheHostsNumbers) {
  const std::pair<A_long, A_long> codes[] = {{PF_Event_DO_CLICK, 2},       {PF_Event_DRAG, 3},
                                             {PF_Event_DRAW, 4},           {PF_Event_ADJUST_CURSOR, 9},
                                             {PF_Event_KEYDOWN, 10},       {PF_Event_MOUSE_EXITED, 11}};
  for (const auto& [code, number] : codes) EXPECT_EQ(code, number);
}

TEST(EffectApi, OutFlagBitsAddUpToTheRegisteredNumbers) {
  EXPECT_EQ(PF_OutFlag_NON_PARAM_VARY | PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING | PF_OutFlag_PIX_INDEPENDENT |
                PF_OutFlag_CUSTOM_UI | PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI,
            0x06008414);
  // The same set without PF_OutFlag_NON_PARAM_VARY, so the sum is lower by exactly 4, that flag's
  // bit.
  EXPECT_EQ(PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING | PF_OutFlag_PIX_INDEPENDENT | PF_OutFlag_CUSTOM_UI |
                PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI,
            0x06008410);
  EXPECT_EQ(PF_OutFlag2_I_USE_3D_CAMERA | PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                PF_OutFlag2_I_MIX_GUID_DEPENDENCIES | PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA,
            0x00a01402);
  EXPECT_EQ(PF_OutFlag_FORCE_RERENDER, 0x400000);
  EXPECT_EQ(PF_PUI_CONTROL, 2);
  EXPECT_EQ(PF_PUI_INVISIBLE, 512);
  EXPECT_EQ(PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY | PF_ParamFlag_START_COLLAPSED, 64 | 2 | 32);
}

// ------------------------------------------------------------ keyframes
TEST_F(HostFixture, KeyframedValuesInterpolateAtSubFrameTimes) {
  // Gain climbs 0.1 a frame and Angle 45 degrees a frame, so time 250, frame 2.5, gives 0.25 and
  // 112.5. Opaque is a checkbox and does not blend: it stays 0 through time 199 and is 1 once its
  // key at frame 2, time 200, has passed. Time 5000 lies beyond the last keys and holds their
  // values.
  json s = baseScene();
  controls(s)["Gain"] = {{"keys", {{{"frame", 0}, {"value", 0.0}}, {{"frame", 10}, {"value", 1.0}}}}};
  controls(s)["Angle"] = {{"keys", {{{"frame", 0}, {"value", 0.0}}, {{"frame", 4}, {"value", 180.0}}}}};
  controls(s)["Opaque"] = {{"keys", {{{"frame", 0}, {"value", 0}}, {{"frame", 2}, {"value", 1}}}}};
  startWith(s);
  EffectInstance& inst = *host->instances()[0];
  const A_u_long scale = host->timeScale();  // 2400: 100 units a frame
  struct Case { A_long time; double gain, angle; A_long opaque; };
  const Case cases[] = {
      {0, 0.0, 0.0, 0}, {250, 0.25, 112.5, 1}, {50, 0.05, 22.5, 0},  // frames 0, 2.5, 0.5
      {199, 0.199, 89.55, 0}, {1000, 1.0, 180.0, 1}, {5000, 1.0, 180.0, 1}};
  for (const Case& c : cases) {
    PF_InData in = host->makeInData(inst, c.time);
    PF_ParamDef p{};
    // Indices 2, 3 and 5 are Gain, Angle and Opaque. The checkout is asked for a time in units of
    // the scale, not for a frame, which is what makes times between frames possible.
    ASSERT_EQ(in.inter.checkout_param(in.effect_ref, 2, c.time, 100, scale, &p), PF_Err_NONE);
    EXPECT_NEAR(p.u.fs_d.value, c.gain, 1e-9) << "time " << c.time;
    in.inter.checkin_param(in.effect_ref, &p);
    ASSERT_EQ(in.inter.checkout_param(in.effect_ref, 3, c.time, 100, scale, &p), PF_Err_NONE);
    // Angles travel as 16.16 fixed point, in steps of 1/65536 degree, hence a wider tolerance than
    // for the gain, which is a double.
    EXPECT_NEAR(PF_FixedToDouble(p.u.ad.value), c.angle, 1e-3) << "time " << c.time;
    ASSERT_EQ(in.inter.checkout_param(in.effect_ref, 5, c.time, 100, scale, &p), PF_Err_NONE);
    EXPECT_EQ(p.u.bd.value, c.opaque) << "checkboxes hold between keys, time " << c.time;
  }
  // The same value reaches the render: frame 5 has gain 0.5.
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(5, img).err, PF_Err_NONE);
  // Red is full in the fill colour, so it equals the gain. 0.5 falls between two 8-bit values
  // (127.5), so up to half a step is lost to rounding.
  EXPECT_NEAR(px(img, 3, 3)[0], 0.5f, 0.6f / 255);
}

TEST(Animated, HoldKeysStepAndArraysInterpolatePerComponent) {
  // The short key form is [seconds, value]. Halfway between the keys each component blends by
  // itself: 0 to 10 gives 5, and 10 to 30 gives 20. Times before the first key and after the last
  // take that key's value, with no extrapolation.
  const Animated a = Animated::parse(json::parse(R"({"keys": [[0, [0, 10]], [1, [10, 30]]]})"), 24);
  EXPECT_EQ(a.at(0.5), json::parse("[5.0, 20.0]"));
  EXPECT_EQ(a.at(-1.0), json::parse("[0, 10]"));
  EXPECT_EQ(a.at(2.0), json::parse("[10, 30]"));
  // Keys given by frame are turned into seconds with the rate passed in, so frame 24 at 24 a
  // second is 1.0 s. With hold the value stays 1 right up to that time; a linear blend would
  // already give 2.98 at 0.99 s. The new value applies from the key's own time on.
  const Animated h = Animated::parse(json::parse(R"({"hold": true, "keys": [{"frame": 0, "value": 1}, {"frame": 24, "value": 3}]})"), 24);
  EXPECT_EQ(h.number(0.99, -1), 1.0);
  EXPECT_EQ(h.number(1.0, -1), 3.0);
}

// ------------------------------------------------------------ layers
TEST_F(HostFixture, LayerCheckoutGivesThatLayersOwnPixelsWithoutItsTransform) {
  json s = baseScene();
  controls(s)["Mode"] = "Layer";
  controls(s)["Source"] = "Red";
  // Scale doubles between the two frames that are rendered. Were the transform applied to the
  // checked-out pixels, frame 2 would show an 8 x 4 block instead of 4 x 2.
  s["layers"][0]["transform"]["scale"] = {{"keys", {{{"frame", 0}, {"value", {100, 100}}}, {{"frame", 2}, {"value", {200, 200}}}}}};
  startWith(s);
  // The 4 x 2 source arrives in its own space, copied to the output's top-left
  // corner, whatever its position and scale in the comp.
  for (int frame : {0, 2}) {
    ImageRGBA img;
    ASSERT_EQ(host->renderFrame(frame, img).err, PF_Err_NONE);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        const bool inside = x < 4 && y < 2;
        // Alpha is compared exactly, without a tolerance: 0 and 1 have exact 8-bit values, and
        // outside the block nothing may be drawn.
        EXPECT_EQ(px(img, x, y)[3], inside ? 1.0f : 0.0f) << frame << ": " << x << "," << y;
        if (inside) {
          EXPECT_EQ(px(img, x, y)[0], 1.0f);
        }
      }
  }
}

TEST_F(HostFixture, ParentedLayerFollowsItsParent) {
  json s = baseScene();
  // The null has no size and its anchor is at the origin, so it adds only its position to the
  // child.
  s["layers"].push_back({{"id", 9}, {"name", "Parent"}, {"type", "null"}, {"width", 0}, {"height", 0},
                         {"transform", {{"anchor", {0, 0}}, {"position", {2, 1}}}}});
  // A parent is named by its layer id, not by its place in the array.
  s["layers"][0]["parent"] = 9;
  startWith(s);
  const Layer* red = host->scene().layerById(5);
  // The matrix multiplies row vectors, with the translation in row 3, so a point's x is summed
  // down column 0 and its y down column 1. For the source centre, x is 10 from the layer's own
  // position plus 2 from the parent, 12.
  const A_Matrix4 m = layerToWorld(host->scene(), *red, 0.0);
  // Source centre (2, 1) -> own position (10, 4) -> parent offset (2, 1).
  EXPECT_DOUBLE_EQ(2 * m.mat[0][0] + 1 * m.mat[1][0] + m.mat[3][0], 12.0);
  // Likewise y: 4 from the layer's own position plus 1 from the parent, 5.
  EXPECT_DOUBLE_EQ(2 * m.mat[0][1] + 1 * m.mat[1][1] + m.mat[3][1], 5.0);
}

// ------------------------------------------------------------ errors
struct ErrorCase {
  // The choice of the Mode popup, by name, that makes the plug-in fail in the wanted way.
  const char* mode;
  // Set on the session's options after it has started; it is what makes the Abort case end as a
  // cancelled render.
  bool abortRenders;
  PF_Err expected;
  // Tells an error that arrived by way of an exception from one the plug-in returned as a code;
  // the result must keep the two apart although both carry an error number.
  bool threw;
};

class HostErrors : public HostFixture, public ::testing::WithParamInterface<ErrorCase> {};

// Each case checks the failure and then the same session once more: an error, thrown or returned,
// must leave the instance able to take a control change and render the next frame.
TEST_P(HostErrors, FailuresReachTheHostAsTheirCodes) {
  const ErrorCase c = GetParam();
  json s = baseScene();
  controls(s)["Mode"] = c.mode;
  startWith(s);
  host->options().abortRenders = c.abortRenders;
  ImageRGBA img;
  CommandResult r = host->renderFrame(0, img);
  EXPECT_EQ(r.err, c.expected) << r.message;
  EXPECT_EQ(r.threw, c.threw) << r.message;
  // The message must hold the readable text for the code, since that is what a user gets to see.
  EXPECT_NE(r.message.find(describeError(c.expected)), std::string::npos) << r.message;
  // The host goes on: the next frame in Fill mode renders.
  host->options().abortRenders = false;
  // Popup values count from 1, and 1 is the Fill mode.
  ASSERT_EQ(host->changeControl("Mode", "1").err, PF_Err_NONE);
  EXPECT_EQ(host->renderFrame(1, img).err, PF_Err_NONE);
}

INSTANTIATE_TEST_SUITE_P(Codes, HostErrors,
                         ::testing::Values(ErrorCase{"Throw", false, PF_Err_INTERNAL_STRUCT_DAMAGED, true},
                                           ErrorCase{"Suite", false, A_Err_MISSING_SUITE, true},
                                           ErrorCase{"Abort", true, PF_Interrupt_CANCEL, false},
                                           ErrorCase{"Memory", false, PF_Err_OUT_OF_MEMORY, false}));

TEST_F(HostFixture, CallbacksRejectBadArguments) {
  startWith(baseScene());
  EffectInstance& inst = *host->instances()[0];
  PF_InData in = host->makeInData(inst, 0);
  PF_ParamDef p{};
  EXPECT_EQ(in.inter.checkout_param(in.effect_ref, 99, 0, 100, 2400, &p), PF_Err_INVALID_INDEX);
  EXPECT_EQ(in.inter.checkout_param(in.effect_ref, -1, 0, 100, 2400, &p), PF_Err_INVALID_INDEX);
  EXPECT_EQ(in.inter.checkout_param(in.effect_ref, 2, 0, 100, 2400, nullptr), PF_Err_BAD_CALLBACK_PARAM);
  // The pointer starts out as a non-null dummy, so finding null afterwards proves that a failed
  // acquire clears it instead of leaving it as it was.
  const void* suite = reinterpret_cast<const void*>(1);
  EXPECT_EQ(in.pica_basicP->AcquireSuite("No Such Suite", 1, &suite), A_Err_MISSING_SUITE);
  EXPECT_EQ(suite, nullptr);
  // A version the host does not have is missing too: its table would have another layout.
  suite = reinterpret_cast<const void*>(1);
  EXPECT_EQ(in.pica_basicP->AcquireSuite(kAEGPUtilitySuite, 14, &suite), A_Err_MISSING_SUITE);
  EXPECT_EQ(suite, nullptr);
  // Releasing a version that cannot be acquired is refused with the same error as acquiring it.
  EXPECT_EQ(in.pica_basicP->ReleaseSuite(kAEGPUtilitySuite, 14), A_Err_MISSING_SUITE);
  // Both versions of this suite are offered side by side; each acquire is paired with a release of
  // the same version.
  for (A_long version : {kPFColorSettingsSuiteVersion3, kPFColorSettingsSuiteVersion6}) {
    EXPECT_EQ(in.pica_basicP->AcquireSuite(kPFColorSettingsSuite, version, &suite), kSPNoError) << version;
    EXPECT_NE(suite, nullptr);
    EXPECT_EQ(in.pica_basicP->ReleaseSuite(kPFColorSettingsSuite, version), kSPNoError);
  }
  // 3 << 30 is 3221225472 bytes, above the largest signed 32-bit number. The request must come
  // back as null rather than as a smaller block, and the unsigned cast keeps the shift itself from
  // overflowing.
  EXPECT_EQ(in.utils->host_new_handle(A_u_long(3) << 30), nullptr);
  EXPECT_EQ(host->changeControl("No Such Control", "1").err, PF_Err_INVALID_INDEX);
}

// A world a plug-in asks for, at each depth and wider than tall: its pixels
// are all of it (rows packed, the extent hint the whole world, as a plug-in
// iterating over the hint expects), its flags and format say its depth, a
// cleared one holds zeros and an uncleared one what the memory held. A world
// is given back once.
TEST_F(HostFixture, NewWorldsAreWholeAndOfTheirDepth) {
  startWith(baseScene());
  EffectInstance& inst = *host->instances()[0];
  PF_InData in = host->makeInData(inst, 0);
  const void* p = nullptr;
  ASSERT_EQ(in.pica_basicP->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &p), kSPNoError);
  const auto* suite = static_cast<const PF_WorldSuite2*>(p);
  struct Depth {
    PF_PixelFormat format;
    // Bytes of one pixel, four channels together, and the exact flags expected: the 8-bit world
    // has neither the deep nor the float flag.
    A_long bytes, flags;
  };
  for (const Depth d : {Depth{PF_PixelFormat_ARGB32, 4, PF_WorldFlag_WRITEABLE},
                        Depth{PF_PixelFormat_ARGB64, 8, PF_WorldFlag_WRITEABLE | PF_WorldFlag_DEEP},
                        Depth{PF_PixelFormat_ARGB128, 16, PF_WorldFlag_WRITEABLE | PF_WorldFlag_FLOAT}})
    for (const bool clear : {true, false}) {
      SCOPED_TRACE(std::to_string(d.bytes) + " bytes a pixel" + (clear ? ", cleared" : ""));
      PF_EffectWorld w{};
      // 7 x 3 is 21 pixels; unequal sides make swapped width and height show up in the checks
      // below.
      ASSERT_EQ(suite->PF_NewWorld(in.effect_ref, 7, 3, clear, d.format, &w), PF_Err_NONE);
      EXPECT_EQ(w.width, 7);
      EXPECT_EQ(w.height, 3);
      // Rows are packed, with no padding at the end: 28, 56 and 112 bytes for the three depths.
      // The byte count below relies on this, as it reads 21 pixels in one run.
      EXPECT_EQ(w.rowbytes, 7 * d.bytes);
      EXPECT_EQ(w.extent_hint.left, 0);
      EXPECT_EQ(w.extent_hint.top, 0);
      EXPECT_EQ(w.extent_hint.right, 7);
      EXPECT_EQ(w.extent_hint.bottom, 3);
      EXPECT_EQ(w.world_flags, d.flags);
      PF_PixelFormat format = PF_PixelFormat_INVALID;
      EXPECT_EQ(suite->PF_GetPixelFormat(&w, &format), PF_Err_NONE);
      EXPECT_EQ(format, d.format);
      const auto* bytes = static_cast<const uint8_t*>(w.data);
      // Counts single zero bytes. A cleared world must have nothing else, while an uncleared one
      // must stay under a quarter: at 8 bits a channel that is fewer than 21 of 84.
      const size_t zeros = size_t(std::count(bytes, bytes + 21 * d.bytes, uint8_t(0)));
      if (clear) EXPECT_EQ(zeros, size_t(21 * d.bytes));
      else EXPECT_LT(zeros, size_t(21 * d.bytes) / 4) << "fresh memory is not zeros";
      EXPECT_EQ(suite->PF_DisposeWorld(in.effect_ref, &w), PF_Err_NONE);
      // The second dispose must return an error and not free the memory again, so the host has to
      // recognise a world that was already given back.
      EXPECT_EQ(suite->PF_DisposeWorld(in.effect_ref, &w), PF_Err_BAD_CALLBACK_PARAM);
    }
  EXPECT_EQ(in.pica_basicP->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2), kSPNoError);
}

// Pressing the button makes the plug-in send one script. The host records its text and does not
// run it; the reply comes from the scene's script_answer, so the test needs no script engine.
TEST_F(HostFixture, ButtonPressRunsTheScriptAnsweredWithoutEvaluation) {
  json s = baseScene();
  s["script_answer"] = "OK|from the scene";
  startWith(s);
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  ASSERT_EQ(host->scriptLog().size(), 1u);
  EXPECT_EQ(host->scriptLog()[0], "app.project.activeItem.name");
  EXPECT_TRUE(host->outstandingReferences().empty());
}

TEST_F(HostFixture, OverridesByNameIndexAndMatchName) {
  // Four spellings of one control: its name, its index with and without the hash, and its match
  // name.
  for (const char* key : {"Gain", "#2", "2", "NMBT Host Test-0002"}) {
    HostOptions opt;
    opt.pluginPath = HOST_TEST_PLUGIN;
    opt.quiet = true;
    opt.overrides = {{key, "0.25"}};
    // The session is made by hand here because overrides are part of the options it is constructed
    // with.
    HostSession h(Scene::parse(baseScene(), "."), opt);
    h.start();
    ImageRGBA img;
    ASSERT_EQ(h.renderFrame(0, img).err, PF_Err_NONE);
    EXPECT_NEAR(img.pixels[0], 0.25f, 0.5f / 255) << key;
  }
}

TEST_F(HostFixture, KeyframedArbitraryDataIsBlendedByThePlugin) {
  json s = baseScene();
  // Blob greenScale 0.0 at frame 0, 1.0 at frame 10 (little-endian floats), presses 0.
  controls(s)["Blob"] = {{"keys", {{{"frame", 0}, {"value", "hex:0000000000000000"}},
                                   {{"frame", 10}, {"value", "hex:0000803f00000000"}}}}};
  // Gain is read from the parameter array after the Blob checkout, whose blend
  // is a nested command of the same instance: the array must keep frame time.
  controls(s)["Gain"] = {{"keys", {{{"frame", 0}, {"value", 0.5}}, {{"frame", 10}, {"value", 1.0}}}}};
  startWith(s);
  struct Case { int frame; float gain, green; };
  // At frame 5 both controls are halfway: gain 0.75 and green scale 0.5. Frame 20 is past the last
  // keys and repeats frame 10.
  for (const Case c : {Case{0, 0.5f, 0.0f}, Case{5, 0.75f, 0.5f}, Case{10, 1.0f, 1.0f}, Case{20, 1.0f, 1.0f}}) {
    ImageRGBA img;
    ASSERT_EQ(host->renderFrame(c.frame, img).err, PF_Err_NONE);
    // Red shows the gain alone. Had the nested blend left the parameter array at a key's time,
    // frame 5 would give 0.5 or 1.0 here instead of 0.75.
    EXPECT_NEAR(px(img, 0, 0)[0], c.gain, 0.6f / 255) << "frame " << c.frame;
    // Green at frame 5 is 128/255 x 0.75 x 0.5, about 0.188, so both the blended blob and the gain
    // have to be right.
    EXPECT_NEAR(px(img, 0, 0)[1], 128.0f / 255 * c.gain * c.green, 0.6f / 255) << "frame " << c.frame;
  }
  // Nothing that was checked out or made for the blends may still be held after the renders.
  EXPECT_TRUE(host->outstandingReferences().empty());
}

TEST_F(HostFixture, SequenceDataSurvivesFlattenAndResetup) {
  startWith(baseScene());
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  ASSERT_EQ(host->reopenProject().err, PF_Err_NONE);
  // Looked up after the reopen, so that the checks below read the instance and the handle that
  // exist now.
  EffectInstance& inst = *host->instances()[0];
  ASSERT_NE(inst.sequenceData, nullptr);
  // The data is a handle, a pointer to a pointer, hence the two dereferences. It starts with a
  // 32-bit count of presses, 2 so far, which must come through flattening and setting up again.
  EXPECT_EQ(*static_cast<int32_t*>(*inst.sequenceData), 2);
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  // The next press counts on from the restored value: the data is live again, not just a readable
  // copy.
  EXPECT_EQ(*static_cast<int32_t*>(*inst.sequenceData), 3);
}

TEST_F(HostFixture, DrawEventsAreRecordedAndHandled) {
  startWith(baseScene());
  A_long flags = 0;
  ASSERT_EQ(host->sendEvent(PF_Event_DRAW, 9, {0, 0}, &flags).err, PF_Err_NONE);
  EXPECT_TRUE(flags & PF_EO_HANDLED_EVENT);
  ASSERT_EQ(host->drawLog().size(), 3u);
  EXPECT_EQ(host->drawLog()[0], "antialias 0");
  EXPECT_EQ(host->drawLog()[1], "fill rgba(1,0,0,1) winding R0,0,300,50");
  EXPECT_EQ(host->drawLog()[2], "text rgba(1,0,0,1) 4,12 Blob");
  EXPECT_TRUE(host->outstandingReferences().empty());
  // An event for another control draws nothing.
  ASSERT_EQ(host->sendEvent(PF_Event_DRAW, 2, {0, 0}, &flags).err, PF_Err_NONE);
  // flags still held the first event's handled bit, so zero here shows that each event reports its
  // own result.
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(host->drawLog().size(), 3u);
}

// One mouse interaction: the click's continuation data reaches every drag,
// and a new click starts from empty data.
TEST_F(HostFixture, DragsCarryTheClicksContinuationData) {
  startWith(baseScene());
  A_long flags = 0;
  // A double click with Alt held, at the control with index 9, the one whose drawing is logged
  // above. The continuation data must keep both the count and the modifier for the drags that
  // follow.
  ASSERT_EQ(host->sendEvent(PF_Event_DO_CLICK, 9, {20, 10}, &flags, true, PF_Mod_OPT_ALT_KEY, 2).err, PF_Err_NONE);
  EXPECT_TRUE(flags & PF_EO_HANDLED_EVENT);
  EXPECT_TRUE(host->dragsRequested());
  ASSERT_EQ(host->sendEvent(PF_Event_DRAG, 9, {30, 10}, &flags, false).err, PF_Err_NONE);
  EXPECT_TRUE(host->dragsRequested());
  ASSERT_EQ(host->sendEvent(PF_Event_DRAG, 9, {40, 10}, &flags, true).err, PF_Err_NONE);
  // The drag sent with true ends the interaction, so the host must stop asking for more; the one
  // before, sent with false, left the request standing.
  EXPECT_FALSE(host->dragsRequested());
  const intptr_t* c = host->eventContinuation();
  EXPECT_EQ(c[0], 2);                   // the click count
  EXPECT_EQ(c[1], PF_Mod_OPT_ALT_KEY);  // the click's modifiers
  EXPECT_EQ(c[2], 2);                   // both drags saw the data the one before left
  // Sent without a click count or modifiers: the count falls back to 1, and the drag counter in
  // slot 2 is 0 again instead of the 2 left by the first interaction.
  ASSERT_EQ(host->sendEvent(PF_Event_DO_CLICK, 9, {20, 10}, &flags).err, PF_Err_NONE);
  EXPECT_EQ(host->eventContinuation()[0], 1);
  EXPECT_EQ(host->eventContinuation()[2], 0);
}

// Outside params setup the parameter array's union carries change flags; a
// control with an odd disk id must not come back from a user change as
// "changed" and lose its keyframes.
TEST_F(HostFixture, KeyframedControlsSurviveAUserChange) {
  json s = baseScene();
  controls(s)["Use Angle"] = true;
  controls(s)["Angle"] = {{"keys", {{{"frame", 0}, {"value", 0}}, {{"frame", 4}, {"value", 180}}}}};  // disk id 3
  // Rendered in float, since the 1e-4 tolerance below is much finer than an 8-bit step.
  startWith(s, 32);
  ASSERT_EQ(host->pressButton("Press").err, PF_Err_NONE);
  ImageRGBA img;
  ASSERT_EQ(host->renderFrame(2, img).err, PF_Err_NONE);
  // Frame 2 is halfway between the keys, 90 degrees, which comes out as 90 / 360 = 0.25 in red. An
  // angle frozen at one key's value would give 0 or 0.5.
  EXPECT_NEAR(px(img, 0, 0)[0], 90.0f / 360.0f, 1e-4f);
}

// A shape layer's contents, masks and transform through the dynamic stream suite.
TEST_F(HostFixture, DynamicStreamsWalkTheLayersPropertyTree) {
  json s = baseScene();
  s["layers"].push_back(json::parse(R"({
    "id": 20, "name": "Shape", "type": "shape",
    "masks": [{"vertices": [[0, 0], [4, 0], [4, 4]]}],
    "contents": [
      {"match": "ADBE Vector Group", "children": [
        {"match": "ADBE Vectors Group", "children": [
          {"match": "ADBE Vector Shape - Group", "children": [
            {"match": "ADBE Vector Shape", "vertices": [[1, 2], [3, 4], [5, 6]], "open": true}]},
          {"match": "ADBE Vector Graphic - Fill", "enabled": false, "children": [
            {"match": "ADBE Vector Fill Rule", "value": 2}]}]},
        {"match": "ADBE Vector Transform Group", "children": [
          {"match": "ADBE Vector Scale", "value": {"keys": [[0, [100, 100]], [1, [200, 50]]]}}]}]}]
  })"));
  startWith(s);
  // The basic suite is taken from the host directly, so the streams are walked without a plug-in
  // command running.
  const SPBasicSuite* sp = hostBasicSuite();
  const void* p = nullptr;
  ASSERT_EQ(sp->AcquireSuite(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5, &p), 0);
  const auto* ds = static_cast<const AEGP_DynamicStreamSuite5*>(p);
  ASSERT_EQ(sp->AcquireSuite(kAEGPStreamSuite, kAEGPStreamSuiteVersion11, &p), 0);
  const auto* ss = static_cast<const AEGP_StreamSuite11*>(p);
  ASSERT_EQ(sp->AcquireSuite(kAEGPMaskOutlineSuite, kAEGPMaskOutlineSuiteVersion3, &p), 0);
  const auto* mo = static_cast<const AEGP_MaskOutlineSuite3*>(p);
  // The host's layer handle is the address of the scene's Layer object, so the cast is all that is
  // needed to make one.
  auto layer = reinterpret_cast<AEGP_LayerH>(host->scene().layerById(20));

  AEGP_StreamRefH root = nullptr, contents = nullptr, group = nullptr, items = nullptr;
  ASSERT_EQ(ds->AEGP_GetNewStreamRefForLayer(7, layer, &root), 0);
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByMatchname(7, root, "ADBE Root Vectors Group", &contents), 0);
  A_long n = 0;
  ASSERT_EQ(ds->AEGP_GetNumStreamsInGroup(contents, &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByIndex(7, contents, 0, &group), 0);
  char match[AEGP_MAX_STREAM_MATCH_NAME_SIZE];
  ds->AEGP_GetMatchName(group, match);
  EXPECT_STREQ(match, "ADBE Vector Group");
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByMatchname(7, group, "ADBE Vectors Group", &items), 0);
  AEGP_StreamRefH shape = nullptr, path = nullptr, fill = nullptr;
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByIndex(7, items, 0, &shape), 0);
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByIndex(7, items, 1, &fill), 0);
  A_long flags = 0;
  ds->AEGP_GetDynamicStreamFlags(shape, &flags);
  // The fill carries "enabled": false in the scene and the shape says nothing, so visible is the
  // default and only the fill loses the flag.
  EXPECT_TRUE(flags & AEGP_DynStreamFlag_ACTIVE_EYEBALL);
  ds->AEGP_GetDynamicStreamFlags(fill, &flags);
  EXPECT_FALSE(flags & AEGP_DynStreamFlag_ACTIVE_EYEBALL);
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByMatchname(7, shape, "ADBE Vector Shape", &path), 0);
  AEGP_StreamType type{};
  ss->AEGP_GetStreamType(path, &type);
  // A shape path has the same stream type as a mask, which is why its value is read with the mask
  // outline suite.
  EXPECT_EQ(type, AEGP_StreamType_MASK);
  const A_Time t0{0, 2400};
  AEGP_StreamValue2 v{};
  ASSERT_EQ(ss->AEGP_GetNewStreamValue(7, path, AEGP_LTimeMode_CompTime, &t0, 0, &v), 0);
  A_Boolean open = 0;
  mo->AEGP_IsMaskOutlineOpen(v.val.mask, &open);
  EXPECT_TRUE(open);
  // An open path of three vertices has two segments; closed, it would have a third one back to the
  // start.
  ASSERT_EQ(mo->AEGP_GetMaskOutlineNumSegments(v.val.mask, &n), 0);
  EXPECT_EQ(n, 2);
  AEGP_MaskVertex vx{};
  // Vertices are numbered from 0, so 2 is the last of the three and 3 must be refused. The outline
  // belongs to the stream value, so all reads come before that value is disposed.
  ASSERT_EQ(mo->AEGP_GetMaskOutlineVertexInfo(v.val.mask, 2, &vx), 0);
  EXPECT_EQ(vx.x, 5.0);
  EXPECT_NE(mo->AEGP_GetMaskOutlineVertexInfo(v.val.mask, 3, &vx), 0);
  ss->AEGP_DisposeStreamValue(&v);
  // A keyframed group transform value at half a second.
  AEGP_StreamRefH xf = nullptr, scale = nullptr;
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByMatchname(7, group, "ADBE Vector Transform Group", &xf), 0);
  ASSERT_EQ(ds->AEGP_GetNewStreamRefByMatchname(7, xf, "ADBE Vector Scale", &scale), 0);
  const A_Time half{1200, 2400};
  ASSERT_EQ(ss->AEGP_GetNewStreamValue(7, scale, AEGP_LTimeMode_CompTime, &half, 0, &v), 0);
  // Half a second is midway between the keys at 0 and 1 s: x goes from 100 to 200 and gives 150, y
  // from 100 to 50 and gives 75.
  EXPECT_DOUBLE_EQ(v.val.two_d.x, 150.0);
  EXPECT_DOUBLE_EQ(v.val.two_d.y, 75.0);
  ss->AEGP_DisposeStreamValue(&v);
  A_long index = -1;
  ASSERT_EQ(ds->AEGP_GetStreamIndexInParent(fill, &index), 0);
  EXPECT_EQ(index, 1);
  AEGP_StreamRefH none = nullptr;
  // A name that is not there is an error, and it must leave the output null and add nothing to the
  // references counted below.
  EXPECT_NE(ds->AEGP_GetNewStreamRefByMatchname(7, root, "ADBE No Such Group", &none), 0);
  EXPECT_EQ(none, nullptr);
  // Every reference taken is reported until it is disposed.
  EXPECT_EQ(host->outstandingReferences().size(), 9u);
  // The nine are the root, contents, group, items, shape, fill, path, transform group and scale
  // streams. They are given back children first.
  for (AEGP_StreamRefH r : {scale, xf, path, fill, shape, items, group, contents, root})
    EXPECT_EQ(ss->AEGP_DisposeStream(r), 0);
  EXPECT_TRUE(host->outstandingReferences().empty());
  EXPECT_NE(ss->AEGP_DisposeStream(root), 0) << "a second dispose is refused";
}

// ------------------------------------------------------------ scene files
TEST(SceneParse, RejectsBadInput) {
  // Each text is valid JSON with one thing wrong in its meaning. Two layers that are each other's
  // parent, for instance, would leave the chain of transforms without an end, and a key without a
  // time has no place on the curve.
  const char* bad[] = {
      R"([1, 2])",
      R"({"comp": {"width": 0, "height": 8}})",
      R"({"comp": {"fps": -1}})",
      R"({"layers": [{"type": "hologram"}]})",
      R"({"layers": [{"id": 1}, {"id": 1}]})",
      R"({"layers": [{"id": 1, "parent": 7}]})",
      R"({"layers": [{"id": 1, "parent": 2}, {"id": 2, "parent": 1}]})",
      R"({"layers": [{"id": 1, "effects": [{"controls": {"Gain": {"keys": [{"value": 1}]}}}]}]})",
      R"({"layers": [{"id": 1, "masks": [{"vertices": [[1, 2, 3]]}]}]})",
      R"({"effect_layer": 4, "layers": [{"id": 1}]})",
  };
  // The type matters: nlohmann's own exceptions do not derive from std::runtime_error, so one that
  // got out of the parser untranslated would fail the test.
  for (const char* text : bad) EXPECT_THROW(Scene::parse(json::parse(text), "."), std::runtime_error) << text;
  EXPECT_THROW(Scene::load("/nonexistent/scene.json"), std::runtime_error);
}

// ------------------------------------------------------------ image files
class ImageFiles : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time from deleting each
  // other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vhost_img_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static ImageRGBA sample() {
    ImageRGBA img;
    img.width = 3;
    img.height = 2;
    // Six RGBA pixels, row by row. The second is full green at alpha 0.5, so colour multiplied by
    // alpha on the way out and not restored on the way in would come back as 0.5.
    img.pixels = {1, 0, 0, 1, 0, 1, 0, 0.5f, 0, 0, 1, 1, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 0, 0, 0, 1};
    return img;
  }
};

TEST_F(ImageFiles, RoundTrip) {
  const ImageRGBA img = sample();
  struct Case { std::string name; int bits; float tol; };
  // A 16-bit PNG has steps of 1/65535, about 0.000015, well inside its 1e-4; 8 bits need the 0.6
  // of a step used elsewhere.
  for (const Case& c : {Case{"a.png", 8, 0.6f / 255}, Case{"c.png", 16, 1e-4f}, Case{"b.exr", 32, 1e-3f}}) {
    std::string err;
    const std::string path = (dir / c.name).string();
    ASSERT_TRUE(c.bits == 32 ? writeExr(path, img, err) : writePng(path, img, c.bits, err)) << err;
    ImageRGBA back;
    ASSERT_TRUE(readImage(path, back, err)) << err;
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    for (size_t i = 0; i < img.pixels.size(); ++i) EXPECT_NEAR(back.pixels[i], img.pixels[i], c.tol) << c.name << " " << i;
  }
}

TEST_F(ImageFiles, BadInput) {
  std::string err;
  ImageRGBA back;
  const std::string junk = (dir / "junk.png").string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before it is read. The name ends in .png, so the content is what has to be rejected.
  std::ofstream(junk) << "not an image";
  EXPECT_FALSE(readImage(junk, back, err));
  EXPECT_FALSE(readImage((dir / "missing.exr").string(), back, err));
  EXPECT_FALSE(readImage((dir / "x.tif").string(), back, err));
  // An image without pixels, then a bit depth of 12, then a folder that does not exist: each must
  // return false rather than throw or crash.
  EXPECT_FALSE(writePng((dir / "d.png").string(), ImageRGBA{}, 8, err));
  EXPECT_FALSE(writePng((dir / "e.png").string(), sample(), 12, err));
  EXPECT_FALSE(writeExr((dir / "no/such/dir.exr").string(), sample(), err));
}

TEST_F(ImageFiles, FootageLayersComeFromImageFiles) {
  ImageRGBA src;
  src.width = 2;
  src.height = 1;
  src.pixels = {0, 0, 1, 1, 0, 1, 0, 1};  // blue, green
  std::string err;
  ASSERT_TRUE(writePng((dir / "plate.png").string(), src, 8, err)) << err;
  json s = baseScene();
  s["layers"].push_back({{"id", 30}, {"name", "Plate"}, {"type", "footage"}, {"source", "plate.png"},
                         {"transform", {{"anchor", {0, 0}}, {"position", {3, 2}}}}});
  // Replaces the whole set of controls. Mode 2 is the layer mode, and Source takes the plate's
  // layer id, 30, not its position in the array.
  s["layers"][1]["effects"][0]["controls"] = {{"Mode", 2}, {"Source", 30}};
  HostOptions opt;
  opt.pluginPath = HOST_TEST_PLUGIN;
  opt.quiet = true;
  // The folder given to the parser is where the relative source name plate.png is looked up, so
  // the session is built by hand with the test's own folder.
  HostSession host(Scene::parse(s, dir.string()), opt);
  host.start();
  ImageRGBA img;
  ASSERT_EQ(host.renderFrame(0, img).err, PF_Err_NONE);
  auto at = [&](int x, int y) { return &img.pixels[(size_t(y) * img.width + x) * 4]; };
  // The layer's own pixels: the plug-in copies them to the output's top-left corner.
  EXPECT_EQ(at(0, 0)[2], 1.0f);
  EXPECT_EQ(at(1, 0)[1], 1.0f);
  // The plate is 2 x 1, so the third pixel of the row and the whole second row stay transparent;
  // its position (3, 2) in the comp plays no part.
  EXPECT_EQ(at(2, 0)[3], 0.0f);
  EXPECT_EQ(at(0, 1)[3], 0.0f);
  // A missing file leaves the layer without pixels and says so.
  s["layers"][2]["source"] = "missing.png";
  // The first session keeps the scene it was parsed from, so the changed source needs a new one.
  HostSession missing(Scene::parse(s, dir.string()), opt);
  missing.start();
  // The render itself succeeds: missing footage is reported in the log, by file name, and is not
  // an error of the frame.
  ASSERT_EQ(missing.renderFrame(0, img).err, PF_Err_NONE);
  EXPECT_EQ(img.pixels[3], 0.0f);
  ASSERT_FALSE(missing.log().empty());
  EXPECT_NE(missing.log().back().find("missing.png"), std::string::npos);
}

// ------------------------------------------------------------ the program
TEST_F(ImageFiles, ProgramRendersSceneFramesToFiles) {
  const std::string scene = std::string(HOST_TEST_SCENES) + "/fill.json";
  const std::string out = (dir / "f.%02d.png").string();
  const std::string cmd = std::string(VORTAN_HOST_EXE) + " -q --no-progress -p " + HOST_TEST_PLUGIN + " -s " + scene +
                          " -f 0-2 -b 16 --set \"Gain=0.5\" -o " + out;
  // Zero means the shell ran the program and the program itself exited with 0.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (int f = 0; f <= 2; ++f) {
    char name[32];
    // The pattern is filled in with the frame number, so the program must have written f.00.png to
    // f.02.png.
    std::snprintf(name, sizeof name, "f.%02d.png", f);
    ImageRGBA img;
    std::string err;
    ASSERT_TRUE(readImage((dir / name).string(), img, err)) << err;
    EXPECT_NEAR(img.pixels[0], 0.5f, 1.0f / 255);
  }
  // Mode 3 is one of the modes in which the plug-in fails. Its error output is thrown away because
  // only the exit status is checked: a failed frame must not end in 0.
  const std::string failing = std::string(VORTAN_HOST_EXE) + " -q -p " + HOST_TEST_PLUGIN + " -s " + scene +
                              " -f 0 --set Mode=3 -o " + (dir / "g.png").string() + " 2>/dev/null";
  EXPECT_NE(std::system(failing.c_str()), 0);
}

}  // namespace
