// The control list of the simulation effect: 526 controls (index 0, the
// input layer, is the host's own), one ControlRow each in index order,
// declared once as data and turned into host parameter definitions by
// paramsSetup.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

enum class ControlKind : uint8_t {
  Float,
  Popup,
  Checkbox,
  Button,
  Layer,
  Colour,
  Angle,
  Ramp,
  KelvinRange,
  Curve,
  Data,  // hidden arbitrary data ("Camera Cull Data")
  GroupStart,
  GroupEnd,
};

enum ControlFlag : uint8_t {
  kSupervise = 1 << 0,        // the host sends the changed-control command
  kCannotTimeVary = 1 << 1,   // no keyframes
  kStartCollapsed = 1 << 2,
  kHidden = 1 << 3,           // UI flag INVISIBLE
  kCustomDrawn = 1 << 4,      // UI flag CONTROL, with a UI width and height
};

// Which value an arbitrary-data control starts with.
enum class ArbDefault : uint8_t {
  None,
  CameraCull,
  CurveConstant,
  CurveRising,
  CurveFalling,
  CurveFivePoint,
  CurveBell,
  RampBlackToWhite,
  RampGreySmoke,
  RampWhite,
  RampClassicFire,
  RampIntensity,
  Kelvin1000,
  Kelvin1600,
};

struct ControlRow {
  int16_t index;
  int32_t diskId;  // also the arbitrary-data id of arbitrary-data controls
  ControlKind kind;
  const char* name;
  uint8_t flags;  // ControlFlag
  int16_t uiWidth, uiHeight;
  float dflt;  // float, popup (1 = first choice), checkbox (0/1), angle (degrees)
  float validMin, validMax, sliderMin, sliderMax;
  int16_t decimals;
  bool percent;
  const char* text;  // popup: choices joined by '|'; button: its label
  int16_t choiceCount;
  uint8_t rgb[3];  // colour default (alpha 255)
  ArbDefault arbDefault;
};

inline constexpr int32_t kControlCount = 526;  // with the input layer
inline constexpr int32_t kResetNonceIndex = 525;
inline constexpr int32_t kVoxelScaleIndex = 11;
inline constexpr int32_t kCameraCullDataIndex = 16;
inline constexpr int32_t kColourFromLayerIndex = 44;
// Disk id of index 1, the hidden slider that nothing reads; no other control
// has used it.
inline constexpr int32_t kSpareDiskId = 574;

// Rows of indices 1..525, in index order.
std::span<const ControlRow> controlRows();
// The row of an index 1..525, or null.
const ControlRow* controlRow(int32_t index);

// Copies a name into a host name field of `size` bytes, cut to size - 1
// characters and always terminated.
char* copyBoundedName(char* destination, const char* name, size_t size);

// A new 72-byte host handle holding the constant curve, or null when the
// host gives none.
PF_Handle newDefaultCurveHandle(const PF_InData* in);

// Parameter definition of one row, its arbitrary-data default made through
// the host's handles. Returns 4 only when "Camera Cull Data" gets no handle.
PF_Err buildControlDef(const PF_InData* in, const ControlRow& row, PF_ParamDef& def);

// Params-setup command: appends the 525 definitions, reports 526 parameters
// and registers the custom UI (comp and effect windows).
PF_Err paramsSetup(PF_InData* in, PF_OutData* out);

// Simulation ramps (their edits restart the simulation) and all ramps, by index.
bool isSimRampParam(int32_t index);
bool isRampParam(int32_t index);
