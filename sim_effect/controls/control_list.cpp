/*
 * Turns a constant table of control rows into host parameter definitions and answers lookups by
 * control index from the same table. paramsSetup walks the rows in order, buildControlDef fills
 * one definition per row, and the arbitrary-data kinds also receive a default value written into a
 * newly made host handle. The position of a row in the table decides its host index, so
 * registration and lookup agree only while the rows stay in index order.
 */
#include "sim_effect/controls/control_list.h"

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"

#include <cstring>

namespace {

constexpr ControlRow kRows[] = {
#include "sim_effect/controls/controls_table.inc"
};
// Index 0, the input layer, has no row, so a count of 526 needs exactly 525 rows here.
static_assert(std::size(kRows) == kControlCount - 1);

// Makes, locks, fills and unlocks a default value handle; null when the host
// gives no handle (a failed lock leaves it unfilled).
template <typename T, typename Fill>
PF_Handle newFilledHandle(const PF_InData* in, Fill fill) {
  PF_Handle h = newHostHandle(in, sizeof(T));
  if (!h) return nullptr;
  HostHandleLock lock(in, h, sizeof(T));
  if (lock.data()) {
    // The value is built in a local and copied in as bytes, so the block's address need not suit
    // the alignment of T.
    T v;
    fill(v);
    std::memcpy(lock.data(), &v, sizeof v);
  }
  return h;
}

// None and CameraCull end in the null default; the camera cull value is made by newCameraCullData
// in buildControlDef instead.
PF_Handle newArbDefault(const PF_InData* in, ArbDefault kind) {
  switch (kind) {
    case ArbDefault::CurveConstant: return newDefaultCurveHandle(in);
    case ArbDefault::CurveRising: return newFilledHandle<Curve>(in, fillCurveRising);
    case ArbDefault::CurveFalling: return newFilledHandle<Curve>(in, fillCurveFalling);
    case ArbDefault::CurveFivePoint: return newFilledHandle<Curve>(in, fillCurveDefault5);
    case ArbDefault::CurveBell: return newFilledHandle<Curve>(in, fillCurveDefaultMulti);
    case ArbDefault::RampBlackToWhite: return newFilledHandle<Ramp>(in, fillBlackToWhiteRamp);
    case ArbDefault::RampGreySmoke: return newFilledHandle<Ramp>(in, fillGreySmokeRamp);
    case ArbDefault::RampWhite: return newFilledHandle<Ramp>(in, fillWhiteRamp);
    case ArbDefault::RampClassicFire: return newFilledHandle<Ramp>(in, fillClassicFireRamp);
    case ArbDefault::RampIntensity: return newFilledHandle<Ramp>(in, fillIntensityRampDefault);
    case ArbDefault::Kelvin1000: return newFilledHandle<KelvinRange>(in, fillKelvinDefault1000);
    case ArbDefault::Kelvin1600: return newFilledHandle<KelvinRange>(in, fillKelvinDefault1600);
    default: return nullptr;
  }
}

// Four kinds share the host's arbitrary-data type, so the host type alone cannot tell a ramp from
// a curve; isRampParam therefore looks at the row's kind.
PF_ParamType hostType(ControlKind k) {
  switch (k) {
    case ControlKind::Float: return PF_Param_FLOAT_SLIDER;
    case ControlKind::Popup: return PF_Param_POPUP;
    case ControlKind::Checkbox: return PF_Param_CHECKBOX;
    case ControlKind::Button: return PF_Param_BUTTON;
    case ControlKind::Layer: return PF_Param_LAYER;
    case ControlKind::Colour: return PF_Param_COLOR;
    case ControlKind::Angle: return PF_Param_ANGLE;
    case ControlKind::Ramp:
    case ControlKind::KelvinRange:
    case ControlKind::Curve:
    case ControlKind::Data: return PF_Param_ARBITRARY_DATA;
    case ControlKind::GroupStart: return PF_Param_GROUP_START;
    case ControlKind::GroupEnd: return PF_Param_GROUP_END;
  }
  return PF_Param_RESERVED;
}

}  // namespace

std::span<const ControlRow> controlRows() { return kRows; }

// Row 0 belongs to index 1: index 525 gives kRows[524], while 0 and 526 give null. The lookup goes
// by position and does not consult the row's own index field.
const ControlRow* controlRow(int32_t index) {
  if (index < 1 || index >= kControlCount) return nullptr;
  return &kRows[index - 1];
}

char* copyBoundedName(char* destination, const char* name, size_t size) {
  if (!destination || size == 0) return destination;
  size_t n = 0;
  // Stopping at n + 1 < size keeps one byte for the terminator: with size 4, "Smoke" stops at n =
  // 3 and becomes "Smo". A null name gives an empty string.
  if (name)
    while (n + 1 < size && name[n]) ++n;
  if (n) std::memcpy(destination, name, n);
  destination[n] = 0;
  return destination;
}

PF_Handle newDefaultCurveHandle(const PF_InData* in) { return newFilledHandle<Curve>(in, fillCurveConstant); }

PF_Err buildControlDef(const PF_InData* in, const ControlRow& row, PF_ParamDef& def) {
  // Later steps write only the fields their kind needs; the rest, such as the current value handle
  // of an arbitrary-data control, stay zero.
  std::memset(&def, 0, sizeof def);
  def.param_type = hostType(row.kind);
  // A group end takes neither a name nor these three flags, but the UI flags below and the disk id
  // still apply to it.
  if (row.kind != ControlKind::GroupEnd) {
    copyBoundedName(def.name, row.name, sizeof def.name);
    if (row.flags & kSupervise) def.flags |= PF_ParamFlag_SUPERVISE;
    if (row.flags & kCannotTimeVary) def.flags |= PF_ParamFlag_CANNOT_TIME_VARY;
    if (row.flags & kStartCollapsed) def.flags |= PF_ParamFlag_START_COLLAPSED;
  }
  if (row.flags & kHidden) def.ui_flags |= PF_PUI_INVISIBLE;
  if (row.flags & kCustomDrawn) {
    def.ui_flags |= PF_PUI_CONTROL;
    def.ui_width = row.uiWidth;
    def.ui_height = row.uiHeight;
  }
  // Each case fills a different member of the union def.u, so it must match the host type chosen
  // above.
  switch (row.kind) {
    case ControlKind::Float: {
      PF_FloatSliderDef& f = def.u.fs_d;
      f.value = row.dflt;
      f.dephault = row.dflt;
      f.valid_min = row.validMin;
      f.valid_max = row.validMax;
      f.slider_min = row.sliderMin;
      f.slider_max = row.sliderMax;
      f.precision = row.decimals;
      f.display_flags = row.percent ? PF_ValueDisplayFlag_PERCENT : PF_ValueDisplayFlag_NONE;
      break;
    }
    case ControlKind::Popup:
      // The default is the 1-based choice number, so 1 selects the first entry of the '|'-joined
      // text. The host gets a pointer to that text, which lives in static storage.
      def.u.pd.value = A_long(row.dflt);
      def.u.pd.dephault = A_short(row.dflt);
      def.u.pd.num_choices = row.choiceCount;
      def.u.pd.namesptr = row.text;
      break;
    case ControlKind::Checkbox:
      def.u.bd.value = A_long(row.dflt);
      def.u.bd.dephault = PF_Boolean(row.dflt);
      def.u.bd.nameptr = "";
      break;
    case ControlKind::Button: def.u.button_d.namesptr = row.text; break;
    case ControlKind::Layer: def.u.ld.dephault = PF_LayerDefault_NONE; break;
    case ControlKind::Colour:
      // PF_Pixel8 starts with alpha, so the opaque 255 comes before red, green and blue.
      def.u.cd.value = PF_Pixel8{255, row.rgb[0], row.rgb[1], row.rgb[2]};
      def.u.cd.dephault = def.u.cd.value;
      break;
    case ControlKind::Angle:
      // Degrees become 16.16 fixed point: 90 is stored as 90 * 65536 = 5898240.
      def.u.ad.value = PF_DoubleToFixed(row.dflt);
      def.u.ad.dephault = def.u.ad.value;
      break;
    case ControlKind::Data: {
      // Set after the custom-drawn step, so this 1 by 1 size replaces any size taken from the row.
      def.ui_width = 1;
      def.ui_height = 1;
      def.u.arb_d.id = A_short(row.diskId);
      PF_Handle h = nullptr;
      if (newCameraCullData(in, &h) != PF_Err_NONE) return PF_Err_OUT_OF_MEMORY;
      def.u.arb_d.dephault = h;
      break;
    }
    case ControlKind::Ramp:
    case ControlKind::KelvinRange:
    case ControlKind::Curve:
      def.u.arb_d.id = A_short(row.diskId);
      // A null handle is stored as it is and the definition still counts as built, unlike the Data
      // case, whose failure ends the whole setup.
      def.u.arb_d.dephault = newArbDefault(in, row.arbDefault);
      break;
    case ControlKind::GroupStart:
    case ControlKind::GroupEnd: break;
  }
  def.uu.id = row.diskId;
  return PF_Err_NONE;
}

// Definitions are appended one by one, so the first error stops the loop and is returned before
// num_params is set.
PF_Err paramsSetup(PF_InData* in, PF_OutData* out) {
  if (!in || !out || !in->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
  for (const ControlRow& row : kRows) {
    PF_ParamDef def;
    if (PF_Err err = buildControlDef(in, row, def)) return err;
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  }
  // Counts the input layer as well as the 525 definitions added above.
  out->num_params = kControlCount;
  // A host without register_ui still gets all its controls; only the custom UI events are left
  // out.
  if (!in->inter.register_ui) return PF_Err_NONE;
  PF_CustomUIInfo ui;
  std::memset(&ui, 0, sizeof ui);
  ui.events = PF_CustomEFlag_COMP | PF_CustomEFlag_EFFECT;
  return in->inter.register_ui(in->effect_ref, &ui);
}

// The simulation ramps are the ones with arbitrary-data ids 2012..2018.
bool isSimRampParam(int32_t index) {
  // An index without a row gives false. The kind is tested as well as the id, so a curve or kelvin
  // range with an id in that span would not match.
  const ControlRow* row = controlRow(index);
  return row && row->kind == ControlKind::Ramp && row->diskId >= 2012 && row->diskId <= 2018;
}

bool isRampParam(int32_t index) {
  const ControlRow* row = controlRow(index);
  return row && row->kind == ControlKind::Ramp;
}
