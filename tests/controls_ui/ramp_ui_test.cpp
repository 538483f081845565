// Ramp controls of both effects: adding, dragging, deleting and recolouring
// stops, the modifier clicks, hovering, the drawing, the simulation restart
// after an edit of a simulation ramp, and damaged stop counts.
#include "control_host.h"

#include "effect_kit/controls/ramp.h"
#include "effect_kit/controls/ramp_ui.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSimShaping = 218;  // Control Ramp: shapes the simulation
constexpr int kDensity = 384, kColour = 396, kFire = 409, kFirePreset = 410, kIntensity = 417;
constexpr int kScatter = 443, kScatterPreset = 442;
constexpr int kResetNonce = 525;
constexpr int kCtrl = PF_Mod_CMD_CTRL_KEY, kShift = PF_Mod_SHIFT_KEY, kAlt = PF_Mod_OPT_ALT_KEY;

// Pixel column of a ramp position in a 300-wide control (W = 284).
int xAt(float position) { return int(std::lround(8.0f + 284.0f * position)); }

Ramp filled(void (*fill)(Ramp&)) {
  Ramp r{};
  fill(r);
  return r;
}

bool sameStops(const Ramp& a, const Ramp& b) {
  if (a.count != b.count) return false;
  return std::memcmp(a.stops, b.stops, sizeof a.stops) == 0;
}

// A grey ramp of n stops: all but the last within the first tenth, the last
// at 1, so the middle of the bar is far from every stop.
Ramp spread(int32_t n, int32_t storedCount) {
  Ramp r{};
  for (int32_t i = 0; i < n; ++i) r.stops[i] = {i == n - 1 ? 1.0f : 0.1f * float(i) / float(n - 1), 0.5f, 0.5f, 0.5f, 1};
  r.count = storedCount;
  r.selectedStop = r.hoveredStop = -1;
  return r;
}

class SimRamp : public ::testing::Test {
 protected:
  ControlHost h{VORTAN_PLUGIN};
};

}  // namespace

TEST(RampControlTables, RenderRampsAreTheLookRampsShifted) {
  const RampControlSet& sim = simRampControls();
  const RampControlSet& render = renderRampControls();
  ASSERT_EQ(render.rows.size(), 9u);
  for (const RampControlRow& r : render.rows) {
    const RampControlRow* s = sim.find(r.index + 331);
    ASSERT_NE(s, nullptr) << r.index;
    EXPECT_FALSE(s->shapesSimulation);
    EXPECT_EQ(r.look, s->look);
    EXPECT_EQ(r.colourRamp, s->colourRamp);
    EXPECT_EQ(r.presetPopup < 0 ? -1 : r.presetPopup + 331, s->presetPopup);
  }
}

TEST_F(SimRamp, ClicksOnTheBarAddStopsOnlyInsideItAndBelowThirtyTwo) {
  struct Case {
    const char* what;
    int32_t stops;
    int y;
    bool adds;
  } cases[] = {
      {"top edge", 2, 4, true},       {"bottom edge", 2, 32, true}, {"above the bar", 2, 3, false},
      {"below the bar", 2, 33, false}, {"full ramp", 32, 18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ramp r = spread(c.stops, c.stops);
    // Keep the click away from every stop.
    h.set(kDensity, r);
    const int x = xAt(0.5f);
    const auto sent = h.click(kDensity, x, c.y);
    EXPECT_EQ(sent.err, PF_Err_NONE);
    const Ramp after = h.value<Ramp>(kDensity);
    EXPECT_EQ(after.count, c.adds ? c.stops + 1 : c.stops);
    EXPECT_EQ(sent.handled(), c.adds);
    EXPECT_EQ(h.changed(kDensity), c.adds);
    EXPECT_EQ(h.host->dragsRequested(), c.adds);
  }
}

// A control placed in the panel away from (0, 0), at a different offset
// on each axis: the bar, the stops and the delete depth are measured from
// the control's own frame.
TEST_F(SimRamp, EditsAreMeasuredFromTheControlsFrame) {
  const int ox = 23, oy = 11;
  h.host->controlFrameOrigin = {ox, oy};
  struct Case {
    const char* what;
    int y;  // below the frame's top
    bool adds;
  } cases[] = {
      {"top edge", 4, true}, {"above the bar", 3, false}, {"bottom edge", 32, true}, {"below the bar", 33, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.set(kDensity, spread(2, 2));
    EXPECT_EQ(h.click(kDensity, xAt(0.25f) + ox, c.y + oy).handled(), c.adds);
    const Ramp after = h.value<Ramp>(kDensity);
    ASSERT_EQ(after.count, c.adds ? 3 : 2);
    if (c.adds) EXPECT_FLOAT_EQ(after.stops[1].position, float(xAt(0.25f) - 8) / 284.0f) << "from the bar's left end";
  }
  // The middle stop of three, dragged along the bar, then released 65 below
  // the frame's top (deleted) or 64 (kept).
  for (const int releaseY : {64, 65}) {
    SCOPED_TRACE(releaseY);
    h.set(kIntensity, filled(fillIntensityRampDefault));
    ASSERT_TRUE(h.click(kIntensity, xAt(0.5f) + ox, 40 + oy).handled());
    ASSERT_TRUE(h.drag(kIntensity, xAt(0.625f) + ox, 40 + oy, false).handled());
    EXPECT_FLOAT_EQ(h.value<Ramp>(kIntensity).stops[1].position, float(xAt(0.625f) - 8) / 284.0f);
    ASSERT_TRUE(h.drag(kIntensity, xAt(0.625f) + ox, releaseY + oy, true).handled());
    EXPECT_EQ(h.value<Ramp>(kIntensity).count, releaseY > 64 ? 2 : 3);
  }
  // Hovering measures from 2 pixels inside the frame's left edge over 296
  // pixels: the stop at 1 is found there.
  h.set(kDensity, spread(2, 2));
  ASSERT_EQ(h.event(PF_Event_ADJUST_CURSOR, kDensity, ox + 2 + 296, 40 + oy).err, PF_Err_NONE);
  EXPECT_EQ(h.value<Ramp>(kDensity).hoveredStop, 1);
}

TEST_F(SimRamp, AStopAddedInClassicFireTakesTheRampColourAndSortsIntoPlace) {
  const Ramp before = h.value<Ramp>(kFire);
  ASSERT_EQ(before.count, 8);
  const int x = xAt(0.3f);
  const float t = float(x - 8) / 284.0f;
  ASSERT_TRUE(h.click(kFire, x, 18).handled());
  const Ramp after = h.value<Ramp>(kFire);
  ASSERT_EQ(after.count, 9);
  EXPECT_EQ(after.selectedStop, 3);
  EXPECT_EQ(h.host->eventContinuation()[0], 3);
  EXPECT_EQ(h.host->eventContinuation()[1], 1);
  float r, g, b;
  evalRamp(&before, t, r, g, b);
  EXPECT_FLOAT_EQ(after.stops[3].position, t);
  EXPECT_FLOAT_EQ(after.stops[3].red, r);
  EXPECT_FLOAT_EQ(after.stops[3].green, g);
  EXPECT_FLOAT_EQ(after.stops[3].blue, b);
  EXPECT_EQ(after.stops[3].blend, 1);
  EXPECT_FLOAT_EQ(after.stops[4].position, 0.4f);
}

TEST_F(SimRamp, DraggingPastNeighboursKeepsTheSameStop) {
  ASSERT_TRUE(h.click(kFire, xAt(0.4f), 40).handled());  // the marker of the stop at 0.4
  EXPECT_EQ(h.value<Ramp>(kFire).selectedStop, 3);
  ASSERT_TRUE(h.drag(kFire, xAt(0.6f), 40, false).handled());
  EXPECT_EQ(h.host->eventContinuation()[0], 4);
  ASSERT_TRUE(h.drag(kFire, xAt(0.75f), 40, false).handled());
  EXPECT_EQ(h.host->eventContinuation()[0], 5);
  EXPECT_TRUE(h.changed(kFire));
  const Ramp r = h.value<Ramp>(kFire);
  EXPECT_EQ(r.selectedStop, 5);
  EXPECT_FLOAT_EQ(r.stops[5].red, 0.249f);  // the colour of the stop that was at 0.4
  EXPECT_TRUE(std::is_sorted(r.stops, r.stops + r.count,
                             [](const RampStop& a, const RampStop& b) { return a.position < b.position; }));
  // Dragged to the far left the stop stops short of 0 (and sorts after the stop at 0).
  ASSERT_TRUE(h.drag(kFire, -50, 40, false).handled());
  EXPECT_FLOAT_EQ(h.value<Ramp>(kFire).stops[1].position, 0.001f);
  ASSERT_TRUE(h.drag(kFire, -50, 40, true).handled());
  EXPECT_TRUE(h.changed(kFire));
  EXPECT_EQ(h.value<Ramp>(kFire).selectedStop, -1);
}

// The first stop is held like any other: dragged past two neighbours it
// stays the one in hand (its index is 0 before the drag).
TEST_F(SimRamp, DraggingTheFirstStopKeepsHoldOfIt) {
  ASSERT_TRUE(h.click(kFire, xAt(0.0f), 40).handled());  // the black stop at 0
  EXPECT_EQ(h.value<Ramp>(kFire).selectedStop, 0);
  ASSERT_TRUE(h.drag(kFire, xAt(0.3f), 40, false).handled());
  EXPECT_EQ(h.host->eventContinuation()[0], 2);
  const Ramp r = h.value<Ramp>(kFire);
  EXPECT_EQ(r.selectedStop, 2);
  EXPECT_EQ(r.stops[2].red, 0.0f);  // the black stop, past 0.12 and 0.25
  EXPECT_FLOAT_EQ(r.stops[0].red, 0.038f);
  ASSERT_TRUE(h.drag(kFire, xAt(0.1f), 40, false).handled());
  EXPECT_EQ(h.host->eventContinuation()[0], 0);
  EXPECT_EQ(h.value<Ramp>(kFire).selectedStop, 0);
  EXPECT_EQ(h.value<Ramp>(kFire).stops[0].red, 0.0f);
}

TEST_F(SimRamp, ReleasingFarBelowDeletesOnlyWhenMoreThanTwoStopsRemain) {
  struct Case {
    int index;
    int releaseY;
    int32_t countAfter;
  } cases[] = {
      {kIntensity, 65, 2},  // three stops: the dragged one goes
      {kIntensity, 64, 3},  // not far enough below
      {kDensity, 65, 2},    // two stops: nothing is deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " at " << c.releaseY);
    const Ramp before = h.value<Ramp>(c.index);
    const int x = before.count == 3 ? xAt(0.5f) : xAt(1.0f);
    ASSERT_TRUE(h.click(c.index, x, 40).handled());
    ASSERT_TRUE(h.drag(c.index, x, c.releaseY, true).handled());
    const Ramp after = h.value<Ramp>(c.index);
    EXPECT_EQ(after.count, c.countAfter);
    EXPECT_EQ(after.selectedStop, -1);
    if (c.countAfter < before.count) {
      EXPECT_TRUE(h.changed(c.index));
      EXPECT_FLOAT_EQ(after.stops[1].position, 1.0f);
      EXPECT_EQ(after.stops[2].position, 0.0f) << "the freed stop is zero";
    }
    Ramp fresh{};
    if (c.index == kIntensity) fillIntensityRampDefault(fresh);
    else fillBlackToWhiteRamp(fresh);
    h.set(c.index, fresh);
  }
}

TEST_F(SimRamp, ModifierClicksReverseInvertAndReset) {
  Ramp bw = filled(fillBlackToWhiteRamp), inverted = bw, reversed = bw;
  for (int i = 0; i < 2; ++i) inverted.stops[i].red = inverted.stops[i].green = inverted.stops[i].blue = 1.0f - bw.stops[i].red;
  reverseRampStops(reversed);
  const Ramp fire = filled(fillClassicFireRamp), ocean = filled(fillOceanRamp);
  struct Case {
    const char* what;
    int index;
    A_long mods;
    int firePreset;  // 0: leave the popup alone
    Ramp start, expected;
  } cases[] = {
      {"Ctrl+Shift on Color Ramp changes nothing", kColour, kCtrl | kShift, 0, bw, bw},
      {"Ctrl+Shift on Density Ramp inverts", kDensity, kCtrl | kShift, 0, bw, inverted},
      {"Ctrl reverses", kDensity, kCtrl, 0, fire, [&] { Ramp r = fire; reverseRampStops(r); return r; }()},
      {"Ctrl+Alt reverses", kDensity, kCtrl | kAlt, 0, bw, reversed},
      {"Alt+Shift gives black to white", kFire, kAlt | kShift, 0, fire, bw},
      {"Ctrl+Alt+Shift gives black to white", kFire, kCtrl | kAlt | kShift, 0, fire, bw},
      {"Alt with Custom gives Classic Fire", kFire, kAlt, 1, bw, fire},
      {"Alt with Ocean gives Ocean", kFire, kAlt, 6, bw, ocean},
      {"Alt on Density Ramp gives black to white", kDensity, kAlt, 0, fire, bw},
      {"Alt on Intensity Ramp", kIntensity, kAlt, 0, bw, filled(fillIntensityRampDefault)},
      {"Alt on Color Ramp gives Gray", kColour, kAlt, 0, bw, filled(fillGreySmokeRamp)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.firePreset) ASSERT_EQ(h.host->changeControl("#" + std::to_string(kFirePreset), std::to_string(c.firePreset)).err, PF_Err_NONE);
    Ramp start = c.start;
    start.selectedStop = 1;
    h.set(c.index, start);
    const auto sent = h.click(c.index, xAt(0.5f), 18, c.mods);
    EXPECT_EQ(sent.err, PF_Err_NONE);
    EXPECT_TRUE(sent.handled());
    const Ramp after = h.value<Ramp>(c.index);
    EXPECT_TRUE(sameStops(after, c.expected));
    const bool unchanged = c.index == kColour && c.mods == (kCtrl | kShift);
    EXPECT_EQ(h.changed(c.index), !unchanged);
    EXPECT_EQ(after.selectedStop, unchanged ? 1 : -1);
  }
}

TEST_F(SimRamp, EditingTheScatterRampMovesItsPresetOffCustomOnly) {
  for (const auto& [preset, expected] : {std::pair{1, 2}, std::pair{3, 3}}) {
    SCOPED_TRACE(preset);
    h.inst().params[kScatterPreset].value.set(0.0, preset);
    ASSERT_TRUE(h.click(kScatter, xAt(0.5f), 18, kCtrl).handled());
    EXPECT_EQ(h.number(kScatterPreset), expected);
    EXPECT_EQ(h.changed(kScatterPreset), preset != expected);
  }
}

TEST_F(SimRamp, DoubleClickRecoloursAStopThroughThePicker) {
  nmbos::setDialogAnswer("Stop Color", "0.1,0.2,0.3");
  ASSERT_TRUE(h.click(kDensity, xAt(1.0f), 40, 0, 2).handled());
  Ramp r = h.value<Ramp>(kDensity);
  EXPECT_FLOAT_EQ(r.stops[1].red, 0.1f);
  EXPECT_FLOAT_EQ(r.stops[1].green, 0.2f);
  EXPECT_FLOAT_EQ(r.stops[1].blue, 0.3f);
  EXPECT_EQ(r.selectedStop, 1);
  EXPECT_TRUE(h.changed(kDensity));
  EXPECT_EQ(h.host->eventContinuation()[1], 1);
  // A cancelled picker leaves the colour but still selects the stop.
  nmbos::setDialogAnswer("Stop Color", "cancel");
  ASSERT_TRUE(h.click(kDensity, xAt(0.0f), 40, 0, 2).handled());
  r = h.value<Ramp>(kDensity);
  EXPECT_EQ(r.stops[0].red, 0.0f);
  EXPECT_EQ(r.selectedStop, 0);
  EXPECT_FALSE(h.changed(kDensity));
}

// A picked colour is held to 0..1 channel by channel, as a stored ramp is
// read back; a picked NaN or infinity recolours nothing (the stop is still
// selected), as a cancelled picker does.
TEST_F(SimRamp, APickedColourIsHeldToWhatAStoredRampKeeps) {
  struct Case {
    const char* answer;
    float red, green, blue;  // stop 1 after the pick (Black to White: it was white)
    bool recoloured;
  } cases[] = {{"1.5,-0.25,0.75", 1.0f, 0.0f, 0.75f, true},
               {"0.25,1.001,-0.001", 0.25f, 1.0f, 0.0f, true},
               {"nan,0.2,0.3", 1.0f, 1.0f, 1.0f, false},
               {"0.1,inf,0.3", 1.0f, 1.0f, 1.0f, false},
               {"0.1,0.2,-inf", 1.0f, 1.0f, 1.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Ramp fresh;
    fillBlackToWhiteRamp(fresh);
    h.set(kDensity, fresh);
    nmbos::setDialogAnswer("Stop Color", c.answer);
    ASSERT_TRUE(h.click(kDensity, xAt(1.0f), 40, 0, 2).handled());
    const Ramp r = h.value<Ramp>(kDensity);
    EXPECT_EQ(r.stops[1].red, c.red);
    EXPECT_EQ(r.stops[1].green, c.green);
    EXPECT_EQ(r.stops[1].blue, c.blue);
    EXPECT_EQ(r.selectedStop, 1);
    EXPECT_EQ(h.changed(kDensity), c.recoloured);
  }
}

TEST_F(SimRamp, HoveringASimulationRampNeverRestartsTheSimulation) {
  struct Case {
    int index;
    bool marks;
  } cases[] = {{kSimShaping, false}, {kDensity, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The hover measures from a 2-pixel inset: stop 1 (at 1) sits at x = 298.
    ASSERT_TRUE(h.event(PF_Event_ADJUST_CURSOR, c.index, 290, 20).handled());
    EXPECT_EQ(h.value<Ramp>(c.index).hoveredStop, 1);
    EXPECT_EQ(h.changed(c.index), c.marks);
    EXPECT_FALSE(h.changed(kResetNonce));
    ASSERT_EQ(h.event(PF_Event_MOUSE_EXITED, c.index).err, PF_Err_NONE);
    EXPECT_EQ(h.value<Ramp>(c.index).hoveredStop, -1);
    EXPECT_EQ(h.changed(c.index), c.marks);
  }
  EXPECT_EQ(h.number(kResetNonce), 0.0);
}

TEST_F(SimRamp, AFinishedDragOnASimulationRampRestartsItOnce) {
  ASSERT_TRUE(h.click(kSimShaping, xAt(1.0f), 40).handled());
  ASSERT_TRUE(h.drag(kSimShaping, xAt(0.7f), 40, false).handled());
  ASSERT_TRUE(h.drag(kSimShaping, xAt(0.6f), 40, false).handled());
  EXPECT_EQ(h.number(kResetNonce), 0.0) << "nothing restarts while the button is down";
  ASSERT_TRUE(h.drag(kSimShaping, xAt(0.6f), 40, true).handled());
  EXPECT_EQ(h.number(kResetNonce), 1.0);
  EXPECT_FLOAT_EQ(h.value<Ramp>(kSimShaping).stops[1].position, float(xAt(0.6f) - 8) / 284.0f);
}

TEST_F(SimRamp, DrawsColumnsFrameAndMarkersOfClassicFire) {
  Ramp fire = filled(fillClassicFireRamp);
  fire.selectedStop = 2;
  fire.hoveredStop = 5;
  h.set(kFire, fire);
  h.host->drawLog().clear();
  ASSERT_TRUE(h.event(PF_Event_DRAW, kFire).handled());
  const auto& log = h.host->drawLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "push");
  EXPECT_EQ(log[1], "antialias 0");
  size_t i = 2, columns = 0;
  for (; i < log.size() && log[i].rfind("paintRect", 0) == 0; ++i) ++columns;
  EXPECT_EQ(columns, 284u);
  EXPECT_NE(log[2].find(" 8,4,1.75,28"), std::string::npos) << log[2];
  ASSERT_LT(i, log.size());
  EXPECT_EQ(log[i++], "pop");
  for (int f = 0; f < 4; ++f, ++i) {
    ASSERT_LT(i, log.size());
    EXPECT_EQ(log[i].rfind("fill rgba(0.15,0.15,0.15,1) evenodd M", 0), 0u) << log[i];
  }
  EXPECT_EQ(log[i - 4], "fill rgba(0.15,0.15,0.15,1) evenodd M8,4 L292,4 L292,5 L8,5 Z");
  ASSERT_EQ(log.size() - i, 24u);  // eight markers: outline, fill, pen
  for (int s = 0; s < 8; ++s) {
    const std::string& pen = log[i + 3 * size_t(s) + 2];
    const char* expected = s == 2 ? "stroke rgba(1,1,1,1) 1.5" : s == 5 ? "stroke rgba(0.85,0.85,0.85,1) 0.8"
                                                                        : "stroke rgba(0.5,0.5,0.5,1) 0.8";
    EXPECT_EQ(pen.rfind(expected, 0), 0u) << pen;
    EXPECT_EQ(log[i + 3 * size_t(s)].rfind("stroke rgba(0.65,0.65,0.65,1) 2", 0), 0u);
  }
  EXPECT_EQ(log[i], "stroke rgba(0.65,0.65,0.65,1) 2 M8,34 L2,46 L14,46 Z");
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

// Stored counts past the record (a script or damaged project) are taken to
// 32 stops: drawing, hovering, clicking and dragging read only the record.
TEST_F(SimRamp, DamagedStopCountsNeverReadPastTheValue) {
  for (int32_t stored : {40, 99, -5, 1}) {
    SCOPED_TRACE(stored);
    const Ramp r = spread(32, stored);
    h.set(kDensity, r);
    h.host->drawLog().clear();
    ASSERT_EQ(h.event(PF_Event_DRAW, kDensity).err, PF_Err_NONE);
    size_t outlines = 0;
    for (const std::string& l : h.host->drawLog()) outlines += l.rfind("stroke rgba(0.65", 0) == 0;
    EXPECT_EQ(outlines, stored > 32 ? 32u : 2u);
    EXPECT_EQ(h.event(PF_Event_ADJUST_CURSOR, kDensity, 290, 20).err, PF_Err_NONE);
    EXPECT_EQ(h.click(kDensity, xAt(0.5f), 18).err, PF_Err_NONE);
    EXPECT_EQ(h.click(kDensity, xAt(0.0f), 40).err, PF_Err_NONE);
    EXPECT_EQ(h.drag(kDensity, xAt(0.9f), 40, false).err, PF_Err_NONE);
    EXPECT_EQ(h.drag(kDensity, xAt(0.9f), 80, true).err, PF_Err_NONE);
    const Ramp after = h.value<Ramp>(kDensity);
    EXPECT_GE(after.count, 2);
    EXPECT_LE(after.count, 32);
  }
}

TEST(RenderRamp, ServesItsOwnIndices) {
  ControlHost h{VORTAN_RENDER_PLUGIN};
  const Ramp bw = filled(fillBlackToWhiteRamp);
  struct Case {
    int index;
    bool inverts;
  } cases[] = {{53, true}, {65, false}, {133, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    h.set(c.index, bw);
    ASSERT_TRUE(h.click(c.index, xAt(0.5f), 18, kCtrl | kShift).handled());
    EXPECT_EQ(h.value<Ramp>(c.index).stops[0].red, c.inverts ? 1.0f : 0.0f);
  }
  // Alt on the fire ramp (78) reads the render effect's Fire Preset (79).
  ASSERT_EQ(h.host->changeControl("#79", "6").err, PF_Err_NONE);
  h.set(78, bw);
  ASSERT_TRUE(h.click(78, xAt(0.5f), 18, kAlt).handled());
  EXPECT_TRUE(sameStops(h.value<Ramp>(78), filled(fillOceanRamp)));
}
