/*
 * Builds the grids of each frame in memory, converts each to a handle and writes the handles
 * together as one file: density first, then the velocity components and the metadata grid if asked
 * for. Frames differ only in the sphere's centre along x. The first conversion or write that fails
 * ends the run, and files of earlier frames stay in the folder.
 */
#include "fog_sphere_sequence.h"

#include "volume_io/vdb_adapter_write.h"

#include <cstdio>
#include <vector>

namespace fogtest {

std::string writeSphereSequence(const std::string& dir, const SphereSequence& s) {
  std::string first;
  const int32_t r = s.radius;
  for (int32_t f = 0; f < s.frames; ++f) {
    VolumeBuildGrid grid("density", VolumeGridClass::FogVolume);
    grid.setTransform(1.0, 0.0, 0.0, 0.0);
    const int32_t cx = s.startX + s.stepX * f, c = s.centreYZ;
    // Steps start at -r, so the centre voxel is written only when lattice divides the radius:
    // radius 8 with lattice 3 visits -8, -5, -2, 1, 4, 7. The lattice must be above 0 or the loops
    // never end.
    for (int32_t z = -r; z <= r; z += s.lattice)
      for (int32_t y = -r; y <= r; y += s.lattice)
        for (int32_t x = -r; x <= r; x += s.lattice) {
          // Squared distance as a fraction of the squared radius: 4 voxels from the centre of a
          // radius 8 sphere gives 16 / 64, so density 0.75. Voxels on the surface would get 0 and
          // are left unset.
          const float d2 = float(x * x + y * y + z * z) / float(r * r);
          if (d2 < 1.0f) grid.setValue(cx + x, c + y, c + z, 1.0f - d2);
        }
    VolumeGridHandle handle;
    std::string error;
    if (!convertBuildGrid(grid, VolumeStoreType::Float, &handle, &error)) return "";
    std::vector<VolumeGridHandle> grids;
    grids.push_back(std::move(handle));
    if (s.velocity)
      for (int axis = 0; axis < 3; ++axis) {
        const char* names[3] = {"velocity.x", "velocity.y", "velocity.z"};
        VolumeBuildGrid component(names[axis], VolumeGridClass::Unknown);
        component.setTransform(1.0, 0.0, 0.0, 0.0);
        // The same lattice and inside test as the density, with zeros set explicitly, so each
        // component covers the sphere's voxels.
        for (int32_t z = -r; z <= r; z += s.lattice)
          for (int32_t y = -r; y <= r; y += s.lattice)
            for (int32_t x = -r; x <= r; x += s.lattice)
              if (x * x + y * y + z * z < r * r)
                component.setValue(cx + x, c + y, c + z, axis == 0 ? float(s.stepX) : 0.0f);
        VolumeGridHandle componentHandle;
        if (!convertBuildGrid(component, VolumeStoreType::Float, &componentHandle, &error)) return "";
        grids.push_back(std::move(componentHandle));
      }
    if (s.metaResolution > 0) {
      // Base resolution, the fitted ranges (density max, temperature max,
      // density min, temperature min, flame max and min), the reference ranges.
      const float meta[13] = {float(s.metaResolution), 1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0};
      VolumeBuildGrid metaGrid("_nimbra_meta", VolumeGridClass::Unknown);
      for (int32_t i = 0; i < 13; ++i) metaGrid.setValue(i, 0, 0, meta[i]);
      VolumeGridHandle metaHandle;
      if (!convertBuildGrid(metaGrid, VolumeStoreType::Float, &metaHandle, &error)) return "";
      grids.push_back(std::move(metaHandle));
    }
    char path[1024];
    std::snprintf(path, sizeof path, "%s/sphere.%04d.vdb", dir.c_str(), int(f));
    if (!writeOpenVdbGrids(path, grids, &error)) return "";
    if (f == 0) first = path;
  }
  return first;
}

}  // namespace fogtest
