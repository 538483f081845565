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
#include <random>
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

namespace {

// The greying rules written out from the rule tables: for a control, whether
// it is greyed under the mode controls' values (index -> value).
using Modes = std::map<int32_t, int32_t>;
struct ReferenceRule {
  std::vector<int32_t> controls;
  bool (*greyed)(const Modes& m);
};

bool layerEmitter(const Modes& m) { return m.at(42) == kEmitFromLayer; }
bool pointsOn(const Modes& m) { return m.at(101) != 0; }
// The burst the point shape table reads: none without points, a stream for
// a layer emitter, else "Burst Type" (1 Stream, 2 Explosion, 3 Blast, 4 Shockwave).
int32_t burst(const Modes& m) { return !pointsOn(m) ? 0 : layerEmitter(m) ? kStream : m.at(108); }
bool burstIs(const Modes& m, std::initializer_list<int32_t> kinds) {
  return std::find(kinds.begin(), kinds.end(), burst(m)) != kinds.end();
}
bool noCollision(const Modes& m) { return !pointsOn(m) || m.at(179) == 1; }

const std::vector<ReferenceRule>& referenceRules() {
  static const std::vector<ReferenceRule> rules = {
      // Emitter.
      {{44}, [](const Modes& m) { return !layerEmitter(m); }},
      {{47}, [](const Modes& m) { return !layerEmitter(m) && m.at(48) == 0; }},
      {{48}, [](const Modes& m) { return layerEmitter(m); }},
      {{45, 78, 79, 80, 81, 101, 478, 479, 480, 481, 482, 483, 488, 489, 490}, [](const Modes&) { return false; }},
      {{82, 84, 85, 86, 90, 91, 92, 95, 96, 97}, [](const Modes& m) { return pointsOn(m); }},
      {{87}, [](const Modes& m) { return pointsOn(m) || layerEmitter(m); }},
      {{522}, [](const Modes& m) { return m.at(44) == 0; }},
      // Points.
      {{102, 103, 104, 105, 139, 146, 147, 148, 149, 152, 155, 156, 157, 166, 167, 179},
       [](const Modes& m) { return !pointsOn(m); }},
      {{140, 141, 142, 143}, [](const Modes& m) { return !pointsOn(m) || m.at(139) == 0; }},
      {{180}, [](const Modes& m) { return noCollision(m); }},
      {{181, 182}, [](const Modes& m) { return noCollision(m) || m.at(180) != 1; }},
      {{151, 183}, [](const Modes& m) { return noCollision(m) || m.at(180) == 3; }},
      // Point shape: greyed unless the named bursts (which need points).
      {{108}, [](const Modes& m) { return !pointsOn(m) || layerEmitter(m); }},
      {{109}, [](const Modes& m) { return !burstIs(m, {2, 4}); }},
      {{110, 125}, [](const Modes& m) { return !burstIs(m, {4}); }},
      {{111}, [](const Modes& m) { return !burstIs(m, {1, 2, 4}); }},
      {{112, 113, 116}, [](const Modes& m) { return !burstIs(m, {1, 4}); }},
      {{114, 121}, [](const Modes& m) { return !(burstIs(m, {2, 3}) || (burstIs(m, {1}) && m.at(124) != 0)); }},
      {{115}, [](const Modes& m) { return !burstIs(m, {3}); }},
      {{117, 118, 119, 120}, [](const Modes& m) { return !(burstIs(m, {1, 4}) && m.at(116) != 0); }},
      {{122, 123}, [](const Modes& m) { return !burstIs(m, {2, 3}); }},
      {{124}, [](const Modes& m) { return !burstIs(m, {1, 2, 3}); }},
      {{150}, [](const Modes& m) { return !burstIs(m, {1}); }},
      // Fields and colliders.
      {{287, 288}, [](const Modes& m) { return m.at(286) == 1; }},
      {{317, 318}, [](const Modes& m) { return m.at(316) == 1; }},
      {{342}, [](const Modes& m) { return m.at(341) == 1; }},
      {{344}, [](const Modes& m) { return m.at(343) == 1; }},
      {{346}, [](const Modes& m) { return m.at(345) == 1; }},
      {{347}, [](const Modes& m) { return m.at(341) == 1 && m.at(343) == 1 && m.at(345) == 1; }},
      {{340}, [](const Modes& m) { return m.at(341) != 6 && m.at(343) != 6 && m.at(345) != 6; }},
      // Look, lighting and compositing.
      {{380, 381, 382, 383, 394, 398, 399, 400, 497, 498}, [](const Modes& m) { return m.at(379) == 0; }},
      {{393}, [](const Modes& m) { return m.at(379) == 0 || m.at(394) != 1; }},
      {{405, 406, 408, 412, 414, 415, 416, 421, 423, 432, 433, 434}, [](const Modes& m) { return m.at(404) == 0; }},
      {{422}, [](const Modes& m) { return m.at(379) == 0 || m.at(404) == 0; }},
      {{438, 439, 441, 442, 445, 447, 448, 449, 452, 453, 454, 455, 456, 459},
       [](const Modes& m) { return m.at(437) == 0; }},
      {{450, 451}, [](const Modes& m) { return m.at(437) == 0 || m.at(448) != 0; }},
      {{460, 461, 462, 463}, [](const Modes& m) { return m.at(437) == 0 || m.at(459) == 0; }},
      {{491, 492}, [](const Modes& m) { return m.at(477) == 0; }},
      {{507, 508, 509, 510, 511, 512, 515}, [](const Modes& m) { return m.at(506) == 0; }},
      {{513}, [](const Modes& m) { return m.at(506) == 0 || m.at(512) == 0; }},
      {{514}, [](const Modes& m) { return m.at(506) == 0 || (m.at(512) == 0 && m.at(515) == 0); }},
  };
  return rules;
}

// The mode controls, each drawn over its whole range of values.
const int32_t kModeControls[] = {42,  44,  48,  101, 108, 116, 124, 139, 179, 180, 286, 316, 341,
                                 343, 345, 379, 394, 404, 437, 448, 459, 477, 506, 512, 515};

}  // namespace

// Random settings of every mode control, one after another on the same
// instance: after each run every control of the effect is greyed exactly as
// the rule tables say (a control they do not name, never), whatever came
// before. Layer emitters and points are drawn often enough to reach every
// burst case.
TEST(ControlGreying, EveryControlAgainstTheRuleTablesInRandomModes) {
  GreyingHost host;
  std::mt19937 random(7601);
  std::map<int32_t, bool> covered;
  for (const ReferenceRule& r : referenceRules())
    for (int32_t i : r.controls) EXPECT_TRUE(covered.emplace(i, true).second) << "control " << i << " twice";
  for (int run = 0; run < 600; ++run) {
    Modes m;
    for (int32_t index : kModeControls) {
      const ControlRow* row = controlRow(index);
      const int32_t top = row->kind == ControlKind::Popup ? row->choiceCount : 1;
      const int32_t bottom = row->kind == ControlKind::Popup ? 1 : 0;
      m[index] = std::uniform_int_distribution<int32_t>(bottom, top)(random);
      host.set(index, m[index]);
    }
    ASSERT_EQ(host.run(), PF_Err_NONE);
    std::map<int32_t, bool> want;
    for (const ReferenceRule& r : referenceRules())
      for (int32_t i : r.controls) want[i] = r.greyed(m);
    for (int32_t i = 1; i < kControlCount; ++i) {
      const bool expected = want.count(i) ? want[i] : false;
      ASSERT_EQ(host.greyed(i), expected) << "run " << run << ": " << controlRow(i)->name << " (" << i << ")";
    }
  }
}
