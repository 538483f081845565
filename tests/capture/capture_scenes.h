// Layers of the small scenes the capture tests put in a comp.
#pragma once

#include <nlohmann/json.hpp>

namespace capture_test {

// Voxels per comp pixel of a 1920 x 1080 comp at Voxel Scale 1: R = 256,
// s = 256 / 1920.
inline constexpr double kS = 256.0 / 1920.0;

// A light layer of a host light type ("parallel", "spot", "point",
// "ambient", "environment") with its light streams and transform.
inline nlohmann::json light(int id, const char* type, nlohmann::json streams,
                            const nlohmann::json& transform = nlohmann::json::object()) {
  if (streams.is_null()) streams = nlohmann::json::object();
  streams["type"] = type;
  nlohmann::json l = {{"id", id}, {"name", "Light " + std::to_string(id)}, {"type", "light"}, {"light", streams}};
  if (!transform.empty()) l["transform"] = transform;
  return l;
}

// A 100 x 100 Null layer with its transform.
inline nlohmann::json null(int id, const nlohmann::json& transform) {
  return {{"id", id}, {"name", "Null " + std::to_string(id)}, {"type", "null"}, {"transform", transform}};
}

}  // namespace capture_test
