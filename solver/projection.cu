#include "nmb_cuda.h"

#include "solver/projection.h"

#include "solver/pressure_operator.h"
#include "solver/transport_sampling.h"

using namespace transport;

__global__ void __launch_bounds__(1024)
    divergenceTileKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                         const float* expansion, float* divergence) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const __half* u = tileCore(velX, slot);
  const __half* v = tileCore(velY, slot);
  const __half* w = tileCore(velZ, slot);
  const float* e = tileCore(expansion, slot);
  float* d = tileCore(divergence, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const float div = ((load(u, i + 1) - load(u, i)) + (load(v, i + kRow) - load(v, i))) +
                      (load(w, i + kPlane) - load(w, i));
    d[i] = div - e[i];
  }
}

__global__ void __launch_bounds__(1024) clearTileKernel(const int32_t* activeList, float* buffer, float value) {
  float* c = tileCore(buffer, activeList[blockIdx.x]);
  for (int32_t z = 0; z < kTileSize; ++z) c[at(threadIdx.x, threadIdx.y, z)] = value;
}

__global__ void __launch_bounds__(1024)
    projectFusedKernel(const int32_t* activeList, const int32_t* faceNeighbours, const float* pressure,
                       __half* velX, __half* velY, __half* velZ, float gradientScale, float farFieldWeight) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const pressure::FaceSlots nb = pressure::loadFaceSlots(faceNeighbours, slot);
  const float* p = tileCore(pressure, slot);
  __half* vel[3] = {tileCore(velX, slot), tileCore(velY, slot), tileCore(velZ, slot)};
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const float own = p[i];
#pragma unroll
    for (int32_t axis = 0; axis < 3; ++axis) {
      const float low = pressure::neighbourValue(pressure, p, nb, 2 * axis, x, y, z, own, farFieldWeight);
      store(vel[axis], i, load(vel[axis], i) - gradientScale * (own - low));
    }
  }
}

cudaError_t launchDivergenceTile(int32_t activeCount, const int32_t* activeList, const __half* velX,
                                 const __half* velY, const __half* velZ, const float* expansion, float* divergence,
                                 cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(divergenceTileKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, velX, velY, velZ, expansion, divergence);
  return cudaPeekAtLastError();
}

cudaError_t launchClearTile(int32_t activeCount, const int32_t* activeList, float* buffer, float value,
                            cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(clearTileKernel, activeCount, dim3(32, 32), 0, stream)(activeList, buffer, value);
  return cudaPeekAtLastError();
}

cudaError_t launchProjectFused(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours,
                               const float* pressure, __half* velX, __half* velY, __half* velZ, float gradientScale,
                               float farFieldWeight, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(projectFusedKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, faceNeighbours, pressure, velX, velY, velZ, gradientScale, farFieldWeight);
  return cudaPeekAtLastError();
}
