// What a rendered frame shows, measured on its pixels: the region the fire
// dominates (its top, its outline against a circle's, its change between
// frames), the hue of the fire from its hottest to its faintest pixels, the
// brightness of a lit against a shadowed side and the share of saturated
// alpha. Images are the renderer's premultiplied ARGB, rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ImageView {
  const float* argb = nullptr;
  int32_t width = 0, height = 0;
  const float* at(int32_t x, int32_t y) const { return argb + (static_cast<size_t>(y) * width + x) * 4; }
};

// Rec. 709 luminance of a pixel's premultiplied colour.
float pixelLuminance(const float* argb);

// Pixels where the Fire pass carries more than `share` of the Combined
// pass's luminance (and the Combined pixel is not empty): 1 in the mask.
std::vector<uint8_t> fireMask(const ImageView& combined, const ImageView& fire, float share);

struct RegionShape {
  int32_t pixels = 0;
  int32_t topRow = -1;        // the highest row holding a pixel of the region; -1 when empty
  double perimeter = 0.0;     // boundary edges between region and outside, times pi / 4
  double circlePerimeter = 0.0;  // of a disc of the same area
};
RegionShape regionShape(const std::vector<uint8_t>& mask, int32_t width, int32_t height);

// Pixels in exactly one of two masks over pixels in either.
double maskChange(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Mean displayed colour (red, green, blue: straight, each clamped to 1) of
// the masked pixels of `shown` in the brightest and in the faintest
// `fraction` of them by the luminance of the Fire pass.
struct FireHue {
  float hottest[3] = {};
  float faintest[3] = {};
};
FireHue fireHue(const ImageView& shown, const ImageView& fire, const std::vector<uint8_t>& mask, float fraction);

// Mean straight luminance of the pixels with alpha above `minAlpha` left and
// right of the column through their alpha-weighted centre, and the share of
// them whose alpha is 0.99 or more.
struct SideLight {
  double left = 0.0, right = 0.0;
  double saturatedShare = 0.0;
  int32_t pixels = 0;
};
SideLight sideLight(const ImageView& image, float minAlpha);

// Image row of a point in the domain seen by the demo scenes' camera.
float projectedRow(const float camera[3], float imagePlaneDistance, int32_t height, const float point[3]);

// Writes a premultiplied ARGB image over dark grey, each pixel repeated
// `zoom` times along both axes, as an 8-bit PNG to `path`.
void writeLookPng(const ImageView& image, int32_t zoom, const char* path);
