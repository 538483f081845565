// Writes the seed corpus of loading_fuzz: the small frame files the loading
// tests use (OpenVDB and NanoVDB, float and Fp16, tiles, a level set, metadata)
// and ".vdb" files of two grids in each compression the library writes, with
// and without half floats; and tiled boxes the target loads with up-res.
#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  vdbtest::writeFuzzSeeds(argv[1]);
  openvdb::initialize();
  writeUpresSeeds(argv[1]);
  return 0;
}
