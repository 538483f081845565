// The loader's own walk of a ".vdb" file's structure, run before the OpenVDB
// library reads the file (declared with the other readers in vdb_adapter.h).
#include "volume_io/vdb_adapter.h"

#include "volume_io/file_version.h"
#include "volume_io/load_limits.h"
#include "volume_io/loader_threads.h"
#include "volume_io/vdb_adapter_internal.h"

#include <nmb_os/regular_file.h>

#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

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

// The oldest layout the walk follows into the grids' trees: each node's
// values behind a compression byte, leaves without their origins.
constexpr uint32_t kOldestWalkedVersion = openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;

// The trees whose bodies the walk follows (the library's 5-4-3 trees of
// fixed-size values), by the type name a grid descriptor gives: the bytes of
// a value, of a value stored as a half (0: never stored so) and what the
// library allocates for each node it reads.
struct VdbTreeLayout {
  const char* type;
  uint32_t valueBytes;
  uint32_t halfBytes;
  uint64_t upperNodeBytes, lowerNodeBytes, leafNodeBytes;
};

template <class TreeT>
constexpr VdbTreeLayout treeLayout(const char* type, uint32_t halfBytes) {
  using RootT = typename TreeT::RootNodeType;
  using UpperT = typename RootT::ChildNodeType;
  using LowerT = typename UpperT::ChildNodeType;
  using LeafT = typename LowerT::ChildNodeType;
  using ValueT = typename TreeT::ValueType;
  return {type, sizeof(ValueT), halfBytes, sizeof(UpperT), sizeof(LowerT), sizeof(LeafT) + LeafT::SIZE * sizeof(ValueT)};
}

const VdbTreeLayout* findTreeLayout(const std::string& type) {
  static const VdbTreeLayout kLayouts[] = {
      treeLayout<openvdb::FloatTree>("Tree_float_5_4_3", 2),   treeLayout<openvdb::DoubleTree>("Tree_double_5_4_3", 2),
      treeLayout<openvdb::Int32Tree>("Tree_int32_5_4_3", 0),   treeLayout<openvdb::Int64Tree>("Tree_int64_5_4_3", 0),
      treeLayout<openvdb::Vec3STree>("Tree_vec3s_5_4_3", 6),   treeLayout<openvdb::Vec3DTree>("Tree_vec3d_5_4_3", 6),
      treeLayout<openvdb::Vec3ITree>("Tree_vec3i_5_4_3", 0),
  };
  for (const VdbTreeLayout& l : kLayouts)
    if (type == l.type) return &l;
  return nullptr;
}

// Node sizes of the 5-4-3 tree: children per side as a power of two, and the
// bytes of a node's mask.
constexpr uint32_t kUpperLog2 = 5, kLowerLog2 = 4, kLeafLog2 = 3;
constexpr uint64_t maskBytes(uint32_t log2) { return (uint64_t{1} << (3 * log2)) / 8; }
constexpr int32_t kUpperSpan = 1 << (kUpperLog2 + kLowerLog2 + kLeafLog2);

// What the compression byte before each node's values says is stored
// (the library's NO_MASK_OR_INACTIVE_VALS .. NO_MASK_AND_ALL_VALS).
struct VdbValueFlags {
  uint8_t inactiveValues;  // 0, 1 or 2 values stored
  bool selectionMask;
  bool allValues;
};
constexpr VdbValueFlags kValueFlags[] = {{0, false, false}, {0, false, false}, {1, false, false}, {0, true, false},
                                         {1, true, false},  {2, true, false},  {0, false, true}};

class VdbSource {
 public:
  virtual ~VdbSource() = default;
  virtual uint64_t size() const = 0;
  virtual bool read(uint64_t pos, void* dst, uint64_t n) = 0;
  // The n bytes at pos where they can be looked at in place (null: read them).
  virtual const uint8_t* view(uint64_t pos, uint64_t n) const {
    (void)pos;
    (void)n;
    return nullptr;
  }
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
  const uint8_t* view(uint64_t pos, uint64_t n) const override {
    return pos <= size_ && n <= size_ - pos ? data_ + pos : nullptr;
  }

 private:
  const uint8_t* data_;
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
    int halfFlag = -1;      // the "is_saved_as_half_float" entry: -1 none, 0, 1, 2 not a bool
  };

  bool header(bool* hasOffsets);
  bool metadata(const char* what, GridMeta* grid);
  // A grid's tree: its topology up to `blocks` (0: not recorded), then its
  // leaves' values up to `end` (0: not recorded).
  bool tree(const std::string& which, const VdbTreeLayout& layout, uint32_t compression, bool half, uint64_t blocks,
            uint64_t end);
  bool transform(int depth);
  bool grids(bool hasOffsets);
  void see(const std::string& uniqueName, std::string type, const GridMeta& meta, bool checked);
  // Every Zip chunk the walk stepped over inflates to its length with its
  // own check intact: run once the structure has passed, the chunks shared
  // out over the loader's threads; a failure names the first bad chunk in
  // the file.
  bool zipChunksInflate();
  const std::vector<std::string>& unchecked() const { return unchecked_; }
  const std::vector<VdbWalkedDescriptor>& descriptors() const { return descriptors_; }
  // The grids seen, as the library lists them; not listed when it may list
  // them otherwise or refuse to.
  VdbWalkedGrids listing() const;

 private:
  bool delayedLoad(uint32_t numBytes);
  bool grid(const std::string& which, const std::string& name, const std::string& type, const std::string& parent,
            const int64_t offsets[3], bool hasOffsets);
  bool instanceParent(const std::string& which, const std::string& name, const std::string& treeType,
                      const std::string& parent);
  bool inflates(const std::string& what, uint64_t n, uint64_t expected);
  bool inflateChunk(z_stream* z, uint8_t* piece, uint64_t at, uint64_t n, uint64_t expected, std::string* why) const;
  bool rootNode(const std::string& which, const VdbTreeLayout& layout);
  bool internalNode(const std::string& which, const VdbTreeLayout& layout, uint32_t log2);
  bool mask(uint64_t n, const char* what, uint64_t* on, uint64_t* words = nullptr);
  bool nodeValues(const std::string& what, const VdbTreeLayout& layout, uint64_t count, uint64_t active);
  bool chunk(const std::string& what, uint64_t expected);
  bool libraryCost(const std::string& which, const VdbTreeLayout& layout, uint64_t uppers, uint64_t lowers);
  bool metaEntry(const std::string& name, const std::string& type, uint32_t numBytes, const char* what,
                 GridMeta* grid);

  VdbSource& src_;
  uint64_t pos_ = 0;
  uint64_t end_;
  uint32_t version_ = 0;
  std::string why_;
  bool listed_ = true;
  // The grid being walked: how its values are stored, its nodes so far and
  // the active values of each leaf its topology gave, in the order the
  // library reads their values.
  uint32_t compression_ = 0;
  bool half_ = false;
  uint64_t uppers_ = 0, lowers_ = 0;
  std::vector<uint16_t> leafActive_;
  std::vector<std::array<uint64_t, 8>> leafMasks_;  // each leaf's value mask in the topology
  // Grids whose trees the walk cannot follow (by descriptor name), kept
  // from the library.
  std::vector<std::string> unchecked_;
  // Each grid's name in the library's descriptor table (its unique name
  // without the suffix that tells repeats apart) and its listing.
  std::vector<std::pair<std::string, VdbGridInfo>> seen_;
  // Every descriptor so far, in file order, with its tree's type (without a
  // half-float suffix) and whether it is an instance.
  std::vector<VdbWalkedDescriptor> descriptors_;
  std::vector<std::string> treeTypes_;
  std::vector<char> instances_;
  // The Zip chunks seen, in file order, for zipChunksInflate: where each
  // lies, what its masks give, and the name of its node (a label, and a
  // leaf's number and the leaves of its grid).
  struct ZipChunk {
    uint64_t at, bytes;
    uint32_t expected, label, leaf, leaves;
  };
  std::vector<ZipChunk> zipChunks_;
  std::vector<std::string> zipLabels_;
  uint32_t leafLabel_ = 0, leaf_ = 0, leaves_ = 0;  // the leaf whose values are walked (0: none)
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
  if (version_ > openvdb::OPENVDB_FILE_VERSION) {
    return fail("file version " + std::to_string(version_) + " is newer than the " +
                std::to_string(openvdb::OPENVDB_FILE_VERSION) + " the OpenVDB library here reads (written by a newer library)");
  }
  if (version_ < kOldestWalkedVersion) {
    return fail("file version " + std::to_string(version_) + " is older than the " +
                std::to_string(kOldestWalkedVersion) + " whose grids the reader checks");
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
    if (numBytes > end_ - pos_) return fail(std::string(what) + " \"" + printableName(name) + "\" past its end");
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
      return fail(std::string(what) + " \"" + printableName(name) + "\" of a wrong size");
    }
  }
  if (grid && name == openvdb::GridBase::META_SAVE_HALF_FLOAT) {
    // A bool is read as one byte: any other byte is no bool.
    uint8_t flag = 2;
    if (type != openvdb::BoolMetadata::staticTypeName() || numBytes != 1) return (grid->halfFlag = 2, skip(numBytes, what));
    if (!value(&flag, what)) return false;
    grid->halfFlag = flag > 1 ? 2 : flag;
    return true;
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
    const uint64_t at = pos_;
    if (!text(&name, (which + " name").c_str()) || !text(&type, (which + " type").c_str()) ||
        (instancing && !text(&parent, (which + " instance parent").c_str())) ||
        !bytes(offsets, sizeof(offsets), (which + " offsets").c_str())) {
      return false;
    }
    VdbWalkedDescriptor d;
    d.at = at;
    d.uniqueName = name;
    descriptors_.push_back(std::move(d));
    if (!grid(which, name, type, parent, offsets, hasOffsets)) return false;
  }
  return true;
}

// One grid from its descriptor on: its compression flags, metadata,
// transform and (unless it is an instance of another's tree) its tree.
// Without offsets the grid follows its descriptor and the next descriptor
// follows the grid.
bool VdbWalk::grid(const std::string& which, const std::string& name, const std::string& type,
                   const std::string& parent, const int64_t offsets[3], bool hasOffsets) {
  const bool instance = !parent.empty();
  uint64_t blocks = 0, end = 0;
  if (hasOffsets) {
    const int64_t size = static_cast<int64_t>(fileSize());
    const int64_t start = offsets[0], block = offsets[1], last = offsets[2];
    const bool inOrder = start >= static_cast<int64_t>(pos_) && start < last && last <= size &&
                         (instance || (block >= start && block <= last));
    if (!inOrder) {
      return fail(which + " (\"" + printableName(name) + "\") has offsets " + std::to_string(start) + ", " + std::to_string(block) +
                  ", " + std::to_string(last) + " outside its " + std::to_string(size) + "-byte file or out of order");
    }
    blocks = instance ? static_cast<uint64_t>(last) : static_cast<uint64_t>(block);
    end = static_cast<uint64_t>(last);
    region(static_cast<uint64_t>(start), blocks);
  } else {
    // Only the library's own reader lists such a file.
    listed_ = false;
  }
  descriptors_.back().gridAt = pos_;
  uint32_t compression = 0;
  if (!value(&compression, (which + " compression").c_str())) return false;
  const uint32_t known = openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK | openvdb::io::COMPRESS_BLOSC;
  if (compression & ~known) return fail(which + " compression flags " + std::to_string(compression));
  GridMeta meta;
  if (!metadata((which + " metadata").c_str(), &meta)) return false;
  if (!transform(0)) return false;
  static const std::string kHalf = "_HalfFloat";
  const bool halfType = type.size() >= kHalf.size() && type.compare(type.size() - kHalf.size(), kHalf.size(), kHalf) == 0;
  const std::string treeType = halfType ? type.substr(0, type.size() - kHalf.size()) : type;
  const VdbTreeLayout* layout = findTreeLayout(treeType);
  treeTypes_.push_back(treeType);
  instances_.push_back(instance ? 1 : 0);
  bool checked = true;
  if (instance && layout) {
    // Its tree is its parent's: read only when that is a tree the walk
    // followed, of the same type.
    if (!instanceParent(which, name, treeType, parent)) return false;
    if (hasOffsets) region(end, fileSize());
  } else if (instance) {
    // An instance of a kind the loader never reads: listed, never read.
    checked = false;
    unchecked_.push_back(name.substr(0, name.find('\x1e')));
    if (hasOffsets) region(end, fileSize());
  } else if (!layout) {
    // A tree the walk cannot follow is never handed to the library.
    if (!hasOffsets) {
      return fail(which + " (\"" + printableName(name) + "\") holds a " + printableName(treeType) +
                  ", which the reader cannot step over in a file without grid offsets");
    }
    checked = false;
    unchecked_.push_back(name.substr(0, name.find('\x1e')));
    region(end, fileSize());
  } else {
    // Where the file's metadata and its type name disagree on half floats, the
    // library may read values at another size than the walk.
    if (meta.halfFlag == 2 || (meta.halfFlag < 0 ? halfType : (meta.halfFlag == 1) != halfType)) {
      return fail(which + " (\"" + printableName(name) + "\") half-float flag disagrees with its type name");
    }
    if (!tree(which + " (\"" + printableName(name) + "\")", *layout, compression, halfType, blocks, end)) return false;
    region(pos_, fileSize());
  }
  descriptors_.back().checked = checked;
  if (listed_) see(name, type, meta, checked);
  return true;
}

// The parent of an instance of a tree the walk follows: a grid before it
// (as the library writes them) whose own tree the walk followed, of the same
// type. Any other would hand the library a tree nobody checked.
bool VdbWalk::instanceParent(const std::string& which, const std::string& name, const std::string& treeType,
                             const std::string& parent) {
  const size_t self = descriptors_.size() - 1;
  const std::string what = which + " (\"" + printableName(name) + "\") is an instance of \"" + printableName(parent) + "\"";
  for (size_t p = 0; p < self; ++p) {
    if (descriptors_[p].uniqueName != parent) continue;
    if (instances_[p]) return fail(what + ", itself an instance");
    if (treeTypes_[p] != treeType) {
      return fail(what + ", a " + printableName(treeTypes_[p]) + " where the instance is a " + printableName(treeType));
    }
    if (!descriptors_[p].checked) return fail(what + ", whose tree the reader cannot check");
    descriptors_[self].parent = static_cast<int32_t>(p);
    return true;
  }
  return fail(what + ", which no grid before it is");
}

// ---- the walk of a grid's tree ----------------------------------------------------------
// The library reads a tree's topology (the root's tiles and children, each
// internal node's masks and values, each leaf's value mask), then each
// leaf's mask again and its values, in the same order. It sizes its node
// tables from the masks and reads each stored chunk's claimed length into a
// buffer sized from the masks before comparing the two, so every count is
// bounded by the bytes left and every chunk must have the length the masks
// give. Payloads are stepped over, never read.
bool VdbWalk::tree(const std::string& which, const VdbTreeLayout& layout, uint32_t compression, bool half,
                   uint64_t blocks, uint64_t end) {
  compression_ = compression;
  half_ = half && layout.halfBytes != 0;
  uppers_ = lowers_ = 0;
  leafActive_.clear();
  leafMasks_.clear();
  int32_t buffers = 0;
  if (!value(&buffers, (which + " tree").c_str()) || !rootNode(which, layout)) return false;
  if (!libraryCost(which, layout, uppers_, lowers_)) return false;
  if (blocks) {
    if (pos_ != blocks) {
      return fail(which + " topology ends at byte " + std::to_string(pos_) + ", not where its values start (" +
                  std::to_string(blocks) + ")");
    }
    region(blocks, end);
  }
  // A leaf's name is spelt only when it fails: the walk passes many.
  leafLabel_ = static_cast<uint32_t>(zipLabels_.size());
  zipLabels_.push_back(which);
  leaves_ = static_cast<uint32_t>(leafActive_.size());
  for (size_t i = 0; i < leafActive_.size(); ++i) {
    leaf_ = static_cast<uint32_t>(i + 1);
    uint64_t on = 0;
    std::array<uint64_t, 8> words{};
    // The library takes this mask for the leaf's: it must be the topology's own.
    const bool ok = mask(maskBytes(kLeafLog2), "", &on, words.data()) &&
                    (words == leafMasks_[i] || fail(" value mask differs from its topology's")) &&
                    nodeValues("", layout, uint64_t{1} << (3 * kLeafLog2), on);
    if (!ok) {
      why_ = which + " leaf " + std::to_string(i + 1) + " of " + std::to_string(leafActive_.size()) + why_;
      return false;
    }
  }
  leaf_ = 0;
  std::vector<uint16_t>().swap(leafActive_);
  std::vector<std::array<uint64_t, 8>>().swap(leafMasks_);
  if (end && pos_ != end) {
    return fail(which + " values end at byte " + std::to_string(pos_) + ", not at the grid's end (" +
                std::to_string(end) + ")");
  }
  return true;
}

// The root: its background, its tiles (origin, value, active byte) and its
// children (origin, then the node), each count bounded by the bytes left.
// The library reads the children's values in the order of their origins, so
// the children must come in that order, as the library writes them.
bool VdbWalk::rootNode(const std::string& which, const VdbTreeLayout& layout) {
  uint32_t tiles = 0, children = 0;
  if (!skip(layout.valueBytes, (which + " background").c_str()) || !value(&tiles, (which + " root").c_str()) ||
      !value(&children, (which + " root").c_str())) {
    return false;
  }
  const uint64_t left = end_ - std::min(pos_, end_);
  if (tiles > left / (12 + layout.valueBytes + 1)) return fail(which + " root of " + std::to_string(tiles) + " tiles");
  if (children > left / (12 + 2 * maskBytes(kUpperLog2) + 1)) {
    return fail(which + " root of " + std::to_string(children) + " children");
  }
  auto origin = [&](int32_t xyz[3], const char* what) {
    if (!bytes(xyz, 3 * sizeof(int32_t), what)) return false;
    for (int a = 0; a < 3; ++a)
      if (xyz[a] % kUpperSpan != 0) return fail(which + " " + what + " at an origin off the root's grid");
    return true;
  };
  for (uint32_t t = 0; t < tiles; ++t) {
    int32_t xyz[3];
    uint8_t active = 0;
    if (!origin(xyz, "root tile") || !skip(layout.valueBytes, "root tile") || !value(&active, "root tile")) return false;
    if (active > 1) return fail(which + " root tile with an active byte of " + std::to_string(active));
  }
  int32_t last[3] = {0, 0, 0};
  for (uint32_t c = 0; c < children; ++c) {
    int32_t xyz[3];
    if (!origin(xyz, "root child")) return false;
    if (c > 0 && !std::lexicographical_compare(last, last + 3, xyz, xyz + 3)) {
      return fail(which + " root children out of order");
    }
    std::copy(xyz, xyz + 3, last);
    if (!internalNode(which, layout, kUpperLog2)) return false;
  }
  return true;
}

// An internal node: its child and value masks, its values, then its
// children (internal nodes below the upper level, leaf value masks below
// the lower).
bool VdbWalk::internalNode(const std::string& which, const VdbTreeLayout& layout, uint32_t log2) {
  const bool upper = log2 == kUpperLog2;
  const std::string what = which + (upper ? " upper node " + std::to_string(uppers_ + 1)
                                          : " lower node " + std::to_string(lowers_ + 1));
  ++(upper ? uppers_ : lowers_);
  uint64_t children = 0, active = 0;
  if (!mask(maskBytes(log2), (what + " child mask").c_str(), &children) ||
      !mask(maskBytes(log2), (what + " value mask").c_str(), &active) ||
      !nodeValues(what, layout, uint64_t{1} << (3 * log2), active)) {
    return false;
  }
  const uint64_t smallestChild = upper ? 2 * maskBytes(kLowerLog2) + 1 : maskBytes(kLeafLog2);
  if (children > (end_ - std::min(pos_, end_)) / smallestChild) {
    return fail(what + " child mask of " + std::to_string(children) + " children past its grid's end");
  }
  for (uint64_t c = 0; c < children; ++c) {
    if (upper) {
      if (!internalNode(which, layout, kLowerLog2)) return false;
    } else {
      uint64_t on = 0;
      std::array<uint64_t, 8> words{};
      if (!mask(maskBytes(kLeafLog2), "", &on, words.data())) {
        why_ = what + " leaf" + why_;
        return false;
      }
      leafActive_.push_back(static_cast<uint16_t>(on));
      leafMasks_.push_back(words);
    }
  }
  return true;
}

// A node mask of n bytes, with the number of its bits that are on (and,
// with words8, a leaf mask's 64 bytes).
bool VdbWalk::mask(uint64_t n, const char* what, uint64_t* on, uint64_t* words8) {
  uint64_t words[maskBytes(kUpperLog2) / 8];
  if (n > sizeof(words) || !bytes(words, n, what)) return false;
  *on = 0;
  for (uint64_t w = 0; w < n / 8; ++w) *on += static_cast<uint64_t>(__builtin_popcountll(words[w]));
  if (words8) std::memcpy(words8, words, std::min<uint64_t>(n, 64));
  return true;
}

// A node's values as the library stores them: the compression byte, the
// inactive values and selection mask it announces, then the chunk of the
// stored values (the active ones alone under the active-mask compression).
bool VdbWalk::nodeValues(const std::string& what, const VdbTreeLayout& layout, uint64_t count, uint64_t active) {
  uint8_t flag = 0;
  if (!value(&flag, what.c_str())) return false;
  if (flag >= std::size(kValueFlags)) return fail(what + " compression byte of " + std::to_string(flag));
  const VdbValueFlags& f = kValueFlags[flag];
  if (!skip(uint64_t{f.inactiveValues} * layout.valueBytes, what.c_str()) ||
      (f.selectionMask && !skip(count / 8, what.c_str()))) {
    return false;
  }
  const bool maskCompressed = (compression_ & openvdb::io::COMPRESS_ACTIVE_MASK) != 0;
  const uint64_t stored = maskCompressed && !f.allValues ? active : count;
  // Half floats: no values, no chunk.
  if (half_ && stored == 0) return true;
  return chunk(what, stored * (half_ ? layout.halfBytes : layout.valueBytes));
}

// One stored chunk of `expected` bytes: raw, or under Zip or Blosc its
// length (negative for bytes left raw) and then the bytes.
bool VdbWalk::chunk(const std::string& what, uint64_t expected) {
  const bool blosc = (compression_ & openvdb::io::COMPRESS_BLOSC) != 0;
  if (!blosc && !(compression_ & openvdb::io::COMPRESS_ZIP)) return skip(expected, what.c_str());
  int64_t n = 0;
  if (!value(&n, what.c_str())) return false;
  if (n <= 0) {
    if (n == std::numeric_limits<int64_t>::min() || static_cast<uint64_t>(-n) != expected) {
      return fail(what + " raw chunk of " + std::to_string(n == std::numeric_limits<int64_t>::min() ? 0 : -n) +
                  " bytes where its masks give " + std::to_string(expected));
    }
    return skip(expected, what.c_str());
  }
  if (static_cast<uint64_t>(n) > end_ - std::min(pos_, end_)) {
    return fail(what + " compressed chunk of " + std::to_string(n) + " bytes past its grid's end");
  }
  if (!blosc) return inflates(what, static_cast<uint64_t>(n), expected);
  // Blosc trusts the lengths its own header gives, packed and unpacked.
  uint8_t head[16];
  uint32_t packed = 0;
  if (n < static_cast<int64_t>(sizeof(head)) || !bytes(head, sizeof(head), what.c_str())) {
    return fail(what + " Blosc chunk of " + std::to_string(n) + " bytes");
  }
  std::memcpy(&packed, head + 12, sizeof(packed));
  if (packed != static_cast<uint64_t>(n)) {
    return fail(what + " Blosc chunk of " + std::to_string(n) + " bytes whose header says " + std::to_string(packed));
  }
  uint32_t unpacked = 0;
  std::memcpy(&unpacked, head + 4, sizeof(unpacked));
  if (unpacked != expected) {
    return fail(what + " Blosc chunk of " + std::to_string(unpacked) + " bytes unpacked where its masks give " +
                std::to_string(expected));
  }
  return skip(static_cast<uint64_t>(n) - sizeof(head), what.c_str());
}

// A Zip chunk of n bytes inflates to exactly the expected bytes and ends
// with its own check (Adler-32) intact. The library compares only the length
// it inflated: a garbled stream would reach the grid as values. The chunk is
// stepped over here and inflated by zipChunksInflate.
bool VdbWalk::inflates(const std::string& what, uint64_t n, uint64_t expected) {
  const uint64_t at = pos_;
  if (!src_.view(at, n) || !skip(n, what.c_str())) return fail(what + " Zip chunk past its end");
  uint32_t label = leafLabel_;
  if (leaf_ == 0) {
    label = static_cast<uint32_t>(zipLabels_.size());
    zipLabels_.push_back(what);
  }
  zipChunks_.push_back({at, n, static_cast<uint32_t>(expected), label, leaf_, leaves_});
  return true;
}

// One Zip chunk through an inflater made ready for it; false with the reason.
bool VdbWalk::inflateChunk(z_stream* z, uint8_t* piece, uint64_t at, uint64_t n, uint64_t expected,
                           std::string* why) const {
  constexpr uint64_t kPiece = uint64_t{1} << 16;
  const uint8_t* in = src_.view(at, n);
  uint64_t left = n, out = 0;
  int status = Z_OK;
  z->avail_in = 0;
  while (status == Z_OK) {
    if (z->avail_in == 0 && left > 0) {
      const uint64_t part = std::min<uint64_t>(left, uint64_t{1} << 30);
      z->next_in = const_cast<Bytef*>(in + (n - left));
      z->avail_in = static_cast<uInt>(part);
      left -= part;
    }
    z->next_out = piece;
    z->avail_out = static_cast<uInt>(kPiece);
    // Never Z_FINISH: with more to come than one piece holds it stops with
    // Z_BUF_ERROR. Z_NO_FLUSH goes on while it makes progress; Z_BUF_ERROR
    // with every byte given means the stream is cut short.
    status = inflate(z, Z_NO_FLUSH);
    out += kPiece - z->avail_out;
    if (out > expected) break;
  }
  if (status == Z_STREAM_END && out == expected) return true;
  if (status == Z_DATA_ERROR) {
    *why = " Zip chunk is damaged (" + std::string(z->msg ? z->msg : "zlib") + ")";
  } else if (out > expected) {
    *why = " Zip chunk inflates past the " + std::to_string(expected) + " bytes its masks give";
  } else {
    *why = " Zip chunk inflates to " + std::to_string(out) + " bytes, cut short, where its masks give " +
           std::to_string(expected);
  }
  return false;
}

bool VdbWalk::zipChunksInflate() {
  const int64_t count = static_cast<int64_t>(zipChunks_.size());
  std::mutex mutex;
  int64_t first = count;  // the first bad chunk found, under the mutex
  std::string firstWhy;
  std::atomic<int64_t> bad{count};  // no chunk after it need be inflated
  // A range of a few hundred chunks is a few hundred KB to inflate.
  parallelForTiles(count, 256, [&](int64_t begin, int64_t end) {
    z_stream z{};
    std::string why;
    const bool ready = inflateInit(&z) == Z_OK;
    std::vector<uint8_t> piece(ready ? size_t{1} << 16 : 0);
    int64_t i = begin;
    for (; i < end && i < bad.load(std::memory_order_relaxed); ++i) {
      const ZipChunk& c = zipChunks_[static_cast<size_t>(i)];
      if (!ready) {
        why = " Zip chunk could not be inflated (zlib)";
        break;
      }
      if (!inflateChunk(&z, piece.data(), c.at, c.bytes, c.expected, &why)) break;
      inflateReset(&z);
    }
    if (ready) inflateEnd(&z);
    if (i >= end || i >= bad.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (i < first) {
      first = i;
      firstWhy = why;
      bad.store(i, std::memory_order_relaxed);
    }
  });
  if (first == count) return true;
  const ZipChunk& c = zipChunks_[static_cast<size_t>(first)];
  std::string name = zipLabels_[c.label];
  if (c.leaf) name += " leaf " + std::to_string(c.leaf) + " of " + std::to_string(c.leaves);
  return fail(name + firstWhy);
}

// What the library would allocate for the tree's nodes, within the load's limit.
bool VdbWalk::libraryCost(const std::string& which, const VdbTreeLayout& layout, uint64_t uppers, uint64_t lowers) {
  const uint64_t need =
      uppers * layout.upperNodeBytes + lowers * layout.lowerNodeBytes + leafActive_.size() * layout.leafNodeBytes;
  if (need <= loadMemoryLimit()) return true;
  return fail(which + " tree of " + std::to_string(uppers) + " upper, " + std::to_string(lowers) + " lower and " +
              std::to_string(leafActive_.size()) + " leaf nodes needs " + std::to_string(need >> 20) +
              " MiB, over the load's limit of " + std::to_string(loadMemoryLimit() >> 20) + " MiB");
}

// One grid into the listing: its type name as the descriptor gives it (a
// half-float grid's carries a suffix), its value type as the library's grid
// of that type says.
void VdbWalk::see(const std::string& uniqueName, std::string type, const GridMeta& meta, bool checked) {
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
  info.checked = checked;
  info.position = static_cast<int32_t>(descriptors_.size()) - 1;
  // Repeated names are told apart by a suffix after a record separator,
  // which the library is asked for as "name[suffix]".
  const size_t separator = uniqueName.find('\x1e');
  info.fileName = uniqueName.substr(0, separator);
  if (separator != std::string::npos) info.fileName += "[" + uniqueName.substr(separator + 1) + "]";
  seen_.emplace_back(uniqueName.substr(0, separator), std::move(info));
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
  if (walk.header(&hasOffsets) && walk.grids(hasOffsets) && walk.zipChunksInflate()) {
    if (walked) {
      *walked = walk.listing();
      walked->unchecked = walk.unchecked();
      walked->descriptors = walk.descriptors();
    }
    return true;
  }
  const std::string& why = walk.why();
  // A file of a version the reader does not take is not called damaged.
  const bool plain = why.rfind("IoError:", 0) == 0 || why.rfind("file version", 0) == 0;
  if (error) *error = plain ? why : "damaged .vdb file: " + why;
  return false;
}

// The walks that passed, one per path (the last bytes seen there), for
// every thread: readers of one frame (choosing it, the resolution before a
// render, the load) share one walk. Each stands for the bytes it walked
// alone, by their size and digest. The oldest in use goes when it is full.
class PassedWalks {
 public:
  bool find(const std::string& path, uint64_t size, uint64_t digest, VdbWalkedGrids* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = walks_.find(path);
    if (it == walks_.end() || it->second.size != size || it->second.digest != digest) return false;
    it->second.used = ++clock_;
    *out = it->second.grids;
    return true;
  }
  void keep(const std::string& path, uint64_t size, uint64_t digest, const VdbWalkedGrids& grids) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (walks_.size() >= kWalks && walks_.find(path) == walks_.end()) {
      auto oldest = walks_.begin();
      for (auto it = walks_.begin(); it != walks_.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      walks_.erase(oldest);
    }
    walks_[path] = Walk{size, digest, grids, ++clock_};
  }

 private:
  static constexpr size_t kWalks = 256;
  struct Walk {
    uint64_t size = 0;
    uint64_t digest = 0;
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

std::atomic<VdbCheckedHook> g_checkedHook{nullptr};

}  // namespace

bool volumeFileIsRegular(const char* path, std::string* error) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;  // opening says why it is missing
  if (error) *error = printableName(path) + " " + nmbos::FileRefusal{nmbos::FileRefusal::Kind::NotRegular}.reason();
  return false;
}

void setVdbCheckedHook(VdbCheckedHook hook) { g_checkedHook.store(hook); }

namespace {

// The bytes a file's version stands for are the same in two looks at it:
// its size, modification time, inode and status change time. The status
// change time also moves when the name is given another file (the file read
// loses a link), which leaves its bytes as they were.
bool sameBytes(const struct stat& a, const struct stat& b) {
  VolumeFileVersion va = volumeFileVersionOf(a), vb = volumeFileVersionOf(b);
  if (a.st_nlink != b.st_nlink) vb.changedNs = va.changedNs;
  return va == vb;
}

// Opens path without waiting (a pipe cannot block the check) and looks at
// it: -1 with the message for a file that cannot be read as a frame.
int openRegular(const std::string& path, struct stat* st, std::string* error) {
  nmbos::FileRefusal refusal;
  const int fd = nmbos::openRegularFile(path, st, &refusal);
  if (fd < 0 && error) {
    // A file that cannot be opened is worded as the library words it.
    *error = refusal.kind == nmbos::FileRefusal::Kind::CannotOpen ? "IoError: could not open file " + printableName(path)
                                                                  : printableName(path) + " " + refusal.reason();
  }
  return fd;
}

}  // namespace

void VdbCheckedFile::BytesFree::operator()(char* bytes) const {
  if (bytes) ::munmap(bytes, static_cast<size_t>(size));
}

namespace {

std::atomic<uint64_t> g_vdbCopies{0};

// The one file kept for the next open of its path, and when it was read.
struct HandedOffFile {
  std::mutex mutex;
  std::unique_ptr<VdbCheckedFile> file;
  std::chrono::steady_clock::time_point read;
};
HandedOffFile& handedOff() {
  static HandedOffFile kept;
  return kept;
}
constexpr std::chrono::seconds kHandOffLife{1};

}  // namespace

uint64_t vdbFileCopies() { return g_vdbCopies.load(std::memory_order_relaxed); }

void VdbCheckedFile::handOff(std::unique_ptr<VdbCheckedFile> file) {
  if (!file || !file->isOpen()) return;
  std::unique_ptr<VdbCheckedFile> dropped;
  HandedOffFile& kept = handedOff();
  std::lock_guard<std::mutex> lock(kept.mutex);
  dropped = std::move(kept.file);  // freed once the lock is left
  kept.file = std::move(file);
  kept.read = std::chrono::steady_clock::now();
}

bool VdbCheckedFile::takeHandedOff(const std::string& path) {
  std::unique_ptr<VdbCheckedFile> file;
  {
    HandedOffFile& kept = handedOff();
    std::lock_guard<std::mutex> lock(kept.mutex);
    file = std::move(kept.file);
    if (!file || std::chrono::steady_clock::now() - kept.read > kHandOffLife) return false;
  }
  // Another file, the file rewritten or replaced since, or a copy read too
  // soon after the file was written to tell by its version: read afresh.
  if (file->path_ != path || !volumeFileStillAt(path.c_str(), file->version_)) return false;
  version_ = file->version_;
  bytes_ = std::move(file->bytes_);
  size_ = file->size_;
  walked_ = std::move(file->walked_);
  return true;
}

bool VdbCheckedFile::open(const char* path, std::string* error) {
  vdbInitialize();
  bytes_.reset();
  size_ = 0;
  walked_ = VdbWalkedGrids{};
  path_ = path ? path : "";
  if (takeHandedOff(path_)) {
    if (VdbCheckedHook hook = g_checkedHook.load()) hook(path_.c_str());
    return true;
  }
  const int64_t readStart = fileClockNowNs();
  struct stat before {};
  const int fd = openRegular(path_, &before, error);
  if (fd < 0) return false;
  // The library is given these bytes, never the file's: a writer of the same
  // file changes nothing here once they are copied, and a rewrite while they
  // are copied is seen and refused.
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  if (size > loadMemoryLimit()) {
    ::close(fd);
    if (error) {
      *error = printableName(path_) + " is " + std::to_string(size >> 20) + " MiB, over the load's limit of " +
               std::to_string(loadMemoryLimit() >> 20) + " MiB";
    }
    return false;
  }
  bool whole = true;
  const uint64_t mapped = size ? size : 1;
  void* pages = ::mmap(nullptr, static_cast<size_t>(mapped), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    ::close(fd);
    if (error) *error = printableName(path_) + " (" + std::to_string(size >> 20) + " MiB) could not be read into memory";
    return false;
  }
  ::madvise(pages, static_cast<size_t>(mapped), MADV_HUGEPAGE);
  bytes_ = std::unique_ptr<char[], BytesFree>(static_cast<char*>(pages), BytesFree{mapped});
  for (uint64_t done = 0; done < size && whole;) {
    const ssize_t got = ::pread(fd, bytes_.get() + done, static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30)),
                                static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) whole = false;
    done += got > 0 ? static_cast<uint64_t>(got) : 0;
  }
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && sameBytes(before, after);
  ::close(fd);
  if (!whole || !same) {
    bytes_.reset();
    if (error) *error = printableName(path_) + " changed while it was read";
    return false;
  }
  size_ = size;
  version_ = settledVersion(volumeFileVersionOf(before), readStart);
  g_vdbCopies.fetch_add(1, std::memory_order_relaxed);
  ::mprotect(bytes_.get(), static_cast<size_t>(mapped), PROT_READ);
  // A walk kept for this path stands for these bytes only when they are
  // the bytes it walked: the file's times may not have moved with a rewrite.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes_.get());
  const uint64_t digest = vdbBytesDigest(data, size_);
  if (!passedWalks().find(path_, size_, digest, &walked_)) {
    VdbMemorySource source(data, size_);
    if (!walkVdb(source, error, &walked_)) {
      bytes_.reset();
      size_ = 0;
      return false;
    }
    passedWalks().keep(path_, size_, digest, walked_);
  }
  if (VdbCheckedHook hook = g_checkedHook.load()) hook(path_.c_str());
  return true;
}

bool vdbCheckFile(const char* path, std::string* error, VdbWalkedGrids* walked) {
  VdbCheckedFile file;
  if (!file.open(path, error)) return false;
  if (walked) *walked = file.walked();
  return true;
}

bool vdbCheckBytes(const uint8_t* data, uint64_t size, std::string* error, VdbWalkedGrids* walked) {
  vdbInitialize();
  VdbMemorySource source(data, size);
  return walkVdb(source, error, walked);
}
