/*
 * Turns volume grids into checked NanoVDB buffers and answers questions about them: bounds,
 * placement, lists of 8x8x8 blocks and their voxels. A buffer enters through wrapHandle, which
 * checks its structure before the typed casts further down follow its offsets. OpenVDB grids take
 * a longer path: a VdbCheckedFile holds the file's bytes and the descriptors found in them,
 * CheckedArchive lets the library read one grid at those positions, and convertToNano rebuilds it
 * as NanoVDB and passes it to wrapHandle. What the library throws is caught at the reading
 * functions and becomes a status and a message. vdbInitialize has to run before the library reads
 * a grid, since it registers the types a file names.
 */
#include "volume_io/vdb_adapter.h"

#include "volume_io/vdb_adapter_internal.h"

#include <openvdb/io/Archive.h>
#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/io/GridDescriptor.h>
#include <openvdb/io/io.h>
#include <openvdb/openvdb.h>

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>
#include <nanovdb/util/OpenToNanoVDB.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

// A type mapped to a value here also needs its case in checkGridBuffer, or its nodes go unchecked;
// the block and sampler functions pick their casts by the same value.
VolumeValueType valueTypeOf(nanovdb::GridType t) {
  switch (t) {
    case nanovdb::GridType::Float: return VolumeValueType::Float;
    case nanovdb::GridType::Fp16: return VolumeValueType::Fp16;
    case nanovdb::GridType::Vec3f: return VolumeValueType::Vec3f;
    case nanovdb::GridType::Double: return VolumeValueType::Double;
    case nanovdb::GridType::Int32: return VolumeValueType::Int32;
    default: return VolumeValueType::Other;
  }
}

// ---- structural check of a NanoVDB grid buffer --------------------------------
// Every node array the tree names, every root tile child and every internal
// node child must lie inside the buffer, at a whole node of the level below.
// Accessors and leaf walks only follow those pointers, so a grid that passes
// cannot make them read outside the buffer.
class GridBufferCheck {
 public:
  // Keeps only pointers: the buffer must outlive the check. end_ is one past the last byte.
  GridBufferCheck(const uint8_t* begin, uint64_t size) : begin_(begin), end_(begin + size) {}

  // Compares the length with the room left instead of adding it to the pointer, so a huge length
  // cannot wrap round. In a buffer of 100 bytes, 8 bytes at offset 96 fail because 4 remain.
  bool contains(const void* p, uint64_t bytes) const {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    return q >= begin_ && q <= end_ && bytes <= static_cast<uint64_t>(end_ - q);
  }
  // Inside the buffer and at its type's alignment: a node the offsets put
  // anywhere else cannot be read as one.
  template <class T>
  bool holds(const T* p, uint64_t bytes) const {
    // The range test alone is not enough: the node is read through a typed pointer, which needs
    // the type's alignment.
    return contains(p, bytes) && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
  }

  // Each step reads only what the steps before it have shown to lie inside the buffer: the
  // headers, the root, its table, the node arrays, then the child links from the top down. Moving
  // a step up would read through an offset not yet checked. Stops at the first fault and names it
  // in *why.
  template <class BuildT>
  bool check(std::string* why) const {
    using N = NanoNodeTypes<BuildT>;
    using GridT = typename N::GridT;
    using TreeT = typename N::TreeT;
    using RootT = typename N::RootT;
    using UpperT = typename N::UpperT;
    using LowerT = typename N::LowerT;
    using LeafT = typename N::LeafT;
    const auto* grid = reinterpret_cast<const GridT*>(begin_);
    if (!contains(grid, sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<3>))) return fail(why, "grid header");
    // The size the grid claims may be less than the buffer's but not more.
    if (grid->gridSize() > static_cast<uint64_t>(end_ - begin_)) return fail(why, "grid size");
    const TreeT& tree = grid->tree();
    const auto* treeData = tree.data();
    const RootT* root = &tree.root();
    // The root's fixed part is checked first because the tile count, which gives the size of the
    // whole table, is read from it.
    if (!holds(root, sizeof(RootT))) return fail(why, "root node");
    if (!contains(root, RootT::memUsage(root->tileCount()))) return fail(why, "root table");
    // Index 0 counts leaves, 1 lower nodes and 2 upper nodes.
    const uint32_t counts[3] = {treeData->mNodeCount[0], treeData->mNodeCount[1], treeData->mNodeCount[2]};
    const LeafT* leaves = tree.template getFirstNode<LeafT>();
    const LowerT* lowers = tree.template getFirstNode<LowerT>();
    const UpperT* uppers = tree.template getFirstNode<UpperT>();
    if (!array(leaves, counts[0])) return fail(why, "leaf nodes");
    if (!array(lowers, counts[1])) return fail(why, "lower nodes");
    if (!array(uppers, counts[2])) return fail(why, "upper nodes");
    for (uint32_t i = 0; i < root->tileCount(); ++i) {
      const auto* tile = root->data()->tile(i);
      // A tile without a child holds a value and no offset, so there is nothing to follow.
      if (tile->isChild() && !member(root->data()->getChild(tile), uppers, counts[2])) return fail(why, "root child");
    }
    // Reading the child masks and tables is possible only now that the whole array is known to lie
    // in the buffer.
    for (uint32_t i = 0; i < counts[2]; ++i) {
      if (!children(uppers + i, lowers, counts[1])) return fail(why, "upper child");
    }
    for (uint32_t i = 0; i < counts[1]; ++i) {
      if (!children(lowers + i, leaves, counts[0])) return fail(why, "lower child");
    }
    return true;
  }

 private:
  static bool fail(std::string* why, const char* what) {
    if (why) *why = what;
    return false;
  }
  template <class NodeT>
  bool array(const NodeT* first, uint32_t count) const {
    // A level without nodes passes whatever its pointer is, since nothing will be read through it.
    if (count == 0) return true;
    // The count is widened before the multiplication, so a 32-bit count cannot overflow the byte
    // length.
    return first && holds(first, static_cast<uint64_t>(count) * sizeof(NodeT));
  }
  template <class NodeT>
  static bool member(const NodeT* p, const NodeT* first, uint32_t count) {
    if (!first || count == 0) return false;
    // Measured in bytes, because subtracting typed pointers would hide a position in the middle of
    // a node. With nodes of 100 bytes, offset 250 is refused and offset 300 is node 3, which needs
    // a count of at least 4.
    const auto offset = reinterpret_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(first);
    if (offset < 0 || offset % static_cast<std::ptrdiff_t>(sizeof(NodeT)) != 0) return false;
    return static_cast<uint64_t>(offset) / sizeof(NodeT) < count;
  }
  template <class NodeT, class ChildT>
  static bool children(const NodeT* node, const ChildT* first, uint32_t count) {
    const auto* data = node->data();
    for (uint32_t n = 0; n < NodeT::SIZE; ++n) {
      // A table entry is either a value or a child offset, and only the mask tells which; reading
      // a value as an offset would refuse good grids.
      if (!data->mChildMask.isOn(n)) continue;
      // The child offset counts bytes from the start of this node, not from the start of the grid.
      const auto* child = reinterpret_cast<const ChildT*>(reinterpret_cast<const uint8_t*>(data) + data->mTable[n].child);
      if (!member(child, first, count)) return false;
    }
    return true;
  }

  const uint8_t* begin_;
  const uint8_t* end_;
};

}  // namespace

// End is the first number past the known types. The unsigned cast lets one comparison cover every
// number a file can hold.
bool knownNanoGridType(nanovdb::GridType type) { return static_cast<uint32_t>(type) < static_cast<uint32_t>(nanovdb::GridType::End); }
bool knownNanoGridClass(nanovdb::GridClass gridClass) {
  return static_cast<uint32_t>(gridClass) < static_cast<uint32_t>(nanovdb::GridClass::End);
}
// A number outside the known types is printed as it stands, for example "type 200", so the library
// is asked only about types it can name.
std::string nanoGridTypeText(nanovdb::GridType type) {
  if (knownNanoGridType(type)) return nanovdb::toStr(type);
  return "type " + std::to_string(static_cast<uint32_t>(type));
}

// The library's own version text is a malloc'd buffer nobody frees.
std::string versionText(const nanovdb::Version& v) {
  return std::to_string(v.getMajor()) + "." + std::to_string(v.getMinor()) + "." + std::to_string(v.getPatch());
}

namespace {

// The gate for every value type: size, magic and version first, then the walk that fits the type.
// *name is written only on success, while *type may already be set when the check fails. All three
// outputs must be non-null.
bool checkGridBuffer(const NanoHandle& h, VolumeValueType* type, std::string* name, std::string* why) {
  const uint64_t size = h.size();
  const uint8_t* data = h.data();
  // Both headers must fit before the magic number or the version is read from them.
  if (!data || size < sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<3>)) {
    *why = "grid smaller than its header";
    return false;
  }
  const auto* meta = reinterpret_cast<const nanovdb::GridData*>(data);
  if (meta->mMagic != NANOVDB_MAGIC_NUMBER) {
    *why = "grid magic is not NanoVDB0 (written by a newer NanoVDB?)";
    return false;
  }
  // Only the major version has to match; another minor or patch version is accepted.
  if (meta->mVersion.getMajor() != NANOVDB_MAJOR_VERSION_NUMBER) {
    *why = "grid of NanoVDB version " + versionText(meta->mVersion);
    return false;
  }
  GridBufferCheck check(data, size);
  bool ok = true;
  *type = valueTypeOf(meta->mGridType);
  switch (*type) {
    case VolumeValueType::Float: ok = check.check<float>(why); break;
    case VolumeValueType::Fp16: ok = check.check<nanovdb::Fp16>(why); break;
    case VolumeValueType::Vec3f: ok = check.check<nanovdb::Vec3f>(why); break;
    case VolumeValueType::Double: ok = check.check<double>(why); break;
    case VolumeValueType::Int32: ok = check.check<int32_t>(why); break;
    default: break;  // other types are kept but never walked
  }
  if (!ok) return false;
  // The name may fill its whole array with no terminator, so its length is bounded by the array.
  const char* n = meta->mGridName;
  *name = std::string(n, strnlen(n, nanovdb::GridData::MaxNameSize));
  return true;
}

}  // namespace

// The buffer is moved only after the check has passed: on a refusal the result is an invalid
// handle, *why says what failed and h still holds its buffer. why must not be null.
VolumeGridHandle wrapHandle(NanoHandle&& h, std::string* why) {
  VolumeGridHandle out;
  VolumeValueType type = VolumeValueType::Other;
  std::string name;
  if (!checkGridBuffer(h, &type, &name, why)) return out;
  out.impl = std::make_unique<VolumeGridHandle::Impl>();
  out.impl->handle = std::move(h);
  out.impl->type = type;
  out.impl->name = std::move(name);
  return out;
}

namespace {

// A plain cast that tests nothing: the caller makes sure that the handle is valid and that BuildT
// fits its type().
template <class BuildT>
const nanovdb::NanoGrid<BuildT>* typedGrid(const VolumeGridHandle& g) {
  return reinterpret_cast<const nanovdb::NanoGrid<BuildT>*>(g.impl->handle.data());
}

}  // namespace

// ---- VolumeGridHandle ----------------------------------------------------------------
VolumeGridHandle::VolumeGridHandle() = default;
// The destructor and the moves are defined here because destroying the Impl needs its complete
// type.
VolumeGridHandle::~VolumeGridHandle() = default;
VolumeGridHandle::VolumeGridHandle(VolumeGridHandle&&) noexcept = default;
VolumeGridHandle& VolumeGridHandle::operator=(VolumeGridHandle&&) noexcept = default;

// A handle that is empty or was moved from has no impl; the getters then answer Other, an empty
// name and size 0.
bool VolumeGridHandle::valid() const { return impl != nullptr; }
VolumeValueType VolumeGridHandle::type() const { return impl ? impl->type : VolumeValueType::Other; }
const std::string& VolumeGridHandle::name() const {
  // Static, so the reference returned for an empty handle stays good after the call.
  static const std::string empty;
  return impl ? impl->name : empty;
}
uint64_t VolumeGridHandle::byteSize() const { return impl ? impl->handle.size() : 0; }

// Both ends are inclusive voxel indices. A grid without active voxels has an inverted box: the
// result is false, though mn and mx have been written. With no grid they are left as they were.
bool VolumeGridHandle::indexBounds(int32_t mn[3], int32_t mx[3]) const {
  if (!impl) return false;
  // The root's box sits at the same place for every value type.
  const auto* grid = typedGrid<float>(*this);
  const auto& box = grid->tree().root().bbox();
  for (int a = 0; a < 3; ++a) {
    mn[a] = box.min()[a];
    mx[a] = box.max()[a];
  }
  return mx[0] >= mn[0] && mx[1] >= mn[1] && mx[2] >= mn[2];
}

void VolumeGridHandle::indexToWorld(double i, double j, double k, double out[3]) const {
  // Set first, so a handle without a grid maps each point to itself.
  out[0] = i;
  out[1] = j;
  out[2] = k;
  if (!impl) return;
  const auto* meta = reinterpret_cast<const nanovdb::GridData*>(impl->handle.data());
  const nanovdb::Vec3d w = meta->mMap.applyMap(nanovdb::Vec3d(i, j, k));
  out[0] = w[0];
  out[1] = w[1];
  out[2] = w[2];
}

bool VolumeGridHandle::isLevelSet() const {
  if (!impl) return false;
  const auto* meta = reinterpret_cast<const nanovdb::GridData*>(impl->handle.data());
  return meta->mGridClass == nanovdb::GridClass::LevelSet;
}

// ---- blocks ----------------------------------------------------------------------------
namespace {

// Both ends are inclusive. 64 bits keep sums such as origin + dim - 1 from overflowing near the
// int32 limits.
struct ClipBox {
  int64_t lo[3], hi[3];
};

// Blocks of an active tile region [o, o + dim) clipped to the box: counts
// them, or appends them when out is not null.
int64_t tileBlocks(const int32_t o[3], int64_t dim, float value, const ClipBox& c, std::vector<VolumeBlock>* out) {
  int64_t lo[3], hi[3], n = 1;
  for (int a = 0; a < 3; ++a) {
    // The clip's low end is rounded down to a block corner, also below zero (-5 gives -8), so that
    // partly covered blocks are kept. For a tile at 0 of size 128 and a clip of 13 to 30, lo is 8
    // and hi is 30: (30 - 8) / 8 + 1 = 3 blocks, at 8, 16 and 24.
    lo[a] = std::max<int64_t>(o[a], c.lo[a] & ~int64_t{7});
    hi[a] = std::min<int64_t>(int64_t{o[a]} + dim - 1, c.hi[a]);
    // Missing the clip on one axis is enough for the tile to have no blocks.
    if (hi[a] < lo[a]) return 0;
    n *= (hi[a] - lo[a]) / 8 + 1;
  }
  // The count needs no loop over blocks, so the caller can test its limit before anything is
  // appended.
  if (!out) return n;
  // A leaf index of -1 marks a block that has no leaf; readVolumeBlock fills such a block from the
  // value stored with it.
  for (int64_t x = lo[0]; x <= hi[0]; x += 8)
    for (int64_t y = lo[1]; y <= hi[1]; y += 8)
      for (int64_t z = lo[2]; z <= hi[2]; z += 8)
        out->push_back({{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)}, -1, value});
  return n;
}

// Lists leaves first, then the active tiles of the lower nodes, the upper nodes and the root, or
// only counts them when out is null. A result above maxBlocks means that the limit was passed and
// counting stopped there, so it is not the full number.
template <class BuildT>
int64_t gridBlocks(const nanovdb::NanoGrid<BuildT>& grid, const ClipBox& c, std::vector<VolumeBlock>* out,
                   int64_t maxBlocks) {
  using TreeT = typename nanovdb::NanoGrid<BuildT>::TreeType;
  using RootT = typename TreeT::RootType;
  using UpperT = typename RootT::ChildNodeType;
  using LowerT = typename UpperT::ChildNodeType;
  using LeafT = typename LowerT::ChildNodeType;
  const TreeT& tree = grid.tree();
  const auto* td = tree.data();
  int64_t n = 0;
  auto overlaps = [&c](const nanovdb::Coord& o, int64_t dim) {
    for (int a = 0; a < 3; ++a) {
      // Written in 64 bits for the same reason as ClipBox: a node at the far end of the index
      // range would overflow its last coordinate.
      if (int64_t{o[a]} + dim - 1 < c.lo[a] || o[a] > c.hi[a]) return false;
    }
    return true;
  };
  if (const LeafT* leaves = tree.template getFirstNode<LeafT>()) {
    for (uint32_t i = 0; i < td->mNodeCount[0]; ++i) {
      const nanovdb::Coord o = leaves[i].origin();
      if (!overlaps(o, 8)) continue;
      // The index counts from the first leaf of the tree, which is how readVolumeBlock finds the
      // leaf again. The value is a filler, as a leaf has its own voxels.
      if (out) out->push_back({{o[0], o[1], o[2]}, static_cast<int64_t>(i), 0.0f});
      // Stopping one past the limit is enough for the caller to see that it was passed.
      if (++n > maxBlocks) return n;
    }
  }
  // childDim is the edge in voxels of the region one table entry covers: 8 in a lower node, 128 in
  // an upper node.
  auto internalTiles = [&](const auto* nodes, uint32_t count, int64_t childDim) {
    using NodeT = std::remove_cv_t<std::remove_pointer_t<decltype(nodes)>>;
    for (uint32_t i = 0; i < count && n <= maxBlocks; ++i) {
      const auto* data = nodes[i].data();
      const nanovdb::Coord origin = nodes[i].origin();
      if (!overlaps(origin, int64_t{NodeT::DIM})) continue;
      for (uint32_t k = 0; k < NodeT::SIZE && n <= maxBlocks; ++k) {
        // A child's region is listed by the level below, and an inactive tile has nothing to show.
        if (data->mChildMask.isOn(k) || !data->mValueMask.isOn(k)) continue;
        // The local coordinate counts children, so it is shifted by the log2 of the child's edge.
        // In a lower node the shift is 3: local (2, 0, 1) lies at origin + (16, 0, 8).
        const nanovdb::Coord local = NodeT::OffsetToLocalCoord(k);
        const int32_t o[3] = {origin[0] + (local[0] << NodeT::ChildNodeType::TOTAL),
                              origin[1] + (local[1] << NodeT::ChildNodeType::TOTAL),
                              origin[2] + (local[2] << NodeT::ChildNodeType::TOTAL)};
        const int64_t count64 = tileBlocks(o, childDim, 0.0f, c, nullptr);
        // A tile that would pass the limit is added to the count but not to the list, and the
        // raised count also ends the loops.
        if (n + count64 > maxBlocks) return void(n += count64);
        n += count64;
        if (out) tileBlocks(o, childDim, static_cast<float>(data->mTable[k].value), c, out);
      }
    }
  };
  internalTiles(tree.template getFirstNode<LowerT>(), td->mNodeCount[1], int64_t{LeafT::DIM});
  internalTiles(tree.template getFirstNode<UpperT>(), td->mNodeCount[2], int64_t{LowerT::DIM});
  const RootT& root = tree.root();
  // The root keeps its tiles in a list with a state each instead of masks. One such tile is 4096
  // voxels wide, which is 512 x 512 x 512 = 134,217,728 blocks without a clip, so it must be
  // counted before it is expanded.
  for (uint32_t i = 0; i < root.tileCount() && n <= maxBlocks; ++i) {
    const auto* tile = root.data()->tile(i);
    if (tile->isChild() || !tile->state) continue;
    const nanovdb::Coord o = tile->origin();
    const int32_t oo[3] = {o[0], o[1], o[2]};
    const int64_t count64 = tileBlocks(oo, int64_t{UpperT::DIM}, 0.0f, c, nullptr);
    n += count64;
    if (n > maxBlocks) break;
    if (out) tileBlocks(oo, int64_t{UpperT::DIM}, static_cast<float>(tile->value), c, out);
  }
  return n;
}

}  // namespace

// The clip box is inclusive at both ends. False, with an empty list, for an invalid handle, for a
// value type other than Float and Fp16, or when more than maxBlocks blocks overlap the box. A box
// that meets nothing active gives true and an empty list.
bool collectVolumeBlocks(const VolumeGridHandle& grid, const int32_t clipMin[3], const int32_t clipMax[3],
                         int64_t maxBlocks, std::vector<VolumeBlock>* out) {
  out->clear();
  if (!grid.valid()) return false;
  const ClipBox c{{clipMin[0], clipMin[1], clipMin[2]}, {clipMax[0], clipMax[1], clipMax[2]}};
  auto run = [&](auto* typed) {
    // Count first so that the list is never built past its limit.
    if (gridBlocks(*typed, c, nullptr, maxBlocks) > maxBlocks) return false;
    // The second count gives the exact size, so the list is allocated once and the third pass only
    // fills it.
    out->reserve(static_cast<size_t>(gridBlocks(*typed, c, nullptr, maxBlocks)));
    gridBlocks(*typed, c, out, maxBlocks);
    return true;
  };
  bool ok = false;
  if (grid.type() == VolumeValueType::Float) ok = run(typedGrid<float>(grid));
  if (grid.type() == VolumeValueType::Fp16) ok = run(typedGrid<nanovdb::Fp16>(grid));
  if (!ok) out->clear();
  return ok;
}

// The block must come from collectVolumeBlocks for this same grid: its leaf index is used without
// a range test.
void readVolumeBlock(const VolumeGridHandle& grid, const VolumeBlock& block, uint64_t mask[8], float values[512]) {
  auto leafBlock = [&](const auto* typed) {
    const auto* leaf = typed->tree().getFirstLeaf() + block.leafIndex;
    const auto& m = leaf->valueMask();
    // Voxel n is bit n % 64 of word n / 64. Within the block n = 64x + 8y + z, so voxel (1, 2, 3)
    // is 83: word 1, bit 19.
    for (int w = 0; w < 8; ++w) mask[w] = m.template getWord<uint64_t>(w);
    for (uint32_t n = 0; n < 512; ++n) values[n] = static_cast<float>(leaf->getValue(n));
  };
  if (block.leafIndex < 0 || !grid.valid()) {
    // A tile block is active throughout. With an invalid handle no voxel is active, though the
    // values are still filled so that the caller does not read stale ones.
    const uint64_t on = block.leafIndex < 0 && grid.valid() ? ~0ull : 0ull;
    for (int w = 0; w < 8; ++w) mask[w] = on;
    std::fill(values, values + 512, block.tileValue);
    return;
  }
  if (grid.type() == VolumeValueType::Float) leafBlock(typedGrid<float>(grid));
  if (grid.type() == VolumeValueType::Fp16) leafBlock(typedGrid<nanovdb::Fp16>(grid));
}

// ---- samplers ----------------------------------------------------------------------------
struct VolumeSampler::Impl {
  // Virtual because the sampler deletes the typed implementation through this base.
  virtual ~Impl() = default;
  // Mask and values (components one after another for vectors) of the 8^3
  // block at origin o: a leaf's, or the tile's or background value there.
  virtual void block(const nanovdb::Coord& o, uint64_t mask[8], float* values) = 0;
};

namespace {

// The accessor remembers the nodes it visited last, which makes neighbouring blocks cheap to
// reach. It points into the grid's buffer, so the grid must outlive the sampler.
template <class BuildT>
struct ScalarSampler final : VolumeSampler::Impl {
  explicit ScalarSampler(const nanovdb::NanoGrid<BuildT>* g) : acc(g->getAccessor()) {}
  void block(const nanovdb::Coord& o, uint64_t mask[8], float* values) override {
    if (const auto* leaf = acc.probeLeaf(o)) {
      for (int w = 0; w < 8; ++w) mask[w] = leaf->valueMask().template getWord<uint64_t>(w);
      for (uint32_t n = 0; n < 512; ++n) values[n] = static_cast<float>(leaf->getValue(n));
      return;
    }
    // Without a leaf the whole block lies in one tile or in the background, so the state and value
    // at its origin hold for all 512 voxels.
    const uint64_t on = acc.isActive(o) ? ~0ull : 0ull;
    for (int w = 0; w < 8; ++w) mask[w] = on;
    std::fill(values, values + 512, static_cast<float>(acc.getValue(o)));
  }
  typename nanovdb::NanoGrid<BuildT>::AccessorType acc;
};

// values must have room for 1536 floats: x at 0 to 511, y at 512 to 1023 and z at 1024 to 1535.
struct VectorSampler final : VolumeSampler::Impl {
  explicit VectorSampler(const nanovdb::NanoGrid<nanovdb::Vec3f>* g) : acc(g->getAccessor()) {}
  void block(const nanovdb::Coord& o, uint64_t mask[8], float* values) override {
    if (const auto* leaf = acc.probeLeaf(o)) {
      for (int w = 0; w < 8; ++w) mask[w] = leaf->valueMask().template getWord<uint64_t>(w);
      for (uint32_t n = 0; n < 512; ++n) {
        const nanovdb::Vec3f v = leaf->getValue(n);
        for (int a = 0; a < 3; ++a) values[512 * a + n] = v[a];
      }
      return;
    }
    const uint64_t on = acc.isActive(o) ? ~0ull : 0ull;
    for (int w = 0; w < 8; ++w) mask[w] = on;
    const nanovdb::Vec3f v = acc.getValue(o);
    for (int a = 0; a < 3; ++a) std::fill(values + 512 * a, values + 512 * (a + 1), v[a]);
  }
  nanovdb::NanoGrid<nanovdb::Vec3f>::AccessorType acc;
};

}  // namespace

// For a null or invalid grid, or a type without a sampler, impl_ stays null and fill then gives
// inactive zeros. The array starts with room for one component and grows to three for vectors.
VolumeSampler::VolumeSampler(const VolumeGridHandle* g) : values_(512, 0.0f) {
  if (!g || !g->valid()) return;
  switch (g->type()) {
    case VolumeValueType::Float: impl_ = std::make_unique<ScalarSampler<float>>(typedGrid<float>(*g)); break;
    case VolumeValueType::Fp16: impl_ = std::make_unique<ScalarSampler<nanovdb::Fp16>>(typedGrid<nanovdb::Fp16>(*g)); break;
    case VolumeValueType::Vec3f:
      impl_ = std::make_unique<VectorSampler>(typedGrid<nanovdb::Vec3f>(*g));
      values_.assign(3 * 512, 0.0f);
      break;
    default: break;
  }
}
VolumeSampler::~VolumeSampler() = default;
VolumeSampler::VolumeSampler(VolumeSampler&&) noexcept = default;
VolumeSampler& VolumeSampler::operator=(VolumeSampler&&) noexcept = default;

void VolumeSampler::fill(int32_t x, int32_t y, int32_t z) {
  // Clearing the low three bits rounds down to the block's corner, also below zero: 13 gives 8 and
  // -3 gives -8.
  block_[0] = x & ~7;
  block_[1] = y & ~7;
  block_[2] = z & ~7;
  cached_ = true;
  if (impl_) {
    impl_->block(nanovdb::Coord(block_[0], block_[1], block_[2]), mask_, values_.data());
  } else {
    // No grid: inactive zeros; the values array is sized for vectors too.
    std::fill(std::begin(mask_), std::end(mask_), 0ull);
    values_.assign(3 * 512, 0.0f);
  }
}

// ---- OpenVDB files ----------------------------------------------------------------------
namespace {

// Converts a grid of a supported value type; false for any other type.
bool convertToNano(const openvdb::GridBase::Ptr& base, bool floatOnly, VolumeGridHandle* out) {
  // The casts below give null when the grid is of another type, so the first that succeeds picks
  // the conversion; its value type is kept.
  if (!base) return false;
  NanoHandle h;
  // Full statistics include the bounding boxes, which indexBounds later reads from the root.
  const auto stats = nanovdb::StatsMode::All;
  const auto check = nanovdb::ChecksumMode::Partial;
  if (auto f = openvdb::gridPtrCast<openvdb::FloatGrid>(base)) {
    h = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree>(*f, stats, check);
  } else if (floatOnly) {
    // Tested right after the float case, so no other type is converted just to be turned down.
    return false;
  } else if (auto v = openvdb::gridPtrCast<openvdb::Vec3SGrid>(base)) {
    h = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::Vec3STree>(*v, stats, check);
  } else if (auto d = openvdb::gridPtrCast<openvdb::DoubleGrid>(base)) {
    h = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::DoubleTree>(*d, stats, check);
  } else if (auto i = openvdb::gridPtrCast<openvdb::Int32Grid>(base)) {
    h = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::Int32Tree>(*i, stats, check);
  } else {
    return false;
  }
  std::string why;
  *out = wrapHandle(std::move(h), &why);
  // A converted grid passes the same structural check as any other. The reason for a failure is
  // dropped here, and readGridAt reports it as Unsupported.
  return out->valid();
}

}  // namespace

// A null error means the caller wants no message; a null text clears it.
void setError(std::string* error, const char* text) {
  if (error) *error = text ? text : "";
}

// The library creates grids, metadata and transforms by the type names in a file, which works only
// for types registered here. Calling it again does no harm.
void vdbInitialize() { openvdb::initialize(); }

namespace {

// Plain totals that order no other memory, so relaxed increments are enough.
std::atomic<uint64_t> g_vdbWalks{0};
std::atomic<uint64_t> g_vdbLibraryOpens{0};

// The library reads a checked file's private bytes through this: a read-only
// window with seeks, nothing past its end.
class CheckedBytesBuffer final : public std::streambuf {
 public:
  // setg takes non-const pointers, hence the cast; no put area is set, so the stream cannot write
  // into the bytes. They must outlive the buffer.
  CheckedBytesBuffer(const char* data, uint64_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    const off_type from = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : size;
    // The offset is compared with the room on each side before it is added. With size 100 and
    // position 90, +10 lands on the end, while +11 and -91 are refused and leave the position
    // alone.
    if ((off > 0 && off > size - from) || (off < 0 && -off > from)) return pos_type(off_type(-1));
    // Sets the pointers afresh because gbump takes an int and could not cross more than 2 GB.
    setg(eback(), eback() + from + off, egptr());
    return pos_type(from + off);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// The library's reader of one grid at a time, at the descriptors the walk
// followed, over a checked file's bytes. The stream is tagged as the
// library's own file reader tags it.
class CheckedArchive final : public openvdb::io::Archive {
 public:
  // The header supplies the versions and the compression, so it is read before they are set on the
  // stream, where the library looks for them when it decodes a grid. A bad header throws, so the
  // archive has to be made inside a try block.
  explicit CheckedArchive(const VdbCheckedFile& file) : file_(file), buffer_(file.bytes(), file.size()), in_(&buffer_) {
    g_vdbLibraryOpens.fetch_add(1, std::memory_order_relaxed);
    readHeader(in_);
    openvdb::io::setStreamMetadataPtr(in_, meta_, /*transfer=*/false);
    openvdb::io::setVersion(in_, libraryVersion(), fileVersion());
    openvdb::io::setDataCompression(in_, compression());
  }
  // The grid at a position: its metadata and transform, and with tree its
  // tree (an instance's is its parent's, read at the parent's position).
  openvdb::GridBase::Ptr read(int32_t position, bool tree) {
    const std::vector<VdbWalkedDescriptor>& all = file_.walked().descriptors;
    if (position < 0 || static_cast<size_t>(position) >= all.size()) throw std::runtime_error("no such grid");
    const VdbWalkedDescriptor& d = all[static_cast<size_t>(position)];
    // Metadata may be read from a grid whose tree could not be checked, which lets
    // libraryListGrids still list it; only reading the tree is refused.
    if (tree && !d.checked) {
      throw std::runtime_error("the grid \"" + printableName(d.uniqueName) + "\" is of a kind the reader cannot check");
    }
    seek(d.at);
    openvdb::io::GridDescriptor gd;
    openvdb::GridBase::Ptr grid = gd.read(in_);
    if (!grid) throw std::runtime_error("a grid of an unknown type");
    seek(d.gridAt);
    // A grid with a tree of its own is left to the library, which reads metadata, transform and
    // tree in one go.
    if (tree && !gd.isInstance()) {
      Archive::readGrid(grid, gd, in_);
      return grid;
    }
    // Otherwise the parts are read one by one, in the order they have in the file, stopping before
    // the tree.
    readGridCompression(in_);
    grid->readMeta(in_);
    // This entry serves only the library's delayed loading, so it is taken out of the grid's own
    // metadata.
    if (grid->getMetadata<openvdb::io::DelayedLoadMetadata>(openvdb::GridBase::META_FILE_DELAYED_LOAD)) {
      grid->removeMeta(openvdb::GridBase::META_FILE_DELAYED_LOAD);
    }
    grid->readTransform(in_);
    if (tree) {
      // The walk found its parent, before it and of its type, with a checked tree.
      openvdb::GridBase::Ptr parent = read(d.parent, true);
      // The instance keeps its own metadata and transform and shares the parent's tree, which
      // stays alive through the shared pointer after the parent grid is gone.
      grid->setTree(parent->baseTreePtr());
    }
    return grid;
  }
  Ptr copy() const override { throw std::runtime_error("not copied"); }

 private:
  void seek(uint64_t at) {
    // A read that reached the end leaves flags on the stream that would make the next seek fail.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    if (!in_) throw std::runtime_error("a grid outside its file");
  }

  // The file is not owned and must outlive the archive. Members are built in this order, so the
  // buffer has its bytes and the stream its buffer.
  const VdbCheckedFile& file_;
  CheckedBytesBuffer buffer_;
  std::istream in_;
  openvdb::io::StreamMetadata::Ptr meta_ = std::make_shared<openvdb::io::StreamMetadata>();
};

// The message of whatever the library threw.
void setLibraryError(std::string* error) {
  // Rethrows the exception being handled to find its type, so this may be called only from a catch
  // block; elsewhere the throw would end the program.
  try {
    throw;
  } catch (const std::exception& e) {
    // The library's texts quote type and grid names from the file.
    setError(error, printableName(e.what()).c_str());
  } catch (...) {
    setError(error, "unknown OpenVDB error");
  }
}

}  // namespace

void countVdbWalk() { g_vdbWalks.fetch_add(1, std::memory_order_relaxed); }

// The counters are loaded one after another, so while other threads read files they may not belong
// to the same instant.
VdbFileCounts vdbFileCounts() {
  VdbFileCounts c;
  c.walks = g_vdbWalks.load(std::memory_order_relaxed);
  c.libraryOpens = g_vdbLibraryOpens.load(std::memory_order_relaxed);
  c.copies = vdbFileCopies();
  return c;
}

bool VdbCheckedFile::listGrids(std::vector<VdbGridInfo>* out, std::string* error) const {
  out->clear();
  // The list made during the walk saves opening the library; where the walk could not make one,
  // the library reads the metadata of each grid.
  if (!walked_.listed) return libraryListGrids(out, error);
  *out = walked_.grids;
  return true;
}

// Reads metadata and transform at each descriptor but no tree. The result is in name order while
// position keeps the place in the file, which is what readGridAt takes.
bool VdbCheckedFile::libraryListGrids(std::vector<VdbGridInfo>* out, std::string* error) const {
  out->clear();
  try {
    CheckedArchive archive(*this);
    // The library's table: by descriptor name, repeats in file order.
    std::vector<std::pair<std::string, VdbGridInfo>> table;
    for (size_t i = 0; i < walked_.descriptors.size(); ++i) {
      const VdbWalkedDescriptor& d = walked_.descriptors[i];
      openvdb::GridBase::Ptr g = archive.read(static_cast<int32_t>(i), false);
      VdbGridInfo info{g->getName(), g->valueType(), g->getGridClass() == openvdb::GRID_LEVEL_SET, g->getName()};
      info.checked = d.checked;
      info.position = static_cast<int32_t>(i);
      // A repeated name carries the separator '\x1e' and a number; the part before it is the sort
      // key. A name without the separator is taken whole.
      table.emplace_back(d.uniqueName.substr(0, d.uniqueName.find('\x1e')), std::move(info));
    }
    // Has to be stable, so that grids with equal names stay in file order.
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : table) out->push_back(std::move(entry.second));
    return true;
  } catch (...) {
    setLibraryError(error);
  }
  out->clear();
  return false;
}

// Returns the descriptor's position, -1 when no grid has the name, or -2 with a message when the
// name could mean two grids. Callers must tell the two negatives apart: the first is Missing, the
// second an Error.
int32_t VdbCheckedFile::find(const std::string& name, std::string* error) const {
  const std::vector<VdbWalkedDescriptor>& all = walked_.descriptors;
  auto own = [](const VdbWalkedDescriptor& d) { return d.uniqueName.substr(0, d.uniqueName.find('\x1e')); };
  // "name[n]": the descriptor named name with the repeat's suffix n.
  int32_t repeat = -1;
  const size_t open = name.rfind('[');
  // "density[1]" is looked up as "density", '\x1e', "1". A bracket at the very start leaves no
  // name before it, so "[1]" is tried only as a plain name.
  if (!name.empty() && name.back() == ']' && open != std::string::npos && open > 0) {
    const std::string unique = name.substr(0, open) + '\x1e' + name.substr(open + 1, name.size() - open - 2);
    for (size_t i = 0; i < all.size() && repeat < 0; ++i)
      if (all[i].uniqueName == unique) repeat = static_cast<int32_t>(i);
  }
  // Without a suffix, the first grid of that name in the file is taken.
  int32_t plain = -1;
  for (size_t i = 0; i < all.size() && plain < 0; ++i)
    if (own(all[i]) == name) plain = static_cast<int32_t>(i);
  // A file can hold a grid really named "density[1]" beside a repeat of "density"; choosing either
  // silently could load the wrong one.
  if (repeat >= 0 && plain >= 0) {
    setError(error, ("the name \"" + printableName(name) + "\" is a grid's own and a repeat's of another grid")
                        .c_str());
    return -2;
  }
  return repeat >= 0 ? repeat : plain;
}

bool vdbListGrids(const char* path, std::vector<VdbGridInfo>* out, std::string* error) {
  out->clear();
  VdbCheckedFile file;
  // Asks the library directly, even where the walk has made a list of its own.
  return file.open(path, error) && file.libraryListGrids(out, error);
}

struct VdbFileReader::Impl {
  std::string path;
  std::unique_ptr<VdbCheckedFile> own;
  // Points at the caller's file or at own; null until a reader given only a path has opened it.
  const VdbCheckedFile* file = nullptr;
  std::unique_ptr<CheckedArchive> archive;  // made at the first read

  // The checked private copy of the file, made at the first read when the
  // reader was given only a path.
  bool openFile(std::string* error) {
    if (file) return true;
    auto checked = std::make_unique<VdbCheckedFile>();
    if (!checked->open(path.c_str(), error)) return false;
    // Stored only after the open has succeeded, so a later call tries again after a failure.
    own = std::move(checked);
    file = own.get();
    return true;
  }
};

VdbFileReader::VdbFileReader(const char* path) : impl_(std::make_unique<Impl>()) { impl_->path = path ? path : ""; }
// The caller's file is only referenced and must outlive the reader.
VdbFileReader::VdbFileReader(const VdbCheckedFile& file) : impl_(std::make_unique<Impl>()) {
  impl_->path = file.path();
  impl_->file = &file;
}
VdbFileReader::~VdbFileReader() {
  // The library reader goes before the file it reads.
  impl_->archive.reset();
  // Only a file the reader opened itself is handed off; the caller's stays with the caller.
  if (impl_->own) VdbCheckedFile::handOff(std::move(impl_->own));
}

VdbReadStatus VdbFileReader::readGridAsNano(const std::string& name, bool floatOnly, VolumeGridHandle* out,
                                            std::string* error) {
  if (!impl_->openFile(error)) return VdbReadStatus::Error;
  const int32_t position = impl_->file->find(name, error);
  if (position == -2) return VdbReadStatus::Error;
  if (position < 0) return VdbReadStatus::Missing;
  return readGridAt(position, floatOnly, out, error);
}

// The archive is kept between reads, so the header is read once for several grids. Unsupported
// leaves it in place, because the grid was read in full and only its conversion was refused.
VdbReadStatus VdbFileReader::readGridAt(int32_t position, bool floatOnly, VolumeGridHandle* out, std::string* error) {
  if (!impl_->openFile(error)) return VdbReadStatus::Error;
  try {
    if (!impl_->archive) impl_->archive = std::make_unique<CheckedArchive>(*impl_->file);
    openvdb::GridBase::Ptr grid = impl_->archive->read(position, true);
    return convertToNano(grid, floatOnly, out) ? VdbReadStatus::Ok : VdbReadStatus::Unsupported;
  } catch (...) {
    setLibraryError(error);
  }
  // The stream may be left anywhere after a failed read: the next read starts afresh.
  impl_->archive.reset();
  return VdbReadStatus::Error;
}

VdbReadStatus vdbReadGridAsNano(const char* path, const std::string& name, bool floatOnly, VolumeGridHandle* out,
                                std::string* error) {
  // Opens and checks the file anew at each call; for several grids of one file, a single
  // VdbFileReader does that once.
  return VdbFileReader(path).readGridAsNano(name, floatOnly, out, error);
}

// Takes the box from the grid's metadata when it is there and reads the tree only when it is not.
// Unsupported means that the grid has no active voxels; the bounds are then not written.
VdbReadStatus vdbReadGridWorldBounds(const char* path, const char* name, double worldMin[3], double worldMax[3],
                                     double* voxelSize, std::string* error) {
  VdbCheckedFile checked;
  if (!checked.open(path, error)) return VdbReadStatus::Error;
  const int32_t position = checked.find(name ? name : "", error);
  if (position == -2) return VdbReadStatus::Error;
  if (position < 0) return VdbReadStatus::Missing;
  try {
    CheckedArchive archive(checked);
    openvdb::GridBase::Ptr meta = archive.read(position, false);
    // Only the x size is reported, and it is written before the box is known, so it may be set
    // even when the result is not Ok.
    if (voxelSize) *voxelSize = meta->transform().voxelSize()[0];
    openvdb::CoordBBox box;
    bool haveBox = false;
    // The library stores these two entries when it writes a file, as inclusive voxel indices.
    auto lo = meta->getMetadata<openvdb::Vec3IMetadata>("file_bbox_min");
    auto hi = meta->getMetadata<openvdb::Vec3IMetadata>("file_bbox_max");
    if (lo && hi) {
      const openvdb::Vec3i a = lo->value(), b = hi->value();
      // An inverted box counts as absent, and the tree decides instead.
      if (b[0] >= a[0] && b[1] >= a[1] && b[2] >= a[2]) {
        box = openvdb::CoordBBox(openvdb::Coord(a), openvdb::Coord(b));
        haveBox = true;
      }
    }
    openvdb::math::Transform::Ptr transform = meta->transformPtr();
    if (!haveBox) {
      openvdb::GridBase::Ptr grid = archive.read(position, true);
      transform = grid->transformPtr();
      box = grid->evalActiveVoxelBoundingBox();
      if (box.max()[0] < box.min()[0] || box.max()[1] < box.min()[1] || box.max()[2] < box.min()[2]) {
        return VdbReadStatus::Unsupported;
      }
    }
    // Starts inside out, so the first corner sets both ends.
    for (int a = 0; a < 3; ++a) {
      worldMin[a] = 1e300;
      worldMax[a] = -1e300;
    }
    // The three bits of corner choose max or min for x, y and z: corner 5 is max x, min y, max z.
    // One is added to max because the last voxel ends there: indices 0 to 9 span 0 to 10. All
    // eight corners are needed, since a rotation can make any of them the extreme.
    for (int corner = 0; corner < 8; ++corner) {
      const openvdb::Vec3d index((corner & 1) ? box.max()[0] + 1.0 : box.min()[0],
                                 (corner & 2) ? box.max()[1] + 1.0 : box.min()[1],
                                 (corner & 4) ? box.max()[2] + 1.0 : box.min()[2]);
      const openvdb::Vec3d w = transform->indexToWorld(index);
      for (int a = 0; a < 3; ++a) {
        worldMin[a] = std::min(worldMin[a], w[a]);
        worldMax[a] = std::max(worldMax[a], w[a]);
      }
    }
    return VdbReadStatus::Ok;
  } catch (...) {
    setLibraryError(error);
  }
  return VdbReadStatus::Error;
}
