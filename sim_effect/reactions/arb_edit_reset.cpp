#include "sim_effect/reactions/arb_edit_reset.h"

#include "core/sim_solver.h"
#include "sim_effect/controls/control_list.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/simulation/sim_registry.h"

#include <mutex>

namespace {

constexpr int32_t kWatched[] = {
    171,  // Smoke Over Life
    172,  // Heat Over Life
    173,  // Flame Over Life
    174,  // Size Over Life
    176,  // Turbulence Over Life
    214,  // Control Graph
    218,  // Control Ramp
    243,  // Heat Flame Ramp
    250,  // Soot Flame Graph
    254,  // Soot Flame Ramp
    291,  // Turb Ramp (old)
    292,  // Turb Graph
    308,  // Heat Turb Ramp (old)
    319,  // Disturbance Graph
    323,  // Disturbance Ramp (old)
    328,  // Shred Ramp (old)
};

bool anyWatchedChanged(PF_ParamDef* params[]) {
  for (int32_t index : kWatched) {
    const PF_ParamDef* p = params[index];
    if (p && (p->uu.change_flags & PF_ChangeFlag_CHANGED_VALUE)) return true;
  }
  return false;
}

}  // namespace

std::span<const int32_t> simShapingArbControls() { return kWatched; }

PF_Err resetSimOnArbParamChange(PF_InData* in, PF_OutData*, PF_ParamDef* params[]) {
  if (!params || !anyWatchedChanged(params)) return PF_Err_NONE;
  {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    if (SimEntry* entry = findOwnSimEntry(in)) {
      if (entry->solver) {
        markSimForReset(entry->solver);
        entry->solver->lastFrame = -1;
      }
      entry->faultLatched = false;
      entry->failedFrame = -1;
      resetCaptureList(entry->captureList);
    }
  }
  if (PF_ParamDef* nonce = params[kResetNonceIndex]) {
    nonce->u.fs_d.value += 1.0;
    nonce->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  }
  return PF_Err_NONE;
}
