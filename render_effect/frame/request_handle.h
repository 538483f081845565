// The RenderRequest as pre-render data: a zeroed heap block handed to the
// host together with deleteRenderRequest as its delete callback. The host
// frees it through the callback after the frame's smart render, and also
// when it drops the frame after pre-render (a cache hit, a cancelled
// render), so no path leaks it and smart render never frees it itself.
// Beside the request (not in its fixed layout) the block holds where
// pre-render placed the frame's volumes, for smart render to place them
// again by the files it loads.
#pragma once

#include "render_effect/frame/frame_placement.h"
#include "render_effect/frame/render_request.h"

// A zero-filled request, or null when there is no memory for one.
RenderRequest* newRenderRequest();
// The host's delete callback of the pre-render data; null does nothing.
void deleteRenderRequest(void* request);
// The placement kept beside a request newRenderRequest made (not valid
// until pre-render placed the frame).
FramePlacement& placementOf(RenderRequest& request);
