// Scan conversion of shape layers into coverage grids at the largest grid
// size (2048 x 2048 cells): a disc (96 points), a 200-point star (4,800
// points) under both fill rules, and ten overlapping fills.
#include <benchmark/benchmark.h>

#include "effect_kit/shapes/shape_coverage.h"

namespace {

constexpr int kCells = 2048;

// Each path's fillIndex selects an entry of fillRules, so the two must grow together. With
// fillEach, ten shapes get indices 0 to 9 and ten rules; without it they all share index 0 and the
// single rule pushed for the first shape.
ShapeLayerPaths pathsOf(const std::vector<std::vector<BezierVertex>>& shapes, uint8_t rule, bool fillEach) {
  ShapeLayerPaths p;
  for (size_t i = 0; i < shapes.size(); ++i) {
    PaintedPath path;
    flattenBezierPath(shapes[i], true, Affine2D::identity(), path.points);
    path.fillIndex = fillEach ? int32_t(i) : 0;
    p.paths.push_back(std::move(path));
    if (fillEach || i == 0) p.fillRules.push_back(rule);
  }
  return p;
}

// The coverage vector lives outside the loop so its storage can be reused between iterations, and
// DoNotOptimize keeps the result from being discarded as unused.
void run(benchmark::State& state, const ShapeLayerPaths& paths) {
  std::vector<float> coverage;
  for (auto _ : state) {
    rasteriseShapePaths(paths, 0, 0, 1, 1, kCells, kCells, coverage);
    benchmark::DoNotOptimize(coverage.data());
  }
  size_t points = 0;
  for (const PaintedPath& p : paths.paths) points += p.points.size();
  state.counters["points"] = double(points);
  // The library multiplies this per-iteration count by the iterations and divides by the time:
  // 4,194,304 cells in 10 ms would show as about 419 million per second.
  state.counters["cells/s"] = benchmark::Counter(double(kCells) * kCells, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Disc(benchmark::State& state) {
  std::vector<BezierVertex> disc;
  rectEllipsePath(1024, 1024, 2000, 2000, disc);
  run(state, pathsOf({disc}, 0, false));
}

void BM_Star200(benchmark::State& state) {
  std::vector<BezierVertex> star;
  starPolygon(1, 100, 1024, 1024, 0, 600, 1000, 30, 30, star);
  // The argument registered with Arg, 0 or 1, is passed on as the fill rule.
  run(state, pathsOf({star}, uint8_t(state.range(0)), false));
}

void BM_TenFills(benchmark::State& state) {
  std::vector<std::vector<BezierVertex>> discs(10);
  // The first coordinate runs from 400 to 1480 in steps of 120.
  for (int i = 0; i < 10; ++i) rectEllipsePath(400 + 120 * i, 1024, 800, 1600, discs[size_t(i)]);
  run(state, pathsOf(discs, 0, true));
}

}  // namespace

BENCHMARK(BM_Disc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Star200)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenFills)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
