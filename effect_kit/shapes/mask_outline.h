// Layer outlines: the path a comp layer gives the simulation to emit along,
// as a polyline in layer pixels (y down, before the layer's transform). A
// shape layer's first visible shape item when it has one, otherwise the
// layer's first mask.
//
// A failed host call ends the reading with false and nothing reported; a
// host suite that cannot be acquired throws 516. Every stream, value and
// mask reference taken is disposed of before returning.
#pragma once

#include <nmb_host/suites.h>

#include "effect_kit/shapes/path_geometry.h"

struct MaskOutline {
  Polyline points;
  bool closed = false;  // closed masks, rectangles, ellipses, stars and closed free paths
};

// The outline walk of the layer's shape contents, else readLayerMasks. True
// when an outline of at least 2 points was found.
bool collectLayerOutlines(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer,
                          const A_Time& compTime, MaskOutline& outline);

// The layer's first mask, whatever its mode, inversion, opacity, feather or
// expansion, flattened under the identity. Starts from empty points and
// closed false; true when the mask gives at least 2 points.
bool readLayerMasks(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                    MaskOutline& outline);
