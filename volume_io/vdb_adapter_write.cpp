#define NANOVDB_USE_BLOSC
#include "volume_io/vdb_adapter_write.h"

#include "volume_io/vdb_adapter_internal.h"
#include "volume_io/vdb_build_grid_internal.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>
#include <nanovdb/util/IO.h>
#include <nanovdb/util/NanoToOpenVDB.h>

#include <filesystem>
#include <fstream>
#include <system_error>


namespace {

openvdb::GridClass openClassOf(VolumeGridClass c) {
  switch (c) {
    case VolumeGridClass::FogVolume: return openvdb::GRID_FOG_VOLUME;
    case VolumeGridClass::Staggered: return openvdb::GRID_STAGGERED;
    default: return openvdb::GRID_UNKNOWN;
  }
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// True when the closed file at path holds exactly `bytes` bytes.
bool fileHoldsBytes(const char* path, uint64_t bytes, std::string* error) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    setError(error, std::string("cannot check ") + path + ": " + ec.message());
    return false;
  }
  if (size != bytes) {
    setError(error, std::string("short write of ") + path + " (" + std::to_string(size) + " of " +
                        std::to_string(bytes) + " bytes on disk)");
    return false;
  }
  return true;
}

// Closes the stream and checks that the file on disk holds every byte the
// stream wrote.
bool finishFile(std::ofstream& os, const char* path, std::string* error) {
  const std::streamoff end = os.tellp();
  os.close();
  if (!os || end < 0) {
    setError(error, std::string("could not finish writing ") + path);
    return false;
  }
  return fileHoldsBytes(path, static_cast<uint64_t>(end), error);
}

// The library's own file writer, aimed at a stream this adapter owns so
// that the final flush and the file's size can be checked.
class CheckedVdbFile : public openvdb::io::File {
 public:
  using openvdb::io::File::File;
  void writeTo(std::ostream& os, const openvdb::GridCPtrVec& grids) const {
    openvdb::io::Archive::write(os, grids, /*seekable=*/true, openvdb::MetaMap());
  }
};

// The grid as an OpenVDB float grid. Only the two value types the build grids
// convert into are handled: the library's own handle-level conversion would
// instantiate its converter for every grid type it knows.
openvdb::GridBase::Ptr toOpenVdb(const VolumeGridHandle& g) {
  const NanoHandle& h = g.impl->handle;
  if (const auto* grid = h.grid<float>()) return nanovdb::nanoToOpenVDB(*grid, 0);
  if (const auto* grid = h.grid<nanovdb::Fp16>()) return nanovdb::nanoToOpenVDB(*grid, 0);
  return nullptr;
}

}  // namespace

VolumeBuildGrid::VolumeBuildGrid(const char* name, VolumeGridClass gridClass) {
  openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(0.0f);
  g->setName(name ? name : "");
  g->setGridClass(openClassOf(gridClass));
  impl = std::make_unique<Impl>(std::move(g));
  impl->name = name ? name : "";
}
VolumeBuildGrid::~VolumeBuildGrid() = default;
VolumeBuildGrid::VolumeBuildGrid(VolumeBuildGrid&&) noexcept = default;
VolumeBuildGrid& VolumeBuildGrid::operator=(VolumeBuildGrid&&) noexcept = default;

void VolumeBuildGrid::setTransform(double scale, double tx, double ty, double tz) {
  openvdb::math::Transform::Ptr t = openvdb::math::Transform::createLinearTransform(scale);
  t->postTranslate(openvdb::Vec3d(tx, ty, tz));
  impl->grid->setTransform(t);
}

void VolumeBuildGrid::setValue(int32_t x, int32_t y, int32_t z, float value) {
  impl->accessor.setValue(openvdb::Coord(x, y, z), value);
}

int64_t VolumeBuildGrid::activeVoxelCount() const { return static_cast<int64_t>(impl->grid->activeVoxelCount()); }

const std::string& VolumeBuildGrid::name() const { return impl->name; }

bool writeNanoVdbFile(const char* path, std::vector<VolumeGridHandle>& grids, std::string* error) {
  for (const VolumeGridHandle& g : grids) {
    if (!g.valid()) {
      setError(error, "invalid grid handle");
      return false;
    }
  }
  // The library writes a list of its own handles: lend them and take them back.
  std::vector<NanoHandle> handles;
  handles.reserve(grids.size());
  for (VolumeGridHandle& g : grids) handles.push_back(std::move(g.impl->handle));
  auto giveBack = [&] {
    for (size_t i = 0; i < handles.size(); ++i) grids[i].impl->handle = std::move(handles[i]);
  };
  try {
    std::ofstream os(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!os.is_open()) {
      giveBack();
      setError(error, std::string("Unable to open file named \"") + path + "\" for output");
      return false;
    }
    nanovdb::io::writeGrids<nanovdb::HostBuffer, std::vector>(os, handles, nanovdb::io::Codec::BLOSC);
    giveBack();
    return finishFile(os, path, error);
  } catch (const std::exception& e) {
    giveBack();
    setError(error, e.what());
    return false;
  }
}

bool writeOpenVdbGrids(const char* path, const std::vector<VolumeGridHandle>& grids, std::string* error) {
  try {
    openvdb::GridCPtrVec list;
    list.reserve(grids.size());
    for (const VolumeGridHandle& g : grids) {
      if (!g.valid()) {
        setError(error, "invalid grid handle");
        return false;
      }
      openvdb::GridBase::Ptr open = toOpenVdb(g);
      if (!open) {
        setError(error, "grid \"" + g.impl->name + "\" is neither float nor Fp16");
        return false;
      }
      list.push_back(std::move(open));
    }
    CheckedVdbFile file(path);
    std::ofstream os(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!os.is_open()) {
      setError(error, std::string("could not open ") + path + " for writing");
      return false;
    }
    file.writeTo(os, list);
    return finishFile(os, path, error);
  } catch (const std::exception& e) {
    setError(error, e.what());
    return false;
  }
}
