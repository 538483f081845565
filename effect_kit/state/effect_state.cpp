/*
 * Holds the effect's shared state and manages the one renderer through a replaceable table of
 * functions. ensureSharedRenderer and destroySharedRenderer take no lock themselves, so callers
 * hold g_effectMutex around them.
 */
#include "effect_kit/state/effect_state.h"

#include "core/debug_log.h"
#include "renderer/gpu_probe.h"
#include "renderer/renderer_context.h"

std::mutex g_effectMutex;
std::atomic<int32_t> g_aegpPluginId{0};
RendererContext* g_sharedRenderer = nullptr;
std::atomic<bool> g_gpuProblemShown{false};
std::atomic<bool> g_deviceChoiceMade{false};

// The exchange reads and sets the flag in one step, so of several threads arriving together
// exactly one sees the old false.
bool claimOnce(std::atomic<bool>& flag) { return !flag.exchange(true); }

namespace {
RendererServices& services() {
  static RendererServices s = defaultRendererServices();
  return s;
}
}  // namespace

RendererServices defaultRendererServices() {
  RendererServices s;
  s.create = createRenderer;
  s.destroy = destroyRenderer;
  s.formatGpuInfoLine = formatGpuInfoLine;
  return s;
}

void setRendererServices(const RendererServices& s) { services() = s; }
const RendererServices& rendererServices() { return services(); }

bool ensureSharedRenderer() {
  if (g_sharedRenderer) return true;
  const RendererServices& s = services();
  if (!s.create || !s.create(&g_sharedRenderer) || !g_sharedRenderer) {
    // Drops a pointer left by a failed create, so the next call tries again.
    g_sharedRenderer = nullptr;
    logWarning("renderer create FAILED");
    return false;
  }
  return true;
}

void destroySharedRenderer() {
  if (!g_sharedRenderer) return;
  if (services().destroy) services().destroy(g_sharedRenderer);
  g_sharedRenderer = nullptr;
}

namespace {
// One flag per thread, so other threads still wait for the mutex.
thread_local bool t_exportHoldsEffectMutex = false;
}  // namespace

bool exportHoldsEffectMutex() { return t_exportHoldsEffectMutex; }
void setExportHoldsEffectMutex(bool held) { t_exportHoldsEffectMutex = held; }
