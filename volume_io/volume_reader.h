// Reading volume files: OpenVDB files (".vdb", any case) and NanoVDB files
// (any other name) become lists of NanoVDB grid handles in host memory; single
// named grids, the world bounds of a file's density grid and the
// "_nimbra_meta" grid of exported frames are read without loading a frame.
//
// Error texts go into a caller buffer only when it is not null and its size
// is at least 1 (truncated, always terminated). Library errors never leave
// these functions: they become a false result carrying the library's text.
#pragma once

#include "volume_io/vdb_adapter.h"

#include <cstdint>
#include <string>
#include <vector>

using VolumeGridList = std::vector<VolumeGridHandle>;

struct VolumeWorldBounds {
  double worldMin[3];
  double worldMax[3];
  double voxelSize;  // world units per voxel along x; never at or below 1e-9
};

// Reference field ranges stored by the export, in this order.
struct NimbraMetaRanges {
  float densityMax;
  float temperatureMax;
  float densityMin;
  float temperatureMin;
  float flameMax;
  float flameMin;
};

// Grid names a reader converts; empty = every grid of the file.
struct VolumeGridFilter {
  std::vector<std::string> names;
  // Also convert the first float grid of the file when none of `names` is
  // "density" in it (the frame load takes any float grid as the density).
  bool firstFloatWithoutDensity = false;
};

// The grids the frame load looks at: every other grid of a ".vdb" file is
// left unconverted.
const VolumeGridFilter& frameLoadGridFilter();

// True for a path of at least four characters ending in ".vdb", any case.
bool isOpenVdbPath(const char* path);

// Reads a ".vdb" or NanoVDB file into handles (replaced). With a filter, a
// ".vdb" file converts only the grids it names; unread (when not null)
// receives the names of the grids the filter left out.
bool readVolumeFile(const char* path, VolumeGridList* handles, char* error, int32_t errorSize,
                    const VolumeGridFilter* filter = nullptr, std::vector<std::string>* unread = nullptr);
bool loadAllVdbGridsAsNano(const char* path, VolumeGridList* handles, char* error, int32_t errorSize,
                           const VolumeGridFilter* filter = nullptr, std::vector<std::string>* unread = nullptr);
bool readNamedNanoGrid(const char* path, const char* name, VolumeGridHandle* handle);
bool loadVdbFloatGridAsNano(const char* path, const char* name, VolumeGridHandle* handle, char* error,
                            int32_t errorSize);
bool readVdbGridWorldBounds(const char* path, const char* name, double worldMin[3], double worldMax[3],
                            double* voxelSize, char* error, int32_t errorSize);
bool readDensityWorldBounds(const char* path, VolumeWorldBounds* bounds);
// Reference ranges of "_nimbra_meta" voxels 7..12, sanitised; true when the
// density or temperature maximum is set (out written only then). With
// finiteMask, bit k (0..5, in the order of NimbraMetaRanges) is set when the
// stored value behind field k was finite, so that a caller can leave alone
// what a value that was not a number would have set. With resolution (and
// ranges), what readNimbraMetaResolution gives, from the same read, whatever
// the result.
bool readNimbraMeta(const char* path, NimbraMetaRanges* ranges, uint32_t* finiteMask = nullptr,
                    int32_t* resolution = nullptr);
// Base resolution of the exporting simulation ("_nimbra_meta" voxel 0),
// 0 when absent or out of 1..4095.
int32_t readNimbraMetaResolution(const char* path);

// Most threads that convert the grids of one ".vdb" file at once.
int32_t vdbConversionThreadLimit();

// Writes one formatted line into a caller buffer when it is not null and its
// size is at least 1 (truncated, always terminated).
void writeMessage(char* buffer, int32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
