/*
 * Converts emitter controls and poses into the numbers a simulation step works with: packed
 * records, tile bounds, image sampling tables, poses between two states and per-slot tables. The
 * geometry half chains together: the half size and shell feed the curve record, and the two
 * placements of a stacked emitter have the form the swept bounds take. The image tables must be
 * built before anything samples by them, and rebuilt when the weights change. The slot packers
 * write straight into SimParams and return a 1-based slot, so 0 is left to mean none.
 */
#include "sources/emitter_packing.h"

#include "core/tuning.h"
#include "sources/trail_record.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

float emitterHalfSizeAndShell(float width, float thickness, bool surfaceOnly, float pixelScale, float vsScale,
                              float* shellCentre, float* shellHalf) {
  const float half = std::max(width * 0.5f * pixelScale, 0.5f);
  float centre = 0.0f, shell = half;
  if (surfaceOnly) {
    // Halving comes last because the band is stored as centre and half thickness. With half 5,
    // thickness 2 and vsScale 1 the shell is 1 and the centre 4, so the band runs from 3 to 5. The
    // cap at half keeps the centre from going negative.
    shell = std::min(std::max(thickness * vsScale, 0.5f), half) * 0.5f;
    centre = half - shell;
  }
  if (shellCentre) *shellCentre = centre;
  if (shellHalf) *shellHalf = shell;
  return half;
}

float packStackedEmitter(const EmitterScaleContext& scale, StackedEmitterPack* pack, const float* nodes,
                         const float* prevNodes, int32_t nodeCount, int32_t closed, float width, float thickness,
                         bool surfaceOnly, float windowStart, float windowEnd, float windowOffset,
                         float windowFeather, float swirlSpeed, float swirlRadius, float flowSpeed,
                         float flowWidth, float hold, float reach) {
  StackedEmitterPack p{};
  // Only the addresses go into the record, so both node arrays must outlive its use.
  p.nodes = nodes;
  p.prevNodes = prevNodes;
  p.nodeCount = nodeCount;
  p.closed = closed;
  const float half =
      emitterHalfSizeAndShell(width, thickness, surfaceOnly, scale.pixelScale, scale.vsScale, &p.shellCentre, &p.shellHalf);
  p.windowStart = windowStart * 0.01f;
  p.windowEnd = windowEnd * 0.01f;
  p.windowOffset = windowOffset * 0.01f;
  p.windowFeather = windowFeather * 0.01f;
  p.swirlSpeed = swirlSpeed * scale.forceScale;
  // Both radii are floored at half a voxel, while the speeds stay unclamped so that their sign
  // survives.
  p.swirlRadius = std::max(swirlRadius * scale.pixelScale, 0.5f);
  p.flowSpeed = flowSpeed * scale.forceScale;
  p.flowWidth = std::max(flowWidth * scale.pixelScale, 0.5f);
  p.hold = hold * 0.01f;
  // Runs after the floors above, so the reach covers the radii as stored, not as given.
  p.reach = std::max({reach * scale.pixelScale, half, p.swirlRadius, p.flowWidth * 0.5f});
  if (pack) *pack = p;
  return p.reach;
}

float emitterSpanFromAxes(const float a[3], const float b[3]) {
  const float la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const float lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  return 2.0f * std::max(la, lb);
}

bool colliderSweptBounds(const EmitterBoxPlacement& placement, const EmitterBoxPlacement& previous, TileBox* box) {
  if (!box) return false;
  *box = emptyTileBox();
  // Inverted limits, so the first corner replaces both ends.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (const EmitterBoxPlacement* p : {&placement, &previous}) {
    for (int corner = 0; corner < 8; ++corner) {
      // Bits 0, 1 and 2 of the corner number pick the side along X, Y and Z: corner 5 (binary 101)
      // is +X, -Y, +Z.
      const float sx = (corner & 1) ? 1.0f : -1.0f;
      const float sy = (corner & 2) ? 1.0f : -1.0f;
      const float sz = (corner & 4) ? 1.0f : -1.0f;
      for (int a = 0; a < 3; ++a) {
        const float v = p->centre[a] + p->axisX[a] * sx + p->axisY[a] * sy + p->axisZ[a] * sz;
        // Needed before the min and max, whose comparisons would silently drop a NaN. The box was
        // already emptied, so the caller gets no partial bounds.
        if (!std::isfinite(v)) return false;
        lo[a] = std::min(lo[a], v);
        hi[a] = std::max(hi[a], v);
      }
    }
  }
  *box = tileBoxOfVoxels(lo, hi);
  return !tileBoxEmpty(*box);
}

void stackedEmitterPlacements(const StackedEmitter& e, EmitterBoxPlacement* current, EmitterBoxPlacement* previous) {
  EmitterBoxPlacement c{};
  for (int a = 0; a < 3; ++a) {
    c.centre[a] = e.pos[a];
    c.axisX[a] = e.imageHalfAxisX[a];
    c.axisY[a] = e.imageHalfAxisY[a];
    c.axisZ[a] = e.imageNormal[a] * e.imageHalfThickness;
  }
  // Starting from the current pose makes both placements equal without interpolation, so the sweep
  // adds nothing.
  EmitterBoxPlacement p = c;
  if (e.interp) {
    for (int a = 0; a < 3; ++a) {
      p.centre[a] = e.prevPos[a];
      p.axisX[a] = e.placement[a];
      p.axisY[a] = e.placement[3 + a];
      // The previous normal is scaled by the current half thickness; a change of thickness within
      // the frame is not swept.
      p.axisZ[a] = e.placement[6 + a] * e.imageHalfThickness;
    }
  }
  if (current) *current = c;
  if (previous) *previous = p;
}

// ---- layer emission images ------------------------------------------------------------------

void buildLayerEmitCdf(LayerEmitImage* image) {
  if (!image) return;
  const int32_t w = image->width, h = image->height;
  // Sized before the early return, so the table has at least its leading 0 even for an image
  // without weights.
  image->rowTable.assign(static_cast<size_t>(std::max(h, 0)) + 1, 0.0);
  image->runningSums.assign(w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0, 0.0f);
  image->totalWeight = 0.0;
  if (!image->weights || w <= 0 || h <= 0) return;
  // Rows {1, 3} and {0, 2} give running sums 1, 4, 0, 2 and a row table 0, 4, 6. The sums restart
  // in each row; a position is found by row first, then by column within it.
  for (int32_t r = 0; r < h; ++r) {
    float s = 0.0f;
    for (int32_t c = 0; c < w; ++c) {
      const float v = image->weights[static_cast<size_t>(r) * w + c];
      s += v > 0.0f && v < 1e6f ? v : 0.0f;  // not a number or out of range: nothing
      image->runningSums[static_cast<size_t>(r) * w + c] = s;
    }
    // Row totals accumulate in double, so small rows are not lost against a large total.
    image->rowTable[r + 1] = image->rowTable[r] + static_cast<double>(s);
  }
  image->totalWeight = image->rowTable[h];
}

void destroyLayerEmitImage(LayerEmitImage* image) {
  if (!image) return;
  // Swapping with a temporary frees the memory, where clear() would keep the capacity. The pixel
  // pointers and size stay, so the tables can be built again.
  std::vector<double>().swap(image->rowTable);
  std::vector<float>().swap(image->runningSums);
  image->totalWeight = 0.0;
}

float sampleImageBilinear(const float* values, int32_t width, int32_t height, float x, float y) {
  if (!values || width <= 0 || height <= 0) return 0.0f;
  x = std::clamp(x, 0.0f, static_cast<float>(width - 1));
  y = std::clamp(y, 0.0f, static_cast<float>(height - 1));
  // A NaN passes through the clamp, and converting it to an integer below would be undefined.
  if (!(x == x)) x = 0.0f;
  if (!(y == y)) y = 0.0f;
  const int32_t i = static_cast<int32_t>(std::floor(x)), j = static_cast<int32_t>(std::floor(y));
  // On the last column or row the neighbour is the pixel itself, which keeps the read inside the
  // image.
  const int32_t i1 = i + 1 < width ? i + 1 : i, j1 = j + 1 < height ? j + 1 : j;
  const float fx = x - static_cast<float>(i), fy = y - static_cast<float>(j);
  auto v = [&](int32_t a, int32_t b) { return values[static_cast<size_t>(b) * width + a]; };
  return ((1.0f - fx) * v(i, j) + fx * v(i1, j)) * (1.0f - fy) + ((1.0f - fx) * v(i, j1) + fx * v(i1, j1)) * fy;
}

namespace {
void lerpVec(const float a[3], const float b[3], float t, float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
}
void normaliseLong(float v[3]) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A near-zero vector, such as the midpoint of two opposite normals, is left as it is instead of
  // being divided by almost nothing.
  if (l > 1e-6f)
    for (int i = 0; i < 3; ++i) v[i] /= l;
}
}  // namespace

// Right and up keep their blended lengths because those are the half extents; only the normal is
// brought back to unit length. The fraction is not clamped.
LayerEmitState lerpEmitterState(const LayerEmitState& a, const LayerEmitState& b, float t) {
  LayerEmitState s{};
  lerpVec(a.origin, b.origin, t, s.origin);
  lerpVec(a.right, b.right, t, s.right);
  lerpVec(a.up, b.up, t, s.up);
  lerpVec(a.normal, b.normal, t, s.normal);
  normaliseLong(s.normal);
  return s;
}

SpawnEmitterFrame lerpEmitterFrame(const SpawnEmitterFrame& a, const SpawnEmitterFrame& b, float t) {
  SpawnEmitterFrame f{};
  lerpVec(a.position, b.position, t, f.position);
  lerpVec(a.half, b.half, t, f.half);
  lerpVec(a.axisX, b.axisX, t, f.axisX);
  lerpVec(a.axisY, b.axisY, t, f.axisY);
  normaliseLong(f.axisX);
  normaliseLong(f.axisY);
  // Z is rebuilt from the blended X and Y, so the inputs' own Z is never read. The blended axes
  // need not be perpendicular, hence the division by the length; parallel ones leave Z at zero.
  const float z[3] = {f.axisX[1] * f.axisY[2] - f.axisX[2] * f.axisY[1], f.axisX[2] * f.axisY[0] - f.axisX[0] * f.axisY[2],
                      f.axisX[0] * f.axisY[1] - f.axisX[1] * f.axisY[0]};
  const float l = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
  if (l > 1e-6f)
    for (int i = 0; i < 3; ++i) f.axisZ[i] = z[i] / l;
  return f;
}

// ---- point slot tables -----------------------------------------------------------------------

namespace {

// An integer control word stored in the float-typed trail record.
void storeInt(float* word, int32_t v) { std::memcpy(word, &v, sizeof(v)); }
float clampUnit(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }  // a value that is not a number gives 0
float atLeastZero(float v) { return v > 0.0f ? v : 0.0f; }
}  // namespace

int32_t packOverLifeCurves(SimParams& p, int32_t slot, const float samples[kOverLifeCurves][kCurveSamples]) {
  if (slot < 0 || slot >= kPointSlots) return 0;
  bool allOne = true;
  for (int c = 0; c < kOverLifeCurves; ++c)
    for (int i = 0; i < kCurveSamples; ++i) {
      const float v = clampUnit(samples[c][i]);
      p.pointOverLife[slot][c][i] = v;
      // Compares the clamped value, so a sample of 1.5 also counts as 1.
      allOne = allOne && v == 1.0f;
    }
  p.pointSlotUsed[slot] = allOne ? 0 : 1;
  // The curves are stored either way, but 0 tells the reader to skip a table that would multiply
  // by 1. overLifeFactor takes the 1-based row and subtracts the 1 again.
  return allOne ? 0 : slot + 1;
}

int32_t packTrailSettings(SimParams& p, int32_t slot, const TrailControls& t) {
  if (slot < 0 || slot >= kPointSlots) return 0;
  float* w = p.trailSettings[slot];
  const float copies = std::clamp(std::round(t.copies), 0.0f, static_cast<float>(kMaxTrailCopies));
  // NaN survives the round and clamp; it becomes 0 copies here, before the cast.
  const int32_t copyCount = copies == copies ? static_cast<int32_t>(copies) : 0;
  // Integer words hold the bits of an int32, so a reader must copy them back as an integer, not
  // convert the float.
  storeInt(w + kTrailCopiesWord, copyCount);
  w[kTrailLengthWord] = atLeastZero(t.length);
  // Menu values 1..3 are stored as 0..2; anything else falls back to 0.
  storeInt(w + kTrailTaperModeWord, t.taperMode >= 1 && t.taperMode <= 3 ? t.taperMode - 1 : 0);
  storeInt(w + kTrailBlurWord, t.velocityBlur ? 1 : 0);
  w[kTrailAlongWord] = clampUnit(0.01f * t.jitterAlong);
  w[kTrailAcrossWord] = atLeastZero(t.jitterAcross);
  w[kTrailMixWord] = clampUnit(0.01f * t.jitterTaperMix);
  w[kTrailEvolutionWord] = atLeastZero(t.jitterEvolution);
  const float seed = std::round(atLeastZero(t.trailSeed));
  // The limit lies below INT32_MAX, so the cast cannot overflow; larger seeds all share one value.
  storeInt(w + kTrailSeedWord, seed < 2.0e9f ? static_cast<int32_t>(seed) : INT32_MAX);
  for (int i = 0; i < kCurveSamples; ++i) w[kTrailTaperWord + i] = clampUnit(t.taper[i]);
  // The record is written even when the trail is off, and the returned slot does not show it: only
  // this flag does.
  p.trailSlotUsed[slot] = t.enabled && w[kTrailLengthWord] > 0.0f && (copyCount > 0 || t.velocityBlur) ? 1 : 0;
  return slot + 1;
}
