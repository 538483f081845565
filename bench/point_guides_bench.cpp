// The point guide overlay on a 1920 x 1080 frame: 400,000 dots (the most a
// frame reads back), 300,000 short trail segments within the budget, and
// 300,000 long ones that the budget thins, at 8 bits and in float.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sim_effect/overlays/point_guides.h"

namespace {

constexpr int32_t kW = 1920, kH = 1080;

struct Scene {
  std::vector<GuidePoint> points;
  std::vector<GuideTrailSegment> shortSegments, longSegments;
};

const Scene& scene() {
  // Built once, on the first call. Each benchmark calls scene() before its timed loop, so the
  // building is not measured, and the fixed seed gives every benchmark the same points.
  static const Scene s = [] {
    Scene s;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.0f, 256.0f), life(0.0f, 1.0f), size(0.2f, 2.0f), step(-1.5f, 1.5f);
    for (int32_t i = 0; i < kGuideMaxPoints; ++i) {
      GuidePoint p;
      p.x = pos(rng);
      p.y = pos(rng);
      p.z = pos(rng);
      p.lifeNumerator = life(rng);
      p.size = size(rng);
      s.points.push_back(p);
    }
    // Segment i starts at point i, so kGuideMaxSegments must not exceed kGuideMaxPoints.
    for (int32_t i = 0; i < kGuideMaxSegments; ++i) {
      const GuidePoint& p = s.points[size_t(i)];
      // The end lies within 1.5 units of the start in x and y, at the same z.
      GuideTrailSegment a{{p.x, p.y, p.z}, {p.x + step(rng), p.y + step(rng), p.z}, 0.3f, p.lifeNumerator, 0.8f, i};
      s.shortSegments.push_back(a);
      // The long segment shares its start and its other values with the short one. Only the end is
      // drawn anew, up to 60 units away on each of the two axes (40 x 1.5).
      GuideTrailSegment b = a;
      b.end[0] = p.x + 40.0f * step(rng);
      b.end[1] = p.y + 40.0f * step(rng);
      s.longSegments.push_back(b);
    }
    return s;
  }();
  return s;
}

template <typename Pixel>
std::vector<Pixel>& world() {
  // One buffer for each pixel type, zeroed once and then kept. It is not cleared between
  // iterations, so each drawing goes over the result of the one before.
  static std::vector<Pixel> w(size_t(kW) * kH, Pixel{});
  return w;
}

template <typename Pixel>
GuidePixelTarget target() {
  // The second value is the row length in bytes: 1920 pixels of 4 bytes make 7,680 for PF_Pixel8.
  return {world<Pixel>().data(), int64_t(kW) * int64_t(sizeof(Pixel))};
}

CapturedCamera noCamera() { return CapturedCamera{}; }

void BM_Dots8(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state)
    benchmark::DoNotOptimize(drawGuideDots8(s.points, noCamera(), kW, kH, kGuideMinDotRadius, target<PF_Pixel8>()));
  // This flag multiplies the count by the iterations and divides by the time, so 400,000 dots at
  // 10 ms an iteration show as 40 million a second.
  state.counters["dots/s"] =
      benchmark::Counter(double(s.points.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DotsFloat(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        drawGuideDotsFloat(s.points, noCamera(), kW, kH, kGuideMinDotRadius, target<PF_PixelFloat>()));
  state.counters["dots/s"] =
      benchmark::Counter(double(s.points.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void trails(benchmark::State& state, const std::vector<GuideTrailSegment>& segments) {
  const Scene& s = scene();
  int32_t thinning = 1, drawn = 0;
  for (auto _ : state) {
    drawn = drawGuideTrails8(segments, s.points, noCamera(), kW, kH, kGuideTrailHalfWidth, kGuideTrailOpacity,
                             kGuideTrailBudget, thinning, target<PF_Pixel8>());
    benchmark::DoNotOptimize(drawn);
  }
  // Both counters show what the last iteration left, not a sum over the iterations.
  state.counters["thinning"] = thinning;
  state.counters["drawn"] = drawn;
}
void BM_ShortTrails8(benchmark::State& state) { trails(state, scene().shortSegments); }
void BM_LongTrails8(benchmark::State& state) { trails(state, scene().longSegments); }

}  // namespace

BENCHMARK(BM_Dots8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DotsFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortTrails8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongTrails8)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
