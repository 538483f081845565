#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vhost {

using nlohmann::json;

namespace {

HostSession* g_active = nullptr;

const char* commandName(PF_Cmd cmd) {
  switch (cmd) {
    case PF_Cmd_ABOUT: return "about";
    case PF_Cmd_GLOBAL_SETUP: return "global setup";
    case PF_Cmd_GLOBAL_SETDOWN: return "global setdown";
    case PF_Cmd_PARAMS_SETUP: return "params setup";
    case PF_Cmd_SEQUENCE_SETUP: return "sequence setup";
    case PF_Cmd_SEQUENCE_RESETUP: return "sequence resetup";
    case PF_Cmd_SEQUENCE_SETDOWN: return "sequence setdown";
    case PF_Cmd_USER_CHANGED_PARAM: return "user changed param";
    case PF_Cmd_UPDATE_PARAMS_UI: return "update params UI";
    case PF_Cmd_EVENT: return "event";
    case PF_Cmd_COMPLETELY_GENERAL: return "completely general";
    case PF_Cmd_ARBITRARY_CALLBACK: return "arbitrary callback";
    case PF_Cmd_SMART_PRE_RENDER: return "smart pre-render";
    case PF_Cmd_SMART_RENDER: return "smart render";
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA: return "get flattened sequence data";
    default: return "command";
  }
}

EffectInstance* instanceOf(PF_ProgPtr ref) { return reinterpret_cast<EffectInstance*>(ref); }

// ------------------------------------------------------------ utility callbacks
PF_Handle cbNewHandle(A_u_long size) {
  HostSession* s = HostSession::active();
  if (s && size > s->options().maxHandleBytes) return nullptr;
  return newHostHandle(size);
}
void* cbLockHandle(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  if (!hh) return nullptr;
  ++hh->locks;
  return hh->ptr;
}
void cbUnlockHandle(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  if (hh && hh->locks > 0) --hh->locks;
}
void cbDisposeHandle(PF_Handle h) { disposeHostHandle(h); }
A_u_long cbHandleSize(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  return hh ? A_u_long(hh->size) : 0;
}
PF_Err cbResizeHandle(A_u_long size, PF_Handle* h) {
  if (!h) return PF_Err_BAD_CALLBACK_PARAM;
  HostHandle* hh = hostHandleOf(*h);
  HostSession* s = HostSession::active();
  if (!hh) return PF_Err_BAD_CALLBACK_PARAM;
  if (s && size > s->options().maxHandleBytes) return PF_Err_OUT_OF_MEMORY;
  void* p = std::realloc(hh->ptr, size ? size : 1);
  if (!p) return PF_Err_OUT_OF_MEMORY;
  if (size > hh->size) std::memset(static_cast<char*>(p) + hh->size, 0, size - hh->size);
  hh->ptr = p;
  hh->size = size;
  return PF_Err_NONE;
}
A_long cbSprintf(A_char* buffer, const A_char* format, ...) {
  if (!buffer || !format) return 0;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, ap);
  va_end(ap);
  return n;
}

PF_UtilCallbacks g_utils = {cbNewHandle, cbLockHandle, cbUnlockHandle, cbDisposeHandle, cbHandleSize,
                            cbResizeHandle, {cbSprintf}};

// ------------------------------------------------------------ parameter values
json heldAt(const Animated& a, double t) {
  if (a.keys.empty()) return a.constant;
  json v = a.keys.front().value;
  for (const auto& k : a.keys)
    if (k.time <= t + 1e-9) v = k.value;
  return v;
}

double asNumber(const json& v, double fallback) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try { return std::stod(v.get<std::string>()); } catch (...) { return fallback; }
  }
  return fallback;
}

std::vector<uint8_t> hexBytes(const std::string& s) {
  std::vector<uint8_t> out;
  std::string h = s.rfind("hex:", 0) == 0 ? s.substr(4) : s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

unsigned layerIdFromValue(const Scene& scene, const json& v) {
  if (v.is_number()) return unsigned(v.get<double>());
  if (v.is_string()) {
    for (const auto& l : scene.layers)
      if (l->name == v.get<std::string>()) return l->id;
  }
  return 0;
}

// Fills a parameter's value fields at a time from its slot.
void fillValue(HostSession& s, EffectInstance::Slot& slot, double t, PF_ParamDef& p) {
  const Animated& a = slot.value;
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER:
      if (!a.empty()) p.u.fs_d.value = a.number(t, p.u.fs_d.value);
      break;
    case PF_Param_ANGLE:
      if (!a.empty()) p.u.ad.value = PF_DoubleToFixed(a.number(t, PF_FixedToDouble(p.u.ad.value)));
      break;
    case PF_Param_CHECKBOX:
      if (!a.empty()) p.u.bd.value = asNumber(heldAt(a, t), p.u.bd.value) != 0 ? 1 : 0;
      break;
    case PF_Param_POPUP:
      if (!a.empty()) {
        const json v = heldAt(a, t);
        A_long choice = A_long(asNumber(v, p.u.pd.value));
        if (v.is_string() && slot.choices.size()) {  // a choice by its name
          std::stringstream ss(slot.choices);
          std::string item;
          for (A_long i = 1; std::getline(ss, item, '|'); ++i)
            if (item == v.get<std::string>()) choice = i;
        }
        p.u.pd.value = std::clamp<A_long>(choice, 1, std::max<A_long>(1, p.u.pd.num_choices));
      }
      break;
    case PF_Param_COLOR:
      if (!a.empty()) {
        const auto c = a.vec3(t, {p.u.cd.value.red / 255.0, p.u.cd.value.green / 255.0, p.u.cd.value.blue / 255.0});
        auto q = [](double v) { return A_u_char(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
        p.u.cd.value.red = q(c[0]);
        p.u.cd.value.green = q(c[1]);
        p.u.cd.value.blue = q(c[2]);
        p.u.cd.value.alpha = 255;
      }
      break;
    case PF_Param_LAYER:
      if (!a.empty()) p.u.ld.dephault = A_long(layerIdFromValue(s.scene(), heldAt(a, t)));
      break;
    case PF_Param_ARBITRARY_DATA:
      p.u.arb_d.value = slot.arbValue;
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ interaction callbacks
PF_Err cbCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long t, A_long step, A_u_long scale, PF_ParamDef* p) {
  (void)step;
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !p) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  HostSession& s = *inst->session;
  EffectInstance::Slot& slot = inst->params[size_t(index)];
  *p = slot.def;
  const double seconds = s.secondsAt(t, scale ? scale : s.timeScale());
  fillValue(s, slot, seconds, *p);
  if (p->param_type == PF_Param_LAYER) {
    const Layer* layer = nullptr;
    ImageRGBA img;
    if (index == 0) {
      layer = inst->layer;
      img = s.renderLayer(*layer, seconds, false);
    } else if (p->u.ld.dephault) {
      // Another layer comes in its own space: its source pixels, without its transform.
      layer = s.scene().layerById(unsigned(p->u.ld.dephault));
      if (layer) img = s.renderLayer(*layer, seconds, false);
    }
    const A_long id = p->u.ld.dephault;
    std::memset(&p->u.ld, 0, sizeof p->u.ld);
    p->u.ld.dephault = index == 0 ? PF_LayerDefault_MYSELF : id;
    if (layer && img.width > 0) {
      HostWorld* w = s.newWorld(img.width, img.height, s.currentBits);
      imageToWorld(img, w->world);
      const A_long keepDefault = p->u.ld.dephault;
      p->u.ld = w->world;
      p->u.ld.dephault = keepDefault;
      p->u.ld.reserved0 = w;
    }
  }
  if (p->param_type == PF_Param_ARBITRARY_DATA && !slot.arbKeys.empty()) {
    const auto& keys = slot.arbKeys;
    PF_Handle value = nullptr;
    if (seconds <= keys.front().first || keys.size() == 1) value = s.interpolateArb(*inst, index, keys.front().second, nullptr, 0.0);
    else if (seconds >= keys.back().first) value = s.interpolateArb(*inst, index, keys.back().second, nullptr, 0.0);
    else
      for (size_t k = 0; k + 1 < keys.size(); ++k)
        if (seconds >= keys[k].first && seconds < keys[k + 1].first) {
          const double f = (seconds - keys[k].first) / (keys[k + 1].first - keys[k].first);
          value = s.interpolateArb(*inst, index, keys[k].second, keys[k + 1].second, f);
        }
    if (value) {
      p->u.arb_d.value = value;
      s.interpolatedArbs[p] = value;
    }
  }
  s.liveRefs[p] = "checked-out parameter " + std::to_string(index);
  return PF_Err_NONE;
}

PF_Err cbCheckinParam(PF_ProgPtr ref, PF_ParamDef* p) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !p) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  if (p->param_type == PF_Param_LAYER && p->u.ld.reserved0) {
    s.disposeWorld(static_cast<HostWorld*>(p->u.ld.reserved0));
    p->u.ld.reserved0 = nullptr;
    p->u.ld.data = nullptr;
  }
  auto arb = s.interpolatedArbs.find(p);
  if (arb != s.interpolatedArbs.end()) {
    disposeHostHandle(arb->second);
    s.interpolatedArbs.erase(arb);
  }
  s.liveRefs.erase(p);
  return PF_Err_NONE;
}

PF_Err cbAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !def) return PF_Err_BAD_CALLBACK_PARAM;
  if (index >= 0 && size_t(index) != inst->params.size()) return PF_Err_INVALID_INDEX;
  EffectInstance::Slot slot;
  slot.def = *def;
  slot.def.name[sizeof slot.def.name - 1] = 0;
  slot.name = slot.def.name;
  // Strings the definition points to are copied: the plug-in's may not outlive the call.
  if (def->param_type == PF_Param_POPUP && def->u.pd.namesptr) slot.choices = def->u.pd.namesptr;
  if (def->param_type == PF_Param_CHECKBOX && def->u.bd.nameptr) slot.label = def->u.bd.nameptr;
  if (def->param_type == PF_Param_BUTTON && def->u.button_d.namesptr) slot.label = def->u.button_d.namesptr;
  if (def->param_type == PF_Param_ARBITRARY_DATA && def->u.arb_d.dephault) {
    HostHandle* src = hostHandleOf(def->u.arb_d.dephault);
    if (src) {
      slot.arbValue = newHostHandle(src->size);
      std::memcpy(*slot.arbValue, src->ptr, src->size);
    }
  }
  inst->params.push_back(std::move(slot));
  return PF_Err_NONE;
}

PF_Err cbAbort(PF_ProgPtr ref) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst) return PF_Err_BAD_CALLBACK_PARAM;
  return inst->session->options().abortRenders ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err cbProgress(PF_ProgPtr ref, A_long current, A_long total) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst) return PF_Err_BAD_CALLBACK_PARAM;
  if (inst->session->options().abortRenders) return PF_Interrupt_CANCEL;
  (void)current;
  (void)total;
  return PF_Err_NONE;
}

PF_Err cbRegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info) {
  if (!instanceOf(ref) || !info) return PF_Err_BAD_CALLBACK_PARAM;
  return PF_Err_NONE;
}

// ------------------------------------------------------------ pre-render / smart render callbacks
PF_Err cbCheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkoutId, const PF_RenderRequest* req,
                       A_long t, A_long step, A_u_long scale, PF_CheckoutResult* result) {
  (void)req;
  (void)step;
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !result) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || size_t(index) >= inst->params.size() || inst->params[size_t(index)].def.param_type != PF_Param_LAYER)
    return PF_Err_INVALID_INDEX;
  HostSession& s = *inst->session;
  const double seconds = s.secondsAt(t, scale ? scale : s.timeScale());
  std::memset(result, 0, sizeof *result);
  int w = 0, h = 0;
  if (index == 0) {
    w = s.currentInput.width;
    h = s.currentInput.height;
  } else {
    PF_ParamDef tmp = inst->params[size_t(index)].def;
    fillValue(s, inst->params[size_t(index)], seconds, tmp);
    if (const Layer* l = tmp.u.ld.dephault ? s.scene().layerById(unsigned(tmp.u.ld.dephault)) : nullptr) {
      const ImageRGBA img = s.renderLayer(*l, seconds, false);  // the layer's own space
      w = img.width;
      h = img.height;
    }
  }
  result->result_rect = {0, 0, w, h};
  result->max_result_rect = {0, 0, w, h};
  result->par = {1, 1};
  result->ref_width = w;
  result->ref_height = h;
  s.checkouts[checkoutId] = {index, seconds, nullptr};
  return PF_Err_NONE;
}

PF_Err cbGuidMixIn(PF_ProgPtr ref, A_u_long size, const void* buf) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || (!buf && size)) return PF_Err_BAD_CALLBACK_PARAM;
  const auto* b = static_cast<const uint8_t*>(buf);
  inst->session->cacheKey.insert(inst->session->cacheKey.end(), b, b + size);
  return PF_Err_NONE;
}

PF_Err cbCheckoutLayerPixels(PF_ProgPtr ref, A_long checkoutId, PF_EffectWorld** pixels) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  *pixels = nullptr;
  auto it = s.checkouts.find(checkoutId);
  if (it == s.checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;  // never requested in pre-render
  HostSession::Checkout& c = it->second;
  if (!c.world) {
    ImageRGBA img;
    if (c.index == 0) {
      img = s.currentInput;
    } else {
      PF_ParamDef tmp = inst->params[size_t(c.index)].def;
      fillValue(s, inst->params[size_t(c.index)], c.seconds, tmp);
      if (const Layer* l = s.scene().layerById(unsigned(tmp.u.ld.dephault))) img = s.renderLayer(*l, c.seconds, false);
    }
    if (img.width <= 0) return PF_Err_NONE;  // no layer: no pixels
    c.world = s.newWorld(img.width, img.height, s.currentBits);
    imageToWorld(img, c.world->world);
  }
  *pixels = &c.world->world;
  return PF_Err_NONE;
}

PF_Err cbCheckinLayerPixels(PF_ProgPtr ref, A_long checkoutId) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  auto it = s.checkouts.find(checkoutId);
  if (it == s.checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;
  if (it->second.world) s.disposeWorld(it->second.world);
  it->second.world = nullptr;
  return PF_Err_NONE;
}

HostWorld* g_outputWorld = nullptr;
PF_Err cbCheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  if (!instanceOf(ref) || !output) return PF_Err_BAD_CALLBACK_PARAM;
  *output = g_outputWorld ? &g_outputWorld->world : nullptr;
  return PF_Err_NONE;
}

PF_PreRenderCallbacks g_preCbs = {cbCheckoutLayer, cbGuidMixIn};
PF_SmartRenderCallbacks g_smartCbs = {cbCheckoutLayerPixels, cbCheckinLayerPixels, cbCheckoutOutput};

// Registration callbacks: the plug-in tells who it is.
HostSession::Registration* g_registering = nullptr;
A_Err cbPluginData(void*, const A_char* name, const A_char* matchName, const A_char* category, const A_char* entry,
                   A_long kind, A_long major, A_long minor, A_long, const A_char*) {
  if (!g_registering) return PF_Err_BAD_CALLBACK_PARAM;
  g_registering->name = name ? name : "";
  g_registering->matchName = matchName ? matchName : "";
  g_registering->category = category ? category : "";
  g_registering->entryPoint = entry ? entry : "";
  g_registering->kind = kind;
  g_registering->apiMajor = major;
  g_registering->apiMinor = minor;
  g_registering->called2 = true;
  return PF_Err_NONE;
}
A_Err cbPluginData2(void* in, const A_char* name, const A_char* matchName, const A_char* category,
                    const A_char* entry, A_long kind, A_long major, A_long minor, A_long reserved, const A_char* url,
                    const A_char* keywords, const A_char* description) {
  const bool had2 = g_registering && g_registering->called2;
  A_Err e = cbPluginData(in, name, matchName, category, entry, kind, major, minor, reserved, url);
  if (e) return e;
  g_registering->called2 = had2;
  g_registering->called3 = true;
  g_registering->keywords = keywords ? keywords : "";
  g_registering->description = description ? description : "";
  return PF_Err_NONE;
}

std::string valueText(const PF_ParamDef& p) {
  char buf[96];
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER: std::snprintf(buf, sizeof buf, "%g", p.u.fs_d.value); return buf;
    case PF_Param_ANGLE: std::snprintf(buf, sizeof buf, "%g", PF_FixedToDouble(p.u.ad.value)); return buf;
    case PF_Param_CHECKBOX: return p.u.bd.value ? "1" : "0";
    case PF_Param_POPUP: return std::to_string(p.u.pd.value);
    case PF_Param_COLOR:
      std::snprintf(buf, sizeof buf, "[%d,%d,%d]", p.u.cd.value.red, p.u.cd.value.green, p.u.cd.value.blue);
      return buf;
    case PF_Param_LAYER: return std::to_string(p.u.ld.dephault);
    default: return "";
  }
}

const char* typeName(PF_ParamType t) {
  switch (t) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_ANGLE: return "angle";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_COLOR: return "color";
    case PF_Param_POPUP: return "popup";
    case PF_Param_FLOAT_SLIDER: return "float";
    case PF_Param_ARBITRARY_DATA: return "arbitrary";
    case PF_Param_GROUP_START: return "group-start";
    case PF_Param_GROUP_END: return "group-end";
    case PF_Param_BUTTON: return "button";
    default: return "other";
  }
}

// The value text of --set: a JSON value when it parses, else the text itself.
json parseValueText(const std::string& text) {
  try {
    return json::parse(text);
  } catch (...) {
    return text;
  }
}

}  // namespace

// ------------------------------------------------------------ handles and worlds
PF_Handle newHostHandle(size_t size) {
  auto* h = new (std::nothrow) HostHandle;
  if (!h) return nullptr;
  h->ptr = std::calloc(size ? size : 1, 1);
  if (!h->ptr) {
    delete h;
    return nullptr;
  }
  h->size = size;
  return &h->ptr;
}

HostHandle* hostHandleOf(PF_Handle h) { return h ? reinterpret_cast<HostHandle*>(h) : nullptr; }

void disposeHostHandle(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  if (!hh) return;
  std::free(hh->ptr);
  delete hh;
}

int worldBits(const PF_EffectWorld& w) {
  if (w.pix_format == PF_PixelFormat_ARGB128) return 32;
  if (w.pix_format == PF_PixelFormat_ARGB64) return 16;
  return 8;
}

void imageToWorld(const ImageRGBA& img, PF_EffectWorld& w) {
  const int bits = worldBits(w);
  for (int y = 0; y < std::min(img.height, int(w.height)); ++y) {
    auto* row = static_cast<uint8_t*>(w.data) + size_t(y) * w.rowbytes;
    for (int x = 0; x < std::min(img.width, int(w.width)); ++x) {
      const float* s = &img.pixels[(size_t(y) * img.width + x) * 4];
      const float argb[4] = {s[3], s[0], s[1], s[2]};
      if (bits == 32) {
        std::memcpy(row + size_t(x) * 16, argb, 16);
      } else if (bits == 16) {
        auto* d = reinterpret_cast<A_u_short*>(row + size_t(x) * 8);
        for (int c = 0; c < 4; ++c) d[c] = A_u_short(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 32768.0f));
      } else {
        uint8_t* d = row + size_t(x) * 4;
        for (int c = 0; c < 4; ++c) d[c] = uint8_t(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 255.0f));
      }
    }
  }
}

ImageRGBA worldToImage(const PF_EffectWorld& w) {
  ImageRGBA img;
  img.width = w.width;
  img.height = w.height;
  img.pixels.assign(size_t(w.width) * w.height * 4, 0.0f);
  const int bits = worldBits(w);
  for (int y = 0; y < w.height; ++y) {
    const auto* row = static_cast<const uint8_t*>(w.data) + size_t(y) * w.rowbytes;
    for (int x = 0; x < w.width; ++x) {
      float argb[4];
      if (bits == 32) {
        std::memcpy(argb, row + size_t(x) * 16, 16);
      } else if (bits == 16) {
        const auto* s = reinterpret_cast<const A_u_short*>(row + size_t(x) * 8);
        for (int c = 0; c < 4; ++c) argb[c] = s[c] / 32768.0f;
      } else {
        for (int c = 0; c < 4; ++c) argb[c] = row[size_t(x) * 4 + c] / 255.0f;
      }
      float* d = &img.pixels[(size_t(y) * w.width + x) * 4];
      d[0] = argb[1];
      d[1] = argb[2];
      d[2] = argb[3];
      d[3] = argb[0];
    }
  }
  return img;
}

HostWorld* HostSession::newWorld(int width, int height, int bits) {
  auto w = std::make_unique<HostWorld>();
  const int bpp = bits == 32 ? 16 : bits == 16 ? 8 : 4;
  w->pixels.assign(size_t(width) * height * bpp, 0);
  PF_EffectWorld& e = w->world;
  e.data = w->pixels.data();
  e.width = width;
  e.height = height;
  e.rowbytes = width * bpp;
  e.extent_hint = {0, 0, width, height};
  e.world_flags = PF_WorldFlag_WRITEABLE | (bits == 16 ? PF_WorldFlag_DEEP : 0) | (bits == 32 ? PF_WorldFlag_FLOAT : 0);
  e.pix_format = bits == 32 ? PF_PixelFormat_ARGB128 : bits == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB32;
  e.pix_aspect_ratio = {1, 1};
  worlds.push_back(std::move(w));
  return worlds.back().get();
}

void HostSession::disposeWorld(HostWorld* w) {
  worlds.erase(std::remove_if(worlds.begin(), worlds.end(), [w](const auto& p) { return p.get() == w; }),
               worlds.end());
}

// ------------------------------------------------------------ layers
namespace {

using M4 = A_Matrix4;
M4 identity() {
  M4 m{};
  for (int i = 0; i < 4; ++i) m.mat[i][i] = 1.0;
  return m;
}
M4 mul(const M4& a, const M4& b) {
  M4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r.mat[i][j] += a.mat[i][k] * b.mat[k][j];
  return r;
}
M4 translate(double x, double y, double z) {
  M4 m = identity();
  m.mat[3][0] = x; m.mat[3][1] = y; m.mat[3][2] = z;
  return m;
}
M4 scaleM(double x, double y, double z) {
  M4 m = identity();
  m.mat[0][0] = x; m.mat[1][1] = y; m.mat[2][2] = z;
  return m;
}
// Rotations in degrees for row vectors, y down (clockwise on screen for positive z).
M4 rotX(double d) {
  const double r = d * M_PI / 180, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  m.mat[1][1] = c; m.mat[1][2] = s; m.mat[2][1] = -s; m.mat[2][2] = c;
  return m;
}
M4 rotY(double d) {
  const double r = d * M_PI / 180, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  m.mat[0][0] = c; m.mat[0][2] = -s; m.mat[2][0] = s; m.mat[2][2] = c;
  return m;
}
M4 rotZ(double d) {
  const double r = d * M_PI / 180, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  m.mat[0][0] = c; m.mat[0][1] = s; m.mat[1][0] = -s; m.mat[1][1] = c;
  return m;
}

bool invert2D(const M4& m, double inv[6]) {
  // The xy part: [a b; c d] with translation (e, f): p' = (x a + y c + e, x b + y d + f).
  const double a = m.mat[0][0], b = m.mat[0][1], c = m.mat[1][0], d = m.mat[1][1];
  const double det = a * d - b * c;
  if (std::fabs(det) < 1e-12) return false;
  inv[0] = d / det; inv[1] = -b / det; inv[2] = -c / det; inv[3] = a / det;
  inv[4] = m.mat[3][0];
  inv[5] = m.mat[3][1];
  return true;
}

}  // namespace

A_Matrix4 layerToWorld(const Scene& scene, const Layer& l, double t) {
  const auto a = l.anchor.vec3(t, {l.width / 2.0, l.height / 2.0, 0});
  const auto p = l.position.vec3(t, {scene.width / 2.0, scene.height / 2.0, 0});
  const auto s = l.scale.vec3(t, {100, 100, 100});
  const auto o = l.orientation.vec3(t, {0, 0, 0});
  M4 m = translate(-a[0], -a[1], -a[2]);
  m = mul(m, scaleM(s[0] / 100, s[1] / 100, s[2] / 100));
  m = mul(m, rotX(l.rotationX.number(t, 0)));
  m = mul(m, rotY(l.rotationY.number(t, 0)));
  m = mul(m, rotZ(l.rotation.number(t, 0)));
  m = mul(m, mul(mul(rotX(o[0]), rotY(o[1])), rotZ(o[2])));
  m = mul(m, translate(p[0], p[1], p[2]));
  if (const Layer* parent = scene.layerById(l.parentId)) m = mul(m, layerToWorld(scene, *parent, t));
  return m;
}

ImageRGBA HostSession::renderLayer(const Layer& l, double t, bool compSpace) {
  ImageRGBA src;
  if (l.kind == LayerKind::Solid) {
    src.width = l.width;
    src.height = l.height;
    src.pixels.resize(size_t(l.width) * l.height * 4);
    for (size_t i = 0; i < src.pixels.size(); i += 4)
      for (int c = 0; c < 4; ++c) src.pixels[i + c] = float(l.colour[c]);
  } else if (l.kind == LayerKind::Footage) {
    auto& mut = const_cast<Layer&>(l);
    if (!mut.sourceLoaded) {
      ImageRGBA img;
      std::string err;
      const std::string path = (!l.sourcePath.empty() && l.sourcePath[0] == '/') ? l.sourcePath
                                                                                  : scene_.baseDir + "/" + l.sourcePath;
      if (readImage(path, img, err)) {
        mut.width = img.width;
        mut.height = img.height;
        mut.sourcePixels = std::move(img.pixels);
      } else {
        note("footage of layer \"" + l.name + "\": " + err);
      }
      mut.sourceLoaded = true;
    }
    src.width = l.width;
    src.height = l.height;
    src.pixels = l.sourcePixels;
    if (src.pixels.size() != size_t(src.width) * src.height * 4) src = {};
  }
  // Nulls, lights, cameras and geometry layers have no pixels of their own here.
  if (!compSpace) return src;
  ImageRGBA out;
  out.width = scene_.width;
  out.height = scene_.height;
  out.pixels.assign(size_t(out.width) * out.height * 4, 0.0f);
  if (src.width <= 0 || !l.visible || t < l.inPoint || t >= l.outPoint) return out;
  double inv[6];
  const A_Matrix4 m = layerToWorld(scene_, l, t);
  if (!invert2D(m, inv)) return out;
  const float opacity = float(std::clamp(l.opacity.number(t, 100) / 100.0, 0.0, 1.0));
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Sample at pixel centres, nearest source pixel.
      const double cx = x + 0.5 - inv[4], cy = y + 0.5 - inv[5];
      const double lx = cx * inv[0] + cy * inv[2], ly = cx * inv[1] + cy * inv[3];
      const int sx = int(std::floor(lx)), sy = int(std::floor(ly));
      if (sx < 0 || sy < 0 || sx >= src.width || sy >= src.height) continue;
      const float* s = &src.pixels[(size_t(sy) * src.width + sx) * 4];
      float* d = &out.pixels[(size_t(y) * out.width + x) * 4];
      d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3] * opacity;
    }
  }
  return out;
}

// ------------------------------------------------------------ session
std::string describeError(PF_Err err) {
  switch (err) {
    case PF_Err_NONE: return "no error";
    case PF_Err_OUT_OF_MEMORY: return "out of memory";
    case A_Err_MISSING_SUITE: return "missing suite";
    case PF_Err_INTERNAL_STRUCT_DAMAGED: return "internal structure damaged";
    case PF_Err_INVALID_INDEX: return "invalid index";
    case PF_Err_UNRECOGNIZED_PARAM_TYPE: return "unrecognized parameter type";
    case PF_Err_INVALID_CALLBACK: return "invalid callback";
    case PF_Err_BAD_CALLBACK_PARAM: return "bad callback parameter or missing suite";
    case PF_Interrupt_CANCEL: return "interrupted";
    case PF_Err_CANNOT_PARSE_KEYFRAME_TEXT: return "cannot parse keyframe text";
    default: return "error " + std::to_string(err);
  }
}

HostSession* HostSession::active() { return g_active; }

HostSession::HostSession(Scene scene, HostOptions options) : scene_(std::move(scene)), options_(std::move(options)) {
  g_active = this;
  if (options_.scriptAnswer.empty() && scene_.scriptAnswer) options_.scriptAnswer = *scene_.scriptAnswer;
}

HostSession::~HostSession() {
  if (started_ && !finished_) {
    try { finish(); } catch (...) {}
  }
  for (auto& inst : instances_)
    for (auto& slot : inst->params) {
      disposeHostHandle(slot.arbValue);
      for (auto& k : slot.arbKeys) disposeHostHandle(k.second);
    }
  // The plug-in's code must stay mapped while anything of it may run; close last.
  if (module_) dlclose(module_);
  if (g_active == this) g_active = nullptr;
}

void HostSession::note(const std::string& line) {
  log_.push_back(line);
  if (!options_.quiet) std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
}

A_u_long HostSession::timeScale() const { return A_u_long(std::lround(scene_.fps * double(timeStep()))); }

PF_InData HostSession::makeInData(EffectInstance& inst, A_long frameTime) {
  PF_InData in{};
  in.inter = {cbCheckoutParam, cbCheckinParam, cbAddParam, cbAbort, cbProgress, cbRegisterUi};
  in.utils = &g_utils;
  in.effect_ref = reinterpret_cast<PF_ProgPtr>(&inst);
  in.quality = 1;
  in.version_major = 13;
  in.version_minor = 29;
  in.num_params = A_long(inst.params.size());
  in.current_time = frameTime;
  in.time_step = timeStep();
  in.local_time_step = timeStep();
  in.time_scale = timeScale();
  in.total_time = A_long(std::lround(scene_.duration * in.time_scale));
  in.width = inst.layer ? inst.layer->width : scene_.width;
  in.height = inst.layer ? inst.layer->height : scene_.height;
  in.extent_hint = {0, 0, in.width, in.height};
  in.downsample_x = in.downsample_y = {1, 1};
  in.pixel_aspect_ratio = {1, 1};
  in.global_data = globalData_;
  in.sequence_data = inst.sequenceData;
  in.pica_basicP = hostBasicSuite();
  in.shutter_angle = PF_DoubleToFixed(180.0);
  return in;
}

CommandResult HostSession::call(EffectInstance& inst, PF_Cmd cmd, PF_InData& in, PF_OutData& out, PF_LayerDef* output,
                                void* extra) {
  CommandResult r;
  g_active = this;
  current = &inst;
  // The live parameter array holds each control's value at the current time.
  // A command sent while another of the same instance runs (an arbitrary-data
  // callback during a render) leaves the outer command's array untouched.
  if (inst.callDepth == 0) {
    inst.liveDefs.resize(inst.params.size());
    inst.livePtrs.resize(inst.params.size());
    const double seconds = secondsAt(in.current_time, in.time_scale);
    for (size_t i = 0; i < inst.params.size(); ++i) {
      inst.liveDefs[i] = inst.params[i].def;
      fillValue(*this, inst.params[i], seconds, inst.liveDefs[i]);
      // Outside params setup the union holds the change flags the plug-in
      // sets, not the disk id: an odd id would otherwise read as "changed".
      if (cmd != PF_Cmd_PARAMS_SETUP) inst.liveDefs[i].uu.change_flags = PF_ChangeFlag_NONE;
      inst.livePtrs[i] = &inst.liveDefs[i];
    }
  }
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& v) : d(v) { ++d; }
    ~DepthGuard() { --d; }
  } depthGuard(inst.callDepth);
  try {
    r.err = main_(cmd, &in, &out, inst.livePtrs.empty() ? nullptr : inst.livePtrs.data(), output, extra);
  } catch (int e) {
    r.threw = true;
    r.err = e ? e : PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = "the plug-in threw the integer " + std::to_string(e);
  } catch (const std::exception& e) {
    r.threw = true;
    r.err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = std::string("the plug-in threw: ") + e.what();
  } catch (...) {
    r.threw = true;
    r.err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = "the plug-in threw an unknown exception";
  }
  if (r.err != PF_Err_NONE) {
    if (r.message.empty()) r.message = "the plug-in returned " + std::to_string(r.err);
    r.message += std::string(" during ") + commandName(cmd) + " (" + describeError(r.err) + ")";
    note(r.message);
  }
  // Parameters the plug-in changed in the array during user changed param are kept.
  if ((cmd == PF_Cmd_USER_CHANGED_PARAM || cmd == PF_Cmd_EVENT) && inst.callDepth == 1) {
    for (size_t i = 0; i < inst.params.size(); ++i) {
      if (inst.liveDefs[i].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE) {
        const A_long id = inst.params[i].def.uu.id;
        inst.params[i].def.u = inst.liveDefs[i].u;
        inst.params[i].def.uu.id = id;
        inst.params[i].value = Animated{};
        if (inst.params[i].def.param_type == PF_Param_FLOAT_SLIDER)
          inst.params[i].value.constant = inst.liveDefs[i].u.fs_d.value;
      }
    }
  }
  return r;
}

void HostSession::loadPlugin() {
  module_ = dlopen(options_.pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
  main_ = reinterpret_cast<PF_EffectMainFunc>(dlsym(module_, "EffectMain"));
  if (!main_) throw std::runtime_error("the plug-in exports no EffectMain");
  g_registering = &registration_;
  if (auto f3 = reinterpret_cast<PF_PluginDataEntryFunction3Func>(dlsym(module_, "PluginDataEntryFunction3")))
    f3(nullptr, cbPluginData2, hostBasicSuite(), "vortan_host", "13.29");
  if (auto f2 = reinterpret_cast<PF_PluginDataEntryFunction2Func>(dlsym(module_, "PluginDataEntryFunction2")))
    f2(nullptr, cbPluginData, hostBasicSuite(), "vortan_host", "13.29");
  g_registering = nullptr;
}

void HostSession::start() {
  if (started_) return;
  started_ = true;
  loadPlugin();
  Layer* layer = scene_.effectLayer();
  if (!layer) throw std::runtime_error("the scene has no layer with the plug-in's effect");
  // Every plug-in instance on the effect layer, in order.
  int index = 0;
  for (auto& e : layer->effects) {
    if (!e.plugin) { ++index; continue; }
    auto inst = std::make_unique<EffectInstance>();
    inst->session = this;
    inst->layer = layer;
    inst->desc = &e;
    inst->indexOnLayer = index++;
    instances_.push_back(std::move(inst));
  }
  if (instances_.empty()) throw std::runtime_error("the effect layer has no instance of the plug-in");
  EffectInstance& first = *instances_.front();
  PF_InData in = makeInData(first, 0);
  CommandResult r = call(first, PF_Cmd_GLOBAL_SETUP, in, globalOut_, nullptr, nullptr);
  if (r.err) throw std::runtime_error(r.message);
  globalData_ = globalOut_.global_data;
  // Params setup once; the host gives every instance the same definitions. The
  // input layer is the host's own parameter at index 0.
  PF_ParamDef input{};
  input.param_type = PF_Param_LAYER;
  std::snprintf(input.name, sizeof input.name, "Input");
  cbAddParam(reinterpret_cast<PF_ProgPtr>(&first), 0, &input);
  in = makeInData(first, 0);
  PF_OutData out = globalOut_;
  r = call(first, PF_Cmd_PARAMS_SETUP, in, out, nullptr, nullptr);
  if (r.err) throw std::runtime_error(r.message);
  if (out.num_params && size_t(out.num_params) != first.params.size())
    note("params setup reported " + std::to_string(out.num_params) + " parameters but added " +
         std::to_string(first.params.size()));
  for (size_t i = 1; i < instances_.size(); ++i) {
    for (const auto& slot : first.params) {
      EffectInstance::Slot copy = slot;
      if (slot.arbValue) {
        HostHandle* src = hostHandleOf(slot.arbValue);
        copy.arbValue = newHostHandle(src->size);
        std::memcpy(*copy.arbValue, src->ptr, src->size);
      }
      copy.arbKeys.clear();
      instances_[i]->params.push_back(std::move(copy));
    }
  }
  applyOverrides();
  for (auto& inst : instances_) setupInstance(*inst);
}

void HostSession::setupInstance(EffectInstance& inst) {
  PF_InData in = makeInData(inst, 0);
  inst.out = globalOut_;
  inst.out.sequence_data = nullptr;
  CommandResult r = call(inst, PF_Cmd_SEQUENCE_SETUP, in, inst.out, nullptr, nullptr);
  if (r.err) throw std::runtime_error(r.message);
  inst.sequenceData = inst.out.sequence_data;
}

EffectInstance::Slot* HostSession::findSlot(EffectInstance& inst, const std::string& key, int* index) {
  auto pick = [&](size_t i) { if (index) *index = int(i); return &inst.params[i]; };
  std::string k = key;
  if (!k.empty() && k[0] == '#') k = k.substr(1);
  if (!k.empty() && std::all_of(k.begin(), k.end(), ::isdigit)) {
    const size_t i = std::stoul(k);
    if (i < inst.params.size()) return pick(i);
    return nullptr;
  }
  // A control's match name: the effect's match name, a hyphen and the disk id in four digits.
  const std::string prefix = registration_.matchName + "-";
  if (!registration_.matchName.empty() && key.rfind(prefix, 0) == 0) {
    const std::string digits = key.substr(prefix.size());
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      const long id = std::stol(digits);
      for (size_t i = 1; i < inst.params.size(); ++i)
        if (inst.params[i].def.uu.id == id) return pick(i);
    }
  }
  for (size_t i = 0; i < inst.params.size(); ++i)
    if (inst.params[i].name == key) return pick(i);
  return nullptr;
}

void HostSession::applyOverrides() {
  for (auto& inst : instances_) {
    for (const auto& [key, anim] : inst->desc->controls) {
      EffectInstance::Slot* slot = findSlot(*inst, key, nullptr);
      if (!slot) {
        note("scene control \"" + key + "\" names no control of the plug-in");
        continue;
      }
      if (slot->def.param_type == PF_Param_ARBITRARY_DATA && anim.animated()) {
        for (const auto& k : anim.keys) {
          if (!k.value.is_string()) throw std::runtime_error("arbitrary control \"" + key + "\": keys must be hex strings");
          const auto bytes = hexBytes(k.value.get<std::string>());
          PF_Handle h = newHostHandle(bytes.size());
          if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
          slot->arbKeys.emplace_back(k.time, h);
        }
        continue;
      }
      if (slot->def.param_type == PF_Param_ARBITRARY_DATA && anim.constant.is_string()) {
        const auto bytes = hexBytes(anim.constant.get<std::string>());
        disposeHostHandle(slot->arbValue);
        slot->arbValue = newHostHandle(bytes.size());
        if (!bytes.empty()) std::memcpy(*slot->arbValue, bytes.data(), bytes.size());
        continue;
      }
      slot->value = anim;
    }
  }
  for (const auto& [key, text] : options_.overrides) {
    for (auto& inst : instances_) {
      EffectInstance::Slot* slot = findSlot(*inst, key, nullptr);
      if (!slot) throw std::runtime_error("--set: no control \"" + key + "\"");
      slot->value = Animated{};
      slot->value.constant = parseValueText(text);
    }
  }
}

CommandResult HostSession::renderFrame(int frame, ImageRGBA& result) {
  CommandResult r;
  Layer* layer = scene_.effectLayer();
  const A_long t = A_long(frame) * timeStep();
  const double seconds = secondsAt(t, timeScale());
  currentBits = options_.bitDepth;
  currentInput = renderLayer(*layer, seconds, false);
  if (currentInput.width <= 0) {  // a layer without pixels still gets a comp-size frame
    currentInput.width = scene_.width;
    currentInput.height = scene_.height;
    currentInput.pixels.assign(size_t(scene_.width) * scene_.height * 4, 0.0f);
  }
  for (auto& instPtr : instances_) {
    EffectInstance& inst = *instPtr;
    if (!inst.desc->active) continue;
    checkouts.clear();
    cacheKey.clear();
    PF_InData in = makeInData(inst, t);
    PF_PreRenderInput preIn{};
    preIn.output_request.rect = {0, 0, currentInput.width, currentInput.height};
    preIn.output_request.channel_mask = PF_ChannelMask_ARGB;
    preIn.bitdepth = A_short(currentBits);
    PF_PreRenderOutput preOut{};
    PF_PreRenderExtra pre{&preIn, &preOut, &g_preCbs};
    r = call(inst, PF_Cmd_SMART_PRE_RENDER, in, inst.out, nullptr, &pre);
    lastCacheKey_ = cacheKey;
    if (r.err) return r;
    HostWorld* output = newWorld(currentInput.width, currentInput.height, currentBits);
    g_outputWorld = output;
    PF_SmartRenderInput srIn{};
    srIn.output_request = preIn.output_request;
    srIn.bitdepth = A_short(currentBits);
    srIn.pre_render_data = preOut.pre_render_data;
    PF_SmartRenderExtra sr{&srIn, &g_smartCbs};
    in = makeInData(inst, t);
    r = call(inst, PF_Cmd_SMART_RENDER, in, inst.out, nullptr, &sr);
    g_outputWorld = nullptr;
    if (preOut.delete_pre_render_data_func && preOut.pre_render_data)
      preOut.delete_pre_render_data_func(preOut.pre_render_data);
    for (auto& [id, c] : checkouts)
      if (c.world) disposeWorld(c.world);
    checkouts.clear();
    if (inst.out.sequence_data) inst.sequenceData = inst.out.sequence_data;
    if (r.err) {
      disposeWorld(output);
      return r;
    }
    currentInput = worldToImage(output->world);
    disposeWorld(output);
  }
  result = currentInput;
  return r;
}

void HostSession::finish() {
  if (!started_ || finished_) return;
  finished_ = true;
  for (auto& inst : instances_) {
    PF_InData in = makeInData(*inst, 0);
    inst->out.sequence_data = inst->sequenceData;
    call(*inst, PF_Cmd_SEQUENCE_SETDOWN, in, inst->out, nullptr, nullptr);
    inst->sequenceData = nullptr;
  }
  if (!instances_.empty()) {
    PF_InData in = makeInData(*instances_.front(), 0);
    call(*instances_.front(), PF_Cmd_GLOBAL_SETDOWN, in, globalOut_, nullptr, nullptr);
  }
}

CommandResult HostSession::changeControl(const std::string& key, const std::string& value) {
  CommandResult r;
  for (auto& inst : instances_) {
    int index = -1;
    EffectInstance::Slot* slot = findSlot(*inst, key, &index);
    if (!slot) {
      r.err = PF_Err_INVALID_INDEX;
      r.message = "no control \"" + key + "\"";
      return r;
    }
    if (slot->def.param_type != PF_Param_BUTTON) {
      slot->value = Animated{};
      slot->value.constant = parseValueText(value);
    }
    PF_InData in = makeInData(*inst, 0);
    PF_UserChangedParamExtra extra{index};
    r = call(*inst, PF_Cmd_USER_CHANGED_PARAM, in, inst->out, nullptr, &extra);
    if (inst->out.sequence_data) inst->sequenceData = inst->out.sequence_data;
    if (r.err) return r;
    if (globalOut_.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI) {
      in = makeInData(*inst, 0);
      r = call(*inst, PF_Cmd_UPDATE_PARAMS_UI, in, inst->out, nullptr, nullptr);
      if (r.err) return r;
    }
  }
  return r;
}

CommandResult HostSession::pressButton(const std::string& key) { return changeControl(key, ""); }

CommandResult HostSession::about() {
  EffectInstance& inst = *instances_.front();
  PF_InData in = makeInData(inst, 0);
  PF_OutData out = globalOut_;
  out.return_msg[0] = 0;
  CommandResult r = call(inst, PF_Cmd_ABOUT, in, out, nullptr, nullptr);
  r.message = out.return_msg;
  return r;
}

PF_Handle HostSession::interpolateArb(EffectInstance& inst, PF_ParamIndex index, PF_Handle left, PF_Handle right,
                                     double t) {
  PF_ArbParamsExtra extra{};
  extra.id = inst.params[size_t(index)].def.u.arb_d.id;
  PF_Handle result = nullptr;
  if (!right) {  // one side: a copy
    extra.which_function = PF_Arbitrary_COPY_FUNC;
    extra.u.copy_func_params.src_arbH = left;
    extra.u.copy_func_params.dst_arbPH = &result;
  } else {
    extra.which_function = PF_Arbitrary_INTERP_FUNC;
    extra.u.interp_func_params.left_arbH = left;
    extra.u.interp_func_params.right_arbH = right;
    extra.u.interp_func_params.tF = t;
    extra.u.interp_func_params.interpPH = &result;
  }
  EffectInstance* caller = current;
  PF_InData in = makeInData(inst, 0);
  PF_OutData out = inst.out;
  CommandResult r = call(inst, PF_Cmd_ARBITRARY_CALLBACK, in, out, nullptr, &extra);
  current = caller;
  if (r.err) {
    disposeHostHandle(result);
    return nullptr;
  }
  return result;
}

CommandResult HostSession::reopenProject() {
  CommandResult r;
  for (auto& instPtr : instances_) {
    EffectInstance& inst = *instPtr;
    PF_Handle flat = nullptr;
    PF_InData in = makeInData(inst, 0);
    PF_OutData out = inst.out;
    out.sequence_data = nullptr;
    if (globalOut_.out_flags2 & PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA) {
      r = call(inst, PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, in, out, nullptr, nullptr);
      if (r.err) return r;
      flat = out.sequence_data;
      in = makeInData(inst, 0);
      out = inst.out;
      out.sequence_data = inst.sequenceData;
      r = call(inst, PF_Cmd_SEQUENCE_SETDOWN, in, out, nullptr, nullptr);
      if (r.err) return r;
    } else {
      // Flatten in place: the flat data replaces the live data.
      out.sequence_data = inst.sequenceData;
      r = call(inst, PF_Cmd_SEQUENCE_FLATTEN, in, out, nullptr, nullptr);
      if (r.err) return r;
      flat = out.sequence_data;
    }
    inst.sequenceData = nullptr;
    // Reopen: resetup from the stored bytes; the stored handle stays the host's.
    in = makeInData(inst, 0);
    in.sequence_data = flat;
    out = inst.out;
    out.sequence_data = flat;
    r = call(inst, PF_Cmd_SEQUENCE_RESETUP, in, out, nullptr, nullptr);
    inst.sequenceData = out.sequence_data;
    if (flat && out.sequence_data != flat) disposeHostHandle(flat);
    if (r.err) return r;
  }
  return r;
}

CommandResult HostSession::sendEvent(PF_EventType type, PF_ParamIndex paramIndex, PF_Point point, A_long* evtOutFlags,
                                     bool lastDrag, A_long modifiers, A_long clicks) {
  EffectInstance& inst = *instances_.front();
  static int drawing;  // marks a context that can be drawn into
  PF_Context context{NMB_FOURCC('c', 'n', 't', 'x'), paramIndex >= 0 ? PF_Window_EFFECT : PF_Window_COMP, 0, &drawing};
  PF_EventExtra e{};
  e.contextH = &context;
  e.e_type = type;
  e.effect_win.index = paramIndex;
  e.effect_win.area = PF_EA_CONTROL;
  if (paramIndex >= 0 && size_t(paramIndex) < inst.params.size()) {
    const auto& def = inst.params[size_t(paramIndex)].def;
    e.effect_win.current_frame = {0, 0, def.ui_width ? def.ui_width : 300, def.ui_height ? def.ui_height : 50};
  } else {
    e.effect_win.current_frame = {0, 0, scene_.width, scene_.height};
  }
  const bool mouse = type == PF_Event_DO_CLICK || type == PF_Event_DRAG;
  if (mouse) {
    // A click begins a new interaction; its drags continue the click's.
    if (type == PF_Event_DO_CLICK) std::fill(std::begin(eventContinuation_), std::end(eventContinuation_), 0);
    e.u.do_click.screen_point = point;
    e.u.do_click.num_clicks = clicks;
    e.u.do_click.modifiers = modifiers;
    std::copy(std::begin(eventContinuation_), std::end(eventContinuation_), e.u.do_click.continue_refcon);
    e.u.do_click.last_time = type == PF_Event_DRAG && lastDrag;
  } else if (type == PF_Event_DRAW) {
    e.u.draw.update_rect = e.effect_win.current_frame;
  } else if (type == PF_Event_ADJUST_CURSOR) {
    e.u.adjust_cursor.screen_point = point;
    e.u.adjust_cursor.modifiers = modifiers;
  } else if (type == PF_Event_KEYDOWN) {
    e.u.key_down.screen_point = point;
    e.u.key_down.modifiers = modifiers;
  }
  PF_InData in = makeInData(inst, 0);
  CommandResult r = call(inst, PF_Cmd_EVENT, in, inst.out, nullptr, &e);
  if (mouse) {
    std::copy(std::begin(e.u.do_click.continue_refcon), std::end(e.u.do_click.continue_refcon), eventContinuation_);
    dragsRequested_ = e.u.do_click.send_drag != 0 && !e.u.do_click.last_time;
  }
  if (inst.out.sequence_data) inst.sequenceData = inst.out.sequence_data;
  if (evtOutFlags) *evtOutFlags = e.evt_out_flags;
  return r;
}

std::string HostSession::describeControls() const {
  std::ostringstream os;
  if (instances_.empty()) return {};
  const EffectInstance& inst = *instances_.front();
  for (size_t i = 0; i < inst.params.size(); ++i) {
    const auto& slot = inst.params[i];
    char mn[64] = "";
    if (i > 0 && !registration_.matchName.empty())
      std::snprintf(mn, sizeof mn, "%s-%04d", registration_.matchName.c_str(), int(slot.def.uu.id));
    PF_ParamDef v = slot.def;
    fillValue(const_cast<HostSession&>(*this), const_cast<EffectInstance::Slot&>(slot), 0.0, v);
    os << i << '\t' << typeName(slot.def.param_type) << '\t' << slot.name << '\t' << mn << '\t' << valueText(v);
    if (slot.def.ui_flags & PF_PUI_INVISIBLE) os << "\t(hidden)";
    os << '\n';
  }
  return os.str();
}

std::vector<std::string> HostSession::outstandingReferences() const {
  std::vector<std::string> out;
  for (const auto& [p, what] : liveRefs) out.push_back(what);
  return out;
}

}  // namespace vhost
