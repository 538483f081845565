// The shot-preset reader and the apply scripts built from it, over a small
// control list: the calls of both modes, what counts as unmatched, and
// hostile presets whose text must never reach a script.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_effect/presets/script_literal_audit.h"
#include "sim_effect/presets/shot_preset_arb_check.h"
#include "sim_effect/presets/shot_preset_format.h"
#include "sim_effect/presets/shot_preset_script.h"
#include "effect_kit/controls/ramp.h"

namespace {

EffectControlInfo control(int32_t index, int32_t type, const char* match, bool value, bool arb, bool layer,
                          const char* dflt) {
  EffectControlInfo c;
  c.index = index;
  c.paramType = type;
  c.matchName = match;
  c.isValue = value;
  c.isArbitrary = arb;
  c.isLayer = layer;
  c.defaultText = dflt;
  return c;
}

// Density (float, default 10), Tint (colour), a ramp, Pin and Floor layer
// controls, and an excluded popup.
std::vector<EffectControlInfo> controls() {
  return {control(2, PF_Param_FLOAT_SLIDER, "VTSM Vortan-0001", true, false, false, "10"),
          control(3, PF_Param_COLOR, "VTSM Vortan-0002", true, false, false, "[1,0,0,1]"),
          control(4, PF_Param_ARBITRARY_DATA, "VTSM Vortan-2001", true, true, false, ""),
          control(5, PF_Param_LAYER, "VTSM Vortan-0100", false, false, true, ""),
          control(6, PF_Param_LAYER, "VTSM Vortan-0101", false, false, true, ""),
          control(7, PF_Param_POPUP, "VTSM Vortan-0414", false, false, false, "")};
}

EffectLookupInfo lookup() {
  EffectLookupInfo l;
  l.compId = 12;
  l.layerIndex = 2;
  l.markerValue = 4242;
  l.markerMatchName = "VTSM Vortan-0014";
  return l;
}

ShotApplyPlan plan(const std::string& text, bool settingsOnly, int32_t usableArb = 0) {
  ShotPreset preset;
  EXPECT_TRUE(parseShotPreset(text, preset));
  return buildShotApplyPlan(preset, controls(), lookup(), settingsOnly, usableArb);
}

const char* kShot =
    "VORTAN_SHOT 1\n"
    "P|VTSM Vortan-0001|wiggle%282%2C5%29|2|\n"
    "K|0.5|50|6612|6614|0|0|0:16.666666667:0:33.3\n"
    "K|1.25|0|6613|6613|1|1|\n"
    "P|VTSM Vortan-0002||0|1,0.5,0,1\n"
    "L|VTSM Vortan-0100|Smoke%20Source|0|0,350,0|0,0,0|100,100,100|0,0,0|0,0,0|1920,1080\n";

}  // namespace

TEST(ShotPresetScript, ReplaceEverythingCalls) {
  const ShotApplyPlan p = plan(kShot, false);
  const std::string& s = p.mainScript;
  EXPECT_NE(s.find("K('VTSM Vortan-0001',[[0.5,50,6612,6614,0,0,[[0,16.666666667]],[[0,33.3]]],"
                   "[1.25,0,6613,6613,1,1,[],[]]]);"),
            std::string::npos);
  EXPECT_NE(s.find("X('VTSM Vortan-0001','wiggle%282%2C5%29');"), std::string::npos);
  EXPECT_NE(s.find("V('VTSM Vortan-0002',[1,0.5,0,1]);"), std::string::npos);
  // The Null of the saved 1920-wide comp: its size travels with it, and the
  // function scales the offset by this comp's width over it.
  EXPECT_NE(s.find("N('VTSM Vortan-0100','Smoke%20Source',false,[0,350,0],[0,0,0],[100,100,100],[0,0,0],[0,0,0],"
                   "[1920,1080]);"),
            std::string::npos);
  EXPECT_NE(s.find("var r=cs[0]>0?c.width/cs[0]:1;"), std::string::npos);
  EXPECT_NE(s.find("c.width/2+off[0]*r"), std::string::npos);
  // The Floor Null the preset lacks is unlinked; the Pin it has is not.
  EXPECT_NE(s.find("Z('VTSM Vortan-0101');"), std::string::npos);
  EXPECT_EQ(s.find("Z('VTSM Vortan-0100');"), std::string::npos);
  EXPECT_NE(s.find("var CI=12,LI=2,MK=4242,NMN='VTSM Vortan-0014';"), std::string::npos);
  EXPECT_NE(s.find("app.scheduleTask('$.global.__nmbShotNulls()',100,false);"), std::string::npos);
  EXPECT_EQ(p.nullCalls, 1);
  EXPECT_EQ(p.valueCalls, 2);
  EXPECT_EQ(p.predated, 0);
  EXPECT_EQ(p.unmatched, 0);
  std::string why;
  EXPECT_TRUE(auditScriptLiterals(s, why)) << why;
}

TEST(ShotPresetScript, SettingsOnlyKeepsAnimationAndLayers) {
  const ShotApplyPlan p = plan(kShot, true);
  const std::string& s = p.mainScript;
  EXPECT_NE(s.find("S('VTSM Vortan-0001',50);"), std::string::npos);  // the first key's value
  EXPECT_NE(s.find("S('VTSM Vortan-0002',[1,0.5,0,1]);"), std::string::npos);
  for (const char* absent : {"K('", "X('", "V('", "N('", "Z('"}) EXPECT_EQ(s.find(absent), std::string::npos) << absent;
  EXPECT_EQ(p.nullCalls, 0);
  EXPECT_TRUE(p.hasNullLines);
}

TEST(ShotPresetScript, PredatedUnmatchedAndHeader) {
  // A control of another build, a K line before any P line, and a control the
  // preset does not mention (Tint: set to its default).
  const ShotApplyPlan p = plan("VORTAN_SHOT 1\r\nK|0|1|6612|6612|0|0|\r\nP|VTSM Vortan-9999||0|1\r\n"
                               "P|VTSM Vortan-0001||0|7\r\n",
                               false);
  EXPECT_NE(p.mainScript.find("V('VTSM Vortan-0001',7);"), std::string::npos);
  EXPECT_NE(p.mainScript.find("V('VTSM Vortan-0002',[1,0,0,1]);"), std::string::npos);
  EXPECT_EQ(p.mainScript.find("9999"), std::string::npos);
  EXPECT_EQ(p.unmatched, 1);
  EXPECT_EQ(p.predated, 1);

  ShotPreset preset;
  EXPECT_FALSE(parseShotPreset("VORTAN_SHOT 2\nP|VTSM Vortan-0001||0|7\n", preset));
  EXPECT_FALSE(parseShotPreset("", preset));
  EXPECT_TRUE(parseShotPreset("VORTAN_SHOT 1\r", preset));
}

TEST(ShotPresetScript, ArbLinesAreBoundedAndChecked) {
  ShotPreset preset;
  Ramp ramp{};
  newDefaultRamp(ramp, 2001);
  std::string hex;
  const auto* b = reinterpret_cast<const uint8_t*>(&ramp);
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof ramp; ++i) hex += std::string{kDigits[b[i] >> 4], kDigits[b[i] & 15]};
  ASSERT_EQ(hex.size(), 1304u);
  ASSERT_TRUE(parseShotPreset("VORTAN_SHOT 1\nA|VTSM Vortan-2001|652|" + hex + "\n", preset));
  ASSERT_EQ(preset.arbValues.size(), 1u);
  EXPECT_TRUE(isStorableArbValue(2001, preset.arbValues[0].bytes));
  // Wrong kind for the bytes: a kelvin-range id, a curve id.
  std::vector<uint8_t> copy = preset.arbValues[0].bytes;
  EXPECT_FALSE(isStorableArbValue(2005, copy));
  EXPECT_FALSE(isStorableArbValue(2019, copy));

  const std::string bad[] = {
      "A|VTSM Vortan-2001|652|" + hex.substr(1),           // 1,303 digits
      "A|VTSM Vortan-2001|100000|" + hex,                  // huge byte count
      "A|VTSM Vortan-2001|-652|" + hex,
      "A|VTSM Vortan-2001|652|" + hex.substr(2) + "zz",
      "A|VTSM Vortan-2001|2|00ab10"};
  for (const std::string& line : bad) {
    ASSERT_TRUE(parseShotPreset("VORTAN_SHOT 1\n" + line + "\n", preset));
    EXPECT_TRUE(preset.arbValues.empty()) << line.substr(0, 40);
    EXPECT_EQ(preset.rejectedLines, 1);
  }
  // A ramp of 99 stops passes the grammar but not the ramp's own check.
  Ramp many = ramp;
  many.count = 99;
  std::vector<uint8_t> manyBytes(reinterpret_cast<uint8_t*>(&many), reinterpret_cast<uint8_t*>(&many) + sizeof many);
  EXPECT_FALSE(isStorableArbValue(2001, manyBytes));
}

// Every field of a K line is read from its own place and checked on its
// own: the in and out types differ, the two flags differ, and each member of
// each pair is broken alone with its partner sound.
TEST(ShotPresetScript, KeyFieldsAreReadAndCheckedEachOnItsOwn) {
  ShotPreset preset;
  ASSERT_TRUE(parseShotPreset("VORTAN_SHOT 1\nP|VTSM Vortan-0001||2|\n"
                              "K|0.25|40|6613|6614|1|0|\n"
                              "K|0.75|60|6614|6612|0|1|\n",
                              preset));
  ASSERT_EQ(preset.controls.size(), 1u);
  ASSERT_EQ(preset.controls[0].keys.size(), 2u);
  const ShotPresetKey& a = preset.controls[0].keys[0];
  const ShotPresetKey& b = preset.controls[0].keys[1];
  EXPECT_EQ(a.inType, kKeyInterpBezier);
  EXPECT_EQ(a.outType, kKeyInterpHold);
  EXPECT_TRUE(a.autoBezier);
  EXPECT_FALSE(a.continuous);
  EXPECT_EQ(b.inType, kKeyInterpHold);
  EXPECT_EQ(b.outType, kKeyInterpLinear);
  EXPECT_FALSE(b.autoBezier);
  EXPECT_TRUE(b.continuous);
  EXPECT_NE(plan("VORTAN_SHOT 1\nP|VTSM Vortan-0001||2|\nK|0.25|40|6613|6614|1|0|\nK|0.75|60|6614|6612|0|1|\n", false)
                .mainScript.find("K('VTSM Vortan-0001',[[0.25,40,6613,6614,1,0,[],[]],[0.75,60,6614,6612,0,1,[],[]]]);"),
            std::string::npos);

  // One bad member of a pair, the other sound: the line is refused.
  const char* bad[] = {"K|0|1|6611|6612|0|0|", "K|0|1|6612|6611|0|0|", "K|0|1|6615|6612|0|0|",
                       "K|0|1|6612|6615|0|0|", "K|0|1|6612|6612|2|0|", "K|0|1|6612|6612|0|2|"};
  for (const char* line : bad) {
    ASSERT_TRUE(parseShotPreset(std::string("VORTAN_SHOT 1\nP|VTSM Vortan-0001||0|5\n") + line + "\n", preset))
        << line;
    EXPECT_EQ(preset.rejectedLines, 1) << line;
    ASSERT_EQ(preset.controls.size(), 1u) << line;
    EXPECT_TRUE(preset.controls[0].keys.empty()) << line;
  }
}

// An A line's byte count from 1 to 652, one past each end refused; a pair of
// hex digits refused when either digit alone is bad.
TEST(ShotPresetScript, ArbByteCountAndDigitsAtTheirEnds) {
  ShotPreset preset;
  struct Case {
    std::string line;
    size_t bytes;  // 0: refused
  };
  const Case cases[] = {
      {"A|VTSM Vortan-2001|1|a7", 1},
      {"A|VTSM Vortan-2001|0|", 0},
      {"A|VTSM Vortan-2001|652|" + std::string(1304, '3'), 652},
      {"A|VTSM Vortan-2001|653|" + std::string(1306, '3'), 0},
      {"A|VTSM Vortan-2001|2|5cz0", 0},
      {"A|VTSM Vortan-2001|2|5c0z", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parseShotPreset("VORTAN_SHOT 1\n" + c.line + "\n", preset)) << c.line.substr(0, 30);
    EXPECT_EQ(preset.rejectedLines, c.bytes ? 0 : 1) << c.line.substr(0, 30);
    ASSERT_EQ(preset.arbValues.size(), c.bytes ? 1u : 0u) << c.line.substr(0, 30);
    if (c.bytes) EXPECT_EQ(preset.arbValues[0].bytes.size(), c.bytes);
  }
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(hexDecode("a70f", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xa7, 0x0f}));
}

// A Null line's triples may give two numbers: the missing z is 0 for the
// offset, anchor and orientation and 100 for the scale; every given number
// lands in its own component. The rotation needs all three.
TEST(ShotPresetScript, NullLinesFillTheMissingZ) {
  ShotPreset preset;
  ASSERT_TRUE(parseShotPreset("VORTAN_SHOT 1\nL|VTSM Vortan-0100|N|0|11,12|21,22|31,32|41,42|51,52,53|1920,1080\n"
                              "L|VTSM Vortan-0100|M|1|11,12,13|21,22,23|31,32,33|41,42,43|51,52,53|640,480\n"
                              "L|VTSM Vortan-0100|R|0|11,12|21,22|31,32|41,42|51,52|1920,1080\n",
                              preset));
  ASSERT_EQ(preset.nulls.size(), 2u);
  EXPECT_EQ(preset.rejectedLines, 1) << "a two-number rotation is refused";
  struct Want {
    double offset[3], anchor[3], scale[3], orientation[3], rotation[3], compSize[2];
  };
  const Want want[2] = {
      {{11, 12, 0}, {21, 22, 0}, {31, 32, 100}, {41, 42, 0}, {51, 52, 53}, {1920, 1080}},
      {{11, 12, 13}, {21, 22, 23}, {31, 32, 33}, {41, 42, 43}, {51, 52, 53}, {640, 480}},
  };
  for (size_t n = 0; n < 2; ++n) {
    const ShotPresetNull& got = preset.nulls[n];
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(got.offset[k], want[n].offset[k]) << n << " offset " << k;
      EXPECT_EQ(got.anchor[k], want[n].anchor[k]) << n << " anchor " << k;
      EXPECT_EQ(got.scale[k], want[n].scale[k]) << n << " scale " << k;
      EXPECT_EQ(got.orientation[k], want[n].orientation[k]) << n << " orientation " << k;
      EXPECT_EQ(got.rotation[k], want[n].rotation[k]) << n << " rotation " << k;
    }
    EXPECT_EQ(got.compSize[0], want[n].compSize[0]) << n;
    EXPECT_EQ(got.compSize[1], want[n].compSize[1]) << n;
  }
}

// Hostile fields: none of their text may appear in any script, every
// literal is the encoder's, and the line counts as unmatched.
TEST(ShotPresetScript, HostilePresetsNeverReachTheScript) {
  struct Case {
    std::string line, marker;
  };
  const Case cases[] = {
      {"P|VTSM Vortan-0002||0|1');alert('x", "alert('x"},
      {"P|VTSM Vortan-0002||0|1;app.quit()", "app.quit"},
      {"P|VTSM Vortan-0002||0|(function(){})()", "function(){})()"},
      {"P|VTSM Vortan-0002|a\\u0027b|0|1", "\\u0027b"},
      {"P|VTSM Vortan-0002|x'+app.quit()+'|0|1", "app.quit"},
      {"P|VTSM Vortan-0002|x\xE2\x80\xA8y|0|1", "\xE2\x80\xA8"},
      {"P|VTSM Vortan-0002||0|NaN", "NaN"},
      {"P|VTSM Vortan-0002||0|1,2,3,4,5,6", "1,2,3,4,5,6"},
      {"P|VTSM Vortan-0002'||0|1", "0002\\'"},
      {"K|0|1|6612|6612|0|0|1:2:3:4);alert(1", "alert(1"},
      {"K|0|1|9999|6612|0|0|", "9999"},
      {"K|NaN|1|6612|6612|0|0|", "NaN"},
      {"K|0|1|6612|6612|2|0|", "6612,6612,2"},
      {"L|VTSM Vortan-0100|Evil'Null|0|0,0,0|0,0,0|100,100,100|0,0,0|0,0,0|1920,1080", "Evil"},
      {"L|VTSM Vortan-0100|Null%20A|0|0,0,0|0,0,0|100,100,100|0,0,0|0,0|1920,1080", "Null%20A"},
      {"L|VTSM Vortan-0100|Null%20B|0|0,0,0|0,0,0|100,100,100|0,0,0|0,0,0|1e400,1080", "Null%20B"},
      {"L|VTSM Vortan-0100|Sep\xE2\x80\xA9|0|0,0,0|0,0,0|100,100,100|0,0,0|0,0,0|1920,1080", "Sep"},
      {"A|VTSM Vortan-2001|652|');alert(1);('", "alert(1"},
  };
  for (const Case& c : cases) {
    // A K line joins the good P line before it.
    const std::string text = "VORTAN_SHOT 1\nP|VTSM Vortan-0001||0|5\n" + c.line + "\n";
    const ShotApplyPlan p = plan(text, false);
    ASSERT_FALSE(p.mainScript.empty()) << c.line;
    EXPECT_EQ(p.mainScript.find(c.marker), std::string::npos) << c.line;
    EXPECT_GE(p.unmatched, 1) << c.line;
    std::string why;
    EXPECT_TRUE(auditScriptLiterals(p.mainScript, why)) << c.line << ": " << why;
    EXPECT_EQ(p.mainScript.find("\\\\"), std::string::npos) << c.line;
  }
}

TEST(ShotPresetScript, NothingValidMeansNoScript) {
  const char* texts[] = {"VORTAN_SHOT 1\n",
                         "VORTAN_SHOT 1\nP|VTSM Vortan-0001||0|');alert(1);('\nL|VTSM Vortan-0100|x y|0|||||\n",
                         "VORTAN_SHOT 1\nP|VTSM Vortan-9999||0|1\nA|VTSM Vortan-2001|2|zz\n"};
  for (const char* t : texts) {
    EXPECT_TRUE(plan(t, false).mainScript.empty()) << t;
    EXPECT_TRUE(plan(t, true).mainScript.empty()) << t;
  }
  // A usable arbitrary value alone is enough to run.
  EXPECT_FALSE(plan("VORTAN_SHOT 1\n", false, 1).mainScript.empty());
}

TEST(ShotPresetScript, MessageScriptEncodesTheSummary) {
  const std::string s = buildShotMessageScript("Shot preset applied: 3 controls set.\nIt's done \\ ok");
  EXPECT_EQ(s.rfind("$.global.__nmbShotMsg='", 0), 0u);
  EXPECT_NE(s.find("It\\'s done \\\\ ok"), std::string::npos);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  std::string why;
  EXPECT_TRUE(auditScriptLiterals(s, why)) << why;
}
