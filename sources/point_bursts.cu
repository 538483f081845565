#include "nmb_cuda.h"

#include "sources/point_bursts.h"

#include <algorithm>
#include <cmath>

#include "core/tile_grid.h"

namespace {

// Direction d on the cube: face 2 a (+ 1 when negative) of the major axis a,
// and the two minor components over the major one, each in -1..1.
struct CubeDirection {
  int32_t face;
  float u, v;
};
__device__ __forceinline__ CubeDirection cubeDirection(float dx, float dy, float dz) {
  const float ax = fabsf(dx), ay = fabsf(dy), az = fabsf(dz);
  CubeDirection c;
  if (ax >= ay && ax >= az) {
    c.face = dx < 0.0f ? 1 : 0;
    c.u = dy / ax;
    c.v = dz / ax;
  } else if (ay >= az) {
    c.face = dy < 0.0f ? 3 : 2;
    c.u = dx / ay;
    c.v = dz / ay;
  } else {
    c.face = dz < 0.0f ? 5 : 4;
    c.u = dx / az;
    c.v = dy / az;
  }
  return c;
}

__device__ __forceinline__ int32_t clampCell(int32_t i) { return min(max(i, 0), 7); }

__device__ __forceinline__ unsigned long long burstFixed(float x) {
  return static_cast<unsigned long long>(__double2ll_rn(static_cast<double>(x)));
}

}  // namespace

__global__ void pointBurstBinKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                                    const NmbPointSeg* segments, NmbBurstFrame frame, unsigned long long* bins) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= live) return;
  int64_t r = static_cast<int64_t>(head) + i;
  if (r >= capacity) r -= capacity;
  const int32_t k = points[r].emitterSlot - 1;
  if (k < 0 || k >= kBurstSlots || !frame.burstOn[k]) return;
  const NmbPointSeg& s = segments[i];
  if (!(s.weight > 0.0f) || !(s.push > 0.0f)) return;
  const float dx = s.end[0] - frame.centre[k][0], dy = s.end[1] - frame.centre[k][1],
              dz = s.end[2] - frame.centre[k][2];
  const float dist = sqrtf(dx * dx + dy * dy + dz * dz);
  if (!(dist > 0.001f)) return;
  const float vr = (s.velocity[0] * dx + s.velocity[1] * dy + s.velocity[2] * dz) / dist;
  const float q = fminf(s.push, 1.0f);
  const CubeDirection c = cubeDirection(dx, dy, dz);
  const int32_t iu = clampCell(static_cast<int32_t>(floorf(4.0f * (c.u + 1.0f))));
  const int32_t iv = clampCell(static_cast<int32_t>(floorf(4.0f * (c.v + 1.0f))));
  unsigned long long* cell = bins + (static_cast<int64_t>(k) * kBurstCells + c.face * 64 + iv * 8 + iu) * 4;
  atomicAdd(cell + 0, burstFixed(4096.0f * q));
  atomicAdd(cell + 1, burstFixed(256.0f * q * fmaxf(vr, 0.0f)));
  atomicAdd(cell + 2, burstFixed(256.0f * q * dist));
  atomicAdd(cell + 3, burstFixed(16.0f * q * dist * dist));
}

__global__ void pointBurstFinaliseKernel(const unsigned long long* bins, float* table, NmbBurstFrame frame) {
  __shared__ float weights[kBurstCells];
  __shared__ float reaches[kBurstCells];
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t b = static_cast<int32_t>(threadIdx.x);
  if (k >= kBurstSlots) return;
  if (b < kBurstCells) {
    const unsigned long long* cell = bins + (static_cast<int64_t>(k) * kBurstCells + b) * 4;
    const double W = static_cast<double>(cell[0]) / 4096.0;
    float w = 0.0f, speed = 0.0f, reach = 0.0f;
    if (frame.burstOn[k] && W > 1e-6) {
      const double mean = static_cast<double>(cell[2]) / 256.0 / W;
      const double variance = fmax(static_cast<double>(cell[3]) / 16.0 / W - mean * mean, 0.0);
      w = static_cast<float>(W);
      reach = static_cast<float>(mean + sqrt(3.0 * variance));
      speed = static_cast<float>(static_cast<double>(cell[1]) / 256.0 / W);
    }
    float* out = table + (static_cast<int64_t>(k) * kBurstCells + b) * 3;
    out[0] = w;
    out[1] = speed;
    out[2] = reach;
    weights[b] = w;
    reaches[b] = reach;
  }
  __syncthreads();
  if (b == 0) {
    float sum = 0.0f, largest = 0.0f;
    int32_t occupied = 0;
    for (int32_t c = 0; c < kBurstCells; ++c) {
      if (weights[c] > 0.0f) {
        sum += weights[c];
        ++occupied;
      }
      largest = fmaxf(largest, reaches[c]);
    }
    float* slot = table + kBurstCellValues + 2 * k;
    const float level = occupied > 0 ? sum / static_cast<float>(occupied) : 0.0f;
    slot[0] = fmaxf(level, slot[0] * frame.keep);
    slot[1] = largest;
  }
}

__global__ void pointBurstExpandKernel(const int32_t* activeList, const uint64_t* slotKeys, float* expansion,
                                       const float* table, NmbBurstFrame frame, float rateCap) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t key = slotKeys[slot];
  const int32_t ox = 32 * tileKeyX(key), oy = 32 * tileKeyY(key), oz = 32 * tileKeyZ(key);
  const float* held = table + kBurstCellValues;

  // Does any burst reach this tile?
  bool reached = false;
  for (int32_t k = 0; k < kBurstSlots; ++k) {
    const float reach = held[2 * k + 1];
    if (!frame.burstOn[k] || !(reach > 0.0f)) continue;
    const float dx = ox + 15.5f - frame.centre[k][0], dy = oy + 15.5f - frame.centre[k][1],
                dz = oz + 15.5f - frame.centre[k][2];
    const float limit = kBurstReachPad * fmaxf(reach, frame.radius[k]) + kBurstTileReach;
    reached = reached || dx * dx + dy * dy + dz * dz <= limit * limit;
  }
  if (!reached) return;

  const int32_t lx = static_cast<int32_t>(threadIdx.x), ly = static_cast<int32_t>(threadIdx.y);
  for (int32_t lz = 0; lz < 32; ++lz) {
    float e = 0.0f;
    for (int32_t k = 0; k < kBurstSlots; ++k) {
      const float slotReach = held[2 * k + 1];
      if (!frame.burstOn[k] || !(slotReach > 0.0f)) continue;
      const float dx = static_cast<float>(ox + lx) - frame.centre[k][0];
      const float dy = static_cast<float>(oy + ly) - frame.centre[k][1];
      const float dz = static_cast<float>(oz + lz) - frame.centre[k][2];
      const float r = sqrtf(dx * dx + dy * dy + dz * dz);
      const float radius = frame.radius[k];
      if (r > kBurstReachPad * fmaxf(slotReach, radius)) continue;
      const CubeDirection c = r <= 0.001f ? cubeDirection(0.0f, 1.0f, 0.0f) : cubeDirection(dx, dy, dz);
      const float fu = 4.0f * (c.u + 1.0f) - 0.5f, fv = 4.0f * (c.v + 1.0f) - 0.5f;
      const int32_t u0 = static_cast<int32_t>(floorf(fu)), v0 = static_cast<int32_t>(floorf(fv));
      const float tu = fu - static_cast<float>(u0), tv = fv - static_cast<float>(v0);
      float Wb = 0.0f, Sb = 0.0f, Rb = 0.0f;
      for (int32_t j = 0; j < 4; ++j) {
        const int32_t cu = clampCell(u0 + (j & 1)), cv = clampCell(v0 + (j >> 1));
        const float f = ((j & 1) ? tu : 1.0f - tu) * ((j >> 1) ? tv : 1.0f - tv);
        const float* cell = table + (static_cast<int64_t>(k) * kBurstCells + c.face * 64 + cv * 8 + cu) * 3;
        Wb += f * cell[0];
        Sb += f * cell[0] * cell[1];
        Rb += f * cell[0] * cell[2];
      }
      if (!(Wb > 0.0f)) continue;
      const float reach = fmaxf(Rb / Wb, radius);
      const float level = held[2 * k];
      const float o = level > 0.0f ? fminf(Wb / (0.5f * level), 1.0f) : 0.0f;
      const float x = fminf(fmaxf((r / reach - 0.85f) / 0.3f, 0.0f), 1.0f);
      const float fade = 1.0f - x * x * (3.0f - 2.0f * x);
      e += fade * o * (Sb / Wb) * frame.strength[k] / reach;
    }
    e = fminf(e, rateCap);
    if (e > 0.0f) {
      float* v = expansion + tileValueIndex(slot, lx, ly, lz);
      if (e > *v) *v = e;
    }
  }
}

bool buildBurstFrame(const SimParams& p, NmbBurstFrame* frame) {
  *frame = NmbBurstFrame{};
  bool any = false;
  for (int32_t k = 0; k < kBurstSlots; ++k) {
    frame->strength[k] = 3.0f * p.inflateGas[k];
    frame->burstOn[k] = p.burstOn[k] != 0 && frame->strength[k] > 0.0f ? 1 : 0;
    for (int a = 0; a < 3; ++a) frame->centre[k][a] = p.burstCentre[k][a];
    frame->radius[k] = std::max(p.burstRadius[k], 2.0f);
    any = any || frame->burstOn[k] != 0;
  }
  frame->keep = std::exp(-0.5f * std::max(p.dt, 0.0f));
  return any;
}
