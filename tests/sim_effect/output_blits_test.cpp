// The output blits: premultiplied render pixels into 8-bit, 16-bit and float
// worlds, the region, the integer tables, the transfer round trips, and the
// opaque-black fill.
#include "effect_kit/display/colour_blits.h"

#include "test_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

ColourSettings linearSettings() {
  ColourSettings s;
  initColourSettings(s);
  return s;
}

const float kFirePixel[4] = {0.2f, 0.9f, 0.5f, 0.1f};

TEST(OutputBlits, FirePixelAtEachDepth) {
  TestWorld<uint8_t> in8(1, 1), out8(1, 1);
  blitRender8(kFirePixel, 1, 1, &in8.world, &out8.world, 255.0f, true, nullptr, nullptr);
  EXPECT_EQ(out8.at(0, 0)[0], 230);  // alpha raised to the red channel
  EXPECT_EQ(out8.at(0, 0)[1], 255);
  EXPECT_EQ(out8.at(0, 0)[2], 142);
  EXPECT_EQ(out8.at(0, 0)[3], 28);

  TestWorld<float> inF(1, 1), outF(1, 1);
  blitRenderFloat(kFirePixel, 1, 1, &inF.world, &outF.world, true, nullptr, 0, 2147483647);
  EXPECT_FLOAT_EQ(outF.at(0, 0)[0], 0.2f);
  EXPECT_NEAR(outF.at(0, 0)[1], 4.5f, 1e-5f);
  EXPECT_NEAR(outF.at(0, 0)[2], 2.5f, 1e-5f);
  EXPECT_NEAR(outF.at(0, 0)[3], 0.5f, 1e-5f);
}

TEST(OutputBlits, NearZeroAlphaGivesNoColourAndIntegerCodesClamp) {
  // (alpha, r, g, b) per pixel: a tiny alpha, over-white, negative.
  const float image[12] = {1e-6f, 1e-7f, 0.0f, 0.0f, 1.0f, 3.0f, 1.0f, 2.0f, 0.5f, -0.3f, 0.25f, -1.0f};
  TestWorld<uint8_t> out8(3, 1);
  blitRender8(image, 3, 1, nullptr, &out8.world, 255.0f, true, nullptr, nullptr);
  const uint8_t e8[12] = {0, 0, 0, 0, 255, 255, 255, 255, 128, 0, 128, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out8.pixels[size_t(i)], e8[i]) << i;
  TestWorld<uint16_t> out16(3, 1);
  blitRender16(image, 3, 1, nullptr, &out16.world, 32768.0f, true, nullptr, nullptr);
  EXPECT_EQ(out16.at(0, 0)[1], 0);
  EXPECT_EQ(out16.at(1, 0)[0], 32768);
  EXPECT_EQ(out16.at(1, 0)[1], 32768);
  EXPECT_EQ(out16.at(2, 0)[1], 0);
  TestWorld<float> outF(3, 1);
  blitRenderFloat(image, 3, 1, nullptr, &outF.world, true, nullptr, 0, 2147483647);
  EXPECT_FLOAT_EQ(outF.at(0, 0)[0], 1e-6f) << "a float world keeps the small alpha";
  EXPECT_EQ(outF.at(0, 0)[1], 0.0f);
  EXPECT_FLOAT_EQ(outF.at(1, 0)[1], 3.0f) << "float values are not clamped";
}

TEST(OutputBlits, CompositesOverTheInputUnlessTransparent) {
  const float image[4] = {0.5f, 0.5f, 0.0f, 0.0f};  // half-covering red
  TestWorld<uint8_t> in(1, 1, 255);                 // opaque white
  TestWorld<uint8_t> out(1, 1);
  blitRender8(image, 1, 1, &in.world, &out.world, 255.0f, false, nullptr, nullptr);
  EXPECT_EQ(out.at(0, 0)[0], 255);
  EXPECT_EQ(out.at(0, 0)[1], 255);
  EXPECT_EQ(out.at(0, 0)[2], 128);
  blitRender8(image, 1, 1, &in.world, &out.world, 255.0f, true, nullptr, nullptr);
  EXPECT_EQ(out.at(0, 0)[0], 128);
  EXPECT_EQ(out.at(0, 0)[2], 0);
}

// Over a partly transparent, coloured input: the input counts by its own
// alpha, A = a + Ai (1 - a), and each channel is (c + Ci Ai (1 - a)) / A from
// its own input channel; at 8 and 16 bits (linear, or through the sRGB
// tables) and in float (linear or sRGB).
void blitOver(const float* image, TestWorld<uint8_t>& in, TestWorld<uint8_t>& out, const ColourSettings* s,
              const IntTables* t) {
  blitRender8(image, 1, 1, &in.world, &out.world, 255.0f, false, s, t);
}
void blitOver(const float* image, TestWorld<uint16_t>& in, TestWorld<uint16_t>& out, const ColourSettings* s,
              const IntTables* t) {
  blitRender16(image, 1, 1, &in.world, &out.world, 32768.0f, false, s, t);
}
void blitOver(const float* image, TestWorld<float>& in, TestWorld<float>& out, const ColourSettings* s,
              const IntTables*) {
  blitRenderFloat(image, 1, 1, &in.world, &out.world, false, s, 0, 1);
}

// white: the integer white, or 0 for a float world.
template <typename T>
void expectOverColouredInput(float white, bool srgb) {
  SCOPED_TRACE(std::string(srgb ? "sRGB" : "linear") + " at white " + std::to_string(white));
  ColourSettings s = linearSettings();
  if (srgb) {
    s.on = 1;
    s.transferMode = kTransferSrgb;
    s.hash = hashColourSettings(s);
  }
  const bool integer = white > 0.0f;
  IntTables tables;
  if (integer && srgb) fillIntTables(s, int32_t(white), tables);
  const float rendered[4] = {0.4f, 0.3f, 0.12f, 0.05f};  // premultiplied, linear
  const float input[4] = {0.5f, 0.2f, 0.6f, 0.9f};       // straight, in the working space
  TestWorld<T> in(1, 1), out(1, 1);
  double inValue[4];
  for (int k = 0; k < 4; ++k) {
    in.at(0, 0)[k] = integer ? T(std::lround(input[k] * white)) : T(input[k]);
    inValue[k] = integer ? double(in.at(0, 0)[k]) / white : double(input[k]);
  }
  blitOver(rendered, in, out, srgb ? &s : nullptr, srgb && integer ? &tables : nullptr);
  auto read = [&](int k) { return integer ? double(out.at(0, 0)[k]) / white : double(out.at(0, 0)[k]); };
  const double step = integer ? 1.0 / white : 0.0;
  const double under = inValue[0] * (1.0 - rendered[0]), alpha = rendered[0] + under;
  EXPECT_NEAR(read(0), alpha, 0.5 * step + 1e-6);
  for (int k = 1; k < 4; ++k) {
    const double channel = srgb ? decodeTransfer(s, float(inValue[k])) : inValue[k];
    const double linear = (rendered[k] + channel * under) / alpha;
    const double want = srgb ? encodeTransfer(s, float(linear)) : linear;
    EXPECT_NEAR(read(k), want, step + 1e-5) << "channel " << k;
  }
}

TEST(OutputBlits, CompositesOverAPartlyTransparentColouredInput) {
  for (bool srgb : {false, true}) {
    expectOverColouredInput<uint8_t>(255.0f, srgb);
    expectOverColouredInput<uint16_t>(32768.0f, srgb);
    expectOverColouredInput<float>(0.0f, srgb);
  }
}

TEST(OutputBlits, SmallerInputLimitsTheRegionAtEveryDepth) {
  std::vector<float> image(4 * 3 * 4, 1.0f);
  TestWorld<uint8_t> in8(2, 1), out8(4, 3, 7);
  blitRender8(image.data(), 4, 3, &in8.world, &out8.world, 255.0f, true, nullptr, nullptr);
  TestWorld<uint16_t> in16(2, 1), out16(4, 3, 7);
  blitRender16(image.data(), 4, 3, &in16.world, &out16.world, 32768.0f, true, nullptr, nullptr);
  TestWorld<float> inF(2, 1), outF(4, 3, 7.0f);
  blitRenderFloat(image.data(), 4, 3, &inF.world, &outF.world, true, nullptr, 0, 2147483647);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool inside = x < 2 && y < 1;
      EXPECT_EQ(out8.at(x, y)[1], inside ? 255 : 7) << x << "," << y;
      EXPECT_EQ(out16.at(x, y)[1], inside ? 32768 : 7) << x << "," << y;
      EXPECT_EQ(outF.at(x, y)[1], inside ? 1.0f : 7.0f) << x << "," << y;
    }
}

// A missing input world: nothing composited and the whole output written,
// the float blit included.
TEST(OutputBlits, MissingInputWritesTheWholeOutput) {
  std::vector<float> image(3 * 2 * 4, 0.5f);
  TestWorld<float> outF(3, 2, 9.0f);
  blitRenderFloat(image.data(), 3, 2, nullptr, &outF.world, false, nullptr, 0, 2147483647);
  for (float v : outF.pixels) EXPECT_TRUE(v == 0.5f || v == 1.0f) << v;
  TestWorld<uint8_t> out8(3, 2, 9);
  blitRender8(image.data(), 3, 2, nullptr, &out8.world, 255.0f, false, nullptr, nullptr);
  for (uint8_t v : out8.pixels) EXPECT_NE(v, 9);
}

TEST(OutputBlits, FloatRowsAreLimitedToTheirRange) {
  std::vector<float> image(2 * 4 * 4, 1.0f);
  TestWorld<float> out(2, 4, 5.0f);
  blitRenderFloat(image.data(), 2, 4, nullptr, &out.world, true, nullptr, 1, 3);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(out.at(0, y)[0], y == 1 || y == 2 ? 1.0f : 5.0f) << y;
}

// With the tables: a value at or below decode[0] gives code 0, a value at or
// above the last threshold gives N, and every code's own decode gives back
// that code.
TEST(OutputBlits, IntegerTablesEdgesAndRoundTrip) {
  ColourSettings s = linearSettings();
  s.on = 1;
  s.transferMode = kTransferSrgb;
  s.transferGamma = 2.2f;
  s.hash = hashColourSettings(s);
  for (int32_t n : {255, 32768}) {
    IntTables t;
    fillIntTables(s, n, t);
    const int count = n == 255 ? 256 : 64;
    std::vector<float> image;
    for (int i = 0; i < count; ++i) {
      const int code = n == 255 ? i : i * 512;
      image.insert(image.end(), {1.0f, t.decode[size_t(code)], -0.5f, t.thresholds.back() + 1.0f});
    }
    if (n == 255) {
      TestWorld<uint8_t> out(count, 1);
      blitRender8(image.data(), count, 1, nullptr, &out.world, 255.0f, true, &s, &t);
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(out.at(i, 0)[1], i) << "code " << i;
        EXPECT_EQ(out.at(i, 0)[2], 0);
      }
      EXPECT_EQ(out.at(0, 0)[3], 255) << "a value above the last threshold is N";
    } else {
      TestWorld<uint16_t> out(count, 1);
      blitRender16(image.data(), count, 1, nullptr, &out.world, 32768.0f, true, &s, &t);
      for (int i = 0; i < count; ++i) EXPECT_EQ(out.at(i, 0)[1], i * 512) << "code " << i * 512;
      EXPECT_EQ(out.at(0, 0)[3], 32768);
    }
  }
}

TEST(OutputBlits, DecodeOfEncodeIsTheValueForEveryTransfer) {
  ColourSettings s = linearSettings();
  s.on = 1;
  s.transferGamma = 2.4f;
  for (int32_t mode = 1; mode <= 4; ++mode) {
    s.transferMode = mode;
    for (float v : {0.0001f, 0.003f, 0.01f, 0.18f, 0.5f, 1.0f, 4.0f, 16.0f}) {
      const float back = decodeTransfer(s, encodeTransfer(s, v));
      EXPECT_NEAR(back, v, 1e-4f + v * 2e-4f) << "mode " << mode << " value " << v;
    }
  }
}

TEST(OutputBlits, FloatConversionEncodesTheWorkingSpace) {
  ColourSettings s = linearSettings();
  s.on = 1;
  s.transferMode = kTransferSrgb;
  const float image[4] = {1.0f, 0.18f, 0.0f, 1.0f};
  TestWorld<float> out(1, 1);
  blitRenderFloat(image, 1, 1, nullptr, &out.world, true, &s, 0, 1);
  EXPECT_NEAR(out.at(0, 0)[1], encodeTransfer(s, 0.18f), 1e-6f);
  EXPECT_NEAR(out.at(0, 0)[1], 0.4614f, 1e-3f);
  EXPECT_FLOAT_EQ(out.at(0, 0)[3], 1.0f);
}

TEST(OutputBlits, FillIsOpaqueBlackAtEachDepth) {
  TestWorld<uint8_t> w8(2, 2, 9);
  fillOutputWorld(&w8.world, 8);
  TestWorld<uint16_t> w16(2, 2, 9);
  fillOutputWorld(&w16.world, 16);
  TestWorld<float> wF(2, 2, 9.0f);
  fillOutputWorld(&wF.world, 32);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w8.pixels[size_t(i) * 4], 255);
    EXPECT_EQ(w16.pixels[size_t(i) * 4], 32768) << "the host's 16-bit white";
    EXPECT_EQ(wF.pixels[size_t(i) * 4], 1.0f);
    for (int c = 1; c < 4; ++c) {
      EXPECT_EQ(w8.pixels[size_t(i) * 4 + size_t(c)], 0);
      EXPECT_EQ(w16.pixels[size_t(i) * 4 + size_t(c)], 0);
      EXPECT_EQ(wF.pixels[size_t(i) * 4 + size_t(c)], 0.0f);
    }
  }
}

}  // namespace
