// Conversion of build grids into NanoVDB grids: the library's converter is
// the costliest code of the adapter to compile, so it has a file of its own.
#include "volume_io/vdb_adapter_write.h"

#include "volume_io/vdb_adapter_internal.h"
#include "volume_io/vdb_build_grid_internal.h"

#include <nanovdb/util/OpenToNanoVDB.h>

#include <exception>

bool convertBuildGrid(const VolumeBuildGrid& grid, VolumeStoreType type, VolumeGridHandle* out, std::string* error) {
  if (!out || !grid.impl) {
    if (error) *error = "no grid";
    return false;
  }
  try {
    NanoHandle h;
    if (type == VolumeStoreType::Fp16) {
      nanovdb::OpenToNanoVDB<float, nanovdb::Fp16> convert;
      convert.enableDithering(true);
      h = convert(*grid.impl->grid, nanovdb::StatsMode::All, nanovdb::ChecksumMode::Partial, 0);
    } else {
      nanovdb::OpenToNanoVDB<float, float> convert;
      h = convert(*grid.impl->grid, nanovdb::StatsMode::All, nanovdb::ChecksumMode::Partial, 0);
    }
    auto impl = std::make_unique<VolumeGridHandle::Impl>();
    impl->type = type == VolumeStoreType::Fp16 ? VolumeValueType::Fp16 : VolumeValueType::Float;
    impl->name = grid.impl->name;
    impl->handle = std::move(h);
    out->impl = std::move(impl);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}
