// ColourSettings: how the host's project is colour-managed for one frame.
// The renderer and the simulation work in linear light with Rec.709
// primaries; this record says how working-space values are encoded (the
// transfer) and how the working primaries relate to Rec.709, so picked
// colours and layer pixels can be decoded and the image encoded back. Both
// plug-ins use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The record is part of the frame record, which the renderer also reads; the
// host interface is only named here.
struct PF_InData;

enum ColourTransfer : int32_t {
  kTransferLinear = 0,
  kTransferSrgb = 1,
  kTransferGamma = 2,
  kTransferAcesCct = 3,
  kTransferAcesCc = 4,
};

enum ColourEngine : int32_t { kColourEngineIcc = 0, kColourEngineOcio = 1 };

struct ColourSettings {
  int32_t on;             // 1: convert; 0: values pass through unchanged
  int32_t engine;         // ColourEngine
  int32_t transferMode;   // ColourTransfer of working-space values
  float transferGamma;    // exponent of mode 2 (2.2 for mode 1, 1 for mode 0)
  int32_t samePrimaries;  // 1: working primaries are Rec.709, no matrix applied
  float toWorking[9];     // linear Rec.709 -> linear working, row-major
  float toRender[9];      // linear working -> linear Rec.709, row-major
  int32_t clipsHighlights;  // 1: display-referred working space
  float pickedGamma;        // linear ICC space: decode exponent of picked colours (0: sRGB curve)
  uint32_t hash;            // hashColourSettings
};

// Zero-filled, both matrices the identity, samePrimaries 1 (hash not set).
void initColourSettings(ColourSettings& s);
// FNV-1a (32-bit) over on, engine, transferMode, transferGamma,
// samePrimaries, toWorking, clipsHighlights and pickedGamma.
uint32_t hashColourSettings(const ColourSettings& s);

// No working space: sRGB-encoded Rec.709 (on, transfer 1, gamma 2.2).
void describeNoWorkingSpace(ColourSettings& s);
// Decode exponent of a working space by name (case-insensitive substring
// tests); 0 means the sRGB curve or no match.
float colourSpaceByName(const char* name);
// Sets toWorking = m and toRender = m^-1 when m is invertible; samePrimaries
// is 1 when m is within 0.002 of the identity everywhere (or not invertible).
void setConversionMatrix(ColourSettings& s, const float m[9]);
// An ICC working space from its description, approximate gamma and, when
// known, its primaries as XYZ (D50) columns (rows X, Y, Z; columns R, G, B).
void classifyWorkingSpace(ColourSettings& s, const char* description, float approximateGamma,
                          const float* primaries);
// An OCIO working space by name; false (on 0) when the name is not known.
bool classifyOcioWorkingSpace(ColourSettings& s, const char* working, const char* display, const char* view);

// Primaries from ICC profile bytes: the rXYZ, gXYZ and bXYZ tags as
// big-endian s15.16 numbers. False when the tag table or any tag is
// missing, short or of another type.
bool readIccPrimaries(const uint8_t* bytes, size_t size, float primaries[9]);
// Text of a host text handle: 8-bit characters unless the block looks like
// UTF-16 (second byte 0); units above 127 become '?'. At most maxChars.
std::string decodeHostText(const uint8_t* bytes, size_t size, size_t maxChars);

// The frame's colour settings from the host (smart pre-render, export).
// Without a host record, suites or a plug-in id the record stays off.
void queryColourSettings(const PF_InData* in, int32_t pluginId, ColourSettings& s);
