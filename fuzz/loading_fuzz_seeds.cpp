// Writes the seed corpus of loading_fuzz: the small frame files the loading
// tests use (OpenVDB and NanoVDB, float and Fp16, tiles, a level set, metadata)
// and ".vdb" files of two grids in each compression the library writes, with
// and without half floats; then files whose grids the reader must reach by
// position: a bool grid named like a repeated density's "density[1]",
// instances of a float and of a bool grid, and a Zip chunk whose stream
// fails its own check; and tiled boxes the target loads with up-res.
#include "tests/loading/vdb_layout.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

openvdb::FloatGrid::Ptr smallGrid(const std::string& name, float base, int32_t x) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName(name);
  for (int32_t i = 0; i < 4; ++i) g->tree().setValue(openvdb::Coord(x + i, 2 * i, 3 * i), base + 0.5f * i);
  return g;
}

openvdb::BoolGrid::Ptr smallBoolGrid(const std::string& name) {
  auto g = openvdb::BoolGrid::create(false);
  g->setName(name);
  g->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
  for (int32_t i = 0; i < 6; ++i) g->tree().setValue(openvdb::Coord(i, 3 * i, 2 * i), true);
  return g;
}

void writeZip(const std::string& path, const openvdb::GridPtrVec& grids) {
  openvdb::io::File file(path);
  file.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
  file.write(grids);
  file.close();
}

void writeReachSeeds(const std::string& dir) {
  writeZip(dir + "/repeat_bool.vdb",
           {smallGrid("density", 1.5f, 0), smallGrid("density", 2.5f, 9), smallBoolGrid("density[1]")});
  openvdb::FloatGrid::Ptr density = smallGrid("density", 0.75f, 3);
  openvdb::GridBase::Ptr flame = density->copyGrid();  // shares the tree: written as an instance
  flame->setName("flame");
  openvdb::BoolGrid::Ptr mask = smallBoolGrid("checker");
  openvdb::GridBase::Ptr maskCopy = mask->copyGrid();
  maskCopy->setName("checker2");
  writeZip(dir + "/instances.vdb", {mask, density, flame, maskCopy});
  // One leaf's Zip chunk with the last byte of its stream's check changed:
  // it inflates to its length, and fails its check.
  auto leaf = openvdb::FloatGrid::create(0.0f);
  leaf->setName("density");
  for (int32_t n = 0; n < 512; ++n) leaf->tree().setValue(openvdb::Coord(n >> 6, (n >> 3) & 7, n & 7), 0.5f + n * 0.01f);
  writeZip(dir + "/zip_garbled.vdb", {leaf});
  std::string bytes = vdbtest::readBytes(dir + "/zip_garbled.vdb");
  const vdbtest::VdbFields fields(bytes);
  const vdbtest::VdbTreeFields tree(bytes, fields.grids[0], openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK,
                                    false);
  const int64_t n = vdbtest::get<int64_t>(bytes, tree.leafChunk);
  if (n > 4) bytes[tree.leafChunk + 8 + static_cast<size_t>(n) - 1] ^= 0x5a;
  vdbtest::writeBytes(dir + "/zip_garbled.vdb", bytes);
}

// Seeds the fuzz target loads with up-res 2: it takes its settings from the
// input's size, and a size one above a multiple of 4 asks for up-res 2, so
// each file gets a padding string in its grid's metadata until it is so long.
// A fog box stored as internal-node tiles with three different sides, alone
// and with one stray voxel far from it (the sparse occupancy's reach).
void writeUpresSeeds(const std::string& dir) {
  struct Seed {
    const char* name;
    bool stray;
  };
  for (const Seed& seed : {Seed{"upres_tiled_box.vdb", false}, Seed{"upres_box_and_stray.vdb", true}}) {
    const std::string path = dir + "/" + seed.name;
    for (int pad = 0; pad < 4; ++pad) {
      auto fog = openvdb::FloatGrid::create(0.0f);
      fog->setName("density");
      fog->setTransform(openvdb::math::Transform::createLinearTransform(0.25));
      fog->tree().fill(openvdb::CoordBBox(openvdb::Coord(-24, 8, -16), openvdb::Coord(15, 31, 7)), 0.875f, true);
      if (seed.stray) fog->tree().setValue(openvdb::Coord(611, -403, 297), 0.5f);
      fog->insertMeta("pad", openvdb::StringMetadata(std::string(static_cast<size_t>(pad), 'x')));
      vdbtest::writeVdb(path, {fog});
      if (std::filesystem::file_size(path) % 4 == 1) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An option is no folder: "--help" answers with the usage instead of
  // filling a folder of that name.
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  if (argc != 2 || help || argv[1][0] == '-') {
    std::fprintf(help ? stdout : stderr, "usage: %s <corpus folder>: writes the loader's fuzz seeds into it\n",
                 argv[0]);
    return help ? 0 : 2;
  }
  std::filesystem::create_directories(argv[1]);
  openvdb::initialize();
  vdbtest::writeFuzzSeeds(argv[1]);
  writeReachSeeds(argv[1]);
  writeUpresSeeds(argv[1]);
  return 0;
}
