/*
 * Renders one frame of a project item through the host's render suites and lends its pixels to a
 * callback. Control runs one way: options handle, settings, render, receipt, world, callback. The
 * receipt keeps the frame checked out while the callback reads, and RenderScope gives back
 * whatever is still held on return.
 */
#include "sim_effect/capture/item_render.h"

#include <nmb_host/suite_handler.h>

#include "effect_kit/state/effect_state.h"

namespace {

// The host's error for a suite it does not have.
constexpr PF_Err kMissingSuite = 13;

// Render options and the frame receipt, given back on every path out.
struct RenderScope {
  const AEGP_RenderOptionsSuite4* options;
  const AEGP_RenderSuite5* render;
  AEGP_RenderOptionsH handle = nullptr;
  AEGP_FrameReceiptH receipt = nullptr;
  ~RenderScope() {
    if (handle) options->AEGP_Dispose(handle);
    if (receipt) render->AEGP_CheckinFrame(receipt);
  }
};

}  // namespace

ItemRender renderItemFrame(const PF_InData* in, AEGP_ItemH item, const A_Time& layerTime, A_short downsampleX,
                           A_short downsampleY,
                           const std::function<void(const PF_EffectWorld& pixels, AEGP_WorldType type)>& read) {
  SuiteScope<AEGP_RenderOptionsSuite4> options(in->pica_basicP, kAEGPRenderOptionsSuite,
                                               kAEGPRenderOptionsSuiteVersion4, kMissingSuite);
  SuiteScope<AEGP_RenderSuite5> render(in->pica_basicP, kAEGPRenderSuite, kAEGPRenderSuiteVersion5);
  SuiteScope<AEGP_WorldSuite3> worlds(in->pica_basicP, kAEGPWorldSuite, kAEGPWorldSuiteVersion3);
  // Declared after the suite scopes, so it is destroyed before them, while the suites its
  // destructor calls are still held.
  RenderScope scope{options.get(), render.get()};
  const AEGP_PluginID plugin = AEGP_PluginID(g_aegpPluginId.load());
  if (options->AEGP_NewFromItem(plugin, item, &scope.handle) != 0 || !scope.handle) return ItemRender::kFailed;
  if (options->AEGP_SetTime(scope.handle, layerTime) != 0 ||
      options->AEGP_SetWorldType(scope.handle, AEGP_WorldType_16) != 0 ||
      options->AEGP_SetDownsampleFactor(scope.handle, downsampleX, downsampleY) != 0)
    return ItemRender::kFailed;
  const A_Err err = render->AEGP_RenderAndCheckoutFrame(scope.handle, nullptr, nullptr, &scope.receipt);
  options->AEGP_Dispose(scope.handle);
  // Cleared so that the RenderScope destructor does not dispose of the same handle twice.
  scope.handle = nullptr;
  if (err != 0 || !scope.receipt) return ItemRender::kFailed;

  AEGP_WorldH world = nullptr;
  PF_EffectWorld pixels{};
  if (render->AEGP_GetReceiptWorld(scope.receipt, &world) != 0 || !world ||
      worlds->AEGP_FillOutPFEffectWorld(world, &pixels) != 0 || !pixels.data || pixels.width <= 0 ||
      pixels.height <= 0)
    return ItemRender::kNoPixels;
  AEGP_WorldType type = AEGP_WorldType_8;
  // 16 bits were requested, yet a type that cannot be read is reported as 8 bits.
  if (worlds->AEGP_GetType(world, &type) != 0) type = AEGP_WorldType_8;
  // The world belongs to the checked-out frame, so the callback has to copy what it wants to keep
  // before it returns.
  read(pixels, type);
  return ItemRender::kRendered;
}
