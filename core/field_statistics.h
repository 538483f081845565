// Field statistics kernels: GPU reductions over the cores of a simulation's
// active tiles behind the range fits, the slice read-back and the automatic
// fitting of control ranges. None changes a field. Each writes into a small
// result buffer that its caller allocates, initialises, copies back and frees.
//
// Per-tile kernels run one 32 x 32 block per active tile; thread (x, y) walks
// z = 0..31 of its core column and never reads the apron.
//
// Minimum and maximum of non-negative floats are merged as the bit patterns
// of the floats: a minimum cell starts at 0x7F7FFFFF (the largest finite
// float), a maximum cell at 0; a minimum still at its initial value after the
// launch means that no voxel passed the floor or the gate.
//
// Histograms: 512 value-weighted bins of ln(value): value v goes to bin
// clamp(trunc(binsPerLog x (ln v - logMin)), 0, 511) and adds trunc(v x 65536
// + 0.5), so a bin holds the sum of its values in units of 2^-16. Callers pick
// logMin = ln(low end) and binsPerLog = 512 / (ln(high end) - ln(low end)).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "core/tile_grid.h"

inline constexpr int32_t kFieldHistBins = 512;
inline constexpr uint32_t kFieldMinCellStart = 0x7F7FFFFFu;  // bits of the largest finite float

// Bin of a value in the log histogram (truncation toward zero, clamped to the
// bins: values below e^logMin land in bin 0, values above the top in bin 511).
NMB_TILE_HD int32_t fieldHistBin(float value, float logMin, float binsPerLog) {
  const float r = binsPerLog * (logf(value) - logMin);
  if (!(r > 0.0f)) return 0;  // below the range, or not a number
  if (r >= static_cast<float>(kFieldHistBins - 1)) return kFieldHistBins - 1;
  return static_cast<int32_t>(r);
}
// Weight a value adds to its bin: trunc(value x 65536 + 0.5), 0 for a value
// that is not positive, saturated far above any half value.
NMB_TILE_HD uint64_t fieldHistWeight(float value) {
  const float w = value * 65536.0f + 0.5f;
  if (!(w > 0.0f)) return 0;
  if (w >= 1.8e19f) return 18000000000000000000ull;
  return static_cast<uint64_t>(w);
}

// Slot layout of the simulation's tiles (36^3 stored values, apron 2) for the
// histogram kernel, which is written once against a tile-layout policy.
struct NmbSimFitTile {
  static constexpr int32_t kStride = 36;
  static constexpr int32_t kApron = 2;
  static constexpr int32_t kValues = 46656;
};

// Slot layout of a loaded volume's tiles (34^3 stored values, apron 1).
struct NmbNvdbFitTile {
  static constexpr int32_t kStride = 34;
  static constexpr int32_t kApron = 1;
  static constexpr int32_t kValues = 39304;
};

// Inputs of the two control-fit kernels, by value.
struct NmbCtlFitSrc {
  const __half* density;      // value of kind 0; gate field of gate modes 0, 1, 2 and 5
  const __half* temperature;  // value of kind 1
  const __half* flame;        // value of kind 2, gate field of mode 4; reads as 0 when null
  const __half* velX;
  const __half* velY;
  const __half* velZ;
  int32_t kind;               // 0 density, 1 temperature, 2 flame, other: speed
  int32_t gateMode;           // 0 density > 0.0001, 1 density < 0.05, 2 density >= 0.05,
                              // 4 flame > 0.0001, 5 density < 0.05 with the value from gateAux, other: all
  const float* gateAux;       // float field in the slot layout, or null
  const float* speedOverride; // replaces the speed of the speed kinds (not under gate mode 5), or null
};

// ---- kernels ----------------------------------------------------------------------------
// Minimum and maximum of the values above each field's floor (signed compare
// of the bits; the callers pass non-negative floors). Field B may be null.
__global__ void fieldRangeKernel(const int32_t* activeList, const __half* fieldA, const __half* fieldB, float floorA,
                                 float floorB, int32_t* minA, int32_t* maxA, int32_t* minB, int32_t* maxB);

// The same over the tiles of a loaded volume; blocks at or beyond tileCount
// do nothing.
__global__ void nimbraNvdbFieldRangeKernel(int32_t tileCount, const int32_t* activeList, const __half* fieldA,
                                           const __half* fieldB, float floorA, float floorB, int32_t* minA,
                                           int32_t* maxA, int32_t* minB, int32_t* maxB);

// Value-weighted histogram of ln(value) over the values above the floor.
template <class Layout>
__global__ void nmbFitMassHistKernel(const int32_t* activeList, const __half* field, float floor, float logMin,
                                     float binsPerLog, unsigned long long* bins);

// Minimum and maximum (unsigned compare of the bits) of the values the gate takes.
__global__ void nmbCtlFitMinMaxKernel(const int32_t* activeList, NmbCtlFitSrc src, uint32_t* minBits,
                                      uint32_t* maxBits);

// Value-weighted histogram of ln(value) over the taken values above 0.000001.
__global__ void nmbCtlFitHistKernel(const int32_t* activeList, NmbCtlFitSrc src, float logMin, float binsPerLog,
                                    unsigned long long* bins);

// One z-slice of a field as a float image: pixel (x, y) is voxel
// (x0 + x, y0 + y, z); voxels of tiles that are not in the hash (or a negative
// hash mask) read 0. Any 2D launch covering width x height.
__global__ void sliceXYKernel(const __half* field, const uint64_t* hashKeys, const int32_t* hashSlots,
                              int32_t hashMask, int32_t z, int32_t x0, int32_t y0, int32_t width, int32_t height,
                              float* out);

// ---- launchers (on the holder's stream; each returns the launch error) --------------------
// One block of 32 x 32 threads per active tile; nothing for no tiles.
cudaError_t launchFieldRange(int32_t tileCount, const int32_t* activeList, const __half* fieldA,
                             const __half* fieldB, float floorA, float floorB, int32_t* minA, int32_t* maxA,
                             int32_t* minB, int32_t* maxB, void* holder);
cudaError_t launchFitMassHist(int32_t tileCount, const int32_t* activeList, const __half* field, float floor,
                              float logMin, float binsPerLog, unsigned long long* bins, void* holder);
// The loaded-volume forms: range into a four-word record (min A, max A,
// min B, max B) and the histogram over the 34^3 layout.
cudaError_t launchNvdbFieldRangeKernel(int32_t tileCount, const int32_t* activeList, const __half* fieldA,
                                       const __half* fieldB, float floorA, float floorB, int32_t* range,
                                       void* holder);
cudaError_t launchNvdbFitMassHist(int32_t tileCount, const int32_t* activeList, const __half* field, float floor,
                                  float logMin, float binsPerLog, unsigned long long* bins, void* holder);
cudaError_t launchCtlFitMinMax(int32_t tileCount, const int32_t* activeList, const NmbCtlFitSrc& src,
                               uint32_t* minBits, uint32_t* maxBits, void* holder);
cudaError_t launchCtlFitHist(int32_t tileCount, const int32_t* activeList, const NmbCtlFitSrc& src, float logMin,
                             float binsPerLog, unsigned long long* bins, void* holder);
// 16 x 16-thread blocks, ((width + 15) / 16, (height + 15) / 16) of them;
// nothing for an empty image.
cudaError_t launchSliceXY(const __half* field, const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                          int32_t z, int32_t x0, int32_t y0, int32_t width, int32_t height, float* out,
                          void* holder);
