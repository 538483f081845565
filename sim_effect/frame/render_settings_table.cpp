#include "sim_effect/frame/render_settings_table.h"

#include <iterator>

namespace {

constexpr RenderSettingEntry kRenderSettings[] = {
    {"render.quality", 352, RenderValueType::Int},  // Render Quality
    {"smoke.density", 380, RenderValueType::Float},  // Smoke Density
    {"smoke.colour", 393, RenderValueType::Colour},  // Smoke Color
    {"smoke.colorSource", 394, RenderValueType::Int},  // Smoke Color Source
    {"smoke.ramp", 396, RenderValueType::Ramp},  // Color Ramp
    {"smoke.rampPreset", 395, RenderValueType::Int},  // Smoke Preset
    {"smoke.densityMin", 382, RenderValueType::Float},  // Opacity Range Min (%)
    {"smoke.densityMax", 383, RenderValueType::Float},  // Opacity Range Max (%)
    {"smoke.shadowDensity", 398, RenderValueType::Float},  // Shadow Density
    {"smoke.absorptionColour", 399, RenderValueType::Colour},  // Absorption Color
    {"smoke.absorption", 400, RenderValueType::Float},  // Absorption
    {"smoke.shadowRamp", 401, RenderValueType::Ramp},  // Shadow Tint
    {"smoke.colourRange", 397, RenderValueType::Ramp},  // Source Range
    {"fire.sourceMin", 414, RenderValueType::Float},  // Emission Range Min (%)
    {"fire.sourceMax", 415, RenderValueType::Float},  // Emission Range Max (%)
    {"fire.ramp", 409, RenderValueType::Ramp},  // Fire Color Ramp
    {"fire.rampPreset", 410, RenderValueType::Int},  // Fire Preset
    {"fire.physicality", 408, RenderValueType::Float},  // Fire Physicality
    {"fire.blackbodyTint", 412, RenderValueType::Colour},  // Blackbody Tint
    {"fire.kelvinRange", 411, RenderValueType::Kelvin},  // Fire Kelvin Range
    {"fire.intensity", 405, RenderValueType::Float},  // Fire Intensity
    {"fire.contrast", 406, RenderValueType::Float},  // Fire Contrast
    {"fire.emissionSource", 418, RenderValueType::Int},  // Fire Source
    {"scatter.maskEnable", 459, RenderValueType::Bool},  // Enable Scatter Mask
    {"scatter.maskField", 460, RenderValueType::Int},  // Scatter Mask Field
    {"scatter.maskCenter", 461, RenderValueType::Float},  // Scatter Mask Center
    {"scatter.maskWidth", 462, RenderValueType::Float},  // Scatter Mask Width
    {"scatter.maskFalloff", 463, RenderValueType::Float},  // Scatter Mask Falloff
    {"scatter.render", 437, RenderValueType::Bool},  // Render Scatter
    {"scatter.source", 447, RenderValueType::Int},  // Scatter Source
    {"scatter.useFireRange", 448, RenderValueType::Bool},  // Use Fire's Range
    {"scatter.sourceMin", 450, RenderValueType::Float},  // Source Range Min (%)
    {"scatter.sourceMax", 451, RenderValueType::Float},  // Source Range Max (%)
    {"scatter.hotCore", 455, RenderValueType::Float},  // Hot Core Scale
    {"scatter.tintWithSmoke", 456, RenderValueType::Float},  // Tint With Smoke
    {"scatter.gamma", 439, RenderValueType::Float},  // Gamma
    {"scatter.rampPreset", 442, RenderValueType::Int},  // Scatter Preset
    {"scatter.ramp", 443, RenderValueType::Ramp},  // Scatter Color Ramp
    {"scatter.physicality", 441, RenderValueType::Float},  // Scatter Physicality
    {"scatter.kelvinRange", 444, RenderValueType::Kelvin},  // Scatter Kelvin Range
    {"scatter.blackbodyTint", 445, RenderValueType::Colour},  // Scatter Blackbody Tint
    {"fire.maskEnable", 425, RenderValueType::Bool},  // Enable Fire Mask
    {"fire.maskField", 426, RenderValueType::Int},  // Fire Mask Field
    {"fire.maskCenter", 427, RenderValueType::Float},  // Fire Mask Center
    {"fire.maskWidth", 428, RenderValueType::Float},  // Fire Mask Width
    {"fire.maskFalloff", 429, RenderValueType::Float},  // Fire Mask Falloff
    {"fire.maskRamp", 430, RenderValueType::Ramp},  // Fire Mask Ramp
    {"smoke.controlEnable", 386, RenderValueType::Bool},  // Enable Control
    {"smoke.controlField", 387, RenderValueType::Int},  // Control Field
    {"smoke.controlMin", 388, RenderValueType::Float},  // Range Min (%)
    {"smoke.controlMax", 389, RenderValueType::Float},  // Range Max (%)
    {"smoke.controlScaleMin", 390, RenderValueType::Float},  // Scale Min
    {"smoke.controlScaleMax", 391, RenderValueType::Float},  // Scale Max
    {"smoke.densityRamp", 384, RenderValueType::Ramp},  // Density Ramp
    {"smoke.render", 379, RenderValueType::Bool},  // Render Smoke
    {"fire.render", 404, RenderValueType::Bool},  // Render Fire
    {"fire.falloff", 416, RenderValueType::Float},  // Fire Falloff
    {"fire.intensityRamp", 417, RenderValueType::Ramp},  // Intensity Ramp
    {"fire.light", 438, RenderValueType::Float},  // Scatter Intensity
    {"fire.inscatter_radius", 452, RenderValueType::Float},  // Scatter Radius
    {"fire.scatter_blur_steps", 453, RenderValueType::Float},  // Blur Steps
    {"fire.scatter_step_falloff", 454, RenderValueType::Float},  // Step Falloff
    {"fire.scatter_mask_ramp", 464, RenderValueType::Ramp},  // Scatter Mask Ramp
    {"lighting.useComp", 477, RenderValueType::Bool},  // Use Comp Lights
    {"lighting.dir", 478, RenderValueType::Angle},  // Light Direction
    {"lighting.height", 479, RenderValueType::Float},  // Light Height
    {"lighting.colour", 480, RenderValueType::Colour},  // Light Color
    {"lighting.intensity", 481, RenderValueType::Float},  // Light Intensity
    {"lighting.ambient.colour", 482, RenderValueType::Colour},  // Ambient Color
    {"lighting.ambient.intensity", 483, RenderValueType::Float},  // Ambient Intensity
    {"lighting.shadowStepSize", 484, RenderValueType::Float},  // Shadow Step Size
    {"scatter.anisotropy", 486, RenderValueType::Float},  // Scatter Anisotropy
    {"scatter.backScatter", 487, RenderValueType::Float},  // Back Scatter
    {"scatter.gain", 488, RenderValueType::Float},  // Scatter Fill
    {"scatter.spread", 489, RenderValueType::Float},  // Scatter Spread
    {"scatter.bleed", 491, RenderValueType::Float},  // Light Penetration
    {"scatter.glow", 492, RenderValueType::Float},  // Internal Glow
    {"render.pixelSamples", 356, RenderValueType::Float},  // Pixel Samples
    {"render.adaptiveSupersample", 357, RenderValueType::Bool},  // Adaptive Samples
    {"render.sharpness", 358, RenderValueType::Float},  // Render Sharpness
    {"scatter.samples", 490, RenderValueType::Int},  // Scatter Samples
    {"ao.intensity", 496, RenderValueType::Float},  // AO Intensity
    {"ao.radius", 497, RenderValueType::Float},  // AO Radius
    {"ao.samples", 498, RenderValueType::Int},  // AO Samples
    {"compositing.occluderEnable", 506, RenderValueType::Bool},  // Occlude From Layer
    {"compositing.occluderOpacity", 511, RenderValueType::Float},  // Occlusion Opacity
    {"compositing.cardShadow", 512, RenderValueType::Bool},  // Cast Shadows
    {"compositing.cardShadowOpacity", 513, RenderValueType::Float},  // Shadow Opacity
    {"compositing.cardShadowSoftness", 514, RenderValueType::Float},  // Shadow Softness
    {"compositing.cardShadowSmoke", 515, RenderValueType::Bool},  // Shadow the Smoke
};
static_assert(std::size(kRenderSettings) == kRenderSettingCount);

}  // namespace

std::span<const RenderSettingEntry> renderSettingsTable() { return kRenderSettings; }
