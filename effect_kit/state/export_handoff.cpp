/*
 * Takes apart the hand-off text and checks that its paths name loadable files. parseExportHandoff
 * runs the text step first and looks at the disk only when that succeeds; the file checks build a
 * message, and an empty message means no problem.
 */
#include "effect_kit/state/export_handoff.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <nmb_os/printable.h>

namespace {

// Decimal digits only, 1..kExportHandoffMaxToken, checked digit by digit so
// that no length of text overflows.
bool parseToken(std::string_view digits, int32_t& token) {
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v at 16,777,216 or less, so the next step reaches at most
    // 167,772,169. Leading zeros are accepted: "007" gives 7.
    if (v > kExportHandoffMaxToken) return false;
  }
  if (v < 1) return false;
  token = int32_t(v);
  return true;
}

// Why path is not a file the hand-off can load, as "its <role> file '<path>'
// ...": missing, not a regular file, or without one of the extensions (any
// case, named in `named`); empty when it is one.
std::string fileProblem(const std::string& path, const char* role, std::initializer_list<const char*> extensions,
                        const char* named) {
  const std::string file = std::string("its ") + role + " file '" + nmbos::printableName(path) + "'";
  std::error_code ec;
  const std::filesystem::path p(path);
  const std::filesystem::file_status status = std::filesystem::status(p, ec);
  // Tested before ec, which may also be set for a missing file, so that case gets the plainer
  // message.
  if (status.type() == std::filesystem::file_type::not_found) return file + " does not exist";
  if (ec) return file + " cannot be looked at: " + ec.message();
  if (status.type() != std::filesystem::file_type::regular) return file + " is not a regular file";
  // Only the last extension counts: "smoke.0001.VDB" gives ".VDB", lowered to ".vdb" below.
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (std::none_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; }))
    return file + " is not " + named + " file";
  return "";
}

}  // namespace

bool parseExportHandoffText(std::string_view text, int32_t& token, std::string& volumePath, std::string& presetPath) {
  // A zero byte would end the path early wherever it is used as a C string.
  if (text.find('\0') != std::string_view::npos) return false;
  const size_t first = text.find('|');
  if (first == std::string_view::npos || first + 1 >= text.size()) return false;
  const size_t second = text.find('|', first + 1);
  if (second == std::string_view::npos) return false;
  // In "7|/a.vdb|" the bars are at 1 and 8, so the volume is the 6 characters from 2 and the
  // preset is empty.
  const std::string_view volume = text.substr(first + 1, second - first - 1);
  const std::string_view preset = text.substr(second + 1);
  if (volume.empty() || volume.size() > kExportHandoffMaxPath || preset.size() > kExportHandoffMaxPath) return false;
  if (!parseToken(text.substr(0, first), token)) return false;
  volumePath.assign(volume);
  presetPath.assign(preset);
  return true;
}

bool exportHandoffFilesExist(const std::string& volumePath, const std::string& presetPath) {
  return exportHandoffFilesProblem(volumePath, presetPath).empty();
}

std::string exportHandoffFilesProblem(const std::string& volumePath, const std::string& presetPath) {
  const std::string volume = fileProblem(volumePath, "volume", {".vdb", ".nvdb"}, "a .vdb or .nvdb");
  // Without a preset, this returns the volume's empty message, meaning no problem.
  if (!volume.empty() || presetPath.empty()) return volume;
  return fileProblem(presetPath, "preset", {".nbrp"}, "an .nbrp");
}

bool parseExportHandoff(std::string_view text, int32_t& token, std::string& volumePath, std::string& presetPath) {
  return parseExportHandoffText(text, token, volumePath, presetPath) && exportHandoffFilesExist(volumePath, presetPath);
}
