#include "nmb_cuda.h"

#include "solver/halo_fill.h"

#include "core/sim_solver.h"

#include "core/tile_grid.h"

#include <algorithm>

namespace {

// Values are copied as raw bits, so NaN payloads and signed zeros survive.
template <class T>
struct HaloBits;
template <>
struct HaloBits<float> {
  using type = uint32_t;
};
template <>
struct HaloBits<__half> {
  using type = uint16_t;
};

// Key of the tile at offset (dx, dy, dz) from `key`: the empty key when the
// neighbour's coordinate leaves the 21-bit range, so a tile at the edge of
// the range sees no neighbour there (as in dilation and seeding) instead of
// one from the far side.
__device__ inline uint64_t haloNeighbourKey(uint64_t key, int32_t dx, int32_t dy, int32_t dz) {
  return makeTileKey(tileKeyX(key) + dx, tileKeyY(key) + dy, tileKeyZ(key) + dz);
}

// Hash lookup through the read-only load path: no kernel writes the hash while
// a fill runs.
__device__ inline int32_t haloLookupSlot(uint64_t key, const uint64_t* hashKeys, const int32_t* hashSlots,
                                         int32_t hashMask) {
  if (hashMask < 0) return -1;
  const auto* keys = reinterpret_cast<const unsigned long long*>(hashKeys);
  uint32_t index = tileHashStart(key, hashMask);
  for (int64_t probe = 0; probe <= hashMask; ++probe) {
    const uint64_t stored = __ldg(keys + index);
    if (stored == key) return __ldg(hashSlots + index);
    if (stored == kEmptyTileKey) return -1;
    index = (index + 1) & static_cast<uint32_t>(hashMask);
  }
  return -1;
}

// Local coordinates of the i-th apron voxel of a tile, for `Layers` layers.
// The voxels run slab by slab: the full planes below the core, then one ring
// per core plane (rows below, the side columns, rows above), then the full
// planes above.
template <int Layers>
__device__ inline void haloVoxel(int32_t i, int32_t& x, int32_t& y, int32_t& z) {
  constexpr int32_t kWidth = kTileSize + 2 * Layers;
  constexpr int32_t kPlane = kWidth * kWidth;
  constexpr int32_t kBelow = Layers * kPlane;
  constexpr int32_t kRing = kPlane - kTileSize * kTileSize;
  constexpr int32_t kRingRows = Layers * kWidth;
  constexpr int32_t kRingSides = kTileSize * 2 * Layers;
  constexpr int32_t kMiddle = kTileSize * kRing;
  if (i < kBelow || i >= kBelow + kMiddle) {
    int32_t j = i;
    int32_t z0 = -Layers;
    if (i >= kBelow) {
      j = i - kBelow - kMiddle;
      z0 = kTileSize;
    }
    z = z0 + j / kPlane;
    const int32_t r = j - (j / kPlane) * kPlane;
    y = r / kWidth - Layers;
    x = r - (r / kWidth) * kWidth - Layers;
    return;
  }
  const int32_t j = i - kBelow;
  z = j / kRing;
  int32_t r = j - z * kRing;
  if (r < kRingRows) {
    y = r / kWidth - Layers;
    x = r - (r / kWidth) * kWidth - Layers;
  } else if ((r -= kRingRows) < kRingSides) {
    y = r / (2 * Layers);
    const int32_t q = r - y * (2 * Layers);
    x = q < Layers ? q - Layers : q - Layers + kTileSize;
  } else {
    r -= kRingSides;
    y = kTileSize + r / kWidth;
    x = r - (r / kWidth) * kWidth - Layers;
  }
}

__device__ inline int32_t haloClamp(int32_t v) { return v < 0 ? 0 : (v > kTileSize - 1 ? kTileSize - 1 : v); }

__device__ inline int32_t haloOffset(int32_t x, int32_t y, int32_t z) {
  return ((z + kTileApron) * kTileStride + (y + kTileApron)) * kTileStride + (x + kTileApron);
}

}  // namespace

// The block's 27 neighbour slots, reached through a plain function: a static
// __shared__ array inside a template is not block storage on the cpu backend.
static __device__ int32_t* haloNeighbourSlots() {
  __shared__ int32_t neighbours[27];
  return neighbours;
}

template <class T, int Layers>
__global__ void __launch_bounds__(kHaloBlockThreads)
haloFillKernelMapped(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                     const int32_t* hashSlots, int32_t hashMask, NmbHaloFields<T> fields, int32_t boundaryRule) {
  static_assert(Layers == 1 || Layers == 2, "the apron has two layers");
  using Bits = typename HaloBits<T>::type;
  constexpr int32_t kVoxels = Layers == 1 ? kHaloVoxelsLayer1 : kHaloVoxelsLayer2;

  int32_t* neighbours = haloNeighbourSlots();

  const int32_t slot = __ldg(activeList + blockIdx.x);
  if (slot < 0) return;  // the same for the whole block
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  if (t < 27) {
    int32_t found = slot;
    if (t != 13) {
      const uint64_t key = __ldg(reinterpret_cast<const unsigned long long*>(slotKeys) + slot);
      const uint64_t neighbour =
          key == kEmptyTileKey ? kEmptyTileKey : haloNeighbourKey(key, t % 3 - 1, (t / 3) % 3 - 1, t / 9 - 1);
      found = neighbour == kEmptyTileKey ? -1 : haloLookupSlot(neighbour, hashKeys, hashSlots, hashMask);
    }
    neighbours[t] = found < 0 ? -1 : found;
  }
  __syncthreads();

  const int64_t base = static_cast<int64_t>(slot) * kTileValues;
  for (int32_t i = t; i < kVoxels; i += kHaloBlockThreads) {
    int32_t x, y, z;
    haloVoxel<Layers>(i, x, y, z);
    // -1 below the core, +1 above it, 0 inside (coordinates are -2..33).
    const int32_t dx = x >> 5, dy = y >> 5, dz = z >> 5;
    const int32_t source = neighbours[(dz + 1) * 9 + (dy + 1) * 3 + (dx + 1)];
    const int64_t dst = base + haloOffset(x, y, z);
    int64_t src = -1;
    if (source >= 0) {
      // The voxel 32 voxels back along each offset axis: a core voxel of the source.
      src = static_cast<int64_t>(source) * kTileValues + haloOffset(x & 31, y & 31, z & 31);
    } else if (boundaryRule != 0) {
      src = base + haloOffset(haloClamp(x), haloClamp(y), haloClamp(z));
    }
#pragma unroll
    for (int32_t k = 0; k < kHaloMaxFields; ++k) {
      if (k >= fields.count) break;
      Bits* f = reinterpret_cast<Bits*>(fields.field[k]);
      if (f == nullptr) continue;
      f[dst] = src >= 0 ? f[src] : Bits(0);
    }
  }
}

template __global__ void haloFillKernelMapped<float, 1>(const int32_t*, const uint64_t*, const uint64_t*,
                                                        const int32_t*, int32_t, NmbHaloFields<float>, int32_t);
template __global__ void haloFillKernelMapped<float, 2>(const int32_t*, const uint64_t*, const uint64_t*,
                                                        const int32_t*, int32_t, NmbHaloFields<float>, int32_t);
template __global__ void haloFillKernelMapped<__half, 1>(const int32_t*, const uint64_t*, const uint64_t*,
                                                         const int32_t*, int32_t, NmbHaloFields<__half>, int32_t);
template __global__ void haloFillKernelMapped<__half, 2>(const int32_t*, const uint64_t*, const uint64_t*,
                                                         const int32_t*, int32_t, NmbHaloFields<__half>, int32_t);

namespace {

template <class T>
cudaError_t dispatchHaloFill(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                             const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                             T* const* fields, int32_t fieldCount, int32_t boundaryRule, int32_t layers,
                             cudaStream_t stream) {
  if (fields == nullptr || fieldCount <= 0 || activeCount <= 0) return cudaSuccess;
  if (layers != 1 && layers != 2) return cudaErrorInvalidValue;
  auto kernel = layers == 1 ? haloFillKernelMapped<T, 1> : haloFillKernelMapped<T, 2>;
  cudaError_t first = cudaSuccess;
  // Six fields share a launch; a longer list takes as many launches as it needs.
  for (int32_t offset = 0; offset < fieldCount; offset += kHaloMaxFields) {
    NmbHaloFields<T> group{};
    group.count = std::min(kHaloMaxFields, fieldCount - offset);
    for (int32_t k = 0; k < group.count; ++k) group.field[k] = fields[offset + k];
    NMB_LAUNCH(kernel, activeCount, kHaloBlockThreads, 0, stream)
    (activeList, slotKeys, hashKeys, hashSlots, hashMask, group, boundaryRule);
    const cudaError_t err = cudaPeekAtLastError();
    if (first == cudaSuccess) first = err;
  }
  return first;
}

}  // namespace

cudaError_t dispatchHaloFillFloat(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                  const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                  float* const* fields, int32_t fieldCount, int32_t boundaryRule,
                                  int32_t layers, cudaStream_t stream) {
  return dispatchHaloFill<float>(activeCount, activeList, slotKeys, hashKeys, hashSlots, hashMask, fields,
                                 fieldCount, boundaryRule, layers, stream);
}

cudaError_t dispatchHaloFillHalf(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                 const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                 __half* const* fields, int32_t fieldCount, int32_t boundaryRule,
                                 int32_t layers, cudaStream_t stream) {
  return dispatchHaloFill<__half>(activeCount, activeList, slotKeys, hashKeys, hashSlots, hashMask, fields,
                                  fieldCount, boundaryRule, layers, stream);
}

cudaError_t haloFillHalfList(const HaloTables& tables, int32_t boundaryRule, int32_t layers,
                             __half* const* fields, int32_t fieldCount) {
  if (fields == nullptr || fieldCount <= 0) return cudaSuccess;
  // Drop the absent channels, keeping the order of the others, and send the
  // rest to the dispatcher in groups of six.
  __half* group[kHaloMaxFields];
  int32_t used = 0;
  cudaError_t first = cudaSuccess;
  for (int32_t k = 0; k < fieldCount; ++k) {
    if (fields[k] == nullptr) continue;
    group[used++] = fields[k];
    if (used == kHaloMaxFields) {
      const cudaError_t err =
          dispatchHaloFillHalf(tables.activeCount, tables.activeList, tables.slotKeys, tables.hashKeys,
                               tables.hashSlots, tables.hashMask, group, used, boundaryRule, layers, tables.stream);
      if (first == cudaSuccess) first = err;
      used = 0;
    }
  }
  if (used > 0) {
    const cudaError_t err =
        dispatchHaloFillHalf(tables.activeCount, tables.activeList, tables.slotKeys, tables.hashKeys,
                             tables.hashSlots, tables.hashMask, group, used, boundaryRule, layers, tables.stream);
    if (first == cudaSuccess) first = err;
  }
  return first;
}

cudaError_t haloFillHalf3(const HaloTables& tables, int32_t boundaryRule, int32_t layers, __half* a, __half* b,
                          __half* c) {
  __half* const fields[3] = {a, b, c};
  return dispatchHaloFillHalf(tables.activeCount, tables.activeList, tables.slotKeys, tables.hashKeys,
                              tables.hashSlots, tables.hashMask, fields, 3, boundaryRule, layers, tables.stream);
}

cudaError_t haloFillHalf1(const HaloTables& tables, int32_t boundaryRule, int32_t layers, __half* field) {
  return dispatchHaloFillHalf(tables.activeCount, tables.activeList, tables.slotKeys, tables.hashKeys,
                              tables.hashSlots, tables.hashMask, &field, 1, boundaryRule, layers, tables.stream);
}

cudaError_t haloFillFloat1(const HaloTables& tables, int32_t boundaryRule, int32_t layers, float* field) {
  return dispatchHaloFillFloat(tables.activeCount, tables.activeList, tables.slotKeys, tables.hashKeys,
                               tables.hashSlots, tables.hashMask, &field, 1, boundaryRule, layers, tables.stream);
}

HaloTables solverHaloTables(SimSolver* sim, int32_t activeCount) {
  HaloTables t;
  t.activeCount = activeCount;
  t.activeList = sim->activeList.as<int32_t>();
  t.slotKeys = sim->slotKeys.as<uint64_t>();
  t.hashKeys = sim->hashKeys.as<uint64_t>();
  t.hashSlots = sim->hashSlots.as<int32_t>();
  t.hashMask = sim->hashMask;
  t.stream = sim->stream.stream;
  return t;
}
