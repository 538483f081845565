/*
 * Turns a layer into a signed distance grid on the device, either from the alpha of its rendered
 * source item or from the coverage of its painted paths. Both routes pick a grid size, fill a grid
 * in host memory and compare its content key with the slot; on a miss, storeDistanceGrid
 * transforms and uploads it. The slot carries the state between captures, and its content key is
 * written after a successful upload. A slot width of 0 marks a slot whose key must not be matched.
 */
#include "sim_effect/capture/layer_collider_sdf.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fnv_hash.h"
#include "core/gpu_memory.h"
#include "sim_effect/capture/alpha_plane.h"
#include "sim_effect/record/collider_sdf_cache.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/device_upload.h"
#include "sim_effect/capture/item_render.h"
#include "effect_kit/shapes/shape_coverage.h"
#include "effect_kit/state/effect_state.h"
#include "sources/layer_sdf.h"

namespace {

// Nearest integer of a value already known to fit, halves away from zero.
double nearest(double v) { return std::round(v); }

int32_t worldBits(AEGP_WorldType type) {
  return type == AEGP_WorldType_32 ? 32 : type == AEGP_WorldType_16 ? 16 : 8;
}

// The distance transform of `grid` into the slot: reallocates when the size
// differs and uploads. A failed allocation leaves the slot without an array
// and its size at 0, so the next capture allocates again.
bool storeDistanceGrid(ColliderSdfSlot& s, const std::vector<float>& grid, int32_t columns, int32_t rows) {
  // The transform goes to host memory before the slot is touched, so a failed transform leaves the
  // earlier grid and its size as they were.
  std::vector<float> distance(grid.size());
  if (!computeLayerSdf2D(grid.data(), columns, rows, distance.data())) return false;
  if (s.width != columns || s.height != rows || !s.grid.data) {
    if (!allocDeviceArray32(&s.grid, uint64_t(columns) * uint64_t(rows)) || !s.grid.data) {
      s.width = 0;
      s.height = 0;
      return false;
    }
    s.width = columns;
    s.height = rows;
  }
  return uploadOnOwnStream(s.grid.data, distance.data(), uint64_t(distance.size()) * sizeof(float));
}

// The size is compared along with the key because failures and transparent frames reset the size
// and leave the key in place. A requested grid has at least one cell a side, so a slot of size 0
// cannot match.
bool slotHolds(const ColliderSdfSlot& s, uint64_t key, int32_t columns, int32_t rows) {
  return key == s.contentKey && s.grid.data && s.width == columns && s.height == rows;
}

}  // namespace

double layerAspectOf(const A_Matrix4& m) {
  // Row lengths ignore the layer's rotation: rows (0, 2, 0) and (-1, 0, 0) give 2 / 1 = 2, the
  // same as an unrotated layer scaled twice as wide.
  const double x = std::sqrt(m.mat[0][0] * m.mat[0][0] + m.mat[0][1] * m.mat[0][1] + m.mat[0][2] * m.mat[0][2]);
  const double y = std::sqrt(m.mat[1][0] * m.mat[1][0] + m.mat[1][1] * m.mat[1][1] + m.mat[1][2] * m.mat[1][2]);
  return y > 1e-9 ? x / y : 1.0;
}

int32_t layerAspectKey(double aspect) {
  const double k = nearest(aspect * 1024.0);
  // NaN is the one value that differs from itself; it becomes 0 here because converting it to an
  // integer is undefined.
  if (!(k == k)) return 0;
  return int32_t(std::clamp(k, double(std::numeric_limits<int32_t>::min()),
                            double(std::numeric_limits<int32_t>::max())));
}

int32_t layerSdfDownsample(int32_t itemWidth, int32_t itemHeight) {
  // Division rounded up, so the long side stays within the limit: 1920 x 1080 gives (1920 + 1023)
  // / 1024 = 2, a render about 960 wide, while a side of exactly 1024 gives 1.
  return std::max(1, (std::max(itemWidth, itemHeight) + kLayerSdfRenderSide - 1) / kLayerSdfRenderSide);
}

void layerSdfGridSize(int32_t w, int32_t h, double aspect, int32_t& columns, int32_t& rows) {
  double c, r;
  // The axis that needs more cells is stretched and the other keeps its rendered resolution. A 960
  // x 540 render becomes 960 x 1080 at aspect 0.5 and 1920 x 540 at aspect 2.
  if (aspect > 1e-6 && aspect < 1.0) {
    c = w;
    r = nearest(double(h) / aspect);
  } else {
    const double a = aspect > 1e-6 ? aspect : 1.0;  // also takes NaN as 1
    c = nearest(double(w) * a);
    r = h;
  }
  if (!(c >= 1.0)) c = 1.0;  // NaN and below 1
  if (!(r >= 1.0)) r = 1.0;
  const double larger = std::max(c, r);
  // Both sides shrink by the same ratio, which keeps the cells square: 960 x 540 at aspect 4 wants
  // 3840 x 540 and ends as 2048 x 288.
  if (larger > kLayerSdfMaxCells) {
    c = std::max(1.0, nearest(c * kLayerSdfMaxCells / larger));
    r = std::max(1.0, nearest(r * kLayerSdfMaxCells / larger));
  }
  columns = int32_t(std::min(c, double(kLayerSdfMaxCells)));
  rows = int32_t(std::min(r, double(kLayerSdfMaxCells)));
}

void resampleBilinear(const std::vector<float>& image, int32_t w, int32_t h, int32_t columns, int32_t rows,
                      std::vector<float>& out) {
  out.assign(size_t(columns) * size_t(rows), 0.0f);
  // An empty or too short source leaves the output at its full size and all zero, so callers can
  // still index it.
  if (w < 1 || h < 1 || image.size() < size_t(w) * size_t(h)) return;
  // One axis: the two source indices and the weight of the second.
  struct Tap {
    int32_t i0, i1;
    double f;
  };
  auto taps = [](int32_t n, int32_t count) {
    std::vector<Tap> t(size_t(std::max(count, 0)));
    for (int32_t j = 0; j < count; ++j) {
      // Maps the centre of output cell j to a source position counted from pixel centres. From 4
      // pixels to 8 cells, j = 1 gives 1.5 x 0.5 - 0.5 = 0.25, a blend of pixels 0 and 1 with
      // weight 0.25; j = 0 gives -0.25 and is clamped to pixel 0.
      const double p = (j + 0.5) * double(n) / double(count) - 0.5;
      double p0 = std::floor(p), f = p - p0;
      if (p0 < 0.0) {
        p0 = 0.0;
        f = 0.0;
      } else if (p0 > n - 1) {
        p0 = n - 1;
        f = 0.0;
      }
      const int32_t i0 = int32_t(p0);
      // At the last pixel the second index repeats the first, which keeps the read inside the
      // image.
      t[size_t(j)] = {i0, i0 + 1 < n ? i0 + 1 : n - 1, f};
    }
    return t;
  };
  // The taps of an axis are the same for every row or column, so they are worked out once and
  // reused.
  const std::vector<Tap> tx = taps(w, columns), ty = taps(h, rows);
  for (int32_t j = 0; j < rows; ++j) {
    const Tap& y = ty[size_t(j)];
    const float* r0 = image.data() + size_t(y.i0) * size_t(w);
    const float* r1 = image.data() + size_t(y.i1) * size_t(w);
    for (int32_t i = 0; i < columns; ++i) {
      const Tap& x = tx[size_t(i)];
      const double top = r0[x.i0] * (1.0 - x.f) + r0[x.i1] * x.f;
      const double bottom = r1[x.i0] * (1.0 - x.f) + r1[x.i1] * x.f;
      out[size_t(j) * size_t(columns) + size_t(i)] = float(top * (1.0 - y.f) + bottom * y.f);
    }
  }
}

uint64_t layerSdfContentKey(const std::vector<float>& grid, int32_t columns, int32_t rows) {
  uint64_t h = kFnv64Basis;
  for (float v : grid) h = fnv1a64LowBytes(h, floatBits(v), 4);
  // The size is mixed in because the cell values alone do not tell shapes apart: a 2 x 8 and a 4 x
  // 4 grid of equal values hash the same up to this point.
  return h ^ (uint64_t(int64_t(columns)) * 73856093ull) ^ (uint64_t(int64_t(rows)) * 19349663ull);
}

bool renderLayerFrame(const PF_InData* in, ColliderSdfCache* cache, int32_t slot, AEGP_LayerH layer,
                      A_long effectTime, double aspect) {
  if (!in || !cache || !layer || slot < 0 || slot >= kColliderSdfSlots) return false;
  ColliderSdfSlot& s = cache->slots[size_t(slot)];
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);

  AEGP_LayerIDVal id = 0;
  // Failed queries become 0 instead of returning, so the quick check below has defined values to
  // compare; the missing item is rejected after it.
  if (layers->AEGP_GetLayerID(layer, &id) != 0) id = 0;
  AEGP_ItemH item = nullptr;
  if (layers->AEGP_GetLayerSourceItem(layer, &item) != 0) item = nullptr;
  A_long itemW = 0, itemH = 0;
  if (!item || items->AEGP_GetItemDimensions(item, &itemW, &itemH) != 0) itemW = itemH = 0;
  const int32_t aspectKey = layerAspectKey(aspect);

  // Needs no render at all. The aspect key takes part because the same picture at another aspect
  // gets a different grid size.
  if (s.effectTime == int32_t(effectTime) && s.layerId == int32_t(id) && s.itemWidth == int32_t(itemW) &&
      s.itemHeight == int32_t(itemH) && s.aspectKey == aspectKey && s.grid.data && s.width > 0)
    return true;

  A_Time compTime{}, layerTime{};
  if (!effectToCompTime(in, effectTime, in->time_scale, compTime) ||
      layers->AEGP_ConvertCompToLayerTime(layer, &compTime, &layerTime) != 0)
    return false;
  if (!item || itemW <= 0 || itemH <= 0) return false;
  // The cap keeps the factor within the range of the host's short integer.
  const A_short d = A_short(std::min(layerSdfDownsample(int32_t(itemW), int32_t(itemH)), 32767));

  std::vector<float> alpha;
  int64_t inside = 0;
  int32_t W = 0, H = 0;
  const ItemRender rendered = renderItemFrame(in, item, layerTime, d, d, [&](const PF_EffectWorld& pixels,
                                                                             AEGP_WorldType type) {
    // The alpha and the size are copied out here since the frame is no longer checked out once
    // renderItemFrame returns.
    inside = readAlphaPlane(pixels, worldBits(type), alpha);
    W = int32_t(pixels.width);
    H = int32_t(pixels.height);
  });
  if (rendered != ItemRender::kRendered) return false;

  int32_t columns = 0, rows = 0;
  layerSdfGridSize(W, H, aspect, columns, rows);
  std::vector<float> resampled;
  const std::vector<float>* grid = &alpha;
  // When the render already has the wanted size, the alpha plane is used directly and no copy is
  // made.
  if (columns != W || rows != H) {
    resampleBilinear(alpha, W, H, columns, rows, resampled);
    grid = &resampled;
  }
  if (inside == 0) {
    // A zero size makes the quick check and slotHolds both fail, so the grid of an earlier,
    // visible frame is not taken for this one.
    s.width = 0;
    s.height = 0;
    return false;
  }

  makeGpuContextCurrent();
  const uint64_t key = layerSdfContentKey(*grid, columns, rows);
  auto storeQuickCheck = [&] {
    s.effectTime = int32_t(effectTime);
    s.layerId = int32_t(id);
    s.itemWidth = int32_t(itemW);
    s.itemHeight = int32_t(itemH);
    s.aspectKey = aspectKey;
  };
  if (slotHolds(s, key, columns, rows)) {
    // The picture is unchanged but the time or another quick key is not; recording the new keys
    // lets the next capture at this time return before the render.
    storeQuickCheck();
    return true;
  }
  if (!storeDistanceGrid(s, *grid, columns, rows)) return false;
  storeQuickCheck();
  s.contentKey = key;
  return true;
}

ShapeSdfGrid shapeSdfGridOf(const ShapeLayerPaths& paths, double aspect) {
  ShapeSdfGrid g;
  const double a = aspect > 1e-6 ? aspect : 1.0;
  const double w = paths.maxX - paths.minX, h = paths.maxY - paths.minY;
  // Cells are square in the comp, so their height in layer pixels is the aspect times their width.
  // Bounds of 100 x 100 at aspect 2 give cell = max(0.5, 100 / 1022) = 0.5 and cell height 1,
  // hence 202 columns and 102 rows with the margins.
  g.cell = std::max(std::min(1.0, 1.0 / a), std::max(w, h / a) / kShapeSdfCellsAcross);
  g.cellHeight = a * g.cell;
  const double columns = std::ceil(w / g.cell) + 2.0, rows = std::ceil(h / g.cellHeight) + 2.0;
  // Bounds that are not finite or absurdly thin give a grid of no cells.
  const double cap = double(std::numeric_limits<int32_t>::max());
  // The range is tested in double precision before the cast; NaN fails both comparisons and ends
  // as 0 as well.
  g.columns = columns >= 1.0 && columns <= cap ? int32_t(columns) : 0;
  g.rows = rows >= 1.0 && rows <= cap ? int32_t(rows) : 0;
  g.originX = paths.minX - g.cell;
  g.originY = paths.minY - g.cellHeight;
  g.extentX = double(g.columns) * g.cell;
  g.extentY = double(g.rows) * g.cellHeight;
  return g;
}

uint64_t shapeSdfContentKey(const ShapeLayerPaths& paths, const ShapeSdfGrid& grid, double aspect) {
  const double a = aspect > 1e-6 ? aspect : 1.0;
  // The coverage hash is given only the paths and the cell counts, so the aspect is added to
  // separate grids whose cells have other proportions. The same fallback to 1 as in shapeSdfGridOf
  // gives equal grids equal keys.
  return shapeCoverageHash(paths, grid.columns, grid.rows) ^
         (uint64_t(int64_t(layerAspectKey(a))) * 83492791ull);
}

bool buildShapeColliderSdf(const ShapeLayerPaths& paths, double aspect, ColliderSdfCache& cache, int32_t slot,
                           ShapeSdfGrid& grid) {
  grid = shapeSdfGridOf(paths, aspect);
  if (slot < 0 || slot >= kColliderSdfSlots) return false;
  ColliderSdfSlot& s = cache.slots[size_t(slot)];
  // Done before the size and key tests, so the quick-check keys are gone even when the build stops
  // early.
  s.effectTime = -1;
  s.layerId = 0;
  if (grid.columns < 1 || grid.rows < 1) return false;
  const uint64_t key = shapeSdfContentKey(paths, grid, aspect);
  if (slotHolds(s, key, grid.columns, grid.rows)) return true;

  std::vector<float> coverage;
  rasteriseShapePaths(paths, grid.originX, grid.originY, grid.cell, grid.cellHeight, grid.columns, grid.rows,
                      coverage);
  makeGpuContextCurrent();
  if (!storeDistanceGrid(s, coverage, grid.columns, grid.rows)) return false;
  s.contentKey = key;
  return true;
}
