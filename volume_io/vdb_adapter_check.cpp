// The loader's own walk of a ".vdb" file's structure, run before the OpenVDB
// library reads the file (declared with the other readers in vdb_adapter.h).
#include "volume_io/vdb_adapter.h"

#include "volume_io/file_version.h"
#include "volume_io/vdb_adapter_internal.h"

#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- the walk of a ".vdb" file before the library reads it -------------------------------
// The library sizes strings and buffers from lengths in the file and seeks to
// the offsets its grid descriptors hold without checking either: a frame cut
// short by a full disk (whose last grid's offsets were never patched) sends it
// back to the start of the file, where it reads the magic number as a string
// length and fills gigabytes. This walk reads the same header, file metadata,
// grid descriptors and each grid's metadata and transform name, the way the
// library writes them, with every length capped and every offset checked
// against the file, so that the library only ever sees files whose structure
// up to the grids' topology is sound.
namespace {

constexpr uint32_t kMaxVdbNameBytes = 4096;  // grid, type, metadata and map names
// A leaf stores at least its 64-byte value mask in the file: a metadata count
// of leaves larger than the file's bytes / 64 is a lie.
constexpr uint64_t kMinVdbLeafBytes = 64;
constexpr int kMaxVdbMapDepth = 4;
// Metadata tables longer than this are walked but not listed: the names of
// the entries of a listed table are kept to find repeats, which the library
// refuses or takes the last of.
constexpr uint32_t kMaxListedMetaEntries = 256;

class VdbSource {
 public:
  virtual ~VdbSource() = default;
  virtual uint64_t size() const = 0;
  virtual bool read(uint64_t pos, void* dst, uint64_t n) = 0;
};

class VdbMemorySource final : public VdbSource {
 public:
  VdbMemorySource(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t pos, void* dst, uint64_t n) override {
    if (pos > size_ || n > size_ - pos) return false;
    if (n) std::memcpy(dst, data_ + pos, n);
    return true;
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

class VdbFileSource final : public VdbSource {
 public:
  VdbFileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t pos, void* dst, uint64_t n) override {
    if (pos > size_ || n > size_ - pos) return false;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, static_cast<size_t>(std::min<uint64_t>(n, 1u << 20)), static_cast<off_t>(pos));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      pos += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

class VdbWalk {
 public:
  explicit VdbWalk(VdbSource& source) : src_(source), end_(source.size()) {}

  uint64_t pos() const { return pos_; }
  uint64_t fileSize() const { return src_.size(); }
  uint32_t version() const { return version_; }
  // Reads stay before `end` (a grid's region) from `pos` on.
  void region(uint64_t pos, uint64_t end) {
    pos_ = pos;
    end_ = std::min(end, src_.size());
  }
  bool fail(const std::string& what) {
    if (why_.empty()) why_ = what;
    return false;
  }
  const std::string& why() const { return why_; }

  bool bytes(void* dst, uint64_t n, const char* what) {
    if (pos_ > end_ || n > end_ - pos_ || !src_.read(pos_, dst, n)) return fail(std::string(what) + " past its end");
    pos_ += n;
    return true;
  }
  template <class T>
  bool value(T* v, const char* what) {
    return bytes(v, sizeof(T), what);
  }
  bool skip(uint64_t n, const char* what) {
    if (pos_ > end_ || n > end_ - pos_) return fail(std::string(what) + " past its end");
    pos_ += n;
    return true;
  }
  // A string as the library writes it: a 32-bit length, then the bytes.
  bool text(std::string* out, const char* what) {
    uint32_t n = 0;
    if (!value(&n, what)) return false;
    if (n > kMaxVdbNameBytes) return fail(std::string(what) + " of " + std::to_string(n) + " bytes");
    out->resize(n);
    return bytes(out->data(), n, what);
  }

  // What a grid's metadata says of it in the library's listing.
  struct GridMeta {
    std::string name;       // the "name" entry
    std::string gridClass;  // the "class" entry
  };

  bool header(bool* hasOffsets);
  bool metadata(const char* what, GridMeta* grid);
  bool transform(int depth);
  bool grids(bool hasOffsets);
  void see(const std::string& uniqueName, std::string type, const GridMeta& meta);
  // The grids seen, as the library lists them; not listed when it may list
  // them otherwise or refuse to.
  VdbWalkedGrids listing() const;

 private:
  bool delayedLoad(uint32_t numBytes);
  bool metaEntry(const std::string& name, const std::string& type, uint32_t numBytes, const char* what,
                 GridMeta* grid);

  VdbSource& src_;
  uint64_t pos_ = 0;
  uint64_t end_;
  uint32_t version_ = 0;
  std::string why_;
  bool listed_ = true;
  // Each grid's name in the library's descriptor table (its unique name
  // without the suffix that tells repeats apart) and its listing.
  std::vector<std::pair<std::string, VdbGridInfo>> seen_;
};

bool VdbWalk::header(bool* hasOffsets) {
  int64_t magic = 0;
  // Worded as the library words it.
  if (!value(&magic, "magic number") || magic != openvdb::OPENVDB_MAGIC) return fail("IoError: not a VDB file");
  if (!value(&version_, "file version")) return false;
  if (version_ < 211) {
    // Older files stored separate major, minor and patch numbers.
    uint32_t minor = 0, patch = 0;
    if (!value(&minor, "file version") || !value(&patch, "file version")) return false;
    if (version_ > 9 || minor > 9 || patch > 9) return fail("file version " + std::to_string(version_));
    version_ = 100 * version_ + 10 * minor + patch;
  }
  if (version_ >= 211 && !skip(8, "library version")) return false;
  *hasOffsets = true;
  if (version_ >= 212) {
    char flag = 0;
    if (!value(&flag, "grid offset flag")) return false;
    *hasOffsets = flag != 0;
  }
  if (version_ >= openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION &&
      version_ < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION && !skip(1, "compression flag")) {
    return false;
  }
  if (version_ >= openvdb::OPENVDB_FILE_VERSION_BOOST_UUID) {
    char uuid[36];
    if (!bytes(uuid, sizeof(uuid), "file UUID")) return false;
    for (int i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return fail("file UUID");
    }
  } else if (!skip(16, "file UUID")) {
    return false;
  }
  return metadata("file metadata", nullptr);
}

// The library's delayed-load record: leaf masks and compressed sizes, each
// stored raw or as one Blosc buffer, sized by a leaf count.
bool VdbWalk::delayedLoad(uint32_t numBytes) {
  if (numBytes == 0) return true;
  const uint64_t end = pos_ + numBytes;
  const uint64_t outer = end_;
  end_ = end;  // the record's reads stay inside its size
  uint32_t count = 0;
  if (!value(&count, "delayed-load metadata")) return false;
  if (count > fileSize() / kMinVdbLeafBytes) return fail("delayed-load metadata of " + std::to_string(count) + " leaves");
  auto block = [&](uint64_t itemBytes, bool optional) {
    uint32_t packed = 0;
    if (!value(&packed, "delayed-load metadata")) return false;
    if (optional && packed == std::numeric_limits<uint32_t>::max()) return true;
    if (packed == 0) return skip(count * itemBytes, "delayed-load metadata");
    // Blosc's header: the unpacked size at byte 4, which the library reserves
    // before it looks at the count. The library's own records hold at most
    // two entries per leaf.
    uint8_t head[16];
    if (packed < sizeof(head) || !bytes(head, sizeof(head), "delayed-load metadata")) return fail("delayed-load metadata");
    uint32_t unpacked = 0;
    std::memcpy(&unpacked, head + 4, sizeof(unpacked));
    if (unpacked > 2 * itemBytes * (fileSize() / kMinVdbLeafBytes + 1)) {
      return fail("delayed-load metadata of " + std::to_string(unpacked) + " bytes");
    }
    return skip(packed - sizeof(head), "delayed-load metadata");
  };
  const bool ok = block(sizeof(openvdb::io::DelayedLoadMetadata::MaskType), false) &&
                  block(sizeof(openvdb::io::DelayedLoadMetadata::CompressedSizeType), true);
  end_ = outer;
  pos_ = end;
  return ok;
}

// A metadata table (the file's or a grid's). With grid, its "name" and
// "class" entries.
bool VdbWalk::metadata(const char* what, GridMeta* grid) {
  uint32_t count = 0;
  if (!value(&count, what)) return false;
  // Each entry holds at least two lengths and a value size.
  if (count > (end_ - std::min(pos_, end_)) / 12) return fail(std::string(what) + " of " + std::to_string(count) + " entries");
  if (count > kMaxListedMetaEntries) listed_ = false;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, type;
    uint32_t numBytes = 0;
    if (!text(&name, what) || !text(&type, what) || !value(&numBytes, what)) return false;
    if (numBytes > end_ - pos_) return fail(std::string(what) + " \"" + name + "\" past its end");
    if (count <= kMaxListedMetaEntries) {
      // The library refuses an empty name and a repeat of another type.
      if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) listed_ = false;
      names.push_back(name);
    }
    if (!metaEntry(name, type, numBytes, what, grid)) return false;
  }
  return true;
}

bool VdbWalk::metaEntry(const std::string& name, const std::string& type, uint32_t numBytes, const char* what,
                        GridMeta* grid) {
  if (type == openvdb::io::DelayedLoadMetadata::staticTypeName()) return delayedLoad(numBytes);
  const bool isString = type == openvdb::StringMetadata::staticTypeName();
  if (!isString && openvdb::Metadata::isRegisteredType(type)) {
    // A value of a fixed-size type is read at its own size whatever the file
    // says: a size that differs would leave the library out of step.
    if (numBytes != openvdb::Metadata::createMetadata(type)->size()) {
      return fail(std::string(what) + " \"" + name + "\" of a wrong size");
    }
  }
  std::string* kept = nullptr;
  if (grid && name == openvdb::GridBase::META_GRID_NAME) {
    kept = &grid->name;
    // The library lists the name as text whatever its type: only a string is taken as it is.
    if (!isString) listed_ = false;
  } else if (grid && name == openvdb::GridBase::META_GRID_CLASS && isString) {
    kept = &grid->gridClass;  // a class of another type is no class
  }
  if (!kept || !isString) return skip(numBytes, what);
  if (numBytes > kMaxVdbNameBytes) {
    listed_ = false;
    return skip(numBytes, what);
  }
  kept->resize(numBytes);
  return bytes(kept->data(), numBytes, what);
}

// A transform: its map's type name and the map (a frustum holds a second map).
bool VdbWalk::transform(int depth) {
  std::string type;
  if (!text(&type, "transform")) return false;
  struct Map {
    const char* name;
    uint32_t bytes;
  };
  static const Map kMaps[] = {{"AffineMap", 128},         {"UnitaryMap", 128},        {"ScaleMap", 120},
                              {"UniformScaleMap", 120},   {"TranslationMap", 24},     {"ScaleTranslateMap", 144},
                              {"UniformScaleTranslateMap", 144}};
  if (!openvdb::math::MapRegistry::isRegistered(type)) listed_ = false;
  for (const Map& m : kMaps) {
    if (type == m.name) return skip(m.bytes, "transform");
  }
  if (type == "NonlinearFrustumMap") {
    if (depth >= kMaxVdbMapDepth) return fail("transform nested too deep");
    const uint64_t box = version_ < openvdb::OPENVDB_FILE_VERSION_FLOAT_FRUSTUM_BBOX ? 24 : 48;
    return skip(box + 16, "transform") && transform(depth + 1);
  }
  listed_ = false;
  return true;  // a map the library does not know: it refuses the grid by name
}

bool VdbWalk::grids(bool hasOffsets) {
  int32_t count = 0;
  if (!value(&count, "grid count")) return false;
  const bool instancing = version_ >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING;
  // The library no longer lists grids of older files.
  if (version_ < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION) listed_ = false;
  const uint64_t smallest = 3 * 4 + 3 * 8 - (instancing ? 0 : 4);
  if (count < 0 || static_cast<uint64_t>(count) > (fileSize() - pos_) / smallest) {
    return fail("grid count of " + std::to_string(count));
  }
  for (int32_t i = 0; i < count; ++i) {
    const std::string which = "grid " + std::to_string(i + 1) + " of " + std::to_string(count);
    std::string name, type, parent;
    int64_t offsets[3] = {0, 0, 0};  // grid, block and end
    if (!text(&name, (which + " name").c_str()) || !text(&type, (which + " type").c_str()) ||
        (instancing && !text(&parent, (which + " instance parent").c_str())) ||
        !bytes(offsets, sizeof(offsets), (which + " offsets").c_str())) {
      return false;
    }
    // Without offsets the grids follow their descriptors whole: only the
    // library's own reader can step over them.
    if (!hasOffsets) {
      listed_ = false;
      return true;
    }
    const uint64_t here = pos_;
    const bool instance = !parent.empty();
    const int64_t size = static_cast<int64_t>(fileSize());
    const int64_t grid = offsets[0], block = offsets[1], end = offsets[2];
    const bool inOrder = grid >= static_cast<int64_t>(here) && grid < end && end <= size &&
                         (instance || (block >= grid && block <= end));
    if (!inOrder) {
      return fail(which + " (\"" + name + "\") has offsets " + std::to_string(grid) + ", " + std::to_string(block) +
                  ", " + std::to_string(end) + " outside its " + std::to_string(size) + "-byte file or out of order");
    }
    region(static_cast<uint64_t>(grid), static_cast<uint64_t>(instance ? end : block));
    if (version_ >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION && !skip(4, (which + " compression").c_str())) {
      return false;
    }
    GridMeta meta;
    if (!metadata((which + " metadata").c_str(), &meta)) return false;
    if (version_ >= openvdb::OPENVDB_FILE_VERSION_NEW_TRANSFORM && !transform(0)) return false;
    region(static_cast<uint64_t>(end), fileSize());
    if (listed_) see(name, type, meta);
  }
  return true;
}

// One grid into the listing: its type name as the descriptor gives it (a
// half-float grid's carries a suffix), its value type as the library's grid
// of that type says.
void VdbWalk::see(const std::string& uniqueName, std::string type, const GridMeta& meta) {
  static const std::string kHalf = "_HalfFloat";
  if (type.size() >= kHalf.size() && type.compare(type.size() - kHalf.size(), kHalf.size(), kHalf) == 0) {
    type.resize(type.size() - kHalf.size());
  }
  if (!openvdb::GridBase::isRegistered(type)) {
    listed_ = false;
    return;
  }
  VdbGridInfo info;
  info.name = meta.name;
  info.valueType = openvdb::GridBase::createGrid(type)->valueType();
  info.levelSet = openvdb::GridBase::stringToGridClass(meta.gridClass) == openvdb::GRID_LEVEL_SET;
  // Repeated names are told apart by a suffix after a record separator.
  seen_.emplace_back(uniqueName.substr(0, uniqueName.find('\x1e')), std::move(info));
}

VdbWalkedGrids VdbWalk::listing() const {
  VdbWalkedGrids out;
  if (!listed_) return out;
  std::vector<std::pair<std::string, VdbGridInfo>> table = seen_;
  // The library's table is ordered by name and keeps grids of one name in file order.
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.listed = true;
  for (auto& entry : table) out.grids.push_back(std::move(entry.second));
  return out;
}

bool walkVdb(VdbSource& source, std::string* error, VdbWalkedGrids* walked) {
  countVdbWalk();
  VdbWalk walk(source);
  bool hasOffsets = true;
  if (walk.header(&hasOffsets) && walk.grids(hasOffsets)) {
    if (walked) *walked = walk.listing();
    return true;
  }
  const std::string& why = walk.why();
  if (error) *error = why.rfind("IoError:", 0) == 0 ? why : "damaged .vdb file: " + why;
  return false;
}

// The walks that passed, one per path (its last version seen), for every
// thread: readers of one frame (choosing it, the resolution before a render,
// the load) share one walk. The oldest in use goes when it is full.
class PassedWalks {
 public:
  bool find(const std::string& path, const VolumeFileVersion& version, VdbWalkedGrids* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = walks_.find(path);
    if (it == walks_.end() || !(it->second.version == version)) return false;
    it->second.used = ++clock_;
    *out = it->second.grids;
    return true;
  }
  void keep(const std::string& path, const VolumeFileVersion& version, const VdbWalkedGrids& grids) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (walks_.size() >= kWalks && walks_.find(path) == walks_.end()) {
      auto oldest = walks_.begin();
      for (auto it = walks_.begin(); it != walks_.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      walks_.erase(oldest);
    }
    walks_[path] = Walk{version, grids, ++clock_};
  }

 private:
  static constexpr size_t kWalks = 256;
  struct Walk {
    VolumeFileVersion version;
    VdbWalkedGrids grids;
    uint64_t used = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Walk> walks_;
  uint64_t clock_ = 0;
};

PassedWalks& passedWalks() {
  static PassedWalks walks;
  return walks;
}

}  // namespace

bool volumeFileIsRegular(const char* path, std::string* error) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;  // opening says why it is missing
  if (error) *error = std::string(path) + " is not a regular file (a folder, pipe or device)";
  return false;
}

bool vdbCheckFile(const char* path, std::string* error, VdbWalkedGrids* walked) {
  vdbInitialize();
  // Opened without waiting, so that a pipe cannot block the check.
  const int fd = path ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    // Worded as the library words it.
    if (error) *error = std::string("IoError: could not open file ") + (path ? path : "");
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    if (error) *error = std::string(path) + " is not a regular file (a folder, pipe or device)";
    ok = false;
  } else if (ok) {
    // The version of the bytes this descriptor reads: a file replaced after
    // this is another version.
    const VolumeFileVersion version = volumeFileVersionOf(st);
    VdbWalkedGrids seen;
    if (!passedWalks().find(path, version, &seen)) {
      VdbFileSource source(fd, static_cast<uint64_t>(st.st_size));
      ok = walkVdb(source, error, &seen);
      if (ok) passedWalks().keep(path, version, seen);
    }
    if (ok && walked) *walked = std::move(seen);
  } else if (error) {
    *error = std::string("IoError: could not open file ") + path;
  }
  ::close(fd);
  return ok;
}

bool vdbCheckBytes(const uint8_t* data, uint64_t size, std::string* error, VdbWalkedGrids* walked) {
  vdbInitialize();
  VdbMemorySource source(data, size);
  return walkVdb(source, error, walked);
}
