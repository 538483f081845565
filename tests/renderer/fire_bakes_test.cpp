// The bakes of fire light before the march: the blur width solved from a
// target variance, field smoothing (mass kept, across the tile faces of
// every axis, aprons refreshed), fire contrast (linear fields unchanged,
// crests raised, each axis's curvature counted along its own axis), the
// multiple-scattering field (cell size by reach, a uniform source blurs to
// itself, the field moves with its tile, a change of the ramp it uses
// builds it again, the stored field is reused, zero-weight steps add
// nothing, a destroyed renderer withdraws it) and the fire irradiance (only
// without a published scatter field).
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nmb/testing.h"
#include "renderer/launch_counts.h"
#include "renderer/render_frame.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/scatter_field.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

class Bakes : public RendererTest {
 protected:
  static std::vector<float> halves(const void* data, uint64_t count) {
    std::vector<__half> h(count);
    cudaMemcpy(h.data(), data, count * 2, cudaMemcpyDeviceToHost);
    std::vector<float> f(count);
    for (uint64_t i = 0; i < count; ++i) f[i] = __half2float(h[i]);
    return f;
  }
  // The globals the bake kernels read, as renderFrame uploads them.
  void uploadGlobals(const RenderFrameInput& in) {
    fillRenderGlobals(in, &ctx->globals);
    ASSERT_EQ(uploadRenderGlobals(&ctx->globals, ctx), cudaSuccess);
    cudaDeviceSynchronize();
  }
};

// Index of voxel (x, y, z) of slot s in the 34^3 test layout.
size_t at(int32_t s, int32_t x, int32_t y, int32_t z) {
  const int32_t a = 1, n = TestVolume::kStride;
  return static_cast<size_t>(s) * TestVolume::kValues + static_cast<size_t>(((z + a) * n + (y + a)) * n + (x + a));
}

// ---- blur width -------------------------------------------------------------------

// Variance of a box of radius floor(w) whose two rim cells weigh the fraction.
double boxVariance(double w) {
  const double r = std::floor(w), a = w - r;
  return ((r + 1.0) * r * (2.0 * r + 1.0) / 3.0 + 2.0 * a * (r + 1.0) * (r + 1.0)) / (2.0 * r + 1.0 + 2.0 * a);
}

TEST(BlurWidth, MatchesTheTargetVariance) {
  EXPECT_EQ(solveBlurPasses(2.5f, 2, 0.0f), 2.5f);
  EXPECT_EQ(solveBlurPasses(200.0f, 2, 0.0f), 96.0f);
  EXPECT_EQ(solveBlurPasses(60.0f, 1, 0.0f), 96.0f) << "capped";
  EXPECT_EQ(solveBlurPasses(0.0f, 1, 0.0f), 0.0f);
  struct Case {
    float target, extra;
  };
  const Case cases[] = {{0.5f, 0.0f}, {1.0f, 0.0f}, {1.45f, 0.45f}, {2.0f, 0.3f}, {3.7f, 0.0f}, {0.0f, 0.45f}};
  for (const Case& c : cases) {
    const float w = solveBlurPasses(c.target, 1, c.extra);
    const double q = std::floor(c.target), g = 2.0 * (c.target - q);
    const double v0 = c.target > 0.0f ? ((q + 1) * q * (2 * q + 1) / 3 + g * (q + 1) * (q + 1)) / (2 * q + 1 + g) : 0.0;
    EXPECT_NEAR(boxVariance(w), 4.0 * v0 + c.extra / 4.0, 1e-3) << c.target << " " << c.extra;
  }
}

// ---- smoothing --------------------------------------------------------------------

// One hot voxel beside a tile face spreads into a 5^3 box that crosses into
// the neighbour tile and keeps its mass.
TEST_F(Bakes, SmoothingKeepsMassAcrossTileFaces) {
  TestVolume vol({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    return (x == 31 && y == 10 && z == 12) ? 1.0f : 0.0f;
  });
  RenderFrameInput in = vol.frame(4, 4);
  ASSERT_EQ(blurFireIrradiance(*ctx, in, vol.density(), &ctx->smoothDensity, 2, 2), cudaSuccess);
  cudaDeviceSynchronize();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> out = halves(ctx->smoothDensity.data, 2 * TestVolume::kValues);
  double mass = 0.0;
  for (int32_t s = 0; s < 2; ++s)
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const float v = out[at(s, x, y, z)];
          ASSERT_TRUE(std::isfinite(v));
          const int32_t gx = s * 32 + x;
          const bool inside = std::abs(gx - 31) <= 2 && std::abs(y - 10) <= 2 && std::abs(z - 12) <= 2;
          EXPECT_NEAR(v, inside ? 1.0f / 125.0f : 0.0f, 1e-4f) << gx << "," << y << "," << z;
          mass += v;
        }
  EXPECT_NEAR(mass, 1.0, 0.01);
  // The apron of tile 1 holds tile 0's smoothed face.
  EXPECT_NEAR(out[at(1, -1, 10, 12)], 1.0f / 125.0f, 1e-4f);
}

// The same across a face of each axis, for two tiles away from the origin
// (every tile coordinate different): the hot voxel sits at the top of the
// first tile along the axis and spreads into its neighbour above; each
// tile's apron on the shared face holds the other's smoothed values.
TEST_F(Bakes, SmoothingCrossesTheFacesOfEveryAxis) {
  const int32_t base[3] = {2, 1, 3};
  const int32_t spot[3] = {9, 13, 20};  // local voxel of the hot spot; the face axis moves to 31
  for (int32_t axis = 0; axis < 3; ++axis) {
    int32_t up[3] = {base[0], base[1], base[2]};
    up[axis] += 1;
    int32_t hot[3];
    for (int32_t k = 0; k < 3; ++k) hot[k] = base[k] * 32 + (k == axis ? 31 : spot[k]);
    TestVolume vol({{base[0], base[1], base[2], 0.0f}, {up[0], up[1], up[2], 0.0f}}, {}, 0,
                   [&hot](int32_t x, int32_t y, int32_t z) {
                     return (x == hot[0] && y == hot[1] && z == hot[2]) ? 1.0f : 0.0f;
                   });
    RenderFrameInput in = vol.frame(4, 4);
    ASSERT_EQ(blurFireIrradiance(*ctx, in, vol.density(), &ctx->smoothDensity, 2, 2), cudaSuccess);
    cudaDeviceSynchronize();
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> out = halves(ctx->smoothDensity.data, 2 * TestVolume::kValues);
    double mass = 0.0;
    for (int32_t s = 0; s < 2; ++s) {
      const int32_t* t = s == 0 ? base : up;
      // Stored block with its one-voxel apron: -1 .. 32 on each axis.
      for (int32_t z = -1; z <= 32; ++z)
        for (int32_t y = -1; y <= 32; ++y)
          for (int32_t x = -1; x <= 32; ++x) {
            const int32_t g[3] = {t[0] * 32 + x, t[1] * 32 + y, t[2] * 32 + z};
            const bool core = x >= 0 && x < 32 && y >= 0 && y < 32 && z >= 0 && z < 32;
            // An apron voxel holds its owner's value, 0 where no tile owns it.
            bool isBase = true, isUp = true;
            for (int32_t k = 0; k < 3; ++k) {
              const int32_t owner = g[k] >= 0 ? g[k] / 32 : -1;
              isBase = isBase && owner == base[k];
              isUp = isUp && owner == up[k];
            }
            const bool owned = isBase || isUp;
            bool inside = true;
            for (int32_t k = 0; k < 3; ++k) inside = inside && owned && std::abs(g[k] - hot[k]) <= 2;
            const float v = out[at(s, x, y, z)];
            ASSERT_NEAR(v, inside ? 1.0f / 125.0f : 0.0f, 1e-4f)
                << "axis " << axis << " tile " << s << " at " << x << "," << y << "," << z;
            if (core) mass += v;
          }
    }
    EXPECT_NEAR(mass, 1.0, 0.01) << "axis " << axis;
  }
}

// ---- fire contrast ---------------------------------------------------------------

TEST_F(Bakes, ContrastKeepsLinearFieldsAndRaisesCrests) {
  TestVolume ramp({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t) { return 0.02f * x + 0.01f * y; });
  RenderFrameInput in = ramp.frame(4, 4);
  uploadGlobals(in);
  const void* result = nullptr;
  ASSERT_EQ(applyFireContrast(*ctx, in, ramp.density(), &ctx->contrastFlame, 1.0f, 1.0f, 1, &result), cudaSuccess);
  ASSERT_EQ(result, ctx->contrastFlame.data);
  cudaDeviceSynchronize();
  std::vector<float> out = halves(result, TestVolume::kValues);
  // The cubic B-spline reproduces a linear field, so its Laplacian is 0
  // (inside the core, away from the clamped apron).
  for (int32_t z = 4; z < 28; z += 5)
    for (int32_t y = 4; y < 28; y += 3)
      for (int32_t x = 4; x < 28; x += 3) EXPECT_NEAR(out[at(0, x, y, z)], 0.02f * x + 0.01f * y, 2e-3f);

  TestVolume bump({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    const float r2 = (x - 16.0f) * (x - 16.0f) + (y - 16.0f) * (y - 16.0f) + (z - 16.0f) * (z - 16.0f);
    return std::exp(-r2 / 18.0f);
  });
  in = bump.frame(4, 4);
  ASSERT_EQ(applyFireContrast(*ctx, in, bump.density(), &ctx->contrastFlame, 1.0f, 1.0f, 1, &result), cudaSuccess);
  cudaDeviceSynchronize();
  out = halves(result, TestVolume::kValues);
  EXPECT_GT(out[at(0, 16, 16, 16)], 1.1f) << "the crest is raised";
  for (float v : out) ASSERT_GE(v, 0.0f) << "never below 0";
  EXPECT_EQ(applyFireContrast(*ctx, in, nullptr, &ctx->contrastFlame, 1.0f, 1.0f, 1, &result), cudaSuccess);
  EXPECT_EQ(result, nullptr);
}

// The Laplacian takes its six lookups two along each axis: on a quadratic
// field with a different curvature along x, y and z and a different twist in
// each plane (a x^2 + b y^2 + c z^2 + d xy + e yz + f xz about a point of a
// tile away from the origin) the B-spline lookups differ from the field by a
// constant, so each voxel loses exactly k x 2 h^2 (a + b + c). A lookup pair
// taken along the wrong axis or along a diagonal (it picks up a twist), or
// the tile's place read from the wrong key field, gives another amount.
TEST_F(Bakes, ContrastLaplacianWeighsEachAxisByItsOwnCurvature) {
  const int32_t tile[3] = {2, 1, 3};
  const float curve[3] = {0.001f, 0.002f, 0.004f};
  const float cross[3] = {0.0007f, 0.0009f, 0.0012f};  // xy, yz, xz
  const float centre[3] = {tile[0] * 32 + 15.0f, tile[1] * 32 + 17.0f, tile[2] * 32 + 16.0f};
  auto field = [&](int32_t x, int32_t y, int32_t z) {
    const float d[3] = {x - centre[0], y - centre[1], z - centre[2]};
    return 0.25f + curve[0] * d[0] * d[0] + curve[1] * d[1] * d[1] + curve[2] * d[2] * d[2] +
           cross[0] * d[0] * d[1] + cross[1] * d[1] * d[2] + cross[2] * d[0] * d[2];
  };
  TestVolume vol({{tile[0], tile[1], tile[2], 0.0f}}, {}, 0, field);
  RenderFrameInput in = vol.frame(4, 4);
  uploadGlobals(in);
  struct Case {
    float strength, h;
  };
  const Case cases[] = {{1.0f, 2.0f}, {0.5f, 3.0f}};
  for (const Case& c : cases) {
    const void* result = nullptr;
    ASSERT_EQ(applyFireContrast(*ctx, in, vol.density(), &ctx->contrastFlame, c.strength, c.h, 1, &result),
              cudaSuccess);
    ASSERT_NE(result, nullptr);
    cudaDeviceSynchronize();
    const std::vector<float> out = halves(result, TestVolume::kValues);
    const float loss = c.strength * 2.0f * c.h * c.h * (curve[0] + curve[1] + curve[2]);
    for (int32_t z = 10; z <= 22; z += 4)
      for (int32_t y = 9; y <= 23; y += 7)
        for (int32_t x = 11; x <= 21; x += 5) {
          const float v = __half2float(__float2half(field(tile[0] * 32 + x, tile[1] * 32 + y, tile[2] * 32 + z)));
          EXPECT_NEAR(out[at(0, x, y, z)], v - loss, 2e-3f)
              << "k " << c.strength << " h " << c.h << " at " << x << "," << y << "," << z;
        }
  }
}

// ---- multiple scattering ---------------------------------------------------------------

RenderFrameInput scatterFrame(const TestVolume& vol, const void* temperature, float radius) {
  RenderFrameInput in = vol.frame(8, 8);
  in.temperature = temperature;
  in.fireRangeMin = 0.0f;
  in.fireRangeMax = 1.0f;
  in.scatterOn = 1;
  in.scatterRadius = radius;
  in.scatterBlurSteps = 1;
  in.scatterFalloff = 0.5f;
  in.scatterSourceMin = in.scatterSourceMax = -1.0f;
  return in;
}

struct ScatterLayout {
  int32_t inner, size, voxels, stride;
  float inv, offset;
};
ScatterLayout readLayout() {
  ScatterLayout l{};
  cudaMemcpyFromSymbol(&l.inner, g_scatInner, 4);
  cudaMemcpyFromSymbol(&l.size, g_scatSize, 4);
  cudaMemcpyFromSymbol(&l.voxels, g_scatVoxels, 4);
  cudaMemcpyFromSymbol(&l.stride, g_scatStride, 4);
  cudaMemcpyFromSymbol(&l.inv, g_scatInv, 4);
  cudaMemcpyFromSymbol(&l.offset, g_scatOffset, 4);
  return l;
}

TEST_F(Bakes, ScatterCellSizeFollowsTheReach) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t, int32_t, int32_t) { return 0.5f; });
  struct Case {
    float radius;
    ScatterLayout want;
  };
  const Case cases[] = {{2.9f, {32, 34, 39304, 39304, 1.0f, 0.0f}}, {3.0f, {16, 18, 5832, 5832, 0.5f, 0.5f}}};
  for (const Case& c : cases) {
    render(scatterFrame(vol, temperature, c.radius));
    ASSERT_EQ(ctx->scatModel, 1) << c.radius;
    const ScatterLayout l = readLayout();
    EXPECT_EQ(l.inner, c.want.inner) << c.radius;
    EXPECT_EQ(l.size, c.want.size) << c.radius;
    EXPECT_EQ(l.voxels, c.want.voxels) << c.radius;
    EXPECT_EQ(l.stride, c.want.stride) << c.radius;
    EXPECT_EQ(l.inv, c.want.inv) << c.radius;
    EXPECT_EQ(l.offset, c.want.offset) << c.radius;
  }
  // An odd core side builds nothing and unpublishes the field.
  RenderFrameInput odd = scatterFrame(vol, temperature, 3.0f);
  odd.tileSize = 31;
  odd.boundsValid = 1;
  const uint64_t before = renderLaunchCount(kLaunchScatterBake);
  render(odd);
  EXPECT_EQ(ctx->scatModel, 0);
  EXPECT_EQ(renderLaunchCount(kLaunchScatterBake), before);
}

// A 3 x 3 x 3 block of tiles at one temperature: the blurred field of the
// middle tile keeps the seed's colour (heat ramp at 0.5: (1, 0.5, 0)).
TEST_F(Bakes, UniformSourceBlursToItself) {
  std::vector<TestTile> tiles;
  for (int32_t z = -1; z <= 1; ++z)
    for (int32_t y = -1; y <= 1; ++y)
      for (int32_t x = -1; x <= 1; ++x) tiles.push_back({x, y, z, 0.0f});
  TestVolume vol(tiles);
  const void* temperature = vol.channel([](int32_t, int32_t, int32_t) { return 0.5f; });
  for (float radius : {2.0f, 6.0f}) {
    RenderFrameInput in = scatterFrame(vol, temperature, radius);
    in.boundsMin[0] = in.boundsMin[1] = in.boundsMin[2] = -32;
    render(in);
    ASSERT_EQ(ctx->scatModel, 1);
    const ScatterLayout l = readLayout();
    const std::vector<float> field = halves(ctx->pool0.data, 3 * static_cast<uint64_t>(l.stride));
    const int32_t middle = 13;  // tile (0, 0, 0) in the active list
    for (int32_t c = 0; c < l.inner; c += 3) {
      const size_t cell =
          static_cast<size_t>(middle) * l.voxels + static_cast<size_t>(((c + 1) * l.size + (c + 1)) * l.size + c + 1);
      EXPECT_NEAR(field[cell], 1.0f, 0.01f) << radius << " cell " << c;
      EXPECT_NEAR(field[cell + l.stride], 0.5f, 0.01f) << radius << " cell " << c;
      EXPECT_NEAR(field[cell + 2 * l.stride], 0.0f, 0.01f) << radius << " cell " << c;
    }
  }
}

// The scatter field of a tile depends on its values, not on where the tile
// sits: a tile at the origin and the same tile moved to (1, 2, 3) (its y and
// z tile coordinates different) give the same field, cell for cell, for a
// source that changes at a different rate along each axis, with no blur,
// with a blur of one-voxel cells and of two-voxel cells.
TEST_F(Bakes, ScatterFieldMovesWithItsTile) {
  auto source = [](int32_t x, int32_t y, int32_t z) {
    const int32_t l[3] = {x & 31, y & 31, z & 31};
    return 0.05f + 0.005f * l[0] + 0.021f * l[1] + 0.009f * l[2];
  };
  const int32_t moved[3] = {1, 2, 3};
  TestVolume home({{0, 0, 0, 0.0f}});
  TestVolume away({{moved[0], moved[1], moved[2], 0.0f}});
  const void* homeSource = home.channel(source);
  const void* awaySource = away.channel(source);
  for (float radius : {0.0f, 1.5f, 4.0f}) {
    RenderFrameInput in = scatterFrame(home, homeSource, radius);
    in.fireRangeMax = 1.2f;
    render(in);
    ASSERT_EQ(ctx->scatModel, 1) << radius;
    const ScatterLayout l = readLayout();
    const std::vector<float> want = halves(ctx->pool0.data, 3 * static_cast<uint64_t>(l.stride));
    in = scatterFrame(away, awaySource, radius);
    in.fireRangeMax = 1.2f;
    for (int32_t k = 0; k < 3; ++k) {
      in.boundsMin[k] = moved[k] * 32;
      in.boundsMax[k] = moved[k] * 32 + 31;
    }
    render(in);
    ASSERT_EQ(ctx->scatModel, 1) << radius;
    const std::vector<float> got = halves(ctx->pool0.data, 3 * static_cast<uint64_t>(l.stride));
    float largest = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
      largest = std::max(largest, want[i]);
      ASSERT_NEAR(got[i], want[i], 1e-3f) << "radius " << radius << " value " << i;
    }
    EXPECT_GT(largest, 0.1f) << "radius " << radius << ": a lit field";
  }
}

// Without a colour of its own the glow takes the fire ramp, with one it
// takes its own ramp: a change of the ramp in use alone (the other ramp
// off) builds the field again, so the field after the change is the one a
// fresh build gives, not the stored one.
TEST_F(Bakes, ScatterFieldFollowsTheRampItUses) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t, int32_t, int32_t) { return 0.5f; });
  struct Case {
    const char* name;
    int32_t ownColour;
  };
  const Case cases[] = {{"fire ramp", 0}, {"own ramp", 1}};
  const float first[2][3] = {{0.2f, 0.5f, 0.9f}, {0.9f, 0.3f, 0.1f}};
  const float second[2][3] = {{0.7f, 0.1f, 0.3f}, {0.1f, 0.8f, 0.4f}};
  for (const Case& c : cases) {
    RenderFrameInput in = scatterFrame(vol, temperature, 0.0f);
    in.scatterOwnColour = c.ownColour;
    in.fireRampOn = c.ownColour ? 0 : 1;
    in.scatterRampOn = c.ownColour ? 1 : 0;
    NMB_RampGpu& ramp = c.ownColour ? in.scatterRamp : in.fireRamp;
    ramp.count = 2;
    ramp.position[1] = 1.0f;
    auto setRamp = [&ramp](const float stops[2][3]) {
      for (int32_t i = 0; i < 2; ++i) {
        ramp.red[i] = stops[i][0];
        ramp.green[i] = stops[i][1];
        ramp.blue[i] = stops[i][2];
      }
    };
    setRamp(first);
    render(in);
    ASSERT_EQ(ctx->scatModel, 1) << c.name;
    const ScatterLayout l = readLayout();
    const uint64_t n = 3 * static_cast<uint64_t>(l.stride);
    const std::vector<float> before = halves(ctx->pool0.data, n);
    setRamp(second);
    render(in);
    const std::vector<float> after = halves(ctx->pool0.data, n);
    ctx->scatterKey = 0;  // a fresh build
    render(in);
    const std::vector<float> fresh = halves(ctx->pool0.data, n);
    const size_t middle = static_cast<size_t>(((16 + 1) * l.size + (16 + 1)) * l.size + 16 + 1);
    EXPECT_GT(std::fabs(fresh[middle] - before[middle]) + std::fabs(fresh[middle + l.stride] - before[middle + l.stride]),
              0.1f)
        << c.name << ": the two ramps colour the field differently";
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(after[i], fresh[i]) << c.name << " value " << i;
  }
}

// An unchanged frame seeds and blurs once; steps of weight 0 add nothing,
// steps of weight 0.5 add light.
TEST_F(Bakes, ScatterFieldIsReusedAndStepsAddByWeight) {
  TestVolume vol({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t x, int32_t y, int32_t z) {
    const float d = std::sqrt((x - 30.0f) * (x - 30.0f) + (y - 16.0f) * (y - 16.0f) + (z - 16.0f) * (z - 16.0f));
    return std::clamp(6.0f - d, 0.0f, 1.0f);
  });
  RenderFrameInput in = scatterFrame(vol, temperature, 4.0f);
  in.boundsMax[0] = 63;
  render(in);
  ASSERT_EQ(ctx->scatModel, 1);
  const ScatterLayout l = readLayout();
  const std::vector<float> base = halves(ctx->pool0.data, 3 * static_cast<uint64_t>(l.stride));
  const uint64_t bakes = renderLaunchCount(kLaunchScatterBake);
  render(in);
  EXPECT_EQ(ctx->scatModel, 1);
  EXPECT_EQ(renderLaunchCount(kLaunchScatterBake), bakes) << "the stored field is published again";

  in.scatterBlurSteps = 3;
  in.scatterFalloff = 0.0f;
  render(in);
  std::vector<float> field = halves(ctx->pool0.data, 3 * static_cast<uint64_t>(l.stride));
  for (size_t i = 0; i < base.size(); ++i) ASSERT_EQ(field[i], base[i]) << i;

  in.scatterFalloff = 0.5f;
  render(in);
  field = halves(ctx->pool0.data, 3 * static_cast<uint64_t>(l.stride));
  double before = 0.0, after = 0.0;
  for (size_t i = 0; i < base.size(); ++i) {
    ASSERT_TRUE(std::isfinite(field[i]));
    before += base[i];
    after += field[i];
  }
  EXPECT_GT(after, before * 1.02);
}

// A renderer that is destroyed withdraws the field it published: the next
// renderer's march must not read freed planes while its own frames build no
// field (short of memory, as when a renderer is released and made again).
TEST_F(Bakes, DestroyingTheRendererWithdrawsItsScatterField) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t x, int32_t, int32_t) { return x < 16 ? 1.0f : 0.0f; });
  const RenderFrameInput in = scatterFrame(vol, temperature, 2.0f);
  render(in);
  ASSERT_EQ(ctx->scatModel, 1);
  int32_t published = 0;
  cudaMemcpyFromSymbol(&published, g_scatModel, 4);
  ASSERT_EQ(published, 1);
  destroyRenderer(ctx);
  ctx = nullptr;
  ASSERT_TRUE(createRenderer(&ctx));
  cudaMemcpyFromSymbol(&published, g_scatModel, 4);
  EXPECT_EQ(published, 0);
  nmb::testing::failAllocationsAbove(200000);  // no room for the field's pools
  render(in);
  EXPECT_EQ(ctx->scatModel, 0);
  cudaMemcpyFromSymbol(&published, g_scatModel, 4);
  EXPECT_EQ(published, 0);
}

// ---- fire irradiance ------------------------------------------------------------------

// With the scatter field published no irradiance is built; without it the
// volume is built, normalised to the window's range, and holds light away
// from the source.
TEST_F(Bakes, IrradianceOnlyWithoutScatterField) {
  TestVolume vol({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t x, int32_t, int32_t) { return x < 8 ? 1.0f : 0.0f; });
  RenderFrameInput in = scatterFrame(vol, temperature, 2.0f);
  in.boundsMax[0] = 63;
  in.fireIntensity = 1.0f;
  in.scatterBlurSteps = 9;
  in.scatterFalloff = 1.5f;
  // No scatter pools (three planes of 39,304 cells a tile below a reach of 3).
  nmb::testing::failAllocationsAbove(400000);
  uint64_t before = renderLaunchCount(kLaunchFireBake);
  render(in);
  EXPECT_EQ(ctx->scatModel, 0);
  ASSERT_EQ(ctx->fireIrrValid, 1);
  // Window, five rounds of three blurs and an accumulation, the apron fill.
  EXPECT_EQ(renderLaunchCount(kLaunchFireBake) - before, 1u + 5u * 4u + 1u);
  const int32_t n = TestVolume::kStride;
  const std::vector<float> irr = halves(ctx->fireIrrA.data, 2 * static_cast<uint64_t>(n) * n * n);
  auto cell = [&](int32_t k, int32_t x) { return irr[static_cast<size_t>(k) * n * n * n + ((17 * n) + 17) * n + x + 1]; };
  EXPECT_GT(cell(0, 2), 0.3f);
  EXPECT_GT(cell(0, 20), 0.01f) << "light spreads from the source";
  EXPECT_LT(cell(0, 20), cell(0, 8));
  EXPECT_GT(cell(1, 0), 0.0f) << "and into the next tile";
  for (float v : irr) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.001f);
  }

  // With the pools the field is published and no irradiance is built (one
  // blur step of the field is enough to publish it).
  nmb::testing::failAllocationsAbove(0);
  in.scatterBlurSteps = 1;
  before = renderLaunchCount(kLaunchFireBake);
  render(in);
  EXPECT_EQ(ctx->scatModel, 1);
  EXPECT_EQ(ctx->fireIrrValid, 0);
  EXPECT_EQ(renderLaunchCount(kLaunchFireBake), before);
}

}  // namespace
