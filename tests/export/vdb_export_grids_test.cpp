// Exported frame files: a small hand-filled simulation is read back into a
// grid set, written as ".vdb" and ".nvdb", and loaded again through the
// loader; the library's own tools accept the files.
#include "transport_fixture.h"

#include "step/field_fits.h"
#include "core/tile_lifecycle.h"
#include "volume_io/volume_reader.h"
#include "sim_effect/export/vdb_export_grids.h"
#include "render_effect/loading/load_frame.h"

#include "nano_file_check.h"
#include "tests/common/axis_cycle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace transport_test {
namespace {

namespace fs = std::filesystem;

class ExportFrameTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    initVdbLibrary();
    dir_ = fs::temp_directory_path() / ("vortan_export_frames_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    TransportTest::TearDown();
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // After the fields are set: the box of the active tiles, as a step leaves it.
  void settle() {
    sync();
    computeActiveBounds(sim_, activeCount());
    sync();
  }

  // A stepped plume over two stacked tiles: density in steps of 0.25 rising
  // with height inside a column, a hot core, a rising velocity and a colour
  // that overshoots 1 in places.
  void fillPlume() {
    activate({{1, 0, 1}, {1, 1, 1}});
    auto inColumn = [](int32_t x, int32_t z) { return (x - 48) * (x - 48) + (z - 48) * (z - 48) < 100; };
    setHalf(sim_->density, [&](int32_t x, int32_t y, int32_t z) {
      return inColumn(x, z) ? 0.25f * static_cast<float>(1 + y / 16) : 0.0f;
    });
    setHalf(sim_->temperature, [&](int32_t x, int32_t y, int32_t z) {
      return inColumn(x, z) ? 1.0f + 0.1f * static_cast<float>(y % 7) : ((x + y + z) % 29 == 0 ? 3.0f : 0.0f);
    });
    setHalf(sim_->flame, [&](int32_t x, int32_t y, int32_t z) { return inColumn(x, z) && y < 20 ? 0.5f : 0.0f; });
    setHalf(sim_->colourR, [](int32_t x, int32_t, int32_t) { return 0.3f + 0.05f * static_cast<float>(x % 30); });
    setHalf(sim_->colourG, [](int32_t, int32_t y, int32_t) { return -0.2f + 0.01f * static_cast<float>(y); });
    setHalf(sim_->colourB, [](int32_t, int32_t, int32_t) { return 1.7f; });
    setVelocity([](int32_t x, int32_t, int32_t) { return 0.01f * static_cast<float>(x - 48); },
                [](int32_t, int32_t y, int32_t) { return 2.0f + 0.03f * static_cast<float>(y); },
                [](int32_t, int32_t, int32_t z) { return -0.02f * static_cast<float>(z - 48); });
    settle();
  }

  fs::path dir_;
};

// The grid of a file by name, or an invalid handle.
const VolumeGridHandle* gridNamed(const VolumeGridList& list, const std::string& name) {
  for (const VolumeGridHandle& h : list)
    if (h.name() == name) return &h;
  return nullptr;
}

std::vector<std::string> namesOf(const VolumeGridList& list) {
  std::vector<std::string> names;
  for (const VolumeGridHandle& h : list) names.push_back(h.name());
  return names;
}

// Every voxel of the slice reads of a channel, keyed by (x, y, z).
using VoxelMap = std::map<std::tuple<int32_t, int32_t, int32_t>, float>;
VoxelMap sliceValues(SimSolver* sim, int32_t channel, const int32_t box[6]) {
  VoxelMap m;
  const int32_t w = box[3] - box[0] + 1, h = box[4] - box[1] + 1;
  std::vector<float> img(size_t(w) * size_t(h));
  for (int32_t z = box[2]; z <= box[5]; ++z) {
    EXPECT_TRUE(readSliceXY(sim, channel, z, box[0], box[1], w, h, img.data()));
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w; ++c) m[{box[0] + c, box[1] + r, z}] = img[size_t(r) * size_t(w) + size_t(c)];
  }
  return m;
}

// Checks a read-back grid against the expected values of the selected voxels:
// the same active set, values within the Fp16 step of their leaf (range /
// 65535, one step of dither) plus half precision.
void expectGridMatches(const VolumeGridHandle& grid, const VoxelMap& expected, const std::string& what) {
  std::map<std::tuple<int32_t, int32_t, int32_t>, std::pair<float, float>> leafRange;
  for (const auto& [k, v] : expected) {
    auto leaf = std::make_tuple(std::get<0>(k) & ~7, std::get<1>(k) & ~7, std::get<2>(k) & ~7);
    auto it = leafRange.find(leaf);
    if (it == leafRange.end())
      leafRange[leaf] = {v, v};
    else
      it->second = {std::min(it->second.first, v), std::max(it->second.second, v)};
  }
  VolumeSampler s(&grid);
  int64_t mismatches = 0;
  for (const auto& [k, v] : expected) {
    const auto [x, y, z] = k;
    const auto& range = leafRange[std::make_tuple(x & ~7, y & ~7, z & ~7)];
    const float step = (range.second - range.first) / 65535.0f;
    const float tolerance = step + std::fabs(v) * 0.0005f + 1e-7f;
    if (!s.isActive(x, y, z) || std::fabs(s.value(x, y, z) - v) > tolerance) {
      if (++mismatches < 5)
        ADD_FAILURE() << what << " at " << x << "," << y << "," << z << ": " << s.value(x, y, z) << " vs " << v;
    }
  }
  int32_t mn[3], mx[3];
  int64_t active = 0;
  if (grid.indexBounds(mn, mx))
    for (int32_t z = mn[2]; z <= mx[2]; ++z)
      for (int32_t y = mn[1]; y <= mx[1]; ++y)
        for (int32_t x = mn[0]; x <= mx[0]; ++x) active += s.isActive(x, y, z) ? 1 : 0;
  EXPECT_EQ(active, static_cast<int64_t>(expected.size())) << what;
  EXPECT_EQ(mismatches, 0) << what;
}

// The names among `names` in the order they first appear in the file's bytes.
std::vector<std::string> namesInFileOrder(const std::string& path, const std::vector<std::string>& names) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<size_t, std::string>> found;
  for (const std::string& n : names) {
    const size_t at = bytes.find(n);
    if (at != std::string::npos) found.push_back({at, n});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> order;
  for (auto& f : found) order.push_back(f.second);
  return order;
}

bool fileStartsWith(const std::string& path, const std::string& magic) {
  std::ifstream in(path, std::ios::binary);
  std::string head(magic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in && head == magic;
}

const float kRefs[6] = {2.5f, 700.0f, 0.01f, 1.5f, 3.0f, 0.2f};

TEST_F(ExportFrameTest, SteppedPlumeRoundTripsThroughBothFormats) {
  fillPlume();
  // An origin different and non-zero on every axis.
  sim_->domainOrigin[0] = 3.0f;
  sim_->domainOrigin[1] = -5.0f;
  sim_->domainOrigin[2] = -64.0f;
  int32_t box[6];
  ASSERT_TRUE(readSimActiveBounds(sim_, box));
  const VoxelMap density = sliceValues(sim_, kSliceDensity, box);
  const VoxelMap temperature = sliceValues(sim_, kSliceTemperature, box);
  const VoxelMap flame = sliceValues(sim_, kSliceFlame, box);
  const VoxelMap velY = sliceValues(sim_, kSliceVelocityY, box);
  const VoxelMap colR = sliceValues(sim_, kSliceColourR, box);
  const VoxelMap colB = sliceValues(sim_, kSliceColourB, box);
  // The selection rule on the expected side.
  VoxelMap expDensity, expTemperature, expFlame, expVelY, expColR, expColB;
  for (const auto& [k, d] : density) {
    const float t = temperature.at(k), f = flame.at(k);
    if (!(d > 1e-4f || t > 1.0f || f > 0.001f)) continue;
    if (d > 1e-4f) expDensity[k] = d;
    expTemperature[k] = t;
    expFlame[k] = f;
    expVelY[k] = velY.at(k);
    expColR[k] = std::min(colR.at(k), 1.0f);
    expColB[k] = std::min(colB.at(k), 1.0f);
  }
  ASSERT_GT(expDensity.size(), 1000u);
  ASSERT_GT(expTemperature.size(), expDensity.size());

  ReferenceRanges fitted;
  ASSERT_TRUE(fitReferenceRanges(sim_, 1e-4f, &fitted));

  for (const char* ext : {"vdb", "nvdb"}) {
    SCOPED_TRACE(ext);
    const std::string path = file(std::string("plume.0000.") + ext);
    char error[512] = {0};
    VdbGridSet* set = fillVdbGridsFromSim(sim_, path.c_str(), 256, 0.15f, 1e-4f, 1 | 2 | 4 | 8, 1.0f, 1.0f, kRefs,
                                          error, sizeof(error));
    ASSERT_NE(set, nullptr) << error;
    EXPECT_EQ(set->voxelCount, static_cast<int64_t>(expTemperature.size()));
    EXPECT_TRUE(set->hasTemperature && set->hasFlame && set->hasVelocity && set->hasColour);
    char report[512] = {0};
    ASSERT_TRUE(writeVdbFrame(set, report, sizeof(report))) << report;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "wrote %s | %lld voxels | grids: density+temp+flame+vel+Cd | aabb [%d,%d,%d]-[%d,%d,%d] | "
                  "voxelSize 0.1500",
                  path.c_str(), static_cast<long long>(set->voxelCount), box[0], box[1], box[2], box[3], box[4],
                  box[5]);
    EXPECT_STREQ(report, line);
    deleteVdbGridSet(set);

    EXPECT_TRUE(fileStartsWith(path, std::string(ext) == "vdb" ? std::string(" BDV", 4) : std::string("NanoVDB0")));
    VolumeGridList grids;
    ASSERT_TRUE(readVolumeFile(path.c_str(), &grids, error, sizeof(error))) << error;
    const std::vector<std::string> fileOrder{"density", "temperature", "flame", "velocity.x", "velocity.y",
                                             "velocity.z", "Cd.x", "Cd.y", "Cd.z", "_nimbra_meta"};
    EXPECT_EQ(namesInFileOrder(path, fileOrder), fileOrder);
    if (std::string(ext) == "nvdb") EXPECT_EQ(namesOf(grids), fileOrder);
    expectGridMatches(*gridNamed(grids, "density"), expDensity, "density");
    expectGridMatches(*gridNamed(grids, "temperature"), expTemperature, "temperature");
    expectGridMatches(*gridNamed(grids, "flame"), expFlame, "flame");
    expectGridMatches(*gridNamed(grids, "velocity.y"), expVelY, "velocity.y");
    expectGridMatches(*gridNamed(grids, "Cd.x"), expColR, "Cd.x");
    expectGridMatches(*gridNamed(grids, "Cd.z"), expColB, "Cd.z");

    // World position of voxel (i, j, k) is ((i, j, k) + o) * s.
    double w[3];
    gridNamed(grids, "density")->indexToWorld(10, 20, 30, w);
    EXPECT_NEAR(w[0], (10 + 3) * 0.15, 1e-6);
    EXPECT_NEAR(w[1], (20 - 5) * 0.15, 1e-6);
    EXPECT_NEAR(w[2], (30 - 64) * 0.15, 1e-6);

    const VolumeGridHandle* meta = gridNamed(grids, "_nimbra_meta");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->type(), VolumeValueType::Float);
    meta->indexToWorld(5, 0, 0, w);
    EXPECT_DOUBLE_EQ(w[0], 5.0);  // unit transform
    VolumeSampler m(meta);
    const float expectedMeta[16] = {256.0f, fitted.densityMax, fitted.temperatureMax, fitted.densityMin,
                                    fitted.temperatureMin, 1.0f, 0.0f, kRefs[0], kRefs[1], kRefs[2], kRefs[3],
                                    kRefs[4], kRefs[5], 3.0f, -5.0f, -64.0f};
    for (int i = 0; i < 16; ++i) {
      EXPECT_TRUE(m.isActive(i, 0, 0)) << i;
      EXPECT_FLOAT_EQ(m.value(i, 0, 0), expectedMeta[i]) << i;
    }
    EXPECT_EQ(readNimbraMetaResolution(path.c_str()), 256);
    NimbraMetaRanges refs;
    ASSERT_TRUE(readNimbraMeta(path.c_str(), &refs));
    const float readRefs[6] = {refs.densityMax,     refs.temperatureMax, refs.densityMin,
                               refs.temperatureMin, refs.flameMax,       refs.flameMin};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(readRefs[i], kRefs[i]) << i;

    // The frame load gives back the resolution, the fits, the reference
    // ranges, the voxel size and the origin.
    NvdbState* loaded = createNvdbState();
    ASSERT_TRUE(resetNvdbState(loaded));
    loaded->wantVelocity = true;
    ASSERT_TRUE(loadNvdbFrame(loaded, path.c_str(), error, sizeof(error))) << error;
    EXPECT_EQ(loaded->metaResolution, 256);
    EXPECT_FLOAT_EQ(loaded->fileDensityFitMax, fitted.densityMax);
    EXPECT_FLOAT_EQ(loaded->fileTemperatureFitMax, fitted.temperatureMax);
    const float loadedRefs[4] = {loaded->refDensityMax, loaded->refTemperatureMax, loaded->refDensityMin,
                                 loaded->refTemperatureMin};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(loadedRefs[i], kRefs[i]) << i;
    EXPECT_NEAR(loaded->voxelSize, 0.15, 1e-6);
    const double origin[3] = {3.0, -5.0, -64.0};
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(loaded->originInVoxels[a], origin[a], 1e-4) << a;
      EXPECT_NEAR(loaded->origin[a], origin[a] * 0.15, 1e-5) << a;
    }
    EXPECT_TRUE(loaded->hasTemperature && loaded->hasFlame && loaded->hasColour && loaded->hasVelocity);
    freeNvdbState(loaded);
    delete loaded;

    if (std::string(ext) == "vdb") {
      const std::string cmd = "vdb_print -l '" + path + "' > '" + file("print.txt") + "' 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "vdb_print refused the file";
      std::ifstream printed(file("print.txt"));
      const std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("velocity.z"), std::string::npos) << text;
      EXPECT_NE(text.find("staggered"), std::string::npos) << text;
    } else {
      std::vector<NanoFileGridCheck> checks;
      ASSERT_TRUE(checkNanoFile(path, &checks));
      ASSERT_EQ(checks.size(), 10u);
      for (const NanoFileGridCheck& c : checks) {
        SCOPED_TRACE(c.name);
        const bool staggered = c.name.rfind("velocity", 0) == 0;
        const bool meta = c.name == "_nimbra_meta";
        EXPECT_EQ(c.fp16, !meta);
        EXPECT_EQ(c.gridClass, staggered ? "staggered" : c.name.rfind("Cd", 0) == 0 || meta ? "unknown" : "fog");
        EXPECT_TRUE(c.checksumOk);
        EXPECT_EQ(c.validator, "");
        // The validator keeps the staggered class for vector grids.
        if (staggered) EXPECT_EQ(c.staggeredRule, "Invalid combination of GridType and GridClass");
      }
    }
  }
}

// Every velocity and colour component is written from its own channel: a
// field whose six components differ from each other and vary along every
// axis, on a patterned selection, read back from both formats and compared
// voxel by voxel with the values the channels were given. The one tile lies
// below zero on x and y, by a different number of tiles on each axis, so
// that the slices the export reads start at negative voxels.
TEST_F(ExportFrameTest, EveryVectorComponentRoundTripsFromItsOwnChannel) {
  const Coord tile{-1, -2, 1};
  activate({tile});
  auto selected = [](int32_t x, int32_t y, int32_t z) { return (x + 2 * y + 3 * z) % 5 != 0; };
  setHalf(sim_->density, [&](int32_t x, int32_t y, int32_t z) { return selected(x, y, z) ? 0.5f : 0.0f; });
  struct Component {
    const char* grid;
    VoxelFn value;
  };
  const Component components[] = {
      {"velocity.x", [](int32_t x, int32_t y, int32_t z) { return 0.5f + 0.01f * x - 0.02f * y + 0.003f * z; }},
      {"velocity.y", [](int32_t x, int32_t y, int32_t z) { return -1.0f + 0.02f * x + 0.005f * y - 0.01f * z; }},
      {"velocity.z", [](int32_t x, int32_t y, int32_t z) { return 2.0f - 0.004f * x + 0.015f * y + 0.02f * z; }},
      {"Cd.x", [](int32_t x, int32_t y, int32_t z) { return 0.1f + 0.02f * x + 0.001f * y + 0.002f * z; }},
      {"Cd.y", [](int32_t x, int32_t y, int32_t z) { return 0.2f - 0.005f * y - 0.01f * z + 0.001f * x; }},
      {"Cd.z", [](int32_t x, int32_t y, int32_t z) { return 0.3f + 0.005f * z + 0.008f * x - 0.002f * y; }},
  };
  setVelocity(components[0].value, components[1].value, components[2].value);
  setHalf(sim_->colourR, components[3].value);
  setHalf(sim_->colourG, components[4].value);
  setHalf(sim_->colourB, components[5].value);
  settle();
  for (const char* ext : {"vdb", "nvdb"}) {
    SCOPED_TRACE(ext);
    const std::string path = file(std::string("components.0000.") + ext);
    char error[512] = {0};
    VdbGridSet* set =
        fillVdbGridsFromSim(sim_, path.c_str(), 64, 1.0f, 1e-4f, 1 | 4 | 8, 1.0f, 0.0f, nullptr, error, sizeof(error));
    ASSERT_NE(set, nullptr) << error;
    ASSERT_TRUE(writeVdbFrame(set, error, sizeof(error))) << error;
    deleteVdbGridSet(set);
    VolumeGridList grids;
    ASSERT_TRUE(readVolumeFile(path.c_str(), &grids, error, sizeof(error))) << error;
    for (const Component& c : components) {
      VoxelMap expected;
      for (int32_t z = 32 * tile.z; z < 32 * (tile.z + 1); ++z)
        for (int32_t y = 32 * tile.y; y < 32 * (tile.y + 1); ++y)
          for (int32_t x = 32 * tile.x; x < 32 * (tile.x + 1); ++x)
            if (selected(x, y, z)) expected[{x, y, z}] = halfRound(c.value(x, y, z));
      const VolumeGridHandle* grid = gridNamed(grids, c.grid);
      ASSERT_NE(grid, nullptr) << c.grid;
      expectGridMatches(*grid, expected, c.grid);
    }
  }
}

// The export has no preferred axis: a simulation cycled x -> y -> z -> x (its
// tiles, its fields, its origin, and the velocity's components; colour
// channels stay) writes every grid cycled, the meta grid's origin too.
TEST_F(ExportFrameTest, ACycledSimulationWritesCycledGrids) {
  using Point = std::array<int32_t, 3>;
  auto from = [](bool cycled, int32_t x, int32_t y, int32_t z) { return cycled ? Point{y, z, x} : Point{x, y, z}; };
  const std::vector<Point> tiles = {{1, 0, 2}, {2, 0, 2}, {2, 1, 2}};
  const std::array<float, 3> origin = {7.0f, -3.0f, 11.0f};
  const std::vector<std::string> names = {"density", "temperature", "flame", "velocity.x", "velocity.y",
                                          "velocity.z", "Cd.x", "Cd.y", "Cd.z", "_nimbra_meta"};
  for (const char* ext : {"vdb", "nvdb"}) {
    SCOPED_TRACE(ext);
    VolumeGridList grids[2];
    for (int cyc = 0; cyc < 2; ++cyc) {
      TransportTest::TearDown();
      TransportTest::SetUp();
      std::vector<Coord> active;
      for (const Point& t : tiles) {
        const Point c = cyc ? axis_cycle::cycle(t) : t;
        active.push_back({c[0], c[1], c[2]});
      }
      activate(active);
      // Fields given in the uncycled frame, read at the voxel the cycle moved there.
      auto field = [&](float (*f)(const Point&)) {
        return [f, cyc, &from](int32_t x, int32_t y, int32_t z) { return f(from(cyc, x, y, z)); };
      };
      setHalf(sim_->density, field([](const Point& p) {
                const float d = 0.02f * (p[0] - 40) + 0.015f * (p[1] - 3) - 0.01f * (p[2] - 70);
                return d > 0.0f ? d : 0.0f;
              }));
      setHalf(sim_->temperature, field([](const Point& p) { return 0.5f + 0.03f * p[0] - 0.02f * p[1] + 0.01f * p[2]; }));
      setHalf(sim_->flame, field([](const Point& p) { return p[1] < 20 ? 0.002f * p[0] + 0.001f * p[2] : 0.0f; }));
      setHalf(sim_->colourR, field([](const Point& p) { return 0.1f + 0.01f * p[0]; }));
      setHalf(sim_->colourG, field([](const Point& p) { return 0.9f - 0.02f * p[1]; }));
      setHalf(sim_->colourB, field([](const Point& p) { return 0.2f + 0.005f * p[2]; }));
      const VoxelFn velocity[3] = {
          field([](const Point& p) { return 0.5f + 0.01f * p[1]; }),
          field([](const Point& p) { return -1.0f + 0.02f * p[2]; }),
          field([](const Point& p) { return 2.0f - 0.015f * p[0]; }),
      };
      // The cycled simulation's x component is the uncycled z component.
      if (cyc) {
        setVelocity(velocity[2], velocity[0], velocity[1]);
      } else {
        setVelocity(velocity[0], velocity[1], velocity[2]);
      }
      settle();
      const std::array<float, 3> o = cyc ? axis_cycle::cycle(origin) : origin;
      for (int a = 0; a < 3; ++a) sim_->domainOrigin[a] = o[size_t(a)];
      const std::string path = file(std::string(cyc ? "cycled" : "plain") + ".0000." + ext);
      char error[512] = {0};
      VdbGridSet* set = fillVdbGridsFromSim(sim_, path.c_str(), 128, 0.25f, 1e-4f, 1 | 2 | 4 | 8, 1.0f, 1.0f, kRefs,
                                            error, sizeof(error));
      ASSERT_NE(set, nullptr) << error;
      ASSERT_TRUE(writeVdbFrame(set, error, sizeof(error))) << error;
      deleteVdbGridSet(set);
      ASSERT_TRUE(readVolumeFile(path.c_str(), &grids[cyc], error, sizeof(error))) << error;
      std::vector<std::string> read = namesOf(grids[cyc]), sorted = names;
      std::sort(read.begin(), read.end());
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(read, sorted);
    }
    auto cycledName = [](const std::string& n) {
      const std::string v = "velocity.";
      if (n.rfind(v, 0) != 0) return n;
      return v + "xyz"[axis_cycle::cycledAxis(n[v.size()] - 'x')];
    };
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      const VolumeGridHandle* plain = gridNamed(grids[0], n);
      const VolumeGridHandle* cycled = gridNamed(grids[1], cycledName(n));
      double w[3], wc[3];
      plain->indexToWorld(3, 5, 9, w);
      cycled->indexToWorld(9, 3, 5, wc);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(wc[axis_cycle::cycledAxis(a)], w[a], 1e-9) << a;
      VoxelMap expected;
      VolumeSampler s(plain);
      int32_t mn[3], mx[3];
      ASSERT_TRUE(plain->indexBounds(mn, mx));
      for (int32_t z = mn[2]; z <= mx[2]; ++z)
        for (int32_t y = mn[1]; y <= mx[1]; ++y)
          for (int32_t x = mn[0]; x <= mx[0]; ++x)
            if (s.isActive(x, y, z)) {
              // The meta grid holds values, not places: only its origin moves.
              if (n == "_nimbra_meta") {
                expected[{x, y, z}] = x >= 13 ? origin[size_t((x - 13 + 2) % 3)] : s.value(x, y, z);
              } else {
                expected[{z, x, y}] = s.value(x, y, z);
              }
            }
      ASSERT_GT(expected.size(), n == "_nimbra_meta" ? 15u : 1000u);
      expectGridMatches(*cycled, expected, n);
    }
  }
}

// A simulation with nothing active: only an empty float density and the meta
// grid; the origin is zero, so meta voxels 13-15 stay inactive.
TEST_F(ExportFrameTest, EmptySimulationWritesAnEmptyFrame) {
  for (const char* name : {"empty.0000.nvdb", "empty.0000.vdb"}) {
    const std::string path = file(name);
    char error[512] = {0};
    VdbGridSet* set =
        fillVdbGridsFromSim(sim_, path.c_str(), 128, 0.0f, 1e-4f, 1 | 2 | 4 | 8, 1.0f, 1.0f, nullptr, error, 512);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->voxelCount, 0);
    EXPECT_EQ(set->maxZ, set->minZ - 1);
    EXPECT_EQ(set->voxelSize, 1.0);  // a voxel size of 0 is written as 1
    char report[512];
    ASSERT_TRUE(writeVdbFrame(set, report, sizeof(report)));
    EXPECT_EQ(std::string(report), "wrote " + path + " | EMPTY frame (0 voxels)");
    deleteVdbGridSet(set);
    VolumeGridList grids;
    ASSERT_TRUE(readVolumeFile(path.c_str(), &grids, error, sizeof(error))) << error;
    EXPECT_EQ(namesInFileOrder(path, {"density", "_nimbra_meta"}),
              (std::vector<std::string>{"density", "_nimbra_meta"}));
    ASSERT_EQ(grids.size(), 2u);
    const VolumeGridHandle* density = gridNamed(grids, "density");
    ASSERT_NE(density, nullptr);
    EXPECT_EQ(density->type(), VolumeValueType::Float);
    int32_t mn[3], mx[3];
    EXPECT_FALSE(density->indexBounds(mn, mx));
    VolumeSampler m(gridNamed(grids, "_nimbra_meta"));
    EXPECT_FLOAT_EQ(m.value(0, 0, 0), 128.0f);
    for (int i = 7; i <= 12; ++i) EXPECT_EQ(m.value(i, 0, 0), 0.0f);
    for (int i = 13; i < 16; ++i) EXPECT_FALSE(m.isActive(i, 0, 0));
  }
}

// The export flags choose the grids: each named field alone and in pairs,
// density always. A column of hot voxels without smoke is kept only when the
// temperature is asked for, so the voxel count follows the temperature flag.
TEST_F(ExportFrameTest, TheFlagsChooseExactlyTheGridsWritten) {
  activate({{0, 0, 0}});
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return x < 4 ? 0.5f : 0.0f; });
  setHalf(sim_->temperature, [](int32_t x, int32_t, int32_t) { return x == 10 ? 3.0f : 0.25f; });
  setHalf(sim_->colourR, [](int32_t, int32_t, int32_t) { return 0.5f; });
  setVelocity([](int32_t, int32_t, int32_t) { return 1.0f; }, [](int32_t, int32_t, int32_t) { return 2.0f; },
              [](int32_t, int32_t, int32_t) { return 3.0f; });
  settle();
  const struct {
    int32_t flags;
    bool temperature, velocity, colour;
  } cases[] = {
      {kVdbExportDensity, false, false, false},
      {kVdbExportTemperature, true, false, false},
      {kVdbExportDensity | kVdbExportTemperature, true, false, false},
      {kVdbExportDensity | kVdbExportVelocity, false, true, false},
      {kVdbExportDensity | kVdbExportColour, false, false, true},
      {kVdbExportTemperature | kVdbExportVelocity, true, true, false},
      {kVdbExportTemperature | kVdbExportColour, true, false, true},
      {kVdbExportVelocity | kVdbExportColour, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string path = file("flags." + std::to_string(c.flags) + ".nvdb");
    char error[256] = {0};
    VdbGridSet* set =
        fillVdbGridsFromSim(sim_, path.c_str(), 64, 1.0f, 1e-4f, c.flags, 1.0f, 0.0f, nullptr, error, sizeof(error));
    ASSERT_NE(set, nullptr) << error;
    EXPECT_EQ(set->hasTemperature, c.temperature);
    EXPECT_EQ(set->hasVelocity, c.velocity);
    EXPECT_EQ(set->hasColour, c.colour);
    EXPECT_FALSE(set->hasFlame);
    // Four columns of smoke (x 0..3), and the hot column x = 10 with the temperature.
    EXPECT_EQ(set->voxelCount, (c.temperature ? 5 : 4) * 32 * 32);
    ASSERT_TRUE(writeVdbFrame(set, error, sizeof(error))) << error;
    deleteVdbGridSet(set);
    std::vector<std::string> expected{"density"};
    if (c.temperature) expected.push_back("temperature");
    if (c.velocity) expected.insert(expected.end(), {"velocity.x", "velocity.y", "velocity.z"});
    if (c.colour) expected.insert(expected.end(), {"Cd.x", "Cd.y", "Cd.z"});
    expected.push_back("_nimbra_meta");
    VolumeGridList grids;
    ASSERT_TRUE(readVolumeFile(path.c_str(), &grids, error, sizeof(error))) << error;
    EXPECT_EQ(namesOf(grids), expected);
  }
}

// The selection rule and the per-voxel values, one voxel at a time.
TEST_F(ExportFrameTest, SelectionDerivedFlameAndColourCap) {
  activate({{0, 0, 0}});
  // Voxel A (1,1,1): thin smoke, hot; voxel B (2,1,1): ignition temperature
  // with fuel 1.5 and no flame channel; voxel C (3,1,1): dense smoke.
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) {
    return y == 1 && z == 1 ? (x == 1 ? 0.00005f : x == 3 ? 0.8f : 0.0f) : 0.0f;
  });
  setHalf(sim_->temperature, [](int32_t x, int32_t y, int32_t z) {
    return y == 1 && z == 1 ? (x == 1 ? 5.0f : x == 2 ? 4.0f : 0.0f) : 0.0f;
  });
  setHalf(sim_->fuel, [](int32_t x, int32_t y, int32_t z) { return x == 2 && y == 1 && z == 1 ? 1.5f : 0.0f; });
  setHalf(sim_->colourR, [](int32_t, int32_t, int32_t) { return 1.7f; });
  setHalf(sim_->colourG, [](int32_t, int32_t, int32_t) { return -0.2f; });
  setHalf(sim_->colourB, [](int32_t, int32_t, int32_t) { return 0.5f; });
  settle();
  sim_->flameLive = false;
  sim_->fireSeen = false;
  const std::string path = file("select.0000.nvdb");
  char error[256];
  VdbGridSet* set = fillVdbGridsFromSim(sim_, path.c_str(), 64, 0.5f, 1e-4f, 1 | 2 | 8, 4.0f, 1.0f, nullptr, error,
                                        sizeof(error));
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->hasVelocity);
  EXPECT_EQ(set->voxelCount, 3);  // A by temperature, B by temperature and flame, C by density
  ASSERT_TRUE(writeVdbFrame(set, nullptr, 0));
  deleteVdbGridSet(set);
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path.c_str(), &grids, error, sizeof(error))) << error;
  EXPECT_EQ(namesOf(grids),
            (std::vector<std::string>{"density", "temperature", "flame", "Cd.x", "Cd.y", "Cd.z", "_nimbra_meta"}));
  VolumeSampler d(gridNamed(grids, "density")), t(gridNamed(grids, "temperature")), f(gridNamed(grids, "flame")),
      r(gridNamed(grids, "Cd.x")), g(gridNamed(grids, "Cd.y"));
  EXPECT_FALSE(d.isActive(1, 1, 1));  // at most the threshold: not in density
  EXPECT_TRUE(t.isActive(1, 1, 1));
  EXPECT_TRUE(r.isActive(1, 1, 1));
  EXPECT_NEAR(t.value(1, 1, 1), 5.0f, 1e-3f);
  // u = 0.5 -> smoothstep 0.5, fuel factor 0.5.
  EXPECT_NEAR(f.value(2, 1, 1), 0.25f, 1e-3f);
  EXPECT_NEAR(d.value(3, 1, 1), 0.8f, 1e-3f);
  EXPECT_FALSE(t.isActive(4, 1, 1));
  EXPECT_NEAR(r.value(3, 1, 1), 1.0f, 1e-4f);   // capped at 1
  EXPECT_NEAR(g.value(3, 1, 1), -0.2f, 1e-3f);  // negatives pass
}

// The derived flame's ramp spans ignition +- a quarter of the ignition, at
// least +- 1: one side of the floor each. A voxel with fuel 1.5 a quarter
// of the way up the ramp: 1.5 below ignition 12 (+- 3), 0.5 below ignition
// 2 (+- 1, not +- 0.5); smoothstep 0.15625 times the fuel factor 0.5.
TEST_F(ExportFrameTest, DerivedFlameRampWidthOnEachSideOfItsFloor) {
  activate({{0, 0, 0}});
  const float cases[][2] = {{12.0f, 10.5f}, {2.0f, 1.5f}};  // ignition, temperature
  for (const auto& c : cases) {
    const float ignition = c[0], temperature = c[1];
    setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.0f; });
    setHalf(sim_->temperature, [&](int32_t x, int32_t y, int32_t z) {
      return x == 2 && y == 1 && z == 3 ? temperature : 0.0f;
    });
    setHalf(sim_->fuel, [](int32_t x, int32_t y, int32_t z) { return x == 2 && y == 1 && z == 3 ? 1.5f : 0.0f; });
    settle();
    sim_->flameLive = false;
    sim_->fireSeen = false;
    const std::string path = file("ramp.0000.nvdb");
    char error[256];
    VdbGridSet* set = fillVdbGridsFromSim(sim_, path.c_str(), 64, 0.5f, 1e-4f, 1 | 2, ignition, 1.0f, nullptr, error,
                                          sizeof(error));
    ASSERT_NE(set, nullptr) << ignition;
    ASSERT_TRUE(writeVdbFrame(set, nullptr, 0));
    deleteVdbGridSet(set);
    VolumeGridList grids;
    ASSERT_TRUE(readVolumeFile(path.c_str(), &grids, error, sizeof(error))) << error;
    VolumeSampler f(gridNamed(grids, "flame"));
    EXPECT_NEAR(f.value(2, 1, 3), 0.078125f, 1e-3f) << "ignition " << ignition;
  }
}

// The file kind follows the last four characters of the path, any case.
TEST_F(ExportFrameTest, FileKindFollowsTheExtension) {
  activate({{0, 0, 0}});
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return x < 4 ? 0.5f : 0.0f; });
  settle();
  const struct {
    const char* name;
    bool openVdb;
  } cases[] = {{"a.0000.VDB", true}, {"b.0000.Vdb", true}, {"c.0000.nvdb", false}, {"d.0000.vdbx", false},
               {"e.0000.nvdb.vdb", true}, {"vdb", false}};
  for (const auto& c : cases) {
    const std::string path = file(c.name);
    VdbGridSet* set = fillVdbGridsFromSim(sim_, path.c_str(), 64, 1.0f, 1e-4f, 1, 1.0f, 0.0f, nullptr, nullptr, 0);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(writeVdbFrame(set, nullptr, 0)) << c.name;
    deleteVdbGridSet(set);
    EXPECT_TRUE(fileStartsWith(path, c.openVdb ? std::string(" BDV", 4) : std::string("NanoVDB0"))) << c.name;
  }
}

// Failures: a null solver or path, a folder that does not exist, and a disk
// that is always full (the library would not notice the short file).
TEST_F(ExportFrameTest, FailuresAreReported) {
  char error[128] = "x";
  EXPECT_EQ(fillVdbGridsFromSim(nullptr, "a.vdb", 64, 1.0f, 1e-4f, 1, 1.0f, 0.0f, nullptr, error, sizeof(error)),
            nullptr);
  EXPECT_STREQ(error, "VDB export: null solver/path");
  EXPECT_EQ(fillVdbGridsFromSim(sim_, nullptr, 64, 1.0f, 1e-4f, 1, 1.0f, 0.0f, nullptr, nullptr, 0), nullptr);
  EXPECT_FALSE(writeVdbFrame(nullptr, error, sizeof(error)));

  activate({{0, 0, 0}});
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
  settle();
  // The full device under a name of the test's own where the test may make a
  // node: a writer that wrongly replaced a device by rename then replaces this
  // node, never the system's /dev/full (which only root could replace).
  std::string full = file("full");
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) full = "/dev/full";
  for (std::string path : {file("missing/x.0000.vdb"), file("missing/x.0000.nvdb"), full, full + ".vdb"}) {
    if (path == full + ".vdb") {
      // An OpenVDB file onto the full device, through a link with the extension.
      path = file("full.0000.vdb");
      fs::create_symlink(full, path);
    }
    if (!fs::exists(full) && path.find("full") != std::string::npos) continue;
    VdbGridSet* set = fillVdbGridsFromSim(sim_, path.c_str(), 64, 1.0f, 1e-4f, 1, 1.0f, 0.0f, nullptr, nullptr, 0);
    ASSERT_NE(set, nullptr);
    char report[512] = {0};
    EXPECT_FALSE(writeVdbFrame(set, report, sizeof(report))) << path;
    EXPECT_EQ(std::string(report).rfind("VDB export: write failed: ", 0), 0u) << report;
    EXPECT_GT(std::strlen(report), std::strlen("VDB export: write failed: ")) << path;
    deleteVdbGridSet(set);
  }
}

}  // namespace
}  // namespace transport_test
