// Device and pinned host memory of the CPU device layer: allocations, pitched
// allocations, host registration, copies, memsets and symbol copies.
//
// Device memory is host memory handed out and tracked by the layer. Fresh
// device memory is filled with the poison pattern, so a kernel that reads
// what nobody wrote sees NaN. Copies and memsets check their pointers as the
// runtime does on a unified address space: a side the copy kind names as
// device memory must be memory the device can reach, a side named as host
// memory must not be device memory, and a device range must lie inside its
// allocation.
#include "nmb/cpu_runtime.h"
#include "state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace nmb::detail {
namespace {

constexpr size_t kAllocAlign = 256;
constexpr size_t kPitchAlign = 512;  // the device's texture alignment
// Poisoned allocations from this size on are mapped copy-on-write from a
// poison file instead of written: a GiB buffer costs nothing until used.
constexpr size_t kMappedFrom = size_t(1) << 20;
constexpr size_t kPoisonChunk = size_t(16) << 20;
constexpr size_t kPage = 4096;

// A memfd of kPoisonChunk poison bytes, made once.
int poisonFile() {
  static const int fd = [] {
    const int f = ::memfd_create("nmb-poison", MFD_CLOEXEC);
    if (f < 0 || ::ftruncate(f, static_cast<off_t>(kPoisonChunk)) != 0 || !fillWithPoison(f, kPoisonChunk))
      return -1;
    return f;
  }();
  return fd;
}

// `bytes` (a multiple of the page size) of poison: every chunk of the range
// is a private mapping of the poison file, so reads share its pages and the
// first write to a page copies it.
void* mapPoisoned(size_t bytes) {
  const int fd = poisonFile();
  if (fd < 0) return nullptr;
  void* base = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  for (size_t off = 0; off < bytes; off += kPoisonChunk) {
    void* at = static_cast<char*>(base) + off;
    if (::mmap(at, std::min(kPoisonChunk, bytes - off), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) ==
        MAP_FAILED) {
      ::munmap(base, bytes);
      return nullptr;
    }
  }
  return base;
}

struct DeviceBlock {
  size_t accounted;  // bytes counted against device memory
  size_t mappedBytes;  // length of the poison mapping, 0 for heap memory
};

struct HostRange {
  size_t size;
  bool registered;  // cudaHostRegister (else cudaHostAlloc)
};

struct MemoryRegistry {
  std::mutex mutex;
  std::map<uintptr_t, size_t> device;   // start -> requested bytes
  std::map<uintptr_t, DeviceBlock> blocks;  // start -> how it was made
  std::map<uintptr_t, HostRange> host;  // start -> pinned range
};

MemoryRegistry& registry() {
  static auto* r = new MemoryRegistry();  // never destroyed: used at exit
  return *r;
}

// The entry of `m` whose [start, start + size) holds p; end() otherwise.
template <class Map, class SizeOf>
typename Map::const_iterator containing(const Map& m, uintptr_t p, SizeOf sizeOf) {
  auto it = m.upper_bound(p);
  if (it == m.begin()) return m.end();
  --it;
  return p - it->first < std::max<size_t>(sizeOf(it->second), 1) ? it : m.end();
}

size_t plainSize(size_t s) { return s; }
size_t hostSize(const HostRange& r) { return r.size; }

}  // namespace

bool fillWithPoison(int fd, size_t bytes) {
  static const std::vector<unsigned char> pattern(size_t(64) << 10, static_cast<unsigned char>(kPoisonByte));
  for (size_t off = 0; off < bytes;) {
    const ssize_t n = ::pwrite(fd, pattern.data(), std::min(pattern.size(), bytes - off), static_cast<off_t>(off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

MemoryKind classifyMemory(const void* ptr, size_t* bytesToEnd) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (bytesToEnd) *bytesToEnd = SIZE_MAX;
  {
    MemoryRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto d = containing(r.device, p, plainSize);
    if (d != r.device.end()) {
      if (bytesToEnd) *bytesToEnd = d->second - (p - d->first);
      return MemoryKind::Device;
    }
    auto h = containing(r.host, p, hostSize);
    if (h != r.host.end()) {
      if (bytesToEnd) *bytesToEnd = h->second.size - (p - h->first);
      return MemoryKind::Pinned;
    }
  }
  return isMappedDeviceAddress(ptr) ? MemoryKind::Mapped : MemoryKind::Pageable;
}

bool isDeviceAllocation(const void* ptr, size_t* sizeOut) {
  MemoryRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto d = containing(r.device, reinterpret_cast<uintptr_t>(ptr), plainSize);
  if (d == r.device.end()) return false;
  if (sizeOut) *sizeOut = d->second;
  return true;
}

bool isHostAllocation(const void* ptr) { return classifyMemory(ptr) == MemoryKind::Pinned; }

}  // namespace nmb::detail

using namespace nmb::detail;

namespace {

#define NMB_REQUIRE_CONTEXT() \
  do { if (cudaError_t e_ = contextError()) return setLastError(e_); } while (0)

bool validKind(cudaMemcpyKind kind) {
  return kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost ||
         kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

bool deviceReachable(MemoryKind k) { return k != MemoryKind::Pageable; }
bool hostSide(MemoryKind k) { return k == MemoryKind::Pageable || k == MemoryKind::Pinned; }

// One side of a copy: where it points, how many bytes it spans, and whether
// it is a symbol (a device variable of the program, always reachable).
struct CopySide {
  const void* ptr;
  size_t bytes;
  bool symbol;
  MemoryKind kind;
};

// Checks one side against the copy kind (`asDevice`: the kind names this side
// as device memory; unset for cudaMemcpyDefault) and its allocation's end.
cudaError_t checkSide(CopySide& s, int asDevice) {
  if (s.symbol) {
    s.kind = MemoryKind::Device;
    return cudaSuccess;
  }
  size_t toEnd = 0;
  s.kind = classifyMemory(s.ptr, &toEnd);
  if (asDevice == 1 && !deviceReachable(s.kind)) return cudaErrorInvalidValue;
  if (asDevice == 0 && !hostSide(s.kind)) return cudaErrorInvalidValue;
  if (s.bytes > toEnd) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// Work item that copies bytes; `owned` holds a snapshot of pageable source
// bytes taken at the call.
struct CopyWork {
  void* dst;
  const void* src;
  size_t dpitch, spitch, width, height;
  std::vector<unsigned char> owned;
  static void run(void* p) {
    auto* c = static_cast<CopyWork*>(p);
    const unsigned char* src = c->owned.empty() ? static_cast<const unsigned char*>(c->src) : c->owned.data();
    if (c->height == 1) {
      std::memmove(c->dst, src, c->width);
      return;
    }
    for (size_t row = 0; row < c->height; ++row)
      std::memmove(static_cast<unsigned char*>(c->dst) + row * c->dpitch, src + row * c->spitch, c->width);
  }
  static void dispose(void* p) { delete static_cast<CopyWork*>(p); }
};

enum SymbolSide { kNoSymbol, kSymbolDst, kSymbolSrc };

cudaError_t issueCopy(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                      cudaMemcpyKind kind, cudaStream_t stream, bool async, SymbolSide symbol = kNoSymbol) {
  NMB_REQUIRE_CONTEXT();
  if (!validKind(kind)) return setLastError(cudaErrorInvalidMemcpyDirection);
  if (width == 0 || height == 0) return cudaSuccess;
  if (!dst || !src) return setLastError(cudaErrorInvalidValue);
  if (height > 1 && (dpitch < width || spitch < width)) return setLastError(cudaErrorInvalidPitchValue);
  if (async && !validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  CopySide d{dst, (height - 1) * dpitch + width, symbol == kSymbolDst, MemoryKind::Pageable};
  CopySide s{src, (height - 1) * spitch + width, symbol == kSymbolSrc, MemoryKind::Pageable};
  const int srcAsDevice = kind == cudaMemcpyDefault ? -1
                          : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice) ? 1 : 0;
  const int dstAsDevice = kind == cudaMemcpyDefault ? -1
                          : (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice) ? 1 : 0;
  if (cudaError_t e = checkSide(d, dstAsDevice)) return setLastError(e);
  if (cudaError_t e = checkSide(s, srcAsDevice)) return setLastError(e);
  auto* work = new CopyWork{dst, src, dpitch, spitch, width, height, {}};
  if (!async) {
    runSynchronously({&CopyWork::run, work, &CopyWork::dispose});
    return cudaSuccess;
  }
  // An asynchronous copy from pageable host memory takes its bytes at the
  // call: the caller may reuse the buffer (often a local) at once. Pinned
  // memory is read when the copy runs, as the device does.
  if (deferredStreams() && s.kind == MemoryKind::Pageable)
    work->owned.assign(static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + s.bytes);
  enqueue(stream, {&CopyWork::run, work, &CopyWork::dispose});
  return cudaSuccess;
}

struct SetWork {
  void* dst;
  int value;
  size_t count;
  static void run(void* p) {
    auto* w = static_cast<SetWork*>(p);
    std::memset(w->dst, w->value, w->count);
  }
  static void dispose(void* p) { delete static_cast<SetWork*>(p); }
};

// A memset writes through the device: the range must be device-reachable
// memory inside its allocation.
cudaError_t checkMemset(const void* p, size_t count) {
  size_t toEnd = 0;
  if (!deviceReachable(classifyMemory(p, &toEnd)) || count > toEnd) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t allocateDevice(void** devPtr, size_t size) {
  const size_t rounded = (size + kAllocAlign - 1) & ~(kAllocAlign - 1);
  if (rounded < size || !acquireDeviceBytes(rounded)) return cudaErrorMemoryAllocation;
  const bool poison = poisonFreshMemory();
  void* p = nullptr;
  size_t mapped = 0;
  if (poison && rounded >= kMappedFrom) {
    mapped = (rounded + kPage - 1) & ~(kPage - 1);
    p = mapPoisoned(mapped);
  } else {
    p = std::aligned_alloc(kAllocAlign, rounded);
    if (p && poison) std::memset(p, kPoisonByte, rounded);
  }
  if (!p) {
    releaseDeviceBytes(rounded);
    return cudaErrorMemoryAllocation;
  }
  MemoryRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.device[reinterpret_cast<uintptr_t>(p)] = size;
  r.blocks[reinterpret_cast<uintptr_t>(p)] = DeviceBlock{rounded, mapped};
  *devPtr = p;
  return cudaSuccess;
}

// Calls that release an object still do so on a faulted context, then report
// the fault.
cudaError_t afterRelease() {
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  if (cudaError_t e = deviceError()) return setLastError(e);
  if (!attributes) return setLastError(cudaErrorInvalidValue);
  std::memset(attributes, 0, sizeof(*attributes));
  int device = 0;
  cudaGetDevice(&device);
  switch (classifyMemory(ptr)) {
    case MemoryKind::Device:
    case MemoryKind::Mapped:
      attributes->type = cudaMemoryTypeDevice;
      attributes->device = device;
      attributes->devicePointer = const_cast<void*>(ptr);
      break;
    case MemoryKind::Pinned:
      attributes->type = cudaMemoryTypeHost;
      attributes->hostPointer = const_cast<void*>(ptr);
      attributes->devicePointer = const_cast<void*>(ptr);
      break;
    case MemoryKind::Pageable:
      attributes->type = cudaMemoryTypeUnregistered;
      attributes->device = -2;
      break;
  }
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  NMB_REQUIRE_CONTEXT();
  if (!devPtr) return setLastError(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (size == 0) return cudaSuccess;
  return setLastError(allocateDevice(devPtr, size));
}

// Rows are padded to the device's texture alignment.
cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  NMB_REQUIRE_CONTEXT();
  if (!devPtr || !pitch) return setLastError(cudaErrorInvalidValue);
  *devPtr = nullptr;
  *pitch = 0;
  if (width == 0 || height == 0) return cudaSuccess;
  const size_t p = (width + kPitchAlign - 1) & ~(kPitchAlign - 1);
  if (p < width || height > SIZE_MAX / p) return setLastError(cudaErrorMemoryAllocation);
  if (cudaError_t e = allocateDevice(devPtr, p * height)) return setLastError(e);
  *pitch = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (!devPtr) return cudaSuccess;
  if (cudaError_t e = deviceError()) return setLastError(e);
  DeviceBlock block{};
  {
    MemoryRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.blocks.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.blocks.end()) return setLastError(cudaErrorInvalidValue);
    block = it->second;
    r.blocks.erase(it);
    r.device.erase(reinterpret_cast<uintptr_t>(devPtr));
  }
  synchronizeAllStreams();  // cudaFree synchronises with the device
  if (block.mappedBytes) ::munmap(devPtr, block.mappedBytes);
  else std::free(devPtr);
  releaseDeviceBytes(block.accounted);
  return afterRelease();
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  NMB_REQUIRE_CONTEXT();
  constexpr unsigned kKnown = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  if (!pHost || (flags & ~kKnown) != 0) return setLastError(cudaErrorInvalidValue);
  *pHost = nullptr;
  if (size == 0) return cudaSuccess;
  void* p = std::aligned_alloc(4096, (size + 4095) & ~size_t(4095));
  if (!p) return setLastError(cudaErrorMemoryAllocation);
  MemoryRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.host[reinterpret_cast<uintptr_t>(p)] = HostRange{size, false};
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, 0); }

cudaError_t cudaFreeHost(void* ptr) {
  if (!ptr) return cudaSuccess;
  if (cudaError_t e = deviceError()) return setLastError(e);
  {
    MemoryRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.host.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == r.host.end() || it->second.registered) return setLastError(cudaErrorInvalidValue);
    r.host.erase(it);
  }
  synchronizeAllStreams();
  std::free(ptr);
  return afterRelease();
}

// Registered host memory is pinned memory to every other call. I/O memory
// (a device's registers) does not exist here.
cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  NMB_REQUIRE_CONTEXT();
  constexpr unsigned kKnown = cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory |
                              cudaHostRegisterReadOnly;
  if (!ptr || size == 0 || (flags & ~kKnown) != 0) return setLastError(cudaErrorInvalidValue);
  if (flags & cudaHostRegisterIoMemory) return setLastError(cudaErrorNotSupported);
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (p + size < p) return setLastError(cudaErrorInvalidValue);
  const MemoryKind first = classifyMemory(ptr), last = classifyMemory(static_cast<char*>(ptr) + size - 1);
  if (first == MemoryKind::Device || first == MemoryKind::Mapped || last == MemoryKind::Device ||
      last == MemoryKind::Mapped)
    return setLastError(cudaErrorInvalidValue);
  MemoryRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Any overlap with pinned memory: the last range starting before the end.
  auto it = r.host.lower_bound(p + size);
  if (it != r.host.begin() && std::prev(it)->first + std::prev(it)->second.size > p)
    return setLastError(cudaErrorHostMemoryAlreadyRegistered);
  r.host[p] = HostRange{size, true};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  if (cudaError_t e = deviceError()) return setLastError(e);
  if (!ptr) return setLastError(cudaErrorInvalidValue);
  {
    MemoryRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.host.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == r.host.end() || !it->second.registered) return setLastError(cudaErrorHostMemoryNotRegistered);
    r.host.erase(it);
  }
  synchronizeAllStreams();  // queued copies may still read it
  return afterRelease();
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return issueCopy(dst, count, src, count, count, 1, kind, nullptr, false);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return issueCopy(dst, count, src, count, count, 1, kind, stream, true);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  return issueCopy(dst, dpitch, src, spitch, width, height, kind, nullptr, false);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  return issueCopy(dst, dpitch, src, spitch, width, height, kind, stream, true);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  NMB_REQUIRE_CONTEXT();
  if (count == 0) return cudaSuccess;
  if (!devPtr) return setLastError(cudaErrorInvalidValue);
  if (cudaError_t e = checkMemset(devPtr, count)) return setLastError(e);
  runSynchronously({&SetWork::run, new SetWork{devPtr, value, count}, &SetWork::dispose});
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  NMB_REQUIRE_CONTEXT();
  if (count == 0) return cudaSuccess;
  if (!devPtr) return setLastError(cudaErrorInvalidValue);
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  if (cudaError_t e = checkMemset(devPtr, count)) return setLastError(e);
  enqueue(stream, {&SetWork::run, new SetWork{devPtr, value, count}, &SetWork::dispose});
  return cudaSuccess;
}

cudaError_t nmbMemcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                              cudaMemcpyKind kind, cudaStream_t stream, int async) {
  NMB_REQUIRE_CONTEXT();
  if (!symbol) return setLastError(cudaErrorInvalidSymbol);
  if (offset > symbolSize || count > symbolSize - offset) return setLastError(cudaErrorInvalidValue);
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return setLastError(cudaErrorInvalidMemcpyDirection);
  return issueCopy(static_cast<char*>(symbol) + offset, count, src, count, count, 1, kind, stream, async != 0,
                   kSymbolDst);
}

cudaError_t nmbMemcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                                cudaMemcpyKind kind, cudaStream_t stream, int async) {
  NMB_REQUIRE_CONTEXT();
  if (!symbol) return setLastError(cudaErrorInvalidSymbol);
  if (offset > symbolSize || count > symbolSize - offset) return setLastError(cudaErrorInvalidValue);
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return setLastError(cudaErrorInvalidMemcpyDirection);
  return issueCopy(dst, count, static_cast<const char*>(symbol) + offset, count, count, 1, kind, stream,
                   async != 0, kSymbolSrc);
}

}  // extern "C"
