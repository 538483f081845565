// Coverage grid of a shape layer: for each square cell of a grid laid over
// the layer (layer pixels, y down, before the layer's transform), the
// fraction of the cell its filled shapes cover, 0 to 1, with a change hash
// so callers can cache what they derive from it.
//
// Scan conversion: each fill is converted alone with its own rule (even-odd
// or non-zero winding) across all the paths it painted; a cell's coverage is
// exact along the row and sampled by four sub-rows down it; fills combine by
// their maximum, capped at 1.
#pragma once

#include <cstdint>
#include <vector>

#include "effect_kit/shapes/shape_layer.h"

// Cells of side s from the origin one cell outside the painted bounds:
// cell (column c, row r) covers x0 + c s .. x0 + (c + 1) s and likewise in y;
// coverage is row-major, row 0 at the smallest y.
struct ShapeCoverageGrid {
  int32_t columns = 0, rows = 0;
  float firstCentre[2] = {0.0f, 0.0f};  // centre of cell (0, 0)
  float lastCentre[2] = {0.0f, 0.0f};   // centre of cell (columns - 1, rows - 1)
  std::vector<float> coverage;          // columns x rows, when asked for
  uint64_t hash = 0;                    // of the painted paths, fill rules and grid size
};

// The largest number of cells along the longer side before cells grow
// beyond one layer pixel (plus the margin cell on each side).
inline constexpr double kCoverageCellsAcross = 2046.0;

// Grid of a shape layer's painted paths: cell side s = max(1, longer side /
// 2046), ceil(size / s) + 2 cells a side. False, with nothing written, when
// the layer has no painted path, its bounds have no width or no height (or
// are not finite), or an enabled path modifier is met. The coverage is
// scan-converted only when withCoverage is set (else left empty).
bool rasteriseShapeLayer(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                         ShapeCoverageGrid& grid, bool withCoverage = true);

// Scan-converts the painted paths into coverage (reset to columns x rows
// zeros first; negative counts count as 0). Each path counts as closed.
// Nothing more is done with fewer than 1 column or row, a cell size of 0 or
// less, or an origin or cell size that is not finite.
void rasteriseShapePaths(const ShapeLayerPaths& paths, double originX, double originY, double cellWidth,
                         double cellHeight, int32_t columns, int32_t rows, std::vector<float>& coverage);

// 64-bit change hash of the painted paths (points as little-endian doubles,
// then the fill index), the fill rules and the grid size.
uint64_t shapeCoverageHash(const ShapeLayerPaths& paths, int32_t columns, int32_t rows);
