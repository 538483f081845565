/*
 * Decides which controls are greyed out from the current values of the mode controls, and passes
 * changes to the host. Values flow one way: readGreyingInputs takes a snapshot of the parameters,
 * derive reduces it to emitter and burst states, and greyedBy evaluates the rule that kRows
 * assigns to each control. updateParamsUi does this for the whole table, while controlIsGreyed
 * answers for one index by binary search, so the table must stay sorted.
 */
#include "sim_effect/controls/control_greying.h"

#include "sim_effect/controls/control_list.h"
#include "sim_effect/controls/frame_inputs.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <array>

namespace {

// Choices of the popups the rules compare with.
constexpr int32_t kEmitterLayer = 4;  // emitter shape code of "Emit From" "Layer"
// kNoBurst is not a menu choice; derive uses it when points are off, so that no burst state is
// set.
enum Burst : int32_t { kNoBurst = 0, kStream = 1, kExplosion = 2, kBlast = 3, kShockwave = 4 };
constexpr int32_t kCollideOff = 1;
constexpr int32_t kContactBounce = 1, kContactDie = 3;
constexpr int32_t kFieldOff = 1;
constexpr int32_t kColliderNone = 1, kColliderLayer = 6;
constexpr int32_t kSmokeColourConstant = 1;

// The states the rules are written in.
struct Derived {
  // At most one of the last four is true, and none is while points are off.
  bool layer, points, streamLike, explosion, blast, shockwave;
};
Derived derive(const GreyingInputs& v) {
  Derived d{};
  // The popup's choice is converted first, because kEmitterLayer is a shape code and not a menu
  // position.
  d.layer = emitShapeOfChoice(v.emitFrom) == kEmitterLayer;
  d.points = v.emitAsPoints != 0;
  // The burst counts only for points of a shape emitter; a layer emitter's
  // points are a stream.
  const int32_t burst = !d.points ? kNoBurst : d.layer ? kStream : v.burstType;
  d.streamLike = burst == kStream;
  d.explosion = burst == kExplosion;
  d.blast = burst == kBlast;
  d.shockwave = burst == kShockwave;
  return d;
}

// When a control is greyed: one condition per group of controls.
enum class Rule : uint8_t {
  // Names read in two ways. Most state the condition that greys the control, such as PointsOn or
  // FireOff. Those of the point shape group, from ShapeEmitterPoints to StreamLike, name the case
  // in which the control stays usable, so Shockwave greys everything but a shockwave.
  Never,
  NotLayerEmitter,
  NotLayerAndNotSurfaceOnly,
  LayerEmitter,
  PointsOn,
  PointsOnOrLayerEmitter,
  ColourFromLayerOff,
  PointsOff,
  NoVelocityNoise,
  NoCollision,
  NoBounce,
  DieOnContact,
  // Point shape: greyed unless points are on and the named case holds.
  ShapeEmitterPoints,
  ExplosionOrShockwave,
  Shockwave,
  NotBlast,
  StreamOrShockwave,
  RoundTrails,
  Blast,
  ShapeNoise,
  ExplosionOrBlast,
  NotShockwave,
  StreamLike,
  // Fields and colliders.
  TurbFieldOff,
  DisturbanceFieldOff,
  Collider1None,
  Collider2None,
  Collider3None,
  AllCollidersNone,
  NoLayerCollider,
  // Look, lighting and compositing.
  SmokeOff,
  SmokeColourNotConstant,
  FireOff,
  SmokeOrFireOff,
  ScatterOff,
  ScatterUsesFireRange,
  ScatterMaskOff,
  CompLightsOff,
  OccluderOff,
  NoCastShadows,
  NoShadows,
};

bool greyedBy(Rule rule, const GreyingInputs& v, const Derived& d) {
  // Collision needs points, so switching them off also greys the contact controls, whatever their
  // popups still hold.
  const bool noCollision = !d.points || v.collideWith == kCollideOff;
  switch (rule) {
    case Rule::Never: return false;
    case Rule::NotLayerEmitter: return !d.layer;
    // A layer emitter keeps the control usable; a shape emitter does so only with surface only on.
    case Rule::NotLayerAndNotSurfaceOnly: return !d.layer && v.surfaceOnly == 0;
    case Rule::LayerEmitter: return d.layer;
    case Rule::PointsOn: return d.points;
    case Rule::PointsOnOrLayerEmitter: return d.points || d.layer;
    case Rule::ColourFromLayerOff: return v.colourFromLayer == 0;
    case Rule::PointsOff: return !d.points;
    case Rule::NoVelocityNoise: return !d.points || v.addVelocityNoise == 0;
    case Rule::NoCollision: return noCollision;
    // Usable only when points are on, collision is on and the contact choice is 1. DieOnContact is
    // wider: it leaves its controls usable for each contact choice except 3.
    case Rule::NoBounce: return noCollision || v.onContact != kContactBounce;
    case Rule::DieOnContact: return noCollision || v.onContact == kContactDie;
    case Rule::ShapeEmitterPoints: return !(d.points && !d.layer);
    case Rule::ExplosionOrShockwave: return !(d.explosion || d.shockwave);
    case Rule::Shockwave: return !d.shockwave;
    // Lists the three other bursts rather than testing for a blast, because with points off no
    // state is set and the control must be greyed then too. NotShockwave is built the same way.
    case Rule::NotBlast: return !(d.streamLike || d.explosion || d.shockwave);
    case Rule::StreamOrShockwave: return !(d.streamLike || d.shockwave);
    // Explosions and blasts qualify on their own, a stream only with heads only on, and a
    // shockwave never does.
    case Rule::RoundTrails: return !(d.explosion || d.blast || (d.streamLike && v.headsOnly != 0));
    case Rule::Blast: return !d.blast;
    case Rule::ShapeNoise: return !((d.streamLike || d.shockwave) && v.addShapeNoise != 0);
    case Rule::ExplosionOrBlast: return !(d.explosion || d.blast);
    case Rule::NotShockwave: return !(d.streamLike || d.explosion || d.blast);
    case Rule::StreamLike: return !d.streamLike;
    // Compares with the popup's off choice, 1. A missing popup reads as 0, which is not that
    // choice, so the controls stay usable; a missing checkbox reads as 0 and counts as off.
    case Rule::TurbFieldOff: return v.turbField == kFieldOff;
    case Rule::DisturbanceFieldOff: return v.disturbanceField == kFieldOff;
    case Rule::Collider1None: return v.colliderShape[0] == kColliderNone;
    case Rule::Collider2None: return v.colliderShape[1] == kColliderNone;
    case Rule::Collider3None: return v.colliderShape[2] == kColliderNone;
    case Rule::AllCollidersNone:
      // One active collider of any shape is enough to keep the shared control usable, whereas
      // NoLayerCollider asks for at least one whose shape is the layer choice.
      return std::all_of(std::begin(v.colliderShape), std::end(v.colliderShape),
                         [](int32_t s) { return s == kColliderNone; });
    case Rule::NoLayerCollider:
      return std::none_of(std::begin(v.colliderShape), std::end(v.colliderShape),
                          [](int32_t s) { return s == kColliderLayer; });
    case Rule::SmokeOff: return v.renderSmoke == 0;
    case Rule::SmokeColourNotConstant: return v.renderSmoke == 0 || v.smokeColourSource != kSmokeColourConstant;
    case Rule::FireOff: return v.renderFire == 0;
    // Greyed when either is off, so the control needs smoke and fire together.
    case Rule::SmokeOrFireOff: return v.renderSmoke == 0 || v.renderFire == 0;
    case Rule::ScatterOff: return v.renderScatter == 0;
    case Rule::ScatterUsesFireRange: return v.renderScatter == 0 || v.useFiresRange != 0;
    case Rule::ScatterMaskOff: return v.renderScatter == 0 || v.enableScatterMask == 0;
    case Rule::CompLightsOff: return v.useCompLights == 0;
    case Rule::OccluderOff: return v.occludeFromLayer == 0;
    case Rule::NoCastShadows: return v.occludeFromLayer == 0 || v.castShadows == 0;
    // Needs the occluder and at least one of the two shadow switches. With cast shadows off and
    // shadow the smoke on, control 514 is usable while control 513 is greyed.
    case Rule::NoShadows: return v.occludeFromLayer == 0 || (v.castShadows == 0 && v.shadowTheSmoke == 0);
  }
  // Reached only by a value without a case. As there is no default, a compiler can warn when a new
  // rule is left out of the switch.
  return false;
}

// A row with Rule::Never is not the same as no row: updateParamsUi enables such a control again if
// it was disabled, but leaves a control without a row alone.
struct GreyingRow {
  int16_t index;
  Rule rule;
};

// Every covered control with its rule, ascending by index.
constexpr GreyingRow kRows[] = {
    // Emitter.
    {44, Rule::NotLayerEmitter},
    {45, Rule::Never},
    {47, Rule::NotLayerAndNotSurfaceOnly},
    {48, Rule::LayerEmitter},
    {78, Rule::Never},
    {79, Rule::Never},
    {80, Rule::Never},
    {81, Rule::Never},
    {82, Rule::PointsOn},
    {84, Rule::PointsOn},
    {85, Rule::PointsOn},
    {86, Rule::PointsOn},
    {87, Rule::PointsOnOrLayerEmitter},
    {90, Rule::PointsOn},
    {91, Rule::PointsOn},
    {92, Rule::PointsOn},
    {95, Rule::PointsOn},
    {96, Rule::PointsOn},
    {97, Rule::PointsOn},
    // Points.
    {101, Rule::Never},
    {102, Rule::PointsOff},
    {103, Rule::PointsOff},
    {104, Rule::PointsOff},
    {105, Rule::PointsOff},
    // Point shape.
    {108, Rule::ShapeEmitterPoints},
    {109, Rule::ExplosionOrShockwave},
    {110, Rule::Shockwave},
    {111, Rule::NotBlast},
    {112, Rule::StreamOrShockwave},
    {113, Rule::StreamOrShockwave},
    {114, Rule::RoundTrails},
    {115, Rule::Blast},
    {116, Rule::StreamOrShockwave},
    {117, Rule::ShapeNoise},
    {118, Rule::ShapeNoise},
    {119, Rule::ShapeNoise},
    {120, Rule::ShapeNoise},
    {121, Rule::RoundTrails},
    {122, Rule::ExplosionOrBlast},
    {123, Rule::ExplosionOrBlast},
    {124, Rule::NotShockwave},
    {125, Rule::Shockwave},
    // Points.
    {139, Rule::PointsOff},
    {140, Rule::NoVelocityNoise},
    {141, Rule::NoVelocityNoise},
    {142, Rule::NoVelocityNoise},
    {143, Rule::NoVelocityNoise},
    {146, Rule::PointsOff},
    {147, Rule::PointsOff},
    {148, Rule::PointsOff},
    {149, Rule::PointsOff},
    {150, Rule::StreamLike},
    {151, Rule::DieOnContact},
    {152, Rule::PointsOff},
    {155, Rule::PointsOff},
    {156, Rule::PointsOff},
    {157, Rule::PointsOff},
    {166, Rule::PointsOff},
    {167, Rule::PointsOff},
    {179, Rule::PointsOff},
    {180, Rule::NoCollision},
    {181, Rule::NoBounce},
    {182, Rule::NoBounce},
    {183, Rule::DieOnContact},
    // Fields and colliders.
    {287, Rule::TurbFieldOff},
    {288, Rule::TurbFieldOff},
    {317, Rule::DisturbanceFieldOff},
    {318, Rule::DisturbanceFieldOff},
    {340, Rule::NoLayerCollider},
    {342, Rule::Collider1None},
    {344, Rule::Collider2None},
    {346, Rule::Collider3None},
    {347, Rule::AllCollidersNone},
    // Smoke.
    {380, Rule::SmokeOff},
    {381, Rule::SmokeOff},
    {382, Rule::SmokeOff},
    {383, Rule::SmokeOff},
    {393, Rule::SmokeColourNotConstant},
    {394, Rule::SmokeOff},
    {398, Rule::SmokeOff},
    {399, Rule::SmokeOff},
    {400, Rule::SmokeOff},
    // Fire.
    {405, Rule::FireOff},
    {406, Rule::FireOff},
    {408, Rule::FireOff},
    {412, Rule::FireOff},
    {414, Rule::FireOff},
    {415, Rule::FireOff},
    {416, Rule::FireOff},
    {421, Rule::FireOff},
    {422, Rule::SmokeOrFireOff},
    {423, Rule::FireOff},
    {432, Rule::FireOff},
    {433, Rule::FireOff},
    {434, Rule::FireOff},
    // Scatter.
    {438, Rule::ScatterOff},
    {439, Rule::ScatterOff},
    {441, Rule::ScatterOff},
    {442, Rule::ScatterOff},
    {445, Rule::ScatterOff},
    {447, Rule::ScatterOff},
    {448, Rule::ScatterOff},
    {449, Rule::ScatterOff},
    {450, Rule::ScatterUsesFireRange},
    {451, Rule::ScatterUsesFireRange},
    {452, Rule::ScatterOff},
    {453, Rule::ScatterOff},
    {454, Rule::ScatterOff},
    {455, Rule::ScatterOff},
    {456, Rule::ScatterOff},
    {459, Rule::ScatterOff},
    {460, Rule::ScatterMaskOff},
    {461, Rule::ScatterMaskOff},
    {462, Rule::ScatterMaskOff},
    {463, Rule::ScatterMaskOff},
    // Lighting.
    {478, Rule::Never},
    {479, Rule::Never},
    {480, Rule::Never},
    {481, Rule::Never},
    {482, Rule::Never},
    {483, Rule::Never},
    {488, Rule::Never},
    {489, Rule::Never},
    {490, Rule::Never},
    {491, Rule::CompLightsOff},
    {492, Rule::CompLightsOff},
    // Ambient occlusion belongs to the smoke.
    {497, Rule::SmokeOff},
    {498, Rule::SmokeOff},
    // Compositing.
    {507, Rule::OccluderOff},
    {508, Rule::OccluderOff},
    {509, Rule::OccluderOff},
    {510, Rule::OccluderOff},
    {511, Rule::OccluderOff},
    {512, Rule::OccluderOff},
    {513, Rule::NoCastShadows},
    {514, Rule::NoShadows},
    {515, Rule::OccluderOff},
    {522, Rule::ColourFromLayerOff},
};
// Checks the number of rows only, not their order. A row inserted out of sequence would compile,
// yet the binary search in controlIsGreyed could then miss it or its neighbours.
static_assert(std::size(kRows) == kGreyedControlCount);

// Built at compile time from the rows, so the list of indices cannot drift from the table.
constexpr auto kIndices = [] {
  std::array<int32_t, std::size(kRows)> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = kRows[i].index;
  return a;
}();

// A mode control's current value as a 32-bit integer; 0 when its entry is missing.
int32_t readInt(PF_ParamDef* params[], int32_t index) {
  const PF_ParamDef* p = params ? params[index] : nullptr;
  if (!p) return 0;
  // The value sits in a union, so the type decides which member may be read. Other types give 0,
  // the same as a missing entry.
  switch (p->param_type) {
    case PF_Param_POPUP: return p->u.pd.value;
    case PF_Param_CHECKBOX: return p->u.bd.value;
    default: return 0;
  }
}

}  // namespace

GreyingInputs readGreyingInputs(PF_ParamDef* params[]) {
  GreyingInputs v;
  // Indices are not checked against the array's length here, so params must reach at least to 515,
  // the highest index read below.
  auto r = [&](int32_t index) { return readInt(params, index); };
  v.emitFrom = r(42);
  v.colourFromLayer = r(44);
  v.surfaceOnly = r(48);
  v.emitAsPoints = r(101);
  v.burstType = r(108);
  v.addShapeNoise = r(116);
  v.headsOnly = r(124);
  v.addVelocityNoise = r(139);
  v.collideWith = r(179);
  v.onContact = r(180);
  v.turbField = r(286);
  v.disturbanceField = r(316);
  v.colliderShape[0] = r(341);
  v.colliderShape[1] = r(343);
  v.colliderShape[2] = r(345);
  v.renderSmoke = r(379);
  v.smokeColourSource = r(394);
  v.renderFire = r(404);
  v.renderScatter = r(437);
  v.useFiresRange = r(448);
  v.enableScatterMask = r(459);
  v.useCompLights = r(477);
  v.occludeFromLayer = r(506);
  v.castShadows = r(512);
  v.shadowTheSmoke = r(515);
  return v;
}

bool controlIsGreyed(const GreyingInputs& v, int32_t index) {
  // Finds the first row whose index is not below the requested one. For 46 that is row 47, so the
  // equality test below is what tells an uncovered control from a covered one.
  const auto* row = std::lower_bound(std::begin(kRows), std::end(kRows), index,
                                     [](const GreyingRow& r, int32_t i) { return r.index < i; });
  if (row == std::end(kRows) || row->index != index) return false;
  // Derives the states anew on each call; code that asks about many controls with the same inputs
  // can derive once, as updateParamsUi does.
  return greyedBy(row->rule, v, derive(v));
}

// The span points at an array with static storage, so it stays valid for as long as the program's
// code is loaded.
std::span<const int32_t> greyedControls() { return kIndices; }

void setParamDisabled(const PF_ParamUtilsSuite3* suite, PF_ProgPtr effect, PF_ParamDef* params[], int32_t index,
                      bool greyed) {
  // Index 0 is refused along with negative ones: in this host's parameter array it is the effect's
  // input layer, not a control.
  if (!suite || !params || index <= 0 || index >= kControlCount) return;
  const PF_ParamDef* current = params[index];
  if (!current || current->param_type == PF_Param_ARBITRARY_DATA) return;
  PF_ParamDef copy = *current;
  // Returns when the flag already matches, so a repeated update with unchanged modes makes no host
  // calls.
  if (((copy.ui_flags & PF_PUI_DISABLED) != 0) == greyed) return;
  if (greyed)
    copy.ui_flags |= PF_PUI_DISABLED;
  else
    copy.ui_flags &= ~A_long(PF_PUI_DISABLED);
  // Set on the copy, like the disabled bit, so the host's own entry in params is not modified
  // directly; the change reaches the host through the call below.
  copy.flags |= PF_ParamFlag_START_COLLAPSED;
  suite->PF_UpdateParamUI(effect, PF_ParamIndex(index), &copy);
}

PF_Err updateParamsUi(PF_InData* in, PF_OutData*, PF_ParamDef* params[]) {
  SuiteScope<PF_ParamUtilsSuite3> utils(in ? in->pica_basicP : nullptr, kPFParamUtilsSuite,
                                        kPFParamUtilsSuiteVersion3, nullptr);
  if (!utils.get()) return A_Err_MISSING_SUITE;
  if (!params) return PF_Err_NONE;
  const GreyingInputs v = readGreyingInputs(params);
  // One snapshot and one set of states serve all rows, so the controls are judged against the same
  // values even while the host is being updated.
  const Derived d = derive(v);
  for (const GreyingRow& row : kRows) setParamDisabled(utils.get(), in->effect_ref, params, row.index, greyedBy(row.rule, v, d));
  return PF_Err_NONE;
}
