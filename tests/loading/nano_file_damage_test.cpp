// Damaged ".nvdb" files: a grid written by NanoVDB's own writer with each
// codec (none, Zip, Blosc), damaged at one field of its tree record, its
// node arrays, its checksum or its file record, is refused with its reason;
// a bomb whose header agrees with its record is refused before it is
// inflated; the same files undamaged load voxel for voxel.
#define NANOVDB_USE_BLOSC
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_layout.h"
#include "tests/loading/vdb_test_files.h"

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridChecksum.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>
#include <nanovdb/util/IO.h>
#include <nanovdb/util/OpenToNanoVDB.h>

#include <blosc.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace {

using nanovdb::io::Codec;
using vdbtest::put;
using Handle = nanovdb::GridHandle<nanovdb::HostBuffer>;
using Leaf = nanovdb::NanoLeaf<float>;
using Lower = nanovdb::NanoLower<float>;
using Upper = nanovdb::NanoUpper<float>;
using Root = nanovdb::NanoRoot<float>;

constexpr uint64_t kGridBytes = sizeof(nanovdb::GridData);
constexpr uint64_t kTreeBytes = sizeof(nanovdb::TreeData<3>);
constexpr uint64_t kBloscChunk = uint64_t{1} << 30;  // the library writer's chunk

const char* codecName(Codec c) { return c == Codec::NONE ? "none" : c == Codec::ZIP ? "zip" : "blosc"; }

// A box of voxels across the origin whose half-sizes differ on every axis
// (in eight upper nodes, one per octant) and a voxel far off in a ninth:
// several lower nodes and leaves, every value different.
openvdb::FloatGrid::Ptr sourceGrid() {
  auto grid = vdbtest::makeFloatGrid("density", 0.25, -9, 13, [](int32_t x, int32_t y, int32_t z) {
    const bool inside = x >= -9 && x <= 13 && y >= -4 && y <= 6 && z >= -2 && z <= 11;
    return inside ? 0.001f * static_cast<float>((x + 20) * 1000 + (y + 20) * 30 + (z + 20)) : 0.0f;
  });
  grid->tree().setValue(openvdb::Coord(5003, -2999, 211), 0.625f);
  return grid;
}

// The grid as NanoVDB holds it, with both halves of its checksum.
Handle nanoHandle(const openvdb::FloatGrid& grid) {
  const std::string bytes = vdbtest::nanoGridBytes(grid);
  nanovdb::HostBuffer buffer = nanovdb::HostBuffer::create(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  Handle h(std::move(buffer));
  nanovdb::updateChecksum(*h.grid<float>(), nanovdb::ChecksumMode::Full);
  return h;
}

nanovdb::GridData& gridOf(Handle& h) { return *reinterpret_cast<nanovdb::GridData*>(h.data()); }
nanovdb::TreeData<3>& treeOf(Handle& h) { return *reinterpret_cast<nanovdb::TreeData<3>*>(h.data() + kGridBytes); }
template <class NodeT>
NodeT& node(Handle& h, int level, uint32_t i) {
  return reinterpret_cast<NodeT*>(h.data() + kGridBytes + treeOf(h).mNodeOffset[level])[i];
}

// The zip framing of the library's writer (its zip codec is not built into
// this program): the grid's bytes compressed whole, after their length.
std::string zipData(const uint8_t* data, uint64_t size) {
  uLongf packed = compressBound(size);
  std::string out(sizeof(uint64_t) + packed, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data() + sizeof(uint64_t)), &packed, data, size), Z_OK);
  const uint64_t n = packed;
  std::memcpy(out.data(), &n, sizeof(n));
  out.resize(sizeof(uint64_t) + packed);
  return out;
}

// The file NanoVDB writes of one grid: its own writer for none and Blosc,
// the same segment and record with the writer's zip framing for Zip.
void writeGridFile(const std::string& path, Handle& h, Codec codec) {
  if (codec != Codec::ZIP) {
    std::vector<Handle> handles;
    handles.push_back(std::move(h));
    nanovdb::io::writeGrids(path, handles, codec);
    h = std::move(handles.front());
    return;
  }
  nanovdb::io::Segment segment(codec);
  segment.add(h);
  const std::string data = zipData(h.data(), h.size());
  segment.meta[0].fileSize = data.size();
  std::ofstream os(path, std::ios::binary);
  segment.write(os);
  os.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A bomb: the grid followed by zeros up to `claim` bytes, its header's and
// its record's grid size both saying `claim`, compressed as the writer
// would (the zeros never held in memory: streamed to zlib, or pages of an
// untouched mapping for Blosc).
void writeBomb(const std::string& path, Handle& h, Codec codec, uint64_t claim) {
  nanovdb::io::Segment segment(codec);
  segment.add(h);
  segment.meta[0].gridSize = claim;
  std::vector<uint8_t> head(h.data(), h.data() + h.size());
  reinterpret_cast<nanovdb::GridData*>(head.data())->mGridSize = claim;
  std::string data;
  if (codec == Codec::ZIP) {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    std::vector<uint8_t> zeros(1 << 20, 0), out(1 << 20);
    uint64_t left = claim;
    bool first = true;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      const uint8_t* src = first ? head.data() : zeros.data();
      const uint64_t n = first ? head.size() : std::min<uint64_t>(left, zeros.size());
      z.next_in = const_cast<Bytef*>(src);
      z.avail_in = static_cast<uInt>(n);
      left -= n;
      first = false;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
      } while (z.avail_out == 0 || (left == 0 && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    const uint64_t n = data.size();
    data.insert(0, reinterpret_cast<const char*>(&n), sizeof(n));
  } else {
    for (uint64_t done = 0; done < claim; done += kBloscChunk) {
      const uint64_t chunk = std::min(claim - done, kBloscChunk);
      void* src = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      void* dst = mmap(nullptr, chunk + BLOSC_MAX_OVERHEAD, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(src, MAP_FAILED);
      ASSERT_NE(dst, MAP_FAILED);
      if (done == 0) std::memcpy(src, head.data(), head.size());
      const int count = blosc_compress_ctx(9, 1, sizeof(float), chunk, src, dst, chunk + BLOSC_MAX_OVERHEAD,
                                           BLOSC_LZ4_COMPNAME, 1 << 18, 1);
      ASSERT_GT(count, 0);
      const uint64_t n = static_cast<uint64_t>(count);
      data.append(reinterpret_cast<const char*>(&n), sizeof(n));
      data.append(static_cast<const char*>(dst), n);
      munmap(src, chunk);
      munmap(dst, chunk + BLOSC_MAX_OVERHEAD);
    }
  }
  segment.meta[0].fileSize = data.size();
  std::ofstream os(path, std::ios::binary);
  segment.write(os);
  os.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Offsets in the file of a one-grid segment's record fields.
constexpr size_t kRecordAt = sizeof(nanovdb::io::Header);
constexpr size_t kFileSizeAt = kRecordAt + offsetof(nanovdb::io::MetaData, fileSize);
constexpr size_t kLeafCountAt = kRecordAt + offsetof(nanovdb::io::MetaData, nodeCount);
constexpr size_t kTileCountAt = kRecordAt + offsetof(nanovdb::io::MetaData, tileCount);
constexpr size_t kGridTypeAt = kRecordAt + offsetof(nanovdb::io::MetaData, gridType);
constexpr size_t kVoxelCountAt = kRecordAt + offsetof(nanovdb::io::MetaData, voxelCount);

class NanoFileDamage : public LoaderFolderTest {
 protected:
  NanoFileDamage() : LoaderFolderTest("nano_damage") {}
  void SetUp() override {
    LoaderFolderTest::SetUp();
    source_ = sourceGrid();
    Handle h = nanoHandle(*source_);
    const auto& tree = treeOf(h);
    size_ = h.size();
    for (int level = 0; level < 3; ++level) {
      counts_[level] = tree.mNodeCount[level];
      offsets_[level] = tree.mNodeOffset[level];
    }
    tableSize_ = node<Root>(h, 3, 0).data()->mTableSize;
    ASSERT_EQ(tableSize_, counts_[2]);  // every root tile a child
    ASSERT_GE(counts_[2], 2u);
    ASSERT_GE(counts_[1], 3u);
    ASSERT_GE(counts_[0], 6u);
  }
  // Refused by the reader, the message naming the grid and containing said.
  void expectRefused(const std::string& file, const std::string& said) {
    VolumeGridList grids;
    char error[512] = {0};
    EXPECT_FALSE(readVolumeFile(path(file).c_str(), &grids, error, sizeof(error)));
    EXPECT_NE(std::string(error).find(said), std::string::npos) << error;
  }
  // Loads with every active voxel of the source at its value.
  void expectWhole(const std::string& file) {
    VolumeGridList grids;
    char error[512] = {0};
    ASSERT_TRUE(readVolumeFile(path(file).c_str(), &grids, error, sizeof(error))) << error;
    ASSERT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids[0].byteSize(), size_);
    VolumeSampler s(&grids[0]);
    int64_t seen = 0;
    for (auto it = source_->cbeginValueOn(); it; ++it, ++seen) {
      const openvdb::Coord c = it.getCoord();
      ASSERT_TRUE(s.isActive(c.x(), c.y(), c.z())) << c;
      ASSERT_EQ(s.value(c.x(), c.y(), c.z()), *it) << c;
    }
    EXPECT_EQ(seen, static_cast<int64_t>(source_->activeVoxelCount()));
    VolumeWorldBounds bounds;
    EXPECT_TRUE(readDensityWorldBounds(path(file).c_str(), &bounds));
  }

  openvdb::FloatGrid::Ptr source_;
  uint64_t size_ = 0;
  uint32_t counts_[3] = {0, 0, 0};
  uint32_t tableSize_ = 0;
  uint64_t offsets_[3] = {0, 0, 0};
};

const Codec kCodecs[] = {Codec::NONE, Codec::ZIP, Codec::BLOSC};

TEST_F(NanoFileDamage, UndamagedFilesOfEveryCodecLoadVoxelForVoxel) {
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codecName(codec));
    Handle h = nanoHandle(*source_);
    const std::string file = std::string("whole_") + codecName(codec) + ".nvdb";
    writeGridFile(path(file), h, codec);
    expectWhole(file);
  }
}

// Grids of other shapes the writer lays out its own way pass the same
// checks: no voxel at all (no nodes, no root tiles), a name too long for the
// header (kept in blind data after the leaves), half floats, a tile of an
// internal node with no leaves below it.
TEST_F(NanoFileDamage, EmptyLongNamedHalfAndTiledGridsLoad) {
  auto empty = openvdb::FloatGrid::create(0.0f);
  empty->setName("density");
  const std::string longName(300, 'n');
  auto named = vdbtest::makeFloatGrid(longName, 0.5, 2, 5, [](int32_t x, int32_t y, int32_t z) {
    return static_cast<float>(x + 2 * y + 3 * z);
  });
  auto tiled = openvdb::FloatGrid::create(0.0f);
  tiled->setName("density");
  tiled->tree().fill(openvdb::CoordBBox(openvdb::Coord(128, -256, 0), openvdb::Coord(255, -129, 127)), 0.75f, true);
  tiled->tree().setValue(openvdb::Coord(-3, 5, 9), 0.25f);
  for (Codec codec : kCodecs) {
    for (const auto& [label, grid] : {std::pair<const char*, openvdb::FloatGrid::Ptr>{"empty", empty},
                                      {"named", named}, {"tiled", tiled}}) {
      SCOPED_TRACE(std::string(codecName(codec)) + " " + label);
      Handle h = nanoHandle(*grid);
      if (grid == named) {
        ASSERT_EQ(gridOf(h).mBlindMetadataCount, 1u);
      }
      const std::string file = std::string(label) + "_" + codecName(codec) + ".nvdb";
      writeGridFile(path(file), h, codec);
      VolumeGridList grids;
      char error[512] = {0};
      ASSERT_TRUE(readVolumeFile(path(file).c_str(), &grids, error, sizeof(error))) << error;
      ASSERT_EQ(grids.size(), 1u);
      // (A name past the header's 255 characters is not read back whole.)
      EXPECT_EQ(grids[0].name(), grid->getName().substr(0, nanovdb::GridData::MaxNameSize - 1));
      VolumeSampler s(&grids[0]);
      for (auto it = grid->cbeginValueOn(); it; ++it) {
        if (!it.isVoxelValue()) continue;
        const openvdb::Coord c = it.getCoord();
        ASSERT_EQ(s.value(c.x(), c.y(), c.z()), *it) << c;
      }
    }
  }
  vdbtest::writeNvdb(path("half.nvdb"), {named}, true, true);
  VolumeGridList grids;
  char error[512] = {0};
  EXPECT_TRUE(readVolumeFile(path("half.nvdb").c_str(), &grids, error, sizeof(error))) << error;
}

// Damage to the grid's own bytes, made before the writer stores it. The
// structural lies leave no checksum to fall back on: the layout alone must
// refuse them.
TEST_F(NanoFileDamage, ATreeThatContradictsItsRecordOrItsSizeIsRefused) {
  const uint64_t rootEnd = kTreeBytes + Root::memUsage(tableSize_);
  const uint64_t lowersAt = rootEnd + counts_[2] * sizeof(Upper);
  const uint64_t leavesAt = lowersAt + counts_[1] * sizeof(Lower);
  ASSERT_EQ(offsets_[2], rootEnd);
  ASSERT_EQ(offsets_[1], lowersAt);
  ASSERT_EQ(offsets_[0], leavesAt);
  const std::string end = std::to_string(kGridBytes + leavesAt + counts_[0] * sizeof(Leaf));
  ASSERT_EQ(end, std::to_string(size_));
  struct Case {
    const char* name;
    std::function<void(Handle&)> damage;
    std::string said;
    bool fromItsHead = false;  // refused before the grid's buffer is made
  };
  const Case cases[] = {
      {"root_at_lowers", [&](Handle& h) { treeOf(h).mNodeOffset[3] = lowersAt; },
       "its tree record puts the root at byte " + std::to_string(lowersAt) + " of the tree, not 64"},
      {"uppers_late", [&](Handle& h) { treeOf(h).mNodeOffset[2] += 32; },
       "its tree record puts the upper nodes at byte " + std::to_string(rootEnd + 32) + " of the tree, not " +
           std::to_string(rootEnd)},
      {"leaves_at_lowers", [&](Handle& h) { treeOf(h).mNodeOffset[0] = lowersAt; },
       "its tree record puts the leaf nodes at byte " + std::to_string(lowersAt) + " of the tree, not " +
           std::to_string(leavesAt)},
      {"one_leaf_more", [&](Handle& h) { treeOf(h).mNodeCount[0] += 1; },
       "its nodes end at byte " + std::to_string(size_ + sizeof(Leaf)) + ", its header says " + end},
      {"one_lower_fewer", [&](Handle& h) { treeOf(h).mNodeCount[1] -= 1; },
       "its tree record puts the leaf nodes at byte " + std::to_string(leavesAt) + " of the tree, not " +
           std::to_string(leavesAt - sizeof(Lower))},
      {"one_lower_fewer_leaves_moved",
       [&](Handle& h) {
         treeOf(h).mNodeCount[1] -= 1;
         treeOf(h).mNodeOffset[0] -= sizeof(Lower);
       },
       "its nodes end at byte " + std::to_string(size_ - sizeof(Lower)) + ", its header says " + end},
      {"root_child_dropped", [&](Handle& h) { node<Root>(h, 3, 0).data()->tile(1)->child = 0; },
       "its root has " + std::to_string(counts_[2] - 1) + " children, its tree record counts " +
           std::to_string(counts_[2]) + " upper nodes"},
      {"upper_mask_one_more",
       [&](Handle& h) {
         auto& mask = node<Upper>(h, 2, 0).data()->mChildMask;
         mask.setOn(*mask.beginOff());
       },
       "its upper nodes have " + std::to_string(counts_[1] + 1) + " children, its tree record counts " +
           std::to_string(counts_[1]) + " lower nodes"},
      // The grid's own header: a version of another major number, refused
      // before anything of the grid's size is allocated.
      {"header_major_version",
       [&](Handle& h) {
         gridOf(h).mVersion = nanovdb::Version(NANOVDB_MAJOR_VERSION_NUMBER + 1, NANOVDB_MINOR_VERSION_NUMBER,
                                               NANOVDB_PATCH_VERSION_NUMBER);
       },
       "grid of NanoVDB version " + std::to_string(NANOVDB_MAJOR_VERSION_NUMBER + 1) + ".", true},
      // One blind record said to follow the nodes, where the grid ends.
      {"blind_record_past_end",
       [&](Handle& h) {
         gridOf(h).mBlindMetadataCount = 1;
         gridOf(h).mBlindMetadataOffset = static_cast<int64_t>(size_);
       },
       "its 1 blind records at byte " + std::to_string(size_) + " do not follow its nodes (ending at byte " +
           std::to_string(size_) + ") inside its " + std::to_string(size_) + " bytes"},
      {"lower_mask_one_fewer",
       [&](Handle& h) {
         auto& mask = node<Lower>(h, 1, counts_[1] - 1).data()->mChildMask;
         mask.setOff(*mask.beginOn());
       },
       "its lower nodes have " + std::to_string(counts_[0] - 1) + " children, its tree record counts " +
           std::to_string(counts_[0]) + " leaf nodes"},
  };
  for (Codec codec : kCodecs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(codecName(codec)) + " " + c.name);
      Handle h = nanoHandle(*source_);
      c.damage(h);
      gridOf(h).mChecksum = ~uint64_t{0};  // a writer that keeps no checksum
      const std::string file = std::string(c.name) + "_" + codecName(codec) + ".nvdb";
      writeGridFile(path(file), h, codec);
      expectRefused(file, "NanoVDB grid 'density' is damaged (" + c.said);
      EXPECT_LE(nanoLastReadBytes(), vdbtest::readBytes(path(file)).size() + size_);
      if (c.fromItsHead) EXPECT_LT(nanoLastReadBytes(), size_);
    }
  }
}

// The checksum, where the grid carries one: its first half covers the
// header, tree record and root; its second the nodes.
TEST_F(NanoFileDamage, AChecksumThatDoesNotMatchIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Handle&)> damage;
    std::string said;
  };
  const Case cases[] = {
      {"head_sum_flipped", [](Handle& h) { gridOf(h).mChecksum ^= 1u; },
       "its checksum does not match its header, tree record and root"},
      {"node_sum_flipped", [](Handle& h) { gridOf(h).mChecksum ^= uint64_t{1} << 32; },
       "its checksum does not match its nodes"},
      {"voxel_changed", [&](Handle& h) { node<Leaf>(h, 0, counts_[0] - 1).data()->mValues[300] += 1.0f; },
       "its checksum does not match its nodes"},
      {"background_changed", [](Handle& h) { node<Root>(h, 3, 0).data()->mBackground = 0.5f; },
       "its checksum does not match its header, tree record and root"},
  };
  for (Codec codec : kCodecs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(codecName(codec)) + " " + c.name);
      Handle h = nanoHandle(*source_);
      c.damage(h);
      const std::string file = std::string(c.name) + "_" + codecName(codec) + ".nvdb";
      writeGridFile(path(file), h, codec);
      expectRefused(file, "NanoVDB grid 'density' is damaged (" + c.said);
    }
  }
  // Without the nodes' half (the library's partial checksum) a changed voxel
  // is not seen; a grid without a checksum is compared with nothing.
  Handle partial = nanoHandle(*source_);
  nanovdb::updateChecksum(*partial.grid<float>(), nanovdb::ChecksumMode::Partial);
  node<Leaf>(partial, 0, 0).data()->mValues[0] += 1.0f;
  Handle none = nanoHandle(*source_);
  none.grid<float>()->data()->mChecksum = ~uint64_t{0};
  node<Root>(none, 3, 0).data()->mBackground = 0.5f;
  node<Leaf>(none, 0, 0).data()->mValues[0] += 1.0f;
  for (Handle* h : {&partial, &none}) {
    writeGridFile(path("unsummed.nvdb"), *h, Codec::BLOSC);
    VolumeGridList grids;
    char error[512] = {0};
    EXPECT_TRUE(readVolumeFile(path("unsummed.nvdb").c_str(), &grids, error, sizeof(error))) << error;
  }
}

// The file record's own fields, changed in the file the writer wrote.
TEST_F(NanoFileDamage, ARecordThatContradictsTheFileIsRefused) {
  for (Codec codec : kCodecs) {
    Handle h = nanoHandle(*source_);
    writeGridFile(path("whole.nvdb"), h, codec);
    const std::string whole = vdbtest::readBytes(path("whole.nvdb"));
    uint64_t fileSize = 0;
    std::memcpy(&fileSize, whole.data() + kFileSizeAt, sizeof(fileSize));
    const uint64_t voxels = static_cast<uint64_t>(source_->activeVoxelCount());
    ASSERT_EQ(fileSize, whole.size() - kRecordAt - sizeof(nanovdb::io::MetaData) - std::strlen("density") - 1);
    struct Case {
      const char* name;
      size_t at;
      uint64_t value;
      size_t bytes;
      std::string said;
      bool damaged;  // said of the grid, or of the file
    };
    const Case cases[] = {
        {"file_size_2_40", kFileSizeAt, uint64_t{1} << 40, 8,
         "truncated NanoVDB file (the record of grid 'density' says 1099511627776 bytes on file", false},
        {"file_size_short", kFileSizeAt, fileSize - 1, 8, "its record says " + std::to_string(fileSize - 1) + " bytes on file",
         true},
        {"record_leaf_count", kLeafCountAt, counts_[0] + 1u, 4,
         "its record counts " + std::to_string(counts_[0] + 1) + " leaf nodes, its tree " + std::to_string(counts_[0]),
         true},
        // Every other count of the record, one at a time, one off the tree's.
        {"record_lower_count", kLeafCountAt + 4, counts_[1] - 1u, 4,
         "its record counts " + std::to_string(counts_[1] - 1) + " lower nodes, its tree " + std::to_string(counts_[1]),
         true},
        {"record_upper_count", kLeafCountAt + 8, counts_[2] + 1u, 4,
         "its record counts " + std::to_string(counts_[2] + 1) + " upper nodes, its tree " + std::to_string(counts_[2]),
         true},
        {"record_leaf_tiles", kTileCountAt, 1, 4, "its record counts 1 active tiles at level 1, its tree 0", true},
        {"record_lower_tiles", kTileCountAt + 4, 1, 4, "its record counts 1 active tiles at level 2, its tree 0", true},
        {"record_upper_tiles", kTileCountAt + 8, 1, 4, "its record counts 1 active tiles at level 3, its tree 0", true},
        {"record_grid_type", kGridTypeAt, static_cast<uint32_t>(nanovdb::GridType::Double), 4,
         "its header says a grid of float, its record double", true},
        {"record_voxels", kVoxelCountAt, voxels + 1, 8,
         "its record counts " + std::to_string(voxels + 1) + " active voxels, its tree " + std::to_string(voxels), true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(codecName(codec)) + " " + c.name);
      std::string bytes = whole;
      std::memcpy(bytes.data() + c.at, &c.value, c.bytes);
      const std::string file = std::string(c.name) + "_" + codecName(codec) + ".nvdb";
      vdbtest::writeBytes(path(file), bytes);
      expectRefused(file, c.damaged ? "NanoVDB grid 'density' is damaged (" + c.said : c.said);
      VolumeWorldBounds bounds;
      if (c.at == kFileSizeAt) EXPECT_FALSE(readDensityWorldBounds(path(file).c_str(), &bounds));
    }
  }
}

// The segment header and the grid record of an uncompressed file, one field
// at a time, sizes at their bound and one past it.
TEST_F(NanoFileDamage, ASegmentHeaderOrGridRecordOutOfBoundsIsRefused) {
  Handle h = nanoHandle(*source_);
  writeGridFile(path("plain.nvdb"), h, Codec::NONE);
  const std::string whole = vdbtest::readBytes(path("plain.nvdb"));
  constexpr size_t kNameSizeAt = kRecordAt + offsetof(nanovdb::io::MetaData, nameSize);
  constexpr size_t kGridSizeAt = kRecordAt + offsetof(nanovdb::io::MetaData, gridSize);
  const size_t afterRecord = kRecordAt + sizeof(nanovdb::io::MetaData);
  const size_t dataAt = afterRecord + std::strlen("density") + 1;
  ASSERT_EQ(whole.size(), dataAt + size_);
  const uint64_t headBytes = kGridBytes + kTreeBytes;
  const std::string major = std::to_string(NANOVDB_MAJOR_VERSION_NUMBER + 1);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string said;
  };
  const Case cases[] = {
      {"header_cut_after_the_grid", [](std::string& b) { b += b.substr(0, 15); },
       "truncated NanoVDB segment header"},
      {"magic_reversed",
       [](std::string& b) { put<uint64_t>(b, 0, nanovdb::io::reverseEndianness(NANOVDB_MAGIC_NUMBER)); },
       "NanoVDB file of reversed endianness"},
      {"file_major_version",
       [](std::string& b) {
         put<uint32_t>(b, 8, nanovdb::Version(NANOVDB_MAJOR_VERSION_NUMBER + 1, 0, 0).id());
       },
       "NanoVDB file version " + major + ".0.0 is not readable by NanoVDB"},
      {"codec_3", [](std::string& b) { put<uint16_t>(b, 14, 3); }, "NanoVDB file with an unknown codec"},
      {"record_cut", [&](std::string& b) { b.resize(afterRecord - 1); }, "truncated NanoVDB grid record"},
      {"name_size_0", [](std::string& b) { put<uint32_t>(b, kNameSizeAt, 0); }, "NanoVDB grid record with a bad name size"},
      {"name_size_over_4096", [](std::string& b) { put<uint32_t>(b, kNameSizeAt, 4097); },
       "NanoVDB grid record with a bad name size"},
      // 4096 bytes of name are read, and leave too little for the grid.
      {"name_size_4096", [](std::string& b) { put<uint32_t>(b, kNameSizeAt, 4096); }, "has an impossible size"},
      // A file cut 100 bytes after the record: a name of 101 bytes is past
      // its end, one of 100 reads and leaves nothing for the grid.
      {"name_size_past_a_cut_file",
       [&](std::string& b) {
         b.resize(afterRecord + 100);
         put<uint32_t>(b, kNameSizeAt, 101);
       },
       "NanoVDB grid record with a bad name size"},
      {"name_size_to_a_cut_file's_end",
       [&](std::string& b) {
         b.resize(afterRecord + 100);
         put<uint32_t>(b, kNameSizeAt, 100);
       },
       "has an impossible size"},
      {"grid_size_below_its_head", [&](std::string& b) { put<uint64_t>(b, kGridSizeAt, headBytes - 1); },
       "NanoVDB grid 'density' has an impossible size"},
      {"grid_size_of_its_head",
       [&](std::string& b) {
         put<uint64_t>(b, kGridSizeAt, headBytes);
         put<uint64_t>(b, kFileSizeAt, headBytes);
       },
       "NanoVDB grid 'density' is damaged (its header says " + std::to_string(size_) + " bytes, its record " +
           std::to_string(headBytes)},
      {"grid_size_past_the_file", [&](std::string& b) { put<uint64_t>(b, kGridSizeAt, b.size() - dataAt + 1); },
       "NanoVDB grid 'density' has an impossible size"},
  };
  ASSERT_GT(whole.size() - afterRecord, 4097u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    c.damage(bytes);
    const std::string file = std::string(c.name) + ".nvdb";
    vdbtest::writeBytes(path(file), bytes);
    expectRefused(file, c.said);
  }
}

// A grid of a value type this build does not walk (64-bit integers) is kept
// as it is, once its tree record keeps the writer's order inside the grid:
// each array present exactly when it has nodes, after the one before it.
TEST_F(NanoFileDamage, AGridOfAnotherTypeIsKeptOnlyInTheWritersOrder) {
  openvdb::Int64Grid::Ptr ints = openvdb::Int64Grid::create(0);
  ints->setName("labels");
  for (int32_t x = -20; x <= 37; x += 3) ints->tree().setValue(openvdb::Coord(x, 2 * x + 1, 5 - x), 1000 + x);
  ints->tree().setValue(openvdb::Coord(4001, -733, 96), 77);
  auto h = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::Int64Tree>(*ints);
  ASSERT_EQ(gridOf(h).mGridType, nanovdb::GridType::Int64);
  const uint64_t* at = treeOf(h).mNodeOffset;
  const uint32_t* count = treeOf(h).mNodeCount;
  ASSERT_GT(count[2], 1u);
  ASSERT_GT(count[1], 1u);
  ASSERT_TRUE(at[2] < at[1] && at[1] < at[0]);
  const uint64_t treeSize = h.size() - kGridBytes;
  struct Case {
    const char* name;
    std::function<void(nanovdb::TreeData<3>&)> damage;
    std::string said;  // empty: kept
  };
  const Case cases[] = {
      {"as_written", [](nanovdb::TreeData<3>&) {}, ""},
      {"root_late", [](nanovdb::TreeData<3>& t) { t.mNodeOffset[3] += 32; },
       "its tree record puts the root at byte " + std::to_string(kTreeBytes + 32) + " of the tree, not " +
           std::to_string(kTreeBytes)},
      {"lowers_on_the_uppers", [&](nanovdb::TreeData<3>& t) { t.mNodeOffset[1] = at[2]; },
       "its tree record puts the lower nodes at byte " + std::to_string(at[2]) + " of the tree, out of the writer's order"},
      {"leaves_at_the_grid_end", [&](nanovdb::TreeData<3>& t) { t.mNodeOffset[0] = treeSize; },
       "its tree record puts the leaf nodes at byte " + std::to_string(treeSize) + " of the tree, out of the writer's order"},
      {"leaves_a_byte_before_the_end", [&](nanovdb::TreeData<3>& t) { t.mNodeOffset[0] = treeSize - 1; }, ""},
      {"no_leaves_at_an_offset", [](nanovdb::TreeData<3>& t) { t.mNodeCount[0] = 0; },
       "its tree record puts the leaf nodes at byte " + std::to_string(at[0]) + " of the tree, out of the writer's order"},
      {"uppers_at_no_offset", [](nanovdb::TreeData<3>& t) { t.mNodeOffset[2] = 0; },
       "its tree record puts the upper nodes at byte 0 of the tree, out of the writer's order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nanovdb::HostBuffer buffer = nanovdb::HostBuffer::create(h.size());
    std::memcpy(buffer.data(), h.data(), h.size());
    Handle copy(std::move(buffer));
    c.damage(treeOf(copy));
    gridOf(copy).mChecksum = ~uint64_t{0};
    const std::string file = std::string("int64_") + c.name + ".nvdb";
    writeGridFile(path(file), copy, Codec::NONE);
    if (!c.said.empty()) {
      expectRefused(file, "NanoVDB grid 'labels' is damaged (" + c.said);
      continue;
    }
    VolumeGridList grids;
    char error[512] = {0};
    EXPECT_TRUE(readVolumeFile(path(file).c_str(), &grids, error, sizeof(error))) << error;
    EXPECT_EQ(grids.size(), 1u);
  }
}

// A bomb: the header and the record agree on 64 MiB, the tree holds a few
// hundred kilobytes and the rest is zeros that compress to almost nothing.
// It is refused from its head, before anything of its size is allocated.
TEST_F(NanoFileDamage, ABombWhoseHeaderAgreesWithItsRecordIsNotInflated) {
  constexpr uint64_t kClaim = uint64_t{64} << 20;
  for (Codec codec : {Codec::ZIP, Codec::BLOSC}) {
    SCOPED_TRACE(codecName(codec));
    Handle h = nanoHandle(*source_);
    const std::string file = std::string("bomb_") + codecName(codec) + ".nvdb";
    writeBomb(path(file), h, codec, kClaim);
    const uint64_t fileBytes = vdbtest::readBytes(path(file)).size();
    EXPECT_LT(fileBytes, 1u << 20);
    expectRefused(file, "NanoVDB grid 'density' is damaged (its nodes end at byte " + std::to_string(size_) +
                            ", its header says " + std::to_string(kClaim));
    EXPECT_LE(nanoLastReadBytes(), fileBytes);
  }
}

}  // namespace
