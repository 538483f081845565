// Kelvin-range controls of both effects and the simulation effect's curve
// controls: picking, dragging, resetting, hovering, drawing and damaged
// point counts.
#include "control_host.h"

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/curve_ui.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/kelvin_ui.h"

#include <cmath>

namespace {

constexpr int kFireKelvin = 411, kScatterKelvin = 444;
constexpr int kTaper = 188, kControlGraph = 214, kSmokeOverLife = 171;

// Pixel column of a temperature in a 300-wide control.
int kx(float kelvin) { return int(std::lround(8.0f + 284.0f * (kelvin - 300.0f) / 9700.0f)); }

KelvinRange range(float lo, float hi) { return {lo, hi, -1, -1}; }

Curve curveOf(void (*fill)(Curve&)) {
  Curve c{};
  fill(c);
  return c;
}

}  // namespace

TEST(KelvinBand, TableEndsAndInterpolation) {
  struct Case {
    float kelvin, red, green, blue;
  } cases[] = {
      {300, 0.75f, 0, 0},           {100, 0.75f, 0, 0},          {10000, 0.32f, 0.56f, 0.98f},
      {20000, 0.32f, 0.56f, 0.98f}, {1500, 0.875f, 0.22f, 0.045f}, {3000, 1, 0.5f, 0.13f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kelvin);
    const BandColour b = kelvinBandColour(c.kelvin);
    EXPECT_NEAR(b.red, c.red, 1e-6f);
    EXPECT_NEAR(b.green, c.green, 1e-6f);
    EXPECT_NEAR(b.blue, c.blue, 1e-6f);
  }
}

TEST(KelvinControl, HandlesStopAtEachOther) {
  ControlHost h{VORTAN_PLUGIN};
  struct Case {
    const char* what;
    float grab;  // kelvin of the handle clicked
    int toX;
    float min, max;
  } cases[] = {
      {"minimum past the maximum", 1000, 250, 3300, 3300},
      {"maximum past the minimum", 3300, 5, 1000, 1000},
      {"minimum within range", 1000, kx(2000), 2000, 3300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.set(kFireKelvin, range(1000, 3300));
    ASSERT_TRUE(h.click(kFireKelvin, kx(c.grab), 20).handled());
    EXPECT_TRUE(h.host->dragsRequested());
    EXPECT_EQ(h.value<KelvinRange>(kFireKelvin).activeHandle, c.grab == 1000 ? 0 : 1);
    ASSERT_TRUE(h.drag(kFireKelvin, c.toX, 20, false).handled());
    EXPECT_TRUE(h.changed(kFireKelvin)) << "every drag event writes";
    ASSERT_TRUE(h.drag(kFireKelvin, c.toX, 20, true).handled());
    const KelvinRange k = h.value<KelvinRange>(kFireKelvin);
    EXPECT_NEAR(k.minKelvin, c.min, 20.0f);
    EXPECT_NEAR(k.maxKelvin, c.max, 20.0f);
    EXPECT_LE(k.minKelvin, k.maxKelvin);
  }
}

TEST(KelvinControl, CoincidingHandlesArePickedBySide) {
  ControlHost h{VORTAN_PLUGIN};
  const int x = kx(2000);
  struct Case {
    int dx;
    int32_t handle;  // -1: nothing picked
  } cases[] = {{10, 1}, {-10, 0}, {17, -1}, {-17, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    h.set(kFireKelvin, range(2000, 2000));
    const auto sent = h.click(kFireKelvin, x + c.dx, 20);
    EXPECT_EQ(sent.handled(), c.handle >= 0);
    EXPECT_EQ(h.value<KelvinRange>(kFireKelvin).activeHandle, c.handle);
    if (c.handle >= 0) EXPECT_EQ(h.host->eventContinuation()[0], c.handle);
  }
}

TEST(KelvinControl, AltResetsByControlAndHoverFollowsThePointer) {
  ControlHost h{VORTAN_PLUGIN};
  struct Case {
    int index;
    float min;
  } cases[] = {{kFireKelvin, 1000}, {kScatterKelvin, 1600}};
  for (const Case& c : cases) {
    KelvinRange k = range(5000, 6000);
    k.activeHandle = 1;
    k.hoveredHandle = 0;
    h.set(c.index, k);
    ASSERT_TRUE(h.click(c.index, 150, 20, PF_Mod_OPT_ALT_KEY).handled());
    const KelvinRange after = h.value<KelvinRange>(c.index);
    EXPECT_EQ(after.minKelvin, c.min);
    EXPECT_EQ(after.maxKelvin, 3300.0f);
    EXPECT_EQ(after.activeHandle, -1);
    EXPECT_EQ(after.hoveredHandle, -1);
    EXPECT_TRUE(h.changed(c.index));
  }
  EXPECT_TRUE(h.event(PF_Event_ADJUST_CURSOR, kFireKelvin, kx(3300) + 3, 20).handled());
  EXPECT_EQ(h.value<KelvinRange>(kFireKelvin).hoveredHandle, 1);
  EXPECT_FALSE(h.changed(kFireKelvin));
  EXPECT_FALSE(h.event(PF_Event_ADJUST_CURSOR, kFireKelvin, kx(3300) + 2, 20).handled()) << "no change, not handled";
  EXPECT_TRUE(h.event(PF_Event_ADJUST_CURSOR, kFireKelvin, 290, 20).handled());
  EXPECT_EQ(h.value<KelvinRange>(kFireKelvin).hoveredHandle, -1);
}

TEST(KelvinControl, DrawsBandFrameAndHandlesInBothEffects) {
  for (const auto& [plugin, index] : {std::pair{VORTAN_PLUGIN, kFireKelvin}, std::pair{VORTAN_RENDER_PLUGIN, 80}}) {
    SCOPED_TRACE(index);
    ControlHost h{plugin};
    KelvinRange k = range(1000, 3300);
    k.activeHandle = 1;
    h.set(index, k);
    h.host->drawLog().clear();
    ASSERT_TRUE(h.event(PF_Event_DRAW, index).handled());
    const auto& log = h.host->drawLog();
    size_t columns = 0;
    for (const std::string& l : log) columns += l.rfind("paintRect", 0) == 0;
    EXPECT_EQ(columns, 284u);
    // The 1-pixel frame around the 284 x 28 band at (8, 4): top, bottom, left, right.
    ASSERT_GE(log.size(), 291u);
    const char* frame[] = {"M8,4 L292,4 L292,5 L8,5 Z", "M8,31 L292,31 L292,32 L8,32 Z", "M8,4 L9,4 L9,32 L8,32 Z",
                           "M291,4 L292,4 L292,32 L291,32 Z"};
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(log[287 + i], std::string("fill rgba(0.15,0.15,0.15,1) evenodd ") + frame[i]) << i;
    EXPECT_EQ(log[2].rfind("paintRect rgba(0.75", 0), 0u) << log[2];
    EXPECT_NE(log[2].find(" 8,4,1.75,28"), std::string::npos) << log[2];
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 4].rfind("stroke rgba(0.7,0.7,0.7,1) 1.2 M", 0), 0u) << log[log.size() - 4];
    EXPECT_EQ(log[log.size() - 2].rfind("stroke rgba(1,1,1,1) 2 M", 0), 0u) << log[log.size() - 2];
    EXPECT_EQ(log.back().rfind("fill rgba(1,1,1,1) evenodd M", 0), 0u);
    // The render effect's scatter range resets to its own default too.
    if (index == 80) {
      ASSERT_TRUE(h.click(113, 150, 20, PF_Mod_OPT_ALT_KEY).handled());
      EXPECT_EQ(h.value<KelvinRange>(113).minKelvin, 1600.0f);
    }
  }
}

// A control placed in the panel away from (0, 0), at a different offset on
// each axis: handles are picked, dragged and drawn from its own frame.
TEST(KelvinControl, HandlesAreMeasuredFromTheControlsFrame) {
  ControlHost h{VORTAN_PLUGIN};
  const int ox = 23, oy = 11;
  h.host->controlFrameOrigin = {ox, oy};
  h.set(kFireKelvin, range(1000, 3300));
  ASSERT_TRUE(h.click(kFireKelvin, kx(3300) + ox, 20 + oy).handled());
  ASSERT_TRUE(h.drag(kFireKelvin, kx(5000) + ox, 20 + oy, true).handled());
  const KelvinRange k = h.value<KelvinRange>(kFireKelvin);
  EXPECT_EQ(k.minKelvin, 1000.0f);
  EXPECT_NEAR(k.maxKelvin, 300.0f + 9700.0f * float(kx(5000) - 8) / 284.0f, 1e-2f);
  ASSERT_TRUE(h.event(PF_Event_ADJUST_CURSOR, kFireKelvin, kx(1000) + ox, 20 + oy).err == PF_Err_NONE);
  EXPECT_EQ(h.value<KelvinRange>(kFireKelvin).hoveredHandle, 0);

  h.host->drawLog().clear();
  ASSERT_TRUE(h.event(PF_Event_DRAW, kFireKelvin).handled());
  const auto& log = h.host->drawLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(log[2].find(" 31,15,1.75,28"), std::string::npos) << "the band from (8, 4) inside the frame: " << log[2];
}

TEST(CurvePlot, RectangleAndPointHits) {
  struct Case {
    PF_Rect frame;
    CurvePlotRect plot;
  } cases[] = {
      {{0, 0, 300, 30}, {8, 8, 284, 124}},
      {{0, 0, 300, 140}, {8, 8, 284, 124}},
      {{10, 20, 50, 80}, {18, 28, 44, 44}},
  };
  for (const Case& c : cases) {
    const CurvePlotRect p = curvePlotRect(c.frame);
    EXPECT_EQ(p.left, c.plot.left);
    EXPECT_EQ(p.top, c.plot.top);
    EXPECT_EQ(p.width, c.plot.width);
    EXPECT_EQ(p.height, c.plot.height);
  }
  Curve c = curveOf(fillCurveRising);
  c.count = 3;
  c.x[1] = 0.0f;  // a point on top of the first: the later one wins ties
  c.y[1] = 0.0f;
  c.x[2] = 1.0f;
  c.y[2] = 1.0f;
  const CurvePlotRect p{13, 29, 284, 124};  // left, top, width and height all different
  EXPECT_EQ(hitCurvePoint(c, p, 13, 153), 1);
  EXPECT_EQ(hitCurvePoint(c, p, 20, 153), 1);
  EXPECT_EQ(hitCurvePoint(c, p, 21, 153), -1);
  EXPECT_EQ(hitCurvePoint(c, p, 297, 29), 2);
}

// The curve controls placed in the panel away from (0, 0), at a different
// offset on each axis: every pixel below is measured from their frame.
class SimCurve : public ::testing::Test {
 protected:
  SimCurve() { h.host->controlFrameOrigin = {23, 11}; }
  ControlHost h{VORTAN_PLUGIN};
  CurvePlotRect plot(int index) { return curvePlotRect(h.frame(index)); }
  int px(int index, float x) { return int(std::lround(plot(index).left + plot(index).width * x)); }
  int py(int index, float y) { return int(std::lround(plot(index).top + (1.0f - y) * plot(index).height)); }
};

TEST_F(SimCurve, AltRestoresEachControlsDefault) {
  struct Case {
    int index;
    void (*fill)(Curve&);
  } cases[] = {{kTaper, fillCurveFalling}, {kControlGraph, fillCurveRising}, {kSmokeOverLife, fillCurveConstant},
               {250, fillCurveDefaultMulti}, {292, fillCurveDefault5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    h.set(c.index, curveOf(fillCurveDefault5));
    ASSERT_TRUE(h.click(c.index, px(c.index, 0.5f), py(c.index, 0.5f), PF_Mod_OPT_ALT_KEY).handled());
    const Curve expected = curveOf(c.fill), after = h.value<Curve>(c.index);
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
    EXPECT_TRUE(h.changed(c.index));
  }
}

TEST_F(SimCurve, InnerPointsAreDeletedEndsNever) {
  struct Case {
    const char* what;
    int point;
    A_long mods, clicks;
    int32_t countAfter;
  } cases[] = {
      {"double-click on the first point", 0, 0, 2, 5}, {"double-click on the last point", 4, 0, 2, 5},
      {"Ctrl-click on the first point", 0, PF_Mod_CMD_CTRL_KEY, 1, 5},
      {"Ctrl-click on an inner point", 2, PF_Mod_CMD_CTRL_KEY, 1, 4}, {"double-click on an inner point", 1, 0, 2, 4},
      {"plain click on an inner point", 1, 0, 1, 5},
  };
  const Curve five = curveOf(fillCurveDefault5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.set(kControlGraph, five);
    const auto sent = h.click(kControlGraph, px(kControlGraph, five.x[c.point]), py(kControlGraph, five.y[c.point]),
                              c.mods, c.clicks);
    EXPECT_TRUE(sent.handled());
    const Curve after = h.value<Curve>(kControlGraph);
    EXPECT_EQ(after.count, c.countAfter);
    EXPECT_EQ(h.changed(kControlGraph), c.countAfter != 5);
    if (c.countAfter == 5) {
      EXPECT_TRUE(h.host->dragsRequested());
      EXPECT_EQ(h.host->eventContinuation()[0], c.point + 1);
    } else {
      EXPECT_EQ(after.x[c.countAfter], 0.0f) << "the freed point is zero";
      EXPECT_EQ(after.x[after.count - 1], 1.0f);
    }
  }
}

TEST_F(SimCurve, AddsOnlyAwayFromNeighboursAndBelowEightPoints) {
  Curve eight{};
  eight.version = 1;
  eight.count = 8;
  for (int k = 0; k < 8; ++k) eight.x[k] = float(k) / 7.0f, eight.y[k] = 0.0f;
  struct Case {
    const char* what;
    Curve start;
    float x;
    int32_t countAfter;
  } cases[] = {
      {"between the ends", curveOf(fillCurveRising), 0.5f, 3},
      {"within 0.01 of the first point", curveOf(fillCurveRising), 0.005f, 2},
      {"within 0.01 of an inner point", curveOf(fillCurveDefault5), 0.155f, 5},
      {"eight points already", eight, 0.07f, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.set(kControlGraph, c.start);
    ASSERT_TRUE(h.click(kControlGraph, px(kControlGraph, c.x), py(kControlGraph, 0.9f) + 0, 0).handled());
    const Curve after = h.value<Curve>(kControlGraph);
    EXPECT_EQ(after.count, c.countAfter);
    EXPECT_EQ(h.changed(kControlGraph), c.countAfter > c.start.count);
    if (c.countAfter > c.start.count) {
      EXPECT_EQ(h.host->eventContinuation()[0], 2);
      EXPECT_EQ(h.host->eventContinuation()[1], 1);
      EXPECT_NEAR(after.x[1], 0.5f, 0.004f);
      EXPECT_NEAR(after.y[1], 0.9f, 0.01f);
    }
  }
}

TEST_F(SimCurve, DraggedPointsKeepTheirOrderAndEndsKeepTheirX) {
  const Curve five = curveOf(fillCurveDefault5);
  h.set(kControlGraph, five);
  ASSERT_TRUE(h.click(kControlGraph, px(kControlGraph, 0.5f), py(kControlGraph, 0.75f)).handled());
  ASSERT_TRUE(h.drag(kControlGraph, px(kControlGraph, 0.05f), py(kControlGraph, 0.2f), false).handled());
  EXPECT_TRUE(h.changed(kControlGraph));
  Curve after = h.value<Curve>(kControlGraph);
  EXPECT_FLOAT_EQ(after.x[2], 0.15f + 0.01f);
  EXPECT_NEAR(after.y[2], 0.2f, 0.01f);
  // The same place again changes nothing, but the release still reports the edit.
  ASSERT_TRUE(h.drag(kControlGraph, px(kControlGraph, 0.05f), py(kControlGraph, 0.2f), false).handled());
  EXPECT_FALSE(h.changed(kControlGraph));
  ASSERT_TRUE(h.drag(kControlGraph, px(kControlGraph, 0.05f), py(kControlGraph, 0.2f), true).handled());
  EXPECT_TRUE(h.changed(kControlGraph));
  EXPECT_EQ(h.value<Curve>(kControlGraph).count, 5) << "releasing deletes nothing";

  ASSERT_TRUE(h.click(kControlGraph, px(kControlGraph, 0.0f), py(kControlGraph, 0.5f)).handled());
  ASSERT_TRUE(h.drag(kControlGraph, px(kControlGraph, 0.3f), py(kControlGraph, 0.1f), true).handled());
  after = h.value<Curve>(kControlGraph);
  EXPECT_EQ(after.x[0], 0.0f);
  EXPECT_NEAR(after.y[0], 0.1f, 0.01f);
}

TEST_F(SimCurve, DrawsGridLineAndPoints) {
  h.set(kTaper, curveOf(fillCurveFalling));
  h.host->drawLog().clear();
  ASSERT_TRUE(h.event(PF_Event_DRAW, kTaper).handled());
  const auto& log = h.host->drawLog();
  const CurvePlotRect p = plot(kTaper);
  ASSERT_EQ(log.size(), 2u + 1u + 6u + 4u + 1u + 1u + 2u * 2u);
  // The plot 8 pixels inside the frame at (23, 11); the falling curve starts
  // at its top left.
  EXPECT_EQ(log[2], "paintRect rgba(0.13,0.13,0.13,1) 31,19," + std::to_string(int(p.width)) + "," +
                        std::to_string(int(p.height)));
  EXPECT_EQ(log[14].rfind("stroke rgba(0.88,0.88,0.88,1) 1.5 M31,19 L", 0), 0u) << log[14];
  size_t segments = 0;
  for (char ch : log[14]) segments += ch == 'L';
  EXPECT_EQ(segments, 96u);
  EXPECT_EQ(log[15], "fill rgba(0.95,0.72,0.3,1) evenodd A31,19,3.5,0,360 Z");
  EXPECT_EQ(log[16], "stroke rgba(0.05,0.05,0.05,1) 1 A31,19,3.5,0,360 Z");
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

// Stored counts past the record are taken to 8 points.
TEST_F(SimCurve, DamagedPointCountsNeverReadPastTheValue) {
  for (int32_t stored : {12, 99, 0, -3}) {
    SCOPED_TRACE(stored);
    Curve c{};
    c.version = 1;
    c.count = stored;
    for (int k = 0; k < 8; ++k) c.x[k] = float(k) / 7.0f, c.y[k] = 0.5f;
    h.set(kControlGraph, c);
    h.host->drawLog().clear();
    ASSERT_EQ(h.event(PF_Event_DRAW, kControlGraph).err, PF_Err_NONE);
    size_t dots = 0;
    for (const std::string& l : h.host->drawLog()) dots += l.rfind("fill rgba(0.95", 0) == 0;
    EXPECT_EQ(dots, stored > 8 ? 8u : 2u);
    EXPECT_EQ(h.click(kControlGraph, px(kControlGraph, 1.0f / 7.0f), py(kControlGraph, 0.5f)).err, PF_Err_NONE);
    EXPECT_EQ(h.drag(kControlGraph, px(kControlGraph, 0.5f), py(kControlGraph, 0.5f), true).err, PF_Err_NONE);
    EXPECT_EQ(h.click(kControlGraph, px(kControlGraph, 0.5f), py(kControlGraph, 0.1f), PF_Mod_CMD_CTRL_KEY).err,
              PF_Err_NONE);
    const Curve after = h.value<Curve>(kControlGraph);
    EXPECT_GE(after.count, 2);
    EXPECT_LE(after.count, 8);
  }
}
