// The reader of ".nvdb" files: every segment, grid record and grid buffer is
// checked against the file before NanoVDB sees it (declared with the other
// readers in vdb_adapter.h).
// Every file of the program that includes NanoVDB's IO header defines this first:
// its inline readers and writers must be one and the same (with Blosc).
#define NANOVDB_USE_BLOSC
#include "volume_io/vdb_adapter.h"

#include "volume_io/load_limits.h"
#include "volume_io/vdb_adapter_internal.h"

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>
#include <nanovdb/util/IO.h>

#include <blosc.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

// ---- NanoVDB files ----------------------------------------------------------------------
namespace {

constexpr uint64_t kNanoMagicMask = 0x00FFFFFFFFFFFFFFull;  // "NanoVDB" without the format digit
constexpr uint32_t kMaxGridNameBytes = 4096;
constexpr uint64_t kBloscChunk = uint64_t{1} << 30;  // the writer's chunk size

class NanoFileReader {
 public:
  explicit NanoFileReader(const char* path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<uint64_t>(std::max<std::streamoff>(in_.tellg(), 0));
      in_.seekg(0, std::ios::beg);
    }
  }
  bool open() const { return static_cast<bool>(in_); }
  uint64_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ >= size_; }
  bool read(void* dst, uint64_t n) {
    if (n > remaining()) return false;
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    if (!in_) return false;
    pos_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    pos_ += n;
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

struct NanoSegmentGrid {
  nanovdb::io::MetaData meta;
  std::string name;
};

// Reads one segment header and its grid records; false with a message on
// anything a NanoVDB 32.x writer of this library would not produce.
bool readSegmentHeader(NanoFileReader& r, nanovdb::io::Header* header, std::vector<NanoSegmentGrid>* grids,
                       std::string* error) {
  if (!r.read(header, sizeof(*header))) {
    *error = "truncated NanoVDB segment header";
    return false;
  }
  if (header->magic != NANOVDB_MAGIC_NUMBER) {
    if ((header->magic & kNanoMagicMask) == (NANOVDB_MAGIC_NUMBER & kNanoMagicMask)) {
      char digit = static_cast<char>(header->magic >> 56);
      *error = std::string("file written by a newer NanoVDB (format NanoVDB") + digit +
               "); this build reads only NanoVDB0 files (NanoVDB 32.4 and older, OpenVDB 10): re-export it";
    } else if (header->magic == nanovdb::io::reverseEndianness(NANOVDB_MAGIC_NUMBER)) {
      *error = "NanoVDB file of reversed endianness";
    } else {
      *error = "not a NanoVDB file (bad magic number)";
    }
    return false;
  }
  if (header->version.getMajor() != NANOVDB_MAJOR_VERSION_NUMBER) {
    *error = "NanoVDB file version " + versionText(header->version) + " is not readable by NanoVDB " +
             std::to_string(NANOVDB_MAJOR_VERSION_NUMBER) + ".x";
    return false;
  }
  if (header->codec != nanovdb::io::Codec::NONE && header->codec != nanovdb::io::Codec::ZIP &&
      header->codec != nanovdb::io::Codec::BLOSC) {
    *error = "NanoVDB file with an unknown codec";
    return false;
  }
  grids->clear();
  for (uint32_t i = 0; i < header->gridCount; ++i) {
    NanoSegmentGrid g;
    if (!r.read(&g.meta, sizeof(g.meta))) {
      *error = "truncated NanoVDB grid record";
      return false;
    }
    if (g.meta.nameSize == 0 || g.meta.nameSize > kMaxGridNameBytes || g.meta.nameSize > r.remaining()) {
      *error = "NanoVDB grid record with a bad name size";
      return false;
    }
    std::string name(g.meta.nameSize, '\0');
    if (!r.read(name.data(), g.meta.nameSize)) {
      *error = "truncated NanoVDB grid name";
      return false;
    }
    g.name.assign(name.c_str());  // stops at the terminator, which the buffer always has
    grids->push_back(std::move(g));
  }
  return true;
}

constexpr uint64_t kNanoGridHeaderBytes = sizeof(nanovdb::GridData);

// Bytes the current read of this thread has allocated for grid data and
// compressed chunks: what a file made the reader spend.
thread_local uint64_t t_nanoReadBytes = 0;

nanovdb::HostBuffer countedBuffer(uint64_t size) {
  t_nanoReadBytes += size;
  return nanovdb::HostBuffer::create(size);
}

// The grid's own header, the first bytes of its data, against its record:
// magic, version and size. Checked before the rest of a grid is read or
// inflated, so that a record claiming gigabytes over a few compressed bytes
// costs nothing unless the grid's header says the same.
bool checkGridHeader(const uint8_t* bytes, uint64_t recordSize, std::string* why) {
  nanovdb::GridData head;
  std::memcpy(static_cast<void*>(&head), bytes, sizeof(head));
  if (head.mMagic != NANOVDB_MAGIC_NUMBER) {
    *why = "grid magic is not NanoVDB0 (written by a newer NanoVDB?)";
    return false;
  }
  if (head.mVersion.getMajor() != NANOVDB_MAJOR_VERSION_NUMBER) {
    *why = "grid of NanoVDB version " + versionText(head.mVersion);
    return false;
  }
  if (head.mGridSize != recordSize) {
    *why = "its header says " + std::to_string(head.mGridSize) + " bytes, its record " + std::to_string(recordSize);
    return false;
  }
  return true;
}

// Inflates the next `size` bytes of a zip stream into dst; with last, the
// stream must end there: it never writes past size, and a stream that holds
// more or fewer bytes fails.
bool inflateExactly(z_stream& z, uint8_t* dst, uint64_t size, bool last) {
  int status = Z_OK;
  while (size > 0) {
    const uint64_t piece = std::min<uint64_t>(size, uint64_t{1} << 30);
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(piece);
    status = inflate(&z, Z_NO_FLUSH);
    const uint64_t produced = piece - z.avail_out;
    if ((status != Z_OK && status != Z_STREAM_END) || produced == 0) return false;
    dst += produced;
    size -= produced;
    if (status == Z_STREAM_END && size > 0) return false;
  }
  if (!last || status == Z_STREAM_END) return true;
  uint8_t extra = 0;
  z.next_out = &extra;
  z.avail_out = 1;
  return inflate(&z, Z_NO_FLUSH) == Z_STREAM_END && z.avail_out == 1;
}

// Reads one grid's data into a new buffer of gridSize bytes, its header
// first. Damage is said in why ("truncated ..." for the file itself, the
// header's fault otherwise, with *headerFault set).
bool readGridData(NanoFileReader& r, nanovdb::io::Codec codec, uint64_t gridSize, nanovdb::HostBuffer* out,
                  bool* headerFault, std::string* why) {
  using nanovdb::io::Codec;
  *headerFault = false;
  uint8_t head[kNanoGridHeaderBytes];
  auto headerOk = [&] {
    if (checkGridHeader(head, gridSize, why)) return true;
    *headerFault = true;
    return false;
  };
  if (codec == Codec::NONE) {
    if (!r.read(head, sizeof(head))) {
      *why = "truncated NanoVDB grid data";
      return false;
    }
    if (!headerOk()) return false;
    *out = countedBuffer(gridSize);
    std::memcpy(out->data(), head, sizeof(head));
    if (!r.read(out->data() + sizeof(head), gridSize - sizeof(head))) {
      *why = "truncated NanoVDB grid data";
      return false;
    }
    return true;
  }
  if (codec == Codec::ZIP) {
    uint64_t packed = 0;
    if (!r.read(&packed, sizeof(packed)) || packed > r.remaining() || packed > std::numeric_limits<uInt>::max()) {
      *why = "truncated NanoVDB zip data";
      return false;
    }
    std::vector<Bytef> tmp(packed);
    t_nanoReadBytes += packed;
    if (!r.read(tmp.data(), packed)) {
      *why = "truncated NanoVDB zip data";
      return false;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    z.next_in = tmp.data();
    z.avail_in = static_cast<uInt>(packed);
    bool ok = inflateExactly(z, head, sizeof(head), gridSize == sizeof(head));
    if (ok && !headerOk()) {
      inflateEnd(&z);
      return false;
    }
    if (ok && gridSize > sizeof(head)) {
      *out = countedBuffer(gridSize);
      std::memcpy(out->data(), head, sizeof(head));
      // Never more than the header's size: the output ends there.
      ok = inflateExactly(z, out->data() + sizeof(head), gridSize - sizeof(head), true);
    } else if (ok) {
      *out = countedBuffer(gridSize);
      std::memcpy(out->data(), head, sizeof(head));
    }
    inflateEnd(&z);
    if (!ok) *why = "damaged NanoVDB zip data";
    return ok;
  }
  uint64_t residual = gridSize;
  std::vector<char> tmp;
  uint8_t* dst = nullptr;
  while (residual > 0) {
    uint64_t packed = 0;
    if (!r.read(&packed, sizeof(packed)) || packed > r.remaining()) {
      *why = "truncated NanoVDB blosc data";
      return false;
    }
    if (packed > tmp.size()) t_nanoReadBytes += packed - tmp.size();
    tmp.resize(packed);
    if (!r.read(tmp.data(), packed)) {
      *why = "truncated NanoVDB blosc data";
      return false;
    }
    const uint64_t chunk = std::min(residual, kBloscChunk);
    size_t nbytes = 0;
    // The chunk's own header must agree with the bytes present and the bytes
    // expected before it is decompressed.
    if (blosc_cbuffer_validate(tmp.data(), packed, &nbytes) != 0 || nbytes != chunk) {
      *why = "damaged NanoVDB blosc data";
      return false;
    }
    if (!dst) {
      // The first chunk holds the grid's header: take it out alone first.
      size_t typeSize = 1;
      int flags = 0;
      blosc_cbuffer_metainfo(tmp.data(), &typeSize, &flags);
      typeSize = std::max<size_t>(typeSize, 1);
      std::vector<uint8_t> items((sizeof(head) + typeSize - 1) / typeSize * typeSize);
      if (items.size() > chunk ||
          blosc_getitem(tmp.data(), 0, static_cast<int>(items.size() / typeSize), items.data()) !=
              static_cast<int>(items.size())) {
        *why = "damaged NanoVDB blosc data";
        return false;
      }
      std::memcpy(head, items.data(), sizeof(head));
      if (!headerOk()) return false;
      *out = countedBuffer(gridSize);
      dst = out->data();
    }
    if (blosc_decompress_ctx(tmp.data(), dst, chunk, 1) != static_cast<int>(chunk)) {
      *why = "damaged NanoVDB blosc data";
      return false;
    }
    dst += chunk;
    residual -= chunk;
  }
  return true;
}

// Steps over one grid's data as readGridData would read it, without reading it.
bool skipGridData(NanoFileReader& r, nanovdb::io::Codec codec, uint64_t gridSize, std::string* why) {
  using nanovdb::io::Codec;
  if (codec == Codec::NONE) {
    if (r.skip(gridSize)) return true;
    *why = "truncated NanoVDB grid data";
    return false;
  }
  uint64_t residual = codec == Codec::ZIP ? 1 : gridSize;
  while (residual > 0) {
    uint64_t packed = 0;
    if (!r.read(&packed, sizeof(packed)) || !r.skip(packed)) {
      *why = codec == Codec::ZIP ? "truncated NanoVDB zip data" : "truncated NanoVDB blosc data";
      return false;
    }
    residual -= std::min(residual, codec == Codec::ZIP ? 1 : kBloscChunk);
  }
  return true;
}

// Reads the grids of a NanoVDB file (only the first named `only` when it is
// not null, stepping over the others), checking sizes against the memory
// limit before anything is allocated.
bool nanoReadGrids(const char* path, const std::string* only, std::vector<VolumeGridHandle>* out, std::string* error) {
  std::string why;
  t_nanoReadBytes = 0;
  if (!volumeFileIsRegular(path, error)) return false;
  try {
    NanoFileReader r(path);
    if (!r.open()) {
      setError(error, (std::string("Unable to open file named \"") + (path ? path : "") + "\" for input").c_str());
      return false;
    }
    std::vector<VolumeGridHandle> grids;
    uint64_t total = 0;
    const uint64_t limit = loadMemoryLimit();
    nanovdb::io::Header header;
    std::vector<NanoSegmentGrid> records;
    while (!r.atEnd()) {
      if (!readSegmentHeader(r, &header, &records, &why)) {
        setError(error, why.c_str());
        return false;
      }
      for (const NanoSegmentGrid& g : records) {
        const uint64_t size = g.meta.gridSize;
        if (size < sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<3>) || size > limit - std::min(total, limit) ||
            (header.codec == nanovdb::io::Codec::NONE && size > r.remaining())) {
          setError(error, ("NanoVDB grid '" + g.name + "' has an impossible size").c_str());
          return false;
        }
        if (only && (g.name != *only || !grids.empty())) {
          if (!skipGridData(r, header.codec, size, &why)) {
            setError(error, why.c_str());
            return false;
          }
          continue;
        }
        total += size;
        nanovdb::HostBuffer buffer;
        bool headerFault = false;
        if (!readGridData(r, header.codec, size, &buffer, &headerFault, &why)) {
          setError(error, headerFault ? ("NanoVDB grid '" + g.name + "' is damaged (" + why + ")").c_str() : why.c_str());
          return false;
        }
        VolumeGridHandle h = wrapHandle(NanoHandle(std::move(buffer)), &why);
        if (!h.valid()) {
          setError(error, ("NanoVDB grid '" + g.name + "' is damaged (" + why + ")").c_str());
          return false;
        }
        grids.push_back(std::move(h));
      }
    }
    *out = std::move(grids);
    return true;
  } catch (const std::bad_alloc&) {
    setError(error, "out of memory reading the NanoVDB file");
  } catch (const std::exception& e) {
    setError(error, e.what());
  }
  return false;
}

}  // namespace

bool nanoReadAllGrids(const char* path, std::vector<VolumeGridHandle>* out, std::string* error) {
  return nanoReadGrids(path, nullptr, out, error);
}

uint64_t nanoLastReadBytes() { return t_nanoReadBytes; }

bool nanoReadNamedGrid(const char* path, const std::string& name, VolumeGridHandle* out, std::string* error) {
  std::vector<VolumeGridHandle> grids;
  if (!nanoReadGrids(path, &name, &grids, error)) return false;
  if (grids.empty()) return false;
  *out = std::move(grids.front());
  return true;
}

bool nanoReadGridInfo(const char* path, std::vector<NanoGridInfo>* out, std::string* error) {
  out->clear();
  std::string why;
  if (!volumeFileIsRegular(path, error)) return false;
  try {
    NanoFileReader r(path);
    if (!r.open()) {
      setError(error, (std::string("Unable to open file named \"") + (path ? path : "") + "\" for input").c_str());
      return false;
    }
    nanovdb::io::Header header;
    std::vector<NanoSegmentGrid> records;
    while (!r.atEnd()) {
      if (!readSegmentHeader(r, &header, &records, &why)) {
        setError(error, why.c_str());
        out->clear();
        return false;
      }
      uint64_t skip = 0;
      for (const NanoSegmentGrid& g : records) {
        NanoGridInfo info;
        info.name = g.name;
        for (int a = 0; a < 3; ++a) {
          info.worldMin[a] = g.meta.worldBBox.min()[a];
          info.worldMax[a] = g.meta.worldBBox.max()[a];
        }
        info.voxelSize = g.meta.voxelSize[0];
        out->push_back(info);
        if (g.meta.fileSize > r.remaining() - std::min(skip, r.remaining())) {
          setError(error, "truncated NanoVDB file");
          out->clear();
          return false;
        }
        skip += g.meta.fileSize;
      }
      if (!r.skip(skip)) {
        setError(error, "truncated NanoVDB file");
        out->clear();
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    setError(error, e.what());
  }
  out->clear();
  return false;
}
