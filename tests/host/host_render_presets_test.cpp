// Render presets loaded through the headless host as a user loads them (the
// Load Preset... button, the file answered in its open dialog): a file a user
// or another tool got wrong loads what it can and says, one line per value,
// what it could not keep, naming the file and the line; a preset the plug-in
// saved loads again without a word.
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vhost {
namespace {

// A comp of one small solid carrying the effect: a frame renders in moments.
json tinyComp() {
  return json::parse(R"({
    "comp": {"width": 64, "height": 40, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
  })");
}

class RenderPresets : public ProgramFixture {
 protected:
  // Renders frame 0 after pressing `button` with its file dialog answered by
  // the file `name` of the test's folder.
  Outcome press(const std::string& button, const std::string& dialog, const std::string& name,
                const std::string& more = "") {
    return run("--no-progress -s " + scene(tinyComp()) + " -f 0 -o f.png --press " + quoted(button) + " --dialog " +
                   quoted(dialog + "=" + (dir / name).string()) + " " + more,
               VORTAN_PLUGIN);
  }
};

// Each fault of a preset file on its own line, the file cut short after its
// last: the load goes on (exit 0, the frame rendered) and the host shows the
// plug-in's warning with one line for each, naming the file and the line.
TEST_F(RenderPresets, AFileLoadsWhatItCanAndSaysEachValueItCouldNotKeep) {
  std::ofstream(dir / "look.nbrp") << "nbrp 2\n"
                                      "# Nimbra render preset\n"
                                      "smoke.density float 1e9\n"
                                      "smoke.absorption float -5\n"
                                      "smoke.colour float 1\n"
                                      "lighting.dir angle nan\n"
                                      "fire.ramp ramp 3 1 1 1 1 1 0.5 0.5 0.5 0.5 1 0 0 0 0 1\n"
                                      "smoke.densty float 2\n"
                                      "fire.kelvinRange kelvin 1000 3300\n"
                                      "fire.light float 0.2";
  const Outcome r = press("Load Preset...", "Load Vortan Render Preset", "look.nbrp");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string file = (dir / "look.nbrp").string();
  const std::vector<std::string> said = {
      "vortan_host: Vortan message \"Load Vortan Render Preset\": The preset " + file +
          " set 6 controls; what it holds that could not be kept as written:",
      "vortan_host:   look.nbrp line 1: the file is of format version 2, newer than the version 1 this plug-in reads: "
      "what it does not know is skipped\n",
      "vortan_host:   look.nbrp line 3: smoke.density: 1e+09 lies outside the valid range of \"Smoke Density\" (0 to "
      "50): clamped to 50\n",
      "vortan_host:   look.nbrp line 4: smoke.absorption: -5 lies outside the valid range of \"Absorption\" (0 to "
      "12.5): clamped to 0\n",
      "vortan_host:   look.nbrp line 5: smoke.colour: written as float 1, where this key takes color: taken as color 1 "
      "0 0\n",
      "vortan_host:   look.nbrp line 6: lighting.dir: nan is not a finite number: skipped, the control keeps its "
      "value\n",
      "vortan_host:   look.nbrp line 7: fire.ramp: the stops are not in order of position: sorted\n",
      "vortan_host:   look.nbrp line 8: smoke.densty: no control takes this key: skipped\n",
      "vortan_host:   look.nbrp line 10: fire.light: the last line ends without its line break: the file may be cut "
      "short here\n",
  };
  for (const std::string& line : said) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(r.err.find("line 9"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could not do it"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir / "f.png"));
}

// A preset the plug-in saved, from controls off their defaults (a number, a
// colour, a popup, an angle, a Kelvin range and a ramp), loads again with no
// message at all.
TEST_F(RenderPresets, APresetThePlugInSavedLoadsWithoutAWord) {
  const std::string sets =
      "--set 'Smoke Density=7.25' --set 'Smoke Color=[0.2, 0.6, 0.9]' --set 'Render Quality=2' "
      "--set 'Light Direction=-37.5' --set 'Fire Kelvin Range={\"kelvin\": [1500, 5500]}' "
      "--set 'Fire Color Ramp={\"stops\": [[0, 0.1, 0.2, 0.3, 0], [0.4, 0.5, 0.6, 0.7, 2], [1, 0.9, 0.8, 0.7]]}'";
  const Outcome saved = press("Save Preset...", "Save Vortan Render Preset", "saved.nbrp", sets);
  ASSERT_EQ(saved.code, 0) << saved.err;
  const std::string text = slurp(dir / "saved.nbrp");
  ASSERT_NE(text.find("\nsmoke.density float 7.25\n"), std::string::npos) << text;
  ASSERT_NE(text.find("\nfire.kelvinRange kelvin 1500 5500\n"), std::string::npos) << text;
  const Outcome loaded = press("Load Preset...", "Load Vortan Render Preset", "saved.nbrp");
  EXPECT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(loaded.err.find("message"), std::string::npos) << loaded.err;
  EXPECT_EQ(loaded.err.find(" line "), std::string::npos) << loaded.err;
}

}  // namespace
}  // namespace vhost
