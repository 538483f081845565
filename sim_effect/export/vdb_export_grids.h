// One exported volume frame: the ten sparse grids read back from a live
// simulation (VdbGridSet), and the frame file written from them, ".vdb"
// (OpenVDB) when the path ends in ".vdb" in any case, NanoVDB otherwise.
//
// File order: "density" (Fp16, float when the frame is empty), then, in a
// frame with voxels, "temperature", "flame", "velocity.x/y/z" and "Cd.x/y/z"
// as the set's flags say (Fp16, dithered), then "_nimbra_meta" (float, unit
// transform). Data grids have the uniform scale s and the translation o * s
// (o the simulation's domain origin in voxels). Meta voxels (i, 0, 0): 0 the
// base resolution; 1-4 the fitted density max, temperature max, density
// min, temperature min; 5, 6 flame max 1 and min 0; 7-12 the caller's
// reference ranges; 13-15 the origin when it is not zero.
#pragma once

#include <cstdint>
#include <string>

#include "volume_io/vdb_adapter_write.h"

struct SimSolver;

struct VdbGridSet {
  VolumeBuildGrid density{"density", VolumeGridClass::FogVolume};
  VolumeBuildGrid temperature{"temperature", VolumeGridClass::FogVolume};
  VolumeBuildGrid flame{"flame", VolumeGridClass::FogVolume};
  VolumeBuildGrid velocityX{"velocity.x", VolumeGridClass::Staggered};
  VolumeBuildGrid velocityY{"velocity.y", VolumeGridClass::Staggered};
  VolumeBuildGrid velocityZ{"velocity.z", VolumeGridClass::Staggered};
  VolumeBuildGrid colourR{"Cd.x", VolumeGridClass::Unknown};
  VolumeBuildGrid colourG{"Cd.y", VolumeGridClass::Unknown};
  VolumeBuildGrid colourB{"Cd.z", VolumeGridClass::Unknown};
  VolumeBuildGrid meta{"_nimbra_meta", VolumeGridClass::Unknown};
  std::string path;
  bool hasTemperature = false;
  bool hasFlame = false;
  bool hasVelocity = false;
  bool hasColour = false;
  int64_t voxelCount = 0;
  int32_t minX = 0, minY = 0, minZ = 0;
  int32_t maxX = -1, maxY = -1, maxZ = -1;
  double voxelSize = 1.0;
};

// Export flag bits (density is always written).
enum VdbExportFlags : int32_t {
  kVdbExportDensity = 1,
  kVdbExportTemperature = 2,
  kVdbExportVelocity = 4,
  kVdbExportColour = 8,
};

// A new empty set (box 0..-1, voxel size 1).
VdbGridSet* createVdbGridSet();
// Frees a set; null is ignored.
void deleteVdbGridSet(VdbGridSet* set);

// Reads the simulation's active box back slice by slice into a new set for
// the file at path. A voxel is kept when its density is above
// densityThreshold, or (exported) its temperature is above 1, or (flame on)
// its flame is above 0.001; density is written only above the threshold, Cd
// capped at 1. Without a flame channel the flame is derived from
// temperature and fuel around ignitionTemperature. referenceRanges: six
// floats (density max, temperature max, density min, temperature min, flame
// max, flame min) or null. Null with a message in errorBuffer for a null
// solver or path. The caller holds g_effectMutex.
VdbGridSet* fillVdbGridsFromSim(SimSolver* solver, const char* path, int32_t baseResolution, float voxelSize,
                                float densityThreshold, int32_t exportFlags, float ignitionTemperature,
                                float flameSwitch, const float* referenceRanges, char* errorBuffer,
                                int32_t errorLength);

// Converts and writes the set's file; the set is left as it was. On success
// the report line ("wrote ..."), on failure "VDB export: write failed: ..."
// goes into reportBuffer when it is not null and reportLength > 0.
bool writeVdbFrame(VdbGridSet* set, char* reportBuffer, int32_t reportLength);

// Writes an ordered list of NanoVDB grids as one ".vdb" file; false with the
// library's text in errorBuffer.
bool writeOpenVdbFile(const std::vector<VolumeGridHandle>& handles, const char* path, char* errorBuffer,
                      int32_t errorLength);

// The VDB library's one-time initialisation (global setup).
void initVdbLibrary();
