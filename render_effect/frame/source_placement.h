// Where a volume sits in the comp and how the voxels of one volume map into
// another's: VolumePlacement (origin in comp space, unit axes, mean scale,
// resolution), the placement of a layer read from the host (the Link Layer
// or a Combine source's Null layer), and projectSourcePlacement, which maps
// the voxels of the common reference grid into one volume's voxels.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

#include "render_effect/frame/render_request.h"

struct VolumePlacement {
  float origin[3] = {0.0f, 0.0f, 0.0f};  // comp space
  float axis0[3] = {1.0f, 0.0f, 0.0f};   // unit rows of the layer-to-world matrix
  float axis1[3] = {0.0f, 1.0f, 0.0f};
  float axis2[3] = {0.0f, 0.0f, 1.0f};
  float scale = 1.0f;                    // mean length of the three rows
  int32_t resolution = 0;                // voxels along the volume's edge
};

// The placement of a volume without a layer: centred on a W x H plane at
// depth 0 with identity axes and scale 1.
VolumePlacement defaultPlacement(float width, float height);

// How a layer-to-world matrix places a volume: origin = anchor x M, axis k =
// row k / |row k|, scale = the mean row length (1 when below 1e-6). A row of
// length at most 1e-6 becomes (1, 0, 0) when `shortRowIsX`, else stays as it
// is (the Link Layer and Combine sources differ there).
VolumePlacement placementFromMatrix(const A_Matrix4& m, const double anchor[3], bool shortRowIsX);

// The Link Layer's placement at comp time, from its matrix and Anchor Point
// (when that cannot be read: the centre of its source item, or 0). False
// when the matrix cannot be had.
bool readLinkPlacement(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime, VolumePlacement& out);
// A Combine source's placement from its transform layer (anchor 0 when
// unreadable). False when the matrix cannot be had.
bool readSourceLayerPlacement(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime, VolumePlacement& out);

// The projection of volume S (resolution d) into the reference placement Rf
// (resolution a) on a W x H plane: a reference voxel v lands at
// matrix x v + offset in S's voxels; the reference centre lands on S's centre
// moved by the origins' difference. The y axis is flipped both ways.
SourceProjection projectSourcePlacement(const VolumePlacement& S, const VolumePlacement& Rf, float width,
                                        float height);
