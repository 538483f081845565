// Stored values shorter than their record in the control-change handler: a
// look preset never writes past a short ramp value, and Camera Cull never
// reads planes from a short cull value (an in-process host whose handles
// have exact sizes).
#include <gtest/gtest.h>

#include <vector>

#include "fake_host.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/reactions/user_changed_param.h"

namespace {

struct Params {
  Params() : defs(kControlCount), ptrs(kControlCount) {
    for (size_t i = 0; i < defs.size(); ++i) ptrs[i] = &defs[i];
  }
  PF_ParamDef** get() { return ptrs.data(); }
  std::vector<PF_ParamDef> defs;
  std::vector<PF_ParamDef*> ptrs;
};

constexpr int32_t kFirePreset = 410, kFireRamp = 409, kFirePhysicality = 408;

}  // namespace

TEST(ShortStoredValues, LookPresetLeavesAShortRampAloneButSetsThePhysicality) {
  struct Case {
    size_t bytes;
    bool filled;
  };
  for (const Case c : {Case{100, false}, Case{sizeof(Ramp) - 1, false}, Case{sizeof(Ramp), true}}) {
    const std::vector<uint8_t> pattern(c.bytes, 0xAB);
    PF_Handle ramp = fakehost::handleWith(pattern.data(), pattern.size());
    Params p;
    p.defs[kFirePreset].param_type = PF_Param_POPUP;
    p.defs[kFirePreset].u.pd.value = 3;  // Blackbody
    p.defs[kFireRamp].param_type = PF_Param_ARBITRARY_DATA;
    p.defs[kFireRamp].u.arb_d.value = ramp;
    p.defs[kFirePhysicality].param_type = PF_Param_FLOAT_SLIDER;
    p.defs[kFirePhysicality].u.fs_d.value = 0.5;
    PF_InData in = fakehost::inData();
    PF_OutData out{};
    PF_UserChangedParamExtra extra{kFirePreset};
    ASSERT_EQ(userChangedParam(&in, &out, p.get(), &extra), PF_Err_NONE);

    const std::vector<uint8_t>& bytes = fakehost::blockOf(ramp)->bytes;
    ASSERT_EQ(bytes.size(), c.bytes) << "the stored value changed size";
    EXPECT_EQ(bytes != pattern, c.filled) << c.bytes;
    EXPECT_EQ((p.defs[kFireRamp].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE) != 0, c.filled) << c.bytes;
    EXPECT_EQ(p.defs[kFirePhysicality].u.fs_d.value, 1.0) << c.bytes;
    EXPECT_EQ(fakehost::blockOf(ramp)->locks, 0);
    fakehost::disposeHandle(ramp);
  }
}
