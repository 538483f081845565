// Volume files for the loading tests, the fuzz seeds and the bench, written
// with OpenVDB and NanoVDB into a temporary folder. The library's costly
// templates (the NanoVDB converter, point grids, level sets) are built here
// once, so a test file includes only openvdb.h.
#pragma once

#include <openvdb/openvdb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vdbtest {

// A fresh folder under the system's temporary folder, removed by the caller.
std::string makeTempDir(const char* tag);
void removeDir(const std::string& dir);

// A float grid with the given name and voxel size whose active voxels are
// the points of [lo, hi]^3 (inclusive) where value(x, y, z) is not 0.
openvdb::FloatGrid::Ptr makeFloatGrid(const std::string& name, double voxelSize, int32_t lo, int32_t hi,
                                      const std::function<float(int32_t, int32_t, int32_t)>& value);
// One voxel at (x, y, z).
openvdb::FloatGrid::Ptr makeVoxelGrid(const std::string& name, double voxelSize, int32_t x, int32_t y, int32_t z,
                                      float v);

// An unnamed narrow-band level set sphere about the origin (radius in world
// units, half width in voxels).
openvdb::FloatGrid::Ptr makeLevelSetSphere(float radius, float voxelSize, float halfWidth = 3.0f);
// A point data grid of the positions (no attributes but position).
openvdb::GridBase::Ptr makePointsGrid(const std::vector<openvdb::Vec3R>& positions, double voxelSize);

// A smoke frame over [0, n)^3: density, temperature, flame, velocity.x/y/z
// and Cd.x/y/z, each with its own smooth pattern (float grids).
openvdb::GridPtrVec makeSmokeFrame(int32_t n, double voxelSize);
// Pattern of one field of the smoke frame (0 where the voxel is inactive).
float smokeValue(const std::string& field, int32_t x, int32_t y, int32_t z, int32_t n);

void writeVdb(const std::string& path, const openvdb::GridPtrVec& grids);
// NanoVDB file of the float grids (as Float, or as Fp16 quantised values),
// uncompressed or with blosc.
void writeNvdb(const std::string& path, const openvdb::GridPtrVec& grids, bool fp16, bool blosc);

// NanoVDB file (uncompressed) of one double grid.
void writeDoubleNvdb(const std::string& path, const openvdb::DoubleGrid& grid);

// Bytes of a file, and writing bytes.
std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// Sets the file's modification time to the wall clock's now plus
// secondsFromNow, in whole seconds (ahead of the clock when positive, as a
// file server whose clock runs ahead stamps it). A time ahead of the clock
// is never settled (file_version.h), however long a load takes; setting it
// moves the status change time to now. False when it could not be set.
bool dateFile(const std::string& path, int64_t secondsFromNow);
// Waits until the file at path is older than its file system's time step,
// so that a read of it now stands for its version (file_version.h); false
// when that never came within a minute.
bool waitUntilSettled(const std::string& path);

// The bytes of a NanoVDB segment of one zip-compressed float grid whose record
// says claimedBytes of grid and whose data inflates to payload.
std::string zipNvdbSegment(const std::string& name, uint64_t claimedBytes, const std::string& payload);
// The in-memory bytes of the grid as a NanoVDB float grid.
std::string nanoGridBytes(const openvdb::FloatGrid& grid);

// A NanoVDB file (uncompressed, float) of the grid with its map's scale along
// every axis replaced by voxelSize (0, negative or NaN for damaged files).
void writeNvdbWithVoxelSize(const std::string& path, const openvdb::FloatGrid& grid, double voxelSize);

// While it lives no file can grow past `bytes`: a write past it fails with
// EFBIG (SIGXFSZ is ignored meanwhile), as on a disk that is full.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  uint64_t oldSoft_ = 0;
  void (*oldSignal_)(int) = nullptr;
  bool ok_ = false;
};

// Writes the small seed corpus of the loader's fuzz target into dir.
void writeFuzzSeeds(const std::string& dir);

}  // namespace vdbtest
