// The hidden Instance Token (control 196) of the render effect: a number that
// tells the render-effect instances on one layer apart, so that each keeps
// its own layer id and source information. It is drawn at an instance's first
// user change, and drawn again for a duplicated instance (which then starts
// with a copy of the source information of the instance it was copied from).
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

// Largest token drawn; tokens run from 1 to this.
inline constexpr int32_t kMaxDrawnInstanceToken = 16777214;

// A token r mod 16,777,214 + 1 from one process-wide MT19937 (seeded once
// from the system's random device, guarded by its own mutex), drawn again
// while it is one of `taken`.
int32_t drawInstanceToken(std::span<const int32_t> taken);

// Keeps the instance's token unique among the render-effect instances on its
// layer. Does nothing without control 196 in params, the AEGP plug-in id or
// a host layer. A token of 0 is replaced and the instance's layer id moves
// to the new key; a token another instance on the layer also holds is
// replaced, the new key gets its own layer id and the source information of
// the old one. Writes the new token into params (marked changed); sets no
// output flag.
void refreshInstanceToken(const PF_InData* in, PF_ParamDef* params[]);
