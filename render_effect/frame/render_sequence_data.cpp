/*
 * Builds, reads and repairs the flat record an effect instance keeps in the project. Stored bytes
 * of any size go through restoreRenderSequenceData, which lays the part that fits over a fresh
 * record, so fields an older layout lacks stay zero, and then puts counts and path ends in order.
 * The two path helpers read and write the fixed 1,024-byte fields without relying on a terminator
 * being there.
 */
#include "render_effect/frame/render_sequence_data.h"

#include <algorithm>
#include <cstring>

void initRenderSequenceData(RenderSequenceData& data) {
  std::memset(&data, 0, sizeof data);
  data.magic = kRenderSequenceMagic;
  data.version = kRenderSequenceVersion;
}

std::string_view storedPathView(const char (&path)[kStoredPathBytes]) {
  const void* nul = std::memchr(path, 0, kStoredPathBytes);
  const size_t n = nul ? size_t(static_cast<const char*>(nul) - path) : kStoredPathBytes;
  return std::string_view(path, n);
}

void writeStoredPath(char (&destination)[kStoredPathBytes], std::string_view path) {
  std::memset(destination, 0, kStoredPathBytes);
  // One byte is kept back, so the zero fill above still ends the string when a longer path is cut
  // to 1,023 bytes.
  const size_t n = std::min(path.size(), kStoredPathBytes - 1);
  if (n) std::memcpy(destination, path.data(), n);
}

int32_t usedCombineCount(const RenderSequenceData& data) {
  return std::clamp(data.combineCount, 0, kMaxCombineEntries);
}
int32_t usedCutterCount(const RenderSequenceData& data) { return std::clamp(data.cutterCount, 0, kMaxCutterEntries); }

void sanitiseRenderSequenceData(RenderSequenceData& data) {
  data.combineCount = usedCombineCount(data);
  data.cutterCount = usedCutterCount(data);
  data.path[kStoredPathBytes - 1] = 0;
  for (CombineEntry& e : data.combine) e.path[kStoredPathBytes - 1] = 0;
}

void restoreRenderSequenceData(const void* stored, size_t size, RenderSequenceData& out) {
  initRenderSequenceData(out);
  const auto* bytes = static_cast<const uint8_t*>(stored);
  uint32_t magic = 0;
  // Copied out rather than read through a cast, since the stored bytes may not be aligned. A null
  // or too short block leaves magic at 0, and the fresh record stands.
  if (bytes && size >= sizeof magic) std::memcpy(&magic, bytes, sizeof magic);
  if (magic == kRenderSequenceMagic) {
    auto* dst = reinterpret_cast<uint8_t*>(&out);
    if (size >= sizeof(RenderSequenceData)) {
      std::memcpy(dst, bytes, sizeof(RenderSequenceData));
    } else if (size >= kStoredNoCuttersBytes) {
      std::memcpy(dst, bytes, kStoredNoCuttersBytes);
      out.cutterCount = 0;
    } else if (size >= kStoredOneCombineBytes) {
      // The two layouts agree up to +1063. At +1064 the old one has its path where combineCount
      // now lies, so its Combine source is moved field by field.
      std::memcpy(dst, bytes, kStoredHeaderLongBytes);
      out.combineCount = 0;
      char oldPath[kStoredPathBytes];
      std::memcpy(oldPath, bytes + kOldCombinePathOffset, kStoredPathBytes);
      const std::string_view path = storedPathView(oldPath);
      if (!path.empty()) {
        CombineEntry& e = out.combine[0];
        writeStoredPath(e.path, path);
        std::memcpy(&e.isSequence, bytes + kOldCombineIsSequenceOffset, sizeof e.isSequence);
        std::memcpy(&e.firstFrame, bytes + kOldCombineFirstFrameOffset, sizeof e.firstFrame);
        e.reserved = 0;
        e.nullLayerId = 0;
        out.combineCount = 1;
      }
    } else if (size >= kStoredHeaderLongBytes) {
      std::memcpy(dst, bytes, kStoredHeaderLongBytes);
    } else if (size >= kStoredHeaderBytes) {
      std::memcpy(dst, bytes, kStoredHeaderBytes);
    }
  }
  out.magic = kRenderSequenceMagic;
  out.version = kRenderSequenceVersion;
  sanitiseRenderSequenceData(out);
}

CutterEntry defaultCutterEntry(uint32_t nullLayerId) {
  CutterEntry c{};
  c.softness = 0.02f;
  c.centre[0] = c.centre[1] = c.centre[2] = 0.5f;
  c.rotation[0] = c.rotation[4] = c.rotation[8] = 1.0f;
  c.halfSize[0] = c.halfSize[1] = c.halfSize[2] = 0.2f;
  c.nullLayerId = nullLayerId;
  return c;
}
