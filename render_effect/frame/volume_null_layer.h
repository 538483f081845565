// The 3D Null layer that places a Combine volume or a cutter shape: made in
// the effect layer's composition by Add Combine and Add Cutter Shape, named
// "Vortan Combine %d" or "Vortan Cutter %d", at the middle of the comp.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

inline constexpr const char* kCombineNullNameFormat = "Vortan Combine %d";
inline constexpr const char* kCutterNullNameFormat = "Vortan Cutter %d";

// Creates the Null (the name is nameFormat with number, cut to 63
// characters), makes it 3D and places it at the comp's centre (the effect's
// input size when the comp has none) with orientation and X, Y, Z rotations
// 0. Returns its host layer id; 0 without the AEGP plug-in id or host suites,
// or when any step fails (a Null made before a later step failed stays in
// the comp). A missing host suite throws.
uint32_t addVolumeNullLayer(const PF_InData* in, const char* nameFormat, int32_t number);
