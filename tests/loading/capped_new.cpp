/*
 * Replaces the global operator new and delete of the program this is linked into. Each replaced
 * new goes through one of two helpers, which records the size in two shared atomic counters, then
 * refuses or allocates from the C heap. Memory from both helpers is released by std::free, so the
 * delete forms need neither size nor alignment.
 */
#include "capped_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace cappednew {
namespace {

// Constant-initialized, so requests made while other files' globals are being constructed are
// counted correctly.
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_total{0};

void note(std::size_t size) {
  g_total.fetch_add(size, std::memory_order_relaxed);
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has recorded one at least as large.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  // Recorded before the cap test, so a refused request still shows: 100 MiB throws, yet
  // largestRequest() reports it. Exactly kCap passes.
  note(size);
  if (size > kCap) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion; asking for one byte avoids that.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  note(size);
  if (size > kCap) throw std::bad_alloc();
  void* p = nullptr;
  // posix_memalign rejects alignments below pointer size, so with 8-byte pointers a request for 4
  // becomes 8.
  const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  if (posix_memalign(&p, a, size ? size : 1) == 0 && p) return p;
  throw std::bad_alloc();
}

}  // namespace

// The stores are separate: a request from another thread between them stays in the largest but
// drops out of the total.
void reset() {
  g_largest.store(0, std::memory_order_relaxed);
  g_total.store(0, std::memory_order_relaxed);
}
std::size_t largestRequest() { return g_largest.load(std::memory_order_relaxed); }
std::size_t totalRequested() { return g_total.load(std::memory_order_relaxed); }

}  // namespace cappednew

void* operator new(std::size_t size) { return cappednew::allocate(size); }
void* operator new[](std::size_t size) { return cappednew::allocate(size); }
// The helper reports refusal by throwing, which would terminate the program if it left a noexcept
// function, so it becomes null here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return cappednew::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return cappednew::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) { return cappednew::allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return cappednew::allocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// Takes the throwing aligned path too, so the cap and counters apply equally to nothrow requests.
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return cappednew::allocateAligned(size, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return cappednew::allocateAligned(size, a);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
