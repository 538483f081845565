/*
 * Takes each command from the host, runs the matching handler and returns its error code.
 * effectMain wraps dispatch, which calls the small handlers here directly and reaches the larger
 * subsystems through the effectHandlers table, treating a null entry as success. Global setup
 * installs the callbacks and stores the plug-in id that other code relies on; global setdown
 * releases the simulations and GPU objects under g_effectMutex. Per-instance state travels as a
 * SequenceData block in host handles.
 */
#include "sim_effect/entry/effect_main.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "effect_kit/controls/arb_callbacks.h"
#include "sim_effect/export/export_driver.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "sim_effect/controls/control_list.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/export/export_hand_off.h"
#include "sim_effect/record/sequence_data.h"
#include "sim_effect/simulation/sim_registry.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Prefers the host's own sprintf and falls back to snprintf when the host offers none. The text
// goes through "%s" so that a percent sign in it is never read as a format.
PF_Err about(PF_InData* in, PF_OutData* out) {
  if (!out) return PF_Err_NONE;
  char text[PF_MAX_EFFECT_MSG_LEN + 1];
  formatAboutText(text, sizeof text);
  if (in && in->utils && in->utils->ansi.sprintf)
    in->utils->ansi.sprintf(out->return_msg, "%s", text);
  else
    std::snprintf(out->return_msg, sizeof out->return_msg, "%s", text);
  return PF_Err_NONE;
}

// Prepares process-wide state. The callbacks, version and flags are set before the suite is
// requested, because a missing suite throws and leaves this function early.
PF_Err globalSetup(PF_InData* in, PF_OutData* out) {
  const EffectHandlers& h = effectHandlers();
  readLogLevelFile();
  if (h.releaseIdleSimsForVram) setLowVramCallback(h.releaseIdleSimsForVram);
  clearLogOncePerProcess();
  if (h.initVdbLibrary) h.initVdbLibrary();
  setExportHandOff(handOffExportToRenderEffect);
  if (out) {
    out->my_version = kEffectVersion;
    out->out_flags = kEffectOutFlags;
    out->out_flags2 = kEffectOutFlags2;
  }
  if (in && in->pica_basicP) {
    SuiteScope<AEGP_UtilitySuite13> util(in->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
    AEGP_PluginID id = 0;
    // The id is stored only when registration succeeds; otherwise g_aegpPluginId keeps its
    // previous value.
    if (util->AEGP_RegisterWithAEGP(nullptr, kEffectName, &id) == 0) g_aegpPluginId = id;
  }
  return PF_Err_NONE;
}

// Tears down from user to resource: simulations and renderer go first, while the GPU context they
// depend on still exists, then the context, and the memory pool last.
PF_Err globalSetdown() {
  std::lock_guard<std::mutex> lock(g_effectMutex);
  dropAllSims(simRegistry());
  destroySharedRenderer();
  releaseGpuContext();
  disableVmmPool();
  return PF_Err_NONE;
}

// Gives a new instance its SequenceData with the current version and zeros in the other two
// fields. Data already present in out is left alone, so a repeated call cannot replace it.
PF_Err sequenceSetup(PF_InData* in, PF_OutData* out) {
  std::lock_guard<std::mutex> lock(g_effectMutex);
  if (!out || out->sequence_data) return PF_Err_NONE;
  PF_Handle h = newHostHandle(in, sizeof(SequenceData));
  if (!h) return PF_Err_OUT_OF_MEMORY;
  out->sequence_data = h;
  HostHandleLock locked(in, h, sizeof(SequenceData));
  if (locked.data()) {
    const SequenceData fresh{kSequenceDataVersion, 0, 0};
    std::memcpy(locked.data(), &fresh, sizeof fresh);
  }
  return PF_Err_NONE;
}

// Returns a separate copy of the sequence data in a new handle, leaving the instance's live handle
// untouched.
PF_Err flattenedSequenceData(PF_InData* in, PF_OutData* out) {
  PF_Handle flat = newHostHandle(in, sizeof(SequenceData));
  if (!flat) return PF_Err_OUT_OF_MEMORY;
  void* dst = in->utils->host_lock_handle ? in->utils->host_lock_handle(flat) : nullptr;
  if (!dst) {
    // The new handle has not been handed to the host yet, so it must be freed here or it would
    // leak.
    disposeHostHandle(in, flat);
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  // Zeroed before the copy, so that a source handle shorter than SequenceData leaves zeros in the
  // remaining fields instead of leftover memory.
  std::memset(dst, 0, sizeof(SequenceData));
  if (in->sequence_data) {
    // The smaller of the two sizes bounds the copy, which protects both the read from a short
    // handle and the write into the new one.
    const size_t n = std::min(hostHandleSize(in, in->sequence_data), sizeof(SequenceData));
    if (n > 0) {
      HostHandleLock src(in, in->sequence_data, n);
      if (src.data()) std::memcpy(dst, src.data(), n);
    }
  }
  if (in->utils->host_unlock_handle) in->utils->host_unlock_handle(flat);
  if (out) out->sequence_data = flat;
  return PF_Err_NONE;
}

// Offers the event to the ramp, curve, kelvin and overlay handlers in that order; the first error
// ends the chain. The simulation reset sits after ramps and curves, so it sees the edits they have
// just made.
PF_Err eventChain(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, PF_EventExtra* e) {
  const EffectHandlers& h = effectHandlers();
  PF_Err err = h.rampUiEvent ? h.rampUiEvent(in, out, params, output, e) : PF_Err_NONE;
  if (err == PF_Err_NONE && h.curveUiEvent) err = h.curveUiEvent(in, out, params, output, e);
  // True while a mouse drag is still under way: a click that asked for drag events, or a drag that
  // is not the last one. The reset then waits, so dragging a ramp point restarts the simulation on
  // release rather than at every mouse move.
  bool continues = false;
  if (e) {
    if (e->e_type == PF_Event_DO_CLICK) continues = e->u.do_click.send_drag != 0;
    if (e->e_type == PF_Event_DRAG) continues = e->u.do_click.last_time == 0;
  }
  if (err != PF_Err_NONE) return err;
  if (!continues && h.resetSimOnArbParamChange) h.resetSimOnArbParamChange(in, out, params);
  if (h.kelvinUiEvent) {
    err = h.kelvinUiEvent(in, out, params, output, e);
    if (err != PF_Err_NONE) return err;
  }
  return h.compOverlayEvent ? h.compOverlayEvent(in, out, params, output, e) : PF_Err_NONE;
}

// Passes the same request to each custom data type in turn: ramps, kelvin ranges, curves, then
// camera cull data. An error from one stops the rest.
PF_Err arbitraryDataChain(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_ArbParamsExtra* extra) {
  PF_Err err = rampArbCallback(in, out, params, extra);
  if (err == PF_Err_NONE) err = kelvinArbCallback(in, out, params, extra);
  if (err != PF_Err_NONE) return err;
  err = curveArbCallback(in, out, params, extra);
  if (err != PF_Err_NONE) return err;
  return cameraCullArbCallback(in, extra);
}

PF_Err dispatch(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
  const EffectHandlers& h = effectHandlers();
  // This test must come before the switch: std::mutex is not recursive, so a handler locking
  // g_effectMutex again on this thread could deadlock.
  if (exportHoldsEffectMutex()) {
    // A command dispatched from the messages an export pumps on this thread
    // while it holds g_effectMutex: a setdown still frees its simulation (the
    // export finds it gone and stops); everything else returns at once.
    return cmd == PF_Cmd_SEQUENCE_SETDOWN ? sequenceSetdownHeld(in, out) : PF_Err_NONE;
  }
  switch (cmd) {
    case PF_Cmd_ABOUT: return about(in, out);
    case PF_Cmd_GLOBAL_SETUP: return globalSetup(in, out);
    case PF_Cmd_GLOBAL_SETDOWN: return globalSetdown();
    case PF_Cmd_PARAMS_SETUP: return paramsSetup(in, out);
    case PF_Cmd_SEQUENCE_SETUP: return sequenceSetup(in, out);
    case PF_Cmd_SEQUENCE_RESETUP: return sequenceResetup(in, out);
    case PF_Cmd_SEQUENCE_SETDOWN: return sequenceSetdown(in, out);
    case PF_Cmd_USER_CHANGED_PARAM:
      return h.userChangedParam ? h.userChangedParam(in, out, params, static_cast<PF_UserChangedParamExtra*>(extra))
                                : PF_Err_NONE;
    case PF_Cmd_UPDATE_PARAMS_UI: return h.updateParamsUi ? h.updateParamsUi(in, out, params) : PF_Err_NONE;
    case PF_Cmd_EVENT: return eventChain(in, out, params, output, static_cast<PF_EventExtra*>(extra));
    case PF_Cmd_ARBITRARY_CALLBACK:
      return arbitraryDataChain(in, out, params, static_cast<PF_ArbParamsExtra*>(extra));
    case PF_Cmd_SMART_PRE_RENDER:
      return h.smartPreRender ? h.smartPreRender(in, out, static_cast<PF_PreRenderExtra*>(extra)) : PF_Err_NONE;
    case PF_Cmd_SMART_RENDER:
      return h.smartRender ? h.smartRender(in, out, static_cast<PF_SmartRenderExtra*>(extra)) : PF_Err_NONE;
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA: return flattenedSequenceData(in, out);
    default: return PF_Err_NONE;  // sequence flatten (7) among them
  }
}

}  // namespace

// Produces a first line ending in "v1.0.2". Text longer than size is cut off, and the result is
// still terminated as long as size is not zero.
void formatAboutText(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s v%d.%d.%d\r\r%s\r\r%s", kEffectName, 1, 0, 2,
                "Smoke & fire simulation for After Effects.", "");
}

// Exceptions must not cross into the host, which expects a plain error code, so all work goes
// through dispatch inside this try block.
PF_Err effectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                  void* extra) {
  try {
    return dispatch(cmd, in, out, params, output, extra);
  } catch (int err) {
    return err;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

// Passes the registration data to the host's callback and returns that callback's result; a null
// callback is refused with an error.
A_Err registerEffect(void* inPtr, PF_PluginDataCB cb) {
  if (!cb) return PF_Err_BAD_CALLBACK_PARAM;
  return cb(inPtr, kEffectName, kEffectMatchName, kEffectCategory, kEffectEntryPoint, PF_Kind_EFFECT, kEffectApiMajor,
            kEffectApiMinor, kEffectReservedInfo, kEffectSupportUrl);
}

// Same as registerEffect, for the newer callback type that also takes keywords and a description.
A_Err registerEffect3(void* inPtr, PF_PluginDataCB2 cb) {
  if (!cb) return PF_Err_BAD_CALLBACK_PARAM;
  return cb(inPtr, kEffectName, kEffectMatchName, kEffectCategory, kEffectEntryPoint, PF_Kind_EFFECT, kEffectApiMajor,
            kEffectApiMinor, kEffectReservedInfo, kEffectSupportUrl, kEffectKeywords, kEffectDescription);
}
