// Greying of controls that have no effect under the current mode controls
// (the update-params-UI command): emitter options by "Emit From", the point
// controls by "Emit as Points" and "Burst Type", field-range and collider
// controls by their popups, the look, lighting and compositing controls by
// their on/off checkboxes. Only the host's DISABLED state changes: nothing is
// hidden, no value changes and the simulation is not touched.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>
#include <span>

// The controls the rules set on every run (every other control is never
// touched here and stays enabled).
inline constexpr int32_t kGreyedControlCount = 138;

// The mode controls, each read as a 32-bit integer (a popup's 1-based
// choice, a checkbox's 0 or 1; a missing entry reads as 0).
struct GreyingInputs {
  int32_t emitFrom = 0, colourFromLayer = 0, surfaceOnly = 0, emitAsPoints = 0, burstType = 0, addShapeNoise = 0,
          headsOnly = 0, addVelocityNoise = 0, collideWith = 0, onContact = 0, turbField = 0, disturbanceField = 0,
          colliderShape[3] = {0, 0, 0}, renderSmoke = 0, smokeColourSource = 0, renderFire = 0, renderScatter = 0,
          useFiresRange = 0, enableScatterMask = 0, useCompLights = 0, occludeFromLayer = 0, castShadows = 0,
          shadowTheSmoke = 0;
};
GreyingInputs readGreyingInputs(PF_ParamDef* params[]);

// One control's wanted state under the rules; false for a control the rules
// do not cover.
bool controlIsGreyed(const GreyingInputs& v, int32_t index);
// The indices the rules cover, ascending.
std::span<const int32_t> greyedControls();

// Sets or clears the DISABLED bit of one control through the host's Param
// Utils suite: nothing for a missing definition or an arbitrary-data
// control, nor when the bit already has the wanted state; otherwise a copy
// of the definition goes to the suite with the bit changed and START_COLLAPSED
// set in its parameter flags. The host's answer is ignored.
void setParamDisabled(const PF_ParamUtilsSuite3* suite, PF_ProgPtr effect, PF_ParamDef* params[], int32_t index,
                      bool greyed);

// The update-params-UI command: every covered control set from the current
// values. 0, or 13 (nothing greyed) when the host has no Param Utils suite.
PF_Err updateParamsUi(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);
