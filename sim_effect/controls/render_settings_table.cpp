#include "sim_effect/controls/render_settings_table.h"

#include <iterator>

namespace {

constexpr RenderPresetKey kRenderSettings[] = {
    {"render.quality", 352, RenderPresetValueType::Int},  // Render Quality
    {"smoke.density", 380, RenderPresetValueType::Float},  // Smoke Density
    {"smoke.colour", 393, RenderPresetValueType::Colour},  // Smoke Color
    {"smoke.colorSource", 394, RenderPresetValueType::Int},  // Smoke Color Source
    {"smoke.ramp", 396, RenderPresetValueType::Ramp},  // Color Ramp
    {"smoke.rampPreset", 395, RenderPresetValueType::Int},  // Smoke Preset
    {"smoke.densityMin", 382, RenderPresetValueType::Float},  // Opacity Range Min (%)
    {"smoke.densityMax", 383, RenderPresetValueType::Float},  // Opacity Range Max (%)
    {"smoke.shadowDensity", 398, RenderPresetValueType::Float},  // Shadow Density
    {"smoke.absorptionColour", 399, RenderPresetValueType::Colour},  // Absorption Color
    {"smoke.absorption", 400, RenderPresetValueType::Float},  // Absorption
    {"smoke.shadowRamp", 401, RenderPresetValueType::Ramp},  // Shadow Tint
    {"smoke.colourRange", 397, RenderPresetValueType::Ramp},  // Source Range
    {"fire.sourceMin", 414, RenderPresetValueType::Float},  // Emission Range Min (%)
    {"fire.sourceMax", 415, RenderPresetValueType::Float},  // Emission Range Max (%)
    {"fire.ramp", 409, RenderPresetValueType::Ramp},  // Fire Color Ramp
    {"fire.rampPreset", 410, RenderPresetValueType::Int},  // Fire Preset
    {"fire.physicality", 408, RenderPresetValueType::Float},  // Fire Physicality
    {"fire.blackbodyTint", 412, RenderPresetValueType::Colour},  // Blackbody Tint
    {"fire.kelvinRange", 411, RenderPresetValueType::Kelvin},  // Fire Kelvin Range
    {"fire.intensity", 405, RenderPresetValueType::Float},  // Fire Intensity
    {"fire.contrast", 406, RenderPresetValueType::Float},  // Fire Contrast
    {"fire.emissionSource", 418, RenderPresetValueType::Int},  // Fire Source
    {"scatter.maskEnable", 459, RenderPresetValueType::Bool},  // Enable Scatter Mask
    {"scatter.maskField", 460, RenderPresetValueType::Int},  // Scatter Mask Field
    {"scatter.maskCenter", 461, RenderPresetValueType::Float},  // Scatter Mask Center
    {"scatter.maskWidth", 462, RenderPresetValueType::Float},  // Scatter Mask Width
    {"scatter.maskFalloff", 463, RenderPresetValueType::Float},  // Scatter Mask Falloff
    {"scatter.render", 437, RenderPresetValueType::Bool},  // Render Scatter
    {"scatter.source", 447, RenderPresetValueType::Int},  // Scatter Source
    {"scatter.useFireRange", 448, RenderPresetValueType::Bool},  // Use Fire's Range
    {"scatter.sourceMin", 450, RenderPresetValueType::Float},  // Source Range Min (%)
    {"scatter.sourceMax", 451, RenderPresetValueType::Float},  // Source Range Max (%)
    {"scatter.hotCore", 455, RenderPresetValueType::Float},  // Hot Core Scale
    {"scatter.tintWithSmoke", 456, RenderPresetValueType::Float},  // Tint With Smoke
    {"scatter.gamma", 439, RenderPresetValueType::Float},  // Gamma
    {"scatter.rampPreset", 442, RenderPresetValueType::Int},  // Scatter Preset
    {"scatter.ramp", 443, RenderPresetValueType::Ramp},  // Scatter Color Ramp
    {"scatter.physicality", 441, RenderPresetValueType::Float},  // Scatter Physicality
    {"scatter.kelvinRange", 444, RenderPresetValueType::Kelvin},  // Scatter Kelvin Range
    {"scatter.blackbodyTint", 445, RenderPresetValueType::Colour},  // Scatter Blackbody Tint
    {"fire.maskEnable", 425, RenderPresetValueType::Bool},  // Enable Fire Mask
    {"fire.maskField", 426, RenderPresetValueType::Int},  // Fire Mask Field
    {"fire.maskCenter", 427, RenderPresetValueType::Float},  // Fire Mask Center
    {"fire.maskWidth", 428, RenderPresetValueType::Float},  // Fire Mask Width
    {"fire.maskFalloff", 429, RenderPresetValueType::Float},  // Fire Mask Falloff
    {"fire.maskRamp", 430, RenderPresetValueType::Ramp},  // Fire Mask Ramp
    {"smoke.controlEnable", 386, RenderPresetValueType::Bool},  // Enable Control
    {"smoke.controlField", 387, RenderPresetValueType::Int},  // Control Field
    {"smoke.controlMin", 388, RenderPresetValueType::Float},  // Range Min (%)
    {"smoke.controlMax", 389, RenderPresetValueType::Float},  // Range Max (%)
    {"smoke.controlScaleMin", 390, RenderPresetValueType::Float},  // Scale Min
    {"smoke.controlScaleMax", 391, RenderPresetValueType::Float},  // Scale Max
    {"smoke.densityRamp", 384, RenderPresetValueType::Ramp},  // Density Ramp
    {"smoke.render", 379, RenderPresetValueType::Bool},  // Render Smoke
    {"fire.render", 404, RenderPresetValueType::Bool},  // Render Fire
    {"fire.falloff", 416, RenderPresetValueType::Float},  // Fire Falloff
    {"fire.intensityRamp", 417, RenderPresetValueType::Ramp},  // Intensity Ramp
    {"fire.light", 438, RenderPresetValueType::Float},  // Scatter Intensity
    {"fire.inscatter_radius", 452, RenderPresetValueType::Float},  // Scatter Radius
    {"fire.scatter_blur_steps", 453, RenderPresetValueType::Float},  // Blur Steps
    {"fire.scatter_step_falloff", 454, RenderPresetValueType::Float},  // Step Falloff
    {"fire.scatter_mask_ramp", 464, RenderPresetValueType::Ramp},  // Scatter Mask Ramp
    {"lighting.useComp", 477, RenderPresetValueType::Bool},  // Use Comp Lights
    {"lighting.dir", 478, RenderPresetValueType::Angle},  // Light Direction
    {"lighting.height", 479, RenderPresetValueType::Float},  // Light Height
    {"lighting.colour", 480, RenderPresetValueType::Colour},  // Light Color
    {"lighting.intensity", 481, RenderPresetValueType::Float},  // Light Intensity
    {"lighting.ambient.colour", 482, RenderPresetValueType::Colour},  // Ambient Color
    {"lighting.ambient.intensity", 483, RenderPresetValueType::Float},  // Ambient Intensity
    {"lighting.shadowStepSize", 484, RenderPresetValueType::Float},  // Shadow Step Size
    {"scatter.anisotropy", 486, RenderPresetValueType::Float},  // Scatter Anisotropy
    {"scatter.backScatter", 487, RenderPresetValueType::Float},  // Back Scatter
    {"scatter.gain", 488, RenderPresetValueType::Float},  // Scatter Fill
    {"scatter.spread", 489, RenderPresetValueType::Float},  // Scatter Spread
    {"scatter.bleed", 491, RenderPresetValueType::Float},  // Light Penetration
    {"scatter.glow", 492, RenderPresetValueType::Float},  // Internal Glow
    {"render.pixelSamples", 356, RenderPresetValueType::Float},  // Pixel Samples
    {"render.adaptiveSupersample", 357, RenderPresetValueType::Bool},  // Adaptive Samples
    {"render.sharpness", 358, RenderPresetValueType::Float},  // Render Sharpness
    {"scatter.samples", 490, RenderPresetValueType::Int},  // Scatter Samples
    {"ao.intensity", 496, RenderPresetValueType::Float},  // AO Intensity
    {"ao.radius", 497, RenderPresetValueType::Float},  // AO Radius
    {"ao.samples", 498, RenderPresetValueType::Int},  // AO Samples
    {"compositing.occluderEnable", 506, RenderPresetValueType::Bool},  // Occlude From Layer
    {"compositing.occluderOpacity", 511, RenderPresetValueType::Float},  // Occlusion Opacity
    {"compositing.cardShadow", 512, RenderPresetValueType::Bool},  // Cast Shadows
    {"compositing.cardShadowOpacity", 513, RenderPresetValueType::Float},  // Shadow Opacity
    {"compositing.cardShadowSoftness", 514, RenderPresetValueType::Float},  // Shadow Softness
    {"compositing.cardShadowSmoke", 515, RenderPresetValueType::Bool},  // Shadow the Smoke
};
static_assert(std::size(kRenderSettings) == kRenderPresetKeyCount);

}  // namespace

std::span<const RenderPresetKey> renderSettingsTable() { return kRenderSettings; }
