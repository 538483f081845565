// Self-check and launch benchmark of the CPU device layer.
//
// Checks that barriers, warp shuffles and atomics give exact results, then
// times a per-tile kernel (one 32 x 32 block per 32^3 tile, each thread walking
// z) over 2,000 tiles of half-precision data three ways in one run:
//   plain C++ over the tiles with oneTBB, the barrier-free kernel, and the same
// kernel with one __syncthreads. Prints the ratios against plain C++.
#include "nmb_cuda.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kTile = 32;
constexpr int kTileVoxels = kTile * kTile * kTile;

__host__ __device__ __forceinline__ float shade(float v, float gain, float bias) { return v * gain + bias * (1.0f - v); }

__global__ void __launch_bounds__(1024) tileScaleKernel(const __half* in, __half* out, float gain, float bias) {
  const size_t base = size_t(blockIdx.x) * kTileVoxels + threadIdx.y * kTile + threadIdx.x;
  for (int z = 0; z < kTile; ++z) {
    const size_t i = base + size_t(z) * kTile * kTile;
    out[i] = __float2half(shade(__half2float(in[i]), gain, bias));
  }
}

__global__ void __launch_bounds__(1024) tileScaleSyncKernel(const __half* in, __half* out, float gain, float bias) {
  __shared__ float sharedGain;
  if (threadIdx.x == 0 && threadIdx.y == 0) sharedGain = gain;
  __syncthreads();
  const float g = sharedGain;
  const size_t base = size_t(blockIdx.x) * kTileVoxels + threadIdx.y * kTile + threadIdx.x;
  for (int z = 0; z < kTile; ++z) {
    const size_t i = base + size_t(z) * kTile * kTile;
    out[i] = __float2half(shade(__half2float(in[i]), g, bias));
  }
}

void tileScalePlain(const __half* in, __half* out, int tiles, float gain, float bias) {
  tbb::parallel_for(tbb::blocked_range<int>(0, tiles, 1), [&](const tbb::blocked_range<int>& r) {
    for (int t = r.begin(); t != r.end(); ++t) {
      const size_t base = size_t(t) * kTileVoxels;
      for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x)
          for (int z = 0; z < kTile; ++z) {
            const size_t i = base + size_t(z) * kTile * kTile + y * kTile + x;
            out[i] = __float2half(shade(__half2float(in[i]), gain, bias));
          }
    }
  });
}

__global__ void blockSumKernel(const int* in, int* out) {
  __shared__ int partial[256];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * 256 + t];
  __syncthreads();
  for (unsigned s = 128; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  const int v = __shfl_sync(0xffffffffu, partial[0], 0);
  if (t == 0) atomicAdd(out, v);
}

bool selfCheck() {
  const int blocks = 512;
  std::vector<int> h(blocks * 256);
  long long expect = 0;
  for (size_t i = 0; i < h.size(); ++i) expect += (h[i] = static_cast<int>(i % 97));
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, h.size() * sizeof(int));
  cudaMalloc(&out, sizeof(int));
  cudaMemcpy(in, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice);
  cudaMemset(out, 0, sizeof(int));
  NMB_LAUNCH(blockSumKernel, blocks, 256, 0, nullptr)(in, out);
  int got = 0;
  cudaMemcpy(&got, out, sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(in);
  cudaFree(out);
  const bool ok = got == expect && cudaGetLastError() == cudaSuccess;
  std::printf("self-check: barrier + shuffle + atomic reduction of %zu values: %s\n", h.size(), ok ? "ok" : "FAILED");
  return ok;
}

template <class F>
double bestMs(F&& f, int reps) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int tiles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess) {
    std::printf("no device\n");
    return 1;
  }
  std::printf("device: %s, compute %d.%d, %zu MB\n", prop.name, prop.major, prop.minor, prop.totalGlobalMem >> 20);
  if (!selfCheck()) return 1;

  const size_t n = size_t(tiles) * kTileVoxels;
  __half *in = nullptr, *out = nullptr;
  if (cudaMalloc(&in, n * sizeof(__half)) != cudaSuccess || cudaMalloc(&out, n * sizeof(__half)) != cudaSuccess) {
    std::printf("out of device memory for %d tiles\n", tiles);
    return 1;
  }
  std::vector<__half> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = __float2half(static_cast<float>(i % 1000) / 1000.0f);
  cudaMemcpy(in, h.data(), n * sizeof(__half), cudaMemcpyHostToDevice);

  const float gain = 0.75f, bias = 0.125f;
  const double plain = bestMs([&] { tileScalePlain(in, out, tiles, gain, bias); }, reps);
  const double kernel = bestMs([&] {
    NMB_LAUNCH(tileScaleKernel, tiles, dim3(32, 32), 0, nullptr)(in, out, gain, bias);
    cudaDeviceSynchronize();
  }, reps);
  const double sync = bestMs([&] {
    NMB_LAUNCH(tileScaleSyncKernel, tiles, dim3(32, 32), 0, nullptr)(in, out, gain, bias);
    cudaDeviceSynchronize();
  }, reps);

  std::printf("per-tile kernel over %d tiles of 32^3 half voxels (best of %d):\n", tiles, reps);
  std::printf("  plain C++ (oneTBB)        %8.2f ms\n", plain);
  std::printf("  kernel, barrier-free      %8.2f ms   ratio %.2fx (target <= 1.25x)\n", kernel, kernel / plain);
  std::printf("  kernel, one __syncthreads %8.2f ms   ratio %.2fx (target <= 3x)\n", sync, sync / plain);
  cudaFree(in);
  cudaFree(out);
  return 0;
}
