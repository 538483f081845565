// Greying of controls on the update-params-UI command: a table of control
// states against the controls they grey and enable, what reaches the host
// (only changes, never an arbitrary-data control), and the missing suite.
#include "fake_host.h"
#include "sim_effect/controls/control_greying.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/entry/effect_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// The host's side: the parameter array of one instance and a Param Utils
// suite that records each update and keeps its flags, as a host does.
struct GreyingHost {
  std::vector<PF_ParamDef> defs;
  std::vector<PF_ParamDef*> ptrs;
  std::vector<std::pair<PF_ParamIndex, A_long>> updates;  // index, ui flags sent
  bool withSuite = true;

  GreyingHost() {
    fakehost::state() = fakehost::State{};
    PF_InData in = fakehost::inData();
    defs.resize(kControlCount);
    for (int32_t i = 1; i < kControlCount; ++i) EXPECT_EQ(buildControlDef(&in, *controlRow(i), defs[size_t(i)]), 0);
    for (auto& d : defs) ptrs.push_back(&d);
    ptrs[0] = nullptr;  // the input layer's entry plays no part
  }
  ~GreyingHost() {
    // The host owns both handles of an arbitrary-data control: the default
    // the effect made and the value (none here, or one of its own).
    for (auto& d : defs) {
      if (d.param_type != PF_Param_ARBITRARY_DATA) continue;
      if (d.u.arb_d.value != d.u.arb_d.dephault) fakehost::disposeHandle(d.u.arb_d.value);
      fakehost::disposeHandle(d.u.arb_d.dephault);
    }
    self() = nullptr;
  }
  static GreyingHost*& self() {
    static GreyingHost* s = nullptr;
    return s;
  }
  static PF_Err update(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) {
    GreyingHost* h = self();
    h->updates.push_back({index, def->ui_flags});
    h->defs[size_t(index)].ui_flags = def->ui_flags;
    h->defs[size_t(index)].flags = def->flags;
    return PF_Err_NONE;
  }
  static SPErr acquire(const char* name, A_long version, const void** suite) {
    static PF_ParamUtilsSuite3 utils{};
    utils.PF_UpdateParamUI = update;
    *suite = nullptr;
    if (self()->withSuite && !std::strcmp(name, kPFParamUtilsSuite) && version == kPFParamUtilsSuiteVersion3)
      *suite = &utils;
    return *suite ? SPErr(kSPNoError) : SPErr(A_Err_MISSING_SUITE);
  }
  static SPErr release(const char*, A_long) { return kSPNoError; }

  void set(int32_t index, int32_t value) {
    PF_ParamDef& d = defs[size_t(index)];
    if (d.param_type == PF_Param_POPUP) d.u.pd.value = value;
    else d.u.bd.value = value;
  }
  // The command through the effect's entry point.
  PF_Err run() {
    self() = this;
    static SPBasicSuite basic{acquire, release, nullptr, nullptr, nullptr, nullptr, nullptr};
    PF_InData in = fakehost::inData();
    in.pica_basicP = &basic;
    PF_OutData out{};
    updates.clear();
    return effectMain(PF_Cmd_UPDATE_PARAMS_UI, &in, &out, ptrs.data(), nullptr, nullptr);
  }
  bool greyed(int32_t index) const { return (defs[size_t(index)].ui_flags & PF_PUI_DISABLED) != 0; }
};

// Control states as (index, value) pairs over the defaults of the list.
using States = std::vector<std::pair<int32_t, int32_t>>;

constexpr int32_t kEmitFromLayer = 5, kStream = 1, kExplosion = 2, kShockwave = 4;

struct GreyingCase {
  const char* what;
  States states;
  std::vector<int32_t> greyed;
  std::vector<int32_t> enabled;
};

const std::vector<int32_t> kPointControls = {102, 103, 104, 105, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117,
                                             118, 119, 120, 121, 122, 123, 124, 125, 139, 140, 141, 142, 143, 146,
                                             147, 148, 149, 150, 151, 152, 155, 156, 157, 166, 167, 179, 180, 181,
                                             182, 183};
const std::vector<int32_t> kEmitterVelocity = {82, 84, 85, 86, 87, 90, 91, 92, 95, 96, 97};

const GreyingCase kCases[] = {
    {"points off", {{101, 0}}, kPointControls, kEmitterVelocity},
    {"layer emitter with points reads as a stream whatever Burst Type holds",
     {{42, kEmitFromLayer}, {101, 1}, {108, kShockwave}},
     {108, 110, 125, 109, 87, 82, 115, 122, 48},
     {111, 112, 113, 116, 150, 124, 44}},
    {"shockwave", {{101, 1}, {108, kShockwave}}, {124, 114, 121, 150, 115, 122}, {110, 125, 109, 111, 112, 116}},
    {"explosion", {{101, 1}, {108, kExplosion}}, {110, 125, 112, 150}, {109, 114, 121, 122, 124}},
    {"stream without heads only", {{101, 1}, {108, kStream}, {124, 0}}, {114, 121, 109}, {150, 124, 111}},
    {"stream with heads only", {{101, 1}, {108, kStream}, {124, 1}}, {109}, {114, 121}},
    {"shape noise follows its checkbox",
     {{101, 1}, {108, kStream}, {116, 1}},
     {},
     {117, 118, 119, 120}},
    {"collisions off", {{101, 1}, {179, 1}}, {180, 181, 182, 183, 151}, {179}},
    {"points die on contact", {{101, 1}, {179, 2}, {180, 3}}, {181, 182, 183, 151}, {180}},
    {"one Layer collider slot", {{341, 1}, {343, 6}, {345, 1}}, {342, 346}, {340, 344, 347}},
    {"no collider", {{341, 1}, {343, 1}, {345, 1}}, {340, 342, 344, 346, 347}, {}},
    {"sphere collider", {{341, 2}, {343, 1}, {345, 1}}, {340, 344}, {342, 347}},
    {"shape emitter without surface only", {{42, 1}, {48, 0}}, {44, 47}, {48, 45, 78}},
    {"render smoke off", {{379, 0}, {404, 1}}, {380, 393, 394, 497, 498, 422}, {405, 478}},
    {"smoke colour from density", {{379, 1}, {394, 2}}, {393}, {394, 380}},
    {"scatter uses the fire's range", {{437, 1}, {448, 1}, {459, 0}}, {450, 451, 460, 463}, {438, 448, 459}},
    {"occluder with smoke shadows only", {{506, 1}, {512, 0}, {515, 1}}, {513}, {514, 507, 511, 512}},
    {"occluder off", {{506, 0}, {512, 1}}, {507, 510, 511, 512, 513, 514, 515}, {478}},
    {"colour from layer off", {{44, 0}}, {522}, {}},
    {"comp lights off", {{477, 0}}, {491, 492}, {488, 489, 490}},
};

}  // namespace

TEST(ControlGreying, TableOfControlStates) {
  for (const GreyingCase& c : kCases) {
    GreyingHost host;
    for (auto [index, value] : c.states) host.set(index, value);
    ASSERT_EQ(host.run(), PF_Err_NONE) << c.what;
    for (int32_t i : c.greyed) EXPECT_TRUE(host.greyed(i)) << c.what << ": " << controlRow(i)->name << " (" << i << ")";
    for (int32_t i : c.enabled) EXPECT_FALSE(host.greyed(i)) << c.what << ": " << controlRow(i)->name << " (" << i << ")";
  }
}

TEST(ControlGreying, OnlyChangesReachTheHostAndArbitraryDataIsNeverGreyed) {
  GreyingHost host;
  // Every covered control starts greyed: each that the rules enable is sent
  // once, and the first run covers exactly the 138 controls of the rules.
  for (int32_t i : greyedControls()) host.defs[size_t(i)].ui_flags |= PF_PUI_DISABLED;
  host.set(101, 0);
  ASSERT_EQ(host.run(), PF_Err_NONE);
  std::set<int32_t> sent;
  for (auto [index, flags] : host.updates) {
    EXPECT_TRUE(sent.insert(index).second) << "control " << index << " sent twice";
    EXPECT_EQ(flags & PF_PUI_DISABLED, 0);
  }
  const auto covered = greyedControls();
  EXPECT_EQ(covered.size(), size_t(kGreyedControlCount));
  for (int32_t i : sent) EXPECT_TRUE(std::find(covered.begin(), covered.end(), i) != covered.end()) << i;
  for (int32_t i : covered)
    if (!host.greyed(i)) EXPECT_TRUE(sent.count(i)) << i;
  EXPECT_TRUE(host.defs[82].flags & PF_ParamFlag_START_COLLAPSED);

  // An unchanged second run sends nothing.
  ASSERT_EQ(host.run(), PF_Err_NONE);
  EXPECT_TRUE(host.updates.empty()) << host.updates.size() << " updates";

  // Turning points on moves the point controls and the emitter velocity controls.
  host.set(101, 1);
  ASSERT_EQ(host.run(), PF_Err_NONE);
  EXPECT_FALSE(host.updates.empty());
  EXPECT_FALSE(host.greyed(102));
  EXPECT_TRUE(host.greyed(82));

  // The "Over Life" curves (arbitrary data) are never sent, whatever their flags.
  host.set(101, 0);
  ASSERT_EQ(host.run(), PF_Err_NONE);
  for (auto [index, flags] : host.updates) EXPECT_NE(host.defs[size_t(index)].param_type, PF_Param_ARBITRARY_DATA);
  for (int32_t curve : {171, 172, 173, 174, 175, 176}) EXPECT_FALSE(host.greyed(curve));
}

TEST(ControlGreying, MissingEntriesAndMissingSuite) {
  GreyingHost host;
  // A missing "Emit as Points" reads as off; a missing covered control is skipped.
  host.ptrs[101] = nullptr;
  host.ptrs[102] = nullptr;
  ASSERT_EQ(host.run(), PF_Err_NONE);
  EXPECT_TRUE(host.greyed(103));
  for (auto [index, flags] : host.updates) EXPECT_NE(index, 102);

  GreyingHost bare;
  bare.withSuite = false;
  EXPECT_EQ(bare.run(), A_Err_MISSING_SUITE);
  EXPECT_TRUE(bare.updates.empty());
  for (int32_t i = 1; i < kControlCount; ++i) EXPECT_FALSE(bare.greyed(i)) << i;
}
