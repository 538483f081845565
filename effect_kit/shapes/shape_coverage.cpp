#include "effect_kit/shapes/shape_coverage.h"

#include "core/fnv_hash.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// One crossing of a scan line with a path edge.
struct Crossing {
  double x;
  int winding;  // +1 where the edge runs down (y growing), -1 up
};

constexpr int kSubRows = 4;
constexpr float kSubRowWeight = 0.25f;

// Adds one inside span [xa, xb] of a sub-row to its row of the scratch list,
// exact along the row.
void addSpan(double xa, double xb, double originX, double cellWidth, int32_t columns, float* row) {
  const double a = (xa - originX) / cellWidth, b = (xb - originX) / cellWidth;
  if (b <= 0.0 || a >= columns || a >= b) return;
  const double a1 = std::max(a, 0.0), b1 = std::min(b, double(columns));
  const int32_t c0 = int32_t(a1);
  const int32_t c1 = std::min(columns - 1, int32_t(b1));
  if (c0 == c1) {
    row[c0] += float(kSubRowWeight * (b1 - a1));
    return;
  }
  row[c0] += float(kSubRowWeight * ((c0 + 1) - a1));
  for (int32_t c = c0 + 1; c < c1; ++c) row[c] += kSubRowWeight;
  row[c1] += float(kSubRowWeight * (b1 - c1));
}

// FNV-style step over the bytes of a value, little-endian whatever the machine.
uint64_t mixBytes(uint64_t h, uint64_t bits, int bytes) { return fnv1a64LowBytes(h, bits, bytes); }

}  // namespace

void rasteriseShapePaths(const ShapeLayerPaths& paths, double originX, double originY, double cellWidth,
                         double cellHeight, int32_t columns, int32_t rows, std::vector<float>& coverage) {
  const int32_t cols = std::max(columns, 0), rowCount = std::max(rows, 0);
  coverage.assign(size_t(cols) * size_t(rowCount), 0.0f);
  if (cols < 1 || rowCount < 1 || !(cellWidth > 0.0) || !(cellHeight > 0.0)) return;
  // A grid placed at no finite place or with cells of no finite size has no
  // cell a span could be measured in.
  if (!std::isfinite(originX) || !std::isfinite(originY) || !std::isfinite(cellWidth) || !std::isfinite(cellHeight))
    return;

  std::vector<float> scratch(coverage.size());
  std::vector<Crossing> crossings;
  for (size_t fill = 0; fill < paths.fillRules.size(); ++fill) {
    const bool evenOdd = paths.fillRules[fill] != 0;
    std::fill(scratch.begin(), scratch.end(), 0.0f);
    for (int32_t r = 0; r < rowCount; ++r) {
      float* row = scratch.data() + size_t(r) * size_t(cols);
      for (int k = 0; k < kSubRows; ++k) {
        const double y = originY + (r + (k + 0.5) * kSubRowWeight) * cellHeight;
        crossings.clear();
        for (const PaintedPath& path : paths.paths) {
          if (path.fillIndex != int32_t(fill)) continue;
          const size_t n = path.points.size();
          for (size_t i = 0; i < n; ++i) {
            const PathPoint& p = path.points[i];
            const PathPoint& q = path.points[(i + 1) % n];
            if ((y >= p.y) == (y >= q.y)) continue;
            const double x = p.x + (y - p.y) / (q.y - p.y) * (q.x - p.x);
            // A point that is not finite gives no usable crossing; left in,
            // it would break the ordering the sort relies on.
            if (!std::isfinite(x)) continue;
            crossings.push_back({x, q.y > p.y ? 1 : -1});
          }
        }
        if (crossings.size() < 2) continue;
        std::sort(crossings.begin(), crossings.end(), [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        int winding = 0;
        for (size_t i = 0; i + 1 < crossings.size(); ++i) {
          winding += crossings[i].winding;
          const bool inside = evenOdd ? (i % 2) == 0 : winding != 0;
          if (inside) addSpan(crossings[i].x, crossings[i + 1].x, originX, cellWidth, cols, row);
        }
      }
    }
    for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = std::min(std::max(coverage[i], scratch[i]), 1.0f);
  }
}

uint64_t shapeCoverageHash(const ShapeLayerPaths& paths, int32_t columns, int32_t rows) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (const PaintedPath& path : paths.paths) {
    for (const PathPoint& p : path.points) {
      uint64_t bits;
      std::memcpy(&bits, &p.x, sizeof bits);
      h = mixBytes(h, bits, 8);
      std::memcpy(&bits, &p.y, sizeof bits);
      h = mixBytes(h, bits, 8);
    }
    h = mixBytes(h, uint64_t(uint32_t(path.fillIndex)), 4);
  }
  for (uint8_t rule : paths.fillRules) h = (h ^ rule) * 0x9ffaac085635bc91ull;
  h ^= uint64_t(int64_t(columns) * 73856093) ^ uint64_t(int64_t(rows) * 19349663);
  return h;
}

bool rasteriseShapeLayer(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                         ShapeCoverageGrid& grid, bool withCoverage) {
  ShapeLayerPaths paths;
  if (!describeShapeLayer(basic, pluginId, layer, compTime, paths) || paths.hasModifier) return false;
  const double w = paths.maxX - paths.minX, h = paths.maxY - paths.minY;
  // Bounds that are not finite (a value run away in the host) give no grid:
  // the cell count would be undefined.
  if (!(w > 0.0) || !(h > 0.0) || !std::isfinite(w) || !std::isfinite(h)) return false;

  const double s = std::max(1.0, std::max(w, h) / kCoverageCellsAcross);
  const int32_t columns = int32_t(std::ceil(w / s)) + 2;
  const int32_t rows = int32_t(std::ceil(h / s)) + 2;
  const double x0 = paths.minX - s, y0 = paths.minY - s;

  grid.columns = columns;
  grid.rows = rows;
  grid.firstCentre[0] = float(x0 + s * 0.5);
  grid.firstCentre[1] = float(y0 + s * 0.5);
  grid.lastCentre[0] = float(x0 + (columns - 0.5) * s);
  grid.lastCentre[1] = float(y0 + (rows - 0.5) * s);
  if (withCoverage) rasteriseShapePaths(paths, x0, y0, s, s, columns, rows, grid.coverage);
  else grid.coverage.clear();
  grid.hash = shapeCoverageHash(paths, columns, rows);
  return true;
}
