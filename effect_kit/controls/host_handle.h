// Host handles as the effects use them: allocation through the host's
// callbacks and a scoped lock that refuses a block shorter than the record
// it is read as, so a short stored value is never read past its end.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstddef>

// New host handle of `bytes`, or null when the host has none (or no callbacks).
PF_Handle newHostHandle(const PF_InData* in, size_t bytes);
void disposeHostHandle(const PF_InData* in, PF_Handle h);
// Size of the block behind a handle; 0 without a handle or callbacks.
size_t hostHandleSize(const PF_InData* in, PF_Handle h);

// Locks a handle for its lifetime. data() is null when there is no handle,
// the lock fails, or the block is shorter than `minBytes`.
class HostHandleLock {
 public:
  HostHandleLock(const PF_InData* in, PF_Handle h, size_t minBytes);
  ~HostHandleLock();
  HostHandleLock(const HostHandleLock&) = delete;
  HostHandleLock& operator=(const HostHandleLock&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  // Unlocks now (the destructor then does nothing).
  void release();

 private:
  const PF_InData* in_;
  PF_Handle h_;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool locked_ = false;
};
