// Tests of the CPU backend's __half / __half2: exact conversions over every
// bit pattern, rounding at ties, overflow, denormals, NaN handling and the
// agreement of the F16C and software paths.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>

namespace {

// Comparing raw bits tells apart values that float equality merges or rejects: 0x0000 equals
// 0x8000 as a float, and a NaN equals nothing, not even itself.
uint16_t bits(__half h) { return __half_as_ushort(h); }
__half fromBits(uint16_t b) { return __ushort_as_half(b); }
// The mask drops the sign, leaving exponent and mantissa. 0x7c00 is infinity, so a larger value
// has a full exponent and a nonzero mantissa: 0x7c01 is a NaN, while 0xfc00 masks down to 0x7c00
// and is not.
bool isNanBits(uint16_t b) { return (b & 0x7fffu) > 0x7c00u; }

TEST(Half, TypesAreTrivialSixteenBitValues) {
  static_assert(std::is_trivially_copyable_v<__half>);
  static_assert(std::is_trivially_default_constructible_v<__half>);
  static_assert(std::is_trivially_copyable_v<__half2>);
  static_assert(sizeof(__half) == 2 && sizeof(__half2) == 4);
  // The raw struct carries bits, not a number: 0x3c00 has exponent field 15, which equals the
  // bias, and a zero mantissa, hence 1.0. Both directions between the raw and the value type must
  // leave those bits alone.
  __half_raw r{0x3c00};
  __half one = r;
  EXPECT_EQ(static_cast<float>(one), 1.0f);
  __half_raw back = one;
  EXPECT_EQ(back.x, 0x3c00);
}

TEST(Half, EveryBitPatternRoundTripsThroughFloat) {
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 65535 and the loop
  // would never end.
  for (uint32_t b = 0; b < 65536; ++b) {
    const uint16_t h = static_cast<uint16_t>(b);
    const float f = __half2float(fromBits(h));
    const uint16_t back = bits(__float2half_rn(f));
    if (isNanBits(h)) {
      ASSERT_TRUE(std::isnan(f)) << std::hex << b;
      ASSERT_TRUE(isNanBits(back)) << std::hex << b;
      // For a NaN the sign has to survive, but the payload is left unchecked, since a conversion
      // may set the quiet bit.
      ASSERT_EQ(back & 0x8000u, h & 0x8000u) << "NaN sign " << std::hex << b;
    } else {
      ASSERT_EQ(back, h) << std::hex << b;
    }
  }
}

TEST(Half, KnownValuesDecodeExactly) {
  struct Case {
    uint16_t bits;
    float value;
  };
  // The edges of each range are here: 0x0400 is the smallest normal, 2^-14, and 0x03ff the largest
  // denormal, 1023 * 2^-24. As a normal example, 0x3555 has exponent field 13 and mantissa 341, so
  // it is (1 + 341/1024) / 4 = 0.333251953125.
  const Case cases[] = {
      {0x0000, 0.0f},          {0x8000, -0.0f},         {0x3c00, 1.0f},
      {0xc000, -2.0f},         {0x7bff, 65504.0f},      {0x0400, 6.103515625e-05f},
      {0x0001, 5.9604644775390625e-08f},                {0x03ff, 6.097555160522461e-05f},
      {0x3555, 0.333251953125f}, {0x7c00, std::numeric_limits<float>::infinity()},
      {0xfc00, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    const float f = __half2float(fromBits(c.bits));
    EXPECT_EQ(f, c.value) << std::hex << c.bits;
    // Needed for the -0.0f row, because -0.0f == 0.0f would let a lost sign through the check
    // above.
    EXPECT_EQ(std::signbit(f), std::signbit(c.value)) << std::hex << c.bits;
  }
}

TEST(Half, FloatToHalfRoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t out;
  };
  // Spacing of halves in [1, 2) is 2^-10; ties sit at 2^-11 past a half.
  const float ulp = 1.0f / 1024.0f;
  // The overflow rows follow from the spacing of 32 below 65536. The tie above 65504 is 65504 + 16
  // = 65520; 65504 has an odd last bit, so the tie goes up, where no finite half is left, and
  // gives infinity. 65519 is still nearer to 65504.
  const Case cases[] = {
      {1.0f + ulp / 2, 0x3c00},                  // tie, 1.0 is even -> down
      {1.0f + 3 * ulp / 2, 0x3c02},              // tie, 1+ulp is odd -> up
      {1.0f + ulp / 2 + ulp / 64, 0x3c01},       // just above the tie -> up
      {1.0f + ulp / 2 - ulp / 64, 0x3c00},       // just below the tie -> down
      {-(1.0f + 3 * ulp / 2), 0xbc02},           // symmetric for negatives
      {2048.0f + 1.0f, 0x6800},                  // spacing 2 at 2048: tie -> even 2048
      {2048.0f + 3.0f, 0x6802},                  // tie -> even 2052
      {65504.0f, 0x7bff},                        // largest finite
      {65519.0f, 0x7bff},                        // below the overflow tie
      {65520.0f, 0x7c00},                        // tie at the top rounds to inf
      {1.0e6f, 0x7c00},                          // overflow -> inf
      {-1.0e6f, 0xfc00},
      {std::numeric_limits<float>::max(), 0x7c00},
      {5.9604644775390625e-08f, 0x0001},         // smallest denormal
      {2.98023223876953125e-08f, 0x0000},        // half of it: tie -> even zero
      {2.98023223876953125e-08f * 1.0001f, 0x0001},  // above the tie
      {8.940696716308594e-08f, 0x0002},          // 1.5 x smallest: tie -> even 2
      {6.0990e-05f, 0x03ff},                     // nearest the largest denormal
      {6.1005353927612305e-05f, 0x0400},         // tie with the (odd) largest denormal -> normal
      {1.0e-10f, 0x0000},                        // underflow
      {-1.0e-10f, 0x8000},                       // keeps its sign
      {1.0e-40f, 0x0000},                        // float denormal
  };
  for (const Case& c : cases) {
    // The explicit _rn function, the plain function and the constructor must all round the same
    // way.
    EXPECT_EQ(bits(__float2half_rn(c.in)), c.out) << c.in;
    EXPECT_EQ(bits(__float2half(c.in)), c.out) << c.in;
    EXPECT_EQ(bits(__half(c.in)), c.out) << c.in;
  }
}

TEST(Half, NaNAndInfinityConvert) {
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(__hisnan(__float2half_rn(qnan)));
  EXPECT_TRUE(__hisnan(__float2half_rn(-qnan)));
  EXPECT_TRUE(std::signbit(__half2float(__float2half_rn(-qnan))));
  // A NaN whose payload lies only in the low bits must not become infinity.
  float lowPayload;
  // The exponent is full and just the lowest mantissa bit is set. Cutting the 23-bit mantissa to
  // 10 bits drops the low 13, which would leave 0x7c00, infinity, unless the conversion sets a
  // mantissa bit itself.
  const uint32_t lp = 0x7f800001u;
  std::memcpy(&lowPayload, &lp, 4);
  EXPECT_TRUE(__hisnan(__float2half_rn(lowPayload)));
  EXPECT_EQ(bits(__float2half_rn(std::numeric_limits<float>::infinity())), 0x7c00);
  EXPECT_FALSE(__hisnan(fromBits(0x7c00)));
  EXPECT_TRUE(__hisnan(fromBits(0x7c01)));
  EXPECT_TRUE(__hisnan(fromBits(0xfe00)));
}

TEST(Half, SoftwareAndHardwarePathsAgree) {
  // Every half through both decoders.
  for (uint32_t b = 0; b < 65536; ++b) {
    const float soft = nmb::half_bits::toFloatSoft(static_cast<uint16_t>(b));
    const float fast = nmb::half_bits::toFloat(static_cast<uint16_t>(b));
    // Comparing bits rather than floats makes the decoders agree on NaN payloads and on the sign
    // of zero too.
    ASSERT_EQ(nmb::half_bits::floatBits(soft), nmb::half_bits::floatBits(fast)) << std::hex << b;
  }
  // A dense sample of floats: every 61st bit pattern covers all exponents,
  // ties and NaN payloads; plus random patterns.
  auto check = [](uint32_t u) {
    const float f = nmb::half_bits::bitsFloat(u);
    const uint16_t soft = nmb::half_bits::fromFloatSoft(f);
    const uint16_t fast = nmb::half_bits::fromFloat(f);
    // A failed ASSERT returns from the lambda alone, so the loops below carry on with the next
    // pattern after a mismatch.
    ASSERT_EQ(soft, fast) << std::hex << u;
  };
  // The 64-bit counter can pass 0xffffffff and end the loop; a 32-bit one would wrap. The step is
  // odd, so the low bits run through all their combinations instead of repeating a few. This makes
  // about 70 million checks.
  for (uint64_t u = 0; u <= 0xffffffffull; u += 61) check(static_cast<uint32_t>(u));
  std::mt19937 rng(12345);
  for (int i = 0; i < 1000000; ++i) {
    // Bias towards rounding boundaries: low 13 bits near the tie.
    uint32_t u = rng();
    // On odd rounds the low 13 bits, which a normal half drops, become 0x0fff, 0x1000 or 0x1001:
    // just below, at and just above the midpoint between two halves. Plain random bits would
    // seldom land there.
    if (i & 1) u = (u & ~0x1fffu) | (0x1000u + (rng() % 3) - 1);
    check(u);
  }
}

TEST(Half, PairsAndRawCasts) {
  // The first argument becomes the low lane and the second the high lane; the lane checks below
  // rely on this order.
  const __half2 p = __floats2half2_rn(1.5f, -3.25f);
  EXPECT_EQ(__low2float(p), 1.5f);
  EXPECT_EQ(__high2float(p), -3.25f);
  const float2 f = __half22float2(p);
  EXPECT_EQ(f.x, 1.5f);
  EXPECT_EQ(f.y, -3.25f);
  // Passing the high lane first swaps the pair, so an accessor that read the wrong lane would show
  // up here.
  const __half2 q = __halves2half2(__high2half(p), __low2half(p));
  EXPECT_EQ(__low2float(q), -3.25f);
  EXPECT_EQ(__high2float(q), 1.5f);
  const __half2 d = __half2half2(__float2half(7.0f));
  EXPECT_EQ(__low2float(d), 7.0f);
  EXPECT_EQ(__high2float(d), 7.0f);
  const __half2 s = __float2half2_rn(0.5f);
  EXPECT_EQ(__low2float(s), 0.5f);
  EXPECT_EQ(__high2float(s), 0.5f);
  // In the raw pair, x holds the low lane and y the high lane.
  __half2_raw r = p;
  EXPECT_EQ(r.x, bits(__float2half(1.5f)));
  EXPECT_EQ(r.y, bits(__float2half(-3.25f)));

  EXPECT_EQ(__half_as_short(__float2half(-2.0f)), static_cast<short>(0xc000));
  EXPECT_EQ(bits(__short_as_half(static_cast<short>(0xc000))), 0xc000);
  EXPECT_EQ(__half2float(__ushort_as_half(0x3800)), 0.5f);
}

TEST(Half, IntegerConversions) {
  EXPECT_EQ(__half2float(__int2half_rn(-7)), -7.0f);
  // Halves are 2 apart from 2048 to 4096. 2049 lies midway between 2048 and 2050 and takes 2048,
  // whose last bit is even; 2051 lies between 2050 and 2052 and takes 2052.
  EXPECT_EQ(__half2float(__int2half_rn(2049)), 2048.0f);  // tie to even
  EXPECT_EQ(__half2float(__int2half_rn(2051)), 2052.0f);
  EXPECT_EQ(bits(__int2half_rn(100000)), 0x7c00);
  // 65535 fits the source type but lies above the 65520 tie, so it becomes infinity.
  EXPECT_EQ(__half2float(__ushort2half_rn(65535)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(__half2float(__ushort2half_rn(1000)), 1000.0f);

  struct Case {
    float in;
    int rn, rz;
  };
  // These inputs are exact as halves, so any rounding comes from the integer step. rn sends ties
  // to the even integer (2.5 to 2, 3.5 to 4), while rz cuts the fraction off towards zero (-3.5 to
  // -3).
  const Case cases[] = {{2.5f, 2, 2},   {3.5f, 4, 3},     {-2.5f, -2, -2}, {-3.5f, -4, -3},
                        {2.75f, 3, 2},  {-0.25f, 0, 0},   {65504.0f, 65504, 65504},
                        {0.5f, 0, 0},   {1.5f, 2, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(__half2int_rn(__float2half(c.in)), c.rn) << c.in;
    EXPECT_EQ(__half2int_rz(__float2half(c.in)), c.rz) << c.in;
  }
  // A NaN converts to 0 and infinities saturate at the limits of int.
  EXPECT_EQ(__half2int_rn(fromBits(0x7e00)), 0);
  EXPECT_EQ(__half2int_rz(fromBits(0x7c00)), std::numeric_limits<int>::max());
  EXPECT_EQ(__half2int_rn(fromBits(0xfc00)), std::numeric_limits<int>::min());
}

TEST(Half, ArithmeticRoundsOnceToHalf) {
  EXPECT_EQ(__half2float(__hadd(__float2half(1.0f), __float2half(2.0f))), 3.0f);
  EXPECT_EQ(__half2float(__hsub(__float2half(1.0f), __float2half(2.0f))), -1.0f);
  EXPECT_EQ(__half2float(__hmul(__float2half(1.5f), __float2half(-2.0f))), -3.0f);
  // 2048 + 1 is a tie in half: even result 2048; 2048 + 3 -> 2052.
  EXPECT_EQ(__half2float(__hadd(__float2half(2048.0f), __float2half(1.0f))), 2048.0f);
  EXPECT_EQ(__half2float(__hadd(__float2half(2048.0f), __float2half(3.0f))), 2052.0f);
  // 90000 exceeds the largest finite half, so the product overflows to infinity.
  EXPECT_EQ(bits(__hmul(__float2half(300.0f), __float2half(300.0f))), 0x7c00);
  // Exhaustive against double for one operand range: the float route must be
  // the correctly rounded half result.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Both masks clear the lowest exponent bit, so the exponent field cannot reach 31, the value
    // for infinity and NaN. The first mask also clears the sign, so a is never negative while b
    // takes both signs.
    const uint16_t a = rng() & 0x7bff, b = rng() & 0xfbff;  // finite values
    // The double sum is exact: finite halves are multiples of 2^-24 below 2^16 in size, so the sum
    // needs about 41 bits of the 53 available.
    const double exact = static_cast<double>(__half2float(fromBits(a))) +
                         static_cast<double>(__half2float(fromBits(b)));
    const __half sum = __hadd(fromBits(a), fromBits(b));
    // The half nearest to the exact sum: compare distances to the neighbours.
    const double got = __half2float(sum);
    if (std::isinf(got)) continue;
    // Adding 1 to the bits steps away from zero, so for a negative sum "up" is the more negative
    // neighbour. Past 65504 it is infinity, whose distance passes the check.
    const double up = __half2float(fromBits(bits(sum) + 1));
    // A zero has no smaller magnitude, and subtracting 1 from 0x0000 would wrap to a NaN pattern.
    // Using -got there makes the comparison hold trivially.
    const double down = bits(sum) & 0x7fff ? __half2float(fromBits(bits(sum) - 1)) : -got;
    // Equal distances pass, so this proves the result is nearest but not which side a tie takes;
    // the fused multiply-add test checks that.
    ASSERT_LE(std::fabs(got - exact), std::fabs(up - exact)) << a << " " << b;
    ASSERT_LE(std::fabs(got - exact), std::fabs(down - exact)) << a << " " << b;
  }
}

TEST(Half, MinMaxAndComparisons) {
  const __half one = __float2half(1.0f), two = __float2half(2.0f);
  const __half nan = fromBits(0x7e00);
  const __half pz = fromBits(0x0000), nz = fromBits(0x8000);
  EXPECT_EQ(bits(__hmax(one, two)), bits(two));
  EXPECT_EQ(bits(__hmin(one, two)), bits(one));
  // A single NaN operand is dropped in favour of the number, whichever side it is on; two NaNs
  // give a NaN.
  EXPECT_EQ(bits(__hmax(nan, one)), bits(one));
  EXPECT_EQ(bits(__hmin(one, nan)), bits(one));
  EXPECT_TRUE(__hisnan(__hmax(nan, nan)));
  // Min and max order -0 below +0 in either argument order, although __heq calls them equal. That
  // is why bits are compared here.
  EXPECT_EQ(bits(__hmax(nz, pz)), 0x0000);
  EXPECT_EQ(bits(__hmax(pz, nz)), 0x0000);
  EXPECT_EQ(bits(__hmin(pz, nz)), 0x8000);
  EXPECT_EQ(bits(__hmin(nz, pz)), 0x8000);

  EXPECT_TRUE(__heq(one, one));
  EXPECT_TRUE(__heq(pz, nz));
  EXPECT_TRUE(__hlt(one, two));
  EXPECT_TRUE(__hgt(two, one));
  EXPECT_FALSE(__heq(nan, nan));
  EXPECT_FALSE(__hlt(nan, one));
  EXPECT_FALSE(__hgt(nan, one));
  EXPECT_FALSE(__hgt(one, nan));
}

// A finite half times 2^24 is an integer; so a*b + c times 2^48 is exact in
// 128 bits.
__int128 scaled48(__half h) {
  // The value must be finite, because converting infinity or NaN to an integer is undefined. The
  // product with 2^24 stays below 2^40 and is exact in double; the remaining 2^24 is applied as an
  // integer multiplication, which also works for negatives.
  const double v = __half2float(h);
  return static_cast<__int128>(v * 16777216.0) * (__int128(1) << 24);
}
// Each factor is scaled by 2^24, so their product already carries 2^48, the same scale as
// scaled48(c). The product stays below 2^80, well within 128 bits.
__int128 exactFma48(__half a, __half b, __half c) {
  const __int128 pa = static_cast<__int128>(static_cast<double>(__half2float(a)) * 16777216.0);
  const __int128 pb = static_cast<__int128>(static_cast<double>(__half2float(b)) * 16777216.0);
  return pa * pb + scaled48(c);
}
__int128 absDiff(__int128 x, __int128 y) { return x > y ? x - y : y - x; }

TEST(Half, FusedMultiplyAddRoundsOnceFromTheExactResult) {
  std::mt19937 rng(11);
  int ties = 0;
  for (int i = 0; i < 300000; ++i) {
    const __half a = fromBits(rng() & 0xfbff), b = fromBits(rng() & 0xfbff), c = fromBits(rng() & 0xfbff);
    const __half r = __hfma(a, b, c);
    // The integer scaling cannot represent these results, so they are skipped.
    if (__hisinf(r) || __hisnan(r)) continue;
    const __int128 exact = exactFma48(a, b, c);
    const __int128 got = scaled48(r);
    const uint16_t rb = bits(r);
    // Its neighbours on both sides (crossing zero for the smallest values).
    const __half up = fromBits(rb & 0x8000 ? (rb == 0x8000 ? 0x0001 : rb - 1) : rb + 1);
    // For negatives a larger bit pattern lies further down, so the steps are reversed. From either
    // zero the walk goes straight to 0x0001 or 0x8001: the other zero has the same value and would
    // count as a false tie.
    const __half down = fromBits(rb & 0x8000 ? rb + 1 : (rb == 0 ? 0x8001 : rb - 1));
    for (__half n : {up, down}) {
      // Next to 65504 the outer neighbour is infinity, which has no scaled value.
      if (__hisinf(n)) continue;
      const __int128 dn = absDiff(scaled48(n), exact), dg = absDiff(got, exact);
      ASSERT_LE(dg, dn) << bits(a) << " " << bits(b) << " " << bits(c);
      // The distances are exact integers, so equality means the true result lies precisely midway
      // between two halves, and the chosen one must have a clear last bit.
      if (dg == dn) {
        ++ties;
        ASSERT_EQ(rb & 1, 0) << "ties go to even";
      }
    }
  }
  // Guards against a run in which no tie came up and the even rule went unchecked.
  EXPECT_GT(ties, 0);
  // A product that lands just past a tie only in the exact sum.
  const __half one = __float2half(1.0f), tiny = fromBits(0x0001);  // 2^-24
  const __half tieBelow = __float2half(1.0f + 1.0f / 2048);        // not representable: rounds to 1
  EXPECT_EQ(bits(tieBelow), 0x3c00);
  EXPECT_EQ(bits(__hfma(__float2half(1.0f / 2048), one, one)), 0x3c00) << "exact tie: to even";
  // The inner call has already rounded to 1.0, and the added 2^-48 is far below half a step, so
  // nothing moves.
  EXPECT_EQ(bits(__hfma(tiny, tiny, __hfma(__float2half(1.0f / 2048), one, one))), 0x3c00);
  // The exact value is 1 + 2^-11 + 2^-21. The last term comes from the product's low bits;
  // rounding the product to half first could not change this one, but dropping that term would
  // leave the tie and give 0x3c00.
  EXPECT_EQ(bits(__hfma(__float2half(1.0f / 2048), __float2half(1.0f + 1.0f / 1024), one)), 0x3c01)
      << "just past the tie: up";
}

TEST(Half, PairArithmeticWorksLaneByLane) {
  const __half2 a = __floats2half2_rn(1.5f, -3.0f), b = __floats2half2_rn(0.25f, 2.0f);
  const __half2 c = __floats2half2_rn(10.0f, 0.5f);
  // The operands differ in value and sign between lanes, so mixed-up lanes give a wrong number.
  // The expected results are exact as halves, which allows plain equality.
  const struct {
    const char* op;
    __half2 got;
    float lo, hi;
  } cases[] = {
      {"__hadd2", __hadd2(a, b), 1.75f, -1.0f},
      {"__hsub2", __hsub2(a, b), 1.25f, -5.0f},
      {"__hmul2", __hmul2(a, b), 0.375f, -6.0f},
      {"__h2div", __h2div(a, b), 6.0f, -1.5f},
      {"__hfma2", __hfma2(a, b, c), 10.375f, -5.5f},
      {"__hneg2", __hneg2(a), -1.5f, 3.0f},
      {"__habs2", __habs2(a), 1.5f, 3.0f},
      {"__hmax2", __hmax2(a, b), 1.5f, 2.0f},
      {"__hmin2", __hmin2(a, b), 0.25f, -3.0f},
      {"operator+", a + b, 1.75f, -1.0f},
      {"operator-", a - b, 1.25f, -5.0f},
      {"operator*", a * b, 0.375f, -6.0f},
      {"operator/", a / b, 6.0f, -1.5f},
      {"unary -", -a, -1.5f, 3.0f},
      {"__lowhigh2highlow", __lowhigh2highlow(a), -3.0f, 1.5f},
      {"__lows2half2", __lows2half2(a, b), 1.5f, 0.25f},
      {"__highs2half2", __highs2half2(a, b), -3.0f, 2.0f},
      {"__low2half2", __low2half2(a), 1.5f, 1.5f},
      {"__high2half2", __high2half2(a), -3.0f, -3.0f},
      {"__float22half2_rn", __float22half2_rn(make_float2(0.5f, 65504.0f)), 0.5f, 65504.0f},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(__low2float(k.got), k.lo) << k.op;
    EXPECT_EQ(__high2float(k.got), k.hi) << k.op;
  }
  // Low lane: 1.5 + 0.25 = 1.75, times 0.25 = 0.4375, minus 1.5 = -1.0625, divided by 0.25 =
  // -4.25. The high lane goes -1, -2, 1, 0.5. No step rounds.
  __half2 acc = a;
  acc += b;
  acc *= b;
  acc -= a;
  acc /= b;
  EXPECT_EQ(__low2float(acc), (1.75f * 0.25f - 1.5f) / 0.25f);
  EXPECT_EQ(__high2float(acc), (-1.0f * 2.0f + 3.0f) / 2.0f);
  const float2 f = __half22float2(a);
  EXPECT_EQ(f.x, 1.5f);
  EXPECT_EQ(f.y, -3.0f);
}

TEST(Half, OperatorsAndComparisonsFollowTheToolkit) {
  static_assert(std::is_same_v<half, __half> && std::is_same_v<half2, __half2>);
  half x = __float2half(3.0f);
  const half y = __float2half(0.5f);
  const half nan = fromBits(0x7e00);
  EXPECT_EQ(__half2float(x + y), 3.5f);
  EXPECT_EQ(__half2float(x - y), 2.5f);
  EXPECT_EQ(__half2float(x * y), 1.5f);
  EXPECT_EQ(__half2float(x / y), 6.0f);
  EXPECT_EQ(__half2float(-x), -3.0f);
  EXPECT_EQ(__half2float(__hdiv(__float2half(1.0f), __float2half(3.0f))), __half2float(__float2half(1.0f / 3)));
  // x runs through 3.5, 1.75, 1.25 and 2.5; the comparisons further down use this last value, not
  // the initial 3.
  x += y;
  x *= y;
  x -= y;
  x /= y;
  EXPECT_EQ(__half2float(x), 2.5f);
  // Negation must flip the sign bit even of zero; computing 0 - 0 would give 0x0000.
  EXPECT_EQ(bits(__hneg(fromBits(0x0000))), 0x8000);
  EXPECT_EQ(bits(__habs(fromBits(0xfc00))), 0x7c00);
  EXPECT_TRUE(__hisinf(fromBits(0xfc00)));

  // Ordered comparisons are false with a NaN; != and the ...u forms are true.
  EXPECT_TRUE(y < x && x > y && y <= y && x >= x && x == x && x != y);
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);
  EXPECT_FALSE(nan < x || nan > x || nan <= x || nan >= x);
  // __hne is an ordered comparison, so it is false with a NaN, unlike operator!= just above.
  EXPECT_FALSE(__hne(nan, x));
  EXPECT_TRUE(__hneu(nan, x) && __hequ(nan, x) && __hltu(nan, x) && __hgtu(nan, x) && __hleu(nan, x) &&
              __hgeu(nan, x));
  EXPECT_FALSE(__hequ(x, y));
  EXPECT_TRUE(__hle(y, x) && __hge(x, y));

  // The pairs agree in the low lane and differ in the high one, which separates lane-wise results
  // from whole-pair ones. The __h..2 comparisons return 1.0 or 0.0 in each lane; the __hb..2 forms
  // return one bool that needs both lanes to hold.
  const half2 p = __floats2half2_rn(1.0f, 2.0f), q = __floats2half2_rn(1.0f, 3.0f);
  EXPECT_EQ(__low2float(__heq2(p, q)), 1.0f);
  EXPECT_EQ(__high2float(__heq2(p, q)), 0.0f);
  EXPECT_EQ(__high2float(__hlt2(p, q)), 1.0f);
  EXPECT_EQ(__low2float(__hne2(p, q)), 0.0f);
  EXPECT_EQ(__low2float(__hge2(p, q)), 1.0f);
  EXPECT_EQ(__high2float(__hgt2(q, p)), 1.0f);
  EXPECT_EQ(__low2float(__hle2(p, q)), 1.0f);
  EXPECT_FALSE(__hbeq2(p, q));
  EXPECT_TRUE(__hble2(p, q));
  EXPECT_TRUE(__hbge2(q, p));
  EXPECT_FALSE(__hblt2(p, q)) << "equal low lanes";
  EXPECT_FALSE(__hbgt2(q, p));
  EXPECT_TRUE(__hbne2(__floats2half2_rn(0, 1), __floats2half2_rn(1, 0)));
  EXPECT_TRUE(p == p);
  // __hbeq2 is false for this same pair, so != is not the opposite of equality: pairs that differ
  // in one lane satisfy neither.
  EXPECT_FALSE(p != q) << "!= of pairs holds when both lanes differ";
  EXPECT_TRUE(p != __floats2half2_rn(5.0f, 5.0f));
  EXPECT_TRUE(p <= q && q >= p);
  EXPECT_FALSE(p < q || q > p);
  EXPECT_EQ(__high2float(__hisnan2(__halves2half2(x, nan))), 1.0f);
}

TEST(Half, MoreConversionsRoundOnce) {
  // Just above a half tie only in double: through float it would be the tie.
  EXPECT_EQ(bits(__double2half(1.0 + 1.0 / 2048 + std::ldexp(1.0, -40))), 0x3c01);
  EXPECT_EQ(bits(__double2half(1.0 + 1.0 / 2048)), 0x3c00) << "a tie goes to even";
  EXPECT_EQ(bits(__double2half(1e10)), 0x7c00);
  EXPECT_EQ(__half2float(__uint2half_rn(2049u)), 2048.0f);
  EXPECT_EQ(__half2float(__short2half_rn(-7)), -7.0f);
  // 7.9 is stored as 7.8984375, and truncation gives 7.
  EXPECT_EQ(__half2uint_rz(__float2half(7.9f)), 7u);
  // Unsigned targets clamp negatives to 0 rather than wrapping.
  EXPECT_EQ(__half2uint_rz(__float2half(-3.0f)), 0u);
  EXPECT_EQ(__half2uint_rz(fromBits(0x7c00)), 0xffffffffu);
  EXPECT_EQ(__half2short_rz(__float2half(-7.9f)), -7);
  EXPECT_EQ(__half2short_rz(fromBits(0x7c00)), 32767);
  EXPECT_EQ(__half2short_rz(fromBits(0x7e00)), 0);
  // The largest finite half fits a ushort, so on the positive side it takes infinity to reach the
  // 65535 limit.
  EXPECT_EQ(__half2ushort_rz(__float2half(65504.0f)), 65504);
  EXPECT_EQ(__half2ushort_rz(fromBits(0x7c00)), 65535);
}

}  // namespace
