/*
 * Fills five sparse grids in memory through accessors, then times how long OpenVDB takes to write
 * them to disk as one file. One density callback decides which voxels exist; the other four
 * channels are simple formulas of density or position at those same voxels. Filling happens once
 * and stays outside the timing.
 */
#include "reference/export_openvdb_reference.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

double writeWithOpenVdbFile(const std::string& path, int edge, int repeat, float (*density)(int, int, int),
                            double* megabytes) {
  openvdb::initialize();
  const char* names[] = {"density", "temperature", "velocity.x", "velocity.y", "velocity.z"};
  std::vector<openvdb::FloatGrid::Ptr> typed;
  openvdb::GridPtrVec grids;
  for (const char* name : names) {
    openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(0.0f);
    g->setName(name);
    g->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    typed.push_back(g);
    // Both lists share ownership of the same grid: the typed pointer gives the accessors, the base
    // pointer is what the writer takes.
    grids.push_back(g);
  }
  auto a0 = typed[0]->getAccessor(), a1 = typed[1]->getAccessor(), a2 = typed[2]->getAccessor(),
       a3 = typed[3]->getAccessor(), a4 = typed[4]->getAccessor();
  const int mid = edge / 2;
  for (int z = 0; z < edge; ++z)
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const float d = density(x, y, z);
        if (d <= 1e-4f) continue;
        const openvdb::Coord c(x, y, z);
        a0.setValue(c, d);
        a1.setValue(c, d * 3.0f);
        a2.setValue(c, 0.01f * (x - mid));
        a3.setValue(c, 1.0f + 0.01f * y);
        a4.setValue(c, -0.01f * (z - mid));
      }
  double best = 1e30;
  // A repeat of zero or less still writes once, so the size query below has a file to measure.
  for (int r = 0; r < std::max(1, repeat); ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    openvdb::io::File file(path);
    file.write(grids);
    file.close();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (megabytes) *megabytes = double(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  return best;
}
