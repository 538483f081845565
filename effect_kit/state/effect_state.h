// Process-wide state of the simulation effect shared by its command
// handlers: the effect-wide mutex, the AEGP plug-in id and the one renderer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/host_callbacks.h"

// Held by every handler that touches a SimEntry, a SimSolver or the renderer.
extern std::mutex g_effectMutex;
// g_preemptCount, raised by an export waiting for g_effectMutex, lives with
// the simulation's abort check (core/host_callbacks.h).
// True on the thread that runs a sequence export while it holds
// g_effectMutex: host commands that reach the effect on that thread through
// the messages the export pumps must not wait for the mutex.
bool exportHoldsEffectMutex();
void setExportHoldsEffectMutex(bool held);
// The AEGP plug-in id from global setup; 0 when the host has no suites.
extern std::atomic<int32_t> g_aegpPluginId;

// Once-per-process decisions that several host threads may reach at the same
// time: the GPU problem dialog is shown once, and the CUDA device is chosen
// from the host's devices once. The first caller claims a flag with
// claimOnce and acts; every later caller gets false.
extern std::atomic<bool> g_gpuProblemShown;
extern std::atomic<bool> g_deviceChoiceMade;
bool claimOnce(std::atomic<bool>& flag);

// The effect's one renderer, created at first use by ensureSolver and
// destroyed at global setdown. The volume renderer supplies its lifecycle
// through RendererServices: the volume renderer's own unless a test swaps it.
struct RendererContext;
extern RendererContext* g_sharedRenderer;

struct RendererServices {
  bool (*create)(RendererContext** out) = nullptr;
  void (*destroy)(RendererContext* context) = nullptr;
  // One-line GPU description for the start-up banner.
  void (*formatGpuInfoLine)(char* buffer, int32_t size) = nullptr;
};
// The volume renderer's create, destroy and GPU description.
RendererServices defaultRendererServices();
void setRendererServices(const RendererServices& services);
const RendererServices& rendererServices();
// Creates g_sharedRenderer when it does not exist; false (logged) when it
// cannot be made.
bool ensureSharedRenderer();
// Destroys g_sharedRenderer when it exists.
void destroySharedRenderer();
