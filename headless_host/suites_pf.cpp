// The PF suites (parameters, worlds, colour, GPU, custom UI, app) and the
// drawing suites.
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

namespace vhost::suites {

using nlohmann::json;

// ------------------------------------------------------------ PF suites
PF_Err puUpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* p) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !p) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  auto& def = inst->params[size_t(index)].def;
  // Only the UI flags, the flags and the name are taken over; the parameter's value and its other
  // settings stay as they were.
  def.ui_flags = p->ui_flags;
  def.flags = p->flags;
  std::memcpy(def.name, p->name, sizeof def.name);
  // The plug-in's name may fill the whole array without a terminating 0. Ending it here has to
  // come before the next lines, which read it as a C string.
  def.name[sizeof def.name - 1] = 0;
  inst->params[size_t(index)].name = def.name;
  // For an instance called Glow, index 3 and the name Radius, the entry reads: Glow: 3 "Radius"
  // ui_flags 2 flags 0.
  inst->session->paramUiUpdates.push_back(inst->name + ": " + std::to_string(index) + " \"" + def.name + "\" ui_flags " +
                                          std::to_string(def.ui_flags) + " flags " + std::to_string(def.flags));
  return 0;
}
PF_Err puState(PF_ProgPtr ref, PF_ParamIndex index, const A_Time*, const A_Time*, uint64_t* state) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !state) return PF_Err_BAD_CALLBACK_PARAM;
  // The token is a hash of the value's JSON text, which lets values of different kinds be handled
  // alike. std::hash is only consistent within one run, so tokens must not be stored for a later
  // one.
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  *state = std::hash<std::string>{}(inst->params[size_t(index)].value.at(0).dump());
  return 0;
}
PF_Err puSame(PF_ProgPtr, const uint64_t* a, const uint64_t* b, A_Boolean* same) {
  // The tokens are compared by content, not by address.
  if (!a || !b || !same) return PF_Err_BAD_CALLBACK_PARAM;
  *same = *a == *b;
  return 0;
}
PF_Err puIdentical(PF_ProgPtr ref, PF_ParamIndex index, A_long t1, A_long, A_u_long s1, A_long t2, A_long, A_u_long s2,
                   A_Boolean* same) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !same) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  // Each time is divided by its own scale before the lookup, so 30 at scale 30 and 24 at scale 24
  // both mean 1 second. A scale of 0 counts as time 0, which avoids a division by zero.
  const Animated& a = inst->params[size_t(index)].value;
  *same = a.at(s1 ? double(t1) / s1 : 0) == a.at(s2 ? double(t2) / s2 : 0);
  return 0;
}
PF_Err puKeyCount(PF_ProgPtr ref, PF_ParamIndex index, A_long* n) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !n) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  *n = A_long(inst->params[size_t(index)].value.keys.size());
  return 0;
}
PF_ParamUtilsSuite3 g_paramUtils = {NMB_LOCKED(puUpdateParamUI), NMB_LOCKED(puState), NMB_LOCKED(puSame),
                                    NMB_LOCKED(puIdentical), NMB_LOCKED(puKeyCount)};

PF_Err wsNew(PF_ProgPtr ref, A_long w, A_long h, PF_Boolean clear, PF_PixelFormat f, PF_EffectWorld* world) {
  // Each side must lie between 1 and 32768; the limits are tested before anything is allocated.
  if (!instanceOf(ref) || !world || w <= 0 || h <= 0 || w > 32768 || h > 32768) return PF_Err_BAD_CALLBACK_PARAM;
  if (f != PF_PixelFormat_ARGB32 && f != PF_PixelFormat_ARGB64 && f != PF_PixelFormat_ARGB128)
    return PF_Err_BAD_CALLBACK_PARAM;
  // The format test above leaves three possibilities, so the final 8 stands for ARGB32 alone.
  const int bits = f == PF_PixelFormat_ARGB128 ? 32 : f == PF_PixelFormat_ARGB64 ? 16 : 8;
  // A world not asked to be cleared holds whatever the memory held.
  HostWorld* hw = S()->newWorld(w, h, bits, !clear);
  *world = hw->world;
  // The plug-in gets a copy of the descriptor; reserved1 links that copy to the HostWorld behind
  // it, which wsDispose needs. It has to be set after the assignment, which overwrites the whole
  // struct.
  world->reserved1 = hw;
  track(hw, "world");
  return 0;
}
PF_Err wsDispose(PF_ProgPtr, PF_EffectWorld* world) {
  // The HostWorld's address is what wsNew tracked, so a world that has no such link, or whose link
  // is no longer listed, is refused before anything is freed.
  if (!world || !world->reserved1 || !untrack(world->reserved1)) return PF_Err_BAD_CALLBACK_PARAM;
  S()->disposeWorld(static_cast<HostWorld*>(world->reserved1));
  // Clearing the struct also clears reserved1 and the data pointer, so a second dispose of the
  // same struct stops at the null test.
  std::memset(world, 0, sizeof *world);
  return 0;
}
PF_Err wsFormat(const PF_EffectWorld* w, PF_PixelFormat* f) {
  if (!w || !f) return PF_Err_BAD_CALLBACK_PARAM;
  *f = w->pix_format;
  return 0;
}
PF_WorldSuite2 g_world = {NMB_LOCKED(wsNew), NMB_LOCKED(wsDispose), NMB_LOCKED(wsFormat)};

PF_Err wtCopy(PF_ProgPtr, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect*, const PF_Rect*) {
  if (!src || !dst || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  copyWorld(*src, *dst);
  return 0;
}
// The same function fills both entries, so a plug-in gets the same result from either.
PF_WorldTransformSuite1 g_worldTransform = {NMB_LOCKED(wtCopy), NMB_LOCKED(wtCopy)};

PF_Err cpFloat(PF_ProgPtr, const PF_ParamDef* p, PF_PixelFloat* c) {
  // The type is tested first because u.cd is the union member in use only for a colour parameter.
  // Its 8-bit channels are scaled to 0 to 1: 255 becomes 1.0 and 51 becomes 0.2. The result lists
  // alpha before red, green and blue.
  if (!p || !c || p->param_type != PF_Param_COLOR) return PF_Err_BAD_CALLBACK_PARAM;
  *c = {p->u.cd.value.alpha / 255.0f, p->u.cd.value.red / 255.0f, p->u.cd.value.green / 255.0f,
        p->u.cd.value.blue / 255.0f};
  return 0;
}
PF_ColorParamSuite1 g_colorParam = {NMB_LOCKED(cpFloat)};

// Colour management of the comp, from the scene's "color" settings.
// Names come back as UTF-16 texts in host handles that the plug-in disposes.
PF_Handle textHandle(const std::string& utf8) {
  const std::u16string w = utf8ToUtf16(utf8);
  // One unit is added for the terminating 0 and each unit takes two bytes: "sRGB" needs (4 + 1) *
  // 2 = 10 bytes. If no handle can be had, null goes back to the caller.
  PF_Handle h = newHostHandle((w.size() + 1) * 2);
  if (h) std::memcpy(*h, w.c_str(), (w.size() + 1) * 2);
  return h;
}
// Reads through the active session, so there must be one. The reference points into the scene, and
// its settings are looked up again at each call.
const ColourSettings& colour() { return S()->scene().colour; }
PF_Err csOcio(PF_ProgPtr, A_Boolean* used) {
  if (!used) return PF_Err_BAD_CALLBACK_PARAM;
  *used = colour().ocio;
  return 0;
}
PF_Err csOcioWorking(PF_ProgPtr, AEGP_MemHandle_Compat* name) {
  if (!name) return PF_Err_BAD_CALLBACK_PARAM;
  *name = nullptr;
  // The output is already null at this point, so a refused call leaves no old handle behind.
  // Without OCIO there is no working space name to give.
  if (!colour().ocio) return PF_Err_BAD_CALLBACK_PARAM;
  *name = textHandle(colour().workingSpace);
  // A null here means that textHandle got no memory, which is reported separately from the refusal
  // above.
  return *name ? 0 : PF_Err_OUT_OF_MEMORY;
}
PF_Err csOcioDisplay(PF_ProgPtr, AEGP_MemHandle_Compat* display, AEGP_MemHandle_Compat* view) {
  if (!display || !view) return PF_Err_BAD_CALLBACK_PARAM;
  *display = *view = nullptr;
  // Both outputs are cleared before this test. On success the plug-in receives two separate
  // handles and must dispose of each.
  if (!colour().ocio) return PF_Err_BAD_CALLBACK_PARAM;
  *display = textHandle(colour().display);
  *view = textHandle(colour().view);
  return 0;
}
PF_Err csIcc(PF_ProgPtr, A_char* buf, A_long size) {
  if (!buf || size <= 0) return PF_Err_BAD_CALLBACK_PARAM;
  // Unlike the OCIO names, this text is 8-bit and goes into the caller's buffer. It is cut to fit:
  // a size of 5 leaves room for 4 characters and the 0.
  std::snprintf(buf, size_t(size), "%s", colour().iccDescription.c_str());
  return 0;
}
PF_Err csLinear(PF_ProgPtr, A_Boolean* lin) {
  if (!lin) return PF_Err_BAD_CALLBACK_PARAM;
  *lin = colour().linear;
  return 0;
}
PF_Err csGamma(PF_ProgPtr, PF_FpLong* g) {
  if (!g) return PF_Err_BAD_CALLBACK_PARAM;
  *g = colour().gamma;
  return 0;
}
PF_ColorSettingsSuite3 g_colorSettings = {NMB_LOCKED(csOcio), NMB_LOCKED(csOcioWorking), NMB_LOCKED(csOcioDisplay),
                                          NMB_LOCKED(csIcc), NMB_LOCKED(csLinear), NMB_LOCKED(csGamma)};

// The GPUs the scene declares ("gpus"); none by default.
PF_Err gpCount(PF_ProgPtr, A_u_long* n) {
  if (!n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_u_long(S()->scene().gpus.size());
  return 0;
}
PF_Err gpInfo(PF_ProgPtr, A_u_long index, PF_GPUDeviceInfo* info) {
  const auto& gpus = S()->scene().gpus;
  if (!info) return PF_Err_BAD_CALLBACK_PARAM;
  // The index is unsigned, so one comparison covers the range, and with no GPUs declared even
  // index 0 is refused.
  if (index >= gpus.size()) return PF_Err_INVALID_INDEX;
  // Built once, on the first call that gets this far. The scene's framework must be one of these
  // five words, since at() throws for any other.
  static const std::map<std::string, PF_GPU_Framework> frameworks = {
      {"none", PF_GPU_Framework_NONE}, {"opencl", PF_GPU_Framework_OPENCL}, {"metal", PF_GPU_Framework_METAL},
      {"cuda", PF_GPU_Framework_CUDA}, {"directx", PF_GPU_Framework_DIRECTX}};
  // Fields that are not set below read as 0.
  std::memset(info, 0, sizeof *info);
  info->device_framework = frameworks.at(gpus[index].framework);
  info->compatibleB = gpus[index].compatible;
  // The ordinal itself is carried in the pointer, so ordinal 2 becomes the pointer value 2. It
  // identifies a device and must not be dereferenced.
  info->devicePV = reinterpret_cast<void*>(intptr_t(gpus[index].ordinal));
  return 0;
}
PF_GPUDeviceSuite1 g_gpu = {NMB_LOCKED(gpCount), NMB_LOCKED(gpInfo)};

// Drawing: nothing is rasterised; every call is recorded in the session's draw log.
int g_drawToken;
PF_Err cuDrawRef(PF_ContextH context, DRAWBOT_DrawRef* r) {
  if (!r) return PF_Err_BAD_CALLBACK_PARAM;
  *r = nullptr;
  // The reference was cleared first, so a call outside an event leaves null. The token handed out
  // on success is just a non-null address: the drawing functions here test it but do not read
  // through it.
  if (!context || !context->reserved_drawing) return PF_Err_BAD_CALLBACK_PARAM;  // not inside an event
  *r = reinterpret_cast<DRAWBOT_DrawRef>(&g_drawToken);
  return 0;
}

// One struct serves all four kinds of object: a pen uses colour and size, a brush colour, a font
// size, and a path its text. Because of this, spRelease can delete any of them in the same way.
struct DrawObject { std::string what; DRAWBOT_ColorRGBA colour{}; float size = 0; std::string path; };
void drawNote(const std::string& line) { S()->drawLog().push_back(line); }
std::string colourText(const DRAWBOT_ColorRGBA& c) {
  char buf[96];
  // Three significant digits keep the log short: a channel of 0.333333 is written as 0.333, and
  // opaque red as rgba(1,0,0,1).
  std::snprintf(buf, sizeof buf, "rgba(%.3g,%.3g,%.3g,%.3g)", c.red, c.green, c.blue, c.alpha);
  return buf;
}
template <typename H>
H newDrawObject(const std::string& what, const DRAWBOT_ColorRGBA* c, float size) {
  // A null colour, as passed for paths and fonts, becomes all zeros. H only decides the handle's
  // type; the object behind it is always a DrawObject, owned by the plug-in until spRelease.
  auto* o = new DrawObject{what, c ? *c : DRAWBOT_ColorRGBA{}, size, {}};
  return reinterpret_cast<H>(track(o, "drawing object"));
}
// Does no checking of its own, so callers test the handle for null before using the result.
DrawObject* DO(const void* h) { return static_cast<DrawObject*>(const_cast<void*>(h)); }

A_Err dbSupplier(DRAWBOT_DrawRef d, DRAWBOT_SupplierRef* s) {
  // Supplier and surface share the token that the draw reference uses, so neither has to be
  // released.
  if (!d || !s) return PF_Err_BAD_CALLBACK_PARAM;
  *s = reinterpret_cast<DRAWBOT_SupplierRef>(&g_drawToken);
  return 0;
}
A_Err dbSurface(DRAWBOT_DrawRef d, DRAWBOT_SurfaceRef* s) {
  if (!d || !s) return PF_Err_BAD_CALLBACK_PARAM;
  *s = reinterpret_cast<DRAWBOT_SurfaceRef>(&g_drawToken);
  return 0;
}
DRAWBOT_DrawbotSuite1 g_drawbot = {NMB_LOCKED(dbSupplier), NMB_LOCKED(dbSurface)};

A_Err spNewPen(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* c, float size, DRAWBOT_PenRef* pen) {
  // The colour is required here, although newDrawObject itself would accept null.
  if (!s || !c || !pen) return PF_Err_BAD_CALLBACK_PARAM;
  *pen = newDrawObject<DRAWBOT_PenRef>("pen", c, size);
  return 0;
}
A_Err spNewBrush(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* c, DRAWBOT_BrushRef* brush) {
  if (!s || !c || !brush) return PF_Err_BAD_CALLBACK_PARAM;
  *brush = newDrawObject<DRAWBOT_BrushRef>("brush", c, 0);
  return 0;
}
A_Err spNewPath(DRAWBOT_SupplierRef s, DRAWBOT_PathRef* path) {
  if (!s || !path) return PF_Err_BAD_CALLBACK_PARAM;
  *path = newDrawObject<DRAWBOT_PathRef>("path", nullptr, 0);
  return 0;
}
A_Err spNewFont(DRAWBOT_SupplierRef s, float size, DRAWBOT_FontRef* font) {
  if (!s || !font) return PF_Err_BAD_CALLBACK_PARAM;
  *font = newDrawObject<DRAWBOT_FontRef>("font", nullptr, size);
  return 0;
}
A_Err spFontSize(DRAWBOT_SupplierRef s, float* size) {
  if (!s || !size) return PF_Err_BAD_CALLBACK_PARAM;
  *size = 11.0f;
  return 0;
}
A_Err spRelease(DRAWBOT_ObjectRef o) {
  // The address must still be listed in liveRefs, so releasing an object that is no longer there
  // gives an error instead of a second delete.
  if (!o || !untrack(o)) return PF_Err_BAD_CALLBACK_PARAM;
  delete DO(o);
  return 0;
}
DRAWBOT_SupplierSuite1 g_supplier = {NMB_LOCKED(spNewPen), NMB_LOCKED(spNewBrush), NMB_LOCKED(spNewPath),
                                     NMB_LOCKED(spNewFont), NMB_LOCKED(spFontSize), NMB_LOCKED(spRelease)};

A_Err phAppend(DRAWBOT_PathRef p, const std::string& text) {
  if (!p) return PF_Err_BAD_CALLBACK_PARAM;
  // Each piece of text begins with a space, so the pieces join without further separators and the
  // whole can follow the words in a draw log line. Moving to 0,0, drawing a line to 10,5.5 and
  // closing gives " M0,0 L10,5.5 Z".
  DO(p)->path += text;
  return 0;
}
std::string num(float v) {
  char b[32];
  // %g drops trailing zeros and keeps up to six significant digits, so 3.0 is written as 3 and
  // 10.5 as 10.5.
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
A_Err phMove(DRAWBOT_PathRef p, float x, float y) { return phAppend(p, " M" + num(x) + "," + num(y)); }
A_Err phLine(DRAWBOT_PathRef p, float x, float y) { return phAppend(p, " L" + num(x) + "," + num(y)); }
A_Err phBezier(DRAWBOT_PathRef p, const DRAWBOT_PointF32* a, const DRAWBOT_PointF32* b, const DRAWBOT_PointF32* c) {
  // The points have to be tested here, since the text is built from them before phAppend gets to
  // check the path. The two control points come first and the end point last.
  if (!a || !b || !c) return PF_Err_BAD_CALLBACK_PARAM;
  return phAppend(p, " C" + num(a->x) + "," + num(a->y) + " " + num(b->x) + "," + num(b->y) + " " + num(c->x) + "," +
                         num(c->y));
}
A_Err phRect(DRAWBOT_PathRef p, const DRAWBOT_RectF32* r) {
  if (!r) return PF_Err_BAD_CALLBACK_PARAM;
  // The last two numbers are width and height, not the right and bottom edges.
  return phAppend(p, " R" + num(r->left) + "," + num(r->top) + "," + num(r->width) + "," + num(r->height));
}
A_Err phArc(DRAWBOT_PathRef p, const DRAWBOT_PointF32* c, float radius, float start, float sweep) {
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  // Written as centre, radius, start and sweep; the angles are logged in whatever unit the plug-in
  // passed.
  return phAppend(p, " A" + num(c->x) + "," + num(c->y) + "," + num(radius) + "," + num(start) + "," + num(sweep));
}
A_Err phClose(DRAWBOT_PathRef p) { return phAppend(p, " Z"); }
DRAWBOT_PathSuite1 g_path = {NMB_LOCKED(phMove), NMB_LOCKED(phLine), NMB_LOCKED(phBezier), NMB_LOCKED(phRect),
                             NMB_LOCKED(phArc), NMB_LOCKED(phClose)};

A_Err sfPush(DRAWBOT_SurfaceRef s) {
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
  // Only the call is logged. No state is saved, so a later pop restores nothing and the order of
  // the lines is the sole record of nesting.
  drawNote("push");
  return 0;
}
A_Err sfPop(DRAWBOT_SurfaceRef s) {
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
  drawNote("pop");
  return 0;
}
A_Err sfPaintRect(DRAWBOT_SurfaceRef s, const DRAWBOT_ColorRGBA* c, const DRAWBOT_RectF32* r) {
  if (!s || !c || !r) return PF_Err_BAD_CALLBACK_PARAM;
  drawNote("paintRect " + colourText(*c) + " " + num(r->left) + "," + num(r->top) + "," + num(r->width) + "," +
           num(r->height));
  return 0;
}
A_Err sfFill(DRAWBOT_SurfaceRef s, DRAWBOT_BrushRef b, DRAWBOT_PathRef p, DRAWBOT_FillType t) {
  if (!s || !b || !p) return PF_Err_BAD_CALLBACK_PARAM;
  // The path's text is copied into the line now, so appending to the path or releasing it later
  // does not change the log. Any fill type other than winding is written as evenodd.
  drawNote("fill " + colourText(DO(b)->colour) + (t == kDRAWBOT_FillType_Winding ? " winding" : " evenodd") +
           DO(p)->path);
  return 0;
}
A_Err sfStroke(DRAWBOT_SurfaceRef s, DRAWBOT_PenRef pen, DRAWBOT_PathRef p) {
  if (!s || !pen || !p) return PF_Err_BAD_CALLBACK_PARAM;
  // The pen's size stands between colour and path: a black pen of size 2 gives "stroke
  // rgba(0,0,0,1) 2 M0,0 L10,0".
  drawNote("stroke " + colourText(DO(pen)->colour) + " " + num(DO(pen)->size) + DO(p)->path);
  return 0;
}
A_Err sfClip(DRAWBOT_SurfaceRef s, DRAWBOT_SupplierRef, const DRAWBOT_RectF32* r) {
  if (!s || !r) return PF_Err_BAD_CALLBACK_PARAM;
  drawNote("clip " + num(r->left) + "," + num(r->top) + "," + num(r->width) + "," + num(r->height));
  return 0;
}
A_Err sfText(DRAWBOT_SurfaceRef s, DRAWBOT_BrushRef b, DRAWBOT_FontRef f, const A_char* text,
             const DRAWBOT_PointF32* o, DRAWBOT_TextAlignment) {
  if (!s || !b || !f || !text || !o) return PF_Err_BAD_CALLBACK_PARAM;
  // The plug-in's text comes last, so spaces or commas in it cannot be mistaken for the fields
  // before it.
  drawNote("text " + colourText(DO(b)->colour) + " " + num(o->x) + "," + num(o->y) + " " + text);
  return 0;
}
// Notes are written as each call arrives, so there is nothing to flush and no line is added.
A_Err sfFlush(DRAWBOT_SurfaceRef s) { return s ? 0 : PF_Err_BAD_CALLBACK_PARAM; }
A_Err sfAntiAlias(DRAWBOT_SurfaceRef s, DRAWBOT_AntiAliasPolicy policy) {
  // The comparison relies on None being the lowest policy and High the highest. The log holds the
  // policy's number, not its name.
  if (!s || policy < kDRAWBOT_AntiAliasPolicy_None || policy > kDRAWBOT_AntiAliasPolicy_High)
    return PF_Err_BAD_CALLBACK_PARAM;
  drawNote("antialias " + std::to_string(int(policy)));
  return 0;
}
DRAWBOT_SurfaceSuite1 g_surface = {NMB_LOCKED(sfPush), NMB_LOCKED(sfPop), NMB_LOCKED(sfPaintRect), NMB_LOCKED(sfFill),
                                   NMB_LOCKED(sfStroke), NMB_LOCKED(sfClip), NMB_LOCKED(sfText), NMB_LOCKED(sfFlush),
                                   NMB_LOCKED(sfAntiAlias)};
PF_EffectCustomUISuite1 g_customUi = {NMB_LOCKED(cuDrawRef)};
PF_Err euOptions(PF_ProgPtr, const A_char*) { return 0; }
PF_EffectUISuite1 g_effectUi = {NMB_LOCKED(euOptions)};
PF_Err sdConst(PF_ProgPtr ref, PF_Handle* h) {
  EffectInstance* inst = instanceOf(ref);
  // This is the instance's own handle, not a copy. The instance keeps holding it, so the plug-in
  // should only read through it.
  if (!inst || !h) return PF_Err_BAD_CALLBACK_PARAM;
  *h = inst->sequenceData;
  return 0;
}
PF_EffectSequenceDataSuite1 g_seqData = {NMB_LOCKED(sdConst)};

// The colour picker is a dialog: answered like the others ("cancel" or "r,g,b").
PF_Err apPicker(const A_char* title, const PF_PixelFloat* sample, PF_Boolean, PF_PixelFloat* result) {
  if (!result) return PF_Err_BAD_CALLBACK_PARAM;
  std::string path;
  // The answer comes back as text in path, which here holds a colour rather than a file name.
  const bool ok = nmbos::openFileDialog(title ? title : "Color", "color", path);
  if (!ok) return PF_Interrupt_CANCEL;
  float r = 0, g = 0, b = 0;
  // All three numbers are needed: "0.2,0.4,1" is accepted, while "0.2,0.4" yields two and counts
  // as a cancel. The result is written only on success and takes its alpha from the sample, or 1
  // without one.
  if (std::sscanf(path.c_str(), "%f,%f,%f", &r, &g, &b) != 3) return PF_Interrupt_CANCEL;
  *result = {sample ? sample->alpha : 1.0f, r, g, b};
  return 0;
}
PF_Err apTool(A_long* tool) {
  if (!tool) return PF_Err_BAD_CALLBACK_PARAM;
  *tool = 0;
  return 0;
}
// Info texts are accepted and dropped, so a plug-in that reports its progress this way goes on
// undisturbed.
PF_Err apInfo(const A_char*, const A_char*) { return 0; }
PF_AppSuite4 g_app = {NMB_LOCKED(apPicker), NMB_LOCKED(apTool), NMB_LOCKED(apInfo)};
}  // namespace vhost::suites
