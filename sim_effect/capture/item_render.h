// A layer's source item rendered at one layer time through the host's render
// services, at 16 bits a channel and the given downsample factors: the frame
// is checked out for the caller's reading and checked back in on every path.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <functional>

enum class ItemRender {
  kFailed,    // a missing suite, or the render options or the render failed
  kNoPixels,  // rendered, but the frame gave no world with pixels
  kRendered,  // `read` saw the frame's pixels
};

// Renders `item` at `layerTime` and calls `read` with the frame's world and
// its type while the frame is checked out. No Render Options suite fails
// with the host's missing-suite error (13) thrown out of the suite scope.
ItemRender renderItemFrame(const PF_InData* in, AEGP_ItemH item, const A_Time& layerTime, A_short downsampleX,
                           A_short downsampleY,
                           const std::function<void(const PF_EffectWorld& pixels, AEGP_WorldType type)>& read);
