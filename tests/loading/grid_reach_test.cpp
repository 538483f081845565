// What the library reads of a ".vdb" file is what the walk checked: each grid
// at the descriptor the walk followed, never by a name that another grid's
// own name can take (a bool grid named like a repeated density's
// "density[1]"), an instance only through a parent whose tree was followed
// and is of its type, every Zip chunk whole under its own check. A ".nvdb"
// grid type or class past the library's tables is refused with its number,
// and names from files reach messages escaped. Each undamaged twin loads as
// before.
#include "volume_io/vdb_adapter.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_layout.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/IO.h>

#include <zlib.h>

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using vdbtest::get;
using vdbtest::put;
using vdbtest::VdbFields;
using vdbtest::VdbTreeFields;

namespace {

constexpr uint32_t kZip = openvdb::io::COMPRESS_ZIP;
constexpr uint32_t kMask = openvdb::io::COMPRESS_ACTIVE_MASK;

openvdb::FloatGrid::Ptr floatGrid(const std::string& name, float base, int32_t x, int32_t y, int32_t z);

class GridReach : public LoaderFolderTest {
 protected:
  GridReach() : LoaderFolderTest("reach") {}
  void write(const std::string& name, const openvdb::GridPtrVec& grids, uint32_t compression = kZip | kMask) {
    openvdb::io::File file(path(name));
    file.setCompression(compression);
    file.write(grids);
    file.close();
  }
  // Reads the file as the frame load does, its cost measured: every refusal
  // and every load here takes well under a second of the program's processor
  // time (which other jobs on a busy machine do not stretch, as they stretch
  // the wall clock's).
  bool read(const std::string& name, VolumeGridList* grids, std::vector<std::string>* unread = nullptr) {
    std::memset(error_, 0, sizeof(error_));
    const double start = processorSeconds();
    const bool ok = readVolumeFile(path(name).c_str(), grids, error_, sizeof(error_), &frameLoadGridFilter(), unread);
    EXPECT_LT(processorSeconds() - start, 1.0);
    return ok;
  }
  static double processorSeconds() {
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
  }
  void expectRefused(const std::string& name, const std::vector<std::string>& said) {
    VolumeGridList grids;
    EXPECT_FALSE(read(name, &grids)) << name;
    for (const std::string& s : said) EXPECT_NE(std::string(error_).find(s), std::string::npos) << error_;
  }
  void writeNvdbFloat(const std::string& name) {
    vdbtest::writeNvdb(path(name), {floatGrid("density", 3.5f, 1, 4, 2)}, false, false);
  }
  char error_[1024] = {0};
};

// A float grid of a few voxels, each value its own (per grid: base).
openvdb::FloatGrid::Ptr floatGrid(const std::string& name, float base, int32_t x, int32_t y, int32_t z) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName(name);
  g->setTransform(openvdb::math::Transform::createLinearTransform(0.25));
  for (int32_t i = 0; i < 5; ++i) g->tree().setValue(openvdb::Coord(x + i, y + 2 * i, z + 3 * i), base + 0.125f * i);
  return g;
}

openvdb::BoolGrid::Ptr boolGrid(const std::string& name) {
  auto g = openvdb::BoolGrid::create(false);
  g->setName(name);
  g->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
  for (int32_t i = 0; i < 40; ++i) g->tree().setValue(openvdb::Coord(i, 3 * i, 2 * i), true);
  return g;
}

// The value of each of the grid's five voxels in the handle.
void expectVoxels(const VolumeGridHandle& h, float base, int32_t x, int32_t y, int32_t z) {
  VolumeSampler s(&h);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(s.isActive(x + i, y + 2 * i, z + 3 * i)) << i;
    EXPECT_EQ(s.value(x + i, y + 2 * i, z + 3 * i), base + 0.125f * i) << i;
  }
}

// Two densities and a bool grid whose own name is the second density's
// repeat name: the library asked for "density[1]" would take the bool grid.
TEST_F(GridReach, ABoolGridNamedLikeARepeatedDensityNeverStandsInForIt) {
  const openvdb::GridPtrVec twin = {floatGrid("density", 1.5f, 1, 2, 3), floatGrid("density", 4.25f, 9, 5, 6)};
  write("twin.vdb", twin);
  openvdb::GridPtrVec withBool = twin;
  withBool.push_back(boolGrid("density[1]"));
  write("bool.vdb", withBool);

  for (const char* name : {"twin.vdb", "bool.vdb"}) {
    SCOPED_TRACE(name);
    VolumeGridList grids;
    std::vector<std::string> unread;
    ASSERT_TRUE(read(name, &grids, &unread)) << error_;
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0].name(), "density");
    EXPECT_EQ(grids[1].name(), "density");
    expectVoxels(grids[0], 1.5f, 1, 2, 3);
    expectVoxels(grids[1], 4.25f, 9, 5, 6);
    EXPECT_EQ(unread, std::string(name) == "bool.vdb" ? std::vector<std::string>{"density[1]"}
                                                       : std::vector<std::string>{});
  }

  // The bool tree lies about itself: it is never read, so the load is the same.
  std::string bytes = vdbtest::readBytes(path("bool.vdb"));
  const VdbFields fields(bytes);
  ASSERT_EQ(fields.grids.size(), 3u);
  // The bool grid's root child count, past the background byte and tile count.
  const size_t boolTree = bytes.find("UniformScaleMap", static_cast<size_t>(fields.grids[2].gridPos));
  ASSERT_NE(boolTree, std::string::npos);
  put<uint32_t>(bytes, boolTree + 15 + 120 + 4 + 1 + 4, 0x7fffffffu);
  vdbtest::writeBytes(path("bool_lying.vdb"), bytes);
  VolumeGridList grids;
  ASSERT_TRUE(read("bool_lying.vdb", &grids)) << error_;
  ASSERT_EQ(grids.size(), 2u);
  expectVoxels(grids[1], 4.25f, 9, 5, 6);

  // Asked by that name, the reader says it could mean two grids.
  VdbFileReader reader(path("bool.vdb").c_str());
  VolumeGridHandle h;
  std::string why;
  EXPECT_EQ(reader.readGridAsNano("density[1]", false, &h, &why), VdbReadStatus::Error);
  EXPECT_NE(why.find("\"density[1]\" is a grid's own and a repeat's"), std::string::npos) << why;
  VdbFileReader plain(path("twin.vdb").c_str());
  ASSERT_EQ(plain.readGridAsNano("density[1]", false, &h, &why), VdbReadStatus::Ok) << why;
  expectVoxels(h, 4.25f, 9, 5, 6);
}

// The file with grid `index`'s instance parent name replaced by `to`, of
// the same length.
std::string withParent(std::string bytes, size_t index, const std::string& to) {
  const VdbFields fields(bytes);
  const size_t type = fields.grids[index].typeLength;
  const size_t parent = type + 4 + get<uint32_t>(bytes, type);
  EXPECT_EQ(get<uint32_t>(bytes, parent), to.size());
  bytes.replace(parent + 4, to.size(), to);
  return bytes;
}

// A float grid sharing its tree with another is written as an instance of
// it: read through its parent's tree. Pointed at a bool grid (of a name of
// the same length), it would hand the library the bool tree: refused.
TEST_F(GridReach, AnInstanceIsReadOnlyThroughAParentTreeOfItsOwnType) {
  openvdb::FloatGrid::Ptr density = floatGrid("density", 2.75f, 4, 1, 7);
  openvdb::GridBase::Ptr smoke = density->copyGrid();  // shares the tree
  smoke->setName("flame");
  write("instance.vdb", {boolGrid("checker"), density, smoke});
  VolumeGridList grids;
  ASSERT_TRUE(read("instance.vdb", &grids)) << error_;
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_EQ(grids[0].name(), "density");
  EXPECT_EQ(grids[1].name(), "flame");
  expectVoxels(grids[0], 2.75f, 4, 1, 7);
  expectVoxels(grids[1], 2.75f, 4, 1, 7);

  const std::string bytes = vdbtest::readBytes(path("instance.vdb"));
  vdbtest::writeBytes(path("instance_of_bool.vdb"), withParent(bytes, 2, "checker"));
  expectRefused("instance_of_bool.vdb", {"damaged .vdb file: grid 3 of 3 (\"flame\") is an instance of \"checker\"",
                                         "Tree_bool_5_4_3 where the instance is a Tree_float_5_4_3"});
  vdbtest::writeBytes(path("instance_of_none.vdb"), withParent(bytes, 2, "dennsit"));
  expectRefused("instance_of_none.vdb", {"is an instance of \"dennsit\", which no grid before it is"});

  // A bool grid's own instance is of a kind the loader never reads: listed, not read.
  openvdb::BoolGrid::Ptr mask = boolGrid("checker");
  openvdb::GridBase::Ptr maskCopy = mask->copyGrid();
  maskCopy->setName("checker2");
  write("bool_instance.vdb", {mask, maskCopy, floatGrid("density", 0.5f, 3, 3, 3)});
  std::vector<std::string> unread;
  ASSERT_TRUE(read("bool_instance.vdb", &grids, &unread)) << error_;
  ASSERT_EQ(grids.size(), 1u);
  expectVoxels(grids[0], 0.5f, 3, 3, 3);
  EXPECT_EQ(unread, (std::vector<std::string>{"checker", "checker2"}));

  // Points and their instance, the same.
  auto points = vdbtest::makePointsGrid({{0.5, 1.5, 2.5}, {3.25, 1.0, 0.75}}, 0.5);
  points->setName("points");
  openvdb::GridBase::Ptr pointsCopy = points->copyGrid();
  pointsCopy->setName("points2");
  write("points_instance.vdb", {points, pointsCopy, floatGrid("density", 0.75f, 2, 5, 1)});
  ASSERT_TRUE(read("points_instance.vdb", &grids, &unread)) << error_;
  ASSERT_EQ(grids.size(), 1u);
  expectVoxels(grids[0], 0.75f, 2, 5, 1);
  EXPECT_EQ(unread, (std::vector<std::string>{"points", "points2"}));
}

// 512 values with little for a compressor to take.
float leafValue(int32_t x, int32_t y, int32_t z) {
  uint32_t h = static_cast<uint32_t>(x * 73856093) ^ static_cast<uint32_t>(y * 19349663) ^
               static_cast<uint32_t>(z * 83492791);
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  return 0.25f + static_cast<float>(h >> 8) / static_cast<float>(1u << 24);
}

// How a zlib stream inflates: its status at the end and the bytes out.
int inflateStatus(const std::string& zipped, uint64_t* out) {
  std::vector<uint8_t> buffer(1 << 16);
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.data()));
  z.avail_in = static_cast<uInt>(zipped.size());
  int status = Z_OK;
  *out = 0;
  while (status == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_FINISH);
    *out += buffer.size() - z.avail_out;
    if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;
  }
  inflateEnd(&z);
  return status;
}

// A density grid of one full leaf at the origin, each voxel its leafValue.
openvdb::FloatGrid::Ptr leafDensity() {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  for (int32_t x = 0; x < 8; ++x)
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t z = 0; z < 8; ++z) density->tree().setValue(openvdb::Coord(x, y, z), leafValue(x, y, z));
  return density;
}

// One byte of a leaf's Zip chunk changed where the stream still inflates to
// the leaf's 2,048 bytes: the library takes the garbled values, the walk
// refuses the stream by its own check.
TEST_F(GridReach, AGarbledZipChunkThatInflatesToItsLengthIsRefused) {
  const openvdb::FloatGrid::Ptr density = leafDensity();
  write("zip.vdb", {density, floatGrid("temperature", 300.5f, 2, 1, 4)});
  VolumeGridList grids;
  ASSERT_TRUE(read("zip.vdb", &grids)) << error_;
  ASSERT_EQ(grids.size(), 2u);
  {
    VolumeSampler s(&grids[0]);
    EXPECT_EQ(s.value(3, 6, 1), leafValue(3, 6, 1));
  }

  const std::string good = vdbtest::readBytes(path("zip.vdb"));
  const VdbFields fields(good);
  const VdbTreeFields tree(good, fields.grids[0], kZip | kMask, false);
  const int64_t n = get<int64_t>(good, tree.leafChunk);
  ASSERT_GT(n, 16);
  const std::string zipped = good.substr(tree.leafChunk + 8, static_cast<size_t>(n));
  uint64_t out = 0;
  ASSERT_EQ(inflateStatus(zipped, &out), Z_STREAM_END);
  ASSERT_EQ(out, 512u * 4u);
  // The first byte past the stream's header whose change keeps the length.
  std::string bad;
  for (size_t at = 2; at + 4 < zipped.size() && bad.empty(); ++at) {
    std::string garbled = zipped;
    garbled[at] = static_cast<char>(garbled[at] ^ 0x10);
    if (inflateStatus(garbled, &out) == Z_DATA_ERROR && out == 512u * 4u) {
      bad = good;
      bad.replace(tree.leafChunk + 8, garbled.size(), garbled);
    }
  }
  ASSERT_FALSE(bad.empty());
  vdbtest::writeBytes(path("garbled.vdb"), bad);
  // The library alone reads it, values and all.
  {
    openvdb::io::File file(path("garbled.vdb"));
    file.open(false);
    EXPECT_NO_THROW(file.readGrid("density"));
    file.close();
  }
  expectRefused("garbled.vdb", {"damaged .vdb file: grid 1 of 2 (\"density\") leaf 1 of 1",
                                "Zip chunk is damaged (incorrect data check)"});
}

// A leaf's Zip chunk replaced by a whole stream (its own check intact) of
// its 2,048 bytes with other values, a byte less or more, and four less or
// more: the values load, the others are refused by what they inflate to.
TEST_F(GridReach, AZipChunkOfOtherThanItsMasksBytesIsRefused) {
  const openvdb::FloatGrid::Ptr density = leafDensity();
  write("leaf.vdb", {density});
  const std::string good = vdbtest::readBytes(path("leaf.vdb"));
  const VdbFields fields(good);
  const VdbTreeFields tree(good, fields.grids[0], kZip | kMask, false);
  ASSERT_EQ(tree.leafChunk + 8 + static_cast<size_t>(get<int64_t>(good, tree.leafChunk)), good.size())
      << "the leaf's chunk ends the file";
  // The leaf's values doubled (voxel n = x*64 + y*8 + z), then bytes past them.
  auto withChunkOf = [&](size_t bytes) {
    std::string raw(bytes, '\x5a');
    for (int32_t n = 0; n < 512 && 4 * size_t(n) + 4 <= bytes; ++n) {
      const float v = 2.0f * leafValue(n >> 6, (n >> 3) & 7, n & 7);
      std::memcpy(raw.data() + 4 * n, &v, 4);
    }
    uLongf zippedSize = compressBound(static_cast<uLong>(bytes));
    std::string zipped(zippedSize, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(zipped.data()), &zippedSize, reinterpret_cast<const Bytef*>(raw.data()),
                        static_cast<uLong>(bytes), 6),
              Z_OK);
    zipped.resize(zippedSize);
    std::string b = good.substr(0, tree.leafChunk + 8) + zipped;
    put<int64_t>(b, tree.leafChunk, static_cast<int64_t>(zipped.size()));
    put<int64_t>(b, fields.grids[0].offsets + 16, static_cast<int64_t>(b.size()));
    return b;
  };
  vdbtest::writeBytes(path("doubled.vdb"), withChunkOf(2048));
  VolumeGridList grids;
  ASSERT_TRUE(read("doubled.vdb", &grids)) << error_;
  ASSERT_EQ(grids.size(), 1u);
  {
    VolumeSampler s(&grids[0]);
    for (const auto& [x, y, z] : {std::array<int32_t, 3>{0, 0, 0}, {3, 6, 1}, {7, 7, 7}})
      EXPECT_EQ(s.value(x, y, z), 2.0f * leafValue(x, y, z)) << x << " " << y << " " << z;
  }
  const std::string leaf = "damaged .vdb file: grid 1 of 1 (\"density\") leaf 1 of 1 Zip chunk ";
  const struct {
    size_t bytes;
    std::string said;
  } cases[] = {
      {2047, leaf + "inflates to 2047 bytes, cut short, where its masks give 2048"},
      {2044, leaf + "inflates to 2044 bytes, cut short, where its masks give 2048"},
      {2049, leaf + "inflates past the 2048 bytes its masks give"},
      {2052, leaf + "inflates past the 2048 bytes its masks give"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    vdbtest::writeBytes(path("resized.vdb"), withChunkOf(c.bytes));
    expectRefused("resized.vdb", {c.said});
  }
}

// A grid of 1,152 leaves of the same values, so that every leaf's Zip chunk
// is the same bytes, with the check of some of them broken: the chunks are
// inflated on several threads, and the refusal names the first broken one in
// the file whichever thread meets it.
TEST_F(GridReach, OfManyBrokenZipChunksTheFirstInTheFileIsNamed) {
  auto leaves = [](int32_t nx, int32_t ny, int32_t nz) {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("density");
    for (int32_t x = 0; x < nx; ++x)
      for (int32_t y = 0; y < ny; ++y)
        for (int32_t z = 0; z < nz; ++z) g->tree().setValue(openvdb::Coord(x, y, z), leafValue(x & 7, y & 7, z & 7));
    return g;
  };
  write("one.vdb", {leaves(8, 8, 8)});
  const std::string one = vdbtest::readBytes(path("one.vdb"));
  const VdbTreeFields tree(one, VdbFields(one).grids[0], kZip | kMask, false);
  const std::string zipped = one.substr(tree.leafChunk, 8 + static_cast<size_t>(get<int64_t>(one, tree.leafChunk)));
  write("many.vdb", {leaves(96, 96, 64)});
  const std::string many = vdbtest::readBytes(path("many.vdb"));
  std::vector<size_t> chunks;
  for (size_t at = many.find(zipped); at != std::string::npos; at = many.find(zipped, at + 1)) chunks.push_back(at);
  ASSERT_EQ(chunks.size(), 1152u);
  VolumeGridList grids;
  ASSERT_TRUE(read("many.vdb", &grids)) << error_;

  const struct {
    std::vector<size_t> broken;  // leaves, from 1
    size_t named;
  } cases[] = {{{7, 1000}, 7}, {{1000, 1152}, 1000}, {{1152}, 1152}, {{1, 2, 600}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::string bytes = many;
    // The stream's last byte is its check's.
    for (const size_t leaf : c.broken) bytes[chunks[leaf - 1] + zipped.size() - 1] ^= 0x01;
    vdbtest::writeBytes(path("broken.vdb"), bytes);
    expectRefused("broken.vdb", {"damaged .vdb file: grid 1 of 1 (\"density\") leaf " + std::to_string(c.named) +
                                 " of 1152 Zip chunk is damaged (incorrect data check)"});
  }
}

// A leaf's value mask before its values with as many bits on as its
// topology's, in other places: the library would take the values for other
// voxels. The masks themselves are compared.
TEST_F(GridReach, ALeafValueMaskWithTheSameCountInOtherPlacesIsRefused) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  density->tree().setValue(openvdb::Coord(0, 0, 0), 0.75f);
  density->tree().setValue(openvdb::Coord(0, 0, 1), 1.25f);
  density->tree().setValue(openvdb::Coord(5, 3, 6), 2.5f);
  write("mask.vdb", {density});
  VolumeGridList grids;
  ASSERT_TRUE(read("mask.vdb", &grids)) << error_;
  std::string bytes = vdbtest::readBytes(path("mask.vdb"));
  const VdbFields fields(bytes);
  const VdbTreeFields tree(bytes, fields.grids[0], kZip | kMask, false);
  ASSERT_EQ(static_cast<uint8_t>(bytes[tree.leafMask]), 0x03u);  // voxels (0,0,0) and (0,0,1)
  bytes[tree.leafMask] = 0x05;                                   // (0,0,0) and (0,0,2)
  vdbtest::writeBytes(path("mask_moved.vdb"), bytes);
  expectRefused("mask_moved.vdb", {"grid 1 of 1 (\"density\") leaf 1 of 1 value mask differs from its topology's"});
}

// A name with a record separator, a carriage return and a line feed, in a
// file whose tree lies: the refusal shows them as escapes.
TEST_F(GridReach, NamesFromTheFileAreEscapedInMessages) {
  write("named.vdb", {floatGrid("den\x1esity\r\nx\\", 1.0f, 0, 0, 0)});
  std::string bytes = vdbtest::readBytes(path("named.vdb"));
  const VdbFields fields(bytes);
  const VdbTreeFields tree(bytes, fields.grids[0], kZip | kMask, false);
  put<uint32_t>(bytes, tree.children, 0xfffffff0u);
  vdbtest::writeBytes(path("named_bad.vdb"), bytes);
  expectRefused("named_bad.vdb", {"(\"den\\x1esity\\r\\nx\\\\\") root of 4294967280 children"});
  for (const char c : std::string(error_)) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << error_;
}

// The grid type and class of a ".nvdb" grid index the library's tables of
// names: past their end, in the record or in the grid's own header, they are
// refused with their number.
TEST_F(GridReach, ANanoGridTypeOrClassPastTheTableIsRefusedWithItsNumber) {
  writeNvdbFloat("good.nvdb");
  const std::string good = vdbtest::readBytes(path("good.nvdb"));
  constexpr size_t kRecordAt = sizeof(nanovdb::io::Header);
  const uint32_t nameSize = get<uint32_t>(good, kRecordAt + offsetof(nanovdb::io::MetaData, nameSize));
  const size_t gridAt = kRecordAt + sizeof(nanovdb::io::MetaData) + nameSize;
  ASSERT_EQ(get<uint64_t>(good, gridAt), NANOVDB_MAGIC_NUMBER);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    const char* said;
  };
  const Case cases[] = {
      {"record type", kRecordAt + offsetof(nanovdb::io::MetaData, gridType), 99,
       "NanoVDB grid 'density' record gives grid type 99, which NanoVDB does not know"},
      {"record class", kRecordAt + offsetof(nanovdb::io::MetaData, gridClass), 0x7fffffff,
       "NanoVDB grid 'density' record gives grid class 2147483647, which NanoVDB does not know"},
      {"header type", gridAt + offsetof(nanovdb::GridData, mGridType), 99,
       "NanoVDB grid 'density' is damaged (its header gives grid type 99, which NanoVDB does not know)"},
      {"header class", gridAt + offsetof(nanovdb::GridData, mGridClass), 1000,
       "NanoVDB grid 'density' is damaged (its header gives grid class 1000, which NanoVDB does not know)"},
      // The last type the table knows is no unknown type: a mismatch named by both.
      {"header type known", gridAt + offsetof(nanovdb::GridData, mGridType),
       static_cast<uint32_t>(nanovdb::GridType::End) - 1, "its header says a grid of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    put<uint32_t>(bad, c.at, c.value);
    vdbtest::writeBytes(path("bad.nvdb"), bad);
    expectRefused("bad.nvdb", {c.said});
  }
  VolumeGridList grids;
  ASSERT_TRUE(read("good.nvdb", &grids)) << error_;
  ASSERT_EQ(grids.size(), 1u);
  expectVoxels(grids[0], 3.5f, 1, 4, 2);
}

}  // namespace
