// The ".vdb" frame read alone, for timing from outside (farm-bench): the
// walk, the private copy of the file's bytes and the library's read and
// conversion of the frame's grids, without the loader's staging.
//
//   vdb_frame_read_bench write <path> <zip|mask> [voxels per side]
//     writes a frame of density, temperature, flame and velocity over a
//     cube (400 a side by default: about 800 MB under Zip), with the
//     metadata grid an export writes
//   vdb_frame_read_bench read <path>
//     reads it as the frame load does and prints the time and grid count
//   vdb_frame_read_bench check <path>
//     the parts of a checked open, each the best of three: the file read
//     into memory, the keyed digest of those bytes (what a kept walk costs
//     to find), the walk of those bytes (what walking every copy costs), and
//     the open itself walked afresh and with its walk kept
//   (no arguments: a small frame written and read, so that the bench runs)
#include "volume_io/volume_reader.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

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
  // The metadata grid an export writes: the simulation's base resolution
  // and the fitted density and temperature ranges.
  auto meta = openvdb::FloatGrid::create(0.0f);
  meta->setName("_nimbra_meta");
  const float voxels[][2] = {{0, static_cast<float>(n)}, {7, 2.0f}, {8, 301.0f}, {9, 0.0f}, {10, 299.0f}};
  for (const auto& v : voxels) meta->tree().setValue(openvdb::Coord(static_cast<int>(v[0]), 0, 0), v[1]);
  return {field("density", 1.0f), field("temperature", 300.0f), field("flame", 0.5f), velocity, meta};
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

template <class F>
double bestOfThree(F&& run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

int check(const char* path) {
  std::string bytes;
  const double read = bestOfThree([&] {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t digest = 0;
  const double hashed = bestOfThree([&] { digest = vdbBytesDigest(data, bytes.size()); });
  bool passed = false;
  std::string why;
  const double walked = bestOfThree([&] { passed = vdbCheckBytes(data, bytes.size(), &why); });
  // Each afresh: another name for the same bytes has no kept walk.
  int copy = 0;
  const double fresh = bestOfThree([&] {
    const std::string other = std::string(path) + ".bench" + std::to_string(copy++) + ".vdb";
    std::remove(other.c_str());
    if (::link(path, other.c_str()) != 0) return;
    VdbCheckedFile file;
    file.open(other.c_str(), &why);
    std::remove(other.c_str());
  });
  const double kept = bestOfThree([&] {
    VdbCheckedFile file;
    file.open(path, &why);
  });
  std::printf("%s: %.1f MB, %s\n", path, bytes.size() / 1e6, passed ? "walk passed" : why.c_str());
  std::printf("  read into memory     %.3f s\n", read);
  std::printf("  digest (%016llx) %.3f s  %.2f GB/s\n", static_cast<unsigned long long>(digest), hashed,
              bytes.size() / hashed / 1e9);
  std::printf("  walk                 %.3f s\n", walked);
  std::printf("  checked open, walked %.3f s\n", fresh);
  std::printf("  checked open, kept   %.3f s\n", kept);
  return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  openvdb::initialize();
  if (argc >= 4 && std::strcmp(argv[1], "write") == 0) return write(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : 400);
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  const std::string small = "/tmp/vdb_frame_read_bench_small.vdb";
  write(small.c_str(), "zip", 40);
  const int status = read(small.c_str());
  std::remove(small.c_str());
  return status;
}
