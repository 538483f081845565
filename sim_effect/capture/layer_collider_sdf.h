// Layer collider distance fields: the 2D signed-distance grids that shape
// the inside of a Layer collider, one per collider slot of the
// ColliderSdfCache.
//
// - Pixel form (renderLayerFrame): the layer's source item (footage, solid,
//   precomp) is rendered at the captured time, downsampled by the host to
//   about 1024 pixels on its long side, and its alpha resampled so that each
//   cell is square in the comp (the layer's x over y scale, the aspect a),
//   at most 2048 cells a side.
// - Shape form (buildShapeColliderSdf): the painted paths of a shape layer
//   scan-converted into a coverage grid of about 1022 cells on its long
//   side, with one empty cell of margin on every side.
//
// Both end in computeLayerSdf2D (distance in cells to the 0.5 crossing,
// negative inside) and an upload on a stream of its own. A 64-bit content
// key spares the transform and the upload for unchanged content; the pixel
// form's quick-check keys (effect time, layer id, item size, aspect key)
// spare even the render when a frame is captured again at the same time.
// A failed device allocation clears the slot's size, so the next capture
// allocates again.
#pragma once

#include <nmb_host/suites.h>

#include <cstdint>
#include <vector>

struct ColliderSdfCache;
struct ShapeLayerPaths;

inline constexpr int32_t kLayerSdfMaxCells = 2048;    // pixel form, either side
inline constexpr double kShapeSdfCellsAcross = 1022.0;  // shape form, long side without margins
inline constexpr int32_t kLayerSdfRenderSide = 1024;    // host render, long side

// The layer's aspect a: the length of row 0 of its matrix over that of row
// 1; 1 when the latter is 1e-9 or less.
double layerAspectOf(const A_Matrix4& m);
// The integer nearest to a x 1024, halves away from zero (saturating).
int32_t layerAspectKey(double aspect);
// Downsample factor of the source render: (max(w, h) + 1023) / 1024, at least 1.
int32_t layerSdfDownsample(int32_t itemWidth, int32_t itemHeight);

// Grid size of a w x h render at aspect a: columns w and rows h / a when
// 1e-6 < a < 1, else columns w a and rows h (a at or below 1e-6 counts as
// 1); each at least 1; both scaled down to fit 2048 on the larger side.
// Everything is rounded and capped in double precision before it becomes an
// integer, so a layer squashed almost flat cannot overflow.
void layerSdfGridSize(int32_t w, int32_t h, double aspect, int32_t& columns, int32_t& rows);

// Bilinear resampling of a w x h image onto columns x rows on pixel centres
// (edges clamped), in double precision; `out` is resized.
void resampleBilinear(const std::vector<float>& image, int32_t w, int32_t h, int32_t columns, int32_t rows,
                      std::vector<float>& out);

// The content key of a grid: FNV-style 64-bit over its bytes (start
// 0x14650fb0739d0383, prime 0x100000001b3), then XOR columns x 73856093 XOR
// rows x 19349663.
uint64_t layerSdfContentKey(const std::vector<float>& grid, int32_t columns, int32_t rows);

// Renders the layer's source item at the effect time into slot `slot` of the
// cache as a distance grid. True when the slot holds a grid of this layer for
// this time (from the quick check, an unchanged content key, or a new
// transform and upload). False without in-data, cache or layer, for a slot
// above 2, without a source item of positive size, on a failed render, for a
// fully transparent layer (the slot's size then becomes 0), or when the
// transform or the device allocation fails. The rendered frame is always
// checked back in. Throws 13 when the host has no Render Options suite, 516
// for another missing suite.
bool renderLayerFrame(const PF_InData* in, ColliderSdfCache* cache, int32_t slot, AEGP_LayerH layer,
                      A_long effectTime, double aspect);

// The grid a shape layer's painted paths get at aspect a: cell = max(min(1,
// 1 / a), max(w, h / a) / 1022), cell height = a x cell, ceil(size / cell) +
// 2 cells a side, origin one cell outside the bounds.
struct ShapeSdfGrid {
  double originX = 0.0, originY = 0.0;  // layer pixels
  double extentX = 0.0, extentY = 0.0;
  double cell = 1.0, cellHeight = 1.0;
  int32_t columns = 0, rows = 0;
};
ShapeSdfGrid shapeSdfGridOf(const ShapeLayerPaths& paths, double aspect);

// The content key of a shape-form grid: the coverage change hash of the
// paths at this size XOR (nearest integer to a' x 1024) x 83492791.
uint64_t shapeSdfContentKey(const ShapeLayerPaths& paths, const ShapeSdfGrid& grid, double aspect);

// Builds the shape form into slot `slot`: `grid` receives the grid's
// rectangle and size whatever the outcome. The slot's quick-check keys are
// cleared so that no pixel-form render takes its shortcut from it. True when
// the slot holds the grid (unchanged key, or a new rasterisation, transform
// and upload); false for a slot above 2, on a failed transform, or when the
// device array cannot be had (the slot's size then becomes 0).
bool buildShapeColliderSdf(const ShapeLayerPaths& paths, double aspect, ColliderSdfCache& cache, int32_t slot,
                           ShapeSdfGrid& grid);
