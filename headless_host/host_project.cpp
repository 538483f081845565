// Arbitrary-data values and the project: the host keeps each value as the
// plug-in's handle and reaches its contents only through the plug-in's
// arbitrary-data callbacks (new, dispose, copy, flat size, flatten,
// unflatten, compare, interpolate), as it does when a project is saved and
// opened again.
#include "host_internal.h"
#include "host_lock.h"

#include <cstring>
#include <stdexcept>

namespace vhost {

using nlohmann::json;
using namespace detail;

namespace detail {

namespace {

void putI32(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
void putF32(std::vector<uint8_t>& b, size_t at, double v) {
  const float f = float(v);
  std::memcpy(&b[at], &f, 4);
}
double field(const json& row, size_t i, const std::string& what) {
  if (!row.is_array() || i >= row.size() || !row[i].is_number()) throw std::runtime_error(what + ": a number is missing");
  return row[i].get<double>();
}

// The stored forms of the effects' readable values: little-endian records,
// the same bytes a project holds.
struct ReadableKind {
  const char* key;
  size_t bytes;
  size_t minItems, maxItems;
};
constexpr ReadableKind kRamp{"stops", 652, 2, 32};     // int32 count, 32 x {pos, r, g, b, int32 blend}, selected, hovered
constexpr ReadableKind kKelvin{"kelvin", 16, 2, 2};    // float min, max, int32 active, hovered
constexpr ReadableKind kCurve{"points", 72, 2, 8};     // int32 version 1, int32 count, float x[8], float y[8]

}  // namespace

std::vector<uint8_t> arbitraryBytes(const json& value, const std::string& what) {
  if (value.is_string()) return hexBytes(value.get<std::string>());
  if (!value.is_object() || value.size() != 1)
    throw std::runtime_error(what + ": an arbitrary value is \"hex:...\", {\"stops\": ...}, {\"kelvin\": ...} or "
                                    "{\"points\": ...}");
  for (const ReadableKind& k : {kRamp, kKelvin, kCurve}) {
    if (!value.contains(k.key)) continue;
    const json& items = value[k.key];
    if (!items.is_array() || items.size() < k.minItems || items.size() > k.maxItems)
      throw std::runtime_error(what + ": \"" + k.key + "\" needs " + std::to_string(k.minItems) + " to " +
                               std::to_string(k.maxItems) + " entries");
    std::vector<uint8_t> b(k.bytes, 0);
    if (std::string(k.key) == "stops") {
      putI32(b, 0, int32_t(items.size()));
      for (size_t i = 0; i < items.size(); ++i) {
        const json& s = items[i];  // [position, r, g, b] or [position, r, g, b, blend]
        const size_t at = 4 + 20 * i;
        for (size_t c = 0; c < 4; ++c) putF32(b, at + 4 * c, field(s, c, what));
        putI32(b, at + 16, s.size() > 4 ? int32_t(field(s, 4, what)) : 1);
      }
      putI32(b, 644, -1);
      putI32(b, 648, -1);
    } else if (std::string(k.key) == "kelvin") {
      putF32(b, 0, field(items, 0, what));
      putF32(b, 4, field(items, 1, what));
      putI32(b, 8, -1);
      putI32(b, 12, -1);
    } else {
      putI32(b, 0, 1);
      putI32(b, 4, int32_t(items.size()));
      for (size_t i = 0; i < items.size(); ++i) {
        putF32(b, 8 + 4 * i, field(items[i], 0, what));
        putF32(b, 40 + 4 * i, field(items[i], 1, what));
      }
    }
    return b;
  }
  throw std::runtime_error(what + ": unknown arbitrary value form");
}

}  // namespace detail

PF_Err HostSession::arbCall(EffectInstance& inst, PF_ParamIndex index, PF_ArbParamsExtra& extra) {
  extra.id = index >= 0 && size_t(index) < inst.params.size() ? inst.params[size_t(index)].def.u.arb_d.id : 0;
  EffectInstance* caller = ts().current;
  PF_InData in = makeInData(inst, 0);
  PF_OutData out = inst.out;
  const CommandResult r = call(inst, PF_Cmd_ARBITRARY_CALLBACK, in, out, nullptr, &extra);
  ts().current = caller;
  return r.err;
}

PF_Handle HostSession::interpolateArb(EffectInstance& inst, PF_ParamIndex index, PF_Handle left, PF_Handle right,
                                      double t) {
  PF_ArbParamsExtra extra{};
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
  if (arbCall(inst, index, extra)) {
    disposeHostHandle(result);
    return nullptr;
  }
  return result;
}

PF_Handle HostSession::unflatten(EffectInstance& inst, PF_ParamIndex index, const std::vector<uint8_t>& bytes,
                                 CommandResult& r) {
  PF_ArbParamsExtra extra{};
  PF_Handle h = nullptr;
  extra.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
  extra.u.unflatten_func_params.buf_sizeLu = A_u_long(bytes.size());
  // A copy of exactly the stored size: a plug-in that reads past it shows under a checker.
  std::vector<uint8_t> stored(bytes);
  extra.u.unflatten_func_params.flat_dataPV = stored.empty() ? nullptr : stored.data();
  extra.u.unflatten_func_params.arbPH = &h;
  r.err = arbCall(inst, index, extra);
  if (r.err || !hostHandleOf(h)) {
    if (!r.err) r.err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = "the plug-in refused " + std::to_string(bytes.size()) + " stored bytes (" + describeError(r.err) + ")";
    if (hostHandleOf(h)) disposeArb(inst, index, h);
    return nullptr;
  }
  return h;
}

bool HostSession::flatten(EffectInstance& inst, PF_ParamIndex index, PF_Handle h, std::vector<uint8_t>& bytes,
                          CommandResult& r) {
  PF_ArbParamsExtra extra{};
  A_u_long size = 0;
  extra.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
  extra.u.flat_size_func_params.arbH = h;
  extra.u.flat_size_func_params.flat_data_sizePLu = &size;
  if ((r.err = arbCall(inst, index, extra))) {
    r.message = "flat size failed (" + describeError(r.err) + ")";
    return false;
  }
  bytes.assign(size, 0);
  extra = PF_ArbParamsExtra{};
  extra.which_function = PF_Arbitrary_FLATTEN_FUNC;
  extra.u.flatten_func_params.arbH = h;
  extra.u.flatten_func_params.buf_sizeLu = size;
  extra.u.flatten_func_params.flat_dataPV = bytes.empty() ? nullptr : bytes.data();
  if ((r.err = arbCall(inst, index, extra))) {
    r.message = "flatten failed (" + describeError(r.err) + ")";
    return false;
  }
  return true;
}

void HostSession::disposeArb(EffectInstance& inst, PF_ParamIndex index, PF_Handle h) {
  if (!h) return;
  PF_ArbParamsExtra extra{};
  extra.which_function = PF_Arbitrary_DISPOSE_FUNC;
  extra.u.dispose_func_params.arbH = h;
  if (arbCall(inst, index, extra)) note("the plug-in failed to dispose an arbitrary value");
}

CommandResult HostSession::loadArbitraryBytes(const std::string& key, const std::vector<uint8_t>& bytes,
                                              const std::string& instance) {
  HostLockScope lock;
  CommandResult r;
  EffectInstance* inst = findInstance(instance);
  int index = -1;
  EffectInstance::Slot* slot = inst ? findSlot(*inst, key, &index) : nullptr;
  if (!slot || slot->def.param_type != PF_Param_ARBITRARY_DATA) {
    r.err = PF_Err_INVALID_INDEX;
    r.message = "no arbitrary-data control \"" + key + "\"";
    return r;
  }
  PF_Handle h = unflatten(*inst, index, bytes, r);
  if (!h) {
    note("control \"" + key + "\": " + r.message);
    return r;
  }
  disposeArb(*inst, index, slot->arbValue);
  slot->arbValue = h;
  return r;
}

CommandResult HostSession::flattenArbitrary(const std::string& key, std::vector<uint8_t>& bytes,
                                            const std::string& instance) {
  HostLockScope lock;
  CommandResult r;
  EffectInstance* inst = findInstance(instance);
  int index = -1;
  EffectInstance::Slot* slot = inst ? findSlot(*inst, key, &index) : nullptr;
  if (!slot || !slot->arbValue) {
    r.err = PF_Err_INVALID_INDEX;
    r.message = "no arbitrary value \"" + key + "\"";
    return r;
  }
  flatten(*inst, index, slot->arbValue, bytes, r);
  return r;
}

CommandResult HostSession::reopenProject() { return reopenProject({}); }

CommandResult HostSession::reopenProject(const std::vector<std::vector<uint8_t>>& storedSequenceData) {
  HostLockScope lock;
  CommandResult r;
  for (size_t instanceIndex = 0; instanceIndex < instances_.size(); ++instanceIndex) {
    EffectInstance& inst = *instances_[instanceIndex];
    // Save: every arbitrary value as its flat bytes, then back through unflatten,
    // compared with the value it replaces.
    for (size_t i = 0; i < inst.params.size(); ++i) {
      EffectInstance::Slot& slot = inst.params[i];
      std::vector<PF_Handle*> values;
      if (slot.arbValue) values.push_back(&slot.arbValue);
      for (auto& k : slot.arbKeys) values.push_back(&k.second);
      for (PF_Handle* value : values) {
        std::vector<uint8_t> bytes;
        if (!flatten(inst, PF_ParamIndex(i), *value, bytes, r)) return r;
        PF_Handle reopened = unflatten(inst, PF_ParamIndex(i), bytes, r);
        if (!reopened) return r;
        PF_ArbCompareResult same = PF_ArbCompare_NOT_EQUAL;
        PF_ArbParamsExtra extra{};
        extra.which_function = PF_Arbitrary_COMPARE_FUNC;
        extra.u.compare_func_params.a_arbH = *value;
        extra.u.compare_func_params.b_arbH = reopened;
        extra.u.compare_func_params.compareP = &same;
        if (arbCall(inst, PF_ParamIndex(i), extra) || same != PF_ArbCompare_EQUAL)
          note("control \"" + slot.name + "\" changed over a save and reopen");
        disposeArb(inst, PF_ParamIndex(i), *value);
        *value = reopened;
      }
    }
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
    // Reopen: the project holds only the flat bytes; resetup gets a handle of them.
    PF_Handle stored = nullptr;
    const std::vector<uint8_t>* given =
        instanceIndex < storedSequenceData.size() && !storedSequenceData[instanceIndex].empty()
            ? &storedSequenceData[instanceIndex]
            : nullptr;
    if (HostHandle* fh = hostHandleOf(flat)) {
      if (!given) {
        stored = newHostHandle(fh->size);
        if (fh->size) std::memcpy(*stored, fh->ptr, fh->size);
      }
      disposeHostHandle(flat);
    }
    if (given) {
      stored = newHostHandle(given->size());
      std::memcpy(*stored, given->data(), given->size());
    }
    in = makeInData(inst, 0);
    in.sequence_data = stored;
    out = inst.out;
    out.sequence_data = stored;
    r = call(inst, PF_Cmd_SEQUENCE_RESETUP, in, out, nullptr, nullptr);
    inst.sequenceData = out.sequence_data;
    if (stored && out.sequence_data != stored) disposeHostHandle(stored);
    if (r.err) return r;
  }
  return r;
}

}  // namespace vhost
