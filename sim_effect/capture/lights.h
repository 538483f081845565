// Comp lights: the comp's light layers, in voxel units, with the effect's
// own directional and ambient lights appended, into the record's
// NMB_LightsGpu block.
#pragma once

#include <nmb_host/effect_api.h>

#include <functional>

#include "renderer/scene_records.h"

struct ColourSettings;
struct FrameRecord;

// How an effect carries comp positions and directions into its voxels.
struct CompLightSpace {
  float centre[3] = {0.0f, 0.0f, 0.0f};  // where a light that cannot be placed sits
  bool canPlace = false;                  // positions can be mapped
  float perCompUnit = 0.0f;               // voxels per comp unit (falloff lengths); 0 without a mapping
  std::function<void(double x, double y, double z, float out[3])> point;      // a comp point
  std::function<void(double x, double y, double z, float out[3])> direction;  // a comp direction, not normalised
};

// Appends the comp's light layers in layer order, at most eight, at the
// in-data's current time: type, colour (decoded by `colourSettings`) times
// intensity, the z axis of the layer as direction (normalised after mapping;
// (0, -1, 0) when shorter than 1e-4), position (spot and point lights with a
// mapping and a matrix, else the centre), cone, feather, falloff, shadows.
// Nothing without the effect's layer or comp.
void captureCompLightLayers(const PF_InData* in, const ColourSettings& colourSettings, const CompLightSpace& space,
                            NMB_LightsGpu& l);
// After at least one comp light: the effect's own parallel light (shining
// along -ownDirection, casting shadows) when its colour is above 0, then the
// ambient light when its colour is above 0. Nothing when `l` is empty.
void appendOwnAndAmbientLights(NMB_LightsGpu& l, const float ownDirection[3], const float ownColour[3],
                               const float ambientColour[3]);

// Fills the lights block at the in-data's current time; called once per
// pre-rendered frame after captureCompCamera.
void captureLights(const PF_InData* in, FrameRecord& r);
