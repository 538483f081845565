// The layer registry: instance keys and ids, eviction down to four loaded
// layers, release of one layer, and the idle-memory export the simulation
// effect calls (busy lock, other device, nothing wanted, idle ordering, the
// renderer, the caller's context).
#include "fake_host.h"
#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/host_callbacks.h"
#include "nmb_cuda.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_effect_state.h"
#include "renderer/renderer_context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

class LayerRegistry : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    clearLayerRegistry();
    g_layerUseStamps.clear();
    g_layerLastUseMs.clear();
    if (g_renderEffectRenderer) destroyRenderer(g_renderEffectRenderer);
    g_renderEffectRenderer = nullptr;
  }
  // A loaded layer holding `bytes` of device memory, last used `idleMs` ago.
  static void loadLayer(uint32_t id, uint64_t bytes, int64_t idleMs) {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    NvdbState* s = getOrCreateNvdbState(id);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(allocDeviceArray16(&s->density, bytes / 2));
    g_layerLastUseMs[id] = steadyClockMs() - idleMs;
  }
};

TEST_F(LayerRegistry, FiveLayersInTurnThenTheFirstEvictsTheSecond) {
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  EXPECT_EQ(getOrCreateNvdbState(0), nullptr);
  for (uint32_t id : {1u, 2u, 3u, 4u, 5u}) ASSERT_NE(getOrCreateNvdbState(id), nullptr);
  EXPECT_EQ(g_layerStates.size(), 5u);  // looking up E evicted nothing
  NvdbState* a = g_layerStates[1].get();
  EXPECT_EQ(getOrCreateNvdbState(1), a);  // A again: B goes
  EXPECT_EQ(g_layerStates.size(), 4u);
  EXPECT_EQ(g_layerStates.count(2), 0u);
  EXPECT_EQ(g_layerUseStamps.count(2), 0u);
  for (uint32_t id : {1u, 3u, 4u, 5u}) EXPECT_EQ(g_layerStates.count(id), 1u);
}

TEST_F(LayerRegistry, ReleaseFreesEveryStateOfTheIdOnly) {
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  getOrCreateNvdbState(7);
  getOrCreateNvdbState(8);
  g_combineStates[7].emplace_back(new NvdbState);
  g_velocityHistory[7].emplace_back(new NvdbState);
  g_mergeStates[7].reset(new NvdbState);
  releaseLayerState(7);
  EXPECT_EQ(g_layerStates.count(7), 0u);
  EXPECT_EQ(g_combineStates.count(7), 0u);
  EXPECT_EQ(g_velocityHistory.count(7), 0u);
  EXPECT_EQ(g_mergeStates.count(7), 0u);
  EXPECT_EQ(g_layerLastUseMs.count(7), 0u);
  EXPECT_EQ(g_layerUseStamps.count(7), 1u);  // the stamp stays
  EXPECT_EQ(g_layerStates.count(8), 1u);
  releaseLayerState(0);
}

TEST(LayerIds, KeysTokensAndFallbacks) {
  EXPECT_EQ(instanceKey(5, 12, 3), (uint64_t(5) << 32) | 12u);
  EXPECT_EQ(instanceKey(5, 0, 3), (uint64_t(5) << 32) | 0x80000003u);
  EXPECT_EQ(instanceKey(5, -1, 0), (uint64_t(5) << 32) | 0x7FFFFFFFu);
  EXPECT_EQ(instanceKey(5, 0, -1), (uint64_t(5) << 32) | 0xFFFFFFFFu);

  bool isNew = false;
  const uint32_t a = layerIdForKey(instanceKey(900, 1, 0), &isNew);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(layerIdForKey(instanceKey(900, 1, 0), &isNew), a);
  EXPECT_FALSE(isNew);
  const uint32_t b = layerIdForKey(instanceKey(900, 2, 0), &isNew);
  EXPECT_NE(a, b);
  EXPECT_EQ(findLayerIdForKey(instanceKey(900, 2, 0)), b);
  EXPECT_EQ(findLayerIdForKey(instanceKey(901, 2, 0)), 0u);

  EXPECT_EQ(fallbackLayerId(33), 33u);
  const uint32_t fresh = fallbackLayerId(0);
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fallbackLayerId(0), fresh);

  // The counter wraps past 0 without handing it out.
  g_layerIdCounter = 0;
  EXPECT_EQ(nextLayerId(), 1u);
  g_layerIdCounter = 500;
}

// Instance Token read from the passed controls; no host layer keeps the
// stored id.
TEST(LayerIds, EnsureLayerIdByTokenAndWithoutLayer) {
  fakehost::state() = fakehost::State{};
  std::vector<PF_ParamDef> defs(198);
  std::vector<PF_ParamDef*> params(198);
  for (size_t i = 0; i < defs.size(); ++i) params[i] = &defs[i];
  PF_InData in = fakehost::inData(4242);
  defs[196].u.fs_d.value = 3.9;  // truncated to 3
  const uint32_t first = ensureLayerId(&in, params.data(), 0, true);
  EXPECT_EQ(findLayerIdForKey(instanceKey(4242, 3, 0)), first);
  EXPECT_EQ(takeEffectRefLayerId(in.effect_ref), first);
  defs[196].u.fs_d.value = 4.0;
  const uint32_t second = ensureLayerId(&in, params.data(), 0, true);
  EXPECT_NE(first, second);

  PF_InData noLayer = fakehost::inData(0);
  EXPECT_EQ(ensureLayerId(&noLayer, params.data(), 17, false), 17u);
  EXPECT_NE(ensureLayerId(&noLayer, params.data(), 0, false), 0u);
}

TEST_F(LayerRegistry, IdleReleaseNeverWaitsAndChecksTheDevice) {
  loadLayer(11, 1 << 20, 60000);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder([&] {
    std::lock_guard<std::mutex> render(g_renderEffectMutex);
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return held; });
  }
  EXPECT_EQ(releaseIdleVram(1 << 30, 0, getCudaDevice()), 0u);
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(g_layerStates.count(11), 1u);
  EXPECT_EQ(releaseIdleVram(1 << 30, 0, getCudaDevice() + 1), 0u);
  EXPECT_EQ(g_layerStates.count(11), 1u);
}

TEST_F(LayerRegistry, IdleReleaseFreesOldestIdleLayersUntilEnough) {
  loadLayer(21, 4 << 20, 90000);  // oldest
  loadLayer(22, 4 << 20, 60000);
  loadLayer(23, 4 << 20, 10000);  // used 10 s ago: not idle for 30 s
  {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    getOrCreateNvdbState(24);
    g_layerLastUseMs.erase(24);  // never given a last-use time: idle
  }
  ASSERT_TRUE(createRenderer(&g_renderEffectRenderer));
  g_lastRenderMs = steadyClockMs();

  // Nothing wanted: nothing released, renderer kept.
  EXPECT_EQ(releaseIdleVram(0, 30000, getCudaDevice()), 0u);
  EXPECT_EQ(g_layerStates.size(), 4u);
  EXPECT_NE(g_renderEffectRenderer, nullptr);

  // The oldest first: one layer's worth asked for frees layer 24 (no last
  // use, so oldest), then 21 once 24 freed too little.
  const uint64_t freed = releaseIdleVram(3 << 20, 30000, getCudaDevice());
  EXPECT_GE(freed, uint64_t(3) << 20);
  EXPECT_EQ(g_layerStates.count(24), 0u);
  EXPECT_EQ(g_layerStates.count(21), 0u);
  EXPECT_EQ(g_layerStates.count(22), 1u);
  EXPECT_EQ(g_layerStates.count(23), 1u);

  // Asking for more than all idle layers hold: 22 goes, 23 stays, and the
  // renderer stays because a frame was rendered within the idle time.
  releaseIdleVram(uint64_t(1) << 40, 30000, getCudaDevice());
  EXPECT_EQ(g_layerStates.count(22), 0u);
  EXPECT_EQ(g_layerStates.count(23), 1u);
  EXPECT_NE(g_renderEffectRenderer, nullptr);

  // With the renderer idle too it goes last.
  g_lastRenderMs = steadyClockMs() - 40000;
  releaseIdleVram(uint64_t(1) << 40, 30000, getCudaDevice());
  EXPECT_EQ(g_renderEffectRenderer, nullptr);
  EXPECT_EQ(g_layerStates.count(23), 1u);
}

TEST_F(LayerRegistry, IdleReleaseRestoresTheCallersContext) {
  ASSERT_TRUE(retainGpuContext(0));
  loadLayer(31, 1 << 20, 60000);
  // The caller runs with no context current.
  ASSERT_EQ(cuCtxSetCurrent(nullptr), CUDA_SUCCESS);
  EXPECT_GT(releaseIdleVram(1, 30000, getCudaDevice()), 0u);
  CUcontext after = reinterpret_cast<CUcontext>(1);
  ASSERT_EQ(cuCtxGetCurrent(&after), CUDA_SUCCESS);
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(g_layerStates.count(31), 0u);
  makeGpuContextCurrent();
}

}  // namespace

// Releasing a layer gives back all of its state's device memory: the field
// pools, the slot-to-key table and the mattes of all four occluders.
TEST_F(LayerRegistry, ReleaseFreesEveryBufferOfTheState) {
  size_t before = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&before, &total), cudaSuccess);
  {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    NvdbState* s = getOrCreateNvdbState(31);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(allocDeviceArray16(&s->density, 1 << 18));
    ASSERT_TRUE(growNvdbArray(&s->slotToKey, 1 << 16, 8));
    ASSERT_TRUE(allocDeviceArray32(&s->matte, 1 << 16));
    for (DeviceArray& m : s->extraMattes) ASSERT_TRUE(allocDeviceArray32(&m, 1 << 16));
    size_t during = 0;
    ASSERT_EQ(cudaMemGetInfo(&during, &total), cudaSuccess);
    ASSERT_LT(during, before);
    releaseLayerState(31);
  }
  size_t after = 0;
  ASSERT_EQ(cudaMemGetInfo(&after, &total), cudaSuccess);
  EXPECT_EQ(after, before);
}
