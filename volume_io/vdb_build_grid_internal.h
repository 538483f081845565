// Private to the VDB adapter's write side: what a VolumeBuildGrid holds.
// Includes the OpenVDB headers, so nothing outside the adapter includes it.
#pragma once

#include "volume_io/vdb_adapter_write.h"

#include <openvdb/openvdb.h>

#include <string>

struct VolumeBuildGrid::Impl {
  openvdb::FloatGrid::Ptr grid;
  openvdb::FloatGrid::Accessor accessor;
  std::string name;

  explicit Impl(openvdb::FloatGrid::Ptr g) : grid(std::move(g)), accessor(grid->getAccessor()) {}
};
