// The point guide overlay: with "Emit as Points" on and "Guide Display" at
// "Over Render" or "Points Only", smart render draws a thinned sample of the
// live points and their trails over the frame. Points are projected through
// the captured comp camera, or fitted into the frame (looking down the z axis,
// y up) when there is none; trails are drawn first as thin anti-aliased lines,
// then the points as anti-aliased dots, coloured and faded by age.
//
// Coordinates are pixel positions with pixel centres on whole numbers. Every
// projected coordinate is held to the world in floating point before it
// becomes a pixel index, so a point just past the near limit (projecting to
// ~1e30) costs nothing and overflows nothing.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <vector>

#include "sim_effect/record/frame_record.h"

struct SimEntry;

inline constexpr int32_t kGuideMaxPoints = 400000;
inline constexpr int32_t kGuideMaxSegments = 300000;
inline constexpr float kGuideMinDotRadius = 0.7f;
inline constexpr float kGuideMaxDotRadius = 24.0f;
inline constexpr float kGuideTrailHalfWidth = 0.5f;
inline constexpr float kGuideTrailOpacity = 0.85f;
inline constexpr double kGuideTrailBudget = 3000000.0;  // estimated pixel visits a frame
inline constexpr float kGuideNearLimit = 0.01f;
inline constexpr float kGuideFitMargin = 1.1f;
// The largest trail thinning: beyond it only trails of point 0 would stay anyway.
inline constexpr int32_t kGuideMaxThinning = 1 << 30;

// One sampled point: position in voxels, life fraction as numerator /
// divisor (0 newborn, 1 at the end of its life), size in voxels.
struct GuidePoint {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float lifeNumerator = 0.0f;
  float lifeDivisor = 1.0f;
  float size = 0.0f;
};
static_assert(sizeof(GuidePoint) == 24);

// One trail segment in voxels, with its width, the life fraction of its
// point, its opacity along the trail and the index of its point among the
// sampled points.
struct GuideTrailSegment {
  float start[3];
  float end[3];
  float width;
  float life;
  float opacity;
  int32_t pointIndex;
};
static_assert(sizeof(GuideTrailSegment) == 40);

// How voxels map to pixels: through the camera, or by the fit.
struct ImageProjection {
  bool useCamera = false;
  float centreX = 0.0f, centreY = 0.0f;  // voxels
  float halfExtent = 1.0f;               // voxels
  float pixelScale = 0.0f;               // min(width, height)
  float row0Length = 1.0f;               // length of the camera's row 0
};

// Where guides are drawn: the world's first pixel and its row stride.
struct GuidePixelTarget {
  void* base = nullptr;
  int64_t rowBytes = 0;
};

// Draws the guides of the entry's last stepped frame into world: trails,
// then dots. Nothing without a record, an entry with a solver or a world.
// depth 32 draws into a float world, 16 into a 16-bit one, anything else
// 8-bit. Called under g_effectMutex: the sample lists are shared by every
// call.
void drawPointGuides(const FrameRecord* record, SimEntry* entry, PF_EffectWorld* world, int32_t depth);

// The camera when it is valid with a comp size above 0, else the fit of the
// points' x and y ranges (margin 1.1, half extent at least 1).
ImageProjection initImageProjection(const std::vector<GuidePoint>& points, const CapturedCamera& camera,
                                    int32_t width, int32_t height);

// Projects a voxel point through the camera: false when it is behind the
// camera or nearer than the near limit along the viewing direction.
bool projectCameraPoint(const CapturedCamera& camera, const float point[3], int32_t width, int32_t height, float& x,
                        float& y);

// The point's pixel position and the pixel radius of `radius` voxels: through
// the camera (the distance to the point offset along the camera's x axis,
// fallbackRadius when that offset is past the near limit; false when the
// point itself is), or by the fit (always visible).
bool projectPointToImage(const ImageProjection& projection, const CapturedCamera& camera, const float point[3],
                         float radius, int32_t width, int32_t height, float fallbackRadius, float& x, float& y,
                         float& pixelRadius);

// Resizes segments to count and fills each from ten floats of samples: nine
// copied, the tenth (the point index) truncated to an integer.
void convertPointSegsForGuide(const std::vector<float>& samples, int32_t count,
                              std::vector<GuideTrailSegment>& segments);

// Colour by life fraction over four stops (warm white, amber, orange, dark
// red) and the opacity, 1 until 0.8 then fading to 0 at 1.
void guideColourByLife(float life, float colour[3], float& opacity);

// Anti-aliased dots of radius between minRadius and 24 pixels; the number
// drawn.
int32_t drawGuideDots8(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width,
                       int32_t height, float minRadius, const GuidePixelTarget& target);
int32_t drawGuideDots16(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width,
                        int32_t height, float minRadius, const GuidePixelTarget& target);
int32_t drawGuideDotsFloat(const std::vector<GuidePoint>& points, const CapturedCamera& camera, int32_t width,
                           int32_t height, float minRadius, const GuidePixelTarget& target);

// Anti-aliased trail segments, fitted from the points so that they match the
// dots. When the estimated cost of the visible segments exceeds budget (> 0),
// thinning becomes ceil(cost / budget) (at most kGuideMaxThinning) and only
// segments whose point index is a multiple of it are drawn; thinning is 1
// otherwise. The number drawn.
int32_t drawGuideTrails8(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                         const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth, float opacity,
                         double budget, int32_t& thinning, const GuidePixelTarget& target);
int32_t drawGuideTrails16(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                          const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth, float opacity,
                          double budget, int32_t& thinning, const GuidePixelTarget& target);
int32_t drawGuideTrailsFloat(const std::vector<GuideTrailSegment>& segments, const std::vector<GuidePoint>& points,
                             const CapturedCamera& camera, int32_t width, int32_t height, float halfWidth,
                             float opacity, double budget, int32_t& thinning, const GuidePixelTarget& target);

// Lays straight colour (red, green, blue) with coverage alpha over pixel
// (x, y); integer worlds round half up and clamp, float worlds keep the
// values as they come. The caller keeps (x, y) inside the world.
void blendGuidePixel8(const GuidePixelTarget& target, int32_t x, int32_t y, float red, float green, float blue,
                      float alpha);
void blendGuidePixel16(const GuidePixelTarget& target, int32_t x, int32_t y, float red, float green, float blue,
                       float alpha);
void blendGuidePixelFloat(const GuidePixelTarget& target, int32_t x, int32_t y, float red, float green, float blue,
                          float alpha);
