#include <algorithm>

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "nmb_cuda.h"
#include "sources/point_advection.h"
#include "sources/point_preview.h"
#include "sources/trail_record.h"

namespace {

// A point as the guides show it at `time`: false when it is dead, not yet
// born or past its lifespan (its life, or its burn for a burning point).
// Otherwise its position (world voxels), display size and age fraction.
__device__ bool pointGuide(const NmbSimPoint& p, const NmbPointState* states, int32_t r, float time,
                           const float* overLife, int32_t overLifeRows, float* pos, float* size, float* ageFraction) {
  const float age = time - p.birth;
  const float life = fmaxf(p.life, 1e-6f);
  float lifespan = p.life;
  float u = age / life, uSize = u;
  if (pointOnBallisticPath(p)) {
    float v[3];
    ballisticPointAt(p, time, pos, v);
  } else {
    const NmbPointState& s = states[r];
    if (s.dead > 0.5f) return false;
    for (int a = 0; a < 3; ++a) pos[a] = s.position[a];
    if (pointBurning(p, s)) {
      lifespan = s.burnStart + p.burnTime - p.birth;
      const float u0 = fminf(fmaxf((s.burnStart - p.birth) / life, 0.0f), 1.0f);
      const float burnt = fminf(fmaxf((time - s.burnStart) / fmaxf(p.burnTime, 1e-6f), 0.0f), 1.0f);
      u = u0 + burnt * (1.0f - u0);
      uSize = u0;
    }
  }
  if (!(age > 0.0f && age < lifespan)) return false;
  float display = fmaxf(p.size, 0.001f);
  if (overLife && p.lifeRow >= 1 && p.lifeRow <= overLifeRows) display *= overLifeFactor(overLife, p.lifeRow, 3, uSize);
  *size = display;
  *ageFraction = u;
  return true;
}

}  // namespace

__global__ void __launch_bounds__(256)
    pointPreviewKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live, int32_t stride,
                       const NmbPointState* states, float time, const float* overLife, int32_t overLifeRows, float* out,
                       int32_t count) {
  const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (j >= count) return;
  float* rec = out + static_cast<int64_t>(j) * kPointGuideFloats;
  float pos[3] = {0.0f, 0.0f, 0.0f}, size = -1.0f, u = 0.0f;
  const int64_t k = static_cast<int64_t>(j) * stride;
  if (k < live) {
    const int32_t r = static_cast<int32_t>((head + k) % capacity);
    if (!pointGuide(points[r], states, r, time, overLife, overLifeRows, pos, &size, &u)) size = -1.0f;
  }
  rec[0] = pos[0];
  rec[1] = pos[1];
  rec[2] = pos[2];
  rec[3] = size;
  rec[4] = u;
}

__global__ void __launch_bounds__(256)
    pointPreviewTrailKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live, int32_t stride,
                            const NmbPointState* states, const NmbPointSeg* segments, int32_t m, float time,
                            const float* overLife, int32_t overLifeRows,
                            const NMB_GRID_CONSTANT NmbPointTrailFrame frame, float* out, int32_t count) {
  const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (j >= count) return;
  float* recs = out + static_cast<int64_t>(j) * m * kTrailGuideFloats;
  int32_t written = 0;
  const int64_t k = static_cast<int64_t>(j) * stride;
  if (k < live) {
    const int32_t r = static_cast<int32_t>((head + k) % capacity);
    const NmbSimPoint& p = points[r];
    const int32_t slot = p.emitterSlot - 1;
    float pos[3], size, u;
    if (slot >= 0 && slot < kPointSlots && frame.slotOn[slot] != 0 &&
        pointGuide(p, states, r, time, overLife, overLifeRows, pos, &size, &u)) {
      const uint32_t* words = frame.trail[slot];
      const float R = fmaxf(p.radiusFactor, 1.0f) * fmaxf(size, 1.0f);
      const int32_t copies = trailWordInt(words, kTrailCopiesWord);
      const int32_t n = copies < 0 ? 0 : (copies > m - 1 ? m - 1 : copies);
      for (int32_t c = 0; c <= n; ++c) {
        const NmbPointSeg& seg = segments[static_cast<int64_t>(c) * live + k];
        if (!(seg.weight > 0.0f)) continue;
        float* rec = recs + c * kTrailGuideFloats;
        for (int a = 0; a < 3; ++a) {
          rec[a] = seg.start[a];
          rec[3 + a] = seg.end[a];
        }
        rec[6] = seg.radius * size / R;
        rec[7] = u;
        rec[8] = frame.curveMeanA[slot] < 0.0f ? 1.0f : trailTaper(words, n > 0 ? static_cast<float>(c) / n : 0.0f);
        rec[9] = static_cast<float>(j);
        written |= 1 << c;
      }
    }
  }
  for (int32_t c = 0; c < m; ++c) {
    if (written & (1 << c)) continue;
    float* rec = recs + c * kTrailGuideFloats;
    for (int32_t e = 0; e < kTrailGuideFloats; ++e) rec[e] = 0.0f;
    rec[6] = -1.0f;
  }
}

PreviewThinning previewThinning(int64_t items, int64_t live, int32_t limit) {
  if (items <= 0 || live <= 0 || limit <= 0) return PreviewThinning{1, 0};
  const int64_t stride = (items + limit - 1) / limit;
  return PreviewThinning{static_cast<int32_t>(stride), static_cast<int32_t>((live + stride - 1) / stride)};
}

namespace {

// Makes the scratch hold `floats` values (grown, never shrunk).
bool holdScratch(DeviceArray* scratch, uint64_t floats) {
  if (scratch->count >= floats && scratch->data) return true;
  return allocDeviceArray32(scratch, floats);
}

// Copies `floats` values of the scratch back and keeps the records whose
// value at `visibleAt` is above 0. Returns their number.
int32_t keepVisible(SimSolver* sim, const DeviceArray& scratch, uint64_t floats, int32_t recordFloats,
                    int32_t visibleAt, std::vector<float>& out) {
  std::vector<float> host(floats);
  const cudaError_t err = copyDeviceToHostAsync(host.data(), scratch.data, floats * 4, &sim->stream);
  syncCudaStream(&sim->stream);
  // A kernel that faulted wrote nothing (or part) of this call's records.
  if (cudaGetLastError() != cudaSuccess || err != cudaSuccess) return 0;
  int32_t kept = 0;
  for (uint64_t i = 0; i + recordFloats <= floats; i += recordFloats) {
    if (!(host[i + visibleAt] > 0.0f)) continue;
    out.insert(out.end(), host.begin() + static_cast<int64_t>(i),
               host.begin() + static_cast<int64_t>(i + recordFloats));
    ++kept;
  }
  return kept;
}

int32_t overLifeRowCount(const SimSolver* sim) {
  return static_cast<int32_t>(sim->overLifeRows.size() / kOverLifeRowFloats);
}

}  // namespace

int32_t collectPointPreview(SimSolver* sim, std::vector<float>& out, int32_t maxPoints) {
  out.clear();
  if (!sim || sim->pointCount <= 0 || maxPoints <= 0 || !sim->pointRecords.data) return 0;
  const int32_t live = sim->pointCount;
  const PreviewThinning thin = previewThinning(live, live, maxPoints);
  const uint64_t floats = static_cast<uint64_t>(thin.count) * kPointGuideFloats;
  if (!holdScratch(&sim->pointPreviewScratch, floats)) return 0;
  const int32_t rows = overLifeRowCount(sim);
  NMB_LAUNCH(pointPreviewKernel, (thin.count + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointRecords.as<NmbSimPoint>(), sim->pointCapacity, sim->pointHead, live, thin.stride,
   sim->pointStates.as<NmbPointState>(), sim->pointFrameEnd, rows > 0 ? sim->overLifeTable.as<float>() : nullptr, rows,
   sim->pointPreviewScratch.as<float>(), thin.count);
  // A launch that did not run leaves an earlier call's records in the
  // scratch: those are not this frame's points.
  if (cudaGetLastError() != cudaSuccess) return 0;
  return keepVisible(sim, sim->pointPreviewScratch, floats, kPointGuideFloats, 3, out);
}

int32_t collectPointTrailPreview(SimSolver* sim, std::vector<float>& out, int32_t maxSegments) {
  out.clear();
  if (!sim || sim->pointCount <= 0 || maxSegments <= 0 || !sim->trailsOn || !sim->pointRecords.data) return 0;
  const int32_t live = sim->pointCount;
  const int32_t m = std::max(sim->trailSegmentCount, 1);
  if (sim->pointSegmentCapacity < static_cast<int64_t>(live) * m || !sim->pointSegments.data) return 0;
  const PreviewThinning thin = previewThinning(static_cast<int64_t>(live) * m, live, maxSegments);
  const uint64_t floats = static_cast<uint64_t>(thin.count) * m * kTrailGuideFloats;
  if (!holdScratch(&sim->trailPreviewScratch, floats)) return 0;
  const int32_t rows = overLifeRowCount(sim);
  NMB_LAUNCH(pointPreviewTrailKernel, (thin.count + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointRecords.as<NmbSimPoint>(), sim->pointCapacity, sim->pointHead, live, thin.stride,
   sim->pointStates.as<NmbPointState>(), sim->pointSegments.as<NmbPointSeg>(), m, sim->pointFrameEnd,
   rows > 0 ? sim->overLifeTable.as<float>() : nullptr, rows, sim->trailFrame, sim->trailPreviewScratch.as<float>(),
   thin.count);
  if (cudaGetLastError() != cudaSuccess) return 0;
  return keepVisible(sim, sim->trailPreviewScratch, floats, kTrailGuideFloats, 6, out);
}
