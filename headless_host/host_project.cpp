// Arbitrary-data values and the project: the host keeps each value as the
// plug-in's handle and reaches its contents only through the plug-in's
// arbitrary-data callbacks (new, dispose, copy, flat size, flatten,
// unflatten, compare, interpolate), as it does when a project is saved and
// opened again.
#include "host_internal.h"
#include "host_lock.h"

#include <nmb_os/printable.h>

#include <cstring>
#include <stdexcept>

namespace vhost {

using nlohmann::json;
using namespace detail;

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
    r.message = "no arbitrary-data control \"" + nmbos::printableName(key) + "\"";
    return r;
  }
  PF_Handle h = unflatten(*inst, index, bytes, r);
  if (!h) {
    note("control \"" + nmbos::printableName(key) + "\": " + r.message);
    return r;
  }
  disposeArb(*inst, index, slot->arbValue);
  slot->arbValue = h;
  return r;
}

size_t HostSession::arbitraryStoredSize(EffectInstance& inst, int index) {
  const PF_Handle h = inst.params[size_t(index)].arbValue;
  if (!h) return 0;
  A_u_long size = 0;
  PF_ArbParamsExtra extra{};
  extra.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
  extra.u.flat_size_func_params.arbH = h;
  extra.u.flat_size_func_params.flat_data_sizePLu = &size;
  return arbCall(inst, PF_ParamIndex(index), extra) ? 0 : size_t(size);
}

void HostSession::setArbitraryValue(EffectInstance& inst, int index, const Animated& value, const std::string& path) {
  EffectInstance::Slot& slot = inst.params[size_t(index)];
  const std::string control = "\"" + slot.name + "\"";
  const size_t storedSize = arbitraryStoredSize(inst, index);
  // Every value is read before any is kept: a refused one leaves the control as it was.
  std::vector<std::pair<double, PF_Handle>> read;
  auto readOne = [&](const json& given, double seconds, const std::string& where) {
    const std::vector<uint8_t> bytes = arbitraryControlBytes(given, control, storedSize, where);
    CommandResult r;
    const PF_Handle h = unflatten(inst, PF_ParamIndex(index), bytes, r);
    if (!h) throw std::runtime_error(where + ": " + r.message);
    read.emplace_back(seconds, h);
    // A plug-in that cannot use the bytes may keep another value without a word.
    std::vector<uint8_t> held;
    if (flatten(inst, PF_ParamIndex(index), h, held, r) && held != bytes) {
      const std::string why = arbitraryValueProblem(bytes);
      warn("warning: " + where + ": the plug-in did not keep " + given.dump() + " as given" +
           (why.empty() ? "" : " (" + why + ")") + ": " + control + " holds " + readableArbitrary(held).dump());
    }
  };
  try {
    if (value.animated())
      for (size_t i = 0; i < value.keys.size(); ++i)
        readOne(value.keys[i].value, value.keys[i].time, path + ".keys[" + std::to_string(i) + "]");
    else if (!value.constant.is_null() || value.expression.empty())  // null is no value, unless an expression stands
      readOne(value.constant, 0.0, path);
  } catch (...) {
    for (const auto& k : read) disposeArb(inst, PF_ParamIndex(index), k.second);
    throw;
  }
  if (read.empty()) return;
  for (const auto& k : slot.arbKeys) disposeArb(inst, PF_ParamIndex(index), k.second);
  slot.arbKeys.clear();
  if (value.animated()) {
    slot.arbKeys = std::move(read);
  } else {
    disposeArb(inst, PF_ParamIndex(index), slot.arbValue);
    slot.arbValue = read.front().second;
  }
}

void HostSession::setArbitraryText(EffectInstance& inst, int index, const std::string& text, const std::string& path) {
  Animated given;
  given.constant = arbitraryValueText(text, "\"" + inst.params[size_t(index)].name + "\"", arbitraryStoredSize(inst, index),
                                      path);
  setArbitraryValue(inst, index, given, path);
}

std::string HostSession::arbitraryText(EffectInstance& inst, int index, PF_Handle h) {
  std::vector<uint8_t> bytes;
  CommandResult r;
  if (!h || !flatten(inst, PF_ParamIndex(index), h, bytes, r)) return "";
  return readableArbitrary(bytes).dump();
}

std::string HostSession::arbitraryDefaultText(EffectInstance& inst, int index) {
  const PF_Handle given = inst.params[size_t(index)].def.u.arb_d.dephault;
  if (given) return arbitraryText(inst, index, given);
  // No default in the definition: the plug-in's new value is its default.
  PF_Handle fresh = nullptr;
  PF_ArbParamsExtra extra{};
  extra.which_function = PF_Arbitrary_NEW_FUNC;
  extra.u.new_func_params.arbPH = &fresh;
  if (arbCall(inst, PF_ParamIndex(index), extra)) fresh = nullptr;
  const std::string text = arbitraryText(inst, index, fresh);
  disposeArb(inst, PF_ParamIndex(index), fresh);
  return text;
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
    r.message = "no arbitrary value \"" + nmbos::printableName(key) + "\"";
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
