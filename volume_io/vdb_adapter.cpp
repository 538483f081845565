// Every file of the program that includes NanoVDB's IO header defines this first:
// its inline readers and writers must be one and the same (with Blosc).
#define NANOVDB_USE_BLOSC
#include "volume_io/vdb_adapter.h"

#include "volume_io/load_limits.h"
#include "volume_io/vdb_adapter_internal.h"

#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>
#include <nanovdb/util/IO.h>
#include <nanovdb/util/OpenToNanoVDB.h>

#include <blosc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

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
  GridBufferCheck(const uint8_t* begin, uint64_t size) : begin_(begin), end_(begin + size) {}

  bool contains(const void* p, uint64_t bytes) const {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    return q >= begin_ && q <= end_ && bytes <= static_cast<uint64_t>(end_ - q);
  }
  // Inside the buffer and at its type's alignment: a node the offsets put
  // anywhere else cannot be read as one.
  template <class T>
  bool holds(const T* p, uint64_t bytes) const {
    return contains(p, bytes) && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
  }

  template <class BuildT>
  bool check(std::string* why) const {
    using GridT = nanovdb::NanoGrid<BuildT>;
    using TreeT = typename GridT::TreeType;
    using RootT = typename TreeT::RootType;
    using UpperT = typename RootT::ChildNodeType;
    using LowerT = typename UpperT::ChildNodeType;
    using LeafT = typename LowerT::ChildNodeType;
    const auto* grid = reinterpret_cast<const GridT*>(begin_);
    if (!contains(grid, sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<3>))) return fail(why, "grid header");
    if (grid->gridSize() > static_cast<uint64_t>(end_ - begin_)) return fail(why, "grid size");
    const TreeT& tree = grid->tree();
    const auto* treeData = tree.data();
    const RootT* root = &tree.root();
    if (!holds(root, sizeof(RootT))) return fail(why, "root node");
    if (!contains(root, RootT::memUsage(root->tileCount()))) return fail(why, "root table");
    const uint32_t counts[3] = {treeData->mNodeCount[0], treeData->mNodeCount[1], treeData->mNodeCount[2]};
    const LeafT* leaves = tree.template getFirstNode<LeafT>();
    const LowerT* lowers = tree.template getFirstNode<LowerT>();
    const UpperT* uppers = tree.template getFirstNode<UpperT>();
    if (!array(leaves, counts[0])) return fail(why, "leaf nodes");
    if (!array(lowers, counts[1])) return fail(why, "lower nodes");
    if (!array(uppers, counts[2])) return fail(why, "upper nodes");
    for (uint32_t i = 0; i < root->tileCount(); ++i) {
      const auto* tile = root->data()->tile(i);
      if (tile->isChild() && !member(root->data()->getChild(tile), uppers, counts[2])) return fail(why, "root child");
    }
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
    if (count == 0) return true;
    return first && holds(first, static_cast<uint64_t>(count) * sizeof(NodeT));
  }
  template <class NodeT>
  static bool member(const NodeT* p, const NodeT* first, uint32_t count) {
    if (!first || count == 0) return false;
    const auto offset = reinterpret_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(first);
    if (offset < 0 || offset % static_cast<std::ptrdiff_t>(sizeof(NodeT)) != 0) return false;
    return static_cast<uint64_t>(offset) / sizeof(NodeT) < count;
  }
  template <class NodeT, class ChildT>
  static bool children(const NodeT* node, const ChildT* first, uint32_t count) {
    const auto* data = node->data();
    for (uint32_t n = 0; n < NodeT::SIZE; ++n) {
      if (!data->mChildMask.isOn(n)) continue;
      const auto* child = reinterpret_cast<const ChildT*>(reinterpret_cast<const uint8_t*>(data) + data->mTable[n].child);
      if (!member(child, first, count)) return false;
    }
    return true;
  }

  const uint8_t* begin_;
  const uint8_t* end_;
};

// The library's own version text is a malloc'd buffer nobody frees.
std::string versionText(const nanovdb::Version& v) {
  return std::to_string(v.getMajor()) + "." + std::to_string(v.getMinor()) + "." + std::to_string(v.getPatch());
}

bool checkGridBuffer(const NanoHandle& h, VolumeValueType* type, std::string* name, std::string* why) {
  const uint64_t size = h.size();
  const uint8_t* data = h.data();
  if (!data || size < sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<3>)) {
    *why = "grid smaller than its header";
    return false;
  }
  const auto* meta = reinterpret_cast<const nanovdb::GridData*>(data);
  if (meta->mMagic != NANOVDB_MAGIC_NUMBER) {
    *why = "grid magic is not NanoVDB0 (written by a newer NanoVDB?)";
    return false;
  }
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
  const char* n = meta->mGridName;
  *name = std::string(n, strnlen(n, nanovdb::GridData::MaxNameSize));
  return true;
}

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

template <class BuildT>
const nanovdb::NanoGrid<BuildT>* typedGrid(const VolumeGridHandle& g) {
  return reinterpret_cast<const nanovdb::NanoGrid<BuildT>*>(g.impl->handle.data());
}

}  // namespace

// ---- VolumeGridHandle ----------------------------------------------------------------
VolumeGridHandle::VolumeGridHandle() = default;
VolumeGridHandle::~VolumeGridHandle() = default;
VolumeGridHandle::VolumeGridHandle(VolumeGridHandle&&) noexcept = default;
VolumeGridHandle& VolumeGridHandle::operator=(VolumeGridHandle&&) noexcept = default;

bool VolumeGridHandle::valid() const { return impl != nullptr; }
VolumeValueType VolumeGridHandle::type() const { return impl ? impl->type : VolumeValueType::Other; }
const std::string& VolumeGridHandle::name() const {
  static const std::string empty;
  return impl ? impl->name : empty;
}
uint64_t VolumeGridHandle::byteSize() const { return impl ? impl->handle.size() : 0; }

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

struct ClipBox {
  int64_t lo[3], hi[3];
};

// Blocks of an active tile region [o, o + dim) clipped to the box: counts
// them, or appends them when out is not null.
int64_t tileBlocks(const int32_t o[3], int64_t dim, float value, const ClipBox& c, std::vector<VolumeBlock>* out) {
  int64_t lo[3], hi[3], n = 1;
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max<int64_t>(o[a], c.lo[a] & ~int64_t{7});
    hi[a] = std::min<int64_t>(int64_t{o[a]} + dim - 1, c.hi[a]);
    if (hi[a] < lo[a]) return 0;
    n *= (hi[a] - lo[a]) / 8 + 1;
  }
  if (!out) return n;
  for (int64_t x = lo[0]; x <= hi[0]; x += 8)
    for (int64_t y = lo[1]; y <= hi[1]; y += 8)
      for (int64_t z = lo[2]; z <= hi[2]; z += 8)
        out->push_back({{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)}, -1, value});
  return n;
}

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
      if (int64_t{o[a]} + dim - 1 < c.lo[a] || o[a] > c.hi[a]) return false;
    }
    return true;
  };
  if (const LeafT* leaves = tree.template getFirstNode<LeafT>()) {
    for (uint32_t i = 0; i < td->mNodeCount[0]; ++i) {
      const nanovdb::Coord o = leaves[i].origin();
      if (!overlaps(o, 8)) continue;
      if (out) out->push_back({{o[0], o[1], o[2]}, static_cast<int64_t>(i), 0.0f});
      if (++n > maxBlocks) return n;
    }
  }
  auto internalTiles = [&](const auto* nodes, uint32_t count, int64_t childDim) {
    using NodeT = std::remove_cv_t<std::remove_pointer_t<decltype(nodes)>>;
    for (uint32_t i = 0; i < count && n <= maxBlocks; ++i) {
      const auto* data = nodes[i].data();
      const nanovdb::Coord origin = nodes[i].origin();
      if (!overlaps(origin, int64_t{NodeT::DIM})) continue;
      for (uint32_t k = 0; k < NodeT::SIZE && n <= maxBlocks; ++k) {
        if (data->mChildMask.isOn(k) || !data->mValueMask.isOn(k)) continue;
        const nanovdb::Coord local = NodeT::OffsetToLocalCoord(k);
        const int32_t o[3] = {origin[0] + (local[0] << NodeT::ChildNodeType::TOTAL),
                              origin[1] + (local[1] << NodeT::ChildNodeType::TOTAL),
                              origin[2] + (local[2] << NodeT::ChildNodeType::TOTAL)};
        const int64_t count64 = tileBlocks(o, childDim, 0.0f, c, nullptr);
        if (n + count64 > maxBlocks) return void(n += count64);
        n += count64;
        if (out) tileBlocks(o, childDim, static_cast<float>(data->mTable[k].value), c, out);
      }
    }
  };
  internalTiles(tree.template getFirstNode<LowerT>(), td->mNodeCount[1], int64_t{LeafT::DIM});
  internalTiles(tree.template getFirstNode<UpperT>(), td->mNodeCount[2], int64_t{LowerT::DIM});
  const RootT& root = tree.root();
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

bool collectVolumeBlocks(const VolumeGridHandle& grid, const int32_t clipMin[3], const int32_t clipMax[3],
                         int64_t maxBlocks, std::vector<VolumeBlock>* out) {
  out->clear();
  if (!grid.valid()) return false;
  const ClipBox c{{clipMin[0], clipMin[1], clipMin[2]}, {clipMax[0], clipMax[1], clipMax[2]}};
  auto run = [&](auto* typed) {
    // Count first so that the list is never built past its limit.
    if (gridBlocks(*typed, c, nullptr, maxBlocks) > maxBlocks) return false;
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

void readVolumeBlock(const VolumeGridHandle& grid, const VolumeBlock& block, uint64_t mask[8], float values[512]) {
  auto leafBlock = [&](const auto* typed) {
    const auto* leaf = typed->tree().getFirstLeaf() + block.leafIndex;
    const auto& m = leaf->valueMask();
    for (int w = 0; w < 8; ++w) mask[w] = m.template getWord<uint64_t>(w);
    for (uint32_t n = 0; n < 512; ++n) values[n] = static_cast<float>(leaf->getValue(n));
  };
  if (block.leafIndex < 0 || !grid.valid()) {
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
  virtual ~Impl() = default;
  // Mask and values (components one after another for vectors) of the 8^3
  // block at origin o: a leaf's, or the tile's or background value there.
  virtual void block(const nanovdb::Coord& o, uint64_t mask[8], float* values) = 0;
};

namespace {

template <class BuildT>
struct ScalarSampler final : VolumeSampler::Impl {
  explicit ScalarSampler(const nanovdb::NanoGrid<BuildT>* g) : acc(g->getAccessor()) {}
  void block(const nanovdb::Coord& o, uint64_t mask[8], float* values) override {
    if (const auto* leaf = acc.probeLeaf(o)) {
      for (int w = 0; w < 8; ++w) mask[w] = leaf->valueMask().template getWord<uint64_t>(w);
      for (uint32_t n = 0; n < 512; ++n) values[n] = static_cast<float>(leaf->getValue(n));
      return;
    }
    const uint64_t on = acc.isActive(o) ? ~0ull : 0ull;
    for (int w = 0; w < 8; ++w) mask[w] = on;
    std::fill(values, values + 512, static_cast<float>(acc.getValue(o)));
  }
  typename nanovdb::NanoGrid<BuildT>::AccessorType acc;
};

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
  if (!base) return false;
  NanoHandle h;
  const auto stats = nanovdb::StatsMode::All;
  const auto check = nanovdb::ChecksumMode::Partial;
  if (auto f = openvdb::gridPtrCast<openvdb::FloatGrid>(base)) {
    h = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree>(*f, stats, check);
  } else if (floatOnly) {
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
  return out->valid();
}

void setError(std::string* error, const char* text) {
  if (error) *error = text ? text : "";
}

}  // namespace

void vdbInitialize() { openvdb::initialize(); }

namespace {

std::atomic<uint64_t> g_vdbWalks{0};
std::atomic<uint64_t> g_vdbLibraryOpens{0};

// Every library file object of the adapter is opened here, so that each is counted.
void openVdbFile(openvdb::io::File& file) {
  g_vdbLibraryOpens.fetch_add(1, std::memory_order_relaxed);
  file.open(false);
}

}  // namespace

void countVdbWalk() { g_vdbWalks.fetch_add(1, std::memory_order_relaxed); }

VdbFileCounts vdbFileCounts() {
  VdbFileCounts c;
  c.walks = g_vdbWalks.load(std::memory_order_relaxed);
  c.libraryOpens = g_vdbLibraryOpens.load(std::memory_order_relaxed);
  return c;
}

bool vdbListGrids(const char* path, std::vector<VdbGridInfo>* out, std::string* error) {
  out->clear();
  try {
    openvdb::io::File file(path);
    openVdbFile(file);
    openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
    file.close();
    if (grids) {
      for (const auto& g : *grids) {
        if (g) out->push_back({g->getName(), g->valueType(), g->getGridClass() == openvdb::GRID_LEVEL_SET});
      }
    }
    return true;
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "unknown OpenVDB error");
  }
  out->clear();
  return false;
}

struct VdbFileReader::Impl {
  std::string path;
  std::unique_ptr<openvdb::io::File> file;  // open while it lives
};

VdbFileReader::VdbFileReader(const char* path) : impl_(std::make_unique<Impl>()) { impl_->path = path ? path : ""; }
VdbFileReader::~VdbFileReader() = default;

VdbReadStatus VdbFileReader::readGridAsNano(const std::string& name, bool floatOnly, VolumeGridHandle* out,
                                            std::string* error) {
  try {
    if (!impl_->file) {
      auto file = std::make_unique<openvdb::io::File>(impl_->path);
      openVdbFile(*file);
      impl_->file = std::move(file);
    }
    if (!impl_->file->hasGrid(name)) return VdbReadStatus::Missing;
    openvdb::GridBase::Ptr grid = impl_->file->readGrid(name);
    return convertToNano(grid, floatOnly, out) ? VdbReadStatus::Ok : VdbReadStatus::Unsupported;
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "unknown OpenVDB error");
  }
  // The stream may be left anywhere after a failed read: the next read opens anew.
  impl_->file.reset();
  return VdbReadStatus::Error;
}

VdbReadStatus vdbReadGridAsNano(const char* path, const std::string& name, bool floatOnly, VolumeGridHandle* out,
                                std::string* error) {
  return VdbFileReader(path).readGridAsNano(name, floatOnly, out, error);
}

bool vdbReadAllGridsAsNano(const char* path, const std::vector<char>* keep, std::vector<VolumeGridHandle>* out,
                           int32_t* skipped, bool* noGridList, std::string* error) {
  *noGridList = false;
  try {
    openvdb::io::File file(path);
    openVdbFile(file);
    openvdb::GridPtrVecPtr grids = file.getGrids();
    file.close();
    if (!grids) {
      *noGridList = true;
      return false;
    }
    for (size_t i = 0; i < grids->size(); ++i) {
      const openvdb::GridBase::Ptr& g = (*grids)[i];
      if (!g || (keep && (i >= keep->size() || !(*keep)[i]))) continue;
      VolumeGridHandle h;
      if (convertToNano(g, false, &h)) {
        out->push_back(std::move(h));
      } else {
        ++*skipped;
      }
    }
    return true;
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "unknown OpenVDB error");
  }
  return false;
}

VdbReadStatus vdbReadGridWorldBounds(const char* path, const char* name, double worldMin[3], double worldMax[3],
                                     double* voxelSize, std::string* error) {
  try {
    openvdb::io::File file(path);
    openVdbFile(file);
    bool found = false;
    for (auto it = file.beginName(); it != file.endName(); ++it) found = found || *it == name;
    if (!found) {
      file.close();
      return VdbReadStatus::Missing;
    }
    openvdb::GridBase::Ptr meta = file.readGridMetadata(name);
    if (voxelSize) *voxelSize = meta->transform().voxelSize()[0];
    openvdb::CoordBBox box;
    bool haveBox = false;
    auto lo = meta->getMetadata<openvdb::Vec3IMetadata>("file_bbox_min");
    auto hi = meta->getMetadata<openvdb::Vec3IMetadata>("file_bbox_max");
    if (lo && hi) {
      const openvdb::Vec3i a = lo->value(), b = hi->value();
      if (b[0] >= a[0] && b[1] >= a[1] && b[2] >= a[2]) {
        box = openvdb::CoordBBox(openvdb::Coord(a), openvdb::Coord(b));
        haveBox = true;
      }
    }
    openvdb::math::Transform::Ptr transform = meta->transformPtr();
    if (!haveBox) {
      openvdb::GridBase::Ptr grid = file.readGrid(name);
      transform = grid->transformPtr();
      box = grid->evalActiveVoxelBoundingBox();
      file.close();
      if (box.max()[0] < box.min()[0] || box.max()[1] < box.min()[1] || box.max()[2] < box.min()[2]) {
        return VdbReadStatus::Unsupported;
      }
    } else {
      file.close();
    }
    for (int a = 0; a < 3; ++a) {
      worldMin[a] = 1e300;
      worldMax[a] = -1e300;
    }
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
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "unknown OpenVDB error");
  }
  return VdbReadStatus::Error;
}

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
