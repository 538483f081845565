/*
 * Defines the mutex, renderer pointer and render time shared process-wide.
 */
#include "render_effect/frame/render_effect_state.h"

std::mutex g_renderEffectMutex;
RendererContext* g_renderEffectRenderer = nullptr;
int64_t g_lastRenderMs = 0;
