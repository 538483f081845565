/*
 * Adds a Null to the comp that holds the effect, lays it flat at the centre and links it to the
 * effect. The Null is made and placed through the host's suites, while the link is made by a
 * script, which cannot take suite handles and so gets the comp's item id and two layer numbers
 * instead. The order matters: the Null must exist before its streams are set and before the layer
 * numbers are read.
 */
#include "sim_effect/reactions/floor_null_button.h"

#include <nmb_host/suite_handler.h>

#include <cstdio>
#include <string>

#include "effect_kit/state/effect_state.h"
#include "effect_kit/state/layer_streams.h"

namespace {

// 1 + the position of the layer with `id` among the comp's layers, 0 when
// it is not there.
A_long layerNumberOf(const AEGP_LayerSuite15* layers, AEGP_CompH comp, AEGP_LayerIDVal id) {
  A_long count = 0;
  if (layers->AEGP_GetCompNumLayers(comp, &count) != 0) return 0;
  for (A_long i = 0; i < count; ++i) {
    AEGP_LayerH layer = nullptr;
    AEGP_LayerIDVal layerId = 0;
    // A layer that cannot be read is passed over and the search goes on. The suite counts from 0
    // and scripts count from 1, so a match at index 2 returns 3.
    if (layers->AEGP_GetCompLayerByIndex(comp, i, &layer) == 0 && layer &&
        layers->AEGP_GetLayerID(layer, &layerId) == 0 && layerId == id)
      return i + 1;
  }
  return 0;
}

AEGP_LayerIDVal layerIdOf(const AEGP_LayerSuite15* layers, AEGP_LayerH layer) {
  AEGP_LayerIDVal id = 0;
  return layers->AEGP_GetLayerID(layer, &id) == 0 ? id : 0;
}

}  // namespace

void createFloorNull(PF_InData* in) {
  const AEGP_PluginID pluginId = AEGP_PluginID(g_aegpPluginId.load());
  if (pluginId == 0 || !in || !in->pica_basicP) return;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_CompSuite25> comps(in->pica_basicP, kAEGPCompSuite, kAEGPCompSuiteVersion25);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_UtilitySuite13> utility(in->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
  SuiteScope<AEGP_MemorySuite1> memory(in->pica_basicP, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);

  AEGP_LayerH effectLayer = nullptr;
  AEGP_CompH comp = nullptr;
  if (pf->AEGP_GetEffectLayer(in->effect_ref, &effectLayer) != 0 || !effectLayer) return;
  if (layers->AEGP_GetLayerParentComp(effectLayer, &comp) != 0 || !comp) return;

  static const A_UTF16Char kFloorName[] = {u'F', u'l', u'o', u'o', u'r', 0};
  AEGP_LayerH floorNull = nullptr;
  if (comps->AEGP_CreateNullInComp(kFloorName, comp, nullptr, &floorNull) != 0 || !floorNull) return;
  // Done before the streams are set, because orientation and the X and Y rotations belong to 3D
  // layers.
  layers->AEGP_SetLayerFlag(floorNull, AEGP_LayerFlag_LAYER_IS_3D, 1);

  // The effect's own size is only a fallback, used when the comp's dimensions cannot be read or
  // are not positive.
  double width = in->width, height = in->height;
  AEGP_ItemH compItem = nullptr;
  const bool haveItem = comps->AEGP_GetItemFromComp(comp, &compItem) == 0 && compItem;
  A_long itemWidth = 0, itemHeight = 0;
  if (haveItem && items->AEGP_GetItemDimensions(compItem, &itemWidth, &itemHeight) == 0 && itemWidth > 0 &&
      itemHeight > 0) {
    width = itemWidth;
    height = itemHeight;
  }

  // The values are set at time 0; a time scale of 0 is replaced by 1 because it is the divisor of
  // the time.
  const LayerStreamContext c{streams.get(), pluginId, floorNull, A_Time{0, in->time_scale ? in->time_scale : 1}};
  // In a 1920 x 1080 comp the Null lands at (960, 540, 0). The anchor of 50, 50 is the middle of a
  // 100 x 100 Null, and the 90 degree X rotation turns its upright plane level.
  setLayerStreamValue3d(c, AEGP_LayerStream_POSITION, width * 0.5, height * 0.5, 0.0);
  setLayerStreamValue3d(c, AEGP_LayerStream_ORIENTATION, 0.0, 0.0, 0.0);
  setLayerStreamValue3d(c, AEGP_LayerStream_ANCHORPOINT, 50.0, 50.0, 0.0);
  setLayerStreamValue(c, AEGP_LayerStream_ROTATE_X, 90.0);
  setLayerStreamValue(c, AEGP_LayerStream_ROTATE_Y, 0.0);
  setLayerStreamValue(c, AEGP_LayerStream_ROTATION, 0.0);

  AEGP_ItemID compId = 0;
  if (!haveItem || items->AEGP_GetItemID(compItem, &compId) != 0) compId = 0;
  // Both numbers are read only now, since adding the Null can shift the other layers' numbers.
  const A_long effectNumber = layerNumberOf(layers.get(), comp, layerIdOf(layers.get(), effectLayer));
  const A_long nullNumber = layerNumberOf(layers.get(), comp, layerIdOf(layers.get(), floorNull));
  A_Boolean scripting = 0;
  if (utility->AEGP_IsScriptingAvailable(&scripting) != 0 || !scripting) return;
  if (compId == 0 || effectNumber < 1 || nullNumber < 1) return;

  char script[1200];
  // The casts match the %ld fields of the template. The filled text must fit the buffer, as
  // snprintf cuts off anything longer and the script would no longer parse.
  std::snprintf(script, sizeof script, kLinkFloorScript, long(compId), long(effectNumber), long(nullNumber));
  AEGP_MemHandle result = nullptr, error = nullptr;
  utility->AEGP_ExecuteScript(pluginId, script, 0, &result, &error);
  // The caller owns both handles. They start as null, so one the host did not fill is skipped.
  if (result) memory->AEGP_FreeMemHandle(result);
  if (error) memory->AEGP_FreeMemHandle(error);
}
