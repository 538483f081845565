/*
 * Carries text between the effect and the host's scripting engine, and prepares what a script
 * needs to find this effect instance again. The control list is collected first, because the
 * instance lookup takes the marker control's match name from it. The lookup's result then becomes
 * a script prefix, to which a caller adds its own code before running the whole. Host references
 * taken on the way are disposed of in the function that took them. The marker counter is the only
 * state kept between calls.
 */
#include "sim_effect/presets/script_bridge.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "sim_effect/presets/script_bridge_literals.h"
#include "sim_effect/record/effect_identity.h"

namespace {

constexpr const char* kNoScripting = "ERR|scripting is not available in this After Effects session";

// Layer controls count as having no value here; collectEffectControls still keeps the visible ones
// through isLayer.
bool isNoValueType(int32_t type) {
  return type == PF_Param_LAYER || type == PF_Param_NO_DATA || type == PF_Param_PATH ||
         type == PF_Param_GROUP_START || type == PF_Param_GROUP_END || type == PF_Param_BUTTON;
}

// The default of a control definition as script text; empty for types
// without one.
std::string defaultTextOf(PF_ParamType type, const PF_ParamDefUnion& u) {
  switch (type) {
    case PF_Param_SLIDER: return jsNumberLiteral(u.sd.dephault);
    // Angles are 16.16 fixed point: 90 degrees is stored as 5898240, and dividing by 65536 gives
    // 90 again.
    case PF_Param_ANGLE: return jsNumberLiteral(u.ad.dephault / 65536.0);
    case PF_Param_CHECKBOX: return u.bd.dephault ? "1" : "0";
    case PF_Param_COLOR: {
      const PF_Pixel8& c = u.cd.dephault;
      // Scripts take colours as fractions in red, green, blue, alpha order, so a channel of 255
      // becomes 1.
      return "[" + jsNumberLiteral(c.red / 255.0) + "," + jsNumberLiteral(c.green / 255.0) + "," +
             jsNumberLiteral(c.blue / 255.0) + "," + jsNumberLiteral(c.alpha / 255.0) + "]";
    }
    case PF_Param_POPUP: return jsNumberLiteral(u.pd.dephault);
    case PF_Param_FLOAT_SLIDER: return jsNumberLiteral(double(u.fs_d.dephault));
    default: return std::string();
  }
}

// Makes markers written within the same second differ, since each step shifts the sum by 7919
// before the modulo. It has no lock and relies on the calls staying on the UI thread.
uint32_t g_markerCounter = 0;

}  // namespace

// Takes over ownership of h: the caller must not use or free the handle afterwards.
std::string takeMemText(const AEGP_MemorySuite1* mem, AEGP_MemHandle h) {
  std::string text;
  if (!h) return text;
  void* p = nullptr;
  A_u_long size = 0;
  mem->AEGP_GetMemHandleSize(h, &size);
  if (mem->AEGP_LockMemHandle(h, &p) == PF_Err_NONE && p) {
    const char* s = static_cast<const char*>(p);
    // The handle's size bounds the search for the terminator, so text that fills the block without
    // one is not read past its end.
    text.assign(s, strnlen(s, size));
    mem->AEGP_UnlockMemHandle(h);
  }
  // Stands outside the lock branch so that a failed lock does not leak the handle.
  mem->AEGP_FreeMemHandle(h);
  return text;
}

bool runExtendScript(const PF_InData* in, int32_t pluginId, const std::string& script, std::string& result) {
  SuiteScope<AEGP_UtilitySuite13> util(in->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
  SuiteScope<AEGP_MemorySuite1> mem(in->pica_basicP, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
  A_Boolean available = 0;
  if (util->AEGP_IsScriptingAvailable(&available) != PF_Err_NONE || !available) {
    result = kNoScripting;
    return false;
  }
  AEGP_MemHandle answerH = nullptr, errorH = nullptr;
  const A_Err err = util->AEGP_ExecuteScript(pluginId, script.c_str(), /*platform_encoding=*/0, &answerH, &errorH);
  // Both handles are read before the outcome is tested, so neither leaks when the script failed; a
  // null one just gives empty text.
  const std::string answer = takeMemText(mem.get(), answerH);
  const std::string error = takeMemText(mem.get(), errorH);
  if (err != PF_Err_NONE || !error.empty()) {
    // An error code without any text still gives a reason: "ERR|script failed".
    result = std::string(kScriptErrorPrefix) + (error.empty() ? "script failed" : error);
    return false;
  }
  // The answer is not inspected: a script that itself returns text starting with "ERR|" still
  // counts as a clean run here, so a caller has to look for the prefix as well.
  result = answer;
  return true;
}

bool collectEffectControls(const PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t pluginId,
                           const int32_t* excluded, int32_t excludedCount, std::vector<EffectControlInfo>& controls) {
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_DynamicStreamSuite5> dyn(in->pica_basicP, kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  controls.clear();
  AEGP_EffectRefH effect = nullptr;
  if (pfi->AEGP_GetNewEffectForEffect(pluginId, in->effect_ref, &effect) != PF_Err_NONE || !effect) return false;
  // A negative count becomes an empty range, and a null list excludes nothing.
  const int32_t* excludedEnd = excluded ? excluded + std::max(excludedCount, 0) : excluded;
  // Index 0 is the effect's input layer, not a control, so the walk starts at 1.
  for (int32_t i = 1; i < paramCount; ++i) {
    const PF_ParamDef* def = params ? params[i] : nullptr;
    EffectControlInfo c;
    c.index = i;
    c.paramType = def ? int32_t(def->param_type) : -1;
    const bool noValue = !def || isNoValueType(c.paramType);
    const bool hidden = def && (def->ui_flags & PF_PUI_INVISIBLE);
    const bool isExcluded = excluded && std::find(excluded, excludedEnd, i) != excludedEnd;
    c.isValue = !noValue && !hidden && !isExcluded;
    c.isArbitrary = c.paramType == PF_Param_ARBITRARY_DATA;
    c.isLayer = c.paramType == PF_Param_LAYER && !hidden && !isExcluded;
    // Streams are opened for value types, even hidden or excluded ones, and for usable layer
    // controls. Other types, such as groups and buttons, are skipped and keep an empty match name.
    if (!noValue || c.isLayer) {
      AEGP_StreamRefH stream = nullptr;
      if (streams->AEGP_GetNewEffectStreamByIndex(pluginId, effect, i, &stream) == PF_Err_NONE && stream) {
        char name[AEGP_MAX_STREAM_MATCH_NAME_SIZE + 1] = {};
        if (dyn->AEGP_GetMatchName(stream, name) == PF_Err_NONE) c.matchName = name;
        streams->AEGP_DisposeStream(stream);
      }
    }
    // Scripts address a control by its match name, so a value without one could be neither saved
    // nor restored.
    if (c.matchName.empty()) c.isValue = false;
    if (c.isValue && !c.isArbitrary) {
      PF_ParamType type = PF_Param_RESERVED;
      PF_ParamDefUnion u{};
      if (effects->AEGP_GetEffectParamUnionByIndex(pluginId, effect, i, &type, &u) == PF_Err_NONE)
        c.defaultText = defaultTextOf(type, u);
    }
    // An entry is added even for unusable controls, so the control with index i stays at position
    // i - 1.
    controls.push_back(std::move(c));
  }
  effects->AEGP_DisposeEffect(effect);
  return true;
}

bool findEffectLayerAndComp(const PF_InData* in, int32_t pluginId, int32_t markerIndex,
                            const std::vector<EffectControlInfo>& controls, bool forceMarker, EffectLookupInfo& info) {
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_CompSuite25> comps(in->pica_basicP, kAEGPCompSuite, kAEGPCompSuiteVersion25);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  AEGP_LayerH layer = nullptr;
  if (pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != PF_Err_NONE || !layer) return false;

  AEGP_CompH comp = nullptr;
  AEGP_ItemH compItem = nullptr;
  AEGP_ItemID compId = 0;
  // The id is stored only when the whole chain succeeds. Otherwise compId keeps the value it came
  // with, and a fresh info then fails the test at the end.
  if (layers->AEGP_GetLayerParentComp(layer, &comp) == PF_Err_NONE && comp &&
      comps->AEGP_GetItemFromComp(comp, &compItem) == PF_Err_NONE && compItem &&
      items->AEGP_GetItemID(compItem, &compId) == PF_Err_NONE)
    info.compId = int32_t(compId);
  A_long layerIndex = -1;
  // The host counts layers from 0 while c.layer() in a script counts from 1: the top layer becomes
  // 1.
  if (layers->AEGP_GetLayerIndex(layer, &layerIndex) == PF_Err_NONE) info.layerIndex = int32_t(layerIndex + 1);

  // How many instances of this effect the layer holds.
  int32_t instances = 0;
  A_long effectCount = 0;
  if (effects->AEGP_GetLayerNumEffects(layer, &effectCount) != PF_Err_NONE) effectCount = 0;
  for (A_long e = 0; e < effectCount; ++e) {
    AEGP_EffectRefH other = nullptr;
    if (effects->AEGP_GetLayerEffectByIndex(pluginId, layer, e, &other) != PF_Err_NONE || !other) continue;
    AEGP_InstalledEffectKey key = 0;
    char name[AEGP_MAX_STREAM_MATCH_NAME_SIZE + 1] = {};
    if (effects->AEGP_GetInstalledKeyFromLayerEffect(other, &key) == PF_Err_NONE &&
        effects->AEGP_GetEffectMatchName(key, name) == PF_Err_NONE && std::strcmp(name, kEffectMatchName) == 0)
      ++instances;
    // Reached for other effects too: each reference obtained is released whether or not its name
    // matched.
    effects->AEGP_DisposeEffect(other);
  }

  // Cleared first so that a reused info keeps no old name. If markerIndex is not in the list the
  // name stays empty, and no marker is written below.
  info.markerMatchName.clear();
  for (const EffectControlInfo& c : controls)
    if (c.index == markerIndex) info.markerMatchName = c.matchName;

  // A lone instance is found by the script's fallback to the first one, so its project value is
  // left untouched unless the caller forces a marker.
  if ((instances > 1 || forceMarker) && !info.markerMatchName.empty()) {
    AEGP_EffectRefH self = nullptr;
    if (pfi->AEGP_GetNewEffectForEffect(pluginId, in->effect_ref, &self) == PF_Err_NONE && self) {
      AEGP_StreamRefH stream = nullptr;
      if (streams->AEGP_GetNewEffectStreamByIndex(pluginId, self, markerIndex, &stream) == PF_Err_NONE && stream) {
        AEGP_StreamValue2 value{};
        // Layer time 0; a time scale of 0 would make the time invalid, so 1 stands in.
        const A_Time layerStart{0, in->time_scale ? in->time_scale : 1};
        if (streams->AEGP_GetNewStreamValue(pluginId, stream, AEGP_LTimeMode_LayerTime, &layerStart, 0, &value) ==
            PF_Err_NONE) {
          ++g_markerCounter;
          // Example: with a counter of 1 and a clock of 1700000000 the sum is 1700007919, so m is
          // 7919. A control at 0 then gets 0 + 1000 + 7919 = 8919. The step of at least 1000 keeps
          // the new value well clear of the old one, as the script matches within 0.5.
          const uint32_t m = uint32_t(g_markerCounter * 7919u + uint32_t(std::time(nullptr))) % 100000u;
          const double current = std::isfinite(value.val.one_d) ? value.val.one_d : 0.0;
          double next = std::floor(current) + 1000.0 + m;
          // Keeps the value from growing without end: past 900 million it starts again between
          // 1000 and 100999.
          if (!(next <= 900000000.0)) next = m + 1000.0;
          value.val.one_d = next;
          // Recorded only once the host has accepted it; a marker the script cannot find would be
          // useless.
          if (streams->AEGP_SetStreamValue(pluginId, stream, &value) == PF_Err_NONE) info.markerValue = next;
          streams->AEGP_DisposeStreamValue(&value);
        }
        streams->AEGP_DisposeStream(stream);
      }
      effects->AEGP_DisposeEffect(self);
    }
  }
  // A marker that could not be written does not count as failure; the script then falls back to
  // the first instance.
  return info.compId != 0 && info.layerIndex > 0;
}

std::string formatEffectLookupScript(const EffectLookupInfo& info) {
  std::string s = "var CI=" + jsNumberLiteral(info.compId) + ",LI=" + jsNumberLiteral(info.layerIndex) +
                  ",MK=" + jsNumberLiteral(info.markerValue) + ",NMN=" + jsStringLiteral(info.markerMatchName) + ";";
  // fb remembers the first instance on the layer and fx the one whose marker matches. The try
  // block lets the search go on when an instance's marker cannot be read, and an MK of -1 skips
  // the comparison altogether. The effect's match name is spelled out here, while
  // findEffectLayerAndComp counts by kEffectMatchName, so the two must change together. Code
  // appended by a caller shares all these variables.
  s +=
      "var c=null;for(var i=1;i<=app.project.numItems;i++){var it=app.project.item(i);"
      "if(it instanceof CompItem&&it.id==CI){c=it;break;}}"
      "if(!c)throw new Error('comp not found');"
      "var L=c.layer(LI);var ep=L.property('ADBE Effect Parade');var fx=null,fb=null;"
      "for(var j=1;j<=ep.numProperties;j++){var q=ep.property(j);if(q.matchName!='VTSM Vortan')continue;"
      "if(!fb)fb=q;if(MK>=0&&NMN!=''){var hit=false;try{var mp=q.property(NMN);"
      "hit=mp!=null&&Math.abs(mp.value-MK)<0.5;}catch(e){}if(hit){fx=q;break;}}}"
      "if(!fx)fx=fb;if(!fx)throw new Error('Vortan not found on the layer');"
      "var st=L.startTime;";
  return s;
}

std::vector<std::string> splitString(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // The rest after the last separator is added even when empty: "a;b;" gives "a", "b" and "".
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string jsValueLiteral(const std::string& text) {
  if (text.empty()) return "0";
  std::vector<double> values;
  // Parsing and writing the numbers anew means the stored text itself never enters the script:
  // "0.5,1,0" becomes [0.5,1,0], while five numbers give an empty result.
  if (!parseControlValue(text, values)) return std::string();
  if (values.size() == 1) return jsNumberLiteral(values[0]);
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + jsNumberLiteral(values[i]);
  return out + "]";
}

std::string buildJsArrayLiteral(const std::string& list, bool outSide) {
  if (list.empty()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const std::string& item : splitString(list, ';')) {
    const std::vector<std::string> fields = splitString(item, ':');
    // This also drops the empty piece after a trailing semicolon. A dropped item leaves no gap, so
    // later pairs move up.
    if (fields.size() < 4) continue;
    double a = 0.0, b = 0.0;
    // For "0:33:5:75" the in side gives [[0,33]] and the out side [[5,75]]. Only the two fields of
    // the chosen side are checked.
    if (!parseDecimal(fields[outSide ? 2 : 0], a) || !parseDecimal(fields[outSide ? 3 : 1], b)) continue;
    out += (first ? "[" : ",[") + jsNumberLiteral(a) + "," + jsNumberLiteral(b) + "]";
    first = false;
  }
  return out + "]";
}

std::string hexEncode(const void* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  // Unsigned bytes matter: a negative char shifted right would index before the digit table.
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}
