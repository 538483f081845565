// The entry point: registration, About, global setup, the commands it
// answers itself (sequence setup, flattened sequence data), the event chain's
// order and the catch-all around every command.
#include "fake_host.h"
#include "sim_effect/entry/effect_main.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/sequence_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

using namespace fakehost;

namespace {

// Every test here shares the fake host's state and one handler table, both living for the whole
// process. SetUp gives each test a fresh state and TearDown puts the table back, so a test may
// overwrite handlers or switch on host failures without undoing either itself.
class EffectEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // SequenceSetupKeepsAnExistingRecord, for one, ends with failNewHandle still set; this
    // assignment keeps that from the next test's allocations.
    state() = State{};
    saved = effectHandlers();
  }
  void TearDown() override {
    effectHandlers() = saved;
    // A test that is handed a handle must dispose of it before it ends, or it fails here even when
    // its own checks passed.
    EXPECT_TRUE(state().live.empty()) << state().live.size() << " handles left";
  }
  // The parameter and output pointers go in as null, so a handler reached through here must not
  // read them.
  PF_Err run(PF_Cmd cmd, PF_InData& in, PF_OutData& out, void* extra = nullptr) {
    return effectMain(cmd, &in, &out, nullptr, nullptr, extra);
  }
  EffectHandlers saved;
};

struct Registered {
  std::string name, match, category, entry, keywords, description;
  A_long kind = 0, major = 0, minor = 0, reserved = 0;
};
Registered g_registered;

A_Err onRegister2(void*, const A_char* name, const A_char* match, const A_char* category, const A_char* entry,
                  A_long kind, A_long major, A_long minor, A_long reserved, const A_char*, const A_char* keywords,
                  const A_char* description) {
  // The braces fill the members by position. The four numbers share one type, so reordering them
  // in the struct would swap values without a compile error. The strings are copied, which needs
  // non-null arguments.
  g_registered = {name, match, category, entry, keywords, description, kind, major, minor, reserved};
  return 0;
}

// Each fake handler appends its name, so comparing the whole list checks the order of calls and
// also that a skipped handler did not run.
std::vector<std::string> g_calls;
// Set anew for each case of the event test; a nonzero value makes that handler stop the chain.
PF_Err g_rampResult = 0, g_kelvinResult = 0;

PF_Err rampEvent(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, PF_EventExtra*) {
  g_calls.push_back("ramp");
  return g_rampResult;
}
PF_Err curveEvent(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, PF_EventExtra*) {
  g_calls.push_back("curve");
  return 0;
}
PF_Err kelvinEvent(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, PF_EventExtra*) {
  g_calls.push_back("kelvin");
  return g_kelvinResult;
}
PF_Err overlayEvent(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, PF_EventExtra*) {
  g_calls.push_back("overlay");
  // Differs from the 5 and 6 used for ramp and kelvin errors, so a result of 7 shows that the
  // chain ran to its end and passed on the overlay's own result.
  return 7;
}
PF_Err resetCheck(PF_InData*, PF_OutData*, PF_ParamDef*[]) {
  g_calls.push_back("reset");
  return 0;
}

}  // namespace

TEST_F(EffectEntry, RegistrationAndAbout) {
  ASSERT_EQ(registerEffect3(nullptr, onRegister2), 0);
  EXPECT_EQ(g_registered.name, "Vortan");
  EXPECT_EQ(g_registered.match, "VTSM Vortan");
  EXPECT_EQ(g_registered.category, "Tessaline");
  EXPECT_EQ(g_registered.entry, "EffectMain");
  EXPECT_EQ(g_registered.kind, PF_Kind_EFFECT);
  EXPECT_EQ(g_registered.major, 13);
  EXPECT_EQ(g_registered.minor, 29);
  EXPECT_EQ(g_registered.reserved, 8);
  EXPECT_NE(g_registered.keywords.find("NanoVDB, particles, Vortan"), std::string::npos);

  PF_InData in = inData();
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_ABOUT, in, out), 0);
  EXPECT_STREQ(out.return_msg, "Vortan v1.0.2\r\rSmoke & fire simulation for After Effects.\r\r");
}

TEST_F(EffectEntry, GlobalSetupReportsVersionAndFlags) {
  PF_InData in = inData(5);
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_GLOBAL_SETUP, in, out), 0);
  EXPECT_EQ(out.my_version, 0x00081601u);
  // After Effects compares these flags with the ones in the plug-in's PiPL resource, so a change
  // to them has to be made in both places.
  EXPECT_EQ(out.out_flags, 0x06008414);
  EXPECT_EQ(out.out_flags2, 0x00a01402);
  EXPECT_EQ(g_aegpPluginId.load(), 42);
  EXPECT_EQ(state().registerCalls, 1);
  // A host with suites but no utility suite: the missing suite is the result.
  static SPBasicSuite empty{[](const char*, A_long, const void** s) -> SPErr {
                              *s = nullptr;
                              return A_Err_MISSING_SUITE;
                            },
                            releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  in.pica_basicP = &empty;
  EXPECT_EQ(run(PF_Cmd_GLOBAL_SETUP, in, out), PF_Err_BAD_CALLBACK_PARAM);
}

TEST_F(EffectEntry, UnansweredCommandsChangeNothing) {
  // 99 and -3 lie outside the command list, and PF_Cmd_RENDER is left unanswered like them:
  // success, with nothing written.
  for (A_long cmd : {A_long(PF_Cmd_SEQUENCE_FLATTEN), A_long(PF_Cmd_UNUSED_0), A_long(PF_Cmd_RENDER), A_long(PF_Cmd_DO_DIALOG), A_long(99), A_long(-3)}) {
    PF_InData in = inData();
    PF_OutData out{};
    // A nonzero fill makes a stray write of zero visible too; against a cleared struct it would
    // pass unnoticed.
    std::memset(&out, 0x3C, sizeof out);
    PF_OutData before = out;
    EXPECT_EQ(run(PF_Cmd(cmd), in, out), 0) << cmd;
    EXPECT_EQ(std::memcmp(&before, &out, sizeof out), 0) << cmd;
  }
}

TEST_F(EffectEntry, SequenceSetupKeepsAnExistingRecord) {
  PF_InData in = inData();
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, out), 0);
  ASSERT_NE(out.sequence_data, nullptr);
  ASSERT_EQ(handleSize(out.sequence_data), 16u);
  SequenceData d = read<SequenceData>(out.sequence_data);
  EXPECT_EQ(d.version, 3);
  EXPECT_EQ(d.simId, 0u);
  EXPECT_EQ(d.seed, 0u);
  PF_Handle first = out.sequence_data;
  // A new record has simId 0, so a 9 that survives the second setup shows that the contents were
  // kept as well as the handle.
  static_cast<SequenceData*>(*first)->simId = 9;
  ASSERT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, out), 0);
  EXPECT_EQ(out.sequence_data, first);
  EXPECT_EQ(read<SequenceData>(first).simId, 9u);
  disposeHandle(first);

  state().failNewHandle = true;
  // With a handle still in place setup would keep it and never allocate, so the failure would not
  // be reached; the old pointer is also already disposed of.
  out.sequence_data = nullptr;
  EXPECT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, out), PF_Err_OUT_OF_MEMORY);
}

TEST_F(EffectEntry, FlattenedSequenceDataIsSixteenBytes) {
  struct Case {
    std::vector<uint8_t> stored;  // empty: no sequence data
    std::vector<uint8_t> flat;
  };
  // Stored data is fitted to 16 bytes: 8 bytes of 0xAB come back followed by 8 zeros, and 20 bytes
  // of 0x11 are cut to 16. The bytes 1 to 16 in the whole record differ from each other, so a
  // shifted copy would show.
  std::vector<uint8_t> whole(16), head(8, 0xAB), longer(20, 0x11);
  for (int i = 0; i < 16; ++i) whole[size_t(i)] = uint8_t(i + 1);
  std::vector<uint8_t> headFlat(16, 0);
  std::fill(headFlat.begin(), headFlat.begin() + 8, 0xAB);
  const Case cases[] = {{{}, std::vector<uint8_t>(16, 0)},
                        {whole, whole},
                        {head, headFlat},
                        {longer, std::vector<uint8_t>(16, 0x11)}};
  for (const Case& c : cases) {
    PF_Handle seq = c.stored.empty() ? nullptr : handleWith(c.stored.data(), c.stored.size());
    PF_InData in = inData(0, seq);
    PF_OutData out{};
    ASSERT_EQ(run(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, in, out), 0);
    ASSERT_NE(out.sequence_data, nullptr);
    ASSERT_EQ(handleSize(out.sequence_data), 16u);
    EXPECT_EQ(std::memcmp(*out.sequence_data, c.flat.data(), 16), 0);
    // The lock taken to fill the new handle must be released before the handle is returned.
    EXPECT_EQ(blockOf(out.sequence_data)->locks, 0);
    disposeHandle(out.sequence_data);
    // The input handle stays with the caller: the command returns a separate one, and both are
    // freed here.
    disposeHandle(seq);
  }
  PF_InData in = inData();
  PF_OutData out{};
  state().failLock = true;
  EXPECT_EQ(run(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, in, out), PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_TRUE(state().live.empty()) << "the unlockable handle is disposed of";
  // Locking works again, so the next error can only come from the failed allocation.
  state().failLock = false;
  state().failNewHandle = true;
  EXPECT_EQ(run(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, in, out), PF_Err_OUT_OF_MEMORY);
}

TEST_F(EffectEntry, EventChainOrder) {
  EffectHandlers& h = effectHandlers();
  h.rampUiEvent = rampEvent;
  h.curveUiEvent = curveEvent;
  h.kelvinUiEvent = kelvinEvent;
  h.compOverlayEvent = overlayEvent;
  h.resetSimOnArbParamChange = resetCheck;
  // The reset check sits between curve and kelvin. It is skipped for a click that starts a drag
  // and for a drag that is not the last, so it runs once the gesture ends. A kelvin error
  // therefore comes too late to prevent it, as the last case shows.
  struct Case {
    PF_EventType type;
    bool sendDrag, lastTime;
    PF_Err ramp, kelvin;
    std::vector<std::string> calls;
    PF_Err result;
  } cases[] = {
      {PF_Event_DO_CLICK, true, false, 0, 0, {"ramp", "curve", "kelvin", "overlay"}, 7},  // a drag starts: no reset
      {PF_Event_DO_CLICK, false, false, 0, 0, {"ramp", "curve", "reset", "kelvin", "overlay"}, 7},
      {PF_Event_DRAG, false, false, 0, 0, {"ramp", "curve", "kelvin", "overlay"}, 7},
      {PF_Event_DRAG, false, true, 0, 0, {"ramp", "curve", "reset", "kelvin", "overlay"}, 7},  // last drag
      {PF_Event_DRAW, false, false, 0, 0, {"ramp", "curve", "reset", "kelvin", "overlay"}, 7},
      {PF_Event_DO_CLICK, false, false, 5, 0, {"ramp"}, 5},  // a ramp error skips the rest
      {PF_Event_DRAW, false, false, 0, 6, {"ramp", "curve", "reset", "kelvin"}, 6},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    g_rampResult = c.ramp;
    g_kelvinResult = c.kelvin;
    PF_EventExtra e{};
    e.e_type = c.type;
    // Drag events carry their data in the do_click member as well, so these two assignments serve
    // clicks and drags alike.
    e.u.do_click.send_drag = c.sendDrag;
    e.u.do_click.last_time = c.lastTime;
    PF_InData in = inData();
    PF_OutData out{};
    EXPECT_EQ(run(PF_Cmd_EVENT, in, out, &e), c.result);
    EXPECT_EQ(g_calls, c.calls) << "event " << c.type;
  }
}

TEST_F(EffectEntry, CatchAllTurnsThrowsIntoResults) {
  EffectHandlers& h = effectHandlers();
  // A thrown PF_Err comes back unchanged, while the other two throws become 512. The return type
  // is spelled out because a body that only throws would deduce void.
  h.updateParamsUi = [](PF_InData*, PF_OutData*, PF_ParamDef*[]) -> PF_Err { throw PF_Err(516); };
  h.smartRender = [](PF_InData*, PF_OutData*, PF_SmartRenderExtra*) -> PF_Err {
    throw std::runtime_error("boom");
  };
  // A double is neither a std::exception nor converted to PF_Err by a catch clause, so only a
  // catch-all handler stops it.
  h.smartPreRender = [](PF_InData*, PF_OutData*, PF_PreRenderExtra*) -> PF_Err { throw 3.5; };
  PF_InData in = inData();
  PF_OutData out{};
  EXPECT_EQ(run(PF_Cmd_UPDATE_PARAMS_UI, in, out), 516);
  EXPECT_EQ(run(PF_Cmd_SMART_RENDER, in, out), 512);
  EXPECT_EQ(run(PF_Cmd_SMART_PRE_RENDER, in, out), 512);
}

TEST_F(EffectEntry, GlobalSetdownWithNothingToFree) {
  PF_InData in = inData();
  PF_OutData out{};
  EXPECT_EQ(run(PF_Cmd_GLOBAL_SETDOWN, in, out), 0);
  // Setdown must accept a renderer that was never created and leave the pointer null.
  EXPECT_EQ(g_sharedRenderer, nullptr);
}

TEST(EffectOnceFlags, ExactlyOneThreadClaimsAFlag) {
  // A race may not show in a single try, so eight threads compete for a new flag in each of 20
  // rounds.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> flag{false};
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        if (claimOnce(flag)) ++winners;
      });
    // Joining first makes the count final, and keeps the threads from outliving the flag and
    // counter they hold by reference.
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
  }
}
