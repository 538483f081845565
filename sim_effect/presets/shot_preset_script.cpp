/*
 * Turns a parsed shot preset into script text. Each preset entry is looked up by match name among
 * the instance's controls and becomes a call of one of the short script functions defined at the
 * head of the script. The calls gather in two strings: one runs at once in the main script, the
 * other sits in a global function that the main script schedules for later. The plan's counters
 * are filled while the text is built, whereas done, fail and kept are counted when the script runs
 * and come back in its result text. A separate small script stores a message that the scheduled
 * function shows.
 */
#include "sim_effect/presets/shot_preset_script.h"

#include <map>
#include <set>

#include "sim_effect/presets/script_bridge_literals.h"

namespace {

// Script functions of the main apply script, after the lookup prefix (which
// defines c, L, fx and st). C clears a property's expression and keys; V sets
// a value, K keys with their interpolation and eases, Z unlinks a layer
// control, X sets an expression, S sets a value unless the user animated it.
constexpr const char* kApplyFunctions =
    "app.beginUndoGroup('Vortan: Shot Preset');"
    "function C(p){try{if(p.expression!='')p.expression='';}catch(e){}"
    "try{while(p.numKeys>0)p.removeKey(p.numKeys);}catch(e){}}"
    "function E(a){var r=[];for(var i=0;i<a.length;i++)r.push(new KeyframeEase(a[i][0],a[i][1]));return r;}"
    "function G(mn){try{return fx.property(mn);}catch(e){return null;}}"
    "function V(mn,v){var p=G(mn);if(!p){fail++;return;}try{C(p);p.setValue(v);done++;}catch(e){fail++;}}"
    "function K(mn,ks){var p=G(mn);if(!p){fail++;return;}try{C(p);"
    "for(var i=0;i<ks.length;i++)p.setValueAtTime(st+ks[i][0],ks[i][1]);"
    "for(var i=0;i<ks.length;i++){var k=p.nearestKeyIndex(st+ks[i][0]);"
    "try{p.setInterpolationTypeAtKey(k,ks[i][2],ks[i][3]);}catch(e){}"
    "if(ks[i][6].length>0){try{p.setTemporalEaseAtKey(k,E(ks[i][6]),E(ks[i][7]));}catch(e){}}"
    "try{p.setTemporalContinuousAtKey(k,ks[i][5]==1);}catch(e){}"
    "try{p.setTemporalAutoBezierAtKey(k,ks[i][4]==1);}catch(e){}}done++;}catch(e){fail++;}}"
    "function Z(mn){var p=G(mn);if(!p)return;try{if(p.value!=0){C(p);p.setValue(0);done++;}}catch(e){fail++;}}"
    "function X(mn,s){var p=G(mn);if(!p)return;try{p.expression=unescape(s);}catch(e){fail++;}}"
    "function S(mn,v){var p=G(mn);if(!p){fail++;return;}try{"
    "if(p.numKeys>0||(p.expressionEnabled&&p.expression!='')){kept++;return;}p.setValue(v);done++;}catch(e){fail++;}}";

// Script functions of the deferred Null function: N finds or makes the Null
// layer of a name, places it (the saved comp width scales the offset to this
// comp) and links the layer control to it.
constexpr const char* kNullFunctions =
    "app.beginUndoGroup('Vortan: Shot Preset Nulls');"
    "function C(p){try{if(p.expression!='')p.expression='';}catch(e){}"
    "try{while(p.numKeys>0)p.removeKey(p.numKeys);}catch(e){}}"
    "function N(mn,nm,d3,off,an,sc,ori,rot,cs){var p=null;try{p=fx.property(mn);}catch(e){}if(!p){fail++;return;}"
    "try{var name=unescape(nm);var n=null;"
    "for(var i=1;i<=c.numLayers;i++){var y=c.layer(i);if(y.nullLayer&&y.name==name){n=y;break;}}"
    "if(!n){n=c.layers.addNull();n.name=name;}n.threeDLayer=d3;"
    "var tg=n.property('ADBE Transform Group');"
    "var P=function(m,v){try{var q=tg.property(m);C(q);q.setValue(d3?v:[v[0],v[1]]);}catch(e){}};"
    "var r=cs[0]>0?c.width/cs[0]:1;"
    "P('ADBE Anchor Point',an);P('ADBE Position',[c.width/2+off[0]*r,c.height/2+off[1]*r,off[2]*r]);"
    "P('ADBE Scale',sc);"
    "if(d3){P('ADBE Orientation',ori);try{var rx=tg.property('ADBE Rotate X');C(rx);rx.setValue(rot[0]);"
    "var ry=tg.property('ADBE Rotate Y');C(ry);ry.setValue(rot[1]);}catch(e){}}"
    "try{var rz=tg.property('ADBE Rotate Z');C(rz);rz.setValue(rot[2]);}catch(e){}"
    "p.setValue(n.index);nulls++;}catch(e){fail++;}}";

// Runs after the last N call. The comp time is moved to the layer's start, held between 0 and one
// frame before the comp's end so that it lands on a frame that exists. The message is copied and
// its global emptied before the alert, so the same text is not shown again by a later run.
constexpr const char* kNullClosing =
    "app.endUndoGroup();"
    "try{c.time=Math.max(0,Math.min(L.startTime,c.duration-c.frameDuration));}catch(e){}"
    "if($.global.__nmbShotMsg){var m=$.global.__nmbShotMsg;$.global.__nmbShotMsg='';"
    "alert(m,'Vortan Shot Preset');}";

// Reads n numbers from v, so v must hold at least that many; n = 2 with 1920 and 1080 gives an
// array of those two literals.
std::string numberArray(const double* v, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + jsNumberLiteral(v[i]);
  return out + "]";
}

// Writes each key as an array of eight items that K reads by position: 0 time relative to st, 1
// value, 2 and 3 incoming and outgoing interpolation, 4 auto-Bezier, 5 continuous, 6 and 7
// incoming and outgoing eases. A change of order here needs the same change in K.
std::string keyArray(const std::vector<ShotPresetKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    const ShotPresetKey& k = keys[i];
    out += (i ? ",[" : "[") + jsNumberLiteral(k.time) + "," + jsValueLiteral(k.value) + "," +
           jsNumberLiteral(k.inType) + "," + jsNumberLiteral(k.outType) + "," + (k.autoBezier ? "1" : "0") + "," +
           (k.continuous ? "1" : "0") + "," + buildJsArrayLiteral(k.eases, false) + "," +
           buildJsArrayLiteral(k.eases, true) + "]";
  }
  return out + "]";
}

}  // namespace

ShotApplyPlan buildShotApplyPlan(const ShotPreset& preset, const std::vector<EffectControlInfo>& controls,
                                 const EffectLookupInfo& lookup, bool settingsOnly, int32_t usableArbValues) {
  ShotApplyPlan plan;
  plan.unmatched = preset.rejectedLines;
  plan.hasNullLines = !preset.nulls.empty();
  // The map points into controls, which must stay unchanged during the call. emplace keeps the
  // first control when two share a match name.
  std::map<std::string, const EffectControlInfo*> byName;
  for (const EffectControlInfo& c : controls)
    if (!c.matchName.empty()) byName.emplace(c.matchName, &c);

  std::string body;
  // Indexes of the controls the preset sets, so that the pass over the defaults further down
  // leaves them alone.
  std::set<int32_t> seen;
  for (const ShotPresetControl& p : preset.controls) {
    const auto it = byName.find(p.matchName);
    if (it == byName.end()) {
      ++plan.unmatched;
      continue;
    }
    const EffectControlInfo& c = *it->second;
    // The name exists but the control takes no plain value, so the entry is passed over without
    // counting as unmatched.
    if (!c.isValue || c.isArbitrary) continue;
    seen.insert(c.index);
    const std::string mn = jsStringLiteral(p.matchName);
    if (settingsOnly) {
      // One value has to stand for a whole animation, so a keyed entry gives its first key: keys
      // of 10 at 0 s and 50 at 2 s become a call of S with 10.
      body += "S(" + mn + "," + jsValueLiteral(p.keys.empty() ? p.value : p.keys.front().value) + ");";
    } else {
      if (p.keys.empty()) body += "V(" + mn + "," + jsValueLiteral(p.value) + ");";
      else body += "K(" + mn + "," + keyArray(p.keys) + ");";
      // X has to follow V or K, because both start with C, which would wipe an expression set
      // earlier.
      if (!p.expression.empty()) body += "X(" + mn + "," + jsStringLiteral(p.expression) + ");";
    }
    ++plan.valueCalls;
  }

  std::string nullCalls;
  // Layer controls that get a Null from this preset; the Z pass below must not unlink them.
  std::set<std::string> linked;
  if (!settingsOnly)
    for (const ShotPresetNull& n : preset.nulls) {
      const auto it = byName.find(n.matchName);
      if (it == byName.end() || !it->second->isLayer) {
        ++plan.unmatched;
        continue;
      }
      linked.insert(n.matchName);
      nullCalls += "N(" + jsStringLiteral(n.matchName) + "," + jsStringLiteral(n.name) + "," +
                   (n.threeD ? "true" : "false") + "," + numberArray(n.offset, 3) + "," + numberArray(n.anchor, 3) +
                   "," + numberArray(n.scale, 3) + "," + numberArray(n.orientation, 3) + "," +
                   numberArray(n.rotation, 3) + "," + numberArray(n.compSize, 2) + ");";
      ++plan.nullCalls;
    }

  // Nothing of the preset names a control here: no script at all.
  bool anyMatched = usableArbValues > 0 || plan.nullCalls > 0;
  for (const ShotPresetControl& p : preset.controls) anyMatched = anyMatched || byName.count(p.matchName) > 0;
  for (const ShotPresetNull& n : preset.nulls) anyMatched = anyMatched || byName.count(n.matchName) > 0;
  // Leaves before the defaults are added. Otherwise a preset that names nothing here would still
  // reset the instance's value controls. The counters stay filled for the caller.
  if (!anyMatched) return plan;

  for (const EffectControlInfo& c : controls) {
    if (!c.isValue || c.isArbitrary || seen.count(c.index)) continue;
    ++plan.predated;
    // A control the preset does not mention goes back to its default. defaultText enters the
    // script as it stands, so it must already be a script literal; with no default text the
    // control is counted but left unchanged.
    if (!c.defaultText.empty())
      body += std::string(settingsOnly ? "S(" : "V(") + jsStringLiteral(c.matchName) + "," + c.defaultText + ");";
  }
  if (!settingsOnly)
    for (const EffectControlInfo& c : controls)
      if (c.isLayer && !c.matchName.empty() && !linked.count(c.matchName)) body += "Z(" + jsStringLiteral(c.matchName) + ");";

  const std::string prefix = formatEffectLookupScript(lookup);
  // The function is kept on $.global because scheduleTask evaluates a string later, when the
  // locals of the main script are gone. For the same reason it repeats the lookup prefix and
  // declares its own counters. It is scheduled even without N calls, since its closing part also
  // sets the comp time and shows the message.
  const std::string deferred = "$.global.__nmbShotNulls=function(){var fail=0,nulls=0;try{" + prefix +
                               kNullFunctions + nullCalls + kNullClosing +
                               "}catch(e){try{app.endUndoGroup();}catch(e2){}}};"
                               "app.scheduleTask('$.global.__nmbShotNulls()',100,false);";
  // The enclosing function keeps the variables out of the global scope and allows return. The
  // result is 'OK' with four counts split by bars, or 'ERR' with the error text, and the undo
  // group is closed on both paths. With 12 settings made, 1 failed and 2 kept it reads
  // OK|12|1|2|0.
  plan.mainScript = "(function(){var fail=0,done=0,kept=0,nulls=0;try{" + prefix + kApplyFunctions + body +
                    deferred +
                    "app.endUndoGroup();return 'OK|'+done+'|'+fail+'|'+kept+'|'+nulls;}"
                    "catch(e){try{app.endUndoGroup();}catch(e2){}return 'ERR|'+e.toString();}})()";
  return plan;
}

std::string buildShotMessageScript(const std::string& summary) {
  return "$.global.__nmbShotMsg=" + jsStringLiteral(summary) + ";'OK'";
}
