// The point guide overlay in process: the fit and the camera projection with
// its near limit, the life colours and fade, the pixel blends at each depth,
// the dot radius limits and the trail budget that thins whole trails.
#include "sim_effect/overlays/point_guides.h"

#include <gtest/gtest.h>
#include <image_io.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// A world of pixels with alpha first (8-bit, 16-bit or float channels).
template <typename Pixel>
struct TestWorld {
  TestWorld(int32_t w, int32_t h, Pixel fill) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  GuidePixelTarget target() { return {pixels.data(), int64_t(width) * int64_t(sizeof(Pixel))}; }
  const Pixel& at(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  int32_t width, height;
  std::vector<Pixel> pixels;
};

// Writes an 8-bit world when VORTAN_TEST_FRAMES names a folder.
void savePng(const TestWorld<PF_Pixel8>& world, const char* name) {
  const char* dir = std::getenv("VORTAN_TEST_FRAMES");
  if (!dir) return;
  vhost::ImageRGBA img;
  img.width = world.width;
  img.height = world.height;
  for (const PF_Pixel8& p : world.pixels)
    for (A_u_char c : {p.red, p.green, p.blue, p.alpha}) img.pixels.push_back(float(c) / 255.0f);
  std::string error;
  vhost::writePng(std::string(dir) + "/" + name + ".png", img, 8, error);
}

CapturedCamera noCamera() {
  CapturedCamera c{};
  c.valid = 0;
  return c;
}

// A camera at the voxel origin looking along +z, framing 1000 x 1000 comp
// pixels at an image-plane distance of 1000.
CapturedCamera straightCamera() {
  CapturedCamera c{};
  c.valid = 1;
  c.rotation[0][0] = c.rotation[1][1] = c.rotation[2][2] = 1.0f;
  c.imagePlaneDistance = 1000.0f;
  c.compWidth = c.compHeight = 1000.0f;
  return c;
}

GuidePoint point(float x, float y, float z, float life = 0.0f, float size = 1.0f) {
  GuidePoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.lifeNumerator = life;
  p.size = size;
  return p;
}

TEST(PointGuideProjection, FitWithoutCamera) {
  const std::vector<GuidePoint> points = {point(100, 50, 0), point(300, 150, 7), point(180, 90, -3)};
  const ImageProjection p = initImageProjection(points, noCamera(), 1920, 1080);
  EXPECT_FALSE(p.useCamera);
  EXPECT_FLOAT_EQ(p.centreX, 200.0f);
  EXPECT_FLOAT_EQ(p.centreY, 100.0f);
  EXPECT_FLOAT_EQ(p.halfExtent, 110.0f);
  EXPECT_FLOAT_EQ(p.pixelScale, 1080.0f);
  float x = 0, y = 0, r = 0;
  const float corner[3] = {300, 150, 0};
  ASSERT_TRUE(projectPointToImage(p, noCamera(), corner, 2.0f, 1920, 1080, 0.7f, x, y, r));
  EXPECT_NEAR(x, 1450.4f, 0.05f);
  EXPECT_NEAR(y, 294.0f, 0.05f);
  EXPECT_NEAR(r, 2.0f * 1080.0f / 220.0f, 1e-3f);
  // One point: a half extent of 1 around it, at the frame's centre.
  const ImageProjection one = initImageProjection({point(5, 5, 5)}, noCamera(), 201, 101);
  EXPECT_FLOAT_EQ(one.halfExtent, 1.0f);
  const float centre[3] = {5, 5, 5};
  ASSERT_TRUE(projectPointToImage(one, noCamera(), centre, 0.0f, 201, 101, 0.7f, x, y, r));
  EXPECT_FLOAT_EQ(x, 100.0f);
  EXPECT_FLOAT_EQ(y, 50.0f);
}

TEST(PointGuideProjection, CameraAndNearLimit) {
  const CapturedCamera cam = straightCamera();
  struct Case {
    const char* name;
    float p[3];
    bool visible;
    float x, y;
  };
  // Voxel y grows upwards, image y downwards; pixel centres on whole numbers.
  const Case cases[] = {
      {"on the axis", {0, 0, 100}, true, 499.5f, 499.5f},
      {"up and right", {10, 20, 100}, true, 599.5f, 299.5f},
      {"at the near limit", {0, 0, 0.01f}, true, 499.5f, 499.5f},
      {"nearer than the limit", {0, 0, 0.009f}, false, 0, 0},
      {"in the camera plane", {5, 0, 0}, false, 0, 0},
      {"behind", {0, 0, -50}, false, 0, 0},
  };
  for (const Case& c : cases) {
    float x = -1, y = -1;
    EXPECT_EQ(projectCameraPoint(cam, c.p, 1000, 1000, x, y), c.visible) << c.name;
    if (c.visible) {
      EXPECT_NEAR(x, c.x, 1e-3f) << c.name;
      EXPECT_NEAR(y, c.y, 1e-3f) << c.name;
    }
  }
  // Through the projection: the radius is the distance to the point offset
  // along the camera's x axis.
  const ImageProjection p = initImageProjection({}, cam, 1000, 1000);
  ASSERT_TRUE(p.useCamera);
  float x = 0, y = 0, r = 0;
  const float ahead[3] = {0, 0, 100};
  ASSERT_TRUE(projectPointToImage(p, cam, ahead, 5.0f, 1000, 1000, 0.7f, x, y, r));
  EXPECT_NEAR(r, 50.0f, 1e-3f);
  const float behind[3] = {0, 0, -1};
  EXPECT_FALSE(projectPointToImage(p, cam, behind, 5.0f, 1000, 1000, 0.7f, x, y, r));

  // A camera whose x axis leans into the view: the right offset of a point
  // just past the near limit falls behind it and the radius is the fallback.
  CapturedCamera leaning = cam;
  leaning.rotation[0][2] = -1.0f;
  const ImageProjection lp = initImageProjection({}, leaning, 1000, 1000);
  EXPECT_NEAR(lp.row0Length, std::sqrt(2.0f), 1e-6f);
  const float near[3] = {0, 0, 0.02f};
  ASSERT_TRUE(projectPointToImage(lp, leaning, near, 1.0f, 1000, 1000, 0.7f, x, y, r));
  EXPECT_FLOAT_EQ(r, 0.7f);
}

TEST(PointGuideColour, LifeStopsAndFade) {
  struct Case {
    float life;
    float red, green, blue, opacity;
  };
  const Case cases[] = {
      {-1.0f, 1.0f, 0.97f, 0.85f, 1.0f},  {0.0f, 1.0f, 0.97f, 0.85f, 1.0f},  {1.0f / 3.0f, 1.0f, 0.80f, 0.25f, 1.0f},
      {0.5f, 0.975f, 0.60f, 0.165f, 1.0f}, {0.8f, 0.79f, 0.272f, 0.06f, 1.0f}, {0.9f, 0.67f, 0.176f, 0.045f, 0.5f},
      {1.0f, 0.55f, 0.08f, 0.03f, 0.0f},  {7.0f, 0.55f, 0.08f, 0.03f, 0.0f},
      {std::nanf(""), 1.0f, 0.97f, 0.85f, 1.0f},
  };
  for (const Case& c : cases) {
    float colour[3], opacity = -1.0f;
    guideColourByLife(c.life, colour, opacity);
    EXPECT_NEAR(colour[0], c.red, 1e-4f) << c.life;
    EXPECT_NEAR(colour[1], c.green, 1e-4f) << c.life;
    EXPECT_NEAR(colour[2], c.blue, 1e-4f) << c.life;
    EXPECT_NEAR(opacity, c.opacity, 1e-5f) << c.life;
  }
}

// A newborn dot at full coverage over opaque black at each depth, and a half
// cover over a transparent pixel that keeps the straight colour.
TEST(PointGuideBlend, NewbornDotAtEachDepth) {
  const std::vector<GuidePoint> one = {point(0, 0, 0, 0.0f, 0.1f)};
  TestWorld<PF_Pixel8> w8(21, 21, PF_Pixel8{255, 0, 0, 0});
  TestWorld<PF_Pixel16> w16(21, 21, PF_Pixel16{32768, 0, 0, 0});
  TestWorld<PF_PixelFloat> wf(21, 21, PF_PixelFloat{1.0f, 0.0f, 0.0f, 0.0f});
  EXPECT_EQ(drawGuideDots8(one, noCamera(), 21, 21, kGuideMinDotRadius, w8.target()), 1);
  EXPECT_EQ(drawGuideDots16(one, noCamera(), 21, 21, kGuideMinDotRadius, w16.target()), 1);
  EXPECT_EQ(drawGuideDotsFloat(one, noCamera(), 21, 21, kGuideMinDotRadius, wf.target()), 1);
  const PF_Pixel8& p8 = w8.at(10, 10);
  EXPECT_EQ((std::vector<int>{p8.red, p8.green, p8.blue, p8.alpha}), (std::vector<int>{255, 247, 217, 255}));
  const PF_Pixel16& p16 = w16.at(10, 10);
  EXPECT_EQ((std::vector<int>{p16.red, p16.green, p16.blue, p16.alpha}),
            (std::vector<int>{32768, 31785, 27853, 32768}));
  const PF_PixelFloat& pf = wf.at(10, 10);
  EXPECT_FLOAT_EQ(pf.red, 1.0f);
  EXPECT_FLOAT_EQ(pf.green, 0.97f);
  EXPECT_FLOAT_EQ(pf.blue, 0.85f);
  EXPECT_FLOAT_EQ(pf.alpha, 1.0f);
  EXPECT_EQ(w8.at(0, 0).red, 0) << "the corner is outside the dot";

  TestWorld<PF_Pixel8> clear(1, 1, PF_Pixel8{0, 0, 0, 0});
  blendGuidePixel8(clear.target(), 0, 0, 1.0f, 0.5f, 0.25f, 0.5f);
  const PF_Pixel8& c = clear.at(0, 0);
  EXPECT_EQ((std::vector<int>{c.red, c.green, c.blue, c.alpha}), (std::vector<int>{255, 128, 64, 128}));
  // Float worlds keep values past 1.
  TestWorld<PF_PixelFloat> bright(1, 1, PF_PixelFloat{1.0f, 4.0f, 4.0f, 4.0f});
  blendGuidePixelFloat(bright.target(), 0, 0, 1.0f, 1.0f, 1.0f, 0.5f);
  EXPECT_FLOAT_EQ(bright.at(0, 0).red, 2.5f);
}

// Opacity by life: newborn full, 0.9 half, 1 nothing drawn.
TEST(PointGuideDots, OpacityByLife) {
  struct Case {
    float life;
    int alpha;
    int drawn;
  };
  const Case cases[] = {{0.0f, 255, 1}, {0.9f, 128, 1}, {1.0f, 0, 0}, {1.5f, 0, 0}};
  for (const Case& c : cases) {
    TestWorld<PF_Pixel8> w(21, 21, PF_Pixel8{0, 0, 0, 0});
    EXPECT_EQ(drawGuideDots8({point(0, 0, 0, c.life, 4.0f)}, noCamera(), 21, 21, kGuideMinDotRadius, w.target()),
              c.drawn)
        << c.life;
    EXPECT_EQ(w.at(10, 10).alpha, c.alpha) << c.life;
  }
}

// The radius stays within 0.7 and 24 pixels, however small or large.
TEST(PointGuideDots, RadiusLimits) {
  struct Case {
    float size;
    int reach;  // the farthest covered pixel from the centre along a row
  };
  // One point alone fits with half extent 1 at the centre of a 201 x 201
  // world: its pixel radius is size x 100.
  const Case cases[] = {{0.0001f, 1}, {0.05f, 5}, {1000.0f, 24}, {1e30f, 24}};
  for (const Case& c : cases) {
    TestWorld<PF_Pixel8> w(201, 201, PF_Pixel8{0, 0, 0, 0});
    ASSERT_EQ(drawGuideDots8({point(3, 3, 3, 0.0f, c.size)}, noCamera(), 201, 201, kGuideMinDotRadius, w.target()), 1);
    int reach = 0;
    for (int x = 100; x < 201 && w.at(x, 100).alpha > 0; ++x) reach = x - 100;
    EXPECT_EQ(reach, c.reach) << c.size;
    int covered = 0;
    for (const PF_Pixel8& p : w.pixels) covered += p.alpha > 0;
    EXPECT_LE(covered, int(3.1416 * (c.reach + 1) * (c.reach + 1))) << c.size;
    if (c.size > 100.0f) savePng(w, "guide_dot_capped");
  }
}

// Trails that would cost about 7,500,000 pixel visits against a budget of
// 3,000,000 are thinned by 3: only trails of points whose index is a
// multiple of 3 are drawn, whole; the dots are not thinned.
TEST(PointGuideTrails, BudgetThinsWholeTrails) {
  // Points spanning -100..100 fit 1100 x 1100 pixels at 5 pixels a voxel
  // around pixel 549.5.
  std::vector<GuidePoint> points;
  for (int i = 0; i < 6; ++i) points.push_back(point(-100.0f + 40.0f * i, -100.0f + 40.0f * i, 0, 0.2f));
  const ImageProjection p = initImageProjection(points, noCamera(), 1100, 1100);
  ASSERT_FLOAT_EQ(p.halfExtent, 110.0f);
  // Each segment runs 1000 pixels along a row: (2 x 1.5 + 1000) x 4.5 =
  // 4,513.5 pixel visits; 1,662 of them cost 7,501,437.
  std::vector<GuideTrailSegment> segments;
  for (int i = 0; i < 1662; ++i) {
    const int32_t index = i % 6;
    const float row = 60.0f - 20.0f * index;  // pixel row 249.5 + 100 x index
    segments.push_back({{-109.9f, row, 0}, {90.1f, row, 0}, 1.0f, 0.2f, 1.0f, index});
  }
  TestWorld<PF_Pixel8> w(1100, 1100, PF_Pixel8{255, 0, 0, 0});
  int32_t thinning = 0;
  const int32_t drawn = drawGuideTrails8(segments, points, noCamera(), 1100, 1100, kGuideTrailHalfWidth,
                                         kGuideTrailOpacity, kGuideTrailBudget, thinning, w.target());
  EXPECT_EQ(thinning, 3);
  EXPECT_EQ(drawn, 554);
  for (int index = 0; index < 6; ++index) {
    const int32_t y = 250 + 100 * index;
    EXPECT_EQ(w.at(500, y).red > 0, index % 3 == 0) << "trail of point " << index;
  }
  EXPECT_EQ(drawGuideDots8(points, noCamera(), 1100, 1100, kGuideMinDotRadius, w.target()), 6);
  savePng(w, "guide_trails_thinned");

  // Within the budget nothing is thinned; without one, never.
  std::vector<GuideTrailSegment> few(segments.begin(), segments.begin() + 600);
  EXPECT_EQ(drawGuideTrails8(few, points, noCamera(), 1100, 1100, kGuideTrailHalfWidth, kGuideTrailOpacity,
                             kGuideTrailBudget, thinning, w.target()),
            600);
  EXPECT_EQ(thinning, 1);
  EXPECT_EQ(drawGuideTrails8(segments, points, noCamera(), 1100, 1100, kGuideTrailHalfWidth, kGuideTrailOpacity, 0.0,
                             thinning, w.target()),
            1662);
  EXPECT_EQ(thinning, 1);
}

// A trail whose end sits just in front of the near limit projects about
// 1e30 pixels away: it is clamped to the world, thinning stays bounded and
// the visible part is drawn.
TEST(PointGuideTrails, EndJustInFrontOfTheNearLimit) {
  CapturedCamera cam = straightCamera();
  cam.compWidth = cam.compHeight = 1e-30f;  // an extreme lens: everything lands far out
  const CapturedCamera normal = straightCamera();
  struct Case {
    const char* name;
    CapturedCamera camera;
    GuideTrailSegment segment;
  };
  const Case cases[] = {
      {"end at 0.0100001", normal, {{0, 0, 100}, {80, -30, 0.0100001f}, 1.0f, 0.1f, 1.0f, 0}},
      {"a comp plane of 1e-30: the end lands ~1e37 px away", cam, {{0, 0, 100}, {3, 2, 0.01f}, 1.0f, 0.1f, 1.0f, 0}},
  };
  for (const Case& c : cases) {
    TestWorld<PF_PixelFloat> w(320, 180, PF_PixelFloat{0, 0, 0, 0});
    int32_t thinning = 0;
    const std::vector<GuidePoint> points = {point(0, 0, 100)};
    const int32_t drawn = drawGuideTrailsFloat({c.segment}, points, c.camera, 320, 180, kGuideTrailHalfWidth,
                                               kGuideTrailOpacity, kGuideTrailBudget, thinning, w.target());
    EXPECT_GE(thinning, 1) << c.name;
    EXPECT_LE(thinning, kGuideMaxThinning) << c.name;
    EXPECT_EQ(drawn, 1) << c.name;
    int covered = 0;
    for (const PF_PixelFloat& p : w.pixels) {
      ASSERT_TRUE(std::isfinite(p.alpha) && std::isfinite(p.red)) << c.name;
      covered += p.alpha > 0.0f;
    }
    EXPECT_GT(covered, 0) << c.name;
  }
}

// A trail's coverage falls with the distance from its segment alone: a
// segment running up and right at a slope of its own and its mirror image
// about the image's middle column cover mirrored pixels, soft edges included.
TEST(PointGuideTrails, CoverageIsMirroredWithTheSegment) {
  const std::vector<GuidePoint> points = {point(-60, -25, 0, 0.2f), point(60, 25, 0, 0.2f)};
  const GuideTrailSegment right{{-50, -10, 0}, {40, 20, 0}, 1.0f, 0.2f, 1.0f, 0};
  const GuideTrailSegment left{{50, -10, 0}, {-40, 20, 0}, 1.0f, 0.2f, 1.0f, 0};
  TestWorld<PF_PixelFloat> a(320, 180, PF_PixelFloat{0, 0, 0, 0}), b(320, 180, PF_PixelFloat{0, 0, 0, 0});
  int32_t thinning = 0;
  ASSERT_EQ(drawGuideTrailsFloat({right}, points, noCamera(), 320, 180, kGuideTrailHalfWidth, kGuideTrailOpacity,
                                 kGuideTrailBudget, thinning, a.target()),
            1);
  ASSERT_EQ(drawGuideTrailsFloat({left}, points, noCamera(), 320, 180, kGuideTrailHalfWidth, kGuideTrailOpacity,
                                 kGuideTrailBudget, thinning, b.target()),
            1);
  int covered = 0, soft = 0;
  for (int32_t y = 0; y < 180; ++y)
    for (int32_t x = 0; x < 320; ++x) {
      const float alpha = a.at(x, y).alpha;
      covered += alpha > 0.0f;
      soft += alpha > 0.0f && alpha < kGuideTrailOpacity * 0.99f;
      ASSERT_NEAR(alpha, b.at(319 - x, y).alpha, 1e-5f) << x << "," << y;
    }
  EXPECT_GT(covered, 100);
  EXPECT_GT(soft, 20);
}

TEST(PointGuideTrails, SegmentsFromSamples) {
  const std::vector<float> samples = {1, 2, 3, 4, 5, 6, 0.5f, 0.25f, 0.75f, 7.9f,
                                      9, 9, 9, 8, 8, 8, 0.1f, 0.9f, 0.0f, 12.0f};
  std::vector<GuideTrailSegment> segments(5);
  convertPointSegsForGuide(samples, 2, segments);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].start[2], 3.0f);
  EXPECT_EQ(segments[0].end[0], 4.0f);
  EXPECT_EQ(segments[0].width, 0.5f);
  EXPECT_EQ(segments[0].life, 0.25f);
  EXPECT_EQ(segments[0].opacity, 0.75f);
  EXPECT_EQ(segments[0].pointIndex, 7);
  EXPECT_EQ(segments[1].pointIndex, 12);
  convertPointSegsForGuide(samples, 0, segments);
  EXPECT_TRUE(segments.empty());
}

}  // namespace
