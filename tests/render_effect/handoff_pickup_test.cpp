// The export hand-off picked up by the render effect in the headless host:
// the instance whose Export Handoff holds the token loads the volume and the
// preset the variable names and clears the variable; a text that does not
// parse, names files that cannot be loaded, or carries another token leaves
// the variable and loads nothing.
#include "render_action_host.h"

#include "render_effect/frame/handoff_pickup.h"
#include "render_effect/frame/render_control_list.h"

#include <nmb_os/env.h>

#include <gtest/gtest.h>

#include <fstream>

using actiontest::ActionHost;

namespace {

std::string handoffVariable() {
  char text[4096] = {};
  return nmbos::getEnvVar(kExportHandoffVariable, text, sizeof text) > 0 ? text : "";
}

struct HandoffFiles {
  HandoffFiles() : dir(vdbtest::makeTempDir("handoff")) {
    volume = dir + "/shot.0003.vdb";
    actiontest::writeExportedFrame(volume, actiontest::exportedMeta());
    std::ofstream(dir + "/notes.txt") << "not a volume";
    std::ofstream(dir + "/plain.nbrp") << "nbrp 1\n";
  }
  ~HandoffFiles() {
    vdbtest::removeDir(dir);
    nmbos::setEnvVar(kExportHandoffVariable, nullptr);
  }
  std::string dir, volume;
};

}  // namespace

TEST(RenderExportHandoff, TheTokenHolderLoadsVolumeAndPreset) {
  HandoffFiles files;
  // A preset with three bars in the hand-off text: the third is part of its name.
  const std::string preset = files.dir + "/look|v2.nbrp";
  ActionHost h(2);
  h.change(rc::kSmokeDensity, 2.5);
  nmbos::setDialogAnswer("Save Vortan Render Preset", preset);
  ASSERT_EQ(h.press(30).err, PF_Err_NONE);
  ASSERT_TRUE(std::ifstream(preset).good());
  h.change(rc::kSmokeDensity, 1.0);

  const std::string text = "5|" + files.volume + "|" + preset;
  ASSERT_TRUE(nmbos::setEnvVar(kExportHandoffVariable, text.c_str()));
  // An instance with another token leaves the variable.
  ASSERT_EQ(h.change(rc::kExportHandoff, 6, 1).err, PF_Err_NONE);
  EXPECT_EQ(handoffVariable(), text);
  EXPECT_EQ(h.record(1).path[0], 0);

  ASSERT_EQ(h.change(rc::kExportHandoff, 5, 0).err, PF_Err_NONE);
  EXPECT_EQ(handoffVariable(), "");
  const RenderSequenceData d = h.record(0);
  EXPECT_EQ(storedPathView(d.path), files.volume);
  EXPECT_EQ(d.isSequence, 1);
  EXPECT_EQ(d.firstFrame, 3);
  EXPECT_EQ(h.sourceInfo(d.layerId).path, files.volume);
  EXPECT_DOUBLE_EQ(h.control(rc::kSmokeDensity), 2.5);
  EXPECT_NEAR(h.control(rc::kReferenceTemperatureMax), 900.0, 1e-4);
  EXPECT_GE(h.control(rc::kSdDirtyNonce), 1.0);
  EXPECT_NE(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);

  // A second change of the control finds nothing.
  h.change(rc::kSmokeDensity, 1.0);
  ASSERT_EQ(h.change(rc::kExportHandoff, 5, 0).err, PF_Err_NONE);
  EXPECT_DOUBLE_EQ(h.control(rc::kSmokeDensity), 1.0);

  // Nothing after the second bar: the volume alone.
  ActionHost plain;
  ASSERT_TRUE(nmbos::setEnvVar(kExportHandoffVariable, ("9|" + files.volume + "|").c_str()));
  plain.change(rc::kSmokeDensity, 1.5);
  ASSERT_EQ(plain.change(rc::kExportHandoff, 9).err, PF_Err_NONE);
  EXPECT_EQ(storedPathView(plain.record().path), files.volume);
  EXPECT_DOUBLE_EQ(plain.control(rc::kSmokeDensity), 1.5);
  EXPECT_EQ(handoffVariable(), "");
}

TEST(RenderExportHandoff, TextsThatDoNotHandOverLeaveTheVariable) {
  HandoffFiles files;
  const std::string& v = files.volume;
  struct Case {
    const char* name;
    std::string text;
    double control = 5;
  };
  const Case cases[] = {
      {"a single bar", "5|" + v},
      {"token 0", "0|" + v + "|"},
      {"empty volume path", "5||" + files.dir + "/plain.nbrp"},
      {"another token", "6|" + v + "|"},
      {"token with a sign", "+5|" + v + "|"},
      {"token past 16,777,216", "16777217|" + v + "|"},
      {"overlong token", "99999999999999999999999|" + v + "|"},
      {"overlong path", "5|" + files.dir + "/" + std::string(1030, 'a') + ".vdb|"},
      {"missing volume", "5|" + files.dir + "/gone.0001.vdb|"},
      {"not a volume", "5|" + files.dir + "/notes.txt|"},
      {"missing preset", "5|" + v + "|" + files.dir + "/gone.nbrp"},
      {"preset that is no preset file", "5|" + v + "|" + files.dir + "/notes.txt"},
      {"control holds no token", "5|" + v + "|", 0},
      {"value longer than the buffer", "5|" + v + "|" + files.dir + "/" + std::string(2100, 'p') + ".nbrp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionHost h;
    ASSERT_TRUE(nmbos::setEnvVar(kExportHandoffVariable, c.text.c_str()));
    ASSERT_EQ(h.change(rc::kExportHandoff, c.control).err, PF_Err_NONE);
    EXPECT_EQ(handoffVariable(), c.text);
    EXPECT_EQ(h.record().path[0], 0);
    EXPECT_EQ(h.control(rc::kSdDirtyNonce), 0.0);
    EXPECT_EQ(h.lastChangeFlags() & (PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI), 0);
  }
}
