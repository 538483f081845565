// Qualifiers and toolkit types for the CPU device layer.
#pragma once

#if defined(__CUDACC__)
#error "cpu_defs.h is for the CPU backend only"
#endif

#include <cstddef>
#include <cstdint>

// The qualifiers come before the toolkit headers, which keep a definition
// they find.

#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __constant__
#define __constant__
#endif
#ifndef __managed__
#define __managed__
#endif
#define __launch_bounds__(...)

// Shared memory is per block. A block runs entirely on one worker thread and
// blocks on one worker never interleave, so thread-local storage is block
// storage. Every static __shared__ variable of a module lies in its
// thread-local section "nmb_shared", which the launch engine poisons at every
// block start, as it does dynamic shared memory: a block never sees what an
// earlier block on the same worker left there.
//
// g++ leaves a static local of a template (or of an inline function) out of a
// named section, silently: a __shared__ variable there fails to compile (a
// static assertion in a template, "section type conflict" in an inline
// function). Declare it in a plain __device__ function that returns its
// address instead. Static __shared__ variables at namespace scope are not
// supported.
namespace nmb::detail {
constexpr bool declaredInTemplate(const char* prettyFunction) {
  for (const char* c = prettyFunction; *c; ++c)
    if (c[0] == '[' && c[1] == 'w' && c[2] == 'i' && c[3] == 't' && c[4] == 'h' && c[5] == ' ') return true;
  return false;
}
}  // namespace nmb::detail
#define __shared__                                                                                   \
  static_assert(!::nmb::detail::declaredInTemplate(__PRETTY_FUNCTION__),                            \
                "static __shared__ memory in a template: declare it in a plain __device__ function " \
                "that returns its address");                                                         \
  static thread_local __attribute__((section("nmb_shared")))

// The module's static shared section (hidden: each module sees its own).
extern "C" char __start_nmb_shared[] __attribute__((weak, visibility("hidden")));
extern "C" char __stop_nmb_shared[] __attribute__((weak, visibility("hidden")));

#define NMB_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::nmb::detail::dynamicShared())

// Types only: the toolkit's plain C type headers (error codes, properties,
// vector types, texture and resource descriptors, driver API records).
#include <cuda.h>
#include <driver_types.h>
#include <surface_types.h>
#include <texture_types.h>
#include <vector_functions.h>
#include <vector_types.h>

// Export marker of the device layer's shared library.
#if defined(NMB_CUDA_BUILDING)
#define NMB_API __attribute__((visibility("default")))
#else
#define NMB_API
#endif

// Fast thread-local storage for the per-thread kernel context: initial-exec
// keeps reads to one segment-relative load even in a dlopen'ed plug-in.
#define NMB_TLS_IE __attribute__((tls_model("initial-exec")))

namespace nmb::detail {
// Per-OS-thread launch state. threadIdx is switched with the running fiber.
struct KernelTls {
  uint3 tid;   // threadIdx
  uint3 bid;   // blockIdx
  dim3 bdim;   // blockDim
  dim3 gdim;   // gridDim
  void* block;         // BlockRun* of the running block, null outside kernels
  void* dynShared;     // dynamic shared memory of the running block
  bool* atomicSeen;    // set by every atomic while the block is race-checked (else null)
};
NMB_API extern thread_local KernelTls tls NMB_TLS_IE;
NMB_API void* dynamicShared();
}  // namespace nmb::detail

#define threadIdx (::nmb::detail::tls.tid)
#define blockIdx (::nmb::detail::tls.bid)
#define blockDim (::nmb::detail::tls.bdim)
#define gridDim (::nmb::detail::tls.gdim)
inline constexpr int warpSize = 32;
