/*
 * Stamps a zero-filled RenderRequest with its constants, touching no other field, so it can run
 * before the frame's own values are gathered.
 */
#include "render_effect/frame/render_request.h"

void writeRequestFixedWords(RenderRequest& r) {
  r.magic = kRenderSequenceMagic;
  r.version = kRenderRequestVersion;
  r.transparentBackground = 1;
  r.fixed1124 = 1.0f;
  r.fixed1176 = 0;
  r.fixed1184 = 2;
  r.fixed1188 = 3;
  r.fixed1656 = 0;
  r.fixed1664[0] = r.fixed1664[1] = 0;
  r.fixed1680[0] = 1.2f;
  r.fixed1680[1] = 1.0f;
  r.fixed1696 = 0;
  r.fixed2356 = 0;
  r.fixed2424[0] = 1;
  r.fixed2424[1] = 0;
  r.fixed2436 = 0;
  r.fixedOne = 1.0f;
  r.fixedOneWord = 1;
  // Zero-fill would leave these multipliers at 0; 1.0 is neutral.
  r.primaryScales[0] = r.primaryScales[1] = 1.0f;
  for (int i = 0; i < 3; ++i) r.primaryTint[i] = r.primaryFireTint[i] = 1.0f;
  r.primaryTintWord = r.primaryFireTintWord = 0;
  r.matchSourceRanges = 1;
  // Only a starting value: 1 means Off, so a 2 (2x) must be written after this call.
  r.upresFactor = 1;
  r.useVelocity = 0;
  r.velocityUpresA[0] = r.velocityUpresA[1] = r.velocityUpresA[2] = 0.0f;
  r.velocityUpresScale = 16.0f;
  r.velocityUpresDetail = 4;
  r.velocityAdvectionDepth = 6;
  r.velocityUpresMask = 0.04f;
}
