// The export's hand-off to the render effect, run from a button of the effect
// in the headless host (scripts are logged and answered, never run): the
// refusals before any script, the script's text, the variable the render
// effect reads back, and the reset of the simulation once scheduled.
#include "sim_host.h"

#include "frame_log.h"
#include "effect_kit/state/export_handoff.h"
#include "sim_effect/entry/effect_main.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/export/export_hand_off.h"

#include <nmb_os/clock.h>
#include <nmb_os/env.h>
#include <nmb_os/files_written.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using sim_host::SimHost;

// Must be the index of the control that handOff() presses by the name "Export". If the two drift
// apart, the handler ignores the press and handOff() fails on called.
constexpr PF_ParamIndex kExportButton = 523;

// What the button hands off, and what came back.
struct HandOffCall {
  std::string volumePath, presetPath;
  // Filled in by handOff() just before the press, because the handler gets no entry of its own.
  SimEntry* entry = nullptr;
  bool called = false;
  bool result = false;
  std::string message;
};
// Global because the handler below is a plain function pointer and can carry no state of its own.
// SetUp() resets it for each test of the fixture.
HandOffCall g_call;

// Stands in for the effect's own handler while a test of the fixture runs. It returns no error
// even when the hand-off is refused, so a refusal shows in g_call.result and g_call.message, not
// in what pressButton() returns.
PF_Err handOffOnButton(PF_InData* in, PF_OutData*, PF_ParamDef* params[], PF_UserChangedParamExtra* extra) {
  if (extra && extra->param_index == kExportButton) {
    g_call.called = true;
    g_call.result = handOffExportToRenderEffect(in, params, g_call.entry, g_call.volumePath,
                                                g_call.presetPath, g_call.message);
  }
  return PF_Err_NONE;
}

// The variable as the render effect would find it. The string is built from the returned length,
// so a length of 0 gives "", which the tests take as not set.
std::string handOffVariable() {
  std::vector<char> buffer(8192, '\0');
  const size_t n = nmbos::getEnvVar(kExportHandoffVariable, buffer.data(), buffer.size());
  return std::string(buffer.data(), n);
}

class ExportHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files. Tests
    // within one process share the name, so TearDown() has to empty it.
    dir_ = fs::temp_directory_path() / ("vortan_hand_off_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The handler table outlives the test, so the effect's own handler is kept here and put back
    // in TearDown().
    saved_ = effectHandlers().userChangedParam;
    effectHandlers().userChangedParam = handOffOnButton;
    // A value left in the environment would make the later checks for an empty variable fail, or
    // hide a hand-off that never set it.
    nmbos::setEnvVar(kExportHandoffVariable, nullptr);
    g_call = HandOffCall{};
    g_call.volumePath = path("shot.0000.vdb");
    g_call.presetPath = path("shot.nbrp");
    // The temporary stream closes at the end of the statement, so the frame is on disk before the
    // button is pressed. The preset is not created here, since writing it is part of the hand-off.
    std::ofstream(g_call.volumePath) << "frame";
  }
  void TearDown() override {
    effectHandlers().userChangedParam = saved_;
    nmbos::setEnvVar(kExportHandoffVariable, nullptr);
    // Undoes the frozen clock of the one-millisecond test, also when an assertion ended that test
    // early.
    nmbos::useRealClock();
    // With an error code, a failed removal is ignored instead of throwing out of TearDown().
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A simulation with smoke in it, stepped to frame 1: by its second step it
  // holds more pages than a restarted simulation, so a hand-off that gives
  // them back (or a refusal that wrongly does) changes its size.
  static std::unique_ptr<SimHost> steppedHost() {
    auto h = std::make_unique<SimHost>(sim_host::simComp({{"Emit Density", 2}}));
    EXPECT_EQ(h->render(1).err, PF_Err_NONE);
    return h;
  }
  // Presses the button and proves that the handler ran. Resetting called first keeps an earlier
  // press from counting for this one. A failed ASSERT here leaves this function but not the
  // calling test, which goes on to its own checks.
  static void handOff(SimHost& h) {
    g_call.called = false;
    g_call.entry = h.entry();
    ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
    ASSERT_TRUE(g_call.called);
  }

  fs::path dir_;
  PF_Err (*saved_)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_UserChangedParamExtra*) = nullptr;
};

TEST_F(ExportHandOffTest, SuccessSetsTheVariableAndGivesThePagesBack) {
  auto h = steppedHost();
  SimEntry* entry = h->entry();
  ASSERT_TRUE(entry && entry->solver);
  const int64_t before = simVramBytes(entry->solver);
  ASSERT_GT(readSimActiveCount(entry->solver), 0);
  // A fault is planted so that finding kSimFaultNone afterwards proves the reset cleared it.
  entry->faultKind = kSimFaultGpuError;
  // The count before the press is also the index of the next file reported, which is how the
  // preset's entry is found below.
  const size_t reported = nmbos::filesWrittenCount();
  handOff(*h);

  ASSERT_TRUE(g_call.result) << g_call.message;
  // The look file is reported written, as the export's frames are.
  ASSERT_EQ(nmbos::filesWrittenCount(), reported + 1);
  EXPECT_EQ(std::string(nmbos::fileWritten(reported)), g_call.presetPath);
  EXPECT_LT(simVramBytes(entry->solver), before);
  EXPECT_EQ(readSimActiveCount(entry->solver), 0);
  EXPECT_EQ(entry->faultKind, kSimFaultNone);
  EXPECT_TRUE(fs::is_regular_file(g_call.presetPath));

  // "token|frame-0 file|stem.nbrp", which the render effect takes whole.
  const std::string variable = handOffVariable();
  // The split is unambiguous because neither path holds a bar; the refusal test covers paths that
  // do.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(variable, m, std::regex("([0-9]+)\\|(.*)\\|(.*)"))) << variable;
  EXPECT_EQ(m[2].str(), g_call.volumePath);
  EXPECT_EQ(m[3].str(), g_call.presetPath);
  int32_t token = 0;
  std::string volume, preset;
  // The reader's own parser must agree with the pattern. Comparing the token as text also rules
  // out leading zeros: "007" would parse to 7 and differ from its text.
  ASSERT_TRUE(parseExportHandoff(variable, token, volume, preset));
  EXPECT_EQ(std::to_string(token), m[1].str());
  EXPECT_GE(token, 1);
  EXPECT_LE(token, 16000000);
  EXPECT_EQ(volume, g_call.volumePath);
  EXPECT_EQ(preset, g_call.presetPath);

  // The one script: the solid (layer 1 of the comp) found again, the token
  // it sets on the trigger, the seven copies in order, run 100 ms later.
  ASSERT_EQ(h->host->scriptLog().size(), 1u);
  const std::string& script = h->host->scriptLog().front();
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // check.
  EXPECT_EQ(script.rfind("$.global.__nmbLoadInPlayer=function(){var CI=", 0), 0u);
  EXPECT_NE(script.find(",LI=1,TK=" + std::to_string(token) + ",TRIG='0217';var why='';"), std::string::npos);
  // One unbroken string checks the order, the four-digit padding and, through the "for(" right
  // behind the last pair, that no eighth copy follows.
  EXPECT_NE(script.find("CP('0293','0158');CP('0537','0211');CP('0538','0212');CP('0127','0064');"
                        "CP('0562','0213');CP('0563','0214');CP('0564','0215');for(var e=1;"),
            std::string::npos);
  EXPECT_NE(script.find("R.property('VTRD Vortan Render-'+TRIG).setValue(TK);"), std::string::npos);
  EXPECT_NE(script.find("'+why+'.\\n\\nThe sequence was exported."), std::string::npos);
  const std::string tail = "app.scheduleTask('$.global.__nmbLoadInPlayer()',100,false);'OK';";
  // Without this, a script shorter than the tail would wrap the subtraction below and make
  // substr() throw.
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
}

TEST_F(ExportHandOffTest, RefusalsBeforeAnyScriptSetNothing) {
  // Its directory is never created, so opening the preset for writing fails.
  const std::string noDir = path("missing/shot.nbrp");
  struct Case {
    const char* name;
    bool scripting;
    int32_t pluginId;  // 0: the plug-in has no AEGP id
    std::string volume, preset;
    std::string message;  // whole, or its start when it ends in "..."
  };
  const std::string badPath =
      "The sequence's path cannot be handed to Vortan Render (it is too long or holds the character |).\n\n"
      "The sequence was exported. Load it with Vortan Render > Choose File.";
  // Each row breaks one condition, apart from the bar in the volume's name, which its preset
  // shares. The long volume path comes to 1110 characters: the slash, 1100 letters and the 9 of
  // ".0000.vdb".
  const Case cases[] = {
      {"scripting off", false, 7, path("shot.0000.vdb"), path("shot.nbrp"), kHandOffNoScriptingMessage},
      {"no AEGP id", true, 0, path("shot.0000.vdb"), path("shot.nbrp"), kHandOffNoScriptingMessage},
      {"preset not writable", true, 7, path("shot.0000.vdb"), noDir,
       "Could not write the render settings to\n" + noDir + "..."},
      {"bar in the volume path", true, 7, path("a|b.0000.vdb"), path("a|b.nbrp"), badPath},
      {"bar in the preset path", true, 7, path("shot.0000.vdb"), path("x|shot.nbrp"), badPath},
      {"empty volume path", true, 7, "", path("shot.nbrp"), badPath},
      {"volume path over the reader's limit", true, 7, "/" + std::string(1100, 'v') + ".0000.vdb",
       path("shot.nbrp"), badPath},
  };
  // One host serves all the rows. A refusal must leave the simulation alone, so its size is
  // compared with the same figure after each row, and a wrong reset in one row would show from
  // there on.
  auto h = steppedHost();
  const int64_t bytes = simVramBytes(h->entry()->solver);
  const int32_t pluginId = g_aegpPluginId.load();
  // If the id were already 0, the "no AEGP id" row would prove nothing.
  ASSERT_NE(pluginId, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->host->options().scriptingAvailable = c.scripting;
    // The row's id is only a flag: any value but 0 puts the host's own id back, so the 7 itself is
    // never used.
    g_aegpPluginId = c.pluginId ? pluginId : 0;
    h->host->scriptLog().clear();
    g_call.volumePath = c.volume;
    g_call.presetPath = c.preset;
    const size_t reported = nmbos::filesWrittenCount();
    handOff(*h);
    EXPECT_FALSE(g_call.result);
    EXPECT_EQ(nmbos::filesWrittenCount(), reported) << "no look file was written";
    const std::string& want = c.message;
    // A wanted text ending in "..." is matched as a prefix with the dots cut off, which leaves the
    // rest of the write error's message open.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
      EXPECT_EQ(g_call.message.rfind(want.substr(0, want.size() - 3), 0), 0u) << g_call.message;
    else
      EXPECT_EQ(g_call.message, want);
    EXPECT_EQ(handOffVariable(), "");
    EXPECT_TRUE(h->host->scriptLog().empty());
    // Also holds for the rows with a bad path, so the paths have to be checked before the look
    // file is written.
    EXPECT_FALSE(fs::exists(c.preset));
    EXPECT_EQ(simVramBytes(h->entry()->solver), bytes);
  }
  g_aegpPluginId = pluginId;
}

TEST_F(ExportHandOffTest, ErrorAnswerClearsTheVariableAndLogs) {
  const std::string error = "app.scheduleTask is not a function";
  auto h = steppedHost();
  const int64_t bytes = simVramBytes(h->entry()->solver);
  h->host->options().scriptError = error;
  // Seeded with an old value so that an empty variable afterwards shows it was cleared, not merely
  // left unset.
  nmbos::setEnvVar(kExportHandoffVariable, "1|stale|stale.nbrp");
  const size_t logStart = frame_test::logLineCount();
  handOff(*h);
  EXPECT_FALSE(g_call.result);
  EXPECT_EQ(g_call.message, "Vortan could not add Vortan Render:\n" + error +
                                "\n\nThe sequence was exported. Load it with Vortan Render > Choose File, and its "
                                "look with Load Preset (the .nbrp file next to it).");
  EXPECT_EQ(handOffVariable(), "");
  // Unlike the refusals, this failure comes after the script was sent, so one script is in the
  // log.
  EXPECT_EQ(h->host->scriptLog().size(), 1u);
  const std::vector<std::string> lines = frame_test::logLinesSince(logStart);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Export: Load in Vortan Render -- the script did not schedule (err=0): " + error),
            lines.end());
  // The simulation stays as it was.
  EXPECT_EQ(simVramBytes(h->entry()->solver), bytes);
}

TEST_F(ExportHandOffTest, HandOffsInOneMillisecondGetDifferentTokens) {
  // With the clock held still, a token taken from the time alone would repeat. TearDown() brings
  // the real clock back.
  nmbos::setClock(123456789);
  auto h = steppedHost();
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    handOff(*h);
    ASSERT_TRUE(g_call.result) << g_call.message;
    // The token is the text before the first bar. It is read inside the loop because the next
    // hand-off overwrites the variable.
    tokens.push_back(handOffVariable().substr(0, handOffVariable().find('|')));
  }
  EXPECT_NE(tokens[0], tokens[1]);
  // The script of each carries its own variable's token.
  ASSERT_EQ(h->host->scriptLog().size(), 2u);
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(h->host->scriptLog()[size_t(i)].find(",TK=" + tokens[size_t(i)] + ",TRIG="), std::string::npos);
}

TEST(HandOffToken, DecimalInRangeAndNeverTwiceInARow) {
  nmbos::setClock(5);
  // 0 lies below the token range, so the first token cannot match it by chance.
  int32_t previous = 0;
  for (int i = 0; i < 20000; ++i) {
    const int32_t token = nextHandOffToken();
    ASSERT_GE(token, 1);
    ASSERT_LE(token, 16000000);
    ASSERT_NE(token, previous);
    previous = token;
  }
  // This test has no fixture, so it has to restore the clock itself.
  nmbos::useRealClock();
}

TEST(HandOffScript, DeclarationStaysWithinItsBuffer) {
  std::string script;
  const HandOffCopyPair pair{293, 158};
  // The ids are as wide as 32-bit numbers get, 10 digits and one of them with a minus sign, and
  // the token is the largest allowed, so the declaration has its greatest length. A cut-off text
  // would lose the "var why" looked for below.
  buildHandOffScript(script, 2147483647, -2147483647, 2147483647, 16000000, &pair, 1);
  EXPECT_NE(script.find("var CI=2147483647,LID=-2147483647,LI=2147483647,TK=16000000,TRIG='0217';var why"),
            std::string::npos);
  EXPECT_NE(script.find("CP('0293','0158');for("), std::string::npos);
  // Ties the real table to the seven copies spelled out in the success test; a pair added there
  // needs both changed.
  EXPECT_EQ(handOffCopyPairs().size(), 7u);
}

}  // namespace
