// The host's suites, answered from the session's scene.
#include "host.h"

#include <nmb_os/dialogs.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <cstdio>

namespace vhost {
namespace {

using nlohmann::json;

// Callbacks reach the scene, options, logs and live references through this pointer, and most of
// them dereference it without a test. It can be null: spAcquire checks it and hands out no suite
// table then, so a table should be used only while a session is active.
HostSession* S() { return HostSession::active(); }
// The plug-in's opaque PF_ProgPtr is the EffectInstance address itself. The cast checks nothing,
// so callbacks that use the instance test the result for null first.
EffectInstance* instanceOf(PF_ProgPtr ref) { return reinterpret_cast<EffectInstance*>(ref); }
// A layer handle is the address of the Layer. The scene's list holds pointers to its layers, so a
// handle stays good when the list grows or shifts, as cpCreateNull makes it do.
Layer* L(AEGP_LayerH h) { return reinterpret_cast<Layer*>(h); }
AEGP_LayerH LH(Layer* l) { return reinterpret_cast<AEGP_LayerH>(l); }
// The comp and its item are the scene itself.
AEGP_CompH theComp() { return reinterpret_cast<AEGP_CompH>(&S()->scene()); }
// This is the same address that theComp returns, so one pointer stands for the comp and for its
// item. Only the handle type tells them apart.
AEGP_ItemH compItem() { return reinterpret_cast<AEGP_ItemH>(&S()->scene()); }
// Item functions must ask this before they cast an item to a Layer, because an item handle is
// either the Scene address or a Layer address and reading one as the other would misread memory.
bool isCompItem(AEGP_ItemH h) { return S() && reinterpret_cast<void*>(h) == &S()->scene(); }
// A null time or a zero scale counts as 0 seconds, so there is no division by zero. A value of 50
// with a scale of 25 gives 2.0.
double compSeconds(const A_Time* t) { return t && t->scale ? double(t->value) / double(t->scale) : 0.0; }

// Enters a host object in the session's liveRefs under a readable label and returns the same
// pointer, so a new expression can be wrapped in place. The entry stays until the matching dispose
// function calls untrack.
template <typename T>
T* track(T* p, const std::string& what) {
  S()->liveRefs[p] = what;
  return p;
}
// True only when the address was registered, which also removes it. Dispose functions test this
// before they delete, so a handle that was already disposed is refused. The label plays no part,
// so a handle must go to the dispose function for its own type.
bool untrack(void* p) { return S()->liveRefs.erase(p) > 0; }

// ------------------------------------------------------------ memory
struct MemBlock { std::string what; std::vector<char> bytes; };
// Copies the text and appends a zero byte, so that memLock yields a C string. memSize counts that
// byte too: "OK|" gives a size of 4. The receiver owns the handle and gives it back through
// memFree.
AEGP_MemHandle newMem(const std::string& text) {
  auto* m = new MemBlock{"text", std::vector<char>(text.begin(), text.end())};
  m->bytes.push_back(0);
  return reinterpret_cast<AEGP_MemHandle>(track(m, "memory handle"));
}
// Makes a handle of zero-filled bytes. The size is compared with the session's limit before
// anything is allocated, and on failure *mem is left as it was.
A_Err memNew(AEGP_PluginID, const A_char* what, A_u_long size, A_long, AEGP_MemHandle* mem) {
  if (!mem) return PF_Err_BAD_CALLBACK_PARAM;
  if (size > S()->options().maxHandleBytes) return PF_Err_OUT_OF_MEMORY;
  auto* m = new MemBlock{what ? what : "", std::vector<char>(size)};
  *mem = reinterpret_cast<AEGP_MemHandle>(track(m, "memory handle"));
  return 0;
}
A_Err memFree(AEGP_MemHandle mem) {
  // The registry entry is removed before the delete below, so a second call with the same handle
  // finds no entry and returns the error without touching the block.
  if (!mem || !untrack(mem)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<MemBlock*>(mem);
  return 0;
}
// The bytes do not move and no lock count is kept, so the pointer stays valid until memFree, with
// or without an unlock in between.
A_Err memLock(AEGP_MemHandle mem, void** p) {
  if (!mem || !p) return PF_Err_BAD_CALLBACK_PARAM;
  *p = reinterpret_cast<MemBlock*>(mem)->bytes.data();
  return 0;
}
// There is nothing to undo, since memLock changes no state. Only a null handle is an error.
A_Err memUnlock(AEGP_MemHandle mem) { return mem ? 0 : PF_Err_BAD_CALLBACK_PARAM; }
A_Err memSize(AEGP_MemHandle mem, A_u_long* size) {
  if (!mem || !size) return PF_Err_BAD_CALLBACK_PARAM;
  *size = A_u_long(reinterpret_cast<MemBlock*>(mem)->bytes.size());
  return 0;
}
// The entries fill the struct by position, so their order must follow the member order of the
// suite's declaration. The same holds for the other suite tables below: swapping two functions of
// the same signature would compile and misroute calls.
AEGP_MemorySuite1 g_memory = {memNew, memFree, memLock, memUnlock, memSize};

// ------------------------------------------------------------ utility (scripts)
A_Err utilReportInfo(AEGP_PluginID, const A_char* info) {
  S()->note(std::string("info: ") + (info ? info : ""));
  return 0;
}
// Every caller receives the same id. The callbacks here leave their plug-in id argument unused, so
// nothing depends on telling callers apart.
A_Err utilRegister(void*, const A_char* name, AEGP_PluginID* id) {
  if (!id) return PF_Err_BAD_CALLBACK_PARAM;
  *id = 7;
  S()->note(std::string("registered with AEGP as \"") + (name ? name : "") + "\"");
  return 0;
}
A_Err utilScripting(A_Boolean* available) {
  if (!available) return PF_Err_BAD_CALLBACK_PARAM;
  *available = 1;
  return 0;
}
// Script text is logged and answered, never evaluated.
A_Err utilExecuteScript(AEGP_PluginID, const A_char* script, A_Boolean, AEGP_MemHandle* result, AEGP_MemHandle* error) {
  if (!script) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession* s = S();
  // The full text goes to the script log, while the session note further down records only its
  // length and the answer.
  s->scriptLog().push_back(script);
  // An empty scriptAnswer option means the default reply "OK|". A non-empty one is returned for
  // every script, whatever the script says.
  const std::string answer = s->options().scriptAnswer.empty() ? std::string("OK|") : s->options().scriptAnswer;
  s->note("script (" + std::to_string(std::strlen(script)) + " characters) answered \"" + answer + "\"");
  // Both outputs are optional. Each one asked for becomes its own tracked memory handle that the
  // caller must free, and the error handle is made on success too, so a caller has to look at its
  // text and not at the pointer.
  if (result) *result = newMem(answer);
  if (error) *error = newMem("");
  return 0;
}
A_Err utilUndo(const A_char*) { return 0; }
A_Err utilEndUndo() { return 0; }
A_Err utilHwnd(void* hwnd) {
  // The argument is the address of a window handle variable. It is set to a null pointer, as a
  // headless host has no window, and it must have room for sizeof(void*) bytes.
  if (hwnd) std::memset(hwnd, 0, sizeof(void*));
  return 0;
}
AEGP_UtilitySuite13 g_utility = {utilReportInfo, utilRegister, utilScripting, utilExecuteScript,
                                 utilUndo, utilEndUndo, utilHwnd};

// ------------------------------------------------------------ effects and PF interface
struct EffectRef { Layer* layer; int index; };
A_Err pfGetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = LH(inst->layer);
  return 0;
}
// The reference names the effect by layer and position, not by instance, which lets the same
// EffectRef type also stand for effects that have no instance here. The caller owns it and returns
// it through efDispose.
A_Err pfNewEffectForEffect(AEGP_PluginID, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !effect) return PF_Err_BAD_CALLBACK_PARAM;
  *effect = reinterpret_cast<AEGP_EffectRefH>(track(new EffectRef{inst->layer, inst->indexOnLayer}, "effect reference"));
  return 0;
}
A_Err pfEffectToComp(PF_ProgPtr ref, A_long t, A_u_long scale, A_Time* comp) {
  if (!instanceOf(ref) || !comp) return PF_Err_BAD_CALLBACK_PARAM;
  comp->value = t;  // the effect layer starts at comp time 0
  // A zero scale falls back to the session's time scale, because compSeconds would read a time
  // with scale 0 as 0 seconds whatever its value.
  comp->scale = scale ? scale : S()->timeScale();
  return 0;
}
// The first camera in list order whose span holds t wins. The span includes its in point and
// excludes its out point, so with one camera over 0 to 2 and the next over 2 to 4, time 2.0 picks
// the second. Null means no camera covers t.
Layer* activeCamera(double t) {
  for (const auto& l : S()->scene().layers)
    if (l->kind == LayerKind::Camera && t >= l->inPoint && t < l->outPoint) return l.get();
  return nullptr;
}
// Having no active camera is not an error: *cam becomes null and the call succeeds, so the caller
// must test the handle.
A_Err pfGetEffectCamera(PF_ProgPtr ref, const A_Time* t, AEGP_LayerH* cam) {
  if (!instanceOf(ref) || !cam) return PF_Err_BAD_CALLBACK_PARAM;
  *cam = LH(activeCamera(compSeconds(t)));
  return 0;
}
A_Err pfGetEffectCameraMatrix(PF_ProgPtr ref, const A_Time* t, A_Matrix4* m, A_FpLong* dist, A_short* w, A_short* h) {
  // Only the matrix is required. The distance and the two size outputs are filled at the end when
  // their pointers are given.
  if (!instanceOf(ref) || !m) return PF_Err_BAD_CALLBACK_PARAM;
  const Scene& sc = S()->scene();
  const double seconds = compSeconds(t);
  // The default camera: 50 mm on a 36 mm film width, looking down +z at the comp centre.
  const double defaultZoom = sc.width * 0.5 / std::tan(39.5978 * M_PI / 360.0);
  Layer* cam = activeCamera(seconds);
  // The angle is the full horizontal field of view, so dividing by 360 and not 180 gives the half
  // angle in radians. Its tangent is 18/50 = 0.36, and a comp 1920 wide gets 960 / 0.36, about
  // 2666.7 pixels.
  double zoom = defaultZoom;
  if (cam) {
    // A camera without a zoom stream keeps the default zoom, which is also passed as the fallback
    // for reading the stream.
    zoom = cam->streams.count(AEGP_LayerStream_ZOOM) ? cam->streams.at(AEGP_LayerStream_ZOOM).number(seconds, zoom) : zoom;
    *m = layerToWorld(sc, *cam, seconds);
  } else {
    // Identity plus a translation in the fourth row, the row that holds the position in this
    // matrix layout. Pulling the camera back by exactly the default zoom puts the plane z = 0 at
    // the zoom distance, where one layer unit maps to one pixel.
    std::memset(m, 0, sizeof *m);
    for (int i = 0; i < 4; ++i) m->mat[i][i] = 1.0;
    m->mat[3][0] = sc.width / 2.0;
    m->mat[3][1] = sc.height / 2.0;
    m->mat[3][2] = -defaultZoom;
  }
  // With a camera this is its own zoom at the given time, otherwise the default zoom that also set
  // the z position above.
  if (dist) *dist = zoom;
  if (w) *w = A_short(sc.width);
  if (h) *h = A_short(sc.height);
  return 0;
}
AEGP_PFInterfaceSuite1 g_pfInterface = {pfGetEffectLayer, pfNewEffectForEffect, pfEffectToComp, pfGetEffectCamera,
                                        pfGetEffectCameraMatrix};

// ------------------------------------------------------------ layers and comp
A_Err lyNum(AEGP_CompH comp, A_long* n) {
  // The comp handle is only tested for null. There is one comp, so the callbacks that take a comp
  // go to the session's scene directly.
  if (!comp || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(S()->scene().layers.size());
  return 0;
}
A_Err lyByIndex(AEGP_CompH comp, A_long i, AEGP_LayerH* layer) {
  if (!comp || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  // Indexes start at 0 in scene list order. The sign is tested before the cast, since a negative
  // index turned into size_t would become a huge number.
  if (i < 0 || size_t(i) >= S()->scene().layers.size()) return PF_Err_INVALID_INDEX;
  *layer = LH(S()->scene().layers[size_t(i)].get());
  return 0;
}
// Name and source path are separately optional. Each one requested is a new memory handle that the
// caller must free with memFree.
A_Err lyName(AEGP_PluginID, AEGP_LayerH layer, AEGP_MemHandle* name, AEGP_MemHandle* source) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  if (name) *name = newMem(L(layer)->name);
  if (source) *source = newMem(L(layer)->sourcePath);
  return 0;
}
A_Err lySource(AEGP_LayerH layer, AEGP_ItemH* item) {
  if (!layer || !item) return PF_Err_BAD_CALLBACK_PARAM;
  const Layer* l = L(layer);
  // Solid, footage and null layers have a source item, and the layer's own address serves as its
  // handle. Item functions rely on that when they cast an item back to a Layer. Other kinds report
  // a null item with success.
  const bool hasItem = l->kind == LayerKind::Solid || l->kind == LayerKind::Footage || l->kind == LayerKind::Null;
  *item = hasItem ? reinterpret_cast<AEGP_ItemH>(layer) : nullptr;
  return 0;
}
A_Err lyParentComp(AEGP_LayerH layer, AEGP_CompH* comp) {
  if (!layer || !comp) return PF_Err_BAD_CALLBACK_PARAM;
  *comp = theComp();
  return 0;
}
A_Err lyIndex(AEGP_LayerH layer, A_long* index) {
  if (!layer || !index) return PF_Err_BAD_CALLBACK_PARAM;
  *index = S()->scene().layerIndex(L(layer));
  return 0;
}
A_Err lyId(AEGP_LayerH layer, AEGP_LayerIDVal* id) {
  if (!layer || !id) return PF_Err_BAD_CALLBACK_PARAM;
  *id = L(layer)->id;
  return 0;
}
A_Err lyFlags(AEGP_LayerH layer, A_long* flags) {
  if (!layer || !flags) return PF_Err_BAD_CALLBACK_PARAM;
  const Layer* l = L(layer);
  *flags = (l->visible ? AEGP_LayerFlag_VIDEO_ACTIVE : 0) | (l->threeD ? AEGP_LayerFlag_LAYER_IS_3D : 0) |
           (l->kind == LayerKind::Null ? AEGP_LayerFlag_NULL_LAYER : 0);
  return 0;
}
// The flag is compared as a whole value and not as a bit mask, so one call changes one flag. Flags
// other than the 3D and video ones are accepted and have no effect.
A_Err lySetFlag(AEGP_LayerH layer, A_long flag, A_Boolean v) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  if (flag == AEGP_LayerFlag_LAYER_IS_3D) L(layer)->threeD = v != 0;
  if (flag == AEGP_LayerFlag_VIDEO_ACTIVE) L(layer)->visible = v != 0;
  return 0;
}
A_Err lyObjectType(AEGP_LayerH layer, AEGP_ObjectType* type) {
  if (!layer || !type) return PF_Err_BAD_CALLBACK_PARAM;
  // Solid, footage and null layers share the default case and report as AV layers. A null layer is
  // told apart by its bit in lyFlags.
  switch (L(layer)->kind) {
    case LayerKind::Light: *type = AEGP_ObjectType_LIGHT; break;
    case LayerKind::Camera: *type = AEGP_ObjectType_CAMERA; break;
    case LayerKind::Text: *type = AEGP_ObjectType_TEXT; break;
    case LayerKind::Shape: *type = AEGP_ObjectType_VECTOR; break;
    case LayerKind::Mesh: *type = AEGP_ObjectType_3D_MODEL; break;
    default: *type = AEGP_ObjectType_AV; break;
  }
  return 0;
}
A_Err lyIs3D(AEGP_LayerH layer, A_Boolean* b) {
  if (!layer || !b) return PF_Err_BAD_CALLBACK_PARAM;
  *b = L(layer)->threeD;
  return 0;
}
A_Err lyCompToLayerTime(AEGP_LayerH layer, const A_Time* comp, A_Time* lt) {
  if (!layer || !comp || !lt) return PF_Err_BAD_CALLBACK_PARAM;
  // Layer time is comp time less the layer's in point, kept in the comp time's own scale. Comp
  // time 50/25 is 2 s, and with an in point of 0.4 s the result is 1.6 s, written as 40/25.
  const double inS = L(layer)->inPoint;
  *lt = *comp;
  // The right side reads only values that the copy above leaves unchanged, so the call also works
  // when both pointers name the same A_Time.
  lt->value = A_long(std::lround((compSeconds(comp) - inS) * comp->scale));
  return 0;
}
A_Err lyToWorld(AEGP_LayerH layer, const A_Time* t, A_Matrix4* m) {
  if (!layer || !m) return PF_Err_BAD_CALLBACK_PARAM;
  *m = layerToWorld(S()->scene(), *L(layer), compSeconds(t));
  return 0;
}
A_Err lyMaskedBounds(AEGP_LayerH layer, AEGP_LTimeMode, const A_Time*, A_FloatRect* r) {
  if (!layer || !r) return PF_Err_BAD_CALLBACK_PARAM;
  const Layer* l = L(layer);
  // The bounds come from the vertices of the first mask alone, without its tangents, and do not
  // depend on the time argument. A layer with no mask, or whose first mask is empty, reports its
  // full rectangle from 0,0.
  if (!l->masks.empty() && !l->masks[0].vertices.empty()) {
    // The box starts inside out, so the first vertex replaces all four limits.
    double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    for (const auto& v : l->masks[0].vertices) {
      x0 = std::min(x0, v.x); y0 = std::min(y0, v.y); x1 = std::max(x1, v.x); y1 = std::max(y1, v.y);
    }
    *r = {x0, y0, x1, y1};
  } else {
    *r = {0, 0, double(l->width), double(l->height)};
  }
  return 0;
}
A_Err lyParent(AEGP_LayerH layer, AEGP_LayerH* parent) {
  if (!layer || !parent) return PF_Err_BAD_CALLBACK_PARAM;
  *parent = LH(S()->scene().layerById(L(layer)->parentId));
  return 0;
}
A_Err lySetParent(AEGP_LayerH layer, AEGP_LayerH parent) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  // Parents are stored by id and not by pointer, with 0 for no parent. cpCreateNull gives out ids
  // from 1 up, so a layer it makes cannot be mistaken for that mark.
  L(layer)->parentId = parent ? L(parent)->id : 0;
  return 0;
}
A_Err lyFromId(AEGP_CompH comp, AEGP_LayerIDVal id, AEGP_LayerH* layer) {
  if (!comp || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = LH(S()->scene().layerById(id));
  // An unknown id is an error here, with *layer set to null, whereas lyParent returns success with
  // a null handle.
  return *layer ? 0 : PF_Err_INVALID_INDEX;
}
AEGP_LayerSuite15 g_layer = {lyNum, lyByIndex, lyName, lySource, lyParentComp, lyIndex, lyId, lyFlags, lySetFlag,
                             lyObjectType, lyIs3D, lyCompToLayerTime, lyToWorld, lyMaskedBounds, lyParent,
                             lySetParent, lyFromId};

// Only the comp's own item leads to a comp. A layer's source item, or a null item, leaves *comp
// null and fails.
A_Err cpFromItem(AEGP_ItemH item, AEGP_CompH* comp) {
  if (!comp) return PF_Err_BAD_CALLBACK_PARAM;
  *comp = isCompItem(item) ? theComp() : nullptr;
  return *comp ? 0 : PF_Err_BAD_CALLBACK_PARAM;
}
A_Err cpItem(AEGP_CompH comp, AEGP_ItemH* item) {
  if (!comp || !item) return PF_Err_BAD_CALLBACK_PARAM;
  *item = compItem();
  return 0;
}
A_Err cpFps(AEGP_CompH comp, A_FpLong* fps) {
  if (!comp || !fps) return PF_Err_BAD_CALLBACK_PARAM;
  *fps = S()->scene().fps;
  return 0;
}
// The work area is the whole comp, so its start is 0 in the session's time scale and
// cpWorkDuration returns the full comp duration.
A_Err cpWorkStart(AEGP_CompH comp, A_Time* t) {
  if (!comp || !t) return PF_Err_BAD_CALLBACK_PARAM;
  *t = {0, S()->timeScale()};
  return 0;
}
A_Err cpWorkDuration(AEGP_CompH comp, A_Time* t) {
  // Seconds are rounded to the nearest tick: a duration of 2.5 s with a time scale of 600 becomes
  // 1500/600.
  if (!comp || !t) return PF_Err_BAD_CALLBACK_PARAM;
  *t = {A_long(std::lround(S()->scene().duration * S()->timeScale())), S()->timeScale()};
  return 0;
}
A_Err cpCreateNull(const A_char* name, AEGP_CompH comp, const A_Time*, AEGP_LayerH* layer) {
  if (!comp || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  Scene& sc = S()->scene();
  auto l = std::make_unique<Layer>();
  l->kind = LayerKind::Null;
  l->name = name ? name : "Null";
  l->width = l->height = 100;
  // The new id is one above the highest in the scene, and 1 in an empty scene, so it is unique
  // among the present layers. Ids 3, 7 and 2 lead to 8.
  unsigned id = 1;
  for (const auto& o : sc.layers) id = std::max(id, o->id + 1);
  l->id = id;
  // The new layer goes to the front and gets index 0, so each existing layer moves up by one.
  // Indexes taken before the call are stale afterwards, but layer handles still hold because only
  // the owning pointers move.
  sc.layers.insert(sc.layers.begin(), std::move(l));
  *layer = LH(sc.layers.front().get());
  S()->note("created Null layer \"" + L(*layer)->name + "\"");
  return 0;
}
A_Err cpMostRecent(AEGP_CompH* comp) {
  if (!comp) return PF_Err_BAD_CALLBACK_PARAM;
  *comp = theComp();
  return 0;
}
AEGP_CompSuite25 g_comp = {cpFromItem, cpItem, cpFps, cpWorkStart, cpWorkDuration, cpCreateNull, cpMostRecent};

// Items: the comp, or a layer's source (the layer stands for its own item).
A_Err itId(AEGP_ItemH item, AEGP_ItemID* id) {
  // The comp has id 1 and a layer's source has 1000 plus the layer id, so layer 7 yields 1007 and
  // does not collide with the comp.
  if (!item || !id) return PF_Err_BAD_CALLBACK_PARAM;
  *id = isCompItem(item) ? 1 : A_long(1000 + L(reinterpret_cast<AEGP_LayerH>(item))->id);
  return 0;
}
A_Err itType(AEGP_ItemH item, AEGP_ItemType* t) {
  if (!item || !t) return PF_Err_BAD_CALLBACK_PARAM;
  // The comp test comes before the cast to Layer. A source that is not footage counts as a solid,
  // which includes the source of a null layer.
  if (isCompItem(item)) *t = AEGP_ItemType_COMP;
  else *t = L(reinterpret_cast<AEGP_LayerH>(item))->kind == LayerKind::Footage ? AEGP_ItemType_FOOTAGE : AEGP_ItemType_SOLID;
  return 0;
}
A_Err itFlags(AEGP_ItemH item, A_long* f) {
  // Layer sources carry the still flag whatever their kind, and the comp does not.
  if (!item || !f) return PF_Err_BAD_CALLBACK_PARAM;
  *f = AEGP_ItemFlag_HAS_VIDEO | (isCompItem(item) ? 0 : AEGP_ItemFlag_STILL);
  return 0;
}
A_Err itDims(AEGP_ItemH item, A_long* w, A_long* h) {
  if (!item || !w || !h) return PF_Err_BAD_CALLBACK_PARAM;
  if (isCompItem(item)) {
    *w = S()->scene().width;
    *h = S()->scene().height;
  } else {
    Layer* l = L(reinterpret_cast<AEGP_LayerH>(item));
    // Footage that is not loaded yet is rendered once at 0 s and the image is dropped. The call is
    // there for its effect on the layer, so that the width and height read next come from the
    // loaded source.
    if (l->kind == LayerKind::Footage && !l->sourceLoaded) S()->renderLayer(*l, 0.0, false);
    *w = l->width;
    *h = l->height;
  }
  return 0;
}
A_Err itDuration(AEGP_ItemH item, A_Time* t) {
  if (!item || !t) return PF_Err_BAD_CALLBACK_PARAM;
  // Layer sources report the duration of the comp as well, since they have no length of their own
  // here.
  return cpWorkDuration(theComp(), t);
}
A_Err itName(AEGP_PluginID, AEGP_ItemH item, AEGP_MemHandle* name) {
  if (!item || !name) return PF_Err_BAD_CALLBACK_PARAM;
  *name = newMem(isCompItem(item) ? S()->scene().name : L(reinterpret_cast<AEGP_LayerH>(item))->name);
  return 0;
}
AEGP_ItemSuite14 g_item = {itId, itType, itFlags, itDims, itDuration, itName};

// ------------------------------------------------------------ streams
// A place in a layer's property tree (dynamic streams).
struct DynRef {
  // The kind tells which of the other fields counts. A place has no identity beyond kind, node and
  // index, which findParent compares. The structs are filled by position, so the order of these
  // three members matters.
  enum Kind { None, Root, PropGroup, PropLeaf, TransformGroup, TransformLeaf, MaskParade, MaskAtom, MaskShape,
              EffectParade, EffectAtom } kind = None;
  PropNode* node = nullptr;  // PropGroup, PropLeaf
  int index = -1;            // layer stream (TransformLeaf), mask or effect index
};

// One struct serves both stream suites. The layer is set for every kind; which is a layer stream,
// a parameter index or a mask stream depending on the kind, and dyn is used by Dynamic alone.
// Instances are built by position, so new members belong at the end.
struct Stream {
  enum Kind { LayerStream, EffectParam, MaskOutline, Dynamic } kind;
  Layer* layer = nullptr;
  int which = 0;
  EffectRef effect{};
  int maskIndex = -1;
  DynRef dyn{};
};
// A mask is named by layer and position. Streams made from it copy both, so the reference may be
// disposed while those streams are still in use.
struct MaskRef { Layer* layer; int index; };

// Besides answering type queries, this decides which member of the value stValue fills. Position,
// anchor, scale and orientation have three components on 2D layers too, while each rotation axis
// is a single number.
AEGP_StreamType layerStreamType(int which) {
  switch (which) {
    case AEGP_LayerStream_ANCHORPOINT:
    case AEGP_LayerStream_POSITION:
    case AEGP_LayerStream_SCALE:
    case AEGP_LayerStream_ORIENTATION: return AEGP_StreamType_ThreeD_SPATIAL;
    case AEGP_LayerStream_COLOR: return AEGP_StreamType_COLOR;
    default: return AEGP_StreamType_OneD;
  }
}
// Transform streams have fields of their own in the Layer, so their result is never null. Other
// streams are looked up in the layer's map, and null means the scene gives no value, which stValue
// answers with a default. The pointer belongs to the layer.
const Animated* layerStreamAnim(const Layer& l, int which) {
  switch (which) {
    case AEGP_LayerStream_ANCHORPOINT: return &l.anchor;
    case AEGP_LayerStream_POSITION: return &l.position;
    case AEGP_LayerStream_SCALE: return &l.scale;
    case AEGP_LayerStream_ROTATION: return &l.rotation;
    case AEGP_LayerStream_ROTATE_X: return &l.rotationX;
    case AEGP_LayerStream_ROTATE_Y: return &l.rotationY;
    case AEGP_LayerStream_ORIENTATION: return &l.orientation;
    case AEGP_LayerStream_OPACITY: return &l.opacity;
    default: {
      auto it = l.streams.find(which);
      return it == l.streams.end() ? nullptr : &it->second;
    }
  }
}
bool layerStreamLegal(const Layer& l, int which) {
  // The first comparison relies on the enum order, with the basic transform streams numbered up to
  // opacity. They are legal on every layer kind, and so are the three rotation streams listed one
  // by one.
  if (which <= AEGP_LayerStream_OPACITY || which == AEGP_LayerStream_ROTATE_X || which == AEGP_LayerStream_ROTATE_Y ||
      which == AEGP_LayerStream_ORIENTATION)
    return true;
  // A light accepts its whole range of streams and a camera its zoom even when the scene sets no
  // value, because stValue has a fallback. On other layers a further stream is legal only if the
  // scene provides it.
  if (l.kind == LayerKind::Light) return which >= AEGP_LayerStream_INTENSITY && which <= AEGP_LayerStream_LIGHT_FALLOFF_DISTANCE;
  if (l.kind == LayerKind::Camera) return which == AEGP_LayerStream_ZOOM;
  return l.streams.count(which) > 0;
}


// ------------------------------------------------------------ dynamic streams (property trees)
struct TransformProp { const char* match; int stream; };
// The table is read in both directions, from stream to match name and as the child list of the
// transform group. Its order is therefore the index order that dsByIndex and dsIndexInParent
// expose. Rotate Z is the layer's plain rotation.
const TransformProp kTransformProps[] = {
    {"ADBE Anchor Point", AEGP_LayerStream_ANCHORPOINT}, {"ADBE Position", AEGP_LayerStream_POSITION},
    {"ADBE Scale", AEGP_LayerStream_SCALE},              {"ADBE Orientation", AEGP_LayerStream_ORIENTATION},
    {"ADBE Rotate X", AEGP_LayerStream_ROTATE_X},        {"ADBE Rotate Y", AEGP_LayerStream_ROTATE_Y},
    {"ADBE Rotate Z", AEGP_LayerStream_ROTATION},        {"ADBE Opacity", AEGP_LayerStream_OPACITY}};

// The children are worked out afresh on each call, and their order here is the index plug-ins see.
// Leaves and effect atoms yield an empty list.
std::vector<DynRef> dynChildren(const Layer& l, const DynRef& r) {
  std::vector<DynRef> out;
  switch (r.kind) {
    case DynRef::Root:
      out.push_back({DynRef::EffectParade});
      out.push_back({DynRef::MaskParade});
      // Contents are listed only when present, which shifts what follows. With no contents and no
      // extra properties the transform group is child 2; with contents it is child 3.
      if (l.contents) out.push_back({DynRef::PropGroup, l.contents.get()});
      // A node is a leaf only if it has no children and does hold a value. A childless node
      // without a value counts as an empty group, so asking for its value fails instead of reading
      // nothing.
      for (const auto& p : l.properties) out.push_back({p->children.empty() && !p->value.empty() ? DynRef::PropLeaf : DynRef::PropGroup, p.get()});
      out.push_back({DynRef::TransformGroup});
      break;
    case DynRef::PropGroup:
      for (const auto& c : r.node->children)
        out.push_back({c->children.empty() && !c->value.empty() ? DynRef::PropLeaf : DynRef::PropGroup, c.get()});
      break;
    case DynRef::TransformGroup:
      for (const auto& t : kTransformProps) out.push_back({DynRef::TransformLeaf, nullptr, t.stream});
      break;
    case DynRef::MaskParade:
      for (size_t i = 0; i < l.masks.size(); ++i) out.push_back({DynRef::MaskAtom, nullptr, int(i)});
      break;
    // A mask atom has one child, its shape, which inherits the mask's index so that dynValue can
    // find the outline.
    case DynRef::MaskAtom: out.push_back({DynRef::MaskShape, nullptr, r.index}); break;
    case DynRef::EffectParade:
      for (size_t i = 0; i < l.effects.size(); ++i) out.push_back({DynRef::EffectAtom, nullptr, int(i)});
      break;
    default: break;
  }
  return out;
}

// Supplies the name that dsByMatch compares and dsMatchName reports, so both follow the same
// rules. Siblings can share a name: every mask atom returns the same one.
std::string dynMatchName(const Layer& l, const DynRef& r) {
  switch (r.kind) {
    case DynRef::Root: return "ADBE Layer";
    case DynRef::PropGroup:
    case DynRef::PropLeaf: return r.node->matchName;
    case DynRef::TransformGroup: return "ADBE Transform Group";
    case DynRef::TransformLeaf:
      for (const auto& t : kTransformProps)
        if (t.stream == r.index) return t.match;
      return "";
    case DynRef::MaskParade: return "ADBE Mask Parade";
    case DynRef::MaskAtom: return "ADBE Mask Atom";
    case DynRef::MaskShape: return "ADBE Mask Shape";
    case DynRef::EffectParade: return "ADBE Effect Parade";
    case DynRef::EffectAtom: {
      const auto& e = l.effects[size_t(r.index)];
      // The plug-in under test uses the match name it registered with the session, while other
      // effects use the name the scene gives them.
      return e.plugin ? S()->registration().matchName : e.matchName;
    }
    default: return "";
  }
}

// A leaf can be asked for a value, an indexed group is a list of similar items and a named group
// has fixed members. The default covers the root, the transform group and single masks and
// effects.
AEGP_StreamGroupingType dynGrouping(const DynRef& r) {
  switch (r.kind) {
    case DynRef::PropLeaf:
    case DynRef::TransformLeaf:
    case DynRef::MaskShape: return AEGP_StreamGroupingType_LEAF;
    case DynRef::MaskParade:
    case DynRef::EffectParade: return AEGP_StreamGroupingType_INDEXED_GROUP;
    case DynRef::PropGroup: return r.node->indexedGroup ? AEGP_StreamGroupingType_INDEXED_GROUP
                                                        : AEGP_StreamGroupingType_NAMED_GROUP;
    default: return AEGP_StreamGroupingType_NAMED_GROUP;
  }
}

AEGP_StreamType dynStreamType(const Stream& s) {
  switch (s.dyn.kind) {
    case DynRef::PropLeaf: return AEGP_StreamType(s.dyn.node->streamType);
    case DynRef::TransformLeaf: return layerStreamType(s.dyn.index);
    case DynRef::MaskShape: return AEGP_StreamType_MASK;
    default: return AEGP_StreamType_NO_DATA;
  }
}

// Reads a mask from a JSON object such as one with "open" and "vertices"; value() throws on other
// JSON types, so the caller must pass an object. Without vertices the mask is empty.
Mask maskFromJson(const json& j) {
  Mask m;
  m.open = j.value("open", false);
  if (j.contains("vertices"))
    for (const json& v : j["vertices"]) {
      if (!v.is_array() || v.size() < 2) continue;
      Mask::Vertex mv{v[0].get<double>(), v[1].get<double>(), 0, 0, 0, 0};
      // The tangents need all six numbers. [10, 20] and [10, 20, 1, 1] both give a vertex at 10,20
      // with zero tangents, and an entry with fewer than two numbers is skipped.
      if (v.size() >= 6) {
        mv.inX = v[2].get<double>(); mv.inY = v[3].get<double>();
        mv.outX = v[4].get<double>(); mv.outY = v[5].get<double>();
      }
      m.vertices.push_back(mv);
    }
  return m;
}

// Declared ahead because the two functions call each other: stValue passes dynamic streams to
// dynValue, which sends transform leaves back to stValue.
A_Err stValue(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_LTimeMode, const A_Time* t, A_Boolean, AEGP_StreamValue2* v);

A_Err dynValue(const Stream& s, double seconds, AEGP_StreamValue2* v) {
  switch (s.dyn.kind) {
    case DynRef::TransformLeaf: {
      // A transform leaf is answered through a temporary layer stream on the stack, so that it
      // shares the defaults and types of the Stream suite.
      Stream ls{Stream::LayerStream, s.layer, s.dyn.index};
      // stValue takes a time in ticks, so the seconds are rounded back to the session's time
      // scale.
      const A_Time t{A_long(std::lround(seconds * S()->timeScale())), S()->timeScale()};
      // stValue stores the handle it was given, here the address of the temporary. The caller's
      // handle is saved and put back, or stDisposeValue would later follow a pointer to a stack
      // object that is gone.
      AEGP_StreamRefH keep = v->streamH;
      const A_Err e = stValue(0, reinterpret_cast<AEGP_StreamRefH>(&ls), AEGP_LTimeMode_CompTime, &t, 0, v);
      v->streamH = keep;
      return e;
    }
    case DynRef::MaskShape: {
      if (s.dyn.index < 0 || size_t(s.dyn.index) >= s.layer->masks.size()) return PF_Err_INVALID_INDEX;
      // The value is a copy, so it does not change or vanish with the layer's mask. The caller
      // releases it through stDisposeValue.
      v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(track(new Mask(s.layer->masks[size_t(s.dyn.index)]), "mask outline value"));
      return 0;
    }
    case DynRef::PropLeaf: {
      const PropNode& n = *s.dyn.node;
      // A mask property has no Mask object in the scene. Its JSON value at this time is turned
      // into one, with the same ownership as the copy above.
      if (n.streamType == AEGP_StreamType_MASK) {
        v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(track(new Mask(maskFromJson(n.value.at(seconds))), "mask outline value"));
        return 0;
      }
      const json val = n.value.at(seconds);
      // Colour values are stored red, green, blue and optionally alpha, but the result puts alpha
      // first. [0.2, 0.4, 0.6] becomes {1.0, 0.2, 0.4, 0.6}, and a fourth number would replace the
      // 1.0.
      if (n.streamType == AEGP_StreamType_COLOR) {
        const auto c = n.value.vec3(seconds, {1, 1, 1});
        v->val.color = {val.is_array() && val.size() > 3 ? val[3].get<double>() : 1.0, c[0], c[1], c[2]};
      } else if (val.is_array()) {
        // For the remaining types the shape of the JSON decides: an array fills the
        // three-component member and anything else the single number.
        const auto p = n.value.vec3(seconds, {0, 0, 0});
        v->val.three_d = {p[0], p[1], p[2]};
      } else {
        v->val.one_d = n.value.number(seconds, 0.0);
      }
      return 0;
    }
    default: return PF_Err_INVALID_CALLBACK;  // groups have no value
  }
}

// Each call allocates a new stream, even for a place that already has one, so handles cannot be
// compared to see whether two places match. Each must be returned through stDispose.
AEGP_StreamRefH newDyn(Layer* l, const DynRef& r) {
  auto* s = new Stream{Stream::Dynamic, l, 0, {}, -1, r};
  return reinterpret_cast<AEGP_StreamRefH>(track(s, "dynamic stream"));
}
// Tells tree streams from Stream suite streams, which share a handle type. Null comes back for a
// null handle and for every kind but Dynamic, so callers get both checks from one test.
Stream* dynOf(AEGP_StreamRefH h) {
  Stream* s = reinterpret_cast<Stream*>(h);
  return s && s->kind == Stream::Dynamic ? s : nullptr;
}

A_Err dsForLayer(AEGP_PluginID, AEGP_LayerH layer, AEGP_StreamRefH* root) {
  if (!layer || !root) return PF_Err_BAD_CALLBACK_PARAM;
  *root = newDyn(L(layer), {DynRef::Root});
  return 0;
}
A_Err dsForMask(AEGP_PluginID, AEGP_MaskRefH mask, AEGP_StreamRefH* root) {
  if (!mask || !root) return PF_Err_BAD_CALLBACK_PARAM;
  // The root for a mask is the mask atom itself, not the layer root. Layer and index are copied,
  // so the mask reference can be disposed straight away.
  const auto* m = reinterpret_cast<MaskRef*>(mask);
  *root = newDyn(m->layer, {DynRef::MaskAtom, nullptr, m->index});
  return 0;
}
A_Err dsGrouping(AEGP_StreamRefH h, AEGP_StreamGroupingType* t) {
  Stream* s = dynOf(h);
  if (!t) return PF_Err_BAD_CALLBACK_PARAM;
  if (!s) {  // streams from the Stream suite are leaves
    if (!h) return PF_Err_BAD_CALLBACK_PARAM;
    *t = AEGP_StreamGroupingType_LEAF;
    return 0;
  }
  *t = dynGrouping(s->dyn);
  return 0;
}
// A leaf reports 0 children, while a stream made by the Stream suite is refused because it has no
// place in the tree.
A_Err dsNum(AEGP_StreamRefH h, A_long* n) {
  Stream* s = dynOf(h);
  if (!s || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(dynChildren(*s->layer, s->dyn).size());
  return 0;
}
A_Err dsFlags(AEGP_StreamRefH h, A_long* f) {
  Stream* s = dynOf(h);
  if (!f || !h) return PF_Err_BAD_CALLBACK_PARAM;
  *f = AEGP_DynStreamFlag_ACTIVE_EYEBALL;
  // Only property nodes from the scene carry their own state. Places without a node, and streams
  // from the Stream suite, report as active and not hidden.
  if (s && s->dyn.node) {
    if (!s->dyn.node->enabled) *f &= ~AEGP_DynStreamFlag_ACTIVE_EYEBALL;
    if (s->dyn.node->hidden) *f |= AEGP_DynStreamFlag_HIDDEN;
  }
  return 0;
}
A_Err dsByIndex(AEGP_PluginID, AEGP_StreamRefH h, A_long i, AEGP_StreamRefH* child) {
  Stream* s = dynOf(h);
  if (!s || !child) return PF_Err_BAD_CALLBACK_PARAM;
  // The list is rebuilt for the call, and the chosen place is copied into a new stream that does
  // not depend on it.
  const auto kids = dynChildren(*s->layer, s->dyn);
  if (i < 0 || size_t(i) >= kids.size()) return PF_Err_INVALID_INDEX;
  *child = newDyn(s->layer, kids[size_t(i)]);
  return 0;
}
A_Err dsByMatch(AEGP_PluginID, AEGP_StreamRefH h, const A_char* name, AEGP_StreamRefH* child) {
  Stream* s = dynOf(h);
  if (!s || !name || !child) return PF_Err_BAD_CALLBACK_PARAM;
  *child = nullptr;
  // The first child with the name wins. Among several masks this finds mask 0, and the others have
  // to be reached by index. When nothing matches, *child stays null and the call fails.
  for (const DynRef& k : dynChildren(*s->layer, s->dyn))
    if (dynMatchName(*s->layer, k) == name) {
      *child = newDyn(s->layer, k);
      return 0;
    }
  return PF_Err_INVALID_INDEX;
}
A_Err dsMatchName(AEGP_StreamRefH h, A_char* name) {
  Stream* s = dynOf(h);
  if (!h || !name) return PF_Err_BAD_CALLBACK_PARAM;
  std::string n;
  if (s) n = dynMatchName(*s->layer, s->dyn);
  else {
    const Stream* st = reinterpret_cast<Stream*>(h);
    // A Stream suite handle for a transform stream is named through the same table. Other such
    // streams get an empty name and the call still succeeds.
    if (st->kind == Stream::LayerStream)
      for (const auto& t : kTransformProps)
        if (t.stream == st->which) n = t.match;
  }
  // The buffer must hold AEGP_MAX_STREAM_MATCH_NAME_SIZE characters. snprintf cuts a longer name
  // and still writes the terminator.
  std::snprintf(name, AEGP_MAX_STREAM_MATCH_NAME_SIZE, "%s", n.c_str());
  return 0;
}
// The parent of a place in the tree: searched from the root.
bool findParent(const Layer& l, const DynRef& from, const DynRef& target, DynRef& parent, int& index) {
  // A place stores no link to its parent, so this walks the tree depth first from the given place
  // and stops at the first match. For the shape of mask 1 it returns mask atom 1 as the parent,
  // with index 0 among its children.
  const auto kids = dynChildren(l, from);
  for (size_t i = 0; i < kids.size(); ++i) {
    // All three fields are needed. Mask atoms differ only by index and property nodes only by node
    // pointer.
    if (kids[i].kind == target.kind && kids[i].node == target.node && kids[i].index == target.index) {
      parent = from;
      index = int(i);
      return true;
    }
    if (findParent(l, kids[i], target, parent, index)) return true;
  }
  return false;
}
A_Err dsParent(AEGP_PluginID, AEGP_StreamRefH h, AEGP_StreamRefH* parent) {
  Stream* s = dynOf(h);
  if (!s || !parent) return PF_Err_BAD_CALLBACK_PARAM;
  DynRef p;
  int index = -1;
  // The search looks at children only, so the root itself is not found and asking for its parent
  // fails with this error.
  if (!findParent(*s->layer, {DynRef::Root}, s->dyn, p, index)) return PF_Err_INVALID_INDEX;
  *parent = newDyn(s->layer, p);
  return 0;
}
A_Err dsIndexInParent(AEGP_StreamRefH h, A_long* i) {
  Stream* s = dynOf(h);
  if (!s || !i) return PF_Err_BAD_CALLBACK_PARAM;
  DynRef p;
  int index = -1;
  // The same search as in dsParent, keeping the position and dropping the parent.
  if (!findParent(*s->layer, {DynRef::Root}, s->dyn, p, index)) return PF_Err_INVALID_INDEX;
  *i = index;
  return 0;
}
AEGP_DynamicStreamSuite5 g_dynamic = {dsForLayer, dsForMask, dsGrouping, dsNum, dsFlags, dsByIndex, dsByMatch,
                                      dsMatchName, dsParent, dsIndexInParent};

A_Err stLegal(AEGP_LayerH layer, AEGP_LayerStream which, A_Boolean* legal) {
  if (!layer || !legal) return PF_Err_BAD_CALLBACK_PARAM;
  *legal = layerStreamLegal(*L(layer), which);
  return 0;
}
A_Err stNewLayer(AEGP_PluginID, AEGP_LayerH layer, AEGP_LayerStream which, AEGP_StreamRefH* out) {
  if (!layer || !out) return PF_Err_BAD_CALLBACK_PARAM;
  *out = nullptr;
  // A stream that does not fit the layer is refused here and no object is made. A legal one may
  // still lack scene data, which stValue answers with a default.
  if (!layerStreamLegal(*L(layer), which)) return PF_Err_INVALID_INDEX;
  auto* s = new Stream{Stream::LayerStream, L(layer), which, {}, -1};
  *out = reinterpret_cast<AEGP_StreamRefH>(track(s, "layer stream"));
  return 0;
}
A_Err stNewEffect(AEGP_PluginID, AEGP_EffectRefH effect, PF_ParamIndex index, AEGP_StreamRefH* out) {
  if (!effect || !out) return PF_Err_BAD_CALLBACK_PARAM;
  auto* e = reinterpret_cast<EffectRef*>(effect);
  // The effect reference is copied in, so the caller may dispose of it first. The parameter index
  // is not checked here but when the value is read or set.
  auto* s = new Stream{Stream::EffectParam, e->layer, index, *e, -1};
  *out = reinterpret_cast<AEGP_StreamRefH>(track(s, "effect stream"));
  return 0;
}
A_Err stNewMask(AEGP_PluginID, AEGP_MaskRefH mask, AEGP_MaskStream which, AEGP_StreamRefH* out) {
  if (!mask || !out) return PF_Err_BAD_CALLBACK_PARAM;
  if (which != AEGP_MaskStream_OUTLINE) return PF_Err_INVALID_INDEX;
  auto* m = reinterpret_cast<MaskRef*>(mask);
  auto* s = new Stream{Stream::MaskOutline, m->layer, which, {}, m->index};
  *out = reinterpret_cast<AEGP_StreamRefH>(track(s, "mask stream"));
  return 0;
}
// Releases streams from both the Stream and the dynamic stream suites. Values read from a stream
// should be disposed first, because stDisposeValue looks at the stream to know what to free.
A_Err stDispose(AEGP_StreamRefH s) {
  if (!s || !untrack(s)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<Stream*>(s);
  return 0;
}
A_Err stType(AEGP_StreamRefH sh, AEGP_StreamType* t) {
  if (!sh || !t) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  if (s->kind == Stream::Dynamic) *t = dynStreamType(*s);
  else if (s->kind == Stream::MaskOutline) *t = AEGP_StreamType_MASK;
  else if (s->kind == Stream::LayerStream) *t = layerStreamType(s->which);
  else *t = AEGP_StreamType_OneD;
  return 0;
}

// The instance of the plug-in an effect reference names, if it is one.
EffectInstance* pluginInstance(const EffectRef& e) {
  // Matches on layer and position together. Effects that are not an instance of the loaded plug-in
  // give null, and callers report that as an invalid index because there are no parameters to
  // read.
  for (auto& inst : S()->instances())
    if (inst->layer == e.layer && inst->indexOnLayer == e.index) return inst.get();
  return nullptr;
}

A_Err stValue(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_LTimeMode, const A_Time* t, A_Boolean, AEGP_StreamValue2* v) {
  if (!sh || !v) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  // Clearing the whole value leaves its pointers null when a stream fills none of them, which is
  // what stDisposeValue tests. The stream handle is stored next so that disposal can tell the kind
  // of value.
  std::memset(v, 0, sizeof *v);
  v->streamH = sh;
  const double seconds = compSeconds(t);
  if (s->kind == Stream::Dynamic) return dynValue(*s, seconds, v);
  if (s->kind == Stream::MaskOutline) {
    // The index is checked on each read, as the stream stores a position and not the mask.
    if (s->maskIndex < 0 || size_t(s->maskIndex) >= s->layer->masks.size()) return PF_Err_INVALID_INDEX;
    v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(track(new Mask(s->layer->masks[size_t(s->maskIndex)]), "mask outline value"));
    return 0;
  }
  if (s->kind == Stream::LayerStream) {
    const Layer& l = *s->layer;
    const Animated* a = layerStreamAnim(l, s->which);
    if (s->which == AEGP_LayerStream_COLOR) {
      const auto c = a ? a->vec3(seconds, {1, 1, 1}) : std::array<double, 3>{1, 1, 1};
      v->val.color = {1.0, c[0], c[1], c[2]};
    } else if (layerStreamType(s->which) == AEGP_StreamType_ThreeD_SPATIAL) {
      // These defaults describe an untouched layer: anchor at its own centre, position at the comp
      // centre and scale 100 percent. In a 1920 by 1080 comp the position falls back to 960, 540,
      // 0.
      std::array<double, 3> fb{0, 0, 0};
      if (s->which == AEGP_LayerStream_ANCHORPOINT) fb = {l.width / 2.0, l.height / 2.0, 0};
      if (s->which == AEGP_LayerStream_POSITION) fb = {S()->scene().width / 2.0, S()->scene().height / 2.0, 0};
      if (s->which == AEGP_LayerStream_SCALE) fb = {100, 100, 100};
      const auto p = a ? a->vec3(seconds, fb) : fb;
      v->val.three_d = {p[0], p[1], p[2]};
    } else {
      // Single numbers default to 0, apart from the streams listed here, which need another
      // neutral value: an opacity or intensity of 0 would hide the layer or put out the light.
      double fb = 0;
      if (s->which == AEGP_LayerStream_OPACITY || s->which == AEGP_LayerStream_INTENSITY ||
          s->which == AEGP_LayerStream_SHADOW_DARKNESS)
        fb = 100;
      if (s->which == AEGP_LayerStream_CONE_ANGLE) fb = 90;
      if (s->which == AEGP_LayerStream_CONE_FEATHER) fb = 50;
      if (s->which == AEGP_LayerStream_LIGHT_FALLOFF_TYPE) fb = 1;
      v->val.one_d = a ? a->number(seconds, fb) : fb;
    }
    return 0;
  }
  // An effect control: the plug-in's own instances answer with their values.
  EffectInstance* inst = pluginInstance(s->effect);
  if (!inst || s->which < 0 || size_t(s->which) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  PF_ParamDef p{};
  // The value is read through the same checkout callback that a plug-in is given, so this suite
  // and a direct checkout agree. The time is passed in ticks of the session's scale.
  PF_Err err = inst->session->makeInData(*inst, 0).inter.checkout_param(
      reinterpret_cast<PF_ProgPtr>(inst), s->which, A_long(std::lround(seconds * S()->timeScale())), S()->timeStep(),
      S()->timeScale(), &p);
  // Nothing was checked out on failure, so this return skips the check-in below.
  if (err) return err;
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER: v->val.one_d = p.u.fs_d.value; break;
    case PF_Param_ANGLE: v->val.one_d = PF_FixedToDouble(p.u.ad.value); break;
    case PF_Param_CHECKBOX: v->val.one_d = p.u.bd.value; break;
    case PF_Param_POPUP: v->val.one_d = p.u.pd.value; break;
    // Colour channels are stored in 8 bits and scaled to the range 0 to 1, with alpha first: 128
    // becomes about 0.502.
    case PF_Param_COLOR:
      v->val.color = {p.u.cd.value.alpha / 255.0, p.u.cd.value.red / 255.0, p.u.cd.value.green / 255.0,
                      p.u.cd.value.blue / 255.0};
      break;
    // The layer id travels in the dephault field. Zero or a negative number means no layer and is
    // reported as 0.
    case PF_Param_LAYER: v->val.layer_id = p.u.ld.dephault > 0 ? AEGP_LayerIDVal(p.u.ld.dephault) : 0; break;
    case PF_Param_ARBITRARY_DATA: {
      // The data is copied to a handle of the caller's own, because the checked-out parameter is
      // handed back below. It is tracked so that stDisposeValue can recognise it, and without
      // source data arbH stays null.
      HostHandle* src = hostHandleOf(p.u.arb_d.value);
      if (src) {
        v->val.arbH = newHostHandle(src->size);
        std::memcpy(*v->val.arbH, src->ptr, src->size);
        track(v->val.arbH, "arbitrary stream value");
      }
      break;
    }
    default: break;
  }
  // Balances the checkout above, and comes after the switch because the cases still read from p.
  inst->session->makeInData(*inst, 0).inter.checkin_param(reinterpret_cast<PF_ProgPtr>(inst), &p);
  return 0;
}
A_Err stDisposeValue(AEGP_StreamValue2* v) {
  if (!v) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(v->streamH);
  // The stream's kind decides which pointer in the value is meaningful, so the stream must still
  // exist here. Mask outlines come from mask streams and from dynamic streams of mask type.
  const bool outline = s && (s->kind == Stream::MaskOutline ||
                              (s->kind == Stream::Dynamic && dynStreamType(*s) == AEGP_StreamType_MASK));
  // Freed pointers are set to null, so a repeated call does nothing. In the branch for effect
  // controls untrack has to find the address first, so values without tracked data are left alone.
  // Numbers and colours need no release.
  if (outline && v->val.mask) {
    untrack(v->val.mask);
    delete reinterpret_cast<Mask*>(v->val.mask);
    v->val.mask = nullptr;
  } else if (s && s->kind == Stream::EffectParam && v->val.arbH && untrack(v->val.arbH)) {
    disposeHostHandle(v->val.arbH);
    v->val.arbH = nullptr;
  }
  return 0;
}
A_Err stSetValue(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_StreamValue2* v) {
  if (!sh || !v) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  // Layer, mask and dynamic streams are read-only here. Only the plug-in's own controls can be
  // set.
  if (s->kind != Stream::EffectParam) return PF_Err_INVALID_CALLBACK;
  EffectInstance* inst = pluginInstance(s->effect);
  if (!inst || s->which < 0 || size_t(s->which) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  auto& slot = inst->params[size_t(s->which)];
  if (slot.def.param_type == PF_Param_ARBITRARY_DATA) {
    // The new data is checked before the old is released, so a null handle leaves the control as
    // it was. The bytes are copied, and the caller keeps its own handle.
    HostHandle* src = hostHandleOf(v->val.arbH);
    if (!src) return PF_Err_BAD_CALLBACK_PARAM;
    disposeHostHandle(slot.arbValue);
    slot.arbValue = newHostHandle(src->size);
    std::memcpy(*slot.arbValue, src->ptr, src->size);
  } else if (slot.def.param_type == PF_Param_COLOR) {
    // Starting from an empty Animated drops the keyframes, so the new value holds at all times.
    // The branches below do the same.
    slot.value = Animated{};
    // Stored as a red, green, blue array in the form vec3 reads. Alpha is not kept.
    slot.value.constant = {v->val.color.redF, v->val.color.greenF, v->val.color.blueF};
  } else if (slot.def.param_type == PF_Param_LAYER) {
    slot.value = Animated{};
    slot.value.constant = v->val.layer_id;
  } else {
    slot.value = Animated{};
    slot.value.constant = v->val.one_d;
  }
  return 0;
}
A_Err stName(AEGP_PluginID, AEGP_StreamRefH sh, A_Boolean, AEGP_MemHandle* name) {
  if (!sh || !name) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  // The fallback shows the number, such as "stream 3". A control of the plug-in replaces it with
  // its parameter name, including one changed by puUpdateParamUI.
  std::string n = "stream " + std::to_string(s->which);
  if (s->kind == Stream::EffectParam)
    if (EffectInstance* inst = pluginInstance(s->effect))
      if (s->which >= 0 && size_t(s->which) < inst->params.size()) n = inst->params[size_t(s->which)].name;
  *name = newMem(n);
  return 0;
}
A_Err stExprState(AEGP_PluginID, AEGP_StreamRefH sh, A_Boolean* enabled) {
  if (!sh || !enabled) return PF_Err_BAD_CALLBACK_PARAM;
  *enabled = 0;  // the scene holds no expressions
  return 0;
}
A_Err stExpr(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_MemHandle* e) {
  if (!sh || !e) return PF_Err_BAD_CALLBACK_PARAM;
  *e = newMem("");
  return 0;
}
AEGP_StreamSuite11 g_stream = {stLegal, stNewLayer, stNewEffect, stNewMask, stDispose, stType, stValue,
                               stDisposeValue, stSetValue, stName, stExprState, stExpr};

// Keyframes of effect controls and layer streams.
const Animated* streamAnim(const Stream* s) {
  // Returns the stored animation and not a copy, so it must not outlive the layer or instance.
  // Mask and dynamic streams give null, which kfNum reports as no keyframes and the other calls as
  // an invalid index.
  if (s->kind == Stream::LayerStream) return layerStreamAnim(*s->layer, s->which);
  if (s->kind == Stream::EffectParam)
    if (EffectInstance* inst = pluginInstance(s->effect))
      if (s->which >= 0 && size_t(s->which) < inst->params.size()) return &inst->params[size_t(s->which)].value;
  return nullptr;
}
A_Err kfNum(AEGP_StreamRefH sh, A_long* n) {
  if (!sh || !n) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  *n = a ? A_long(a->keys.size()) : 0;
  return 0;
}
A_Err kfTime(AEGP_StreamRefH sh, AEGP_KeyframeIndex i, AEGP_LTimeMode, A_Time* t) {
  if (!sh || !t) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  if (!a || i < 0 || size_t(i) >= a->keys.size()) return PF_Err_INVALID_INDEX;
  *t = {A_long(std::lround(a->keys[size_t(i)].time * S()->timeScale())), S()->timeScale()};
  return 0;
}
A_Err kfValue(AEGP_PluginID id, AEGP_StreamRefH sh, AEGP_KeyframeIndex i, AEGP_StreamValue2* v) {
  // The value at a key is found by reading the stream at the key's time, so it gets the same
  // conversion and defaults as an ordinary read. The caller releases it through stDisposeValue.
  A_Time t{};
  if (A_Err e = kfTime(sh, i, AEGP_LTimeMode_CompTime, &t)) return e;
  return stValue(id, sh, AEGP_LTimeMode_CompTime, &t, 0, v);
}
A_Err kfInterp(AEGP_StreamRefH sh, AEGP_KeyframeIndex i, AEGP_KeyInterp* in, AEGP_KeyInterp* out) {
  if (!sh) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  if (!a || i < 0 || size_t(i) >= a->keys.size()) return PF_Err_INVALID_INDEX;
  // A key knows only hold or not, so the incoming and outgoing side report the same kind and
  // everything that does not hold counts as linear.
  const AEGP_KeyInterp k = a->keys[size_t(i)].hold ? AEGP_KeyInterp_HOLD : AEGP_KeyInterp_LINEAR;
  if (in) *in = k;
  if (out) *out = k;
  return 0;
}
AEGP_KeyframeSuite5 g_keyframe = {kfNum, kfTime, kfValue, kfInterp};

// ------------------------------------------------------------ effects on layers
A_Err efNum(AEGP_LayerH layer, A_long* n) {
  if (!layer || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(L(layer)->effects.size());
  return 0;
}
// Works for effects of the plug-in and for others alike. The reference stores the position, and
// the caller returns it through efDispose.
A_Err efByIndex(AEGP_PluginID, AEGP_LayerH layer, A_long i, AEGP_EffectRefH* e) {
  if (!layer || !e) return PF_Err_BAD_CALLBACK_PARAM;
  if (i < 0 || size_t(i) >= L(layer)->effects.size()) return PF_Err_INVALID_INDEX;
  *e = reinterpret_cast<AEGP_EffectRefH>(track(new EffectRef{L(layer), int(i)}, "effect reference"));
  return 0;
}
A_Err efKey(AEGP_EffectRefH e, AEGP_InstalledEffectKey* key) {
  if (!e || !key) return PF_Err_BAD_CALLBACK_PARAM;
  const EffectRef* r = reinterpret_cast<EffectRef*>(e);
  // Key 1 is the loaded plug-in; others count up per distinct match name.
  const EffectInstanceDesc& d = r->layer->effects[size_t(r->index)];
  *key = d.plugin ? 1 : 100 + r->index;
  return 0;
}
A_Err efMatchName(AEGP_InstalledEffectKey key, A_char* name) {
  if (!name) return PF_Err_BAD_CALLBACK_PARAM;
  std::string n;
  if (key == 1) {
    n = S()->registration().matchName;
  } else {
    const Layer* l = S()->scene().effectLayer();
    // A key below 100 goes negative and turns into a huge size_t, so the bounds test rejects it
    // and the name stays empty. An unknown key is thus answered with an empty name and not an
    // error.
    const size_t idx = size_t(key - 100);
    if (l && idx < l->effects.size()) n = l->effects[idx].matchName;
  }
  std::snprintf(name, AEGP_MAX_STREAM_MATCH_NAME_SIZE, "%s", n.c_str());
  return 0;
}
A_Err efParamUnion(AEGP_PluginID, AEGP_EffectRefH e, PF_ParamIndex index, PF_ParamType* type, PF_ParamDefUnion* u) {
  if (!e || !u) return PF_Err_BAD_CALLBACK_PARAM;
  EffectInstance* inst = pluginInstance(*reinterpret_cast<EffectRef*>(e));
  if (!inst || index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  // The type is optional. Both outputs come from the parameter's definition and not from its
  // animated value, which is read through stValue.
  if (type) *type = inst->params[size_t(index)].def.param_type;
  *u = inst->params[size_t(index)].def.u;
  return 0;
}
A_Err efDispose(AEGP_EffectRefH e) {
  if (!e || !untrack(e)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<EffectRef*>(e);
  return 0;
}
A_Err efCallGeneric(AEGP_PluginID, AEGP_EffectRefH e, const A_Time* t, PF_Cmd cmd, void* extra) {
  if (!e) return PF_Err_BAD_CALLBACK_PARAM;
  // Only the loaded plug-in has code to run, so a reference to another effect ends in an invalid
  // index.
  EffectInstance* inst = pluginInstance(*reinterpret_cast<EffectRef*>(e));
  if (!inst) return PF_Err_INVALID_INDEX;
  HostSession& s = *inst->session;
  // This call can arrive while the plug-in is inside a command of another instance. The current
  // instance is remembered and restored after the nested call, so the outer command continues as
  // itself.
  EffectInstance* caller = s.current;
  // The comp time in the host's time scale (the effect layer starts at comp time 0).
  A_long when = 0;
  // Rescales to the session's ticks: 50/25 with a time scale of 600 becomes 1200. A missing time
  // or a zero scale leaves the time at 0.
  if (t && t->scale) when = A_long(std::lround(double(t->value) * s.timeScale() / double(t->scale)));
  PF_InData in = s.makeInData(*inst, when);
  CommandResult r = s.call(*inst, cmd, in, inst->out, nullptr, extra);
  s.current = caller;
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
  // The mask says which flags to change and f gives their new values, so without the active bit in
  // the mask the effect keeps its state whatever f holds.
  if (mask & AEGP_EffectFlags_ACTIVE) r->layer->effects[size_t(r->index)].active = (f & AEGP_EffectFlags_ACTIVE) != 0;
  return 0;
}
AEGP_EffectSuite4 g_effect = {efNum, efByIndex, efKey, efMatchName, efParamUnion, efDispose, efCallGeneric,
                              efFlags, efSetFlags};

A_Err liType(AEGP_LayerH layer, AEGP_LightType* t) {
  if (!layer || !t) return PF_Err_BAD_CALLBACK_PARAM;
  // Other layer kinds are refused, since their light type has no meaning.
  if (L(layer)->kind != LayerKind::Light) return PF_Err_BAD_CALLBACK_PARAM;
  *t = AEGP_LightType(L(layer)->lightType);
  return 0;
}
AEGP_LightSuite3 g_light = {liType};

// Both suites share one lookup, so they agree on which camera is active and both return null with
// success when there is none.
A_Err caGet(PF_ProgPtr ref, const A_Time* t, AEGP_LayerH* cam) { return pfGetEffectCamera(ref, t, cam); }
// The same formula as the default zoom in pfGetEffectCameraMatrix. Change the two together, or the
// default distance would no longer fit the default camera matrix.
A_Err caDefaultDist(AEGP_CompH comp, A_FpLong* d) {
  if (!comp || !d) return PF_Err_BAD_CALLBACK_PARAM;
  *d = S()->scene().width * 0.5 / std::tan(39.5978 * M_PI / 360.0);
  return 0;
}
AEGP_CameraSuite2 g_camera = {caGet, caDefaultDist};

// ------------------------------------------------------------ masks
A_Err mkNum(AEGP_LayerH layer, A_long* n) {
  if (!layer || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(L(layer)->masks.size());
  return 0;
}
// The mask is looked up by position each time it is used. The reference is owned by the caller and
// goes back through mkDispose.
A_Err mkByIndex(AEGP_LayerH layer, A_long i, AEGP_MaskRefH* m) {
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
AEGP_MaskSuite6 g_mask = {mkNum, mkByIndex, mkDispose, mkInvert};

A_Err moOpen(AEGP_MaskOutlineValH o, A_Boolean* open) {
  if (!o || !open) return PF_Err_BAD_CALLBACK_PARAM;
  *open = reinterpret_cast<Mask*>(o)->open;
  return 0;
}
A_Err moSegments(AEGP_MaskOutlineValH o, A_long* n) {
  if (!o || !n) return PF_Err_BAD_CALLBACK_PARAM;
  const Mask* m = reinterpret_cast<Mask*>(o);
  // A closed outline has a segment from the last vertex back to the first. Four vertices make 4
  // segments when closed and 3 when open, and the clamp keeps an empty open outline at 0.
  const A_long v = A_long(m->vertices.size());
  *n = m->open ? std::max<A_long>(0, v - 1) : v;
  return 0;
}
A_Err moVertex(AEGP_MaskOutlineValH o, A_long which, AEGP_MaskVertex* v) {
  if (!o || !v) return PF_Err_BAD_CALLBACK_PARAM;
  const Mask* m = reinterpret_cast<Mask*>(o);
  // An index equal to the vertex count passes this test so that a closed outline can repeat its
  // start. The empty case must be turned away first, because the next step takes a remainder by
  // the count.
  if (m->vertices.empty() || which < 0 || size_t(which) > m->vertices.size()) return PF_Err_INVALID_INDEX;
  // A closed outline's vertex n is its vertex 0 again.
  const Mask::Vertex& mv = m->vertices[size_t(which) % m->vertices.size()];
  // An open outline does not wrap: with 4 vertices index 4 fails, where a closed one returns
  // vertex 0.
  if (m->open && size_t(which) == m->vertices.size()) return PF_Err_INVALID_INDEX;
  *v = {mv.x, mv.y, mv.inX, mv.inY, mv.outX, mv.outY};
  return 0;
}
AEGP_MaskOutlineSuite3 g_maskOutline = {moOpen, moSegments, moVertex};

// ------------------------------------------------------------ rendering a layer's source
struct RenderOptions { Layer* layer; double seconds; AEGP_WorldType type; int dx, dy; };
// The receipt owns its rendered world. rdWorld lends the world out and rdCheckin disposes of both.
struct Receipt { HostWorld* world; };
// Starts with time 0, 8 bits and full size. The comp's item is refused because the item is cast to
// a Layer and only a layer's source can be rendered here.
A_Err roNew(AEGP_PluginID, AEGP_ItemH item, AEGP_RenderOptionsH* o) {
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
  // The range test relies on the world types being numbered in order from 8 to 32 bits.
  if (!o || t < AEGP_WorldType_8 || t > AEGP_WorldType_32) return PF_Err_BAD_CALLBACK_PARAM;
  reinterpret_cast<RenderOptions*>(o)->type = t;
  return 0;
}
A_Err roDown(AEGP_RenderOptionsH o, A_short x, A_short y) {
  // Factors below 1 are refused because rdRender divides by them.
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
AEGP_RenderOptionsSuite4 g_renderOptions = {roNew, roTime, roType, roDown, roDispose};

A_Err rdRender(AEGP_RenderOptionsH oh, AEGP_RenderCancelFunc, void*, AEGP_FrameReceiptH* r) {
  if (!oh || !r) return PF_Err_BAD_CALLBACK_PARAM;
  const RenderOptions* o = reinterpret_cast<RenderOptions*>(oh);
  ImageRGBA src = S()->renderLayer(*o->layer, o->seconds, false);
  // An image without width means the layer gave nothing to render, and stopping here keeps the
  // sampling below from reading an empty buffer.
  if (src.width <= 0) return PF_Err_BAD_CALLBACK_PARAM;
  // Integer division drops a partial last block, so 1921 pixels at a factor of 2 give 960. A
  // source smaller than the factor still yields one pixel.
  const int w = std::max(1, src.width / o->dx), h = std::max(1, src.height / o->dy);
  ImageRGBA img;
  img.width = w;
  img.height = h;
  // The cast makes the product a size_t, so large images do not overflow an int.
  img.pixels.resize(size_t(w) * h * 4);
  // Reduces by picking one source pixel per block, without averaging: at a factor of 2, output
  // column 3 reads source column 6.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        img.pixels[(size_t(y) * w + x) * 4 + c] =
            src.pixels[(size_t(std::min(y * o->dy, src.height - 1)) * src.width + std::min(x * o->dx, src.width - 1)) * 4 + c];
  const int bits = o->type == AEGP_WorldType_32 ? 32 : o->type == AEGP_WorldType_16 ? 16 : 8;
  HostWorld* world = S()->newWorld(w, h, bits);
  // Sampling works on RGBA pixels, and this step writes them in the layout and depth of the new
  // world.
  imageToWorld(img, world->world);
  *r = reinterpret_cast<AEGP_FrameReceiptH>(track(new Receipt{world}, "frame receipt"));
  return 0;
}
A_Err rdCheckin(AEGP_FrameReceiptH r) {
  if (!r || !untrack(r)) return PF_Err_BAD_CALLBACK_PARAM;
  // The world pointer is read from the receipt, so this must come before the delete. World handles
  // obtained through rdWorld end here too.
  S()->disposeWorld(reinterpret_cast<Receipt*>(r)->world);
  delete reinterpret_cast<Receipt*>(r);
  return 0;
}
A_Err rdWorld(AEGP_FrameReceiptH r, AEGP_WorldH* w) {
  if (!r || !w) return PF_Err_BAD_CALLBACK_PARAM;
  *w = reinterpret_cast<AEGP_WorldH>(reinterpret_cast<Receipt*>(r)->world);
  return 0;
}
AEGP_RenderSuite5 g_render = {rdRender, rdCheckin, rdWorld};

A_Err wdType(AEGP_WorldH w, AEGP_WorldType* t) {
  if (!w || !t) return PF_Err_BAD_CALLBACK_PARAM;
  // An AEGP world handle is the address of a HostWorld, the form rdWorld gives out.
  const int bits = worldBits(reinterpret_cast<HostWorld*>(w)->world);
  *t = bits == 32 ? AEGP_WorldType_32 : bits == 16 ? AEGP_WorldType_16 : AEGP_WorldType_8;
  return 0;
}
A_Err wdSize(AEGP_WorldH w, A_long* width, A_long* height) {
  if (!w || !width || !height) return PF_Err_BAD_CALLBACK_PARAM;
  *width = reinterpret_cast<HostWorld*>(w)->world.width;
  *height = reinterpret_cast<HostWorld*>(w)->world.height;
  return 0;
}
A_Err wdFill(AEGP_WorldH w, PF_EffectWorld* e) {
  // Copies the world's description, not its pixels. The copy points at the same buffer and is
  // valid only as long as the original world.
  if (!w || !e) return PF_Err_BAD_CALLBACK_PARAM;
  *e = reinterpret_cast<HostWorld*>(w)->world;
  return 0;
}
AEGP_WorldSuite3 g_aegpWorld = {wdType, wdSize, wdFill};

// ------------------------------------------------------------ PF suites
PF_Err puUpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* p) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !p) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  // Only the flags and the name are taken over. Type, value and the rest of the definition stay,
  // so a plug-in cannot change a value this way.
  auto& def = inst->params[size_t(index)].def;
  def.ui_flags = p->ui_flags;
  def.flags = p->flags;
  // The whole fixed-size field is copied and its last byte forced to zero, so a name without a
  // terminator cannot run past the end.
  std::memcpy(def.name, p->name, sizeof def.name);
  def.name[sizeof def.name - 1] = 0;
  // The slot keeps a second copy of the name, which stName reports, so both must be updated.
  inst->params[size_t(index)].name = def.name;
  return 0;
}
PF_Err puState(PF_ProgPtr ref, PF_ParamIndex index, const A_Time*, const A_Time*, uint64_t* state) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !state) return PF_Err_BAD_CALLBACK_PARAM;
  // The state below is a hash of the value's JSON text, so equal texts give equal states for
  // puSame to compare. std::hash is only consistent within one run, so a state should not be
  // stored.
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  *state = std::hash<std::string>{}(inst->params[size_t(index)].value.at(0).dump());
  return 0;
}
PF_Err puSame(PF_ProgPtr, const uint64_t* a, const uint64_t* b, A_Boolean* same) {
  if (!a || !b || !same) return PF_Err_BAD_CALLBACK_PARAM;
  *same = *a == *b;
  return 0;
}
PF_Err puIdentical(PF_ProgPtr ref, PF_ParamIndex index, A_long t1, A_long, A_u_long s1, A_long t2, A_long, A_u_long s2,
                   A_Boolean* same) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !same) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  // The values are compared as JSON at two times, each with its own scale, so 30/30 and 24/24 both
  // mean 1 s. A zero scale reads as time 0.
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
PF_ParamUtilsSuite3 g_paramUtils = {puUpdateParamUI, puState, puSame, puIdentical, puKeyCount};

PF_Err wsNew(PF_ProgPtr ref, A_long w, A_long h, PF_Boolean, PF_PixelFormat f, PF_EffectWorld* world) {
  if (!instanceOf(ref) || !world || w <= 0 || h <= 0) return PF_Err_BAD_CALLBACK_PARAM;
  // Formats other than the 32-bit and 16-bit ones are treated as 8 bits per channel.
  const int bits = f == PF_PixelFormat_ARGB128 ? 32 : f == PF_PixelFormat_ARGB64 ? 16 : 8;
  HostWorld* hw = S()->newWorld(w, h, bits);
  *world = hw->world;
  // The plug-in receives a copy of the world's description. The link back to the HostWorld is kept
  // in reserved1, since wsDispose has nothing else to find it by.
  world->reserved1 = hw;
  track(hw, "world");
  return 0;
}
PF_Err wsDispose(PF_ProgPtr, PF_EffectWorld* world) {
  // Only a world from wsNew has a tracked address in reserved1, so worlds from elsewhere are
  // refused.
  if (!world || !world->reserved1 || !untrack(world->reserved1)) return PF_Err_BAD_CALLBACK_PARAM;
  S()->disposeWorld(static_cast<HostWorld*>(world->reserved1));
  // Clears the caller's struct after the link has been used. A second call then finds reserved1
  // null and returns the error.
  std::memset(world, 0, sizeof *world);
  return 0;
}
PF_Err wsFormat(const PF_EffectWorld* w, PF_PixelFormat* f) {
  if (!w || !f) return PF_Err_BAD_CALLBACK_PARAM;
  *f = w->pix_format;
  return 0;
}
PF_WorldSuite2 g_world = {wsNew, wsDispose, wsFormat};

PF_Err wtCopy(PF_ProgPtr, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect*, const PF_Rect*) {
  if (!src || !dst || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  // The pixels pass through an RGBA image between the two worlds and do not go straight from
  // buffer to buffer.
  imageToWorld(worldToImage(*src), *dst);
  return 0;
}
PF_WorldTransformSuite1 g_worldTransform = {wtCopy, wtCopy};

PF_Err cpFloat(PF_ProgPtr, const PF_ParamDef* p, PF_PixelFloat* c) {
  if (!p || !c || p->param_type != PF_Param_COLOR) return PF_Err_BAD_CALLBACK_PARAM;
  *c = {p->u.cd.value.alpha / 255.0f, p->u.cd.value.red / 255.0f, p->u.cd.value.green / 255.0f,
        p->u.cd.value.blue / 255.0f};
  return 0;
}
PF_ColorParamSuite1 g_colorParam = {cpFloat};

// Colour management: the comp is not colour managed (no OCIO, no ICC profile).
PF_Err csOcio(PF_ProgPtr, A_Boolean* used) {
  if (!used) return PF_Err_BAD_CALLBACK_PARAM;
  *used = 0;
  return 0;
}
// Fails in line with csOcio, which reports that OCIO is not in use. The output handle is left
// unset.
PF_Err csOcioWorking(PF_ProgPtr, AEGP_MemHandle_Compat*) { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err csOcioDisplay(PF_ProgPtr, AEGP_MemHandle_Compat*, AEGP_MemHandle_Compat*) { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err csIcc(PF_ProgPtr, A_char* buf, A_long size) {
  // At least one byte is needed, because the empty profile name is written as a single terminator.
  if (!buf || size <= 0) return PF_Err_BAD_CALLBACK_PARAM;
  buf[0] = 0;
  return 0;
}
PF_Err csLinear(PF_ProgPtr, A_Boolean* lin) {
  if (!lin) return PF_Err_BAD_CALLBACK_PARAM;
  *lin = 0;
  return 0;
}
PF_Err csGamma(PF_ProgPtr, PF_FpLong* g) {
  if (!g) return PF_Err_BAD_CALLBACK_PARAM;
  *g = 2.2;
  return 0;
}
PF_ColorSettingsSuite3 g_colorSettings = {csOcio, csOcioWorking, csOcioDisplay, csIcc, csLinear, csGamma};

// No GPU on this host.
PF_Err gpCount(PF_ProgPtr, A_u_long* n) {
  if (!n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = 0;
  return 0;
}
// With a device count of 0 there is no valid index, so every request fails.
PF_Err gpInfo(PF_ProgPtr, A_u_long, PF_GPUDeviceInfo*) { return PF_Err_INVALID_INDEX; }
PF_GPUDeviceSuite1 g_gpu = {gpCount, gpInfo};

// Drawing: nothing is rasterised; every call is recorded in the session's draw log.
int g_drawToken;
PF_Err cuDrawRef(PF_ContextH context, DRAWBOT_DrawRef* r) {
  if (!r) return PF_Err_BAD_CALLBACK_PARAM;
  *r = nullptr;
  // The output was cleared above, so outside a drawing event the caller gets a null reference
  // along with the error.
  if (!context || !context->reserved_drawing) return PF_Err_BAD_CALLBACK_PARAM;  // not inside an event
  *r = reinterpret_cast<DRAWBOT_DrawRef>(&g_drawToken);
  return 0;
}

// Pens, brushes, paths and fonts share this struct. The size is a pen width or a font size, and
// the path text is filled by the path functions alone.
struct DrawObject { std::string what; DRAWBOT_ColorRGBA colour{}; float size = 0; std::string path; };
void drawNote(const std::string& line) { S()->drawLog().push_back(line); }
// Three significant digits keep the log short and stable: a half-transparent orange reads
// "rgba(1,0.5,0,0.5)".
std::string colourText(const DRAWBOT_ColorRGBA& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "rgba(%.3g,%.3g,%.3g,%.3g)", c.red, c.green, c.blue, c.alpha);
  return buf;
}
// The template parameter only picks the handle type to return. A missing colour becomes a default
// one, as for paths and fonts. The object is tracked until spRelease.
template <typename H>
H newDrawObject(const std::string& what, const DRAWBOT_ColorRGBA* c, float size) {
  auto* o = new DrawObject{what, c ? *c : DRAWBOT_ColorRGBA{}, size, {}};
  return reinterpret_cast<H>(track(o, "drawing object"));
}
// Valid only for handles made by newDrawObject. Casting the shared token would read past an int.
DrawObject* DO(const void* h) { return static_cast<DrawObject*>(const_cast<void*>(h)); }

A_Err dbSupplier(DRAWBOT_DrawRef d, DRAWBOT_SupplierRef* s) {
  if (!d || !s) return PF_Err_BAD_CALLBACK_PARAM;
  *s = reinterpret_cast<DRAWBOT_SupplierRef>(&g_drawToken);
  return 0;
}
A_Err dbSurface(DRAWBOT_DrawRef d, DRAWBOT_SurfaceRef* s) {
  if (!d || !s) return PF_Err_BAD_CALLBACK_PARAM;
  *s = reinterpret_cast<DRAWBOT_SurfaceRef>(&g_drawToken);
  return 0;
}
DRAWBOT_DrawbotSuite1 g_drawbot = {dbSupplier, dbSurface};

A_Err spNewPen(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* c, float size, DRAWBOT_PenRef* pen) {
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
  // The shared supplier and surface handles are not in the registry, so releasing one by mistake
  // is refused before the delete.
  if (!o || !untrack(o)) return PF_Err_BAD_CALLBACK_PARAM;
  delete DO(o);
  return 0;
}
DRAWBOT_SupplierSuite1 g_supplier = {spNewPen, spNewBrush, spNewPath, spNewFont, spFontSize, spRelease};

// The path verbs end here, so the null check for the path lives in one place. Each piece begins
// with a space, which lets pieces join and lets the log line take the path text directly after its
// own words.
A_Err phAppend(DRAWBOT_PathRef p, const std::string& text) {
  if (!p) return PF_Err_BAD_CALLBACK_PARAM;
  DO(p)->path += text;
  return 0;
}
// Six significant digits without trailing zeros, so 10.50 is written as "10.5" and 10.0 as "10".
std::string num(float v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
A_Err phMove(DRAWBOT_PathRef p, float x, float y) { return phAppend(p, " M" + num(x) + "," + num(y)); }
A_Err phLine(DRAWBOT_PathRef p, float x, float y) { return phAppend(p, " L" + num(x) + "," + num(y)); }
// Two control points and then the end point, in the order given. All three are checked before
// anything is appended, so a bad call leaves the path unchanged.
A_Err phBezier(DRAWBOT_PathRef p, const DRAWBOT_PointF32* a, const DRAWBOT_PointF32* b, const DRAWBOT_PointF32* c) {
  if (!a || !b || !c) return PF_Err_BAD_CALLBACK_PARAM;
  return phAppend(p, " C" + num(a->x) + "," + num(a->y) + " " + num(b->x) + "," + num(b->y) + " " + num(c->x) + "," +
                         num(c->y));
}
A_Err phRect(DRAWBOT_PathRef p, const DRAWBOT_RectF32* r) {
  if (!r) return PF_Err_BAD_CALLBACK_PARAM;
  // The last two numbers are width and height, not the opposite corner.
  return phAppend(p, " R" + num(r->left) + "," + num(r->top) + "," + num(r->width) + "," + num(r->height));
}
A_Err phArc(DRAWBOT_PathRef p, const DRAWBOT_PointF32* c, float radius, float start, float sweep) {
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  return phAppend(p, " A" + num(c->x) + "," + num(c->y) + "," + num(radius) + "," + num(start) + "," + num(sweep));
}
A_Err phClose(DRAWBOT_PathRef p) { return phAppend(p, " Z"); }
DRAWBOT_PathSuite1 g_path = {phMove, phLine, phBezier, phRect, phArc, phClose};

// Push and pop are only logged. No drawing state is kept and their balance is not checked, so a
// reader of the log has to pair them.
A_Err sfPush(DRAWBOT_SurfaceRef s) {
  if (!s) return PF_Err_BAD_CALLBACK_PARAM;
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
  // The path text is copied into the log, so releasing the path later does not alter the record. A
  // red triangle may read "fill rgba(1,0,0,1) winding M0,0 L10,0 L5,8 Z".
  drawNote("fill " + colourText(DO(b)->colour) + (t == kDRAWBOT_FillType_Winding ? " winding" : " evenodd") +
           DO(p)->path);
  return 0;
}
A_Err sfStroke(DRAWBOT_SurfaceRef s, DRAWBOT_PenRef pen, DRAWBOT_PathRef p) {
  if (!s || !pen || !p) return PF_Err_BAD_CALLBACK_PARAM;
  // The number after the colour is the pen width: "stroke rgba(1,0,0,1) 2 M0,0 L10,0".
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
  // A font is required although neither its size nor the alignment appears in the log line.
  if (!s || !b || !f || !text || !o) return PF_Err_BAD_CALLBACK_PARAM;
  drawNote("text " + colourText(DO(b)->colour) + " " + num(o->x) + "," + num(o->y) + " " + text);
  return 0;
}
// There is no pending output to flush, so this leaves no line in the log.
A_Err sfFlush(DRAWBOT_SurfaceRef s) { return s ? 0 : PF_Err_BAD_CALLBACK_PARAM; }
A_Err sfAntiAlias(DRAWBOT_SurfaceRef s, DRAWBOT_AntiAliasPolicy policy) {
  // The range test relies on the policies being numbered in order from none to high.
  if (!s || policy < kDRAWBOT_AntiAliasPolicy_None || policy > kDRAWBOT_AntiAliasPolicy_High)
    return PF_Err_BAD_CALLBACK_PARAM;
  drawNote("antialias " + std::to_string(int(policy)));
  return 0;
}
DRAWBOT_SurfaceSuite1 g_surface = {sfPush, sfPop, sfPaintRect, sfFill, sfStroke, sfClip, sfText, sfFlush, sfAntiAlias};
PF_EffectCustomUISuite1 g_customUi = {cuDrawRef};
PF_Err euOptions(PF_ProgPtr, const A_char*) { return 0; }
PF_EffectUISuite1 g_effectUi = {euOptions};
// Hands out the instance's own sequence data handle and not a copy, so the caller must not free
// it.
PF_Err sdConst(PF_ProgPtr ref, PF_Handle* h) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !h) return PF_Err_BAD_CALLBACK_PARAM;
  *h = inst->sequenceData;
  return 0;
}
PF_EffectSequenceDataSuite1 g_seqData = {sdConst};

// The colour picker is a dialog: answered like the others ("cancel" or "r,g,b").
PF_Err apPicker(const A_char* title, const PF_PixelFloat* sample, PF_Boolean, PF_PixelFloat* result) {
  if (!result) return PF_Err_BAD_CALLBACK_PARAM;
  std::string path;
  // The answer arrives as text in the path argument of the file dialog, and a refused dialog
  // counts as cancel.
  const bool ok = nmbos::openFileDialog(title ? title : "Color", "color", path);
  if (!ok) return PF_Interrupt_CANCEL;
  float r = 0, g = 0, b = 0;
  // All three numbers must parse: "0.5,0.25" gives two and is treated as cancel, with *result
  // unchanged. Text has no place for alpha, so that is taken from the sample colour, or 1 without
  // one.
  if (std::sscanf(path.c_str(), "%f,%f,%f", &r, &g, &b) != 3) return PF_Interrupt_CANCEL;
  *result = {sample ? sample->alpha : 1.0f, r, g, b};
  return 0;
}
PF_Err apTool(A_long* tool) {
  if (!tool) return PF_Err_BAD_CALLBACK_PARAM;
  *tool = 0;
  return 0;
}
PF_Err apInfo(const A_char*, const A_char*) { return 0; }
PF_AppSuite4 g_app = {apPicker, apTool, apInfo};

// ------------------------------------------------------------ basic suite
// Each suite the host has, with the versions it answers for: a plug-in that
// asks for a version the host does not have gets the missing-suite error
// instead of a table of another layout.
struct SuiteEntry {
  // The type is lost here, so the name and version are what tell the caller which struct to cast
  // to. A wrong pairing in suiteTable would make plug-ins call through the wrong layout.
  const void* table;
  A_long version;
  A_long otherVersion;  // a second version with the same layout, or 0
};
const std::map<std::string, SuiteEntry>& suiteTable() {
  // Built on the first call and kept for the life of the program. It holds only addresses of the
  // static tables, so returned entries stay valid.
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
const SuiteEntry* findSuite(const char* name, A_long version) {
  if (!name) return nullptr;
  auto it = suiteTable().find(name);
  if (it == suiteTable().end()) return nullptr;
  const SuiteEntry& e = it->second;
  // The second version counts only when it is not 0; without that test a request for version 0
  // would match the placeholder of suites that have one version.
  return version == e.version || (e.otherVersion && version == e.otherVersion) ? &e : nullptr;
}

SPErr spAcquire(const char* name, A_long version, const void** suite) {
  if (!suite) return PF_Err_BAD_CALLBACK_PARAM;
  *suite = nullptr;
  if (!S()) return A_Err_MISSING_SUITE;
  const SuiteEntry* e = findSuite(name, version);
  if (!e) return A_Err_MISSING_SUITE;
  *suite = e->table;
  return kSPNoError;
}
SPErr spRelease(const char* name, A_long version) {
  // Acquiring keeps no count, so release only confirms that the suite exists. The table stays
  // usable afterwards.
  return findSuite(name, version) ? SPErr(kSPNoError) : SPErr(A_Err_MISSING_SUITE);
}
// Two null names do not count as equal, and strcmp sees neither of them.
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
  // Size 0 becomes 1 here as well, since realloc with 0 may free the block. When realloc fails,
  // the old block is still valid and *out is not written, so the caller keeps what it had.
  void* p = std::realloc(block, size ? size : 1);
  if (!p) return PF_Err_OUT_OF_MEMORY;
  *out = p;
  return kSPNoError;
}
// Fills the table's last slot, so that a call through it returns an error.
SPErr spUndefined() { return PF_Err_INVALID_CALLBACK; }
SPBasicSuite g_basic = {spAcquire, spRelease, spIsEqual, spAllocate, spFree, spRealloc, spUndefined};

}  // namespace

// The one way into these suites from outside: the plug-in gets this table and asks spAcquire for
// the others. It is static, so the receiver must not free it.
SPBasicSuite* hostBasicSuite() { return &g_basic; }

}  // namespace vhost
