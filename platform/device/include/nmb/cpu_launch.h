// Kernel launches for the CPU backend.
//
//   NMB_LAUNCH(kernel, grid, block, sharedBytes, stream)(args...)
//
// converts the arguments to the kernel's parameter types (as a launch does),
// keeps one copy of them for the whole launch, and hands the launch to the
// engine, which runs the blocks in parallel on worker threads. Each thread of
// a block gets its own copy of the parameters, as on the GPU.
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
};

// Runs `body(ctx)` once per thread of every block of the launch, in the order
// of `config.stream`. `dispose(ctx)` is called when the launch is done (or
// refused). Returns the launch error, which is also the last error.
NMB_API cudaError_t launchKernel(const LaunchConfig& config, void (*body)(void* ctx), void* ctx,
                                 void (*dispose)(void* ctx));

template <class... P>
class Launcher {
 public:
  using Kernel = void (*)(P...);
  Launcher(Kernel k, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream)
      : kernel_(k), config_{grid, block, sharedBytes, stream} {}

  template <class... A>
  void operator()(A&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P), "kernel launched with the wrong number of arguments");
    auto* pack = new Pack{kernel_, Args(static_cast<std::decay_t<P>>(std::forward<A>(args))...)};
    launchKernel(config_, &run, pack, &dispose);
  }

 private:
  using Args = std::tuple<std::decay_t<P>...>;
  struct Pack {
    Kernel kernel;
    Args args;
  };
  static void run(void* ctx) {
    auto* pack = static_cast<const Pack*>(ctx);
    std::apply(pack->kernel, pack->args);
  }
  static void dispose(void* ctx) { delete static_cast<Pack*>(ctx); }

  Kernel kernel_;
  LaunchConfig config_;
};

template <class... P>
inline Launcher<P...> makeLauncher(void (*k)(P...), dim3 grid, dim3 block, size_t sharedBytes,
                                   cudaStream_t stream) {
  return Launcher<P...>(k, grid, block, sharedBytes, stream);
}

}  // namespace nmb::detail

#define NMB_LAUNCH(kernel, grid, block, sharedBytes, stream) \
  ::nmb::detail::makeLauncher((kernel), dim3(grid), dim3(block), (sharedBytes), (stream))
