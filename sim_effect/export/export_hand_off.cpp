/*
 * Hands an exported volume sequence to the render effect: it writes the look as a preset file,
 * puts a token and both absolute paths in an environment variable, then has the host run a
 * generated script. That script only defines a function and schedules it, so success here means
 * scheduled; later failures are shown by the script's own alert. The order matters: the preset and
 * the variable must be in place before the script can set the token on the new effect. Each
 * failure returns false with a message that the sequence itself was exported or why the preset
 * could not be written.
 */
#include "sim_effect/export/export_hand_off.h"

#include <nmb_host/suite_handler.h>
#include <nmb_os/clock.h>
#include <nmb_os/env.h>
#include <nmb_os/files_written.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/debug_log.h"
#include "core/sim_solver.h"
#include "effect_kit/state/export_handoff.h"
#include "effect_kit/presets/render_presets.h"
#include "sim_effect/presets/script_bridge.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/controls/render_settings_table.h"
#include "sim_effect/record/sim_entry.h"
#include "volume_io/vdb_adapter.h"

const char* const kHandOffNoScriptingMessage =
    "Scripting is not available in this After Effects session, so Vortan cannot add Vortan Render.\n\n"
    "The sequence was exported. Load it with Vortan Render > Choose File.";

namespace {

// Each pair is the simulation effect's disk id, then the render effect's. {293, 158} ends up in
// the script as CP('0293','0158').
constexpr HandOffCopyPair kCopyPairs[] = {
    {293, 158},  // Output Pass
    {537, 211},  // Depth Near
    {538, 212},  // Depth Far
    {127, 64},   // Occlusion Layer
    {562, 213},  // Occlusion Layer 2
    {563, 214},  // Occlusion Layer 3
    {564, 215},  // Occlusion Layer 4
};

constexpr const char* kNoLayerMessage =
    "Could not find this effect's layer and composition.\n\n"
    "The sequence was exported. Load it with Vortan Render > Choose File.";
// Also shown for an empty volume path, which fails the same test.
constexpr const char* kBadPathMessage =
    "The sequence's path cannot be handed to Vortan Render (it is too long or holds the character |).\n\n"
    "The sequence was exported. Load it with Vortan Render > Choose File.";
// Follows the script's error text, hence the leading blank line. It can point to the preset file
// because that has been written by the time a script runs.
constexpr const char* kScriptFailedTail =
    "\n\nThe sequence was exported. Load it with Vortan Render > Choose File, and its look with Load Preset "
    "(the .nbrp file next to it).";
// The render-preset writer's reason is held to this many characters.
constexpr size_t kPresetErrorMax = 159;

// The function is stored on $.global because scheduleTask takes source text and evaluates it
// later, when the locals of this script run are gone.
constexpr const char* kScriptHead = "$.global.__nmbLoadInPlayer=function(){";
constexpr const char* kScriptDeclaration = "var CI=%ld,LID=%ld,LI=%ld,TK=%ld,TRIG='%04d';";
// Finds the comp by id, then the layer by id, falling back to the 1-based index LI when no id
// matches. Settings come from the first enabled Vortan, or from the last one if none is enabled.
// The new effect is added at the end and moved to just after the last Vortan, and S and R are
// fetched by index only after that move. CP swallows errors, so a control missing on either side
// is skipped and the rest are still copied.
constexpr const char* kScriptBody =
    "var why='';try{var pr=app.project,c=null;for(var k=1;k<=pr.numItems;k++){var it=pr.item(k);if((it instanceof "
    "CompItem)&&it.id===CI){c=it;break;}}if(!c)throw new Error('the composition is no longer in the project');var "
    "L=null;for(var i=1;i<=c.numLayers;i++){var q=c.layer(i);try{if(q.id===LID){L=q;break;}}catch(x){}}if(!L&&LI<=c."
    "numLayers)L=c.layer(LI);if(!L)throw new Error('the layer is no longer in the composition');var fxs=L.property('"
    "ADBE Effect Parade');if(!fxs.canAddProperty('VTRD Vortan Render'))throw new Error('Vortan Render is not "
    "installed');var last=0,src=0;for(var e=1;e<=fxs.numProperties;e++){var f=fxs.property(e);if(f.matchName==='VTSM "
    "Vortan'){last=e;if(!src&&f.enabled)src=e;}}if(!last)throw new Error('Vortan is no longer on the layer');if(!src)"
    "src=last;app.beginUndoGroup('Vortan: Load in Vortan Render');fxs.addProperty('VTRD Vortan Render');var "
    "at=last+1;fxs.property(fxs.numProperties).moveTo(at);var S=fxs.property(src),R=fxs.property(at);function "
    "CP(a,b){try{var s=S.property('VTSM Vortan-'+a),d=R.property('VTRD Vortan Render-'+b);if(s&&d)d.setValue(s."
    "value);}catch(x){}}";
constexpr const char* kScriptCopy = "CP('%04d','%04d');";
// The token is set last, once the copied values are in place and the Vortan effects are switched
// off. The catch closes the undo group inside its own try, since the error may have come before
// the group was opened. The 100 is a delay in milliseconds and false means run once.
constexpr const char* kScriptEnd =
    "for(var e=1;e<=fxs.numProperties;e++){var f=fxs.property(e);if(f.matchName==='VTSM Vortan')f.enabled=false;}R="
    "fxs.property(at);R.property('VTRD Vortan Render-'+TRIG).setValue(TK);app.endUndoGroup();}catch(err){try{app."
    "endUndoGroup();}catch(x){}why=(err&&err.message)?err.message:String(err);}if(why)alert('Vortan could not load "
    "the sequence into Vortan Render: '+why+'.\\n\\nThe sequence was exported. Load it with Vortan Render > Choose "
    "File, and its look with Load Preset (the .nbrp file next to it).','Vortan');};app.scheduleTask('$.global.__"
    "nmbLoadInPlayer()',100,false);'OK';";

// Counted up once per hand-off; mixed into the token.
uint32_t g_handOffCounter = 0;
uint32_t g_lastToken = 0;
// Guards both g_handOffCounter and g_lastToken.
std::mutex g_tokenMutex;

// Whether the render effect would take this path as a field of the variable.
bool isHandOffPath(const std::string& path) {
  // The bar separates the variable's fields, and a null character would cut the text short when it
  // is passed on as a C string.
  return path.find('|') == std::string::npos && path.find('\0') == std::string::npos &&
         path.size() <= kExportHandoffMaxPath;
}

// The path from the root: as given when it is already so, or cannot be made
// so, or is empty.
std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  return ec ? path : whole.string();
}

// The comp item id, layer id and 0-based layer index of the effect's layer,
// each at its "none" value (0, 0, -1) when the host does not give it.
void findHandOffLayer(const PF_InData* in, int32_t& compId, int32_t& layerId, int32_t& layerIndex) {
  compId = 0;
  layerId = 0;
  layerIndex = -1;
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_CompSuite25> comps(in->pica_basicP, kAEGPCompSuite, kAEGPCompSuiteVersion25);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  AEGP_LayerH layer = nullptr;
  // Without a layer nothing else can be asked, so all three outputs keep their "none" values.
  if (pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != PF_Err_NONE || !layer) return;
  AEGP_CompH comp = nullptr;
  AEGP_ItemH item = nullptr;
  AEGP_ItemID itemId = 0;
  // Each call needs the handle from the one before it, so the chain stops at the first failure and
  // compId stays 0.
  if (layers->AEGP_GetLayerParentComp(layer, &comp) == PF_Err_NONE && comp &&
      comps->AEGP_GetItemFromComp(comp, &item) == PF_Err_NONE && item &&
      items->AEGP_GetItemID(item, &itemId) == PF_Err_NONE)
    compId = int32_t(itemId);
  AEGP_LayerIDVal id = 0;
  if (layers->AEGP_GetLayerID(layer, &id) == PF_Err_NONE) layerId = int32_t(id);
  A_long index = -1;
  if (layers->AEGP_GetLayerIndex(layer, &index) == PF_Err_NONE) layerIndex = int32_t(index);
}

}  // namespace

std::span<const HandOffCopyPair> handOffCopyPairs() { return kCopyPairs; }

// Returns a token from 1 to kHandOffTokenRange that differs from the previous one as long as the
// range is above 1.
int32_t nextHandOffToken() {
  std::lock_guard<std::mutex> lock(g_tokenMutex);
  const uint32_t n = ++g_handOffCounter;
  uint64_t draw = 0;
  try {
    std::random_device source;
    draw = (uint64_t(source()) << 32) ^ source();
  } catch (...) {
    // No entropy source: a generator seeded from the clock and the counter.
    std::mt19937_64 generator(nmbos::tickCount64() * 0x9e3779b97f4a7c15ull + n);
    draw = generator();
  }
  // The remainder is 0 to range - 1, so adding 1 keeps 0 from being a token.
  uint32_t token = uint32_t((draw + uint64_t(n) * 7919u) % kHandOffTokenRange) + 1;
  // Steps a repeat on to the next value. A repeated token equal to the range has remainder 0 and
  // wraps to 1.
  if (token == g_lastToken) token = token % kHandOffTokenRange + 1;
  g_lastToken = token;
  return int32_t(token);
}

// The pieces only parse in this order: the head opens the function, the body opens the try and
// defines CP, the copy calls use it, and the end closes both. Null pairs give a script without
// copies. The file paths are not part of the script; they travel in the environment variable.
void buildHandOffScript(std::string& script, int32_t compId, int32_t layerId, int32_t layerIndex, int32_t token,
                        const HandOffCopyPair* pairs, int32_t pairCount) {
  char declaration[200];
  std::snprintf(declaration, sizeof declaration, kScriptDeclaration, long(compId), long(layerId), long(layerIndex),
                long(token), kRenderExportHandoffDiskId);
  script = kScriptHead;
  script += declaration;
  script += kScriptBody;
  for (int32_t i = 0; pairs && i < pairCount; ++i) {
    char call[64];
    std::snprintf(call, sizeof call, kScriptCopy, int(pairs[i].simDiskId), int(pairs[i].renderDiskId));
    script += call;
  }
  script += kScriptEnd;
}

// Fills message only when it returns false. The caller must not hold g_effectMutex, which is
// locked here on success and is not recursive.
bool handOffExportToRenderEffect(PF_InData* in, PF_ParamDef* params[], SimEntry* entry,
                                 const std::string& volumePath, const std::string& presetPath, std::string& message) {
  const int32_t pluginId = g_aegpPluginId.load();
  // A plugin id of 0 counts as no scripting, as AEGP_ExecuteScript below needs the id.
  if (!in || !in->pica_basicP || pluginId == 0) {
    message = kHandOffNoScriptingMessage;
    return false;
  }
  SuiteScope<AEGP_UtilitySuite13> util(in->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
  SuiteScope<AEGP_MemorySuite1> mem(in->pica_basicP, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
  A_Boolean scripting = 0;
  if (util->AEGP_IsScriptingAvailable(&scripting) != PF_Err_NONE || !scripting) {
    message = kHandOffNoScriptingMessage;
    return false;
  }
  // The variable names the files by absolute paths: the render effect that
  // takes it may run in another folder.
  const std::string volume = absolutePath(volumePath), preset = absolutePath(presetPath);
  // The variable holds at most 8 token digits and two bars besides the paths.
  if (volumePath.empty() || !isHandOffPath(volume) || !isHandOffPath(preset) ||
      8 + 2 + volume.size() + preset.size() > kExportHandoffMaxChars) {
    // The paths are measured in absolute form, as they will be sent: lengths of 100 and 98 need 8
    // + 2 + 198 = 208 characters.
    message = kBadPathMessage;
    return false;
  }

  std::string presetError;
  if (!writeRenderPresetFromParams(in, params, renderSettingsTable(), presetPath, presetError)) {
    message = "Could not write the render settings to\n" + printableName(presetPath);
    if (presetError.size() > kPresetErrorMax) presetError.resize(kPresetErrorMax);
    if (!presetError.empty()) message += "\n\n" + presetError;
    return false;
  }
  nmbos::reportFileWritten(presetPath.c_str());  // the look file beside the sequence: the host counts it

  int32_t compId = 0, layerId = 0, layerIndex = -1;
  findHandOffLayer(in, compId, layerId, layerIndex);
  // A layer id of 0 is let through because the script can fall back to the index; without the comp
  // or the index it has nothing to go on. The preset file already written stays on disk.
  if (compId == 0 || layerIndex < 0) {
    message = kNoLayerMessage;
    return false;
  }

  const int32_t token = nextHandOffToken();
  // Gives, for example, "4711|/out/plume.vdb|/out/plume.nbrp".
  const std::string variable = std::to_string(token) + "|" + volume + "|" + preset;
  nmbos::setEnvVar(kExportHandoffVariable, variable.c_str());

  std::string script;
  // The host's layer index counts from 0 and the script's from 1, so index 0 is passed as 1.
  buildHandOffScript(script, compId, layerId, layerIndex + 1, token, kCopyPairs, int32_t(std::size(kCopyPairs)));
  AEGP_MemHandle resultH = nullptr, errorH = nullptr;
  const A_Err err = util->AEGP_ExecuteScript(pluginId, script.c_str(), /*platform_encoding=*/0, &resultH, &errorH);
  const std::string errorText = takeMemText(mem.get(), errorH);
  // The result text is not looked at, but its handle still has to be freed.
  if (resultH) mem->AEGP_FreeMemHandle(resultH);

  // Both are tested, so a script error reported only as text also counts as a failure.
  if (err == PF_Err_NONE && errorText.empty()) {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    if (entry && entry->solver) {
      // The simulation is reset and its fault cleared only once the script is scheduled; after a
      // failed hand-off both stay as they were.
      resetSimSolver(entry->solver);
      entry->faultKind = kSimFaultNone;
    }
    return true;
  }
  // Only this path takes back the variable. On success it stays set, because the scheduled
  // function has yet to pass the token on.
  nmbos::setEnvVar(kExportHandoffVariable, nullptr);
  logPrint("Export: Load in Vortan Render -- the script did not schedule (err=%d): %s", int(err), errorText.c_str());
  message = "Vortan could not add Vortan Render";
  message += errorText.empty() ? "." : ":\n" + errorText;
  message += kScriptFailedTail;
  return false;
}
