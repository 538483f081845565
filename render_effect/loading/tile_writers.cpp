#include "render_effect/loading/tile_writers.h"

#include "volume_io/half_float.h"
#include "volume_io/loader_threads.h"
#include "render_effect/loading/nvdb_state.h"

#include "core/tile_grid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <climits>
#include <tuple>
#include <unordered_map>

namespace {

int32_t floorDiv(int32_t v, int32_t r) { return v >= 0 ? v / r : -((-static_cast<int64_t>(v) + r - 1) / r); }

bool insideSource(const LoadContext& ctx, int32_t x, int32_t y, int32_t z) {
  return x >= ctx.sourceMin[0] && x <= ctx.sourceMax[0] && y >= ctx.sourceMin[1] && y <= ctx.sourceMax[1] &&
         z >= ctx.sourceMin[2] && z <= ctx.sourceMax[2];
}

bool maskOn(const uint64_t mask[8], uint32_t n) { return (mask[n >> 6] >> (n & 63)) & 1u; }

// The last tile a thread looked up, valid for one load stamp.
struct LastTileCache {
  uint64_t key = kEmptyTileKey;
  uint64_t stamp = 0;
  int32_t slot = -1;
};
thread_local LastTileCache t_lastTile;

void sampleVector(const VectorSource& src, VolumeSampler& vec, VolumeSampler comp[3], int32_t x, int32_t y,
                  int32_t z, float out[3]) {
  if (src.vector) {
    vec.vector(x, y, z, out);
    return;
  }
  for (int a = 0; a < 3; ++a) out[a] = comp[a].value(x, y, z);
}

// Source voxel of an output coordinate under up-res, clamped to the bounds.
int32_t upresSource(const LoadContext& ctx, int32_t v, int axis) {
  const int32_t s = static_cast<int32_t>(std::floor((static_cast<float>(v) + 0.5f) * ctx.inverse));
  return std::clamp(s, ctx.sourceMin[axis], ctx.sourceMax[axis]);
}

// Brick key of a source voxel relative to the bounds' brick (never negative
// for a voxel of the bounds).
uint64_t brickKey(const UpresOccupancy& occ, int32_t x, int32_t y, int32_t z) {
  return makeTileKey((x >> 3) - occ.base[0], (y >> 3) - occ.base[1], (z >> 3) - occ.base[2]);
}

bool occupiedAt(const UpresOccupancy& occ, int32_t x, int32_t y, int32_t z) {
  const auto it = occ.bricks.find(brickKey(occ, x, y, z));
  if (it == occ.bricks.end()) return false;
  return (it->second.rows[z & 7] >> ((y & 7) * 8 + (x & 7))) & 1u;
}

// Source voxel of an output coordinate from the per-axis table.
int32_t sourceOf(const LoadContext& ctx, int32_t v, int axis) {
  return ctx.occupancy.sourceOf[axis][static_cast<size_t>(int64_t{v} - ctx.outputMin[axis])];
}

// The occupancy of the source voxels [lo, hi] (inclusive, a few bricks wide)
// as bytes, x fastest, for the scan of one output tile.
void occupancyBox(const UpresOccupancy& occ, const int32_t lo[3], const int32_t hi[3], std::vector<uint8_t>* out) {
  const int32_t n[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
  out->assign(static_cast<size_t>(n[0]) * n[1] * n[2], 0);
  for (int32_t bz = lo[2] >> 3; bz <= hi[2] >> 3; ++bz)
    for (int32_t by = lo[1] >> 3; by <= hi[1] >> 3; ++by)
      for (int32_t bx = lo[0] >> 3; bx <= hi[0] >> 3; ++bx) {
        const auto it = occ.bricks.find(brickKey(occ, bx * 8, by * 8, bz * 8));
        if (it == occ.bricks.end()) continue;
        const UpresOccupancy::Brick& b = it->second;
        for (int32_t z = std::max(lo[2], bz * 8); z <= std::min(hi[2], bz * 8 + 7); ++z)
          for (int32_t y = std::max(lo[1], by * 8); y <= std::min(hi[1], by * 8 + 7); ++y) {
            const uint64_t row = b.rows[z & 7] >> ((y & 7) * 8);
            if (!(row & 0xFFu)) continue;
            for (int32_t x = std::max(lo[0], bx * 8); x <= std::min(hi[0], bx * 8 + 7); ++x)
              if ((row >> (x & 7)) & 1u)
                (*out)[static_cast<size_t>((int64_t{z - lo[2]} * n[1] + (y - lo[1])) * n[0] + (x - lo[0]))] = 1;
          }
      }
}

// The output voxels of the tile `key` inside the output bounds, [lo, hi], and
// the source voxels they read, [slo, shi]; false when the tile lies outside.
bool tileRanges(const LoadContext& ctx, uint64_t key, int32_t lo[3], int32_t hi[3], int32_t slo[3], int32_t shi[3]) {
  const int32_t tc[3] = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(tc[a] * kNvdbTileSize, ctx.outputMin[a]);
    hi[a] = std::min(tc[a] * kNvdbTileSize + kNvdbTileSize - 1, ctx.outputMax[a]);
    if (lo[a] > hi[a]) return false;
    slo[a] = sourceOf(ctx, lo[a], a);
    shi[a] = sourceOf(ctx, hi[a], a);
  }
  return true;
}

// Calls fn(x, y, z, sx, sy, sz) for every output voxel of the tile whose
// source voxel is occupied, z outermost, then y, then x; fn returns false to
// stop. `box` is scratch.
template <class Fn>
void forOccupiedOutputVoxels(const LoadContext& ctx, uint64_t key, std::vector<uint8_t>* box, Fn&& fn) {
  int32_t lo[3], hi[3], slo[3], shi[3];
  if (!tileRanges(ctx, key, lo, hi, slo, shi)) return;
  occupancyBox(ctx.occupancy, slo, shi, box);
  const int64_t nx = shi[0] - slo[0] + 1, ny = shi[1] - slo[1] + 1;
  for (int32_t z = lo[2]; z <= hi[2]; ++z) {
    const int32_t sz = sourceOf(ctx, z, 2);
    for (int32_t y = lo[1]; y <= hi[1]; ++y) {
      const int32_t sy = sourceOf(ctx, y, 1);
      const uint8_t* row = box->data() + ((int64_t{sz} - slo[2]) * ny + (sy - slo[1])) * nx;
      for (int32_t x = lo[0]; x <= hi[0]; ++x) {
        const int32_t sx = sourceOf(ctx, x, 0);
        if (row[sx - slo[0]] && !fn(x, y, z, sx, sy, sz)) return;
      }
    }
  }
}

// One pass of the dilation along an axis (0 x, 1 y, 2 z): every bit is set
// where a bit within 2 voxels along the axis is set, across brick faces.
void dilateAlong(UpresOccupancy* occ, int axis, const int32_t maxBrick[3]) {
  using Brick = UpresOccupancy::Brick;
  const int shift = 21 * axis;
  const Brick empty;
  auto get = [&](uint64_t k) -> const Brick& {
    const auto it = occ->bricks.find(k);
    return it == occ->bricks.end() ? empty : it->second;
  };
  std::vector<uint64_t> candidates;
  candidates.reserve(occ->bricks.size() * 3);
  for (const auto& kv : occ->bricks) {
    const int64_t c = static_cast<int64_t>((kv.first >> shift) & 0x1FFFFFull) - 1048576;
    for (int d = -1; d <= 1; ++d) {
      if (c + d < 0 || c + d > maxBrick[axis]) continue;
      candidates.push_back(static_cast<uint64_t>(static_cast<int64_t>(kv.first) + (int64_t{d} << shift)));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::unordered_map<uint64_t, Brick, UpresOccupancy::KeyHash> out;
  out.reserve(candidates.size());
  constexpr uint64_t kNotLow1 = 0xFEFEFEFEFEFEFEFEull, kNotLow2 = 0xFCFCFCFCFCFCFCFCull;
  constexpr uint64_t kNotHigh1 = 0x7F7F7F7F7F7F7F7Full, kNotHigh2 = 0x3F3F3F3F3F3F3F3Full;
  constexpr uint64_t kLow1 = 0x0101010101010101ull, kLow2 = 0x0303030303030303ull;
  constexpr uint64_t kHigh1 = 0x8080808080808080ull, kHigh2 = 0xC0C0C0C0C0C0C0C0ull;
  for (uint64_t k : candidates) {
    const Brick& c = get(k);
    const Brick& lo = get(k - (uint64_t{1} << shift));
    const Brick& hi = get(k + (uint64_t{1} << shift));
    Brick b;
    uint64_t any = 0;
    for (int w = 0; w < 8; ++w) {
      uint64_t v = c.rows[w];
      if (axis == 0) {
        const uint64_t l = lo.rows[w], h = hi.rows[w];
        v |= ((v << 1) & kNotLow1) | ((v << 2) & kNotLow2) | ((v >> 1) & kNotHigh1) | ((v >> 2) & kNotHigh2) |
             ((l >> 7) & kLow1) | ((l >> 6) & kLow2) | ((h << 7) & kHigh1) | ((h << 6) & kHigh2);
      } else if (axis == 1) {
        const uint64_t l = lo.rows[w], h = hi.rows[w];
        v |= (v << 8) | (v << 16) | (v >> 8) | (v >> 16) | (l >> 56) | (l >> 48) | (h << 56) | (h << 48);
      } else {
        for (int d = -2; d <= 2; ++d) {
          const int i = w + d;
          v |= i < 0 ? lo.rows[i + 8] : (i > 7 ? hi.rows[i - 8] : c.rows[i]);
        }
      }
      b.rows[w] = v;
      any |= v;
    }
    if (any) out.emplace(k, b);
  }
  occ->bricks.swap(out);
}

// Voxels of block `b`: calls fn(x, y, z, value) for its active voxels inside
// the source bounds, in increasing voxel order; fn returns false to stop.
template <class Fn>
void forActiveVoxels(const LoadContext& ctx, const VolumeGridHandle& grid, const VolumeBlock& b, Fn&& fn) {
  uint64_t mask[8];
  float values[512];
  readVolumeBlock(grid, b, mask, values);
  for (uint32_t n = 0; n < 512; ++n) {
    if (!maskOn(mask, n)) continue;
    const int32_t x = b.origin[0] + static_cast<int32_t>(n >> 6);
    const int32_t y = b.origin[1] + static_cast<int32_t>((n >> 3) & 7);
    const int32_t z = b.origin[2] + static_cast<int32_t>(n & 7);
    if (!insideSource(ctx, x, y, z)) continue;
    if (!fn(x, y, z, values[n])) return;
  }
}

// Uniform cubic B-spline weights of the fraction of p, and the floor of p.
inline void bsplineWeights(float p, int32_t* i0, float w[4]) {
  const float fl = std::floor(p);
  *i0 = static_cast<int32_t>(fl);
  const float t = p - fl;
  const float t2 = t * t, t3 = t2 * t;
  w[0] = (1.0f - 3.0f * t + 3.0f * t2 - t3) / 6.0f;
  w[1] = (4.0f - 6.0f * t2 + 3.0f * t3) / 6.0f;
  w[2] = (1.0f + 3.0f * t + 3.0f * t2 - 3.0f * t3) / 6.0f;
  w[3] = t3 / 6.0f;
}

// The up-res filter's sum at floors (ix, iy, iz) with the given weights,
// value(x, y, z) reading a source voxel: the terms in the filter's order (z,
// then y, then x), a (y, z) row of weight 0 left unread, every value as
// staged (its replacements noted in *seen).
template <typename Value>
inline float bsplineSum(int32_t ix, int32_t iy, int32_t iz, const float wx[4], const float wy[4], const float wz[4],
                        const Value& value, uint32_t* seen) {
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 4; ++j) {
      const float wyz = wy[j] * wz[k];
      if (wyz == 0.0f) continue;
      for (int i = 0; i < 4; ++i) sum += wx[i] * wyz * stageableValue(value(ix - 1 + i, iy - 1 + j, iz - 1 + k), seen);
    }
  }
  return sum;
}

// Up-res sampling position, in source voxels, of output coordinate v.
inline float upresPosition(const LoadContext& ctx, int32_t v) {
  return (static_cast<float>(v) + 0.5f) * ctx.inverse - 0.5f;
}

// Stages one voxel at element idx: density, temperature and flame as given
// (with the kinds the up-res filter replaced), colour and velocity from
// source voxel (sx, sy, sz); each value as staged (stageableValue), written
// as half, or added to the accumulators when reducing.
void stageVoxel(LoadContext* ctx, LoadSamplers& s, size_t idx, const float scalars[3], const uint32_t filtered[3],
                int32_t sx, int32_t sy, int32_t sz) {
  float colour[3] = {0, 0, 0}, velocity[3] = {0, 0, 0};
  if (ctx->colour.present()) sampleVector(ctx->colour, s.colourVector, s.colour, sx, sy, sz, colour);
  if (ctx->velocity.present()) sampleVector(ctx->velocity, s.velocityVector, s.velocity, sx, sy, sz, velocity);
  float values[kLoadFieldCount] = {scalars[0], scalars[1], scalars[2], colour[0],  colour[1],
                                   colour[2],  velocity[0], velocity[1], velocity[2]};
  for (int fi = 0; fi < kLoadFieldCount; ++fi) {
    if (!ctx->present[fi]) continue;
    uint32_t kinds = fi < 3 ? filtered[fi] : 0u;
    values[fi] = stageableValue(values[fi], &kinds);
    if (kinds & kReplacedNaN) ctx->replacedNaN[fi].fetch_add(1, std::memory_order_relaxed);
    if (kinds & kReplacedClamped) ctx->replacedClamped[fi].fetch_add(1, std::memory_order_relaxed);
  }
  if (ctx->reduction < 2) {
    for (int fi = 0; fi < kLoadFieldCount; ++fi) {
      if (ctx->present[fi]) ctx->staging[fi][idx] = floatToHalfBits(values[fi]);
    }
    return;
  }
  for (int fi = 0; fi < kLoadFieldCount; ++fi) {
    if (ctx->present[fi]) ctx->accumulators[fi][idx] += values[fi];
  }
  if (ctx->sampleCounts[idx] < 255) ++ctx->sampleCounts[idx];
}

// The values of one scalar grid over a box of source voxels, read one 8^3
// block at a time, so that each block is fetched once per output tile
// however many output voxels read it. When every value is stageable as it
// is (the usual case), each row of the box also has a mask of its non-zero
// values, so that the filter adds only those.
struct SourceBox {
  int32_t lo[3] = {0, 0, 0};
  int32_t n[3] = {0, 0, 0};
  std::vector<float> values;   // x fastest, then y, then z
  std::vector<uint64_t> masks;  // per row (y, z): bit x - lo[0] set where the value is not 0
  bool plain = false;           // no value replaced by stageableValue, and masks set

  void gather(VolumeSampler& grid, const int32_t boxLo[3], const int32_t boxHi[3]) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = boxLo[a];
      n[a] = boxHi[a] - boxLo[a] + 1;
    }
    values.resize(static_cast<size_t>(n[0]) * n[1] * n[2]);
    for (int32_t bz = boxLo[2] >> 3; bz <= boxHi[2] >> 3; ++bz)
      for (int32_t by = boxLo[1] >> 3; by <= boxHi[1] >> 3; ++by)
        for (int32_t bx = boxLo[0] >> 3; bx <= boxHi[0] >> 3; ++bx)
          for (int32_t z = std::max(boxLo[2], bz * 8); z <= std::min(boxHi[2], bz * 8 + 7); ++z)
            for (int32_t y = std::max(boxLo[1], by * 8); y <= std::min(boxHi[1], by * 8 + 7); ++y) {
              float* r = values.data() + (static_cast<int64_t>(z - lo[2]) * n[1] + (y - lo[1])) * n[0] - lo[0];
              for (int32_t x = std::max(boxLo[0], bx * 8); x <= std::min(boxHi[0], bx * 8 + 7); ++x)
                r[x] = grid.value(x, y, z);
            }
    uint32_t kinds = 0;
    for (float v : values) stageableValue(v, &kinds);
    plain = kinds == 0 && n[0] <= 64;
    if (!plain) return;
    masks.assign(static_cast<size_t>(n[1]) * n[2], 0);
    for (size_t row = 0; row < masks.size(); ++row) {
      const float* r = values.data() + row * static_cast<size_t>(n[0]);
      uint64_t m = 0;
      for (int32_t x = 0; x < n[0]; ++x) m |= uint64_t{r[x] != 0.0f} << x;
      masks[row] = m;
    }
  }
  int64_t rowIndex(int32_t y, int32_t z) const { return static_cast<int64_t>(z - lo[2]) * n[1] + (y - lo[1]); }
  const float* row(int32_t y, int32_t z) const { return values.data() + rowIndex(y, z) * n[0] - lo[0]; }
};

// Per axis of one output tile: the floor of each output coordinate's
// sampling position and its four weights, indexed by coordinate - lo.
struct AxisWeights {
  std::vector<int32_t> floor;
  std::vector<float> weights;  // 4 per coordinate
  void build(const LoadContext& ctx, int32_t lo, int32_t hi) {
    const size_t count = static_cast<size_t>(hi - lo + 1);
    floor.resize(count);
    weights.resize(4 * count);
    for (size_t i = 0; i < count; ++i)
      bsplineWeights(upresPosition(ctx, lo + static_cast<int32_t>(i)), &floor[i], &weights[4 * i]);
  }
};

// sampleCubicBSpline of the box at the position whose floors and weights
// are given: the same terms, added in the same order.
inline float boxCubicBSpline(const SourceBox& box, int32_t ix, int32_t iy, int32_t iz, const float wx[4],
                             const float wy[4], const float wz[4], uint32_t* kinds) {
  return bsplineSum(
      ix, iy, iz, wx, wy, wz, [&](int32_t x, int32_t y, int32_t z) { return box.row(y, z)[x]; }, kinds);
}

// The rows of a plain box that the filter reads for one output (y, z) row,
// in the filter's order (z, then y), without those whose weight is 0 or
// whose values are all 0.
struct RowTerms {
  struct Term {
    float wyz;
    uint64_t mask;
    const float* row;  // indexed by source x
  };
  Term terms[16];
  int count = 0;
  void build(const SourceBox& box, int32_t iy, int32_t iz, const float wy[4], const float wz[4]) {
    count = 0;
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 4; ++j) {
        const float wyz = wy[j] * wz[k];
        if (wyz == 0.0f) continue;
        const uint64_t mask = box.masks[static_cast<size_t>(box.rowIndex(iy - 1 + j, iz - 1 + k))];
        if (mask) terms[count++] = {wyz, mask, box.row(iy - 1 + j, iz - 1 + k)};
      }
  }
};

// boxCubicBSpline of a plain box along one output row: the terms of values
// that are 0 are left out. Each would add a zero to a sum that is never -0
// (it starts at +0, and a sum of opposite values is +0), which leaves the
// sum as it is, so the result is the same to the bit.
inline float plainCubicBSpline(const SourceBox& box, const RowTerms& rows, int32_t ix, const float wx[4]) {
  const int shift = ix - 1 - box.lo[0];
  float sum = 0.0f;
  for (int t = 0; t < rows.count; ++t) {
    const RowTerms::Term& term = rows.terms[t];
    const float* row = term.row + (ix - 1);
    for (uint32_t bits = static_cast<uint32_t>(term.mask >> shift) & 0xFu; bits; bits &= bits - 1) {
      const int i = __builtin_ctz(bits);
      sum += wx[i] * term.wyz * row[i];
    }
  }
  return sum;
}

// Scratch of one thread of the up-res fill.
struct UpresScratch {
  std::vector<uint8_t> occupancy;
  SourceBox boxes[3];  // density, temperature, flame
  RowTerms rows[3];
  AxisWeights axes[3];
};

// Up-res fill of the output tile of slot `slot`: every output voxel of the
// tile whose source voxel is occupied, as storeVoxelInTile stages it, with
// the filter reading the tile's source footprint gathered once.
void fillUpresTile(LoadContext* ctx, LoadSamplers& s, int32_t slot, UpresScratch* scratch) {
  const uint64_t key = ctx->table->keys[static_cast<size_t>(slot)];
  int32_t lo[3], hi[3], slo[3], shi[3];
  if (!tileRanges(*ctx, key, lo, hi, slo, shi)) return;
  int32_t boxLo[3], boxHi[3];
  for (int a = 0; a < 3; ++a) {
    AxisWeights& axis = scratch->axes[a];
    axis.build(*ctx, lo[a], hi[a]);
    boxLo[a] = axis.floor.front() - 1;
    boxHi[a] = axis.floor.back() + 2;
  }
  VolumeSampler* grids[3] = {&s.density, ctx->temperature ? &s.temperature : nullptr,
                             ctx->flame ? &s.flame : nullptr};
  for (int g = 0; g < 3; ++g)
    if (grids[g]) scratch->boxes[g].gather(*grids[g], boxLo, boxHi);
  const AxisWeights& ax = scratch->axes[0];
  const AxisWeights& ay = scratch->axes[1];
  const AxisWeights& az = scratch->axes[2];
  int32_t rowY = INT32_MIN, rowZ = INT32_MIN;
  forOccupiedOutputVoxels(*ctx, key, &scratch->occupancy,
                          [&](int32_t x, int32_t y, int32_t z, int32_t sx, int32_t sy, int32_t sz) {
                            const size_t i = static_cast<size_t>(x - lo[0]), j = static_cast<size_t>(y - lo[1]),
                                         k = static_cast<size_t>(z - lo[2]);
                            if (y != rowY || z != rowZ) {
                              rowY = y;
                              rowZ = z;
                              for (int g = 0; g < 3; ++g)
                                if (grids[g] && scratch->boxes[g].plain)
                                  scratch->rows[g].build(scratch->boxes[g], ay.floor[j], az.floor[k],
                                                         &ay.weights[4 * j], &az.weights[4 * k]);
                            }
                            float scalars[3] = {0.0f, 0.0f, 0.0f};
                            uint32_t filtered[3] = {0, 0, 0};
                            for (int g = 0; g < 3; ++g) {
                              if (!grids[g]) continue;
                              const SourceBox& box = scratch->boxes[g];
                              scalars[g] = box.plain ? plainCubicBSpline(box, scratch->rows[g], ax.floor[i],
                                                                         &ax.weights[4 * i])
                                                     : boxCubicBSpline(box, ax.floor[i], ay.floor[j], az.floor[k],
                                                                       &ax.weights[4 * i], &ay.weights[4 * j],
                                                                       &az.weights[4 * k], &filtered[g]);
                            }
                            const size_t idx = static_cast<size_t>(
                                nvdbTileIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z)));
                            stageVoxel(ctx, s, idx, scalars, filtered, sx, sy, sz);
                            return true;
                          });
}

bool passesRole(GridRole role, float v) {
  switch (role) {
    case GridRole::Density: return true;
    case GridRole::Temperature: return std::fabs(v) > kExtraVoxelThreshold;
    case GridRole::Flame: return v > kExtraVoxelThreshold;
  }
  return false;
}

}  // namespace

size_t HostTileTable::KeyHash::operator()(uint64_t key) const { return static_cast<size_t>(tileHashValue(key)); }
size_t UpresOccupancy::KeyHash::operator()(uint64_t key) const { return static_cast<size_t>(tileHashValue(key)); }

uint64_t UpresOccupancy::bytes() const {
  // A node holds the key and the brick beside the map's links; a bucket is a pointer.
  return bricks.size() * (sizeof(uint64_t) + sizeof(Brick) + 16) + bricks.bucket_count() * sizeof(void*);
}

void HostTileTable::reserve(size_t keyCount, size_t tableCount) {
  keys.reserve(keyCount);
  slots.reserve(tableCount);
}

int32_t HostTileTable::find(uint64_t key) const {
  const auto it = slots.find(key);
  return it == slots.end() ? -1 : it->second;
}

void HostTileTable::insert(uint64_t key) {
  if (key == kEmptyTileKey) return;
  if (slots.emplace(key, static_cast<int32_t>(keys.size())).second) keys.push_back(key);
}

void insertTileKey(HostTileTable* table, int32_t x, int32_t y, int32_t z) {
  table->insert(makeTileKey(tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)));
}

uint64_t nextLoadStamp() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void markPresentFields(LoadContext* ctx) {
  ctx->present[kFieldDensity] = ctx->density != nullptr;
  ctx->present[kFieldTemperature] = ctx->temperature != nullptr;
  ctx->present[kFieldFlame] = ctx->flame != nullptr;
  for (int a = 0; a < 3; ++a) {
    ctx->present[kFieldColourX + a] = ctx->colour.present();
    ctx->present[kFieldVelocityX + a] = ctx->velocity.present();
  }
}

uint64_t stagingBytes(const LoadContext& ctx, int64_t tileCount) {
  const uint64_t elements = static_cast<uint64_t>(tileCount) * kNvdbTileValues;
  uint64_t fields = 0;
  for (bool p : ctx.present) fields += p ? 1 : 0;
  uint64_t bytes = elements * 2 * fields;
  if (ctx.reduction > 1) bytes += elements * (4 * fields + 1);
  return bytes;
}

bool allocateStaging(LoadContext* ctx, int64_t tileCount) {
  const size_t elements = static_cast<size_t>(tileCount) * kNvdbTileValues;
  try {
    for (int f = 0; f < kLoadFieldCount; ++f) {
      if (!ctx->present[f]) continue;
      ctx->staging[f].assign(elements, 0);
      if (ctx->reduction > 1) ctx->accumulators[f].assign(elements, 0.0f);
    }
    if (ctx->reduction > 1) ctx->sampleCounts.assign(elements, 0);
  } catch (const std::bad_alloc&) {
    for (int f = 0; f < kLoadFieldCount; ++f) {
      std::vector<uint16_t>().swap(ctx->staging[f]);
      std::vector<float>().swap(ctx->accumulators[f]);
    }
    std::vector<uint8_t>().swap(ctx->sampleCounts);
    return false;
  }
  return true;
}

LoadSamplers::LoadSamplers(const LoadContext& ctx)
    : density(ctx.density),
      temperature(ctx.temperature),
      flame(ctx.flame),
      colour{VolumeSampler(ctx.colour.component[0]), VolumeSampler(ctx.colour.component[1]),
             VolumeSampler(ctx.colour.component[2])},
      colourVector(ctx.colour.vector),
      velocity{VolumeSampler(ctx.velocity.component[0]), VolumeSampler(ctx.velocity.component[1]),
               VolumeSampler(ctx.velocity.component[2])},
      velocityVector(ctx.velocity.vector) {}

bool discoverLeafTiles(LoadContext* ctx, const VolumeGridHandle* grid, GridRole role) {
  if (!grid) return true;
  std::vector<VolumeBlock> blocks;
  if (!collectVolumeBlocks(*grid, ctx->sourceMin, ctx->sourceMax, ctx->maxBlocks, &blocks)) return false;
  const int32_t r = ctx->reduction;
  for (const VolumeBlock& b : blocks) {
    bool found = false;
    forActiveVoxels(*ctx, *grid, b, [&](int32_t, int32_t, int32_t, float v) {
      found = passesRole(role, v);
      return !found;
    });
    if (!found) continue;
    if (r > 1) {
      insertTileKey(ctx->table, floorDiv(b.origin[0], r), floorDiv(b.origin[1], r), floorDiv(b.origin[2], r));
    } else {
      insertTileKey(ctx->table, b.origin[0], b.origin[1], b.origin[2]);
    }
  }
  return true;
}

bool isSourceVoxelOccupied(const LoadContext& ctx, LoadSamplers& s, int32_t x, int32_t y, int32_t z) {
  if (s.density.isActive(x, y, z)) return true;
  if (ctx.temperatureAligned && s.temperature.isActive(x, y, z) &&
      std::fabs(s.temperature.value(x, y, z)) > kExtraVoxelThreshold) {
    return true;
  }
  return ctx.flameAligned && s.flame.isActive(x, y, z) && s.flame.value(x, y, z) > kExtraVoxelThreshold;
}

bool buildOccupancy(LoadContext* ctx, uint64_t maxBytes) {
  UpresOccupancy& occ = ctx->occupancy;
  occ.bricks.clear();
  int32_t maxBrick[3];
  for (int a = 0; a < 3; ++a) {
    occ.base[a] = ctx->sourceMin[a] >> 3;
    maxBrick[a] = (ctx->sourceMax[a] >> 3) - occ.base[a];
    // The source voxel of every output coordinate, as upresSource gives it.
    std::vector<int32_t>& table = occ.sourceOf[a];
    table.resize(static_cast<size_t>(int64_t{ctx->outputMax[a]} - ctx->outputMin[a] + 1));
    for (size_t i = 0; i < table.size(); ++i) table[i] = upresSource(*ctx, ctx->outputMin[a] + static_cast<int32_t>(i), a);
  }
  struct Source {
    const VolumeGridHandle* grid;
    GridRole role;
  };
  const Source sources[] = {{ctx->density, GridRole::Density},
                            {ctx->temperatureAligned ? ctx->temperature : nullptr, GridRole::Temperature},
                            {ctx->flameAligned ? ctx->flame : nullptr, GridRole::Flame}};
  std::vector<VolumeBlock> blocks;
  for (const Source& src : sources) {
    if (!src.grid) continue;
    if (!collectVolumeBlocks(*src.grid, ctx->sourceMin, ctx->sourceMax, ctx->maxBlocks, &blocks)) return false;
    for (const VolumeBlock& b : blocks) {
      uint64_t key = kEmptyTileKey;
      UpresOccupancy::Brick* brick = nullptr;
      forActiveVoxels(*ctx, *src.grid, b, [&](int32_t x, int32_t y, int32_t z, float v) {
        if (!passesRole(src.role, v)) return true;
        const uint64_t k = brickKey(occ, x, y, z);
        if (k != key) {
          key = k;
          brick = &occ.bricks[k];
        }
        brick->rows[z & 7] |= uint64_t{1} << ((y & 7) * 8 + (x & 7));
        return true;
      });
    }
    if (occ.bytes() > maxBytes) return false;
  }
  // The 5 x 5 x 5 cube, one axis at a time, then clipped to the bounds
  // (clipping once at the end gives what clipping after each axis gives).
  for (int axis = 0; axis < 3; ++axis) {
    dilateAlong(&occ, axis, maxBrick);
    if (occ.bytes() > maxBytes) return false;
  }
  for (auto it = occ.bricks.begin(); it != occ.bricks.end();) {
    const uint64_t k = it->first;
    const int32_t b[3] = {tileKeyX(k) + occ.base[0], tileKeyY(k) + occ.base[1], tileKeyZ(k) + occ.base[2]};
    uint64_t xy = 0;
    for (int32_t ly = 0; ly < 8; ++ly) {
      const int32_t y = b[1] * 8 + ly;
      if (y < ctx->sourceMin[1] || y > ctx->sourceMax[1]) continue;
      for (int32_t lx = 0; lx < 8; ++lx) {
        const int32_t x = b[0] * 8 + lx;
        if (x >= ctx->sourceMin[0] && x <= ctx->sourceMax[0]) xy |= uint64_t{1} << (ly * 8 + lx);
      }
    }
    uint64_t any = 0;
    for (int32_t lz = 0; lz < 8; ++lz) {
      const int32_t z = b[2] * 8 + lz;
      uint64_t& row = it->second.rows[lz];
      row = z >= ctx->sourceMin[2] && z <= ctx->sourceMax[2] ? row & xy : 0;
      any |= row;
    }
    it = any ? std::next(it) : occ.bricks.erase(it);
  }
  return true;
}

void discoverUpresTiles(LoadContext* ctx) {
  const UpresOccupancy& occ = ctx->occupancy;
  // Candidate tiles: those over the output voxels that read an occupied brick.
  std::vector<uint64_t> candidates;
  for (const auto& kv : occ.bricks) {
    const int32_t b[3] = {tileKeyX(kv.first) + occ.base[0], tileKeyY(kv.first) + occ.base[1],
                          tileKeyZ(kv.first) + occ.base[2]};
    int32_t t0[3], t1[3];
    bool none = false;
    for (int a = 0; a < 3; ++a) {
      const int32_t s0 = std::max(b[a] * 8, ctx->sourceMin[a]), s1 = std::min(b[a] * 8 + 7, ctx->sourceMax[a]);
      const std::vector<int32_t>& table = occ.sourceOf[a];
      const auto first = std::lower_bound(table.begin(), table.end(), s0);
      const auto last = std::upper_bound(table.begin(), table.end(), s1);
      if (first == last) {
        none = true;
        break;
      }
      t0[a] = tileOfVoxel(ctx->outputMin[a] + static_cast<int32_t>(first - table.begin()));
      t1[a] = tileOfVoxel(ctx->outputMin[a] + static_cast<int32_t>(last - table.begin()) - 1);
    }
    if (none) continue;
    for (int32_t tz = t0[2]; tz <= t1[2]; ++tz)
      for (int32_t ty = t0[1]; ty <= t1[1]; ++ty)
        for (int32_t tx = t0[0]; tx <= t1[0]; ++tx) candidates.push_back(makeTileKey(tx, ty, tz));
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Each tile is ranked by its first occupied output voxel in a z, y, x scan,
  // which is the order a voxel-by-voxel scan of the bounds would meet it.
  std::vector<std::tuple<int32_t, int32_t, int32_t>> firsts(candidates.size(), {INT32_MAX, 0, 0});
  std::vector<uint8_t> found(candidates.size(), 0);
  parallelForTiles(static_cast<int64_t>(candidates.size()), 16, [&](int64_t begin, int64_t end) {
    std::vector<uint8_t> box;
    for (int64_t i = begin; i < end; ++i) {
      forOccupiedOutputVoxels(*ctx, candidates[static_cast<size_t>(i)], &box,
                              [&](int32_t x, int32_t y, int32_t z, int32_t, int32_t, int32_t) {
                                firsts[static_cast<size_t>(i)] = {z, y, x};
                                found[static_cast<size_t>(i)] = 1;
                                return false;
                              });
    }
  });
  std::vector<std::tuple<int32_t, int32_t, int32_t>> order;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (found[i]) order.push_back(firsts[i]);
  std::sort(order.begin(), order.end());
  for (const auto& [z, y, x] : order) insertTileKey(ctx->table, x, y, z);
}

float sampleCubicBSpline(VolumeSampler& grid, float px, float py, float pz, uint32_t* kinds) {
  uint32_t seen = 0;
  int32_t ix, iy, iz;
  float wx[4], wy[4], wz[4];
  bsplineWeights(px, &ix, wx);
  bsplineWeights(py, &iy, wy);
  bsplineWeights(pz, &iz, wz);
  const float sum = bsplineSum(
      ix, iy, iz, wx, wy, wz, [&](int32_t x, int32_t y, int32_t z) { return grid.value(x, y, z); }, &seen);
  if (kinds) *kinds |= seen;
  return sum;
}

void storeVoxelInTile(LoadContext* ctx, LoadSamplers& s, int32_t x, int32_t y, int32_t z, int32_t sx, int32_t sy,
                      int32_t sz, const float* densityValue) {
  const int32_t r = ctx->reduction;
  if (r > 1) {
    x = floorDiv(x, r);
    y = floorDiv(y, r);
    z = floorDiv(z, r);
  }
  const uint64_t key = makeTileKey(tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z));
  LastTileCache& cache = t_lastTile;
  int32_t slot;
  if (cache.key == key && cache.stamp == ctx->loadStamp) {
    slot = cache.slot;
  } else {
    slot = ctx->table->find(key);
    if (slot < 0) return;
    cache = {key, ctx->loadStamp, slot};
  }
  float scalars[3] = {0.0f, 0.0f, 0.0f};  // density, temperature, flame
  uint32_t filtered[3] = {0, 0, 0};       // kinds replaced under the up-res filter, per scalar field
  if (ctx->upres == 1) {
    scalars[0] = densityValue ? *densityValue : s.density.value(sx, sy, sz);
    if (ctx->temperature) scalars[1] = s.temperature.value(sx, sy, sz);
    if (ctx->flame) scalars[2] = s.flame.value(sx, sy, sz);
  } else {
    const float px = upresPosition(*ctx, x), py = upresPosition(*ctx, y), pz = upresPosition(*ctx, z);
    scalars[0] = sampleCubicBSpline(s.density, px, py, pz, &filtered[0]);
    if (ctx->temperature) scalars[1] = sampleCubicBSpline(s.temperature, px, py, pz, &filtered[1]);
    if (ctx->flame) scalars[2] = sampleCubicBSpline(s.flame, px, py, pz, &filtered[2]);
  }
  const size_t idx = static_cast<size_t>(nvdbTileIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z)));
  stageVoxel(ctx, s, idx, scalars, filtered, sx, sy, sz);
}

bool writeDensityLeaves(LoadContext* ctx) {
  if (!ctx->density) return false;
  std::vector<VolumeBlock> blocks;
  if (!collectVolumeBlocks(*ctx->density, ctx->sourceMin, ctx->sourceMax, ctx->maxBlocks, &blocks)) return true;
  // Every range has its own samplers, so passes with vector fields run in
  // parallel too.
  parallelForTiles(static_cast<int64_t>(blocks.size()), 256, [&](int64_t begin, int64_t end) {
    LoadSamplers s(*ctx);
    for (int64_t i = begin; i < end; ++i) {
      forActiveVoxels(*ctx, *ctx->density, blocks[static_cast<size_t>(i)], [&](int32_t x, int32_t y, int32_t z, float v) {
        storeVoxelInTile(ctx, s, x, y, z, x, y, z, &v);
        return true;
      });
    }
  });
  return true;
}

void writeExtraVoxels(LoadContext* ctx, GridRole role) {
  const VolumeGridHandle* grid = role == GridRole::Temperature ? ctx->temperature : ctx->flame;
  const bool aligned = role == GridRole::Temperature ? ctx->temperatureAligned : ctx->flameAligned;
  if (!grid || !aligned || role == GridRole::Density) return;
  std::vector<VolumeBlock> blocks;
  if (!collectVolumeBlocks(*grid, ctx->sourceMin, ctx->sourceMax, ctx->maxBlocks, &blocks)) return;
  parallelForTiles(static_cast<int64_t>(blocks.size()), 256, [&](int64_t begin, int64_t end) {
    LoadSamplers s(*ctx);
    for (int64_t i = begin; i < end; ++i) {
      forActiveVoxels(*ctx, *grid, blocks[static_cast<size_t>(i)], [&](int32_t x, int32_t y, int32_t z, float v) {
        if (s.density.isActive(x, y, z)) return true;
        if (role == GridRole::Flame && ctx->temperatureAligned && s.temperature.isActive(x, y, z) &&
            std::fabs(s.temperature.value(x, y, z)) > kExtraVoxelThreshold) {
          return true;  // written by the temperature pass
        }
        if (passesRole(role, v)) storeVoxelInTile(ctx, s, x, y, z, x, y, z, nullptr);
        return true;
      });
    }
  });
}

void writeUpresVoxels(LoadContext* ctx) {
  // Tiles cost what their occupied voxels cost, which differs from tile to
  // tile: each thread takes the next tile not yet taken.
  const int64_t tiles = static_cast<int64_t>(ctx->table->keys.size());
  std::atomic<int64_t> next{0};
  parallelForTiles(tiles, 4, [&](int64_t, int64_t) {
    LoadSamplers s(*ctx);
    UpresScratch scratch;
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tiles;
         t = next.fetch_add(1, std::memory_order_relaxed))
      fillUpresTile(ctx, s, static_cast<int32_t>(t), &scratch);
  });
}

void averageReducedVoxels(LoadContext* ctx, int64_t begin, int64_t end) {
  const int32_t r = ctx->reduction;
  const float densityScale = 1.0f / static_cast<float>(r * r * r);
  for (int64_t t = begin; t < end; ++t) {
    const size_t base = static_cast<size_t>(t) * kNvdbTileValues;
    for (size_t e = base; e < base + kNvdbTileValues; ++e) {
      const uint8_t c = ctx->sampleCounts[e];
      if (c == 0) continue;
      const float mean = 1.0f / static_cast<float>(c);
      for (int f = 0; f < kLoadFieldCount; ++f) {
        if (!ctx->present[f]) continue;
        const float scale = f == kFieldDensity ? densityScale : mean;
        // Sums of staged values: within half range already.
        ctx->staging[f][e] = floatToHalfBits(ctx->accumulators[f][e] * scale);
      }
    }
  }
}

void fillTileApron(uint16_t* staging, const HostTileTable& table, int64_t begin, int64_t end) {
  constexpr uint64_t kField = 0x1FFFFFull;
  for (int64_t t = begin; t < end; ++t) {
    const uint64_t key = table.keys[static_cast<size_t>(t)];
    const uint64_t f[3] = {key & kField, (key >> 21) & kField, (key >> 42) & kField};
    int32_t neighbour[27];
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const uint64_t nk = ((f[0] + dx) & kField) | (((f[1] + dy) & kField) << 21) | (((f[2] + dz) & kField) << 42);
          neighbour[(dz + 1) * 9 + (dy + 1) * 3 + (dx + 1)] = (dx || dy || dz) ? table.find(nk) : -1;
        }
    auto dir = [](int32_t l) { return l < 0 ? -1 : (l > 31 ? 1 : 0); };
    auto src = [](int32_t l, int d) { return d < 0 ? 31 : (d > 0 ? 0 : l); };
    for (int32_t lz = -1; lz <= 32; ++lz) {
      const int dz = dir(lz);
      for (int32_t ly = -1; ly <= 32; ++ly) {
        const int dy = dir(ly);
        for (int32_t lx = -1; lx <= 32; ++lx) {
          const int dx = dir(lx);
          if (!dx && !dy && !dz) {
            lx = 31;  // skip the rest of the core row
            continue;
          }
          const int32_t n = neighbour[(dz + 1) * 9 + (dy + 1) * 3 + (dx + 1)];
          if (n < 0) continue;
          staging[nvdbTileIndex(static_cast<int32_t>(t), lx, ly, lz)] =
              staging[nvdbTileIndex(n, src(lx, dx), src(ly, dy), src(lz, dz))];
        }
      }
    }
  }
}
