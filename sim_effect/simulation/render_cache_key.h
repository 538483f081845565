// The render-cache keys smart pre-render mixes into the host's cache key:
// the 12-byte Pass Through key and the 1,352-byte key block of a frame
// record, both little-endian 4-byte words (one 64-bit value at byte 96).
//
// The block is only a hash input of the host's cache: its layout is stable
// within one build. It is laid out by a table of record words read by
// buildKeyBlock, plus the words computed from the record (thickness with
// the surface flag, curve, ramp, light, colour and cull hashes, occluders)
// and the host-side hashes the caller supplies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct FrameRecord;

inline constexpr size_t kPassThroughKeyBytes = 12;
inline constexpr size_t kKeyBlockBytes = 1352;
// 'NMBB', first character in the most significant byte.
inline constexpr int32_t kPassThroughKeyTag = ('N' << 24) | ('M' << 16) | ('B' << 8) | 'B';

// {'NMBB', 1, settingsHash}.
std::array<uint8_t, kPassThroughKeyBytes> passThroughKey(uint32_t settingsHash);

// The hashes of the block that come from the host, not from the record.
struct KeyBlockHostHashes {
  uint32_t pinLayer = 0;          // byte 80: combine(Layer / Pin transform, emitter outline)
  uint32_t floorLayer = 0;        // byte 84: Floor Null transform
  uint32_t colliderLayers = 0;    // byte 88: hashColliderLayers
  uint64_t colliderGrids = 0;     // bytes 96-103: collider-grid signature, 0 without an entry
  uint32_t stackedInstances = 0;  // byte 104: stackedInstancesHash
};

// The 1,352-byte key block of a record.
std::array<uint8_t, kKeyBlockBytes> buildKeyBlock(const FrameRecord& r, const KeyBlockHostHashes& host);

// The occluder hash of byte 1240: occluder 1's extrusion and shape, the
// valid word of occluders 2 to 4 and, for each valid one, its geometry,
// extrusion, shape, matte size and matte hash; the tag 0x5a0e when the
// occluders also shadow the smoke.
uint32_t occluderKeyHash(const FrameRecord& r);
