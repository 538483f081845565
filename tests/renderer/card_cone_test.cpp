// The card stages on the host: the matte mip chains (levels, pool size and
// box-filtered values), the card cone volume's layout, reuse and contents,
// and the smoke's shadow on a card read from the cone volume against the
// plain march and weighed over the lights by their angle to the card.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nmb_cuda.h"
#include "renderer/card_host.h"
#include "renderer/march_cards.h"
#include "renderer/render_stages.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

TEST(CardConeLayout, CellDoublesUntilTheVolumeFitsAndWideBoundsTurnItOff) {
  struct Case {
    int32_t lo[3], hi[3];
    bool ok;
    int32_t cell, size[3];
  };
  const Case cases[] = {
      {{0, 0, 0}, {1000, 1000, 1000}, true, 4, {256, 256, 256}},
      {{0, 0, 0}, {31, 31, 31}, true, 1, {64, 64, 64}},
      {{-40, 5, 7}, {-40, 300, 7}, true, 1, {64, 320, 64}},  // flat axes keep one cell row
      {{0, 0, 0}, {4000, 4000, 4000}, true, 16, {256, 256, 256}},
      {{0, 0, 0}, {70000, 70000, 70000}, false, 0, {0, 0, 0}},  // b = 256 needs 320^3
      // 7808^3 wraps to a small number in 32 bits; it must still be refused.
      {{0, 0, 0}, {1998848, 1998848, 1998848}, false, 0, {0, 0, 0}},
      {{-2000000000, 0, 0}, {2000000000, 10, 10}, false, 0, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    const CardConeLayout l = cardConeLayout(c.lo, c.hi);
    EXPECT_EQ(l.ok, c.ok) << c.hi[0];
    if (!c.ok) continue;
    EXPECT_EQ(l.cell, c.cell) << c.hi[0];
    for (int k = 0; k < 3; ++k) EXPECT_EQ(l.size[k], c.size[k]) << c.hi[0] << " axis " << k;
  }
}

class CardStages : public RendererTest {
 protected:
  void TearDown() override {
    for (void *p : owned) cudaFree(p);
    RendererTest::TearDown();
  }
  uint64_t matte(const std::vector<float> &v) {
    void *p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(float));
    cudaMemcpy(p, v.data(), v.size() * sizeof(float), cudaMemcpyHostToDevice);
    owned.push_back(p);
    return reinterpret_cast<uint64_t>(p);
  }
  const CardMatteChain &chain(int i) const { return reinterpret_cast<const CardMatteChain *>(ctx->cardMattes)[i]; }
  std::vector<float> level(int card, int k) {
    const CardMatteChain &c = chain(card);
    std::vector<float> v(static_cast<size_t>(c.width[k]) * c.height[k]);
    EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    cudaMemcpy(v.data(), reinterpret_cast<const void *>(c.level[k]), v.size() * sizeof(float), cudaMemcpyDeviceToHost);
    return v;
  }
  CardConeGpu coneRecord() {
    CardConeGpu r;
    EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpyFromSymbol(&r, g_cardCone, sizeof(r)), cudaSuccess);
    return r;
  }
  std::vector<void *> owned;
};

TEST_F(CardStages, MatteChainsHalveToOneTexelWithEdgeAwareMeans) {
  TestVolume v({{0, 0, 0, 0.1f}});
  RenderFrameInput f = v.frame(8, 8);
  // 5 x 3: row-major values 0..14.
  std::vector<float> m(15);
  for (int i = 0; i < 15; ++i) m[i] = static_cast<float>(i);
  f.otherCards[1].on = 1;
  f.otherCards[1].matte = matte(m);
  f.otherCards[1].matteWidth = 5;
  f.otherCards[1].matteHeight = 3;
  f.firstCard.on = 1;                // on but without a matte: no chain
  f.otherCards[0].matte = matte(m);  // a matte but off: no chain
  f.otherCards[0].matteWidth = 5;
  f.otherCards[0].matteHeight = 3;
  f.cardShadowSmoke = 1.0f;
  EXPECT_EQ(cardMattePoolFloats(f), 9u);
  ASSERT_EQ(uploadCardMattes(*ctx, f), cudaSuccess);
  EXPECT_EQ(chain(0).count, 0);
  EXPECT_EQ(chain(1).count, 0);
  EXPECT_EQ(chain(3).count, 0);
  const CardMatteChain &c = chain(2);
  ASSERT_EQ(c.count, 4);
  const int32_t w[4] = {5, 3, 2, 1}, h[4] = {3, 2, 1, 1};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(c.width[k], w[k]);
    EXPECT_EQ(c.height[k], h[k]);
  }
  EXPECT_EQ(c.level[0], f.otherCards[1].matte);
  EXPECT_EQ(c.level[2] - c.level[1], 6u * sizeof(float));
  EXPECT_EQ(c.level[3] - c.level[2], 2u * sizeof(float));
  // Level 1: means of the 2 x 2 blocks, fewer values at the right and bottom
  // edges.
  const std::vector<float> l1 = level(2, 1);
  const std::vector<float> want1 = {(0 + 1 + 5 + 6) / 4.0f, (2 + 3 + 7 + 8) / 4.0f, (4 + 9) / 2.0f,
                                    (10 + 11) / 2.0f,       (12 + 13) / 2.0f,       14.0f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(l1[i], want1[i]) << i;
  const std::vector<float> l3 = level(2, 3);
  const std::vector<float> l2 = level(2, 2);
  EXPECT_FLOAT_EQ(l2[0], (want1[0] + want1[1] + want1[3] + want1[4]) / 4.0f);
  EXPECT_FLOAT_EQ(l3[0], (l2[0] + l2[1]) / 2.0f);
}

TEST_F(CardStages, NoShadowTheSmokeLeavesEveryTableEmpty) {
  TestVolume v({{0, 0, 0, 0.1f}});
  RenderFrameInput f = v.frame(8, 8);
  for (int i = 0; i < 3; ++i) {
    f.otherCards[i].on = 1;
    f.otherCards[i].matte = matte(std::vector<float>(16, 1.0f));
    f.otherCards[i].matteWidth = f.otherCards[i].matteHeight = 4;
  }
  f.cardShadowSmoke = 1.0f;
  ASSERT_EQ(uploadCardMattes(*ctx, f), cudaSuccess);
  EXPECT_EQ(chain(1).count, 3);
  f.cardShadowSmoke = 0.0f;
  EXPECT_EQ(cardMattePoolFloats(f), 0u);
  ASSERT_EQ(uploadCardMattes(*ctx, f), cudaSuccess);
  for (uint8_t b : ctx->cardMattes) ASSERT_EQ(b, 0);
}

// An opaque card casting a full shadow, facing +z at z = -4 behind the
// volume, centred at (xy, xy) with half-size `half` along x and y.
void setOpaqueCardBehind(NMB_CardGpu &c, float xy, float half) {
  c.on = 1;
  c.occluderOpacity = 1.0f;
  c.shadowOpacity = 1.0f;
  c.centre[0] = c.centre[1] = xy;
  c.centre[2] = -4.0f;
  c.halfU[0] = c.halfV[1] = half;
  c.normal[2] = 1.0f;
}

RenderFrameInput coneFrame(const TestVolume &v) {
  RenderFrameInput f = v.frame(8, 8);
  f.smokeValues.shadowDensity = 1.0f;
  f.otherCards[1].on = 1;
  f.otherCards[1].shadowOpacity = 1.0f;
  f.otherCards[1].shadowSoftness = 0.6f;
  f.firstCard.shadowSoftness = 0.2f;  // off: not chosen
  f.firstCard.shadowOpacity = 1.0f;
  return f;
}

TEST_F(CardStages, ConeVolumeTakesTheFirstCardThatIsOnAndHoldsTheMeanExtinction) {
  TestVolume v({{0, 0, 0, 0.25f}});
  RenderFrameInput f = coneFrame(v);
  f.smokeDensity = 2.0f;
  ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
  const CardConeGpu r = coneRecord();
  EXPECT_EQ(r.on, 1);
  EXPECT_FLOAT_EQ(r.slope, 0.6f * 0.6f * 0.25f);
  EXPECT_EQ(r.cell, 1.0f);
  EXPECT_EQ(r.levelBias, 0.0f);
  EXPECT_EQ(r.topLevel, 6.0f);
  EXPECT_FLOAT_EQ(r.inverseSize[0], 1.0f / 64.0f);
  EXPECT_EQ(r.size[2], 64);
  EXPECT_EQ(r.texture, static_cast<uint64_t>(ctx->cardConeTexture));
  // Level 0 holds 0.5 inside the tile and 0 beyond it; level 5 (2 x 2 x 2)
  // averages one octant of level 0: texel (0, 0, 0) is the whole tile.
  std::vector<__half> l0(64 * 64 * 64), l5(8);
  cudaArray_t a0 = nullptr, a5 = nullptr;
  ASSERT_EQ(cudaGetMipmappedArrayLevel(&a0, ctx->cardConeArray, 0), cudaSuccess);
  ASSERT_EQ(cudaGetMipmappedArrayLevel(&a5, ctx->cardConeArray, 5), cudaSuccess);
  cudaMemcpy3DParms p;
  std::memset(&p, 0, sizeof(p));
  p.srcArray = a0;
  p.dstPtr = make_cudaPitchedPtr(l0.data(), 64 * 2, 64, 64);
  p.extent = make_cudaExtent(64, 64, 64);
  p.kind = cudaMemcpyDeviceToHost;
  ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
  p.srcArray = a5;
  p.dstPtr = make_cudaPitchedPtr(l5.data(), 2 * 2, 2, 2);
  p.extent = make_cudaExtent(2, 2, 2);
  ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
  EXPECT_FLOAT_EQ(__half2float(l0[0]), 0.5f);
  EXPECT_FLOAT_EQ(__half2float(l0[(31 * 64 + 31) * 64 + 31]), 0.5f);
  EXPECT_EQ(__half2float(l0[(40 * 64 + 3) * 64 + 3]), 0.0f);
  EXPECT_NEAR(__half2float(l5[0]), 0.5f, 1e-3f);
  EXPECT_EQ(__half2float(l5[7]), 0.0f);
}

TEST_F(CardStages, ConeVolumeIsOffWithoutASoftCardShadow) {
  TestVolume v({{0, 0, 0, 0.25f}});
  struct Case {
    const char *name;
    void (*change)(RenderFrameInput &);
    bool allowed;
  };
  const Case cases[] = {
      {"geometry pass", [](RenderFrameInput &) {}, false},
      {"no card on", [](RenderFrameInput &f) { f.otherCards[1].on = 0; }, true},
      {"no softness", [](RenderFrameInput &f) { f.otherCards[1].shadowSoftness = 0.0f; }, true},
      {"no shadow opacity", [](RenderFrameInput &f) { f.otherCards[1].shadowOpacity = 0.0f; }, true},
      {"no bounds", [](RenderFrameInput &f) { f.boundsValid = 0; }, true},
      {"no density", [](RenderFrameInput &f) { f.density = nullptr; }, true},
      {"bounds too wide", [](RenderFrameInput &f) { f.boundsMax[0] = f.boundsMax[1] = f.boundsMax[2] = 90000; }, true},
  };
  for (const Case &c : cases) {
    RenderFrameInput f = coneFrame(v);
    ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
    ASSERT_EQ(coneRecord().on, 1);
    c.change(f);
    ASSERT_EQ(buildCardCone(*ctx, f, c.allowed), cudaSuccess) << c.name;
    const CardConeGpu r = coneRecord();
    const CardConeGpu zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0) << c.name;
  }
}

TEST_F(CardStages, ConeVolumeIsReusedUntilItIsMoreThanFourTimesTooBig) {
  TestVolume v({{0, 0, 0, 0.25f}});
  RenderFrameInput f = coneFrame(v);
  f.boundsMax[0] = 300;  // 320 x 64 x 64
  ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
  const cudaMipmappedArray_t first = ctx->cardConeArray;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
  EXPECT_EQ(ctx->cardConeArray, first);
  f.boundsMax[0] = 200;  // 256 x 64 x 64: 1.25 times the need, reused
  ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
  EXPECT_EQ(ctx->cardConeArray, first);
  EXPECT_EQ(ctx->cardConeSize[0], 320);
  f.boundsMax[0] = 31;  // 64^3: five times too big, rebuilt
  ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
  EXPECT_EQ(ctx->cardConeSize[0], 64);
  EXPECT_EQ(coneRecord().on, 1);
  EXPECT_FLOAT_EQ(coneRecord().inverseSize[0], 1.0f / 64.0f);
}

TEST_F(CardStages, ConeBuildLeavesAnEarlierErrorPending) {
  TestVolume v({{0, 0, 0, 0.25f}});
  RenderFrameInput f = coneFrame(v);
  f.boundsMax[0] = f.boundsMax[1] = f.boundsMax[2] = 2000;  // 512^3 at b = 4: too much for the test device
  nmb::testing::failAllocationsAbove(16ull << 20);
  void *p = nullptr;
  EXPECT_NE(cudaMalloc(&p, 64ull << 20),
            cudaSuccess);  // an error of the frame before the build
  ASSERT_EQ(buildCardCone(*ctx, f, true), cudaSuccess);
  EXPECT_EQ(coneRecord().on, 0);
  EXPECT_NE(cudaGetLastError(), cudaSuccess);
}

// The smoke's shadow on a card under a uniform slab, lit from above: the
// alpha it adds, from the cone volume and from the plain march.
TEST_F(CardStages, CardShadowFromTheConeVolumeAgreesWithThePlainMarch) {
  TestVolume slab({{0, 0, 0, 0.05f}});
  RenderFrameInput in = slab.frame(8, 8);
  in.outputPass = kPassSmoke;
  in.smokeValues.shadowDensity = 1.0f;
  in.shadowSteps = 64;
  in.shadowStepScale = 1.0f;
  in.lightDir[1] = 0.0f;
  in.lightDir[2] = 1.0f;
  in.lightColour[0] = in.lightColour[1] = in.lightColour[2] = 1.0f;
  const std::vector<float> bare = render(in);
  NMB_CardGpu &c = in.firstCard;
  setOpaqueCardBehind(c, 16.0f, 60.0f);
  const std::vector<float> plain = render(in);
  c.shadowSoftness = 0.3f;
  const std::vector<float> cone = render(in);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(cone.empty());
  // Smoke in front of the card: 1 - e^-1.55; the card's shadow adds
  // (1 - e^-1.55) of what shows through.
  const float front = 1.0f - std::exp(-1.55f);
  const float want = front + front * (1.0f - front);
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) {
      EXPECT_NEAR(px(bare, 8, x, y)[0], front, 0.02f);
      EXPECT_NEAR(px(plain, 8, x, y)[0], want, 0.02f);
      EXPECT_NEAR(px(cone, 8, x, y)[0], px(plain, 8, x, y)[0], 0.02f);
    }
}

// The smoke's shadow on a card weighs each light by how squarely it meets
// the card: the share is 1 - sum(lum f T) / sum(lum f) over the lights in
// front of the card (lum the light's Rec. 601 luminance, f the cosine between
// the light and the card's normal, T the light's transmittance along its own
// slanted path through the slab), so a grazing light is dimmed through its
// longer path and a light behind the card takes no part. The slab is three
// tiles wide on x and y so that every slanted path leaves through its top.
TEST_F(CardStages, CardShadowWeighsEachLightByItsAngleToTheCard) {
  constexpr float kDensity = 0.02f;
  std::vector<TestTile> tiles;
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 3; ++x) tiles.push_back({x, y, 0, kDensity});
  TestVolume slab(tiles);
  struct Light {
    float l[3];  // unit direction towards the light
    float colour[3];
  };
  struct Case {
    const char *name;
    std::vector<Light> lights;
  };
  const Light head = {{0.0f, 0.0f, 1.0f}, {1.0f, 0.8f, 0.4f}};
  const Light grazing = {{0.8f, 0.36f, 0.48f}, {1.5f, 1.2f, 0.9f}};
  const Light behind = {{0.36f, -0.48f, -0.8f}, {3.0f, 2.0f, 1.0f}};
  const Case cases[] = {
      {"one light head-on", {head}},
      {"one grazing light", {grazing}},
      {"a head-on and a grazing light", {head, grazing}},
      {"a light behind the card takes no part", {head, behind}},
  };
  const float thick = 31.0f * kDensity;  // optical depth of the slab straight through
  const float front = 1.0f - std::exp(-thick);
  for (const Case &c : cases) {
    RenderFrameInput in = slab.frame(8, 8);
    in.boundsMax[0] = in.boundsMax[1] = 95;
    in.outputPass = kPassSmoke;
    in.smokeValues.shadowDensity = 1.0f;
    in.shadowSteps = 64;
    in.shadowStepScale = 1.0f;
    in.lights.count = static_cast<int32_t>(c.lights.size());
    float W = 0.0f, S = 0.0f;
    for (int32_t i = 0; i < in.lights.count; ++i) {
      const Light &l = c.lights[static_cast<size_t>(i)];
      in.lights.kind[i] = kLightDirectional;
      in.lights.dirX[i] = -l.l[0];
      in.lights.dirY[i] = -l.l[1];
      in.lights.dirZ[i] = -l.l[2];
      in.lights.colR[i] = l.colour[0];
      in.lights.colG[i] = l.colour[1];
      in.lights.colB[i] = l.colour[2];
      const float f = l.l[2];  // the card faces +z
      if (f <= 0.0f) continue;
      const float lum = 0.299f * l.colour[0] + 0.587f * l.colour[1] + 0.114f * l.colour[2];
      W += lum * f;
      S += lum * f * std::exp(-thick / f);
    }
    setOpaqueCardBehind(in.firstCard, 48.0f, 90.0f);
    const std::vector<float> img = render(in);
    ASSERT_FALSE(img.empty()) << c.name;
    const float want = front + (1.0f - S / W) * (1.0f - front);
    for (int y = 3; y < 5; ++y)
      for (int x = 1; x < 3; ++x) EXPECT_NEAR(px(img, 8, x, y)[0], want, 0.02f) << c.name << " pixel " << x << "," << y;
  }
}

}  // namespace
