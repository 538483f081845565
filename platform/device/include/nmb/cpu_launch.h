// Kernel launches for the CPU backend.
//
//   NMB_LAUNCH(kernel, grid, block, sharedBytes, stream)(args...)
//
// behaves as the launch `kernel<<<grid, block, sharedBytes, stream>>>(args...)`:
// the arguments are converted to the kernel's parameter types at the call (so
// NULL or 0 passes for a pointer), parameters left out take the kernel's
// default arguments, and one copy of the arguments is kept for the whole
// launch. The engine calls the kernel once per thread, by name, so each
// thread gets its own copy of the parameters, as on the GPU.
#pragma once

#include "nmb/cpu_defs.h"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace nmb::detail {

struct LaunchConfig {
  dim3 grid;
  dim3 block;
  size_t sharedBytes;
  cudaStream_t stream;
  const void* kernel;  // identifies the kernel for its attributes
  const char* kernelName;    // for launch failures
  const char* staticShared;  // the launching module's static shared section
  const char* staticSharedEnd;
  size_t argBytes;  // size of the launch's argument pack (the ctx of launchKernel)
};

// Runs `body(ctx)` once per thread of every block of the launch, in the order
// of `config.stream`. `dispose(ctx)` is called when the launch is done (or
// refused). Returns the launch error, which is also the last error.
NMB_API cudaError_t launchKernel(const LaunchConfig& config, void (*body)(void* ctx), void* ctx,
                                 void (*dispose)(void* ctx));

// One call operator of a launcher, taking the first parameters Q... of the
// kernel by their own types (a real conversion at the call site).
template <class L, class... Q>
struct LaunchCall {
  void operator()(Q... q) const {
    static_cast<const L*>(this)->issue(std::tuple<std::decay_t<Q>...>(std::move(q)...));
  }
};

template <class L, class Params, class Seq>
struct PrefixCall;
template <class L, class... P, size_t... I>
struct PrefixCall<L, std::tuple<P...>, std::index_sequence<I...>> {
  using type = LaunchCall<L, std::tuple_element_t<I, std::tuple<P...>>...>;
};

// Call operators for every prefix of the parameter list: the parameters left
// out are filled in by the kernel's default arguments (or fail to compile
// where it has none, as a launch with too few arguments does).
template <class L, class Params, class Counts>
struct PrefixCalls;
template <class L, class... P, size_t... K>
struct PrefixCalls<L, std::tuple<P...>, std::index_sequence<K...>>
    : PrefixCall<L, std::tuple<P...>, std::make_index_sequence<K>>::type... {
  using PrefixCall<L, std::tuple<P...>, std::make_index_sequence<K>>::type::operator()...;
};

template <class Call, class... P>
class Launcher
    : public PrefixCalls<Launcher<Call, P...>, std::tuple<P...>, std::make_index_sequence<sizeof...(P) + 1>> {
 public:
  Launcher(void (*k)(P...), const char* name, Call call, dim3 grid, dim3 block, size_t sharedBytes,
           cudaStream_t stream)
      : call_(call),
        config_{grid, block, sharedBytes, stream, reinterpret_cast<const void*>(k), name, __start_nmb_shared,
                __stop_nmb_shared, 0} {}

  template <class... A>
  void issue(std::tuple<A...>&& args) const {
    auto* pack = new Pack<A...>{call_, std::move(args)};
    LaunchConfig config = config_;
    config.argBytes = sizeof(Pack<A...>);
    launchKernel(config, &Pack<A...>::run, pack, &Pack<A...>::dispose);
  }

 private:
  template <class... A>
  struct Pack {
    Call call;
    std::tuple<A...> args;
    static void run(void* ctx) {
      const auto* pack = static_cast<const Pack*>(ctx);
      std::apply(pack->call, pack->args);
    }
    static void dispose(void* ctx) { delete static_cast<Pack*>(ctx); }
  };

  Call call_;
  LaunchConfig config_;
};

template <class Call, class... P>
inline Launcher<Call, P...> makeLauncher(void (*k)(P...), const char* name, Call call, dim3 grid, dim3 block,
                                         size_t sharedBytes, cudaStream_t stream) {
  return Launcher<Call, P...>(k, name, call, grid, block, sharedBytes, stream);
}

}  // namespace nmb::detail

// Kernel attributes the layer keeps: cudaFuncAttributeMaxDynamicSharedMemorySize
// (the opt-in above 48 KiB of dynamic shared memory).
extern "C" NMB_API cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}

// What the layer knows of a kernel: the device's thread limit (launch bounds
// are not recorded), the launching module's static shared memory (an upper
// bound: every kernel of the module together), the dynamic shared memory
// limit (raised by cudaFuncSetAttribute) and the architecture it was built
// for; no registers, local or constant memory.
extern "C" NMB_API cudaError_t nmbFuncGetAttributes(cudaFuncAttributes* attr, const void* func,
                                                   size_t staticSharedBytes);
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  return nmbFuncGetAttributes(attr, func, size_t(__stop_nmb_shared - __start_nmb_shared));
}
template <class T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}

// The kernel is called by name (not through a pointer) so that its default
// arguments apply; a kernel given as a pointer variable is called through it.
#define NMB_LAUNCH(kernel, grid, block, sharedBytes, stream)                                         \
  ::nmb::detail::makeLauncher(                                                                       \
      (kernel), #kernel, [=](const auto&... nmbLaunchArgs) { (kernel)(nmbLaunchArgs...); }, dim3(grid),     \
      dim3(block),                                                                                   \
      (sharedBytes), (stream))
