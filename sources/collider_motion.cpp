/*
 * Turns one collider record into the record of a single substep by rebuilding both of its poses
 * from the frame's two end poses. The three axes of each pose are packed as matrix rows, made a
 * proper rotation if mirrored, converted to quaternions, blended, and unpacked again. The blend is
 * evaluated twice, at the substep's end and at its start, while the centres take a straight line.
 * Nothing is shared between calls; the input record is only read.
 */
#include "sources/collider_motion.h"

#include <cmath>
#include <cstring>

namespace {

void rowsToMatrix(const float x[3], const float y[3], const float z[3], float m[9]) {
  for (int i = 0; i < 3; ++i) {
    m[i] = x[i];
    m[3 + i] = y[i];
    m[6 + i] = z[i];
  }
}

void matrixToRows(const float m[9], float x[3], float y[3], float z[3]) {
  for (int i = 0; i < 3; ++i) {
    x[i] = m[i];
    y[i] = m[3 + i];
    z[i] = m[6 + i];
  }
}

float determinant(const float m[9]) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Multiplies the middle column by s.
void scaleMiddleColumn(float m[9], float s) {
  // With s = -1 this flips the determinant's sign, and a second call with the same s restores the
  // matrix.
  m[1] *= s;
  m[4] *= s;
  m[7] *= s;
}

// Rotation of q0 -> q1 at t as a matrix, mirrored back by m.
void placementAt(const float qp[4], const float qc[4], float t, float mirror, float out[9]) {
  float q[4];
  quaternionSlerp(qp, qc, t, q);
  quaternionToMatrix(q, out);
  scaleMiddleColumn(out, mirror);
}

}  // namespace

void quaternionToMatrix(const float q[4], float m[9]) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  m[0] = 1.0f - 2.0f * (y * y + z * z);
  m[1] = 2.0f * (x * y - z * w);
  m[2] = 2.0f * (x * z + y * w);
  m[3] = 2.0f * (x * y + z * w);
  m[4] = 1.0f - 2.0f * (x * x + z * z);
  m[5] = 2.0f * (y * z - x * w);
  m[6] = 2.0f * (x * z - y * w);
  m[7] = 2.0f * (y * z + x * w);
  m[8] = 1.0f - 2.0f * (x * x + y * y);
}

void matrixToQuaternion(const float m[9], float q[4]) {
  const float trace = m[0] + m[4] + m[8];
  // Here s is four times w, so the divisions stay well away from zero: the identity has trace 3, s
  // = 4 and w = 1. A half turn about x has trace -1 and w = 0, so it takes the next branch, where
  // s = 4 comes from x instead.
  if (trace > 0.0f) {
    const float s = std::sqrt(trace + 1.0f) * 2.0f;
    q[3] = 0.25f * s;
    q[0] = (m[7] - m[5]) / s;
    q[1] = (m[2] - m[6]) / s;
    q[2] = (m[3] - m[1]) / s;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const float s = std::sqrt(1.0f + m[0] - m[4] - m[8]) * 2.0f;
    q[3] = (m[7] - m[5]) / s;
    q[0] = 0.25f * s;
    q[1] = (m[1] + m[3]) / s;
    q[2] = (m[2] + m[6]) / s;
  } else if (m[4] > m[8]) {
    const float s = std::sqrt(1.0f + m[4] - m[0] - m[8]) * 2.0f;
    q[3] = (m[2] - m[6]) / s;
    q[0] = (m[1] + m[3]) / s;
    q[1] = 0.25f * s;
    q[2] = (m[5] + m[7]) / s;
  } else {
    const float s = std::sqrt(1.0f + m[8] - m[0] - m[4]) * 2.0f;
    q[3] = (m[3] - m[1]) / s;
    q[0] = (m[2] + m[6]) / s;
    q[1] = (m[5] + m[7]) / s;
    q[2] = 0.25f * s;
  }
}

void quaternionSlerp(const float q0[4], const float q1[4], float t, float out[4]) {
  float b[4] = {q1[0], q1[1], q1[2], q1[3]};
  float dot = q0[0] * b[0] + q0[1] * b[1] + q0[2] * b[2] + q0[3] * b[3];
  // q and -q are the same rotation; flipping one end keeps theta within a quarter turn.
  if (dot < 0.0f) {
    for (float& v : b) v = -v;
    dot = -dot;
  }
  // Near-equal ends would make sin(theta) vanish as a divisor below.
  if (dot > 0.9995f) {
    for (int i = 0; i < 4; ++i) out[i] = q0[i] + t * (b[i] - q0[i]);
  } else {
    const float theta = std::acos(dot);
    const float s = std::sin(theta);
    const float w0 = std::sin((1.0f - t) * theta) / s;
    const float w1 = std::sin(t * theta) / s;
    for (int i = 0; i < 4; ++i) out[i] = w0 * q0[i] + w1 * b[i];
  }
  const float len = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2] + out[3] * out[3]);
  // A zero-length result is left unscaled rather than divided by zero.
  if (len > 0.0f)
    for (int i = 0; i < 4; ++i) out[i] /= len;
}

NMB_Collider colliderAtSubstep(const NMB_Collider& record, float tEnd, float tStart) {
  NMB_Collider c = record;
  const float* px = record.prevAxisX;
  // Compares squared length, so 0.25 means a length of 0.5.
  if (px[0] * px[0] + px[1] * px[1] + px[2] * px[2] < 0.25f) {
    // No previous placement: no motion either.
    std::memset(c.prevCentre, 0, sizeof(float) * 12);
    // The current pose stays as recorded; tEnd is not applied.
    return c;
  }
  float current[9], previous[9];
  rowsToMatrix(record.axisX, record.axisY, record.axisZ, current);
  rowsToMatrix(record.prevAxisX, record.prevAxisY, record.prevAxisZ, previous);
  // A mirrored placement is made a proper rotation for the interpolation and
  // mirrored back afterwards.
  const float mirror = determinant(current) < 0.0f ? -1.0f : 1.0f;
  // Both poses use the sign found from the current one.
  scaleMiddleColumn(current, mirror);
  scaleMiddleColumn(previous, mirror);
  float qc[4], qp[4];
  matrixToQuaternion(current, qc);
  matrixToQuaternion(previous, qp);

  float m[9];
  placementAt(qp, qc, tEnd, mirror, m);
  matrixToRows(m, c.axisX, c.axisY, c.axisZ);
  placementAt(qp, qc, tStart, mirror, m);
  matrixToRows(m, c.prevAxisX, c.prevAxisY, c.prevAxisZ);
  for (int i = 0; i < 3; ++i) {
    // Reads from record, since c.centre is overwritten first. From 0 to 8 with tStart 0.25 and
    // tEnd 0.5, prevCentre becomes 2 and centre 4.
    const float cp = record.prevCentre[i], cc = record.centre[i];
    c.centre[i] = cp + tEnd * (cc - cp);
    c.prevCentre[i] = cp + tStart * (cc - cp);
  }
  return c;
}
