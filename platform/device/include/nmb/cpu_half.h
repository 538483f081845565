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
