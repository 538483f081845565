// Writes of a layer's transform streams through the host's stream suite, as
// both effects use them when they create and place a Null layer.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

// Which suites, layer and time a layer-stream write uses.
struct LayerStreamContext {
  const AEGP_StreamSuite11* streams;
  AEGP_PluginID pluginId;
  AEGP_LayerH layer;
  A_Time layerTime;
};
// Replace a layer stream's value at the context's layer time: the stream's
// value (after expressions) is read, changed and written back; a stream or
// value that cannot be had is skipped silently. Every stream and value taken
// is disposed of.
void setLayerStreamValue(const LayerStreamContext& c, AEGP_LayerStream stream, double value);
void setLayerStreamValue3d(const LayerStreamContext& c, AEGP_LayerStream stream, double x, double y, double z);
