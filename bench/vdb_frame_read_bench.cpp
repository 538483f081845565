// The ".vdb" frame read alone, for timing from outside (farm-bench): the
// walk, the private copy of the file's bytes and the library's read and
// conversion of the frame's grids, without the loader's staging.
//
//   vdb_frame_read_bench write <path> <zip|mask> [voxels per side]
//     writes a frame of density, temperature, flame and velocity over a
//     cube (400 a side by default: about 500 MB of values)
//   vdb_frame_read_bench read <path>
//     reads it as the frame load does and prints the time and grid count
//   (no arguments: a small frame written and read, so that the bench runs)
#include "volume_io/volume_reader.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

openvdb::GridPtrVec frameGrids(int32_t n) {
  auto field = [&](const char* name, float offset) {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName(name);
    g->setTransform(openvdb::math::Transform::createLinearTransform(0.05));
    auto acc = g->getAccessor();
    for (int32_t x = 0; x < n; ++x)
      for (int32_t y = 0; y < n; ++y)
        for (int32_t z = 0; z < n; ++z) {
          const float v = offset + std::sin(0.071f * x + offset) * std::cos(0.053f * y) + 0.001f * static_cast<float>((x * 31 + y * 17 + z * 7) % 97);
          acc.setValue(openvdb::Coord(x, y, z), v);
        }
    return g;
  };
  auto velocity = openvdb::Vec3SGrid::create();
  velocity->setName("velocity");
  velocity->setTransform(openvdb::math::Transform::createLinearTransform(0.05));
  auto acc = velocity->getAccessor();
  for (int32_t x = 0; x < n; ++x)
    for (int32_t y = 0; y < n; ++y)
      for (int32_t z = 0; z < n; ++z)
        acc.setValue(openvdb::Coord(x, y, z), openvdb::Vec3s(std::sin(0.03f * x), std::cos(0.02f * y), 0.01f * static_cast<float>(z % 13)));
  return {field("density", 1.0f), field("temperature", 300.0f), field("flame", 0.5f), velocity};
}

int write(const char* path, const char* codec, int32_t n) {
  openvdb::io::File file(path);
  file.setCompression(std::strcmp(codec, "zip") == 0 ? openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK
                                                     : openvdb::io::COMPRESS_ACTIVE_MASK);
  file.write(frameGrids(n));
  file.close();
  return 0;
}

int read(const char* path) {
  const auto t0 = std::chrono::steady_clock::now();
  VolumeGridList grids;
  char error[512] = {0};
  const bool ok = readVolumeFile(path, &grids, error, sizeof(error), &frameLoadGridFilter());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s: %s, %zu grids, %.3f s%s%s\n", path, ok ? "read" : "refused", grids.size(), s, ok ? "" : ": ", error);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  openvdb::initialize();
  if (argc >= 4 && std::strcmp(argv[1], "write") == 0) return write(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : 400);
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
  const std::string small = "/tmp/vdb_frame_read_bench_small.vdb";
  write(small.c_str(), "zip", 40);
  const int status = read(small.c_str());
  std::remove(small.c_str());
  return status;
}
