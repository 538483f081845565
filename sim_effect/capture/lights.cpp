/*
 * Gathers the lights of one frame into an NMB_LightsGpu block in voxel space. captureLights clears
 * the block, wraps the comp-to-voxel mapping in a CompLightSpace, lets captureCompLightLayers walk
 * the comp, and finally appends the effect's own light and the ambient light. Each light is added
 * through appendLight, which claims the next slot and raises the shared count; the layer capture
 * then overwrites that slot's defaults. The order matters, because the own and ambient lights are
 * added only when the comp supplied at least one light.
 */
#include "sim_effect/capture/lights.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "renderer/scene_records.h"
#include "sim_effect/capture/comp_space.h"
#include "effect_kit/display/colour_convert.h"
#include "sim_effect/controls/control_readers.h"
#include "sim_effect/record/frame_record.h"

namespace {

// Comp lights taken from the comp; the own and ambient lights fill the rest.
constexpr int32_t kMaxCompLights = 8;

// The host's light types the renderer knows; any other type (parallel and
// newer kinds) lights as a parallel light.
struct LightTypeRule {
  AEGP_LightType host;
  SceneLightKind kind;
};
constexpr LightTypeRule kLightTypes[] = {
    {AEGP_LightType_SPOT, kLightSpot}, {AEGP_LightType_POINT, kLightPoint}, {AEGP_LightType_AMBIENT, kLightAmbient}};

SceneLightKind lightKindOf(AEGP_LightType host) {
  for (const LightTypeRule& rule : kLightTypes)
    if (rule.host == host) return rule.kind;
  return kLightDirectional;
}

// Falloff types of the host from 1 on (none, smooth, inverse square
// clamped) become kinds from 0; any other value is no falloff.
int32_t falloffKindOf(double type) {
  // The fraction is cut before the range test: 2.9 becomes 2 and yields kind 1, while 0, 4 or a
  // NaN yields kind 0.
  const double k = std::trunc(type);
  return k >= 1.0 && k <= 3.0 ? int32_t(k) - 1 : 0;
}

// One positive component is enough; a colour whose components are all zero or negative counts as
// no light.
bool anyAboveZero(const float c[3]) { return c[0] > 0.0f || c[1] > 0.0f || c[2] > 0.0f; }

// Appends one light with everything not given at 0.
int32_t appendLight(NMB_LightsGpu& l, SceneLightKind kind, const float dir[3], const float colour[3], int32_t own,
                    int32_t castsShadows) {
  // The count already includes this light when the index is returned, so callers fill in the
  // remaining fields through that index. Capacity is not checked here: the comp loop stops at
  // eight lights and at most two more follow.
  const int32_t i = l.count++;
  l.kind[i] = kind;
  l.dirX[i] = dir[0];
  l.dirY[i] = dir[1];
  l.dirZ[i] = dir[2];
  l.colR[i] = colour[0];
  l.colG[i] = colour[1];
  l.colB[i] = colour[2];
  l.ownLight[i] = own;
  l.castsShadows[i] = castsShadows;
  // Full strength is the default; captureLightLayer replaces it with the layer's shadow darkness.
  l.shadowStrength[i] = 1.0f;
  return i;
}

// One light layer of the comp into slot l.count.
void captureLightLayer(const PF_InData* in, const ColourSettings& colourSettings, AEGP_LayerH layer,
                       AEGP_LightType hostType, const A_Time& t, const CompLightSpace& space, NMB_LightsGpu& l) {
  const LayerStreamReader streams{in, layer, t};
  const SceneLightKind kind = lightKindOf(hostType);
  const bool placed = kind == kLightSpot || kind == kLightPoint;

  const float white[3] = {1.0f, 1.0f, 1.0f};
  float colour[3];
  streams.colourOr(AEGP_LayerStream_COLOR, white, colour);
  // The conversion runs before the intensity is applied, so intensity scales the converted colour.
  // An intensity of 150 multiplies it by 1.5, and nothing clamps the result to 1.
  convertColour(colourSettings, colour);
  const float intensity = float(streams.valueOr(AEGP_LayerStream_INTENSITY, 100.0) / 100.0);
  for (float& c : colour) c *= intensity;

  // The way the light shines is its z axis; a light without a transform
  // shines along +z.
  A_Matrix4 m{};
  // In this matrix row 2 is the layer's z axis and row 3 its position.
  const bool haveMatrix = layerToWorldAt(in, layer, t, m);
  const double zAxis[3] = {haveMatrix ? m.mat[2][0] : 0.0, haveMatrix ? m.mat[2][1] : 0.0,
                           haveMatrix ? m.mat[2][2] : 1.0};
  float dir[3];
  space.direction(zAxis[0], zAxis[1], zAxis[2], dir);
  // The length is taken after mapping because the mapping does not return unit vectors. The
  // threshold keeps a collapsed axis from being divided by almost zero.
  const double len = std::sqrt(double(dir[0]) * dir[0] + double(dir[1]) * dir[1] + double(dir[2]) * dir[2]);
  if (len > 1e-4) {
    for (float& c : dir) c = float(c / len);
  } else {
    dir[0] = 0.0f;
    dir[1] = -1.0f;
    dir[2] = 0.0f;
  }

  // The shadow flag passed as 0 is only a placeholder, set from the layer's stream further down.
  const int32_t i = appendLight(l, kind, dir, colour, 0, 0);
  // Start at the centre; only a spot or point light with both a mapping and a matrix moves away
  // from it.
  l.posX[i] = space.centre[0];
  l.posY[i] = space.centre[1];
  l.posZ[i] = space.centre[2];
  if (placed && space.canPlace && haveMatrix) {
    float p[3];
    space.point(m.mat[3][0], m.mat[3][1], m.mat[3][2], p);
    l.posX[i] = p[0];
    l.posY[i] = p[1];
    l.posZ[i] = p[2];
  }

  // Lights other than spots keep these values, which equal those of a spot with a 90 degree cone
  // and 50 percent feather.
  l.spotCosHalfAngle[i] = float(std::cos(std::numbers::pi / 4.0));
  l.spotFeather[i] = 0.5f;
  if (kind == kLightSpot) {
    const double angle = streams.valueOr(AEGP_LayerStream_CONE_ANGLE, 90.0);
    // The stream holds the full cone angle in degrees, so it is halved and turned into radians: 60
    // degrees gives cos(30 degrees), about 0.866.
    l.spotCosHalfAngle[i] = float(std::cos(angle * 0.5 * std::numbers::pi / 180.0));
    l.spotFeather[i] = float(streams.valueOr(AEGP_LayerStream_CONE_FEATHER, 50.0) / 100.0);
  }

  l.castsShadows[i] = streams.valueOr(AEGP_LayerStream_CASTS_SHADOWS, 1.0) > 0.5 ? 1 : 0;
  const float darkness = float(streams.valueOr(AEGP_LayerStream_SHADOW_DARKNESS, 100.0) / 100.0);
  // Darkness is a percentage: 40 gives 0.4, and 250 is held at 1.
  l.shadowStrength[i] = std::clamp(darkness, 0.0f, 1.0f);

  // Falloff needs a position, so parallel and ambient lights keep the zeros of the cleared block.
  // Lengths go from comp units to voxels: 200 units at 0.25 voxels per unit become 50.
  if (placed) {
    const float s = space.perCompUnit;
    l.falloffKind[i] = falloffKindOf(streams.valueOr(AEGP_LayerStream_LIGHT_FALLOFF_TYPE, 1.0));
    l.falloffStart[i] = float(streams.valueOr(AEGP_LayerStream_LIGHT_FALLOFF_START, 0.0) * s);
    l.falloffLength[i] = float(streams.valueOr(AEGP_LayerStream_LIGHT_FALLOFF_DISTANCE, 0.0) * s);
  }
}

}  // namespace

// Adds to whatever `l` already holds and does not clear it; an early return leaves it unchanged.
void captureCompLightLayers(const PF_InData* in, const ColourSettings& colourSettings, const CompLightSpace& space,
                            NMB_LightsGpu& l) {
  if (!in) return;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_LightSuite3> lights(in->pica_basicP, kAEGPLightSuite, kAEGPLightSuiteVersion3);
  AEGP_LayerH self = nullptr;
  AEGP_CompH comp = nullptr;
  if (pf->AEGP_GetEffectLayer(in->effect_ref, &self) != 0 || !self) return;
  if (layers->AEGP_GetLayerParentComp(self, &comp) != 0 || !comp) return;
  A_Time t{};
  if (!effectToCompTime(in, in->current_time, in->time_scale, t)) return;

  A_long layerCount = 0;
  if (layers->AEGP_GetCompNumLayers(comp, &layerCount) != 0) layerCount = 0;
  // The limit tests the number of captured lights, not the layer index, so layers of other types
  // use up no slot. Lights beyond the eighth in layer order are dropped.
  for (A_long index = 0; index < layerCount && l.count < kMaxCompLights; ++index) {
    AEGP_LayerH layer = nullptr;
    if (layers->AEGP_GetCompLayerByIndex(comp, index, &layer) != 0 || !layer) continue;
    AEGP_ObjectType type = AEGP_ObjectType_NONE;
    if (layers->AEGP_GetLayerObjectType(layer, &type) != 0 || type != AEGP_ObjectType_LIGHT) continue;
    AEGP_LightType hostType = AEGP_LightType_PARALLEL;
    // A light whose type cannot be read is still captured, as a parallel light.
    if (lights->AEGP_GetLightType(layer, &hostType) != 0) hostType = AEGP_LightType_PARALLEL;
    captureLightLayer(in, colourSettings, layer, hostType, t, space, l);
  }
}

void appendOwnAndAmbientLights(NMB_LightsGpu& l, const float ownDirection[3], const float ownColour[3],
                               const float ambientColour[3]) {
  if (l.count == 0) return;
  if (anyAboveZero(ownColour)) {
    // The block stores the way light travels, so the effect's direction is negated: (0, 1, 0) is
    // stored as (0, -1, 0).
    const float towards[3] = {-ownDirection[0], -ownDirection[1], -ownDirection[2]};
    appendLight(l, kLightDirectional, towards, ownColour, 1, 1);
  }
  if (anyAboveZero(ambientColour)) {
    const float none[3] = {0.0f, 0.0f, 0.0f};
    appendLight(l, kLightAmbient, none, ambientColour, 0, 0);
  }
}

void captureLights(const PF_InData* in, FrameRecord& r) {
  NMB_LightsGpu& l = r.lights;
  // Clearing comes first, so a frame with comp lights switched off ends with a count of 0 rather
  // than an earlier frame's lights.
  l = NMB_LightsGpu{};
  if (!r.useCompLights || !in) return;

  // Without a usable mapping every light stays at the grid centre and
  // falloff distances are 0.
  const float halfR = float(voxelScaleResolution(r.voxelScale)) * 0.5f;
  const CompToVoxel map = compToVoxelOf(r);
  CompLightSpace space;
  space.centre[0] = space.centre[1] = space.centre[2] = halfR;
  space.canPlace = map.valid;
  space.perCompUnit = map.valid ? map.s : 0.0f;
  // Both callbacks hold `map` by reference, so `space` must not be kept beyond this function.
  space.point = [&map](double x, double y, double z, float out[3]) { map.point(x, y, z, out); };
  space.direction = [&map](double x, double y, double z, float out[3]) { map.direction(x, y, z, out); };
  captureCompLightLayers(in, r.colourSettings, space, l);
  appendOwnAndAmbientLights(l, r.ownLightDirection, r.ownLightColour, r.ambientColour);
}
