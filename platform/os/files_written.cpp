#include "nmb_os/files_written.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace nmbos {
namespace {

// Names are laid end to end in one block, each ending in a zero; the index
// points at them. A name is published by the count (release) once written,
// and never moves, so a reader needs no lock.
constexpr size_t kNameBytes = size_t(4) << 20;
constexpr size_t kMostNames = 65536;
char g_names[kNameBytes];
const char* g_index[kMostNames];
size_t g_used = 0;                   // bytes of g_names taken, under g_mutex
std::atomic<size_t> g_count{0};
std::atomic<bool> g_whole{true};
std::mutex g_mutex;                  // between writers

}  // namespace

bool reportFileWritten(const char* path) {
  if (!path) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const size_t n = std::strlen(path) + 1;
  const size_t count = g_count.load(std::memory_order_relaxed);
  if (count == kMostNames || kNameBytes - g_used < n) {
    g_whole.store(false);
    return false;
  }
  char* name = g_names + g_used;
  std::memcpy(name, path, n);
  g_used += n;
  g_index[count] = name;
  g_count.store(count + 1, std::memory_order_release);
  return true;
}

size_t filesWrittenCount() { return g_count.load(std::memory_order_acquire); }

const char* fileWritten(size_t i) { return i < filesWrittenCount() ? g_index[i] : nullptr; }

bool filesWrittenWhole() { return g_whole.load(); }

}  // namespace nmbos
