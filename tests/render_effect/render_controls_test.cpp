// The render effect's control list as the host receives it, and the
// enabling rules as a table of switch settings and the controls they grey
// out.
#include "fake_host.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_preset_keys.h"
#include "effect_kit/controls/control_change.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace fakehost;

namespace {

// Each test starts from a fresh fake host State and ends with a leak check: setup hands the
// default handles of the arbitrary-data controls over to the host, so TearDown plays the host and
// frees those of the added controls. A test in which setup fails has to free the other handles
// itself before TearDown runs.
class RenderControls : public ::testing::Test {
 protected:
  void SetUp() override { state() = State{}; }
  void TearDown() override {
    // When handle creation was made to fail, the default is null and is still passed on to
    // disposeHandle here.
    for (PF_ParamDef& d : state().added)
      if (d.param_type == PF_Param_ARBITRARY_DATA) disposeHandle(d.u.arb_d.dephault);
    // A handle left at this point was made by setup but reached no added control.
    EXPECT_TRUE(state().live.empty());
  }
};

// Walks the whole list once for rules that hold for each control of a kind, then pins single
// controls whose index, disk id, name and type other code depends on.
TEST_F(RenderControls, SetupAddsEveryRowInOrderAndRegistersTheUi) {
  PF_InData in = inData(7);
  PF_OutData out{};
  ASSERT_EQ(renderEffectParamsSetup(&in, &out), PF_Err_NONE);
  // One more than the controls added, because index 0 is the effect's input layer, which the host
  // supplies itself: 197 + 1 = 198.
  EXPECT_EQ(out.num_params, 198);
  ASSERT_EQ(state().added.size(), 197u);
  EXPECT_EQ(state().uiCalls, 1);
  EXPECT_EQ(state().ui.events, PF_CustomEFlag_COMP | PF_CustomEFlag_EFFECT);

  std::set<int32_t> ids;
  int depth = 0;
  for (size_t i = 0; i < state().added.size(); ++i) {
    const PF_ParamDef& d = state().added[i];
    // Rows and added controls are both counted from 0 while control indices start at 1, so row i
    // must carry index i + 1, and control n is found at added[n - 1].
    const ControlRow& row = renderControlRows()[i];
    EXPECT_EQ(row.index, int32_t(i + 1));
    // The host matches saved values to controls by disk id, so two controls sharing one would mix
    // up their values in saved projects.
    EXPECT_TRUE(ids.insert(d.uu.id).second) << "disk id " << d.uu.id << " twice";
    if (d.param_type == PF_Param_GROUP_START) ++depth;
    // The depth is tested before it is lowered, so a group end at depth 0 fails at once instead of
    // being balanced by a later group start.
    if (d.param_type == PF_Param_GROUP_END) ASSERT_GT(depth--, 0) << "unmatched group end at " << i + 1;
    if (d.param_type == PF_Param_POPUP) {
      // Choices are separated by bars, so there is one more choice than bars:
      // "Fast|Standard|Final" has two bars and gives 3.
      int items = 1;
      for (const char* c = d.u.pd.namesptr; *c; ++c) items += *c == '|';
      EXPECT_EQ(items, d.u.pd.num_choices) << row.name;
      // Popup values count from 1, so 0 is no valid default and num_choices itself is one.
      EXPECT_GE(d.u.pd.value, 1);
      EXPECT_LE(d.u.pd.value, d.u.pd.num_choices);
    }
    if (d.param_type == PF_Param_ARBITRARY_DATA) {
      EXPECT_NE(d.u.arb_d.dephault, nullptr) << row.name;
      EXPECT_EQ(d.u.arb_d.id, d.uu.id);
      EXPECT_TRUE(d.flags & PF_ParamFlag_SUPERVISE);
      EXPECT_EQ(d.ui_width, 300);
      EXPECT_EQ(d.ui_height, 50);
    }
    if (d.param_type == PF_Param_FLOAT_SLIDER) {
      // The slider's range must lie inside the valid range, otherwise dragging could ask for
      // values the control does not accept. The default is held to the valid range only, so it may
      // lie outside the slider's.
      EXPECT_LE(d.u.fs_d.valid_min, d.u.fs_d.slider_min) << row.name;
      EXPECT_GE(d.u.fs_d.valid_max, d.u.fs_d.slider_max) << row.name;
      EXPECT_GE(d.u.fs_d.dephault, d.u.fs_d.valid_min) << row.name;
      EXPECT_LE(d.u.fs_d.dephault, d.u.fs_d.valid_max) << row.name;
    }
  }
  // Groups may nest, but each one opened must be closed by the end of the list.
  EXPECT_EQ(depth, 0);

  // Index 1: the hidden slider nothing reads, on a disk id of its own.
  const PF_ParamDef& spare = state().added[0];
  EXPECT_EQ(spare.uu.id, kRenderSpareDiskId);
  EXPECT_TRUE(spare.ui_flags & PF_PUI_INVISIBLE);

  // Controls other parts of the effect and the simulation's hand-off address.
  struct Named {
    int32_t index, diskId;
    const char* name;
    PF_ParamType type;
  };
  // Disk ids do not follow the order of the list: index 2 has disk id 148, while index 22 has 9.
  // Moving a control changes its index here but must leave its disk id alone.
  for (const Named& n : {Named{2, 148, "Pass Through", PF_Param_CHECKBOX}, Named{22, 9, "Render Quality", PF_Param_POPUP},
                         Named{53, 2009, "Density Ramp", PF_Param_ARBITRARY_DATA},
                         Named{80, 2005, "Fire Kelvin Range", PF_Param_ARBITRARY_DATA},
                         Named{156, 25, "Light Direction", PF_Param_ANGLE}, Named{182, 64, "Occlusion Layer", PF_Param_LAYER},
                         Named{194, 47, "Voxel Scale", PF_Param_POPUP}, Named{196, 210, "Instance Token", PF_Param_FLOAT_SLIDER},
                         Named{197, 217, "Export Handoff", PF_Param_FLOAT_SLIDER}}) {
    const PF_ParamDef& d = state().added[n.index - 1];
    EXPECT_EQ(d.uu.id, n.diskId) << n.name;
    EXPECT_STREQ(d.name, n.name);
    EXPECT_EQ(d.param_type, n.type) << n.name;
  }
  const PF_ParamDef& quality = state().added[rc::kRenderQuality - 1];
  EXPECT_STREQ(quality.u.pd.namesptr, "Fast|Standard|Final");
  const PF_ParamDef& smokeColour = state().added[rc::kSmokeColour - 1];
  EXPECT_EQ(smokeColour.u.cd.value.red, 190);
  EXPECT_EQ(smokeColour.u.cd.value.blue, 196);
  const PF_ParamDef& handoff = state().added[rc::kExportHandoff - 1];
  EXPECT_TRUE(handoff.ui_flags & PF_PUI_INVISIBLE);
  EXPECT_TRUE(handoff.flags & PF_ParamFlag_SUPERVISE);
  // The limit is 2 to the power 24, up to which a float holds every whole number exactly, so the
  // cast loses nothing.
  EXPECT_FLOAT_EQ(float(handoff.u.fs_d.valid_max), 16777216.0f);
}

// An error from the host's add call must come back unchanged, with neither the parameter count set
// nor the custom UI registered.
TEST_F(RenderControls, FailingAddStopsSetupWithTheHostsError) {
  state().addParamError = 9;
  PF_InData in = inData(7);
  PF_OutData out{};
  EXPECT_EQ(renderEffectParamsSetup(&in, &out), 9);
  EXPECT_EQ(out.num_params, 0);
  // Loops over a copy of the live set, so that freeing a block cannot disturb the iteration.
  // TearDown frees only the handles of added controls, so without this loop its leak check would
  // fail.
  EXPECT_EQ(state().uiCalls, 0);
  // The default handle made for a control that was not added is the host's.
  for (Block* b : std::set<Block*>(state().live)) disposeHandle(reinterpret_cast<PF_Handle>(b));
}

// A failed allocation costs the ramp its default value but not its place: dropping the control
// would shift the index of each one after it.
TEST_F(RenderControls, RampWithoutDefaultHandleIsStillAdded) {
  state().failNewHandle = true;
  PF_InData in = inData(7);
  PF_OutData out{};
  ASSERT_EQ(renderEffectParamsSetup(&in, &out), PF_Err_NONE);
  ASSERT_EQ(state().added.size(), 197u);
  EXPECT_EQ(state().added[rc::kColourRamp - 1].u.arb_d.dephault, nullptr);
  EXPECT_EQ(state().added[rc::kColourRamp - 1].uu.id, 2002);
}

TEST(RenderPresetKeyTable, NinetyKeysOnControlsOfTheRightKind) {
  ASSERT_EQ(renderPresetKeys().size(), 90u);
  std::set<std::string> keys;
  for (const RenderPresetKey& k : renderPresetKeys()) {
    EXPECT_TRUE(keys.insert(k.key).second) << k.key;
    // A key pointing at an index without a row yields null, and the assertion stops the test
    // before the row is used below.
    const ControlRow* row = renderControlRow(k.paramIndex);
    ASSERT_NE(row, nullptr) << k.key;
    switch (k.type) {
      case RenderPresetValueType::Ramp: EXPECT_EQ(row->kind, ControlKind::Ramp) << k.key; break;
      case RenderPresetValueType::Kelvin: EXPECT_EQ(row->kind, ControlKind::KelvinRange) << k.key; break;
      case RenderPresetValueType::Colour: EXPECT_EQ(row->kind, ControlKind::Colour) << k.key; break;
      case RenderPresetValueType::Angle: EXPECT_EQ(row->kind, ControlKind::Angle) << k.key; break;
      case RenderPresetValueType::Bool: EXPECT_EQ(row->kind, ControlKind::Checkbox) << k.key; break;
      case RenderPresetValueType::Int:
        // Whole numbers have no control kind of their own: they are stored either as a popup's
        // choice or in a float slider.
        EXPECT_TRUE(row->kind == ControlKind::Popup || row->kind == ControlKind::Float) << k.key;
        break;
      case RenderPresetValueType::Float: EXPECT_EQ(row->kind, ControlKind::Float) << k.key; break;
    }
  }
  // Two fixed positions pin the order of the table, the second being the last of the 90 keys. A
  // key inserted before either one shows up here.
  EXPECT_EQ(renderPresetKeys()[58].paramIndex, rc::kScatterIntensity);  // "fire.light"
  EXPECT_STREQ(renderPresetKeys()[89].key, "compositing.cardShadowSmoke");
}

// ---------------------------------------------------------------- enabling rules

std::map<int32_t, bool> g_disabledSent;  // index -> disabled state sent to the host

// Stands in for the host's update call and keeps the last state sent for each index. An index
// missing from the map was never sent, which the tests tell apart from one sent as enabled.
PF_Err updateParamUi(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) {
  g_disabledSent[index] = (def->ui_flags & PF_PUI_DISABLED) != 0;
  // Bit 0x20 of flags has to go along with the disabled bit of ui_flags, so an update that sets or
  // clears just one of them fails.
  EXPECT_EQ((def->flags & 0x20) != 0, g_disabledSent[index]);
  return PF_Err_NONE;
}
// Shared by all tests that use the acquire function below, so a test that sets it must put it
// back.
bool g_paramUtilsMissing = false;
// Answers for the param utils suite itself and passes each other name on to the fake host. The
// suite is static because the caller goes on using the pointer after this function returns.
SPErr acquireWithParamUtils(const char* name, A_long version, const void** suite) {
  static PF_ParamUtilsSuite3 utils{};
  utils.PF_UpdateParamUI = updateParamUi;
  if (!std::strcmp(name, kPFParamUtilsSuite)) {
    *suite = g_paramUtilsMissing ? nullptr : &utils;
    return g_paramUtilsMissing ? SPErr(A_Err_MISSING_SUITE) : SPErr(kSPNoError);
  }
  return acquireSuite(name, version, suite);
}

// Every control passed, all enabled, switches as given (index -> value).
struct Controls {
  // The pointers refer to the elements of defs, so defs must not be resized after construction,
  // and a copy of the struct would still point into the original.
  std::vector<PF_ParamDef> defs = std::vector<PF_ParamDef>(kRenderControlCount);
  std::vector<PF_ParamDef*> pointers = std::vector<PF_ParamDef*>(kRenderControlCount);
  explicit Controls(const std::map<int32_t, int32_t>& values) {
    // Starts at 1, so pointers[0] stays null: the input layer is not passed, and the code under
    // test has to manage without it.
    for (int32_t i = 1; i < kRenderControlCount; ++i) {
      const ControlRow* row = renderControlRow(i);
      PF_ParamDef& d = defs[i];
      std::memset(&d, 0, sizeof d);
      // Kinds without a case of their own, such as colours and angles, pass as float sliders. Only
      // checkboxes and popups are given values, as these are the switches.
      d.param_type = row->kind == ControlKind::Checkbox ? PF_Param_CHECKBOX
                     : row->kind == ControlKind::Popup  ? PF_Param_POPUP
                     : row->kind == ControlKind::Ramp || row->kind == ControlKind::KelvinRange
                         ? PF_Param_ARBITRARY_DATA
                         : PF_Param_FLOAT_SLIDER;
      // Switches start at their defaults from the control list, so a case with an empty map tests
      // the effect as first applied.
      if (row->kind == ControlKind::Checkbox) d.u.bd.value = A_long(row->dflt);
      if (row->kind == ControlKind::Popup) d.u.pd.value = A_long(row->dflt);
      pointers[i] = &d;
    }
    // Runs after the defaults so that the given values win. The row's kind picks the union member
    // to write, and each index must have a row because the result is used unchecked.
    for (auto [index, value] : values) {
      if (renderControlRow(index)->kind == ControlKind::Popup)
        defs[index].u.pd.value = value;
      else
        defs[index].u.bd.value = value;
    }
  }
};

// The lists need not be complete: a control named in neither is not checked by that case.
struct RuleCase {
  const char* what;
  std::map<int32_t, int32_t> switches;
  std::vector<int32_t> enabled, disabled;
};

TEST(RenderEnablingRules, TableOfCases) {
  using namespace rc;
  const std::vector<RuleCase> cases = {
      {"defaults", {}, {kSmokeColour, 62, 83, 107, 119, 120, 166, 167, 168, 175, 176}, {129, 130, 170, 169, 182, 188, 189}},
      {"smoke off greys smoke colour whatever its source", {{kRenderSmoke, 0}},
       {74, 107}, {49, 50, 51, 52, 67, 68, 69, 63, kSmokeColour, 175, 176}},
      {"smoke colour follows density", {{kSmokeColourSource, 2}}, {49, 63}, {kSmokeColour}},
      {"fire off", {{kRenderFire, 0}}, {49}, {83, 84, 85, 74, 75, 90, 101, 103, 77, 102, 81}},
      {"scatter off greys the hidden fit button too", {{kRenderScatter, 0}},
       {168, 166, 167}, {107, 116, 117, 121, 122, 123, 124, 125, 108, 111, 110, 114, 128, 118, 119, 120, 129}},
      {"fire's range keeps own range greyed", {{kUseFiresRange, 1}}, {107, 117}, {119, 120}},
      {"scatter mask on", {{kEnableScatterMask, 1}}, {129, 130, 131, 132}, {}},
      {"scatter mask on but scatter off", {{kEnableScatterMask, 1}, {kRenderScatter, 0}}, {}, {129, 130, 131, 132}},
      {"comp lights on", {{kUseCompLights, 1}}, {170, 169, 166, 167, 168}, {}},
      {"occluders without shadows", {{kOccludeFromLayer, 1}},
       {182, 183, 184, 185, 186, 187, 190}, {188, 189}},
      {"occluders with smoke shadow only", {{kOccludeFromLayer, 1}, {kShadowTheSmoke, 1}}, {189, 190}, {188}},
      {"occluders with cast shadows", {{kOccludeFromLayer, 1}, {kCastShadows, 1}}, {188, 189}, {}},
      {"cast shadows without occluders", {{kCastShadows, 1}, {kShadowTheSmoke, 1}}, {}, {187, 188, 189, 190}},
  };
  state() = State{};
  SPBasicSuite basic{acquireWithParamUtils, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // First with every control disabled so each enabled one is sent, then
    // with every control enabled so each disabled one is sent.
    for (bool startDisabled : {true, false}) {
      // Built anew for each pass, so flags changed by one update cannot carry over into the next.
      Controls controls(c.switches);
      for (PF_ParamDef& d : controls.defs)
        if (startDisabled) d.ui_flags |= PF_PUI_DISABLED;
      g_disabledSent.clear();
      PF_InData in = inData(3);
      // Replaces the suite access with the one above, so that the updates land in g_disabledSent.
      in.pica_basicP = &basic;
      PF_OutData out{};
      ASSERT_EQ(renderEffectUpdateParamsUi(&in, &out, controls.pointers.data()), PF_Err_NONE);
      for (int32_t i : c.enabled) {
        // A control that was not sent counts as still disabled, so a missing update fails just
        // like a wrong one. If 49 should be enabled, the map must hold 49 as false; with no entry
        // the expression yields true.
        if (startDisabled) EXPECT_EQ(g_disabledSent.count(i) ? g_disabledSent[i] : true, false) << "control " << i;
        else EXPECT_EQ(g_disabledSent.count(i), 0u) << "control " << i;
      }
      for (int32_t i : c.disabled) {
        // The mirror image: starting from enabled, a missing entry counts as still enabled and
        // fails. In the other pass the control already has its state, and sending it again is a
        // failure too.
        if (!startDisabled) EXPECT_EQ(g_disabledSent.count(i) ? g_disabledSent[i] : false, true) << "control " << i;
        else EXPECT_EQ(g_disabledSent.count(i), 0u) << "control " << i;
      }
      // Ramps, kelvin ranges and AO Intensity are never touched.
      for (int32_t i : {53, 65, 66, 70, 78, 80, 86, 99, 112, 113, 133, 174, 2, 22})
        EXPECT_EQ(g_disabledSent.count(i), 0u) << "control " << i;
    }
  }
}

TEST(RenderEnablingRules, MissingSuiteThrowsThirteenAndChangesNothing) {
  state() = State{};
  g_paramUtilsMissing = true;
  SPBasicSuite basic{acquireWithParamUtils, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  Controls controls({});
  g_disabledSent.clear();
  PF_InData in = inData(3);
  in.pica_basicP = &basic;
  PF_OutData out{};
  // The inner catch checks the error value and rethrows, so that EXPECT_THROW can check the type.
  // Neither check ends the test early, so the flag is reset below even when one fails.
  EXPECT_THROW(
      {
        try {
          renderEffectUpdateParamsUi(&in, &out, controls.pointers.data());
        } catch (PF_Err e) {
          EXPECT_EQ(e, 13);
          throw;
        }
      },
      PF_Err);
  EXPECT_TRUE(g_disabledSent.empty());
  g_paramUtilsMissing = false;
}

}  // namespace

// The control writers both effects share, on an array as long as the render
// effect's (198 entries, far fewer than the simulation effect's): an index
// past the caller's array is refused, so a slot beyond it (here a sentinel
// entry right after the array) is never written; indices inside are.
TEST(RenderControlWriters, IndexPastTheRenderEffectsArrayIsRefused) {
  // One entry more than the length passed to the writers. A write at index 198 would thus land in
  // memory the test owns, where it can be seen.
  std::vector<PF_ParamDef> defs(kRenderControlCount + 1);
  std::vector<PF_ParamDef*> params(kRenderControlCount + 1);
  for (int32_t i = 0; i <= kRenderControlCount; ++i) params[size_t(i)] = &defs[size_t(i)];
  PF_ParamDef& sentinel = defs[size_t(kRenderControlCount)];
  sentinel.u.fs_d.value = -7.0;

  for (int32_t index : {kRenderControlCount, kRenderControlCount + 100, -1})
    EXPECT_EQ(paramAt(params.data(), kRenderControlCount, index), nullptr) << index;
  writeFloatParam(params.data(), kRenderControlCount, kRenderControlCount, 5.0);
  writeCheckboxParam(params.data(), kRenderControlCount, kRenderControlCount, true);
  EXPECT_EQ(sentinel.u.fs_d.value, -7.0);
  // The change flag matters as much as the value, since it tells the host to take the value over.
  EXPECT_EQ(sentinel.uu.change_flags, 0);

  // Index 197 is the last one inside the array, so together with the refused 198 it pins the limit
  // from both sides.
  const int32_t last = kRenderControlCount - 1;
  writeFloatParam(params.data(), kRenderControlCount, last, 5.0);
  EXPECT_EQ(defs[size_t(last)].u.fs_d.value, 5.0);
  EXPECT_NE(defs[size_t(last)].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE, 0);
  writePopupParam(params.data(), kRenderControlCount, 1, 3);
  EXPECT_EQ(defs[1].u.pd.value, 3);
}

namespace {

// The enabling rules written out from the rule table, one row per group of
// controls: when they are enabled, read from the switches (index -> value).
using Switches = std::map<int32_t, int32_t>;
// A rule reads its switches with at(), which throws on a missing index, so the map must hold each
// switch used, even those that are off.
struct ReferenceRule {
  std::vector<int32_t> controls;
  bool (*enabled)(const Switches& s);
};
// Each control stands in one row only, so no row overwrites another's result. Some switches are
// themselves controlled, and their value counts even while greyed: with 181 off and 190 on, 189 is
// still disabled. The row that is always true is needed because its three controls are sent when
// they start out disabled.
const std::vector<ReferenceRule>& referenceRules() {
  static const std::vector<ReferenceRule> rules = {
      {{49, 50, 51, 52, 63, 67, 68, 69, 175, 176}, [](const Switches& s) { return s.at(48) != 0; }},
      {{62}, [](const Switches& s) { return s.at(48) != 0 && s.at(63) == 1; }},
      {{74, 75, 77, 81, 83, 84, 85, 90, 101, 102, 103}, [](const Switches& s) { return s.at(73) != 0; }},
      {{107, 108, 110, 111, 114, 116, 117, 118, 121, 122, 123, 124, 125, 128},
       [](const Switches& s) { return s.at(106) != 0; }},
      {{119, 120}, [](const Switches& s) { return s.at(106) != 0 && s.at(117) == 0; }},
      {{129, 130, 131, 132}, [](const Switches& s) { return s.at(106) != 0 && s.at(128) != 0; }},
      {{169, 170}, [](const Switches& s) { return s.at(155) != 0; }},
      {{166, 167, 168}, [](const Switches&) { return true; }},
      {{182, 183, 184, 185, 186, 187, 190}, [](const Switches& s) { return s.at(181) != 0; }},
      {{188}, [](const Switches& s) { return s.at(181) != 0 && s.at(187) != 0; }},
      {{189}, [](const Switches& s) { return s.at(181) != 0 && (s.at(187) != 0 || s.at(190) != 0); }},
  };
  return rules;
}

}  // namespace

// Every switch setting (Smoke Color Source over its three choices, each other
// switch off and on): every control of the rules gets exactly its state, sent
// from either starting state, and no other control is ever sent.
TEST(RenderEnablingRules, EveryControlInEverySwitchSetting) {
  // The nine checkboxes the rules read. With three colour sources and two starting states this
  // makes 512 x 3 x 2 = 3072 updates.
  const int32_t checkboxes[] = {48, 73, 106, 117, 128, 155, 181, 187, 190};
  const int32_t n = int32_t(std::size(checkboxes));
  state() = State{};
  SPBasicSuite basic{acquireWithParamUtils, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (int32_t bits = 0; bits < (1 << n); ++bits) {
    for (int32_t source = 1; source <= 3; ++source) {
      Switches s{{63, source}};
      // Bit k of the counter is the state of checkbox k: bits = 5 (binary 101) turns on 48 and 106
      // and leaves the other seven off.
      for (int32_t k = 0; k < n; ++k) s[checkboxes[k]] = (bits >> k) & 1;
      std::map<int32_t, bool> wantDisabled;
      for (const ReferenceRule& r : referenceRules())
        for (int32_t i : r.controls) wantDisabled[i] = !r.enabled(s);
      for (bool startDisabled : {false, true}) {
        Controls controls(s);
        if (startDisabled)
          for (PF_ParamDef& d : controls.defs) d.ui_flags |= PF_PUI_DISABLED;
        g_disabledSent.clear();
        PF_InData in = inData(3);
        in.pica_basicP = &basic;
        PF_OutData out{};
        ASSERT_EQ(renderEffectUpdateParamsUi(&in, &out, controls.pointers.data()), PF_Err_NONE);
        std::map<int32_t, bool> wantSent;
        // Only a control whose wanted state differs from the starting one may be sent. With smoke
        // off, 49 is expected as disabled when all start enabled, and not at all when all start
        // disabled.
        for (auto [i, disabled] : wantDisabled)
          if (disabled != startDisabled) wantSent[i] = disabled;
        // Comparing whole maps also catches controls that no rule names. The assertion stops at
        // the first wrong setting instead of reporting thousands.
        ASSERT_EQ(g_disabledSent, wantSent) << "switch bits " << bits << ", smoke colour source " << source
                                            << (startDisabled ? ", all disabled first" : ", all enabled first");
      }
    }
  }
}
