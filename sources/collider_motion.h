// Motion of a collider within the frame: its placement at any sub-step time,
// interpolated between the placement at the previous frame and the current
// one (centres linearly, rotations by quaternion slerp), and the quaternion
// helpers it uses.
#pragma once

#include "core/collider.h"

// Row-major 3 x 3 rotation of a unit quaternion (x, y, z, w).
void quaternionToMatrix(const float q[4], float m[9]);
// Quaternion (x, y, z, w) of a row-major rotation: trace method, or the branch
// of the largest diagonal entry when the trace is not positive.
void matrixToQuaternion(const float m[9], float q[4]);
// Unit quaternion between q0 and q1 at t: the shorter arc; linear when the
// two are closer than a dot product of 0.9995; normalised in both cases.
void quaternionSlerp(const float q0[4], const float q1[4], float t, float out[4]);

// The collider of one substep: the current pose interpolated to frame
// fraction tEnd, the previous pose to tStart. A collider without a previous
// pose (previous x axis shorter than 0.5) is returned with its previous pose
// cleared. A mirrored placement stays mirrored.
NMB_Collider colliderAtSubstep(const NMB_Collider& record, float tEnd, float tStart);
