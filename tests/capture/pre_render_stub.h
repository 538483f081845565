// The pre-render callbacks a matte capture needs, with the layer check-outs
// counted; and the length of a 3-vector the capture tests compare.
#pragma once

#include <nmb_host/effect_api.h>

#include <cmath>

namespace capture_test {

struct PreRenderStub {
  PF_PreRenderInput input{};
  PF_PreRenderOutput output{};
  PF_PreRenderCallbacks cb{};
  PF_PreRenderExtra extra{&input, &output, &cb};
  static inline int checkouts = 0;
  static PF_Err checkout(PF_ProgPtr, PF_ParamIndex, A_long, const PF_RenderRequest*, A_long, A_long, A_u_long,
                         PF_CheckoutResult*) {
    ++checkouts;
    return PF_Err_NONE;
  }
  PreRenderStub() { cb.checkout_layer = checkout; }
};

inline float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace capture_test
