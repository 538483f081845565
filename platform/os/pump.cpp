#include "nmb_os/pump.h"

#include <deque>
#include <mutex>

namespace nmbos {
namespace {
std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
}  // namespace

void postMessage(std::function<void()> work) {
  if (!work) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_queue.push_back(std::move(work));
}

int pumpMessages() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    now.swap(g_queue);
  }
  // Run outside the lock: the work may post more (it waits for the next pump).
  for (auto& w : now) w();
  return int(now.size());
}

int pendingMessages() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return int(g_queue.size());
}

}  // namespace nmbos
