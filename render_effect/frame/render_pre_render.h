// Smart pre-render of the render effect (command 23): everything smart
// render needs for one frame gathered into a RenderRequest (file and frame,
// camera, look, lights, occluders with their mattes uploaded into the
// layer's state, cutters posed from their Nulls, Combine and stacked sources
// placed against one reference grid, the Link Layer), the input checked out,
// and the PreRenderKey mixed into the host's cache key. With Pass Through on
// only the input is checked out and a 12-byte key mixed in.
//
// The request is handed to the host as the pre-render data with
// deleteRenderRequest as its delete callback: the host frees it after smart
// render, or when it drops the frame.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

// 0; 4 without memory for the request; the host's error of a failed input
// check-out (no request is left behind then); 512 for a damaged extra.
PF_Err renderEffectSmartPreRender(PF_InData* in, PF_OutData* out, PF_PreRenderExtra* extra);

// The hash of the Pass Through key: sixteen controls by kind, the path the
// layer's source information holds, and this instance's look.
uint32_t renderPassThroughHash(const PF_InData* in);

// The preview factor of a render at the in-data's downsampling: 1 when the
// larger factor is at least 0.75, 2 when at least 0.3, else 4.
int32_t previewFactorOf(const PF_InData* in);
