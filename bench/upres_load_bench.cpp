// Up-res on import against the plain load of the same frame.
//
//   upres_load_bench [grids [keep-folder]]   the two frames below at 1x and 2x
//   upres_load_bench balls [distance] [upres] two balls far apart, once
//   upres_load_bench file <path> [upres]       one load of a frame (for a profiler)
//
// grids: a dense 64^3 box of density, and a scattered 256^3 box holding one
// voxel in every 8^3 brick (32,768 voxels, each at a different place in its
// brick), each written as ".vdb" and loaded into an NvdbState with
// "Resample on Import" off and at 2x, best of a few runs; the ratio 2x : 1x
// is what up-res costs. The loader's passes run on NMB_LOADER_THREADS
// threads (unset: the hardware's, at most 16), so NMB_LOADER_THREADS=1 gives
// the one-thread figure. With a keep folder the frames stay there
// (dense64.0001.vdb, scattered256.0001.vdb) for a render through the host:
//
//   vortan_host -p VortanRender.so -s comp.json -f 0 -o out.png --press File \
//     --dialog open=<keep>/scattered256.0001.vdb [--change "Resample on Import=2x"]
//
// balls: two fog balls of radius 4 (257 voxels each) whose centres lie
// `distance` voxels apart on x (and 0.8 and 0.7 of it on y and z), loaded
// once at up-res; the cost should follow the balls' voxels, not their box.
#include "render_effect/loading/load_frame.h"
#include "volume_io/load_limits.h"
#include "volume_io/loader_threads.h"
#include "bench_help.h"

#include "nmb/testing.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

void writeGrid(const std::string& path, openvdb::FloatGrid::Ptr grid) {
  openvdb::io::File file(path);
  file.write({grid});
  file.close();
}

// Seconds of one load of path at the given up-res into a fresh state, and its tile count.
double loadSeconds(const std::string& path, int32_t upres, int32_t* tiles, bool* ok) {
  NvdbState* state = createNvdbState();
  resetNvdbState(state);
  state->upresRequested = upres;
  char message[1024] = {0};
  const auto t0 = std::chrono::steady_clock::now();
  *ok = loadNvdbFrame(state, path.c_str(), message, sizeof(message));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!*ok) std::printf("  %s\n", message);
  *tiles = state->tileCount;
  freeNvdbState(state);
  delete state;
  return s;
}

int grids(const char* keep) {
  std::string dir;
  if (keep) {
    dir = keep;
    std::filesystem::create_directories(dir);
  } else {
    char pattern[] = "/tmp/vortan_upresbench_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return 1;
    dir = made;
  }
  const std::string dense = dir + "/dense64.0001.vdb", scattered = dir + "/scattered256.0001.vdb";
  {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("density");
    for (int32_t z = 0; z < 64; ++z)
      for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
          g->tree().setValue(openvdb::Coord(x, y, z), 0.25f + 0.5f * std::fabs(std::sin(0.11f * x + 0.07f * y - 0.05f * z)));
    writeGrid(dense, g);
  }
  {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("density");
    for (int32_t bz = 0; bz < 32; ++bz)
      for (int32_t by = 0; by < 32; ++by)
        for (int32_t bx = 0; bx < 32; ++bx) {
          const int32_t h = bx * 7 + by * 13 + bz * 29;
          g->tree().setValue(openvdb::Coord(bx * 8 + h % 8, by * 8 + (h / 8) % 8, bz * 8 + (h / 64) % 8),
                             0.5f + 0.125f * float(h % 5));
        }
    writeGrid(scattered, g);
  }
  std::printf("loader threads %d\n", loaderThreadCount());
  struct Frame {
    const char* name;
    std::string path;
    int runs;
  };
  const Frame frames[] = {{"dense 64^3", dense, 3}, {"scattered 256^3 (one voxel per 8^3 brick)", scattered, 2}};
  bool allOk = true;
  for (const Frame& f : frames) {
    double best[2] = {1e30, 1e30};
    int32_t tiles[2] = {0, 0};
    for (int u = 0; u < 2; ++u)
      for (int run = 0; run < f.runs; ++run) {
        bool ok = false;
        best[u] = std::min(best[u], loadSeconds(f.path, u == 0 ? 1 : 2, &tiles[u], &ok));
        allOk = allOk && ok;
      }
    std::printf("%s: off %.3f s (%d tiles), 2x %.3f s (%d tiles), 2x : off = %.1f\n", f.name, best[0], tiles[0],
                best[1], tiles[1], best[1] / best[0]);
  }
  if (!keep) std::filesystem::remove_all(dir);
  return allOk ? 0 : 1;
}

int balls(int32_t distance, int32_t upres) {
  char pattern[] = "/tmp/vortan_upresbench_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const std::string path = std::string(dir) + "/balls.0001.vdb";
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName("density");
  const int32_t centres[2][3] = {{0, 0, 0}, {distance, distance * 4 / 5, distance * 7 / 10}};
  int32_t voxels = 0;
  for (const auto& c : centres)
    for (int32_t z = -4; z <= 4; ++z)
      for (int32_t y = -4; y <= 4; ++y)
        for (int32_t x = -4; x <= 4; ++x) {
          const float r = std::sqrt(float(x * x + y * y + z * z));
          if (r > 4.0f) continue;
          grid->tree().setValue(openvdb::Coord(c[0] + x, c[1] + y, c[2] + z), 1.25f - r / 4.0f);
          ++voxels;
        }
  writeGrid(path, grid);
  int32_t tiles = 0;
  bool ok = false;
  const double s = loadSeconds(path, upres, &tiles, &ok);
  std::printf("two balls (%d active voxels) %d voxels apart, up-res %d: %s in %.3f s, %d tiles\n", voxels, distance,
              upres, ok ? "loaded" : "FAILED", s, tiles);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv,
                  "upres_load_bench [grids [keep-folder]]: a dense 64^3 box and one voxel per 8^3 brick of a 256^3 "
                  "box, loaded with up-res off and at 2x (best of a few runs each; NMB_LOADER_THREADS sets the "
                  "threads; the frames stay in keep-folder when given).\n"
                  "upres_load_bench balls [distance] [upres]: two fog balls of radius 4, distance voxels apart "
                  "(default 1600), loaded once with up-res (default 2).\n"
                  "upres_load_bench file <path> [upres]: one load of a frame with up-res (default 2).");
  nmb::testing::setPoisonFreshMemory(false);
  openvdb::initialize();
  // Far-apart balls make a box larger than a default limit made for one
  // volume: let the load decide by what it needs.
  setLoadMemoryLimit(uint64_t{16} << 30);
  if (argc > 2 && std::strcmp(argv[1], "file") == 0) {
    int32_t tiles = 0;
    bool ok = false;
    const int32_t upres = argc > 3 ? std::atoi(argv[3]) : 2;
    const double s = loadSeconds(argv[2], upres, &tiles, &ok);
    std::printf("%s, up-res %d: %s in %.3f s, %d tiles\n", argv[2], upres, ok ? "loaded" : "FAILED", s, tiles);
    return ok ? 0 : 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "balls") == 0)
    return balls(argc > 2 ? std::atoi(argv[2]) : 1600, argc > 3 ? std::atoi(argv[3]) : 2);
  return grids(argc > 2 ? argv[2] : nullptr);
}
