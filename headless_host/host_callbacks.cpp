// The host callbacks a plug-in reaches through its in-data: handle
// utilities, parameter check-out and check-in, abort and progress, layer
// requests of smart pre-render and smart render, and registration.
#include "host_internal.h"
#include "host_lock.h"
#include "json_depth.h"
#include "json_problem.h"

#include <nmb_os/printable.h>
#include <nmb_os/regular_file.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vhost {
namespace detail {

using nlohmann::json;

// The text of the command the plug-in is running, or null when none is. cbCheckoutParam compares
// it by content, so whatever sets it must use the words commandName gives.
const char* g_commandInProgress = nullptr;
// Counts like a render command in cbCheckoutParam: while it is set, parameters checked out are
// marked as read for the output.
bool g_pressInHand = false;

// The texts are more than labels: cbCheckoutParam tells the two smart render commands by them.
// Commands not listed share "command", so they can't be told apart by text.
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

namespace {

// The reference handed to the plug-in is the instance's own address, so this is a plain cast. It
// checks nothing; callers test the result for null before using it.
EffectInstance* instanceOf(PF_ProgPtr ref) { return reinterpret_cast<EffectInstance*>(ref); }

// Comp seconds of a time the plug-in gives in its layer's time.
double compSecondsOf(const EffectInstance& inst, A_long t, A_u_long scale) {
  const HostSession& s = *inst.session;
  // A scale of 0 can't divide a time, so the session's own time scale stands in. The layer's start
  // is then added: 1.5 s into a layer that starts at 2 s is comp second 3.5.
  return inst.layer->startTime + s.secondsAt(t, scale ? scale : s.timeScale());
}

}  // namespace

// ------------------------------------------------------------ utility callbacks
PF_Handle cbNewHandle(A_u_long size) {
  HostSession* s = HostSession::active();
  // The size limit belongs to the active session; with none active, the size goes through
  // unchecked. A refusal is a null handle, as this callback has no error code to return.
  if (s && size > s->options().maxHandleBytes) return nullptr;
  return newHostHandle(size);
}
void* cbLockHandle(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  if (!hh) return nullptr;
  // Locking only counts and hands out the current block, so nested locks get the same pointer.
  // Each is to be matched by a cbUnlockHandle.
  ++hh->locks;
  return hh->ptr;
}
void cbUnlockHandle(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  // A surplus unlock is ignored, so the count stays at zero or above.
  if (hh && hh->locks > 0) --hh->locks;
}
void cbDisposeHandle(PF_Handle h) { disposeHostHandle(h); }
A_u_long cbHandleSize(PF_Handle h) {
  HostHandle* hh = hostHandleOf(h);
  // 0 means either an empty handle or one that hostHandleOf doesn't know.
  return hh ? A_u_long(hh->size) : 0;
}
// Resizes the block behind the handle while the PF_Handle itself stays the same. The block may
// move, so a pointer got earlier from cbLockHandle has to be fetched again. On any error the old
// block and size stay in place.
PF_Err cbResizeHandle(A_u_long size, PF_Handle* h) {
  if (!h) return PF_Err_BAD_CALLBACK_PARAM;
  HostHandle* hh = hostHandleOf(*h);
  HostSession* s = HostSession::active();
  if (!hh) return PF_Err_BAD_CALLBACK_PARAM;
  if (s && size > s->options().maxHandleBytes) return PF_Err_OUT_OF_MEMORY;
  // realloc with size 0 may free the block and return null, which would read as out of memory
  // here; asking for one byte avoids that. The result goes to a local first, because a failed
  // realloc leaves the old block valid.
  void* p = std::realloc(hh->ptr, size ? size : 1);
  if (!p) return PF_Err_OUT_OF_MEMORY;
  // Added bytes are zeroed: growing from 8 to 12 clears bytes 8 to 11. This has to come before
  // hh->size is updated, since it needs the old size.
  if (size > hh->size) std::memset(static_cast<char*>(p) + hh->size, 0, size - hh->size);
  hh->ptr = p;
  hh->size = size;
  return PF_Err_NONE;
}
A_long cbSprintf(A_char* buffer, const A_char* format, ...) {
  if (!buffer || !format) return 0;
  va_list ap;
  va_start(ap, format);
  // Writes at most PF_MAX_EFFECT_MSG_LEN characters and a terminator, so the buffer must have room
  // for that many. The returned count is the length of the full text, which is larger than what
  // was stored when the text was cut.
  const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, ap);
  va_end(ap);
  return n;
}

// The entries are positional and must follow the order of PF_UtilCallbacks. cbSprintf goes in
// without the wrapper the others have; it works on its arguments alone and touches no session or
// handle.
PF_UtilCallbacks g_utils = {NMB_LOCKED(cbNewHandle), NMB_LOCKED(cbLockHandle), NMB_LOCKED(cbUnlockHandle),
                            NMB_LOCKED(cbDisposeHandle), NMB_LOCKED(cbHandleSize), NMB_LOCKED(cbResizeHandle),
                            {cbSprintf}};

// ------------------------------------------------------------ parameter values
json heldAt(const Animated& a, double t) {
  // Gives a stepped value with no interpolation: the last key at or before t, or the first key's
  // value when t is earlier than all of them. The keys must be in time order, because the last
  // match wins. The small tolerance lets a time that rounding left just short of a key still reach
  // it: with keys at 0 and 1, t = 0.9999999999 gives the second.
  if (a.keys.empty()) return a.constant;
  json v = a.keys.front().value;
  for (const auto& k : a.keys)
    if (k.time <= t + 1e-9) v = k.value;
  return v;
}

// Reads a JSON value leniently. std::stod takes a leading number, so "12px" gives 12, while "abc"
// throws and gives the fallback. Null, arrays and objects give the fallback too.
double asNumber(const json& v, double fallback) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try { return std::stod(v.get<std::string>()); } catch (...) { return fallback; }
  }
  return fallback;
}

// Turns hex text, with or without the "hex:" prefix, into bytes: "hex:0aFF" gives 10 and 255.
// Empty text gives no bytes; anything malformed throws.
std::vector<uint8_t> hexBytes(const std::string& s) {
  std::vector<uint8_t> out;
  const std::string h = s.rfind("hex:", 0) == 0 ? s.substr(4) : s;
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The message quotes at most 40 characters in printable form, so a long or binary string can't
    // flood it.
    throw std::runtime_error("\"" + nmbos::printableName(s.substr(0, 40)) + "\" is not hex bytes");
  };
  // The loop below reads digits in pairs, so an odd count would make the last pair run into the
  // string's terminator.
  if (h.size() % 2) throw std::runtime_error("hex bytes need an even number of digits");
  for (size_t i = 0; i < h.size(); i += 2) out.push_back(uint8_t(digit(h[i]) * 16 + digit(h[i + 1])));
  return out;
}

// A plug-in's sequence data is a small flat record (the render effect's, the
// largest of ours, is 18,696 bytes): a stored file far larger than any is no
// sequence data, and is refused before it is read into memory.
constexpr uint64_t kMaxSequenceDataBytes = uint64_t(1) << 20;

// Takes either hex text directly or an object whose "file" names a file. A missing "file" makes
// at() throw.
std::vector<uint8_t> storedSequenceBytes(const json& value, const std::string& baseDir) {
  if (value.is_string()) return hexBytes(value.get<std::string>());
  const std::string name = value.at("file").get<std::string>();
  // A relative name is taken from baseDir; an absolute one, or any name when baseDir is empty, is
  // used as it stands.
  const std::string path = name.empty() || name[0] == '/' || baseDir.empty() ? name : baseDir + "/" + name;
  std::string bytes;
  if (const nmbos::FileRefusal refusal = nmbos::readRegularFile(path, kMaxSequenceDataBytes, &bytes))
    throw std::runtime_error("sequence data file \"" + nmbos::printableName(path) + "\" " + refusal.reason());
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A number is taken as the id itself, without checking that the scene has such a layer. A name
// gives the first layer that bears it. 0 stands for no layer, and callers test for it.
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
  // Callers pass a p copied from the slot's definition. A slot with no value therefore keeps the
  // definition's value, which also serves as the fallback where a value can't be read.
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
        // The numeric reading comes first, so the text "2" selects choice 2 unless a choice's name
        // matches below.
        A_long choice = A_long(asNumber(v, p.u.pd.value));
        if (v.is_string() && slot.choices.size()) {  // a choice by its name
          std::stringstream ss(slot.choices);
          std::string item;
          // Choices count from 1: with "Off|Low|High", the text "High" gives 3. A name that
          // matches none leaves the numeric reading in place.
          for (A_long i = 1; std::getline(ss, item, '|'); ++i)
            if (item == v.get<std::string>()) choice = i;
        }
        // With 3 choices a value of 9 becomes 3 and 0 becomes 1. The inner max keeps the upper
        // bound at 1 or more, since std::clamp needs its bounds in order even when num_choices is
        // 0.
        p.u.pd.value = std::clamp<A_long>(choice, 1, std::max<A_long>(1, p.u.pd.num_choices));
      }
      break;
    case PF_Param_COLOR:
      if (!a.empty()) {
        const auto c = a.vec3(t, {p.u.cd.value.red / 255.0, p.u.cd.value.green / 255.0, p.u.cd.value.blue / 255.0});
        // Colours are fractions from 0 to 1 in the scene and bytes in the definition: 0.5 becomes
        // 127.5 and rounds to 128. Clamping first keeps values outside the range from wrapping in
        // the byte.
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
      // This is the slot's own handle, not a copy. cbCheckoutParam may replace it with an
      // interpolated one, and only that one is disposed at check-in.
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
  if (g_pressInHand ||
      (g_commandInProgress && (std::strcmp(g_commandInProgress, commandName(PF_Cmd_SMART_PRE_RENDER)) == 0 ||
                               std::strcmp(g_commandInProgress, commandName(PF_Cmd_SMART_RENDER)) == 0)))
    slot.readForOutput = true;
  // Slots are evaluated in comp time, so the plug-in's layer time is converted before any lookup.
  const double seconds = compSecondsOf(*inst, t, scale);
  fillValue(s, slot, seconds, *p);
  if (p->param_type == PF_Param_LAYER) {
    const Layer* layer = nullptr;
    LayerPixels pixels;
    // Parameter 0 is the layer the effect is applied to, whatever its slot holds.
    if (index == 0) {
      layer = inst->layer;
      pixels = s.layerPixels(*layer, seconds);
    } else if (p->u.ld.dephault) {
      // Another layer comes in its own space: its source pixels, without its transform.
      layer = s.scene().layerById(unsigned(p->u.ld.dephault));
      if (layer) pixels = s.layerPixels(*layer, seconds);
    }
    // The layer fields are cleared so that nothing from the definition passes for pixels; only the
    // id is kept. With no layer, or an empty one, the plug-in gets a layer of zero size and null
    // data.
    const A_long id = p->u.ld.dephault;
    std::memset(&p->u.ld, 0, sizeof p->u.ld);
    p->u.ld.dephault = index == 0 ? PF_LayerDefault_MYSELF : id;
    if (layer && pixels.width > 0) {
      HostWorld* w =
          s.newWorldOf(pixels, s.options().downsampleX, s.options().downsampleY, HostSession::ts().currentBits);
      // Copying the world overwrites the whole layer definition, dephault included, so that is
      // saved and put back. reserved0 is set after the copy for the same reason; cbCheckinParam
      // finds the world to dispose through it.
      const A_long keepDefault = p->u.ld.dephault;
      p->u.ld = w->world;
      p->u.ld.dephault = keepDefault;
      p->u.ld.reserved0 = w;
    }
  }
  if (p->param_type == PF_Param_ARBITRARY_DATA && !slot.arbKeys.empty()) {
    const auto& keys = slot.arbKeys;
    PF_Handle value = nullptr;
    // Outside the keyed range the nearest key's value is used alone, with no second value to
    // blend. The keys must be in time order.
    if (seconds <= keys.front().first || keys.size() == 1)
      value = s.interpolateArb(*inst, index, keys.front().second, nullptr, 0.0);
    else if (seconds >= keys.back().first) value = s.interpolateArb(*inst, index, keys.back().second, nullptr, 0.0);
    else
      for (size_t k = 0; k + 1 < keys.size(); ++k)
        if (seconds >= keys[k].first && seconds < keys[k + 1].first) {
          // The fraction of the way between two keys: with keys at 1 s and 3 s, 1.5 s gives 0.25.
          // Keys at the same time can't divide by zero here, as the half-open test above never
          // holds for them.
          const double f = (seconds - keys[k].first) / (keys[k + 1].first - keys[k].first);
          value = s.interpolateArb(*inst, index, keys[k].second, keys[k + 1].second, f);
        }
    if (value) {
      p->u.arb_d.value = value;
      // The new handle is recorded under the address of p, so check-in can dispose it. If
      // interpolation gave null, the slot's own value stays in p.
      s.interpolatedArbs[p] = value;
    }
  }
  // Kept until cbCheckinParam removes it. The key is the address of p, so the plug-in must check
  // in the same PF_ParamDef it checked out, not a copy.
  s.liveRefs[p] = "checked-out parameter " + std::to_string(index);
  return PF_Err_NONE;
}

PF_Err cbCheckinParam(PF_ProgPtr ref, PF_ParamDef* p) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !p) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  if (p->param_type == PF_Param_LAYER && p->u.ld.reserved0) {
    s.disposeWorld(static_cast<HostWorld*>(p->u.ld.reserved0));
    // Cleared so that a second check-in of the same definition doesn't dispose the world again,
    // and so that no pointer to freed pixels remains.
    p->u.ld.reserved0 = nullptr;
    p->u.ld.data = nullptr;
  }
  // Only values interpolated at check-out are in this map. An arbitrary value taken straight from
  // its slot isn't, and lives on with the slot.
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
  // Parameters can only be appended: with three present, index 3 is accepted, and so is any
  // negative index, which means "at the end".
  if (index >= 0 && size_t(index) != inst->params.size()) return PF_Err_INVALID_INDEX;
  EffectInstance::Slot slot;
  slot.def = *def;
  // A name that fills the whole array may lack a terminator, and the next line reads it as a C
  // string.
  slot.def.name[sizeof slot.def.name - 1] = 0;
  slot.name = slot.def.name;
  // Strings the definition points to are copied: the plug-in's may not outlive the call.
  if (def->param_type == PF_Param_POPUP && def->u.pd.namesptr) slot.choices = def->u.pd.namesptr;
  if (def->param_type == PF_Param_CHECKBOX && def->u.bd.nameptr) slot.label = def->u.bd.nameptr;
  if (def->param_type == PF_Param_BUTTON && def->u.button_d.namesptr) slot.label = def->u.button_d.namesptr;
  if (def->param_type == PF_Param_ARBITRARY_DATA && def->u.arb_d.dephault) {
    HostHandle* src = hostHandleOf(def->u.arb_d.dephault);
    if (src) {
      // The default is copied into a handle of the host's own, so the slot doesn't depend on what
      // the plug-in later does with its handle.
      slot.arbValue = newHostHandle(src->size);
      std::memcpy(*slot.arbValue, src->ptr, src->size);
    }
  }
  inst->params.push_back(std::move(slot));
  return PF_Err_NONE;
}

// Abort and progress are both polls of the user's cancel: counted over the
// session, so a test can cancel at exactly the N-th one.
PF_Err pollCancel(HostSession& s) {
  ++s.abortPolls;
  const HostOptions& o = s.options();
  // From the N-th poll on, every poll cancels: with abortAtPoll 3, polls 1 and 2 pass, and 3 and
  // later cancel. 0 turns this off.
  if (o.abortRenders || (o.abortAtPoll > 0 && s.abortPolls >= o.abortAtPoll)) return PF_Interrupt_CANCEL;
  if (o.stopRequested && o.stopRequested()) return PF_Interrupt_CANCEL;
  return PF_Err_NONE;
}

PF_Err cbAbort(PF_ProgPtr ref) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  // abortCalls counts calls to cbAbort alone, while abortPolls also counts progress calls.
  ++s.abortCalls;
  // Cancels at this one call only, unlike abortAtPoll. Returning here skips pollCancel, so the
  // poll is counted by hand to keep abortPolls complete.
  if (s.options().abortAtCall > 0 && s.abortCalls == s.options().abortAtCall) {
    ++s.abortPolls;
    return PF_Interrupt_CANCEL;
  }
  return pollCancel(s);
}

PF_Err cbProgress(PF_ProgPtr ref, A_long current, A_long total) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst) return PF_Err_BAD_CALLBACK_PARAM;
  // Recorded before the poll, so a progress call that ends in a cancel is listed too.
  inst->session->progressCalls.emplace_back(current, total);
  if (inst->session->options().progressSink) inst->session->options().progressSink(current, total);
  return pollCancel(*inst->session);
}

PF_Err cbRegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info) {
  // Custom UI is accepted, but nothing of it is kept.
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
  // Only layer parameters can be requested here; 0 is held to the same test.
  if (index < 0 || size_t(index) >= inst->params.size() || inst->params[size_t(index)].def.param_type != PF_Param_LAYER)
    return PF_Err_INVALID_INDEX;
  HostSession& s = *inst->session;
  const double seconds = compSecondsOf(*inst, t, scale);
  std::memset(result, 0, sizeof *result);
  int w = 0, h = 0;
  if (index == 0) {
    // The current input is already at the frame's resolution, so its size isn't downsampled again.
    w = HostSession::ts().currentInput.width;
    h = HostSession::ts().currentInput.height;
  } else {
    // The value is worked out in a copy, leaving the slot's definition untouched.
    PF_ParamDef tmp = inst->params[size_t(index)].def;
    fillValue(s, inst->params[size_t(index)], seconds, tmp);
    if (const Layer* l = tmp.u.ld.dephault ? s.scene().layerById(unsigned(tmp.u.ld.dephault)) : nullptr) {
      const LayerPixels pixels = s.layerPixels(*l, seconds);  // the layer's own space
      // Downsampled like the rest of the frame.
      w = downsampledSide(pixels.width, s.options().downsampleX);
      h = downsampledSide(pixels.height, s.options().downsampleY);
    }
  }
  // The requested rectangle is ignored: the answer is always the whole layer. With no layer chosen
  // it is 0 by 0, which is still a success.
  result->result_rect = {0, 0, w, h};
  result->max_result_rect = {0, 0, w, h};
  result->par = {1, 1};
  result->ref_width = w;
  result->ref_height = h;
  // Only the request is stored, with a null world; cbCheckoutLayerPixels makes the pixels when
  // asked for this id. The time is kept because that call doesn't receive one.
  HostSession::ts().checkouts[checkoutId] = {index, checkoutId, seconds, nullptr};
  return PF_Err_NONE;
}

PF_Err cbGuidMixIn(PF_ProgPtr ref, A_u_long size, const void* buf) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || (!buf && size)) return PF_Err_BAD_CALLBACK_PARAM;
  const auto* b = static_cast<const uint8_t*>(buf);
  // Bytes are appended, so the key depends on the order of the calls as well as their content.
  // Size 0 with a null buffer adds nothing.
  HostSession::ts().cacheKey.insert(HostSession::ts().cacheKey.end(), b, b + size);
  return PF_Err_NONE;
}

PF_Err cbCheckoutLayerPixels(PF_ProgPtr ref, A_long checkoutId, PF_EffectWorld** pixels) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  *pixels = nullptr;
  auto it = HostSession::ts().checkouts.find(checkoutId);
  if (it == HostSession::ts().checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;  // never requested in pre-render
  LayerCheckout& c = it->second;
  // The world is made at the first check-out and reused until check-in, so repeated calls with one
  // id get the same pointer.
  if (!c.world) {
    // The input is at the frame's resolution already; another layer is downsampled like it.
    LayerPixels source;
    int dx = 1, dy = 1;
    if (c.index == 0) {
      source = LayerPixels::viewOf(HostSession::ts().currentInput);
    } else {
      PF_ParamDef tmp = inst->params[size_t(c.index)].def;
      fillValue(s, inst->params[size_t(c.index)], c.seconds, tmp);
      if (const Layer* l = s.scene().layerById(unsigned(tmp.u.ld.dephault))) source = s.layerPixels(*l, c.seconds);
      dx = s.options().downsampleX;
      dy = s.options().downsampleY;
    }
    // This is a success with *pixels left null, so a plug-in has to test the pointer as well as
    // the error.
    if (source.width <= 0) return PF_Err_NONE;  // no layer: no pixels
    c.world = s.newWorldOf(source, dx, dy, HostSession::ts().currentBits);
  }
  *pixels = &c.world->world;
  return PF_Err_NONE;
}

PF_Err cbCheckinLayerPixels(PF_ProgPtr ref, A_long checkoutId) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst) return PF_Err_BAD_CALLBACK_PARAM;
  HostSession& s = *inst->session;
  auto it = HostSession::ts().checkouts.find(checkoutId);
  if (it == HostSession::ts().checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;
  if (it->second.world) s.disposeWorld(it->second.world);
  // The request itself stays in the map, so the same id can be checked out again and gets a newly
  // made world. Checking in twice does nothing more.
  it->second.world = nullptr;
  return PF_Err_NONE;
}

PF_Err cbCheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  EffectInstance* inst = instanceOf(ref);
  if (!inst || !output) return PF_Err_BAD_CALLBACK_PARAM;
  // The plug-in gets the output world itself, not a copy, and writes its result straight into it.
  HostWorld* w = HostSession::ts().outputWorld;
  *output = w ? &w->world : nullptr;
  return w ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;  // only smart render has an output
}

PF_PreRenderCallbacks g_preCbs = {NMB_LOCKED(cbCheckoutLayer), NMB_LOCKED(cbGuidMixIn)};
PF_InteractCallbacks interactCallbacks() {
  // Positional, in the order of PF_InteractCallbacks.
  return {NMB_LOCKED(cbCheckoutParam), NMB_LOCKED(cbCheckinParam), NMB_LOCKED(cbAddParam), NMB_LOCKED(cbAbort),
          NMB_LOCKED(cbProgress), NMB_LOCKED(cbRegisterUi)};
}
PF_SmartRenderCallbacks g_smartCbs = {NMB_LOCKED(cbCheckoutLayerPixels), NMB_LOCKED(cbCheckinLayerPixels),
                                      NMB_LOCKED(cbCheckoutOutput)};

// Registration callbacks: the plug-in tells who it is.
HostSession::Registration* g_registering = nullptr;
A_Err cbPluginData(void*, const A_char* name, const A_char* matchName, const A_char* category, const A_char* entry,
                   A_long kind, A_long major, A_long minor, A_long, const A_char*) {
  // Outside a registration there is nowhere to store the answer, so the call is refused. Null
  // strings become empty ones.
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
  // cbPluginData does the shared work but also sets called2. The earlier state is saved and put
  // back, so a plug-in that uses only this call ends with called3 set and called2 false.
  const bool had2 = g_registering && g_registering->called2;
  A_Err e = cbPluginData(in, name, matchName, category, entry, kind, major, minor, reserved, url);
  if (e) return e;
  g_registering->called2 = had2;
  g_registering->called3 = true;
  g_registering->keywords = keywords ? keywords : "";
  g_registering->description = description ? description : "";
  return PF_Err_NONE;
}

std::string colourText(const PF_Pixel& c) {
  // Three decimals give the same 8-bit value back (255 x 0.0005 is well below half a step).
  auto unit = [](int v) {
    // Component 128 gives "0.502", and 0.502 x 255 = 128.01 rounds back to 128.
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", v / 255.0);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    // The decimal point stops the trimming of zeros, so "1.000" becomes "1." and then "1", and 0
    // comes out as "0" rather than as empty text.
    if (s.back() == '.') s.pop_back();
    return s;
  };
  return "[" + unit(c.red) + "," + unit(c.green) + "," + unit(c.blue) + "]";
}

std::string valueText(const PF_ParamDef& p) {
  char buf[96];
  switch (p.param_type) {
    // %g keeps six significant digits, so the text can be less exact than the value.
    case PF_Param_FLOAT_SLIDER: std::snprintf(buf, sizeof buf, "%g", p.u.fs_d.value); return buf;
    case PF_Param_ANGLE: std::snprintf(buf, sizeof buf, "%g", PF_FixedToDouble(p.u.ad.value)); return buf;
    case PF_Param_CHECKBOX: return p.u.bd.value ? "1" : "0";
    case PF_Param_POPUP: return std::to_string(p.u.pd.value);
    case PF_Param_COLOR: return colourText(p.u.cd.value);
    case PF_Param_LAYER: return std::to_string(p.u.ld.dephault);
    // Types without a simple value, arbitrary data among them, give empty text.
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

// Reads text as JSON where it can and as a plain string where it can't: 12 gives a number, [1,0,0]
// an array, and the bare word Low the string "Low".
json parseValueText(const std::string& text, const std::string& where) {
  try {
    return parseBoundedJson(text);
  } catch (const JsonTooDeep& e) {
    // Text nested too deeply is an error, not a string.
    throw std::runtime_error(valueTooDeep(where, e));
  } catch (const json::out_of_range& e) {
    // A number such as 1e999 is well-formed JSON but too large for a double. It is reported,
    // because keeping it as text would hide the mistake.
    throw std::runtime_error(where + ": the value is not JSON: " + numberOverflowProblem(text, e));
  } catch (const json::parse_error&) {
    return text;
  }
}


}  // namespace detail
}  // namespace vhost
