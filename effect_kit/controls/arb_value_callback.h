// The host's arbitrary-data requests (new, dispose, copy, flat size,
// flatten, unflatten, interpolate, compare) answered once for any flat value
// record. A record type supplies its traits:
//   static bool owns(int32_t id);
//   static void makeDefault(T& v, int32_t id);
//   static void copyValue(const T* src, int32_t id, T& out);  // src null: unreadable
//   static void unflatten(const void* bytes, size_t size, int32_t id, T& out);
//   static void interpolate(const T* l, const T* r, float t, int32_t id, T& out);
//   static bool equal(const T& a, const T& b);
// Every value read from the host goes through a size-checked lock: a handle
// or flat buffer shorter than the record is treated as unreadable.
#pragma once

#include "effect_kit/controls/host_handle.h"

#include <cstring>

template <typename T, typename Traits>
PF_Err answerArbRequest(const PF_InData* in, PF_ArbParamsExtra* extra) {
  if (!extra || !Traits::owns(extra->id)) return PF_Err_NONE;
  const int32_t id = extra->id;
  auto fresh = [&](PF_Handle& h, auto&& fill) -> PF_Err {
    h = newHostHandle(in, sizeof(T));
    if (!h) return PF_Err_OUT_OF_MEMORY;
    HostHandleLock lock(in, h, sizeof(T));
    if (lock.data()) {
      T v;
      fill(v);
      std::memcpy(lock.data(), &v, sizeof v);
    }
    return PF_Err_NONE;
  };
  switch (extra->which_function) {
    case PF_Arbitrary_NEW_FUNC: {
      if (!extra->u.new_func_params.arbPH) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Handle h = nullptr;
      const PF_Err err = fresh(h, [&](T& v) { Traits::makeDefault(v, id); });
      if (!err) *extra->u.new_func_params.arbPH = h;
      return err;
    }
    case PF_Arbitrary_DISPOSE_FUNC:
      disposeHostHandle(in, extra->u.dispose_func_params.arbH);
      return PF_Err_NONE;
    case PF_Arbitrary_COPY_FUNC: {
      auto& p = extra->u.copy_func_params;
      if (!p.dst_arbPH) return PF_Err_BAD_CALLBACK_PARAM;
      HostHandleLock src(in, p.src_arbH, sizeof(T));
      T copy;
      Traits::copyValue(src.as<const T>(), id, copy);
      src.release();
      PF_Handle h = nullptr;
      const PF_Err err = fresh(h, [&](T& v) { v = copy; });
      if (!err) *p.dst_arbPH = h;
      return err;
    }
    case PF_Arbitrary_FLAT_SIZE_FUNC:
      if (extra->u.flat_size_func_params.flat_data_sizePLu)
        *extra->u.flat_size_func_params.flat_data_sizePLu = A_u_long(sizeof(T));
      return PF_Err_NONE;
    case PF_Arbitrary_FLATTEN_FUNC: {
      auto& p = extra->u.flatten_func_params;
      HostHandleLock src(in, p.arbH, sizeof(T));
      if (src.data() && p.flat_dataPV && p.buf_sizeLu >= sizeof(T)) std::memcpy(p.flat_dataPV, src.data(), sizeof(T));
      return PF_Err_NONE;
    }
    case PF_Arbitrary_UNFLATTEN_FUNC: {
      auto& p = extra->u.unflatten_func_params;
      if (!p.arbPH) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Handle h = nullptr;
      const PF_Err err =
          fresh(h, [&](T& v) { Traits::unflatten(p.flat_dataPV, p.flat_dataPV ? p.buf_sizeLu : 0, id, v); });
      if (!err) *p.arbPH = h;
      return err;
    }
    case PF_Arbitrary_INTERP_FUNC: {
      auto& p = extra->u.interp_func_params;
      if (!p.interpPH) return PF_Err_BAD_CALLBACK_PARAM;
      T mixed;
      {
        HostHandleLock left(in, p.left_arbH, sizeof(T));
        HostHandleLock right(in, p.right_arbH, sizeof(T));
        Traits::interpolate(left.as<const T>(), right.as<const T>(), float(p.tF), id, mixed);
      }
      PF_Handle h = nullptr;
      const PF_Err err = fresh(h, [&](T& v) { v = mixed; });
      if (!err) *p.interpPH = h;
      return err;
    }
    case PF_Arbitrary_COMPARE_FUNC: {
      auto& p = extra->u.compare_func_params;
      if (!p.compareP) return PF_Err_BAD_CALLBACK_PARAM;
      HostHandleLock a(in, p.a_arbH, sizeof(T));
      HostHandleLock b(in, p.b_arbH, sizeof(T));
      const bool same = a.data() && b.data() && Traits::equal(*a.as<const T>(), *b.as<const T>());
      *p.compareP = same ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
      return PF_Err_NONE;
    }
    default:
      return PF_Err_NONE;  // print, print size and scan are not answered
  }
}
