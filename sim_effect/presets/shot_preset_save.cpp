/*
 * Gathers the effect's state from two sources and writes it as the text parseShotPreset reads: a
 * generated script answers with the P, K and L lines, and the arbitrary values are taken from the
 * parameter handles as A lines. The target file is opened only after the script has answered, so a
 * failed read does not touch a file already there. A separate count of keyframed and
 * expression-driven controls asks the host suites directly and needs neither script nor file.
 */
#include <nmb_host/suite_handler.h>
#include <nmb_os/dialogs.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim_effect/capture/aegp_refs.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/script_bridge_literals.h"
#include "sim_effect/presets/shot_preset_format.h"
#include "sim_effect/presets/shot_presets.h"
#include "volume_io/vdb_adapter.h"

namespace {

// The body of the save script after the lookup prefix and the list N: a P
// line per value control with its K lines, then an L line per layer control
// linked to a Null layer (list LN); answers the lines joined by line feeds.
constexpr const char* kSaveBody =
    "var out=[];function S(v){return(v instanceof Array)?v.join(','):String(v);}"
    "for(var i=0;i<N.length;i++){var p=null;try{p=fx.property(N[i]);}catch(e){}if(!p)continue;"
    "var ex='';try{if(p.expressionEnabled&&p.expression!='')ex=escape(p.expression);}catch(e){}"
    "var nk=0;try{nk=p.numKeys;}catch(e){nk=0;}"
    "out.push('P|'+N[i]+'|'+ex+'|'+nk+'|'+(nk==0?S(p.value):''));"
    "for(var k=1;k<=nk;k++){var ie=[],oe=[];try{ie=p.keyInTemporalEase(k);oe=p.keyOutTemporalEase(k);}"
    "catch(e){ie=[];oe=[];}var es=[];"
    "for(var d=0;d<ie.length&&d<oe.length;d++)"
    "es.push(ie[d].speed+':'+ie[d].influence+':'+oe[d].speed+':'+oe[d].influence);"
    "var ab=0,co=0;try{ab=p.keyTemporalAutoBezier(k)?1:0;}catch(e){}try{co=p.keyTemporalContinuous(k)?1:0;}"
    "catch(e){}"
    "out.push('K|'+(p.keyTime(k)-st)+'|'+S(p.keyValue(k))+'|'+p.keyInInterpolationType(k)+'|'"
    "+p.keyOutInterpolationType(k)+'|'+ab+'|'+co+'|'+es.join(';'));}}"
    "function T(g,n,d){try{return S(g.property(n).value);}catch(e){return d;}}";

// Follows kSaveBody in the same function: it uses its out, S and T, and it closes the try and the
// function that saveShotPreset opens, so the order of the pieces is fixed. Positions are stored
// from the composition's centre: a Null at 1060,540 in a 1920 by 1080 composition gives 100,0,0. A
// transform property that cannot be read gets its default. The doubled backslash leaves the
// line-feed escape for the script engine to decode.
constexpr const char* kSaveNulls =
    "for(var i=0;i<LN.length;i++){var lp=null;try{lp=fx.property(LN[i]);}catch(e){}if(!lp)continue;"
    "var li=0;try{li=lp.value;}catch(e){li=0;}if(!li)continue;"
    "var ly=null;try{ly=c.layer(li);}catch(e){}if(!ly||!ly.nullLayer)continue;"
    "var tg=ly.property('ADBE Transform Group');var ps=tg.property('ADBE Position').value;"
    "out.push('L|'+LN[i]+'|'+escape(ly.name)+'|'+(ly.threeDLayer?1:0)+'|'"
    "+[ps[0]-c.width/2,ps[1]-c.height/2,ps.length>2?ps[2]:0].join(',')+'|'"
    "+T(tg,'ADBE Anchor Point','0,0,0')+'|'+T(tg,'ADBE Scale','100,100,100')+'|'"
    "+T(tg,'ADBE Orientation','0,0,0')+'|'"
    "+[T(tg,'ADBE Rotate X','0'),T(tg,'ADBE Rotate Y','0'),T(tg,'ADBE Rotate Z','0')].join(',')+'|'"
    "+c.width+','+c.height);}"
    "return out.join('\\u000a');}catch(e){return 'ERR|'+e.toString();}})()";

// Gives the inside of a script array, such as 'a','b'; with nothing to take it is empty and the
// caller's brackets make an empty array. Layer controls are listed apart because they go to the
// Null loop, not the value loop.
std::string nameList(const std::vector<EffectControlInfo>& controls, bool layers) {
  std::string list;
  for (const EffectControlInfo& c : controls) {
    const bool take = layers ? c.isLayer && !c.matchName.empty() : c.isValue && !c.isArbitrary;
    if (take) list += (list.empty() ? "" : ",") + jsStringLiteral(c.matchName);
  }
  return list;
}

}  // namespace

bool saveShotPreset(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId, const int32_t* skip,
                    int32_t skipCount, int32_t nonceIndex, std::string& message) {
  message.clear();
  std::vector<EffectControlInfo> controls;
  if (!collectEffectControls(in, params, paramCount, aegpId, skip, skipCount, controls)) {
    message = "Could not read this effect's controls.";
    return false;
  }
  nmbos::SaveDialog dialog;
  dialog.title = "Save Vortan Shot Preset";
  dialog.filters = {{"Vortan Shot Preset (*.vshot)", "*.vshot"}, {"All files", "*.*"}};
  dialog.defaultExtension = "vshot";
  std::string path;
  int filter = 1;
  // Cancelling returns false with message still empty, which sets it apart from a failure.
  if (!nmbos::saveFileDialog(dialog, path, filter) || path.empty()) return false;

  EffectLookupInfo lookup;
  if (!findEffectLayerAndComp(in, aegpId, nonceIndex, controls, false, lookup)) {
    message = "Could not find this effect's layer and composition.";
    return false;
  }
  int32_t savedControls = 0;
  for (const EffectControlInfo& c : controls) savedControls += c.isValue && !c.isArbitrary ? 1 : 0;
  // The opening function and try are closed at the end of kSaveNulls, so an exception outside the
  // inner try blocks comes back as an "ERR|" answer.
  const std::string script = "(function(){try{" + formatEffectLookupScript(lookup) + "var N=[" +
                             nameList(controls, false) + "];" + kSaveBody + "var LN=[" + nameList(controls, true) +
                             "];" + kSaveNulls;
  std::string answer;
  // Two ways to fail: the script did not run, or it ran and its own catch answered. Both show the
  // text after the first '|'.
  if (!runExtendScript(in, aegpId, script, answer) || answer.compare(0, 4, kScriptErrorPrefix) == 0) {
    const size_t bar = answer.find('|');
    message = "Could not read the controls through ExtendScript (" +
              (bar == std::string::npos ? answer : answer.substr(bar + 1)) +
              "). Check Preferences > Scripting & Expressions > Allow Scripts to Write Files and Access Network.";
    return false;
  }

  // Arbitrary controls are left out of the list N and read here from their handles. One with no
  // data or no lock is skipped, and the rest are still saved.
  std::string arbLines;
  int32_t arbCount = 0;
  for (const EffectControlInfo& c : controls) {
    if (!c.isValue || !c.isArbitrary || !params[c.index]) continue;
    const PF_Handle h = params[c.index]->u.arb_d.value;
    const size_t size = hostHandleSize(in, h);
    if (!size) continue;
    HostHandleLock lock(in, h, size);
    if (!lock.data()) continue;
    arbLines += "A|" + c.matchName + "|" + std::to_string(size) + "|" + hexEncode(lock.data(), size) + "\n";
    ++arbCount;
  }

  // Binary mode keeps line feeds as written, with no translation to CR LF on Windows.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    message = "Could not write " + printableName(path);
    return false;
  }
  const std::string text = std::string(kShotPresetHeader) + "\n" + answer + (answer.empty() ? "" : "\n") + arbLines;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close comes first in the condition so that it happens even after a short write. Its result
  // counts as well, because buffered data may only reach the disk at that point.
  if (std::fclose(f) != 0 || !written) {
    message = "Could not write " + printableName(path);
    return false;
  }

  // These counts come from the script's answer. In a P line field 2 is the expression and field 3
  // the key count, so "P|name||3|" adds one to keyed and none to expressions.
  int32_t keyed = 0, expressions = 0, nulls = 0;
  for (const std::string& line : splitString(answer, '\n')) {
    const std::vector<std::string> f4 = splitString(line, '|');
    if (f4[0] == "P" && f4.size() >= 4) {
      keyed += f4[3] != "0" ? 1 : 0;
      expressions += !f4[2].empty() ? 1 : 0;
    } else if (f4[0] == "L") {
      ++nulls;
    }
  }
  char buf[256];
  std::snprintf(buf, sizeof buf, "Shot preset saved: %d controls (%d keyframed, %d with expressions), %d ramps/graphs and %d Nulls.\n",
                int(savedControls), int(keyed), int(expressions), int(arbCount), int(nulls));
  message = buf + printableName(path);
  return true;
}

// Both counts start at 0, and false means that the controls or the effect could not be reached. A
// control with keys and an enabled expression is counted in both.
bool countAnimatedControls(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId,
                           const int32_t* skip, int32_t skipCount, int32_t& keyframed, int32_t& expressions) {
  keyframed = 0;
  expressions = 0;
  std::vector<EffectControlInfo> controls;
  if (!collectEffectControls(in, params, paramCount, aegpId, skip, skipCount, controls)) return false;
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_KeyframeSuite5> keys(in->pica_basicP, kAEGPKeyframeSuite, kAEGPKeyframeSuiteVersion5);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  // Declared after the suites, so it is destroyed before them.
  EffectRef effect(effects.get());
  if (pfi->AEGP_GetNewEffectForEffect(aegpId, in->effect_ref, &effect.ref) != PF_Err_NONE || !effect.ref) {
    // The wrapper must not keep whatever a failed call left in the reference.
    effect.ref = nullptr;
    return false;
  }
  for (const EffectControlInfo& c : controls) {
    if (!c.isValue || c.isArbitrary) continue;
    // Scoped to one pass of the loop, so a stream is let go before the next is opened. One that
    // cannot be opened is passed over and does not fail the count.
    StreamHandle stream(streams.get());
    if (streams->AEGP_GetNewEffectStreamByIndex(aegpId, effect.ref, c.index, &stream.ref) != PF_Err_NONE ||
        !stream.ref) {
      stream.ref = nullptr;
      continue;
    }
    A_Boolean canVary = 0;
    // The function pointer is tested before the call; without it, or for a stream that cannot vary
    // over time, the control adds to neither count.
    if (streams->AEGP_CanVaryOverTime && streams->AEGP_CanVaryOverTime(stream.ref, &canVary) == PF_Err_NONE &&
        canVary) {
      A_long count = 0;
      if (keys->AEGP_GetStreamNumKFs(stream.ref, &count) == PF_Err_NONE && count > 0) ++keyframed;
      A_Boolean enabled = 0;
      if (streams->AEGP_GetExpressionState(aegpId, stream.ref, &enabled) == PF_Err_NONE && enabled) ++expressions;
    }
  }
  return true;
}
