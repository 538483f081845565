// Host-side helpers of the card stages (card_uploads.cu, card_cone.cu):
// the frame's card by index, the matte pool size and the card cone volume's
// cell size.
#pragma once

#include <cstdint>

#include "renderer/card_records.h"
#include "renderer/render_frame_input.h"

// Card i (0 to 3) of the frame: firstCard, then otherCards.
const NMB_CardGpu &frameCard(const RenderFrameInput &f, int32_t i);

// Floats of the matte pool this frame: levels 1 and up of the chains of all
// cards that are on and have a matte of at least 2 x 2; 0 unless the cards
// shadow the smoke.
uint64_t cardMattePoolFloats(const RenderFrameInput &f);

// Level-0 layout of the card cone volume for voxel bounds lo..hi: cell b
// (voxels per texel, a power of two up to 256) and texels per axis
// (multiples of 64). ok is false when even b = 256 needs more than
// kCardConeMaxTexels texels: the volume is then off.
struct CardConeLayout {
  int32_t cell;
  int32_t size[3];
  bool ok;
};
CardConeLayout cardConeLayout(const int32_t lo[3], const int32_t hi[3]);
