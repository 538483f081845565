// Suites of the project: host memory, the utility suite (scripts), the
// effect's place in the comp, layers, the comp and its items.
#include "suites_common.h"
#include "host_lock.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vhost::suites {

using nlohmann::json;

// ------------------------------------------------------------ memory
struct MemBlock { std::string what; std::vector<char> bytes; };
// Copies the text and appends a zero byte, so the pointer memLock hands out can be read as a C
// string. memSize counts that byte too: "OK|" gives a block of 4. The handle is the MemBlock
// pointer itself and belongs to the receiver until memFree.
AEGP_MemHandle newMem(const std::string& text) {
  auto* m = new MemBlock{"text", std::vector<char>(text.begin(), text.end())};
  m->bytes.push_back(0);
  return reinterpret_cast<AEGP_MemHandle>(track(m, "memory handle"));
}
// The block is zero-filled at one unit more than the text, so the copy leaves a two-byte
// terminator behind it. Sizes are in bytes: "ab" takes (2 + 1) * 2 = 6.
AEGP_MemHandle newMemUtf16(const std::string& utf8) {
  const std::u16string w = utf8ToUtf16(utf8);
  auto* m = new MemBlock{"text", std::vector<char>((w.size() + 1) * 2, 0)};
  std::memcpy(m->bytes.data(), w.data(), w.size() * 2);
  return reinterpret_cast<AEGP_MemHandle>(track(m, "memory handle"));
}

// The lead byte picks the sequence length, and the payload bits are joined six at a time: C3 A9
// gives (3 << 6) | 0x29 = 0xE9. A byte that fits no pattern, or a sequence cut off by the end of
// the string, becomes U+FFFD and advances by one byte, so the loop still ends.
std::u16string utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xfffd;
    size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f); n = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f); n = 3; }
    else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
      n = 4;
    }
    i += n;
    // Code points above the 16-bit range need a surrogate pair. U+1F600 less 0x10000 is 0xF600;
    // its upper bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// Reads up to the first zero unit or maxUnits, whichever comes first, so an unterminated buffer is
// not read past the given limit. A null pointer gives an empty string.
std::string utf16ToUtf8(const A_UTF16Char* s, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; s && i < maxUnits && s[i]; ++i) {
    uint32_t cp = s[i];
    // The limit is tested before the next unit is looked at. When a low half follows, the inner
    // ++i consumes it, so D83D DE00 becomes the single code point 0x1F600 and is not visited
    // twice.
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < maxUnits && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000)
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[++i] - 0xdc00);
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xc0 | (cp >> 6)); out += char(0x80 | (cp & 0x3f)); }
    else if (cp < 0x10000) { out += char(0xe0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3f)); out += char(0x80 | (cp & 0x3f)); }
    else { out += char(0xf0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3f)); out += char(0x80 | ((cp >> 6) & 0x3f)); out += char(0x80 | (cp & 0x3f)); }
  }
  return out;
}
// The block starts out zeroed and a null label is stored as an empty one. On an error the caller's
// handle is left unwritten.
A_Err memNew(AEGP_PluginID, const A_char* what, A_u_long size, A_long, AEGP_MemHandle* mem) {
  if (!mem) return PF_Err_BAD_CALLBACK_PARAM;
  // Tested before the allocation, so a request above the configured limit comes back as an error
  // code and no memory is claimed for it.
  if (size > S()->options().maxHandleBytes) return PF_Err_OUT_OF_MEMORY;
  auto* m = new MemBlock{what ? what : "", std::vector<char>(size)};
  *mem = reinterpret_cast<AEGP_MemHandle>(track(m, "memory handle"));
  return 0;
}
// untrack comes before the delete and decides whether it happens: a handle it does not accept is
// reported as a bad parameter and left alone.
A_Err memFree(AEGP_MemHandle mem) {
  if (!mem || !untrack(mem)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<MemBlock*>(mem);
  return 0;
}
// No lock count is kept. The pointer stays valid until memFree, because nothing resizes a block
// once its handle has been given out. A block of size zero may yield a null pointer here, still
// with a success code.
A_Err memLock(AEGP_MemHandle mem, void** p) {
  if (!mem || !p) return PF_Err_BAD_CALLBACK_PARAM;
  *p = reinterpret_cast<MemBlock*>(mem)->bytes.data();
  return 0;
}
A_Err memUnlock(AEGP_MemHandle mem) { return mem ? 0 : PF_Err_BAD_CALLBACK_PARAM; }
A_Err memSize(AEGP_MemHandle mem, A_u_long* size) {
  if (!mem || !size) return PF_Err_BAD_CALLBACK_PARAM;
  *size = A_u_long(reinterpret_cast<MemBlock*>(mem)->bytes.size());
  return 0;
}
// The entries are matched to the suite's members by position, so their order must follow the
// struct's declaration. The other suite tables depend on this too.
AEGP_MemorySuite1 g_memory = {NMB_LOCKED(memNew), NMB_LOCKED(memFree), NMB_LOCKED(memLock), NMB_LOCKED(memUnlock),
                              NMB_LOCKED(memSize)};

// ------------------------------------------------------------ utility (scripts)
A_Err utilReportInfo(AEGP_PluginID, const A_char* info) {
  S()->note(std::string("info: ") + (info ? info : ""));
  return 0;
}
// The id is the same for every caller. The suite functions here that take a plug-in id do not look
// at it, so it does not tell plug-ins apart.
A_Err utilRegister(void*, const A_char* name, AEGP_PluginID* id) {
  if (!id) return PF_Err_BAD_CALLBACK_PARAM;
  *id = 7;
  S()->detail(std::string("registered with AEGP as \"") + (name ? name : "") + "\"");
  return 0;
}
// An option that was not set counts as available. utilExecuteScript uses the same default, so what
// is reported here agrees with what happens when a script is run.
A_Err utilScripting(A_Boolean* available) {
  if (!available) return PF_Err_BAD_CALLBACK_PARAM;
  *available = S()->options().scriptingAvailable.value_or(true);
  return 0;
}
// Script text is logged and answered from the options, or evaluated by
// their script engine when one is set.
A_Err utilExecuteScript(AEGP_PluginID, const A_char* script, A_Boolean, AEGP_MemHandle* result, AEGP_MemHandle* error) {
  if (!script) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession* s = S();
  // Logged before the availability test, so the log also holds scripts that are then refused.
  s->scriptLog().push_back(script);
  if (!s->options().scriptingAvailable.value_or(true)) {
    s->note("script refused: scripting is not available");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // With an engine set, the fixed answers and the reply list below are not consulted. The call
  // returns 0 even for a failed script; the failure travels in the error text.
  if (s->options().scriptEngine) {
    std::string answer, failure;
    // A failing engine loses any partial answer, and a missing message gets a stock one, so a
    // failed script can be told from a successful one by its non-empty error.
    if (!s->options().scriptEngine(script, answer, failure)) {
      answer.clear();
      if (failure.empty()) failure = "script failed";
    }
    if (result) *result = newMem(answer);
    if (error) *error = newMem(failure);
    return 0;
  }
  // A failing script leaves an empty result and its error text.
  std::string failure = s->options().scriptError;
  // These are the defaults, "OK|" when neither an error nor an answer is configured. A matching
  // entry from scriptReplies replaces both strings further down.
  std::string answer = !failure.empty() ? std::string()
                       : s->options().scriptAnswer.empty() ? std::string("OK|") : s->options().scriptAnswer;
  auto& replies = s->options().scriptReplies;
  // The first entry whose marker occurs in the script wins, in list order. Empty markers are
  // passed over because strstr finds an empty string in any text, which would hide the more
  // specific entries after it.
  auto reply = std::find_if(replies.begin(), replies.end(), [&](const HostOptions::ScriptReply& r) {
    return !r.marker.empty() && std::strstr(script, r.marker.c_str());
  });
  // An entry with an empty marker answers any script, but only once no specific one matched. With
  // the markers "" and "save" in that order, a script containing "save" still takes the second
  // entry.
  if (reply == replies.end())
    reply = std::find_if(replies.begin(), replies.end(), [](const HostOptions::ScriptReply& r) { return r.marker.empty(); });
  if (reply != replies.end()) {
    // The texts are copied out before erase, which invalidates the iterator. Erasing makes an
    // entry good for one script; repeated answers need repeated entries.
    failure = reply->error;
    answer = failure.empty() ? reply->answer : std::string();
    replies.erase(reply);
  }
  s->note("script (" + std::to_string(std::strlen(script)) + " characters) answered \"" +
          nmbos::printableName(answer) + "\"" +
          (failure.empty() ? "" : " with the error \"" + nmbos::printableName(failure) + "\""));
  // The two texts go into separate blocks, both for the caller to free with memFree. Without an
  // error the second is a block holding just the terminator, not a null handle.
  if (result) *result = newMem(answer);
  if (error) *error = newMem(failure);
  return 0;
}
A_Err utilUndo(const A_char*) { return 0; }
A_Err utilEndUndo() { return 0; }
// There is no window to offer, so the pointer-sized slot the caller passes is filled with a null
// handle.
A_Err utilHwnd(void* hwnd) {
  if (hwnd) std::memset(hwnd, 0, sizeof(void*));
  return 0;
}
AEGP_UtilitySuite13 g_utility = {NMB_LOCKED(utilReportInfo), NMB_LOCKED(utilRegister), NMB_LOCKED(utilScripting),
                                 NMB_LOCKED(utilExecuteScript), NMB_LOCKED(utilUndo), NMB_LOCKED(utilEndUndo),
                                 NMB_LOCKED(utilHwnd)};

// ------------------------------------------------------------ effects and PF interface
A_Err pfGetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = LH(inst->layer);
  return 0;
}
// The reference stores the layer and the effect's index on it, not the instance. pluginInstance
// later uses that pair to find the instance again.
A_Err pfNewEffectForEffect(AEGP_PluginID, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !effect) return PF_Err_BAD_CALLBACK_PARAM;
  *effect = reinterpret_cast<AEGP_EffectRefH>(track(new EffectRef{inst->layer, inst->indexOnLayer}, "effect reference"));
  return 0;
}
A_Err pfEffectToComp(PF_ProgPtr ref, A_long t, A_u_long scale, A_Time* comp) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !comp) return PF_Err_BAD_CALLBACK_PARAM;
  // A scale of zero falls back to the session's time scale. It has to be stored first, since the
  // next line converts the layer start with it: t = 15 at scale 30 on a layer starting at 2 s
  // gives 15 + 60 = 75.
  comp->scale = scale ? scale : S()->timeScale();
  comp->value = t + A_long(std::lround(inst->layer->startTime * comp->scale));  // layer time 0 is the layer's start
  return 0;
}
// The in point counts as inside and the out point as outside, so of two cameras that meet at a cut
// the later one is active on the cut itself. The result is null when no visible camera covers the
// time.
Layer* activeCamera(double t) {
  for (const auto& l : S()->scene().layers)  // top to bottom
    if (l->kind == LayerKind::Camera && l->visible && t >= l->inPoint && t < l->outPoint) return l.get();
  return nullptr;
}
A_Err pfGetEffectCamera(PF_ProgPtr ref, const A_Time* t, AEGP_LayerH* cam) {
  if (!instanceOf(ref) || !cam) return PF_Err_BAD_CALLBACK_PARAM;
  *cam = LH(activeCamera(compSeconds(t)));
  return 0;
}
A_Err pfGetEffectCameraMatrix(PF_ProgPtr ref, const A_Time* t, A_Matrix4* m, A_FpLong* dist, A_short* w, A_short* h) {
  if (!instanceOf(ref) || !m) return PF_Err_BAD_CALLBACK_PARAM;
  if (S()->options().noCameraMatrix) return PF_Err_BAD_CALLBACK_PARAM;
  const Scene& sc = S()->scene();
  const double seconds = compSeconds(t);
  // The default camera: 50 mm on a 36 mm film width, looking down +z at the comp centre.
  const double defaultZoom = sc.width * 0.5 / std::tan(39.5978 * M_PI / 360.0);
  Layer* cam = activeCamera(seconds);
  // The default zoom is half the comp width over the tangent of half the view angle, about 0.36: a
  // width of 1920 gives 960 / 0.36, roughly 2667 pixels. It also serves a camera layer that has no
  // zoom stream.
  double zoom = defaultZoom;
  if (cam) {
    // The count test guards at(), which throws for a missing key.
    zoom = cam->streams.count(AEGP_LayerStream_ZOOM) ? cam->streams.at(AEGP_LayerStream_ZOOM).number(seconds, zoom) : zoom;
    *m = layerToWorld(sc, *cam, seconds);
  } else {
    std::memset(m, 0, sizeof *m);
    for (int i = 0; i < 4; ++i) m->mat[i][i] = 1.0;
    // Translation sits in the last row. For a 1920 x 1080 comp the default camera stands at (960,
    // 540, -2667), its zoom distance in front of the z = 0 plane, so that plane appears at its own
    // size.
    m->mat[3][0] = sc.width / 2.0;
    m->mat[3][1] = sc.height / 2.0;
    m->mat[3][2] = -defaultZoom;
  }
  if (dist) *dist = zoom;
  if (w) *w = A_short(sc.width);
  if (h) *h = A_short(sc.height);
  return 0;
}
AEGP_PFInterfaceSuite1 g_pfInterface = {NMB_LOCKED(pfGetEffectLayer), NMB_LOCKED(pfNewEffectForEffect),
                                        NMB_LOCKED(pfEffectToComp), NMB_LOCKED(pfGetEffectCamera),
                                        NMB_LOCKED(pfGetEffectCameraMatrix)};

// ------------------------------------------------------------ layers and comp
A_Err lyNum(AEGP_CompH comp, A_long* n) {
  if (!comp || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(S()->scene().layers.size());
  return 0;
}
A_Err lyByIndex(AEGP_CompH comp, A_long i, AEGP_LayerH* layer) {
  if (!comp || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  // The negative test must come first, as the cast to size_t would turn -1 into a huge number.
  // Index 0 is the top layer.
  if (i < 0 || size_t(i) >= S()->scene().layers.size()) return PF_Err_INVALID_INDEX;
  *layer = LH(S()->scene().layers[size_t(i)].get());
  return 0;
}
A_Err lyName(AEGP_PluginID, AEGP_LayerH layer, AEGP_MemHandle* name, AEGP_MemHandle* source) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  if (name) *name = newMem(L(layer)->name);
  if (source) *source = newMem(L(layer)->sourcePath);
  return 0;
}
// The layer pointer doubles as the item handle, and the item functions cast it back after
// isCompItem has ruled out the comp. Layer kinds without a source get a null item and a success
// code, so callers must test the item.
A_Err lySource(AEGP_LayerH layer, AEGP_ItemH* item) {
  if (!layer || !item) return PF_Err_BAD_CALLBACK_PARAM;
  const Layer* l = L(layer);
  const bool hasItem = l->kind == LayerKind::Solid || l->kind == LayerKind::Footage || l->kind == LayerKind::Null ||
                       l->kind == LayerKind::Precomp;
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
// Just these two flags are stored; another flag is accepted without effect. The comparison is for
// equality, so both flags passed in one call match neither branch.
A_Err lySetFlag(AEGP_LayerH layer, A_long flag, A_Boolean v) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  if (flag == AEGP_LayerFlag_LAYER_IS_3D) L(layer)->threeD = v != 0;
  if (flag == AEGP_LayerFlag_VIDEO_ACTIVE) L(layer)->visible = v != 0;
  return 0;
}
A_Err lyObjectType(AEGP_LayerH layer, AEGP_ObjectType* type) {
  if (!layer || !type) return PF_Err_BAD_CALLBACK_PARAM;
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
  // inS is the layer's start time, not its in point. With a start of 2 s, comp time 75 at scale 30
  // is 2.5 s and becomes 0.5 s, or 15. This reverses pfEffectToComp.
  const double inS = L(layer)->startTime;
  *lt = *comp;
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
  // The box starts inside out, so x0 > x1 holds further down exactly when no point was added.
  double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
  auto add = [&](double x, double y) {
    x0 = std::min(x0, x); y0 = std::min(y0, y); x1 = std::max(x1, x); y1 = std::max(y1, y);
  };
  // Bounds come from the vertices of the first mask; further masks, curve tangents and the
  // requested time play no part.
  if (!l->masks.empty() && !l->masks[0].vertices.empty()) {
    for (const auto& v : l->masks[0].vertices) add(v.x, v.y);
  } else if (l->kind == LayerKind::Shape || l->kind == LayerKind::Text) {
    // Without masks: the extent of the layer's own paths (or text box).
    for (const Outline& o : detail::layerOutlines(*l))
      for (const auto& p : o.points) add(p[0], p[1]);
  }
  if (x0 > x1) {
    if (l->kind == LayerKind::Shape || l->kind == LayerKind::Text) return PF_Err_BAD_CALLBACK_PARAM;  // nothing drawn
    *r = {0, 0, double(l->width), double(l->height)};
  } else {
    *r = {x0, y0, x1, y1};
  }
  return 0;
}
A_Err lyParent(AEGP_LayerH layer, AEGP_LayerH* parent) {
  if (!layer || !parent) return PF_Err_BAD_CALLBACK_PARAM;
  *parent = LH(S()->scene().layerById(L(layer)->parentId));
  return 0;
}
// Parents are linked by id, and 0 stands for none. cpCreateNull numbers its layers from 1, which
// keeps 0 free for this.
A_Err lySetParent(AEGP_LayerH layer, AEGP_LayerH parent) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  L(layer)->parentId = parent ? L(parent)->id : 0;
  return 0;
}
A_Err lyFromId(AEGP_CompH comp, AEGP_LayerIDVal id, AEGP_LayerH* layer) {
  if (!comp || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = LH(S()->scene().layerById(id));
  return *layer ? 0 : PF_Err_INVALID_INDEX;
}
AEGP_LayerSuite15 g_layer = {NMB_LOCKED(lyNum), NMB_LOCKED(lyByIndex), NMB_LOCKED(lyName), NMB_LOCKED(lySource),
                             NMB_LOCKED(lyParentComp), NMB_LOCKED(lyIndex), NMB_LOCKED(lyId), NMB_LOCKED(lyFlags),
                             NMB_LOCKED(lySetFlag), NMB_LOCKED(lyObjectType), NMB_LOCKED(lyIs3D),
                             NMB_LOCKED(lyCompToLayerTime), NMB_LOCKED(lyToWorld), NMB_LOCKED(lyMaskedBounds),
                             NMB_LOCKED(lyParent), NMB_LOCKED(lySetParent), NMB_LOCKED(lyFromId)};

// The source of a precomp layer reports the comp type in itType, yet it is not the item isCompItem
// looks for, so it gets a null comp and an error here.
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
A_Err cpWorkStart(AEGP_CompH comp, A_Time* t) {
  if (!comp || !t) return PF_Err_BAD_CALLBACK_PARAM;
  *t = {A_long(std::lround(S()->scene().workStart * S()->timeScale())), S()->timeScale()};
  return 0;
}
A_Err cpWorkDuration(AEGP_CompH comp, A_Time* t) {
  if (!comp || !t) return PF_Err_BAD_CALLBACK_PARAM;
  *t = {A_long(std::lround(S()->scene().workAreaDuration() * S()->timeScale())), S()->timeScale()};
  return 0;
}
A_Err cpCreateNull(const A_UTF16Char* name, AEGP_CompH comp, const A_Time* duration, AEGP_LayerH* layer) {
  if (!comp || !layer) return PF_Err_BAD_CALLBACK_PARAM;
  Scene& sc = S()->scene();
  auto l = std::make_unique<Layer>();
  l->kind = LayerKind::Null;
  l->name = name ? utf16ToUtf8(name, 1024) : "";
  if (l->name.empty()) l->name = "Null";
  // The duration is stored as the out point itself, in seconds. One with a zero scale has no
  // meaning as a time and leaves the Layer's default in place.
  if (duration && duration->scale) l->outPoint = compSeconds(duration);
  l->width = l->height = 100;
  unsigned id = 1;
  // One more than the largest id in use: ids 3 and 7 give 8, and an empty comp gives 1. Gaps are
  // not refilled here.
  for (const auto& o : sc.layers) id = std::max(id, o->id + 1);
  l->id = id;
  // The new layer becomes the topmost one, so the other layers move up by one index. Handles
  // already given out point at the Layer objects, not at the vector's slots, and survive the
  // shift. l is empty after the move, hence front() below.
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
AEGP_CompSuite25 g_comp = {NMB_LOCKED(cpFromItem), NMB_LOCKED(cpItem), NMB_LOCKED(cpFps), NMB_LOCKED(cpWorkStart),
                           NMB_LOCKED(cpWorkDuration), NMB_LOCKED(cpCreateNull), NMB_LOCKED(cpMostRecent)};

// Items: the comp, or a layer's source (the layer stands for its own item).
A_Err itId(AEGP_ItemH item, AEGP_ItemID* id) {
  // Layer sources are numbered from 1000 upwards, so layer id 3 gives 1003 and cannot meet the
  // comp's own id of 1.
  if (!item || !id) return PF_Err_BAD_CALLBACK_PARAM;
  *id = isCompItem(item) ? 1 : A_long(1000 + L(reinterpret_cast<AEGP_LayerH>(item))->id);
  return 0;
}
A_Err itType(AEGP_ItemH item, AEGP_ItemType* t) {
  if (!item || !t) return PF_Err_BAD_CALLBACK_PARAM;
  if (isCompItem(item)) *t = AEGP_ItemType_COMP;
  else {
    const LayerKind k = L(reinterpret_cast<AEGP_LayerH>(item))->kind;
    *t = k == LayerKind::Footage ? AEGP_ItemType_FOOTAGE : k == LayerKind::Precomp ? AEGP_ItemType_COMP : AEGP_ItemType_SOLID;
  }
  return 0;
}
A_Err itFlags(AEGP_ItemH item, A_long* f) {
  if (!item || !f) return PF_Err_BAD_CALLBACK_PARAM;
  *f = AEGP_ItemFlag_HAS_VIDEO;
  if (!isCompItem(item)) {
    // Solids are stills; footage is a still image or moving; a precomp moves.
    const Layer* l = L(reinterpret_cast<AEGP_LayerH>(item));
    if (l->still && l->kind != LayerKind::Precomp) *f |= AEGP_ItemFlag_STILL;
    if (l->hasProxy) *f |= AEGP_ItemFlag_HAS_PROXY;
    if (l->usingProxy) *f |= AEGP_ItemFlag_USING_PROXY;
  }
  return 0;
}
A_Err itDims(AEGP_ItemH item, A_long* w, A_long* h) {
  if (!item || !w || !h) return PF_Err_BAD_CALLBACK_PARAM;
  if (isCompItem(item)) {
    *w = S()->scene().width;
    *h = S()->scene().height;
  } else {
    Layer* l = L(reinterpret_cast<AEGP_LayerH>(item));
    // Footage may not know its size before it is loaded. layerPixels is called for that effect
    // alone, its result dropped, and must run before width and height are read.
    if (l->kind == LayerKind::Footage && !l->sourceLoaded) S()->layerPixels(*l, 0.0);
    *w = l->width;
    *h = l->height;
  }
  return 0;
}
A_Err itDuration(AEGP_ItemH item, A_Time* t) {
  if (!item || !t) return PF_Err_BAD_CALLBACK_PARAM;
  const HostSession& s = *S();
  double seconds = s.scene().duration;
  if (!isCompItem(item)) {
    const Layer* l = L(reinterpret_cast<AEGP_LayerH>(item));
    // at() throws for an unknown name, so a precomp layer must name an entry of the scene's
    // precomps. Solids, nulls and moving footage keep the comp's duration set above.
    if (l->kind == LayerKind::Precomp) seconds = s.scene().precomps.at(l->precomp)->duration;
    else if (l->kind == LayerKind::Footage && l->still) seconds = 0.0;
  }
  *t = {A_long(std::lround(seconds * s.timeScale())), s.timeScale()};
  return 0;
}
// The name is handed out in UTF-16, while lyName gives UTF-8 bytes. A precomp layer's item carries
// the name of the precomp, not that of the layer.
A_Err itName(AEGP_PluginID, AEGP_ItemH item, AEGP_MemHandle* name) {
  if (!item || !name) return PF_Err_BAD_CALLBACK_PARAM;
  const Layer* l = isCompItem(item) ? nullptr : L(reinterpret_cast<AEGP_LayerH>(item));
  *name = newMemUtf16(!l ? S()->scene().name : l->kind == LayerKind::Precomp ? l->precomp : l->name);
  return 0;
}
AEGP_ItemSuite14 g_item = {NMB_LOCKED(itId), NMB_LOCKED(itType), NMB_LOCKED(itFlags), NMB_LOCKED(itDims),
                           NMB_LOCKED(itDuration), NMB_LOCKED(itName)};
}  // namespace vhost::suites
