/*
 * Turns rendered frames into a few plain numbers, such as outlines, hues and side brightness, that
 * a check can compare, and writes a frame out for viewing. The pixel mask built from two passes
 * feeds the shape, change and hue measures, while the side-light measure selects its pixels by
 * alpha alone. Colours arrive multiplied by alpha, so the hue and side measures divide it out
 * again. The functions share no state and can be called in any order once the mask exists.
 */
#include "frame_look.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "image_io.h"

float pixelLuminance(const float* argb) { return 0.2126f * argb[1] + 0.7152f * argb[2] + 0.0722f * argb[3]; }

// `fire` is read at the coordinates of `combined`, so it must cover at least the same width and
// height.
std::vector<uint8_t> fireMask(const ImageView& combined, const ImageView& fire, float share) {
  std::vector<uint8_t> mask(static_cast<size_t>(combined.width) * combined.height, 0);
  for (int32_t y = 0; y < combined.height; ++y)
    for (int32_t x = 0; x < combined.width; ++x) {
      const float all = pixelLuminance(combined.at(x, y));
      const float own = pixelLuminance(fire.at(x, y));
      mask[static_cast<size_t>(y) * combined.width + x] = all > 1e-3f && own > share * all ? 1 : 0;
    }
  return mask;
}

RegionShape regionShape(const std::vector<uint8_t>& mask, int32_t width, int32_t height) {
  RegionShape s;
  // Positions beyond the image count as outside, so a region cut off by the border still gets a
  // closed outline.
  auto in = [&](int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < width && y < height && mask[static_cast<size_t>(y) * width + x] != 0;
  };
  int64_t edges = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      if (!in(x, y)) continue;
      ++s.pixels;
      if (s.topRow < 0) s.topRow = y;
      edges += !in(x - 1, y) + !in(x + 1, y) + !in(x, y - 1) + !in(x, y + 1);
    }
  // A boundary of every direction crosses pixel edges 4 / pi times its length.
  constexpr double kPi = 3.14159265358979;
  // A 10 x 10 square has 40 edges and gives 31.4, against 35.4 for its disc: an axis-aligned shape
  // can come out below the circle.
  s.perimeter = static_cast<double>(edges) * kPi / 4.0;
  s.circlePerimeter = 2.0 * std::sqrt(kPi * s.pixels);
  return s;
}

// Masks 1100 and 0110 differ in 2 of 3 covered pixels, giving 0.67; two empty masks give 0.
double maskChange(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int64_t either = 0, one = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    either += (a[i] | b[i]) != 0;
    one += (a[i] != 0) != (b[i] != 0);
  }
  return either > 0 ? static_cast<double>(one) / static_cast<double>(either) : 0.0;
}

FireHue fireHue(const ImageView& shown, const ImageView& fire, const std::vector<uint8_t>& mask, float fraction) {
  struct Px {
    float lum;
    float rgb[3];
  };
  std::vector<Px> px;
  for (int32_t y = 0; y < shown.height; ++y)
    for (int32_t x = 0; x < shown.width; ++x) {
      if (!mask[static_cast<size_t>(y) * shown.width + x]) continue;
      const float* p = shown.at(x, y);
      // Skips near-zero alpha before the division below; the negated test drops NaN as well.
      if (!(p[0] > 1e-3f)) continue;
      Px q{pixelLuminance(fire.at(x, y)), {}};
      for (int32_t c = 0; c < 3; ++c) q.rgb[c] = std::min(p[1 + c] / p[0], 1.0f);
      px.push_back(q);
    }
  FireHue h;
  if (px.empty()) return h;
  std::sort(px.begin(), px.end(), [](const Px& a, const Px& b) { return a.lum > b.lum; });
  // Rounds down but keeps at least one pixel: 0.1 of 25 gives 2. `fraction` must not exceed 1, or
  // the loop would index past the list.
  const size_t n = std::max<size_t>(1, static_cast<size_t>(fraction * static_cast<float>(px.size())));
  for (size_t i = 0; i < n; ++i)
    for (int32_t c = 0; c < 3; ++c) {
      h.hottest[c] += px[i].rgb[c] / static_cast<float>(n);
      h.faintest[c] += px[px.size() - 1 - i].rgb[c] / static_cast<float>(n);
    }
  return h;
}

SideLight sideLight(const ImageView& image, float minAlpha) {
  SideLight s;
  double cx = 0.0, wsum = 0.0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      const float a = image.at(x, y)[0];
      if (a > minAlpha) {
        cx += a * x;
        wsum += a;
      }
    }
  // With no pixel above the threshold there is no centre, and the zeroed result is returned.
  if (wsum <= 0.0) return s;
  cx /= wsum;
  double left = 0.0, right = 0.0;
  int32_t nl = 0, nr = 0, saturated = 0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      const float* p = image.at(x, y);
      if (!(p[0] > minAlpha)) continue;
      ++s.pixels;
      saturated += p[0] >= 0.99f ? 1 : 0;
      const double lum = pixelLuminance(p) / p[0];
      // A pixel exactly on the centre column counts as right.
      if (x < cx) {
        left += lum;
        ++nl;
      } else {
        right += lum;
        ++nr;
      }
    }
  s.left = nl > 0 ? left / nl : 0.0;
  s.right = nr > 0 ? right / nr : 0.0;
  s.saturatedShare = s.pixels > 0 ? static_cast<double>(saturated) / s.pixels : 0.0;
  return s;
}

// The camera looks along z with y up. With height 100, distance 200, and a point 10 up and 100
// deep, v is 0.3 and the row 29.5; the final half puts whole numbers at pixel centres.
float projectedRow(const float camera[3], float imagePlaneDistance, int32_t height, const float point[3]) {
  const float depth = point[2] - camera[2];
  const float v = 0.5f - (point[1] - camera[1]) * imagePlaneDistance / (depth * static_cast<float>(height));
  return v * static_cast<float>(height) - 0.5f;
}

void writeLookPng(const ImageView& image, int32_t zoom, const char* path) {
  vhost::ImageRGBA out;
  out.width = image.width * zoom;
  out.height = image.height * zoom;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  constexpr float kGrey = 0.1f;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      const float* p = image.at(x / zoom, y / zoom);
      float* q = &out.pixels[(static_cast<size_t>(y) * out.width + x) * 4];
      const float a = std::clamp(p[0], 0.0f, 1.0f);
      // The colour already carries its alpha, so only the grey is weighted: 0.2 at alpha 0.5
      // becomes 0.25.
      for (int32_t c = 0; c < 3; ++c) q[c] = std::clamp(p[1 + c] + (1.0f - a) * kGrey, 0.0f, 1.0f);
      q[3] = 1.0f;
    }
  std::string error;
  vhost::writePng(path, out, 8, error);
}
