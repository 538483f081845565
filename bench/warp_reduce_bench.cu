// Warp and block reductions on the CPU device layer against the same
// reductions written in plain C++ with oneTBB, in one run:
//   * a warp-shuffle reduction of 4M values (one value per thread, five
//     __shfl_down_sync steps, one atomicAdd per warp);
//   * a block reduction of 4M values (warp shuffles, the warps' sums in shared
//     memory, __syncthreads, a second warp-shuffle pass);
//   * a shared-memory tree reduction of 2M values, 11 barriers per block of
//     1,024 threads;
//   * a barrier-free kernel with a 724-byte by-value argument against the same
//     kernel with a pointer to it.
// Prints each time and its ratio to plain C++: the best wall time and the
// best process CPU time (user + system) of the repetitions.
// Usage: warp_reduce_bench [reps] [worker threads (default: all cores)]
// One worker gives ratios that a busy machine disturbs less; with one worker
// the CPU-time ratio is the one to read on a loaded machine, as it leaves out
// the time the process waited for a core.
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

__device__ __forceinline__ int warpSum(int v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_down_sync(0xffffffffu, v, o);
  return v;
}

__global__ void warpReduceKernel(const int* in, unsigned long long* out) {
  const int v = warpSum(in[blockIdx.x * blockDim.x + threadIdx.x]);
  if ((threadIdx.x & 31) == 0) atomicAdd(out, static_cast<unsigned long long>(v));
}

__global__ void blockReduceKernel(const int* in, unsigned long long* out) {
  __shared__ int warpSums[32];
  const int t = threadIdx.x;
  int v = warpSum(in[blockIdx.x * blockDim.x + t]);
  if ((t & 31) == 0) warpSums[t / 32] = v;
  __syncthreads();
  if (t < 32) {
    v = t < static_cast<int>(blockDim.x / 32) ? warpSums[t] : 0;
    v = warpSum(v);
    if (t == 0) atomicAdd(out, static_cast<unsigned long long>(v));
  }
}

__global__ void __launch_bounds__(1024) treeReduceKernel(const int* in, unsigned long long* out) {
  __shared__ int partial[1024];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * 1024 + t];
  __syncthreads();
  for (unsigned s = 512; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) atomicAdd(out, static_cast<unsigned long long>(partial[0]));
}

struct Weights {
  float w[181];  // 724 bytes
};

__global__ void byValueKernel(Weights weights, const int* in, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = static_cast<float>(in[i]) * weights.w[i % 181];
}

__global__ void byPointerKernel(const Weights* weights, const int* in, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = static_cast<float>(in[i]) * weights->w[i % 181];
}

unsigned long long plainSum(const int* in, size_t n) {
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, n, 4096), 0ull,
      [&](const tbb::blocked_range<size_t>& r, unsigned long long acc) {
        for (size_t i = r.begin(); i != r.end(); ++i) acc += static_cast<unsigned long long>(in[i]);
        return acc;
      },
      std::plus<unsigned long long>());
}

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

struct Timing {
  double wall = 1e30;  // best wall time, ms
  double cpu = 1e30;   // best process CPU time, ms
};

template <class F>
Timing bestMs(F&& f, int reps) {
  Timing best;
  for (int r = 0; r < reps; ++r) {
    const double c0 = cpuMs();
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best.wall = std::min(best.wall, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best.cpu = std::min(best.cpu, cpuMs() - c0);
  }
  return best;
}

bool g_ok = true;

void report(const char* what, const char* base, const char* other, Timing plain, Timing kernel) {
  std::printf("  %-42s %-5s %8.2f ms  %-6s %8.2f ms  ratio %7.2fx  cpu %7.2f / %7.2f ms  ratio %7.2fx", what, base,
              plain.wall, other, kernel.wall, kernel.wall / plain.wall, plain.cpu, kernel.cpu, kernel.cpu / plain.cpu);
}

void report(const char* what, Timing plain, Timing kernel, unsigned long long got, unsigned long long expect) {
  const bool ok = got == expect;
  g_ok = g_ok && ok;
  report(what, "plain", "kernel", plain, kernel);
  std::printf("%s\n", ok ? "" : "  WRONG SUM");
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::unique_ptr<tbb::global_control> workers;
  if (argc > 2)
    workers = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    static_cast<size_t>(std::max(1, std::atoi(argv[2]))));
  nmb::testing::setPoisonFreshMemory(false);
  const size_t n = size_t(1) << 22;
  std::vector<int> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = static_cast<int>(i % 1009);
  int* in = nullptr;
  unsigned long long* out = nullptr;
  float* fout = nullptr;
  Weights* dw = nullptr;
  if (cudaMalloc(&in, n * sizeof(int)) != cudaSuccess || cudaMalloc(&out, sizeof(unsigned long long)) != cudaSuccess ||
      cudaMalloc(&fout, n * sizeof(float)) != cudaSuccess || cudaMalloc(&dw, sizeof(Weights)) != cudaSuccess) {
    std::printf("out of device memory\n");
    return 1;
  }
  cudaMemcpy(in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  unsigned long long got = 0;
  auto runSum = [&](auto launch) {
    cudaMemset(out, 0, sizeof(unsigned long long));
    launch();
    cudaMemcpy(&got, out, sizeof(got), cudaMemcpyDeviceToHost);
  };

  std::printf("reductions on the CPU device layer against plain C++ with oneTBB (best of %d, %zu workers):\n", reps,
              tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  unsigned long long expect = 0;
  const Timing plain4 = bestMs([&] { expect = plainSum(in, n); }, reps);
  const Timing warp = bestMs([&] { runSum([&] { NMB_LAUNCH(warpReduceKernel, n / 256, 256, 0, nullptr)(in, out); }); },
                             reps);
  report("warp-shuffle reduction, 4M values", plain4, warp, got, expect);
  const Timing block =
      bestMs([&] { runSum([&] { NMB_LAUNCH(blockReduceKernel, n / 1024, 1024, 0, nullptr)(in, out); }); }, reps);
  report("block reduction (shuffles + shared), 4M", plain4, block, got, expect);

  const size_t n2 = n / 2;
  unsigned long long expect2 = 0;
  const Timing plain2 = bestMs([&] { expect2 = plainSum(in, n2); }, reps);
  const Timing tree =
      bestMs([&] { runSum([&] { NMB_LAUNCH(treeReduceKernel, n2 / 1024, 1024, 0, nullptr)(in, out); }); }, reps);
  report("tree reduction, 11 barriers, 2M values", plain2, tree, got, expect2);

  Weights w{};
  for (int i = 0; i < 181; ++i) w.w[i] = 1.0f + i * 0.001f;
  cudaMemcpy(dw, &w, sizeof(w), cudaMemcpyHostToDevice);
  const Timing ptr = bestMs([&] {
    NMB_LAUNCH(byPointerKernel, n / 256, 256, 0, nullptr)(dw, in, fout);
    cudaDeviceSynchronize();
  }, reps);
  const Timing val = bestMs([&] {
    NMB_LAUNCH(byValueKernel, n / 256, 256, 0, nullptr)(w, in, fout);
    cudaDeviceSynchronize();
  }, reps);
  report("724-byte argument by value vs by pointer", "ptr", "value", ptr, val);
  std::printf("\n");
  cudaFree(in);
  cudaFree(out);
  cudaFree(fout);
  cudaFree(dw);
  return g_ok ? 0 : 1;
}
