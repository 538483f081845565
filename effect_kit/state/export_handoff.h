// The text the simulation effect leaves in VORTAN_EXPORT_HANDOFF after an
// export: "<token>|<volume path>|<preset path>". The render-effect instance
// whose Export Handoff control holds the token takes the volume and preset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int32_t kExportHandoffMaxToken = 16777216;
inline constexpr size_t kExportHandoffMaxPath = 1023;

// Splits a hand-off text: the token before the first bar (decimal digits
// only, 1 to 16,777,216), the volume path between the first and second bar
// (not empty), the preset path after the second bar (further bars included;
// may be empty). Refuses a path over 1,023 characters instead of cutting it.
// False (outputs unspecified) when the text does not have this shape.
bool parseExportHandoffText(std::string_view text, int32_t& token, std::string& volumePath, std::string& presetPath);

// Whether the paths of a hand-off name files it can load: the volume an
// existing ".vdb" or ".nvdb" file, the preset (when given) an existing
// ".nbrp" file; extensions in any case.
bool exportHandoffFilesExist(const std::string& volumePath, const std::string& presetPath);
// Why they do not, for the user ("its volume file '/shots/p.0000.vdb' does
// not exist", the path escaped); empty when they do.
std::string exportHandoffFilesProblem(const std::string& volumePath, const std::string& presetPath);

// parseExportHandoffText, then exportHandoffFilesExist: true when the text
// hands over a volume (and maybe a preset) that can be loaded.
bool parseExportHandoff(std::string_view text, int32_t& token, std::string& volumePath, std::string& presetPath);
