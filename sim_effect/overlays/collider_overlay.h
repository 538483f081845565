// The collider overlay of the comp window: while View Colliders is on, the
// colliders of the current frame are drawn as wireframes through the comp
// camera (spheres as three rings, boxes and layers as boxes, planes as a
// square with their normal, cylinders as two rings with side lines).
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

#include "effect_kit/display/overlay_camera.h"

struct NMB_Collider;

inline constexpr int32_t kViewCollidersIndex = 347;

// The comp-window event handler: on a draw event in the comp window with
// View Colliders on, draws the overlay and flags the event handled; every
// other event, and any failure inside, returns 0 untouched.
PF_Err compOverlayEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                        PF_EventExtra* event);

// Draws the colliders of the current time over the event's window; 0.
PF_Err drawColliderOverlay(PF_InData* in, PF_ParamDef* params[], PF_EventExtra* event);

// The wireframe lines of colliders in a grid of base resolution R: a pen per
// collider (layers orange, every other kind green, width 1.25), then its
// edges; kinds outside 0..6 draw nothing.
OverlayLines colliderOverlayLines(const OverlayCamera& camera, const NMB_Collider* colliders, int32_t count,
                                  int32_t resolution);
