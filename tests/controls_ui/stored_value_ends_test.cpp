// Stored control values read back at the ends of what they may hold: each
// bound one step inside (kept) and one step outside (refused or reset), each
// member of a pair (first and last point, selected and hovered stop, active
// and hovered handle) broken alone with its partner sound.
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"

#include <gtest/gtest.h>

#include <cstring>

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
