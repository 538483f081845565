#include <nmb_os/dialogs.h>

#include <cstdio>
#include <string>

#include "sim_effect/presets/shot_presets.h"
#include "volume_io/vdb_adapter.h"

namespace {
// No shot preset comes near this; a larger file is not read at all.
constexpr long kMaxShotPresetBytes = 4L * 1024 * 1024;
}  // namespace

bool loadShotPresetFile(std::string& text, std::string& name, std::string& message) {
  message.clear();
  std::string path;
  if (!nmbos::openFileDialog("Load Vortan Shot Preset", "Vortan Shot Preset (*.vshot)|*.vshot|All files|*.*", path) ||
      path.empty())
    return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    message = "Could not open " + printableName(path);
    return false;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || size > kMaxShotPresetBytes || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    message = size > kMaxShotPresetBytes ? "This file is too large to be a Vortan shot preset: " + printableName(path)
                                          : "Could not open " + printableName(path);
    return false;
  }
  std::string bytes(size_t(size), '\0');
  const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!read) {
    message = "Could not open " + printableName(path);
    return false;
  }
  text = std::move(bytes);
  const size_t slash = path.find_last_of("\\/");
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return true;
}
