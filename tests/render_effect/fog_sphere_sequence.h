// A test-made volume sequence: a fog sphere that moves along +x, one ".vdb"
// file a frame ("sphere.%04d.vdb"), written through the VDB adapter's write
// side. Shared by the smart render tests and the playback bench.
#pragma once

#include <cstdint>
#include <string>

namespace fogtest {

struct SphereSequence {
  int32_t frames = 24;
  int32_t radius = 8;        // voxels
  int32_t startX = 16;       // centre x at frame 0; y and z stay at centreYZ
  int32_t stepX = 1;         // voxels a frame
  int32_t centreYZ = 32;
  int32_t lattice = 1;       // write every lattice-th voxel only (sparse, for large spheres)
  // When above 0, each file also holds the metadata grid of an exported
  // sequence with this base resolution (ranges 1 and 0).
  int32_t metaResolution = 0;
  // When set, each file also holds the sphere's velocity as the scalar
  // grids "velocity.x" (stepX voxels a frame), "velocity.y" and
  // "velocity.z" (0).
  bool velocity = false;
};

// Writes the frames into dir; returns the path of frame 0, or "" on failure.
std::string writeSphereSequence(const std::string& dir, const SphereSequence& s);

}  // namespace fogtest
