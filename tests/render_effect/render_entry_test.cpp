// The render effect's entry: registration, About and global setup, the
// sequence commands (setup, resetup from every stored layout, setdown, flat
// copy), the answer to another instance's query and the catch-all.
#include "fake_host.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/render_request.h"
#include "render_effect/frame/render_sequence_data.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace fakehost;

namespace {

// Fixture shared by the tests that drive the entry through the fake host. It resets the host
// before a test and puts the handler table back after it, so a test may replace handlers or make
// the host fail without affecting the next one. Layer maps and the layer id counter are outside
// this reset, so a test that depends on them must set them itself.
class RenderEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    state() = State{};
    // renderEffectHandlers() gives a table that can be written in place, so the copy has to be
    // taken before the test body swaps an entry.
    saved = renderEffectHandlers();
  }
  void TearDown() override {
    renderEffectHandlers() = saved;
    // A handle still alive here fails the test, so a test must dispose what the entry hands it as
    // well as the input handles it made.
    EXPECT_TRUE(state().live.empty()) << state().live.size() << " handles left";
  }
  // The parameter list and output world are always null here, so this helper only suits commands
  // that need neither.
  PF_Err run(PF_Cmd cmd, PF_InData& in, PF_OutData& out, void* extra = nullptr) {
    return renderEffectMain(cmd, &in, &out, nullptr, nullptr, extra);
  }
  RenderEffectHandlers saved;
};

std::string g_name, g_match;
// Stands in for the host's registration callback. It leaves the name and match name in globals for
// the test to compare, and checks the entry point and kind on the spot.
A_Err onRegister(void*, const A_char* name, const A_char* match, const A_char*, const A_char* entry, A_long kind,
                 A_long, A_long, A_long, const A_char*, const A_char*, const A_char*) {
  g_name = name;
  g_match = match;
  EXPECT_STREQ(entry, "EffectMain");
  EXPECT_EQ(kind, PF_Kind_EFFECT);
  return 0;
}

TEST_F(RenderEntry, RegistrationAboutAndGlobalSetup) {
  ASSERT_EQ(registerRenderEffect3(nullptr, onRegister), 0);
  EXPECT_EQ(g_name, "Vortan Render");
  EXPECT_EQ(g_match, "VTRD Vortan Render");

  PF_InData in = inData(5);
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_ABOUT, in, out), 0);
  EXPECT_STREQ(out.return_msg,
               "Vortan Render v1.0.2\r\rLoad and play back sequences baked from Vortan.\r\r"
               "Includes OpenVDB (Apache-2.0). Requires NVIDIA CUDA.");

  ASSERT_EQ(run(PF_Cmd_GLOBAL_SETUP, in, out), 0);
  // In the After Effects SDK's version packing, 0x00081601 is 1 << 19 (major 1), 2 << 11 (bug fix
  // 2), 3 << 9 (release stage) and build 1. That agrees with the v1.0.2 in the About text, so the
  // two have to change together.
  EXPECT_EQ(out.my_version, 0x00081601u);
  EXPECT_EQ(out.out_flags, 0x06008410);
  EXPECT_EQ(out.out_flags2, 0x00A01402);
  EXPECT_EQ(state().registerCalls, 1);
}

TEST_F(RenderEntry, UnansweredCommandsReturnZeroAndTouchNothing) {
  // The last two values are not named commands. They check that an unknown number, positive or
  // negative, takes the same quiet path as a known command without an answer.
  for (A_long cmd : {A_long(PF_Cmd_SEQUENCE_FLATTEN), A_long(PF_Cmd_RENDER), A_long(99), A_long(-3)}) {
    PF_InData in = inData(5);
    PF_OutData out{};
    EXPECT_EQ(run(PF_Cmd(cmd), in, out), 0) << cmd;
    EXPECT_EQ(out.sequence_data, nullptr);
    EXPECT_TRUE(state().live.empty());
  }
}

TEST_F(RenderEntry, CatchAllTurnsThrowsIntoResults) {
  // Neither replacement handler touches its arguments, so run can pass a null extra. A
  // runtime_error has no code of its own and comes back as 512, while a thrown integer comes back
  // as itself.
  renderEffectHandlers().smartRender = [](PF_InData*, PF_OutData*, PF_SmartRenderExtra*) -> PF_Err {
    throw std::runtime_error("boom");
  };
  renderEffectHandlers().smartPreRender = [](PF_InData*, PF_OutData*, PF_PreRenderExtra*) -> PF_Err { throw 516; };
  PF_InData in = inData(5);
  PF_OutData out{};
  EXPECT_EQ(run(PF_Cmd_SMART_RENDER, in, out), 512);
  EXPECT_EQ(run(PF_Cmd_SMART_PRE_RENDER, in, out), 516);
  // A host without the utility suite fails global setup with 516.
  SPBasicSuite none{[](const char*, A_long, const void** s) -> SPErr {
                      *s = nullptr;
                      return SPErr(A_Err_MISSING_SUITE);
                    },
                    releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  in.pica_basicP = &none;
  EXPECT_EQ(run(PF_Cmd_GLOBAL_SETUP, in, out), 516);
}

TEST_F(RenderEntry, SequenceSetupWritesAFreshRecordOnce) {
  PF_InData in = inData(5);
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, out), 0);
  ASSERT_NE(out.sequence_data, nullptr);
  // Pins the stored size. Resetup tells layouts apart by size, so a field added to the record
  // would also move the boundaries in the resetup cases below.
  EXPECT_EQ(handleSize(out.sequence_data), 18696u);
  const auto d = read<RenderSequenceData>(out.sequence_data);
  // A handle points to a pointer to the block, hence the double indirection. Comparing raw bytes
  // fixes the order of the magic in memory, not just its integer value.
  EXPECT_EQ(std::memcmp(*reinterpret_cast<char**>(out.sequence_data), "DRTV", 4), 0);
  EXPECT_EQ(d.version, 3);
  EXPECT_EQ(d.combineCount, 0);
  EXPECT_EQ(d.path[0], 0);
  PF_Handle first = out.sequence_data;
  // The out-data still holds the first handle. Setup must keep it, since a replacement would leave
  // the first one without an owner.
  ASSERT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, out), 0);
  EXPECT_EQ(out.sequence_data, first);
  disposeHandle(first);

  state().failNewHandle = true;
  PF_OutData none{};
  // Setup without memory reports success and leaves the data null, unlike resetup and the flat
  // copy, which return an out-of-memory error.
  EXPECT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, none), 0);
  EXPECT_EQ(none.sequence_data, nullptr);
}

// A stored record of `size` bytes: the current record's first bytes, with an
// old single Combine path at +1064 when the size holds one.
std::vector<uint8_t> storedRecord(size_t size, const RenderSequenceData& current, const char* oldCombinePath) {
  // Starts from zeros, so a size beyond the current record, such as 20000, has a zero tail after
  // the 18696 copied bytes.
  std::vector<uint8_t> bytes(size, 0);
  if (size) std::memcpy(bytes.data(), &current, std::min(size, sizeof current));  // no block to copy to at size 0
  if (oldCombinePath && size >= kStoredOneCombineBytes && size < kStoredNoCuttersBytes) {
    // The copy above put part of the current record's Combine data here. Clearing all 1024 bytes
    // removes it and also supplies the terminator that the next copy leaves out.
    std::memset(bytes.data() + 1064, 0, 1024);
    std::memcpy(bytes.data() + 1064, oldCombinePath, std::strlen(oldCombinePath));
    const int32_t isSeq = 1, first = 7;
    std::memcpy(bytes.data() + 2088, &isSeq, 4);
    std::memcpy(bytes.data() + 2092, &first, 4);
  }
  return bytes;
}

// A filled record whose ids differ from field to field, so a value read from the wrong place shows
// up in the comparisons. Callers change single fields to make their own case.
RenderSequenceData richRecord() {
  RenderSequenceData d;
  initRenderSequenceData(d);
  // Older than the version resetup writes, so finding 3 afterwards proves that the field was
  // rewritten and not just copied.
  d.version = 2;
  writeStoredPath(d.path, "/shots/plume_0001.vdb");
  d.isSequence = 1;
  d.firstFrame = 1;
  d.layerId = 9;
  d.combineCount = 3;
  for (int i = 0; i < 3; ++i) {
    writeStoredPath(d.combine[i].path, "/shots/src" + std::to_string(i) + ".vdb");
    d.combine[i].nullLayerId = 100 + i;
  }
  d.cutterCount = 2;
  d.cutters[0] = defaultCutterEntry(55);
  d.cutters[1] = defaultCutterEntry(56);
  return d;
}

// Runs one resetup on the given bytes and returns a copy of the result, taken before its handle is
// disposed. Input and result are disposed separately, so resetup must return a new handle and
// leave the input alive. With no result the returned record is all zero and fails the callers'
// magic check.
RenderSequenceData resetupFrom(const std::vector<uint8_t>& stored, PF_Err* err = nullptr) {
  PF_Handle h = handleWith(stored.data(), stored.size());
  PF_InData in = inData(5, h);
  PF_OutData out{};
  const PF_Err e = renderEffectMain(PF_Cmd_SEQUENCE_RESETUP, &in, &out, nullptr, nullptr, nullptr);
  if (err) *err = e;
  RenderSequenceData d{};
  if (out.sequence_data) {
    EXPECT_EQ(handleSize(out.sequence_data), 18696u);
    d = read<RenderSequenceData>(out.sequence_data);
    disposeHandle(out.sequence_data);
  }
  disposeHandle(h);
  return d;
}

TEST_F(RenderEntry, ResetupReadsEveryStoredLayoutBySize) {
  const RenderSequenceData rich = richRecord();
  struct Case {
    size_t size;
    bool path;
    int32_t combines, cutters;
    uint32_t layerId;
    const char* firstCombine;
  };
  // Sizes sit on and between the layout boundaries, and a size in between reads as the largest
  // layout that fits. For example, 2103 is one byte short of the single Combine layout, so the
  // path and layer id survive but no Combine entry does. At 1048 only the path part is present and
  // the layer id reads 0.
  const Case cases[] = {
      {18696, true, 3, 2, 9, "/shots/src0.vdb"}, {20000, true, 3, 2, 9, "/shots/src0.vdb"},
      {17776, true, 3, 0, 9, "/shots/src0.vdb"}, {18000, true, 3, 0, 9, "/shots/src0.vdb"},
      {2104, true, 1, 0, 9, "/old/combine.vdb"},  {5000, true, 1, 0, 9, "/old/combine.vdb"},
      {1064, true, 0, 0, 9, ""},                  {2103, true, 0, 0, 9, ""},
      {1048, true, 0, 0, 0, ""},                  {1047, false, 0, 0, 0, ""},
      {4, false, 0, 0, 0, ""},                    {0, false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const RenderSequenceData d = resetupFrom(storedRecord(c.size, rich, "/old/combine.vdb"));
    EXPECT_EQ(d.magic, kRenderSequenceMagic);
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(storedPathView(d.path), c.path ? "/shots/plume_0001.vdb" : "");
    EXPECT_EQ(d.combineCount, c.combines);
    EXPECT_EQ(d.cutterCount, c.cutters);
    EXPECT_EQ(d.layerId, c.layerId);
    EXPECT_EQ(storedPathView(d.combine[0].path), c.firstCombine);
    if (c.size == 2104) {
      EXPECT_EQ(d.combine[0].isSequence, 1);
      EXPECT_EQ(d.combine[0].firstFrame, 7);
      // The source record's first entry had null layer 100. The old single Combine layout must
      // give 0 instead of picking that up.
      EXPECT_EQ(d.combine[0].nullLayerId, 0u);
    }
    // Checks the second cutter, which also shows that the entries are read at the right spacing.
    if (c.cutters) EXPECT_EQ(d.cutters[1].nullLayerId, 56u);
  }
  // A 2,104-byte record whose Combine path is empty keeps no entry.
  EXPECT_EQ(resetupFrom(storedRecord(2104, rich, "")).combineCount, 0);
  // Bytes without the magic open fresh.
  std::vector<uint8_t> foreign = storedRecord(18696, rich, nullptr);
  // Size and remaining content are valid, so only the changed first byte can make resetup reject
  // the record.
  foreign[0] ^= 0xFF;
  const RenderSequenceData d = resetupFrom(foreign);
  EXPECT_EQ(d.path[0], 0);
  EXPECT_EQ(d.combineCount, 0);
}

TEST_F(RenderEntry, ResetupClampsDamagedCountsAndTerminatesPaths) {
  RenderSequenceData damaged = richRecord();
  damaged.combineCount = 1000;
  damaged.cutterCount = -4;
  std::memset(damaged.path, 'a', sizeof damaged.path);
  // Slot 15 is the last one. A count of 1000 is cut to 16, which keeps this slot in use, so its
  // path needs a terminator too: 1024 filled bytes become 1023 characters.
  std::memset(damaged.combine[15].path, 'b', sizeof damaged.combine[15].path);
  RenderSequenceData d = resetupFrom(storedRecord(18696, damaged, nullptr));
  EXPECT_EQ(d.combineCount, 16);
  EXPECT_EQ(d.cutterCount, 0);
  EXPECT_EQ(storedPathView(d.path).size(), 1023u);
  EXPECT_EQ(storedPathView(d.combine[15].path).size(), 1023u);
  damaged.combineCount = -1;
  damaged.cutterCount = 13;
  d = resetupFrom(storedRecord(18696, damaged, nullptr));
  EXPECT_EQ(d.combineCount, 0);
  EXPECT_EQ(d.cutterCount, 12);
}

TEST_F(RenderEntry, RestoredLayerIdRaisesTheCounter) {
  RenderSequenceData d = richRecord();
  d.layerId = 41;
  g_layerIdCounter = 3;
  resetupFrom(storedRecord(18696, d, nullptr));
  // The counter holds the next id to give out, so restoring 41 must move it from 3 to 42.
  // Otherwise a later layer could be given an id already in use.
  EXPECT_EQ(nextLayerId(), 42u);
  // A counter already above the restored id stays where it is.
  g_layerIdCounter = 100;
  resetupFrom(storedRecord(18696, d, nullptr));
  EXPECT_EQ(nextLayerId(), 100u);
}

TEST_F(RenderEntry, ResetupAndFlatCopyWithoutHostMemoryReturnFour) {
  const RenderSequenceData rich = richRecord();
  PF_Handle h = handleWith(&rich, sizeof rich);
  PF_InData in = inData(5, h);
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, in, out), 0);
  ASSERT_NE(out.sequence_data, nullptr);
  EXPECT_EQ(handleSize(out.sequence_data), 18696u);
  // The flat copy is byte for byte. The version stays 2, so upgrading is left to resetup.
  EXPECT_EQ(std::memcmp(*reinterpret_cast<void**>(out.sequence_data), &rich, sizeof rich), 0);
  disposeHandle(out.sequence_data);

  // Set only after the input handle exists, so that just the entry's own allocations fail.
  state().failNewHandle = true;
  PF_OutData none{};
  EXPECT_EQ(run(PF_Cmd_SEQUENCE_RESETUP, in, none), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(run(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, in, none), PF_Err_OUT_OF_MEMORY);
  // Both failing commands must also release their lock on the input handle before they return.
  EXPECT_EQ(blockOf(h)->locks, 0);
  disposeHandle(h);
}

// Fake parameter checkout that turns on only the checkbox at index 2. A pass-through answer of 1
// therefore shows that this index was read and not a neighbour.
PF_Err checkoutPassThroughOn(PF_ProgPtr, PF_ParamIndex index, A_long, A_long, A_u_long, PF_ParamDef* param) {
  std::memset(param, 0, sizeof *param);
  param->param_type = PF_Param_CHECKBOX;
  param->u.bd.value = index == 2 ? 1 : 0;
  return PF_Err_NONE;
}

TEST_F(RenderEntry, QueryAnswers) {
  RenderSequenceData d = richRecord();
  d.reserved0 = 0;
  PF_Handle h = handleWith(&d, sizeof d);
  PF_InData in = inData(5, h);
  in.inter.checkout_param = checkoutPassThroughOn;
  in.inter.checkin_param = checkin;
  PF_OutData out{};

  InstanceQuery q{};
  q.magic = kInstanceQueryMagic;
  ASSERT_EQ(run(PF_Cmd_COMPLETELY_GENERAL, in, out, &q), 0);
  EXPECT_EQ(q.found, 1);
  EXPECT_STREQ(q.path, "/shots/plume_0001.vdb");
  EXPECT_EQ(q.isSequence, 1);
  EXPECT_EQ(q.firstFrame, 1);
  EXPECT_EQ(q.layerId, 9u);
  EXPECT_EQ(q.passThrough, 1);

  // An instance without a file: found 0, empty path.
  RenderSequenceData empty;
  initRenderSequenceData(empty);
  PF_Handle e = handleWith(&empty, sizeof empty);
  PF_InData inEmpty = inData(6, nullptr);
  PF_OutData outWithData{};
  outWithData.sequence_data = e;  // taken from the out-data when the in-data has none
  InstanceQuery q2{};
  q2.magic = kInstanceQueryMagic;
  // Filled with stale values first, so the expected zero and empty path must have been written by
  // the answer.
  q2.found = 1;
  std::memset(q2.path, 'x', 10);
  ASSERT_EQ(run(PF_Cmd_COMPLETELY_GENERAL, inEmpty, outWithData, &q2), 0);
  EXPECT_EQ(q2.found, 0);
  EXPECT_EQ(q2.path[0], 0);

  // Without the magic the record is left untouched; a null extra is fine.
  InstanceQuery q3{};
  // A value that neither kind of answer writes, with the magic left at zero, so any write to the
  // record would show.
  q3.found = 77;
  ASSERT_EQ(run(PF_Cmd_COMPLETELY_GENERAL, in, out, &q3), 0);
  EXPECT_EQ(q3.found, 77);
  EXPECT_EQ(run(PF_Cmd_COMPLETELY_GENERAL, in, out, nullptr), 0);
  disposeHandle(h);
  disposeHandle(e);
}

TEST_F(RenderEntry, SequenceSetdownReleasesTheInstancesLayer) {
  PF_InData in = inData(5);
  PF_OutData out{};
  ASSERT_EQ(run(PF_Cmd_SEQUENCE_SETUP, in, out), 0);
  in.sequence_data = out.sequence_data;
  {
    // Each lock is confined to its own block and released before setdown runs. std::mutex is not
    // recursive, so holding one here could hang a setdown that takes it.
    std::lock_guard<std::mutex> lock(g_instanceLayerMutex);
    g_effectRefLayerIds[in.effect_ref] = 777;
  }
  {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    ASSERT_NE(getOrCreateNvdbState(777), nullptr);
  }
  ASSERT_EQ(run(PF_Cmd_SEQUENCE_SETDOWN, in, out), 0);
  EXPECT_EQ(g_layerStates.count(777), 0u);
  EXPECT_EQ(g_effectRefLayerIds.count(in.effect_ref), 0u);
  // Setdown frees the sequence handle itself, so this test must not dispose it again.
  EXPECT_TRUE(state().live.empty());
  // No sequence data: nothing to do.
  PF_InData bare = inData(5);
  EXPECT_EQ(run(PF_Cmd_SEQUENCE_SETDOWN, bare, out), 0);
}

TEST(RenderRequestRecord, FixedWordsSitAtTheirOffsets) {
  // Allocated on the heap because the record is large: the last offset checked below is 132244.
  auto* r = new RenderRequest{};
  writeRequestFixedWords(*r);
  const auto* bytes = reinterpret_cast<const uint8_t*>(r);
  // Reads by byte offset instead of member name, so inserting or resizing a member fails the
  // checks on the words after it. memcpy avoids alignment and aliasing trouble.
  auto word = [&](size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
  };
  auto real = [&](size_t offset) {
    float v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
  };
  EXPECT_EQ(std::memcmp(bytes, "DRTV", 4), 0);
  EXPECT_EQ(word(4), 3);
  EXPECT_EQ(word(1036), 1);
  EXPECT_EQ(real(1124), 1.0f);
  EXPECT_EQ(word(1184), 2);
  EXPECT_EQ(word(1188), 3);
  // Exact comparison works because the float is stored from a constant and read back bit for bit,
  // with no arithmetic in between.
  EXPECT_EQ(real(1680), 1.2f);
  EXPECT_EQ(word(2424), 1);
  EXPECT_EQ(real(4600), 1.0f);
  EXPECT_EQ(word(4604), 1);
  EXPECT_EQ(real(23248), 1.0f);
  EXPECT_EQ(real(23520), 1.0f);
  EXPECT_EQ(word(23800), 1);
  EXPECT_EQ(word(23804), 1);
  EXPECT_EQ(real(132232), 16.0f);
  EXPECT_EQ(word(132236), 4);
  EXPECT_EQ(word(132240), 6);
  EXPECT_EQ(real(132244), 0.04f);
  delete r;
}

}  // namespace
