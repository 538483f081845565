// Private to the VDB adapter's .cpp files: what a VolumeGridHandle holds.
// Includes the NanoVDB headers, so nothing outside the adapter includes it.
#pragma once

#include "volume_io/vdb_adapter.h"

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>

#include <string>

using NanoHandle = nanovdb::GridHandle<nanovdb::HostBuffer>;

struct VolumeGridHandle::Impl {
  NanoHandle handle;
  VolumeValueType type = VolumeValueType::Other;
  std::string name;
};

// Counts one walk of a ".vdb" file or of its bytes (vdbFileCounts).
void countVdbWalk();
