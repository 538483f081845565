// Mipmapped and plain (1D/2D) arrays, texture and surface objects and 3D and
// 2D array copies of the CPU device layer.
//
// Stands in for the runtime's array and texture object functions. An array
// level is a dense x-fastest block of 16-bit texels inside one allocation per
// mipmapped array (a plain array is a one-level one), counted against device
// memory like any other device allocation and poisoned when fresh. Handles are validated against registries, so a stale or foreign
// handle is reported instead of dereferenced.
#include "nmb/cpu_runtime.h"
#include "nmb/cpu_texture.h"
#include "state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// One level of a mipmapped array.
struct cudaArray {
  // Points into the owning cudaMipmappedArray's storage, so a level is not freed by itself and
  // dies with its owner.
  uint16_t* data;
  // Extents in texels, at least 1 on every axis because levelExtent clamps them.
  int width, height, depth;
  unsigned flags;
};

// The storage of a mipmapped array, or of a plain array (cudaMallocArray):
// then `standalone` is set and its one level is the array.
struct cudaMipmappedArray {
  // One malloc block that holds the levels back to back, largest first; releaseArray frees it.
  uint16_t* storage;
  // The byte count charged by acquireDeviceBytes. releaseArray gives back this same number, so it
  // must not change in between.
  size_t bytes;
  // Only the first numLevels entries of `levels` are filled in. The rest stay uninitialised, so
  // loops must stop here and not at kMaxMipLevels.
  unsigned numLevels;
  unsigned flags;
  bool standalone;
  // The addresses of these elements are the cudaArray_t handles given to callers and the keys of
  // Registry::levels, so the struct must stay where it was allocated.
  cudaArray levels[nmb::detail::kMaxMipLevels];
};

namespace {

using nmb::detail::contextError;
using nmb::detail::setLastError;
using nmb::detail::SurfaceRecord;
using nmb::detail::TextureRecord;

constexpr uint64_t kTextureMagic = 0x5845544f424d4e31ull;  // "1NMBOTEX"
constexpr uint64_t kSurfaceMagic = 0x465253424d4e31ull;

// The live handles of this layer. The one mutex guards all four containers, and a handle is looked
// up here by its address before it is dereferenced.
struct Registry {
  std::mutex mutex;
  std::unordered_set<cudaMipmappedArray*> mipmapped;
  // Maps each live level to its owner. Plain arrays and mipmapped levels are both in here, which
  // is why either can back a copy, a texture or a surface.
  std::unordered_map<const cudaArray*, cudaMipmappedArray*> levels;
  std::unordered_set<TextureRecord*> textures;
  std::unordered_set<SurfaceRecord*> surfaces;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// no global initialisation order matters.
Registry& registry() {
  static Registry r;
  return r;
}

// Halves by shifting, rounding down, and stops at 1. An extent of 5 gives 5, 2, 1, 1 for levels 0
// to 3, since 5 >> 3 is 0 and is lifted to 1.
int levelExtent(size_t e, unsigned level) {
  const size_t v = e >> level;
  return static_cast<int>(v > 0 ? v : 1);
}

// One 16-bit float channel is the only accepted format. The factor of 2 bytes a texel used in the
// size and offset arithmetic rests on this test.
bool isHalfChannel(const cudaChannelFormatDesc& d) {
  return d.x == 16 && d.y == 0 && d.z == 0 && d.w == 0 && d.f == cudaChannelFormatKindFloat;
}

// A resolved side of a 3D copy: rows of widthBytes at base + y * pitch +
// z * slicePitch.
struct CopySide {
  // Address of the first byte of the box, with the position already added, so runCopy only has to
  // step by y and z.
  char* base;
  size_t pitch;
  size_t slicePitch;
};

// A checked copy, ready to run. prepareCopy fills it; runCopy executes it from the caller's stack
// for a blocking copy or from the heap for an asynchronous one.
struct Copy3D {
  CopySide src, dst;
  size_t widthBytes, height, depth;
  // When this is filled, src.base points into it, so the struct may be moved but not copied: a
  // copied vector has a different buffer.
  std::vector<char> owned;  // snapshot of a pageable host source
};

// Goes row by row because the two sides may have different pitches. memmove keeps a row well
// defined even when its source and destination overlap.
void runCopy(const Copy3D& c) {
  for (size_t z = 0; z < c.depth; ++z)
    for (size_t y = 0; y < c.height; ++y)
      std::memmove(c.dst.base + z * c.dst.slicePitch + y * c.dst.pitch,
                   c.src.base + z * c.src.slicePitch + y * c.src.pitch, c.widthBytes);
}

// Checks one side of the copy against the extent and works out its addresses.
// Called with the registry locked.
cudaError_t resolveSide(cudaArray_t array, cudaPos pos, cudaPitchedPtr ptr, const cudaExtent& ext,
                        size_t widthBytes, CopySide* out) {
  // Taken without locking, since prepareCopy already holds the mutex and std::mutex is not
  // recursive.
  Registry& r = registry();
  if (array) {
    // A side is either an array or a pointer; giving both is an error, and so is giving neither,
    // which the null test further down catches.
    if (ptr.ptr) return cudaErrorInvalidValue;
    // This lookup must come before the extents are read: it compares addresses only, so a handle
    // that is no longer registered is not dereferenced.
    if (!r.levels.count(array)) return cudaErrorInvalidResourceHandle;
    const size_t w = array->width, h = array->height, d = array->depth;
    // Each axis tests the position first and then compares the extent with what is left, so the
    // unsigned subtraction cannot wrap and no sum can overflow. With w = 8 and pos.x = 6 the
    // widest copy is 2 texels; pos.x = 8 leaves room for 0.
    if (pos.x > w || ext.width > w - pos.x || pos.y > h || ext.height > h - pos.y || pos.z > d ||
        ext.depth > d - pos.z)
      return cudaErrorInvalidValue;
    out->pitch = w * 2;
    out->slicePitch = w * h * 2;
    // For an array pos.x counts texels, hence the factor 2. In an 8 x 4 array the pitch is 16 and
    // the slice 64 bytes, so position (3, 2, 1) starts at 64 + 32 + 6 = 102 bytes.
    out->base = reinterpret_cast<char*>(array->data) + pos.z * out->slicePitch + pos.y * out->pitch +
                pos.x * 2;
    return cudaSuccess;
  }
  if (!ptr.ptr) return cudaErrorInvalidValue;
  // For a pointer pos.x counts bytes. The first test keeps the subtraction from wrapping: with a
  // pitch of 64 and rows of 48 bytes, pos.x may be at most 16.
  if (ptr.pitch < widthBytes || pos.x > ptr.pitch - widthBytes) return cudaErrorInvalidPitchValue;
  // Slices are ysize rows apart; with more than one slice the rows copied must
  // fit in a slice or the slices would overlap.
  if (ext.depth > 1 && (ptr.ysize < pos.y || ext.height > ptr.ysize - pos.y))
    return cudaErrorInvalidValue;
  out->pitch = ptr.pitch;
  out->slicePitch = ptr.pitch * ptr.ysize;
  // pos.x is added unscaled here, unlike on the array side, because it is already in bytes.
  out->base = static_cast<char*>(ptr.ptr) + pos.z * out->slicePitch + pos.y * out->pitch + pos.x;
  return cudaSuccess;
}

// Validates the request in stages: kind, units, empty box, handles and bounds, and last the memory
// behind pointer sides. Success with a zero size leaves src and dst unresolved, so callers must
// test the sizes before they run the copy.
cudaError_t prepareCopy(const cudaMemcpy3DParms* p, Copy3D* c) {
  if (!p) return cudaErrorInvalidValue;
  // A caller's kind may hold any integer: it is read as its integer, since
  // loading it as the enum is undefined for a value outside the enum's range.
  std::underlying_type_t<cudaMemcpyKind> kind;
  std::memcpy(&kind, &p->kind, sizeof kind);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  const cudaExtent& e = p->extent;
  // One array on either side is enough to make the extent's width count texels; between two
  // pointers it counts bytes. Both sides then share the one widthBytes.
  const bool anyArray = p->srcArray || p->dstArray;
  // Keeps the doubling below from overflowing size_t, which would turn a huge width into a small
  // one that passes the later checks.
  if (anyArray && e.width > SIZE_MAX / 2) return cudaErrorInvalidValue;
  c->widthBytes = anyArray ? e.width * 2 : e.width;
  c->height = e.height;
  c->depth = e.depth;
  // An empty box succeeds before either side is looked at, so its handles and pointers are not
  // checked. It also guarantees that height and depth are at least 1 in the span computation
  // below.
  if (e.width == 0 || e.height == 0 || e.depth == 0) return cudaSuccess;
  {
    // Held while both sides are resolved, so that an array found in the registry cannot be
    // unregistered and freed while its extents are read.
    std::lock_guard lock(registry().mutex);
    cudaError_t err = resolveSide(p->srcArray, p->srcPos, p->srcPtr, e, c->widthBytes, &c->src);
    if (err == cudaSuccess)
      err = resolveSide(p->dstArray, p->dstPos, p->dstPtr, e, c->widthBytes, &c->dst);
    if (err != cudaSuccess) return err;
  }
  // A pointer side must be the memory the kind says (an array side is always
  // device memory) and hold the whole box.
  const auto checkPointer = [&](const CopySide& side, bool deviceKind) {
    using nmb::detail::MemoryKind;
    size_t toEnd = 0;
    const MemoryKind k = nmb::detail::classifyMemory(side.base, &toEnd);
    // With cudaMemcpyDefault the direction is not stated, so any kind of memory passes, but the
    // size test below still applies.
    if (p->kind != cudaMemcpyDefault) {
      // The device side refuses only pageable memory, so pinned host memory is accepted there. The
      // host side accepts pageable and pinned memory and nothing else.
      if (deviceKind && k == MemoryKind::Pageable) return cudaErrorInvalidValue;
      if (!deviceKind && k != MemoryKind::Pageable && k != MemoryKind::Pinned) return cudaErrorInvalidValue;
    }
    // Bytes from the first to the last byte of the box, without the padding after the last row.
    // Rows of 10 bytes, pitch 16, height 3, depth 2 and slice pitch 64 give 64 + 32 + 10 = 106.
    const size_t span = (c->depth - 1) * side.slicePitch + (c->height - 1) * side.pitch + c->widthBytes;
    return span > toEnd ? cudaErrorInvalidValue : cudaSuccess;
  };
  const bool srcDevice = p->kind == cudaMemcpyDeviceToHost || p->kind == cudaMemcpyDeviceToDevice;
  const bool dstDevice = p->kind == cudaMemcpyHostToDevice || p->kind == cudaMemcpyDeviceToDevice;
  if (!p->srcArray)
    if (cudaError_t err = checkPointer(c->src, srcDevice)) return err;
  if (!p->dstArray)
    if (cudaError_t err = checkPointer(c->dst, dstDevice)) return err;
  return cudaSuccess;
}


// Allocates the storage of numLevels levels (each axis halved per level) and
// registers the array. Fresh texels hold the poison pattern (NaN halves).
cudaError_t allocateArray(cudaExtent extent, unsigned numLevels, unsigned flags, bool standalone,
                          cudaMipmappedArray** out) {
  // Sums the texels of the levels in size_t. A 4 x 4 x 1 array with 3 levels needs 16 + 4 + 1 = 21
  // texels, so 42 bytes.
  size_t texels = 0;
  for (unsigned l = 0; l < numLevels; ++l)
    texels += size_t(levelExtent(extent.width, l)) * levelExtent(extent.height, l) *
              levelExtent(extent.depth, l);
  const size_t bytes = texels * 2;
  // The budget is charged before malloc, so the failure path below has to give the same number of
  // bytes back.
  if (!nmb::detail::acquireDeviceBytes(bytes)) return cudaErrorMemoryAllocation;
  auto* storage = static_cast<uint16_t*>(std::malloc(bytes));
  // Either allocation may fail and both failures leave m null. The shared cleanup works for both
  // because free accepts a null pointer.
  auto* m = storage ? new (std::nothrow) cudaMipmappedArray : nullptr;
  if (!m) {
    std::free(storage);
    nmb::detail::releaseDeviceBytes(bytes);
    return cudaErrorMemoryAllocation;
  }
  std::memset(storage, nmb::detail::poisonFreshMemory() ? nmb::detail::kPoisonByte : 0, bytes);
  m->storage = storage;
  m->bytes = bytes;
  m->numLevels = numLevels;
  m->flags = flags;
  m->standalone = standalone;
  // Counts texels, not bytes, since it is added to a uint16_t pointer. For the 4 x 4 example the
  // levels start at 0, 16 and 20. The extents must come from levelExtent as in the sum above, or
  // the last level would run past the block.
  size_t offset = 0;
  for (unsigned l = 0; l < numLevels; ++l) {
    cudaArray& a = m->levels[l];
    a.width = levelExtent(extent.width, l);
    a.height = levelExtent(extent.height, l);
    a.depth = levelExtent(extent.depth, l);
    a.flags = flags;
    a.data = storage + offset;
    offset += size_t(a.width) * a.height * a.depth;
  }
  Registry& r = registry();
  // Locked only once the array is complete, so a thread that finds it in the registry does not see
  // half-filled levels.
  std::lock_guard lock(r.mutex);
  // A plain array stays out of this set, so the mipmapped functions reject its owner; its single
  // level is still registered on the next line.
  if (!standalone) r.mipmapped.insert(m);
  for (unsigned l = 0; l < numLevels; ++l) r.levels[&m->levels[l]] = m;
  *out = m;
  return cudaSuccess;
}

// Callers first take the array out of the registry and drop the lock, so later lookups fail while
// this waits for the streams. The texels may be freed only after that wait.
void releaseArray(cudaMipmappedArray* m) {
  // Work already queued on streams may still read the array.
  nmb::detail::synchronizeAllStreams();
  nmb::detail::releaseDeviceBytes(m->bytes);
  std::free(m->storage);
  delete m;
}

}  // namespace

extern "C" {

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  cudaChannelFormatDesc d;
  d.x = x;
  d.y = y;
  d.z = z;
  d.w = w;
  d.f = f;
  return d;
}

cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t* mipmappedArray,
                                     const cudaChannelFormatDesc* desc, cudaExtent extent,
                                     unsigned int numLevels, unsigned int flags) {
  if (cudaError_t e = contextError()) return setLastError(e);
  if (!mipmappedArray || !desc) return setLastError(cudaErrorInvalidValue);
  if (!isHalfChannel(*desc)) return setLastError(cudaErrorInvalidValue);
  // cudaArraySurfaceLoadStore is the only flag accepted; any other bit is refused instead of
  // ignored.
  if ((flags & ~unsigned(cudaArraySurfaceLoadStore)) != 0) return setLastError(cudaErrorInvalidValue);
  const size_t maxE = nmb::detail::kMaxArrayExtent;
  if (extent.width == 0 || extent.height == 0 || extent.depth == 0 || extent.width > maxE ||
      extent.height > maxE || extent.depth > maxE)
    return setLastError(cudaErrorInvalidValue);
  size_t largest = extent.width;
  if (extent.height > largest) largest = extent.height;
  if (extent.depth > largest) largest = extent.depth;
  // Counts the levels down to a largest axis of 1. For 10 the shifts give 5, 2, 1, 0, so the full
  // chain has 4 levels.
  unsigned fullChain = 1;
  while ((largest >> fullChain) > 0) ++fullChain;
  // A level count outside the chain is clamped and not refused: 0 becomes 1, and 20 levels for a
  // largest extent of 10 become 4.
  if (numLevels < 1) numLevels = 1;
  if (numLevels > fullChain) numLevels = fullChain;

  cudaMipmappedArray* m = nullptr;
  if (cudaError_t e = allocateArray(extent, numLevels, flags, false, &m)) return setLastError(e);
  *mipmappedArray = m;
  return cudaSuccess;
}

// Hands out a pointer into the owner and allocates nothing. The level stays valid until the
// mipmapped array is freed, and cudaFreeArray refuses it.
cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* levelArray,
                                       cudaMipmappedArray_const_t mipmappedArray,
                                       unsigned int level) {
  if (!levelArray) return setLastError(cudaErrorInvalidValue);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto* m = const_cast<cudaMipmappedArray*>(mipmappedArray);
  if (!m || !r.mipmapped.count(m)) return setLastError(cudaErrorInvalidResourceHandle);
  if (level >= m->numLevels) return setLastError(cudaErrorInvalidValue);
  *levelArray = &m->levels[level];
  return cudaSuccess;
}

cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmappedArray) {
  if (!mipmappedArray) return cudaSuccess;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // Erasing under the lock both tests and claims the handle: of two threads freeing the same
    // array, one gets through and the other gets an error.
    if (!r.mipmapped.erase(mipmappedArray)) return setLastError(cudaErrorInvalidValue);
    for (unsigned l = 0; l < mipmappedArray->numLevels; ++l)
      r.levels.erase(&mipmappedArray->levels[l]);
  }
  // Called after the lock is dropped, because it waits for the streams and would otherwise block
  // every user of the registry meanwhile.
  releaseArray(mipmappedArray);
  return cudaSuccess;
}

// Flattens the descriptors into one TextureRecord whose address is the handle. The record holds
// plain pointers to the texels and no ownership, so the array must outlive the texture.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc,
                                    const cudaResourceViewDesc* resViewDesc) {
  if (cudaError_t e = contextError()) return setLastError(e);
  if (!texObject || !resDesc || !texDesc || resViewDesc) return setLastError(cudaErrorInvalidValue);
  auto* t = new TextureRecord{};
  t->magic = kTextureMagic;
  // All three address modes must be clamp or border, even for a 1D or 2D resource. The record is
  // not yet registered, so each early return from here on deletes it.
  for (int i = 0; i < 3; ++i) {
    const cudaTextureAddressMode a = texDesc->addressMode[i];
    if (a != cudaAddressModeClamp && a != cudaAddressModeBorder) {
      delete t;
      return setLastError(cudaErrorInvalidValue);
    }
    t->border[i] = a == cudaAddressModeBorder;
  }
  const auto validFilter = [](cudaTextureFilterMode f) {
    return f == cudaFilterModePoint || f == cudaFilterModeLinear;
  };
  // The clamps are tested as negated >= comparisons so that a NaN, for which every comparison is
  // false, is refused as well.
  if (!validFilter(texDesc->filterMode) || !validFilter(texDesc->mipmapFilterMode) ||
      (texDesc->readMode != cudaReadModeElementType &&
       texDesc->readMode != cudaReadModeNormalizedFloat) ||
      !(texDesc->minMipmapLevelClamp >= 0.0f) ||
      !(texDesc->maxMipmapLevelClamp >= texDesc->minMipmapLevelClamp)) {
    delete t;
    return setLastError(cudaErrorInvalidValue);
  }
  t->normalized = texDesc->normalizedCoords != 0;
  t->linear = texDesc->filterMode == cudaFilterModeLinear;
  t->mipLinear = texDesc->mipmapFilterMode == cudaFilterModeLinear;
  // Texels have one channel, so only the first border component is kept.
  t->borderValue = texDesc->borderColor[0];

  Registry& r = registry();
  // Held to the end, so the array cannot be unregistered between the lookup and the copying of its
  // level pointers.
  std::lock_guard lock(r.mutex);
  if (resDesc->resType == cudaResourceTypeMipmappedArray) {
    cudaMipmappedArray* m = resDesc->res.mipmap.mipmap;
    if (!m || !r.mipmapped.count(m)) {
      delete t;
      return setLastError(cudaErrorInvalidResourceHandle);
    }
    t->numLevels = static_cast<int>(m->numLevels);
    for (unsigned l = 0; l < m->numLevels; ++l) {
      const cudaArray& a = m->levels[l];
      t->levels[l] = {a.data, a.width, a.height, a.depth};
    }
  } else if (resDesc->resType == cudaResourceTypeArray) {
    const cudaArray* a = resDesc->res.array.array;
    // Accepts a plain array or a single level of a mipmapped one, as both are in `levels`; the
    // texture then has exactly one level.
    if (!a || !r.levels.count(a)) {
      delete t;
      return setLastError(cudaErrorInvalidResourceHandle);
    }
    t->numLevels = 1;
    t->levels[0] = {a->data, a->width, a->height, a->depth};
  } else {
    delete t;
    return setLastError(cudaErrorInvalidValue);
  }
  // Limits the mip clamps to the levels that exist. With 3 levels top is 2, so a range of 0.5 to
  // 100 becomes 0.5 to 2; with one level both ends become 0.
  const float top = static_cast<float>(t->numLevels - 1);
  t->minLevel = texDesc->minMipmapLevelClamp < top ? texDesc->minMipmapLevelClamp : top;
  t->maxLevel = texDesc->maxMipmapLevelClamp < top ? texDesc->maxMipmapLevelClamp : top;
  r.textures.insert(t);
  *texObject = reinterpret_cast<cudaTextureObject_t>(t);
  return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
  if (texObject == 0) return cudaSuccess;
  auto* t = reinterpret_cast<TextureRecord*>(texObject);
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // Unregistered first, so a second destroy fails here; the record itself is deleted only after
    // the streams have drained.
    if (!r.textures.erase(t)) return setLastError(cudaErrorInvalidValue);
  }
  nmb::detail::synchronizeAllStreams();  // queued kernels may still sample it
  delete t;
  return cudaSuccess;
}

cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* surfObject, const cudaResourceDesc* resDesc) {
  if (cudaError_t e = contextError()) return setLastError(e);
  if (!surfObject || !resDesc || resDesc->resType != cudaResourceTypeArray)
    return setLastError(cudaErrorInvalidValue);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  cudaArray* a = resDesc->res.array.array;
  if (!a || !r.levels.count(a)) return setLastError(cudaErrorInvalidResourceHandle);
  // The array must have been created with the load/store flag. Each level carries a copy of its
  // owner's flags, so the level alone answers this.
  if (!(a->flags & cudaArraySurfaceLoadStore)) return setLastError(cudaErrorInvalidValue);
  auto* s = new SurfaceRecord{kSurfaceMagic, a->data, a->width, a->height, a->depth};
  r.surfaces.insert(s);
  *surfObject = reinterpret_cast<cudaSurfaceObject_t>(s);
  return cudaSuccess;
}

cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surfObject) {
  if (surfObject == 0) return cudaSuccess;
  auto* s = reinterpret_cast<SurfaceRecord*>(surfObject);
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (!r.surfaces.erase(s)) return setLastError(cudaErrorInvalidValue);
  }
  nmb::detail::synchronizeAllStreams();
  delete s;
  return cudaSuccess;
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) {
  if (cudaError_t e = contextError()) return setLastError(e);
  // May live on the stack because runSynchronously returns only after the copy has run; for the
  // same reason the work item has no cleanup function.
  Copy3D c{};
  const cudaError_t err = prepareCopy(p, &c);
  if (err != cudaSuccess) return setLastError(err);
  if (c.widthBytes == 0 || c.height == 0 || c.depth == 0) return cudaSuccess;
  // Ordered on the legacy default stream, then waited for.
  nmb::detail::runSynchronously({[](void* ctx) { runCopy(*static_cast<Copy3D*>(ctx)); }, &c, nullptr});
  return cudaSuccess;
}

cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream) {
  if (cudaError_t e = contextError()) return setLastError(e);
  if (!nmb::detail::validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  Copy3D c{};
  const cudaError_t err = prepareCopy(p, &c);
  if (err != cudaSuccess) return setLastError(err);
  if (c.widthBytes == 0 || c.height == 0 || c.depth == 0) return cudaSuccess;
  // An asynchronous copy from pageable host memory takes its bytes at the
  // call, as the runtime does: the caller may reuse the buffer at once.
  if (!p->srcArray && nmb::detail::deferredStreams() &&
      nmb::detail::classifyMemory(c.src.base) == nmb::detail::MemoryKind::Pageable) {
    // Packs the box tightly, row against row, so the snapshot needs only widthBytes * height *
    // depth bytes whatever the source's pitch: 6 x 4 x 2 takes 48.
    Copy3D pack{c.src, CopySide{}, c.widthBytes, c.height, c.depth, {}};
    c.owned.resize(c.widthBytes * c.height * c.depth);
    pack.dst = CopySide{c.owned.data(), c.widthBytes, c.widthBytes * c.height};
    runCopy(pack);
    // From here on the queued copy reads the snapshot and no longer touches the caller's buffer.
    c.src = pack.dst;
  }
  // Moving the vector keeps its buffer, so src.base still points at the snapshot after the move.
  // The heap copy outlives this call and is deleted by the cleanup function passed below.
  auto* work = new Copy3D(std::move(c));
  nmb::detail::enqueue(stream, nmb::detail::StreamWork{
                                   [](void* ctx) { runCopy(*static_cast<Copy3D*>(ctx)); }, work,
                                   [](void* ctx) { delete static_cast<Copy3D*>(ctx); }});
  return cudaSuccess;
}

// A plain array: 1D (height 0) or 2D, of the same 16-bit float texels.
cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height,
                            unsigned int flags) {
  if (cudaError_t e = contextError()) return setLastError(e);
  if (!array || !desc || !isHalfChannel(*desc)) return setLastError(cudaErrorInvalidValue);
  if ((flags & ~unsigned(cudaArraySurfaceLoadStore)) != 0) return setLastError(cudaErrorInvalidValue);
  const size_t maxW = nmb::detail::kMaxArray2DExtent;
  if (width == 0 || width > maxW || height > maxW) return setLastError(cudaErrorInvalidValue);
  cudaMipmappedArray* m = nullptr;
  // A height of 0, meaning 1D, is stored as 1, so the copy and bounds code needs no special case
  // for it.
  if (cudaError_t e = allocateArray(make_cudaExtent(width, height ? height : 1, 1), 1, flags, true, &m))
    return setLastError(e);
  *array = &m->levels[0];
  return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray_t array) {
  if (!array) return cudaSuccess;
  Registry& r = registry();
  cudaMipmappedArray* m = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.levels.find(array);
    // A level of a mipmapped array is found here too, but its owner is not standalone, so it
    // cannot be freed through this function.
    if (it == r.levels.end() || !it->second->standalone) return setLastError(cudaErrorInvalidValue);
    m = it->second;
    r.levels.erase(it);
  }
  releaseArray(m);
  return cudaSuccess;
}

}  // extern "C"

namespace {

// The 2D array copies are 3D copies of depth 1; their offsets and widths are
// in bytes, which must be whole texels.
cudaError_t copy2D(cudaArray_t dstArray, cudaArray_const_t srcArray, size_t wOffset, size_t hOffset, void* ptr,
                   size_t pitch, size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream,
                   bool async) {
  if (wOffset % 2 != 0 || width % 2 != 0) return setLastError(cudaErrorInvalidValue);
  if (height > 1 && pitch < width) return setLastError(cudaErrorInvalidPitchValue);
  cudaMemcpy3DParms p{};
  // The pointer side is described as a single slice of `height` rows and keeps the zero position
  // that p{} gave it; the offsets apply to the array side only.
  const cudaPitchedPtr pp = make_cudaPitchedPtr(ptr, pitch, width, height);
  const cudaPos at = make_cudaPos(wOffset / 2, hOffset, 0);
  if (dstArray) {
    p.dstArray = dstArray;
    p.dstPos = at;
    p.srcPtr = pp;
  } else {
    p.srcArray = const_cast<cudaArray_t>(srcArray);
    p.srcPos = at;
    p.dstPtr = pp;
  }
  // Converted to texels because one side is an array; prepareCopy doubles it again. A width of 12
  // bytes goes in as 6 and is copied as 12, and a wOffset of 4 becomes x = 2.
  p.extent = make_cudaExtent(width / 2, height, 1);
  p.kind = kind;
  return async ? cudaMemcpy3DAsync(&p, stream) : cudaMemcpy3D(&p);
}

}  // namespace

extern "C" {

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind) {
  // Must be caught here: copy2D takes the direction from dstArray, and a null one would be read as
  // a copy out of an array.
  if (!dst) return setLastError(cudaErrorInvalidResourceHandle);
  return copy2D(dst, nullptr, wOffset, hOffset, const_cast<void*>(src), spitch, width, height, kind, nullptr,
                false);
}

cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                     size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream) {
  if (!dst) return setLastError(cudaErrorInvalidResourceHandle);
  return copy2D(dst, nullptr, wOffset, hOffset, const_cast<void*>(src), spitch, width, height, kind, stream,
                true);
}

cudaError_t cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                  size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind) {
  // Reported as a bad handle before copy2D, where a null source would leave the request with no
  // array at all.
  if (!src) return setLastError(cudaErrorInvalidResourceHandle);
  return copy2D(nullptr, src, wOffset, hOffset, dst, dpitch, width, height, kind, nullptr, false);
}

cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                       size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind,
                                       cudaStream_t stream) {
  if (!src) return setLastError(cudaErrorInvalidResourceHandle);
  return copy2D(nullptr, src, wOffset, hOffset, dst, dpitch, width, height, kind, stream, true);
}

}  // extern "C"

namespace nmb::detail {
// An out-of-range surface access in trap mode fails the kernel as the device
// does: a sticky launch failure, reported once on stderr.
void surfaceTrap() {
  static std::atomic<bool> reported{false};
  // exchange returns the old value, so only the first caller prints even when several threads trap
  // at once. The sticky error is raised on every call.
  if (!reported.exchange(true))
    std::fprintf(stderr, "nmb: out-of-range surface access in trap mode (kernel fails)\n");
  raiseStickyError(cudaErrorLaunchFailure);
}
}  // namespace nmb::detail
