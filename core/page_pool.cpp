/*
 * Hands out equal pages of device memory under a byte budget and maps them into address ranges
 * reserved per channel pool, so a channel can grow or shrink while its base address stays put.
 * After vmmInitPagePool, vmmReserve sets addresses aside, vmmCommit maps pages from the low end up
 * and vmmShrink unmaps them from the top. A range can instead be backed by one shared zero page
 * mapped many times. The pool's mutex guards budget and usage; reservations have no lock of their
 * own.
 */
#include "nmb_cuda.h"

#include "core/page_pool.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/immortal.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

constexpr uint64_t kGiB = 1ull << 30;

struct PagePool {
  std::mutex mutex;
  bool initTried = false;
  std::atomic<bool> enabled{false};
  uint64_t pageSize = 0;
  uint64_t budget = 0;  // mutex
  uint64_t used = 0;    // mutex
  CUmemAllocationProp props{};
  CUmemAccessDesc access{};
  // The shared zero page. Plain values: every caller holds the effect's mutex.
  bool zeroPageTried = false;
  CUmemGenericAllocationHandle zeroPageHandle = 0;
  CUdeviceptr zeroPageAddress = 0;
};

PagePool& pool() {
  static Immortal<PagePool> p;  // lives as long as the module
  return p.get();
}

// Rounds up: with 2 MiB pages, 3 MiB needs 2 pages and 0 bytes need none.
uint64_t pagesFor(uint64_t bytes, uint64_t pageSize) { return (bytes + pageSize - 1) / pageSize; }

// Maps `handle` at `address` and grants read-write access; undoes the map when
// the access cannot be granted.
bool mapPage(CUdeviceptr address, CUmemGenericAllocationHandle handle) {
  PagePool& p = pool();
  if (cuMemMap(address, p.pageSize, 0, handle, 0) != CUDA_SUCCESS) return false;
  if (cuMemSetAccess(address, p.pageSize, &p.access, 1) != CUDA_SUCCESS) {
    cuMemUnmap(address, p.pageSize);
    return false;
  }
  return true;
}

// The page is taken from the pool and counts against its budget. One failed attempt is final, but
// a call made while the pool is off returns before zeroPageTried is set and does not use up that
// attempt.
bool ensureSharedZeroPage() {
  PagePool& p = pool();
  if (p.zeroPageAddress) return true;
  if (p.zeroPageTried || !p.enabled.load()) return false;
  p.zeroPageTried = true;

  CUmemGenericAllocationHandle handle = 0;
  if (!vmmTakePage(&handle)) return false;
  CUdeviceptr address = 0;
  if (cuMemAddressReserve(&address, p.pageSize, 0, 0, 0) != CUDA_SUCCESS) {
    vmmReturnPage(handle);
    return false;
  }
  if (!mapPage(address, handle)) {
    cuMemAddressFree(address, p.pageSize);
    vmmReturnPage(handle);
    return false;
  }
  if (cudaMemset(reinterpret_cast<void*>(address), 0, p.pageSize) != cudaSuccess) {
    cudaGetLastError();
    cuMemUnmap(address, p.pageSize);
    cuMemAddressFree(address, p.pageSize);
    vmmReturnPage(handle);
    return false;
  }
  // Recorded last, so a non-zero zeroPageAddress means every step above succeeded.
  p.zeroPageHandle = handle;
  p.zeroPageAddress = address;
  return true;
}

}  // namespace

// Only the first call does the work. Later calls ignore their budget and return the current
// enabled state, so a failed start is not retried.
bool vmmInitPagePool(uint64_t budgetBytes) {
  PagePool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.initTried) return p.enabled.load();
  p.initTried = true;

  const int32_t ordinal = getCudaDevice();
  CUdevice dev = 0;
  if (cuInit(0) != CUDA_SUCCESS) return false;
  if (cudaSetDevice(ordinal) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (cuDeviceGet(&dev, ordinal) != CUDA_SUCCESS) return false;
  if (!retainGpuContext(dev)) return false;

  int vmm = 0;
  if (cuDeviceGetAttribute(&vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, dev) !=
          CUDA_SUCCESS ||
      vmm == 0) {
    return false;
  }

  CUmemAllocationProp props{};
  props.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  props.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  props.location.id = dev;
  props.requestedHandleTypes = CU_MEM_HANDLE_TYPE_NONE;
  size_t granularity = 0;
  if (cuMemGetAllocationGranularity(&granularity, &props, CU_MEM_ALLOC_GRANULARITY_MINIMUM) !=
          CUDA_SUCCESS ||
      granularity == 0) {
    return false;
  }
  p.props = props;
  p.access = CUmemAccessDesc{};
  p.access.location = props.location;
  p.access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  p.pageSize = granularity;
  // Rounded down to whole pages: 5 MiB with 2 MiB pages gives 4 MiB. A budget under one page
  // leaves the pool off.
  p.budget = p.pageSize * (budgetBytes / p.pageSize);
  p.used = 0;
  p.enabled.store(p.budget >= p.pageSize);
  return p.enabled.load();
}

bool isVmmPoolEnabled() { return pool().enabled.load(); }

uint64_t getVmmPageSize() { return pool().pageSize; }

uint64_t getVmmPageBudget() {
  PagePool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.budget;
}

uint64_t vmmUsedBytes() {
  PagePool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.used;
}

// The budget never goes down here: with 2 MiB pages and a 4 MiB budget, asking for 7 MiB gives 6,
// while asking for 3 leaves 4.
uint64_t vmmRaiseBudget(uint64_t bytes) {
  PagePool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.enabled.load() && p.pageSize > 0) {
    uint64_t rounded = bytes / p.pageSize * p.pageSize;
    if (rounded > p.budget) p.budget = rounded;
  }
  return p.budget;
}

// Stops new pages and reservations only. Ranges already mapped stay usable and can still be
// shrunk, as vmmShrink and vmmReturnPage do not test the flag.
void disableVmmPool() { pool().enabled.store(false); }

bool vmmTakePage(CUmemGenericAllocationHandle* handle) {
  PagePool& p = pool();
  if (!handle) return false;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!p.enabled.load() || p.used + p.pageSize > p.budget) return false;
  CUmemGenericAllocationHandle h = 0;
  if (cuMemCreate(&h, p.pageSize, &p.props, 0) != CUDA_SUCCESS) return false;
  p.used += p.pageSize;
  *handle = h;
  return true;
}

void vmmReturnPage(CUmemGenericAllocationHandle handle) {
  PagePool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  cuMemRelease(handle);
  // Stops at 0, because the unsigned count would otherwise wrap and block every later vmmTakePage.
  p.used = p.used >= p.pageSize ? p.used - p.pageSize : 0;
}

bool vmmReserve(ChannelPool* cp, uint64_t bytes) {
  if (!cp) return false;
  // The old range goes first, so a failure below leaves the channel pool with no reservation at
  // all.
  vmmReleaseReservation(cp);
  PagePool& p = pool();
  if (!p.enabled.load() || bytes == 0) return false;
  const uint64_t reserved = pagesFor(bytes, p.pageSize) * p.pageSize;
  CUdeviceptr base = 0;
  if (cuMemAddressReserve(&base, reserved, 0, 0, 0) != CUDA_SUCCESS) return false;
  auto* r = new VmmReservation;
  r->base = base;
  r->reservedBytes = reserved;
  cp->reservation = r;
  return true;
}

void vmmReleaseReservation(ChannelPool* cp) {
  if (!cp || !cp->reservation) return;
  // Pages must be unmapped before their address range can be freed.
  vmmShrink(cp, 0);
  VmmReservation* r = cp->reservation;
  cuMemAddressFree(r->base, r->reservedBytes);
  delete r;
  cp->reservation = nullptr;
}

// Page i sits at base + i * pageSize, so the page count alone gives the next address to map. A
// length beyond the reservation is cut to it. On failure the pages mapped so far stay in place,
// and a later call continues from there.
bool vmmCommit(ChannelPool* cp, uint64_t length) {
  if (!cp || !cp->reservation || cp->reservation->sharedZero) return false;
  PagePool& p = pool();
  VmmReservation& r = *cp->reservation;
  const uint64_t target = pagesFor(std::min(length, r.reservedBytes), p.pageSize);
  while (r.pages.size() < target) {
    CUmemGenericAllocationHandle h = 0;
    if (!vmmTakePage(&h)) return false;
    if (!mapPage(r.base + r.pages.size() * p.pageSize, h)) {
      vmmReturnPage(h);
      return false;
    }
    r.pages.push_back(h);
  }
  return true;
}

bool vmmAliasShared(ChannelPool* cp, uint64_t length) {
  if (!cp || !cp->reservation) return false;
  VmmReservation& r = *cp->reservation;
  // Owned pages and the zero page never mix in one range, since the single sharedZero flag tells
  // vmmShrink whether handles go back to the pool.
  if (!r.pages.empty() && !r.sharedZero) return false;
  if (!ensureSharedZeroPage()) return false;
  PagePool& p = pool();
  const uint64_t target = pagesFor(std::min(length, r.reservedBytes), p.pageSize);
  while (r.pages.size() < target) {
    if (!mapPage(r.base + r.pages.size() * p.pageSize, p.zeroPageHandle)) return false;
    r.pages.push_back(p.zeroPageHandle);
    r.sharedZero = true;
  }
  return true;
}

void vmmShrink(ChannelPool* cp, uint64_t length) {
  if (!cp || !cp->reservation) return;
  PagePool& p = pool();
  VmmReservation& r = *cp->reservation;
  const uint64_t keep = p.pageSize ? pagesFor(length, p.pageSize) : 0;
  while (r.pages.size() > keep) {
    const uint64_t i = r.pages.size() - 1;
    cuMemUnmap(r.base + i * p.pageSize, p.pageSize);
    // The zero page's handle is held once but listed once per mapping, so returning it here would
    // release it repeatedly while other ranges still use it.
    if (!r.sharedZero) vmmReturnPage(r.pages[i]);
    r.pages.pop_back();
  }
  // An emptied range may be filled either way again, by vmmCommit or vmmAliasShared.
  if (r.pages.empty()) r.sharedZero = false;
}

void* getReservationBase(ChannelPool* cp) {
  if (!cp || !cp->reservation) return nullptr;
  return reinterpret_cast<void*>(cp->reservation->base);
}

// Counts owned pages only: a range on the zero page reports 0 here, while
// getReservationMappedBytes gives its full mapped length.
uint64_t getReservationBytes(ChannelPool* cp) {
  if (!cp || !cp->reservation || cp->reservation->sharedZero) return 0;
  return cp->reservation->pages.size() * pool().pageSize;
}

uint64_t getReservationMappedBytes(ChannelPool* cp) {
  if (!cp || !cp->reservation) return 0;
  return cp->reservation->pages.size() * pool().pageSize;
}

CUdeviceptr getSharedZeroPage() { return ensureSharedZeroPage() ? pool().zeroPageAddress : 0; }

// An eighth of the total but at least 1 GiB: 24 GiB keeps 3 GiB back, 6 GiB keeps 1.
uint64_t vramReserveBytes(uint64_t totalBytes) {
  const uint64_t eighth = totalBytes / 8;
  return eighth > kGiB ? eighth : kGiB;
}

uint64_t usableVramBytes() {
  uint64_t total = 0;
  queryVramFreeTotal(nullptr, &total);
  if (total == 0) return 0;
  const double fraction = total < 15 * kGiB ? 0.65 : 0.75;
  return static_cast<uint64_t>(static_cast<double>(total) * fraction);
}

// With 16 GiB in total, 10 free and 2 extra, 12 less the reserve of 2 leaves 10 GiB, under the
// usable cap of 12.
uint64_t vramHeadroomBytes(uint64_t extra) {
  uint64_t freeBytes = 0, total = 0;
  queryVramFreeTotal(&freeBytes, &total);
  if (total == 0) return 0;
  const uint64_t reserve = vramReserveBytes(total);
  const uint64_t available = extra + freeBytes;
  const uint64_t headroom = available > reserve ? available - reserve : 0;
  return std::min(headroom, usableVramBytes());
}

bool vmmAutoRaiseBudget() {
  if (!isVmmPoolEnabled()) return false;
  uint64_t freeBytes = 0, total = 0;
  queryVramFreeTotal(&freeBytes, &total);
  const uint64_t reserve = vramReserveBytes(total);
  // Pages the pool already holds are missing from the free figure, so they are added back. With 16
  // GiB in total, 3 held and 12 free, 15 less 2 is 13, cut to 12 by the usable cap. A failed query
  // gives a cap of 0, so nothing is raised.
  const uint64_t held = vmmUsedBytes() + freeBytes;
  uint64_t target = held > reserve ? held - reserve : 0;
  target = std::min(target, usableVramBytes());
  const uint64_t before = getVmmPageBudget();
  if (target <= before) return false;
  return vmmRaiseBudget(target) > before;
}
