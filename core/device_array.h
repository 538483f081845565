// DeviceArray: a plain device allocation with its element count and a
// borrowed flag. The element size is fixed by the operation used with it
// (4-byte int32/float, 2-byte half, 8-byte uint64/int64/double). A borrowed
// array points into memory owned elsewhere and is only forgotten when freed.
#pragma once

#include <cstdint>

struct DeviceArray {
  void* data = nullptr;
  uint64_t count = 0;  // elements; 0 when data is null
  bool borrowed = false;

  void resetDeviceArray();
  template <class T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

// Release the old memory (unless borrowed), then allocate n elements. True
// when n is 0 or the allocation succeeded; on failure the array is empty.
bool allocDeviceArray32(DeviceArray* a, uint64_t n);
bool allocDeviceArray16(DeviceArray* a, uint64_t n);
bool allocDeviceArray64(DeviceArray* a, uint64_t n);
void freeDeviceArray(DeviceArray* a);
// Moves the three fields of `from` into `to` (releasing `to` first) and
// clears `from`; nothing when both are the same array.
void moveDeviceArray(DeviceArray* to, DeviceArray* from);

// Fills on the holder's stream with the value's low byte in every byte.
void fillDeviceArray32(DeviceArray* a, int32_t value, void* holder);
void fillDeviceArray64(DeviceArray* a, int32_t value, void* holder);
void zeroDeviceArray32(DeviceArray* a, void* holder);
void zeroDeviceArray64(DeviceArray* a, void* holder);
void uploadDeviceArray32(DeviceArray* a, const void* host, uint64_t n, void* holder);
// The host copy is valid once the holder's stream has been synchronised.
void readDeviceArray64(DeviceArray* a, void* host, uint64_t n, void* holder);

// Grows n device buffers of 4-byte elements sharing one capacity to at least
// `needed` elements (with a quarter plus 64 to spare). Old contents are
// dropped. On failure capacity is 0, so the next call frees and retries all.
bool growScratchBuffers(void** buffers[], int32_t n, uint64_t needed, uint64_t* capacity);
