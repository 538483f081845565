#include "effect_kit/state/export_handoff.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

// Decimal digits only, 1..kExportHandoffMaxToken, checked digit by digit so
// that no length of text overflows.
bool parseToken(std::string_view digits, int32_t& token) {
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > kExportHandoffMaxToken) return false;
  }
  if (v < 1) return false;
  token = int32_t(v);
  return true;
}

bool isFileWithExtension(const std::string& path, std::initializer_list<const char*> extensions) {
  std::error_code ec;
  const std::filesystem::path p(path);
  if (!std::filesystem::is_regular_file(p, ec) || ec) return false;
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; });
}

}  // namespace

bool parseExportHandoffText(std::string_view text, int32_t& token, std::string& volumePath, std::string& presetPath) {
  if (text.find('\0') != std::string_view::npos) return false;
  const size_t first = text.find('|');
  if (first == std::string_view::npos || first + 1 >= text.size()) return false;
  const size_t second = text.find('|', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view volume = text.substr(first + 1, second - first - 1);
  const std::string_view preset = text.substr(second + 1);
  if (volume.empty() || volume.size() > kExportHandoffMaxPath || preset.size() > kExportHandoffMaxPath) return false;
  if (!parseToken(text.substr(0, first), token)) return false;
  volumePath.assign(volume);
  presetPath.assign(preset);
  return true;
}

bool exportHandoffFilesExist(const std::string& volumePath, const std::string& presetPath) {
  if (!isFileWithExtension(volumePath, {".vdb", ".nvdb"})) return false;
  return presetPath.empty() || isFileWithExtension(presetPath, {".nbrp"});
}

bool parseExportHandoff(std::string_view text, int32_t& token, std::string& volumePath, std::string& presetPath) {
  return parseExportHandoffText(text, token, volumePath, presetPath) && exportHandoffFilesExist(volumePath, presetPath);
}
