// Saving, counting and applying shot presets against the simulation effect
// in the headless host, whose scripting logs every script and answers it
// from the test (scripts are never evaluated).
#include <gtest/gtest.h>

#include <nmb_os/dialogs.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "effect_host.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/script_literal_audit.h"
#include "sim_effect/presets/shot_preset_format.h"
#include "sim_effect/presets/shot_presets.h"
#include "effect_kit/controls/ramp.h"

namespace {

// Parameter indexes that presets leave alone. The calls below pass the length as a literal 15, so
// adding or removing an entry means changing those calls too.
const int32_t kExcluded[] = {2, 3, 5, 6, 7, 14, 15, 16, 518, 519, 520, 521, 522, 523, 525};
// The control whose value tells one instance of the effect from another. It is also in kExcluded,
// so a preset does not carry it.
constexpr int32_t kMarker = 525;
// Like the other indexes here, this counts the effect's parameters from 0, so its entry in a
// collected control list is at index minus one.
constexpr int32_t kDensityRamp = 384;  // disk id 2009
constexpr int32_t kEmitDensity = 27;   // "VTSM Vortan-0001"

std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("shot_host_test_") + name)).string();
}

// Binary mode gives the bytes as stored, with no line-end translation to hide a difference.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Dialog answers are held outside the test objects and looked up by dialog title, so they are
// cleared on both sides of each test; a leftover path could otherwise answer the next test's
// dialog.
class ShotHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nmbos::clearDialogAnswers();
    nmbos::clearDialogHistory();
  }
  void TearDown() override { nmbos::clearDialogAnswers(); }
};

}  // namespace

TEST_F(ShotHostTest, ScriptingOffGivesTheMessagesAndChangesNothing) {
  EffectHost h(effectComp(nullptr));
  h.host->options().scriptingAvailable = false;
  const std::string path = tempPath("off.vshot");
  // A file left by an earlier run would make the existence check below fail for the wrong reason.
  std::remove(path.c_str());
  nmbos::setDialogAnswer("Save Vortan Shot Preset", path);
  PF_InData in = h.inData();
  ParamList params(h.inst());
  std::string message;
  EXPECT_FALSE(saveShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, message));
  EXPECT_EQ(message,
            "Could not read the controls through ExtendScript (scripting is not available in this After Effects "
            "session). Check Preferences > Scripting & Expressions > Allow Scripts to Write Files and Access Network.");
  // The dialog had a path ready, so a file here would mean something was written without any
  // controls having been read.
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_FALSE(applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker,
                               "VORTAN_SHOT 1\nP|VTSM Vortan-0001||0|20\n", false, message));
  EXPECT_EQ(message,
            "Could not apply the preset through ExtendScript (scripting is not available in this After Effects "
            "session).");
  // Both refusals must also give back whatever they took from the host, since an early return is
  // where a release is easily missed.
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST_F(ShotHostTest, SaveWritesHeaderAnswerAndArbitraryLines) {
  EffectHost h(effectComp(nullptr));
  const std::string answer =
      "P|VTSM Vortan-0001|time*2|3|\nK|0|1|6612|6612|0|0|\nK|1|2|6612|6612|0|0|\nK|2|3|6612|6612|0|0|\n"
      "P|VTSM Vortan-0028||0|3\nL|VTSM Vortan-0068|Smoke%20Source|0|0,350,0|0,0,0|100,100,100|0,0,0|0,0,0|1920,1080";
  // The first member is the text the host returns for the script; here it stands for what the
  // script would have read from the effect's controls.
  h.host->options().scriptReplies = {{answer, "", ""}};
  const std::string path = tempPath("save.vshot");
  nmbos::setDialogAnswer("Save Vortan Shot Preset", path);
  PF_InData in = h.inData();
  ParamList params(h.inst());
  std::string message;
  ASSERT_TRUE(saveShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, message)) << message;

  const std::string text = readFile(path);
  // The script's answer goes into the file unchanged, between the header line and the A lines.
  // Searching backwards from position 0 makes this a starts-with check.
  ASSERT_EQ(text.rfind("VORTAN_SHOT 1\n" + answer + "\n", 0), 0u);
  int arbLines = 0;
  bool sawRamp = false;
  for (const std::string& line : splitString(text, '\n')) {
    if (line.rfind("A|", 0) != 0) continue;
    ++arbLines;
    if (line.rfind("A|VTSM Vortan-2009|652|", 0) == 0) {
      sawRamp = true;
      // The ramp is 652 bytes at two hex digits each, so 1304 characters must follow the prefix.
      EXPECT_EQ(line.size() - std::string("A|VTSM Vortan-2009|652|").size(), 1304u);
    }
  }
  EXPECT_EQ(arbLines, 20);
  EXPECT_TRUE(sawRamp);
  // Keyframed counts controls, not keys: the three K lines belong to one P line, which also holds
  // the expression time*2. The single L line gives the one Null.
  EXPECT_NE(message.find("(1 keyframed, 1 with expressions), 20 ramps/graphs and 1 Nulls.\n" + path),
            std::string::npos)
      << message;
  // One instance, no forced marker: the script finds the first instance.
  ASSERT_EQ(h.host->scriptLog().size(), 1u);
  EXPECT_NE(h.host->scriptLog()[0].find("MK=-1,NMN='VTSM Vortan-0014';"), std::string::npos);
  std::string why;
  EXPECT_TRUE(auditScriptLiterals(h.host->scriptLog()[0], why)) << why;
  std::remove(path.c_str());
}

TEST_F(ShotHostTest, TwoInstancesTheMarkerAddressesTheSecond) {
  nlohmann::json scene = effectComp(nullptr);
  // The same effect twice on one layer, so layer and effect type no longer say which instance is
  // meant.
  scene["layers"][0]["effects"].push_back({{"controls", nlohmann::json::object()}});
  EffectHost h(scene);
  ASSERT_EQ(h.host->instances().size(), 2u);
  vhost::EffectInstance& second = *h.host->instances()[1];
  PF_InData in = h.host->makeInData(second, 0);
  ParamList params(second);
  std::vector<EffectControlInfo> controls;
  // Must run before the lookup, which takes this list as input.
  ASSERT_TRUE(collectEffectControls(&in, params.get(), params.count(), 1, kExcluded, 15, controls));
  EffectLookupInfo info;
  ASSERT_TRUE(findEffectLayerAndComp(&in, 1, kMarker, controls, false, info));
  // The lookup writes a marker value into the instance it was called for and returns the same
  // value in info. The script can then find the instance by that number, which only works while
  // the other instance holds a different one.
  EXPECT_GE(info.markerValue, 1000.0);
  EXPECT_EQ(info.markerMatchName, "VTSM Vortan-0014");
  EXPECT_DOUBLE_EQ(second.params[kMarker].value.number(0.0, -1.0), info.markerValue);
  EXPECT_NE(h.host->instances()[0]->params[kMarker].value.number(0.0, 0.0), info.markerValue);
  const std::string prefix = formatEffectLookupScript(info);
  // The marker appears as a whole number; to_string on the double itself would append six
  // decimals.
  EXPECT_NE(prefix.find("MK=" + std::to_string(int64_t(info.markerValue)) + ","), std::string::npos) << prefix;
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST_F(ShotHostTest, ControlListAndAnimatedCounts) {
  // One control with two keys and another with only an expression, so each of the two counts has
  // exactly one source.
  EffectHost h(effectComp({{"Emit Density", {{"keys", {{0, 1}, {1, 2}}}}},
                           {"Emit Temperature", {{"value", 3}, {"expression", "time*2"}}}}));
  PF_InData in = h.inData();
  ParamList params(h.inst());
  std::vector<EffectControlInfo> controls;
  ASSERT_TRUE(collectEffectControls(&in, params.get(), params.count(), 1, kExcluded, 15, controls));
  // Parameter 0 has no entry; the rest do, including excluded ones and groups. That is what makes
  // index minus one a valid way into the list, and isValue tells which entries a preset stores.
  ASSERT_EQ(controls.size(), size_t(params.count() - 1));
  const EffectControlInfo& density = controls[kEmitDensity - 1];
  EXPECT_EQ(density.matchName, "VTSM Vortan-0001");
  EXPECT_TRUE(density.isValue);
  EXPECT_EQ(density.defaultText, "10");
  EXPECT_TRUE(controls[kDensityRamp - 1].isArbitrary && controls[kDensityRamp - 1].isValue);
  EXPECT_TRUE(controls[43 - 1].isLayer);
  EXPECT_FALSE(controls[kMarker - 1].isValue);  // excluded (and hidden)
  EXPECT_EQ(controls[kMarker - 1].matchName, "VTSM Vortan-0014");
  EXPECT_FALSE(controls[4 - 1].isValue);  // a group

  // Starting at -1 shows that the call really wrote both counts.
  int32_t keyed = -1, expressions = -1;
  ASSERT_TRUE(countAnimatedControls(&in, params.get(), params.count(), 1, kExcluded, 15, keyed, expressions));
  // Two keys on one control still count as one.
  EXPECT_EQ(keyed, 1);
  EXPECT_EQ(expressions, 1);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST_F(ShotHostTest, ApplyRunsOneCheckedScriptThenWritesRampsAndLeavesTheSummary) {
  EffectHost h(effectComp(nullptr));
  // The default for id 2002 goes into the control with id 2009, so the comparison at the end
  // cannot pass just because the control kept its own ramp.
  Ramp ramp{};
  newDefaultRamp(ramp, 2002);  // another look than the control's own
  const std::string hex = hexEncode(&ramp, sizeof ramp);
  // Four cases with CR LF line ends: a known control, an unknown one, a good ramp, and a ramp one
  // byte short. The last has 1302 digits for its stated 651 bytes, so count and digits agree and
  // only the size is wrong for a ramp.
  const std::string text = "VORTAN_SHOT 1\r\nP|VTSM Vortan-0001||0|42\r\nP|VTSM Vortan-7777||0|1\r\n"
                           "A|VTSM Vortan-2009|652|" + hex + "\r\nA|VTSM Vortan-2009|651|" + hex.substr(2) + "\r\n";
  // One reply for the apply script and one for the script that leaves the summary. The 234 after
  // OK comes back as the number of controls set.
  h.host->options().scriptReplies = {{"OK|234|0|0|0", "", ""}, {"OK", "", "';'OK'"}};
  PF_InData in = h.inData();
  ParamList params(h.inst());
  std::string message = "stale";
  ASSERT_TRUE(applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, text, false, message));
  // Success leaves the message empty, clearing the stale text; the summary travels in the second
  // script instead.
  EXPECT_EQ(message, "");
  ASSERT_EQ(h.host->scriptLog().size(), 2u);
  const std::string& main = h.host->scriptLog()[0];
  // The value from the preset, in contrast to the next check, where a control the preset does not
  // name gets its default 3.
  EXPECT_NE(main.find("V('VTSM Vortan-0001',42);"), std::string::npos);
  EXPECT_NE(main.find("V('VTSM Vortan-0028',3);"), std::string::npos);  // predated: its default
  // The preset has no L line for this layer control, so replacing everything unlinks it.
  EXPECT_NE(main.find("Z('VTSM Vortan-0068');"), std::string::npos);
  // An unknown control is left out of the script altogether and shows up only as the skipped
  // entries in the summary.
  EXPECT_EQ(main.find("7777"), std::string::npos);
  std::string why;
  EXPECT_TRUE(auditScriptLiterals(main, why)) << why;
  // The forced marker: the script looks for the value just written.
  EXPECT_EQ(main.find("MK=-1,"), std::string::npos);
  EXPECT_EQ(h.host->scriptLog()[1],
            "$.global.__nmbShotMsg='Shot preset applied: 234 controls set, 1 ramps/graphs. Controls this preset "
            "predates were set to their defaults. Some entries did not match this build and were skipped.';'OK'");
  // The ramp went in through the stream.
  HostHandleLock lock(&in, h.inst().params[kDensityRamp].arbValue, sizeof(Ramp));
  ASSERT_NE(lock.data(), nullptr);
  EXPECT_EQ(std::memcmp(lock.data(), &ramp, sizeof ramp), 0);
  // Released before the reference check below, so this test's own lock cannot count there.
  lock.release();
  EXPECT_FALSE(g_shotPresetApplying);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

// A suite that goes missing part way through an apply (the plug-in's suite
// scopes throw) never leaves the effect thinking a preset is still being
// applied, which would have it ignore every later control change: each
// acquisition of the suites the apply uses is refused in turn.
TEST_F(ShotHostTest, ApplyStoppedByAMissingSuiteClearsTheApplyingFlag) {
  const std::string text = "VORTAN_SHOT 1\r\nP|VTSM Vortan-0001||0|42\r\n";
  const auto apply = [&text](EffectHost& h, std::string& message) {
    PF_InData in = h.inData();
    ParamList params(h.inst());
    return applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, text, false, message);
  };
  // Each suite gets a clean run that counts how often apply acquires it, then one run per
  // acquisition. With a count of 3, the refusals come after 0, 1 and 2 answers.
  for (const char* suite : {kAEGPUtilitySuite, kAEGPMemorySuite}) {
    int used = 0;
    {
      EffectHost h(effectComp(nullptr));
      h.host->options().scriptReplies = {{"OK|1|0|0|0", "", ""}};
      const int before = h.host->suiteAcquisitions[suite];
      std::string message;
      ASSERT_TRUE(apply(h, message)) << message;
      // Building the host may acquire the suite too, so only the difference belongs to the apply.
      used = h.host->suiteAcquisitions[suite] - before;
    }
    // Without this, a suite the apply no longer uses would skip the loop below and pass untested.
    ASSERT_GT(used, 0) << suite;
    for (int answered = 0; answered < used; ++answered) {
      SCOPED_TRACE(std::string(suite) + " refused after " + std::to_string(answered));
      EffectHost h(effectComp(nullptr));
      h.host->options().scriptReplies = {{"OK|1|0|0|0", "", ""}};
      // Set after the host is built and added to what it has already used, so the refusal falls
      // inside the apply and not in the setup.
      h.host->options().suiteAnswerLimit[suite] = h.host->suiteAcquisitions[suite] + answered;
      std::string message;
      // The apply may either return false or throw; what matters is the flag afterwards.
      try {
        EXPECT_FALSE(apply(h, message));
      } catch (...) {
      }
      EXPECT_FALSE(g_shotPresetApplying);
      // Lifted before the host is destroyed, so its teardown is not refused a suite.
      h.host->options().suiteAnswerLimit.clear();
      // Reset by hand so that one failure does not carry over into the next round or test.
      g_shotPresetApplying = false;
    }
  }
}

TEST_F(ShotHostTest, ApplyRefusalsRunNoScript) {
  EffectHost h(effectComp(nullptr));
  PF_InData in = h.inData();
  ParamList params(h.inst());
  struct Case {
    std::string text, message;
  };
  // The second preset has a valid header, but each line breaks a different rule: a value that is
  // no number, a raw space in an expression, an oversized byte count and a raw quote in a layer
  // name. With nothing usable left, not even defaults are applied.
  const Case cases[] = {
      {"VORTAN_SHOT 2\nP|VTSM Vortan-0001||0|42\n", "Not a Vortan shot preset (the first line must read VORTAN_SHOT 1)."},
      {"VORTAN_SHOT 1\nP|VTSM Vortan-0001||0|4');app.quit();('\nP|VTSM Vortan-0001|a b|0|1\n"
       "A|VTSM Vortan-2009|99999|00\nL|VTSM Vortan-0068|x'y|0|0,0,0|0,0,0|100,100,100|0,0,0|0,0,0|1920,1080\n",
       "Nothing in this shot preset matches this effect's controls; nothing was changed."}};
  for (const Case& c : cases) {
    std::string message;
    EXPECT_FALSE(applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, c.text, false, message));
    EXPECT_EQ(message, c.message);
  }
  // Both cases share this host, so one empty log covers them both.
  EXPECT_TRUE(h.host->scriptLog().empty());
}

TEST_F(ShotHostTest, ApplyWithNullsLeavesThePendingMessage) {
  EffectHost h(effectComp(nullptr, 3840, 2160));
  // The 1 in the second number reports a control that could not be set and produces the "see the
  // log" sentence below.
  h.host->options().scriptReplies = {{"OK|3|1|0|0", "", ""}};
  PF_InData in = h.inData();
  ParamList params(h.inst());
  std::string message;
  // This global outlives a test, so it is cleared before use and again at the end.
  g_pendingShotPresetMessage.clear();
  ASSERT_TRUE(applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker,
                              "VORTAN_SHOT 1\nL|VTSM Vortan-0068|Smoke%20Source|0|0,350,0|0,0,0|100,100,100|0,0,0|"
                              "0,0,0|1920,1080\n",
                              false, message));
  EXPECT_EQ(message, "");
  // With a Null to create, the summary waits in the pending message, so no second script is run to
  // leave it.
  EXPECT_EQ(h.host->scriptLog().size(), 1u);
  EXPECT_EQ(g_pendingShotPresetMessage,
            "Shot preset applied: 3 controls set, 0 ramps/graphs. 1 Null will be created or updated and linked. Some "
            "controls could not be set (see the log). Controls this preset predates were set to their defaults.");
  g_pendingShotPresetMessage.clear();
}

// Every built-in shot reads without a rejected line, names only controls of
// this build, and applies with one script in either mode.
TEST_F(ShotHostTest, BuiltInShotsParseCleanlyAndApply) {
  // Built-in shots are numbered 2 to 6; one past either end gives a null pointer instead of text.
  EXPECT_EQ(builtInShotPresetText(1), nullptr);
  EXPECT_EQ(builtInShotPresetText(7), nullptr);
  EffectHost h(effectComp(nullptr));
  PF_InData in = h.inData();
  ParamList params(h.inst());
  std::vector<EffectControlInfo> controls;
  ASSERT_TRUE(collectEffectControls(&in, params.get(), params.count(), 1, kExcluded, 15, controls));
  size_t valueControls = 0;
  // Ramps and graphs are left out because they come from A lines and are counted separately below.
  for (const EffectControlInfo& c : controls) valueControls += c.isValue && !c.isArbitrary ? 1 : 0;
  // Expected Nulls by shot number minus 2, so shot 5 reads entry 3 and has none.
  const int nullsOf[] = {1, 2, 2, 0, 1};
  for (int32_t shot = 2; shot <= 6; ++shot) {
    const char* text = builtInShotPresetText(shot);
    ASSERT_NE(text, nullptr);
    ShotPreset preset;
    ASSERT_TRUE(parseShotPreset(text, preset));
    EXPECT_EQ(preset.rejectedLines, 0) << shot;
    // A built-in shot must name every such control; a missing one would be set to its default and
    // reported as predated.
    EXPECT_EQ(preset.controls.size(), valueControls) << shot;
    EXPECT_EQ(preset.arbValues.size(), 20u) << shot;
    EXPECT_EQ(int(preset.nulls.size()), nullsOf[shot - 2]) << shot;
    for (const bool settingsOnly : {false, true}) {
      // Emptied for each run so that entry 0 is this run's apply script.
      h.host->scriptLog().clear();
      h.host->options().scriptReplies = {{"OK|10|0|0|0", "", ""}};
      std::string message;
      EXPECT_TRUE(applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, text, settingsOnly,
                                  message))
          << shot << ": " << message;
      ASSERT_FALSE(h.host->scriptLog().empty());
      std::string why;
      EXPECT_TRUE(auditScriptLiterals(h.host->scriptLog()[0], why)) << why;
      // The summary ends up in one of several places depending on whether Nulls are pending, so
      // all of them are joined before searching.
      const std::string summary = message + g_pendingShotPresetMessage + h.host->scriptLog().back();
      EXPECT_NE(summary.find("20 ramps/graphs."), std::string::npos) << summary;
      EXPECT_EQ(summary.find("did not match"), std::string::npos) << summary;
      EXPECT_EQ(summary.find("predates"), std::string::npos) << summary;
      g_pendingShotPresetMessage.clear();
    }
  }
  // The explosion's only keys: density falls to 0 at 0.1668 s, linear in, hold out.
  h.host->scriptLog().clear();
  h.host->options().scriptReplies = {{"OK|10|0|0|0", "", ""}};
  std::string message;
  applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, builtInShotPresetText(6), false,
                  message);
  // A key reads time, value, in type, out type and two flags. 6612 is linear and 6614 is hold, so
  // density starts at 50; the search stops before the ease lists.
  EXPECT_NE(h.host->scriptLog()[0].find("K('VTSM Vortan-0001',[[0,50,6612,6614,0,0,"), std::string::npos);
  EXPECT_NE(h.host->scriptLog()[0].find("[0.1668,0,6612,6614,0,0,"), std::string::npos);
}
