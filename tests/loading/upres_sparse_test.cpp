// Up-res on import finds and fills its output tiles from the source's active
// voxels: the loads below are pinned to the digests of what the loader staged
// when it still scanned a dense occupancy of the whole box (tile order,
// bounds and every staged half of every field), and two small balls far
// apart refine under a hard cap on single allocations, where a box-sized
// occupancy could never be had.
#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/tile_writers.h"

#include "core/tile_grid.h"

#include "tests/loading/capped_new.h"
#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using vdbtest::makeFloatGrid;

class UpresSparse : public LoaderFolderTest {
 protected:
  UpresSparse() : LoaderFolderTest("upres_sparse") {}

  // FNV-1a over what the load left in the state: counts, bounds, flags, the
  // slot keys in slot order and the staged halves of every present field.
  uint64_t digest() const {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void* p, size_t n) {
      const auto* b = static_cast<const unsigned char*>(p);
      for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    };
    const NvdbState& s = *state_;
    const int32_t words[] = {s.tileCount,     s.boundsMin[0], s.boundsMin[1],  s.boundsMin[2],     s.boundsMax[0],
                             s.boundsMax[1],  s.boundsMax[2], s.longestExtent, s.hasTemperature,   s.hasFlame,
                             s.hasColour,     s.hasVelocity,  s.upresLoaded};
    mix(words, sizeof words);
    std::vector<uint64_t> keys(static_cast<size_t>(s.tileCount));
    cudaMemcpy(keys.data(), s.slotToKey.data, keys.size() * 8, cudaMemcpyDeviceToHost);
    mix(keys.data(), keys.size() * 8);
    const DeviceArray* pools[kLoadFieldCount] = {&s.density, &s.temperature, &s.flame,     &s.colourX,  &s.colourY,
                                                 &s.colourZ, &s.velocityX,   &s.velocityY, &s.velocityZ};
    const bool present[kLoadFieldCount] = {true,        s.hasTemperature, s.hasFlame,      s.hasColour,    s.hasColour,
                                           s.hasColour, s.hasVelocity,    s.hasVelocity,   s.hasVelocity};
    std::vector<uint16_t> halves(static_cast<size_t>(s.tileCount) * kNvdbTileValues);
    for (int f = 0; f < kLoadFieldCount; ++f) {
      if (!present[f]) continue;
      cudaMemcpy(halves.data(), pools[f]->data, halves.size() * 2, cudaMemcpyDeviceToHost);
      mix(halves.data(), halves.size() * 2);
    }
    return h;
  }
};

// Voxels scattered over several tiles in every octant, so the discovery order
// of the tiles (their first occupied output voxel in a z, y, x scan) shows.
openvdb::FloatGrid::Ptr scatteredDensity() {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName("density");
  const int32_t points[][3] = {{-37, 5, 70}, {41, -66, 3}, {2, 29, -45}, {-70, -21, -9}, {17, 60, 33}, {-5, -3, 1}};
  float v = 0.75f;
  for (const auto& p : points) {
    g->tree().setValue(openvdb::Coord(p[0], p[1], p[2]), v);
    v += 0.625f;
  }
  return g;
}

struct Case {
  const char* name;
  int32_t upres;
  bool velocity;
  uint64_t digest;
  int32_t tiles;
};

TEST_F(UpresSparse, StagesWhatTheDenseScanStaged) {
  // A smoke frame of every field, off the origin differently on each axis.
  auto frame = vdbtest::makeSmokeFrame(14, 0.5);
  for (auto& base : frame) {
    auto g = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    openvdb::FloatGrid::Ptr moved = openvdb::FloatGrid::create(g->background());
    moved->setName(g->getName());
    moved->setTransform(g->transform().copy());
    for (auto it = g->cbeginValueOn(); it; ++it) {
      const openvdb::Coord c = it.getCoord() + openvdb::Coord(-19, 7, 30);
      moved->tree().setValue(c, *it);
    }
    base = moved;
  }
  vdbtest::writeVdb(path("smoke.vdb"), frame);
  vdbtest::writeNvdb(path("smoke_fp16.nvdb"), frame, true, false);

  // Temperature and flame outside the density (aligned) widen the occupancy;
  // a flame below the threshold and a temperature on another grid do not.
  auto density = makeFloatGrid("density", 0.25, 3, 9, [](int32_t x, int32_t y, int32_t z) {
    return (x + 2 * y + 3 * z) % 5 == 0 ? 0.0f : 0.1f * float(x) + 0.03f * float(y) - 0.02f * float(z) + 0.5f;
  });
  auto temperature = makeFloatGrid("temperature", 0.25, -6, 20, [](int32_t x, int32_t y, int32_t z) {
    return x == 18 && y == -4 && z == 11 ? 900.0f : (x == 4 && y == 5 ? 350.0f + float(z) : 0.0f);
  });
  auto flame = makeFloatGrid("flame", 0.25, -12, 30, [](int32_t x, int32_t y, int32_t z) {
    if (x == -11 && y == 27 && z == 2) return 0.8f;
    if (x == 29 && y == 29 && z == 29) return 0.00005f;  // below the threshold: not occupied
    return 0.0f;
  });
  vdbtest::writeVdb(path("extras.vdb"), {density, temperature, flame});

  // A fog box stored as tiles of the internal nodes, three different sides.
  auto fog = openvdb::FloatGrid::create(0.0f);
  fog->setName("density");
  fog->tree().fill(openvdb::CoordBBox(openvdb::Coord(-24, 8, -16), openvdb::Coord(39, 31, 7)), 0.875f, true);
  vdbtest::writeVdb(path("tiles.vdb"), {fog});

  vdbtest::writeVdb(path("scattered.vdb"), {scatteredDensity()});
  vdbtest::writeVdb(path("one.vdb"), {vdbtest::makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});

  // Digests of the dense scan of the box, captured before it was replaced.
  const Case cases[] = {
      {"one.vdb", 2, false, 0x8286e9058e22ef88ull, 8},
      {"scattered.vdb", 2, false, 0xbf9d1bbb01cfa2c6ull, 11},
      {"scattered.vdb", 3, false, 0xb05e4171599972e9ull, 15},
      {"scattered.vdb", 4, false, 0x98425670d0f739f1ull, 15},
      {"smoke.vdb", 2, true, 0xdae23a6792b1e64full, 8},
      {"smoke.vdb", 3, true, 0x1b38f63bac07bb3aull, 18},
      {"smoke_fp16.nvdb", 2, false, 0xeb4970dea697d17full, 8},
      {"extras.vdb", 2, false, 0x63c327728002fae4ull, 5},
      {"extras.vdb", 3, false, 0xa34ac94795cf8e3cull, 14},
      {"tiles.vdb", 2, false, 0x8530056aaa4e6e89ull, 45},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.upres));
    ASSERT_TRUE(load(path(c.name), c.upres, 1, c.velocity)) << message_;
    const uint64_t d = digest();
    EXPECT_EQ(state_->tileCount, c.tiles);
    EXPECT_EQ(d, c.digest);
  }
}

// The frames of the thread test, as "path:upres" entries joined by ';'.
const char* const kFramesVariable = "VORTAN_UPRES_DIGEST_FRAMES";

std::vector<std::pair<std::string, int32_t>> parseFrames(const std::string& list) {
  std::vector<std::pair<std::string, int32_t>> frames;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(at, end - at);
    const size_t colon = entry.rfind(':');
    frames.emplace_back(entry.substr(0, colon), std::atoi(entry.c_str() + colon + 1));
    at = end + 1;
  }
  return frames;
}

class UpresThreads : public UpresSparse {
 protected:
  // One "digest <hex>" line per load ("failed <path>" for a failed one).
  std::string lines(const std::vector<std::pair<std::string, int32_t>>& frames) {
    std::string out;
    for (const auto& [p, upres] : frames) {
      if (!load(p, upres, 1, true)) {
        out += "failed " + p + "\n";
        continue;
      }
      char line[64];
      std::snprintf(line, sizeof line, "digest %016llx\n", static_cast<unsigned long long>(digest()));
      out += line;
    }
    return out;
  }
};

// The up-res staging does not depend on the loader's thread count, nor on the
// strict device settings: a frame of one voxel in every 8^3 brick (with a
// NaN and a value beyond the half range in it, and temperature outside the
// density) at 2x, and a frame of every field with colour and velocity at 3x,
// staged alike on one loader thread, on six, and on six in the strict
// device settings.
//
// The loader's thread count is fixed for the life of a process, so the test
// runs its own program again in each setting: there (the frames given in
// kFramesVariable) it stages them and prints their digests.
TEST_F(UpresThreads, SameStagingOnOneAndSeveralLoaderThreads) {
  if (const char* given = std::getenv(kFramesVariable)) {
    const std::string out = lines(parseFrames(given));
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    std::printf("%s", out.c_str());
    return;
  }
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  auto temperature = openvdb::FloatGrid::create(0.0f);
  temperature->setName("temperature");
  for (int32_t bz = 0; bz < 7; ++bz)
    for (int32_t by = 0; by < 9; ++by)
      for (int32_t bx = 0; bx < 11; ++bx) {
        const int32_t h = bx * 5 + by * 11 + bz * 23;
        const openvdb::Coord c(bx * 8 + h % 8 - 30, by * 8 + (h / 8) % 8 + 3, bz * 8 + (h / 3) % 8 - 17);
        float v = 0.25f + 0.125f * float(h % 7);
        if (bx == 4 && by == 5 && bz == 2) v = std::nanf("");
        if (bx == 9 && by == 1 && bz == 6) v = 1.0e6f;
        density->tree().setValue(c, v);
        if (h % 3 == 0) temperature->tree().setValue(c.offsetBy(2, -3, 1), 300.0f + float(h));
      }
  vdbtest::writeVdb(path("bricks.vdb"), {density, temperature});
  vdbtest::writeVdb(path("smoke.vdb"), vdbtest::makeSmokeFrame(26, 0.5));
  const std::vector<std::pair<std::string, int32_t>> frames = {{path("bricks.vdb"), 2}, {path("smoke.vdb"), 3}};
  std::string list;
  for (const auto& [p, u] : frames) list += (list.empty() ? "" : ";") + p + ":" + std::to_string(u);

  const std::string here = lines(frames);
  ASSERT_EQ(here.find("failed"), std::string::npos) << here;
  ASSERT_EQ(std::count(here.begin(), here.end(), '\n'), 2) << here;
  const char* const settings[] = {"NMB_LOADER_THREADS=1", "NMB_LOADER_THREADS=6",
                                  "NMB_LOADER_THREADS=6 NMB_RANDOM_BLOCK_ORDER=12345 NMB_SHUFFLE_THREADS=12345 "
                                  "NMB_DEFERRED_STREAMS=1"};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* env : settings) {
    SCOPED_TRACE(env);
    const std::string command = std::string(env) + " " + kFramesVariable + "='" + list + "' '" + self +
                                "' --gtest_filter=UpresThreads.SameStagingOnOneAndSeveralLoaderThreads";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, n);
    ASSERT_EQ(pclose(child), 0) << output;
    std::string digests;
    for (size_t at = output.find("digest "); at != std::string::npos; at = output.find("digest ", at + 1))
      digests += output.substr(at, output.find('\n', at) + 1 - at);
    EXPECT_EQ(digests, here) << output;
  }
}

// A small fog ball of radius 4 about c, its value falling off from the
// centre differently for each ball.
void addBall(openvdb::FloatGrid& g, const int32_t c[3], float peak) {
  for (int32_t z = -4; z <= 4; ++z)
    for (int32_t y = -4; y <= 4; ++y)
      for (int32_t x = -4; x <= 4; ++x) {
        const float r = std::sqrt(float(x * x + y * y + z * z));
        if (r <= 4.0f) g.tree().setValue(openvdb::Coord(c[0] + x, c[1] + y, c[2] + z), peak * (1.25f - r / 4.0f));
      }
}

openvdb::FloatGrid::Ptr balls(const std::vector<const int32_t*>& centres, const std::vector<float>& peaks) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName("density");
  g->setTransform(openvdb::math::Transform::createLinearTransform(0.125));
  for (size_t i = 0; i < centres.size(); ++i) addBall(*g, centres[i], peaks[i]);
  return g;
}

// Two balls 1,600 voxels apart on x (and apart on y and z too): a dense
// occupancy of their box would be gigabytes, so the load succeeds under the
// cap on single allocations only when it costs by the voxels. Each ball is
// staged exactly as when it is loaded alone.
TEST_F(UpresSparse, TwoSmallBallsFarApartRefineByTheirVoxels) {
  const int32_t a[3] = {-803, 11, -250}, b[3] = {797, 1290, 905};
  vdbtest::writeVdb(path("apart.vdb"), {balls({a, b}, {1.5f, 0.625f})});
  vdbtest::writeVdb(path("a.vdb"), {balls({a}, {1.5f})});
  vdbtest::writeVdb(path("b.vdb"), {balls({b}, {0.625f})});
  auto tiles = [&](std::map<uint64_t, std::vector<uint16_t>>* out) {
    std::vector<uint64_t> keys(static_cast<size_t>(state_->tileCount));
    cudaMemcpy(keys.data(), state_->slotToKey.data, keys.size() * 8, cudaMemcpyDeviceToHost);
    std::vector<uint16_t> halves(keys.size() * kNvdbTileValues);
    cudaMemcpy(halves.data(), state_->density.data, halves.size() * 2, cudaMemcpyDeviceToHost);
    for (size_t i = 0; i < keys.size(); ++i)
      (*out)[keys[i]].assign(halves.begin() + static_cast<int64_t>(i * kNvdbTileValues),
                             halves.begin() + static_cast<int64_t>((i + 1) * kNvdbTileValues));
  };
  std::map<uint64_t, std::vector<uint16_t>> alone;
  for (const char* name : {"a.vdb", "b.vdb"}) {
    ASSERT_TRUE(load(path(name), 2)) << message_;
    tiles(&alone);
  }
  cappednew::reset();
  ASSERT_TRUE(load(path("apart.vdb"), 2)) << message_;
  EXPECT_LT(cappednew::largestRequest(), std::size_t(16) << 20);
  EXPECT_EQ(state_->boundsMin[0], (a[0] - 4 - 2) * 2);
  EXPECT_EQ(state_->boundsMax[2], (b[2] + 4 + 3) * 2 - 1);
  std::map<uint64_t, std::vector<uint16_t>> together;
  tiles(&together);
  ASSERT_EQ(together.size(), alone.size());
  for (const auto& [key, halves] : alone) {
    const auto it = together.find(key);
    ASSERT_NE(it, together.end()) << tileKeyX(key) << "," << tileKeyY(key) << "," << tileKeyZ(key);
    // The aprons face only tiles of the same ball, so whole blocks match.
    EXPECT_TRUE(it->second == halves) << tileKeyX(key) << "," << tileKeyY(key) << "," << tileKeyZ(key);
  }
}

}  // namespace
