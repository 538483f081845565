// Fuzz target over the render effect's stored sequence data, the bytes a
// project (or a scene's sequence data file) hands to sequence resetup: any
// bytes of any size restore to a record whose counts lie in range and whose
// paths end inside their fields, with the current magic and version; bytes
// without the magic restore to a fresh record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "render_effect/frame/render_sequence_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto out = std::make_unique<RenderSequenceData>();
  restoreRenderSequenceData(data, size, *out);
  if (out->magic != kRenderSequenceMagic || out->version != kRenderSequenceVersion) std::abort();
  if (out->combineCount < 0 || out->combineCount > kMaxCombineEntries) std::abort();
  if (out->cutterCount < 0 || out->cutterCount > kMaxCutterEntries) std::abort();
  if (storedPathView(out->path).size() >= kStoredPathBytes) std::abort();
  for (const CombineEntry& e : out->combine)
    if (storedPathView(e.path).size() >= kStoredPathBytes) std::abort();
  uint32_t magic = 0;
  if (size >= sizeof magic) std::memcpy(&magic, data, sizeof magic);
  if (magic != kRenderSequenceMagic) {
    const auto fresh = std::make_unique<RenderSequenceData>();
    initRenderSequenceData(*fresh);
    if (std::memcmp(out.get(), fresh.get(), sizeof(RenderSequenceData)) != 0) std::abort();
  }
  return 0;
}
