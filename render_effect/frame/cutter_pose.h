// The pose of a cutter taken from the Null layer that carries it: centre in
// the volume's normalised cutter box from the Null's anchor point in the
// world, rotation rows and half sizes from the Null's layer-to-world matrix
// (a Null at 100 % scale gives half sizes of 0.2).
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include "render_effect/frame/render_sequence_data.h"

// Row k of a layer-to-world matrix (row vectors, translation in row 3) as a
// cutter axis: (m[k][0], -m[k][1], m[k][2]) divided by its length L (at
// least 1e-6), and the half size 0.2 L along it.
void nullAxisFromMatrix(const A_Matrix4& m, int k, float outRow[3], float& outHalfSize);

// The cutter pose for a Null whose world anchor is `anchor` x m, seen by a
// camera of plane W x H (M = max(W, H)): centre ((w.x - W/2) / M + 0.5,
// 0.5 - (w.y - H/2) / M, w.z / M + 0.5), rows and half sizes by
// nullAxisFromMatrix. Kind, mode, softness and the Null layer id stay.
void cutterPoseFromMatrix(const A_Matrix4& m, const double anchor[3], float planeWidth, float planeHeight,
                          CutterEntry& cutter);

// Refreshes the pose of `cutter` from its Null layer at comp time: nothing
// when it names no Null, when max(W, H) is below 1, when the layer has left
// the comp or its matrix cannot be read (the stored pose stays). The anchor
// point is read after expressions, (0, 0, 0) when it cannot be had.
void refreshCutterPoseFromNull(const PF_InData* in, const A_Time& compTime, float planeWidth, float planeHeight,
                               CutterEntry& cutter);
