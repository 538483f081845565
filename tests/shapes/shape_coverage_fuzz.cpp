// Fuzz entry of the scan conversion: bytes become a grid (columns, rows,
// origin and cell size as raw doubles) and painted paths (points as raw
// doubles, any bit pattern, fill indices and rules). The coverage must come
// out sized columns x rows with every value between 0 and 1, whatever the
// points: shape values come from the host's expressions, which can give
// anything. A libFuzzer target under clang; elsewhere a program that runs
// random grids and paths mixed with values that are not finite, huge or
// tiny (and replays files given as arguments).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "effect_kit/shapes/shape_coverage.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  double number() {
    uint8_t raw[8] = {};
    for (uint8_t& b : raw) b = byte();
    double d;
    std::memcpy(&d, raw, sizeof d);
    return d;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void runOne(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const int32_t columns = int32_t(in.byte() % 70) - 3, rows = int32_t(in.byte() % 70) - 3;
  const uint8_t ruleBits = in.byte();
  const int fills = 1 + in.byte() % 4;
  const double x0 = in.number(), y0 = in.number(), cw = in.number(), ch = in.number();
  ShapeLayerPaths paths;
  for (int f = 0; f < fills; ++f) paths.fillRules.push_back(uint8_t((ruleBits >> f) & 1));
  while (!in.empty() && paths.paths.size() < 8) {
    const uint8_t header = in.byte();
    PaintedPath p;
    p.fillIndex = int32_t(header >> 4) % (fills + 1) - 1;  // -1 .. fills - 1
    for (int i = 0, n = header & 15; i < n && !in.empty(); ++i) p.points.push_back({in.number(), in.number()});
    paths.paths.push_back(std::move(p));
  }
  std::vector<float> coverage(3, 5.0f);
  rasteriseShapePaths(paths, x0, y0, cw, ch, columns, rows, coverage);
  if (coverage.size() != size_t(std::max(columns, 0)) * size_t(std::max(rows, 0))) __builtin_trap();
  for (float v : coverage)
    if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
  volatile uint64_t h = shapeCoverageHash(paths, columns, rows);
  (void)h;
}

}  // namespace

#ifdef NMB_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runOne(data, size);
  return 0;
}
#else
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    runOne(bytes.data(), bytes.size());
  }
  if (argc > 1) return 0;
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e308, -1e308, 1e-310, -0.0, 0.0,
                             2147483648.0, -2147483649.0};
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<double> plain(-20.0, 80.0), cell(0.05, 4.0);
  // Mostly sensible values, one in twelve a special one.
  auto pick = [&](double sensible) { return rng() % 12 == 0 ? specials[rng() % std::size(specials)] : sensible; };
  auto put = [](std::vector<uint8_t>& out, double d) {
    uint8_t raw[8];
    std::memcpy(raw, &d, sizeof raw);
    out.insert(out.end(), raw, raw + 8);
  };
  const int runs = 3000;
  for (int n = 0; n < runs; ++n) {
    std::vector<uint8_t> bytes = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    put(bytes, pick(plain(rng)));
    put(bytes, pick(plain(rng)));
    put(bytes, pick(cell(rng)));
    put(bytes, pick(cell(rng)));
    for (int p = 0, paths = int(rng() % 5); p < paths; ++p) {
      const int count = int(rng() % 16);
      bytes.push_back(uint8_t((rng() % 16) << 4 | unsigned(count)));
      for (int i = 0; i < 2 * count; ++i) put(bytes, pick(plain(rng)));
    }
    runOne(bytes.data(), bytes.size());
  }
  std::printf("scan conversion: %d random grids and paths converted within 0..1\n", runs);
  return 0;
}
#endif
