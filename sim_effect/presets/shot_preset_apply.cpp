/*
 * Applies a preset text to the effect in two stages: a generated ExtendScript carries out the
 * plan's controls and Null layers, then native calls write the arbitrary values (ramps, kelvin
 * ranges, curves). The native stage starts only once the script has answered "OK|", so a failed
 * script leaves those controls alone. The summary reaches the user through a second script,
 * through message when that script fails, or through g_pendingShotPresetMessage when Null calls
 * are still to come.
 */
#include <nmb_host/suite_handler.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "sim_effect/capture/aegp_refs.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/kelvin_range.h"
#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/shot_preset_arb_check.h"
#include "sim_effect/presets/shot_preset_format.h"
#include "sim_effect/presets/shot_preset_script.h"
#include "sim_effect/presets/shot_presets.h"
#include "effect_kit/controls/ramp.h"
#include "effect_kit/state/effect_state.h"

// Raised by applyShotPreset around its main script run only; the native writes and the closing
// message script run with it down.
std::atomic<bool> g_shotPresetApplying{false};
// Summary of an apply whose Null calls are still outstanding, stored under g_effectMutex. In that
// case applyShotPreset returns with message empty.
std::string g_pendingShotPresetMessage;

namespace {

// What the main script answered after "OK|": done, fail, kept.
void readApplyAnswer(const std::string& answer, int32_t& done, int32_t& fail, int32_t& kept) {
  // A field missing from the answer counts as 0: "OK|12|1" gives done 12, fail 1 and kept 0.
  const std::vector<std::string> f = splitString(answer, '|');
  auto field = [&](size_t i) { return i < f.size() ? int32_t(std::atoi(f[i].c_str())) : 0; };
  done = field(1);
  fail = field(2);
  kept = field(3);
}

// Writes one checked arbitrary value into its control: through the stream
// when the host's current value has the same size, else into the
// parameter's own handle. False when neither took it.
bool writeArbValue(const PF_InData* in, PF_ParamDef* params[], int32_t pluginId, AEGP_EffectRefH effect,
                   const AEGP_StreamSuite11* streams, int32_t index, const std::vector<uint8_t>& bytes) {
  bool written = false;
  AEGP_StreamRefH stream = nullptr;
  if (effect && streams->AEGP_GetNewEffectStreamByIndex(pluginId, effect, index, &stream) == PF_Err_NONE && stream) {
    AEGP_StreamValue2 value{};
    // Time zero of the layer. A time scale of 0 is replaced by 1, since A_Time is a fraction and
    // needs a nonzero denominator.
    const A_Time layerStart{0, in->time_scale ? in->time_scale : 1};
    if (streams->AEGP_GetNewStreamValue(pluginId, stream, AEGP_LTimeMode_LayerTime, &layerStart, 0, &value) ==
        PF_Err_NONE) {
      // The bytes are copied over the host's handle in place and the handle is never resized here,
      // so a value of another size is left to the fallback below.
      if (value.val.arbH && hostHandleSize(in, value.val.arbH) == bytes.size()) {
        HostHandleLock lock(in, value.val.arbH, bytes.size());
        if (lock.data()) {
          std::memcpy(lock.data(), bytes.data(), bytes.size());
          // The lock is given up before the value goes back to the host.
          lock.release();
          written = streams->AEGP_SetStreamValue(pluginId, stream, &value) == PF_Err_NONE;
        }
      }
      // Reached for each value that was fetched, written or not; the stream itself is disposed of
      // one level further out, after its value.
      streams->AEGP_DisposeStreamValue(&value);
    }
    streams->AEGP_DisposeStream(stream);
  }
  if (written) return true;
  // Fallback for a missing effect reference, a failed stream call or a size mismatch. It has the
  // same rule of equal sizes, and it must raise the change flag itself, because a write into the
  // parameter's handle does not tell the host that the value changed.
  PF_ParamDef* def = params ? params[index] : nullptr;
  if (!def || !def->u.arb_d.value || hostHandleSize(in, def->u.arb_d.value) != bytes.size()) return false;
  HostHandleLock lock(in, def->u.arb_d.value, bytes.size());
  if (!lock.data()) return false;
  std::memcpy(lock.data(), bytes.data(), bytes.size());
  def->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  return true;
}

}  // namespace

bool applyShotPreset(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId, const int32_t* skip,
                     int32_t skipCount, int32_t nonceIndex, const std::string& text, bool settingsOnly,
                     std::string& message) {
  message.clear();
  std::vector<EffectControlInfo> controls;
  if (!collectEffectControls(in, params, paramCount, aegpId, skip, skipCount, controls)) {
    message = "Could not read this effect's controls.";
    return false;
  }
  ShotPreset preset;
  if (!parseShotPreset(text, preset)) {
    message = "Not a Vortan shot preset (the first line must read VORTAN_SHOT 1).";
    return false;
  }
  // The map points into controls, so that vector must not grow or be reordered while byName is in
  // use. Of two controls with the same match name the first one stays.
  std::map<std::string, const EffectControlInfo*> byName;
  for (const EffectControlInfo& c : controls)
    if (!c.matchName.empty()) byName.emplace(c.matchName, &c);

  // Arbitrary values that name an arbitrary-data control here and pass that
  // kind's check of stored values; the rest are skipped.
  struct ArbWrite {
    int32_t index;
    std::vector<uint8_t> bytes;
  };
  std::vector<ArbWrite> arbWrites;
  int32_t skippedArb = 0;
  for (const ShotPresetArbValue& a : preset.arbValues) {
    const auto it = byName.find(a.matchName);
    const EffectControlInfo* c = it == byName.end() ? nullptr : it->second;
    const PF_ParamDef* def = c ? params[c->index] : nullptr;
    if (!c || !c->isValue || !c->isArbitrary || !def) {
      ++skippedArb;
      continue;
    }
    // Works on a copy, because the check may rewrite the bytes into the form its reader leaves;
    // the parsed preset stays as it was.
    std::vector<uint8_t> bytes = a.bytes;
    if (!isStorableArbValue(def->u.arb_d.id, bytes)) {
      ++skippedArb;
      continue;
    }
    arbWrites.push_back({c->index, std::move(bytes)});
  }

  EffectLookupInfo lookup;
  // Built first with a blank lookup, only to learn whether the preset matches anything here. If it
  // does not, the function returns before searching for the layer and composition.
  ShotApplyPlan plan = buildShotApplyPlan(preset, controls, lookup, settingsOnly, int32_t(arbWrites.size()));
  if (plan.mainScript.empty()) {
    message = "Nothing in this shot preset matches this effect's controls; nothing was changed.";
    return false;
  }
  if (!findEffectLayerAndComp(in, aegpId, nonceIndex, controls, true, lookup)) {
    message = "Could not find this effect's layer and composition.";
    return false;
  }
  // Built again now that lookup is filled in; this is the plan whose script runs and whose counts
  // go into the summary.
  plan = buildShotApplyPlan(preset, controls, lookup, settingsOnly, int32_t(arbWrites.size()));

  std::string answer;
  bool ran = false;
  {
    // Cleared on every way out: a missing suite throws out of the script run,
    // and a flag left set would have the effect ignore every later change.
    struct ApplyingFlag {
      ApplyingFlag() { g_shotPresetApplying = true; }
      ~ApplyingFlag() { g_shotPresetApplying = false; }
    } applying;
    ran = runExtendScript(in, aegpId, plan.mainScript, answer);
  }
  // On failure the text after the first '|' is shown, so "ERR|no layer" is reported as "no layer";
  // an answer without a bar is shown whole.
  if (!ran || answer.compare(0, 3, "OK|") != 0) {
    const size_t bar = answer.find('|');
    message = "Could not apply the preset through ExtendScript (" +
              (bar == std::string::npos ? answer : answer.substr(bar + 1)) + ").";
    return false;
  }
  int32_t done = 0, fail = 0, kept = 0;
  readApplyAnswer(answer, done, fail, kept);

  int32_t arbWritten = 0;
  {
    SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
    SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
    SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
    // Declared after the suites so that it is destroyed before them.
    EffectRef effect(effects.get());
    // A failed call leaves a null reference, which makes writeArbValue go straight to the
    // parameter handles instead of giving up.
    if (pfi->AEGP_GetNewEffectForEffect(aegpId, in->effect_ref, &effect.ref) != PF_Err_NONE) effect.ref = nullptr;
    for (const ArbWrite& w : arbWrites) {
      if (writeArbValue(in, params, aegpId, effect.ref, streams.get(), w.index, w.bytes)) ++arbWritten;
      else ++skippedArb;
    }
  }

  char head[160];
  std::snprintf(head, sizeof head, "Shot preset applied%s: %d controls set, %d ramps/graphs.",
                settingsOnly ? " (settings only)" : "", int(done), int(arbWritten));
  std::string summary = head;
  if (plan.nullCalls > 0) {
    char s[96];
    std::snprintf(s, sizeof s, " %d Null%s will be created or updated and linked.", int(plan.nullCalls),
                  plan.nullCalls == 1 ? "" : "s");
    summary += s;
  } else if (settingsOnly && plan.hasNullLines) {
    summary += " Layers were left as they are.";
  }
  if (settingsOnly && kept > 0) summary += " " + std::to_string(kept) + " animated controls kept as they were.";
  if (fail > 0) summary += " Some controls could not be set (see the log).";
  if (plan.predated > 0) summary += " Controls this preset predates were set to their defaults.";
  if (plan.unmatched > 0 || skippedArb > 0) summary += " Some entries did not match this build and were skipped.";

  // With Null calls outstanding the work is not finished, so the summary is parked and not shown
  // yet. Otherwise a script shows it, and message is filled only if that script cannot run.
  if (plan.nullCalls > 0) {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    g_pendingShotPresetMessage = summary;
  } else {
    std::string ignored;
    if (!runExtendScript(in, aegpId, buildShotMessageScript(summary), ignored)) message = summary;
  }
  // True needs at least one control set, one arbitrary value written or one Null call pending. The
  // summary has been handed on by then in either case.
  return done > 0 || arbWritten > 0 || plan.nullCalls > 0;
}
