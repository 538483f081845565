#include "nmb_cuda.h"

#include "sources/layer_sdf.h"

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int32_t kSdfBlock = 16;

__device__ __forceinline__ bool pixelOfThread(int32_t w, int32_t h, int32_t* x, int32_t* y) {
  *x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  *y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  return *x < w && *y < h;
}

__device__ __forceinline__ int64_t pixelIndex(int32_t x, int32_t y, int32_t w) {
  return static_cast<int64_t>(y) * w + x;
}

dim3 sdfGrid(int32_t w, int32_t h) {
  return dim3(static_cast<unsigned>((w + kSdfBlock - 1) / kSdfBlock), static_cast<unsigned>((h + kSdfBlock - 1) / kSdfBlock));
}

// The pipeline after the mask is in place: seed, flood, distance, sign, blur.
// Work buffers: distance (w x h floats), two seed images (2 w h int32 each).
void runSdfPipeline(const float* mask, float* distance, int32_t* seedsA, int32_t* seedsB, float* result, int32_t w,
                    int32_t h, cudaStream_t stream) {
  const dim3 grid = sdfGrid(w, h), block(kSdfBlock, kSdfBlock);
  NMB_LAUNCH(nmbSdfSeedKernel, grid, block, 0, stream)(mask, seedsA, w, h);
  int32_t steps[34];
  const int32_t count = layerSdfFloodSteps(w, h, steps);
  int32_t* from = seedsA;
  int32_t* to = seedsB;
  for (int32_t i = 0; i < count; ++i) {
    NMB_LAUNCH(nmbSdfJfaStepKernel, grid, block, 0, stream)(from, to, w, h, steps[i]);
    std::swap(from, to);
  }
  NMB_LAUNCH(nmbSdfDistKernel, grid, block, 0, stream)(from, distance, w, h);
  NMB_LAUNCH(nmbSdfSignKernel, grid, block, 0, stream)(mask, distance, w, h);
  NMB_LAUNCH(nmbSdfBlur3Kernel, grid, block, 0, stream)(distance, result, w, h);
}

}  // namespace

__global__ void nmbSpreadSdfDownsampleKernel(const float* input, int32_t iw, int32_t ih, float* output, int32_t ow,
                                             int32_t oh) {
  int32_t x, y;
  if (!pixelOfThread(ow, oh, &x, &y)) return;
  const int64_t x0 = static_cast<int64_t>(iw) * x / ow, y0 = static_cast<int64_t>(ih) * y / oh;
  int64_t x1 = static_cast<int64_t>(iw) * (x + 1) / ow, y1 = static_cast<int64_t>(ih) * (y + 1) / oh;
  if (x1 < x0 + 1) x1 = x0 + 1;
  if (y1 < y0 + 1) y1 = y0 + 1;
  if (x1 > iw) x1 = iw;
  if (y1 > ih) y1 = ih;
  float sum = 0.0f;
  int64_t n = 0;
  for (int64_t j = y0; j < y1; ++j)
    for (int64_t i = x0; i < x1; ++i) {
      sum += input[j * iw + i];
      ++n;
    }
  output[pixelIndex(x, y, ow)] = n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

__global__ void nmbSdfSeedKernel(const float* mask, int32_t* seeds, int32_t w, int32_t h) {
  int32_t x, y;
  if (!pixelOfThread(w, h, &x, &y)) return;
  const bool inside = mask[pixelIndex(x, y, w)] > 0.5f;
  bool edge = false;
  if (x > 0) edge = edge || (mask[pixelIndex(x - 1, y, w)] > 0.5f) != inside;
  if (x + 1 < w) edge = edge || (mask[pixelIndex(x + 1, y, w)] > 0.5f) != inside;
  if (y > 0) edge = edge || (mask[pixelIndex(x, y - 1, w)] > 0.5f) != inside;
  if (y + 1 < h) edge = edge || (mask[pixelIndex(x, y + 1, w)] > 0.5f) != inside;
  const int64_t i = 2 * pixelIndex(x, y, w);
  seeds[i] = edge ? x : -1;
  seeds[i + 1] = edge ? y : -1;
}

__global__ void nmbSdfJfaStepKernel(const int32_t* input, int32_t* output, int32_t w, int32_t h, int32_t k) {
  int32_t x, y;
  if (!pixelOfThread(w, h, &x, &y)) return;
  float best = 1e30f;
  int32_t bx = -1, by = -1;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    const int32_t cy = y + dy * k;
    if (cy < 0 || cy >= h) continue;
    for (int32_t dx = -1; dx <= 1; ++dx) {
      const int32_t cx = x + dx * k;
      if (cx < 0 || cx >= w) continue;
      const int64_t c = 2 * pixelIndex(cx, cy, w);
      const int32_t sx = input[c], sy = input[c + 1];
      if (sx < 0) continue;
      const float ex = static_cast<float>(sx - x), ey = static_cast<float>(sy - y);
      const float d2 = ex * ex + ey * ey;
      if (d2 < best) {
        best = d2;
        bx = sx;
        by = sy;
      }
    }
  }
  const int64_t o = 2 * pixelIndex(x, y, w);
  output[o] = bx;
  output[o + 1] = by;
}

__global__ void nmbSdfDistKernel(const int32_t* seeds, float* distance, int32_t w, int32_t h) {
  int32_t x, y;
  if (!pixelOfThread(w, h, &x, &y)) return;
  const int64_t i = pixelIndex(x, y, w);
  const int32_t sx = seeds[2 * i], sy = seeds[2 * i + 1];
  if (sx < 0) {
    distance[i] = kSdfNoSeed;
    return;
  }
  const float ex = static_cast<float>(sx - x), ey = static_cast<float>(sy - y);
  distance[i] = sqrtf(ex * ex + ey * ey);
}

__global__ void nmbSdfSignKernel(const float* mask, float* distance, int32_t w, int32_t h) {
  int32_t x, y;
  if (!pixelOfThread(w, h, &x, &y)) return;
  const int64_t i = pixelIndex(x, y, w);
  if (!(mask[i] > 0.5f)) return;
  const float d = distance[i];
  distance[i] = d >= kSdfNoSeed ? -0.0f : -d;
}

__global__ void nmbSdfBlur3Kernel(const float* input, float* output, int32_t w, int32_t h) {
  int32_t x, y;
  if (!pixelOfThread(w, h, &x, &y)) return;
  float sum = 0.0f;
  int32_t n = 0;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    const int32_t cy = y + dy;
    if (cy < 0 || cy >= h) continue;
    for (int32_t dx = -1; dx <= 1; ++dx) {
      const int32_t cx = x + dx;
      if (cx < 0 || cx >= w) continue;
      sum += input[pixelIndex(cx, cy, w)];
      ++n;
    }
  }
  const float m = sum / static_cast<float>(n);
  const float v = input[pixelIndex(x, y, w)];
  // The sign bit decides: an inside pixel on the edge holds -0 and stays inside.
  output[pixelIndex(x, y, w)] = signbit(v) ? fminf(m, v) : fmaxf(m, v);
}

int32_t layerSdfFloodSteps(int32_t w, int32_t h, int32_t steps[34]) {
  const int64_t longest = std::max<int64_t>(std::max(w, h), 1);
  int64_t p = 1;
  while (p < longest) p *= 2;
  int32_t n = 0;
  for (int64_t k = p / 2; k >= 1; k /= 2) steps[n++] = static_cast<int32_t>(k);
  steps[n++] = 1;
  steps[n++] = 1;
  return n;
}

void layerSdfSize(int32_t w, int32_t h, int32_t* sw, int32_t* sh) {
  const int32_t longest = std::max(w, h);
  if (longest > kLayerSdfLongSide) {
    const float s = static_cast<float>(kLayerSdfLongSide) / static_cast<float>(longest);
    *sw = std::max(static_cast<int32_t>(static_cast<float>(w) * s), 1);
    *sh = std::max(static_cast<int32_t>(static_cast<float>(h) * s), 1);
  } else {
    *sw = w;
    *sh = h;
  }
}

// The simulation's signed-distance set lives in one array of 32-bit words,
// n = sw x sh pixels each: result, downsampled mask, distance, then the two
// seed images of 2 n words.
const float* buildLayerEmitSdf(SimSolver* sim, int32_t w, int32_t h) {
  if (!sim || w <= 0 || h <= 0 || !sim->layerImage.data || sim->layerUploads <= 0) return nullptr;
  // The loaded image must be the size asked for: a stale or smaller one is never read past its end.
  if (sim->layerImageWidth != w || sim->layerImageHeight != h) return nullptr;
  int32_t sw = 0, sh = 0;
  layerSdfSize(w, h, &sw, &sh);
  const int64_t n = static_cast<int64_t>(sw) * sh;
  if (sim->layerSdfKey == sim->layerUploads && sim->layerSdfWidth == sw && sim->layerSdfHeight == sh &&
      sim->layerSdf.data)
    return sim->layerSdf.as<float>();
  const int64_t words = 7 * n;
  if (words > sim->layerSdfCapacity || !sim->layerSdf.data) {
    if (!allocDeviceArray32(&sim->layerSdf, static_cast<uint64_t>(words))) {
      sim->layerSdfCapacity = 0;
      sim->layerSdfKey = -1;
      return nullptr;
    }
    sim->layerSdfCapacity = words;
  }
  float* base = sim->layerSdf.as<float>();
  float* result = base;
  float* down = base + n;
  float* distance = base + 2 * n;
  int32_t* seedsA = reinterpret_cast<int32_t*>(base + 3 * n);
  int32_t* seedsB = reinterpret_cast<int32_t*>(base + 5 * n);
  const cudaStream_t stream = sim->stream.stream;
  NMB_LAUNCH(nmbSpreadSdfDownsampleKernel, sdfGrid(sw, sh), dim3(kSdfBlock, kSdfBlock), 0, stream)
  (sim->layerImage.as<float>(), w, h, down, sw, sh);
  runSdfPipeline(down, distance, seedsA, seedsB, result, sw, sh, stream);
  sim->layerSdfWidth = sw;
  sim->layerSdfHeight = sh;
  sim->layerSdfKey = sim->layerUploads;
  return result;
}

bool computeLayerSdf2D(const float* image, int32_t w, int32_t h, float* result) {
  if (!image || !result || w < 1 || h < 1) return false;
  const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  DeviceArray mask, distance, out, seedsA, seedsB;
  DeviceArray* all[] = {&mask, &distance, &out, &seedsA, &seedsB};
  bool ok = allocDeviceArray32(&mask, n) && allocDeviceArray32(&distance, n) && allocDeviceArray32(&out, n) &&
            allocDeviceArray32(&seedsA, 2 * n) && allocDeviceArray32(&seedsB, 2 * n);
  if (ok) {
    const uint64_t bytes = n * sizeof(float);
    ok = cudaMemcpy(mask.data, image, bytes, cudaMemcpyHostToDevice) == cudaSuccess;
    if (ok) {
      runSdfPipeline(mask.as<float>(), distance.as<float>(), seedsA.as<int32_t>(), seedsB.as<int32_t>(),
                     out.as<float>(), w, h, nullptr);
      ok = cudaDeviceSynchronize() == cudaSuccess;
    }
    // The result is copied out only whole: a failed copy leaves the caller's image as it was.
    std::vector<float> staged;
    if (ok) {
      staged.resize(n);
      ok = cudaMemcpy(staged.data(), out.data, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
    }
    if (ok) std::copy(staged.begin(), staged.end(), result);
  }
  for (DeviceArray* a : all) freeDeviceArray(a);
  return ok;
}
