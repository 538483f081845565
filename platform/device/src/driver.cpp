// The CUDA driver API subset of the CPU device layer.
//
// Stands in for libcuda's entry points that our code calls: initialisation,
// devices, the primary context and the per-thread context stack, context
// limits, error strings, and the virtual-memory functions the tile pool is
// built on. Virtual memory is real here: a reservation is PROT_NONE address
// space, a physical allocation is a memfd counted against device memory, and a
// mapping is that memfd mapped MAP_SHARED|MAP_FIXED into a reservation, so
// one physical allocation can appear at several addresses and keeps its data
// across unmap and remap.
#include "nmb/cpu_runtime.h"
#include "state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Sizes, offsets and addresses of the virtual-memory calls must be multiples of this. It is also a
// multiple of the usual host page sizes, which mmap, munmap and mprotect require.
constexpr size_t kGranularity = size_t(2) << 20;  // 2 MiB
// Sizes the per-device arrays in ContextState, so device counts must stay clamped to it.
constexpr int kMaxDevices = 64;

// The driver sees the devices whatever the runtime thinks of its version.
int deviceCount() {
  // The clamp keeps each accepted device number inside those arrays: with 100 devices reported
  // this returns 64, and device 64 is then refused by validDevice.
  const int n = nmb::detail::reportedDeviceCount();
  return n > kMaxDevices ? kMaxDevices : n;
}

// Must pass before dev is used as an index into the context arrays. With no devices it refuses
// every number.
bool validDevice(CUdevice dev) { return dev >= 0 && dev < deviceCount(); }

// ---------------------------------------------------------------------------
// Contexts

}  // namespace

// The driver's opaque context record: one primary context per device.
struct CUctx_st {
  // Set once by the ContextState constructor to the record's own array index and not changed
  // afterwards, so cuCtxGetDevice reads it without a lock.
  int device;
};

namespace {

// The mutex guards the retain counts. The context records don't change after construction, and
// their addresses serve as the CUcontext handles, so the array must not move.
struct ContextState {
  std::mutex mutex;
  CUctx_st contexts[kMaxDevices];
  unsigned retainCount[kMaxDevices] = {};
  ContextState() {
    for (int d = 0; d < kMaxDevices; ++d) contexts[d].device = d;
  }
};

// The function-local static is built on first use, and C++ makes that construction thread-safe, so
// no start-up order between source files matters. vmm() works the same way.
ContextState& contextState() {
  static ContextState s;
  return s;
}

// Each thread has its own stack, whose back is the current context, so the functions that use it
// take no lock. It holds plain pointers and doesn't touch the retain counts.
thread_local std::vector<CUcontext> t_contextStack;

// A handle is the address of an element of the static array, so a range test recognises it without
// dereferencing ctx, which may be any value the caller passed.
bool isOurContext(CUcontext ctx) {
  ContextState& s = contextState();
  return ctx >= s.contexts && ctx < s.contexts + kMaxDevices;
}

// ---------------------------------------------------------------------------
// Virtual memory

struct Physical {
  // Owned by this record: dropPhysicalIfUnused closes it. Copying a Physical copies just the
  // number, so one copy alone may be responsible for closing it.
  int fd = -1;
  size_t size = 0;
  // Counts the entries of VmmState::mappings that carry this handle. cuMemMap raises it and
  // cuMemUnmap lowers it.
  unsigned mapCount = 0;
  // Set by cuMemRelease and never cleared. From then on the handle can't be mapped or released
  // again, and the memory goes once mapCount is 0.
  bool released = false;
  bool mappedBefore = false;  // fresh pages are poisoned at their first mapping
};

// The offset into the physical allocation isn't kept, because mappings are removed whole and
// nothing later needs it.
struct Mapping {
  size_t size;
  CUmemGenericAllocationHandle handle;
};

// The mutex guards all the members. Two rules hold between calls: each mapping lies within one
// reservation, and no two mappings overlap. The range searches below depend on both maps being
// ordered by address.
struct VmmState {
  std::mutex mutex;
  std::map<uintptr_t, size_t> reservations;  // base -> size
  std::map<uintptr_t, Mapping> mappings;     // start -> mapping
  std::unordered_map<CUmemGenericAllocationHandle, Physical> physical;
  // Handles start at 1 and count up without reuse, so a stale handle fails its lookup instead of
  // reaching a newer allocation.
  CUmemGenericAllocationHandle nextHandle = 1;
};

VmmState& vmm() {
  static VmmState s;
  return s;
}

// Zero counts as aligned, so callers that need a non-empty size test for zero separately.
bool aligned(uint64_t v) { return v % kGranularity == 0; }

bool validProp(const CUmemAllocationProp* prop) {
  return prop && prop->type == CU_MEM_ALLOCATION_TYPE_PINNED &&
         prop->location.type == CU_MEM_LOCATION_TYPE_DEVICE && validDevice(prop->location.id);
}

// The reservation that holds [p, p + n) entirely; end() of the map otherwise.
std::map<uintptr_t, size_t>::iterator findReservation(VmmState& s, uintptr_t p, size_t n) {
  // upper_bound gives the first reservation that starts beyond p, so the one before it is the only
  // candidate to contain p.
  auto it = s.reservations.upper_bound(p);
  if (it == s.reservations.begin()) return s.reservations.end();
  --it;
  // Written with subtractions so that p + n can't wrap; n <= size is tested first to keep size - n
  // from going below zero. In an 8 MiB reservation, 4 MiB at offset 6 MiB fails because 6 > 8 - 4.
  if (p >= it->first && n <= it->second && p - it->first <= it->second - n) return it;
  return s.reservations.end();
}

// True when some mapping overlaps [p, p + n).
bool overlapsMapping(VmmState& s, uintptr_t p, size_t n) {
  // Since mappings don't overlap one another, two neighbours decide the answer: the first one
  // starting at or after p, and the one just before it.
  auto it = s.mappings.lower_bound(p);
  if (it != s.mappings.end() && it->first < p + n) return true;
  if (it != s.mappings.begin()) {
    --it;
    // Ranges are half-open, so a mapping that ends exactly at p doesn't overlap.
    if (it->first + it->second.size > p) return true;
  }
  return false;
}

// The caller must hold s.mutex. Frees the allocation once it is both released and unmapped
// everywhere, whichever happens last, which is why cuMemRelease and cuMemUnmap both call it.
// Iterators and references to the entry may be invalid afterwards.
void dropPhysicalIfUnused(VmmState& s, CUmemGenericAllocationHandle h) {
  auto it = s.physical.find(h);
  if (it == s.physical.end()) return;
  Physical& ph = it->second;
  if (!ph.released || ph.mapCount != 0) return;
  ::close(ph.fd);
  // Gives back the amount that cuMemCreate acquired, so the count of device memory stays balanced.
  nmb::detail::releaseDeviceBytes(ph.size);
  s.physical.erase(it);
}

// Puts inaccessible, unbacked address space back over [p, p + n).
bool restoreReserved(uintptr_t p, size_t n) {
  // MAP_FIXED replaces the old pages in one step. With munmap followed by mmap, another thread's
  // mmap could take the addresses in between, and the reservation would no longer own them.
  void* r = ::mmap(reinterpret_cast<void*>(p), n, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  return r != MAP_FAILED;
}

// Fills a physical allocation with the poison pattern, so a kernel reading
// pages nobody wrote sees NaN, as it would see garbage on the device.
bool poison(const Physical& ph) { return nmb::detail::fillWithPoison(ph.fd, ph.size); }

struct ErrorText {
  CUresult code;
  const char* name;
  const char* text;
};

// A code without a row here makes both error text functions fail, so a new error code needs a row
// as well.
const ErrorText kErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_CONTEXT_ALREADY_CURRENT, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT",
     "context already current"},
    {CUDA_ERROR_MAP_FAILED, "CUDA_ERROR_MAP_FAILED", "mapping of buffer object failed"},
    {CUDA_ERROR_UNMAP_FAILED, "CUDA_ERROR_UNMAP_FAILED", "unmapping of buffer object failed"},
    {CUDA_ERROR_ALREADY_MAPPED, "CUDA_ERROR_ALREADY_MAPPED", "resource already mapped"},
    {CUDA_ERROR_NOT_MAPPED, "CUDA_ERROR_NOT_MAPPED", "resource not mapped"},
    {CUDA_ERROR_UNSUPPORTED_LIMIT, "CUDA_ERROR_UNSUPPORTED_LIMIT", "limit is not supported"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS",
     "an illegal memory access was encountered"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_ILLEGAL_STATE, "CUDA_ERROR_ILLEGAL_STATE", "the operation is not permitted in this state"},
    {CUDA_ERROR_NOT_PERMITTED, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const ErrorText* findError(CUresult e) {
  for (const ErrorText& t : kErrors)
    if (t.code == e) return &t;
  return nullptr;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Initialisation and devices

CUresult cuInit(unsigned int flags) {
  // Keeps no record of having been called, so repeated calls are harmless and the other functions
  // here don't depend on it.
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  return deviceCount() > 0 ? CUDA_SUCCESS : CUDA_ERROR_NO_DEVICE;
}

CUresult cuDriverGetVersion(int* driverVersion) {
  if (!driverVersion) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = nmb::detail::driverVersion();
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = deviceCount();
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  const int n = deviceCount();
  // Tested before the ordinal, so a machine without devices reports that and not a bad ordinal.
  if (n == 0) return CUDA_ERROR_NO_DEVICE;
  if (ordinal < 0 || ordinal >= n) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
  // Virtual-memory management is always there: it is plain mmap here.
  if (attrib == CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED) {
    *pi = 1;
    return CUDA_SUCCESS;
  }
  // The runtime's attribute numbers are the driver's.
  *pi = nmb::detail::deviceAttribute(static_cast<cudaDeviceAttr>(attrib), dev);
  return CUDA_SUCCESS;
}

// ---------------------------------------------------------------------------
// Primary context and the context stack

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
  ContextState& s = contextState();
  std::lock_guard lock(s.mutex);
  // The count doesn't create or destroy anything: the record exists from the start, and each
  // retain returns the same pointer for a device. It drives the active state and the check for one
  // release too many.
  ++s.retainCount[dev];
  *pctx = &s.contexts[dev];
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice dev) {
  if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
  ContextState& s = contextState();
  std::lock_guard lock(s.mutex);
  if (s.retainCount[dev] == 0) return CUDA_ERROR_INVALID_CONTEXT;
  // Reaching 0 makes the context report as inactive, but its address stays valid and any thread's
  // stack that holds it is left as it is.
  --s.retainCount[dev];
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
  ContextState& s = contextState();
  std::lock_guard lock(s.mutex);
  *flags = 0;
  *active = s.retainCount[dev] > 0 ? 1 : 0;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  if (ctx && !isOurContext(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
  // A null context pops the top entry, so the one below it becomes current again; on an empty
  // stack this does nothing and still succeeds.
  if (!ctx) {
    if (!t_contextStack.empty()) t_contextStack.pop_back();
    return CUDA_SUCCESS;
  }
  // Replaces the top instead of pushing, so repeated calls don't deepen the stack and a later pop
  // removes just one entry.
  if (t_contextStack.empty())
    t_contextStack.push_back(ctx);
  else
    t_contextStack.back() = ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  *pctx = t_contextStack.empty() ? nullptr : t_contextStack.back();
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent(CUcontext ctx) {
  // Unlike cuCtxSetCurrent, null is refused here. The same context may be pushed more than once,
  // and each push needs its own pop.
  if (!ctx || !isOurContext(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
  t_contextStack.push_back(ctx);
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent(CUcontext* pctx) {
  if (t_contextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  // The output is optional, but has to be read before pop_back removes the entry.
  if (pctx) *pctx = t_contextStack.back();
  t_contextStack.pop_back();
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (t_contextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  *device = t_contextStack.back()->device;
  return CUDA_SUCCESS;
}

// Limits belong to the current context. The primary context is the one the
// runtime uses, so the values live in the runtime's store and both APIs see
// the same numbers (the CPU backend has no per-thread stack to size).
constexpr int kRuntimeLimits = 8;  // the limits the runtime keeps

CUresult cuCtxSetLimit(CUlimit limit, size_t value) {
  if (t_contextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  if (static_cast<int>(limit) < 0 || limit >= CU_LIMIT_MAX) return CUDA_ERROR_UNSUPPORTED_LIMIT;
  // Tested before the range check below, so these two report an invalid value whatever their
  // numbers are.
  if (limit == CU_LIMIT_SHMEM_SIZE || limit == CU_LIMIT_CIG_ENABLED)
    return CUDA_ERROR_INVALID_VALUE;  // query-only limits
  if (static_cast<int>(limit) >= kRuntimeLimits) return CUDA_ERROR_UNSUPPORTED_LIMIT;
  return cudaDeviceSetLimit(static_cast<cudaLimit>(limit), value) == cudaSuccess
             ? CUDA_SUCCESS
             : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuCtxGetLimit(size_t* pvalue, CUlimit limit) {
  if (!pvalue) return CUDA_ERROR_INVALID_VALUE;
  if (t_contextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  // The query-only limits get no special case here: they are readable if their number lies below
  // kRuntimeLimits, and unsupported otherwise.
  if (static_cast<int>(limit) < 0 || static_cast<int>(limit) >= kRuntimeLimits)
    return CUDA_ERROR_UNSUPPORTED_LIMIT;
  return cudaDeviceGetLimit(pvalue, static_cast<cudaLimit>(limit)) == cudaSuccess
             ? CUDA_SUCCESS
             : CUDA_ERROR_INVALID_VALUE;
}

// ---------------------------------------------------------------------------
// Errors

CUresult cuGetErrorString(CUresult error, const char** pStr) {
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  // For an unknown code the caller's pointer is set to null as well as an error returned, so it
  // doesn't keep an old string.
  const ErrorText* t = findError(error);
  *pStr = t ? t->text : nullptr;
  return t ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  const ErrorText* t = findError(error);
  *pStr = t ? t->name : nullptr;
  return t ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// ---------------------------------------------------------------------------
// Virtual memory

CUresult cuMemGetAllocationGranularity(size_t* granularity, const CUmemAllocationProp* prop,
                                       CUmemAllocationGranularity_flags option) {
  if (!granularity || !validProp(prop)) return CUDA_ERROR_INVALID_VALUE;
  if (option != CU_MEM_ALLOC_GRANULARITY_MINIMUM && option != CU_MEM_ALLOC_GRANULARITY_RECOMMENDED)
    return CUDA_ERROR_INVALID_VALUE;
  *granularity = kGranularity;
  return CUDA_SUCCESS;
}

CUresult cuMemAddressReserve(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                             unsigned long long flags) {
  (void)addr;  // a hint only; the range is placed wherever the OS has room
  if (!ptr || size == 0 || !aligned(size) || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // A power of two has a single bit set, so v & (v - 1) is 0. The rounding mask further down works
  // for powers of two alone. An alignment of 0 means the default.
  if (alignment != 0 && (alignment & (alignment - 1)) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (deviceCount() == 0) return CUDA_ERROR_NO_DEVICE;
  const size_t align = alignment > kGranularity ? alignment : kGranularity;
  // Keeps size + align below from wrapping to a small span.
  if (size > SIZE_MAX - align) return CUDA_ERROR_OUT_OF_MEMORY;
  // Over-reserve by the alignment and trim both ends so the base is aligned.
  const size_t span = size + align;
  // PROT_NONE with MAP_NORESERVE takes addresses but no memory, so a reservation can be far larger
  // than the device and isn't counted against its bytes.
  void* raw = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next multiple of align. With 2 MiB alignment, a start 1 MiB past a boundary
  // moves up by 1 MiB; that head and the 1 MiB left after the range are unmapped, leaving exactly
  // size bytes.
  const uintptr_t base = (start + align - 1) & ~(uintptr_t(align) - 1);
  if (base > start) ::munmap(raw, base - start);
  const uintptr_t end = base + size;
  if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  s.reservations[base] = size;
  *ptr = static_cast<CUdeviceptr>(base);
  return CUDA_SUCCESS;
}

CUresult cuMemAddressFree(CUdeviceptr ptr, size_t size) {
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  auto it = s.reservations.find(static_cast<uintptr_t>(ptr));
  // Base and size must both match the reservation, so it can't be freed in part.
  if (it == s.reservations.end() || it->second != size) return CUDA_ERROR_INVALID_VALUE;
  // Freeing address space that still has memory mapped would lose track of
  // those mappings (and leak their physical allocations): refused.
  if (overlapsMapping(s, it->first, it->second)) return CUDA_ERROR_INVALID_VALUE;
  ::munmap(reinterpret_cast<void*>(it->first), it->second);
  s.reservations.erase(it);
  return CUDA_SUCCESS;
}

CUresult cuMemCreate(CUmemGenericAllocationHandle* handle, size_t size,
                     const CUmemAllocationProp* prop, unsigned long long flags) {
  if (!handle || size == 0 || !aligned(size) || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (!prop || prop->type != CU_MEM_ALLOCATION_TYPE_PINNED ||
      prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE)
    return CUDA_ERROR_INVALID_VALUE;
  // Checked apart from the other properties, so that a bad device number gets its own error code.
  if (!validDevice(prop->location.id)) return CUDA_ERROR_INVALID_DEVICE;
  // Counted before anything is created, so each failure path below has to give the bytes back.
  if (!nmb::detail::acquireDeviceBytes(size)) return CUDA_ERROR_OUT_OF_MEMORY;
  // A file descriptor lets the same pages be mapped at several addresses and outlive any one
  // mapping, which anonymous memory wouldn't allow.
  const int fd = ::memfd_create("nmb-device-memory", MFD_CLOEXEC);
  if (fd < 0) {
    nmb::detail::releaseDeviceBytes(size);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    nmb::detail::releaseDeviceBytes(size);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  const CUmemGenericAllocationHandle h = s.nextHandle++;
  s.physical[h] = Physical{fd, size, 0, false, false};
  *handle = h;
  return CUDA_SUCCESS;
}

CUresult cuMemRelease(CUmemGenericAllocationHandle handle) {
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  auto it = s.physical.find(handle);
  if (it == s.physical.end() || it->second.released) return CUDA_ERROR_INVALID_VALUE;
  // The memory lives on while mapped; the last unmap frees it.
  it->second.released = true;
  dropPhysicalIfUnused(s, handle);
  return CUDA_SUCCESS;
}

CUresult cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                  unsigned long long flags) {
  if (size == 0 || !aligned(ptr) || !aligned(size) || !aligned(offset) || flags != 0)
    return CUDA_ERROR_INVALID_VALUE;
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  auto ph = s.physical.find(handle);
  // A released allocation may still be alive through older mappings, but it takes no new ones.
  if (ph == s.physical.end() || ph->second.released) return CUDA_ERROR_INVALID_HANDLE;
  // The offset is tested first so that the subtraction can't wrap; offset + size could overflow
  // for huge inputs.
  if (offset > ph->second.size || size > ph->second.size - offset) return CUDA_ERROR_INVALID_VALUE;
  const uintptr_t p = static_cast<uintptr_t>(ptr);
  if (findReservation(s, p, size) == s.reservations.end()) return CUDA_ERROR_INVALID_VALUE;
  if (overlapsMapping(s, p, size)) return CUDA_ERROR_INVALID_VALUE;
  // Done at the first mapping only, since filling again on a remap would wipe data that has to
  // survive an unmap. It goes through the descriptor and covers the whole allocation, even if just
  // a part is being mapped.
  if (!ph->second.mappedBefore && nmb::detail::poisonFreshMemory() && !poison(ph->second))
    return CUDA_ERROR_OUT_OF_MEMORY;
  ph->second.mappedBefore = true;
  // The pages start without access, so touching them faults until cuMemSetAccess grants it.
  void* r = ::mmap(reinterpret_cast<void*>(p), size, PROT_NONE, MAP_SHARED | MAP_FIXED,
                   ph->second.fd, static_cast<off_t>(offset));
  if (r == MAP_FAILED) {
    // A failed MAP_FIXED call may already have removed the old pages, so the reserved space is put
    // back to keep other mmap calls out of it.
    restoreReserved(p, size);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  ++ph->second.mapCount;
  s.mappings[p] = Mapping{size, handle};
  return CUDA_SUCCESS;
}

CUresult cuMemUnmap(CUdeviceptr ptr, size_t size) {
  if (size == 0 || !aligned(ptr) || !aligned(size)) return CUDA_ERROR_INVALID_VALUE;
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  const uintptr_t p = static_cast<uintptr_t>(ptr);
  const uintptr_t end = p + size;
  // Refuses a range that wraps past the top of the address space, for which the loop below
  // wouldn't run at all.
  if (end < p) return CUDA_ERROR_INVALID_VALUE;
  if (!overlapsMapping(s, p, size)) return CUDA_ERROR_NOT_MAPPED;
  // The range must consist of whole mappings laid end to end.
  std::vector<std::map<uintptr_t, Mapping>::iterator> covered;
  // Nothing changes until the whole range is checked. With mappings of 2 and 4 MiB side by side,
  // unmapping 6 MiB collects both; unmapping 4 MiB fails at the second, since 4 > 4 - 2.
  uintptr_t at = p;
  while (at < end) {
    auto it = s.mappings.find(at);
    if (it == s.mappings.end() || it->second.size > end - at) return CUDA_ERROR_INVALID_VALUE;
    covered.push_back(it);
    at += it->second.size;
  }
  // Comes before the bookkeeping, so a failure leaves the records as they were. The addresses stay
  // reserved and can be mapped again.
  if (!restoreReserved(p, size)) return CUDA_ERROR_UNMAP_FAILED;
  for (auto it : covered) {
    // Copied out first because erasing the entry invalidates it. The other collected iterators
    // stay valid, as std::map guarantees.
    const CUmemGenericAllocationHandle h = it->second.handle;
    s.mappings.erase(it);
    auto ph = s.physical.find(h);
    if (ph != s.physical.end() && ph->second.mapCount > 0) --ph->second.mapCount;
    // An allocation mapped twice in this range survives the first pass and, if released, goes at
    // the second.
    dropPhysicalIfUnused(s, h);
  }
  return CUDA_SUCCESS;
}

CUresult cuMemSetAccess(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count) {
  if (size == 0 || !aligned(ptr) || !aligned(size) || !desc || count == 0)
    return CUDA_ERROR_INVALID_VALUE;
  // Starts below PROT_NONE, so that the first descriptor always sets it, even when it grants no
  // access.
  int prot = -1;
  for (size_t i = 0; i < count; ++i) {
    if (desc[i].location.type != CU_MEM_LOCATION_TYPE_DEVICE) return CUDA_ERROR_INVALID_VALUE;
    if (!validDevice(desc[i].location.id)) return CUDA_ERROR_INVALID_DEVICE;
    int p;
    switch (desc[i].flags) {
      case CU_MEM_ACCESS_FLAGS_PROT_NONE: p = PROT_NONE; break;
      case CU_MEM_ACCESS_FLAGS_PROT_READ: p = PROT_READ; break;
      case CU_MEM_ACCESS_FLAGS_PROT_READWRITE: p = PROT_READ | PROT_WRITE; break;
      default: return CUDA_ERROR_INVALID_VALUE;
    }
    // One address space serves every device here: the widest grant wins.
    if (p > prot) prot = p;
  }
  VmmState& s = vmm();
  std::lock_guard lock(s.mutex);
  const uintptr_t p = static_cast<uintptr_t>(ptr);
  const uintptr_t end = p + size;
  if (end < p) return CUDA_ERROR_INVALID_VALUE;
  // Every byte of the range must be mapped.
  auto it = s.mappings.upper_bound(p);
  // upper_bound finds the first mapping that starts after p; if that is the first of all, no
  // mapping can contain p.
  if (it == s.mappings.begin()) return CUDA_ERROR_INVALID_VALUE;
  --it;
  // Unlike cuMemUnmap, the range may start or end inside a mapping. Each step jumps to the end of
  // the current mapping, and the next must begin right there, so a gap fails before any protection
  // changes.
  uintptr_t at = p;
  while (at < end) {
    if (it == s.mappings.end() || it->first > at || it->first + it->second.size <= at)
      return CUDA_ERROR_INVALID_VALUE;
    at = it->first + it->second.size;
    ++it;
  }
  if (::mprotect(reinterpret_cast<void*>(p), size, prot) != 0) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

}  // extern "C"

namespace nmb::detail {
// Tests a range of one byte. Address space that is reserved but not mapped gives false, while
// mapped pages count even without access rights. It takes the same non-recursive mutex as the
// calls above, so it must not be called while that is held.
bool isMappedDeviceAddress(const void* ptr) {
  VmmState& s = vmm();
  std::lock_guard<std::mutex> lock(s.mutex);
  return overlapsMapping(s, reinterpret_cast<uintptr_t>(ptr), 1);
}
}  // namespace nmb::detail
