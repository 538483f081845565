// Ramp, kelvin-range and curve values: defaults, evaluation at known points,
// interpolation between keyframes, and reading stored values.
#include "guarded_buffer.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

struct Rgb {
  float r, g, b;
};
// Turns the three output references of evalRamp into one value. A null ramp is passed straight on,
// as the evaluation has to handle it.
Rgb eval(const Ramp* ramp, float t) {
  Rgb c;
  evalRamp(ramp, t, c.r, c.g, c.b);
  return c;
}
// The default tolerance suits stop colours and simple midpoints. A NaN channel fails whatever the
// tolerance is, because it compares near to nothing.
void expectRgb(Rgb c, float r, float g, float b, float tol = 1e-6f) {
  EXPECT_NEAR(c.r, r, tol);
  EXPECT_NEAR(c.g, g, tol);
  EXPECT_NEAR(c.b, b, tol);
}

// Builds a ramp from at most kRampMaxStops stops, in the order given and without sorting. The
// record is zeroed first so that its unused stops have known bytes and whole records can be
// compared with memcmp.
Ramp rampOf(std::initializer_list<RampStop> stops) {
  Ramp r;
  std::memset(&r, 0, sizeof r);
  r.count = int32_t(stops.size());
  int i = 0;
  for (const RampStop& s : stops) r.stops[i++] = s;
  r.selectedStop = r.hoveredStop = -1;
  return r;
}

// Builds a curve of version 1 from at most eight points, zeroed first for the same reason as the
// ramps. It checks nothing, so the tests can also use it as the start of an invalid curve.
Curve curveOf(std::initializer_list<std::pair<float, float>> pts) {
  Curve c;
  std::memset(&c, 0, sizeof c);
  c.version = 1;
  c.count = int32_t(pts.size());
  int i = 0;
  for (auto [x, y] : pts) {
    c.x[i] = x;
    c.y[i] = y;
    ++i;
  }
  return c;
}

float evalC(const Curve& c, float t) { return evalCurve(c.x, c.y, c.count, t); }

}  // namespace

TEST(RampValue, DefaultsHaveTheirStopsAndControlState) {
  // Each row gives a fill function, the number of stops it makes and the colour of its last stop,
  // which is also the colour at position 1.
  struct Case {
    void (*fill)(Ramp&);
    int count;
    float lastR, lastG, lastB;
  } cases[] = {{fillClassicFireRamp, 8, 1, 0.79f, 0.629f}, {fillBlackbodyRamp, 7, 1, 0.695f, 0.431f},
               {fillToxicRamp, 5, 1, 1, 0.4f},            {fillMagicRamp, 6, 1, 1, 1},
               {fillOceanRamp, 6, 0.9f, 1, 1},            {fillGreySmokeRamp, 2, 0.85f, 0.85f, 0.88f},
               {fillIntensityRampDefault, 3, 0.4f, 0.4f, 0.4f}, {fillBlackToWhiteRamp, 2, 1, 1, 1},
               {fillWhiteRamp, 2, 1, 1, 1}};
  for (const Case& c : cases) {
    Ramp r;
    // Starts from a non-zero pattern, so a field or unused stop that the fill function does not
    // write shows up instead of passing as a zero left there by chance.
    std::memset(&r, 0x5A, sizeof r);
    c.fill(r);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.selectedStop, -1);
    EXPECT_EQ(r.hoveredStop, -1);
    EXPECT_EQ(r.stops[0].position, 0.0f);
    EXPECT_EQ(r.stops[c.count - 1].position, 1.0f);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(r.stops[i].blend, kRampBlendLinear);
    for (int i = c.count; i < kRampMaxStops; ++i) {
      const RampStop zero{};
      EXPECT_EQ(std::memcmp(&r.stops[i], &zero, sizeof zero), 0) << "unused stops are zero";
    }
    expectRgb(eval(&r, 1.0f), c.lastR, c.lastG, c.lastB);
  }
}

TEST(RampValue, DefaultByIdAndPresets) {
  Ramp r, expect;
  // The default depends on the arbitrary id: 2001 is fire, 2002 grey smoke and 2014 black to
  // white.
  newDefaultRamp(r, 2001);
  fillClassicFireRamp(expect);
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0);
  newDefaultRamp(r, 2002);
  fillGreySmokeRamp(expect);
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0);
  newDefaultRamp(r, 2014);
  fillBlackToWhiteRamp(expect);
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0);

  EXPECT_TRUE(applyFirePreset(r, 3));
  fillBlackbodyRamp(expect);
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0);
  // The ramp still holds the blackbody stops from the preset before. Both calls with unknown
  // numbers must return false and leave those bytes alone, which the comparison after them shows.
  EXPECT_FALSE(applyFirePreset(r, 1));
  EXPECT_FALSE(applyScatterPreset(r, 7));
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0) << "an unknown preset leaves the ramp";
  EXPECT_TRUE(applySmokePreset(r, 2));
  fillGreySmokeRamp(expect);
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0);
  EXPECT_FALSE(applySmokePreset(r, 6));
  // Of the presets tried, only blackbody gives 1. Number 1, which applyFirePreset refused above,
  // gives -1, so a caller can tell "no preset" from a physicality of 0.
  EXPECT_EQ(firePresetPhysicality(3), 1.0f);
  EXPECT_EQ(firePresetPhysicality(2), 0.0f);
  EXPECT_EQ(firePresetPhysicality(6), 0.0f);
  EXPECT_EQ(firePresetPhysicality(1), -1.0f);
  EXPECT_EQ(smokePresetColourSource(5), 2);
  EXPECT_EQ(smokePresetColourSource(1), 0);
}

TEST(RampValue, EvaluationAtKnownPoints) {
  Ramp fire;
  fillClassicFireRamp(fire);
  // Positions outside 0..1 take the nearest end: the black first stop here and the last stop's
  // colour at 2.
  expectRgb(eval(&fire, -1.0f), 0, 0, 0);
  expectRgb(eval(&fire, 0.12f), 0.038f, 0.002f, 0.0f);  // at a stop inside: that stop
  expectRgb(eval(&fire, 0.06f), 0.019f, 0.001f, 0.0f);  // half way: linear
  // Inside a segment that starts away from 0, every channel different:
  // Magic from 0.15 (0.2, 0.05, 0.35) to 0.35 (0.5, 0.1, 0.7), at 3/4 of it.
  Ramp magic;
  fillMagicRamp(magic);
  // The fraction is (0.3 - 0.15) / (0.35 - 0.15) = 0.75, so red is 0.2 + 0.3 * 0.75 = 0.425. The
  // wider tolerance allows for rounding in that division.
  expectRgb(eval(&magic, 0.3f), 0.2f + 0.3f * 0.75f, 0.05f + 0.05f * 0.75f, 0.35f + 0.35f * 0.75f, 1e-5f);
  // The blend of a segment is stored in the stop at its left. Here the eased fraction is about
  // 0.854 instead of 0.75, which lifts red to about 0.456.
  magic.stops[1].blend = kRampBlendCosine;
  const float eased = 0.5f - 0.5f * std::cos(0.75f * 3.1415927f);
  expectRgb(eval(&magic, 0.3f), 0.2f + 0.3f * eased, 0.05f + 0.05f * eased, 0.35f + 0.35f * eased, 1e-5f);
  expectRgb(eval(&fire, 2.0f), 1.0f, 0.79f, 0.629f);
  // No ramp and a ramp without stops both read as black, while a single stop gives its own colour
  // everywhere.
  expectRgb(eval(nullptr, 0.5f), 0, 0, 0);
  Ramp empty = rampOf({});
  expectRgb(eval(&empty, 0.5f), 0, 0, 0);
  Ramp one = rampOf({{0.5f, 0.2f, 0.3f, 0.4f, 1}});
  expectRgb(eval(&one, 0.9f), 0.2f, 0.3f, 0.4f);

  // Hold keeps the left colour up to, not including, the next stop.
  Ramp hold = rampOf({{0, 1, 0, 0, kRampBlendHold}, {0.5f, 0, 1, 0, kRampBlendLinear}, {1, 0, 0, 1, kRampBlendLinear}});
  expectRgb(eval(&hold, 0.4999f), 1, 0, 0);
  expectRgb(eval(&hold, 0.5f), 0, 1, 0);
  // Cosine ease: f = 0.25 gives 0.5 - 0.5 cos(pi / 4).
  Ramp ease = rampOf({{0, 0, 0, 0, kRampBlendCosine}, {1, 1, 1, 1, kRampBlendLinear}});
  // About 0.146, well below the linear 0.25, so a cosine blend that fell back to linear would
  // fail.
  const float f = 0.5f - 0.5f * std::cos(0.25f * 3.1415927f);
  expectRgb(eval(&ease, 0.25f), f, f, f);
  // An unknown blend blends linearly.
  Ramp odd = rampOf({{0, 0, 0, 0, 77}, {1, 1, 1, 1, 1}});
  expectRgb(eval(&odd, 0.25f), 0.25f, 0.25f, 0.25f);
  // Two stops at one position: the later one's colour there.
  Ramp twin = rampOf({{0, 0, 0, 0, 1}, {0.5f, 1, 0, 0, 1}, {0.5f, 0, 1, 0, 1}, {1, 1, 1, 1, 1}});
  expectRgb(eval(&twin, 0.5f), 0, 1, 0);
  // A NaN position defeats the search: the last stop's colour.
  expectRgb(eval(&fire, std::numeric_limits<float>::quiet_NaN()), 1.0f, 0.79f, 0.629f);
}

TEST(RampValue, DamagedCountNeverReadsPastTheStops) {
  Ramp r;
  fillClassicFireRamp(r);
  // Far more than the 32 stops the record holds, so a loop that trusted the count would run off
  // its end.
  r.count = 100000;
  GuardedBuffer g(&r, sizeof r);
  Ramp* p = g.as<Ramp>();
  Rgb c = eval(p, 0.5f);
  // Only a finite result is asked for, as the unused stops take part once the count is cut down
  // and the colour has no meaning. The sort and the reversal that follow also write through the
  // guarded pointer.
  EXPECT_TRUE(std::isfinite(c.r));
  sortStopsByPosition(*p, 3);
  reverseRampStops(*p);
  Ramp out;
  interpolateRamps(p, p, 0.5f, out);
  // A negative count is treated like an empty ramp: black, and -1 from the sort because there is
  // no stop to follow.
  p->count = -7;
  expectRgb(eval(p, 0.5f), 0, 0, 0);
  EXPECT_EQ(sortStopsByPosition(*p, 0), -1);
}

TEST(RampValue, SortIsStableAndReverseKeepsSegmentBlends) {
  Ramp r = rampOf({{0.8f, 1, 0, 0, 1}, {0.2f, 0, 1, 0, 0}, {0.8f, 0, 0, 1, 2}, {0.0f, 1, 1, 1, 1}});
  // The second argument is the index of a stop to follow, and the result is where it ended up.
  // Blue starts at 2 and goes last, behind the red stop that has the same position but came first.
  EXPECT_EQ(sortStopsByPosition(r, 2), 3);  // the second 0.8 stays after the first
  EXPECT_EQ(r.stops[0].position, 0.0f);
  EXPECT_EQ(r.stops[2].red, 1.0f);
  EXPECT_EQ(r.stops[3].blue, 1.0f);

  Ramp s = rampOf({{0, 0, 0, 0, kRampBlendHold}, {0.25f, 1, 0, 0, kRampBlendCosine}, {1, 1, 1, 1, kRampBlendLinear}});
  // Each position p becomes 1 - p, so 0.25 moves to 0.75. A blend has to move to the other end of
  // its segment: the cosine segment 0.25..1 becomes 0..0.75, so its blend now belongs to the new
  // first stop. The last stop has no segment after it and keeps the linear blend of the old last
  // one.
  reverseRampStops(s);
  EXPECT_FLOAT_EQ(s.stops[0].position, 0.0f);
  EXPECT_FLOAT_EQ(s.stops[1].position, 0.75f);
  EXPECT_EQ(s.stops[0].blend, kRampBlendCosine);  // segment 0.75..1 was cosine
  EXPECT_EQ(s.stops[1].blend, kRampBlendHold);
  EXPECT_EQ(s.stops[2].blend, kRampBlendLinear);
  EXPECT_EQ(s.stops[2].red, 0.0f);
}

TEST(RampValue, InterpolationBetweenKeyframes) {
  Ramp a = rampOf({{0, 0, 0, 0, kRampBlendHold}, {0.5f, 1, 0, 0, 1}, {1, 1, 1, 1, 1}});
  Ramp b = rampOf({{0, 1, 1, 1, kRampBlendCosine}, {0.7f, 0, 1, 0, 2}, {1, 0, 0, 0, 1}});
  a.selectedStop = 1;
  Ramp out;
  // With equal counts the stops are paired by index: position (0.5 + 0.7) / 2 = 0.6 and red (1 +
  // 0) / 2 = 0.5. A blend cannot be mixed, so it switches from the left ramp's to the right one's
  // at a fraction of 0.5.
  interpolateRamps(&a, &b, 0.5f, out);
  EXPECT_EQ(out.count, 3);
  EXPECT_FLOAT_EQ(out.stops[1].position, 0.6f);
  EXPECT_FLOAT_EQ(out.stops[1].red, 0.5f);
  EXPECT_EQ(out.stops[0].blend, kRampBlendCosine);  // at 0.5 the right stop's blend
  EXPECT_EQ(out.selectedStop, 1);              // the left value's control state
  interpolateRamps(&a, &b, 0.49f, out);
  EXPECT_EQ(out.stops[0].blend, kRampBlendHold);

  Ramp eight;
  fillClassicFireRamp(eight);
  // Three stops against eight cannot be paired, so both ramps are evaluated at k / 31 and mixed
  // there. The result always has 32 linear stops, whatever blends the inputs had.
  interpolateRamps(&a, &eight, 0.25f, out);
  EXPECT_EQ(out.count, 32);
  for (int k = 0; k < 32; ++k) {
    EXPECT_FLOAT_EQ(out.stops[k].position, float(k) / 31.0f);
    EXPECT_EQ(out.stops[k].blend, kRampBlendLinear);
    const Rgb l = eval(&a, float(k) / 31.0f), r = eval(&eight, float(k) / 31.0f);
    EXPECT_NEAR(out.stops[k].green, l.g + (r.g - l.g) * 0.25f, 1e-6f);
  }
  // The resampled stops do not correspond to the old ones, so a selected index carried over from
  // the left ramp would point at an unrelated stop.
  EXPECT_EQ(out.selectedStop, -1);
  EXPECT_EQ(out.hoveredStop, -1);

  // With one side missing the other is copied whole, whatever the fraction. With both missing the
  // result is an empty ramp.
  interpolateRamps(nullptr, &b, 0.3f, out);
  EXPECT_EQ(std::memcmp(&out, &b, sizeof b), 0);
  interpolateRamps(nullptr, nullptr, 0.3f, out);
  EXPECT_EQ(out.count, 0);
}

TEST(RampValue, StoredValuesAreCheckedWhenRead) {
  Ramp r, expect;
  fillBlackToWhiteRamp(r);
  // Stored ramps need 2 to 32 stops. The id passed is 2002, whose default is grey smoke, yet a bad
  // count gives Classic Fire; only a value that is too short falls back to the id's default, as
  // the next part shows.
  for (int bad : {1, 33, -1, 0}) {
    r.count = bad;
    EXPECT_FALSE(unflattenRamp(&r, sizeof r, 2002, expect));
    Ramp fire;
    fillClassicFireRamp(fire);
    EXPECT_EQ(std::memcmp(&expect, &fire, sizeof fire), 0) << "count " << bad << " reads as Classic Fire";
  }
  // A value shorter than the record is the id's default.
  fillBlackToWhiteRamp(r);
  EXPECT_FALSE(unflattenRamp(&r, sizeof r - 1, 2002, expect));
  Ramp grey;
  fillGreySmokeRamp(grey);
  EXPECT_EQ(std::memcmp(&expect, &grey, sizeof grey), 0);
  // A good value is kept; a stored stop index past the used stops is dropped.
  r.selectedStop = 1;
  r.hoveredStop = 9;
  EXPECT_TRUE(unflattenRamp(&r, sizeof r, 2002, expect));
  EXPECT_EQ(expect.selectedStop, 1);
  EXPECT_EQ(expect.hoveredStop, -1);
}

// The stored stop indices are kept from -1 (none) to the last used stop,
// each on its own with the other kept at a value of its own; one past either
// end is dropped to -1. A ramp of the most stops is kept whole.
TEST(RampValue, EachStoredStopIndexIsKeptOnlyWithinTheUsedStops) {
  Ramp r, out;
  fillToxicRamp(r);  // five stops in order
  ASSERT_EQ(r.count, 5);
  const struct {
    int32_t stored, kept;
  } cases[] = {{-2, -1}, {-1, -1}, {0, 0}, {4, 4}, {5, -1}};
  for (const auto& c : cases) {
    r.selectedStop = c.stored;
    // With five stops 3 is a valid index that differs from every value the other field should end
    // up with, so a mix-up of the two fields would be seen. The second half uses 2 in the same
    // way.
    r.hoveredStop = 3;
    ASSERT_TRUE(unflattenRamp(&r, sizeof r, 2002, out));
    EXPECT_EQ(out.selectedStop, c.kept) << "selected " << c.stored;
    EXPECT_EQ(out.hoveredStop, 3) << "hovered beside selected " << c.stored;
    r.selectedStop = 2;
    r.hoveredStop = c.stored;
    ASSERT_TRUE(unflattenRamp(&r, sizeof r, 2002, out));
    EXPECT_EQ(out.hoveredStop, c.kept) << "hovered " << c.stored;
    EXPECT_EQ(out.selectedStop, 2) << "selected beside hovered " << c.stored;
  }
  r.count = kRampMaxStops;
  // Positions run from 0 to 31 / 31 = 1 in order, so the only thing at its limit is the number of
  // stops, and index 31 is then the last that can be kept.
  for (int32_t i = 0; i < kRampMaxStops; ++i) r.stops[i] = RampStop{float(i) / 31.0f, 0.5f, 0.25f, 0.125f, 1};
  r.selectedStop = kRampMaxStops - 1;
  ASSERT_TRUE(unflattenRamp(&r, sizeof r, 2002, out));
  EXPECT_EQ(out.count, kRampMaxStops);
  EXPECT_EQ(out.selectedStop, kRampMaxStops - 1);
}

TEST(KelvinRangeValue, DefaultsValidationAndCompare) {
  KelvinRange k;
  newDefaultKelvinRange(k, 2005);
  EXPECT_EQ(k.minKelvin, 1000.0f);
  EXPECT_EQ(k.maxKelvin, 3300.0f);
  EXPECT_EQ(k.activeHandle, -1);
  newDefaultKelvinRange(k, 2011);
  EXPECT_EQ(k.minKelvin, 1600.0f);
  EXPECT_EQ(k.maxKelvin, 3300.0f);
  EXPECT_EQ(k.hoveredHandle, -1);

  // A range is kept when 300 <= lo <= hi <= 10000. Equal ends are allowed, reversed ones are not,
  // and a NaN fails like a value out of range.
  struct Case {
    float lo, hi;
    bool kept;
  } cases[] = {{2000, 1500, false}, {300, 10000, true}, {299, 500, false}, {500, 10001, false},
               {std::numeric_limits<float>::quiet_NaN(), 500, false}, {1500, 1500, true},
               // A range of one temperature at either end of the scale.
               {300, 300, true}, {10000, 10000, true}, {299, 299, false}, {10001, 10001, false}};
  for (const Case& c : cases) {
    const KelvinRange stored{c.lo, c.hi, 1, 0};
    KelvinRange out;
    // The id 2011 has a default minimum of 1600, which no row of the table uses, so finding it in
    // the output proves that the default replaced the stored range.
    EXPECT_EQ(unflattenKelvinRange(&stored, sizeof stored, 2011, out), c.kept) << c.lo << ".." << c.hi;
    if (!c.kept) {
      EXPECT_EQ(out.minKelvin, 1600.0f);
      continue;
    }
    // A kept value keeps its ends and its control state in -1 .. 1.
    EXPECT_EQ(out.minKelvin, c.lo);
    EXPECT_EQ(out.maxKelvin, c.hi);
    EXPECT_EQ(out.activeHandle, 1);
    EXPECT_EQ(out.hoveredHandle, 0);
  }
  KelvinRange out;
  // Handle numbers outside -1..1 are reset one by one, but they do not cost the user the range:
  // the value still counts as kept.
  const KelvinRange stored{1000, 2000, 7, -9};
  EXPECT_TRUE(unflattenKelvinRange(&stored, sizeof stored, 2005, out));
  EXPECT_EQ(out.activeHandle, -1);
  EXPECT_EQ(out.hoveredHandle, -1);
  // The size is checked before the content, so a good range that is cut short is refused too.
  EXPECT_FALSE(unflattenKelvinRange(&stored, 15, 2005, out));

  KelvinRange a{1000, 2000, 0, 1}, b{1000, 2000, -1, -1};
  EXPECT_TRUE(kelvinRangesEqual(a, b)) << "control state does not take part";
  b.maxKelvin = std::numeric_limits<float>::quiet_NaN();
  // Both ranges now hold the same NaN, bit for bit. Comparing bytes would call them equal, so the
  // ends have to be compared as numbers.
  a.maxKelvin = b.maxKelvin;
  EXPECT_FALSE(kelvinRangesEqual(a, b)) << "a NaN is never equal";
  // Each end on its own makes two ranges differ.
  const KelvinRange base{1000, 2000, 0, 0}, otherMin{1500, 2000, 0, 0}, otherMax{1000, 2500, 0, 0};
  EXPECT_FALSE(kelvinRangesEqual(base, otherMin)) << "the lower ends differ";
  EXPECT_FALSE(kelvinRangesEqual(base, otherMax)) << "the upper ends differ";
  EXPECT_FALSE(kelvinRangesEqual(otherMin, base));
  EXPECT_FALSE(kelvinRangesEqual(otherMax, base));
  // A NaN at the upper end alone is no range.
  const KelvinRange nanMax{500, std::numeric_limits<float>::quiet_NaN(), 0, 0};
  EXPECT_FALSE(unflattenKelvinRange(&nanMax, sizeof nanMax, 2011, out));
}

TEST(CurveValue, DefaultsById) {
  struct Case {
    int32_t id;
    void (*fill)(Curve&);
  } cases[] = {{2019, fillCurveRising},   {2020, fillCurveDefault5}, {2021, fillCurveRising},
               {2022, fillCurveDefaultMulti}, {2023, fillCurveConstant}, {2027, fillCurveConstant},
               {2028, fillCurveFalling},  {2029, fillCurveConstant}, {1234, fillCurveRising}};
  for (const Case& c : cases) {
    Curve a, b;
    fillCurveDefaultForId(a, c.id);
    c.fill(b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.id;
    EXPECT_TRUE(isValidCurve(a));
  }
  Curve bell;
  fillCurveDefaultMulti(bell);
  uint32_t bits1, bits5;
  // Compares bits because the two heights differ by only two units in the last place.
  // EXPECT_FLOAT_EQ accepts up to four and would not notice if one were replaced by the other.
  std::memcpy(&bits1, &bell.y[1], 4);
  std::memcpy(&bits5, &bell.y[5], 4);
  EXPECT_EQ(bits1, 0x3EB43959u);
  EXPECT_EQ(bits5, 0x3EB43957u);
}

TEST(CurveValue, MonotoneCubicAtKnownPoints) {
  Curve c;
  fillCurveConstant(c);
  // Includes positions on both sides of 0..1, where the curve holds the value of its nearest end.
  for (float t : {-1.0f, 0.0f, 0.3f, 1.0f, 2.0f}) EXPECT_EQ(evalC(c, t), 1.0f);
  fillCurveFalling(c);
  EXPECT_FLOAT_EQ(evalC(c, 0.5f), 0.5f);
  EXPECT_EQ(evalC(c, -3.0f), 1.0f);
  EXPECT_EQ(evalC(c, 3.0f), 0.0f);
  fillCurveRising(c);
  EXPECT_FLOAT_EQ(evalC(c, 0.3f), 0.3f);  // slopes 1 at both ends: the line itself
  // Three points: secants 2 and 0, the middle tangent 0; at u = 0.5 of the
  // first segment the Hermite value is 0.5 y1 + 0.125 h m0 = 0.625.
  Curve knee = curveOf({{0, 0}, {0.5f, 1}, {1, 1}});
  EXPECT_FLOAT_EQ(evalC(knee, 0.25f), 0.625f);
  // The second segment joins two equal heights with flat tangents at both ends, so the result is
  // exactly 1 and not just close to it.
  EXPECT_EQ(evalC(knee, 0.75f), 1.0f);
  // Knots are met exactly.
  fillCurveDefault5(c);
  for (int i = 0; i < c.count; ++i) EXPECT_NEAR(evalC(c, c.x[i]), c.y[i], 1e-6f);
  fillCurveDefaultMulti(c);
  EXPECT_EQ(evalC(c, 0.5f), 1.0f);
  // Fewer than two points: t clamped.
  EXPECT_EQ(evalCurve(c.x, c.y, 1, 0.4f), 0.4f);
  EXPECT_EQ(evalCurve(c.x, c.y, 0, 1.4f), 1.0f);
}

TEST(CurveValue, NeverOvershootsAFlatRunOrTurnsBack) {
  Curve flat = curveOf({{0, 0}, {0.3f, 0.5f}, {0.6f, 0.5f}, {1, 1}});
  // The neighbours on both sides rise, so a plain cubic through these points would bulge above or
  // below 0.5 inside the flat run.
  for (int i = 0; i <= 300; ++i) {
    const float t = 0.3f + 0.3f * float(i) / 300.0f;
    EXPECT_FLOAT_EQ(evalC(flat, t), 0.5f) << t;
  }
  // Random monotone data: the interpolant is monotone too.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int trial = 0; trial < 200; ++trial) {
    // Between 2 and 8 points, the limits of a curve. They are spaced evenly, with the first at 0
    // and the last exactly at 1.
    const int n = 2 + int(rng() % 7);
    float xs[8], ys[8];
    for (int i = 0; i < n; ++i) {
      xs[i] = float(i) / float(n - 1);
      ys[i] = u(rng);
    }
    std::sort(ys, ys + n);
    // Copies the height of the point before, which keeps the sorted order and adds a flat segment
    // in about a third of the trials. As n is at least 2, n / 2 is at least 1 and there is always
    // a point before it.
    if (rng() % 3 == 0) ys[n / 2] = ys[std::max(0, n / 2 - 1)];  // a flat run
    float prev = -1.0f;
    for (int i = 0; i <= 500; ++i) {
      const float v = evalCurve(xs, ys, n, float(i) / 500.0f);
      // Each sample may fall below the one before only by rounding, and all of them stay between
      // the first and last heights, which are the lowest and highest after sorting.
      ASSERT_GE(v, prev - 1e-6f) << "trial " << trial;
      ASSERT_GE(v, ys[0] - 1e-6f);
      ASSERT_LE(v, ys[n - 1] + 1e-6f);
      prev = v;
    }
  }
}

TEST(CurveValue, SamplingAndInterpolation) {
  Curve c;
  fillCurveFalling(c);
  float s[5] = {9, 9, 9, 9, 9};
  // A count of 0 must write nothing and a count of 1 writes only the value at 0. The nines left in
  // the array show how far each call wrote.
  sampleCurve(&c, s, 0);
  EXPECT_EQ(s[0], 9.0f);
  sampleCurve(&c, s, 1);
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(s[1], 9.0f);
  // Five samples lie at i / 4 with both ends included. One sample would make that divisor 0, which
  // is why a count of 1 is a case of its own.
  sampleCurve(&c, s, 5);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(s[i], 1.0f - float(i) / 4.0f, 1e-6f);

  Curve a = curveOf({{0, 0}, {0.5f, 0.2f}, {1, 1}}), b = curveOf({{0, 1}, {0.7f, 0.6f}, {1, 0}}), out;
  // Equal counts pair the points by index, giving x (0.5 + 0.7) / 2 = 0.6 and y (0.2 + 0.6) / 2 =
  // 0.4.
  interpolateCurves(&a, &b, 0.5f, out);
  EXPECT_EQ(out.count, 3);
  EXPECT_FLOAT_EQ(out.x[1], 0.6f);
  EXPECT_FLOAT_EQ(out.y[1], 0.4f);
  Curve bell;
  fillCurveDefaultMulti(bell);
  // Three points against eight are resampled at k / 7, as with ramps of unequal counts, so the
  // result has the most points a curve can hold.
  interpolateCurves(&a, &bell, 0.25f, out);
  EXPECT_EQ(out.count, 8);
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(out.x[k], float(k) / 7.0f);
    const float l = evalC(a, float(k) / 7.0f), r = evalC(bell, float(k) / 7.0f);
    EXPECT_NEAR(out.y[k], l + (r - l) * 0.25f, 1e-6f);
  }
  // Unlike two missing ramps, which give an empty one, two missing curves give the rising curve,
  // so the result can still be evaluated.
  interpolateCurves(nullptr, nullptr, 0.5f, out);
  Curve rising;
  fillCurveRising(rising);
  EXPECT_EQ(std::memcmp(&out, &rising, sizeof out), 0);
}

TEST(CurveValue, StoredValuesAreCheckedWhenRead) {
  Curve good = curveOf({{0, 0}, {0.4f, 0.9f}, {1, 1}}), out;
  EXPECT_TRUE(unflattenCurve(&good, sizeof good, 2020, out));
  EXPECT_EQ(std::memcmp(&good, &out, sizeof out), 0);
  Curve expect;
  fillCurveDefault5(expect);
  // True only if the value was refused and the output is, byte for byte, the default of id 2020.
  // The curve is taken by copy, so a case cannot alter the one it was made from.
  auto rejected = [&](Curve c, size_t size = sizeof(Curve)) {
    Curve o;
    const bool kept = unflattenCurve(&c, size, 2020, o);
    return !kept && std::memcmp(&o, &expect, sizeof o) == 0;
  };
  Curve c = good;
  c.x[2] = 0.999f;
  EXPECT_TRUE(rejected(c)) << "last x must be 1";
  c = good;
  c.x[1] = 0.0f;
  EXPECT_TRUE(rejected(c)) << "two points at one x";
  c = good;
  c.y[1] = 1.5f;
  EXPECT_TRUE(rejected(c));
  c = good;
  c.version = 2;
  EXPECT_TRUE(rejected(c));
  c = good;
  c.count = 9;
  EXPECT_TRUE(rejected(c));
  EXPECT_TRUE(rejected(good, sizeof(Curve) - 4)) << "a short value";
  // A damaged count is clamped by the evaluation.
  c = good;
  // Sampling takes the count as it stands, without the check made when a value is read, so it has
  // to limit the count itself.
  c.count = 1 << 30;
  GuardedBuffer g(&c, sizeof c);
  float samples[4];
  sampleCurve(g.as<Curve>(), samples, 4);
  EXPECT_TRUE(std::isfinite(samples[3]));
}

// A stored curve is checked at both ends of every range: its first x must
// be 0 as its last must be 1, every y lies in 0..1 with both ends allowed,
// and it holds 2 .. 8 points; curve ids are 2019 .. 2029.
TEST(CurveValue, ValidityAtBothEndsOfEachRange) {
  // Its heights touch both 0 and 1, so the good curve already shows that both ends of the range
  // are allowed. Each case then changes one thing in a fresh copy.
  const Curve good = curveOf({{0, 0}, {0.4f, 1}, {1, 0.3f}});
  EXPECT_TRUE(isValidCurve(good));
  const struct {
    const char* what;
    void (*change)(Curve&);
    bool valid;
  } cases[] = {
      {"first x above 0", [](Curve& c) { c.x[0] = 0.001f; }, false},
      {"first x below 0", [](Curve& c) { c.x[0] = -0.001f; }, false},
      {"last x below 1", [](Curve& c) { c.x[2] = 0.999f; }, false},
      {"last x above 1", [](Curve& c) { c.x[2] = 1.001f; }, false},
      {"a y below 0", [](Curve& c) { c.y[2] = -0.001f; }, false},
      {"a y above 1", [](Curve& c) { c.y[2] = 1.001f; }, false},
      {"the first y below 0", [](Curve& c) { c.y[0] = -0.001f; }, false},
      {"one point", [](Curve& c) { c.count = 1; }, false},
      {"two points", [](Curve& c) { c = curveOf({{0, 0.5f}, {1, 0.25f}}); }, true},
      {"eight points",
       [](Curve& c) {
         c = curveOf({{0, 0.9f}, {0.1f, 0.2f}, {0.3f, 0.25f}, {0.45f, 0.8f}, {0.6f, 0.1f}, {0.7f, 0.6f}, {0.85f, 0.3f},
                      {1, 0.7f}});
       },
       true},
      {"nine points", [](Curve& c) { c.count = 9; }, false},
      {"the last two points at one x", [](Curve& c) { c.x[1] = 1.0f; }, false},
  };
  for (const auto& c : cases) {
    Curve v = good;
    c.change(v);
    EXPECT_EQ(isValidCurve(v), c.valid) << c.what;
  }
  // A stored value is usable (read without its points checked) for 2 .. 8
  // points of its own version only.
  const struct {
    int32_t count, version;
    bool usable;
  } counts[] = {{1, 1, false}, {2, 1, true}, {8, 1, true}, {9, 1, false}, {2, 2, false}, {2, 0, false}};
  for (const auto& c : counts) {
    Curve v = good;
    v.count = c.count;
    v.version = c.version;
    EXPECT_EQ(isUsableCurve(v), c.usable) << c.count << " points, version " << c.version;
  }
  const struct {
    int32_t id;
    bool curve;
  } ids[] = {{2018, false}, {2019, true}, {2024, true}, {2029, true}, {2030, false}};
  for (const auto& i : ids) EXPECT_EQ(isCurveArbId(i.id), i.curve) << i.id;
}

// A stored count past eight reads as the eight points the value holds: the
// values of the count of eight at every t, nothing read past the value (it
// ends at an inaccessible page) nor written past the evaluation's own
// arrays. A count below two reads as t clamped to 0..1.
TEST(CurveValue, DamagedCountsReadOnlyThePointsTheValueHolds) {
  // Neighbouring heights all differ, so leaving out the last points or reading the wrong ones
  // would change the result.
  const Curve eight = curveOf({{0, 0.9f}, {0.1f, 0.2f}, {0.3f, 0.25f}, {0.45f, 0.8f}, {0.6f, 0.1f}, {0.7f, 0.6f},
                               {0.85f, 0.3f}, {1, 0.7f}});
  struct Case {
    int32_t stored;
    bool identity;
  };
  const Case cases[] = {{12, false}, {99, false},  {std::numeric_limits<int32_t>::max(), false},
                        {1, true},   {0, true},    {-3, true},
                        {std::numeric_limits<int32_t>::min(), true}};
  for (const Case& c : cases) {
    Curve damaged = eight;
    damaged.count = c.stored;
    // A new guarded copy is made for each count, with the wrong count stored in the value itself,
    // as a damaged project would hold it.
    GuardedBuffer g(&damaged, sizeof damaged);
    const Curve& stored = *g.as<Curve>();
    for (int i = 0; i <= 64; ++i) {
      // Runs from -0.25 to 1.25, so the ends outside 0..1 are covered for the curve as well as for
      // the clamped position.
      const float t = -0.25f + 1.5f * float(i) / 64.0f;
      const float expected = c.identity ? std::clamp(t, 0.0f, 1.0f) : evalC(eight, t);
      // Exact equality is right here: once the count is limited to eight, both calls do the same
      // arithmetic on the same points.
      ASSERT_EQ(evalCurve(stored.x, stored.y, stored.count, t), expected) << "count " << c.stored << " at " << t;
    }
  }
}
