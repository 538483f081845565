// The verbose dump of one frame's SimParams: every group of the record on
// its own line of the debug log, at log level 2 only.
#pragma once

#include <cstdint>

struct SimParams;

// Writes the "== simParams DUMP f<frame> ==" block: time, pressure, decay,
// buoyancy, wind, turbulence, forces, combustion, emitter, curve, layer,
// momentum, live decay and camera cull lines, then the closing line.
void dumpSimParams(int32_t frame, const SimParams& params, int32_t resolution, float vsScale, float forceScale,
                   float sizeScale);
