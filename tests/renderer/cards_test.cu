// Cards and cutters in the ray march: the camera-ray hit of flat, box and
// mesh cards (which card occludes, from where and how strongly), the cards'
// transmittance of light paths, the cutters' keep factor, the bilinear
// matte read, and whole renders: an opaque card in front of the volume hides
// it, cutters remove their side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nmb_cuda.h"
#include "renderer/march_cards.h"
#include "renderer/march_cutters.h"
#include "renderer/render_stages.h"
#include "nmb/testing.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

struct ProbeRay {
  float o[3], d[3];
  float sf;
  float maxDistance;
};
struct ProbeOut {
  float distance, strength;
  int32_t card;
  float transmittance;
};

__global__ void probeCardsKernel(const ProbeRay *rays, int n, ProbeOut *out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const ProbeRay &r = rays[i];
  const MarchOccluder occ = cardRayOccluder(r.o[0], r.o[1], r.o[2], r.d[0], r.d[1], r.d[2], r.sf);
  out[i].distance = occ.distance;
  out[i].strength = occ.strength;
  out[i].card = occ.card;
  out[i].transmittance = cardLightTransmittance(r.o[0], r.o[1], r.o[2], r.d[0], r.d[1], r.d[2], r.maxDistance);
}

__global__ void probeCuttersKernel(NMB_CuttersGpu cutters, const float *points, int n, float *out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  out[i] = marchCutterFactor(cutters, points[3 * i], points[3 * i + 1], points[3 * i + 2]);
}

__global__ void matteReadKernel(const float *m, int32_t w, int32_t h, const float *points, int n, float *out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = matteClamped(m, w, h, points[2 * i], points[2 * i + 1]);
}

NMB_CardGpu flatCard(float z, float half, float opacity) {
  NMB_CardGpu c;
  std::memset(&c, 0, sizeof(c));
  c.on = 1;
  c.occluderOpacity = opacity;
  c.centre[0] = 16.0f;
  c.centre[1] = 16.0f;
  c.centre[2] = z;
  c.halfU[0] = half;
  c.halfV[1] = half;
  c.normal[2] = 1.0f;
  return c;
}

class Cards : public RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    std::memset(&frame, 0, sizeof(frame));
  }
  NMB_CardGpu &card(int i) { return i == 0 ? frame.firstCard : frame.otherCards[i - 1]; }
  // Uploads the frame's cards and probes the rays.
  std::vector<ProbeOut> probe(const std::vector<ProbeRay> &rays) {
    EXPECT_EQ(uploadCardMattes(*ctx, frame), cudaSuccess);
    EXPECT_EQ(uploadCardConstants(*ctx, frame), cudaSuccess);
    ProbeRay *dr = nullptr;
    ProbeOut *dout = nullptr;
    cudaMalloc(&dr, rays.size() * sizeof(ProbeRay));
    cudaMalloc(&dout, rays.size() * sizeof(ProbeOut));
    cudaMemcpyAsync(dr, rays.data(), rays.size() * sizeof(ProbeRay), cudaMemcpyHostToDevice, ctx->stream);
    const int n = static_cast<int>(rays.size());
    NMB_LAUNCH(probeCardsKernel, dim3((n + 63) / 64), dim3(64), 0, ctx->stream)
    (dr, n, dout);
    std::vector<ProbeOut> out(rays.size());
    cudaMemcpyAsync(out.data(), dout, out.size() * sizeof(ProbeOut), cudaMemcpyDeviceToHost, ctx->stream);
    EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    cudaFree(dr);
    cudaFree(dout);
    return out;
  }
  // A device matte of w x h values.
  uint64_t matte(const std::vector<float> &v) {
    void *p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(float));
    cudaMemcpy(p, v.data(), v.size() * sizeof(float), cudaMemcpyHostToDevice);
    owned.push_back(p);
    return reinterpret_cast<uint64_t>(p);
  }
  void TearDown() override {
    for (void *p : owned) cudaFree(p);
    RendererTest::TearDown();
  }
  RenderFrameInput frame;
  std::vector<void *> owned;
};

ProbeRay down(float x, float y, float z = 40.0f) { return ProbeRay{{x, y, z}, {0.0f, 0.0f, -1.0f}, 0.0f, -1.0f}; }

TEST_F(Cards, FlatCardsHitInsideTheirRectangleAndNeverAlongTheirPlane) {
  card(0) = flatCard(10.0f, 8.0f, 0.75f);
  const std::vector<ProbeOut> out = probe({
      down(16.0f, 16.0f),                                                // centre
      down(23.5f, 9.0f),                                                 // inside near a corner
      down(24.5f, 16.0f),                                                // beyond the U edge
      down(16.0f, 7.5f),                                                 // beyond the V edge
      ProbeRay{{0.0f, 16.0f, 10.0f}, {1.0f, 0.0f, 0.0f}, 0.0f, -1.0f},   // in the card's plane
      ProbeRay{{16.0f, 16.0f, 5.0f}, {0.0f, 0.0f, -1.0f}, 0.0f, -1.0f},  // card behind the origin
  });
  EXPECT_FLOAT_EQ(out[0].distance, 30.0f);
  EXPECT_FLOAT_EQ(out[0].strength, 0.75f);
  EXPECT_EQ(out[0].card, 0);
  EXPECT_FLOAT_EQ(out[1].distance, 30.0f);
  for (int i : {2, 3, 4, 5}) EXPECT_LT(out[i].distance, 0.0f) << i;
}

// A bilinear read reproduces a matte that is linear in both texel
// coordinates, and a read outside the matte takes the nearest edge.
TEST(MatteRead, BilinearInsideAndClampedToTheEdges) {
  const int32_t w = 5, h = 3;
  auto linear = [](float x, float y) { return 1.0f + 2.0f * x + 5.0f * y; };
  std::vector<float> m(w * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) m[y * w + x] = linear(x, y);
  const std::vector<float> pts = {0.25f, 0.5f, 1.75f, 0.2f, 3.5f, 1.6f, 4.0f, 2.0f, 2.6f, 0.0f,
                                  -3.0f, 1.25f, 7.5f, 0.75f, 2.5f, -1.0f, 0.5f, 9.0f, -2.0f, -2.0f};
  const int n = static_cast<int>(pts.size() / 2);
  float *dm = nullptr, *dp = nullptr, *dout = nullptr;
  cudaMalloc(&dm, m.size() * sizeof(float));
  cudaMalloc(&dp, pts.size() * sizeof(float));
  cudaMalloc(&dout, n * sizeof(float));
  cudaMemcpy(dm, m.data(), m.size() * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(dp, pts.data(), pts.size() * sizeof(float), cudaMemcpyHostToDevice);
  NMB_LAUNCH(matteReadKernel, 1, 32, 0, nullptr)(dm, w, h, dp, n, dout);
  std::vector<float> out(n);
  cudaMemcpy(out.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) {
    const float x = std::fmin(std::fmax(pts[2 * i], 0.0f), w - 1.0f);
    const float y = std::fmin(std::fmax(pts[2 * i + 1], 0.0f), h - 1.0f);
    EXPECT_NEAR(out[i], linear(x, y), 1e-4f) << "at " << pts[2 * i] << ", " << pts[2 * i + 1];
  }
  cudaFree(dm);
  cudaFree(dp);
  cudaFree(dout);
}

TEST_F(Cards, ZeroMatteLetsTheCardBehindOcclude) {
  card(0) = flatCard(20.0f, 8.0f, 1.0f);
  card(0).matte = matte({0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f});  // clear but for the top row
  card(0).matteWidth = 2;
  card(0).matteHeight = 3;
  card(1) = flatCard(5.0f, 8.0f, 0.5f);
  const std::vector<ProbeOut> out = probe({down(16.0f, 8.5f), down(16.0f, 23.5f), down(30.0f, 16.0f)});
  EXPECT_EQ(out[0].card, 1);  // matte 0 on card 0: the card behind takes over
  EXPECT_FLOAT_EQ(out[0].distance, 35.0f);
  EXPECT_FLOAT_EQ(out[0].strength, 0.5f);
  EXPECT_EQ(out[1].card, 0);
  EXPECT_NEAR(out[1].strength, 0.9375f, 1e-3f);
  EXPECT_LT(out[2].distance, 0.0f);
}

TEST_F(Cards, SolidBoxOccludesFromInsideAndSoftensItsEdges) {
  card(0) = flatCard(10.0f, 6.0f, 1.0f);
  frame.cardBoxDepth[0][2] = -8.0f;  // from z = 10 down to z = 2
  std::vector<ProbeRay> rays = {ProbeRay{{16.0f, 16.0f, 6.0f}, {0.0f, 0.0f, -1.0f}, 0.0f, -1.0f},  // inside
                                down(16.0f, 16.0f), down(23.0f, 16.0f)};
  // Leaving through the x edge where it enters the (padded) top: a footprint
  // makes the edge soft.
  const float len = std::sqrt(1.01f);
  ProbeRay grazing{{19.068f, 16.0f, 40.0f}, {0.1f / len, 0.0f, -1.0f / len}, 0.02f, -1.0f};
  rays.push_back(grazing);
  const std::vector<ProbeOut> out = probe(rays);
  EXPECT_FLOAT_EQ(out[0].distance, 0.0f);
  EXPECT_FLOAT_EQ(out[0].strength, 1.0f);
  EXPECT_FLOAT_EQ(out[1].distance, 30.0f);
  EXPECT_FLOAT_EQ(out[1].strength, 1.0f);
  EXPECT_LT(out[2].distance, 0.0f);
  EXPECT_GT(out[3].strength, 0.2f);
  EXPECT_LT(out[3].strength, 0.8f);
}

// A box card cut out by its matte (clear on its -U half, solid on its +U
// half) is entered through its side: the ray meets the card where the matte
// turns solid, at full strength.
TEST_F(Cards, BoxMatteIsMetWhereTheMatteTurnsSolid) {
  card(0) = flatCard(10.0f, 6.0f, 0.9f);
  frame.cardBoxDepth[0][2] = -8.0f;  // from z = 10 down to z = 2
  card(0).matte = matte({0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f});
  card(0).matteWidth = 4;
  card(0).matteHeight = 2;
  const std::vector<ProbeOut> out = probe({ProbeRay{{0.0f, 16.0f, 6.0f}, {1.0f, 0.0f, 0.0f}, 0.0f, -1.0f}});
  EXPECT_NEAR(out[0].distance, 16.0f, 0.5f) << "the matte's 0.5 crossing, at the box's middle";
  EXPECT_FLOAT_EQ(out[0].strength, 0.9f);
  EXPECT_EQ(out[0].card, 0);
}

TEST_F(Cards, MeshCardPassedCloselyGetsPartialCoverage) {
  card(0) = flatCard(10.0f, 6.0f, 1.0f);
  frame.cardBoxDepth[0][2] = -12.0f;  // an ellipsoid of radii 6, 6, 6 around z = 4
  frame.cardMeshShape[0][0] = 1.0f;
  auto ray = [](float x, float sf) {
    ProbeRay r = down(x, 16.0f);
    r.sf = sf;
    return r;
  };
  const std::vector<ProbeOut> out = probe({ray(16.0f, 0.0f), ray(22.3f, 0.02f), ray(30.0f, 0.02f), ray(21.0f, 0.0f)});
  EXPECT_NEAR(out[0].distance, 30.0f, 0.05f);
  EXPECT_FLOAT_EQ(out[0].strength, 1.0f);
  EXPECT_GT(out[1].strength, 0.0f);  // passes 0.3 voxels outside: a soft hit
  EXPECT_LT(out[1].strength, 1.0f);
  EXPECT_LT(out[2].distance, 0.0f);
  EXPECT_FLOAT_EQ(out[3].strength, 1.0f);
}

TEST_F(Cards, ShadowTheSmokeDimsLightOnlyWhenOnAndNeverBelowTheFloor) {
  card(0) = flatCard(20.0f, 8.0f, 1.0f);
  frame.cardShadowSoftness = 0.1f;
  auto up = [](float x, float maxDistance) {
    return ProbeRay{{x, 16.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, maxDistance};
  };
  const std::vector<ProbeRay> rays = {up(16.0f, -1.0f), up(16.0f, 10.0f), up(40.0f, -1.0f), up(24.0f, -1.0f)};
  frame.cardShadowSmoke = 0.0f;
  for (const ProbeOut &o : probe(rays)) EXPECT_EQ(o.transmittance, 1.0f);
  frame.cardShadowSmoke = 1.0f;
  const std::vector<ProbeOut> on = probe(rays);
  EXPECT_FLOAT_EQ(on[0].transmittance, 0.001f);  // fully covered: the floor
  EXPECT_EQ(on[1].transmittance, 1.0f);          // the light is nearer than the card
  EXPECT_EQ(on[2].transmittance, 1.0f);          // far outside the rectangle
  EXPECT_GT(on[3].transmittance, 0.2f);          // on the edge: half covered, soft
  EXPECT_LT(on[3].transmittance, 0.8f);
  for (const ProbeOut &o : on) EXPECT_GE(o.transmittance, 0.001f);
}

// When the matte pool cannot grow, a flat card with a matte still shadows the
// smoke, through its own matte at full resolution: hard edged, fully dark
// behind its opaque half and clear behind its empty half.
TEST_F(Cards, MatteCardShadowsHardWhenItsMipChainCannotGrow) {
  card(0) = flatCard(20.0f, 8.0f, 1.0f);
  const int32_t w = 64;
  std::vector<float> m(static_cast<size_t>(w) * w, 0.0f);
  for (int32_t y = 0; y < w; ++y)
    for (int32_t x = 0; x < w / 2; ++x) m[static_cast<size_t>(y) * w + x] = 1.0f;  // opaque for s < 0
  card(0).matte = matte(m);
  card(0).matteWidth = card(0).matteHeight = w;
  frame.cardShadowSmoke = 1.0f;
  frame.cardShadowSoftness = 0.05f;
  auto up = [](float x) { return ProbeRay{{x, 16.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, -1.0f}; };
  const std::vector<ProbeRay> rays = {up(11.0f), up(21.0f), up(15.0f), up(17.0f)};
  nmb::testing::failNthAllocation(1);  // the pool's first growth
  const std::vector<ProbeOut> hard = probe(rays);
  nmb::testing::failNthAllocation(0);
  const std::vector<ProbeOut> chained = probe(rays);
  for (const std::vector<ProbeOut>* out : {&chained, &hard}) {
    EXPECT_FLOAT_EQ((*out)[0].transmittance, 0.001f);  // behind the opaque half: the floor
    EXPECT_EQ((*out)[1].transmittance, 1.0f);          // behind the empty half
  }
  // One voxel either side of the matte's edge: full resolution leaves the
  // edge sharp, the cone-wide mip levels blur it.
  EXPECT_FLOAT_EQ(hard[2].transmittance, 0.001f);
  EXPECT_EQ(hard[3].transmittance, 1.0f);
  EXPECT_GT(chained[2].transmittance, 0.01f);
}

TEST_F(Cards, BoxMatteAndMeshCardsShadowTheSmokeThroughTheirShapes) {
  card(0) = flatCard(20.0f, 8.0f, 1.0f);
  frame.cardBoxDepth[0][2] = 4.0f;
  card(0).matte = matte(std::vector<float>(16, 1.0f));
  card(0).matteWidth = 4;
  card(0).matteHeight = 4;
  card(1) = flatCard(10.0f, 4.0f, 1.0f);
  card(1).centre[0] = 40.0f;
  frame.cardBoxDepth[1][2] = 4.0f;
  frame.cardMeshShape[1][0] = 2.0f;  // cylinder
  frame.cardShadowSmoke = 1.0f;
  frame.cardShadowSoftness = 0.05f;
  const std::vector<ProbeOut> out = probe({ProbeRay{{16.0f, 16.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, -1.0f},
                                           ProbeRay{{40.0f, 16.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, -1.0f},
                                           ProbeRay{{70.0f, 16.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, -1.0f}});
  EXPECT_FLOAT_EQ(out[0].transmittance, 0.001f);
  EXPECT_FLOAT_EQ(out[1].transmittance, 0.001f);
  EXPECT_EQ(out[2].transmittance, 1.0f);
}

// ---- cutters
// --------------------------------------------------------------------

class Cutters : public RendererTest {
 protected:
  std::vector<float> factors(const NMB_CuttersGpu &c, const std::vector<float> &points) {
    float *dp = nullptr;
    float *dout = nullptr;
    const int n = static_cast<int>(points.size() / 3);
    cudaMalloc(&dp, points.size() * sizeof(float));
    cudaMalloc(&dout, static_cast<size_t>(n) * sizeof(float));
    cudaMemcpy(dp, points.data(), points.size() * sizeof(float), cudaMemcpyHostToDevice);
    NMB_LAUNCH(probeCuttersKernel, dim3((n + 63) / 64), dim3(64), 0, ctx->stream)
    (c, dp, n, dout);
    std::vector<float> out(static_cast<size_t>(n));
    cudaMemcpyAsync(out.data(), dout, out.size() * sizeof(float), cudaMemcpyDeviceToHost, ctx->stream);
    EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    cudaFree(dp);
    cudaFree(dout);
    return out;
  }
};

NMB_CuttersGpu oneCutter(int32_t shape, float softness, bool invert) {
  NMB_CuttersGpu c;
  std::memset(&c, 0, sizeof(c));
  c.count = 1;
  c.shape[0] = shape;
  c.invert[0] = invert ? 1 : 0;
  c.softness[0] = softness;
  c.centreX[0] = c.centreY[0] = c.centreZ[0] = 16.0f;
  for (int k = 0; k < 3; ++k) c.rotation[k][k][0] = 1.0f;
  c.halfSizeX[0] = 4.0f;
  c.halfSizeY[0] = 6.0f;
  c.halfSizeZ[0] = 8.0f;
  return c;
}

TEST_F(Cutters, PlaneRemovesItsNegativeSideAndInvertKeepsIt) {
  const std::vector<float> points = {16, 16, 10, 16, 16, 22, 0, 0, 15.5f, 40, 40, 16.5f};
  const std::vector<float> keep = factors(oneCutter(2, 0.5f, false), points);
  EXPECT_EQ(keep[0], 0.0f);
  EXPECT_EQ(keep[1], 1.0f);
  EXPECT_EQ(keep[2], 0.0f);
  EXPECT_EQ(keep[3], 1.0f);
  const std::vector<float> inverted = factors(oneCutter(2, 0.5f, true), points);
  for (size_t i = 0; i < keep.size(); ++i) EXPECT_EQ(inverted[i], 1.0f - keep[i]);
}

TEST_F(Cutters, ShapesRemoveTheirInsideWithASoftEdge) {
  struct Case {
    int32_t shape;
    float inside[3], outside[3], edge[3];
  };
  const Case cases[] = {
      {1, {19.5f, 21.5f, 23.5f}, {20.5f, 16, 16}, {20, 16, 16}},  // box: x edge at 20
      {4, {16, 21.5f, 16}, {16, 16, 24.5f}, {16, 16, 24}},        // cylinder along y: z radius 8
      {7, {16, 16, 23.5f}, {16, 22.5f, 16}, {16, 22, 16}},        // ellipsoid: y radius 6
  };
  for (const Case &c : cases) {
    const std::vector<float> pts = {c.inside[0],  c.inside[1], c.inside[2], c.outside[0], c.outside[1],
                                    c.outside[2], c.edge[0],   c.edge[1],   c.edge[2]};
    const std::vector<float> f = factors(oneCutter(c.shape, 0.5f, false), pts);
    EXPECT_EQ(f[0], 0.0f) << "shape " << c.shape;
    EXPECT_EQ(f[1], 1.0f) << "shape " << c.shape;
    EXPECT_NEAR(f[2], 0.5f, 1e-3f) << "shape " << c.shape;
  }
}

TEST_F(Cutters, SoftnessZeroStillBlendsOverTwoThousandthsOfAVoxel) {
  const std::vector<float> f =
      factors(oneCutter(2, 0.0f, false), {0, 0, 15.9985f, 0, 0, 16.0f, 0, 0, 16.0005f, 0, 0, 16.0015f});
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_NEAR(f[1], 0.5f, 0.01f);
  EXPECT_GT(f[2], 0.6f);
  EXPECT_LT(f[2], 1.0f);
  EXPECT_EQ(f[3], 1.0f);
}

TEST_F(Cutters, CountZeroChangesNothingEvenWithRecordsFilled) {
  NMB_CuttersGpu c = oneCutter(1, 0.5f, false);
  c.count = 0;
  for (float v : factors(c, {16, 16, 16, 0, 0, 0})) EXPECT_EQ(v, 1.0f);
}

// ---- whole renders
// --------------------------------------------------------------

class CardRenders : public RendererTest {};

TEST_F(CardRenders, OpaqueCardInFrontHidesTheVolume) {
  TestVolume slab({{0, 0, 0, 0.5f}});
  RenderFrameInput in = slab.frame(16, 16);
  in.outputPass = kPassSmoke;
  in.boundsMax[2] = 40;  // the view starts at z = 41, the smoke below z = 32
  const std::vector<float> bare = render(in);
  // Covers x, y in 8 .. 24 with its fade over four steps done before the smoke.
  in.firstCard = flatCard(40.5f, 8.0f, 1.0f);
  const std::vector<float> hidden = render(in);
  int covered = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const float wx = 15.5f + 17.05f * (2.0f * (x + 0.5f) - 16.0f) / 16.0f;
      const float wy = 15.5f + 17.05f * (16.0f - 2.0f * (y + 0.5f)) / 16.0f;
      const bool under = std::fabs(wx - 16.0f) < 7.5f && std::fabs(wy - 16.0f) < 7.5f;
      if (under) {
        ++covered;
        EXPECT_NEAR(px(hidden, 16, x, y)[0], 0.0f, 1e-4f) << x << "," << y;
      } else if (std::fabs(wx - 16.0f) > 8.5f || std::fabs(wy - 16.0f) > 8.5f) {
        EXPECT_EQ(px(hidden, 16, x, y)[0], px(bare, 16, x, y)[0]) << x << "," << y;
      }
    }
  EXPECT_GT(covered, 20);
  EXPECT_GT(px(bare, 16, 8, 8)[0], 0.9f);
}

TEST_F(CardRenders, PlaneCutterRemovesHalfTheVolume) {
  TestVolume slab({{0, 0, 0, 0.5f}});
  RenderFrameInput in = slab.frame(16, 16);
  in.outputPass = kPassSmoke;
  const std::vector<float> bare = render(in);
  in.cutters = oneCutter(2, 0.5f, false);
  in.cutters.rotation[2][0][0] = 1.0f;  // normal +x: the left half goes
  in.cutters.rotation[2][2][0] = 0.0f;
  in.cutters.rotation[0][0][0] = 0.0f;
  in.cutters.rotation[0][2][0] = 1.0f;
  const std::vector<float> cut = render(in);
  EXPECT_LT(px(cut, 16, 3, 8)[0], 1e-4f);
  EXPECT_GT(px(bare, 16, 3, 8)[0], 0.9f);
  EXPECT_EQ(px(cut, 16, 12, 8)[0], px(bare, 16, 12, 8)[0]);
  in.cutters.count = 0;
  EXPECT_EQ(render(in), bare);
}

}  // namespace
