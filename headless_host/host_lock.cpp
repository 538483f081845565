#include "host_lock.h"

#include <atomic>

namespace vhost {
namespace {
std::mutex g_mutex;
std::atomic<std::thread::id> g_owner{};
int g_depth = 0;  // only the owner touches it
}  // namespace

void HostLock::acquire() {
  if (g_owner.load() == std::this_thread::get_id()) {
    ++g_depth;
    return;
  }
  g_mutex.lock();
  g_owner.store(std::this_thread::get_id());
  g_depth = 1;
}

void HostLock::release() {
  if (g_owner.load() != std::this_thread::get_id()) return;
  if (--g_depth == 0) {
    g_owner.store(std::thread::id());
    g_mutex.unlock();
  }
}

int HostLock::releaseAll() {
  if (g_owner.load() != std::this_thread::get_id()) return 0;
  const int depth = g_depth;
  g_depth = 0;
  g_owner.store(std::thread::id());
  g_mutex.unlock();
  return depth;
}

void HostLock::reacquire(int depth) {
  if (depth <= 0) return;
  g_mutex.lock();
  g_owner.store(std::this_thread::get_id());
  g_depth = depth;
}

}  // namespace vhost
