// Immortal<T>: an object built in place on first use and never destroyed, for
// state that code running at process exit (static destructors, late log
// lines) may still reach. Declared as a function-local static, it lives in
// the module's own storage rather than on the heap: a plug-in the host
// unloads leaves nothing behind, where an object made with new and held by a
// static pointer would stay allocated with nothing pointing at it.
#pragma once

#include <new>
#include <utility>

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
