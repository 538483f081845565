// Voxel points (render quality 3): the threshold, the colour channels, the
// fire term, additive colour with alpha capped at 1, the near plane of the
// camera, and a window render that matches the same pixels of the whole
// frame.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "renderer_fixture.h"
#include "test_volume.h"
#include "turned_camera.h"

namespace {

class VoxelPoints : public RendererTest {};

// A single dense voxel in an otherwise empty tile.
TestField oneVoxel(int32_t x, int32_t y, int32_t z, float d) {
  return [=](int32_t vx, int32_t vy, int32_t vz) { return vx == x && vy == y && vz == z ? d : 0.0f; };
}

// Orthographic column and row of the voxel column (x, y) in a width x height
// image over the bounds (0..31 on x and y): 1.1 x half the bounds reach the
// nearer image edge, so a pixel spans 2 r / min(width, height) voxels both ways.
void orthographicPixel(int32_t x, int32_t y, int32_t width, int32_t height, int32_t* col, int32_t* row) {
  const float r = 1.1f * 31.0f / 2.0f, m = static_cast<float>(std::min(width, height));
  *col = static_cast<int32_t>(((x + 0.5f - 15.5f) / r * m + width) / 2.0f);
  *row = static_cast<int32_t>((height - (y + 0.5f - 15.5f) / r * m) / 2.0f);
}

RenderFrameInput pointsFrame(const TestVolume& v, int32_t width, int32_t height) {
  RenderFrameInput in = v.frame(width, height);
  in.quality = kQualityPoints;
  in.pointDensityThreshold = 0.01f;
  in.smokeColour[0] = 0.2f;
  in.smokeColour[1] = 0.4f;
  in.smokeColour[2] = 0.6f;
  return in;
}

// The sum of every component over the image, and the number of covered pixels.
struct ImageSum {
  double a = 0, r = 0, g = 0, b = 0;
  int32_t covered = 0;
};
ImageSum sumOf(const std::vector<float>& img) {
  ImageSum s;
  for (size_t i = 0; i < img.size(); i += 4) {
    s.a += img[i];
    s.r += img[i + 1];
    s.g += img[i + 2];
    s.b += img[i + 3];
    if (img[i] != 0.0f) ++s.covered;
  }
  return s;
}

struct ShadeCase {
  const char* name;
  float density, threshold;
  float colour;          // every colour channel (negative: no colour channels)
  float fireLow, fireHigh;
  float want[4];         // the voxel's pixel
  int32_t colourOn = 1;      // the frame's colour switch
  bool greenPlane = true;    // the frame carries the green plane
};

TEST_F(VoxelPoints, OneVoxelIsShadedByThresholdColourAndFire) {
  const float a5 = 1.0f - std::exp(-0.5f);  // density 0.5, smoke density 1
  const ShadeCase cases[] = {
      {"at the threshold", 0.5f, 0.5f, -1, 0, 0, {0, 0, 0, 0}},
      {"just above it", 0.5f, 0.499f, -1, 0, 0, {a5, a5 * 0.2f, a5 * 0.4f, a5 * 0.6f}},
      {"colour channels", 0.5f, 0.01f, 0.5f, 0, 0, {a5, a5 * 0.5f, a5 * 0.5f, a5 * 0.5f}},
      {"near-black colour keeps the smoke colour", 0.5f, 0.01f, 0.0009f, 0, 0,
       {a5, a5 * 0.2f, a5 * 0.4f, a5 * 0.6f}},
      {"fire, half way up its range", 0.5f, 0.01f, -1, 0, 2,
       {a5, a5 * 0.2f + 0.25f * 2, a5 * 0.4f + 0.25f * 1, a5 * 0.6f}},
      {"fire range high = low", 0.5f, 0.01f, -1, 1, 1, {a5, a5 * 0.2f, a5 * 0.4f, a5 * 0.6f}},
      {"fire range high < low", 0.5f, 0.01f, -1, 2, 0, {a5, a5 * 0.2f, a5 * 0.4f, a5 * 0.6f}},
      {"colour channels switched off", 0.5f, 0.01f, 0.5f, 0, 0, {a5, a5 * 0.2f, a5 * 0.4f, a5 * 0.6f}, 0},
      {"no green plane", 0.5f, 0.01f, 0.5f, 0, 0, {a5, a5 * 0.2f, a5 * 0.4f, a5 * 0.6f}, 1, false},
  };
  for (const ShadeCase& c : cases) {
    // The tile in slot 1 of two (slot 0 empty): points are read by slot.
    TestVolume volume({{0, 0, 0, 0}}, {1}, 2, oneVoxel(9, 20, 5, c.density));
    RenderFrameInput in = pointsFrame(volume, 64, 40);
    in.pointDensityThreshold = c.threshold;
    if (c.colour >= 0.0f) {
      const void* ch = volume.channel([&](int32_t, int32_t, int32_t) { return c.colour; });
      in.colourR = in.colourG = in.colourB = ch;
      if (!c.greenPlane) in.colourG = nullptr;
      in.hasColour = c.colourOn;
    }
    in.temperature = volume.channel([](int32_t, int32_t, int32_t) { return 1.0f; });
    in.fireIntensity = 1.0f;
    in.fireRangeMin = c.fireLow;
    in.fireRangeMax = c.fireHigh;
    in.fireValues[kFireColourR] = 2.0f;
    in.fireValues[kFireColourG] = 1.0f;
    const std::vector<float> img = render(in);
    int32_t col, row;
    orthographicPixel(9, 20, 64, 40, &col, &row);
    const float* p = px(img, 64, col, row);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], c.want[k], 1e-5f) << c.name << " component " << k;
    const ImageSum s = sumOf(img);
    EXPECT_EQ(s.covered, c.want[0] > 0.0f ? 1 : 0) << c.name;
  }
}

TEST_F(VoxelPoints, TwoVoxelsInOnePixelCapAlphaAndAddColour) {
  // Opacity 0.7 each, one behind the other along the view.
  TestVolume volume({{0, 0, 0, 0}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    return x == 12 && y == 7 && (z == 3 || z == 28) ? 1.0f : 0.0f;
  });
  RenderFrameInput in = pointsFrame(volume, 30, 48);
  in.smokeDensity = -std::log(0.3f);
  const std::vector<float> img = render(in);
  int32_t col, row;
  orthographicPixel(12, 7, 30, 48, &col, &row);
  const float* p = px(img, 30, col, row);
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_NEAR(p[1], 1.4f * 0.2f, 1e-5f);
  EXPECT_NEAR(p[2], 1.4f * 0.4f, 1e-5f);
  EXPECT_NEAR(p[3], 1.4f * 0.6f, 1e-5f);
  EXPECT_EQ(sumOf(img).covered, 1);
}

// A camera looking down +z from just in front of the voxel's centre.
TEST_F(VoxelPoints, AVoxelOnTheCameraPlaneDrawsNothing) {
  struct Case {
    float distance;
    bool drawn;
  };
  for (const Case c : {Case{0.0f, false}, Case{0.00009f, false}, Case{-1.0f, false}, Case{0.001f, true}}) {
    TestVolume volume({{0, 0, 0, 0}}, {}, 0, oneVoxel(10, 10, 10, 1.0f));
    RenderFrameInput in = pointsFrame(volume, 16, 16);
    in.camera.valid = 1;
    in.camera.position[0] = 10.5f;
    in.camera.position[1] = 10.5f;
    in.camera.position[2] = 10.5f - c.distance;
    in.camera.rotation[0][0] = 1.0f;
    in.camera.rotation[1][1] = 1.0f;
    in.camera.rotation[2][2] = 1.0f;
    in.camera.imagePlaneDistance = 1.0f;
    in.camera.compWidth = in.camera.compHeight = 1.0f;
    const std::vector<float> img = render(in);
    EXPECT_EQ(sumOf(img).covered, c.drawn ? 1 : 0) << c.distance;
    if (c.drawn) EXPECT_GT(px(img, 16, 8, 8)[0], 0.0f);
  }
}

// Four voxels seen through a camera turned 17 degrees about y after 3 about
// x, a 0.72 x 0.47 comp 1.3 from the camera, on a 64 x 40 image: each lands
// on the pixel worked out by hand (u x width, v x height, truncated).
TEST_F(VoxelPoints, VoxelsThroughATurnedCameraLandOnTheirPixels) {
  struct Spot {
    int32_t x, y, z;
    int32_t col, row;
  };
  const Spot spots[] = {{5, 27, 9, 19, 2}, {24, 6, 22, 43, 38}, {13, 15, 3, 33, 19}, {27, 21, 14, 51, 10}};
  TestVolume volume({{0, 0, 0, 0}}, {}, 0, [&](int32_t x, int32_t y, int32_t z) {
    for (const Spot& s : spots)
      if (s.x == x && s.y == y && s.z == z) return 1.0f;
    return 0.0f;
  });
  RenderFrameInput in = pointsFrame(volume, 64, 40);
  in.camera.valid = 1;
  in.camera.position[0] = 36.25f;
  in.camera.position[1] = 19.5f;
  in.camera.position[2] = 80.75f;
  turnedCameraRows(17.0, 3.0, in.camera.rotation[0], in.camera.rotation[1], in.camera.rotation[2]);
  in.camera.imagePlaneDistance = 1.3f;
  in.camera.compWidth = 0.72f;
  in.camera.compHeight = 0.47f;
  const std::vector<float> img = render(in);
  for (const Spot& s : spots)
    EXPECT_GT(px(img, 64, s.col, s.row)[0], 0.0f) << "voxel " << s.x << "," << s.y << "," << s.z;
  EXPECT_EQ(sumOf(img).covered, 4);
}

// A smooth blob seen through a perspective camera.
float blob(int32_t x, int32_t y, int32_t z) {
  const float dx = x - 16.0f, dy = y - 14.0f, dz = z - 18.0f;
  return std::max(0.0f, 1.0f - (dx * dx + dy * dy + dz * dz) / 150.0f);
}

void lookAtTheBlob(RenderFrameInput& in) {
  in.camera.valid = 1;
  in.camera.position[0] = 18.0f;
  in.camera.position[1] = 12.0f;
  in.camera.position[2] = 70.0f;
  in.camera.rotation[0][0] = 1.0f;
  in.camera.rotation[1][1] = 1.0f;
  in.camera.rotation[2][2] = -1.0f;
  in.camera.imagePlaneDistance = 1.0f;
  in.camera.compWidth = 0.6f;
  in.camera.compHeight = 0.45f;
}

TEST_F(VoxelPoints, AWindowRenderMatchesTheSamePixelsOfTheWholeFrame) {
  TestVolume volume({{0, 0, 0, 0}}, {}, 0, blob);
  RenderFrameInput full = pointsFrame(volume, 64, 48);
  full.smokeDensity = 0.05f;
  lookAtTheBlob(full);
  const std::vector<float> whole = render(full);
  savePng(whole, 64, 48, "vortan_voxel_points");
  ASSERT_GT(sumOf(whole).covered, 200);

  RenderFrameInput part = full;
  part.frameWidth = 64.0f;
  part.frameHeight = 48.0f;
  part.windowX = 21;
  part.windowY = 9;
  part.width = 30;
  part.height = 25;
  const std::vector<float> window = render(part);
  for (int32_t y = 0; y < part.height; ++y)
    for (int32_t x = 0; x < part.width; ++x)
      for (int k = 0; k < 4; ++k)
        ASSERT_NEAR(px(window, part.width, x, y)[k], px(whole, 64, x + part.windowX, y + part.windowY)[k], 1e-5f)
            << x << "," << y;
}

}  // namespace
