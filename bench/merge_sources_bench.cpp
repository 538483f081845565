// Merging sources: a 2,000-tile primary volume merged on the GPU with two
// Combine sources (one shifted, one rotated 30 degrees about z through the
// volume's centre), beside OpenVDB's resampleToMatch (BoxSampler) of the same
// two grids into the primary's index space, in the same run. Prints ms per
// merge, merged voxels per second and the ratio.
#include "render_effect/loading/load_frame.h"
#include "bench_help.h"
#include "render_effect/loading/nvdb_merge.h"

#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/GridTransformer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

// At 32 voxels a tile edge, the volume is 640 x 320 x 320 voxels.
constexpr int kTilesX = 20, kTilesY = 10, kTilesZ = 10;  // 2,000 tiles

// The sum s stays between -2 and 2, so the result runs from 0.1 to 2.1 and never equals the
// background of 0.
float density(int x, int y, int z) {
  const float s = std::sin(x * 0.071f) * std::cos(y * 0.053f) + std::sin(z * 0.037f + x * 0.035f);
  return 0.1f + 0.5f * (s + 2.0f);
}

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Grid-to-grid map p -> M p + t as an OpenVDB linear transform.
openvdb::math::Transform::Ptr mapOf(const float M[9], const float t[3]) {
  openvdb::math::Mat4d m = openvdb::math::Mat4d::identity();
  for (int i = 0; i < 3; ++i) {
    // OpenVDB multiplies a row vector from the left (p * m), so M goes in transposed and the
    // translation fills row 3. For the rotation below, M[1] = -sn (row 0, column 1) lands in m(1,
    // 0).
    for (int j = 0; j < 3; ++j) m(j, i) = M[3 * i + j];
    m(3, i) = t[i];
  }
  return openvdb::math::Transform::createLinearTransform(m);
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "merge_sources_bench: merges a 2,000-tile volume with two Combine sources on the GPU, beside OpenVDB's resampleToMatch. No arguments.");
  nmb::testing::setPoisonFreshMemory(false);
  openvdb::initialize();
  // Two runs by default. atoi gives 0 for text that is not a number, and max lifts that to 1, so
  // both timing loops run at least once and replace their 1e30 start values.
  const int runs = std::max(1, std::getenv("MERGE_BENCH_RUNS") ? std::atoi(std::getenv("MERGE_BENCH_RUNS")) : 2);
  char dirPattern[] = "/tmp/vortan_mergebench_XXXXXX";
  const char* dir = mkdtemp(dirPattern);
  if (!dir) return 1;
  const std::string path = std::string(dir) + "/primary_0001.vdb";

  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName("density");
  {
    // The accessor caches the path to the last leaf visited. With z innermost, successive voxels
    // mostly fall in the same leaf, which keeps this fill quick.
    auto acc = grid->getAccessor();
    for (int x = 0; x < kTilesX * 32; ++x)
      for (int y = 0; y < kTilesY * 32; ++y)
        for (int z = 0; z < kTilesZ * 32; ++z) acc.setValue(openvdb::Coord(x, y, z), density(x, y, z));
  }
  {
    openvdb::io::File file(path);
    // The grid stays in memory after the write, because the OpenVDB half resamples it directly.
    file.write({grid});
    file.close();
  }

  // The same file is loaded three times, so that each merge source has a state of its own.
  NvdbState states[3];
  char message[512];
  for (NvdbState& s : states) {
    resetNvdbState(&s);
    if (!loadNvdbFrame(&s, path.c_str(), message, sizeof message)) {
      std::fprintf(stderr, "load failed: %s\n", message);
      return 1;
    }
  }

  // Source 1 shifted by (40, 8, 0) voxels; source 2 rotated 30 degrees.
  const float c[3] = {kTilesX * 16.0f, kTilesY * 16.0f, kTilesZ * 16.0f};
  // 30 degrees: cs is about 0.866 and sn is 0.5.
  const float a = float(M_PI / 6.0), cs = std::cos(a), sn = std::sin(a);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float rotation[9] = {cs, -sn, 0, sn, cs, 0, 0, 0, 1};
  // The map takes a target voxel p to the point p + shift of the source grid, so the sign is the
  // reverse of the visible move: target voxel (40, 8, 0) reads source voxel (0, 0, 0).
  const float shift[3] = {-40.0f, -8.0f, 0.0f};
  float turn[3];
  // Solves R c + turn = c, so the centre stays in place. With c = (320, 160, 160), R c is about
  // (197.1, 298.6, 160), which makes turn about (122.9, -138.6, 0).
  for (int r = 0; r < 3; ++r) turn[r] = c[r] - (rotation[3 * r] * c[0] + rotation[3 * r + 1] * c[1] + rotation[3 * r + 2] * c[2]);
  MergeSource sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i].state = &states[i];
    sources[i].wantSourceId = 1;
  }
  // Source 0 is the primary and gets no transform. The others store the 3 x 3 matrix row by row in
  // entries 0 to 8 and the translation in 9 to 11.
  sources[1].hasTransform = 1;
  std::copy(identity, identity + 9, sources[1].transform);
  std::copy(shift, shift + 3, sources[1].transform + 9);
  sources[2].hasTransform = 1;
  std::copy(rotation, rotation + 9, sources[2].transform);
  std::copy(turn, turn + 3, sources[2].transform + 9);

  NvdbState merged;
  resetNvdbState(&merged);
  if (!mergeNvdbSources(&merged, sources, 3, message, sizeof message)) {  // warm-up: grows the arrays
    std::fprintf(stderr, "merge failed: %s\n", message);
    return 1;
  }
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    mergeNvdbSources(&merged, sources, 3, message, sizeof message);
    best = std::min(best, seconds(t0));
  }
  // Counts whole tiles of 32,768 voxels, whatever their voxels hold: 2,000 tiles would give
  // 65,536,000.
  const double voxels = double(merged.tileCount) * 32.0 * 32.0 * 32.0;

  // OpenVDB: the two Combine grids resampled into the primary's index space.
  double bestVdb = 1e30;
  int64_t vdbVoxels = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // The target grids are new in each run, so building their trees is part of the time. They are
    // destroyed at the end of the loop body, after the clock has been read.
    auto shifted = openvdb::FloatGrid::create(0.0f);
    shifted->setTransform(mapOf(identity, shift));
    // The map is taken from the target's transform, and BoxSampler interpolates trilinearly.
    openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(*grid, *shifted);
    auto rotated = openvdb::FloatGrid::create(0.0f);
    rotated->setTransform(mapOf(rotation, turn));
    openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(*grid, *rotated);
    bestVdb = std::min(bestVdb, seconds(t0));
    // Counted after the clock is read. Every run resamples the same input, so the last count
    // stands for all of them.
    vdbVoxels = int64_t(shifted->activeVoxelCount() + rotated->activeVoxelCount());
  }

  std::printf("%s\n", message);
  std::printf("merge (3 sources, %d merged tiles): %.1f ms, %.3g merged voxels/s\n", merged.tileCount, best * 1e3,
              voxels / best);
  // The voxels here are the active voxels of both resampled grids added together, while the merge
  // figure counts each merged tile once. The two rates therefore have different bases.
  std::printf("OpenVDB resampleToMatch (2 grids, %lld voxels): %.1f ms, %.3g voxels/s\n",
              static_cast<long long>(vdbVoxels), bestVdb * 1e3, double(vdbVoxels) / bestVdb);
  // A ratio of times, so above 1 means the merge is faster. The OpenVDB side only resamples and
  // does not combine the results with the primary.
  std::printf("ratio OpenVDB / merge: %.2f\n", bestVdb / best);

  freeNvdbState(&merged);
  for (NvdbState& s : states) freeNvdbState(&s);
  std::filesystem::remove_all(dir);
  return 0;
}
