// The output blits: premultiplied render pixels into 8-bit, 16-bit and float
// worlds, the region, the integer tables, the transfer round trips, and the
// opaque-black fill.
#include "effect_kit/display/colour_blits.h"

#include "colour_reference.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// The transfers at points on both sides of each curve's break, against the
// published definitions.
TEST(OutputBlits, EncodeTransferFollowsEachCurvesDefinition) {
  ColourSettings s = linearSettings();
  s.on = 1;
  const float acesLog = 17.52f, acesOffset = 9.72f;
  const struct {
    int32_t mode;
    float gamma, v, expected;
  } cases[] = {
      {kTransferSrgb, 2.2f, 0.002f, 12.92f * 0.002f},
      {kTransferSrgb, 2.2f, 0.005f, 1.055f * std::pow(0.005f, 1.0f / 2.4f) - 0.055f},
      {kTransferSrgb, 2.2f, -0.5f, -(1.055f * std::pow(0.5f, 1.0f / 2.4f) - 0.055f)},
      {kTransferGamma, 2.6f, 0.3f, std::pow(0.3f, 1.0f / 2.6f)},
      {kTransferAcesCct, 1.0f, 0.005f, 10.5402377f * 0.005f + 0.0729055f},
      {kTransferAcesCct, 1.0f, 0.18f, (std::log2(0.18f) + acesOffset) / acesLog},
      {kTransferAcesCc, 1.0f, -0.1f, -0.3584475f},
      {kTransferAcesCc, 1.0f, std::exp2(-20.0f), (std::log2(std::exp2(-16.0f) + std::exp2(-21.0f)) + acesOffset) / acesLog},
      {kTransferAcesCc, 1.0f, 0.18f, (std::log2(0.18f) + acesOffset) / acesLog},
  };
  for (const auto& c : cases) {
    s.transferMode = c.mode;
    s.transferGamma = c.gamma;
    EXPECT_NEAR(encodeTransfer(s, c.v), c.expected, 2e-6f) << "mode " << c.mode << " value " << c.v;
  }
}

// Where a render pixel's brightest channel is above its alpha, the alpha is
// raised to it, whichever channel it is.
TEST(OutputBlits, AlphaRisesToTheBrightestChannel) {
  const float image[12] = {0.2f, 0.11f, 0.6f, 0.3f, 0.1f, 0.0f, 0.2f, 0.5f, 0.3f, 0.9f, 0.2f, 0.1f};
  TestWorld<uint8_t> out(3, 1);
  blitRender8(image, 3, 1, nullptr, &out.world, 255.0f, true, nullptr, nullptr);
  for (int x = 0; x < 3; ++x) {
    const float* p = image + 4 * x;
    const float a = std::min(1.0f, std::max({p[0], p[1], p[2], p[3]}));
    EXPECT_NEAR(out.at(x, 0)[0], a * 255.0f, 0.5f) << x;
    for (int c = 1; c < 4; ++c) EXPECT_NEAR(out.at(x, 0)[c], p[c] / a * 255.0f, 0.5f) << x << " channel " << c;
  }
}

// A render image smaller than the output writes only its own pixels: the
// blits never read past its rows or columns.
TEST(OutputBlits, ImageSmallerThanTheOutputWritesOnlyItsPixels) {
  std::vector<float> image(2 * 2 * 4, 1.0f);
  TestWorld<float> outF(3, 4, 7.0f);
  blitRenderFloat(image.data(), 2, 2, nullptr, &outF.world, true, nullptr, 0, 2147483647);
  TestWorld<uint8_t> out8(3, 4, 7);
  blitRender8(image.data(), 2, 2, nullptr, &out8.world, 255.0f, true, nullptr, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) {
      const bool inside = x < 2 && y < 2;
      EXPECT_EQ(outF.at(x, y)[1], inside ? 1.0f : 7.0f) << x << "," << y;
      EXPECT_EQ(out8.at(x, y)[1], inside ? 255 : 7) << x << "," << y;
    }
}

// Over a coloured, partly transparent input, at every depth, linear, in sRGB
// (through the integer tables) and in an sRGB space whose primaries differ
// from Rec.709: the input counts by its own alpha, decoded to linear and into
// render primaries; the render pixel put over it, the result un-premultiplied
// and encoded back, every channel against the reference.
TEST(OutputBlits, OverAColouredInputInEveryChannel) {
  const float image[4] = {0.3f, 0.12f, 0.05f, 0.2f};
  const float inputCodes[4] = {153.0f, 178.0f, 102.0f, 51.0f};  // alpha 0.6, orange
  for (const char* space : {"linear", "sRGB", "wide-gamut sRGB"}) {
    const bool managed = space[0] != 'l', wide = space[0] == 'w';
    ColourSettings s = linearSettings();
    if (wide) colour_ref::srgbWideGamut(s);
    if (managed && !wide) {
      s.on = 1;
      s.transferMode = kTransferSrgb;
    }
    s.hash = hashColourSettings(s);
    const ColourSettings* colour = managed ? &s : nullptr;
    auto expected = [&](float white, bool integer, float out[4]) {
      float bg[3];
      for (int i = 0; i < 3; ++i) bg[i] = inputCodes[1 + i] / 255.0f;
      if (managed)
        for (float& v : bg) v = colour_ref::srgbDecode(v);
      if (wide) colour_ref::multiply(s.toRender, bg);
      float px[4] = {image[0], image[1], image[2], image[3]};
      colour_ref::over(px, inputCodes[0] / 255.0f, bg);
      if (integer) px[0] = std::max(px[0], std::min(1.0f, std::max({px[1], px[2], px[3]})));
      float c[3] = {px[1] / px[0], px[2] / px[0], px[3] / px[0]};
      if (wide) colour_ref::multiply(s.toWorking, c);
      if (managed)
        for (float& v : c) v = colour_ref::srgbEncode(v);
      out[0] = px[0] * white;
      for (int i = 0; i < 3; ++i) out[1 + i] = c[i] * white;
    };
    SCOPED_TRACE(space);

    TestWorld<uint8_t> in8(1, 1), out8(1, 1);
    for (int i = 0; i < 4; ++i) in8.pixels[size_t(i)] = uint8_t(inputCodes[i]);
    IntTables t8;
    fillIntTables(s, 255, t8);
    blitRender8(image, 1, 1, &in8.world, &out8.world, 255.0f, false, colour, managed ? &t8 : nullptr);
    float e[4];
    expected(255.0f, true, e);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(out8.at(0, 0)[c], e[c], 1.0f) << "8-bit channel " << c;

    TestWorld<uint16_t> in16(1, 1), out16(1, 1);
    for (int i = 0; i < 4; ++i) in16.pixels[size_t(i)] = uint16_t(inputCodes[i] / 255.0f * 32768.0f + 0.5f);
    IntTables t16;
    fillIntTables(s, 32768, t16);
    blitRender16(image, 1, 1, &in16.world, &out16.world, 32768.0f, false, colour, managed ? &t16 : nullptr);
    expected(32768.0f, true, e);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(out16.at(0, 0)[c], e[c], 8.0f) << "16-bit channel " << c;

    TestWorld<float> inF(1, 1), outF(1, 1);
    for (int i = 0; i < 4; ++i) inF.pixels[size_t(i)] = inputCodes[i] / 255.0f;
    blitRenderFloat(image, 1, 1, &inF.world, &outF.world, false, colour, 0, 1);
    expected(1.0f, false, e);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(outF.at(0, 0)[c], e[c], 2e-5f) << "float channel " << c;
  }
}

// Each output row composites over its own input row, and calls without
// memory to write do nothing; the fill stays inside the world's rows.
TEST(OutputBlits, RowsReadTheirOwnInputRowAndEmptyWorldsAreLeftAlone) {
  const float image[8] = {0.5f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f};  // 1 x 2, half-covering black
  TestWorld<float> in(1, 2), out(1, 2);
  const float rows[2][4] = {{1.0f, 0.2f, 0.4f, 0.6f}, {1.0f, 0.9f, 0.7f, 0.1f}};
  for (int y = 0; y < 2; ++y) std::copy(rows[y], rows[y] + 4, in.at(0, y));
  blitRenderFloat(image, 1, 2, &in.world, &out.world, false, nullptr, 0, 2);
  for (int y = 0; y < 2; ++y)
    for (int c = 1; c < 4; ++c) EXPECT_FLOAT_EQ(out.at(0, y)[c], 0.5f * rows[y][c]) << "row " << y << " channel " << c;

  TestWorld<float> noMemoryF(1, 2);
  noMemoryF.world.data = nullptr;
  blitRenderFloat(image, 1, 2, nullptr, &noMemoryF.world, true, nullptr, 0, 2);
  TestWorld<uint8_t> noMemory8(1, 2);
  noMemory8.world.data = nullptr;
  blitRender8(image, 1, 2, nullptr, &noMemory8.world, 255.0f, true, nullptr, nullptr);
  fillOutputWorld(&noMemory8.world, 8);
  fillOutputWorld(nullptr, 8);

  TestWorld<uint8_t> w(2, 3, 9);
  w.world.height = 2;  // the third row is memory past the world
  fillOutputWorld(&w.world, 8);
  for (int x = 0; x < 2; ++x) {
    EXPECT_EQ(w.at(x, 1)[0], 255);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(w.at(x, 2)[c], 9) << "past the last row";
  }
}

}  // namespace
