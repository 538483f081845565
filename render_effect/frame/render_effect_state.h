// Process-wide state of the render effect shared by its command handlers:
// the effect-wide mutex, the one renderer and the time of the last render.
// (The AEGP plug-in id from global setup is the shared g_aegpPluginId.)
#pragma once

#include <cstdint>
#include <mutex>

struct RendererContext;

// Held by pre-render, render, parameter changes, sequence and global
// setdown; the idle-memory export only tries it. Guards the layer registry,
// the renderer and g_lastRenderMs.
extern std::mutex g_renderEffectMutex;
// The effect's one renderer, made at first use by a render; null until then
// and after an idle release or global setdown.
extern RendererContext* g_renderEffectRenderer;
// Steady-clock milliseconds when a smart render last took the render lock.
extern int64_t g_lastRenderMs;
