// The ".vshot" text: the header, P (control), K (key), L (Null layer) and A
// (ramp, kelvin range, curve) lines, fields joined by '|'. The reader checks
// every field by its grammar before keeping a line: a line that fails is
// counted as rejected and goes no further.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kShotPresetHeader = "VORTAN_SHOT 1";
// The largest arbitrary-data value a preset may carry (a ramp).
inline constexpr int32_t kShotPresetMaxArbBytes = 652;
// Interpolation-type numbers of keys: linear, Bezier, hold.
inline constexpr int32_t kKeyInterpLinear = 6612;
inline constexpr int32_t kKeyInterpBezier = 6613;
inline constexpr int32_t kKeyInterpHold = 6614;

struct ShotPresetKey {
  double time = 0.0;         // seconds after the layer's start
  std::string value;         // as in a P line (checked)
  int32_t inType = kKeyInterpLinear, outType = kKeyInterpLinear;
  bool autoBezier = false, continuous = false;
  std::string eases;         // "inSpeed:inInfluence:outSpeed:outInfluence;..." (checked)
};

struct ShotPresetControl {
  std::string matchName;
  std::string expression;  // still escaped (escape() alphabet only)
  int32_t keyCount = 0;    // as written; the K lines are what counts
  std::string value;       // empty, one number or 2..4 joined by ','
  std::vector<ShotPresetKey> keys;
};

struct ShotPresetArbValue {
  std::string matchName;
  int32_t byteCount = 0;  // 1..652
  std::vector<uint8_t> bytes;  // decoded, exactly byteCount
};

struct ShotPresetNull {
  std::string matchName;
  std::string name;  // still escaped
  bool threeD = false;
  double offset[3] = {0, 0, 0};  // from the comp centre
  double anchor[3] = {0, 0, 0};
  double scale[3] = {100, 100, 100};
  double orientation[3] = {0, 0, 0};
  double rotation[3] = {0, 0, 0};
  double compSize[2] = {0, 0};
};

struct ShotPreset {
  std::vector<ShotPresetControl> controls;
  std::vector<ShotPresetArbValue> arbValues;
  std::vector<ShotPresetNull> nulls;
  int32_t rejectedLines = 0;  // P, K, L and A lines that failed their grammar
};

// Reads a preset: false when the first line does not begin with the header.
// Lines end at '\n' with one trailing '\r' removed; tags in any order; a K
// line belongs to the last good P line (none before: ignored); unknown tags
// and short lines are ignored.
bool parseShotPreset(const std::string& text, ShotPreset& preset);

// Hex digits (either case) to bytes: false for an odd length or another character.
bool hexDecode(const std::string& hex, std::vector<uint8_t>& bytes);
