/*
 * Both setters hand a small lambda to one template, which owns the whole get, edit, write and
 * dispose sequence, so neither handles a stream itself.
 */
#include "effect_kit/state/layer_streams.h"

namespace {

// Gets the stream, reads its value, lets `change` edit it and writes it back.
template <typename Change>
void editLayerStream(const LayerStreamContext& c, AEGP_LayerStream which, Change change) {
  AEGP_StreamRefH stream = nullptr;
  if (c.streams->AEGP_GetNewLayerStream(c.pluginId, c.layer, which, &stream) != 0 || !stream) return;
  AEGP_StreamValue2 value{};
  if (c.streams->AEGP_GetNewStreamValue(c.pluginId, stream, AEGP_LTimeMode_LayerTime, &c.layerTime, 0, &value) == 0) {
    change(value.val);
    c.streams->AEGP_SetStreamValue(c.pluginId, stream, &value);
    c.streams->AEGP_DisposeStreamValue(&value);
  }
  // Stands outside the inner block because the stream is held even when reading its value failed;
  // the value is disposed of only after a successful read.
  c.streams->AEGP_DisposeStream(stream);
}

}  // namespace

void setLayerStreamValue(const LayerStreamContext& c, AEGP_LayerStream stream, double value) {
  editLayerStream(c, stream, [value](AEGP_StreamVal2& v) { v.one_d = value; });
}

void setLayerStreamValue3d(const LayerStreamContext& c, AEGP_LayerStream stream, double x, double y, double z) {
  editLayerStream(c, stream, [x, y, z](AEGP_StreamVal2& v) { v.three_d = {x, y, z}; });
}
