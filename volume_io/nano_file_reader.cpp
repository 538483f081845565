// The reader of ".nvdb" files: every segment, grid record and grid buffer is
// checked against the file before NanoVDB sees it (declared with the other
// readers in vdb_adapter.h). Each grid's head (header, tree record, root and
// internal nodes) is read and checked before its bulk is read or inflated
// (nano_grid_layout.h); the bytes a record says its grid takes on file must
// be the bytes it takes; the grid's checksum is compared where it has one.
// Every file of the program that includes NanoVDB's IO header defines this first:
// its inline readers and writers must be one and the same (with Blosc).
#define NANOVDB_USE_BLOSC
#include "volume_io/vdb_adapter.h"

#include "volume_io/load_limits.h"
#include "volume_io/nano_grid_layout.h"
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
#include <memory>
#include <string>
#include <vector>

// ---- NanoVDB files ----------------------------------------------------------------------
namespace {

constexpr uint64_t kNanoMagicMask = 0x00FFFFFFFFFFFFFFull;  // "NanoVDB" without the format digit
constexpr uint64_t kOpenVdbMagic = 0x56444220;  // the first four bytes of a .vdb file, as a little-endian int32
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
  uint64_t position() const { return pos_; }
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
// anything a NanoVDB 32.x writer of this library would not produce. After
// the first segment, bytes that do not start as a NanoVDB segment would
// (zeros a copy or a disk left behind) are named as what they are.
bool readSegmentHeader(NanoFileReader& r, bool first, nanovdb::io::Header* header,
                       std::vector<NanoSegmentGrid>* grids, std::string* error) {
  const uint64_t left = r.remaining();
  *header = nanovdb::io::Header();
  header->magic = 0;
  if (!r.read(header, std::min<uint64_t>(left, sizeof(*header)))) {
    *error = "truncated NanoVDB segment header";
    return false;
  }
  const bool nanoMagic = (header->magic & kNanoMagicMask) == (NANOVDB_MAGIC_NUMBER & kNanoMagicMask) ||
                         header->magic == nanovdb::io::reverseEndianness(NANOVDB_MAGIC_NUMBER);
  if (!first && (left < sizeof(header->magic) || !nanoMagic)) {
    *error = "the NanoVDB file's last " + std::to_string(left) + " bytes, after its grids, are not a grid";
    return false;
  }
  if (left < sizeof(*header)) {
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
      *error = (header->magic & 0xFFFFFFFFull) == kOpenVdbMagic
                   ? "an OpenVDB file under a NanoVDB name: rename it .vdb"
                   : "not a .vdb or .nvdb volume (its first bytes are neither format's magic number)";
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
    // Both index the library's tables of names: a number past them is refused here.
    if (!knownNanoGridType(g.meta.gridType)) {
      *error = "NanoVDB grid '" + printableName(g.name) + "' record gives grid type " +
               std::to_string(static_cast<uint32_t>(g.meta.gridType)) + ", which NanoVDB does not know";
      return false;
    }
    if (!knownNanoGridClass(g.meta.gridClass)) {
      *error = "NanoVDB grid '" + printableName(g.name) + "' record gives grid class " +
               std::to_string(static_cast<uint32_t>(g.meta.gridClass)) + ", which NanoVDB does not know";
      return false;
    }
    grids->push_back(std::move(g));
  }
  return true;
}

// Bytes the current read of this thread has allocated for grid data and
// compressed chunks: what a file made the reader spend.
thread_local uint64_t t_nanoReadBytes = 0;

nanovdb::HostBuffer countedBuffer(uint64_t size) {
  t_nanoReadBytes += size;
  return nanovdb::HostBuffer::create(size);
}

// One grid's data as its codec stores it, handed out in order: the reader
// never produces more bytes than asked for, so a stream claiming more than
// the grid's checked size costs nothing beyond it.
class GridDataStream {
 public:
  virtual ~GridDataStream() = default;
  virtual bool read(uint8_t* dst, uint64_t n) = 0;
  // After the grid's last byte: true when the stored data ends there too.
  virtual bool end() { return true; }
  const std::string& fault() const { return fault_; }

 protected:
  bool damaged(const char* text) {
    fault_ = text;
    return false;
  }

 private:
  std::string fault_;
};

class RawStream : public GridDataStream {
 public:
  explicit RawStream(NanoFileReader& r) : r_(r) {}
  bool read(uint8_t* dst, uint64_t n) override { return r_.read(dst, n) || damaged("truncated NanoVDB grid data"); }

 private:
  NanoFileReader& r_;
};

// Inflates one zip stream piece by piece.
class ZipStream : public GridDataStream {
 public:
  explicit ZipStream(NanoFileReader& r) {
    uint64_t packed = 0;
    if (!r.read(&packed, sizeof(packed)) || packed > r.remaining() || packed > std::numeric_limits<uInt>::max()) {
      damaged("truncated NanoVDB zip data");
      return;
    }
    packed_.resize(packed);
    t_nanoReadBytes += packed;
    if (!r.read(packed_.data(), packed)) {
      damaged("truncated NanoVDB zip data");
      return;
    }
    if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
    started_ = true;
    z_.next_in = packed_.data();
    z_.avail_in = static_cast<uInt>(packed);
  }
  ~ZipStream() override {
    if (started_) inflateEnd(&z_);
  }
  bool ready() const { return started_; }
  bool read(uint8_t* dst, uint64_t n) override {
    int status = Z_OK;
    while (n > 0) {
      const uint64_t piece = std::min<uint64_t>(n, uint64_t{1} << 30);
      z_.next_out = dst;
      z_.avail_out = static_cast<uInt>(piece);
      status = inflate(&z_, Z_NO_FLUSH);
      const uint64_t produced = piece - z_.avail_out;
      if ((status != Z_OK && status != Z_STREAM_END) || produced == 0 || (status == Z_STREAM_END && produced < n)) {
        return damaged("damaged NanoVDB zip data");
      }
      dst += produced;
      n -= produced;
    }
    return true;
  }
  bool end() override {
    uint8_t extra = 0;
    z_.next_out = &extra;
    z_.avail_out = 1;
    return (inflate(&z_, Z_NO_FLUSH) == Z_STREAM_END && z_.avail_out == 1) || damaged("damaged NanoVDB zip data");
  }

 private:
  std::vector<Bytef> packed_;
  z_stream z_{};
  bool started_ = false;
};

// Blosc chunks of the writer's chunk size; within a chunk, ranges of items
// are taken out alone (blosc_getitem), so the head of a grid is read
// without decompressing the chunk it starts.
class BloscStream : public GridDataStream {
 public:
  BloscStream(NanoFileReader& r, uint64_t gridSize) : r_(r), residual_(gridSize) {}
  bool read(uint8_t* dst, uint64_t n) override {
    while (n > 0) {
      if (pos_ == size_ && !nextChunk()) return false;
      const uint64_t take = std::min(n, size_ - pos_);
      if (!decode(dst, take)) return damaged("damaged NanoVDB blosc data");
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  bool end() override { return (residual_ == 0 && pos_ == size_) || damaged("damaged NanoVDB blosc data"); }

 private:
  bool nextChunk() {
    uint64_t packed = 0;
    if (residual_ == 0 || !r_.read(&packed, sizeof(packed)) || packed > r_.remaining()) {
      return damaged("truncated NanoVDB blosc data");
    }
    if (packed > chunk_.size()) t_nanoReadBytes += packed - chunk_.size();
    chunk_.resize(packed);
    if (!r_.read(chunk_.data(), packed)) return damaged("truncated NanoVDB blosc data");
    const uint64_t expected = std::min(residual_, kBloscChunk);
    size_t nbytes = 0;
    // The chunk's own header must agree with the bytes present and the bytes
    // expected before anything is decompressed.
    if (blosc_cbuffer_validate(chunk_.data(), packed, &nbytes) != 0 || nbytes != expected) {
      return damaged("damaged NanoVDB blosc data");
    }
    int flags = 0;
    blosc_cbuffer_metainfo(chunk_.data(), &typeSize_, &flags);
    typeSize_ = std::max<size_t>(typeSize_, 1);
    size_ = expected;
    pos_ = 0;
    residual_ -= expected;
    return true;
  }
  bool decode(uint8_t* dst, uint64_t n) {
    if (pos_ == 0 && n == size_) return blosc_decompress_ctx(chunk_.data(), dst, n, 1) == static_cast<int>(n);
    const uint64_t first = pos_ / typeSize_;
    const uint64_t items = (pos_ + n + typeSize_ - 1) / typeSize_ - first;
    const int bytes = static_cast<int>(items * typeSize_);
    if (pos_ % typeSize_ == 0 && n % typeSize_ == 0) {
      return blosc_getitem(chunk_.data(), static_cast<int>(first), static_cast<int>(items), dst) == bytes;
    }
    std::vector<uint8_t> whole(items * typeSize_);
    if (blosc_getitem(chunk_.data(), static_cast<int>(first), static_cast<int>(items), whole.data()) != bytes) {
      return false;
    }
    std::memcpy(dst, whole.data() + pos_ % typeSize_, n);
    return true;
  }

  NanoFileReader& r_;
  uint64_t residual_;  // grid bytes in the chunks not yet read
  std::vector<char> chunk_;
  size_t typeSize_ = 1;
  uint64_t size_ = 0;  // bytes of the current chunk
  uint64_t pos_ = 0;   // of them, handed out
};

std::unique_ptr<GridDataStream> openStream(NanoFileReader& r, nanovdb::io::Codec codec, uint64_t gridSize) {
  switch (codec) {
    case nanovdb::io::Codec::ZIP: return std::make_unique<ZipStream>(r);
    case nanovdb::io::Codec::BLOSC: return std::make_unique<BloscStream>(r, gridSize);
    default: return std::make_unique<RawStream>(r);
  }
}

// The bytes a grid's record says its data takes in the file, against the
// bytes it took (so far, unless whole).
bool checkFileSize(const nanovdb::io::MetaData& meta, uint64_t taken, bool whole, std::string* why) {
  if (whole ? taken == meta.fileSize : taken <= meta.fileSize) return true;
  *why = "its record says " + std::to_string(meta.fileSize) + " bytes on file, its data takes " +
         (whole ? "" : "more than ") + std::to_string(whole ? taken : meta.fileSize);
  return false;
}

// The record's size on file against the file and the codec, before the data
// is read.
bool checkFileSizeUpFront(NanoFileReader& r, nanovdb::io::Codec codec, const NanoSegmentGrid& g, bool* gridFault,
                          std::string* why) {
  const nanovdb::io::MetaData& meta = g.meta;
  *gridFault = meta.fileSize <= r.remaining();
  if (!*gridFault) {
    *why = "truncated NanoVDB file (the record of grid '" + printableName(g.name) + "' says " + std::to_string(meta.fileSize) +
           " bytes on file, " + std::to_string(r.remaining()) + " are left)";
    return false;
  }
  if (codec == nanovdb::io::Codec::NONE && meta.fileSize != meta.gridSize) {
    *why = "its record says " + std::to_string(meta.fileSize) + " bytes on file for a grid of " +
           std::to_string(meta.gridSize) + " stored as it is";
    return false;
  }
  return true;
}

// Reads one grid's data into a new buffer of its size, its head checked
// before the rest is read (nano_grid_layout.h). Damage is said in why
// ("truncated ..." or "damaged ..." for the stored data, the grid's own fault
// otherwise, with *gridFault set).
bool readGridData(NanoFileReader& r, nanovdb::io::Codec codec, const NanoSegmentGrid& g, nanovdb::HostBuffer* out,
                  bool* gridFault, std::string* why) {
  const nanovdb::io::MetaData& meta = g.meta;
  if (!checkFileSizeUpFront(r, codec, g, gridFault, why)) return false;
  const uint64_t start = r.position();
  std::unique_ptr<GridDataStream> stream = openStream(r, codec, meta.gridSize);
  auto data = [&](uint8_t* dst, uint64_t n) { return stream->read(dst, n); };
  uint64_t headBytes = 0;
  const NanoHeadStatus status = stream->fault().empty()
                                    ? readNanoGridHead(data, meta, countedBuffer, out, &headBytes, why)
                                    : NanoHeadStatus::DataFault;
  if (status == NanoHeadStatus::LayoutFault) return false;
  if (status == NanoHeadStatus::DataFault || !checkFileSize(meta, r.position() - start, false, why)) {
    *gridFault = status != NanoHeadStatus::DataFault;
    if (!*gridFault) *why = stream->fault();
    return false;
  }
  if (!stream->read(out->data() + headBytes, meta.gridSize - headBytes) || !stream->end()) {
    *gridFault = false;
    *why = stream->fault();
    return false;
  }
  return checkFileSize(meta, r.position() - start, true, why);
}

// Steps over one grid's data as readGridData would read it, without reading
// it, and checks the bytes it takes against its record.
bool skipGridData(NanoFileReader& r, nanovdb::io::Codec codec, const NanoSegmentGrid& g, bool* gridFault,
                  std::string* why) {
  using nanovdb::io::Codec;
  const nanovdb::io::MetaData& meta = g.meta;
  if (!checkFileSizeUpFront(r, codec, g, gridFault, why)) return false;
  *gridFault = false;
  const uint64_t start = r.position();
  if (codec == Codec::NONE) {
    if (r.skip(meta.gridSize)) return true;
    *why = "truncated NanoVDB grid data";
    return false;
  }
  uint64_t residual = codec == Codec::ZIP ? 1 : meta.gridSize;
  while (residual > 0) {
    uint64_t packed = 0;
    if (!r.read(&packed, sizeof(packed)) || !r.skip(packed)) {
      *why = codec == Codec::ZIP ? "truncated NanoVDB zip data" : "truncated NanoVDB blosc data";
      return false;
    }
    residual -= std::min(residual, codec == Codec::ZIP ? 1 : kBloscChunk);
  }
  *gridFault = true;
  return checkFileSize(meta, r.position() - start, true, why);
}

std::string damagedGrid(const std::string& name, const std::string& why) {
  return "NanoVDB grid '" + printableName(name) + "' is damaged (" + why + ")";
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
      setError(error, ("Unable to open file named \"" + printableName(path ? path : "") + "\" for input").c_str());
      return false;
    }
    std::vector<VolumeGridHandle> grids;
    uint64_t total = 0;
    const uint64_t limit = loadMemoryLimit();
    nanovdb::io::Header header;
    std::vector<NanoSegmentGrid> records;
    for (bool first = true; !r.atEnd(); first = false) {
      if (!readSegmentHeader(r, first, &header, &records, &why)) {
        setError(error, why.c_str());
        return false;
      }
      for (const NanoSegmentGrid& g : records) {
        const uint64_t size = g.meta.gridSize;
        if (size < sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<3>) || size > limit - std::min(total, limit) ||
            (header.codec == nanovdb::io::Codec::NONE && size > r.remaining())) {
          setError(error, ("NanoVDB grid '" + printableName(g.name) + "' has an impossible size").c_str());
          return false;
        }
        bool gridFault = false;
        if (only && (g.name != *only || !grids.empty())) {
          if (!skipGridData(r, header.codec, g, &gridFault, &why)) {
            setError(error, gridFault ? damagedGrid(g.name, why).c_str() : why.c_str());
            return false;
          }
          continue;
        }
        total += size;
        nanovdb::HostBuffer buffer;
        if (!readGridData(r, header.codec, g, &buffer, &gridFault, &why)) {
          setError(error, gridFault ? damagedGrid(g.name, why).c_str() : why.c_str());
          return false;
        }
        VolumeGridHandle h = wrapHandle(NanoHandle(std::move(buffer)), &why);
        if (!h.valid() || !checkNanoNodeChecksum(h.impl->handle.data(), &why)) {
          setError(error, damagedGrid(g.name, why).c_str());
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
      setError(error, ("Unable to open file named \"" + printableName(path ? path : "") + "\" for input").c_str());
      return false;
    }
    nanovdb::io::Header header;
    std::vector<NanoSegmentGrid> records;
    for (bool first = true; !r.atEnd(); first = false) {
      if (!readSegmentHeader(r, first, &header, &records, &why)) {
        setError(error, why.c_str());
        out->clear();
        return false;
      }
      for (const NanoSegmentGrid& g : records) {
        NanoGridInfo info;
        info.name = g.name;
        for (int a = 0; a < 3; ++a) {
          info.worldMin[a] = g.meta.worldBBox.min()[a];
          info.worldMax[a] = g.meta.worldBBox.max()[a];
        }
        info.voxelSize = g.meta.voxelSize[0];
        out->push_back(info);
      }
      // The grids' data follows their records, in their order.
      for (const NanoSegmentGrid& g : records) {
        bool gridFault = false;
        if (!skipGridData(r, header.codec, g, &gridFault, &why)) {
          setError(error, gridFault ? damagedGrid(g.name, why).c_str() : why.c_str());
          out->clear();
          return false;
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    setError(error, e.what());
  }
  out->clear();
  return false;
}
