// Every file of the program that includes NanoVDB's IO header defines this first:
// its inline readers and writers must be one and the same (with Blosc).
#define NANOVDB_USE_BLOSC
#include "volume_io/nano_grid_layout.h"

#include "volume_io/vdb_adapter_internal.h"

#include <nanovdb/util/IO.h>

#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kGridBytes = sizeof(nanovdb::GridData);
constexpr uint64_t kTreeBytes = sizeof(nanovdb::TreeData<3>);
// The checksum leaves out the grid's magic number and the checksum itself.
constexpr uint64_t kChecksumSkip = 16;
constexpr uint32_t kNoCrc = 0xFFFFFFFFu;
constexpr uint64_t kNoChecksum = ~uint64_t{0};
// The writers attach one or two blind records (a long name, point indices).
constexpr uint32_t kMaxBlindRecords = 1024;

// Node arrays by level, as the tree record indexes them.
constexpr const char* kArrayName[3] = {"leaf nodes", "lower nodes", "upper nodes"};

bool fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// The grid's own header against its record: magic, version, size and type.
bool checkGridHeader(const nanovdb::GridData& head, const nanovdb::io::MetaData& record, std::string* why) {
  if (head.mMagic != NANOVDB_MAGIC_NUMBER) return fail(why, "grid magic is not NanoVDB0 (written by a newer NanoVDB?)");
  if (head.mVersion.getMajor() != NANOVDB_MAJOR_VERSION_NUMBER) {
    return fail(why, "grid of NanoVDB version " + versionText(head.mVersion));
  }
  if (head.mGridSize != record.gridSize) {
    return fail(why, "its header says " + std::to_string(head.mGridSize) + " bytes, its record " +
                         std::to_string(record.gridSize));
  }
  if (!knownNanoGridType(head.mGridType)) {
    return fail(why, "its header gives grid type " + std::to_string(static_cast<uint32_t>(head.mGridType)) +
                         ", which NanoVDB does not know");
  }
  if (!knownNanoGridClass(head.mGridClass)) {
    return fail(why, "its header gives grid class " + std::to_string(static_cast<uint32_t>(head.mGridClass)) +
                         ", which NanoVDB does not know");
  }
  if (head.mGridType != record.gridType) {
    return fail(why, "its header says a grid of " + nanoGridTypeText(head.mGridType) + ", its record " +
                         nanoGridTypeText(record.gridType));
  }
  return true;
}

// The record's counts against the tree's, where the record carries them
// (the library's writer counts the root as the one node of its level).
bool checkRecordCounts(const nanovdb::TreeData<3>& tree, const nanovdb::io::MetaData& record, std::string* why) {
  if (record.nodeCount[3] != 1) return true;
  for (int level = 0; level < 3; ++level) {
    if (record.nodeCount[level] != tree.mNodeCount[level]) {
      return fail(why, std::string("its record counts ") + std::to_string(record.nodeCount[level]) + " " +
                           kArrayName[level] + ", its tree " + std::to_string(tree.mNodeCount[level]));
    }
    if (record.tileCount[level] != tree.mTileCount[level]) {
      return fail(why, "its record counts " + std::to_string(record.tileCount[level]) + " active tiles at level " +
                           std::to_string(level + 1) + ", its tree " + std::to_string(tree.mTileCount[level]));
    }
  }
  if (record.voxelCount != tree.mVoxelCount) {
    return fail(why, "its record counts " + std::to_string(record.voxelCount) + " active voxels, its tree " +
                         std::to_string(tree.mVoxelCount));
  }
  return true;
}

// Where the grid's nodes end (from the grid's start), and its blind
// records behind them, against the size its header gives.
bool checkGridEnd(const nanovdb::GridData& head, uint64_t nodesEnd, std::string* why) {
  const uint64_t size = head.mGridSize;
  if (head.mBlindMetadataCount == 0) {
    if (nodesEnd == size) return true;
    return fail(why, "its nodes end at byte " + std::to_string(nodesEnd) + ", its header says " +
                         std::to_string(size));
  }
  const uint64_t blindBytes = nanovdb::GridBlindMetaData::memUsage(head.mBlindMetadataCount);
  if (head.mBlindMetadataCount > kMaxBlindRecords || head.mBlindMetadataOffset != static_cast<int64_t>(nodesEnd) ||
      nodesEnd > size || blindBytes > size - nodesEnd) {
    return fail(why, "its " + std::to_string(head.mBlindMetadataCount) + " blind records at byte " +
                         std::to_string(head.mBlindMetadataOffset) + " do not follow its nodes (ending at byte " +
                         std::to_string(nodesEnd) + ") inside its " + std::to_string(size) + " bytes");
  }
  return true;
}

// CRC-32 of bytes (the checksum's own polynomial).
uint32_t crc(const uint8_t* p, uint64_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const uInt piece = static_cast<uInt>(std::min<uint64_t>(n, uint64_t{1} << 30));
    c = crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<uint32_t>(c);
}

// The checksum's first half: the grid's header (past its magic and the
// checksum), its tree record, its root and the root's tiles.
bool checkHeadChecksum(const uint8_t* grid, uint64_t headEnd, std::string* why) {
  const auto* head = reinterpret_cast<const nanovdb::GridData*>(grid);
  const uint32_t stored = static_cast<uint32_t>(head->mChecksum);
  if (head->mChecksum == kNoChecksum || stored == kNoCrc) return true;
  const uint32_t computed = crc(grid + kChecksumSkip, headEnd - kChecksumSkip);
  if (computed == stored) return true;
  return fail(why, "its checksum does not match its header, tree record and root (stored " + hex(stored) +
                       ", computed " + hex(computed) + ")");
}

// The tree-relative offsets the writer gives each array (0 for an empty
// one), the root's first, and where the leaves end.
struct TreeLayout {
  uint64_t offset[4];
  uint64_t leavesAt;
  uint64_t end;
};

template <class BuildT>
TreeLayout layoutOf(const uint32_t counts[3], uint32_t tableSize) {
  using N = NanoNodeTypes<BuildT>;
  TreeLayout l{};
  l.offset[3] = kTreeBytes;
  uint64_t at = kTreeBytes + N::RootT::memUsage(tableSize);
  for (int level = 2; level >= 0; --level) {
    if (level == 0) l.leavesAt = at;
    l.offset[level] = counts[level] ? at : 0;
    at += uint64_t{counts[level]} * N::kNodeBytes[level];
  }
  l.end = at;
  return l;
}

bool checkOffsets(const nanovdb::TreeData<3>& tree, const TreeLayout& l, std::string* why) {
  if (tree.mNodeOffset[3] != l.offset[3]) {
    return fail(why, "its tree record puts the root at byte " + std::to_string(tree.mNodeOffset[3]) +
                         " of the tree, not " + std::to_string(l.offset[3]) + " after the tree record");
  }
  for (int level = 2; level >= 0; --level) {
    if (tree.mNodeOffset[level] == l.offset[level]) continue;
    return fail(why, std::string("its tree record puts the ") + kArrayName[level] + " at byte " +
                         std::to_string(tree.mNodeOffset[level]) + " of the tree, not " +
                         std::to_string(l.offset[level]) + " where the arrays before them end");
  }
  return true;
}

// The children the nodes of one array name, against the count of the
// array below them.
template <class NodeT>
bool checkChildCount(const uint8_t* first, uint32_t count, uint32_t below, int level, std::string* why) {
  uint64_t children = 0;
  const auto* nodes = reinterpret_cast<const NodeT*>(first);
  for (uint32_t i = 0; i < count; ++i) children += nodes[i].data()->mChildMask.countOn();
  if (children == below) return true;
  return fail(why, std::string("its ") + kArrayName[level] + " have " + std::to_string(children) +
                       " children, its tree record counts " + std::to_string(below) + " " + kArrayName[level - 1]);
}

template <class RootT>
bool checkRootChildren(const RootT& root, uint32_t uppers, std::string* why) {
  uint32_t children = 0;
  for (uint32_t i = 0; i < root.data()->mTableSize; ++i) children += root.data()->tile(i)->isChild() ? 1 : 0;
  if (children == uppers) return true;
  return fail(why, "its root has " + std::to_string(children) + " children, its tree record counts " +
                       std::to_string(uppers) + " upper nodes");
}

// The root's own record after the tree record (in first), and the layout
// the tree record gives, checked against the grid's size before anything
// of the size is allocated.
template <class BuildT>
NanoHeadStatus readRootRecord(const NanoGridBytes& next, const uint8_t* first, uint8_t* rootBytes,
                              TreeLayout* layout, std::string* why) {
  using RootT = typename NanoNodeTypes<BuildT>::RootT;
  const auto& header = *reinterpret_cast<const nanovdb::GridData*>(first);
  const auto& tree = *reinterpret_cast<const nanovdb::TreeData<3>*>(first + kGridBytes);
  if (tree.mNodeOffset[3] != kTreeBytes) {
    checkOffsets(tree, layoutOf<BuildT>(tree.mNodeCount, 0), why);
    return NanoHeadStatus::LayoutFault;
  }
  if (header.mGridSize < kGridBytes + kTreeBytes + sizeof(RootT)) {
    *why = "its header says " + std::to_string(header.mGridSize) + " bytes, too few for its root";
    return NanoHeadStatus::LayoutFault;
  }
  if (!next(rootBytes, sizeof(RootT))) return NanoHeadStatus::DataFault;
  *layout = layoutOf<BuildT>(tree.mNodeCount, reinterpret_cast<const RootT*>(rootBytes)->data()->mTableSize);
  if (!checkOffsets(tree, *layout, why) || !checkGridEnd(header, kGridBytes + layout->end, why)) {
    return NanoHeadStatus::LayoutFault;
  }
  return NanoHeadStatus::Ok;
}

// The root's tiles and the internal node arrays, read into the grid's
// buffer (whose header, tree record and root record are in place) part by
// part, each part checked before the next is read.
template <class BuildT>
NanoHeadStatus readNodeArrays(const NanoGridBytes& next, uint8_t* bytes, const TreeLayout& layout,
                              std::string* why) {
  using N = NanoNodeTypes<BuildT>;
  const auto& tree = *reinterpret_cast<const nanovdb::TreeData<3>*>(bytes + kGridBytes);
  const auto& root = *reinterpret_cast<const typename N::RootT*>(bytes + kGridBytes + kTreeBytes);
  uint8_t* at = bytes + kGridBytes + kTreeBytes + sizeof(typename N::RootT);
  const uint8_t* rootEnd = bytes + kGridBytes + kTreeBytes + N::RootT::memUsage(root.data()->mTableSize);
  const uint8_t* uppersEnd = rootEnd + uint64_t{tree.mNodeCount[2]} * N::kNodeBytes[2];
  auto readTo = [&](const uint8_t* end) {
    const uint64_t n = static_cast<uint64_t>(end - at);
    if (n > 0 && !next(at, n)) return false;
    at += n;
    return true;
  };
  if (!readTo(rootEnd)) return NanoHeadStatus::DataFault;
  if (!checkRootChildren(root, tree.mNodeCount[2], why) ||
      !checkHeadChecksum(bytes, static_cast<uint64_t>(rootEnd - bytes), why)) {
    return NanoHeadStatus::LayoutFault;
  }
  if (!readTo(uppersEnd)) return NanoHeadStatus::DataFault;
  if (!checkChildCount<typename N::UpperT>(rootEnd, tree.mNodeCount[2], tree.mNodeCount[1], 2, why)) {
    return NanoHeadStatus::LayoutFault;
  }
  if (!readTo(bytes + kGridBytes + layout.leavesAt)) return NanoHeadStatus::DataFault;
  if (!checkChildCount<typename N::LowerT>(uppersEnd, tree.mNodeCount[1], tree.mNodeCount[0], 1, why)) {
    return NanoHeadStatus::LayoutFault;
  }
  return NanoHeadStatus::Ok;
}

// The head of a grid of a value type this build knows, after its header
// and tree record (in first) have been read. Once the tree record's arrays
// fill the grid's size, the grid's buffer is made (untouched beyond its head
// until the head has passed) and the head is read into it.
template <class BuildT>
NanoHeadStatus readTypedHead(const NanoGridBytes& next, const uint8_t* first, const NanoGridAllocator& allocate,
                             nanovdb::HostBuffer* grid, uint64_t* headBytes, std::string* why) {
  constexpr uint64_t kRootBytes = sizeof(typename NanoNodeTypes<BuildT>::RootT);
  alignas(NANOVDB_DATA_ALIGNMENT) uint8_t rootBytes[kRootBytes];
  TreeLayout layout{};
  const NanoHeadStatus status = readRootRecord<BuildT>(next, first, rootBytes, &layout, why);
  if (status != NanoHeadStatus::Ok) return status;
  *grid = allocate(reinterpret_cast<const nanovdb::GridData*>(first)->mGridSize);
  uint8_t* bytes = grid->data();
  std::memcpy(bytes, first, kGridBytes + kTreeBytes);
  std::memcpy(bytes + kGridBytes + kTreeBytes, rootBytes, kRootBytes);
  *headBytes = kGridBytes + layout.leavesAt;
  return readNodeArrays<BuildT>(next, bytes, layout, why);
}

// A value type whose node sizes this build does not know: the offsets must
// still keep the writer's order, inside the grid.
NanoHeadStatus readOtherHead(const uint8_t* first, const NanoGridAllocator& allocate, nanovdb::HostBuffer* grid,
                             uint64_t* headBytes, std::string* why) {
  const auto& header = *reinterpret_cast<const nanovdb::GridData*>(first);
  const auto& tree = *reinterpret_cast<const nanovdb::TreeData<3>*>(first + kGridBytes);
  uint64_t previous = tree.mNodeOffset[3];
  if (previous != kTreeBytes) {
    *why = "its tree record puts the root at byte " + std::to_string(previous) + " of the tree, not " +
           std::to_string(kTreeBytes) + " after the tree record";
    return NanoHeadStatus::LayoutFault;
  }
  for (int level = 2; level >= 0; --level) {
    const uint64_t at = tree.mNodeOffset[level];
    if ((at == 0) != (tree.mNodeCount[level] == 0) || (at != 0 && (at <= previous || at >= header.mGridSize - kGridBytes))) {
      *why = std::string("its tree record puts the ") + kArrayName[level] + " at byte " + std::to_string(at) +
             " of the tree, out of the writer's order";
      return NanoHeadStatus::LayoutFault;
    }
    if (at != 0) previous = at;
  }
  *grid = allocate(header.mGridSize);
  *headBytes = kGridBytes + kTreeBytes;
  std::memcpy(grid->data(), first, *headBytes);
  return NanoHeadStatus::Ok;
}

template <class NodeT>
void nodeChecksums(const uint8_t* first, uint32_t count, std::vector<std::uint_fast32_t>* out) {
  for (uint32_t i = 0; i < count; ++i) out->push_back(crc(first + uint64_t{i} * sizeof(NodeT), sizeof(NodeT)));
}

// The checksum's second half: one CRC-32 per node, upper, lower then leaf
// nodes in their arrays' order, and a CRC-32 of those.
template <class BuildT>
bool checkTypedNodeChecksum(const uint8_t* bytes, std::string* why) {
  using N = NanoNodeTypes<BuildT>;
  const auto& grid = *reinterpret_cast<const typename N::GridT*>(bytes);
  const uint32_t stored = static_cast<uint32_t>(grid.checksum() >> 32);
  if (grid.checksum() == kNoChecksum || stored == kNoCrc || grid.tree().isEmpty() || !grid.isBreadthFirst()) return true;
  const auto& tree = grid.tree();
  const auto* data = tree.data();
  std::vector<std::uint_fast32_t> sums;
  sums.reserve(uint64_t{data->mNodeCount[0]} + data->mNodeCount[1] + data->mNodeCount[2]);
  const auto* treeBytes = reinterpret_cast<const uint8_t*>(data);
  nodeChecksums<typename N::UpperT>(treeBytes + data->mNodeOffset[2], data->mNodeCount[2], &sums);
  nodeChecksums<typename N::LowerT>(treeBytes + data->mNodeOffset[1], data->mNodeCount[1], &sums);
  nodeChecksums<typename N::LeafT>(treeBytes + data->mNodeOffset[0], data->mNodeCount[0], &sums);
  const uint32_t computed = crc(reinterpret_cast<const uint8_t*>(sums.data()), sums.size() * sizeof(sums[0]));
  if (computed == stored) return true;
  return fail(why, "its checksum does not match its nodes (stored " + hex(stored) + ", computed " + hex(computed) + ")");
}

}  // namespace

NanoHeadStatus readNanoGridHead(const NanoGridBytes& next, const nanovdb::io::MetaData& record,
                                const NanoGridAllocator& allocate, nanovdb::HostBuffer* grid, uint64_t* headBytes,
                                std::string* why) {
  alignas(NANOVDB_DATA_ALIGNMENT) uint8_t first[kGridBytes + kTreeBytes];
  if (!next(first, sizeof(first))) return NanoHeadStatus::DataFault;
  const auto& header = *reinterpret_cast<const nanovdb::GridData*>(first);
  const auto& tree = *reinterpret_cast<const nanovdb::TreeData<3>*>(first + kGridBytes);
  if (!checkGridHeader(header, record, why) || !checkRecordCounts(tree, record, why)) return NanoHeadStatus::LayoutFault;
  switch (header.mGridType) {
    case nanovdb::GridType::Float: return readTypedHead<float>(next, first, allocate, grid, headBytes, why);
    case nanovdb::GridType::Fp16: return readTypedHead<nanovdb::Fp16>(next, first, allocate, grid, headBytes, why);
    case nanovdb::GridType::Vec3f: return readTypedHead<nanovdb::Vec3f>(next, first, allocate, grid, headBytes, why);
    case nanovdb::GridType::Double: return readTypedHead<double>(next, first, allocate, grid, headBytes, why);
    case nanovdb::GridType::Int32: return readTypedHead<int32_t>(next, first, allocate, grid, headBytes, why);
    default: return readOtherHead(first, allocate, grid, headBytes, why);
  }
}

bool checkNanoNodeChecksum(const uint8_t* grid, std::string* why) {
  switch (reinterpret_cast<const nanovdb::GridData*>(grid)->mGridType) {
    case nanovdb::GridType::Float: return checkTypedNodeChecksum<float>(grid, why);
    case nanovdb::GridType::Fp16: return checkTypedNodeChecksum<nanovdb::Fp16>(grid, why);
    case nanovdb::GridType::Vec3f: return checkTypedNodeChecksum<nanovdb::Vec3f>(grid, why);
    case nanovdb::GridType::Double: return checkTypedNodeChecksum<double>(grid, why);
    case nanovdb::GridType::Int32: return checkTypedNodeChecksum<int32_t>(grid, why);
    default: return true;
  }
}
