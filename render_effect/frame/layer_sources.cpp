/*
 * Holds the process-wide source map with its mutex and converts stored Combine entries, leaving
 * fields the entry does not supply at their defaults.
 */
#include "render_effect/frame/layer_sources.h"

std::mutex g_sourceInfoMutex;
std::unordered_map<uint32_t, LayerSourceInfo> g_layerSourceInfo;

CombineSource combineSourceFromEntry(const CombineEntry& entry) {
  CombineSource s;
  s.path = std::string(storedPathView(entry.path));
  s.isSequence = entry.isSequence;
  s.firstFrame = entry.firstFrame;
  s.resolution = entry.reserved;
  s.transformLayerId = entry.nullLayerId;
  return s;
}
