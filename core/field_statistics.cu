#include "nmb_cuda.h"

#include "core/field_statistics.h"

#include "core/gpu_memory.h"
#include "core/tile_grid.h"

namespace {

constexpr unsigned kFullWarp = 0xFFFFFFFFu;
constexpr int32_t kPlane = kTileStride * kTileStride;

template <class T>
__device__ inline T warpMin(T v) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    const T o = __shfl_down_sync(kFullWarp, v, offset);
    v = o < v ? o : v;
  }
  return v;
}
template <class T>
__device__ inline T warpMax(T v) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    const T o = __shfl_down_sync(kFullWarp, v, offset);
    v = o > v ? o : v;
  }
  return v;
}

// Index of core voxel (x, y, 0) of a slot in a tile layout; z steps by one plane.
template <class Layout>
__device__ inline uint64_t columnBase(int32_t slot, int32_t x, int32_t y) {
  return static_cast<uint64_t>(slot) * Layout::kValues +
         static_cast<uint64_t>((Layout::kApron * Layout::kStride + (y + Layout::kApron)) * Layout::kStride +
                               (x + Layout::kApron));
}

// The value of voxel i that the control fit takes, or false when the gate leaves it out.
__device__ inline bool takeControlValue(const NmbCtlFitSrc& s, uint64_t i, float* value) {
  const float density = __half2float(s.density[i]);
  const float flame = s.flame ? __half2float(s.flame[i]) : 0.0f;
  float v = 0.0f;
  bool byKind = true;
  switch (s.gateMode) {
    case 0: if (!(density > 0.0001f)) return false; break;
    case 1: if (!(density < 0.05f)) return false; break;
    case 2: if (!(density >= 0.05f)) return false; break;
    case 4: if (!(flame > 0.0001f)) return false; break;
    case 5: {
      if (!(density < 0.05f)) return false;
      if (s.kind != 0) {
        if (!s.gateAux) return false;
        v = s.gateAux[i];
        const bool taken = (s.kind == 1 || s.kind == 2) ? v >= 0.0f : v > 0.0f;
        if (!taken) return false;
        byKind = false;
      }
      break;
    }
    default: break;
  }
  if (byKind) {
    switch (s.kind) {
      case 0: v = density; break;
      case 1: v = __half2float(s.temperature[i]); break;
      case 2: v = flame; break;
      default:
        if (s.speedOverride) {
          v = s.speedOverride[i];
        } else {
          const float x = __half2float(s.velX[i]), y = __half2float(s.velY[i]), z = __half2float(s.velZ[i]);
          v = sqrtf(x * x + y * y + z * z);
        }
        break;
    }
  }
  *value = v > 0.0f ? v : 0.0f;  // at least 0; a NaN becomes 0
  return true;
}

// Block part of the histograms: 512 shared bins cleared, filled by shared
// 64-bit atomic adds, then every non-zero bin added into the global bins.
__device__ inline void clearSharedBins(unsigned long long* shared, int32_t tid, int32_t threads) {
  for (int32_t b = tid; b < kFieldHistBins; b += threads) shared[b] = 0ull;
}
__device__ inline void flushSharedBins(const unsigned long long* shared, unsigned long long* bins, int32_t tid,
                                       int32_t threads) {
  for (int32_t b = tid; b < kFieldHistBins; b += threads)
    if (shared[b] != 0ull) atomicAdd(bins + b, shared[b]);
}
__device__ inline void addToBin(unsigned long long* shared, float v, float logMin, float binsPerLog) {
  atomicAdd(shared + fieldHistBin(v, logMin, binsPerLog),
            static_cast<unsigned long long>(fieldHistWeight(v)));
}

}  // namespace

namespace {

// Minimum and maximum of two fields over the core of one tile of a layout,
// merged per warp and sent with one atomic minimum and maximum per field.
template <class Layout>
__device__ inline void fieldRangeOfTile(int32_t slot, const __half* fieldA, const __half* fieldB, float floorA,
                                        float floorB, int32_t* minA, int32_t* maxA, int32_t* minB, int32_t* maxB) {
  const uint64_t base = columnBase<Layout>(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y));
  int32_t loA = static_cast<int32_t>(kFieldMinCellStart), hiA = 0;
  int32_t loB = static_cast<int32_t>(kFieldMinCellStart), hiB = 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * Layout::kStride * Layout::kStride;
    const float a = __half2float(fieldA[i]);
    if (a > floorA) {
      const int32_t bits = __float_as_int(a);
      loA = bits < loA ? bits : loA;
      hiA = bits > hiA ? bits : hiA;
    }
    if (fieldB) {
      const float b = __half2float(fieldB[i]);
      if (b > floorB) {
        const int32_t bits = __float_as_int(b);
        loB = bits < loB ? bits : loB;
        hiB = bits > hiB ? bits : hiB;
      }
    }
  }
  loA = warpMin(loA);
  hiA = warpMax(hiA);
  loB = warpMin(loB);
  hiB = warpMax(hiB);
  if (threadIdx.x != 0) return;
  if (loA != static_cast<int32_t>(kFieldMinCellStart) || hiA != 0) {
    atomicMin(minA, loA);
    atomicMax(maxA, hiA);
  }
  if (fieldB && (loB != static_cast<int32_t>(kFieldMinCellStart) || hiB != 0)) {
    atomicMin(minB, loB);
    atomicMax(maxB, hiB);
  }
}

}  // namespace

__global__ void __launch_bounds__(1024)
fieldRangeKernel(const int32_t* activeList, const __half* fieldA, const __half* fieldB, float floorA, float floorB,
                 int32_t* minA, int32_t* maxA, int32_t* minB, int32_t* maxB) {
  fieldRangeOfTile<NmbSimFitTile>(activeList[blockIdx.x], fieldA, fieldB, floorA, floorB, minA, maxA, minB, maxB);
}

__global__ void __launch_bounds__(1024)
nimbraNvdbFieldRangeKernel(int32_t tileCount, const int32_t* activeList, const __half* fieldA, const __half* fieldB,
                           float floorA, float floorB, int32_t* minA, int32_t* maxA, int32_t* minB, int32_t* maxB) {
  if (static_cast<int32_t>(blockIdx.x) >= tileCount) return;
  fieldRangeOfTile<NmbNvdbFitTile>(activeList[blockIdx.x], fieldA, fieldB, floorA, floorB, minA, maxA, minB, maxB);
}

// The mass histogram's shared bins, reached through a plain function: a
// static __shared__ array inside a template is not block storage on the cpu
// backend.
static __device__ unsigned long long* massHistSharedBins() {
  __shared__ unsigned long long bins[kFieldHistBins];
  return bins;
}

template <class Layout>
__global__ void __launch_bounds__(1024)
nmbFitMassHistKernel(const int32_t* activeList, const __half* field, float floor, float logMin, float binsPerLog,
                     unsigned long long* bins) {
  unsigned long long* sBins = massHistSharedBins();
  const int32_t tid = static_cast<int32_t>(threadIdx.y * blockDim.x + threadIdx.x);
  const int32_t threads = static_cast<int32_t>(blockDim.x * blockDim.y);
  clearSharedBins(sBins, tid, threads);
  __syncthreads();
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = columnBase<Layout>(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y));
  for (int32_t z = 0; z < kTileSize; ++z) {
    const float v = __half2float(field[base + static_cast<uint64_t>(z) * Layout::kStride * Layout::kStride]);
    if (v > floor) addToBin(sBins, v, logMin, binsPerLog);
  }
  __syncthreads();
  flushSharedBins(sBins, bins, tid, threads);
}

template __global__ void nmbFitMassHistKernel<NmbSimFitTile>(const int32_t*, const __half*, float, float, float,
                                                             unsigned long long*);
template __global__ void nmbFitMassHistKernel<NmbNvdbFitTile>(const int32_t*, const __half*, float, float, float,
                                                              unsigned long long*);

__global__ void __launch_bounds__(1024)
nmbCtlFitMinMaxKernel(const int32_t* activeList, NmbCtlFitSrc src, uint32_t* minBits, uint32_t* maxBits) {
  __shared__ uint32_t sMin;
  __shared__ uint32_t sMax;
  const bool first = threadIdx.x == 0 && threadIdx.y == 0;
  if (first) {
    sMin = kFieldMinCellStart;
    sMax = 0u;
  }
  __syncthreads();
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base =
      columnBase<NmbSimFitTile>(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y));
  uint32_t lo = kFieldMinCellStart, hi = 0u;
  for (int32_t z = 0; z < kTileSize; ++z) {
    float v;
    if (!takeControlValue(src, base + static_cast<uint64_t>(z) * kPlane, &v)) continue;
    const uint32_t bits = __float_as_uint(v);  // zero values count
    lo = bits < lo ? bits : lo;
    hi = bits > hi ? bits : hi;
  }
  // Every thread merges into the block's shared cells (a thread that took
  // nothing merges the initial values, which change nothing).
  atomicMin(&sMin, lo);
  atomicMax(&sMax, hi);
  __syncthreads();
  if (!first) return;
  if (sMax == 0u && sMin == kFieldMinCellStart) return;  // nothing taken in this tile
  atomicMin(minBits, sMin);
  atomicMax(maxBits, sMax);
}

__global__ void __launch_bounds__(1024)
nmbCtlFitHistKernel(const int32_t* activeList, NmbCtlFitSrc src, float logMin, float binsPerLog,
                    unsigned long long* bins) {
  __shared__ unsigned long long sBins[kFieldHistBins];
  const int32_t tid = static_cast<int32_t>(threadIdx.y * blockDim.x + threadIdx.x);
  const int32_t threads = static_cast<int32_t>(blockDim.x * blockDim.y);
  clearSharedBins(sBins, tid, threads);
  __syncthreads();
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base =
      columnBase<NmbSimFitTile>(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y));
  for (int32_t z = 0; z < kTileSize; ++z) {
    float v;
    if (takeControlValue(src, base + static_cast<uint64_t>(z) * kPlane, &v) && v > 0.000001f)
      addToBin(sBins, v, logMin, binsPerLog);
  }
  __syncthreads();
  flushSharedBins(sBins, bins, tid, threads);
}

__global__ void __launch_bounds__(256)
sliceXYKernel(const __half* field, const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask, int32_t z,
              int32_t x0, int32_t y0, int32_t width, int32_t height, float* out) {
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= width || y >= height) return;
  float value = 0.0f;
  if (hashMask >= 0) {
    // 64-bit voxel coordinates: an origin near the int32 limit cannot wrap onto another tile.
    const int64_t vx = static_cast<int64_t>(x0) + x, vy = static_cast<int64_t>(y0) + y, vz = z;
    const int64_t tx = vx >> 5, ty = vy >> 5, tz = vz >> 5;  // floor division: voxel -1 is in tile -1
    if (tileCoordInRange(static_cast<int32_t>(tx)) && tx == static_cast<int32_t>(tx) &&
        tileCoordInRange(static_cast<int32_t>(ty)) && ty == static_cast<int32_t>(ty)) {
      const uint64_t key =
          makeTileKey(static_cast<int32_t>(tx), static_cast<int32_t>(ty), static_cast<int32_t>(tz));
      const int32_t slot = lookupTileSlot(key, hashKeys, hashSlots, hashMask);
      if (slot >= 0)
        value = __half2float(field[tileValueIndex(slot, static_cast<int32_t>(vx & 31), static_cast<int32_t>(vy & 31),
                                                  static_cast<int32_t>(vz & 31))]);
    }
  }
  out[static_cast<int64_t>(y) * width + x] = value;
}

// ---- launchers ---------------------------------------------------------------------------

cudaError_t launchFieldRange(int32_t tileCount, const int32_t* activeList, const __half* fieldA,
                             const __half* fieldB, float floorA, float floorB, int32_t* minA, int32_t* maxA,
                             int32_t* minB, int32_t* maxB, void* holder) {
  if (tileCount <= 0) return cudaSuccess;
  if (!activeList || !fieldA || !minA || !maxA || (fieldB && (!minB || !maxB))) return cudaErrorInvalidValue;
  NMB_LAUNCH(fieldRangeKernel, tileCount, dim3(32, 32), 0, holderStream(holder))
  (activeList, fieldA, fieldB, floorA, floorB, minA, maxA, minB, maxB);
  return cudaPeekAtLastError();
}

cudaError_t launchFitMassHist(int32_t tileCount, const int32_t* activeList, const __half* field, float floor,
                              float logMin, float binsPerLog, unsigned long long* bins, void* holder) {
  if (tileCount <= 0) return cudaSuccess;
  if (!activeList || !field || !bins) return cudaErrorInvalidValue;
  auto kernel = nmbFitMassHistKernel<NmbSimFitTile>;
  NMB_LAUNCH(kernel, tileCount, dim3(32, 32), 0, holderStream(holder))
  (activeList, field, floor, logMin, binsPerLog, bins);
  return cudaPeekAtLastError();
}

cudaError_t launchNvdbFieldRangeKernel(int32_t tileCount, const int32_t* activeList, const __half* fieldA,
                                       const __half* fieldB, float floorA, float floorB, int32_t* range,
                                       void* holder) {
  if (tileCount <= 0) return cudaSuccess;
  if (!activeList || !fieldA || !range) return cudaErrorInvalidValue;
  NMB_LAUNCH(nimbraNvdbFieldRangeKernel, tileCount, dim3(32, 32), 0, holderStream(holder))
  (tileCount, activeList, fieldA, fieldB, floorA, floorB, range, range + 1, range + 2, range + 3);
  return cudaPeekAtLastError();
}

cudaError_t launchNvdbFitMassHist(int32_t tileCount, const int32_t* activeList, const __half* field, float floor,
                                  float logMin, float binsPerLog, unsigned long long* bins, void* holder) {
  if (tileCount <= 0) return cudaSuccess;
  if (!activeList || !field || !bins) return cudaErrorInvalidValue;
  auto kernel = nmbFitMassHistKernel<NmbNvdbFitTile>;
  NMB_LAUNCH(kernel, tileCount, dim3(32, 32), 0, holderStream(holder))
  (activeList, field, floor, logMin, binsPerLog, bins);
  return cudaPeekAtLastError();
}

namespace {
bool ctlSourceUsable(const NmbCtlFitSrc& s) {
  return s.density && s.temperature && s.velX && s.velY && s.velZ;
}
}  // namespace

cudaError_t launchCtlFitMinMax(int32_t tileCount, const int32_t* activeList, const NmbCtlFitSrc& src,
                               uint32_t* minBits, uint32_t* maxBits, void* holder) {
  if (tileCount <= 0) return cudaSuccess;
  if (!activeList || !ctlSourceUsable(src) || !minBits || !maxBits) return cudaErrorInvalidValue;
  NMB_LAUNCH(nmbCtlFitMinMaxKernel, tileCount, dim3(32, 32), 0, holderStream(holder))
  (activeList, src, minBits, maxBits);
  return cudaPeekAtLastError();
}

cudaError_t launchCtlFitHist(int32_t tileCount, const int32_t* activeList, const NmbCtlFitSrc& src, float logMin,
                             float binsPerLog, unsigned long long* bins, void* holder) {
  if (tileCount <= 0) return cudaSuccess;
  if (!activeList || !ctlSourceUsable(src) || !bins) return cudaErrorInvalidValue;
  NMB_LAUNCH(nmbCtlFitHistKernel, tileCount, dim3(32, 32), 0, holderStream(holder))
  (activeList, src, logMin, binsPerLog, bins);
  return cudaPeekAtLastError();
}

cudaError_t launchSliceXY(const __half* field, const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                          int32_t z, int32_t x0, int32_t y0, int32_t width, int32_t height, float* out,
                          void* holder) {
  if (width <= 0 || height <= 0) return cudaSuccess;
  if (!field || !out || (hashMask >= 0 && (!hashKeys || !hashSlots))) return cudaErrorInvalidValue;
  NMB_LAUNCH(sliceXYKernel, dim3((width + 15) / 16, (height + 15) / 16), dim3(16, 16), 0, holderStream(holder))
  (field, hashKeys, hashSlots, hashMask, z, x0, y0, width, height, out);
  return cudaPeekAtLastError();
}
