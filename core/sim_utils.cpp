/*
 * Turns the state a SimSolver keeps between stages into answers for the step: bytes left to
 * commit, active tiles, usable fire channels. The fire pointers are gated by the live flags, not
 * by the pool's data pointer. Work that must wait for the GPU waits on the solver's own stream,
 * and both segment arrays are sized from one stored capacity.
 */
#include "nmb_cuda.h"

#include "core/sim_utils.h"

#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/tuning.h"

#include <algorithm>

namespace {
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSegmentWords = kNmbPointSegBytes / 4;  // 4-byte elements per segment
static_assert(kNmbPointSegBytes % 4 == 0);
}  // namespace

uint64_t commitHeadroom(SimSolver* sim) {
  const uint64_t budget = getVmmPageBudget();
  const uint64_t used = vmmUsedBytes();
  const uint64_t slack = kCommitSlackPages * getVmmPageSize();
  // Unsigned subtraction would wrap to a huge headroom, so both differences stop at 0.
  const uint64_t left = budget > used ? budget - used : 0;
  const uint64_t h = left > slack ? left - slack : 0;
  if (sim && sim->mgHierarchy) return h;

  uint64_t freeBytes = 0, totalBytes = 0;
  queryVramFreeTotal(&freeBytes, &totalBytes);
  // With 24 GiB in total the reserve is 768 MiB; with 8 GiB, 256 MiB is raised to 512 MiB.
  const uint64_t reserve = std::max(totalBytes / 32, 512 * kMiB);
  const uint64_t f = freeBytes > reserve + slack ? freeBytes - reserve - slack : 0;
  // A total of 0 means no memory figures, so the page budget alone decides.
  return totalBytes != 0 && f < h ? f : h;
}

bool readActiveCount(SimSolver* sim, int32_t* out) {
  if (!out) return false;
  *out = 0;
  if (!sim || !sim->activeCount.data) return false;
  int32_t count = 0;
  if (copyDeviceToHostAsync(&count, sim->activeCount.data, sizeof(count), &sim->stream) != cudaSuccess)
    return false;
  // The copy targets a local, which holds the count only once the stream has drained.
  if (cudaStreamSynchronize(sim->stream.stream) != cudaSuccess) return false;
  *out = count;
  return true;
}

bool flameOrFireSeen(const SimSolver* sim) { return sim && (sim->flameLive || sim->fireSeen); }

bool flameAndFuelLive(const SimSolver* sim) { return sim && sim->flameLive && sim->fuelLive; }

bool crackleLiveNow(const SimSolver* sim) {
  return sim && sim->flameLive && sim->crackleLive && tuning::crackleChannelOn;
}

__half* liveFuel(SimSolver* sim) {
  return flameAndFuelLive(sim) ? static_cast<__half*>(sim->fuel.data) : nullptr;
}

__half* liveFlame(SimSolver* sim) { return sim && sim->flameLive ? static_cast<__half*>(sim->flame.data) : nullptr; }

__half* liveCrackle(SimSolver* sim) {
  return crackleLiveNow(sim) ? static_cast<__half*>(sim->crackle.data) : nullptr;
}

void latchStepError(SimSolver* sim) {
  // Reading the error also clears it, even when an earlier one is already latched.
  const cudaError_t err = cudaGetLastError();
  if (sim && sim->stepError == cudaSuccess) sim->stepError = err;
}

bool growPointSegments(SimSolver* sim, int64_t n, bool withTrails) {
  if (!sim) return false;
  if (n <= 0) n = 0;
  if (sim->pointSegmentCapacity < n || !sim->pointSegments.data) {
    if (n == 0) return true;
    // For example, 1000 records become 1250, allocated as 23,750 four-byte elements.
    const int64_t capacity = n + n / 4;
    DeviceArray grown;
    if (!allocDeviceArray32(&grown, static_cast<uint64_t>(capacity) * kSegmentWords)) return false;
    // Kernels may still read the old array.
    syncCudaStream(&sim->stream);
    moveDeviceArray(&sim->pointSegments, &grown);
    sim->pointSegmentCapacity = capacity;
  }
  // Compared with the capacity, not n, so trails switched on later still get a full-size array.
  if (withTrails && sim->pointSegmentTrail.count < static_cast<uint64_t>(sim->pointSegmentCapacity)) {
    DeviceArray grown;
    if (!allocDeviceArray32(&grown, static_cast<uint64_t>(sim->pointSegmentCapacity))) return false;
    syncCudaStream(&sim->stream);
    moveDeviceArray(&sim->pointSegmentTrail, &grown);
  }
  return true;
}

void* poolHalfPointer(ChannelPool* pool, bool second) {
  if (!pool) return nullptr;
  return poolHalfPointer(pool->data, static_cast<uint64_t>(channelPoolBytes(pool, 4)), second);
}

NmbCullVolume emptyCullVolume() { return NmbCullVolume{}; }
