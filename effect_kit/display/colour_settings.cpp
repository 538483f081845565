/*
 * Fills a ColourSettings record from what the host reports about its working space.
 * queryColourSettings asks the colour settings suite, newest version first, and hands the names it
 * gets to the OCIO or the ICC classifier. Both classifiers work by substring tests against ordered
 * tables, then set the transfer, the matrices and the highlight flag. The hash is computed last,
 * because the decode tables are cached by it and a field changed afterwards would go unnoticed.
 */
#include "effect_kit/display/colour_settings.h"

#include "core/fnv_hash.h"
#include "effect_kit/display/colour_convert.h"

#include "effect_kit/controls/host_handle.h"

#include <nmb_host/effect_api.h>
#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Linear sRGB to XYZ with the D50 white of ICC profiles.
constexpr float kSrgbToXyzD50[9] = {0.4360747f, 0.3850649f, 0.1430804f, 0.2225045f, 0.7168786f,
                                    0.0606169f, 0.0139322f, 0.0971045f, 0.7141733f};

// Linear Rec.709 to the working primaries of the OCIO spaces.
constexpr float kToAp1[9] = {0.6130974f, 0.3395231f, 0.0473795f, 0.0701937f, 0.9163539f,
                             0.0134524f, 0.0206156f, 0.1095698f, 0.8698146f};
constexpr float kToAp0[9] = {0.4396330f, 0.3829887f, 0.1773783f, 0.0897764f, 0.8134394f,
                             0.0967841f, 0.0175412f, 0.1115466f, 0.8709123f};
constexpr float kToRec2020[9] = {0.6274039f, 0.3292830f, 0.0433131f, 0.0690973f, 0.9195404f,
                                 0.0113623f, 0.0163914f, 0.0880133f, 0.8955953f};
constexpr float kToP3[9] = {0.8224620f, 0.1775380f, 0.0f, 0.0331942f, 0.9668058f,
                            0.0f, 0.0170826f, 0.0723974f, 0.9105200f};

// Only the text is lowercased, so a needle must be given in lower case to match. Null text matches
// nothing.
bool contains(const char* text, const char* needle) {
  if (!text) return false;
  const size_t n = std::strlen(needle);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] && std::tolower(static_cast<unsigned char>(p[i])) == needle[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

// An exponent of 0 is a real entry, not a gap: it ends the search and selects the sRGB curve.
// Order matters for names with two hits: "Rec.709 Gamma 2.4" yields 2.4 because that row stands
// before "709".
struct NamedExponent {
  const char* name;
  float exponent;
};
// First match wins.
constexpr NamedExponent kSpaceExponents[] = {
    {"srgb", 0.0f},      {"display p3", 0.0f}, {"gamma 2.6", 2.6f}, {"dci-p3", 2.6f},    {"dcdm", 2.6f},
    {"gamma 2.4", 2.4f}, {"g2.4", 2.4f},       {"gamma 2.2", 2.2f}, {"adobe rgb", 2.2f}, {"gamma 1.8", 1.8f},
    {"prophoto", 1.8f},  {"apple rgb", 1.8f},  {"colormatch", 1.8f}, {"hdtv", 1.961f},  {"sdtv", 1.961f},
    {"709", 1.961f}};

struct OcioSpace {
  const char* name;
  int32_t mode;
  const float* matrix;  // null: identity
};
// "acescct" contains "acescc", so the longer name has to come first or ACEScct would be read as
// ACEScc. Every row needs a matrix here, as the loop over this table passes it on without a null
// test.
constexpr OcioSpace kOcioAces[] = {{"acescct", kTransferAcesCct, kToAp1}, {"acescc", kTransferAcesCc, kToAp1},
                                   {"acescg", kTransferLinear, kToAp1},    {"ap1", kTransferLinear, kToAp1},
                                   {"aces2065", kTransferLinear, kToAp0},  {"ap0", kTransferLinear, kToAp0}};
// Consulted only for names that also say they are linear. A null matrix leaves the identity from
// initColourSettings in place.
constexpr OcioSpace kOcioLinear[] = {{"2020", kTransferLinear, kToRec2020},
                                     {"p3", kTransferLinear, kToP3},
                                     {"srgb", kTransferLinear, nullptr},
                                     {"709", kTransferLinear, nullptr}};
struct OcioDisplaySpace {
  const char* name;
  int32_t mode;
  float gamma;
};
// These rows carry no matrix, so a space matched here keeps Rec.709 primaries. A name with both
// "srgb" and "gamma 2.2" gets the sRGB curve, the earlier row.
constexpr OcioDisplaySpace kOcioDisplay[] = {{"srgb", kTransferSrgb, 2.2f},     {"gamma 2.2", kTransferGamma, 2.2f},
                                             {"g22", kTransferGamma, 2.2f},     {"gamma 2.4", kTransferGamma, 2.4f},
                                             {"1886", kTransferGamma, 2.4f},    {"g24", kTransferGamma, 2.4f},
                                             {"gamma 1.8", kTransferGamma, 1.8f}, {"g18", kTransferGamma, 1.8f}};

// Must be the last step on a record, after every hashed field has its final value.
void finish(ColourSettings& s) { s.hash = hashColourSettings(s); }

// Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
// shifted into the sign bit.
uint32_t readBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void initColourSettings(ColourSettings& s) {
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.toWorking, kIdentity, sizeof kIdentity);
  std::memcpy(s.toRender, kIdentity, sizeof kIdentity);
  s.samePrimaries = 1;
}

// toRender is left out because setConversionMatrix derives it from toWorking. A new field that
// changes the decode must be mixed in here, or getIntTables would keep returning tables made for
// the old value.
uint32_t hashColourSettings(const ColourSettings& s) {
  uint32_t h = kFnvBasis;
  auto mix = [&h](const void* p, size_t n) { h = fnv1aBytes(p, n, h); };
  mix(&s.on, 4);
  mix(&s.engine, 4);
  mix(&s.transferMode, 4);
  mix(&s.transferGamma, 4);
  mix(&s.samePrimaries, 4);
  mix(s.toWorking, sizeof s.toWorking);
  mix(&s.clipsHighlights, 4);
  mix(&s.pickedGamma, 4);
  return h;
}

void describeNoWorkingSpace(ColourSettings& s) {
  initColourSettings(s);
  s.on = 1;
  s.clipsHighlights = 1;
  s.transferMode = kTransferSrgb;
  s.transferGamma = 2.2f;
  finish(s);
}

float colourSpaceByName(const char* name) {
  for (const NamedExponent& e : kSpaceExponents)
    if (contains(name, e.name)) return e.exponent;
  return 0.0f;
}

void setConversionMatrix(ColourSettings& s, const float m[9]) {
  float inverse[9];
  // On failure the matrices keep their previous contents, and samePrimaries 1 makes convertColour
  // skip them.
  if (!invert3x3(m, inverse)) {
    s.samePrimaries = 1;
    return;
  }
  std::memcpy(s.toWorking, m, sizeof s.toWorking);
  std::memcpy(s.toRender, inverse, sizeof s.toRender);
  bool same = true;
  // The tolerance absorbs rounding in measured primaries: a diagonal entry of 1.0015 still counts
  // as the identity, 1.003 does not. The matrices are stored either way; only the flag changes.
  for (int i = 0; i < 9; ++i) same = same && std::fabs(m[i] - kIdentity[i]) < 0.002f;
  s.samePrimaries = same ? 1 : 0;
}

void classifyWorkingSpace(ColourSettings& s, const char* description, float approximateGamma,
                          const float* primaries) {
  initColourSettings(s);
  if (!description || !description[0] || contains(description, "none")) {
    describeNoWorkingSpace(s);
    return;
  }
  s.on = 1;
  s.engine = kColourEngineIcc;
  s.clipsHighlights = 1;
  // A gamma of 0 means the host gave none, so it falls through to the name tests instead of
  // counting as linear.
  if (approximateGamma > 0.0f && approximateGamma <= 1.05f) {
    s.transferMode = kTransferLinear;
    s.transferGamma = 1.0f;
    // The space is linear, but picked colours are decoded by the curve its name suggests: gamma
    // 1.0 with a name containing "709" gives 1.961.
    s.pickedGamma = colourSpaceByName(description);
  } else if (contains(description, "srgb")) {
    s.transferMode = kTransferSrgb;
    s.transferGamma = 2.2f;
  } else {
    s.transferMode = kTransferGamma;
    // Values up to 1.05 have already gone to the linear branch, so 1.8 is kept, while 0 or 5
    // becomes 2.2.
    s.transferGamma = approximateGamma >= 1.0f && approximateGamma <= 3.0f ? approximateGamma : 2.2f;
  }
  float inverseP[9];
  if (primaries && invert3x3(primaries, inverseP)) {
    float m[9];
    // Read right to left: linear Rec.709 to XYZ, then XYZ to the working primaries. Both sides
    // must use the same D50 white.
    multiply3x3(inverseP, kSrgbToXyzD50, m);
    setConversionMatrix(s, m);
  }
  finish(s);
}

bool classifyOcioWorkingSpace(ColourSettings& s, const char* working, const char* display, const char* view) {
  (void)display;
  initColourSettings(s);
  s.engine = kColourEngineOcio;
  s.transferGamma = 1.0f;
  bool matched = false;
  for (const OcioSpace& o : kOcioAces)
    if (contains(working, o.name)) {
      s.transferMode = o.mode;
      setConversionMatrix(s, o.matrix);
      matched = true;
      break;
    }
  // Separates a linear space from an encoded one of the same name: "Linear sRGB" takes the linear
  // table, "sRGB - Texture" the display table below.
  const bool linear = contains(working, "linear") || contains(working, "lin_") || contains(working, "scene-linear");
  if (!matched && linear)
    for (const OcioSpace& o : kOcioLinear)
      if (contains(working, o.name)) {
        s.transferMode = o.mode;
        if (o.matrix) setConversionMatrix(s, o.matrix);
        matched = true;
        break;
      }
  if (!matched)
    for (const OcioDisplaySpace& o : kOcioDisplay)
      if (contains(working, o.name)) {
        s.transferMode = o.mode;
        s.transferGamma = o.gamma;
        matched = true;
        break;
      }
  if (!matched) {
    // The record stays off with a linear transfer and identity matrices, but still gets a valid
    // hash.
    finish(s);
    return false;
  }
  s.on = 1;
  // Encoded display spaces always set the flag; linear and ACES spaces set it only when the view
  // name says that no tone mapping is applied.
  const bool displayReferred = s.transferMode == kTransferSrgb || s.transferMode == kTransferGamma;
  s.clipsHighlights =
      displayReferred || contains(view, "raw") || contains(view, "un-tone") || contains(view, "untone") ? 1 : 0;
  finish(s);
  return true;
}

bool readIccPrimaries(const uint8_t* bytes, size_t size, float primaries[9]) {
  if (!bytes || size < 132) return false;
  const uint32_t count = readBe32(bytes + 128);
  // The tag table starts at byte 132 with 12 bytes per entry, and (count + 11) * 12 equals 132 +
  // 12 * count: 9 tags need 240 bytes. The cap on count bounds the loop.
  if (count < 1 || count > 256 || size < (size_t(count) + 11) * 12) return false;
  float columns[3][3];
  bool found[3] = {false, false, false};
  for (uint32_t t = 0; t < count; ++t) {
    const uint8_t* entry = bytes + 132 + size_t(t) * 12;
    const uint32_t signature = readBe32(entry);
    const uint32_t offset = readBe32(entry + 4);
    const uint32_t length = readBe32(entry + 8);
    int which = -1;
    if (signature == NMB_FOURCC('r', 'X', 'Y', 'Z')) which = 0;
    if (signature == NMB_FOURCC('g', 'X', 'Y', 'Z')) which = 1;
    if (signature == NMB_FOURCC('b', 'X', 'Y', 'Z')) which = 2;
    // A tag needs 8 bytes of header and three 4-byte numbers. The sum is made in 64 bits so that a
    // huge offset cannot wrap round and pass the test.
    if (which < 0 || length < 20 || uint64_t(offset) + 20 > size) continue;
    const uint8_t* element = bytes + offset;
    if (readBe32(element) != NMB_FOURCC('X', 'Y', 'Z', ' ')) return false;
    // The cast to int32_t keeps the sign: 0xFFFF8000 becomes -0.5, 0x00018000 becomes 1.5.
    for (int k = 0; k < 3; ++k)
      columns[which][k] = float(int32_t(readBe32(element + 8 + 4 * k))) / 65536.0f;
    found[which] = true;
  }
  if (!(found[0] && found[1] && found[2])) return false;
  // Each tag holds one primary's X, Y and Z, so it becomes a column of the row-major result.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) primaries[row * 3 + col] = columns[col][row];
  return true;
}

std::string decodeHostText(const uint8_t* bytes, size_t size, size_t maxChars) {
  std::string out;
  if (!bytes) return out;
  // An empty text starts with 0 and takes the 8-bit path, which returns an empty string.
  if (size < 2 || bytes[0] == 0 || bytes[1] != 0) {
    for (size_t i = 0; i < size && bytes[i] && out.size() < maxChars; ++i) out.push_back(char(bytes[i]));
    return out;
  }
  // Units are read low byte first; an odd last byte is ignored. A surrogate pair gives two '?'.
  for (size_t i = 0; i + 1 < size && out.size() < maxChars; i += 2) {
    const uint16_t unit = uint16_t(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    out.push_back(unit > 127 ? '?' : char(unit));
  }
  return out;
}

namespace {

// Takes over the handle: it is disposed even when locking yields no data. The inner scope ends the
// lock before the disposal.
std::string takeTextHandle(const PF_InData* in, PF_Handle h, size_t maxChars) {
  std::string text;
  if (!h) return text;
  {
    HostHandleLock lock(in, h, 1);
    if (lock.data()) text = decodeHostText(lock.as<const uint8_t>(), lock.size(), maxChars);
  }
  disposeHostHandle(in, h);
  return text;
}

// The working-space profile of the comp through the colour settings suite.
void readWorkingSpaceProfile(const PF_InData* in, const PF_ColorSettingsSuite3* cs, ColourSettings& s) {
  char description[128] = {};
  if (!cs->PF_GetNewWorkingSpaceColorProfileDescription ||
      cs->PF_GetNewWorkingSpaceColorProfileDescription(in->effect_ref, description, sizeof description) != 0 ||
      !description[0]) {
    describeNoWorkingSpace(s);
    return;
  }
  // Guarantees a terminator in case the host filled the whole buffer.
  description[sizeof description - 1] = 0;
  PF_FpLong gamma = 0.0;
  if (cs->PF_GetWorkingSpaceGamma) cs->PF_GetWorkingSpaceGamma(in->effect_ref, &gamma);
  // The suite gives no profile bytes, so the primaries stay unknown.
  classifyWorkingSpace(s, description, float(gamma), nullptr);
}

bool detectColourSettings(const PF_InData* in, ColourSettings& s) {
  initColourSettings(s);
  for (A_long version : {kPFColorSettingsSuiteVersion6, kPFColorSettingsSuiteVersion3}) {
    SuiteScope<PF_ColorSettingsSuite3> cs(in->pica_basicP, kPFColorSettingsSuite, version, nullptr);
    if (!cs.get()) continue;
    A_Boolean ocio = 0;
    if (version == kPFColorSettingsSuiteVersion6 && cs->PF_GetIsOCIOColorManagementUsed &&
        cs->PF_GetIsOCIOColorManagementUsed(in->effect_ref, &ocio) == 0 && ocio) {
      AEGP_MemHandle_Compat working = nullptr, display = nullptr, view = nullptr;
      if (cs->PF_GetOCIOWorkingColorSpace) cs->PF_GetOCIOWorkingColorSpace(in->effect_ref, &working);
      if (cs->PF_GetOCIODisplayColorSpace) cs->PF_GetOCIODisplayColorSpace(in->effect_ref, &display, &view);
      // All three texts are taken, even the display name the classifier ignores, because taking is
      // what disposes the handles.
      const std::string w = takeTextHandle(in, working, 127);
      const std::string d = takeTextHandle(in, display, 63);
      const std::string v = takeTextHandle(in, view, 63);
      // With OCIO in use there is no fall back to the ICC profile; an unknown name leaves
      // conversion off.
      return classifyOcioWorkingSpace(s, w.c_str(), d.c_str(), v.c_str());
    }
    readWorkingSpaceProfile(in, cs.get(), s);
    return true;
  }
  finish(s);
  return false;
}

}  // namespace

void queryColourSettings(const PF_InData* in, int32_t pluginId, ColourSettings& s) {
  // On the early exit the matrices and samePrimaries stay 0 as well; convertColour returns on the
  // off flag before reading them.
  std::memset(&s, 0, sizeof s);
  if (!in || !in->pica_basicP || pluginId == 0) {
    s.hash = hashColourSettings(s);
    return;
  }
  detectColourSettings(in, s);
}
