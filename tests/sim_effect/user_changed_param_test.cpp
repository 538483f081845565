// Control changes and buttons of the simulation effect through the headless
// host: look presets, range fits, layer pickers and Reset, Create Floor, and
// Get Camera with Camera Cull, over the effect's entry of this program.
#include "sim_host.h"

#include <nmb_os/dialogs.h>

#include <cstdio>
#include <fstream>

#include "step/field_fits.h"
#include "sim_effect/presets/shot_presets.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "sim_effect/controls/control_list.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/reactions/floor_null_button.h"
#include "sim_effect/reactions/shot_preset_buttons.h"
#include "sim_effect/reactions/user_changed_param.h"

using namespace sim_host;

namespace {

// A control's value; `fallback` while it still has its definition's value.
double value(SimHost& sim, int32_t index, double fallback = -12345.0) {
  // Reads the value at time 0, so a keyframed control answers with its value at the start. An
  // untouched control gives the fallback before and after a step alike, which is what the
  // before/after comparisons below rely on.
  return sim.host->findInstance("")->params[size_t(index)].value.number(0.0, fallback);
}
// Falls back to 0 rather than to the odd default, so that "nonce before + 1" also holds for a
// nonce that nothing has raised yet.
double nonce(SimHost& sim) { return value(sim, kResetNonceIndex, 0.0); }

// The out flags and message of the last control change.
const vhost::CommandOutcome& lastChange(SimHost& sim) {
  // Walks from the newest outcome back, so commands the host logged after the change, such as a
  // render's, are skipped. The result refers into the host's list: read it before that list is
  // cleared.
  for (auto it = sim.host->outcomes.rbegin(); it != sim.host->outcomes.rend(); ++it)
    if (it->cmd == PF_Cmd_USER_CHANGED_PARAM) return *it;
  // Static because a reference is returned. With no change logged, its flags are zero and its
  // message is empty, so refreshed() answers false.
  static vhost::CommandOutcome none{};
  return none;
}
// Speaks for the newest change only, so ask right after the press or set it is about; a later set
// replaces the answer.
bool refreshed(SimHost& sim) { return (lastChange(sim).outFlags & PF_OutFlag_REFRESH_UI) != 0; }

// Addresses the button by "#index", which also reaches buttons that have no name. A failed
// ASSERT_EQ leaves only this helper; the calling test goes on with its own checks.
void press(SimHost& sim, int32_t index, const std::string& instance = "") {
  const vhost::CommandResult r = sim.host->pressButton("#" + std::to_string(index), instance);
  ASSERT_EQ(r.err, PF_Err_NONE) << r.message;
}

// Uses EXPECT_EQ because gtest's ASSERT macros need a void function. After a failure the caller
// still gets whatever is in `bytes`, so callers check the size before copying it into a struct.
std::vector<uint8_t> stored(SimHost& sim, const std::string& key) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(sim.host->flattenArbitrary(key, bytes).err, PF_Err_NONE);
  return bytes;
}

// Turns the stored bytes back into the record. On a wrong size the copy is skipped and the
// value-initialised record is returned, so the test fails on its checks instead of reading past
// the buffer.
CameraCullData cullData(SimHost& sim) {
  const std::vector<uint8_t> bytes = stored(sim, "Camera Cull Data");
  CameraCullData d{};
  EXPECT_EQ(bytes.size(), sizeof d);
  if (bytes.size() == sizeof d) std::memcpy(&d, bytes.data(), sizeof d);
  return d;
}

// Puts the camera in as an extra layer. It comes first in the scene, where the panning test finds
// it as layers[0], while the layer holding the effect is the last one.
nlohmann::json withCamera(nlohmann::json controls = nlohmann::json::object()) {
  return simComp(std::move(controls), nlohmann::json::array({framingCamera(64, 36)}));
}

}  // namespace

TEST(RestartList, NamesSimulationControlsOnly) {
  const auto list = simRestartControls();
  // Ascending order is part of what the list promises, so a new index has to go in at its sorted
  // place, not at the end.
  ASSERT_TRUE(std::is_sorted(list.begin(), list.end()));
  for (int32_t index : list) {
    const ControlRow* row = controlRow(index);
    // ASSERT, not EXPECT: the next checks read through `row`.
    ASSERT_NE(row, nullptr) << index;
    // Group starts and ends only frame other controls, so neither kind may stand in the list of
    // controls that restart.
    EXPECT_NE(row->kind, ControlKind::GroupStart) << index;
    EXPECT_NE(row->kind, ControlKind::GroupEnd) << index;
  }
  // Look, solver choice and display controls never restart.
  for (int32_t index : {kVoxelScaleIndex, 23, 102, 339, 347, 395, 408, 410, 442, kResetNonceIndex})
    EXPECT_FALSE(isSimRestartControl(index)) << index;
}

// Runs one host through the rows in order: plant the follower, snapshot ramp and nonce, choose the
// look, compare. For "Fire Preset" 3, control 408 starts at 0.5 and ends at 1.0, and the ramp gets
// 7 stops with the second at 0.1. State carries over from row to row, so reordering the rows
// changes what each one proves.
TEST(LookPresets, EveryChoiceOfEachPopupWritesItsOwnRampAndFollowerWithoutRestart) {
  // Each named ramp by its stop count and its second stop (position, red,
  // green, blue), written from the look's colour table; Custom keeps the
  // ramp as it was. The follower (a physicality, or the smoke colour source)
  // is set to a value no choice writes before each row.
  struct Look {
    int32_t count;
    float second[4];
  };
  // A tint is told apart by its stop count together with its second stop; magic and ocean both
  // have 6 stops at 0.15 and differ only in colour.
  const Look classic{8, {0.12f, 0.038f, 0.002f, 0.0f}}, blackbody{7, {0.1f, 0.3f, 0.0f, 0.0f}},
      toxic{5, {0.2f, 0.05f, 0.25f, 0.0f}}, magic{6, {0.15f, 0.2f, 0.05f, 0.35f}},
      ocean{6, {0.15f, 0.0f, 0.05f, 0.2f}}, grey{2, {1.0f, 0.85f, 0.85f, 0.88f}};
  struct Case {
    const char* popup;
    int32_t value;
    const char* ramp;
    int32_t follower;
    double followerBefore;
    const Look* look;      // nullptr: the ramp is kept
    double followerAfter;  // -1: the follower is kept
  };
  // Consecutive rows of a popup choose different looks, so every row changes
  // the ramp it names.
  const Case cases[] = {
      {"Fire Preset", 3, "Fire Color Ramp", 408, 0.5, &blackbody, 1.0},
      {"Fire Preset", 2, "Fire Color Ramp", 408, 0.5, &classic, 0.0},
      {"Fire Preset", 4, "Fire Color Ramp", 408, 0.5, &toxic, 0.0},
      {"Fire Preset", 5, "Fire Color Ramp", 408, 0.5, &magic, 0.0},
      {"Fire Preset", 6, "Fire Color Ramp", 408, 0.5, &ocean, 0.0},
      {"Fire Preset", 1, "Fire Color Ramp", 408, 0.5, nullptr, -1},
      {"Scatter Preset", 3, "Scatter Color Ramp", 441, 0.25, &blackbody, 1.0},
      {"Scatter Preset", 2, "Scatter Color Ramp", 441, 0.25, &classic, 0.0},
      {"Scatter Preset", 4, "Scatter Color Ramp", 441, 0.25, &toxic, 0.0},
      {"Scatter Preset", 5, "Scatter Color Ramp", 441, 0.25, &magic, 0.0},
      {"Scatter Preset", 6, "Scatter Color Ramp", 441, 0.25, &ocean, 0.0},
      {"Scatter Preset", 1, "Scatter Color Ramp", 441, 0.25, nullptr, -1},
      {"Smoke Preset", 3, "Color Ramp", 394, 3, &toxic, 2.0},
      {"Smoke Preset", 2, "Color Ramp", 394, 3, &grey, 2.0},
      {"Smoke Preset", 4, "Color Ramp", 394, 3, &magic, 2.0},
      {"Smoke Preset", 5, "Color Ramp", 394, 3, &ocean, 2.0},
      {"Smoke Preset", 1, "Color Ramp", 394, 3, nullptr, -1},
  };
  // The rule is what the popups write and that nothing restarts: the quiet
  // emitter's steps are enough.
  SimHost sim(simComp(quietControls()));
  // Brings the last frame to 1. A restart would set it to -1, so the check in the loop has
  // something to lose.
  ASSERT_EQ(sim.render(1).err, PF_Err_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.popup) + " " + std::to_string(c.value));
    // std::to_string(3.0) would give "3.000000", so 394 gets its text as a plain whole number; the
    // other followers take forms such as "0.500000".
    sim.set("#" + std::to_string(c.follower), c.follower == 394 ? "3" : std::to_string(c.followerBefore));
    // Makes sure the planted value really arrived; otherwise "the follower is kept" could not be
    // told from "the follower was not set".
    ASSERT_EQ(value(sim, c.follower), c.followerBefore);
    // Both snapshots are taken after the follower was planted, so only the popup's own work shows
    // up in the comparison.
    const std::vector<uint8_t> before = stored(sim, c.ramp);
    const double nonceBefore = nonce(sim);
    sim.set(c.popup, std::to_string(c.value));
    const std::vector<uint8_t> after = stored(sim, c.ramp);
    EXPECT_EQ(sim.lastFrame(), 1) << "a look preset restarted the simulation";
    EXPECT_EQ(nonce(sim), nonceBefore);
    // A negative followerAfter means kept: "Fire Preset" 1 expects 408 to stay at its planted 0.5.
    EXPECT_DOUBLE_EQ(value(sim, c.follower), c.followerAfter < 0.0 ? c.followerBefore : c.followerAfter);
    // Custom is the last row of its popup, so the ramp still holds the look of the row before
    // (ocean, 6 stops) and has to keep it byte for byte.
    if (!c.look) {
      EXPECT_EQ(after, before);
      continue;
    }
    // The size must match before the bytes are copied over a Ramp.
    ASSERT_EQ(after.size(), sizeof(Ramp));
    Ramp got;
    std::memcpy(&got, after.data(), sizeof got);
    EXPECT_EQ(got.count, c.look->count);
    // Exact comparison of floats: the look's stops have to reach the ramp unchanged, with no
    // rescaling or rounding on the way.
    EXPECT_EQ(got.stops[1].position, c.look->second[0]);
    EXPECT_EQ(got.stops[1].red, c.look->second[1]);
    EXPECT_EQ(got.stops[1].green, c.look->second[2]);
    EXPECT_EQ(got.stops[1].blue, c.look->second[3]);
    EXPECT_NE(after, before);
    EXPECT_TRUE(refreshed(sim));
  }
}

// No frame is rendered here, so there is no solver to read. Each fit button must then leave its
// controls and the nonce alone and still ask for a refresh.
TEST(RangeFits, WithoutASimulationNothingIsWritten) {
  // A field is chosen, so button 216 cannot be idle for lack of one; the absent simulation is the
  // only reason left.
  SimHost sim(simComp({{"Dissipation Field", 2}}));
  const double nonceBefore = nonce(sim);
  struct Case {
    int32_t button;
    std::vector<int32_t> writes;
  };
  // Each row names a button and the controls it writes when a fit succeeds. 449 also writes 448
  // besides its two range ends.
  const Case cases[] = {{368, {369, 370}}, {371, {372, 373}}, {374, {375, 376}}, {449, {450, 451, 448}},
                        {216, {212, 213}}, {236, {234, 235}}};
  for (const Case& c : cases) {
    std::vector<double> before;
    for (int32_t i : c.writes) before.push_back(value(sim, i));
    press(sim, c.button);
    for (size_t k = 0; k < c.writes.size(); ++k) EXPECT_EQ(value(sim, c.writes[k]), before[k]) << c.button;
    EXPECT_TRUE(refreshed(sim)) << c.button;
    EXPECT_EQ(nonce(sim), nonceBefore) << c.button;
  }
  // Pressing the buttons must not create a simulation either.
  EXPECT_EQ(sim.entry(), nullptr);
}

// The fits read the fields of the first step: it already holds the emitted
// density and heat.
TEST(RangeFits, ControlRangeOffWritesNothingAFieldWritesAndRestarts) {
  // Choice 1 is the field switched off. A simulation exists after the render, so this half shows
  // that the button needs a field as well.
  SimHost sim(simComp({{"Dissipation Field", 1}}));
  ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
  const double minBefore = value(sim, 212), maxBefore = value(sim, 213), nonceBefore = nonce(sim);
  press(sim, 216);
  EXPECT_EQ(value(sim, 212), minBefore);
  EXPECT_EQ(value(sim, 213), maxBefore);
  EXPECT_EQ(nonce(sim), nonceBefore);
  // The rendered frame 0 is still there, so a press that fits nothing does not restart.
  EXPECT_EQ(sim.lastFrame(), 0);
  EXPECT_TRUE(refreshed(sim));

  sim.set("Dissipation Field", "2");  // Density
  sim.host->outcomes.clear();
  ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
  // Taken again after the field was chosen, so the +1 below counts the press alone.
  const double nonceSet = nonce(sim);
  press(sim, 216);
  const double lo = value(sim, 212), hi = value(sim, 213);
  EXPECT_GE(lo, 0.0);
  // The range spans at least a hundredth; 0.0099 leaves room for float rounding of lo + 0.01. Both
  // ends lie within 0 to 10000.
  EXPECT_GE(hi, lo + 0.0099);
  EXPECT_LE(hi, 10000.0);
  EXPECT_TRUE(lo != minBefore || hi != maxBefore);
  EXPECT_EQ(nonce(sim), nonceSet + 1.0);
  // -1 means the simulation was restarted and has not stepped since. This fit changes what is
  // simulated, unlike the source-range fit further down.
  EXPECT_EQ(sim.lastFrame(), -1);
  EXPECT_EQ(sim.entry()->lastEditName, "");  // the button has no name
}

// A flat field fits to one value (the 5 % and 95 % points agree): the
// range written still spans a hundredth.
TEST(RangeFits, AFlatFieldStillGetsARangeOfAHundredth) {
  SimHost sim(simComp({{"Dissipation Field", 2}}));  // Density
  ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
  float n = 0.0f;
  {
    // The lock covers the direct work on the solver and ends with this block, before press()
    // enters the effect: a std::mutex must not be locked again by the thread that holds it.
    std::lock_guard<std::mutex> lock(g_effectMutex);
    SimSolver* solver = sim.entry()->solver;
    // One value in the active tiles makes the low and high points of the fit coincide.
    fillActiveTiles(solver, getSimDensity(solver), 40.0f);
    n = fitControlRangeMinMax(solver, 0);
  }
  ASSERT_GT(n, 0.0f);
  // `n` is the field value that counts as 100 on the controls, capped at 10000. With n = 80, a
  // field of 40 gives 50, and the range written would be 50 to 50.01.
  const float lo = std::min(10000.0f, 40.0f * (100.0f / n));
  // Keeps the case well below the cap of 10000, so the hundredth above `lo` is not cut off.
  ASSERT_LT(lo, 9000.0f);
  press(sim, 216);
  EXPECT_FLOAT_EQ(float(value(sim, 212)), lo);
  EXPECT_FLOAT_EQ(float(value(sim, 213)), lo + 0.01f);
}

TEST(RangeFits, SourceRangeOnTemperatureScalesToTheReferenceRange) {
  // Reference = "Reference Temperature Max" when above 0 (else 100); the base
  // is "Reference Temperature Min" when above 0 and below the reference.
  struct Case {
    const char* what;
    // `base` and `reference` are the values expected to come out of the two controls refMin and
    // refMax.
    float refMin, refMax, base, reference;
  };
  // In the last row the minimum 3 is not below the maximum 2.5, so the base falls back to 0 while
  // the reference stays 2.5.
  const Case cases[] = {{"no reference: 100 over 0", 0, 0, 0, 100},
                        {"a reference range", 0.25f, 2.5f, 0.25f, 2.5f},
                        {"a minimum above the maximum is no base", 3.0f, 2.5f, 0, 2.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimHost sim(simComp({{"Scatter Source", 2},
                         {"Emit Temperature", 3},
                         {"Reference Temperature Max", c.refMax},
                         {"Reference Temperature Min", c.refMin},
                         {"Use Fire's Range", 1}}));
    ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
    // The same fit is run here directly, and the expected control values are worked out from its
    // result.
    ReferenceRanges ranges;
    {
      std::lock_guard<std::mutex> lock(g_effectMutex);
      ASSERT_TRUE(fitReferenceRanges(sim.entry()->solver, 1e-4f, &ranges));
      // The scene must hold no fire, so that the range can only come from the temperature field.
      ASSERT_FALSE(simHasFire(sim.entry()->solver));
    }
    ASSERT_GT(ranges.temperatureMax, 0.0f);
    const double nonceBefore = nonce(sim);
    press(sim, 449);
    // The field value of one percent. For 0.25 to 2.5 it is 0.0225, so a temperature of 0.25 lands
    // on 0 and 2.5 on 100; without a reference it is 1 and the percentage equals the temperature.
    const float scale = (c.reference - c.base) * 0.01f;
    // The low end stops at 399.9 to leave room for the smallest span of 0.1 below the upper limit
    // of 400.
    const float lo = std::min(399.9f, std::max(0.0f, (ranges.temperatureMin - c.base) / scale));
    EXPECT_NEAR(value(sim, 450), lo, 1e-3);
    EXPECT_NEAR(value(sim, 451), std::min(400.0f, std::max(lo + 0.1f, (ranges.temperatureMax - c.base) / scale)), 1e-3);
    EXPECT_EQ(value(sim, 448), 0.0);
    // The nonce rises although the simulation keeps its frame, so a raised nonce alone does not
    // prove a restart; lastFrame() does.
    EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
    EXPECT_EQ(sim.lastFrame(), 0) << "the source-range fit restarts nothing";
  }
}

TEST(RangeFits, ReferenceFitsWriteTheirOwnFieldsRange) {
  SimHost sim(simComp({{"Emit Temperature", 3}, {"Emit Density", 5}}));
  ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
  ReferenceRanges ranges;
  {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    ASSERT_TRUE(fitReferenceRanges(sim.entry()->solver, 1e-4f, &ranges));
  }
  // Were the two maxima equal, a button that wrote the other field's range could pass unnoticed.
  ASSERT_NE(ranges.densityMax, ranges.temperatureMax);
  // Both buttons are pressed before anything is read, so the second fit is also shown to leave the
  // first one's controls alone.
  press(sim, 368);
  press(sim, 371);
  EXPECT_FLOAT_EQ(float(value(sim, 369)), ranges.densityMin);
  EXPECT_FLOAT_EQ(float(value(sim, 370)), ranges.densityMax);
  EXPECT_FLOAT_EQ(float(value(sim, 372)), ranges.temperatureMin);
  EXPECT_FLOAT_EQ(float(value(sim, 373)), ranges.temperatureMax);
}

// The restart decisions are about which simulation restarts, not what it
// holds: the steps run over the quiet emitter.
TEST(RestartDecision, EachLayerPickerBeforeASimulationDoesNothingMoreAfterItRestarts) {
  struct Case {
    int32_t index;
    const char* name;
  };
  const Case pickers[] = {{43, "Layer / Pin"},
                          {337, "Floor Null"},
                          {342, "Collider 1 Null"},
                          {344, "Collider 2 Null"},
                          {346, "Collider 3 Null"}};
  for (const Case& c : pickers) {
    SCOPED_TRACE(c.name);
    const std::string control = "#" + std::to_string(c.index);
    // A fresh host for each picker, because the first half needs an effect that has not simulated
    // yet. The Null with id 5 is the layer to pick.
    SimHost sim(simComp(quietControls(), nlohmann::json::array({{{"id", 5}, {"name", "Ground"}, {"type", "null"}}})));
    const double nonceBefore = nonce(sim);
    // With no simulation to restart, the pick leaves the nonce alone and asks for no refresh.
    sim.set(control, "5");
    EXPECT_EQ(nonce(sim), nonceBefore);
    EXPECT_FALSE(refreshed(sim));

    ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
    // Plants a latched failure at frame 2. The restart has to clear it along with the frame, or
    // the old failure would outlive the change made to get past it.
    sim.entry()->faultLatched = true;
    sim.entry()->failedFrame = 2;
    // Goes from layer 5 back to none, so clearing a picker counts as a change just as picking
    // does.
    sim.set(control, "0");
    EXPECT_EQ(sim.lastFrame(), -1);
    EXPECT_EQ(sim.entry()->lastEditName, c.name);
    EXPECT_FALSE(sim.entry()->faultLatched);
    EXPECT_EQ(sim.entry()->failedFrame, -1);
    EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
    EXPECT_TRUE(refreshed(sim));
  }
}

TEST(RestartDecision, ResetWithoutASimulationStillRaisesTheNonce) {
  SimHost sim(simComp(nlohmann::json::object()));
  const double nonceBefore = nonce(sim);
  // Unlike the layer pickers above, the Reset button (2) raises the nonce and refreshes even when
  // there is nothing to restart.
  press(sim, 2);
  EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
  EXPECT_TRUE(refreshed(sim));
}

TEST(RestartDecision, ALookControlRestartsNothing) {
  SimHost sim(simComp(quietControls()));
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  const double nonceBefore = nonce(sim);
  sim.set("Voxel Scale", "2");
  // The last frame stays at 2, so the simulated frames are kept and only their display changes.
  EXPECT_EQ(sim.lastFrame(), 2);
  EXPECT_EQ(nonce(sim), nonceBefore);
}

TEST(RestartDecision, ResetOnOneOfTwoInstancesLeavesTheOtherAlone) {
  nlohmann::json scene = simComp(quietControls());
  // The effect sits on the last layer of the scene. Its entry is named first and then copied, so A
  // and B share their controls and differ in name alone.
  nlohmann::json& effects = scene["layers"].back()["effects"];
  effects[0]["name"] = "A";
  nlohmann::json b = effects[0];
  b["name"] = "B";
  effects.push_back(b);
  SimHost sim(scene);
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  // Copies the sequence data out of the instance's handle and finds the simulation by the id in
  // it. -100 stands for "no simulation", apart from -1, which a restarted one gives.
  auto lastFrameOf = [&](int i) {
    SequenceData d{};
    std::memcpy(&d, *sim.host->instances()[size_t(i)]->sequenceData, sizeof d);
    SimEntry* e = findSim(simRegistry(), d.simId);
    return e && e->solver ? e->solver->lastFrame : -100;
  };
  ASSERT_EQ(lastFrameOf(0), 2);
  ASSERT_EQ(lastFrameOf(1), 2);
  // B is reset first while A still has frame 2; only then is A changed. The other order could not
  // show that A is spared.
  press(sim, 2, "B");
  EXPECT_EQ(lastFrameOf(0), 2);
  EXPECT_EQ(lastFrameOf(1), -1);
  sim.set("Pre-Roll", "3");  // on A
  EXPECT_EQ(lastFrameOf(0), -1);
}

TEST(CreateFloor, AddsAFlatThreeDNullAtTheCompCentreAndLinksIt) {
  // The effect sits on a 40 x 30 solid: the centre is the comp's (64 x 36), not the layer's.
  nlohmann::json scene = simComp(nlohmann::json::object());
  // A 40 x 30 layer has its centre at (20, 15), the comp at (32, 18), so the position check tells
  // the two apart.
  scene["layers"].back()["width"] = 40;
  scene["layers"].back()["height"] = 30;
  SimHost sim(scene);
  const size_t layersBefore = sim.host->scene().layers.size();
  press(sim, 336);
  ASSERT_EQ(sim.host->scene().layers.size(), layersBefore + 1);
  // The new layer goes to the front of the list, which moves the effect's layer one place down.
  const vhost::Layer& floor = *sim.host->scene().layers.front();
  EXPECT_EQ(floor.name, "Floor");
  EXPECT_EQ(floor.kind, vhost::LayerKind::Null);
  EXPECT_TRUE(floor.threeD);
  // The fallback of -1 on each axis makes a property that was left unset fail, where a fallback of
  // 0 could pass for a written 0.
  const auto position = floor.position.vec3(0.0, {-1, -1, -1});
  EXPECT_EQ(position, (std::array<double, 3>{32.0, 18.0, 0.0}));
  EXPECT_EQ(floor.anchor.vec3(0.0, {-1, -1, -1}), (std::array<double, 3>{50.0, 50.0, 0.0}));
  EXPECT_EQ(floor.orientation.vec3(0.0, {-1, -1, -1}), (std::array<double, 3>{0.0, 0.0, 0.0}));
  // A quarter turn about X lays the Null's upright plane down flat; the other angles stay at 0 so
  // that the floor is level.
  EXPECT_EQ(floor.rotationX.number(0.0, -1.0), 90.0);
  EXPECT_EQ(floor.rotationY.number(0.0, -1.0), 0.0);
  EXPECT_EQ(floor.rotation.number(0.0, -1.0), 0.0);
  // The Null is the comp's first layer now, the effect's layer the second.
  char script[1200];
  // Built from the effect's own format, so a new wording of the script needs no change here. The
  // three long arguments must match its conversions in number and type.
  std::snprintf(script, sizeof script, kLinkFloorScript, 1L, 2L, 1L);
  // back() on an empty log is undefined, hence the ASSERT first.
  ASSERT_FALSE(sim.host->scriptLog().empty());
  EXPECT_EQ(sim.host->scriptLog().back(), script);
  EXPECT_TRUE(refreshed(sim));
  // References taken from the host while making the floor must have been given back by the time
  // the button returns.
  EXPECT_TRUE(sim.host->outstandingReferences().empty());
}

TEST(CreateFloor, WithoutScriptingTheNullIsMadeButNotLinked) {
  vhost::HostOptions opt;
  // The Null itself is made without a script; only the link depends on one. So the layer still
  // appears and the log stays empty.
  opt.scriptingAvailable = false;
  SimHost sim(simComp(nlohmann::json::object()), opt);
  press(sim, 336);
  EXPECT_EQ(sim.host->scene().layers.front()->name, "Floor");
  EXPECT_TRUE(sim.host->scriptLog().empty());
}

TEST(GetCamera, StillCameraStoresFourPlanesAndOneSamplePerFrame) {
  struct Case {
    const char* what;
    bool still;  // requests with time step 0: the frame rate gives the duration
  };
  for (const Case c : {Case{"time step", false}, Case{"frame rate", true}}) {
    vhost::HostOptions opt;
    opt.still = c.still;
    SimHost sim(withCamera(), opt);
    // 15 is the Get Camera button. It needs no rendered frame: the camera is read from the comp,
    // not from a simulation.
    press(sim, 15);
    const CameraCullData d = cullData(sim);
    EXPECT_EQ(d.magic, kCameraCullMagic) << c.what;
    EXPECT_EQ(d.version, kCameraCullVersion) << c.what;
    EXPECT_EQ(d.planeCount, 4) << c.what;
    // One sample per frame: 48 frames at 24 a second are two seconds. Both ways of finding the
    // duration have to agree on it.
    EXPECT_EQ(d.sampleCount, 48) << c.what;
    EXPECT_EQ(d.compWidth, 64.0f);
    EXPECT_EQ(d.compHeight, 36.0f);
    EXPECT_EQ(lastChange(sim).returnMessage, "") << c.what;
    EXPECT_TRUE(sim.host->outstandingReferences().empty());
  }
}

TEST(GetCamera, PlanesPassThroughATurnedCameraAndAlongItsCornerRays) {
  // A still camera off the centre of the 64 x 36 comp on every axis, turned
  // about all three: in the cull frame ((x - 32) / 64, (18 - y) / 64, z / 64)
  // every side plane passes through its position and holds two neighbouring
  // corner rays sx 32 r0 + sy 18 r1 + 96 r2 (y negated), the other two
  // pointing inside.
  nlohmann::json camera = framingCamera(64, 36);
  camera["transform"] = {{"position", {20, 11, -90}}, {"rotationX", 8}, {"rotationY", 12}, {"rotation", 5}};
  camera["camera"] = {{"zoom", 96}};
  SimHost sim(simComp(nlohmann::json::object(), nlohmann::json::array({camera})));
  press(sim, 15);
  const CameraCullData d = cullData(sim);
  ASSERT_EQ(d.planeCount, 4);
  // Rows 0 to 2 of the matrix are the camera's axes in the comp and row 3 is its position, which
  // is why vectors are built below as sums of rows.
  const A_Matrix4 m = vhost::layerToWorld(sim.host->scene(), *sim.host->scene().layerById(10), 0.0);
  // Everything is divided by the comp's width, so the axes keep their proportions. A camera at
  // (20, 11, -90) comes to (-0.1875, 0.109375, -1.40625).
  const double position[3] = {(m.mat[3][0] - 32.0) / 64.0, (18.0 - m.mat[3][1]) / 64.0, m.mat[3][2] / 64.0};
  // The corners run around the frame, so k and k + 1 share an edge and 3 joins back to 0. The
  // neighbour check at the end depends on this order.
  const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  double corners[4][3];
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 3; ++c)
      corners[k][c] = signs[k][0] * 32.0 * m.mat[0][c] + signs[k][1] * 18.0 * m.mat[1][c] + 96.0 * m.mat[2][c];
    // y points up in the cull frame and down in the comp. The flip comes after the three axes are
    // summed, as each of them adds to y. Dividing by 64 is not needed for a direction that is
    // normalised next.
    corners[k][1] = -corners[k][1];
    const double len = std::sqrt(corners[k][0] * corners[k][0] + corners[k][1] * corners[k][1] +
                                 corners[k][2] * corners[k][2]);
    for (double& c : corners[k]) c /= len;
  }
  for (int i = 0; i < d.planeCount; ++i) {
    SCOPED_TRACE(i);
    const float* n = d.planes[i];
    // A plane is a normal in the first three floats and an offset in the fourth: a point p lies on
    // it when n . p equals n[3].
    EXPECT_NEAR(n[0] * position[0] + n[1] * position[1] + n[2] * position[2], n[3], 1e-5) << "through the camera";
    bool on[4];
    for (int k = 0; k < 4; ++k) {
      // A direction has no position, so the offset plays no part: near 0 the ray runs along the
      // plane, and below 0 it points inside.
      const double side = n[0] * corners[k][0] + n[1] * corners[k][1] + n[2] * corners[k][2];
      on[k] = std::fabs(side) < 1e-5;
      if (!on[k]) EXPECT_LT(side, 0.0) << "corner " << k;
    }
    EXPECT_EQ(int(on[0]) + int(on[1]) + int(on[2]) + int(on[3]), 2);
    // Two opposite corners, such as 0 and 2, would also count as two but give a plane cutting
    // diagonally through the view.
    EXPECT_TRUE((on[0] && on[1]) || (on[1] && on[2]) || (on[2] && on[3]) || (on[3] && on[0])) << "neighbours";
  }
}

TEST(GetCamera, SampleCountFollowsTheLayerDuration) {
  struct Case {
    double seconds;
    int32_t samples;
  };
  // The two ends of the count: a single frame still gives one sample, and 10000 frames are held to
  // 4000.
  for (const Case c : {Case{1.0 / 24.0, 1}, Case{10000.0 / 24.0, 4000}}) {
    nlohmann::json scene = withCamera();
    scene["comp"]["duration"] = c.seconds;
    SimHost sim(scene);
    press(sim, 15);
    const CameraCullData d = cullData(sim);
    EXPECT_EQ(d.sampleCount, c.samples) << c.seconds;
    EXPECT_EQ(d.planeCount, 4) << c.seconds;
  }
}

TEST(GetCamera, FailuresStoreAnEmptyRecordAndShowTheirText) {
  nlohmann::json pan = withCamera();
  // The camera is the first layer. Its keys are pairs of time and value: half a turn over two
  // seconds.
  pan["layers"][0]["transform"]["rotationY"] = {{"keys", {{0, 0}, {2, 180}}}};
  {
    SimHost sim(pan);
    // A frame is rendered first so that the check at the end of this block can see the restart.
    ASSERT_EQ(sim.render(1).err, PF_Err_NONE);
    press(sim, 15);
    const CameraCullData d = cullData(sim);
    EXPECT_EQ(d.magic, kCameraCullMagic);
    EXPECT_EQ(d.version, kCameraCullVersion);
    EXPECT_EQ(d.planeCount, 0);
    // The sample count remains at 48 although no plane was kept, which tells a camera that was
    // read but turned too far from one that could not be read: that case below stores 0.
    EXPECT_EQ(d.sampleCount, 48);
    EXPECT_EQ(lastChange(sim).returnMessage,
              "Get Camera: the camera turns too far over these 48 frames to bound what it sees, so Camera Cull "
              "would keep everything. Nothing was captured.");
    // This flag makes the host show the message to the user; the text alone would not be enough.
    EXPECT_TRUE(lastChange(sim).outFlags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_EQ(sim.lastFrame(), -1) << "Get Camera restarts the simulation";
  }
  {
    vhost::HostOptions opt;
    opt.noCameraMatrix = true;
    SimHost sim(withCamera(), opt);
    press(sim, 15);
    const CameraCullData d = cullData(sim);
    EXPECT_EQ(d.magic, kCameraCullMagic);
    EXPECT_EQ(d.planeCount, 0);
    EXPECT_EQ(d.sampleCount, 0);
    EXPECT_EQ(lastChange(sim).returnMessage, "Get Camera: no comp camera could be read for this layer.");
  }
}

// A stored record holds valid planes with 1 to 16 of them: switching Camera
// Cull on keeps those, and captures over any other count.
TEST(GetCamera, CameraCullKeepsOneToSixteenStoredPlanes) {
  struct Case {
    int32_t planes;
    bool kept;
  };
  // The two ends of the valid range and the first count beyond the upper one, plus a negative
  // count.
  for (const Case c : {Case{1, true}, Case{kCameraCullMaxPlanes, true}, Case{kCameraCullMaxPlanes + 1, false},
                       Case{-1, false}}) {
    SCOPED_TRACE(c.planes);
    SimHost sim(withCamera());
    CameraCullData planted;
    // Starts from a well-formed default record, so the plane count alone decides whether it is
    // kept.
    fillDefaultCameraCullData(planted);
    planted.planeCount = c.planes;
    // 7 marks the planted record: a capture in this comp would store 48 samples, so the byte
    // comparison would notice it.
    planted.sampleCount = 7;
    std::vector<uint8_t> bytes(sizeof planted);
    std::memcpy(bytes.data(), &planted, sizeof planted);
    ASSERT_EQ(sim.host->loadArbitraryBytes("Camera Cull Data", bytes).err, PF_Err_NONE);
    sim.set("Camera Cull", "1");
    if (c.kept)
      EXPECT_EQ(stored(sim, "Camera Cull Data"), bytes);
    else
      EXPECT_EQ(cullData(sim).planeCount, 4);
  }
}

TEST(GetCamera, CameraCullCapturesOnlyWhenSwitchedOnOverNoPlanes) {
  SimHost sim(withCamera());
  // Valid planes already stored: switching on keeps them.
  CameraCullData planted;
  fillDefaultCameraCullData(planted);
  planted.planeCount = 3;
  planted.sampleCount = 7;
  // Gives each plane a unit normal along its own axis with offset 0, for example (1, 0, 0, 0) for
  // the first.
  for (int p = 0; p < 3; ++p) planted.planes[p][p] = 1.0f;
  std::vector<uint8_t> bytes(sizeof planted);
  std::memcpy(bytes.data(), &planted, sizeof planted);
  ASSERT_EQ(sim.host->loadArbitraryBytes("Camera Cull Data", bytes).err, PF_Err_NONE);
  sim.set("Camera Cull", "1");
  EXPECT_EQ(stored(sim, "Camera Cull Data"), bytes);

  // Switching off never captures; switching on over the empty record does.
  CameraCullData empty;
  fillDefaultCameraCullData(empty);
  std::memcpy(bytes.data(), &empty, sizeof empty);
  ASSERT_EQ(sim.host->loadArbitraryBytes("Camera Cull Data", bytes).err, PF_Err_NONE);
  // The record is empty at this point, so a capture made on switching off would show as 4 planes.
  sim.set("Camera Cull", "0");
  EXPECT_EQ(cullData(sim).planeCount, 0);
  sim.set("Camera Cull", "1");
  EXPECT_EQ(cullData(sim).planeCount, 4);
}

namespace {

// Dialog answers, dialog history and the pending message are globals that outlive a test. They are
// cleared on the way in, so each test starts from none. The history is left on the way out, as the
// next SetUp clears it.
class ShotPresetControls : public ::testing::Test {
 protected:
  void SetUp() override {
    nmbos::clearDialogAnswers();
    nmbos::clearDialogHistory();
    g_pendingShotPresetMessage.clear();
  }
  void TearDown() override {
    nmbos::clearDialogAnswers();
    g_pendingShotPresetMessage.clear();
  }
  // Returns copies of the dialogs with the shot preset's title, in the order shown, so other
  // dialogs do not upset the counts. The list does not grow later: call again after another
  // change.
  static std::vector<nmbos::DialogRecord> shotDialogs() {
    std::vector<nmbos::DialogRecord> out;
    for (const auto& d : nmbos::dialogHistory())
      if (d.title == "Vortan Shot Preset") out.push_back(d);
    return out;
  }
};

}  // namespace

TEST_F(ShotPresetControls, NothingAnimatedAppliesWithoutAskingAndRestarts) {
  SimHost sim(simComp(nlohmann::json::object()));
  // The reply the host will give to the apply script, so it has to be in place before the popup
  // changes.
  sim.host->options().scriptReplies = {{"OK|10|0|0|0", "", ""}};
  const double nonceBefore = nonce(sim);
  sim.set("Shot Preset", "5");  // Incense: no Null layers
  EXPECT_TRUE(shotDialogs().empty());
  EXPECT_FALSE(sim.host->scriptLog().empty());
  EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
  // An applied shot leaves the popup on its own choice; Cancel and a loaded file put it on Custom
  // (1).
  EXPECT_EQ(value(sim, kShotPresetPopup), 5.0);
}

TEST_F(ShotPresetControls, CancelPutsThePopupBackOnCustom) {
  // Two keys on one control count as one keyframed control, which is the number the question must
  // show.
  SimHost sim(simComp({{"Emit Density", {{"keys", {{0, 1}, {1, 2}}}}}}));
  // The question is asked while the popup change runs, so its answer has to be set beforehand.
  nmbos::setDialogAnswer("Vortan Shot Preset", "Cancel");
  const double nonceBefore = nonce(sim);
  sim.set("Shot Preset", "3");
  const auto dialogs = shotDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // rfind from position 0 only matches at the start: the text must begin with this, and the rest
  // of it is left open.
  EXPECT_EQ(dialogs[0].text.rfind("This effect has 1 keyframed control and 0 expressions. Loading \"Candle\" can "
                                  "replace them.\n\nReplace Everything:",
                                  0),
            0u)
      << dialogs[0].text;
  EXPECT_TRUE(sim.host->scriptLog().empty());
  EXPECT_EQ(value(sim, kShotPresetPopup), 1.0);
  EXPECT_EQ(nonce(sim), nonceBefore);
}

// Over a keyframed control every built-in shot asks first, by its own name;
// each answer of the question decides what is applied.
TEST_F(ShotPresetControls, EveryShotIsAskedForByNameAndEveryAnswerDecidesTheApply) {
  const char* names[] = {"Smoke Plume", "Candle", "Log Fire", "Incense", "Explosion"};
  for (int32_t choice = 2; choice <= 6; ++choice) {
    SCOPED_TRACE(choice);
    // The history spans hosts, so without this the second choice would already find two dialogs.
    nmbos::clearDialogHistory();
    SimHost sim(simComp({{"Emit Density", {{"keys", {{0, 1}, {1, 2}}}}}}));
    nmbos::setDialogAnswer("Vortan Shot Preset", "Cancel");
    sim.set("Shot Preset", std::to_string(choice));
    const auto dialogs = shotDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    // Choices start at 2, as 1 is Custom: choice 2 is names[0], "Smoke Plume", and 6 is names[4],
    // "Explosion".
    EXPECT_NE(dialogs[0].text.find(std::string("Loading \"") + names[choice - 2] + "\" can replace them."),
              std::string::npos)
        << dialogs[0].text;
    EXPECT_EQ(value(sim, kShotPresetPopup), 1.0);
  }
  struct Answer {
    const char* answer;
    const char* summary;  // the head of the summary shown after the apply; nullptr: nothing applied
  };
  const Answer answers[] = {{"Replace Everything", "Shot preset applied: "},
                            {"Settings Only", "Shot preset applied (settings only): "},
                            {"Cancel", nullptr}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.answer);
    SimHost sim(simComp({{"Emit Density", {{"keys", {{0, 1}, {1, 2}}}}}}));
    sim.host->options().scriptReplies = {{"OK|10|0|1|0", "", ""}};
    nmbos::setDialogAnswer("Vortan Shot Preset", a.answer);
    const double nonceBefore = nonce(sim);
    sim.set("Shot Preset", "5");  // Incense: no Null layers, the summary is shown at once
    // A reference to the host's live log, read only after the popup change has run.
    const std::vector<std::string>& log = sim.host->scriptLog();
    if (!a.summary) {
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(value(sim, kShotPresetPopup), 1.0);
      EXPECT_EQ(nonce(sim), nonceBefore);
      continue;
    }
    // The apply and its summary each go through a script, the summary last, so back() is the one
    // to search.
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log.back().find(a.summary), std::string::npos) << log.back();
    EXPECT_EQ(value(sim, kShotPresetPopup), 5.0);
    EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
  }
}

// "Load Shot Preset..." applies the file chosen, restarts, and puts the
// popup back on Custom.
TEST_F(ShotPresetControls, LoadShotPresetAppliesTheFileAndPutsThePopupOnCustom) {
  const std::string path = ::testing::TempDir() + "user_changed_param_shot.vshot";
  {
    // The block closes the stream, so the file is complete on disk before the effect opens it.
    // Binary mode keeps the line ends as they are in the text.
    std::ofstream out(path, std::ios::binary);
    out << builtInShotPresetText(5);
  }
  SimHost sim(simComp(nlohmann::json::object()));
  // Moves the popup off Custom first; otherwise its return to 1 after the load would prove
  // nothing.
  sim.set("Shot Preset", "5");
  ASSERT_EQ(value(sim, kShotPresetPopup), 5.0);
  nmbos::setDialogAnswer("open", path);
  // Taken after the first preset, which raises the nonce too, so the +1 belongs to the load alone.
  const double nonceBefore = nonce(sim);
  press(sim, 7);
  EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
  EXPECT_EQ(value(sim, kShotPresetPopup), 1.0);
  std::remove(path.c_str());
}

TEST_F(ShotPresetControls, PendingSummaryIsShownOnceOnALayerControlChange) {
  SimHost sim(simComp(nlohmann::json::object(), nlohmann::json::array({{{"id", 5}, {"name", "Ground"}, {"type", "null"}}})));
  // Planted directly, so the test needs no shot with Null layers to leave a summary waiting.
  g_pendingShotPresetMessage = "Shot preset applied: 3 controls set, 0 ramps/graphs.";
  sim.set("Emit Density", "4");  // not a layer control
  EXPECT_TRUE(shotDialogs().empty());
  // The first change shows the message and empties it, so the second finds nothing to show: one
  // dialog for two changes.
  sim.set("Floor Null", "5");
  sim.set("Floor Null", "0");
  const auto dialogs = shotDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Shot preset applied: 3 controls set, 0 ramps/graphs.");
  EXPECT_TRUE(g_pendingShotPresetMessage.empty());
}

TEST_F(ShotPresetControls, RenderPresetSavedAndLoadedBackMakesTheHostRenderAgain) {
  SimHost sim(simComp(nlohmann::json::object()));
  const std::string path = ::testing::TempDir() + "user_changed_param_look.nbrp";
  // Removes a file left by an earlier run, so the load at the end can only read what this test
  // saved.
  std::remove(path.c_str());
  nmbos::setDialogAnswer("save", path);
  // Answers the open dialog with a cancel first, to show that a load given up changes nothing.
  nmbos::setDialogAnswer("open", "cancel");
  const double nonceBefore = nonce(sim);
  // Saving only reads the controls, so the nonce stays as it was.
  press(sim, 361);  // Save Preset...
  EXPECT_EQ(nonce(sim), nonceBefore);
  press(sim, 362);  // Load Preset..., cancelled
  EXPECT_EQ(nonce(sim), nonceBefore);
  // Replaces the earlier cancel. Loading the saved look back raises the nonce, even though the
  // values in the file are the ones the controls already have.
  nmbos::setDialogAnswer("open", path);
  press(sim, 362);
  EXPECT_EQ(nonce(sim), nonceBefore + 1.0);
  std::remove(path.c_str());
}
