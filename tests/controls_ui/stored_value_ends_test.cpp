// Stored control values read back at the ends of what they may hold: each
// bound one step inside (kept) and one step outside (refused or reset), each
// member of a pair (first and last point, selected and hovered stop, active
// and hovered handle) broken alone with its partner sound.
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

namespace {

// Three points, no value on a default: a refused value shows as the id's
// default, a kept one as itself.
Curve threePoints() {
  Curve c;
  std::memset(&c, 0, sizeof c);
  c.version = 1;
  c.count = 3;
  const float x[3] = {0.0f, 0.4f, 1.0f}, y[3] = {0.2f, 0.9f, 0.7f};
  for (int i = 0; i < 3; ++i) {
    c.x[i] = x[i];
    c.y[i] = y[i];
  }
  return c;
}

TEST(StoredValueEnds, CurvePointsAtEveryBound) {
  Curve fallback;
  fillCurveDefaultForId(fallback, 2020);
  struct Case {
    const char* what;
    void (*edit)(Curve&);
    bool kept;
  };
  const Case cases[] = {
      {"as made", [](Curve&) {}, true},
      {"first x above 0", [](Curve& c) { c.x[0] = 0.001f; }, false},
      {"last x below 1", [](Curve& c) { c.x[2] = 0.999f; }, false},
      {"y just below 0", [](Curve& c) { c.y[1] = -0.001f; }, false},
      {"y at 0", [](Curve& c) { c.y[1] = 0.0f; }, true},
      {"y at 1", [](Curve& c) { c.y[1] = 1.0f; }, true},
      {"y just above 1", [](Curve& c) { c.y[1] = 1.001f; }, false},
      {"first y below 0", [](Curve& c) { c.y[0] = -0.001f; }, false},
      {"last y above 1", [](Curve& c) { c.y[2] = 1.001f; }, false},
      {"a middle x back at its left neighbour", [](Curve& c) { c.x[1] = 0.0f; }, false},
      {"eight points", [](Curve& c) {
         c.count = kCurveMaxPoints;
         for (int i = 0; i < kCurveMaxPoints; ++i) {
           c.x[i] = float(i) / float(kCurveMaxPoints - 1);
           c.y[i] = 0.1f * float(i % 3);
         }
       }, true},
      {"two points", [](Curve& c) {
         c.count = 2;
         c.x[1] = 1.0f;
         c.y[1] = 0.3f;
       }, true},
      {"nine points", [](Curve& c) { c.count = kCurveMaxPoints + 1; }, false},
  };
  for (const Case& k : cases) {
    Curve c = threePoints();
    k.edit(c);
    Curve out;
    EXPECT_EQ(unflattenCurve(&c, sizeof c, 2020, out), k.kept) << k.what;
    EXPECT_EQ(std::memcmp(&out, k.kept ? &c : &fallback, sizeof out), 0) << k.what;
  }
}

TEST(StoredValueEnds, RampCountAndStopIndicesAtEveryBound) {
  // Three stops: a stop index of 3 is one past the stops in use.
  Ramp r;
  fillBlackToWhiteRamp(r);
  r.count = 3;
  r.stops[2] = r.stops[1];
  r.stops[1] = RampStop{0.3f, 0.2f, 0.5f, 0.7f, 0};
  struct Case {
    int32_t selected, hovered, selectedOut, hoveredOut;
  };
  const Case cases[] = {{-1, -1, -1, -1}, {0, 2, 0, 2}, {2, 0, 2, 0},   {3, 1, -1, 1},
                        {1, 3, 1, -1},    {-2, 1, -1, 1}, {1, -2, 1, -1}};
  for (const Case& c : cases) {
    r.selectedStop = c.selected;
    r.hoveredStop = c.hovered;
    Ramp out;
    ASSERT_TRUE(unflattenRamp(&r, sizeof r, 2002, out)) << c.selected << " " << c.hovered;
    EXPECT_EQ(out.selectedStop, c.selectedOut) << c.selected << " " << c.hovered;
    EXPECT_EQ(out.hoveredStop, c.hoveredOut) << c.selected << " " << c.hovered;
    EXPECT_EQ(out.count, 3);
  }
  // The stop count: 2 and 32 kept, 1 and 33 read as Classic Fire.
  for (int32_t count : {1, 2, kRampMaxStops, kRampMaxStops + 1}) {
    Ramp v;
    fillBlackToWhiteRamp(v);
    v.count = count;
    Ramp out;
    EXPECT_EQ(unflattenRamp(&v, sizeof v, 2002, out), count >= 2 && count <= kRampMaxStops) << count;
  }
}

// Three stops, each channel its own value, no default's: a stop that
// breaks a bound is mended to the bound (a blend the ramp does not know to
// linear, which it blended as anyway), a NaN or an infinity gives the id's
// default (White for the Shadow Tint), and each bound one step inside keeps
// the value byte for byte.
Ramp threeStops() {
  Ramp r;
  std::memset(&r, 0, sizeof r);
  r.count = 3;
  r.stops[0] = RampStop{0.0f, 0.1f, 0.2f, 0.3f, 0};
  r.stops[1] = RampStop{0.4f, 0.6f, 0.5f, 0.4f, 2};
  r.stops[2] = RampStop{1.0f, 0.9f, 0.8f, 0.7f, 1};
  r.selectedStop = 2;
  r.hoveredStop = 0;
  return r;
}

TEST(StoredValueEnds, RampStopsHeldToWhatTheControlMakes) {
  const float huge = FLT_MAX, inf = INFINITY, nan = std::nanf("");
  const float below0 = std::nextafter(0.0f, -1.0f), above1 = std::nextafter(1.0f, 2.0f);
  Ramp white;
  fillWhiteRamp(white);
  struct Case {
    const char* what;
    std::function<void(Ramp&)> stored, held;  // held: what reading changes in the stored value
    bool replaced;
  };
  auto same = [](Ramp&) {};
  const Case cases[] = {
      {"as made", same, same, false},
      {"first position one step below 0", [&](Ramp& r) { r.stops[0].position = below0; },
       [](Ramp& r) { r.stops[0].position = 0.0f; }, false},
      {"last position one step above 1", [&](Ramp& r) { r.stops[2].position = above1; },
       [](Ramp& r) { r.stops[2].position = 1.0f; }, false},
      {"first position -1", [](Ramp& r) { r.stops[0].position = -1.0f; }, [](Ramp& r) { r.stops[0].position = 0.0f; },
       false},
      {"red one step above 1", [&](Ramp& r) { r.stops[1].red = above1; }, [](Ramp& r) { r.stops[1].red = 1.0f; }, false},
      {"green one step below 0", [&](Ramp& r) { r.stops[1].green = below0; }, [](Ramp& r) { r.stops[1].green = 0.0f; },
       false},
      {"blue 1e20", [](Ramp& r) { r.stops[2].blue = 1e20f; }, [](Ramp& r) { r.stops[2].blue = 1.0f; }, false},
      {"red the largest float", [&](Ramp& r) { r.stops[0].red = huge; }, [](Ramp& r) { r.stops[0].red = 1.0f; }, false},
      {"green the lowest float", [&](Ramp& r) { r.stops[2].green = -huge; }, [](Ramp& r) { r.stops[2].green = 0.0f; },
       false},
      {"colours at 0 and 1", [](Ramp& r) { r.stops[1] = RampStop{0.4f, 0.0f, 1.0f, 0.0f, 2}; }, same, false},
      {"blend one past cosine", [](Ramp& r) { r.stops[0].blend = 3; }, [](Ramp& r) { r.stops[0].blend = 1; }, false},
      {"blend one below hold", [](Ramp& r) { r.stops[1].blend = -1; }, [](Ramp& r) { r.stops[1].blend = 1; }, false},
      {"blend 7", [](Ramp& r) { r.stops[2].blend = 7; }, [](Ramp& r) { r.stops[2].blend = 1; }, false},
      // The middle stop past the last: sorted, the stored indices following their stops.
      {"stops out of order",
       [](Ramp& r) {
         r.stops[1].position = 0.95f;
         std::swap(r.stops[1], r.stops[2]);
         r.selectedStop = 1;  // the stop at 1
         r.hoveredStop = 2;   // the stop at 0.95
       },
       [](Ramp& r) {
         std::swap(r.stops[1], r.stops[2]);
         r.selectedStop = 2;
         r.hoveredStop = 1;
       },
       false},
      // The first stop named by either index, moved by the sort or kept first.
      {"the selected first stop past the second",
       [](Ramp& r) {
         r.stops[0].position = 0.5f;
         r.selectedStop = 0;
         r.hoveredStop = 2;
       },
       [](Ramp& r) {
         std::swap(r.stops[0], r.stops[1]);
         r.selectedStop = 1;
       },
       false},
      {"the hovered first stop past the second",
       [](Ramp& r) {
         r.stops[0].position = 0.5f;
         r.selectedStop = 2;
         r.hoveredStop = 0;
       },
       [](Ramp& r) {
         std::swap(r.stops[0], r.stops[1]);
         r.hoveredStop = 1;
       },
       false},
      {"stops out of order behind a selected and hovered first stop",
       [](Ramp& r) {
         r.stops[1].position = 0.95f;
         std::swap(r.stops[1], r.stops[2]);
         r.selectedStop = 0;
         r.hoveredStop = 0;
       },
       [](Ramp& r) { std::swap(r.stops[1], r.stops[2]); }, false},
      {"two stops at one position", [](Ramp& r) { r.stops[1].position = 1.0f; }, same, false},
      {"a NaN past the used stops", [&](Ramp& r) { r.stops[3] = RampStop{nan, nan, inf, -inf, 99}; }, same, false},
      {"a NaN position", [&](Ramp& r) { r.stops[1].position = nan; }, same, true},
      {"an infinite position", [&](Ramp& r) { r.stops[0].position = -inf; }, same, true},
      {"an infinite red", [&](Ramp& r) { r.stops[2].red = inf; }, same, true},
      {"a NaN green", [&](Ramp& r) { r.stops[0].green = nan; }, same, true},
      {"an infinite blue", [&](Ramp& r) { r.stops[1].blue = -inf; }, same, true},
  };
  for (const Case& c : cases) {
    Ramp stored = threeStops();
    c.stored(stored);
    Ramp held = stored;
    c.held(held);
    Ramp out;
    EXPECT_EQ(unflattenRamp(&stored, sizeof stored, 2003, out), !c.replaced) << c.what;
    const Ramp& expected = c.replaced ? white : held;
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << c.what;
  }
}

TEST(StoredValueEnds, KelvinHandlesEachAtBothEnds) {
  struct Case {
    int32_t active, hovered, activeOut, hoveredOut;
  };
  const Case cases[] = {{-1, 1, -1, 1}, {1, -1, 1, -1}, {0, 0, 0, 0},   {2, 0, -1, 0},
                        {0, 2, 0, -1},  {-2, 1, -1, 1}, {1, -2, 1, -1}};
  for (const Case& c : cases) {
    const KelvinRange stored{1250.0f, 4700.0f, c.active, c.hovered};
    KelvinRange out;
    ASSERT_TRUE(unflattenKelvinRange(&stored, sizeof stored, 2005, out)) << c.active << " " << c.hovered;
    EXPECT_EQ(out.activeHandle, c.activeOut) << c.active << " " << c.hovered;
    EXPECT_EQ(out.hoveredHandle, c.hoveredOut) << c.active << " " << c.hovered;
    EXPECT_EQ(out.minKelvin, 1250.0f);
    EXPECT_EQ(out.maxKelvin, 4700.0f);
  }
  // The ends themselves, one step past each, each end alone.
  struct Range {
    float lo, hi;
    bool kept;
  };
  const Range ranges[] = {{300.0f, 4700.0f, true},    {299.5f, 4700.0f, false}, {1250.0f, 10000.0f, true},
                          {1250.0f, 10000.5f, false}, {1250.0f, 1249.5f, false}, {300.0f, 300.0f, true},
                          {10000.0f, 10000.0f, true}};
  for (const Range& r : ranges) {
    const KelvinRange stored{r.lo, r.hi, -1, -1};
    KelvinRange out;
    EXPECT_EQ(unflattenKelvinRange(&stored, sizeof stored, 2011, out), r.kept) << r.lo << ".." << r.hi;
  }
}

TEST(StoredValueEnds, CameraCullPlaneCountAtBothEnds) {
  for (int32_t count : {-1, 0, 1, kCameraCullMaxPlanes, kCameraCullMaxPlanes + 1}) {
    CameraCullData d;
    fillDefaultCameraCullData(d);
    d.planeCount = count;
    d.sampleCount = 7;
    d.compWidth = 1920.0f;
    d.compHeight = 1080.0f;
    CameraCullData out;
    const bool kept = count >= 0 && count <= kCameraCullMaxPlanes;
    EXPECT_EQ(unflattenCameraCullData(&d, sizeof d, out), kept) << count;
    EXPECT_EQ(out.planeCount, kept ? count : 0) << count;
    EXPECT_EQ(out.compWidth, kept ? 1920.0f : 0.0f) << count;
    // A record read straight from the host is clamped where it is used.
    EXPECT_EQ(cameraCullPlanesInUse(d), count < 0 ? 0 : count > kCameraCullMaxPlanes ? kCameraCullMaxPlanes : count)
        << count;
  }
}

TEST(StoredValueEnds, ArbitraryDataIdsAtTheirEnds) {
  struct Case {
    int32_t id;
    bool ramp, kelvin, curve;
  };
  const Case cases[] = {{2000, false, false, false}, {2001, true, false, false},  {2004, true, false, false},
                        {2005, false, true, false},  {2006, true, false, false},  {2010, true, false, false},
                        {2011, false, true, false},  {2012, true, false, false},  {2018, true, false, false},
                        {2019, false, false, true},  {2029, false, false, true},  {2030, false, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isRampArbId(c.id), c.ramp) << c.id;
    EXPECT_EQ(isKelvinArbId(c.id), c.kelvin) << c.id;
    EXPECT_EQ(isCurveArbId(c.id), c.curve) << c.id;
  }
}

TEST(StoredValueEnds, PresetPopupChoicesAtTheirEnds) {
  // Fire: 1 none, 2 Classic Fire, 3 Blackbody (physical), 4..6 the rest, 7 past the list.
  const float physicality[] = {-1.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, -1.0f};
  for (int32_t v = 0; v <= 7; ++v) EXPECT_EQ(firePresetPhysicality(v), physicality[v]) << v;
  // Smoke: 2..5 set the colour source, 1 and 6 do not.
  for (int32_t v = 0; v <= 6; ++v) EXPECT_EQ(smokePresetColourSource(v), v >= 2 && v <= 5 ? 2 : 0) << v;
  for (int32_t v = 0; v <= 7; ++v) {
    Ramp fire, scatter, smoke;
    fillWhiteRamp(fire);
    fillWhiteRamp(scatter);
    fillWhiteRamp(smoke);
    EXPECT_EQ(applyFirePreset(fire, v), v >= 2 && v <= 6) << v;
    EXPECT_EQ(applyScatterPreset(scatter, v), v >= 2 && v <= 6) << v;
    EXPECT_EQ(applySmokePreset(smoke, v), v >= 2 && v <= 5) << v;
  }
}

}  // namespace
