// Device buffers for the device layer's tests: allocate n values, read n back.
#pragma once

#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace device_test {

template <class T>
T* deviceAlloc(size_t n) {
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  return p;
}

template <class T>
std::vector<T> download(const T* d, size_t n) {
  std::vector<T> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

}  // namespace device_test
