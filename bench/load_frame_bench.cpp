// Frame load: a 2,000-tile frame of density, temperature and velocity (as the
// export writes it: float grids in ".vdb", Fp16 with blosc in ".nvdb") loaded
// into an NvdbState, beside OpenVDB's own read of the same ".vdb" file, and
// the cost of asking for the frame again while its file is unchanged.
#define NANOVDB_USE_BLOSC
#include "render_effect/loading/load_frame.h"
#include "bench_help.h"

#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>

#include <nanovdb/util/IO.h>
#include <nanovdb/util/OpenToNanoVDB.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A tile is 32 voxels on a side here, so the box below is 640 x 320 x 320 voxels, 65,536,000
// values a grid.
constexpr int kTilesX = 20, kTilesY = 10, kTilesZ = 10;  // 2,000 tiles
constexpr int kRuns = 3;

// The sum s lies between -2 and 2, so density runs from 0.1 to 2.1 and temperature from 300 to
// 1100. Neither reaches the grids' background of 0, which keeps every voxel of those two grids
// active. Velocity (fields 2 to 4) takes both signs: field 2 runs from -6 to 10.
float pattern(int field, int x, int y, int z) {
  const float fx = x * 0.071f, fy = y * 0.053f, fz = z * 0.037f;
  const float s = std::sin(fx + 1.3f * field) * std::cos(fy - 0.7f * field) + std::sin(fz + fx * 0.5f);
  switch (field) {
    case 0: return 0.1f + 0.5f * (s + 2.0f);           // density
    case 1: return 300.0f + 200.0f * (s + 2.0f);       // temperature
    default: return 4.0f * s + static_cast<float>(field);  // velocity components
  }
}

openvdb::FloatGrid::Ptr makeGrid(const char* name, int field) {
  // CoordBBox includes its maximum corner, hence the -1 on each axis.
  const openvdb::CoordBBox box(openvdb::Coord(0),
                               openvdb::Coord(kTilesX * 32 - 1, kTilesY * 32 - 1, kTilesZ * 32 - 1));
  // Holds the whole box as plain floats, about 262 MB, until the function returns.
  openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box);
  for (int x = 0; x < kTilesX * 32; ++x)
    for (int y = 0; y < kTilesY * 32; ++y)
      for (int z = 0; z < kTilesZ * 32; ++z) dense.setValue(x, y, z, pattern(field, x, y, z));
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(name);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
  // With a tolerance of 0 only values exactly equal to the background 0 are left out of the tree.
  openvdb::tools::copyFromDense(dense, *grid, 0.0f);
  return grid;
}

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Fn>
double bestOf(Fn&& fn) {
  // Larger than any real run, so the first run always replaces it. The minimum is kept because
  // outside load on the machine can only lengthen a run.
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, seconds(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "load_frame_bench: loads a 2,000-tile frame from .vdb and .nvdb into an NvdbState, beside OpenVDB's own read. No arguments.");
  // Set before anything is allocated, so that filling fresh memory is not part of the times.
  nmb::testing::setPoisonFreshMemory(false);
  openvdb::initialize();
  char pattern_[] = "/tmp/vortan_loadbench_XXXXXX";
  // mkdtemp rewrites pattern_ in place and returns it, so dir points into that array and is valid
  // for as long as the array is.
  const char* dir = mkdtemp(pattern_);
  if (!dir) return 1;
  const std::string vdbPath = std::string(dir) + "/frame.0001.vdb";
  const std::string nvdbPath = std::string(dir) + "/frame.0001.nvdb";

  std::printf("building a %d-tile frame (density, temperature, velocity.x/y/z)...\n", kTilesX * kTilesY * kTilesZ);
  // The order matters: a name's index is the field number that pattern() gets, so 2, 3 and 4 are
  // the velocity components.
  const char* names[] = {"density", "temperature", "velocity.x", "velocity.y", "velocity.z"};
  openvdb::GridPtrVec grids;
  std::vector<nanovdb::GridHandle<nanovdb::HostBuffer>> handles;
  for (int f = 0; f < 5; ++f) {
    auto g = makeGrid(names[f], f);
    handles.push_back(nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree, nanovdb::Fp16>(
        *g, nanovdb::StatsMode::All, nanovdb::ChecksumMode::Partial));
    // Only the shared pointer is copied. The grid stays alive for the .vdb write below.
    grids.push_back(g);
  }
  {
    openvdb::io::File file(vdbPath);
    file.write(grids);
    file.close();
  }
  nanovdb::io::writeGrids(nvdbPath, handles, nanovdb::io::Codec::BLOSC);
  // Both files are written by now, so the copies in memory can go before the timed reads.
  grids.clear();
  handles.clear();

  const double openvdbRead = bestOf([&] {
    openvdb::io::File file(vdbPath);
    // Passing false turns delayed loading off. With it on, getGrids could return before the voxel
    // values had been read, and the time would come out too short.
    file.open(false);
    auto all = file.getGrids();
    file.close();
  });

  NvdbState* state = createNvdbState();
  resetNvdbState(state);
  char message[1024];
  // Each run writes to the shared message buffer, so the text printed after loadTime returns is
  // that of the last run.
  auto loadTime = [&](const std::string& path) {
    return bestOf([&] {
      state->loadedPath.clear();  // no reuse: every run reads the file
      state->wantVelocity = true;
      if (!loadNvdbFrame(state, path.c_str(), message, sizeof(message))) std::printf("load failed: %s\n", message);
    });
  };
  const double vdbLoad = loadTime(vdbPath);
  std::printf("  %s\n", message);
  const double nvdbLoad = loadTime(nvdbPath);
  std::printf("  %s\n", message);

  // A frame held while its file is unchanged: each request only looks at the
  // file's version (one stat) before it answers with what the state holds.
  constexpr int kHeldRequests = 10000;
  // loadedPath is not cleared here, and the last timed load was of the .nvdb file, so these
  // requests ask for the frame that the state already holds.
  const auto heldStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kHeldRequests; ++i)
    if (!loadNvdbFrame(state, nvdbPath.c_str(), message, sizeof(message))) std::printf("load failed: %s\n", message);
  // A mean over all requests, unlike bestOf, since one request is too short to time alone: 0.02 s
  // in total would be 2 us each.
  const double heldRequest = seconds(heldStart) / kHeldRequests;

  std::printf("best of %d runs, %d loader threads available\n", kRuns, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("OpenVDB read of the .vdb (all grids)  : %8.3f s\n", openvdbRead);
  // The ratio is our time over OpenVDB's, so below 1 means the loader is faster: 0.5 s against 1.0
  // s prints 0.50x.
  std::printf("loadNvdbFrame from .vdb                : %8.3f s  (%.2fx OpenVDB's read)\n", vdbLoad,
              vdbLoad / openvdbRead);
  std::printf("loadNvdbFrame from .nvdb (Fp16, blosc) : %8.3f s  (%.2fx OpenVDB's read)\n", nvdbLoad,
              nvdbLoad / openvdbRead);
  std::printf("the same frame again, its file unchanged: %8.2f us a request (%d requests)\n", heldRequest * 1e6,
              kHeldRequests);
  freeNvdbState(state);
  delete state;
  std::filesystem::remove_all(dir);
  return 0;
}
