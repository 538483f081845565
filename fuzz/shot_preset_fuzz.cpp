// Fuzz target of the shot-preset reader and the apply-script generator: for
// any input, either the reader refuses it or every script built from it (in
// both modes) holds only literals the literal encoder wrote, read back from
// the script itself. Any other outcome aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nmb_host/effect_api.h>

#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/script_literal_audit.h"
#include "sim_effect/presets/shot_preset_arb_check.h"
#include "sim_effect/presets/shot_preset_format.h"
#include "sim_effect/presets/shot_preset_script.h"

namespace {

EffectControlInfo control(int32_t index, int32_t type, const char* match, bool value, bool arb, bool layer,
                          const char* dflt) {
  EffectControlInfo c;
  c.index = index;
  c.paramType = type;
  c.matchName = match;
  c.isValue = value;
  c.isArbitrary = arb;
  c.isLayer = layer;
  c.defaultText = dflt;
  return c;
}

// The comp's effect as the script builder sees it: slider, colour, popup, arbitrary data, layer
// and one control without a value. The list is built on the first call and shared by later inputs,
// so it is const.
const std::vector<EffectControlInfo>& controls() {
  static const std::vector<EffectControlInfo> list = {
      control(1, PF_Param_FLOAT_SLIDER, "VTSM Vortan-0001", true, false, false, "10"),
      control(2, PF_Param_COLOR, "VTSM Vortan-0002", true, false, false, "[1,0,0,1]"),
      control(3, PF_Param_POPUP, "VTSM Vortan-0003", true, false, false, "1"),
      control(4, PF_Param_ARBITRARY_DATA, "VTSM Vortan-2001", true, true, false, ""),
      control(5, PF_Param_ARBITRARY_DATA, "VTSM Vortan-2005", true, true, false, ""),
      control(6, PF_Param_ARBITRARY_DATA, "VTSM Vortan-2019", true, true, false, ""),
      control(7, PF_Param_LAYER, "VTSM Vortan-0068", false, false, true, ""),
      control(8, PF_Param_LAYER, "VTSM Vortan-0206", false, false, true, ""),
      control(9, PF_Param_FLOAT_SLIDER, "VTSM Vortan-0014", false, false, false, "")};
  return list;
}

// Aborting is what makes libFuzzer report the input as a crash; the reason is printed first.
void check(const std::string& script) {
  std::string why;
  if (!auditScriptLiterals(script, why)) {
    std::fprintf(stderr, "script literal audit failed: %s\n", why.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with an explicit length, so zero bytes inside the input stay part of the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  ShotPreset preset;
  if (!parseShotPreset(text, preset)) return 0;
  int32_t usable = 0;
  for (ShotPresetArbValue& a : preset.arbValues) {
    // A value the reader accepts must hold exactly as many bytes as it declares, within the limit.
    if (a.bytes.size() != size_t(a.byteCount) || a.byteCount > kShotPresetMaxArbBytes) std::abort();
    for (const int32_t id : {2001, 2005, 2019}) {
      // Each id is tried on a fresh copy, so no check depends on what an earlier one did to the
      // bytes.
      std::vector<uint8_t> bytes = a.bytes;
      // Counts accepted pairs of value and id, not values: two values that each pass for two of
      // the ids give 4, and two values can give at most 6.
      usable += isStorableArbValue(id, bytes) ? 1 : 0;
    }
  }
  EffectLookupInfo lookup;
  lookup.compId = 3;
  lookup.layerIndex = 1;
  lookup.markerValue = 12345;
  // Matches the last entry of controls(), the slider that is not a value.
  lookup.markerMatchName = "VTSM Vortan-0014";
  for (const bool settingsOnly : {false, true}) {
    const ShotApplyPlan plan = buildShotApplyPlan(preset, controls(), lookup, settingsOnly, usable);
    // A plan may come without a main script; then there is nothing to audit.
    if (!plan.mainScript.empty()) check(plan.mainScript);
  }
  check(buildShotMessageScript(text));  // any text at all as a summary
  return 0;
}
