// OccluderGeometry: one occluder layer of the comp as scene capture records
// it in the frame record: its rectangle in voxel space, its opacities and its
// matte on the GPU. It is the very card record the renderer receives, so the
// frame record's occluders pass to the renderer without a conversion.
#pragma once

#include <cstddef>

#include "renderer/scene_records.h"

using OccluderGeometry = NMB_CardGpu;

// Words of the record as the render-cache key reads them: 0 valid, 1
// occlusion opacity, 4..12 centre and the two half edges, 18 and 19 the
// matte's size; the 64-bit matte address keeps the record 8-byte aligned.
static_assert(sizeof(OccluderGeometry) == 80 && alignof(OccluderGeometry) == 8);
static_assert(offsetof(OccluderGeometry, on) == 0 && offsetof(OccluderGeometry, occluderOpacity) == 4);
static_assert(offsetof(OccluderGeometry, centre) == 16 && offsetof(OccluderGeometry, halfV) == 40);
static_assert(offsetof(OccluderGeometry, normal) == 52 && offsetof(OccluderGeometry, matte) == 64);
static_assert(offsetof(OccluderGeometry, matteWidth) == 72 && offsetof(OccluderGeometry, matteHeight) == 76);
