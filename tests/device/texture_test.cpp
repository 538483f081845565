// Tests of the CPU backend's mipmapped half arrays, texture and surface
// objects and 3D copies: sampling at and between texels and levels against
// hand-computed values, addressing modes, surface round trips, accounting and
// the rejection of bad formats, parameters and handles.
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Level 0 is 4 x 3 x 2 (a different size on every axis) with texel
// (x, y, z) = x + 10 y + 100 z; level 1 (2 x 1 x 1) holds 1000 and 2000;
// level 2 (1 x 1 x 1) holds 5000. All are exact in half precision.
constexpr int W = 4, H = 3, D = 2;
// Each axis has its own decimal digit, so swapped axes or a wrong stride give a different value:
// level0(3, 2, 1) is 123 and level0(1, 2, 1) is 121.
float level0(int x, int y, int z) { return static_cast<float>(x + 10 * y + 100 * z); }

// Texel coordinates of a point between texel centres.
float centre(int i) { return i + 0.5f; }
// The filter weight as the hardware keeps it (8 fractional bits).
float weight(float a) { return std::nearbyint(a * 256.0f) / 256.0f; }

// Sends a tightly packed host block to the start of a level. The pitch is w elements in bytes and
// a slice is h rows, so host must hold w * h * d texels with x running fastest; nothing here
// checks its size. The extent is in texels because an array takes part in the copy.
cudaError_t upload(cudaArray_t level, const std::vector<__half>& host, int w, int h, int d) {
  cudaMemcpy3DParms p{};
  p.srcPtr = make_cudaPitchedPtr(const_cast<__half*>(host.data()), w * sizeof(__half), w, h);
  p.dstArray = level;
  p.extent = make_cudaExtent(w, h, d);
  p.kind = cudaMemcpyHostToDevice;
  return cudaMemcpy3D(&p);
}

// The reverse of upload: reads a level from its start into a packed buffer and widens it to float,
// so texel (x, y, z) is at index (z * h + y) * w + x. A failed copy is recorded with EXPECT
// because ASSERT can only be used in a function that returns void.
std::vector<float> download(cudaArray_t level, int w, int h, int d) {
  std::vector<__half> host(size_t(w) * h * d);
  cudaMemcpy3DParms p{};
  p.srcArray = level;
  p.dstPtr = make_cudaPitchedPtr(host.data(), w * sizeof(__half), w, h);
  p.extent = make_cudaExtent(w, h, d);
  p.kind = cudaMemcpyDeviceToHost;
  EXPECT_EQ(cudaMemcpy3D(&p), cudaSuccess);
  std::vector<float> out;
  for (__half v : host) out.push_back(__half2float(v));
  return out;
}

// Gives each test a fresh three-level array with known texels, and afterwards checks that the
// device holds as many bytes as before. The level handles in lv are views owned by mip, so only
// mip is freed. Textures made through texture() are destroyed by TearDown, while a test that calls
// surface() has to destroy the surface itself.
class Texture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the hooks and the last error first, so that settings or an error left by an earlier
    // test cannot decide a result here.
    nmb::testing::resetHooks();
    cudaGetLastError();
    // The baseline is taken before the array is allocated, so the check in TearDown covers the
    // array as well as whatever the test itself made.
    bytesAtStart = nmb::testing::deviceBytesInUse();
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<__half>();
    // The surface flag is needed by the tests that write through surfaces: a level allocated
    // without it is refused by cudaCreateSurfaceObject.
    ASSERT_EQ(cudaMallocMipmappedArray(&mip, &desc, make_cudaExtent(W, H, D), 3,
                                       cudaArraySurfaceLoadStore),
              cudaSuccess);
    // The handles are fetched once and stay usable as long as mip lives.
    for (unsigned l = 0; l < 3; ++l) {
      ASSERT_EQ(cudaGetMipmappedArrayLevel(&lv[l], mip, l), cudaSuccess);
    }
    // The loops run x innermost, then y, then z, which is the packed order upload expects.
    std::vector<__half> l0;
    for (int z = 0; z < D; ++z)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) l0.push_back(__float2half(level0(x, y, z)));
    ASSERT_EQ(upload(lv[0], l0, W, H, D), cudaSuccess);
    ASSERT_EQ(upload(lv[1], {__float2half(1000.0f), __float2half(2000.0f)}, 2, 1, 1), cudaSuccess);
    ASSERT_EQ(upload(lv[2], {__float2half(5000.0f)}, 1, 1, 1), cudaSuccess);
  }
  void TearDown() override {
    // Textures go first, while the array they sample still exists. A handle of 0, left by a failed
    // creation, passes here because destroying 0 succeeds.
    for (cudaTextureObject_t t : textures) EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
    // mip is still null if SetUp stopped at the allocation.
    if (mip) {
      EXPECT_EQ(cudaFreeMipmappedArray(mip), cudaSuccess);
    }
    // Has to follow the frees above, or the array itself would be counted as a leak.
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
    nmb::testing::resetHooks();
  }

  // Builds a sampler with one address mode on all three axes. The clamp range 0 to 2 covers the
  // whole three-level chain, and the zeroed descriptor leaves the level bias at 0, so the level a
  // test asks for is the level it gets.
  static cudaTextureDesc desc(cudaTextureAddressMode mode, cudaTextureFilterMode filter,
                              bool normalized, cudaTextureFilterMode mipFilter = cudaFilterModeLinear) {
    cudaTextureDesc t{};
    t.addressMode[0] = t.addressMode[1] = t.addressMode[2] = mode;
    t.filterMode = filter;
    t.readMode = cudaReadModeElementType;
    t.normalizedCoords = normalized ? 1 : 0;
    t.mipmapFilterMode = mipFilter;
    // These limits are level numbers, not counts: 2 is the 1 x 1 x 1 level.
    t.minMipmapLevelClamp = 0;
    t.maxMipmapLevelClamp = 2;
    return t;
  }

  // Creates a texture over the whole mipmapped array and records it for TearDown, so callers must
  // not destroy it themselves or the second destruction would be reported as a failure.
  cudaTextureObject_t texture(const cudaTextureDesc& t) {
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeMipmappedArray;
    r.res.mipmap.mipmap = mip;
    cudaTextureObject_t obj = 0;
    EXPECT_EQ(cudaCreateTextureObject(&obj, &r, &t, nullptr), cudaSuccess);
    textures.push_back(obj);
    return obj;
  }

  // Creates a surface over a single level. Unlike texture() it records nothing: the caller owns
  // the handle.
  cudaSurfaceObject_t surface(cudaArray_t level) {
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeArray;
    r.res.array.array = level;
    cudaSurfaceObject_t s = 0;
    EXPECT_EQ(cudaCreateSurfaceObject(&s, &r), cudaSuccess);
    return s;
  }

  // Device bytes in use before SetUp allocated anything.
  size_t bytesAtStart = 0;
  cudaMipmappedArray_t mip = nullptr;
  // Borrowed handles of levels 0, 1 and 2; freeing mip ends them.
  cudaArray_t lv[3] = {};
  // Textures to destroy in TearDown, before mip is freed.
  std::vector<cudaTextureObject_t> textures;
};

// Samples each texel of level 0 at its centre in texel units and in normalised units. On x, texel
// 2 has its centre at 2.5, or 2.5 / 4 = 0.625 normalised.
TEST_F(Texture, PointSamplingReturnsTexelsInBothCoordinateSystems) {
  const cudaTextureObject_t texels = texture(desc(cudaAddressModeBorder, cudaFilterModePoint, false));
  const cudaTextureObject_t norm = texture(desc(cudaAddressModeBorder, cudaFilterModePoint, true));
  for (int z = 0; z < D; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        EXPECT_EQ(tex3D<float>(texels, centre(x), centre(y), centre(z)), level0(x, y, z));
        EXPECT_EQ(tex3D<float>(norm, centre(x) / W, centre(y) / H, centre(z) / D), level0(x, y, z));
        // Anywhere inside the texel cell picks the same texel.
        EXPECT_EQ(tex3D<float>(texels, x + 0.95f, y + 0.05f, z + 0.5f), level0(x, y, z));
      }
  float out = -1;
  // The overload that stores through a pointer must agree with the one that returns the value; out
  // starts at -1, which no texel holds.
  tex3D(&out, texels, 2.5f, 1.5f, 0.5f);
  EXPECT_EQ(out, level0(2, 1, 0));
}

// Compares blended samples with values worked out by hand, in texel and in normalised coordinates.
// Texel values grow linearly along each axis, so between centres the expected value is the same
// formula, x + 10 y + 100 z, applied to the coordinates less one half.
TEST_F(Texture, LinearFilteringBetweenTexels) {
  const cudaTextureObject_t t = texture(desc(cudaAddressModeClamp, cudaFilterModeLinear, false));
  const cudaTextureObject_t n = texture(desc(cudaAddressModeClamp, cudaFilterModeLinear, true));
  struct Case {
    float x, y, z, expected;
  };
  // 0.3 * 256 is 76.8, which rounds to 77, so the expected sample is about 0.3008 rather than 0.3.
  // The difference is larger than the 1e-4 tolerance used below, hence the rounded weight in the
  // table.
  const float a = weight(0.3f);  // 77 / 256
  // For (1.25, 1.75, 0.75), taking off one half gives 0.75, 1.25 and 0.25. These contribute 0.75
  // from x, 12.5 from y and 25 from z, together 38.25.
  const Case cases[] = {
      {0.5f, 0.5f, 0.5f, 0.0f},                      // a texel centre
      {1.0f, 0.5f, 0.5f, 0.5f},                      // halfway between x = 0 and 1
      {1.5f, 1.0f, 1.0f, 1.0f + 5.0f + 50.0f},       // halfway in y and z
      {0.8f, 0.5f, 0.5f, a},                         // 0.3 of the way in x
      {2.0f, 1.0f, 1.0f, 1.5f + 5.0f + 50.0f},       // centre of the 8 texels at x 1-2
      {1.25f, 1.75f, 0.75f, 0.75f + 12.5f + 25.0f},  // 3/4, 1/4 and 1/4 of the way, from texels 0, 1, 0
      {3.5f, 2.5f, 1.5f, level0(3, 2, 1)},           // the far corner texel
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(tex3D<float>(t, c.x, c.y, c.z), c.expected, 1e-4f) << c.x << "," << c.y << "," << c.z;
    // Dividing by the size of each axis must lead back to the same point. A third is not exact in
    // binary, so y needs the tolerance.
    EXPECT_NEAR(tex3D<float>(n, c.x / W, c.y / H, c.z / D), c.expected, 1e-4f)
        << "normalised " << c.x << "," << c.y << "," << c.z;
  }
  // The weights follow the hardware's 8-bit fraction, within 1/512 of exact.
  EXPECT_NEAR(tex3D<float>(t, 0.8f, 0.5f, 0.5f), 0.3f, 1.0f / 512);
}

// Puts the same outside points through both address modes, first with point sampling in texel
// units, then with linear filtering in normalised units at the faces of the volume.
TEST_F(Texture, BorderReadsZeroOutsideWhereClampRepeatsTheEdge) {
  const cudaTextureObject_t border = texture(desc(cudaAddressModeBorder, cudaFilterModePoint, false));
  const cudaTextureObject_t clamp = texture(desc(cudaAddressModeClamp, cudaFilterModePoint, false));
  const cudaTextureObject_t borderLin = texture(desc(cudaAddressModeBorder, cudaFilterModeLinear, true));
  const cudaTextureObject_t clampLin = texture(desc(cudaAddressModeClamp, cudaFilterModeLinear, true));
  struct Case {
    float x, y, z;
    float clampValue;
  };
  // Clamping works on each axis by itself: (2.5, 9, -4) keeps x at texel 2, pulls y down to 2 and
  // z up to 0, which gives 22. The -1e30 entry is far outside the range of int, so the coordinate
  // has to be limited before it is converted, as converting it directly is undefined in C++.
  const Case outside[] = {
      {-0.5f, 0.5f, 0.5f, level0(0, 0, 0)},  {4.5f, 0.5f, 0.5f, level0(3, 0, 0)},
      {0.5f, -3.0f, 0.5f, level0(0, 0, 0)},  {0.5f, 1.5f, 7.0f, level0(0, 1, 1)},
      {100.f, 100.f, 100.f, level0(3, 2, 1)}, {-1e30f, 0.5f, 0.5f, level0(0, 0, 0)},
      {2.5f, 9.0f, -4.0f, level0(2, 2, 0)},
  };
  // With border addressing one outside axis is enough to read zero, even where the other two are
  // inside.
  for (const Case& c : outside) {
    EXPECT_EQ(tex3D<float>(border, c.x, c.y, c.z), 0.0f) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(tex3D<float>(clamp, c.x, c.y, c.z), c.clampValue) << c.x << "," << c.y << "," << c.z;
  }
  // At the volume's face, linear filtering blends with the border value but
  // not with the clamped edge: x = 0 lies halfway between texel -1 and 0.
  const float y = 0.5f / H, z = 0.5f / D;
  // Normalised x = 1 is texel coordinate 4, halfway between texel 3 and the missing texel 4. The
  // other two coordinates are at centres, so only x blends: the texel is 13, giving 6.5 against a
  // zero border and 13 against the repeated edge.
  EXPECT_NEAR(tex3D<float>(borderLin, 1.0f, 1.5f / H, z), 0.5f * level0(3, 1, 0), 1e-3f);
  EXPECT_NEAR(tex3D<float>(clampLin, 1.0f, 1.5f / H, z), level0(3, 1, 0), 1e-3f);
  EXPECT_NEAR(tex3D<float>(borderLin, 0.0f, y, z), 0.0f, 1e-6f);
  EXPECT_NEAR(tex3D<float>(clampLin, 0.0f, y, z), 0.0f, 1e-6f);
  // A NaN coordinate must not be undefined behaviour.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Border addressing treats NaN as outside the volume.
  EXPECT_EQ(tex3D<float>(border, nan, 0.5f, 0.5f), 0.0f);
}

// Checks how the level argument chooses or blends levels: lin blends both within and between
// levels, pointMip takes the nearest of each, and capped may not go past level 1. The coordinates
// are normalised, so one position means the same place on levels of different size.
TEST_F(Texture, LevelsAndFilteringBetweenThem) {
  const cudaTextureObject_t lin = texture(desc(cudaAddressModeClamp, cudaFilterModeLinear, true));
  const cudaTextureObject_t pointMip =
      texture(desc(cudaAddressModeClamp, cudaFilterModePoint, true, cudaFilterModePoint));
  cudaTextureDesc clamped = desc(cudaAddressModeClamp, cudaFilterModePoint, true);
  // Lowers the limit below the last level, so that a request for level 2 ends at level 1.
  clamped.maxMipmapLevelClamp = 1;
  const cudaTextureObject_t capped = texture(clamped);

  // Level 1 is 2 x 1 x 1: normalised x 0.25 is its first texel, 0.75 its second.
  EXPECT_EQ(tex3DLod<float>(pointMip, 0.25f, 0.5f, 0.5f, 1.0f), 1000.0f);
  EXPECT_EQ(tex3DLod<float>(pointMip, 0.75f, 0.5f, 0.5f, 1.0f), 2000.0f);
  // On a level two texels wide, normalised 0.5 is coordinate 1.0, halfway between the two centres,
  // so 1000 and 2000 mix to 1500.
  EXPECT_NEAR(tex3DLod<float>(lin, 0.5f, 0.5f, 0.5f, 1.0f), 1500.0f, 0.5f);
  // The last level has a single texel, and clamping repeats it on all sides, so the position does
  // not matter.
  EXPECT_EQ(tex3DLod<float>(lin, 0.3f, 0.9f, 0.1f, 2.0f), 5000.0f);
  // Halfway between levels 1 and 2 at the first texel of level 1.
  EXPECT_NEAR(tex3DLod<float>(lin, 0.25f, 0.5f, 0.5f, 1.5f), 0.5f * 1000 + 0.5f * 5000, 1.0f);
  // The fraction of the level is the weight of the smaller level: 750 + 1250 = 2000. The half-way
  // case above gives 3000.
  EXPECT_NEAR(tex3DLod<float>(lin, 0.25f, 0.5f, 0.5f, 1.25f), 0.75f * 1000 + 0.25f * 5000, 1.0f);
  // Nearest level with point mip filtering.
  EXPECT_EQ(tex3DLod<float>(pointMip, 0.25f, 0.5f, 0.5f, 1.4f), 1000.0f);
  // The level is rounded to the nearest, not cut off: 1.4 stays at level 1 and 1.6 goes to level
  // 2.
  EXPECT_EQ(tex3DLod<float>(pointMip, 0.25f, 0.5f, 0.5f, 1.6f), 5000.0f);
  // Levels are clamped to the chain and to the descriptor's maximum.
  EXPECT_EQ(tex3DLod<float>(pointMip, 0.25f, 0.5f, 0.5f, 9.0f), 5000.0f);
  // A negative level is raised to 0. The coordinates become 0.5, 0.75 and 0.5 in level 0 texels,
  // all within the first cell.
  EXPECT_EQ(tex3DLod<float>(pointMip, 0.125f, 0.25f, 0.25f, -3.0f), level0(0, 0, 0));
  // The same request without the lower limit would read 5000.
  EXPECT_EQ(tex3DLod<float>(capped, 0.25f, 0.5f, 0.5f, 2.0f), 1000.0f);
  // tex3D reads level 0.
  EXPECT_EQ(tex3D<float>(pointMip, 0.125f, 0.75f, 0.75f), level0(0, 2, 1));
}

// A level's own handle can back a texture. The texture then knows just that level, and its texel
// coordinates count in the level's 2 x 1 x 1 size.
TEST_F(Texture, TextureOverOneLevelArray) {
  cudaResourceDesc r{};
  r.resType = cudaResourceTypeArray;
  r.res.array.array = lv[1];
  const cudaTextureDesc t = desc(cudaAddressModeBorder, cudaFilterModePoint, false);
  cudaTextureObject_t obj = 0;
  ASSERT_EQ(cudaCreateTextureObject(&obj, &r, &t, nullptr), cudaSuccess);
  // Recorded by hand because texture() was not used; TearDown destroys it before the array goes.
  textures.push_back(obj);
  EXPECT_EQ(tex3D<float>(obj, 1.5f, 0.5f, 0.5f), 2000.0f);
  // The descriptor allows levels up to 2, but the resource has one, so the request falls back to
  // it.
  EXPECT_EQ(tex3DLod<float>(obj, 1.5f, 0.5f, 0.5f, 2.0f), 2000.0f);
  // 2.5 is beyond the two texels of this level, though it would be inside level 0.
  EXPECT_EQ(tex3D<float>(obj, 2.5f, 0.5f, 0.5f), 0.0f);
}

TEST_F(Texture, SurfaceWritesAreReadBackAndSampled) {
  const cudaSurfaceObject_t s0 = surface(lv[0]);
  const cudaSurfaceObject_t s1 = surface(lv[1]);
  // x is in bytes: texel 2 of a row is at byte 4.
  EXPECT_EQ(__half2float(__ushort_as_half(surf3Dread<unsigned short>(s0, 2 * 2, 1, 1))),
            level0(2, 1, 1));
  // Byte 6 is texel 3, so this changes texel (3, 0, 1), which held 103.
  surf3Dwrite(__half_as_ushort(__float2half(-7.5f)), s0, 3 * 2, 0, 1);
  surf3Dwrite(static_cast<unsigned short>(0x3c00), s1, 1 * 2, 0, 0);  // 1.0
  short signedRaw = 0;
  // A surface moves bits without converting them, so the same texel can be read as a signed short
  // and turned back into a half.
  surf3Dread(&signedRaw, s0, 6, 0, 1);
  EXPECT_EQ(__half2float(__short_as_half(signedRaw)), -7.5f);
  unsigned short raw = 0;
  surf3Dread(&raw, s1, 2, 0, 0);
  EXPECT_EQ(raw, 0x3c00);

  // Out of range (and a misaligned byte offset) in zero mode: nothing
  // written, zero read.
  const std::vector<float> before = download(lv[0], W, H, D);
  // 9.0 differs from the values at the start of each row, so a stray write would show in the
  // comparison below.
  const unsigned short nine = __half_as_ushort(__float2half(9.0f));
  const auto zero = cudaBoundaryModeZero;
  // The five writes miss in different ways: byte 8 is just past a row of 8 bytes, byte -2 is
  // before it, row H is below the last, slice -1 is in front of the first, and byte 1 falls inside
  // a texel.
  surf3Dwrite(nine, s0, W * 2, 0, 0, zero);
  surf3Dwrite(nine, s0, -2, 0, 0, zero);
  surf3Dwrite(nine, s0, 0, H, 0, zero);
  surf3Dwrite(nine, s0, 0, 0, -1, zero);
  surf3Dwrite(nine, s0, 1, 0, 0, zero);
  // Compares the whole level, since a wrong offset could land in a neighbouring row or slice
  // instead of being dropped.
  EXPECT_EQ(download(lv[0], W, H, D), before);
  EXPECT_EQ(surf3Dread<unsigned short>(s0, W * 2, 0, 0, zero), 0);
  EXPECT_EQ(surf3Dread<unsigned short>(s0, 0, 0, D, zero), 0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "zero mode does not fail the kernel";
  // Clamp mode uses the nearest texel instead.
  EXPECT_EQ(__half2float(__ushort_as_half(
                surf3Dread<unsigned short>(s0, W * 2 + 8, 0, 1, cudaBoundaryModeClamp))),
            -7.5f);

  // The texture sees what the surface wrote; the copy back sees it too.
  const cudaTextureObject_t t = texture(desc(cudaAddressModeBorder, cudaFilterModePoint, false));
  // Texel coordinates (3.5, 0.5, 1.5) are the centre of the texel written at byte 6, row 0, slice
  // 1.
  EXPECT_EQ(tex3D<float>(t, 3.5f, 0.5f, 1.5f), -7.5f);
  // Even in texel units the position counts in the texels of the level sampled: 1.5 is the second
  // texel of level 1, now 1.0 instead of 2000.
  EXPECT_EQ(tex3DLod<float>(t, 1.5f, 0.5f, 0.5f, 1.0f), 1.0f);
  // The index is (1 * 3 + 0) * 4 + 3 = 15. The copy was taken after the first writes, so it
  // already holds the new value.
  EXPECT_EQ(before[(1 * H + 0) * W + 3], -7.5f);
  // surface() keeps no record, so the two handles are released here.
  EXPECT_EQ(cudaDestroySurfaceObject(s0), cudaSuccess);
  EXPECT_EQ(cudaDestroySurfaceObject(s1), cudaSuccess);
}

// Copies a small box between a padded host buffer and the middle of the array, then two texels
// from one level to another, and checks that the texels around each box keep their values.
TEST_F(Texture, CopiesOfSubregionsAndOnStreams) {
  // Write a 2 x 1 x 2 block at (1, 1, 0) from a padded host buffer (pitch
  // of 8 elements, 3 rows a slice), then read the whole level back.
  std::vector<__half> host(8 * 3 * 2, __float2half(-1.0f));
  // The source box starts at column 5 of row 2 in each slice. With 3 rows of 8 elements a slice,
  // its first elements are at index 21 in slice 0 and 45 in slice 1; everything else is -1 and
  // must not arrive.
  host[(0 * 3 + 2) * 8 + 5] = __float2half(11.0f);
  host[(0 * 3 + 2) * 8 + 6] = __float2half(12.0f);
  host[(1 * 3 + 2) * 8 + 5] = __float2half(21.0f);
  host[(1 * 3 + 2) * 8 + 6] = __float2half(22.0f);
  cudaMemcpy3DParms p{};
  // The last argument is the number of rows in a slice, padding included: the copy uses it to step
  // from one slice to the next, 3 * 16 = 48 bytes on.
  p.srcPtr = make_cudaPitchedPtr(host.data(), 8 * sizeof(__half), 8, 3);
  // The x position in pitched memory is in bytes, here 10, while the x position in an array is in
  // texels. Mixing the units would shift the box.
  p.srcPos = make_cudaPos(5 * sizeof(__half), 2, 0);
  p.dstArray = lv[0];
  p.dstPos = make_cudaPos(1, 1, 0);
  p.extent = make_cudaExtent(2, 1, 2);
  p.kind = cudaMemcpyHostToDevice;
  // Streams run their work later: the copy must have taken the pageable
  // host bytes at the call.
  nmb::testing::setDeferredStreams(true);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy3DAsync(&p, stream), cudaSuccess);
  // Overwrites the source before the stream is waited for. A copy that read the buffer only when
  // the stream ran would put -99 in the array.
  std::fill(host.begin(), host.end(), __float2half(-99.0f));
  // The array may be read back only after this: in deferred mode the copy need not have run
  // earlier.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  const std::vector<float> got = download(lv[0], W, H, D);
  for (int z = 0; z < D; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        float want = level0(x, y, z);
        // The source values follow their target: slice 0 receives 11 and 12 at x = 1 and 2, slice
        // 1 receives 21 and 22.
        if (y == 1 && (x == 1 || x == 2)) want = (z + 1) * 10.0f + x;
        EXPECT_EQ(got[(z * H + y) * W + x], want) << x << "," << y << "," << z;
      }

  // Array to array: level 1 into the start of level 0's first row.
  cudaMemcpy3DParms a{};
  // Both positions stay at zero, so the box starts at the first texel on each side.
  a.srcArray = lv[1];
  a.dstArray = lv[0];
  a.extent = make_cudaExtent(2, 1, 1);
  a.kind = cudaMemcpyDeviceToDevice;
  ASSERT_EQ(cudaMemcpy3D(&a), cudaSuccess);
  const std::vector<float> row = download(lv[0], W, H, D);
  EXPECT_EQ(row[0], 1000.0f);
  EXPECT_EQ(row[1], 2000.0f);
  // The third texel still holds 2, so the copy stopped after the two texels of its extent.
  EXPECT_EQ(row[2], level0(2, 0, 0));
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Starts each case from one valid copy and spoils it in one way, so the error can be put down to
// that change. The array is compared at the end to prove that a refused copy writes nothing.
TEST_F(Texture, BadCopiesAreRejectedWithoutTouchingTheArray) {
  std::vector<__half> host(64, __float2half(3.0f));
  const std::vector<float> before = download(lv[0], W, H, D);
  // Returns a fresh, valid copy of all of level 0, so edits do not carry over from case to case.
  auto base = [&] {
    cudaMemcpy3DParms p{};
    p.srcPtr = make_cudaPitchedPtr(host.data(), W * sizeof(__half), W, H);
    p.dstArray = lv[0];
    p.extent = make_cudaExtent(W, H, D);
    p.kind = cudaMemcpyHostToDevice;
    return p;
  };
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*edit)(cudaMemcpy3DParms&);
    cudaError_t expected;
  };
  const Case cases[] = {
      {"extent wider than the array",
       [](cudaMemcpy3DParms& p) {
         p.extent.width = W + 1;
         // Five texels need 10 bytes and the base pitch is 8. The wider pitch makes the row valid,
         // so the array's width is what refuses the copy.
         p.srcPtr.pitch = 16 * sizeof(__half);
       },
       cudaErrorInvalidValue},
      {"position pushes past the end", [](cudaMemcpy3DParms& p) { p.dstPos.z = 1; },
       cudaErrorInvalidValue},
      {"position pushes past the bottom", [](cudaMemcpy3DParms& p) { p.dstPos.y = 1; },
       cudaErrorInvalidValue},
      {"position pushes past the right edge", [](cudaMemcpy3DParms& p) { p.dstPos.x = 1; },
       cudaErrorInvalidValue},
      // A position beyond the array on one axis, with a box one texel thick
      // there: the room left must not wrap around to a large number.
      {"position right of the array",
       [](cudaMemcpy3DParms& p) {
         // The room left would be 4 - 6, which in an unsigned type is a huge number and would let
         // a width of 1 through.
         p.dstPos.x = W + 2;
         p.extent.width = 1;
       },
       cudaErrorInvalidValue},
      {"position below the array",
       [](cudaMemcpy3DParms& p) {
         // A height of 1 would fit on its own; only the position is wrong.
         p.dstPos.y = H + 2;
         p.extent.height = 1;
       },
       cudaErrorInvalidValue},
      {"position behind the array",
       [](cudaMemcpy3DParms& p) {
         // As on the other axes, a single slice at depth 4 of an array with 2.
         p.dstPos.z = D + 2;
         p.extent.depth = 1;
       },
       cudaErrorInvalidValue},
      {"pitch below a row", [](cudaMemcpy3DParms& p) { p.srcPtr.pitch = 2; }, cudaErrorInvalidPitchValue},
      {"slices overlap", [](cudaMemcpy3DParms& p) { p.srcPtr.ysize = 1; }, cudaErrorInvalidValue},
      // A source row below its slice, one row high over two slices: the rows
      // left in the slice must not wrap around to a large number.
      {"source position below its slice",
       [](cudaMemcpy3DParms& p) {
         // Row 5 in a slice of 3 rows: 3 - 5 wraps in the same way. The height of 1 keeps the box
         // valid on the array's side.
         p.srcPos.y = H + 2;
         p.extent.height = 1;
       },
       cudaErrorInvalidValue},
      {"no source", [](cudaMemcpy3DParms& p) { p.srcPtr.ptr = nullptr; }, cudaErrorInvalidValue},
      {"bad direction", [](cudaMemcpy3DParms& p) { p.kind = static_cast<cudaMemcpyKind>(9); },
       cudaErrorInvalidMemcpyDirection},
      {"unknown array",
       [](cudaMemcpy3DParms& p) { p.dstArray = reinterpret_cast<cudaArray_t>(&p); },
       cudaErrorInvalidResourceHandle},
      {"device copy from host memory", [](cudaMemcpy3DParms& p) { p.kind = cudaMemcpyDeviceToDevice; },
       cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    cudaMemcpy3DParms p = base();
    c.edit(p);
    EXPECT_EQ(cudaMemcpy3D(&p), c.expected) << c.what;
    // Reading the last error also clears it, so the asynchronous call that follows starts clean.
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    EXPECT_EQ(cudaMemcpy3DAsync(&p, nullptr), c.expected) << c.what;
    // Drops the error of the asynchronous call, or it would still be pending in the next case.
    cudaGetLastError();
  }
  EXPECT_EQ(cudaMemcpy3D(nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
  // A device source smaller than the box.
  __half* small = nullptr;
  // 8 texels are 16 bytes, while the box needs 4 * 3 * 2 = 24 texels, or 48 bytes. The pitch and
  // extent are valid, so the size of the allocation has to be looked up to refuse this.
  ASSERT_EQ(cudaMalloc(&small, 8 * sizeof(__half)), cudaSuccess);
  cudaMemcpy3DParms p = base();
  p.srcPtr = make_cudaPitchedPtr(small, W * sizeof(__half), W, H);
  p.kind = cudaMemcpyDeviceToDevice;
  EXPECT_EQ(cudaMemcpy3D(&p), cudaErrorInvalidValue) << "source box past its allocation";
  cudaGetLastError();
  cudaFree(small);
  // The host buffer holds 3.0 throughout, so a copy that had gone through would have flattened the
  // level.
  EXPECT_EQ(download(lv[0], W, H, D), before);
}

// Tries one unsupported format, extent or flag at a time; each must be refused without leaving an
// array or any bytes behind.
TEST(TextureAlloc, OnlyThreeDimensionalHalfArraysAreAccepted) {
  nmb::testing::resetHooks();
  const size_t start = nmb::testing::deviceBytesInUse();
  struct Case {
    const char* what;
    cudaChannelFormatDesc desc;
    cudaExtent extent;
    unsigned flags;
  };
  const Case bad[] = {
      {"float32", cudaCreateChannelDesc<float>(), make_cudaExtent(8, 8, 8), 0},
      {"16-bit unsigned", cudaCreateChannelDesc<unsigned short>(), make_cudaExtent(8, 8, 8), 0},
      {"two half channels", cudaCreateChannelDesc(16, 16, 0, 0, cudaChannelFormatKindFloat),
       make_cudaExtent(8, 8, 8), 0},
      {"2D extent", cudaCreateChannelDescHalf(), make_cudaExtent(8, 8, 0), 0},
      {"zero width", cudaCreateChannelDescHalf(), make_cudaExtent(0, 8, 8), 0},
      {"too large", cudaCreateChannelDescHalf(), make_cudaExtent(8, 8, 16385), 0},
      {"unknown flag", cudaCreateChannelDescHalf(), make_cudaExtent(8, 8, 8), 0x40},
  };
  for (const Case& c : bad) {
    // Starts at null so the check below shows that a refused call hands out no handle.
    cudaMipmappedArray_t m = nullptr;
    EXPECT_EQ(cudaMallocMipmappedArray(&m, &c.desc, c.extent, 1, c.flags), cudaErrorInvalidValue)
        << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    EXPECT_EQ(m, nullptr) << c.what;
  }
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), start);
}

// The chain's length follows the longest side whichever axis it is on:
// 4 x 32 x 2 and 4 x 2 x 32 both have 6 levels (32 .. 1).
TEST(TextureAlloc, TheChainFollowsTheLongestSideOnEveryAxis) {
  const cudaChannelFormatDesc half = cudaCreateChannelDescHalf();
  // Asking for 20 levels lets the array's own chain decide the length. If only the width counted,
  // a width of 4 would give 3 levels and index 5 would be refused.
  for (const cudaExtent e : {make_cudaExtent(4, 32, 2), make_cudaExtent(4, 2, 32), make_cudaExtent(32, 2, 4)}) {
    cudaMipmappedArray_t m = nullptr;
    ASSERT_EQ(cudaMallocMipmappedArray(&m, &half, e, 20, 0), cudaSuccess);
    cudaArray_t level = nullptr;
    EXPECT_EQ(cudaGetMipmappedArrayLevel(&level, m, 5), cudaSuccess) << e.width << " " << e.height << " " << e.depth;
    // Levels count from 0, so index 5 is the sixth and last, and 6 is the first one outside.
    EXPECT_EQ(cudaGetMipmappedArrayLevel(&level, m, 6), cudaErrorInvalidValue)
        << e.width << " " << e.height << " " << e.depth;
    cudaGetLastError();
    ASSERT_EQ(cudaFreeMipmappedArray(m), cudaSuccess);
  }
}

// Each field of a channel description lands in its own place.
TEST(TextureAlloc, ChannelDescriptionFieldsEachInTheirPlace) {
  // The four sizes differ from each other, so two exchanged fields cannot go unnoticed. The
  // description is never used to allocate anything.
  const cudaChannelFormatDesc d = cudaCreateChannelDesc(16, 8, 4, 2, cudaChannelFormatKindFloat);
  EXPECT_EQ(d.x, 16);
  EXPECT_EQ(d.y, 8);
  EXPECT_EQ(d.z, 4);
  EXPECT_EQ(d.w, 2);
  EXPECT_EQ(d.f, cudaChannelFormatKindFloat);
}

// A plain array's width and height each one past the largest, alone.
TEST(TextureAlloc, PlainArraySidesEachBoundedAlone) {
  const cudaChannelFormatDesc half = cudaCreateChannelDescHalf();
  // Takes the limit from the implementation, so the cases move with it.
  const size_t maxW = size_t(nmb::detail::kMaxArray2DExtent);
  struct Case {
    size_t width, height;
    cudaError_t expected;
  };
  // The other side stays at 1, so a refusal can come only from the side being tested.
  const Case cases[] = {{maxW, 1, cudaSuccess}, {maxW + 1, 1, cudaErrorInvalidValue},
                        {1, maxW, cudaSuccess}, {1, maxW + 1, cudaErrorInvalidValue}};
  for (const Case& c : cases) {
    cudaArray_t a = nullptr;
    EXPECT_EQ(cudaMallocArray(&a, &half, c.width, c.height, 0), c.expected) << c.width << " x " << c.height;
    cudaGetLastError();
    // Only the accepted sizes give an array to free.
    if (a) EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
  }
}

// Checks the number of levels, the exact bytes charged for them, and that freeing returns all of
// them.
TEST(TextureAlloc, LevelsAreCountedAndClampedToTheChain) {
  nmb::testing::resetHooks();
  const size_t start = nmb::testing::deviceBytesInUse();
  const cudaChannelFormatDesc half = cudaCreateChannelDescHalf();
  cudaMipmappedArray_t m = nullptr;
  // 64 x 32 x 16 has 7 levels (64 .. 1); asking for 20 gives 7.
  ASSERT_EQ(cudaMallocMipmappedArray(&m, &half, make_cudaExtent(64, 32, 16), 20, 0), cudaSuccess);
  // Each side halves per level and stops at 1: 64 x 32 x 16, then 32 x 16 x 8, down to 4 x 2 x 1,
  // 2 x 1 x 1 and 1 x 1 x 1. That makes 37451 texels, or 74902 bytes at 2 bytes each, with no
  // padding counted.
  size_t texels = 0;
  for (int l = 0; l < 7; ++l)
    texels += size_t(std::max(64 >> l, 1)) * std::max(32 >> l, 1) * std::max(16 >> l, 1);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), start + texels * 2);
  cudaArray_t level = nullptr;
  EXPECT_EQ(cudaGetMipmappedArrayLevel(&level, m, 6), cudaSuccess);
  EXPECT_EQ(cudaGetMipmappedArrayLevel(&level, m, 7), cudaErrorInvalidValue);
  cudaGetLastError();
  // A level without the surface flag takes no surface.
  cudaResourceDesc r{};
  r.resType = cudaResourceTypeArray;
  r.res.array.array = level;
  cudaSurfaceObject_t s = 0;
  // The array was allocated with flags 0, so it is the missing flag that refuses the surface, not
  // the handle.
  EXPECT_EQ(cudaCreateSurfaceObject(&s, &r), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFreeMipmappedArray(m), cudaSuccess);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), start);
}

// Makes the allocation fail in two ways, by an injected failure and by a real shortage, and checks
// that neither leaves bytes in use.
TEST(TextureAlloc, OutOfMemoryLeavesNothingBehind) {
  nmb::testing::resetHooks();
  const size_t start = nmb::testing::deviceBytesInUse();
  const cudaChannelFormatDesc half = cudaCreateChannelDescHalf();
  cudaMipmappedArray_t m = nullptr;
  // Makes the next allocation fail whatever its size.
  nmb::testing::failNthAllocation(1);
  EXPECT_EQ(cudaMallocMipmappedArray(&m, &half, make_cudaExtent(16, 16, 16), 1, 0),
            cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(m, nullptr);
  // Removes the injected failure, so the second attempt can fail only for lack of memory.
  nmb::testing::resetHooks();
  // Leaves 1024 bytes free, while 16 x 16 x 16 halves need 8192.
  nmb::testing::setDeviceMemory(start + 1024);
  EXPECT_EQ(cudaMallocMipmappedArray(&m, &half, make_cudaExtent(16, 16, 16), 1, 0),
            cudaErrorMemoryAllocation);
  cudaGetLastError();
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), start);
  // Lifts the memory limit, which would otherwise stay in force for later tests.
  nmb::testing::resetHooks();
}

// Passes null, invented and already freed handles to the calls that take them. Null and 0 are
// accepted as nothing to release; the others must come back as errors.
TEST(TextureAlloc, BadHandlesAreReportedNotFollowed) {
  nmb::testing::resetHooks();
  cudaGetLastError();
  const cudaChannelFormatDesc half = cudaCreateChannelDescHalf();
  cudaMipmappedArray_t m = nullptr;
  ASSERT_EQ(cudaMallocMipmappedArray(&m, &half, make_cudaExtent(4, 4, 4), 2, 0), cudaSuccess);
  cudaArray_t level = nullptr;
  ASSERT_EQ(cudaGetMipmappedArrayLevel(&level, m, 0), cudaSuccess);
  int notAnArray = 0;
  // A readable address that is no array: the call has to recognise it as unknown, not read an
  // array's fields from an int.
  auto* bogus = reinterpret_cast<cudaMipmappedArray_t>(&notAnArray);

  EXPECT_EQ(cudaFreeMipmappedArray(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeMipmappedArray(bogus), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetMipmappedArrayLevel(&level, bogus, 0), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  EXPECT_EQ(cudaDestroyTextureObject(0x1234), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDestroySurfaceObject(0x1234), cudaErrorInvalidValue);
  // Zero stands for no object, so destroying it succeeds, like freeing a null array.
  EXPECT_EQ(cudaDestroyTextureObject(0), cudaSuccess);
  cudaGetLastError();

  // Unsupported sampler settings.
  cudaResourceDesc r{};
  r.resType = cudaResourceTypeMipmappedArray;
  r.res.mipmap.mipmap = m;
  cudaTextureDesc wrap{};
  // Only the first axis wraps, so each axis has to be checked. The array is still alive here,
  // which leaves the sampler as the reason for the refusal.
  wrap.addressMode[0] = cudaAddressModeWrap;
  wrap.addressMode[1] = wrap.addressMode[2] = cudaAddressModeClamp;
  cudaTextureObject_t t = 0;
  EXPECT_EQ(cudaCreateTextureObject(&t, &r, &wrap, nullptr), cudaErrorInvalidValue);
  cudaGetLastError();

  // After the free, every use of the old handles is refused.
  ASSERT_EQ(cudaFreeMipmappedArray(m), cudaSuccess);
  EXPECT_EQ(cudaFreeMipmappedArray(m), cudaErrorInvalidValue) << "double free";
  cudaTextureDesc td = wrap;
  // With this the sampler is acceptable, so the error that follows is about the freed array, and
  // its code differs from the one for bad settings.
  td.addressMode[0] = cudaAddressModeClamp;
  EXPECT_EQ(cudaCreateTextureObject(&t, &r, &td, nullptr), cudaErrorInvalidResourceHandle);
  r.resType = cudaResourceTypeArray;
  // The level was obtained before the free and went with its mipmapped array.
  r.res.array.array = level;
  cudaSurfaceObject_t s = 0;
  EXPECT_EQ(cudaCreateSurfaceObject(&s, &r), cudaErrorInvalidResourceHandle);
  std::vector<__half> host(64);
  cudaMemcpy3DParms p{};
  // A pitch of 8 bytes is one row of 4 halves, and the 64 host elements cover 4 x 4 x 4, so the
  // stale array is the only thing wrong with this copy.
  p.srcPtr = make_cudaPitchedPtr(host.data(), 8, 4, 4);
  p.dstArray = level;
  p.extent = make_cudaExtent(4, 4, 4);
  p.kind = cudaMemcpyHostToDevice;
  EXPECT_EQ(cudaMemcpy3D(&p), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

// ---- 2D arrays -------------------------------------------------------------
// A 4 x 3 array with texel (x, y) = x + 10 y.
class Texture2D : public ::testing::Test {
 protected:
  static constexpr int kW = 4, kH = 3;
  // Takes the byte count before allocating, as the check in TearDown depends on it, then fills the
  // array row by row.
  void SetUp() override {
    nmb::testing::resetHooks();
    bytesAtStart = nmb::testing::deviceBytesInUse();
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<__half>();
    ASSERT_EQ(cudaMallocArray(&array, &d, kW, kH, 0), cudaSuccess);
    std::vector<__half> host;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) host.push_back(__float2half(static_cast<float>(x + 10 * y)));
    // The 2D copies measure widths and pitches in bytes and heights in rows: a row of 4 halves is
    // 8 bytes.
    ASSERT_EQ(cudaMemcpy2DToArray(array, 0, 0, host.data(), kW * 2, kW * 2, kH, cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  void TearDown() override {
    // Same order as in the 3D fixture: textures, then the array, then the byte count.
    for (cudaTextureObject_t t : textures) EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
    cudaGetLastError();
  }
  // Reads a w x h rectangle at texel (x, y) into packed rows. It takes texels and doubles x and w,
  // since the copy wants bytes.
  std::vector<float> rect(int x, int y, int w, int h) {
    std::vector<__half> host(size_t(w) * h);
    EXPECT_EQ(cudaMemcpy2DFromArray(host.data(), w * 2, array, x * 2, y, w * 2, h, cudaMemcpyDeviceToHost),
              cudaSuccess);
    std::vector<float> out;
    for (__half v : host) out.push_back(__half2float(v));
    return out;
  }
  // Creates a sampler over the array and records it for TearDown. The mipmap fields stay zero, as
  // a plain array has one level.
  cudaTextureObject_t texture(cudaTextureAddressMode mode, cudaTextureFilterMode filter, bool normalized) {
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeArray;
    r.res.array.array = array;
    cudaTextureDesc t{};
    t.addressMode[0] = t.addressMode[1] = t.addressMode[2] = mode;
    t.filterMode = filter;
    t.readMode = cudaReadModeElementType;
    t.normalizedCoords = normalized ? 1 : 0;
    cudaTextureObject_t obj = 0;
    EXPECT_EQ(cudaCreateTextureObject(&obj, &r, &t, nullptr), cudaSuccess);
    textures.push_back(obj);
    return obj;
  }
  size_t bytesAtStart = 0;
  cudaArray_t array = nullptr;
  std::vector<cudaTextureObject_t> textures;
};

// A pitch under the row's bytes is refused however it compares with the
// row count; a copy out of no array names the array, sync or not.
TEST_F(Texture2D, PitchBelowTheRowAndNoSourceArrayAreRefused) {
  std::vector<__half> host(size_t(kW) * kH);
  // A pitch of 6 is less than the 8 bytes of a row but more than the 3 rows, so comparing it with
  // the row count by mistake would accept it.
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, host.data(), 6, kW * 2, kH, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
  cudaGetLastError();
  EXPECT_EQ(cudaMemcpy2DFromArray(host.data(), 6, array, 0, 0, kW * 2, kH, cudaMemcpyDeviceToHost),
            cudaErrorInvalidPitchValue);
  cudaGetLastError();
  // The pitch and size are valid here, so the missing array decides the error.
  EXPECT_EQ(cudaMemcpy2DFromArray(host.data(), kW * 2, nullptr, 0, 0, kW * 2, kH, cudaMemcpyDeviceToHost),
            cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  EXPECT_EQ(
      cudaMemcpy2DFromArrayAsync(host.data(), kW * 2, nullptr, 0, 0, kW * 2, kH, cudaMemcpyDeviceToHost, nullptr),
      cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

// Copies rectangles in and out at offsets, then checks that refused copies change nothing and that
// the stream versions run in order.
TEST_F(Texture2D, RectanglesCopyInAndOutAtByteOffsets) {
  EXPECT_EQ(rect(0, 0, kW, kH), (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
  // A 2 x 2 block at texel (1, 1) from a padded host buffer (pitch 6 bytes).
  const std::vector<__half> block = {__float2half(-1.0f), __float2half(-2.0f), __float2half(99.0f),
                                     __float2half(-3.0f), __float2half(-4.0f), __float2half(99.0f)};
  // Byte offset 2 is texel 1, and 4 bytes a row are two texels. The pitch of 6 steps over the 99
  // that pads each host row, so a 99 in the array would mean the padding was copied.
  ASSERT_EQ(cudaMemcpy2DToArray(array, 2, 1, block.data(), 6, 4, 2, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(rect(0, 0, kW, kH), (std::vector<float>{0, 1, 2, 3, 10, -1, -2, 13, 20, -3, -4, 23}));
  EXPECT_EQ(rect(1, 2, 3, 1), (std::vector<float>{-3, -4, 23}));

  // Refused, and the array is left alone: half a texel, past the right or
  // bottom edge, a pitch narrower than the rows.
  EXPECT_EQ(cudaMemcpy2DToArray(array, 1, 0, block.data(), 6, 4, 1, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // Offset 6 plus 4 bytes ends at 10, past the 8 bytes of a row.
  EXPECT_EQ(cudaMemcpy2DToArray(array, 6, 0, block.data(), 6, 4, 1, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // Rows 2 and 3 are asked for, and row 2 is the last.
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 2, block.data(), 6, 4, 2, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, block.data(), 2, 4, 2, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
  EXPECT_EQ(rect(0, 0, kW, kH), (std::vector<float>{0, 1, 2, 3, 10, -1, -2, 13, 20, -3, -4, 23}));

  // The asynchronous forms on a stream.
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  const std::vector<__half> one = {__float2half(7.0f)};
  // Both copies go on one stream, so the second reads what the first wrote. The host variables
  // must outlive the synchronisation.
  ASSERT_EQ(cudaMemcpy2DToArrayAsync(array, 0, 0, one.data(), 2, 2, 1, cudaMemcpyHostToDevice, s), cudaSuccess);
  __half back{};
  ASSERT_EQ(cudaMemcpy2DFromArrayAsync(&back, 2, array, 0, 0, 2, 1, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(__half2float(back), 7.0f);
  cudaStreamDestroy(s);
}

// Checks the starting contents of a new array, and that cudaFreeArray takes only a live array that
// was allocated on its own.
TEST_F(Texture2D, FreshArraysArePoisonedAndOnlyPlainArraysAreFreedAsArrays) {
  const cudaChannelFormatDesc d = cudaCreateChannelDesc<__half>();
  cudaArray_t line = nullptr;
  // A height of 0 asks for a one-dimensional array. Copies treat it as a single row, here 8 texels
  // or 16 bytes.
  ASSERT_EQ(cudaMallocArray(&line, &d, 8, 0, cudaArraySurfaceLoadStore), cudaSuccess);  // 1D
  std::vector<__half> host(8);
  ASSERT_EQ(cudaMemcpy2DFromArray(host.data(), 16, line, 0, 0, 16, 1, cudaMemcpyDeviceToHost), cudaSuccess);
  for (__half v : host) EXPECT_TRUE(std::isnan(__half2float(v))) << "fresh texels hold NaN";
  EXPECT_EQ(cudaFreeArray(line), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(line), cudaErrorInvalidValue) << "double free";

  cudaMipmappedArray_t mip = nullptr;
  ASSERT_EQ(cudaMallocMipmappedArray(&mip, &d, make_cudaExtent(4, 4, 4), 2, 0), cudaSuccess);
  cudaArray_t level = nullptr;
  ASSERT_EQ(cudaGetMipmappedArrayLevel(&level, mip, 1), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(level), cudaErrorInvalidValue) << "a level belongs to its mipmapped array";
  // Succeeds after the refused free of the level, so that refusal left the owner intact.
  EXPECT_EQ(cudaFreeMipmappedArray(mip), cudaSuccess);

  cudaArray_t bad = nullptr;
  const cudaChannelFormatDesc f32 = cudaCreateChannelDesc<float>();
  EXPECT_EQ(cudaMallocArray(&bad, &f32, 8, 8, 0), cudaErrorInvalidValue);
  // A zero width is an error, unlike the zero height accepted above.
  EXPECT_EQ(cudaMallocArray(&bad, &d, 0, 8, 0), cudaErrorInvalidValue);
}

TEST_F(Texture2D, Tex2DSamplesPointLinearClampBorderAndNormalised) {
  const cudaTextureObject_t point = texture(cudaAddressModeClamp, cudaFilterModePoint, false);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(tex2D<float>(point, centre(x), centre(y)), x + 10.0f * y);
  // Only x is outside: it clamps to column 0, while y = 1.5 stays in row 1, giving 10.
  EXPECT_EQ(tex2D<float>(point, -5.0f, 1.5f), 10.0f) << "clamped to the left column";
  EXPECT_EQ(tex2D<float>(point, 9.0f, 9.0f), 23.0f) << "clamped to the far corner";

  const cudaTextureObject_t linear = texture(cudaAddressModeClamp, cudaFilterModeLinear, false);
  // A quarter of the way from texel (1, 0) to (2, 1) on both axes.
  const float a = weight(0.25f);
  // Blends along x in both rows, then along y. A weight of 0.25 is exactly 64 / 256, so top is
  // 1.25, bottom is 11.25 and the sample is 3.75.
  const float top = 1.0f * (1 - a) + 2.0f * a, bottom = 11.0f * (1 - a) + 12.0f * a;
  EXPECT_FLOAT_EQ(tex2D<float>(linear, centre(1) + 0.25f, centre(0) + 0.25f), top * (1 - a) + bottom * a);
  EXPECT_EQ(tex2D<float>(linear, centre(2), centre(1)), 12.0f) << "at a centre: the texel itself";

  const cudaTextureObject_t border = texture(cudaAddressModeBorder, cudaFilterModeLinear, false);
  // All the texels that would be blended lie outside, so the result is the border's zero.
  EXPECT_EQ(tex2D<float>(border, -3.0f, 1.5f), 0.0f);
  // Half-way between the last column and the border beyond it.
  EXPECT_FLOAT_EQ(tex2D<float>(border, 4.0f, centre(0)), 3.0f * 0.5f);

  const cudaTextureObject_t normalised = texture(cudaAddressModeClamp, cudaFilterModePoint, true);
  // 3.5 / 4 and 2.5 / 3 are the centre of the last column and last row: 3 + 20 = 23.
  EXPECT_EQ(tex2D<float>(normalised, centre(3) / kW, centre(2) / kH), 23.0f);
  float out = 0;
  // The pointer overload in 2D, at texel (1, 0).
  tex2D(&out, normalised, centre(1) / kW, centre(0) / kH);
  EXPECT_EQ(out, 1.0f);
}

}  // namespace
