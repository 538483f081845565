/*
 * Adds the effect's controls to the host and keeps their enabled state in step with the switches.
 * The control table is compiled in as kRows, and compile-time checks tie each row's place to its
 * control index, which both the lookup by index and the host's numbering depend on. At setup the
 * rows are built and appended one by one. On a UI update kRules is walked, and each condition is
 * worked out from the passed parameters and applied to its whole group of controls.
 */
#include "render_effect/frame/render_control_list.h"

#include "effect_kit/controls/param_disabled.h"

#include <nmb_host/suite_handler.h>

#include <cstring>

namespace {

constexpr ControlRow kRows[] = {
#include "render_effect/frame/render_controls_table.inc"
};
// One less than the count because the host's input layer takes index 0 and has no row.
static_assert(std::size(kRows) == kRenderControlCount - 1);

// renderControlRow reads slot index - 1 without searching, so a row out of place would hand back
// another control; the row of index 48, for example, has to sit at slot 47.
constexpr bool rowsInIndexOrder() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].index != int32_t(i + 1)) return false;
  return true;
}
static_assert(rowsInIndexOrder());

// Controls greyed out by each rule, in the order the rules apply.
constexpr int16_t kSmokeControls[] = {49, 50, 51, 52, 67, 69, 68, 63};
constexpr int16_t kSmokeColourControls[] = {62};
constexpr int16_t kFireControls[] = {83, 84, 85, 74, 75, 90, 101, 103, 77, 102, 81};
constexpr int16_t kScatterControls[] = {107, 116, 117, 121, 122, 123, 124, 125, 108, 111, 110, 114, 128, 118};
constexpr int16_t kScatterRangeControls[] = {119, 120};
// Their switch, 128, is itself in kScatterControls, so the mask condition tests Render Scatter as
// well; otherwise these would stay enabled under a greyed switch.
constexpr int16_t kScatterMaskControls[] = {129, 130, 131, 132};
constexpr int16_t kCompLightControls[] = {170, 169};
constexpr int16_t kAlwaysControls[] = {168, 166, 167};
constexpr int16_t kAoControls[] = {175, 176};
constexpr int16_t kOccluderControls[] = {182, 183, 184, 185, 186, 187, 190};
constexpr int16_t kShadowOpacityControls[] = {188};
constexpr int16_t kShadowSoftnessControls[] = {189};

// The groups share no control, so each control takes its state from one rule alone. A control put
// in two groups would end with the state set by the later rule.
constexpr EnableRule kRules[] = {
    {EnableWhen::RenderSmoke, kSmokeControls},
    {EnableWhen::SmokeColourConstant, kSmokeColourControls},
    {EnableWhen::RenderFire, kFireControls},
    {EnableWhen::RenderScatter, kScatterControls},
    {EnableWhen::ScatterOwnRange, kScatterRangeControls},
    {EnableWhen::ScatterMask, kScatterMaskControls},
    {EnableWhen::CompLights, kCompLightControls},
    {EnableWhen::Always, kAlwaysControls},
    {EnableWhen::RenderSmoke, kAoControls},
    {EnableWhen::OccludeFromLayer, kOccluderControls},
    {EnableWhen::OccluderShadows, kShadowOpacityControls},
    {EnableWhen::OccluderSoftness, kShadowSoftnessControls},
};

// A checkbox is on when passed with a non-zero value.
bool isOn(PF_ParamDef* params[], int32_t index) { return params && params[index] && params[index]->u.bd.value != 0; }
// A popup's 1-based value; 0 when not passed.
int32_t popupValue(PF_ParamDef* params[], int32_t index) {
  return params && params[index] ? int32_t(params[index]->u.pd.value) : 0;
}

}  // namespace

std::span<const ControlRow> renderControlRows() { return kRows; }

const ControlRow* renderControlRow(int32_t index) {
  if (index < 1 || index >= kRenderControlCount) return nullptr;
  return &kRows[index - 1];
}

PF_Err renderEffectParamsSetup(PF_InData* in, PF_OutData* out) {
  if (!in || !out || !in->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
  for (const ControlRow& row : kRows) {
    PF_ParamDef def;
    if (PF_Err err = buildControlDef(in, row, def)) return err;
    // The -1 appends at the end of the list, so the order of the rows gives each control its
    // index.
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  }
  out->num_params = kRenderControlCount;
  if (!in->inter.register_ui) return PF_Err_NONE;
  PF_CustomUIInfo ui;
  std::memset(&ui, 0, sizeof ui);
  ui.events = PF_CustomEFlag_COMP | PF_CustomEFlag_EFFECT;
  return in->inter.register_ui(in->effect_ref, &ui);
}

std::span<const EnableRule> enableRules() { return kRules; }

bool enableConditionHolds(EnableWhen when, PF_ParamDef* params[]) {
  switch (when) {
    case EnableWhen::RenderSmoke: return isOn(params, rc::kRenderSmoke);
    case EnableWhen::SmokeColourConstant:
      // A popup that was not passed reads as 0, so it does not pass for the first entry and the
      // colour control is greyed.
      return isOn(params, rc::kRenderSmoke) && popupValue(params, rc::kSmokeColourSource) == 1;
    case EnableWhen::RenderFire: return isOn(params, rc::kRenderFire);
    case EnableWhen::RenderScatter: return isOn(params, rc::kRenderScatter);
    case EnableWhen::ScatterOwnRange: return isOn(params, rc::kRenderScatter) && !isOn(params, rc::kUseFiresRange);
    case EnableWhen::ScatterMask: return isOn(params, rc::kRenderScatter) && isOn(params, rc::kEnableScatterMask);
    case EnableWhen::CompLights: return isOn(params, rc::kUseCompLights);
    case EnableWhen::Always: return true;
    case EnableWhen::OccludeFromLayer: return isOn(params, rc::kOccludeFromLayer);
    case EnableWhen::OccluderShadows: return isOn(params, rc::kOccludeFromLayer) && isOn(params, rc::kCastShadows);
    case EnableWhen::OccluderSoftness:
      return isOn(params, rc::kOccludeFromLayer) &&
             (isOn(params, rc::kCastShadows) || isOn(params, rc::kShadowTheSmoke));
  }
  return false;
}

PF_Err renderEffectUpdateParamsUi(PF_InData* in, PF_OutData*, PF_ParamDef* params[]) {
  // The suite is taken before the loop, so a failure to get it leaves the controls as they were.
  SuiteScope<PF_ParamUtilsSuite3> utils(in ? in->pica_basicP : nullptr, kPFParamUtilsSuite,
                                        kPFParamUtilsSuiteVersion3, PF_Err(A_Err_MISSING_SUITE));
  for (const EnableRule& rule : kRules) {
    const bool enabled = enableConditionHolds(rule.when, params);
    for (int16_t index : rule.controls) setParamDisabled(in, utils.get(), params, index, !enabled);
  }
  return PF_Err_NONE;
}
