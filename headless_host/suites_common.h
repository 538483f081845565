// Pieces shared by the host's suite implementations: handle conversions,
// reference tracking, host memory for texts, and the tables each suite file
// defines for the basic suite.
#pragma once

#include "host_internal.h"

#include <nmb_host/suites.h>

#include <string>
#include <vector>

namespace vhost::suites {

inline HostSession* S() { return HostSession::active(); }
inline EffectInstance* instanceOf(PF_ProgPtr ref) { return reinterpret_cast<EffectInstance*>(ref); }
inline Layer* L(AEGP_LayerH h) { return reinterpret_cast<Layer*>(h); }
inline AEGP_LayerH LH(Layer* l) { return reinterpret_cast<AEGP_LayerH>(l); }
// The comp and its item are the scene itself.
inline AEGP_CompH theComp() { return reinterpret_cast<AEGP_CompH>(&S()->scene()); }
inline AEGP_ItemH compItem() { return reinterpret_cast<AEGP_ItemH>(&S()->scene()); }
inline bool isCompItem(AEGP_ItemH h) { return S() && reinterpret_cast<void*>(h) == &S()->scene(); }
inline double compSeconds(const A_Time* t) { return t && t->scale ? double(t->value) / double(t->scale) : 0.0; }

template <typename T>
T* track(T* p, const std::string& what) {
  S()->liveRefs[p] = what;
  return p;
}
inline bool untrack(void* p) { return S()->liveRefs.erase(p) > 0; }

// Host memory holding a text: 8-bit with a terminating 0, or UTF-16 with a 0 unit.
AEGP_MemHandle newMem(const std::string& text);
AEGP_MemHandle newMemUtf16(const std::string& utf8);
std::u16string utf8ToUtf16(const std::string& s);
std::string utf16ToUtf8(const A_UTF16Char* s, size_t maxUnits);

struct EffectRef { Layer* layer; int index; };
struct MaskRef { Layer* layer; int index; };
// The instance of the plug-in an effect reference names, if it is one.
EffectInstance* pluginInstance(const EffectRef& e);
// The camera the comp is seen through at a time: the topmost visible camera layer.
Layer* activeCamera(double seconds);

extern AEGP_MemorySuite1 g_memory;
extern AEGP_UtilitySuite13 g_utility;
extern AEGP_PFInterfaceSuite1 g_pfInterface;
extern AEGP_LayerSuite15 g_layer;
extern AEGP_CompSuite25 g_comp;
extern AEGP_ItemSuite14 g_item;
extern AEGP_StreamSuite11 g_stream;
extern AEGP_DynamicStreamSuite5 g_dynamic;
extern AEGP_KeyframeSuite5 g_keyframe;
extern AEGP_EffectSuite4 g_effect;
extern AEGP_LightSuite3 g_light;
extern AEGP_CameraSuite2 g_camera;
extern AEGP_MaskSuite6 g_mask;
extern AEGP_MaskOutlineSuite3 g_maskOutline;
extern AEGP_RenderOptionsSuite4 g_renderOptions;
extern AEGP_RenderSuite5 g_render;
extern AEGP_WorldSuite3 g_aegpWorld;
extern PF_ParamUtilsSuite3 g_paramUtils;
extern PF_WorldSuite2 g_world;
extern PF_WorldTransformSuite1 g_worldTransform;
extern PF_ColorParamSuite1 g_colorParam;
extern PF_ColorSettingsSuite3 g_colorSettings;
extern PF_GPUDeviceSuite1 g_gpu;
extern PF_EffectCustomUISuite1 g_customUi;
extern PF_EffectUISuite1 g_effectUi;
extern PF_EffectSequenceDataSuite1 g_seqData;
extern PF_AppSuite4 g_app;
extern DRAWBOT_DrawbotSuite1 g_drawbot;
extern DRAWBOT_SupplierSuite1 g_supplier;
extern DRAWBOT_PathSuite1 g_path;
extern DRAWBOT_SurfaceSuite1 g_surface;

}  // namespace vhost::suites
