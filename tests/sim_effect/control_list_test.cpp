// The control list: totals, ids, flags, hidden set and defaults as the
// definitions reach the host, and the list as the headless host dumps it
// after loading the plug-in.
#include "fake_host.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "sim_effect/controls/control_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace fakehost;

namespace {

// The hidden indices, as ranges.
const std::pair<int, int> kHiddenRanges[] = {
    {16, 16},   {23, 24},   {30, 33},   {38, 38},   {49, 64},   {70, 70},   {106, 106}, {126, 136}, {158, 162},
    {165, 165}, {168, 168}, {175, 175}, {185, 195}, {198, 200}, {205, 206}, {209, 209}, {216, 218}, {223, 224},
    {240, 243}, {252, 264}, {285, 285}, {289, 291}, {304, 308}, {321, 328}, {331, 333}, {356, 357}, {359, 359},
    {364, 366}, {381, 381}, {419, 423}, {432, 434}, {449, 449}, {457, 457}, {467, 474}, {484, 484}, {500, 502},
    {505, 505}, {525, 525}};

// Expands the inclusive ranges into single indices, so {23, 24} gives 23 and 24 and {16, 16} gives
// just 16. Index 1 is not in the table; the dump test below adds it on its own.
std::set<int> hiddenSet() {
  std::set<int> s;
  for (auto [a, b] : kHiddenRanges)
    for (int i = a; i <= b; ++i) s.insert(i);
  return s;
}

// Runs the effect's parameter setup against the fake host afresh for each test and keeps a copy of
// the definitions it added. The copy is shallow: the default handles in it are the ones the setup
// made, which is why TearDown has to dispose them.
class ControlList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake host's state is shared by the whole process, so it is reset before anything is read
    // from it; otherwise definitions added by an earlier test would be counted again.
    state() = State{};
    PF_InData in = inData();
    PF_OutData out{};
    ASSERT_EQ(paramsSetup(&in, &out), PF_Err_NONE);
    numParams = out.num_params;
    defs = state().added;  // defs[i] is index i + 1
  }
  // Frees one handle per arbitrary-data control, its default, and then expects no live handle. A
  // handle that the setup made but did not hand over as a default would therefore fail every test
  // of this fixture.
  void TearDown() override {
    for (auto& d : defs)
      if (d.param_type == PF_Param_ARBITRARY_DATA) disposeHandle(d.u.arb_d.dephault);
    EXPECT_TRUE(state().live.empty());
  }
  // Takes the host's index, which starts at 1 here because the input layer at 0 is never added.
  // Only 1 to 525 may be passed: 0 would wrap to a huge vector position.
  const PF_ParamDef& at(int index) const { return defs[size_t(index - 1)]; }
  std::vector<PF_ParamDef> defs;
  A_long numParams = 0;
};

}  // namespace

TEST_F(ControlList, TotalsPerTypeAndGroups) {
  // The reported count includes the input layer, so it is one more than the 525 definitions added.
  EXPECT_EQ(numParams, 526);
  ASSERT_EQ(defs.size(), 525u);
  std::map<PF_ParamType, int> count;
  // Index 1 is left out, as it holds the spare disk id and is checked apart. The ten counts below
  // therefore add up to 524, the controls 2 to 525.
  for (int i = 2; i <= 525; ++i) ++count[at(i).param_type];
  EXPECT_EQ(count[PF_Param_FLOAT_SLIDER], 270);
  EXPECT_EQ(count[PF_Param_POPUP], 43);
  EXPECT_EQ(count[PF_Param_CHECKBOX], 38);
  EXPECT_EQ(count[PF_Param_ARBITRARY_DATA], 30);
  EXPECT_EQ(count[PF_Param_BUTTON], 17);
  EXPECT_EQ(count[PF_Param_LAYER], 9);
  EXPECT_EQ(count[PF_Param_COLOR], 6);
  EXPECT_EQ(count[PF_Param_ANGLE], 1);
  EXPECT_EQ(count[PF_Param_GROUP_START], 55);
  EXPECT_EQ(count[PF_Param_GROUP_END], 55);
  // Looking up a missing type in the map inserts it with a zero, so all ten types are keys by now
  // whatever was added. A size above 10 can only come from an eleventh type.
  EXPECT_EQ(count.size(), 10u) << "no other parameter type";

  // Groups nest properly, five deep at most; every group is closed.
  int depth = 0, deepest = 0;
  for (int i = 2; i <= 525; ++i) {
    // The depth is raised before it is compared, so a group at the top level counts as depth 1. An
    // end without an open group takes the depth to -1 and stops the test.
    if (at(i).param_type == PF_Param_GROUP_START) deepest = std::max(deepest, ++depth);
    if (at(i).param_type == PF_Param_GROUP_END) ASSERT_GE(--depth, 0) << i;
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(deepest, 5);
  // Register-UI: comp and effect windows.
  EXPECT_EQ(state().uiCalls, 1);
  EXPECT_EQ(state().ui.events, PF_CustomEFlag_COMP | PF_CustomEFlag_EFFECT);
}

// Disk ids are independent of the order of the list: index 11 has id 2 and index 3 has id 275. The
// 494 controls that are not arbitrary data share the range 1 to 573, so it has gaps, while the 30
// arbitrary ones fill 2001 to 2030 completely.
TEST_F(ControlList, DiskIdsAreUniqueAndArbitraryIdsMatch) {
  std::set<A_long> ids;
  for (int i = 1; i <= 525; ++i) {
    const PF_ParamDef& d = at(i);
    EXPECT_TRUE(ids.insert(d.uu.id).second) << "disk id " << d.uu.id << " twice";
    const bool arb = d.param_type == PF_Param_ARBITRARY_DATA;
    if (arb) {
      EXPECT_GE(d.uu.id, 2001);
      EXPECT_LE(d.uu.id, 2030);
      EXPECT_EQ(d.u.arb_d.id, d.uu.id);
    } else if (i >= 2) {
      // Index 1 is exempt from this range because it carries kSpareDiskId, which is compared by
      // name further down.
      EXPECT_GE(d.uu.id, 1);
      EXPECT_LE(d.uu.id, 573);
    }
  }
  for (A_long id = 2001; id <= 2030; ++id) EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_EQ(at(1).uu.id, kSpareDiskId);
  EXPECT_EQ(at(11).uu.id, 2);
  EXPECT_EQ(at(3).uu.id, 275);
  EXPECT_EQ(at(525).uu.id, 14);
  EXPECT_STREQ(at(525).name, "Reset Nonce");
}

TEST_F(ControlList, FlagsAndHiddenSet) {
  const std::set<int> hidden = hiddenSet();
  // Checks the table of ranges itself: an overlap or a mistyped end would change the number of
  // distinct indices before any control is compared with it.
  ASSERT_EQ(hidden.size(), 135u);
  int supervised = 0, collapsedGroups = 0, collapsedCustom = 0, custom = 0;
  for (int i = 2; i <= 525; ++i) {
    const PF_ParamDef& d = at(i);
    // Compares both ways, so a control hidden without being in the table fails just like a listed
    // one that is visible.
    EXPECT_EQ((d.ui_flags & PF_PUI_INVISIBLE) != 0, hidden.count(i) == 1) << "index " << i;
    // Together with the next line this rejects any flag bit outside the named ones, so a new flag
    // on any row has to be added here too.
    EXPECT_EQ(d.ui_flags & ~(PF_PUI_INVISIBLE | PF_PUI_CONTROL), 0) << i;
    EXPECT_EQ(d.flags & ~(PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY | PF_ParamFlag_START_COLLAPSED), 0);
    if (d.flags & PF_ParamFlag_SUPERVISE) ++supervised;
    if (d.ui_flags & PF_PUI_CONTROL) {
      ++custom;
      if (d.flags & PF_ParamFlag_START_COLLAPSED) ++collapsedCustom;
      // Tells curves by their arbitrary id, since curves, ramps and kelvin ranges all share one
      // parameter type. Curves get the taller area of 140 instead of 50.
      const bool curve = d.u.arb_d.id >= 2019 && d.u.arb_d.id <= 2029;
      EXPECT_EQ(d.ui_width, 300);
      EXPECT_EQ(d.ui_height, curve ? 140 : 50);
      // Curves cannot be keyframed; ramps and kelvin ranges can.
      EXPECT_EQ((d.flags & PF_ParamFlag_CANNOT_TIME_VARY) != 0, curve) << i;
    }
    if (d.param_type == PF_Param_GROUP_START && (d.flags & PF_ParamFlag_START_COLLAPSED)) ++collapsedGroups;
    if (d.flags & PF_ParamFlag_CANNOT_TIME_VARY && !(d.ui_flags & PF_PUI_CONTROL))
      EXPECT_TRUE(i == 12 || i == 16) << "only Pre-Roll and Camera Cull Data besides the curves, not " << i;
  }
  EXPECT_EQ(supervised, 302);
  // The 30 arbitrary-data controls less Camera Cull Data at index 16, whose size of 1 by 1 would
  // not pass the check for 300 above.
  EXPECT_EQ(custom, 29);
  // Of the 55 groups 52 start collapsed, which leaves three open. In the same way 29 custom
  // controls less 23 collapsed leave six, and the two loops below name the open ones.
  EXPECT_EQ(collapsedGroups, 52);
  EXPECT_EQ(collapsedCustom, 23);
  for (int open : {210, 314, 360}) EXPECT_FALSE(at(open).flags & PF_ParamFlag_START_COLLAPSED) << open;
  for (int open : {292, 396, 397, 409, 417, 443}) EXPECT_FALSE(at(open).flags & PF_ParamFlag_START_COLLAPSED);
  EXPECT_EQ(at(16).ui_width, 1);
  EXPECT_EQ(at(16).ui_height, 1);
}

TEST_F(ControlList, RowsCarryTheirValues) {
  // Float slider: "Pre-Roll" valid 0..500, slider 0..200, 0 decimals.
  const PF_FloatSliderDef& pre = at(12).u.fs_d;
  EXPECT_EQ(pre.valid_max, 500.0f);
  EXPECT_EQ(pre.slider_max, 200.0f);
  EXPECT_EQ(pre.precision, 0);
  // "Emit Start" shows a percentage.
  EXPECT_EQ(at(50).u.fs_d.display_flags, PF_ValueDisplayFlag_PERCENT);
  EXPECT_EQ(at(51).u.fs_d.dephault, 100.0f);
  // The default and the current value are separate fields of different precision, so both are
  // checked; filling only one would give a new instance a value that differs from its default.
  EXPECT_EQ(at(51).u.fs_d.value, 100.0);
  // Popups: choices and defaults.
  EXPECT_STREQ(at(36).u.pd.namesptr, "Add|Maximum|Pull");
  // Popup values count from 1, so 3 is "Pull" here. The same word can have another number
  // elsewhere: "Add" is 1 in this control but 2 in the control at 246.
  EXPECT_EQ(at(36).u.pd.dephault, 3);
  EXPECT_EQ(at(36).u.pd.num_choices, 3);
  EXPECT_EQ(at(37).u.pd.value, 2);
  EXPECT_EQ(at(246).u.pd.dephault, 2);
  EXPECT_STREQ(at(246).u.pd.namesptr, "Maximum|Add");
  // Checkboxes, buttons, colours, the angle.
  EXPECT_EQ(at(195).u.bd.dephault, 1);
  EXPECT_STREQ(at(195).u.bd.nameptr, "");
  EXPECT_STREQ(at(2).u.button_d.namesptr, "Reset Sim");
  EXPECT_STREQ(at(236).name, "");
  EXPECT_NE(at(236).uu.id, at(249).uu.id);
  // Colours: value and default, opaque, each channel in its place.
  const struct {
    // The first row has equal red and green, so a swap of those two would show only in the other
    // three, whose channels all differ.
    int index, red, green, blue;
  } colours[] = {{393, 190, 190, 196}, {399, 255, 220, 180}, {480, 255, 244, 224}, {482, 200, 215, 245}};
  for (const auto& c : colours) {
    for (const PF_Pixel8& p : {at(c.index).u.cd.value, at(c.index).u.cd.dephault}) {
      EXPECT_EQ(int(p.red), c.red) << c.index;
      EXPECT_EQ(int(p.green), c.green) << c.index;
      EXPECT_EQ(int(p.blue), c.blue) << c.index;
      EXPECT_EQ(int(p.alpha), 255) << c.index;
    }
  }
  // Angles are stored as 16.16 fixed point, so 50 degrees is 50 * 65536 = 3276800 and a plain 50
  // would be almost no angle.
  EXPECT_EQ(at(478).u.ad.dephault, PF_DoubleToFixed(50.0));
  EXPECT_EQ(at(43).u.ld.dephault, PF_LayerDefault_NONE);
  // Group ends carry type and disk id only.
  EXPECT_EQ(at(8).name[0], 0);
  EXPECT_EQ(at(8).flags, 0);
}

TEST_F(ControlList, ArbitraryDefaultsAreFilled) {
  auto ramp = [&](int i) { return read<Ramp>(at(i).u.arb_d.dephault); };
  Ramp expect;
  fillClassicFireRamp(expect);
  Ramp got = ramp(409);
  // Compares the whole record, so the unused stops and the selected and hovered indices must match
  // as well as the colours.
  EXPECT_EQ(std::memcmp(&got, &expect, sizeof got), 0);
  got = ramp(443);
  EXPECT_EQ(std::memcmp(&got, &expect, sizeof got), 0);
  fillGreySmokeRamp(expect);
  got = ramp(396);
  EXPECT_EQ(std::memcmp(&got, &expect, sizeof got), 0);
  EXPECT_EQ(read<KelvinRange>(at(411).u.arb_d.dephault).minKelvin, 1000.0f);
  EXPECT_EQ(read<KelvinRange>(at(444).u.arb_d.dephault).minKelvin, 1600.0f);
  for (int i : {171, 172, 173, 174, 175, 176}) {
    Curve c = read<Curve>(at(i).u.arb_d.dephault), k;
    fillCurveConstant(k);
    EXPECT_EQ(std::memcmp(&c, &k, sizeof c), 0) << i;
  }
  EXPECT_EQ(read<Curve>(at(188).u.arb_d.dephault).y[0], 1.0f);  // Taper falls
  EXPECT_EQ(read<Curve>(at(292).u.arb_d.dephault).count, 5);
  const CameraCullData cull = read<CameraCullData>(at(16).u.arb_d.dephault);
  EXPECT_TRUE(isValidCameraCullData(cull));
  // A default with no planes still has to pass the validity check above.
  EXPECT_EQ(cull.planeCount, 0);
  // These functions take the index in the list, not the arbitrary id. 409 is a ramp but not a
  // simulation ramp, and 411 holds a kelvin range, so being arbitrary data is not enough.
  EXPECT_TRUE(isSimRampParam(218));
  EXPECT_TRUE(isSimRampParam(328));
  EXPECT_FALSE(isSimRampParam(409));
  EXPECT_TRUE(isRampParam(464));
  EXPECT_FALSE(isRampParam(411));
}

TEST(ControlListSetup, HostErrorsEndTheSetup) {
  state() = State{};
  state().addParamError = PF_Err_INVALID_INDEX;
  PF_InData in = inData();
  PF_OutData out{};
  EXPECT_EQ(paramsSetup(&in, &out), PF_Err_INVALID_INDEX);
  // The count stays 0 when an add is refused, so the host is not told of a list that was only
  // partly added.
  EXPECT_EQ(out.num_params, 0);
  // The ramp default made before the refused add is the host's to free; the
  // plug-in made exactly one handle at most.
  for (Block* b : std::set<Block*>(state().live)) disposeHandle(reinterpret_cast<PF_Handle>(&b->ptr));

  state() = State{};
  // The first handle is needed for index 16, so the setup gets through fifteen adds before it
  // fails.
  state().failNewHandle = true;
  EXPECT_EQ(paramsSetup(&in, &out), PF_Err_OUT_OF_MEMORY) << "no handle for Camera Cull Data";
  EXPECT_EQ(state().added.size(), 15u) << "indices 1..15 went out before it";

  char name[32];
  std::string longName(40, 'x');
  // 40 characters into 32 bytes leaves 31 and the terminator.
  EXPECT_EQ(std::strlen(copyBoundedName(name, longName.c_str(), sizeof name)), 31u);
}

// The headless host loads the plug-in and dumps its controls: one line per
// index with type, name and match name, hidden ones marked.
TEST(ControlDump, HostDumpMatchesTheList) {
  const std::string cmd = std::string(VORTAN_HOST_EXE) + " -q -p " + VORTAN_PLUGIN + " -s " + SIM_EFFECT_SCENES +
                          "/one_layer.json --controls";
  // Only standard output comes through the pipe. It is read to its end before pclose, so the host
  // is never cut off while writing, and a non-zero status prints what it had dumped.
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << text;

  std::istringstream lines(text);
  std::string line;
  std::map<std::string, int> perType;
  std::set<int> hidden;
  int rows = 0;
  while (std::getline(lines, line)) {
    // The cells are index, type, name and match name. An empty name still yields a cell of its own
    // between two tabs, so the match name stays at f[3].
    std::vector<std::string> f;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) f.push_back(cell);
    ASSERT_GE(f.size(), 4u) << line;
    const int index = std::stoi(f[0]);
    // Rows must run from 0 upwards without a gap or a repeat.
    ASSERT_EQ(index, rows++);
    if (index >= 2) ++perType[f[1]];
    if (line.find("(hidden)") != std::string::npos) hidden.insert(index);
    if (index >= 1) {
      const ControlRow* row = controlRow(index);
      ASSERT_NE(row, nullptr);
      char mn[32];
      // Pads the disk id to at least four digits, so 275 becomes "VTSM Vortan-0275" while 2001
      // stays as it is.
      std::snprintf(mn, sizeof mn, "VTSM Vortan-%04d", row->diskId);
      EXPECT_EQ(f[3], mn) << index;
      EXPECT_EQ(f[2], row->name) << index;
    }
  }
  EXPECT_EQ(rows, 526);
  EXPECT_EQ(perType["float"], 270);
  EXPECT_EQ(perType["popup"], 43);
  EXPECT_EQ(perType["checkbox"], 38);
  EXPECT_EQ(perType["arbitrary"], 30);
  EXPECT_EQ(perType["button"], 17);
  EXPECT_EQ(perType["layer"], 9);
  EXPECT_EQ(perType["color"], 6);
  EXPECT_EQ(perType["angle"], 1);
  EXPECT_EQ(perType["group-start"], 55);
  EXPECT_EQ(perType["group-end"], 55);
  std::set<int> expectHidden = hiddenSet();
  expectHidden.insert(1);
  EXPECT_EQ(hidden, expectHidden);
  // The tabs on both sides make this a match of whole cells. These two rows are spelled out
  // because the loop above takes its expected names and ids from the list itself and would follow
  // a change there.
  EXPECT_NE(text.find("\tPass Through\tVTSM Vortan-0275\t"), std::string::npos);
  EXPECT_NE(text.find("\tVoxel Scale\tVTSM Vortan-0002\t"), std::string::npos);
}

// Rows exist for the controls 1 .. kControlCount - 1 and for nothing past
// either end (index 0 is the input layer, which has no row).
TEST(ControlListRows, ARowForEachControlAndNoneOneStepPastEitherEnd) {
  EXPECT_EQ(controlRow(-1), nullptr);
  EXPECT_EQ(controlRow(0), nullptr);
  EXPECT_EQ(controlRow(kControlCount), nullptr);
  EXPECT_EQ(controlRow(kControlCount + 1), nullptr);
  // Has to hold before front() and back() are used, which are undefined on an empty container. The
  // two address checks then pin the offset of one between an index and its row at both ends.
  ASSERT_EQ(controlRows().size(), size_t(kControlCount - 1));
  EXPECT_EQ(controlRow(1), &controlRows().front());
  EXPECT_EQ(controlRow(kControlCount - 1), &controlRows().back());
}
