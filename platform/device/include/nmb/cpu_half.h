// __half and __half2 for the CPU backend.
//
// Stands in for the toolkit's cuda_fp16.h when .cu files are built as C++:
// the same 16-bit IEEE half types, raw-bit records, conversions and the few
// arithmetic and comparison intrinsics our kernels use. Conversions round to
// nearest even and handle denormals, infinities and NaN exactly as the GPU
// does. With F16C (x86, -mf16c) a conversion is one instruction; without it a
// bit-exact software path is compiled in. The software path is always
// available as nmb::half_bits::* so that tests can compare the two.
#pragma once

#include "nmb/cpu_defs.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace nmb::half_bits {

inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// float -> half bits, round to nearest even. A NaN keeps its sign and the top
// ten payload bits and becomes quiet, as the hardware conversion does.
inline uint16_t fromFloatSoft(float f) {
  const uint32_t u = floatBits(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7fffffffu;
  if (a >= 0x7f800000u) {  // inf or NaN
    if (a == 0x7f800000u) return sign | 0x7c00u;
    return static_cast<uint16_t>(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
  }
  if (a >= 0x47800000u) return sign | 0x7c00u;  // >= 65536: beyond any rounding
  if (a >= 0x38800000u) {                       // normal half range (>= 2^-14)
    uint32_t r = (a - 0x38000000u) >> 13;       // rebias exponent 127 -> 15
    const uint32_t rem = a & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // carry may reach inf
    return static_cast<uint16_t>(sign | r);
  }
  // Denormal half (or zero): value = m * 2^-24.
  const uint32_t e = a >> 23;
  if (e < 102) return sign;  // below 2^-25: rounds to zero
  const uint32_t m = (a & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126 - e;  // 14 .. 24
  uint32_t r = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1);
  if (rem > halfway || (rem == halfway && (r & 1u))) ++r;  // may become the smallest normal
  return static_cast<uint16_t>(sign | r);
}

// half bits -> float (exact). A signalling NaN comes back quiet.
inline float toFloatSoft(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu;
  const uint32_t m = h & 0x3ffu;
  if (e == 0x1f) return bitsFloat(sign | 0x7f800000u | (m << 13) | (m ? 0x400000u : 0u));
  if (e == 0) {
    const float v = static_cast<float>(m) * 5.9604644775390625e-8f;  // m * 2^-24, exact
    return bitsFloat(floatBits(v) | sign);
  }
  return bitsFloat(sign | ((e + 112u) << 23) | (m << 13));
}

inline uint16_t fromFloat(float f) {
#if defined(__F16C__)
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
  return fromFloatSoft(f);
#endif
}

inline float toFloat(uint16_t h) {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  return toFloatSoft(h);
#endif
}

}  // namespace nmb::half_bits

struct __half_raw {
  unsigned short x;
};

struct __half2_raw {
  unsigned short x;
  unsigned short y;
};

struct __half {
  __half() = default;
  constexpr __half(const __half_raw& r) : __x(r.x) {}
  __half(float f) : __x(nmb::half_bits::fromFloat(f)) {}
  __half(double d) : __x(nmb::half_bits::fromFloat(static_cast<float>(d))) {}
  __half(int v) : __x(nmb::half_bits::fromFloat(static_cast<float>(v))) {}
  __half(unsigned int v) : __x(nmb::half_bits::fromFloat(static_cast<float>(v))) {}
  __half(short v) : __x(nmb::half_bits::fromFloat(static_cast<float>(v))) {}
  __half(unsigned short v) : __x(nmb::half_bits::fromFloat(static_cast<float>(v))) {}
  __half(long long v) : __x(nmb::half_bits::fromFloat(static_cast<float>(v))) {}
  __half(unsigned long long v) : __x(nmb::half_bits::fromFloat(static_cast<float>(v))) {}

  __half& operator=(const __half_raw& r) {
    __x = r.x;
    return *this;
  }
  __half& operator=(float f) {
    __x = nmb::half_bits::fromFloat(f);
    return *this;
  }
  __half& operator=(double d) {
    __x = nmb::half_bits::fromFloat(static_cast<float>(d));
    return *this;
  }

  operator float() const { return nmb::half_bits::toFloat(__x); }
  constexpr operator __half_raw() const { return __half_raw{__x}; }

  unsigned short __x;
};

struct __half2 {
  __half2() = default;
  constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
  constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
  __half2& operator=(const __half2_raw& r) {
    x = __half_raw{r.x};
    y = __half_raw{r.y};
    return *this;
  }
  constexpr operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }

  __half x;
  __half y;
};

static_assert(sizeof(__half) == 2 && alignof(__half) == 2);
static_assert(sizeof(__half2) == 4);

// Conversions --------------------------------------------------------------

inline __half __float2half(float f) { return __half_raw{nmb::half_bits::fromFloat(f)}; }
inline __half __float2half_rn(float f) { return __half_raw{nmb::half_bits::fromFloat(f)}; }
inline float __half2float(__half h) { return nmb::half_bits::toFloat(h.__x); }
inline __half2 __float2half2_rn(float f) {
  const __half h = __float2half_rn(f);
  return __half2(h, h);
}
inline __half2 __floats2half2_rn(float lo, float hi) {
  return __half2(__float2half_rn(lo), __float2half_rn(hi));
}
inline float2 __half22float2(__half2 h) {
  return make_float2(__half2float(h.x), __half2float(h.y));
}
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline float __low2float(__half2 h) { return __half2float(h.x); }
inline float __high2float(__half2 h) { return __half2float(h.y); }
inline __half2 __halves2half2(__half lo, __half hi) { return __half2(lo, hi); }
inline __half2 __half2half2(__half h) { return __half2(h, h); }

inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __short_as_half(short s) { return __half_raw{static_cast<unsigned short>(s)}; }

// Integers up to 2^24 are exact in float, and anything larger overflows half
// anyway, so going through float rounds once.
inline __half __int2half_rn(int v) { return __float2half_rn(static_cast<float>(v)); }
inline __half __ushort2half_rn(unsigned short v) { return __float2half_rn(static_cast<float>(v)); }

inline int __half2int_rz(__half h) {
  const float f = __half2float(h);
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT_MAX;
  if (f <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(f);
}
inline int __half2int_rn(__half h) {
  const float f = __half2float(h);
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT_MAX;
  if (f <= -2147483648.0f) return INT_MIN;
  // Round half to even without relying on the FPU rounding mode.
  const float t = static_cast<float>(static_cast<int>(f));  // toward zero; |f| <= 65504
  const float d = f - t;
  int r = static_cast<int>(t);
  if (d > 0.5f || (d == 0.5f && (r & 1))) ++r;
  else if (d < -0.5f || (d == -0.5f && (r & 1))) --r;
  return r;
}

// Arithmetic ---------------------------------------------------------------
// The float result of +, - or * on two halves rounded to half equals the
// correctly rounded half result: float carries more than 2 x 11 + 2 bits.

inline __half __hadd(__half a, __half b) { return __float2half_rn(__half2float(a) + __half2float(b)); }
inline __half __hsub(__half a, __half b) { return __float2half_rn(__half2float(a) - __half2float(b)); }
inline __half __hmul(__half a, __half b) { return __float2half_rn(__half2float(a) * __half2float(b)); }

inline bool __hisnan(__half h) { return (h.__x & 0x7fffu) > 0x7c00u; }

// max/min: a NaN operand yields the other one, two NaNs the canonical NaN,
// and +0 counts as larger than -0.
inline __half __hmax(__half a, __half b) {
  const bool na = __hisnan(a), nb = __hisnan(b);
  if (na && nb) return __half_raw{0x7fffu};
  if (na) return b;
  if (nb) return a;
  const float fa = __half2float(a), fb = __half2float(b);
  if (fa == fb) return (a.__x & 0x8000u) ? b : a;
  return fa > fb ? a : b;
}
inline __half __hmin(__half a, __half b) {
  const bool na = __hisnan(a), nb = __hisnan(b);
  if (na && nb) return __half_raw{0x7fffu};
  if (na) return b;
  if (nb) return a;
  const float fa = __half2float(a), fb = __half2float(b);
  if (fa == fb) return (a.__x & 0x8000u) ? a : b;
  return fa < fb ? a : b;
}

// Ordered comparisons: false when either operand is NaN.
inline bool __heq(__half a, __half b) { return __half2float(a) == __half2float(b); }
inline bool __hlt(__half a, __half b) { return __half2float(a) < __half2float(b); }
inline bool __hgt(__half a, __half b) { return __half2float(a) > __half2float(b); }

// More arithmetic --------------------------------------------------------
// Division in float then rounded to half is also correctly rounded (float
// has 24 >= 2 x 11 + 2 bits). A fused multiply-add is not: a*b + c is worked
// out exactly, rounded to odd at float precision, then rounded to half once.

namespace nmb::half_bits {
// Round-to-odd of the exact sum hi + lo (lo the exact error of hi) at double
// precision, then at float precision: the result rounds to half correctly.
inline float roundToOddFloat(double hi, double lo) {
  if (lo != 0.0) {
    // Truncate toward zero, then mark the value inexact in the last bit.
    if ((lo < 0.0) == (hi > 0.0)) hi = std::nextafter(hi, 0.0);
    uint64_t u;
    std::memcpy(&u, &hi, 8);
    u |= 1u;
    std::memcpy(&hi, &u, 8);
  }
  float f = static_cast<float>(hi);
  if (static_cast<double>(f) != hi) {
    if (std::fabs(static_cast<double>(f)) > std::fabs(hi)) f = std::nextafter(f, 0.0f);
    uint32_t u = floatBits(f);
    u |= 1u;
    f = bitsFloat(u);
  }
  return f;
}

inline uint16_t fmaBits(uint16_t a, uint16_t b, uint16_t c) {
  const double p = static_cast<double>(toFloat(a)) * toFloat(b);  // exact: 22 bits
  const double q = toFloat(c);
  const double s = p + q;
  if (!std::isfinite(p) || !std::isfinite(q) || !std::isfinite(s)) return fromFloat(static_cast<float>(s));
  // Two-sum: s + e == p + q exactly.
  const double bb = s - p;
  const double e = (p - (s - bb)) + (q - bb);
  return fromFloat(roundToOddFloat(s, e));
}
}  // namespace nmb::half_bits

inline __half __hdiv(__half a, __half b) { return __float2half_rn(__half2float(a) / __half2float(b)); }
inline __half __hfma(__half a, __half b, __half c) { return __half_raw{nmb::half_bits::fmaBits(a.__x, b.__x, c.__x)}; }
inline __half __hneg(__half a) { return __half_raw{static_cast<unsigned short>(a.__x ^ 0x8000u)}; }
inline __half __habs(__half a) { return __half_raw{static_cast<unsigned short>(a.__x & 0x7fffu)}; }
inline bool __hisinf(__half h) { return (h.__x & 0x7fffu) == 0x7c00u; }
inline bool __hne(__half a, __half b) { return !__hisnan(a) && !__hisnan(b) && __half2float(a) != __half2float(b); }
inline bool __hle(__half a, __half b) { return __half2float(a) <= __half2float(b); }
inline bool __hge(__half a, __half b) { return __half2float(a) >= __half2float(b); }
// Unordered forms: true when either operand is NaN.
inline bool __hequ(__half a, __half b) { return __hisnan(a) || __hisnan(b) || __heq(a, b); }
inline bool __hneu(__half a, __half b) { return !__heq(a, b); }
inline bool __hltu(__half a, __half b) { return __hisnan(a) || __hisnan(b) || __hlt(a, b); }
inline bool __hgtu(__half a, __half b) { return __hisnan(a) || __hisnan(b) || __hgt(a, b); }
inline bool __hleu(__half a, __half b) { return __hisnan(a) || __hisnan(b) || __hle(a, b); }
inline bool __hgeu(__half a, __half b) { return __hisnan(a) || __hisnan(b) || __hge(a, b); }

inline __half __uint2half_rn(unsigned int v) { return __float2half_rn(static_cast<float>(v)); }
inline __half __short2half_rn(short v) { return __float2half_rn(static_cast<float>(v)); }
inline __half __double2half(double d) {
  // Through float with round-to-odd, so the one rounding to half is exact.
  return __half_raw{nmb::half_bits::fromFloat(nmb::half_bits::roundToOddFloat(d, 0.0))};
}
inline unsigned int __half2uint_rz(__half h) {
  const float f = __half2float(h);
  if (!(f > 0.0f)) return 0u;  // negative and NaN
  return f >= 4294967296.0f ? 0xffffffffu : static_cast<unsigned int>(f);
}
inline short __half2short_rz(__half h) {
  const float f = __half2float(h);
  if (f != f) return 0;
  if (f >= 32767.0f) return SHRT_MAX;
  if (f <= -32768.0f) return SHRT_MIN;
  return static_cast<short>(f);
}
inline unsigned short __half2ushort_rz(__half h) {
  const float f = __half2float(h);
  if (!(f > 0.0f)) return 0;
  return f >= 65535.0f ? USHRT_MAX : static_cast<unsigned short>(f);
}

// Operators on __half, as the toolkit defines them (!= is unordered).
inline __half operator+(const __half& a, const __half& b) { return __hadd(a, b); }
inline __half operator-(const __half& a, const __half& b) { return __hsub(a, b); }
inline __half operator*(const __half& a, const __half& b) { return __hmul(a, b); }
inline __half operator/(const __half& a, const __half& b) { return __hdiv(a, b); }
inline __half& operator+=(__half& a, const __half& b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, const __half& b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, const __half& b) { return a = __hmul(a, b); }
inline __half& operator/=(__half& a, const __half& b) { return a = __hdiv(a, b); }
inline __half operator+(const __half& a) { return a; }
inline __half operator-(const __half& a) { return __hneg(a); }
inline bool operator==(const __half& a, const __half& b) { return __heq(a, b); }
inline bool operator!=(const __half& a, const __half& b) { return __hneu(a, b); }
inline bool operator<(const __half& a, const __half& b) { return __hlt(a, b); }
inline bool operator>(const __half& a, const __half& b) { return __hgt(a, b); }
inline bool operator<=(const __half& a, const __half& b) { return __hle(a, b); }
inline bool operator>=(const __half& a, const __half& b) { return __hge(a, b); }

// __half2: each lane on its own ------------------------------------------

namespace nmb::half_bits {
template <class F>
inline __half2 lanes(__half2 a, __half2 b, F f) { return __half2(f(a.x, b.x), f(a.y, b.y)); }
// Comparisons of pairs give 1.0 or 0.0 per lane.
inline __half truth(bool v) { return __half_raw{static_cast<unsigned short>(v ? 0x3c00u : 0u)}; }
}  // namespace nmb::half_bits

inline __half2 __hadd2(__half2 a, __half2 b) { return nmb::half_bits::lanes(a, b, __hadd); }
inline __half2 __hsub2(__half2 a, __half2 b) { return nmb::half_bits::lanes(a, b, __hsub); }
inline __half2 __hmul2(__half2 a, __half2 b) { return nmb::half_bits::lanes(a, b, __hmul); }
inline __half2 __h2div(__half2 a, __half2 b) { return nmb::half_bits::lanes(a, b, __hdiv); }
inline __half2 __hmax2(__half2 a, __half2 b) { return nmb::half_bits::lanes(a, b, __hmax); }
inline __half2 __hmin2(__half2 a, __half2 b) { return nmb::half_bits::lanes(a, b, __hmin); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) { return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)); }
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
inline __half2 __hisnan2(__half2 a) {
  return __half2(nmb::half_bits::truth(__hisnan(a.x)), nmb::half_bits::truth(__hisnan(a.y)));
}
#define NMB_HALF2_COMPARE(pairName, bothName, op)                                               \
  inline __half2 pairName(__half2 a, __half2 b) {                                                \
    return __half2(nmb::half_bits::truth(op(a.x, b.x)), nmb::half_bits::truth(op(a.y, b.y)));  \
  }                                                                                              \
  inline bool bothName(__half2 a, __half2 b) { return op(a.x, b.x) && op(a.y, b.y); }
NMB_HALF2_COMPARE(__heq2, __hbeq2, __heq)
NMB_HALF2_COMPARE(__hne2, __hbne2, __hne)
NMB_HALF2_COMPARE(__hlt2, __hblt2, __hlt)
NMB_HALF2_COMPARE(__hgt2, __hbgt2, __hgt)
NMB_HALF2_COMPARE(__hle2, __hble2, __hle)
NMB_HALF2_COMPARE(__hge2, __hbge2, __hge)
NMB_HALF2_COMPARE(__hneu2, __hbneu2, __hneu)
#undef NMB_HALF2_COMPARE

inline __half2 __float22half2_rn(float2 f) { return __floats2half2_rn(f.x, f.y); }
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __low2half2(__half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(__half2 a) { return __half2(a.y, a.y); }
inline __half2 __lowhigh2highlow(__half2 a) { return __half2(a.y, a.x); }

inline __half2 operator+(const __half2& a, const __half2& b) { return __hadd2(a, b); }
inline __half2 operator-(const __half2& a, const __half2& b) { return __hsub2(a, b); }
inline __half2 operator*(const __half2& a, const __half2& b) { return __hmul2(a, b); }
inline __half2 operator/(const __half2& a, const __half2& b) { return __h2div(a, b); }
inline __half2& operator+=(__half2& a, const __half2& b) { return a = __hadd2(a, b); }
inline __half2& operator-=(__half2& a, const __half2& b) { return a = __hsub2(a, b); }
inline __half2& operator*=(__half2& a, const __half2& b) { return a = __hmul2(a, b); }
inline __half2& operator/=(__half2& a, const __half2& b) { return a = __h2div(a, b); }
inline __half2 operator+(const __half2& a) { return a; }
inline __half2 operator-(const __half2& a) { return __hneg2(a); }
inline bool operator==(const __half2& a, const __half2& b) { return __hbeq2(a, b); }
inline bool operator!=(const __half2& a, const __half2& b) { return __hbneu2(a, b); }
inline bool operator<(const __half2& a, const __half2& b) { return __hblt2(a, b); }
inline bool operator>(const __half2& a, const __half2& b) { return __hbgt2(a, b); }
inline bool operator<=(const __half2& a, const __half2& b) { return __hble2(a, b); }
inline bool operator>=(const __half2& a, const __half2& b) { return __hbge2(a, b); }

// The toolkit's short names; CUDA_NO_HALF leaves them out, as it does in the
// toolkit (Imath declares its own global `half`).
#if !defined(CUDA_NO_HALF)
typedef __half half;
typedef __half2 half2;
#endif
