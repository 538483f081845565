// RenderSequenceData: the 18,696 bytes an instance of the render effect
// keeps in the project (volume path, Combine sources, cutter shapes, layer
// id), flat and little-endian, stored byte for byte; and InstanceQuery, the
// record one instance asks another with through the host's general command.
//
// Stored records are outside bytes: a reader clamps combineCount to 0..16
// and cutterCount to 0..12 and treats every path as ending at its last byte
// (storedPathView) wherever it reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr uint32_t kRenderSequenceMagic = 0x56545244;  // "VTRD"
inline constexpr int32_t kRenderSequenceVersion = 3;
inline constexpr int32_t kMaxCombineEntries = 16;
inline constexpr int32_t kMaxCutterEntries = 12;
inline constexpr size_t kStoredPathBytes = 1024;

struct CombineEntry {
  char path[kStoredPathBytes];
  int32_t isSequence;
  int32_t firstFrame;
  int32_t reserved;     // written 0
  uint32_t nullLayerId;  // the "Vortan Combine %d" Null layer
  uint8_t reserved2[4];
};
static_assert(sizeof(CombineEntry) == 1044);

struct CutterEntry {
  int32_t kind;      // written 0
  int32_t mode;      // written 0
  float softness;    // written 0.02
  float centre[3];   // in the volume's normalised box, written 0.5
  float rotation[9];  // row by row, written as the identity
  float halfSize[3];  // written 0.2
  uint32_t nullLayerId;  // the "Vortan Cutter %d" Null layer, 0 = none
};
static_assert(sizeof(CutterEntry) == 76);

struct RenderSequenceData {
  uint32_t magic;
  int32_t version;
  char path[kStoredPathBytes];  // chosen volume file, empty = none
  int32_t isSequence;
  int32_t firstFrame;
  int32_t reserved0;
  int32_t reserved1;
  uint32_t layerId;  // last id from ensureLayerId, 0 = none yet
  uint8_t reserved2[12];
  int32_t combineCount;
  uint8_t reserved3[4];
  CombineEntry combine[kMaxCombineEntries];
  int32_t cutterCount;
  uint8_t reserved4[4];
  CutterEntry cutters[kMaxCutterEntries];
};
static_assert(sizeof(RenderSequenceData) == 18696);
static_assert(offsetof(RenderSequenceData, isSequence) == 1032);
static_assert(offsetof(RenderSequenceData, layerId) == 1048);
static_assert(offsetof(RenderSequenceData, combineCount) == 1064);
static_assert(offsetof(RenderSequenceData, combine) == 1072);
static_assert(offsetof(RenderSequenceData, cutterCount) == 17776);
static_assert(offsetof(RenderSequenceData, cutters) == 17784);

// Sizes of the older stored layouts sequence resetup accepts.
inline constexpr size_t kStoredHeaderBytes = 1048;        // header to layerId
inline constexpr size_t kStoredHeaderLongBytes = 1064;    // header to combineCount
inline constexpr size_t kStoredOneCombineBytes = 2104;    // one Combine path at +1064
inline constexpr size_t kStoredNoCuttersBytes = 17776;    // everything before the cutters
// The one-Combine layout: path at +1064, isSequence at +2088, firstFrame at +2092.
inline constexpr size_t kOldCombinePathOffset = 1064;
inline constexpr size_t kOldCombineIsSequenceOffset = 2088;
inline constexpr size_t kOldCombineFirstFrameOffset = 2092;

inline constexpr uint32_t kInstanceQueryMagic = 0x4E4D5451;  // "NMTQ"

struct InstanceQuery {
  uint32_t magic;
  int32_t found;  // 1 when the answering instance has a volume path
  char path[kStoredPathBytes];
  int32_t isSequence;
  int32_t firstFrame;
  int32_t reserved;
  int32_t passThrough;
  uint32_t layerId;
};
static_assert(sizeof(InstanceQuery) == 1052);
static_assert(offsetof(InstanceQuery, isSequence) == 1032);
static_assert(offsetof(InstanceQuery, layerId) == 1048);

// A fresh record: zero, then magic and version 3.
void initRenderSequenceData(RenderSequenceData& data);
// A stored path up to its first NUL or its last byte, whichever comes first.
std::string_view storedPathView(const char (&path)[kStoredPathBytes]);
// Copies a path into a stored path field: at most 1,023 characters, always
// terminated, the rest zero.
void writeStoredPath(char (&destination)[kStoredPathBytes], std::string_view path);
// combineCount and cutterCount of a stored record, clamped to 0..16 and 0..12.
int32_t usedCombineCount(const RenderSequenceData& data);
int32_t usedCutterCount(const RenderSequenceData& data);
// Brings a record read from outside bytes into shape: counts clamped, every
// path terminated at its last byte.
void sanitiseRenderSequenceData(RenderSequenceData& data);

// The current record from stored bytes of any size (sequence resetup): a
// fresh record unless the bytes begin with the magic, then by size: 18,696
// or more the whole record; 17,776 and more everything before the cutters
// (no cutters); 2,104 and more the header to +1063 and the one old Combine
// path as entry 0 when it is not empty; 1,064 and more the header to +1063;
// 1,048 and more the header to +1047; less nothing. The magic and version
// are rewritten and the result is sanitised.
void restoreRenderSequenceData(const void* stored, size_t size, RenderSequenceData& out);

// The cutter written by Add Cutter Shape: kind and mode 0, softness 0.02,
// centred, identity rotation, half sizes 0.2, on the given Null layer.
CutterEntry defaultCutterEntry(uint32_t nullLayerId);
