// Colour management: working-space classification (ICC and OCIO), the
// matrices between Rec.709 and the working primaries, colour conversion, the
// transfer decodes and the integer-world tables.
#include "fake_host.h"
#include "guarded_buffer.h"
#include "effect_kit/display/colour_convert.h"
#include "effect_kit/display/colour_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <random>
#include <vector>

namespace {

void expectInverse(const ColourSettings& s, const char* what) {
  float p[9];
  multiply3x3(s.toWorking, s.toRender, p);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(p[i], i % 4 == 0 ? 1.0f : 0.0f, 0.002f) << what << " entry " << i;
}

void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// An ICC profile with only the three colorant tags, XYZ in s15.16.
std::vector<uint8_t> iccWithPrimaries(const float p[9]) {
  std::vector<uint8_t> b(132 + 3 * 12 + 3 * 20, 0);
  putBe32(b, 128, 3);
  const char* tags[] = {"rXYZ", "gXYZ", "bXYZ"};
  for (int c = 0; c < 3; ++c) {
    const size_t entry = 132 + size_t(c) * 12, element = 132 + 36 + size_t(c) * 20;
    putBe32(b, entry, NMB_FOURCC(tags[c][0], tags[c][1], tags[c][2], tags[c][3]));
    putBe32(b, entry + 4, uint32_t(element));
    putBe32(b, entry + 8, 20);
    putBe32(b, element, NMB_FOURCC('X', 'Y', 'Z', ' '));
    for (int k = 0; k < 3; ++k) putBe32(b, element + 8 + 4 * size_t(k), uint32_t(int32_t(std::lround(p[k * 3 + c] * 65536.0f))));
  }
  return b;
}

// Linear sRGB to XYZ (D50): the colorants of an sRGB profile.
const float kSrgbColorants[9] = {0.4360747f, 0.3850649f, 0.1430804f, 0.2225045f, 0.7168786f,
                                 0.0606169f, 0.0139322f, 0.0971045f, 0.7141733f};
// Adobe RGB (1998) colorants, D50.
const float kAdobeColorants[9] = {0.6097559f, 0.2052401f, 0.1492240f, 0.3111242f, 0.6256560f,
                                  0.0632197f, 0.0194811f, 0.0608902f, 0.7448387f};

}  // namespace

TEST(ColourSettingsTest, OcioSpaces) {
  struct Case {
    const char* working;
    const char* view;
    int mode;
    float gamma;
    int same;
    int clips;
    bool known;
  } cases[] = {{"ACEScg", "ACES 1.0 SDR-video", 0, 1.0f, 0, 0, true},
               {"ACEScg", "Raw", 0, 1.0f, 0, 1, true},
               {"ACEScct", "", 3, 1.0f, 0, 0, true},
               {"ACEScc", "", 4, 1.0f, 0, 0, true},
               {"ACES2065-1", "Un-tone-mapped", 0, 1.0f, 0, 1, true},
               {"Linear Rec.2020", "", 0, 1.0f, 0, 0, true},
               {"Linear P3-D65", "", 0, 1.0f, 0, 0, true},
               {"Linear Rec.709 (sRGB)", "", 0, 1.0f, 1, 0, true},
               {"sRGB - Texture", "", 1, 2.2f, 1, 1, true},
               {"Rec.709 gamma 2.4", "", 2, 2.4f, 1, 1, true},
               {"Rec.1886 Rec.709 - Display", "", 2, 2.4f, 1, 1, true},
               {"Camera Log C", "", 0, 1.0f, 1, 0, false}};
  for (const Case& c : cases) {
    ColourSettings s;
    EXPECT_EQ(classifyOcioWorkingSpace(s, c.working, "sRGB", c.view), c.known) << c.working;
    EXPECT_EQ(s.on, c.known ? 1 : 0) << c.working;
    EXPECT_EQ(s.engine, 1);
    EXPECT_EQ(s.hash, hashColourSettings(s));
    if (!c.known) continue;
    EXPECT_EQ(s.transferMode, c.mode) << c.working;
    EXPECT_FLOAT_EQ(s.transferGamma, c.gamma) << c.working;
    EXPECT_EQ(s.samePrimaries, c.same) << c.working;
    EXPECT_EQ(s.clipsHighlights, c.clips) << c.working;
    expectInverse(s, c.working);
  }
}

TEST(ColourSettingsTest, IccSpaces) {
  ColourSettings s;
  // sRGB with its own primaries: the matrix is the identity within 0.002.
  float primaries[9];
  std::vector<uint8_t> srgb = iccWithPrimaries(kSrgbColorants);
  ASSERT_TRUE(readIccPrimaries(srgb.data(), srgb.size(), primaries));
  classifyWorkingSpace(s, "sRGB IEC61966-2.1", 2.2f, primaries);
  EXPECT_EQ(s.on, 1);
  EXPECT_EQ(s.engine, 0);
  EXPECT_EQ(s.transferMode, kTransferSrgb);
  EXPECT_EQ(s.samePrimaries, 1);
  EXPECT_EQ(s.clipsHighlights, 1);

  // A linearised Adobe RGB: linear transfer, picked colours at gamma 2.2.
  std::vector<uint8_t> adobe = iccWithPrimaries(kAdobeColorants);
  ASSERT_TRUE(readIccPrimaries(adobe.data(), adobe.size(), primaries));
  classifyWorkingSpace(s, "Adobe RGB (1998) - Linear", 1.0f, primaries);
  EXPECT_EQ(s.transferMode, kTransferLinear);
  EXPECT_FLOAT_EQ(s.pickedGamma, 2.2f);
  EXPECT_EQ(s.samePrimaries, 0);
  expectInverse(s, "Adobe RGB");
  // Pure red of Rec.709 inside Adobe RGB: mostly red, no negative lobes.
  EXPECT_GT(s.toWorking[0], 0.6f);

  classifyWorkingSpace(s, "Some Working Space", 1.8f, nullptr);
  EXPECT_EQ(s.transferMode, kTransferGamma);
  EXPECT_FLOAT_EQ(s.transferGamma, 1.8f);
  classifyWorkingSpace(s, "Odd", 7.0f, nullptr);
  EXPECT_FLOAT_EQ(s.transferGamma, 2.2f);
  classifyWorkingSpace(s, "None", 2.2f, nullptr);
  ColourSettings none;
  describeNoWorkingSpace(none);
  EXPECT_EQ(std::memcmp(&s, &none, sizeof s), 0);
  EXPECT_EQ(none.on, 1);
  EXPECT_EQ(none.transferMode, kTransferSrgb);

  EXPECT_EQ(colourSpaceByName("ProPhoto RGB"), 1.8f);
  EXPECT_EQ(colourSpaceByName("HDTV (Rec. 709)"), 1.961f);
  EXPECT_EQ(colourSpaceByName("Display P3"), 0.0f);
  EXPECT_EQ(colourSpaceByName("DCI-P3"), 2.6f);
  EXPECT_EQ(colourSpaceByName("Unknown"), 0.0f);
}

TEST(ColourSettingsTest, DamagedIccDataGivesNoPrimaries) {
  std::vector<uint8_t> good = iccWithPrimaries(kAdobeColorants);
  float p[9];
  EXPECT_FALSE(readIccPrimaries(good.data(), 131, p));
  std::vector<uint8_t> b = good;
  putBe32(b, 128, 0);
  EXPECT_FALSE(readIccPrimaries(b.data(), b.size(), p));
  b = good;
  putBe32(b, 128, 100000);
  EXPECT_FALSE(readIccPrimaries(b.data(), b.size(), p));
  b = good;
  putBe32(b, 132 + 4, 0xFFFFFFF0u);  // offset far past the data: tag skipped
  EXPECT_FALSE(readIccPrimaries(b.data(), b.size(), p));
  b = good;
  putBe32(b, 132 + 36, NMB_FOURCC('c', 'u', 'r', 'v'));  // wrong element type
  EXPECT_FALSE(readIccPrimaries(b.data(), b.size(), p));
  EXPECT_EQ(decodeHostText(reinterpret_cast<const uint8_t*>("A\0C\0\xE9\0\0\0"), 8, 127), "AC?");
  EXPECT_EQ(decodeHostText(reinterpret_cast<const uint8_t*>("sRGB\0junk"), 9, 127), "sRGB");
  EXPECT_EQ(decodeHostText(reinterpret_cast<const uint8_t*>("abcdef"), 6, 3), "abc");
}

TEST(ColourConvertTest, SrgbCurveAndConvertColour) {
  EXPECT_FLOAT_EQ(srgbToLinear(-0.5f), -srgbToLinear(0.5f));
  EXPECT_FLOAT_EQ(srgbToLinear(0.04045f), 0.04045f * 0.07739938f);
  EXPECT_NEAR(srgbToLinear(1.0f), 1.0f, 1e-6f);
  EXPECT_NEAR(srgbToLinear(0.5f), 0.2140411f, 1e-6f);

  ColourSettings off;
  initColourSettings(off);
  float c[3] = {2.0f, -1.0f, 0.5f};
  convertColour(off, c);
  EXPECT_EQ(c[0], 2.0f);
  EXPECT_EQ(c[1], -1.0f);
  EXPECT_EQ(c[2], 0.5f);

  ColourSettings srgb;
  describeNoWorkingSpace(srgb);
  float a[3] = {0.2f, 0.5f, -0.7f}, b[3] = {0.2f, 0.5f, -0.7f};
  convertColour(srgb, a);
  srgbToLinear3(b);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);

  // Working primaries other than Rec.709: each channel decoded, then taken
  // through the rows of the matrix back to Rec.709.
  ColourSettings wide;
  describeNoWorkingSpace(wide);
  const float toWorking[9] = {0.8f, 0.15f, 0.05f, 0.1f, 0.7f, 0.2f, 0.02f, 0.08f, 0.9f};
  setConversionMatrix(wide, toWorking);
  ASSERT_EQ(wide.samePrimaries, 0);
  float picked[3] = {0.2f, 0.5f, 0.9f}, decoded[3] = {0.2f, 0.5f, 0.9f};
  convertColour(wide, picked);
  srgbToLinear3(decoded);
  for (int i = 0; i < 3; ++i) {
    const float* row = wide.toRender + 3 * i;
    EXPECT_FLOAT_EQ(picked[i], row[0] * decoded[0] + row[1] * decoded[1] + row[2] * decoded[2]) << "channel " << i;
  }

  // ACEScg: picked colours are display-encoded, then taken to Rec.709.
  ColourSettings cg;
  classifyOcioWorkingSpace(cg, "ACEScg", "", "");
  float white[3] = {1.0f, 1.0f, 1.0f};
  convertColour(cg, white);
  for (float v : white) EXPECT_NEAR(v, 1.0f, 0.002f) << "white stays white";
}

TEST(ColourConvertTest, InvertRefusesSingularMatrices) {
  const float singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  float out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_FALSE(invert3x3(singular, out));
  for (float v : out) EXPECT_EQ(v, 7.0f);
  // Every entry different, none zero: a product of the matrix and its
  // inverse, taken both ways, is the identity.
  const float m[9] = {2, -1, 0.5f, 0.25f, 3, -2, 1.5f, 0.75f, 4};
  ASSERT_TRUE(invert3x3(m, out));
  float p[9], q[9];
  multiply3x3(m, out, p);
  multiply3x3(out, m, q);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(p[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-6f) << "entry " << i;
    EXPECT_NEAR(q[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-6f) << "entry " << i;
  }
  // The product row by column, of two matrices that do not commute.
  const float b[9] = {1, 2, 3, 0, -1, 4, 5, 0.5f, -2};
  multiply3x3(m, b, p);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_FLOAT_EQ(p[r * 3 + c], m[r * 3] * b[c] + m[r * 3 + 1] * b[3 + c] + m[r * 3 + 2] * b[6 + c]) << r << c;
}

TEST(ColourConvertTest, TransferDecodes) {
  ColourSettings s;
  initColourSettings(s);
  s.transferMode = kTransferGamma;
  s.transferGamma = 2.4f;
  EXPECT_FLOAT_EQ(decodeTransfer(s, -0.5f), -std::pow(0.5f, 2.4f));
  s.transferMode = kTransferAcesCct;
  EXPECT_NEAR(decodeTransfer(s, 0.4135884f), 0.18f, 1e-4f);  // mid grey
  EXPECT_FLOAT_EQ(decodeTransfer(s, 0.1f), (0.1f - 0.07290553f) * 0.09487452f);
  EXPECT_EQ(decodeTransfer(s, 2.0f), 65504.0f);
  s.transferMode = kTransferAcesCc;
  EXPECT_NEAR(decodeTransfer(s, 0.4135884f), 0.18f, 1e-4f);
  EXPECT_LT(decodeTransfer(s, -0.4f), 0.0f);
  s.transferMode = kTransferLinear;
  EXPECT_EQ(decodeTransfer(s, 0.3f), 0.3f);
}

TEST(ColourConvertTest, IntTablesAreSharedAndRebuiltOnChange) {
  ColourSettings s;
  describeNoWorkingSpace(s);
  auto t8 = getIntTables(s, 255);
  auto t16 = getIntTables(s, 32768);
  ASSERT_EQ(t8->decode.size(), 256u);
  ASSERT_EQ(t8->thresholds.size(), 255u);
  ASSERT_EQ(t16->decode.size(), 32769u);
  EXPECT_EQ(t8->decode[0], 0.0f);
  EXPECT_NEAR(t8->decode[255], 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(t8->decode[128], srgbToLinear(128.0f * (1.0f / 255.0f)));
  for (size_t k = 0; k < t8->thresholds.size(); ++k) {
    EXPECT_GT(t8->thresholds[k], t8->decode[k]);
    EXPECT_LT(t8->thresholds[k], t8->decode[k + 1]);
  }
  // Alternating scales with the same settings builds each table once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(getIntTables(s, 255), t8);
    EXPECT_EQ(getIntTables(s, 32768), t16);
  }
  ColourSettings g;
  classifyWorkingSpace(g, "Gamma 1.8 space", 1.8f, nullptr);
  auto t8g = getIntTables(g, 255);
  EXPECT_NE(t8g, t8);
  EXPECT_FLOAT_EQ(t8->decode[128], srgbToLinear(128.0f * (1.0f / 255.0f))) << "held tables stay valid";
}

// Profile bytes and text handles come from the host: random and mutated
// bytes are never read past their end.
TEST(ColourSettingsTest, FuzzProfileBytesAndTexts) {
  std::mt19937 rng(5);
  const std::vector<uint8_t> valid = iccWithPrimaries(kAdobeColorants);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> bytes = valid;
    if (trial % 3 == 0) {
      bytes.resize(rng() % 400);
      for (auto& b : bytes) b = uint8_t(rng());
      if (bytes.size() >= 132 && trial % 2) putBe32(bytes, 128, rng() % 8);
    } else {
      for (int f = 0; f < 1 + int(rng() % 5); ++f) bytes[rng() % bytes.size()] = uint8_t(rng());
      if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
    }
    GuardedBuffer g(bytes.data(), bytes.size());
    float p[9];
    if (readIccPrimaries(g.data(), g.size(), p)) {
      ColourSettings s;
      classifyWorkingSpace(s, "Fuzzed", 1.0f, p);
      EXPECT_EQ(s.hash, hashColourSettings(s));
    }
    const std::string text = decodeHostText(g.data(), g.size(), 127);
    EXPECT_LE(text.size(), 127u);
  }
}

namespace {

// A host whose colour settings suite answers from these values.
struct FakeColourHost {
  static inline bool ocio = false;
  static inline std::u16string working;
  static inline const char* description = "";
  static inline double gamma = 0.0;
  static inline int versions = 6;  // 6: both versions, 3: only version 3, 0: none

  static PF_Handle text16(const std::u16string& s) {
    std::vector<uint8_t> b((s.size() + 1) * 2, 0);
    std::memcpy(b.data(), s.data(), s.size() * 2);
    return fakehost::handleWith(b.data(), b.size());
  }
  static PF_Err isOcio(PF_ProgPtr, A_Boolean* used) {
    *used = ocio;
    return 0;
  }
  static PF_Err workingSpace(PF_ProgPtr, AEGP_MemHandle_Compat* h) {
    *h = text16(working);
    return 0;
  }
  static PF_Err displayView(PF_ProgPtr, AEGP_MemHandle_Compat* d, AEGP_MemHandle_Compat* v) {
    *d = text16(u"sRGB");
    *v = text16(u"Raw");
    return 0;
  }
  static PF_Err profileDescription(PF_ProgPtr, A_char* buffer, A_long size) {
    std::snprintf(buffer, size_t(size), "%s", description);
    return 0;
  }
  static PF_Err workingGamma(PF_ProgPtr, PF_FpLong* g) {
    *g = gamma;
    return 0;
  }
  static SPErr acquire(const char* name, A_long version, const void** suite) {
    static PF_ColorSettingsSuite3 cs{isOcio, workingSpace, displayView, profileDescription, nullptr, workingGamma};
    *suite = nullptr;
    if (!std::strcmp(name, kPFColorSettingsSuite) && version <= versions) *suite = &cs;
    return *suite ? SPErr(kSPNoError) : SPErr(A_Err_MISSING_SUITE);
  }
  static PF_InData inData() {
    static SPBasicSuite basic{acquire, fakehost::releaseSuite, nullptr, nullptr, nullptr, nullptr, nullptr};
    PF_InData in = fakehost::inData();
    in.pica_basicP = &basic;
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(uintptr_t(1));
    return in;
  }
};

}  // namespace

TEST(ColourSettingsTest, QueryFromTheHost) {
  fakehost::state() = fakehost::State{};
  PF_InData in = FakeColourHost::inData();
  ColourSettings s;
  // No plug-in id: off.
  queryColourSettings(&in, 0, s);
  EXPECT_EQ(s.on, 0);
  EXPECT_EQ(s.hash, hashColourSettings(s));

  FakeColourHost::ocio = true;
  FakeColourHost::working = u"ACEScg";
  queryColourSettings(&in, 42, s);
  EXPECT_EQ(s.on, 1);
  EXPECT_EQ(s.engine, kColourEngineOcio);
  EXPECT_EQ(s.samePrimaries, 0);
  EXPECT_EQ(s.clipsHighlights, 1) << "the Raw view";
  EXPECT_TRUE(fakehost::state().live.empty()) << "the name handles are given back";

  FakeColourHost::ocio = false;
  FakeColourHost::description = "Adobe RGB (1998)";
  FakeColourHost::gamma = 2.2;
  queryColourSettings(&in, 42, s);
  EXPECT_EQ(s.engine, kColourEngineIcc);
  EXPECT_EQ(s.transferMode, kTransferGamma);
  EXPECT_FLOAT_EQ(s.transferGamma, 2.2f);

  FakeColourHost::versions = 3;  // an older host: the profile through version 3
  FakeColourHost::description = "";
  queryColourSettings(&in, 42, s);
  ColourSettings none;
  describeNoWorkingSpace(none);
  EXPECT_EQ(std::memcmp(&s, &none, sizeof s), 0);

  FakeColourHost::versions = 0;
  queryColourSettings(&in, 42, s);
  EXPECT_EQ(s.on, 0);
  FakeColourHost::versions = 6;
}
