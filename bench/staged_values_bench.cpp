// Cost of the staged-value check (NaN, infinity and values beyond the half
// range replaced before staging): a dense frame of density, temperature and
// velocity.x/y/z (float grids in a ".vdb", no value needing replacement)
// loaded into an NvdbState, best of several loads without up-res and with
// up-res 2. Run it built before and after the check for the difference.
#include "render_effect/loading/load_frame.h"
#include "bench_help.h"

#include "nmb/testing.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv,
                  "staged_values_bench [side]: loads a dense frame of side x 0.8 side x 0.6 side voxels (default 160) "
                  "of five float grids, best of 5 loads without up-res and of 2 with up-res 2.");
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 160;
  nmb::testing::setPoisonFreshMemory(false);
  openvdb::initialize();
  char pattern[] = "/tmp/vortan_stagedbench_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const std::string path = std::string(dir) + "/frame.0001.vdb";
  const int32_t side[3] = {n, n * 4 / 5, n * 3 / 5};
  openvdb::GridPtrVec grids;
  const char* names[] = {"density", "temperature", "velocity.x", "velocity.y", "velocity.z"};
  for (int f = 0; f < 5; ++f) {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName(names[f]);
    g->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    auto acc = g->getAccessor();
    for (int32_t z = 0; z < side[2]; ++z)
      for (int32_t y = 0; y < side[1]; ++y)
        for (int32_t x = 0; x < side[0]; ++x)
          acc.setValue(openvdb::Coord(x, y, z),
                       0.5f + 0.4f * std::sin(0.07f * float(x) + 0.9f * float(f)) * std::cos(0.05f * float(y - z)) +
                           (f == 1 ? 300.0f : 0.0f));
    grids.push_back(g);
  }
  {
    openvdb::io::File file(path);
    file.write(grids);
    file.close();
  }
  grids.clear();
  NvdbState* state = createNvdbState();
  resetNvdbState(state);
  char message[1024] = {0};
  auto best = [&](int32_t upres, int runs) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
      state->loadedPath.clear();
      state->wantVelocity = true;
      state->upresRequested = upres;
      const auto t0 = std::chrono::steady_clock::now();
      if (!loadNvdbFrame(state, path.c_str(), message, sizeof(message))) std::printf("load failed: %s\n", message);
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  };
  const double plain = best(1, 5);
  const int32_t tiles = state->tileCount;
  const double refined = best(2, 2);
  std::printf("frame %dx%dx%d, 5 float grids: load %.3f s (%d tiles), up-res 2 %.3f s (%d tiles)\n", side[0], side[1],
              side[2], plain, tiles, refined, state->tileCount);
  freeNvdbState(state);
  delete state;
  std::filesystem::remove_all(dir);
  return 0;
}
