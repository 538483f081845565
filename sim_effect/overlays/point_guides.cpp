/*
 * Draws a solver's points as soft dots and their trails as soft lines straight into an image of
 * 8-bit, 16-bit or float pixels. drawPointGuides is the entry: it collects flat float samples from
 * the solver, unpacks them into the shared GuideLists, and calls the trail and dot drawers for the
 * image's depth. Both drawers project through the captured camera or, without a usable one,
 * through a flat view fitted to the points. They colour by life fraction and blend by pixel
 * coverage. The pixel format is a template argument, so one body of each drawer serves the three
 * depths.
 */
#include "sim_effect/overlays/point_guides.h"

#include <algorithm>
#include <cmath>

#include "core/sim_solver.h"
#include "sim_effect/record/sim_entry.h"
#include "sources/point_preview.h"

namespace {

struct LifeStop {
  float red, green, blue;
};
// Spread evenly over life fraction 0, 1/3, 2/3 and 1.
constexpr LifeStop kGuideLifeColours[4] = {
    {1.0f, 0.97f, 0.85f},
    {1.0f, 0.80f, 0.25f},
    {0.95f, 0.40f, 0.08f},
    {0.55f, 0.08f, 0.03f},
};

// The process-wide sample lists: made on first use, reused by every frame
// (callers hold g_effectMutex), kept until the plug-in unloads.
struct GuideLists {
  // Packed records of kPointGuideFloats each, beginning with x, y, z, size and life;
  // drawPointGuides unpacks them into points.
  std::vector<float> pointSamples;
  std::vector<GuidePoint> points;
  // Packed records of kTrailGuideFloats each, unpacked into segments by convertPointSegsForGuide.
  std::vector<float> trailSamples;
  std::vector<GuideTrailSegment> segments;
};
GuideLists& guideLists() {
  // Allocated with new and not deleted, so no destructor runs for the lists at shutdown.
  static GuideLists* lists = new GuideLists;
  return *lists;
}

// A floating-point pixel coordinate held to lo..hi before it becomes an
// integer (NaN gives lo): no projection, however far, overflows a conversion.
int32_t clampToPixel(double v, int32_t lo, int32_t hi) {
  // The negated test is what catches NaN: v < lo would be false for it and let it reach the
  // integer conversion.
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return int32_t(v);
}

// 0..1, NaN to 0 (a life fraction becomes a colour stop index).
float clamp01(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

// The camera projection of an offset v from the camera (y already flipped to
// comp orientation): false nearer than the near limit.
bool projectCameraOffset(const CapturedCamera& c, const float v[3], int32_t width, int32_t height, float& x,
                         float& y) {
  // The rows of the rotation give the offset's sideways, vertical and depth parts, in that order.
  auto dot = [&](int row) { return c.rotation[row][0] * v[0] + c.rotation[row][1] * v[1] + c.rotation[row][2] * v[2]; };
  const float depth = dot(2);
  // Keeps the divisions below away from zero and also rejects a NaN depth. x and y stay unwritten
  // on false.
  if (!(depth >= kGuideNearLimit)) return false;
  // Dividing by the comp size and multiplying by the image size lets a reduced image show the same
  // view. With a comp 1920 wide, a part of 100 at a depth equal to the image plane distance gives
  // x = 1059.5 in a 1920-pixel image and 529.5 in a 960-pixel one. The final -0.5 puts pixel
  // centres on whole numbers.
  x = (dot(0) / depth * (c.imagePlaneDistance / c.compWidth) + 0.5f) * float(width) - 0.5f;
  y = (dot(1) / depth * (c.imagePlaneDistance / c.compHeight) + 0.5f) * float(height) - 0.5f;
  return true;
}

// Integer worlds: channels as fractions of `white`, stored rounded half up.
template <typename Pixel, int White>
struct IntegerChannels {
  static float read(decltype(Pixel::alpha) v) { return float(v) / float(White); }
  static decltype(Pixel::alpha) write(float v) {
    // Clamping comes before the conversion, so the result stays within 0..White. With White 255,
    // 0.5 becomes 127.5 + 0.5 = 128.
    return static_cast<decltype(Pixel::alpha)>(int32_t(clamp01(v) * float(White) + 0.5f));
  }
};
// Float worlds pass through unclamped, so colours above 1 survive the blend.
struct FloatChannels {
  static float read(float v) { return v; }
  static float write(float v) { return v; }
};

// Blends a colour over a pixel whose colour is not multiplied by its alpha, hence the division by
// the resulting alpha. Red 1 at a = 0.5 over red 0 at alpha 0.5 gives alpha 0.75 and red 0.5 /
// 0.75 = 0.667. x and y must lie inside the image; nothing here checks them.
template <typename Pixel, typename Channels>
void blendPixel(const GuidePixelTarget& t, int32_t x, int32_t y, float red, float green, float blue, float a) {
  // rowBytes counts bytes and may include padding, so the row is found on a char pointer before x
  // steps in whole pixels. The 64-bit product keeps large images from overflowing.
  Pixel* p = reinterpret_cast<Pixel*>(static_cast<char*>(t.base) + int64_t(y) * t.rowBytes) + x;
  const float alpha = Channels::read(p->alpha);
  const float outAlpha = (1.0f - a) * alpha + a;
  float r = Channels::read(p->red), g = Channels::read(p->green), b = Channels::read(p->blue);
  // With almost no alpha in the result the division is skipped and the pixel keeps its colour.
  if (outAlpha > 0.000001f) {
    const float under = alpha * (1.0f - a);
    r = (r * under + red * a) / outAlpha;
    g = (g * under + green * a) / outAlpha;
    b = (b * under + blue * a) / outAlpha;
  }
  p->alpha = Channels::write(outAlpha);
  p->red = Channels::write(r);
  p->green = Channels::write(g);
  p->blue = Channels::write(b);
}

// The blend of one world kind as a type, so that it inlines into the
// drawers' pixel loops.
template <typename Pixel, typename Channels>
struct PixelBlend {
  void operator()(const GuidePixelTarget& t, int32_t x, int32_t y, float red, float green, float blue,
                  float a) const {
    blendPixel<Pixel, Channels>(t, x, y, red, green, blue, a);
  }
};
using Blend8 = PixelBlend<PF_Pixel8, IntegerChannels<PF_Pixel8, 255>>;
using Blend16 = PixelBlend<PF_Pixel16, IntegerChannels<PF_Pixel16, 32768>>;
using BlendFloat = PixelBlend<PF_PixelFloat, FloatChannels>;

// Projects each point, skips those out of view or fully faded, and fills a disc with a soft edge.
// The returned count is of dots that passed these tests, not of pixels touched.
template <typename Blend>
int32_t drawDots(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width, int32_t height,
                 float minRadius, const GuidePixelTarget& target, Blend blend) {
  if (points.empty() || width <= 0 || height <= 0) return 0;
  const ImageProjection projection = initImageProjection(points, camera, width, height);
  int32_t drawn = 0;
  for (const GuidePoint& pt : points) {
    const float p[3] = {pt.x, pt.y, pt.z};
    float x = 0.0f, y = 0.0f, radius = 0.0f;
    if (!projectPointToImage(projection, camera, p, pt.size, width, height, kGuideMinDotRadius, x, y, radius))
      continue;
    // The upper limit is applied last, so it wins over minRadius and bounds the pixel loops for a
    // point close to the camera.
    const float d = std::min(std::max(radius, minRadius), kGuideMaxDotRadius);
    if (x < -d - 1.0f || y < -d - 1.0f || x > float(width) + d || y > float(height) + d) continue;
    float colour[3];
    float opacity = 0.0f;
    guideColourByLife(pt.lifeNumerator / pt.lifeDivisor, colour, opacity);
    // Points at life 1 or beyond have opacity 0 and are dropped before any pixel work.
    if (!(opacity > 0.0f)) continue;
    const int32_t x0 = clampToPixel(std::floor(double(x) - d - 1.0), 0, width - 1);
    const int32_t x1 = clampToPixel(std::ceil(double(x) + d + 1.0), 0, width - 1);
    const int32_t y0 = clampToPixel(std::floor(double(y) - d - 1.0), 0, height - 1);
    const int32_t y1 = clampToPixel(std::ceil(double(y) + d + 1.0), 0, height - 1);
    // Pixels past d + 0.5 get no coverage: their square test skips the root.
    const float reachSq = (d + 0.5f) * (d + 0.5f);
    for (int32_t py = y0; py <= y1; ++py) {
      const float ey = float(py) - y;
      for (int32_t px = x0; px <= x1; ++px) {
        const float ex = float(px) - x;
        const float distanceSq = ex * ex + ey * ey;
        if (!(distanceSq < reachSq)) continue;
        // The edge fades over one pixel centred on the radius. With d = 2, a pixel 1.5 away gets
        // coverage 1, one 2 away gets 0.5, and one 2.5 away gets none.
        const float coverage = clamp01(d + 0.5f - std::sqrt(distanceSq));
        if (coverage > 0.0f) blend(target, px, py, colour[0], colour[1], colour[2], coverage * opacity);
      }
    }
    ++drawn;
  }
  return drawn;
}

// Both ends of a segment in pixels; false unless both are visible.
bool projectSegment(const ImageProjection& projection, const CapturedCamera& camera, const GuideTrailSegment& s,
                    int32_t width, int32_t height, float& x0, float& y0, float& x1, float& y1) {
  // Only the positions of the ends matter here, so both calls pass radius 0 and the pixel radius
  // is discarded.
  float r = 0.0f;
  return projectPointToImage(projection, camera, s.start, 0.0f, width, height, 0.0f, x0, y0, r) &&
         projectPointToImage(projection, camera, s.end, 0.0f, width, height, 0.0f, x1, y1, r);
}

// Works in two passes over the segments: the first estimates the cost in pixels and derives the
// thinning, the second draws what survives it. thinning is an output: 1 means nothing was left out
// for cost.
template <typename Blend>
int32_t drawTrails(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                   const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth, float opacity,
                   double budget, int32_t& thinning, const GuidePixelTarget& target, Blend blend) {
  thinning = 1;
  if (segments.empty() || width <= 0 || height <= 0) return 0;
  // Fitted to the points, not to the segments, so that without a camera the trails line up with
  // the dots.
  const ImageProjection projection = initImageProjection(points, camera, width, height);
  const float pad = halfWidth + 1.0f;
  // Half the scan across the line. Coverage ends halfWidth + 0.5 from the line, which at 45
  // degrees is 1.414 times as far along the minor axis. For halfWidth 1 that is 2.12, within the
  // 2.5 scanned.
  const float scan = halfWidth * 1.5f + 1.0f;
  // Both passes use this same test, so the cost counts the segments that the second pass
  // considers. The pad keeps lines whose soft edge still reaches into the image.
  auto kept = [&](const GuideTrailSegment& s, float& x0, float& y0, float& x1, float& y1) {
    return projectSegment(projection, camera, s, width, height, x0, y0, x1, y1) && std::max(x0, x1) >= -pad &&
           std::max(y0, y1) >= -pad && std::min(x0, x1) <= float(width) + pad &&
           std::min(y0, y1) <= float(height) + pad && s.opacity > 0.0f;
  };

  // The cost: pixels each kept segment would visit along its major axis.
  double total = 0.0;
  for (const GuideTrailSegment& s : segments) {
    float x0, y0, x1, y1;
    if (!kept(s, x0, y0, x1, y1)) continue;
    // With halfWidth 1, pad is 2 and scan 2.5, so a segment 96 pixels long on its major axis costs
    // (4 + 96) * 6 = 600.
    total += (2.0 * pad + std::max(std::fabs(double(x1) - x0), std::fabs(double(y1) - y0))) * (scan * 2.0 + 1.0);
  }
  // A total of 2.5 times the budget gives a thinning of 3. The cap is applied before the
  // conversion, so a huge total cannot overflow the integer. A budget of zero or less turns
  // thinning off.
  if (budget > 0.0 && total > budget)
    thinning = int32_t(std::min(std::ceil(total / budget), double(kGuideMaxThinning)));

  int32_t drawn = 0;
  for (const GuideTrailSegment& s : segments) {
    float x0, y0, x1, y1;
    if (!kept(s, x0, y0, x1, y1)) continue;
    // Chosen by pointIndex, not by place in the list, so segments with the same index are kept or
    // dropped together. A thinning of 3 keeps indices 0, 3, 6 and so on.
    if (thinning >= 2 && s.pointIndex % thinning != 0) continue;
    float colour[3];
    float fade = 0.0f;
    guideColourByLife(s.life, colour, fade);
    const float alpha = fade * s.opacity * opacity;
    if (!(alpha > 0.0f)) continue;

    // Along the major axis, a short scan across it around the line.
    const bool alongX = std::fabs(x1 - x0) >= std::fabs(y1 - y0);
    // From here on the coordinates are named by major and minor axis, so one loop handles flat and
    // steep lines; px and py turn them back into x and y.
    const double a0 = alongX ? x0 : y0, a1 = alongX ? x1 : y1;  // major
    const double b0 = alongX ? y0 : x0, b1 = alongX ? y1 : x1;  // minor
    const int32_t majorSize = alongX ? width : height, minorSize = alongX ? height : width;
    const double majorDiff = a1 - a0;
    // The pad extends the walk past both ends to leave room for the rounded caps.
    const int32_t m0 = clampToPixel(std::floor(std::min(a0, a1) - pad), 0, majorSize - 1);
    const int32_t m1 = clampToPixel(std::ceil(std::max(a0, a1) + pad), 0, majorSize - 1);
    const double dx = double(x1) - x0, dy = double(y1) - y0;
    const double lengthSq = dx * dx + dy * dy;
    for (int32_t m = m0; m <= m1; ++m) {
      // Finds where the line crosses this step, held to the ends: for a line from 10 to 20, m = 15
      // gives 0.5 and m = 8 gives 0. A segment that projects to a single spot would divide by
      // zero, so it takes its start.
      const double u = std::fabs(majorDiff) > 0.000001 ? std::clamp((m - a0) / majorDiff, 0.0, 1.0) : 0.0;
      const double c = b0 + (b1 - b0) * u;
      const int32_t n0 = clampToPixel(std::floor(c - scan), 0, minorSize - 1);
      const int32_t n1 = clampToPixel(std::ceil(c + scan), 0, minorSize - 1);
      for (int32_t n = n0; n <= n1; ++n) {
        const int32_t px = alongX ? m : n, py = alongX ? n : m;
        // The nearest place on the segment as a fraction of its length. Clamping to 0..1 makes the
        // distance beyond an end count from the end point, which rounds the caps.
        const double t =
            lengthSq > 1e-12 ? std::clamp(((px - x0) * dx + (py - y0) * dy) / lengthSq, 0.0, 1.0) : 0.0;
        const double ex = px - (x0 + dx * t), ey = py - (y0 + dy * t);
        const double distance = std::sqrt(ex * ex + ey * ey);
        // The same one-pixel fade as for dots, with halfWidth in the place of the radius.
        const float coverage = clamp01(float(halfWidth + 0.5 - distance));
        if (coverage > 0.0f) blend(target, px, py, colour[0], colour[1], colour[2], coverage * alpha);
      }
    }
    ++drawn;
  }
  return drawn;
}

}  // namespace

ImageProjection initImageProjection(const std::vector<GuidePoint>& points, const CapturedCamera& camera,
                                    int32_t width, int32_t height) {
  ImageProjection p;
  // Both comp sizes must be positive because projectCameraOffset divides by them.
  p.useCamera = camera.valid != 0 && camera.compWidth > 0.0f && camera.compHeight > 0.0f;
  // The smaller image side sets the scale, so the fitted view fits in both directions.
  p.pixelScale = float(std::min(width, height));
  if (!p.useCamera && !points.empty()) {
    float minX = points[0].x, maxX = minX, minY = points[0].y, maxY = minY;
    for (const GuidePoint& pt : points) {
      minX = std::min(minX, pt.x);
      maxX = std::max(maxX, pt.x);
      minY = std::min(minY, pt.y);
      maxY = std::max(maxY, pt.y);
    }
    p.centreX = (minX + maxX) * 0.5f;
    p.centreY = (minY + maxY) * 0.5f;
    // Half the larger span, widened by the margin: spans of 40 and 10 give 20 * kGuideFitMargin.
    // The floor of 1 avoids a division by zero when the points coincide.
    p.halfExtent = std::max(std::max(maxX - minX, maxY - minY) * 0.5f * kGuideFitMargin, 1.0f);
  }
  const float* r0 = camera.rotation[0];
  const float length = std::sqrt(r0[0] * r0[0] + r0[1] * r0[1] + r0[2] * r0[2]);
  // projectPointToImage divides by this length; a degenerate row uses 1 instead.
  p.row0Length = length < 0.000001f ? 1.0f : length;
  return p;
}

// Camera projection only, without the fitted view as fallback. The comp sizes must not be zero,
// which this function does not check.
bool projectCameraPoint(const CapturedCamera& camera, const float point[3], int32_t width, int32_t height, float& x,
                        float& y) {
  // The y difference is taken the other way round because scene y points up and image y points
  // down.
  const float v[3] = {point[0] - camera.position[0], camera.position[1] - point[1], point[2] - camera.position[2]};
  return projectCameraOffset(camera, v, width, height, x, y);
}

// Gives a point's pixel position and the pixel size of its radius. False comes only from the
// camera path, for a point nearer than the near limit; the fitted view shows every point.
bool projectPointToImage(const ImageProjection& projection, const CapturedCamera& camera, const float point[3],
                         float radius, int32_t width, int32_t height, float fallbackRadius, float& x, float& y,
                         float& pixelRadius) {
  if (projection.useCamera) {
    const float v[3] = {point[0] - camera.position[0], camera.position[1] - point[1], point[2] - camera.position[2]};
    if (!projectCameraOffset(camera, v, width, height, x, y)) return false;
    // Scales row 0 to a sideways step as long as the radius: radius 5 with a row of length 0.5
    // gives k = 10 and a step of 5. The distance between the two projected positions is then the
    // radius in pixels.
    const float k = radius / projection.row0Length;
    const float side[3] = {v[0] + camera.rotation[0][0] * k, v[1] + camera.rotation[0][1] * k,
                           v[2] + camera.rotation[0][2] * k};
    float sx = 0.0f, sy = 0.0f;
    pixelRadius = projectCameraOffset(camera, side, width, height, sx, sy) ? std::hypot(sx - x, sy - y)
                                                                           : fallbackRadius;
    return true;
  }
  // In a 200 x 100 image with halfExtent 50, scale is 2. A point 50 right of the centre lands at
  // (100 + 200) * 0.5 - 0.5 = 149.5, which is 50 pixels from the middle at 99.5.
  const float scale = projection.pixelScale / projection.halfExtent;
  x = ((point[0] - projection.centreX) * scale + float(width)) * 0.5f - 0.5f;
  y = (float(height) - (point[1] - projection.centreY) * scale) * 0.5f - 0.5f;
  pixelRadius = radius * projection.pixelScale / (2.0f * projection.halfExtent);
  return true;
}

void convertPointSegsForGuide(const std::vector<float>& samples, int32_t count,
                              std::vector<GuideTrailSegment>& segments) {
  // Limits the count to the whole records present in samples and turns a negative one into 0, so
  // the loop cannot read past the end.
  count = std::max(0, std::min<int32_t>(count, int32_t(samples.size() / kTrailGuideFloats)));
  segments.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    const float* s = samples.data() + size_t(i) * kTrailGuideFloats;
    GuideTrailSegment& g = segments[size_t(i)];
    std::copy(s, s + 3, g.start);
    std::copy(s + 3, s + 6, g.end);
    g.width = s[6];
    g.life = s[7];
    g.opacity = s[8];
    // The index arrives as a float; this conversion keeps it non-negative and in range for the
    // thinning test, with NaN becoming 0.
    g.pointIndex = clampToPixel(s[9], 0, 2147483647);
  }
}

// Interpolates between neighbouring colour stops. Life 0.5 gives b = 1.5, so segment 1 and f =
// 0.5, halfway between the second and third stops: red 0.975, green 0.6, blue 0.165. Opacity stays
// 1 up to life 0.8 and then falls, reaching 0.5 at 0.9.
void guideColourByLife(float life, float colour[3], float& opacity) {
  const float t = clamp01(life);
  const float b = 3.0f * t;
  // Life 1 would select segment 3, whose upper stop is outside the table; it uses segment 2 with f
  // = 1, which is the last stop.
  const int32_t segment = b >= 3.0f ? 2 : int32_t(b);
  const float f = b - float(segment);
  const LifeStop& lo = kGuideLifeColours[segment];
  const LifeStop& hi = kGuideLifeColours[segment + 1];
  colour[0] = lo.red + (hi.red - lo.red) * f;
  colour[1] = lo.green + (hi.green - lo.green) * f;
  colour[2] = lo.blue + (hi.blue - lo.blue) * f;
  // 1 - (t - 0.8) / 0.2, written so that life 1 gives exactly 0.
  opacity = t < 0.8f ? 1.0f : std::max(0.0f, (1.0f - t) * 5.0f);
}

// The three blendGuidePixel functions expose the blend the drawers use, one pixel at a time; the
// caller keeps x and y inside the image.
void blendGuidePixel8(const GuidePixelTarget& target, int32_t x, int32_t y, float red, float green, float blue,
                      float alpha) {
  Blend8{}(target, x, y, red, green, blue, alpha);
}
void blendGuidePixel16(const GuidePixelTarget& target, int32_t x, int32_t y, float red, float green, float blue,
                       float alpha) {
  Blend16{}(target, x, y, red, green, blue, alpha);
}
void blendGuidePixelFloat(const GuidePixelTarget& target, int32_t x, int32_t y, float red, float green, float blue,
                          float alpha) {
  BlendFloat{}(target, x, y, red, green, blue, alpha);
}

// The dot and trail functions from here on only bind a drawer to a pixel format; target must hold
// pixels of that format, since its memory is reinterpreted.
int32_t drawGuideDots8(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width,
                       int32_t height, float minRadius, const GuidePixelTarget& target) {
  return drawDots(points, camera, width, height, minRadius, target, Blend8{});
}
int32_t drawGuideDots16(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width,
                        int32_t height, float minRadius, const GuidePixelTarget& target) {
  return drawDots(points, camera, width, height, minRadius, target, Blend16{});
}
int32_t drawGuideDotsFloat(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width,
                           int32_t height, float minRadius, const GuidePixelTarget& target) {
  return drawDots(points, camera, width, height, minRadius, target, BlendFloat{});
}

int32_t drawGuideTrails8(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                         const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth, float opacity,
                         double budget, int32_t& thinning, const GuidePixelTarget& target) {
  return drawTrails(segments, points, camera, width, height, halfWidth, opacity, budget, thinning, target,
                    Blend8{});
}
int32_t drawGuideTrails16(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                          const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth, float opacity,
                          double budget, int32_t& thinning, const GuidePixelTarget& target) {
  return drawTrails(segments, points, camera, width, height, halfWidth, opacity, budget, thinning, target,
                    Blend16{});
}
int32_t drawGuideTrailsFloat(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                             const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth,
                             float opacity, double budget, int32_t& thinning, const GuidePixelTarget& target) {
  return drawTrails(segments, points, camera, width, height, halfWidth, opacity, budget, thinning, target,
                    BlendFloat{});
}

// Redraws the guides from the solver's present state on each call and leaves the image alone when
// an input is missing.
void drawPointGuides(const FrameRecord* record, SimEntry* entry, PF_EffectWorld* world, int32_t depth) {
  if (!record || !entry || !entry->solver || !world || !world->data) return;
  GuideLists& lists = guideLists();
  const int32_t pointCount = collectPointPreview(entry->solver, lists.pointSamples, kGuideMaxPoints);
  // A negative count becomes an empty list, and the loop below then does not run.
  lists.points.resize(size_t(std::max(pointCount, 0)));
  for (int32_t i = 0; i < pointCount; ++i) {
    const float* s = lists.pointSamples.data() + size_t(i) * kPointGuideFloats;
    GuidePoint& p = lists.points[size_t(i)];
    // The list is reused between frames, so each entry is reset before it is filled.
    p = GuidePoint{};
    p.x = s[0];
    p.y = s[1];
    p.z = s[2];
    p.size = s[3];
    p.lifeNumerator = s[4];
    // The sampled life is already a fraction, so drawDots divides it by 1.
    p.lifeDivisor = 1.0f;
  }
  const CapturedCamera camera = record->camera;
  const GuidePixelTarget target{world->data, int64_t(world->rowbytes)};
  const int32_t segmentCount = collectPointTrailPreview(entry->solver, lists.trailSamples, kGuideMaxSegments);
  convertPointSegsForGuide(lists.trailSamples, segmentCount, lists.segments);

  const int32_t w = world->width, h = world->height;
  int32_t thinning = 1;
  // Trails go first in each branch so that the dots are blended on top of them. A depth other than
  // 32 or 16 is handled as 8-bit.
  if (depth == 32) {
    drawGuideTrailsFloat(lists.segments, lists.points, camera, w, h, kGuideTrailHalfWidth, kGuideTrailOpacity,
                         kGuideTrailBudget, thinning, target);
    drawGuideDotsFloat(lists.points, camera, w, h, kGuideMinDotRadius, target);
  } else if (depth == 16) {
    drawGuideTrails16(lists.segments, lists.points, camera, w, h, kGuideTrailHalfWidth, kGuideTrailOpacity,
                      kGuideTrailBudget, thinning, target);
    drawGuideDots16(lists.points, camera, w, h, kGuideMinDotRadius, target);
  } else {
    drawGuideTrails8(lists.segments, lists.points, camera, w, h, kGuideTrailHalfWidth, kGuideTrailOpacity,
                     kGuideTrailBudget, thinning, target);
    drawGuideDots8(lists.points, camera, w, h, kGuideMinDotRadius, target);
  }
}
