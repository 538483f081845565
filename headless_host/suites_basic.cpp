// The basic suite: every suite the host has, acquired by name and version.
#include "suites_common.h"
#include "host_lock.h"

#include <nmb_os/dialogs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vhost {
namespace {

using namespace suites;

using nlohmann::json;

// ------------------------------------------------------------ basic suite
// Each suite the host has, with the versions it answers for: a plug-in that
// asks for a version the host does not have gets the missing-suite error
// instead of a table of another layout.
struct SuiteEntry {
  // Untyped because each suite has its own struct. The name and version a caller asks for are what
  // tell it which layout to read through this pointer.
  const void* table;
  A_long version;
  A_long otherVersion;  // a second version with the same layout, or 0
};
// Built on the first call and constant from then on, so the entry pointers findSuite returns stay
// valid until the program shuts down.
const std::map<std::string, SuiteEntry>& suiteTable() {
  static const std::map<std::string, SuiteEntry> t = {
      {kPFParamUtilsSuite, {&g_paramUtils, kPFParamUtilsSuiteVersion3, 0}},
      {kPFWorldSuite, {&g_world, kPFWorldSuiteVersion2, 0}},
      {kPFWorldTransformSuite, {&g_worldTransform, kPFWorldTransformSuiteVersion1, 0}},
      {kPFColorParamSuite, {&g_colorParam, kPFColorParamSuiteVersion1, 0}},
      {kPFColorSettingsSuite, {&g_colorSettings, kPFColorSettingsSuiteVersion3, kPFColorSettingsSuiteVersion6}},
      {kPFGPUDeviceSuite, {&g_gpu, kPFGPUDeviceSuiteVersion1, 0}},
      {kPFEffectCustomUISuite, {&g_customUi, kPFEffectCustomUISuiteVersion1, 0}},
      {kPFEffectUISuite, {&g_effectUi, kPFEffectUISuiteVersion1, 0}},
      {kPFEffectSequenceDataSuite, {&g_seqData, kPFEffectSequenceDataSuiteVersion1, 0}},
      {kPFAppSuite, {&g_app, kPFAppSuiteVersion4, 0}},
      {kAEGPUtilitySuite, {&g_utility, kAEGPUtilitySuiteVersion13, 0}},
      {kAEGPPFInterfaceSuite, {&g_pfInterface, kAEGPPFInterfaceSuiteVersion1, 0}},
      {kAEGPLayerSuite, {&g_layer, kAEGPLayerSuiteVersion15, 0}},
      {kAEGPCompSuite, {&g_comp, kAEGPCompSuiteVersion25, 0}},
      {kAEGPItemSuite, {&g_item, kAEGPItemSuiteVersion14, 0}},
      {kAEGPStreamSuite, {&g_stream, kAEGPStreamSuiteVersion11, 0}},
      {kAEGPKeyframeSuite, {&g_keyframe, kAEGPKeyframeSuiteVersion5, 0}},
      {kAEGPDynamicStreamSuite, {&g_dynamic, kAEGPDynamicStreamSuiteVersion5, 0}},
      {kAEGPEffectSuite, {&g_effect, kAEGPEffectSuiteVersion4, 0}},
      {kAEGPLightSuite, {&g_light, kAEGPLightSuiteVersion3, 0}},
      {kAEGPCameraSuite, {&g_camera, kAEGPCameraSuiteVersion2, 0}},
      {kAEGPMaskSuite, {&g_mask, kAEGPMaskSuiteVersion6, 0}},
      {kAEGPMaskOutlineSuite, {&g_maskOutline, kAEGPMaskOutlineSuiteVersion3, 0}},
      {kAEGPMemorySuite, {&g_memory, kAEGPMemorySuiteVersion1, 0}},
      {kAEGPRenderSuite, {&g_render, kAEGPRenderSuiteVersion5, 0}},
      {kAEGPRenderOptionsSuite, {&g_renderOptions, kAEGPRenderOptionsSuiteVersion4, 0}},
      {kAEGPWorldSuite, {&g_aegpWorld, kAEGPWorldSuiteVersion3, 0}},
      {kDRAWBOT_DrawSuite, {&g_drawbot, kDRAWBOT_DrawSuite_Version1, 0}},
      {kDRAWBOT_SupplierSuite, {&g_supplier, kDRAWBOT_SupplierSuite_Version1, 0}},
      {kDRAWBOT_PathSuite, {&g_path, kDRAWBOT_PathSuite_Version1, 0}},
      {kDRAWBOT_SurfaceSuite, {&g_surface, kDRAWBOT_SurfaceSuite_Version1, 0}},
  };
  return t;
}
// Returns null for a null name, an unknown name or a version that is not listed. Versions must
// match exactly; there is no fallback to a nearby one.
const SuiteEntry* findSuite(const char* name, A_long version) {
  if (!name) return nullptr;
  auto it = suiteTable().find(name);
  if (it == suiteTable().end()) return nullptr;
  const SuiteEntry& e = it->second;
  // The test of otherVersion against 0 matters: without it, a request for version 0 would match an
  // entry that has no second version.
  return version == e.version || (e.otherVersion && version == e.otherVersion) ? &e : nullptr;
}

// Clears the output before looking anything up, so once the pointer check has passed, a refused
// request leaves the caller with null rather than a stale table.
SPErr spAcquire(const char* name, A_long version, const void** suite) {
  if (!suite) return PF_Err_BAD_CALLBACK_PARAM;
  *suite = nullptr;
  if (!S()) return A_Err_MISSING_SUITE;
  const SuiteEntry* e = findSuite(name, version);
  if (!e) return A_Err_MISSING_SUITE;
  HostSession& session = *S();
  // Taken by reference so the increment below is kept in the session. A first request starts at 0.
  // The lookup has already succeeded here, so name is not null and unknown names add no entries.
  int& answered = session.suiteAcquisitions[name];
  const auto limit = session.options().suiteAnswerLimit.find(name);
  // A limit of 2 answers the first two requests and refuses the third; a limit of 0 refuses the
  // first. A suite without a limit is not restricted. Refusals are not counted, and all versions
  // of a name share one count.
  if (limit != session.options().suiteAnswerLimit.end() && answered >= limit->second) return A_Err_MISSING_SUITE;
  ++answered;
  *suite = e->table;
  return kSPNoError;
}
// Tables are static, so nothing is freed. Release only checks the name and version, and does not
// lower the acquisition count that the answer limit is compared with.
SPErr spRelease(const char* name, A_long version) {
  return findSuite(name, version) ? SPErr(kSPNoError) : SPErr(A_Err_MISSING_SUITE);
}
// A null on either side compares as unequal, even when both are null.
A_Boolean spIsEqual(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
SPErr spAllocate(size_t size, void** block) {
  if (!block) return PF_Err_BAD_CALLBACK_PARAM;
  *block = std::malloc(size ? size : 1);
  return *block ? SPErr(kSPNoError) : SPErr(PF_Err_OUT_OF_MEMORY);
}
SPErr spFree(void* block) {
  std::free(block);
  return kSPNoError;
}
SPErr spRealloc(void* block, size_t size, void** out) {
  if (!out) return PF_Err_BAD_CALLBACK_PARAM;
  // A null block makes this a fresh allocation. Size 0 becomes 1 because realloc with size 0 may
  // free the block and return null, which would look like a failure.
  void* p = std::realloc(block, size ? size : 1);
  // On failure the old block is still allocated and still the caller's, and the output is left as
  // it was.
  if (!p) return PF_Err_OUT_OF_MEMORY;
  *out = p;
  return kSPNoError;
}
SPErr spUndefined() { return PF_Err_INVALID_CALLBACK; }
// Initialised by position, so the order must follow the members of SPBasicSuite.
SPBasicSuite g_basic = {NMB_LOCKED(spAcquire), NMB_LOCKED(spRelease), NMB_LOCKED(spIsEqual), NMB_LOCKED(spAllocate),
                        NMB_LOCKED(spFree), NMB_LOCKED(spRealloc), NMB_LOCKED(spUndefined)};

}  // namespace

SPBasicSuite* hostBasicSuite() { return &g_basic; }

}  // namespace vhost
