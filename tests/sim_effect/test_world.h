// A host world of T pixels (four channels each) with its own memory, every
// channel set to `fill`.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstddef>
#include <vector>

template <typename T>
struct TestWorld {
  TestWorld(int w, int h, T fill = T(0)) : pixels(size_t(w) * size_t(h) * 4, fill) {
    world.data = pixels.data();
    world.width = w;
    world.height = h;
    world.rowbytes = A_long(w * 4 * sizeof(T));
  }
  T* at(int x, int y) { return pixels.data() + (size_t(y) * size_t(world.width) + size_t(x)) * 4; }
  std::vector<T> pixels;
  PF_EffectWorld world{};
};
