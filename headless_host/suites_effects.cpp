// Effects on layers, lights, cameras, masks, and rendering a layer's source.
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

// ------------------------------------------------------------ effects on layers
A_Err efNum(AEGP_LayerH layer, A_long* n) {
  if (!layer || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(L(layer)->effects.size());
  return 0;
}
A_Err efByIndex(AEGP_PluginID, AEGP_LayerH layer, A_long i, AEGP_EffectRefH* e) {
  // The new reference stores the layer and the position, not a pointer to the effect, so later
  // calls look the effect up again by index. It stays listed in liveRefs until efDispose.
  if (!layer || !e) return PF_Err_BAD_CALLBACK_PARAM;
  if (i < 0 || size_t(i) >= L(layer)->effects.size()) return PF_Err_INVALID_INDEX;
  *e = reinterpret_cast<AEGP_EffectRefH>(track(new EffectRef{L(layer), int(i)}, "effect reference"));
  return 0;
}
A_Err efKey(AEGP_EffectRefH e, AEGP_InstalledEffectKey* key) {
  if (!e || !key) return PF_Err_BAD_CALLBACK_PARAM;
  const EffectRef* r = reinterpret_cast<EffectRef*>(e);
  // Key 1 is the loaded plug-in; others count up per distinct match name.
  // The key names the installed effect: one key per match name, 1 for the loaded plug-in.
  const EffectInstanceDesc& d = r->layer->effects[size_t(r->index)];
  // The key is the name's position in installedEffects plus one: position 0 gives key 1, position
  // 3 gives key 4. A name that is not in the list is an error, not a key.
  const auto& installed = S()->installedEffects;
  // For the loaded plug-in the name comes from its registration; the descriptor's own matchName is
  // used only for other effects.
  const std::string& name = d.plugin ? S()->registration().matchName : d.matchName;
  const auto it = std::find(installed.begin(), installed.end(), name);
  if (it == installed.end()) return PF_Err_INVALID_INDEX;
  *key = 1 + A_long(it - installed.begin());
  return 0;
}
A_Err efMatchName(AEGP_InstalledEffectKey key, A_char* name) {
  if (!name) return PF_Err_BAD_CALLBACK_PARAM;
  const auto& installed = S()->installedEffects;
  // The inverse of efKey: key 1 reads entry 0, so 0 and negative keys are refused before the
  // subtraction below.
  if (key < 1 || size_t(key) > installed.size()) return PF_Err_INVALID_INDEX;
  const std::string& n = installed[size_t(key - 1)];
  // The caller's buffer must hold AEGP_MAX_STREAM_MATCH_NAME_SIZE characters. A longer name is cut
  // and still ends with a 0.
  std::snprintf(name, AEGP_MAX_STREAM_MATCH_NAME_SIZE, "%s", n.c_str());
  return 0;
}
A_Err efParamUnion(AEGP_PluginID, AEGP_EffectRefH e, PF_ParamIndex index, PF_ParamType* type, PF_ParamDefUnion* u) {
  if (!e || !u) return PF_Err_BAD_CALLBACK_PARAM;
  // Parameters are read from a plug-in instance, so a reference that resolves to none is answered
  // as an invalid index.
  EffectInstance* inst = pluginInstance(*reinterpret_cast<EffectRef*>(e));
  if (!inst || index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  // The type is optional, but without it the caller has to know already which member of the union
  // applies.
  if (type) *type = inst->params[size_t(index)].def.param_type;
  *u = inst->params[size_t(index)].def.u;
  return 0;
}
A_Err efDispose(AEGP_EffectRefH e) {
  // untrack looks up only the address, so the reference is not read here. One that is no longer
  // listed, for instance after an earlier dispose, stops before the delete.
  if (!e || !untrack(e)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<EffectRef*>(e);
  return 0;
}
A_Err efCallGeneric(AEGP_PluginID, AEGP_EffectRefH e, const A_Time* t, PF_Cmd cmd, void* extra) {
  if (!e) return PF_Err_BAD_CALLBACK_PARAM;
  EffectInstance* inst = pluginInstance(*reinterpret_cast<EffectRef*>(e));
  if (!inst) return PF_Err_INVALID_INDEX;
  HostSession& s = *inst->session;
  // The caller's instance is remembered across the nested command and put back afterwards, so the
  // calling effect is the current one again when control returns to it.
  EffectInstance* caller = HostSession::ts().current;
  // The comp time as the target layer's time in the host's time scale.
  A_long when = 0;
  // With a comp time of 48/24 (2 s), a layer starting at 0.5 s and a time scale of 24, this gives
  // 1.5 * 24 = 36. The result is rounded to the nearest unit, and is negative before the layer
  // starts. A null time or a zero scale leaves 0, the layer's own start.
  if (t && t->scale) when = A_long(std::lround((compSeconds(t) - inst->layer->startTime) * s.timeScale()));
  PF_InData in = s.makeInData(*inst, when);
  // The command runs on the target instance with its own out data and no params array. Its error
  // goes back to the caller unchanged.
  CommandResult r = s.call(*inst, cmd, in, inst->out, nullptr, extra);
  HostSession::ts().current = caller;
  return r.err;
}
A_Err efFlags(AEGP_EffectRefH e, A_long* f) {
  if (!e || !f) return PF_Err_BAD_CALLBACK_PARAM;
  const EffectRef* r = reinterpret_cast<EffectRef*>(e);
  *f = r->layer->effects[size_t(r->index)].active ? AEGP_EffectFlags_ACTIVE : 0;
  return 0;
}
A_Err efSetFlags(AEGP_EffectRefH e, A_long mask, A_long f) {
  if (!e) return PF_Err_BAD_CALLBACK_PARAM;
  const EffectRef* r = reinterpret_cast<EffectRef*>(e);
  // The mask selects which flags change and f gives their new state: ACTIVE in the mask with f = 0
  // switches the effect off, while a mask of 0 changes nothing and still succeeds.
  if (mask & AEGP_EffectFlags_ACTIVE) r->layer->effects[size_t(r->index)].active = (f & AEGP_EffectFlags_ACTIVE) != 0;
  return 0;
}
// The entries are matched to the suite's fields by position, so their order has to follow the
// struct's declaration.
AEGP_EffectSuite4 g_effect = {NMB_LOCKED(efNum), NMB_LOCKED(efByIndex), NMB_LOCKED(efKey), NMB_LOCKED(efMatchName),
                              NMB_LOCKED(efParamUnion), NMB_LOCKED(efDispose), NMB_LOCKED(efCallGeneric),
                              NMB_LOCKED(efFlags), NMB_LOCKED(efSetFlags)};

A_Err liType(AEGP_LayerH layer, AEGP_LightType* t) {
  if (!layer || !t) return PF_Err_BAD_CALLBACK_PARAM;
  // Other kinds of layer have no light type to report and get an error. The cast that follows
  // needs lightType to use the same numbers as AEGP_LightType.
  if (L(layer)->kind != LayerKind::Light) return PF_Err_BAD_CALLBACK_PARAM;
  *t = AEGP_LightType(L(layer)->lightType);
  return 0;
}
AEGP_LightSuite3 g_light = {NMB_LOCKED(liType)};

// The effect reference only has to be non-null; the camera is looked up by time in the scene. A
// null time or a zero scale counts as 0 seconds.
A_Err caGet(PF_ProgPtr ref, const A_Time* t, AEGP_LayerH* cam) {
  if (!instanceOf(ref) || !cam) return PF_Err_BAD_CALLBACK_PARAM;
  *cam = LH(activeCamera(compSeconds(t)));
  return 0;
}
// The distance at which the comp's width fills a horizontal view angle of 39.5978 degrees.
// Multiplying by pi / 360 halves the angle and turns it into radians in one step; a width of 1920
// gives 960 / 0.36, about 2667.
A_Err caDefaultDist(AEGP_CompH comp, A_FpLong* d) {
  if (!comp || !d) return PF_Err_BAD_CALLBACK_PARAM;
  *d = S()->scene().width * 0.5 / std::tan(39.5978 * M_PI / 360.0);
  return 0;
}
AEGP_CameraSuite2 g_camera = {NMB_LOCKED(caGet), NMB_LOCKED(caDefaultDist)};

// ------------------------------------------------------------ masks
A_Err mkNum(AEGP_LayerH layer, A_long* n) {
  if (!layer || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(L(layer)->masks.size());
  return 0;
}
A_Err mkByIndex(AEGP_LayerH layer, A_long i, AEGP_MaskRefH* m) {
  // Like an effect reference, this holds a layer and a position. Each successful call allocates a
  // new one, even for the same mask, and each needs its own mkDispose.
  if (!layer || !m) return PF_Err_BAD_CALLBACK_PARAM;
  if (i < 0 || size_t(i) >= L(layer)->masks.size()) return PF_Err_INVALID_INDEX;
  *m = reinterpret_cast<AEGP_MaskRefH>(track(new MaskRef{L(layer), int(i)}, "mask reference"));
  return 0;
}
A_Err mkDispose(AEGP_MaskRefH m) {
  if (!m || !untrack(m)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<MaskRef*>(m);
  return 0;
}
A_Err mkInvert(AEGP_MaskRefH m, A_Boolean* inv) {
  if (!m || !inv) return PF_Err_BAD_CALLBACK_PARAM;
  *inv = 0;
  return 0;
}
AEGP_MaskSuite6 g_mask = {NMB_LOCKED(mkNum), NMB_LOCKED(mkByIndex), NMB_LOCKED(mkDispose), NMB_LOCKED(mkInvert)};

A_Err moOpen(AEGP_MaskOutlineValH o, A_Boolean* open) {
  // An outline handle is the Mask itself, not a tracked reference, so this suite has nothing to
  // dispose.
  if (!o || !open) return PF_Err_BAD_CALLBACK_PARAM;
  *open = reinterpret_cast<Mask*>(o)->open;
  return 0;
}
A_Err moSegments(AEGP_MaskOutlineValH o, A_long* n) {
  if (!o || !n) return PF_Err_BAD_CALLBACK_PARAM;
  const Mask* m = reinterpret_cast<Mask*>(o);
  // Four vertices make 4 segments when closed, the last one leading back to the start, and 3 when
  // open. The max keeps an open outline without vertices at 0 instead of -1.
  const A_long v = A_long(m->vertices.size());
  *n = m->open ? std::max<A_long>(0, v - 1) : v;
  return 0;
}
A_Err moVertex(AEGP_MaskOutlineValH o, A_long which, AEGP_MaskVertex* v) {
  if (!o || !v) return PF_Err_BAD_CALLBACK_PARAM;
  const Mask* m = reinterpret_cast<Mask*>(o);
  // An index equal to the vertex count passes here for the closing vertex: with 4 vertices, 4 % 4
  // reads vertex 0. Refusing an empty outline first also keeps the modulo from dividing by zero.
  if (m->vertices.empty() || which < 0 || size_t(which) > m->vertices.size()) return PF_Err_INVALID_INDEX;
  // A closed outline's vertex n is its vertex 0 again.
  const Mask::Vertex& mv = m->vertices[size_t(which) % m->vertices.size()];
  // An open outline has no closing vertex, so with 4 vertices it accepts only 0 to 3.
  if (m->open && size_t(which) == m->vertices.size()) return PF_Err_INVALID_INDEX;
  *v = {mv.x, mv.y, mv.inX, mv.inY, mv.outX, mv.outY};
  return 0;
}
AEGP_MaskOutlineSuite3 g_maskOutline = {NMB_LOCKED(moOpen), NMB_LOCKED(moSegments), NMB_LOCKED(moVertex)};

// ------------------------------------------------------------ rendering a layer's source
struct RenderOptions { Layer* layer; double seconds; AEGP_WorldType type; int dx, dy; };
// Owns the rendered world from rdRender until rdCheckin.
struct Receipt { HostWorld* world; };
A_Err roNew(AEGP_PluginID, AEGP_ItemH item, AEGP_RenderOptionsH* o) {
  // Item handles other than the comp's are Layer pointers. The comp's item points to the scene, so
  // casting it to a layer would read the wrong object. New options start at time 0, 8 bits and
  // full size.
  if (!item || !o || isCompItem(item)) return PF_Err_BAD_CALLBACK_PARAM;
  *o = reinterpret_cast<AEGP_RenderOptionsH>(
      track(new RenderOptions{L(reinterpret_cast<AEGP_LayerH>(item)), 0.0, AEGP_WorldType_8, 1, 1}, "render options"));
  return 0;
}
A_Err roTime(AEGP_RenderOptionsH o, A_Time t) {
  if (!o) return PF_Err_BAD_CALLBACK_PARAM;
  reinterpret_cast<RenderOptions*>(o)->seconds = compSeconds(&t);
  return 0;
}
A_Err roType(AEGP_RenderOptionsH o, AEGP_WorldType t) {
  // The range test relies on the 8-bit type having the lowest value and the 32-bit type the
  // highest.
  if (!o || t < AEGP_WorldType_8 || t > AEGP_WorldType_32) return PF_Err_BAD_CALLBACK_PARAM;
  reinterpret_cast<RenderOptions*>(o)->type = t;
  return 0;
}
A_Err roDown(AEGP_RenderOptionsH o, A_short x, A_short y) {
  // Factors below 1 are refused because rdRender divides the source size by them.
  if (!o || x < 1 || y < 1) return PF_Err_BAD_CALLBACK_PARAM;
  reinterpret_cast<RenderOptions*>(o)->dx = x;
  reinterpret_cast<RenderOptions*>(o)->dy = y;
  return 0;
}
A_Err roDispose(AEGP_RenderOptionsH o) {
  if (!o || !untrack(o)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<RenderOptions*>(o);
  return 0;
}
AEGP_RenderOptionsSuite4 g_renderOptions = {NMB_LOCKED(roNew), NMB_LOCKED(roTime), NMB_LOCKED(roType),
                                            NMB_LOCKED(roDown), NMB_LOCKED(roDispose)};

A_Err rdRender(AEGP_RenderOptionsH oh, AEGP_RenderCancelFunc, void*, AEGP_FrameReceiptH* r) {
  if (!oh || !r) return PF_Err_BAD_CALLBACK_PARAM;
  const RenderOptions* o = reinterpret_cast<RenderOptions*>(oh);
  // The request is logged before the pixels are fetched, so a render that fails below is recorded
  // too.
  S()->itemRenders.push_back({o->layer->id, o->seconds, o->dx, o->dy});
  const LayerPixels src = S()->layerPixels(*o->layer, o->seconds);
  // Leaving before the world is created means there is nothing to release on this path.
  if (src.width <= 0) return PF_Err_BAD_CALLBACK_PARAM;
  // Integer division drops the remainder: 101 pixels at a factor of 4 give 25. A source smaller
  // than the factor would give 0, so each side is raised to at least 1.
  const int w = std::max(1, src.width / o->dx), h = std::max(1, src.height / o->dy);
  const int bits = o->type == AEGP_WorldType_32 ? 32 : o->type == AEGP_WorldType_16 ? 16 : 8;
  HostWorld* world = S()->newWorld(w, h, bits);
  pixelsToWorld(src, o->dx, o->dy, world->world);
  *r = reinterpret_cast<AEGP_FrameReceiptH>(track(new Receipt{world}, "frame receipt"));
  return 0;
}
A_Err rdCheckin(AEGP_FrameReceiptH r) {
  if (!r || !untrack(r)) return PF_Err_BAD_CALLBACK_PARAM;
  // The world goes first because its pointer is read from the receipt. Handles handed out by
  // rdWorld end with it.
  S()->disposeWorld(reinterpret_cast<Receipt*>(r)->world);
  delete reinterpret_cast<Receipt*>(r);
  return 0;
}
A_Err rdWorld(AEGP_FrameReceiptH r, AEGP_WorldH* w) {
  // The world is lent, not handed over: it stays with the receipt and is released by rdCheckin.
  if (!r || !w) return PF_Err_BAD_CALLBACK_PARAM;
  *w = reinterpret_cast<AEGP_WorldH>(reinterpret_cast<Receipt*>(r)->world);
  return 0;
}
AEGP_RenderSuite5 g_render = {NMB_LOCKED(rdRender), NMB_LOCKED(rdCheckin), NMB_LOCKED(rdWorld)};

A_Err wdType(AEGP_WorldH w, AEGP_WorldType* t) {
  if (!w || !t) return PF_Err_BAD_CALLBACK_PARAM;
  const int bits = worldBits(reinterpret_cast<HostWorld*>(w)->world);
  *t = bits == 32 ? AEGP_WorldType_32 : bits == 16 ? AEGP_WorldType_16 : AEGP_WorldType_8;
  return 0;
}
A_Err wdSize(AEGP_WorldH w, A_long* width, A_long* height) {
  // These are the dimensions after downsampling, not those of the layer's source.
  if (!w || !width || !height) return PF_Err_BAD_CALLBACK_PARAM;
  *width = reinterpret_cast<HostWorld*>(w)->world.width;
  *height = reinterpret_cast<HostWorld*>(w)->world.height;
  return 0;
}
A_Err wdFill(AEGP_WorldH w, PF_EffectWorld* e) {
  // Copies the descriptor, not the pixels: the caller's struct points to the same pixel data, so
  // it is usable only while the receipt is held.
  if (!w || !e) return PF_Err_BAD_CALLBACK_PARAM;
  *e = reinterpret_cast<HostWorld*>(w)->world;
  return 0;
}
AEGP_WorldSuite3 g_aegpWorld = {NMB_LOCKED(wdType), NMB_LOCKED(wdSize), NMB_LOCKED(wdFill)};
}  // namespace vhost::suites
