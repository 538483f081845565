// The write side of the VDB adapter (OpenVDB / NanoVDB 10.0.1): sparse float
// grids filled voxel by voxel, their conversion into NanoVDB grids and the
// two file writers. Like vdb_adapter.h it shows no library type.
//
// Both writers count a file as written only when the closed file holds
// every byte the library handed to the stream: the library neither checks
// the final flush of its streams nor a failed compression, so a full disk
// would otherwise give a short file and no error.
#pragma once

#include "volume_io/vdb_adapter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// NanoVDB grid classes (the numbers the library stores).
enum class VolumeGridClass : int32_t { Unknown = 0, FogVolume = 2, Staggered = 3 };

// Value type of a converted grid: plain float, or 16-bit quantised floats.
enum class VolumeStoreType : int32_t { Float = 0, Fp16 = 1 };

// A sparse float grid being built: background 0, unit transform until set.
// Writes go through one cached accessor, so neighbouring voxels are cheap.
// Owned by one thread at a time.
class VolumeBuildGrid {
 public:
  VolumeBuildGrid(const char* name, VolumeGridClass gridClass);
  ~VolumeBuildGrid();
  VolumeBuildGrid(VolumeBuildGrid&&) noexcept;
  VolumeBuildGrid& operator=(VolumeBuildGrid&&) noexcept;

  // Uniform scale and translation (world = index * scale + translation).
  void setTransform(double scale, double tx, double ty, double tz);
  // Sets the voxel active with the value.
  void setValue(int32_t x, int32_t y, int32_t z, float value);
  int64_t activeVoxelCount() const;
  const std::string& name() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Converts a build grid into a NanoVDB grid of the type (Fp16 with dithering),
// with full statistics and a partial checksum, keeping its name, class and
// transform. False with the library's text on failure.
bool convertBuildGrid(const VolumeBuildGrid& grid, VolumeStoreType type, VolumeGridHandle* out, std::string* error);

// Writes the grids, in order, as one NanoVDB file with Blosc-compressed
// grids. False with the reason (library text, or a short write). The
// handles are lent to the library and are as they were on return.
bool writeNanoVdbFile(const char* path, std::vector<VolumeGridHandle>& grids, std::string* error);

// Converts each grid back into an OpenVDB grid (name, class and transform
// kept; Fp16 values become float) and writes them, in order, as one ".vdb"
// file without file-level metadata, in the library's default compression.
// Only float and Fp16 grids (what convertBuildGrid makes) are written.
bool writeOpenVdbGrids(const char* path, const std::vector<VolumeGridHandle>& grids, std::string* error);

// Why the frame file at `path`, which a writer above replaces by renaming a
// whole new file over it, could not be replaced: by the system's rules for
// a rename over a name, checked on the file a link leads to (its folder
// must take changes; a file or folder marked immutable or append-only
// takes none; in a sticky folder only the file's owner, the folder's owner
// or root may replace it). Empty when it can be, and when nothing is
// renamed over the name (nothing there, a dangling link, a device or pipe
// written in place). Nothing is changed on the disk.
std::string frameReplaceProblem(const char* path);
