/*
 * Adds a null to the composition that holds the effect's own layer and places it in the middle.
 * The path runs from the effect reference to its layer, to that layer's comp and to the new null,
 * whose id goes back to the caller. The null is made 3D before its transform streams are written.
 */
#include "render_effect/frame/volume_null_layer.h"

#include <nmb_host/suite_handler.h>
#include <nmb_host/suites.h>

#include <cstdio>

#include "effect_kit/state/effect_state.h"
#include "effect_kit/state/layer_streams.h"

namespace {

constexpr size_t kNullNameBytes = 64;

}  // namespace

uint32_t addVolumeNullLayer(const PF_InData* in, const char* nameFormat, int32_t number) {
  // Read once, so the zero test and the stream writes below use the same id.
  const AEGP_PluginID pluginId = AEGP_PluginID(g_aegpPluginId.load());
  if (pluginId == 0 || !in || !in->pica_basicP || !nameFormat) return 0;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_CompSuite25> comps(in->pica_basicP, kAEGPCompSuite, kAEGPCompSuiteVersion25);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);

  AEGP_LayerH effectLayer = nullptr;
  AEGP_CompH comp = nullptr;
  if (pf->AEGP_GetEffectLayer(in->effect_ref, &effectLayer) != 0 || !effectLayer) return 0;
  if (layers->AEGP_GetLayerParentComp(effectLayer, &comp) != 0 || !comp) return 0;

  char name[kNullNameBytes] = {};
  std::snprintf(name, sizeof name, nameFormat, int(number));
  A_UTF16Char wide[kNullNameBytes] = {};
  // Stops at index 62, so the last element stays the terminator. The unsigned cast keeps a byte
  // such as 0xE9 at 0x00E9 instead of sign-extending it to 0xFFE9.
  for (size_t i = 0; i + 1 < kNullNameBytes && name[i]; ++i) wide[i] = A_UTF16Char(static_cast<unsigned char>(name[i]));

  AEGP_LayerH null = nullptr;
  if (comps->AEGP_CreateNullInComp(wide, comp, nullptr, &null) != 0 || !null) return 0;
  // Orientation and the X and Y rotations apply only to a 3D layer, so the flag precedes those
  // writes.
  if (layers->AEGP_SetLayerFlag(null, AEGP_LayerFlag_LAYER_IS_3D, 1) != 0) return 0;
  AEGP_LayerIDVal id = 0;
  if (layers->AEGP_GetLayerID(null, &id) != 0) return 0;

  double width = in->width, height = in->height;
  AEGP_ItemH compItem = nullptr;
  A_long itemWidth = 0, itemHeight = 0;
  // Both sizes are replaced together or not at all.
  if (comps->AEGP_GetItemFromComp(comp, &compItem) == 0 && compItem &&
      items->AEGP_GetItemDimensions(compItem, &itemWidth, &itemHeight) == 0 && itemWidth > 0 && itemHeight > 0) {
    width = itemWidth;
    height = itemHeight;
  }
  // A time scale of 0 becomes 1, since it is the divisor of the time.
  const LayerStreamContext c{streams.get(), pluginId, null, A_Time{0, in->time_scale ? in->time_scale : 1}};
  // A 1920x1080 comp gives (960, 540, 0).
  setLayerStreamValue3d(c, AEGP_LayerStream_POSITION, width * 0.5, height * 0.5, 0.0);
  setLayerStreamValue3d(c, AEGP_LayerStream_ORIENTATION, 0.0, 0.0, 0.0);
  setLayerStreamValue(c, AEGP_LayerStream_ROTATE_X, 0.0);
  setLayerStreamValue(c, AEGP_LayerStream_ROTATE_Y, 0.0);
  // On a 3D layer this stream is the Z rotation.
  setLayerStreamValue(c, AEGP_LayerStream_ROTATION, 0.0);
  return uint32_t(id);
}
