/*
 * Receives the host's commands and turns them into calls, with failures brought back as a host
 * error code. renderEffectMain wraps dispatch, which calls the setup, sequence and query functions
 * here directly and reaches parameter changes, rendering and UI events through the handler table.
 * Per-instance state lives in a RenderSequenceData record in a host handle, made or restored at
 * sequence setup and freed at setdown. Layer states and the renderer are shared, guarded by
 * g_renderEffectMutex and torn down at global setdown.
 */
#include "render_effect/frame/render_effect_main.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "render_effect/frame/cutter_overlay.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/render_pre_render.h"
#include "render_effect/frame/render_sequence_data.h"
#include "render_effect/frame/render_user_changed_param.h"
#include "render_effect/frame/render_smart_render.h"
#include "renderer/renderer_context.h"
#include "effect_kit/controls/arb_callbacks.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/kelvin_ui.h"
#include "effect_kit/controls/ramp_ui.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"

#include <nmb_host/suite_handler.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

constexpr A_long kApiMajor = 13;
constexpr A_long kApiMinor = 29;
constexpr A_long kReservedInfo = 8;
// The host finds the entry function by this string, so it has to equal the exported symbol's name.
constexpr const char* kEntryPoint = "EffectMain";
constexpr const char* kSupportUrl = "https://tessaline.example/vortan/support";

PF_Err about(PF_InData* in, PF_OutData* out) {
  if (!out) return PF_Err_NONE;
  // The text is cut to this size first, because the host's sprintf below is given no limit for
  // return_msg.
  char text[PF_MAX_EFFECT_MSG_LEN + 1];
  formatRenderAboutText(text, sizeof text);
  if (in && in->utils && in->utils->ansi.sprintf)
    in->utils->ansi.sprintf(out->return_msg, "%s", text);
  else
    std::snprintf(out->return_msg, sizeof out->return_msg, "%s", text);
  return PF_Err_NONE;
}

PF_Err globalSetup(PF_InData* in, PF_OutData* out) {
  readLogLevelFile();
  if (out) {
    out->my_version = kRenderEffectVersion;
    out->out_flags = kRenderEffectOutFlags;
    out->out_flags2 = kRenderEffectOutFlags2;
  }
  if (in && in->pica_basicP) {
    SuiteScope<AEGP_UtilitySuite13> util(in->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
    AEGP_PluginID id = 0;
    if (util->AEGP_RegisterWithAEGP(nullptr, kRenderEffectName, &id) == 0) g_aegpPluginId = id;
  }
  return PF_Err_NONE;
}

// A new zeroed record with magic and version in a host handle, or null.
PF_Handle newFreshSequenceHandle(PF_InData* in) {
  PF_Handle h = newHostHandle(in, sizeof(RenderSequenceData));
  if (!h) return nullptr;
  HostHandleLock lock(in, h, sizeof(RenderSequenceData));
  if (lock.data()) initRenderSequenceData(*lock.as<RenderSequenceData>());
  return h;
}

// Hands the host a second handle with the same bytes and leaves the live one in place. The record
// holds no pointers, so a plain byte copy is a complete flat form.
PF_Err flatCopy(PF_InData* in, PF_OutData* out) {
  if (!in || !in->sequence_data) return PF_Err_NONE;
  PF_Handle flat = newHostHandle(in, sizeof(RenderSequenceData));
  if (!flat) return PF_Err_OUT_OF_MEMORY;
  {
    HostHandleLock dst(in, flat, sizeof(RenderSequenceData));
    HostHandleLock src(in, in->sequence_data, sizeof(RenderSequenceData));
    if (dst.data()) {
      if (src.data())
        std::memcpy(dst.data(), src.data(), sizeof(RenderSequenceData));
      else
        initRenderSequenceData(*dst.as<RenderSequenceData>());
    }
  }
  if (out) out->sequence_data = flat;
  return PF_Err_NONE;
}

PF_Err arbitraryDataChain(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_ArbParamsExtra* extra) {
  PF_Err err = rampArbCallback(in, out, params, extra);
  if (err == PF_Err_NONE) err = kelvinArbCallback(in, out, params, extra);
  return err;
}

PF_Err eventChain(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, PF_EventExtra* e) {
  const RenderEffectHandlers& h = renderEffectHandlers();
  // An event goes on to the next handler even if an earlier one acted on it; only an error ends
  // the chain, and empty entries are passed over.
  for (RenderEventHandler handler : {h.rampUiEvent, h.kelvinUiEvent, h.customUiEvent}) {
    if (!handler) continue;
    if (PF_Err err = handler(in, out, params, output, e)) return err;
  }
  return PF_Err_NONE;
}

PF_Err dispatch(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
  const RenderEffectHandlers& h = renderEffectHandlers();
  switch (cmd) {
    case PF_Cmd_ABOUT: return about(in, out);
    case PF_Cmd_GLOBAL_SETUP: return globalSetup(in, out);
    case PF_Cmd_GLOBAL_SETDOWN: return renderEffectGlobalSetdown();
    case PF_Cmd_PARAMS_SETUP: return renderEffectParamsSetup(in, out);
    case PF_Cmd_SEQUENCE_SETUP: return renderEffectSequenceSetup(in, out);
    case PF_Cmd_SEQUENCE_RESETUP: return renderEffectSequenceResetup(in, out);
    case PF_Cmd_SEQUENCE_SETDOWN: return renderEffectSequenceSetdown(in, out);
    case PF_Cmd_USER_CHANGED_PARAM:
      return h.userChangedParam ? h.userChangedParam(in, out, params, static_cast<PF_UserChangedParamExtra*>(extra))
                                : PF_Err_NONE;
    case PF_Cmd_UPDATE_PARAMS_UI: return renderEffectUpdateParamsUi(in, out, params);
    case PF_Cmd_EVENT: return eventChain(in, out, params, output, static_cast<PF_EventExtra*>(extra));
    case PF_Cmd_COMPLETELY_GENERAL: return answerInstanceQuery(in, out, extra);
    case PF_Cmd_ARBITRARY_CALLBACK:
      return arbitraryDataChain(in, out, params, static_cast<PF_ArbParamsExtra*>(extra));
    case PF_Cmd_SMART_PRE_RENDER:
      return h.smartPreRender ? h.smartPreRender(in, out, static_cast<PF_PreRenderExtra*>(extra)) : PF_Err_NONE;
    case PF_Cmd_SMART_RENDER:
      return h.smartRender ? h.smartRender(in, out, static_cast<PF_SmartRenderExtra*>(extra)) : PF_Err_NONE;
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA: return flatCopy(in, out);
    default: return PF_Err_NONE;  // sequence flatten (7) among them: the record has no pointers
  }
}

}  // namespace

// The table is filled once, on the first call, and returned by reference, so an entry changed by a
// caller takes effect from the next command. dispatch treats an empty entry as nothing to do.
RenderEffectHandlers& renderEffectHandlers() {
  static RenderEffectHandlers handlers = [] {
    RenderEffectHandlers h;
    h.userChangedParam = renderEffectUserChangedParam;
    h.smartPreRender = renderEffectSmartPreRender;
    h.smartRender = renderEffectSmartRender;
    h.customUiEvent = renderEffectCustomUiEvent;
    h.rampUiEvent = renderRampUiEvent;
    h.kelvinUiEvent = renderKelvinUiEvent;
    return h;
  }();
  return handlers;
}

void formatRenderAboutText(char* buffer, size_t size) {
  // The numbers are written out here and not read from kRenderEffectVersion, so a new version
  // means changing both. A text longer than the buffer is cut and still terminated.
  std::snprintf(buffer, size, "%s v%d.%d.%d\r\r%s\r\r%s", kRenderEffectName, 1, 0, 2,
                "Load and play back sequences baked from Vortan.", "Includes OpenVDB (Apache-2.0). Requires NVIDIA CUDA.");
}

PF_Err renderEffectSequenceSetup(PF_InData* in, PF_OutData* out) {
  if (!out || out->sequence_data) return PF_Err_NONE;
  // Without a handle the instance runs without sequence data (no file).
  out->sequence_data = newFreshSequenceHandle(in);
  return PF_Err_NONE;
}

// Builds a new record from the stored one instead of editing it in place, as the stored bytes may
// differ in size from the current record. With nothing stored it is a plain setup.
PF_Err renderEffectSequenceResetup(PF_InData* in, PF_OutData* out) {
  if (!in || !in->sequence_data) return renderEffectSequenceSetup(in, out);
  PF_Handle fresh = newHostHandle(in, sizeof(RenderSequenceData));
  if (!fresh) return PF_Err_OUT_OF_MEMORY;
  if (out) out->sequence_data = fresh;
  HostHandleLock dst(in, fresh, sizeof(RenderSequenceData));
  const size_t storedSize = hostHandleSize(in, in->sequence_data);
  HostHandleLock src(in, in->sequence_data, storedSize);
  RenderSequenceData restored;
  restoreRenderSequenceData(src.data(), src.data() ? storedSize : 0, restored);
  if (dst.data()) std::memcpy(dst.data(), &restored, sizeof restored);
  // Ids handed out later must not repeat one that came back with a stored record; 0 means no id
  // and leaves the counter alone.
  if (restored.layerId != 0) raiseLayerIdCounterAbove(restored.layerId);
  return PF_Err_NONE;
}

PF_Err renderEffectSequenceSetdown(PF_InData* in, PF_OutData* out) {
  if (!in || !in->sequence_data) return PF_Err_NONE;
  uint32_t layerId = 0;
  {
    HostHandleLock lock(in, in->sequence_data, sizeof(uint32_t));
    uint32_t magic = 0;
    if (lock.data()) std::memcpy(&magic, lock.data(), sizeof magic);
    // The id comes from the effect reference, not from the record. With a foreign magic it stays 0
    // and no layer state is released, though the handle is still freed.
    if (magic == kRenderSequenceMagic) layerId = takeEffectRefLayerId(in->effect_ref);
  }
  if (layerId != 0) {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    releaseLayerState(layerId);
  }
  // This has to follow the block above, whose lock on the handle must be gone before the handle is
  // freed.
  disposeHostHandle(in, in->sequence_data);
  // out can name the same handle, which is no longer valid after the disposal.
  if (out && out->sequence_data == in->sequence_data) out->sequence_data = nullptr;
  return PF_Err_NONE;
}

PF_Err renderEffectGlobalSetdown() {
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  // Layer states go first and the renderer second, while the GPU context still exists; the context
  // and the pool follow.
  clearLayerRegistry();
  if (g_renderEffectRenderer) {
    destroyRenderer(g_renderEffectRenderer);
    g_renderEffectRenderer = nullptr;
  }
  releaseGpuContext();
  disableVmmPool();
  return PF_Err_NONE;
}

PF_Err answerInstanceQuery(PF_InData* in, PF_OutData* out, void* extra) {
  if (!extra) return PF_Err_NONE;
  auto* query = static_cast<InstanceQuery*>(extra);
  // Another sender may use this general command with a block of its own, so nothing is written
  // before the magic matches.
  if (query->magic != kInstanceQueryMagic) return PF_Err_NONE;
  // Set before the remaining checks, so each early return below reads as not found.
  query->found = 0;
  PF_Handle data = in && in->sequence_data ? in->sequence_data : (out ? out->sequence_data : nullptr);
  if (!data) return PF_Err_NONE;
  HostHandleLock lock(in, data, sizeof(RenderSequenceData));
  if (!lock.data()) return PF_Err_NONE;
  const auto& stored = *lock.as<const RenderSequenceData>();
  if (stored.magic != kRenderSequenceMagic) return PF_Err_NONE;
  writeStoredPath(query->path, storedPathView(stored.path));
  query->isSequence = stored.isSequence;
  query->firstFrame = stored.firstFrame;
  query->reserved = stored.reserved0;
  query->layerId = stored.layerId;
  query->passThrough = in ? readCheckboxParamAt(in, rc::kPassThrough, in->current_time, 0) : 0;
  // A record without a path still fills the other fields but counts as not found.
  query->found = query->path[0] != 0 ? 1 : 0;
  return PF_Err_NONE;
}

PF_Err renderEffectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                        void* extra) {
  // A thrown int is taken as a host error code and returned unchanged; anything else becomes the
  // general failure below, so no exception crosses into the host.
  try {
    return dispatch(cmd, in, out, params, output, extra);
  } catch (int err) {
    return err;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

A_Err registerRenderEffect(void* inPtr, PF_PluginDataCB cb) {
  if (!cb) return PF_Err_BAD_CALLBACK_PARAM;
  return cb(inPtr, kRenderEffectName, kRenderEffectMatchName, kRenderEffectCategory, kEntryPoint, PF_Kind_EFFECT,
            kApiMajor, kApiMinor, kReservedInfo, kSupportUrl);
}

// The shared arguments have to stay the same as in registerRenderEffect; this callback type also
// takes keywords and a description.
A_Err registerRenderEffect3(void* inPtr, PF_PluginDataCB2 cb) {
  if (!cb) return PF_Err_BAD_CALLBACK_PARAM;
  return cb(inPtr, kRenderEffectName, kRenderEffectMatchName, kRenderEffectCategory, kEntryPoint, PF_Kind_EFFECT,
            kApiMajor, kApiMinor, kReservedInfo, kSupportUrl, kRenderEffectKeywords, kRenderEffectDescription);
}
