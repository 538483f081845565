#include "volume_io/volume_reader.h"

#include "volume_io/vdb_adapter_write.h"

#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using vdbtest::makeFloatGrid;
using vdbtest::makeVoxelGrid;

class VolumeReader : public ::testing::Test {
 protected:
  void SetUp() override {
    openvdb::initialize();
    dir_ = vdbtest::makeTempDir("reader");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { vdbtest::removeDir(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static openvdb::FloatGrid::Ptr cube(const char* name, float v) {
    return makeFloatGrid(name, 1.0, 0, 9, [v](int32_t, int32_t, int32_t) { return v; });
  }
  // A ".nvdb" file of a density and a metadata grid with the given voxels.
  std::string metaFile(const char* name, std::initializer_list<std::pair<int, float>> voxels) {
    auto meta = openvdb::FloatGrid::create(0.0f);
    meta->setName("_nimbra_meta");
    for (const auto& [i, v] : voxels) meta->tree().setValue(openvdb::Coord(i, 0, 0), v);
    const std::string p = path(name);
    vdbtest::writeNvdb(p, {cube("density", 1.0f), meta}, false, false);
    return p;
  }
  std::string dir_;
  char error_[600] = {0};
};

TEST_F(VolumeReader, ChoosesTheReaderByExtension) {
  vdbtest::writeVdb(path("frame.0001.VDB"), {cube("density", 1.0f)});
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path("frame.0001.VDB").c_str(), &grids, error_, sizeof(error_))) << error_;
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].name(), "density");
  EXPECT_EQ(grids[0].type(), VolumeValueType::Float);

  vdbtest::writeNvdb(path("frame.0001.nvdb"), {cube("density", 1.0f)}, true, false);
  for (const char* name : {"frame.0001.nvdb", "frame.0001.NVDB", "frame.0001.dat"}) {
    if (std::strcmp(name, "frame.0001.nvdb") != 0) vdbtest::writeBytes(path(name), vdbtest::readBytes(path("frame.0001.nvdb")));
    ASSERT_TRUE(readVolumeFile(path(name).c_str(), &grids, error_, sizeof(error_))) << name << ": " << error_;
    ASSERT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids[0].type(), VolumeValueType::Fp16);
  }
  // OpenVDB bytes under a NanoVDB name are read as NanoVDB, and refused.
  vdbtest::writeBytes(path("wrong.nvdb"), vdbtest::readBytes(path("frame.0001.VDB")));
  EXPECT_FALSE(readVolumeFile(path("wrong.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_STREQ(error_, "read failed: an OpenVDB file under a NanoVDB name: rename it .vdb");
  // Bytes of neither format (a scene file chosen as a volume) say so.
  vdbtest::writeBytes(path("comp.nvdb"), std::string(64, '{'));
  EXPECT_FALSE(readVolumeFile(path("comp.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_EQ(std::string(error_).rfind("read failed: not a .vdb or .nvdb volume", 0), 0u) << error_;
}

// A NanoVDB file followed by bytes that are no segment (zeros a copy or a
// full disk left behind) is refused for those bytes, named as such; a second
// segment cut inside its header is a cut header; zeros alone are neither
// format.
TEST_F(VolumeReader, BytesAfterANanoFilesGridsAreNamedAsSuch) {
  vdbtest::writeNvdb(path("frame.nvdb"), {cube("density", 1.0f)}, false, false);
  const std::string whole = vdbtest::readBytes(path("frame.nvdb"));
  const struct {
    std::string tail;
    std::string error;
  } cases[] = {
      {std::string(4096, '\0'), "read failed: the NanoVDB file's last 4096 bytes, after its grids, are not a grid"},
      {std::string(20, '\0'), "read failed: the NanoVDB file's last 20 bytes, after its grids, are not a grid"},
      {std::string(7, '\0'), "read failed: the NanoVDB file's last 7 bytes, after its grids, are not a grid"},
      {"NanoVDC and more", "read failed: the NanoVDB file's last 16 bytes, after its grids, are not a grid"},
      {whole.substr(0, 12), "read failed: truncated NanoVDB segment header"},
      {whole.substr(0, 8), "read failed: truncated NanoVDB segment header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    vdbtest::writeBytes(path("tail.nvdb"), whole + c.tail);
    VolumeGridList grids;
    EXPECT_FALSE(readVolumeFile(path("tail.nvdb").c_str(), &grids, error_, sizeof(error_)));
    EXPECT_EQ(std::string(error_), c.error);
    VolumeWorldBounds bounds{};
    EXPECT_FALSE(readDensityWorldBounds(path("tail.nvdb").c_str(), &bounds));
  }
  vdbtest::writeBytes(path("zeros.nvdb"), std::string(4096, '\0'));
  VolumeGridList grids;
  EXPECT_FALSE(readVolumeFile(path("zeros.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_EQ(std::string(error_).rfind("read failed: not a .vdb or .nvdb volume", 0), 0u) << error_;
  vdbtest::writeBytes(path("two.nvdb"), whole + whole);
  ASSERT_TRUE(readVolumeFile(path("two.nvdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  EXPECT_EQ(grids.size(), 2u);
}

// A folder whose name holds a terminal escape, a carriage return, a line
// feed and a backslash: every message that names a file under it shows
// them as escapes, reading (".vdb" and ".nvdb", missing or not a regular
// file) and writing (into a missing folder) alike.
TEST_F(VolumeReader, PathsInMessagesAreEscaped) {
  const std::string folder = path("shot\x1b]0;x\x07\r\n\\");
  const std::string shown = dir_ + "/shot\\x1b]0;x\\x07\\r\\n\\\\";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/held.0001.vdb").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/held.0001.nvdb").c_str(), 0755), 0);
  const struct {
    const char* name;
    const char* said;
  } reads[] = {{"/gone.0001.vdb", "read failed (.vdb): IoError: could not open file "},
               {"/held.0001.vdb", "read failed (.vdb): "},
               {"/gone.0001.nvdb", "read failed: Unable to open file named \""},
               {"/held.0001.nvdb", "read failed: "}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    VolumeGridList grids;
    EXPECT_FALSE(readVolumeFile((folder + r.name).c_str(), &grids, error_, sizeof(error_)));
    EXPECT_EQ(std::string(error_).rfind(r.said + shown + r.name, 0), 0u) << error_;
    for (const char c : std::string(error_)) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << error_;
  }
  std::vector<VolumeGridHandle> none;
  std::string why;
  for (const char* name : {"/missing/frame.0001.vdb", "/missing/frame.0001.nvdb"}) {
    SCOPED_TRACE(name);
    const std::string to = folder + name;
    EXPECT_FALSE(isOpenVdbPath(to.c_str()) ? writeOpenVdbGrids(to.c_str(), none, &why)
                                            : writeNanoVdbFile(to.c_str(), none, &why));
    EXPECT_NE(why.find(shown + "/missing/"), std::string::npos) << why;
    for (const char c : why) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << why;
  }
  ::rmdir((folder + "/held.0001.vdb").c_str());
  ::rmdir((folder + "/held.0001.nvdb").c_str());
  ::rmdir(folder.c_str());
}

TEST_F(VolumeReader, ConvertsSupportedGridsAndCountsTheRest) {
  auto velocity = openvdb::Vec3SGrid::create();
  velocity->setName("velocity");
  velocity->tree().setValue(openvdb::Coord(1, 2, 3), openvdb::Vec3s(1, 2, 3));
  auto big = openvdb::Int64Grid::create();
  big->setName("ids");
  big->tree().setValue(openvdb::Coord(0), 7);
  vdbtest::writeVdb(path("mixed.vdb"), {cube("density", 1.0f), cube("temperature", 2.0f), velocity, big});
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path("mixed.vdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  ASSERT_EQ(grids.size(), 3u);
  EXPECT_EQ(grids[0].name(), "density");
  EXPECT_EQ(grids[1].name(), "temperature");
  EXPECT_EQ(grids[2].name(), "velocity");
  EXPECT_EQ(grids[2].type(), VolumeValueType::Vec3f);
  VolumeSampler s(&grids[2]);
  float v[3];
  s.vector(1, 2, 3, v);
  EXPECT_EQ(v[1], 2.0f);

  // A repeated name is read serially; both grids convert.
  vdbtest::writeVdb(path("twice.vdb"), {cube("density", 1.0f), cube("density", 3.0f)});
  ASSERT_TRUE(readVolumeFile(path("twice.vdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  EXPECT_EQ(grids.size(), 2u);
}

TEST_F(VolumeReader, AFileOfMasksAndPointsHasNothingToConvert) {
  auto mask = openvdb::BoolGrid::create(false);
  mask->setName("mask");
  mask->tree().setValue(openvdb::Coord(0), true);
  auto points = vdbtest::makePointsGrid({{0, 0, 0}, {1, 1, 1}}, 0.5);
  points->setName("points");
  vdbtest::writeVdb(path("points.vdb"), {mask, points});
  VolumeGridList grids;
  EXPECT_FALSE(readVolumeFile(path("points.vdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_EQ(std::string(error_).rfind("read failed (.vdb): no grid it can read (2 skipped: bool, points)", 0), 0u) << error_;
  EXPECT_NE(std::string(error_).find(": a volume is drawn from a float (or half) grid, the one named density or else "
                                     "the first; point, bool and mask grids are not read"),
            std::string::npos)
      << error_;
}

TEST_F(VolumeReader, TheFrameFilterConvertsOnlyTheGridsTheLoadUses) {
  vdbtest::writeVdb(path("extra.vdb"), {cube("density", 1.0f), cube("junk", 1.0f), cube("flame", 1.0f)});
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path("extra.vdb").c_str(), &grids, error_, sizeof(error_), &frameLoadGridFilter()));
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_EQ(grids[0].name(), "density");
  EXPECT_EQ(grids[1].name(), "flame");
  // Without a density the first float grid, in the library's order, stands
  // in for it: the one an unfiltered read lists first.
  vdbtest::writeVdb(path("nodensity.vdb"), {cube("smoke", 1.0f), cube("other", 1.0f)});
  ASSERT_TRUE(readVolumeFile(path("nodensity.vdb").c_str(), &grids, error_, sizeof(error_)));
  ASSERT_EQ(grids.size(), 2u);
  const std::string first = grids[0].name();
  ASSERT_TRUE(readVolumeFile(path("nodensity.vdb").c_str(), &grids, error_, sizeof(error_), &frameLoadGridFilter()));
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].name(), first);
}

TEST_F(VolumeReader, MissingEmptyTruncatedAndDamagedFilesFailWithTheirReason) {
  VolumeGridList grids;
  EXPECT_FALSE(readVolumeFile(path("missing.0001.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_EQ(std::string(error_).rfind("read failed: Unable to open file", 0), 0u) << error_;
  EXPECT_FALSE(readVolumeFile(path("missing.0001.vdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_EQ(std::string(error_).rfind("read failed (.vdb): ", 0), 0u) << error_;
  EXPECT_GT(std::strlen(error_), std::strlen("read failed (.vdb): ")) << error_;

  vdbtest::writeBytes(path("empty.nvdb"), "");
  EXPECT_TRUE(readVolumeFile(path("empty.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_TRUE(grids.empty());
  vdbtest::writeBytes(path("empty.vdb"), "");
  EXPECT_FALSE(readVolumeFile(path("empty.vdb").c_str(), &grids, error_, sizeof(error_)));

  vdbtest::writeNvdb(path("whole.nvdb"), {cube("density", 1.0f), cube("temperature", 5.0f)}, false, false);
  const std::string whole = vdbtest::readBytes(path("whole.nvdb"));
  vdbtest::writeVdb(path("whole.vdb"), {cube("density", 1.0f), cube("temperature", 5.0f)});
  const std::string wholeVdb = vdbtest::readBytes(path("whole.vdb"));
  for (size_t cut : {size_t{3}, size_t{17}, size_t{200}, whole.size() / 2, whole.size() - 1}) {
    vdbtest::writeBytes(path("cut.nvdb"), whole.substr(0, cut));
    EXPECT_FALSE(readVolumeFile(path("cut.nvdb").c_str(), &grids, error_, sizeof(error_))) << cut;
    EXPECT_EQ(std::string(error_).rfind("read failed: ", 0), 0u) << error_;
  }
  for (size_t cut : {size_t{3}, size_t{40}, wholeVdb.size() / 2}) {
    vdbtest::writeBytes(path("cut.vdb"), wholeVdb.substr(0, cut));
    EXPECT_FALSE(readVolumeFile(path("cut.vdb").c_str(), &grids, error_, sizeof(error_))) << cut;
    EXPECT_EQ(std::string(error_).rfind("read failed (.vdb): ", 0), 0u) << error_;
  }

  // A tree whose leaf array points outside the grid is refused before the
  // leaves are read.
  std::string damaged = whole;
  const uint32_t nameSize = *reinterpret_cast<const uint32_t*>(whole.data() + 16 + 136);
  const size_t treeAt = 16 + 176 * 2 + nameSize + std::strlen("temperature") + 1 + 672;
  const uint64_t far = 1ull << 40;
  std::memcpy(damaged.data() + treeAt, &far, 8);
  vdbtest::writeBytes(path("damaged.nvdb"), damaged);
  EXPECT_FALSE(readVolumeFile(path("damaged.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_NE(std::string(error_).find("is damaged (its tree record puts the leaf nodes at byte 1099511627776 of the tree"), std::string::npos) << error_;

  // A grid claiming more memory than the file could ever hold.
  std::string huge = whole;
  const uint64_t claim = 1ull << 50;
  std::memcpy(huge.data() + 16, &claim, 8);
  vdbtest::writeBytes(path("huge.nvdb"), huge);
  EXPECT_FALSE(readVolumeFile(path("huge.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_NE(std::string(error_).find("impossible size"), std::string::npos) << error_;
}

TEST_F(VolumeReader, ANewerNanoVdbFormatIsRefusedByName) {
  vdbtest::writeNvdb(path("new.nvdb"), {cube("density", 1.0f)}, false, false);
  std::string bytes = vdbtest::readBytes(path("new.nvdb"));
  bytes[7] = '2';  // the file magic of later NanoVDB releases
  vdbtest::writeBytes(path("new.nvdb"), bytes);
  VolumeGridList grids;
  EXPECT_FALSE(readVolumeFile(path("new.nvdb").c_str(), &grids, error_, sizeof(error_)));
  EXPECT_NE(std::string(error_).find("newer NanoVDB (format NanoVDB2)"), std::string::npos) << error_;
}

// A box of three different extents, off the origin by a different count on
// every axis, in a grid whose voxels have three different sizes and which is
// moved on every axis: from either format the world box runs from the first
// voxel's lower faces to the last voxel's upper faces, and the voxel size is
// the one along x.
TEST_F(VolumeReader, WorldBoundsOfTheDensityGrid) {
  auto box = makeFloatGrid("density", 1.0, 0, 9, [](int x, int y, int z) {
    return x >= 2 && y >= 4 && y <= 6 && z >= 1 && z <= 3 ? 1.0f : 0.0f;
  });
  openvdb::math::Mat4d m = openvdb::math::Mat4d::identity();
  m.preScale(openvdb::Vec3d(0.5, 0.25, 2.0));
  m.postTranslate(openvdb::Vec3d(1.5, -3.0, 0.75));
  box->setTransform(openvdb::math::Transform::createLinearTransform(m));
  vdbtest::writeVdb(path("box.vdb"), {box});
  vdbtest::writeNvdb(path("box.nvdb"), {box}, false, false);
  const double lo[3] = {1.5 + 2 * 0.5, -3.0 + 4 * 0.25, 0.75 + 1 * 2.0};
  const double hi[3] = {1.5 + 10 * 0.5, -3.0 + 7 * 0.25, 0.75 + 4 * 2.0};
  VolumeWorldBounds b{};
  for (const char* file : {"box.vdb", "box.nvdb"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(readDensityWorldBounds(path(file).c_str(), &b));
    for (int a = 0; a < 3; ++a) {
      EXPECT_DOUBLE_EQ(b.worldMin[a], lo[a]) << a;
      EXPECT_DOUBLE_EQ(b.worldMax[a], hi[a]) << a;
    }
    EXPECT_DOUBLE_EQ(b.voxelSize, 0.5);
  }

  auto empty = openvdb::FloatGrid::create(0.0f);
  empty->setName("density");
  vdbtest::writeVdb(path("empty_density.vdb"), {empty});
  EXPECT_FALSE(readDensityWorldBounds(path("empty_density.vdb").c_str(), &b));
  double mn[3], mx[3];
  EXPECT_FALSE(readVdbGridWorldBounds(path("box.vdb").c_str(), "Density", mn, mx, nullptr, error_, sizeof(error_)));
  EXPECT_STREQ(error_, "grid 'Density' not present");
  EXPECT_FALSE(readDensityWorldBounds(path("missing.vdb").c_str(), &b));
}

TEST_F(VolumeReader, MetadataRangesAreSanitised) {
  NimbraMetaRanges r{};
  ASSERT_TRUE(readNimbraMeta(metaFile("m1.nvdb", {{7, 2.0f}, {8, 1500.0f}, {9, 0.1f}, {10, 300.0f}, {11, 1.0f}, {12, 1.0f}}).c_str(), &r));
  EXPECT_EQ(r.densityMax, 2.0f);
  EXPECT_EQ(r.temperatureMax, 1500.0f);
  EXPECT_EQ(r.densityMin, 0.1f);
  EXPECT_EQ(r.temperatureMin, 300.0f);
  EXPECT_EQ(r.flameMax, 1.0f);
  EXPECT_EQ(r.flameMin, 0.0f);  // equal to the maximum

  const NimbraMetaRanges untouched{-1, -1, -1, -1, -1, -1};
  r = untouched;
  EXPECT_FALSE(readNimbraMeta(metaFile("m2.nvdb", {{9, 0.5f}, {10, 200.0f}}).c_str(), &r));
  EXPECT_FALSE(readNimbraMeta(metaFile("m3.nvdb", {{7, 5e9f}}).c_str(), &r));
  EXPECT_EQ(r.densityMax, -1.0f);

  EXPECT_EQ(readNimbraMetaResolution(metaFile("r1.nvdb", {{0, 255.6f}}).c_str()), 256);
  for (float v : {4096.0f, 0.0f, -3.0f}) {
    EXPECT_EQ(readNimbraMetaResolution(metaFile("r2.nvdb", {{0, v}}).c_str()), 0) << v;
  }
  vdbtest::writeVdb(path("plain.vdb"), {cube("density", 1.0f)});
  EXPECT_EQ(readNimbraMetaResolution(path("plain.vdb").c_str()), 0);

  // Stored as a double grid it is not the metadata grid.
  auto dmeta = openvdb::DoubleGrid::create(0.0);
  dmeta->setName("_nimbra_meta");
  dmeta->tree().setValue(openvdb::Coord(0), 128.0);
  dmeta->tree().setValue(openvdb::Coord(7, 0, 0), 3.0);
  vdbtest::writeDoubleNvdb(path("double.nvdb"), *dmeta);
  EXPECT_EQ(readNimbraMetaResolution(path("double.nvdb").c_str()), 0);
  EXPECT_FALSE(readNimbraMeta(path("double.nvdb").c_str(), &r));
}

TEST_F(VolumeReader, NamedFloatGridsFromOpenVdbFiles) {
  auto v = openvdb::Vec3SGrid::create();
  v->setName("velocity");
  v->tree().setValue(openvdb::Coord(0), openvdb::Vec3s(1, 0, 0));
  vdbtest::writeVdb(path("named.vdb"), {cube("density", 1.0f), v});
  VolumeGridHandle h;
  EXPECT_TRUE(loadVdbFloatGridAsNano(path("named.vdb").c_str(), "density", &h, error_, sizeof(error_)));
  EXPECT_FALSE(loadVdbFloatGridAsNano(path("named.vdb").c_str(), "velocity", &h, error_, sizeof(error_)));
  EXPECT_STREQ(error_, "grid 'velocity' is not a FloatGrid");
  EXPECT_FALSE(loadVdbFloatGridAsNano(path("named.vdb").c_str(), "heat", &h, error_, sizeof(error_)));
  EXPECT_STREQ(error_, "grid 'heat' not present");
  EXPECT_FALSE(loadVdbFloatGridAsNano("", "density", &h, error_, sizeof(error_)));
  EXPECT_STREQ(error_, "no path/name");
}

// Build grids converted to float and to Fp16 come back from the ".vdb" writer
// as float grids with their voxels; a grid of any other type is refused.
TEST_F(VolumeReader, GridsWrittenAsOpenVdbReadBackAsFloat) {
  std::vector<VolumeGridHandle> handles;
  std::string why;
  for (const auto& [name, type] : {std::pair{"density", VolumeStoreType::Float}, {"heat", VolumeStoreType::Fp16}}) {
    VolumeBuildGrid g(name, VolumeGridClass::FogVolume);
    g.setValue(1, 2, 3, 0.5f);
    g.setValue(4, 5, 6, 2.0f);
    VolumeGridHandle h;
    ASSERT_TRUE(convertBuildGrid(g, type, &h, &why)) << why;
    handles.push_back(std::move(h));
  }
  ASSERT_TRUE(writeOpenVdbGrids(path("back.vdb").c_str(), handles, &why)) << why;
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path("back.vdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  ASSERT_EQ(grids.size(), 2u);
  for (size_t i = 0; i < grids.size(); ++i) {
    EXPECT_EQ(grids[i].name(), i == 0 ? "density" : "heat");
    EXPECT_EQ(grids[i].type(), VolumeValueType::Float);
    int32_t lo[3], hi[3];
    ASSERT_TRUE(grids[i].indexBounds(lo, hi));
    EXPECT_EQ(std::vector<int32_t>(lo, lo + 3), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<int32_t>(hi, hi + 3), (std::vector<int32_t>{4, 5, 6}));
  }

  auto v = openvdb::Vec3SGrid::create();
  v->setName("velocity");
  v->tree().setValue(openvdb::Coord(0), openvdb::Vec3s(1, 0, 0));
  vdbtest::writeVdb(path("vector.vdb"), {v});
  ASSERT_TRUE(readVolumeFile(path("vector.vdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_FALSE(writeOpenVdbGrids(path("vector_back.vdb").c_str(), grids, &why));
  EXPECT_EQ(why, "grid \"velocity\" is neither float nor Fp16");
}

}  // namespace

namespace {

// A name as messages show it, byte by byte, at each edge of the printable
// range: the last control byte and the space, the tilde and DEL, the first
// byte past ASCII and the last, with both hex digits of an escape different.
TEST(PrintableName, EscapesEachByteOutsideThePrintableRange) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {std::string("\0", 1), "\\x00"},
      {"\x01", "\\x01"},
      {"\x1f", "\\x1f"},
      {" ", " "},
      {"~", "~"},
      {"\x7f", "\\x7f"},
      {"\x80", "\\x80"},
      {"\xa5", "\\xa5"},
      {"\xff", "\\xff"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\\", "\\\\"},
      {"\x0b", "\\x0b"},
      {"a\x1e" "b", "a\\x1eb"},
      {"d\xc3\xa9nsit\xc3\xa9", "d\\xc3\\xa9nsit\\xc3\\xa9"},
      {"smoke 01/!#[]", "smoke 01/!#[]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printableName(c.name), c.shown) << c.shown;
}

// A build grid's transform (world = index * scale + translation, each axis
// its own offset) and its values survive the conversion, both writers and
// the readers; the handles lent to the NanoVDB writer come back, each to its
// own grid.
TEST_F(VolumeReader, BuildGridsKeepTheirTransformThroughBothWriters) {
  std::vector<VolumeGridHandle> handles;
  std::string why;
  const struct {
    const char* name;
    VolumeStoreType type;
    double scale, t[3];
  } grids[] = {{"density", VolumeStoreType::Float, 0.5, {1.25, -2.5, 3.75}},  // in order of their names, as
               {"fuel", VolumeStoreType::Fp16, 0.25, {-0.75, 0.5, -1.5}},    // the ".vdb" reader lists them
               {"heat", VolumeStoreType::Float, 2.0, {4.0, -8.0, 0.125}}};
  for (const auto& g : grids) {
    VolumeBuildGrid b(g.name, VolumeGridClass::FogVolume);
    b.setTransform(g.scale, g.t[0], g.t[1], g.t[2]);
    b.setValue(1, 2, 3, 0.5f);
    b.setValue(6, 4, 5, 2.0f);
    VolumeGridHandle h;
    ASSERT_TRUE(convertBuildGrid(b, g.type, &h, &why)) << why;
    handles.push_back(std::move(h));
  }
  auto expectGrids = [&](const std::vector<VolumeGridHandle>& read, bool fp16Kept) {
    ASSERT_EQ(read.size(), std::size(grids));
    for (size_t i = 0; i < read.size(); ++i) {
      SCOPED_TRACE(grids[i].name);
      ASSERT_TRUE(read[i].valid());
      EXPECT_EQ(read[i].name(), grids[i].name);
      const bool fp16 = fp16Kept && grids[i].type == VolumeStoreType::Fp16;
      EXPECT_EQ(read[i].type(), fp16 ? VolumeValueType::Fp16 : VolumeValueType::Float);
      int32_t lo[3], hi[3];
      ASSERT_TRUE(read[i].indexBounds(lo, hi));
      EXPECT_EQ(std::vector<int32_t>(lo, lo + 3), (std::vector<int32_t>{1, 2, 3}));
      EXPECT_EQ(std::vector<int32_t>(hi, hi + 3), (std::vector<int32_t>{6, 4, 5}));
      double w[3];
      read[i].indexToWorld(2, 3, 7, w);
      const double index[3] = {2, 3, 7};
      for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(w[a], index[a] * grids[i].scale + grids[i].t[a]) << "axis " << a;
      // Voxels never set, in a leaf that holds one and far from both, are
      // the background of 0.
      VolumeSampler s(&read[i]);
      for (const auto& [x, y, z] : {std::array<int32_t, 3>{1, 2, 4}, {100, -50, 7}}) {
        EXPECT_FALSE(s.isActive(x, y, z)) << x;
        EXPECT_EQ(s.value(x, y, z), 0.0f) << x;
      }
    }
  };
  expectGrids(handles, true);
  ASSERT_TRUE(writeNanoVdbFile(path("built.nvdb").c_str(), handles, &why)) << why;
  expectGrids(handles, true);
  ASSERT_TRUE(writeOpenVdbGrids(path("built.vdb").c_str(), handles, &why)) << why;
  for (const char* file : {"built.nvdb", "built.vdb"}) {
    SCOPED_TRACE(file);
    VolumeGridList read;
    ASSERT_TRUE(readVolumeFile(path(file).c_str(), &read, error_, sizeof(error_))) << error_;
    expectGrids(read, std::string(file) == "built.nvdb");
  }
}

}  // namespace

namespace {

// The 8^3 blocks of a grid that overlap a box whose three sides differ and
// whose low corner is off the block grid and below zero on one axis: leaves
// just in and a block out of the box on its sides, a tile of a lower node,
// of an upper node and of the root, each of its own value. Against the
// blocks of the box tested one by one against each leaf and tile; a limit
// of exactly their count passes and one less refuses.
TEST_F(VolumeReader, BlocksOverlappingABoxAreTheLeavesAndTileBlocksInIt) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName("density");
  // Leaves that touch each side of the box from inside (their last voxel on
  // its low side, their first on its high side) and leaves a block past it.
  const openvdb::Coord voxels[] = {{1, 2, 133},    {-3, 50, 200},  {151, 9, 140},  {153, 9, 140},
                                   {161, 9, 140},  {20, 141, 250}, {20, 147, 250}, {60, 60, 301},
                                   {60, 60, 127},  {60, 60, 305},  {60, 60, 313}};
  for (size_t i = 0; i < std::size(voxels); ++i) g->tree().setValue(voxels[i], 0.5f + 0.25f * float(i));
  struct Tile {
    int level;
    openvdb::Coord origin;
    int64_t dim;
    float value;
  } tiles[] = {{1, {8, 16, 136}, 8, 2.5f}, {2, {128, 128, 256}, 128, 3.25f}, {3, {0, -4096, 0}, 4096, 4.75f}};
  for (const Tile& t : tiles) g->tree().addTile(t.level, t.origin, t.value, true);
  vdbtest::writeNvdb(path("blocks.nvdb"), {g}, false, false);
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path("blocks.nvdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  ASSERT_EQ(grids.size(), 1u);

  const int32_t lo[3] = {7, -5, 135}, hi[3] = {152, 136, 304};
  // Reference: leaves by their origins, tile blocks from the box's blocks.
  std::set<std::array<int32_t, 3>> leaves;
  for (const auto& v : voxels) {
    const std::array<int32_t, 3> o = {v.x() & ~7, v.y() & ~7, v.z() & ~7};
    bool in = true;
    for (int a = 0; a < 3; ++a) in = in && o[a] + 7 >= lo[a] && o[a] <= hi[a];
    if (in) leaves.insert(o);
  }
  std::map<std::array<int32_t, 3>, float> tileBlocks;
  for (int32_t x = lo[0] & ~7; x <= hi[0]; x += 8)
    for (int32_t y = lo[1] & ~7; y <= hi[1]; y += 8)
      for (int32_t z = lo[2] & ~7; z <= hi[2]; z += 8)
        for (const Tile& t : tiles) {
          const int32_t b[3] = {x, y, z};
          bool in = true;
          for (int a = 0; a < 3; ++a) in = in && b[a] >= t.origin[a] && b[a] < t.origin[a] + t.dim;
          if (in) tileBlocks[{x, y, z}] = t.value;
        }
  ASSERT_EQ(leaves.size(), 6u);
  ASSERT_GT(tileBlocks.size(), 400u);

  std::vector<VolumeBlock> blocks;
  ASSERT_TRUE(collectVolumeBlocks(grids[0], lo, hi, 1 << 20, &blocks));
  std::set<std::array<int32_t, 3>> seenLeaves;
  std::map<std::array<int32_t, 3>, float> seenTiles;
  bool tileSeen = false;
  for (const VolumeBlock& b : blocks) {
    const std::array<int32_t, 3> o = {b.origin[0], b.origin[1], b.origin[2]};
    if (b.leafIndex >= 0) {
      EXPECT_FALSE(tileSeen) << "leaves come first";
      EXPECT_TRUE(seenLeaves.insert(o).second);
      uint64_t mask[8];
      float values[512];
      readVolumeBlock(grids[0], b, mask, values);
      int on = 0;
      for (size_t i = 0; i < std::size(voxels); ++i) {
        if ((voxels[i].x() & ~7) != o[0] || (voxels[i].y() & ~7) != o[1] || (voxels[i].z() & ~7) != o[2]) continue;
        const int n = ((voxels[i].x() & 7) << 6) | ((voxels[i].y() & 7) << 3) | (voxels[i].z() & 7);
        EXPECT_TRUE((mask[n >> 6] >> (n & 63)) & 1) << i;
        EXPECT_EQ(values[n], 0.5f + 0.25f * float(i));
        ++on;
      }
      EXPECT_EQ(on, 1) << "one voxel in each leaf";
    } else {
      tileSeen = true;
      EXPECT_TRUE(seenTiles.emplace(o, b.tileValue).second);
    }
  }
  EXPECT_EQ(seenLeaves, leaves);
  EXPECT_EQ(seenTiles, tileBlocks);

  const int64_t count = static_cast<int64_t>(blocks.size());
  std::vector<VolumeBlock> limited;
  EXPECT_TRUE(collectVolumeBlocks(grids[0], lo, hi, count, &limited));
  EXPECT_EQ(limited.size(), blocks.size());
  EXPECT_FALSE(collectVolumeBlocks(grids[0], lo, hi, count - 1, &limited));
  EXPECT_TRUE(limited.empty());
}

}  // namespace

namespace {

// A vector grid read through a sampler block by block: a leaf's voxel, an
// inactive voxel of the same leaf, a tile of a lower node and the background,
// each of three different components, then the leaf again.
TEST_F(VolumeReader, AVectorGridsLeafTileAndBackgroundSampleAsTheirValues) {
  const openvdb::Vec3s background(0.5f, -0.25f, 0.125f), voxel(4.0f, 5.5f, -6.0f), tile(1.5f, -2.5f, 3.75f);
  auto v = openvdb::Vec3SGrid::create(background);
  v->setName("velocity");
  v->tree().setValue(openvdb::Coord(1, 2, 3), voxel);
  v->tree().addTile(1, openvdb::Coord(16, 8, 24), tile, true);
  vdbtest::writeVdb(path("velocity.vdb"), {v});
  VolumeGridList grids;
  ASSERT_TRUE(readVolumeFile(path("velocity.vdb").c_str(), &grids, error_, sizeof(error_))) << error_;
  ASSERT_EQ(grids.size(), 1u);
  ASSERT_EQ(grids[0].type(), VolumeValueType::Vec3f);
  VolumeSampler s(&grids[0]);
  const struct {
    int32_t x, y, z;
    bool active;
    openvdb::Vec3s value;
  } reads[] = {{1, 2, 3, true, voxel},          {1, 2, 4, false, background}, {17, 9, 30, true, tile},
               {100, 100, 100, false, background}, {23, 15, 24, true, tile},     {1, 2, 3, true, voxel}};
  for (const auto& r : reads) {
    SCOPED_TRACE(std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.z));
    float out[3];
    s.vector(r.x, r.y, r.z, out);
    EXPECT_EQ(s.isActive(r.x, r.y, r.z), r.active);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(out[a], r.value[a]) << "component " << a;
  }
}

}  // namespace
