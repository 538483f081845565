// A VDB frame loaded and merged through a 30-degree rotation equals
// OpenVDB's own trilinear resampling (resampleToMatch with BoxSampler) of
// the same grid within half precision, on the strict device.
#include "nmb_cuda.h"

#include "merge_sources.h"
#include "nmb/testing.h"
#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/nvdb_merge.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/tools/GridTransformer.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A smooth blob inside [6, 58]^3, zero within 6 voxels of the 64^3 block's
// faces, so the source's missing neighbour tiles read 0 in both resamplers.
float blob(int32_t x, int32_t y, int32_t z) {
  const float dx = float(x) - 31.5f, dy = float(y) - 30.0f, dz = float(z) - 33.0f;
  const float r2 = (dx * dx + dy * dy + dz * dz) / (24.0f * 24.0f);
  if (r2 >= 1.0f) return 0.0f;
  return (1.0f - r2) * (1.0f - r2) * (2.0f + 0.5f * std::sin(0.3f * float(x)) * std::cos(0.2f * float(z)));
}

TEST(MergeAgainstOpenVdb, RotatedSourceMatchesResampleToMatch) {
  nmb::testing::resetHooks();
  nmb::testing::setRandomBlockOrder(5);
  nmb::testing::setShuffledThreadOrder(9);
  nmb::testing::setDeferredStreams(true);
  openvdb::initialize();
  const std::string dir = vdbtest::makeTempDir("merge");
  const std::string path = dir + "/blob_0001.vdb";
  openvdb::FloatGrid::Ptr grid = vdbtest::makeFloatGrid("density", 1.0, 0, 63, blob);
  vdbtest::writeVdb(path, {grid});

  NvdbState source;
  resetNvdbState(&source);
  char message[512] = {};
  ASSERT_TRUE(loadNvdbFrame(&source, path.c_str(), message, sizeof message)) << message;

  // Merged voxel p samples the source at q = R (p - c) + c: 30 degrees about z.
  const float a = float(M_PI / 6.0), cs = std::cos(a), sn = std::sin(a);
  const float c[3] = {32.0f, 32.0f, 32.0f};
  MergeSource e;
  e.state = &source;
  e.hasTransform = 1;
  const float M[9] = {cs, -sn, 0, sn, cs, 0, 0, 0, 1};
  std::memcpy(e.transform, M, sizeof M);
  for (int r = 0; r < 3; ++r) e.transform[9 + r] = c[r] - (M[3 * r] * c[0] + M[3 * r + 1] * c[1] + M[3 * r + 2] * c[2]);
  NvdbState merged;
  resetNvdbState(&merged);
  ASSERT_TRUE(mergeNvdbSources(&merged, &e, 1, message, sizeof message)) << message;
  mergetest::Merged r(merged);

  // OpenVDB: the output grid's index-to-world map is p -> M p + t in the
  // source's (unit, untranslated) index space.
  openvdb::math::Mat4d xform = openvdb::math::Mat4d::identity();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) xform(j, i) = M[3 * i + j];
    xform(3, i) = e.transform[9 + i];
  }
  openvdb::FloatGrid::Ptr expected = openvdb::FloatGrid::create(0.0f);
  expected->setTransform(openvdb::math::Transform::createLinearTransform(xform));
  openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(*grid, *expected);
  const auto acc = expected->getConstAccessor();

  int64_t compared = 0, nonZero = 0;
  float worst = 0.0f;
  for (const auto& [key, slot] : r.slots) {
    const int32_t ox = tileKeyX(key) * 32, oy = tileKeyY(key) * 32, oz = tileKeyZ(key) * 32;
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const float got = r.at(0, tileKeyX(key), tileKeyY(key), tileKeyZ(key), x, y, z);
          const float want = acc.getValue(openvdb::Coord(ox + x, oy + y, oz + z));
          const float err = std::fabs(got - want);
          worst = std::max(worst, err);
          ASSERT_LE(err, 4e-3f * std::max(1.0f, std::fabs(want))) << ox + x << "," << oy + y << "," << oz + z << " got " << got << " want " << want;
          ++compared;
          nonZero += want > 0.01f;
        }
  }
  EXPECT_GT(nonZero, 20000);
  RecordProperty("worst", std::to_string(worst));
  freeNvdbState(&merged);
  freeNvdbState(&source);
  vdbtest::removeDir(dir);
  nmb::testing::resetHooks();
}

}  // namespace
