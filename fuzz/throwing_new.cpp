// Global operator new and delete of the fuzz binary, on malloc and free.
//
// Damaged files make the VDB library ask for absurd buffers (a truncated
// blosc chunk reads as ~100 TB). In the normal build that is a bad_alloc the
// readers catch and turn into a load error; AddressSanitizer's own operator
// new instead ends the process, whatever allocator_may_return_null says. With
// these definitions the sanitizer's (intercepted) malloc returns null for such
// a size and new throws as the standard says, so the fuzzer sees what a user
// would: a refused file. Heap checking still goes through the intercepted
// malloc and free; only new/delete mismatch reports are lost.
//
// A single request over 256 MiB is refused the same way: the library sizes
// strings and buffers from lengths in the file, and a damaged length of a few
// GB is filled byte by byte, which under the sanitizer takes longer than the
// fuzzer's timeout. On a user's machine that file costs a second and then fails
// to read; here it fails at once, the same outcome.
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kLargestRequest = std::size_t(256) << 20;

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (size > kLargestRequest) throw std::bad_alloc();
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  if (size == 0) size = 1;
  if (size > kLargestRequest) throw std::bad_alloc();
  void* p = nullptr;
  const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  if (posix_memalign(&p, a, size) == 0 && p) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return size > kLargestRequest ? nullptr : std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return size > kLargestRequest ? nullptr : std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
