// The host's lock: host code runs under it, plug-in code without it. Every
// entry from the plug-in into the host (callbacks, suites) takes it, and a
// command releases it while the plug-in runs, so renders on several threads
// run the plug-in at the same time while the host's own state is touched by
// one thread at a time. Re-entrant: a plug-in that calls the host from
// inside a callback nests.
#pragma once

#include <mutex>
#include <thread>

namespace vhost {

class HostLock {
 public:
  static void acquire();
  static void release();
  // Releases every level this thread holds; returns how many, for reacquire.
  static int releaseAll();
  static void reacquire(int depth);
};

struct HostLockScope {
  HostLockScope() { HostLock::acquire(); }
  ~HostLockScope() { HostLock::release(); }
  HostLockScope(const HostLockScope&) = delete;
  HostLockScope& operator=(const HostLockScope&) = delete;
};

// Plug-in code called from host code: the lock is let go for its duration.
struct PluginCodeScope {
  int held;
  PluginCodeScope() : held(HostLock::releaseAll()) {}
  ~PluginCodeScope() { HostLock::reacquire(held); }
  PluginCodeScope(const PluginCodeScope&) = delete;
  PluginCodeScope& operator=(const PluginCodeScope&) = delete;
};

// A callback entry that takes the lock: Locked<&fn>::call has fn's signature.
template <auto F>
struct Locked;
template <typename R, typename... A, R (*F)(A...)>
struct Locked<F> {
  static R call(A... a) {
    HostLockScope lock;
    return F(a...);
  }
};

}  // namespace vhost

// In a callback table: the function behind the host's lock.
#define NMB_LOCKED(fn) (&::vhost::Locked<&fn>::call)
