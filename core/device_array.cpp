/*
 * Manages raw device memory for arrays whose element size is set by the function called, not
 * stored. The three allocators share one helper, which releases the old memory through
 * resetDeviceArray before requesting new. Fills and copies are queued on the holder's stream and
 * skipped for an array without memory. growScratchBuffers works on bare pointers that share one
 * capacity.
 */
#include "nmb_cuda.h"

#include "core/device_array.h"

#include "core/gpu_memory.h"

#include <algorithm>
#include <cstdint>

namespace {

bool allocElements(DeviceArray* a, uint64_t n, uint64_t elementBytes) {
  if (!a) return false;
  freeDeviceArray(a);
  if (n == 0) return true;
  // A byte size that does not fit 64 bits would wrap to a small allocation
  // under a huge element count.
  if (n > UINT64_MAX / elementBytes) return false;
  void* p = trackedMalloc(n * elementBytes);
  if (!p) return false;
  a->data = p;
  a->count = n;
  return true;
}

}  // namespace

void DeviceArray::resetDeviceArray() {
  if (!borrowed) trackedFree(data);
  data = nullptr;
  count = 0;
  // The allocation helper does not set this flag, so it relies on this reset for new memory to
  // count as owned.
  borrowed = false;
}

bool allocDeviceArray32(DeviceArray* a, uint64_t n) { return allocElements(a, n, 4); }
bool allocDeviceArray16(DeviceArray* a, uint64_t n) { return allocElements(a, n, 2); }
bool allocDeviceArray64(DeviceArray* a, uint64_t n) { return allocElements(a, n, 8); }

void freeDeviceArray(DeviceArray* a) {
  if (a) a->resetDeviceArray();
}

void moveDeviceArray(DeviceArray* to, DeviceArray* from) {
  // Moving an array onto itself must stop here, since the release below would drop its data first.
  if (!to || !from || to == from) return;
  freeDeviceArray(to);
  to->data = from->data;
  to->count = from->count;
  to->borrowed = from->borrowed;
  from->data = nullptr;
  from->count = 0;
  from->borrowed = false;
}

void fillDeviceArray32(DeviceArray* a, int32_t value, void* holder) {
  // Only the low byte is used: 0 and -1 arrive intact, but 1 gives 0x01010101 in each element.
  if (a && a->data) memsetDeviceAsync(a->data, value & 0xFF, a->count * 4, holder);
}

void fillDeviceArray64(DeviceArray* a, int32_t value, void* holder) {
  if (a && a->data) memsetDeviceAsync(a->data, value & 0xFF, a->count * 8, holder);
}

void zeroDeviceArray32(DeviceArray* a, void* holder) { fillDeviceArray32(a, 0, holder); }
void zeroDeviceArray64(DeviceArray* a, void* holder) { fillDeviceArray64(a, 0, holder); }

void uploadDeviceArray32(DeviceArray* a, const void* host, uint64_t n, void* holder) {
  if (!a || !a->data || !host) return;
  // Never write past the array: a longer upload is cut to its size.
  copyHostToDeviceAsync(a->data, host, std::min(n, a->count) * 4, holder);
}

void readDeviceArray64(DeviceArray* a, void* host, uint64_t n, void* holder) {
  if (!a || !a->data || !host) return;
  copyDeviceToHostAsync(host, a->data, std::min(n, a->count) * 8, holder);
}

bool growScratchBuffers(void** buffers[], int32_t n, uint64_t needed, uint64_t* capacity) {
  if (!buffers || !capacity || n <= 0) return false;
  if (*capacity >= needed && buffers[0] && *buffers[0]) return true;
  // For example, 1000 needed elements give 1000 + 250 + 64 = 1314, so later requests up to 1314
  // reuse the buffers.
  const uint64_t newCapacity = needed + needed / 4 + 64;
  for (int32_t i = 0; i < n; ++i) {
    trackedFree(*buffers[i]);
    *buffers[i] = nullptr;
  }
  *capacity = 0;
  // A capacity whose byte size wraps past 2^64 cannot be allocated.
  if (newCapacity < needed || newCapacity > UINT64_MAX / 4) return false;
  for (int32_t i = 0; i < n; ++i) {
    *buffers[i] = trackedMalloc(newCapacity * 4);
    if (!*buffers[i]) return false;
  }
  *capacity = newCapacity;
  return true;
}
