// Up-res on import of two small fog balls far apart: a ".vdb" frame of two
// balls of radius 4 (257 voxels each) whose centres lie `distance` voxels
// apart on x (and 0.8 and 0.7 of it on y and z), loaded at 2x into an
// NvdbState once. The cost should follow the balls' voxels, not their box:
// run it under farm-bench for the process's time and peak memory at several
// distances.
#include "render_effect/loading/load_frame.h"
#include "volume_io/load_limits.h"
#include "bench_help.h"

#include "nmb/testing.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv,
                  "upres_load_bench [distance] [upres]: loads two fog balls of radius 4, distance voxels apart "
                  "(default 1600), with up-res (default 2) once, and prints the load's time.");
  const int32_t distance = argc > 1 ? std::atoi(argv[1]) : 1600;
  const int32_t upres = argc > 2 ? std::atoi(argv[2]) : 2;
  nmb::testing::setPoisonFreshMemory(false);
  openvdb::initialize();
  // The box of far-apart balls is larger than a default limit made for one
  // volume: let the load decide by what it needs.
  setLoadMemoryLimit(uint64_t{16} << 30);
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
  {
    openvdb::io::File file(path);
    file.write({grid});
    file.close();
  }
  NvdbState* state = createNvdbState();
  resetNvdbState(state);
  state->upresRequested = upres;
  char message[1024] = {0};
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = loadNvdbFrame(state, path.c_str(), message, sizeof(message));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s\n", message);
  std::printf("two balls (%d active voxels) %d voxels apart, up-res %d: %s in %.3f s, %d tiles\n", voxels, distance,
              upres, ok ? "loaded" : "FAILED", s, state->tileCount);
  freeNvdbState(state);
  delete state;
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
