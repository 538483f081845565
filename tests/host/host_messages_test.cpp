// What vortan_host says when it refuses what it was given, as a user reads
// it: the field and its range, the end of a range before its start, a folder
// given as the scene, the option or control nearest to a misspelt one, and
// where in the scene a misspelt control stands.
#include "host_fixture.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

namespace vhost {
namespace {

class Messages : public ProgramFixture {};

TEST_F(Messages, ARefusalNamesWhatWasWrongAndWhereItStands) {
  json wide = baseScene(), tall = baseScene(), misspelt = baseScene();
  wide["comp"]["width"] = 0;
  tall["comp"]["height"] = 20000;
  misspelt["layers"][1]["effects"][0]["controls"]["Gian"] = 1.5;
  json answers = baseScene();
  answers["dialog_answers"] = {{"mesage", "ok"}};
  const std::string s = scene(baseScene());
  fs::create_directories(dir / "shots");
  struct Case {
    std::string args;
    int code;
    std::string said;
  };
  const Case cases[] = {
      {"-s shots/", 1, "vortan_host: scene: shots/ is a folder\n"},
      {"-s " + scene(wide, "wide.json"), 1, "vortan_host: scene: comp.width 0 is out of range (1 to 16384 pixels)\n"},
      {"-s " + scene(tall, "tall.json"), 1,
       "vortan_host: scene: comp.height 20000 is out of range (1 to 16384 pixels)\n"},
      {"-s " + s + " -f 5-2", 2, "vortan_host: bad --frames range: 5-2: the end (2) is before the start (5)\n"},
      {"-s " + s + " -f 1-4/0", 2, "vortan_host: bad --frames range: 1-4/0: the step must be 1 or more\n"},
      {"-s " + s + " -f 0-2x2", 2, "vortan_host: bad --frames: 0-2x2 (the forms: N, A-B or A-B/step, such as 12, 0-47 "
                                   "or 0-47/2)\n"},
      {"-s " + s + " -f 0-2:2", 2, "vortan_host: bad --frames: 0-2:2 (the forms:"},
      {"-s " + s + " -f '0-2 x2'", 2, "vortan_host: bad --frames: 0-2 x2 (the forms:"},
      {"-s " + s + " -f 0-1e1", 2, "vortan_host: bad --frames: 0-1e1 (the forms:"},
      {"-s " + s + " -f 1.5", 2, "vortan_host: bad --frames: 1.5 (the forms:"},
      {"-s " + s + " -f 0-4/2/1", 2, "vortan_host: bad --frames: 0-4/2/1 (the forms:"},
      {"-s " + s + " -f 99999999999", 2,
       "vortan_host: --frames 99999999999 lies outside the comp, whose frames are 0-23\n"},
      {"-s " + s + " --downsample 0", 2, "vortan_host: bad --downsample: 0 (N or X,Y: whole numbers from 1 to 64)\n"},
      {"-s " + s + " --downsample 2x", 2, "vortan_host: bad --downsample: 2x (N or X,Y: whole numbers from 1 to 64)\n"},
      {"-s " + s + " --downsample 2.5", 2, "vortan_host: bad --downsample: 2.5 (N or X,Y:"},
      {"-s " + s + " --downsample 3,65", 2, "vortan_host: bad --downsample: 3,65 (N or X,Y:"},
      {"-s " + s + " --threads 0", 2, "--threads: Value 0 not in range 1 to 64"},
      {"-s " + s + " --abort-at-poll -3", 2, "--abort-at-poll: Value -3 not in range 0 to 2147483647\n"},
      {"-s " + s + " --time-scale -5", 2, "--time-scale: Value -5 not in range 0 to 4294967295\n"},
      {"-s " + s + " --frame-duration -1", 2, "--frame-duration: Value -1 not in range 0 to 2147483647\n"},
      {"-s " + s + " --frame 0", 2,
       "vortan_host: unexpected arguments: --frame 0 (--frame is no option; the nearest is --frames)\n"},
      {"-s " + s + " --dowsample=2", 2,
       "vortan_host: unexpected arguments: --dowsample=2 (--dowsample is no option; the nearest is --downsample)\n"},
      {"-s " + s + " --quite", 2, "(--quite is no option; the nearest is --quiet)\n"},
      {"-s " + s + " --set Gian=1.5", 2, "vortan_host: --set Gian=1.5: no control \"Gian\": the nearest is \"Gain\""},
      {"-s " + s + " --set Mode=Zebra", 2,
       "vortan_host: --set Mode: \"Zebra\" is not a choice of \"Mode\" (1 \"Fill\""},
      {"-s " + s + " --set Gain=loud", 2, "vortan_host: --set Gain: \"Gain\" takes a number, not \"loud\""},
      {"-s " + s + " --change Mdoe=Fill", 3, "--change Mdoe=Fill: no control \"Mdoe\": the nearest is \"Mode\""},
      {"-s " + s + " --press Zebra", 3, "--press Zebra: no control \"Zebra\" (--controls lists them"},
      {"-s " + scene(misspelt, "misspelt.json"), 1,
       "vortan_host: scene: layers[1].effects[0].controls.Gian: no control \"Gian\": the nearest is \"Gain\""},
      {"-s " + scene(answers, "answers.json"), 1,
       "vortan_host: scene: dialog_answers.mesage: \"mesage\" is not a dialog kind (the kinds: open, save, folder, "
       "message, choice, progress;"},
  };
  for (const Case& c : cases) {
    const std::string frames = c.args.find(" -f ") == std::string::npos ? "-f 0 " : "";
    const Outcome r = run("--no-progress -o f.%04d.png " + frames + c.args, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
    EXPECT_TRUE(images().empty()) << c.args;
  }
}

}  // namespace
}  // namespace vhost
