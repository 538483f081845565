#include "render_effect/loading/tile_writers.h"

#include "volume_io/half_float.h"
#include "volume_io/loader_threads.h"
#include "render_effect/loading/nvdb_state.h"

#include "core/tile_grid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <tuple>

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

bool occupiedAt(const LoadContext& ctx, int32_t sx, int32_t sy, int32_t sz) {
  const int64_t nx = int64_t{ctx.sourceMax[0]} - ctx.sourceMin[0] + 1;
  const int64_t ny = int64_t{ctx.sourceMax[1]} - ctx.sourceMin[1] + 1;
  const int64_t i = ((int64_t{sz} - ctx.sourceMin[2]) * ny + (int64_t{sy} - ctx.sourceMin[1])) * nx +
                    (int64_t{sx} - ctx.sourceMin[0]);
  return ctx.occupancy[static_cast<size_t>(i)] != 0;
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

bool buildOccupancy(LoadContext* ctx) {
  const int64_t n[3] = {int64_t{ctx->sourceMax[0]} - ctx->sourceMin[0] + 1,
                        int64_t{ctx->sourceMax[1]} - ctx->sourceMin[1] + 1,
                        int64_t{ctx->sourceMax[2]} - ctx->sourceMin[2] + 1};
  std::vector<uint8_t>& occ = ctx->occupancy;
  occ.assign(static_cast<size_t>(n[0] * n[1] * n[2]), 0);
  auto at = [&](int32_t x, int32_t y, int32_t z) -> uint8_t& {
    return occ[static_cast<size_t>(((int64_t{z} - ctx->sourceMin[2]) * n[1] + (int64_t{y} - ctx->sourceMin[1])) * n[0] +
                                   (int64_t{x} - ctx->sourceMin[0]))];
  };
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
      forActiveVoxels(*ctx, *src.grid, b, [&](int32_t x, int32_t y, int32_t z, float v) {
        if (passesRole(src.role, v)) at(x, y, z) = 1;
        return true;
      });
    }
  }
  // Dilation by 2 voxels along each axis in turn: the 5 x 5 x 5 cube.
  const int64_t stride[3] = {1, n[0], n[0] * n[1]};
  std::vector<uint8_t> line;
  for (int axis = 0; axis < 3; ++axis) {
    const int64_t len = n[axis];
    line.resize(static_cast<size_t>(len));
    const int64_t total = n[0] * n[1] * n[2];
    for (int64_t start = 0; start < total; ++start) {
      // Visit each line once, from its first element.
      if ((start / stride[axis]) % len != 0) continue;
      for (int64_t i = 0; i < len; ++i) line[static_cast<size_t>(i)] = occ[static_cast<size_t>(start + i * stride[axis])];
      for (int64_t i = 0; i < len; ++i) {
        uint8_t v = 0;
        for (int64_t d = std::max<int64_t>(0, i - 2); d <= std::min<int64_t>(len - 1, i + 2); ++d) v |= line[static_cast<size_t>(d)];
        occ[static_cast<size_t>(start + i * stride[axis])] = v;
      }
    }
  }
  return true;
}

void discoverUpresTiles(LoadContext* ctx) {
  const int32_t tMin[3] = {tileOfVoxel(ctx->outputMin[0]), tileOfVoxel(ctx->outputMin[1]), tileOfVoxel(ctx->outputMin[2])};
  const int32_t tMax[3] = {tileOfVoxel(ctx->outputMax[0]), tileOfVoxel(ctx->outputMax[1]), tileOfVoxel(ctx->outputMax[2])};
  // Each candidate tile is ranked by its first occupied output voxel in a
  // z, y, x scan, which is the order a voxel-by-voxel scan would meet it.
  std::vector<std::tuple<int32_t, int32_t, int32_t>> firsts;
  for (int32_t tz = tMin[2]; tz <= tMax[2]; ++tz) {
    for (int32_t ty = tMin[1]; ty <= tMax[1]; ++ty) {
      for (int32_t tx = tMin[0]; tx <= tMax[0]; ++tx) {
        const int32_t t[3] = {tx, ty, tz};
        int32_t lo[3], hi[3], slo[3], shi[3];
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::max(t[a] * kNvdbTileSize, ctx->outputMin[a]);
          hi[a] = std::min(t[a] * kNvdbTileSize + kNvdbTileSize - 1, ctx->outputMax[a]);
          slo[a] = upresSource(*ctx, lo[a], a);
          shi[a] = upresSource(*ctx, hi[a], a);
        }
        bool any = false;
        for (int32_t z = slo[2]; z <= shi[2] && !any; ++z)
          for (int32_t y = slo[1]; y <= shi[1] && !any; ++y)
            for (int32_t x = slo[0]; x <= shi[0] && !any; ++x) any = occupiedAt(*ctx, x, y, z);
        if (!any) continue;
        bool found = false;
        for (int32_t z = lo[2]; z <= hi[2] && !found; ++z)
          for (int32_t y = lo[1]; y <= hi[1] && !found; ++y)
            for (int32_t x = lo[0]; x <= hi[0] && !found; ++x) {
              if (occupiedAt(*ctx, upresSource(*ctx, x, 0), upresSource(*ctx, y, 1), upresSource(*ctx, z, 2))) {
                firsts.emplace_back(z, y, x);
                found = true;
              }
            }
      }
    }
  }
  std::sort(firsts.begin(), firsts.end());
  for (const auto& [z, y, x] : firsts) insertTileKey(ctx->table, x, y, z);
}

float sampleCubicBSpline(VolumeSampler& grid, float px, float py, float pz) {
  auto weights = [](float p, int32_t* i0, float w[4]) {
    const float fl = std::floor(p);
    *i0 = static_cast<int32_t>(fl);
    const float t = p - fl;
    const float t2 = t * t, t3 = t2 * t;
    w[0] = (1.0f - 3.0f * t + 3.0f * t2 - t3) / 6.0f;
    w[1] = (4.0f - 6.0f * t2 + 3.0f * t3) / 6.0f;
    w[2] = (1.0f + 3.0f * t + 3.0f * t2 - 3.0f * t3) / 6.0f;
    w[3] = t3 / 6.0f;
  };
  int32_t ix, iy, iz;
  float wx[4], wy[4], wz[4];
  weights(px, &ix, wx);
  weights(py, &iy, wy);
  weights(pz, &iz, wz);
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 4; ++j) {
      const float wyz = wy[j] * wz[k];
      if (wyz == 0.0f) continue;
      for (int i = 0; i < 4; ++i) sum += wx[i] * wyz * grid.value(ix - 1 + i, iy - 1 + j, iz - 1 + k);
    }
  }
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
  float d, t = 0.0f, f = 0.0f;
  if (ctx->upres == 1) {
    d = densityValue ? *densityValue : s.density.value(sx, sy, sz);
    if (ctx->temperature) t = s.temperature.value(sx, sy, sz);
    if (ctx->flame) f = s.flame.value(sx, sy, sz);
  } else {
    const float px = (static_cast<float>(x) + 0.5f) * ctx->inverse - 0.5f;
    const float py = (static_cast<float>(y) + 0.5f) * ctx->inverse - 0.5f;
    const float pz = (static_cast<float>(z) + 0.5f) * ctx->inverse - 0.5f;
    d = sampleCubicBSpline(s.density, px, py, pz);
    if (ctx->temperature) t = sampleCubicBSpline(s.temperature, px, py, pz);
    if (ctx->flame) f = sampleCubicBSpline(s.flame, px, py, pz);
  }
  const size_t idx = static_cast<size_t>(nvdbTileIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z)));
  float colour[3] = {0, 0, 0}, velocity[3] = {0, 0, 0};
  if (ctx->colour.present()) sampleVector(ctx->colour, s.colourVector, s.colour, sx, sy, sz, colour);
  if (ctx->velocity.present()) sampleVector(ctx->velocity, s.velocityVector, s.velocity, sx, sy, sz, velocity);
  const float values[kLoadFieldCount] = {d, t, f, colour[0], colour[1], colour[2], velocity[0], velocity[1], velocity[2]};
  if (r < 2) {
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
  const int64_t tiles = static_cast<int64_t>(ctx->table->keys.size());
  parallelForTiles(tiles, 4, [&](int64_t begin, int64_t end) {
    LoadSamplers s(*ctx);
    for (int64_t t = begin; t < end; ++t) {
      const uint64_t key = ctx->table->keys[static_cast<size_t>(t)];
      const int32_t tc[3] = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
      int32_t lo[3], hi[3];
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::max(tc[a] * kNvdbTileSize, ctx->outputMin[a]);
        hi[a] = std::min(tc[a] * kNvdbTileSize + kNvdbTileSize - 1, ctx->outputMax[a]);
      }
      for (int32_t z = lo[2]; z <= hi[2]; ++z) {
        const int32_t sz = upresSource(*ctx, z, 2);
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
          const int32_t sy = upresSource(*ctx, y, 1);
          for (int32_t x = lo[0]; x <= hi[0]; ++x) {
            const int32_t sx = upresSource(*ctx, x, 0);
            if (occupiedAt(*ctx, sx, sy, sz)) storeVoxelInTile(ctx, s, x, y, z, sx, sy, sz, nullptr);
          }
        }
      }
    }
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
