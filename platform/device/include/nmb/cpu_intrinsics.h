// Device intrinsics for the CPU backend: barriers, warp-level primitives,
// atomics and the math and bit helpers kernels use.
//
// Barriers and warp primitives are implemented by the launch engine
// (src/launch.cpp): the threads of a block run on fibers of one worker thread
// and really wait for each other. A kernel that never calls one runs its
// threads as plain calls and pays nothing for them.
#pragma once

#include "nmb/cpu_defs.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <math.h>
#include <type_traits>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace nmb::detail {
// Block barrier; `op` 0 plain, 1 count, 2 and, 3 or. Returns the reduction.
NMB_API int blockBarrier(int op, int predicate);
// Warp primitives. The lanes of `mask` that are still running meet at one
// call site (`site`) and take part; __activemask (kActive) takes the lanes
// that reach its call site together.
enum WarpOp : int { kShflIdx = 0, kShflUp = 1, kShflDown = 2, kShflXor = 3, kBallot = 4, kAny = 5, kAll = 6,
                    kSync = 7, kActive = 8 };
NMB_API uint64_t warpOp(WarpOp op, unsigned mask, uint64_t bits, int arg, int width, uintptr_t site);
NMB_API int laneId();
// Fails the running kernel's launch (cudaErrorLaunchFailure).
[[noreturn]] NMB_API void trapKernel();

// Identifies the call site of a warp primitive in the kernel's source. Taken
// as a defaulted argument, so it names the kernel's line, not this header's.
// A library without std::source_location (clang 14 on libstdc++ 12, used for
// the fuzz build) gets the compiler's file and line builtins instead.
#if defined(__cpp_lib_source_location)
using CallSiteLoc = std::source_location;
#define NMB_CALL_SITE std::source_location::current()
inline uintptr_t callSite(const std::source_location& loc) {
  return reinterpret_cast<uintptr_t>(loc.file_name()) ^ (uintptr_t(loc.line()) << 12) ^ uintptr_t(loc.column());
}
#else
struct CallSiteLoc {
  const char* file;
  unsigned line;
  unsigned column;
};
#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
#define NMB_CALL_SITE ::nmb::detail::CallSiteLoc{__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()}
#else
#define NMB_CALL_SITE ::nmb::detail::CallSiteLoc{__builtin_FILE(), __builtin_LINE(), 0u}
#endif
inline uintptr_t callSite(const CallSiteLoc& loc) {
  return reinterpret_cast<uintptr_t>(loc.file) ^ (uintptr_t(loc.line) << 12) ^ uintptr_t(loc.column);
}
#endif

template <class T>
inline T shuffle(WarpOp op, unsigned mask, T var, int arg, int width, uintptr_t site) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "shuffle of a value wider than 8 bytes");
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = warpOp(op, mask, bits, arg, width, site);
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}
}  // namespace nmb::detail

// ---- barriers -------------------------------------------------------------
inline void __syncthreads() { ::nmb::detail::blockBarrier(0, 0); }
inline int __syncthreads_count(int p) { return ::nmb::detail::blockBarrier(1, p != 0); }
inline int __syncthreads_and(int p) { return ::nmb::detail::blockBarrier(2, p != 0); }
inline int __syncthreads_or(int p) { return ::nmb::detail::blockBarrier(3, p != 0); }
inline void __syncwarp(unsigned mask = 0xffffffffu,
                       ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  ::nmb::detail::warpOp(::nmb::detail::kSync, mask, 0, 0, 32, ::nmb::detail::callSite(loc));
}
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// ---- warp primitives --------------------------------------------------------
// The trailing source location is filled in by the compiler: lanes meet only
// at the same call site, as they do at one instruction on the GPU.
template <class T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = 32,
                     ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return ::nmb::detail::shuffle(::nmb::detail::kShflIdx, mask, var, srcLane, width, ::nmb::detail::callSite(loc));
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32,
                        ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return ::nmb::detail::shuffle(::nmb::detail::kShflUp, mask, var, static_cast<int>(delta), width,
                                ::nmb::detail::callSite(loc));
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32,
                          ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return ::nmb::detail::shuffle(::nmb::detail::kShflDown, mask, var, static_cast<int>(delta), width,
                                ::nmb::detail::callSite(loc));
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = 32,
                         ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return ::nmb::detail::shuffle(::nmb::detail::kShflXor, mask, var, laneMask, width, ::nmb::detail::callSite(loc));
}
inline unsigned __ballot_sync(unsigned mask, int predicate,
                              ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return static_cast<unsigned>(
      ::nmb::detail::warpOp(::nmb::detail::kBallot, mask, predicate != 0, 0, 32, ::nmb::detail::callSite(loc)));
}
// Lanes of the mask that have returned do not vote.
inline int __any_sync(unsigned mask, int predicate, ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return static_cast<int>(
      ::nmb::detail::warpOp(::nmb::detail::kAny, mask, predicate != 0, 0, 32, ::nmb::detail::callSite(loc)));
}
inline int __all_sync(unsigned mask, int predicate, ::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return static_cast<int>(
      ::nmb::detail::warpOp(::nmb::detail::kAll, mask, predicate != 0, 0, 32, ::nmb::detail::callSite(loc)));
}
inline unsigned __activemask(::nmb::detail::CallSiteLoc loc = NMB_CALL_SITE) {
  return static_cast<unsigned>(::nmb::detail::warpOp(::nmb::detail::kActive, 0, 0, 0, 32, ::nmb::detail::callSite(loc)));
}

// ---- atomics ----------------------------------------------------------------
namespace nmb::detail {
// Every atomic goes through aref or casLoop: a race-checked block notes that
// its results may depend on the order of its threads.
inline void noteAtomic() {
  if (bool* seen = tls.atomicSeen) *seen = true;
}
template <class T>
inline std::atomic_ref<T> aref(T* p) {
  noteAtomic();
  return std::atomic_ref<T>(*p);
}
template <class T, class F>
inline T casLoop(T* address, F f) {
  noteAtomic();
  std::atomic_ref<T> a(*address);
  T old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, f(old), std::memory_order_relaxed)) {
  }
  return old;
}
}  // namespace nmb::detail

// Each integer type gets only the operations a GPU has for it, so a kernel
// that would not build with nvcc does not build here either: subtraction on
// 32-bit cells only; add, exchange and compare-and-swap not on signed 64-bit.
#define NMB_ATOMIC_SUB_OP(T) \
  inline T atomicSub(T* a, T v) { return ::nmb::detail::aref(a).fetch_sub(v, std::memory_order_relaxed); }
#define NMB_ATOMIC_ADD_EXCH_CAS_OPS(T)                                                     \
  inline T atomicAdd(T* a, T v) { return ::nmb::detail::aref(a).fetch_add(v, std::memory_order_relaxed); } \
  inline T atomicExch(T* a, T v) { return ::nmb::detail::aref(a).exchange(v, std::memory_order_relaxed); } \
  inline T atomicCAS(T* a, T compare, T v) {                                               \
    ::nmb::detail::aref(a).compare_exchange_strong(compare, v, std::memory_order_relaxed); \
    return compare;                                                                        \
  }
#define NMB_ATOMIC_BIT_MIN_MAX_OPS(T)                                                      \
  inline T atomicAnd(T* a, T v) { return ::nmb::detail::aref(a).fetch_and(v, std::memory_order_relaxed); } \
  inline T atomicOr(T* a, T v) { return ::nmb::detail::aref(a).fetch_or(v, std::memory_order_relaxed); }   \
  inline T atomicXor(T* a, T v) { return ::nmb::detail::aref(a).fetch_xor(v, std::memory_order_relaxed); } \
  inline T atomicMin(T* a, T v) {                                                          \
    return ::nmb::detail::casLoop(a, [v](T o) { return v < o ? v : o; });                  \
  }                                                                                        \
  inline T atomicMax(T* a, T v) {                                                          \
    return ::nmb::detail::casLoop(a, [v](T o) { return v > o ? v : o; });                  \
  }

NMB_ATOMIC_SUB_OP(int)
NMB_ATOMIC_SUB_OP(unsigned int)
NMB_ATOMIC_ADD_EXCH_CAS_OPS(int)
NMB_ATOMIC_ADD_EXCH_CAS_OPS(unsigned int)
NMB_ATOMIC_ADD_EXCH_CAS_OPS(unsigned long long int)
NMB_ATOMIC_BIT_MIN_MAX_OPS(int)
NMB_ATOMIC_BIT_MIN_MAX_OPS(unsigned int)
NMB_ATOMIC_BIT_MIN_MAX_OPS(unsigned long long int)
NMB_ATOMIC_BIT_MIN_MAX_OPS(long long int)
#undef NMB_ATOMIC_SUB_OP
#undef NMB_ATOMIC_ADD_EXCH_CAS_OPS
#undef NMB_ATOMIC_BIT_MIN_MAX_OPS

// System-scope atomics are the same operations here: host and device share memory.
inline unsigned long long int atomicCAS_system(unsigned long long int* a, unsigned long long int c,
                                               unsigned long long int v) {
  return atomicCAS(a, c, v);
}
inline int atomicCAS_system(int* a, int c, int v) { return atomicCAS(a, c, v); }
inline unsigned int atomicCAS_system(unsigned int* a, unsigned int c, unsigned int v) { return atomicCAS(a, c, v); }
inline int atomicAdd_system(int* a, int v) { return atomicAdd(a, v); }

inline unsigned short int atomicCAS(unsigned short int* a, unsigned short int compare, unsigned short int v) {
  ::nmb::detail::aref(a).compare_exchange_strong(compare, v, std::memory_order_relaxed);
  return compare;
}
inline float atomicAdd(float* a, float v) { return ::nmb::detail::aref(a).fetch_add(v, std::memory_order_relaxed); }
inline double atomicAdd(double* a, double v) { return ::nmb::detail::aref(a).fetch_add(v, std::memory_order_relaxed); }
inline float atomicExch(float* a, float v) { return ::nmb::detail::aref(a).exchange(v, std::memory_order_relaxed); }
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
  return ::nmb::detail::casLoop(a, [limit](unsigned int o) { return o >= limit ? 0u : o + 1u; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
  return ::nmb::detail::casLoop(a, [limit](unsigned int o) { return (o == 0u || o > limit) ? limit : o - 1u; });
}

// ---- bit casts and conversions ----------------------------------------------
namespace nmb::detail {
template <class To, class From>
inline To bitcast(From f) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  std::memcpy(&t, &f, sizeof(To));
  return t;
}
}  // namespace nmb::detail
inline unsigned int __float_as_uint(float x) { return ::nmb::detail::bitcast<unsigned int>(x); }
inline int __float_as_int(float x) { return ::nmb::detail::bitcast<int>(x); }
inline float __uint_as_float(unsigned int x) { return ::nmb::detail::bitcast<float>(x); }
inline float __int_as_float(int x) { return ::nmb::detail::bitcast<float>(x); }
inline long long int __double_as_longlong(double x) { return ::nmb::detail::bitcast<long long int>(x); }
inline double __longlong_as_double(long long int x) { return ::nmb::detail::bitcast<double>(x); }

// Float to integer with the GPU's saturating conversion (NaN -> 0).
namespace nmb::detail {
template <class I, class F>
inline I saturateToInt(F r) {
  if (std::isnan(r)) return 0;
  if (r <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (r >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}
}  // namespace nmb::detail
inline int __float2int_rn(float x) { return ::nmb::detail::saturateToInt<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return ::nmb::detail::saturateToInt<int>(std::trunc(x)); }
inline int __float2int_rd(float x) { return ::nmb::detail::saturateToInt<int>(std::floor(x)); }
inline int __float2int_ru(float x) { return ::nmb::detail::saturateToInt<int>(std::ceil(x)); }
inline unsigned int __float2uint_rn(float x) { return ::nmb::detail::saturateToInt<unsigned int>(std::nearbyint(x)); }
inline unsigned int __float2uint_rz(float x) { return ::nmb::detail::saturateToInt<unsigned int>(std::trunc(x)); }
inline long long int __float2ll_rn(float x) { return ::nmb::detail::saturateToInt<long long int>(std::nearbyint(x)); }
inline long long int __float2ll_rz(float x) { return ::nmb::detail::saturateToInt<long long int>(std::trunc(x)); }
inline long long int __float2ll_rd(float x) { return ::nmb::detail::saturateToInt<long long int>(std::floor(x)); }
inline unsigned long long int __float2ull_rn(float x) {
  return ::nmb::detail::saturateToInt<unsigned long long int>(std::nearbyint(x));
}
inline int __double2int_rn(double x) { return ::nmb::detail::saturateToInt<int>(std::nearbyint(x)); }
inline long long int __double2ll_rn(double x) { return ::nmb::detail::saturateToInt<long long int>(std::nearbyint(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
inline float __ll2float_rn(long long int x) { return static_cast<float>(x); }

// ---- fast math ----------------------------------------------------------------
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }  // NaN -> 0
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c) { *s = std::sin(x); *c = std::cos(x); }

// min/max overloads of the device library.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long int min(long long int a, long long int b) { return a < b ? a : b; }
inline long long int max(long long int a, long long int b) { return a > b ? a : b; }
inline unsigned long long int min(unsigned long long int a, unsigned long long int b) { return a < b ? a : b; }
inline unsigned long long int max(unsigned long long int a, unsigned long long int b) { return a > b ? a : b; }
// fminf and fmaxf computed inline, as the x86-64 C library computes them: the
// smaller (larger) of two ordered values, the second of two that compare
// equal (so of +0 and -0), the other value when one is NaN. The library's
// out-of-line calls were 5-7 % of a whole-frame simulation on this backend;
// the kernels call them in every clamp.
namespace nmb::detail {
inline float fminInline(float a, float b) { return (a < b || b != b) ? a : b; }
inline float fmaxInline(float a, float b) { return (a > b || b != b) ? a : b; }
}  // namespace nmb::detail
#define fminf(a, b) ::nmb::detail::fminInline(a, b)
#define fmaxf(a, b) ::nmb::detail::fmaxInline(a, b)
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
// Mixed signed/unsigned forms take the unsigned type, as the device library does.
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long int llmin(long long int a, long long int b) { return a < b ? a : b; }
inline long long int llmax(long long int a, long long int b) { return a > b ? a : b; }
inline unsigned long long int ullmin(unsigned long long int a, unsigned long long int b) { return a < b ? a : b; }
inline unsigned long long int ullmax(unsigned long long int a, unsigned long long int b) { return a > b ? a : b; }

// ---- bits and misc ---------------------------------------------------------------
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long int x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long int x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long int x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}
inline unsigned int __umulhi(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
// Halving adds of the device library (integer, not half precision): the sum
// is taken without overflow, then halved rounding down (__hadd) or up (__rhadd).
inline int __hadd(int a, int b) { return static_cast<int>((static_cast<long long>(a) + b) >> 1); }
inline int __rhadd(int a, int b) { return static_cast<int>((static_cast<long long>(a) + b + 1) >> 1); }
inline unsigned int __uhadd(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) + b) >> 1);
}
inline unsigned int __urhadd(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) + b + 1) >> 1);
}
inline int __mul24(int a, int b) { return ((a << 8) >> 8) * ((b << 8) >> 8); }
inline unsigned int __umul24(unsigned int a, unsigned int b) { return (a & 0xffffffu) * (b & 0xffffffu); }
template <class T>
inline T __ldg(const T* p) { return *p; }
inline long long int clock64() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// clock() in device code is the GPU's cycle counter, not the C library's
// process time: here the nanoseconds since the running block started (a
// counter per block that a thread reads to time its own work). Host code
// that includes this header gets the C library's clock().
namespace nmb::detail {
NMB_API long long blockStartNanoseconds();
inline clock_t deviceClock() {
  if (!tls.block) return (clock)();
  return static_cast<clock_t>(clock64() - blockStartNanoseconds());
}
}  // namespace nmb::detail
#define clock() ::nmb::detail::deviceClock()
inline void __trap() { ::nmb::detail::trapKernel(); }
inline void __nanosleep(unsigned int) {}

// ---- device assert ---------------------------------------------------------------
// A failed assert() in a kernel fails the launch with cudaErrorAssert, a
// sticky error, as on the GPU; in host code it ends the process as usual.
// The C library's assert expands to __assert_fail, which is routed here (its
// declarations are made first, with assertions on, so that a later
// <assert.h> never redeclares the name).
extern "C" [[noreturn]] NMB_API void nmbAssertFail(const char* expr, const char* file, unsigned int line,
                                                  const char* function);
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <assert.h>
#pragma pop_macro("NDEBUG")
#include <assert.h>
#if !defined(NMB_CUDA_BUILDING)
#define __assert_fail nmbAssertFail
#endif
