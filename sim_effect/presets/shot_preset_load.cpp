#include <nmb_os/dialogs.h>
#include <nmb_os/regular_file.h>

#include <cstdint>
#include <string>

#include "sim_effect/presets/shot_presets.h"
#include "volume_io/vdb_adapter.h"

namespace {
// No shot preset comes near this; a larger file is not read at all, nor is a
// name that leads to no regular file (a pipe is never waited on).
constexpr uint64_t kMaxShotPresetBytes = uint64_t(4) << 20;
}  // namespace

bool loadShotPresetFile(std::string& text, std::string& name, std::string& message) {
  message.clear();
  std::string path;
  if (!nmbos::openFileDialog("Load Vortan Shot Preset", "Vortan Shot Preset (*.vshot)|*.vshot|All files|*.*", path) ||
      path.empty())
    return false;
  std::string bytes;
  const nmbos::FileRefusal refusal = nmbos::readRegularFile(path, kMaxShotPresetBytes, &bytes);
  if (refusal) {
    using Kind = nmbos::FileRefusal::Kind;
    message = refusal.kind == Kind::TooLarge     ? "This file is too large to be a Vortan shot preset: " + printableName(path)
              : refusal.kind == Kind::NotRegular ? "Could not open " + printableName(path) + ": it " + refusal.reason()
                                                 : "Could not open " + printableName(path);
    return false;
  }
  text = std::move(bytes);
  const size_t slash = path.find_last_of("\\/");
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return true;
}
