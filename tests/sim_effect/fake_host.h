// A minimal in-process host for the simulation effect's tests: handles with
// exact sizes (so a short block is really short), the add-parameter and
// register-UI callbacks, and a basic suite with the PF Interface, Layer and
// Utility suites. An instance's layer id is its effect reference's value.
#pragma once

#include <nmb_host/suites.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace fakehost {

struct Block {
  void* ptr = nullptr;  // first member: a PF_Handle points here
  std::vector<uint8_t> bytes;
  int locks = 0;
};

struct State {
  std::set<Block*> live;
  bool failNewHandle = false;
  bool failLock = false;
  std::vector<PF_ParamDef> added;
  PF_CustomUIInfo ui{};
  int uiCalls = 0;
  PF_Err addParamError = 0;
  int registerCalls = 0;
};

inline State& state() {
  static State s;
  return s;
}

inline PF_Handle newHandle(A_u_long size) {
  if (state().failNewHandle) return nullptr;
  auto* b = new Block;
  b->bytes.assign(size, 0xCD);  // fresh blocks hold garbage, as a host's may
  b->ptr = b->bytes.data();
  state().live.insert(b);
  return reinterpret_cast<PF_Handle>(&b->ptr);
}
inline Block* blockOf(PF_Handle h) { return reinterpret_cast<Block*>(h); }
inline void* lockHandle(PF_Handle h) {
  if (!h || state().failLock) return nullptr;
  ++blockOf(h)->locks;
  return blockOf(h)->ptr;
}
inline void unlockHandle(PF_Handle h) {
  if (h) --blockOf(h)->locks;
}
inline void disposeHandle(PF_Handle h) {
  if (!h) return;
  state().live.erase(blockOf(h));
  delete blockOf(h);
}
inline A_u_long handleSize(PF_Handle h) { return h ? A_u_long(blockOf(h)->bytes.size()) : 0; }
inline PF_Err resizeHandle(A_u_long size, PF_Handle* h) {
  if (!h || !*h) return PF_Err_BAD_CALLBACK_PARAM;
  Block* b = blockOf(*h);
  b->bytes.resize(size, 0);
  b->ptr = b->bytes.data();
  return PF_Err_NONE;
}
// A handle holding exactly these bytes.
inline PF_Handle handleWith(const void* bytes, size_t size) {
  PF_Handle h = newHandle(A_u_long(size));
  if (size) std::memcpy(*h, bytes, size);
  return h;
}
template <typename T>
T read(PF_Handle h) {
  T v;
  std::memcpy(&v, *h, sizeof v);
  return v;
}

inline A_long hostSprintf(A_char* buffer, const A_char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
  va_end(args);
  return n;
}

// Checks a parameter back in: nothing to release.
inline PF_Err checkin(PF_ProgPtr, PF_ParamDef*) { return PF_Err_NONE; }

inline PF_Err addParam(PF_ProgPtr, PF_ParamIndex, PF_ParamDef* def) {
  if (state().addParamError) return state().addParamError;
  state().added.push_back(*def);
  return PF_Err_NONE;
}
inline PF_Err registerUi(PF_ProgPtr, PF_CustomUIInfo* info) {
  state().ui = *info;
  ++state().uiCalls;
  return PF_Err_NONE;
}

// Suites.
inline A_Err getEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
  *layer = reinterpret_cast<AEGP_LayerH>(ref);
  return 0;
}
inline A_Err getLayerId(AEGP_LayerH layer, AEGP_LayerIDVal* id) {
  *id = AEGP_LayerIDVal(reinterpret_cast<uintptr_t>(layer));
  return 0;
}
inline A_Err registerWithAegp(void*, const A_char*, AEGP_PluginID* id) {
  ++state().registerCalls;
  *id = 42;
  return 0;
}
inline SPErr acquireSuite(const char* name, A_long, const void** suite) {
  static AEGP_PFInterfaceSuite1 pfi{};
  static AEGP_LayerSuite15 layers{};
  static AEGP_UtilitySuite13 util{};
  pfi.AEGP_GetEffectLayer = getEffectLayer;
  layers.AEGP_GetLayerID = getLayerId;
  util.AEGP_RegisterWithAEGP = registerWithAegp;
  *suite = nullptr;
  if (!std::strcmp(name, kAEGPPFInterfaceSuite)) *suite = &pfi;
  if (!std::strcmp(name, kAEGPLayerSuite)) *suite = &layers;
  if (!std::strcmp(name, kAEGPUtilitySuite)) *suite = &util;
  return *suite ? SPErr(kSPNoError) : SPErr(A_Err_MISSING_SUITE);
}
inline SPErr releaseSuite(const char*, A_long) { return kSPNoError; }

inline SPBasicSuite* basicSuite() {
  static SPBasicSuite basic{acquireSuite, releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &basic;
}

inline PF_UtilCallbacks* utils() {
  static PF_UtilCallbacks u{newHandle, lockHandle, unlockHandle, disposeHandle, handleSize, resizeHandle, {hostSprintf}};
  return &u;
}

// In-data of an instance on the layer with this id (0: no layer known).
inline PF_InData inData(uintptr_t layerId = 0, PF_Handle sequence = nullptr, bool suites = true) {
  PF_InData in{};
  in.utils = utils();
  in.inter.add_param = addParam;
  in.inter.register_ui = registerUi;
  in.effect_ref = reinterpret_cast<PF_ProgPtr>(layerId);
  in.pica_basicP = suites && layerId ? basicSuite() : nullptr;
  in.sequence_data = sequence;
  return in;
}

}  // namespace fakehost
