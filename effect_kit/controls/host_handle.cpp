/*
 * Wraps the host's handle callbacks so that a missing callback gives null, 0 or no action, and
 * builds the scoped lock on top of them.
 */
#include "effect_kit/controls/host_handle.h"

PF_Handle newHostHandle(const PF_InData* in, size_t bytes) {
  if (!in || !in->utils || !in->utils->host_new_handle) return nullptr;
  return in->utils->host_new_handle(A_u_long(bytes));
}

void disposeHostHandle(const PF_InData* in, PF_Handle h) {
  if (h && in && in->utils && in->utils->host_dispose_handle) in->utils->host_dispose_handle(h);
}

size_t hostHandleSize(const PF_InData* in, PF_Handle h) {
  if (!h || !in || !in->utils || !in->utils->host_get_handle_size) return 0;
  return in->utils->host_get_handle_size(h);
}

HostHandleLock::HostHandleLock(const PF_InData* in, PF_Handle h, size_t minBytes) : in_(in), h_(h) {
  if (!h || !in || !in->utils || !in->utils->host_lock_handle) return;
  void* p = in->utils->host_lock_handle(h);
  if (!p) return;
  // Set before the size test: a block that proves too short leaves data_ null, yet release() must
  // still unlock it.
  locked_ = true;
  size_ = hostHandleSize(in, h);
  if (size_ >= minBytes) data_ = p;
}

HostHandleLock::~HostHandleLock() { release(); }

void HostHandleLock::release() {
  // locked_ is set only after in_ and its utils were checked.
  if (locked_ && in_->utils->host_unlock_handle) in_->utils->host_unlock_handle(h_);
  locked_ = false;
  data_ = nullptr;
}
