// Render presets against the effects' controls: the conversions by row type,
// hidden controls, values that are not finite or out of range, ramps, saving,
// one effect's preset loaded into the other, and the dialogs.
#include <gtest/gtest.h>
#include <nmb_os/dialogs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "preset_controls.h"
#include "render_effect/frame/render_preset_keys.h"
#include "effect_kit/presets/render_preset_file.h"
#include "effect_kit/presets/render_preset_notes.h"
#include "effect_kit/presets/render_presets.h"
#include "sim_effect/controls/render_settings_table.h"

namespace {

// Simulation-effect controls the cases look at.
constexpr int32_t kQuality = 352, kPixelSamples = 356, kDensity = 380, kColour = 393, kFireRamp = 409,
                  kKelvin = 411, kLightDir = 478, kShadowStep = 484, kGain = 488, kScatterSamples = 490;

int32_t apply(PresetControls& c, const std::string& body, std::string* error = nullptr) {
  std::string e;
  const int32_t n =
      applyRenderPresetFile(c.in(), c.params(), renderSettingsTable(), presetFile("apply.nbrp", "nbrp 1\n" + body), e);
  if (error) *error = e;
  return n;
}

}  // namespace

// An angle is held to its control's own range, each end one step past it
// alone; a colour with any one channel not finite, each channel in turn, is
// not applied.
TEST(RenderPresetApply, AngleRangeEndsAndEachColourChannelChecked) {
  struct Case {
    const char* body;
    int32_t changed;
    PF_Fixed angle;
  };
  const Case cases[] = {{"lighting.dir angle -90.5\n", 1, -90 * 65536},
                        {"lighting.dir angle -89.5\n", 1, -89 * 65536 - 32768},
                        {"lighting.dir angle 120.5\n", 1, 120 * 65536},
                        {"lighting.dir angle 119.5\n", 1, 119 * 65536 + 32768}};
  for (const Case& k : cases) {
    PresetControls c = PresetControls::simulation();
    c[kLightDir].u.ad.valid_min = -90 * 65536;
    c[kLightDir].u.ad.valid_max = 120 * 65536;
    EXPECT_EQ(apply(c, k.body), k.changed) << k.body;
    EXPECT_EQ(c[kLightDir].u.ad.value, k.angle) << k.body;
  }
  for (const char* body : {"smoke.colour color 1e999 0.5 0.25\n", "smoke.colour color 0.5 1e999 0.25\n",
                           "smoke.colour color 0.5 0.25 1e999\n"}) {
    PresetControls c = PresetControls::simulation();
    const PF_Pixel8 before = c[kColour].u.cd.value;
    apply(c, body);
    const PF_Pixel8 after = c[kColour].u.cd.value;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << body;
  }
}

TEST(RenderPresetApply, ConvertsByTheRowsType) {
  struct Case {
    const char* body;
    int32_t changed;
    std::function<void(PresetControls&)> check;
  };
  const Case cases[] = {
      {"lighting.dir angle -10.25\n", 1, [](PresetControls& c) { EXPECT_EQ(c[kLightDir].u.ad.value, -671744); }},
      {"lighting.dir angle 10.000004\n", 1, [](PresetControls& c) { EXPECT_EQ(c[kLightDir].u.ad.value, 655360); }},
      {"smoke.colour color 1.2 -0.1 0.5\n", 1,
       [](PresetControls& c) {
         const PF_Pixel8 p = c[kColour].u.cd.value;
         EXPECT_EQ(int(p.red), 255);
         EXPECT_EQ(int(p.green), 0);
         EXPECT_EQ(int(p.blue), 128);
         EXPECT_EQ(int(p.alpha), 255);
       }},
      {"fire.kelvinRange kelvin 12000 200\n", 1,
       [](PresetControls& c) {
         EXPECT_EQ(c.kelvin(kKelvin).minKelvin, 300.0f);
         EXPECT_EQ(c.kelvin(kKelvin).maxKelvin, 10000.0f);
       }},
      // The row's type wins over the file's word.
      {"render.quality float 2.6\n", 1, [](PresetControls& c) { EXPECT_EQ(c[kQuality].u.pd.value, 3); }},
      {"scatter.samples int 6.5\n", 1, [](PresetControls& c) { EXPECT_EQ(c[kScatterSamples].u.fs_d.value, 7.0); }},
      {"scatter.gain float 0.2\nscatter.gain float 0.7\n", 1,
       [](PresetControls& c) { EXPECT_FLOAT_EQ(float(c[kGain].u.fs_d.value), 0.7f); }},
      {"scatter.gain float 0.2\n", 1, [](PresetControls& c) { EXPECT_FLOAT_EQ(float(c[kGain].u.fs_d.value), 0.2f); }},
      // Hidden controls are never loaded.
      {"render.pixelSamples float 4\nlighting.shadowStepSize float 2\n", 0,
       [](PresetControls& c) {
         EXPECT_EQ(c[kPixelSamples].u.fs_d.value, 1.0);
         EXPECT_EQ(c[kPixelSamples].uu.change_flags, 0);
         EXPECT_EQ(c[kShadowStep].uu.change_flags, 0);
       }},
      // A ramp of one complete stop is not applied.
      {"fire.ramp ramp 3 0 0 0 0 1 0.5 1 1 1\n", 0,
       [](PresetControls& c) { EXPECT_EQ(c[kFireRamp].uu.change_flags, 0); }},
      {"no.such.key float 1\n", 0, [](PresetControls&) {}},
  };
  for (const Case& k : cases) {
    PresetControls c = PresetControls::simulation();
    EXPECT_EQ(apply(c, k.body), k.changed) << k.body;
    k.check(c);
  }
}

TEST(RenderPresetApply, ValuesNotFiniteChangeNothingAndHugeOnesLandOnTheLimits) {
  struct Case {
    const char* body;
    int32_t changed;
    int32_t index;
    double expected;  // the control's number afterwards
  };
  const Case cases[] = {
      {"smoke.density float nan\n", 0, kDensity, 1.0},
      {"smoke.density float inf\n", 0, kDensity, 1.0},
      {"smoke.density float -inf\n", 0, kDensity, 1.0},
      {"smoke.density float 1e300\n", 1, kDensity, 50.0},
      {"smoke.density float -1e300\n", 1, kDensity, 0.0},
      {"render.quality int 1e300\n", 1, kQuality, 3.0},
      {"render.quality int -1e300\n", 1, kQuality, 1.0},
      {"render.quality int nan\n", 0, kQuality, 1.0},
      {"scatter.samples int 1e300\n", 1, kScatterSamples, 16.0},
      {"lighting.dir angle nan\n", 0, kLightDir, 50.0},
      {"lighting.dir angle 1e300\n", 1, kLightDir, 32767.0},
  };
  for (const Case& k : cases) {
    PresetControls c = PresetControls::simulation();
    EXPECT_EQ(apply(c, k.body), k.changed) << k.body;
    const PF_ParamDef& p = c[k.index];
    const double v = p.param_type == PF_Param_FLOAT_SLIDER ? p.u.fs_d.value
                     : p.param_type == PF_Param_POPUP      ? double(p.u.pd.value)
                                                           : p.u.ad.value / 65536.0;
    EXPECT_EQ(v, k.expected) << k.body;
  }
  PresetControls c = PresetControls::simulation();
  const KelvinRange before = c.kelvin(kKelvin);
  const PF_Pixel8 colour = c[kColour].u.cd.value;
  EXPECT_EQ(apply(c, "fire.kelvinRange kelvin nan 2000\nsmoke.colour color 0.5 inf 0.5\n"), 0);
  EXPECT_EQ(c.kelvin(kKelvin).minKelvin, before.minKelvin);
  EXPECT_EQ(c.kelvin(kKelvin).maxKelvin, before.maxKelvin);
  EXPECT_EQ(c[kColour].u.cd.value.green, colour.green);
}

TEST(RenderPresetApply, RampsNeedFiniteStopsAndComeSorted) {
  PresetControls c = PresetControls::simulation();
  // Out-of-order positions, one below 0 and one above 1.
  ASSERT_EQ(apply(c, "fire.ramp ramp 3 1.5 1 1 1 1 -0.5 0 0 0 2 0.5 0.2 0.3 0.4 0\n"), 1);
  const Ramp& r = c.ramp(kFireRamp);
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(r.stops[0].position, 0.0f);
  EXPECT_EQ(r.stops[0].blend, 2);
  EXPECT_EQ(r.stops[1].position, 0.5f);
  EXPECT_EQ(r.stops[1].red, 0.2f);
  EXPECT_EQ(r.stops[2].position, 1.0f);
  EXPECT_NE(c[kFireRamp].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE, 0);

  for (const char* body : {"fire.ramp ramp 2 0 0 0 0 1 nan 1 1 1 1\n", "fire.ramp ramp 2 0 0 inf 0 1 1 1 1 1 1\n",
                           "fire.ramp ramp 1 0 0 0 0 1\n"}) {
    PresetControls d = PresetControls::simulation();
    const Ramp before = d.ramp(kFireRamp);
    EXPECT_EQ(apply(d, body), 0) << body;
    EXPECT_EQ(std::memcmp(&before, &d.ramp(kFireRamp), sizeof before), 0) << body;
  }

  // A control whose value cannot be locked is left alone.
  PresetControls e = PresetControls::simulation();
  fakehost::state().failLock = true;
  EXPECT_EQ(apply(e, "fire.ramp ramp 2 0 0 0 0 1 1 1 1 1 1\nfire.kelvinRange kelvin 1000 2000\n"), 0);
  fakehost::state().failLock = false;
}

// A ramp's colours are held to 0..1 and a blend the ramp does not know
// becomes linear (as it blended anyway), each stop and channel alone, the
// largest numbers a file can hold included; hold and cosine are kept.
TEST(RenderPresetApply, RampColoursAndBlendsAreHeldToWhatTheControlMakes) {
  PresetControls c = PresetControls::simulation();
  ASSERT_EQ(apply(c, "fire.ramp ramp 4 0 1e20 -3 0.5 7 0.5 0.25 1.5 -0.001 -1 0.75 1e300 0.6 -1e300 0 "
                     "1 0.1 0.2 0.3 2\n"),
            1);
  const Ramp& r = c.ramp(kFireRamp);
  ASSERT_EQ(r.count, 4);
  const RampStop expected[] = {{0.0f, 1.0f, 0.0f, 0.5f, 1},
                               {0.5f, 0.25f, 1.0f, 0.0f, 1},
                               {0.75f, 1.0f, 0.6f, 0.0f, 0},
                               {1.0f, 0.1f, 0.2f, 0.3f, 2}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.stops[i].position, expected[i].position);
    EXPECT_EQ(r.stops[i].red, expected[i].red);
    EXPECT_EQ(r.stops[i].green, expected[i].green);
    EXPECT_EQ(r.stops[i].blue, expected[i].blue);
    EXPECT_EQ(r.stops[i].blend, expected[i].blend);
  }
}

// A ramp of all 32 stops is applied whole, sorted; only the stops below the
// count are checked: unused stops that hold values not finite are no reason
// to refuse, and a count past 32 reads 32. Control state that named a stop
// past the new count names none.
TEST(RenderPresetApply, RampsOfEveryLengthCheckOnlyTheirOwnStops) {
  PresetControls c = PresetControls::simulation();
  std::string line = "fire.ramp ramp 32";
  for (int i = 0; i < 32; ++i) {
    // Stop i at position (31 - i) / 31: the file lists them backwards.
    char stop[96];
    std::snprintf(stop, sizeof stop, " %.9g %.9g %.9g %.9g %d", double(31 - i) / 31.0, 0.01 * i, 0.5 + 0.01 * i,
                  0.9 - 0.02 * i, i % 3);
    line += stop;
  }
  line += "\n";
  ASSERT_EQ(apply(c, line.c_str()), 1);
  const Ramp& whole = c.ramp(kFireRamp);
  ASSERT_EQ(whole.count, 32);
  for (int k = 0; k < 32; ++k) {
    const int i = 31 - k;  // the file's stop at sorted place k
    EXPECT_FLOAT_EQ(whole.stops[k].position, float(double(k) / 31.0)) << k;
    EXPECT_FLOAT_EQ(whole.stops[k].red, float(0.01 * i)) << k;
    EXPECT_FLOAT_EQ(whole.stops[k].green, float(0.5 + 0.01 * i)) << k;
    EXPECT_FLOAT_EQ(whole.stops[k].blue, float(0.9 - 0.02 * i)) << k;
    EXPECT_EQ(whole.stops[k].blend, i % 3) << k;
  }

  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    int32_t count;      // declared
    int32_t applied;    // stops the control ends with
    float unused;       // value of every stop field at and past the count
  } cases[] = {{5, 5, nan}, {5, 5, inf}, {2, 2, -inf}, {31, 31, nan}, {40, 32, nan}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    PresetControls d = PresetControls::simulation();
    Ramp& r = d.ramp(kFireRamp);
    r.selectedStop = k.applied;
    r.hoveredStop = k.applied - 1;
    RenderPresetEntry e{};
    e.type = int32_t(RenderPresetValueType::Ramp);
    e.ramp.count = k.count;
    for (int i = 0; i < kRampStops; ++i) {
      const bool used = i < k.count;
      e.ramp.position[i] = used ? 1.0f - 0.03f * float(i) : k.unused;
      e.ramp.red[i] = used ? 0.2f + 0.01f * float(i) : k.unused;
      e.ramp.green[i] = used ? 0.4f : k.unused;
      e.ramp.blue[i] = used ? 0.7f - 0.01f * float(i) : k.unused;
      e.ramp.blend[i] = used ? 1 : 7;
    }
    ASSERT_TRUE(applyPresetRamp(d.in(), &d[kFireRamp], e));
    ASSERT_EQ(r.count, k.applied);
    for (int j = 0; j < k.applied; ++j) {
      const int i = k.applied - 1 - j;  // positions fall with i
      EXPECT_FLOAT_EQ(r.stops[j].position, 1.0f - 0.03f * float(i)) << j;
      EXPECT_FLOAT_EQ(r.stops[j].red, 0.2f + 0.01f * float(i)) << j;
      EXPECT_FLOAT_EQ(r.stops[j].blue, 0.7f - 0.01f * float(i)) << j;
    }
    EXPECT_EQ(r.selectedStop, -1) << "named the first stop past the count";
    EXPECT_EQ(r.hoveredStop, k.applied - 1) << "names the last stop kept";
    // A stop below the count that is not finite refuses the whole ramp.
    e.ramp.green[k.applied - 1] = k.unused;
    const Ramp before = r;
    EXPECT_FALSE(applyPresetRamp(d.in(), &d[kFireRamp], e));
    EXPECT_EQ(std::memcmp(&before, &r, sizeof before), 0);
  }
}

// Loading says each value it could not keep as written, on one line naming
// the file and the line, whatever it then does (clamps, rounds, mends or
// skips): each range one step past each end, another type word, a value not
// finite, a ramp's stops reversed, out of range or too few, a kelvin range
// past each end and reversed, a key no control takes or given twice. A value
// on a range's end, a hidden control, a key the table skips and the older
// files' doubled gain are kept without a word.
TEST(RenderPresetApply, SaysEachValueItCouldNotKeepOnItsLine) {
  struct Case {
    std::string body;  // after "nbrp 1\n": its first line is line 2
    std::string said;  // "" for none
  };
  const std::string density = "smoke.density: ";
  const std::string ofDensity = " lies outside the valid range of \"Smoke Density\" (0 to 50): clamped to ";
  const Case cases[] = {
      {"smoke.density float 1e9\n", "line 2: " + density + "1e+09" + ofDensity + "50"},
      {"smoke.density float 50.001\n", "line 2: " + density + "50.001" + ofDensity + "50"},
      {"smoke.density float -5\n", "line 2: " + density + "-5" + ofDensity + "0"},
      {"smoke.density float -0.001\n", "line 2: " + density + "-0.001" + ofDensity + "0"},
      {"smoke.density float 50\nsmoke.absorption float 0\n", ""},
      {"render.quality int 4\n",
       "line 2: render.quality: 4 lies outside the valid range of \"Render Quality\" (1 to 3): clamped to 3"},
      {"render.quality int 0\n",
       "line 2: render.quality: 0 lies outside the valid range of \"Render Quality\" (1 to 3): clamped to 1"},
      {"render.quality int 2.5\n", "line 2: render.quality: 2.5 is not a whole number: taken as 3"},
      {"render.quality int 3\nscatter.render bool 0\n", ""},
      {"scatter.render bool 3\n", "line 2: scatter.render: 3 is not 0 or 1: taken as 1"},
      {"# a comment\nsmoke.colour float 1\n",
       "line 3: smoke.colour: written as float 1, where this key takes color: taken as color 1 0 0"},
      {"render.quality float 2.6\n",
       "line 2: render.quality: written as float 2.6, where this key takes int: taken as int 3"},
      {"smoke.colour color 1.2 -0.1 0.5\n",
       "line 2: smoke.colour: red 1.2 lies outside 0 to 1: clamped to 1; green -0.1 lies outside 0 to 1: clamped to 0"},
      {"smoke.colour color 0 1 0.5\n", ""},
      {"lighting.dir angle nan\n", "line 2: lighting.dir: nan is not a finite number: skipped, the control keeps its value"},
      {"smoke.density float inf\n", "line 2: smoke.density: inf is not a finite number: skipped, the control keeps its value"},
      {"fire.kelvinRange kelvin 12000 200\n",
       "line 2: fire.kelvinRange: the first end 12000 lies outside 300 to 10000 K: clamped to 10000; the second end 200 "
       "lies outside 300 to 10000 K: clamped to 300; its first end lies above its second: the range is stored from "
       "low to high"},
      {"fire.kelvinRange kelvin 299 10001\n",
       "line 2: fire.kelvinRange: the first end 299 lies outside 300 to 10000 K: clamped to 300; the second end 10001 "
       "lies outside 300 to 10000 K: clamped to 10000"},
      {"fire.kelvinRange kelvin 300 10000\n", ""},
      {"fire.ramp ramp 3 1 1 1 1 1 0.5 0.5 0.5 0.5 1 0 0 0 0 1\n",
       "line 2: fire.ramp: the stops are not in order of position: sorted"},
      {"fire.ramp ramp 3 -0.5 0 0 0 7 0.5 1.5 0 0 1 1 0 0 2 9\n",
       "line 2: fire.ramp: the position of stop 1 lies outside 0 to 1: clamped to it; the colour of stops 2 and 3 lie "
       "outside 0 to 1: clamped to it; the blend of stops 1 and 3 are not 0 hold, 1 linear or 2 cosine: taken as "
       "linear"},
      {"fire.ramp ramp 1 0 0 0 0 1\n",
       "line 2: fire.ramp: a ramp takes at least 2 stops and the line gives 1: skipped, the control keeps its ramp"},
      {"fire.ramp ramp 2 0 0 0 0 1 1 nan 1 1 1\n",
       "line 2: fire.ramp: stop 2 holds a number that is not finite: skipped, the control keeps its ramp"},
      {"smoke.densty float 2\n", "line 2: smoke.densty: no control takes this key: skipped"},
      {"smoke.density float 2\nsmoke.density float 3\n",
       "line 3: smoke.density: the key is given on line 2 already, whose value is taken: this one is skipped"},
      {"render.pixelSamples float 1e9\nscatter.gain float 0.2\nscatter.gain float 0.7\n", ""},
  };
  for (const Case& c : cases) {
    PresetControls controls = PresetControls::simulation();
    std::string error;
    std::vector<std::string> notes;
    applyRenderPresetFile(controls.in(), controls.params(), renderSettingsTable(),
                          presetFile("said.nbrp", "nbrp 1\n" + c.body), error, &notes);
    EXPECT_EQ(notes, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{"said.nbrp " + c.said})
        << c.body;
  }
}

TEST(RenderPresetApply, UnreadableFileReportsTheReader) {
  PresetControls c = PresetControls::simulation();
  std::string error;
  EXPECT_EQ(applyRenderPresetFile(c.in(), c.params(), renderSettingsTable(), presetFile("bad.nbrp", "hello\n"), error),
            -1);
  EXPECT_EQ(error, "preset read: not a .nbrp file");
  EXPECT_EQ(apply(c, ""), 0);
}

TEST(RenderPresetSave, WritesEveryRowHiddenOnesIncludedAndLeavesOutUnlockableRamps) {
  PresetControls c = PresetControls::simulation();
  Ramp& ramp = c.ramp(kFireRamp);
  ramp.count = 2;
  ramp.stops[0] = RampStop{0, 0, 0, 0, 1};
  ramp.stops[1] = RampStop{1, 1, 1, 1, 1};
  c[kPixelSamples].u.fs_d.value = 4;
  const std::string path = presetFile("save.nbrp", "");
  std::string error;
  ASSERT_TRUE(writeRenderPresetFromParams(c.in(), c.params(), renderSettingsTable(), path, error)) << error;
  const std::string text = readWhole(path);
  EXPECT_EQ(text.rfind("nbrp 1\n# Nimbra render preset\nrender.quality int 1\n", 0), 0u);
  EXPECT_NE(text.find("\nfire.ramp ramp 2 0 0 0 0 1 1 1 1 1 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nrender.pixelSamples float 4\n"), std::string::npos);
  std::vector<RenderPresetEntry> back(256);
  EXPECT_EQ(readRenderPreset(back.data(), 256, path, error), 90);

  // Without a value handle the ramp row is left out.
  PF_Handle held = c[kFireRamp].u.arb_d.value;
  c[kFireRamp].u.arb_d.value = nullptr;
  ASSERT_TRUE(writeRenderPresetFromParams(c.in(), c.params(), renderSettingsTable(), path, error));
  c[kFireRamp].u.arb_d.value = held;
  EXPECT_EQ(readWhole(path).find("fire.ramp "), std::string::npos);
  EXPECT_EQ(readRenderPreset(back.data(), 256, path, error), 89);
}

// A key names the same control in both effects: the one with the same label.
TEST(RenderPresetKeys, EachKeyNamesTheSameControlInBothEffects) {
  std::map<int32_t, std::string> simNames, renderNames;
  for (const ControlRow& row : controlRows()) simNames[row.index] = row.name;
  for (const ControlRow& row : renderControlRows()) renderNames[row.index] = row.name;
  std::map<std::string, int32_t> renderIndex;
  for (const RenderPresetKey& row : renderPresetKeys()) renderIndex[row.key] = row.paramIndex;
  ASSERT_EQ(renderIndex.size(), renderSettingsTable().size());
  for (const RenderPresetKey& row : renderSettingsTable()) {
    ASSERT_TRUE(renderIndex.count(row.key)) << row.key;
    EXPECT_EQ(simNames[row.paramIndex], renderNames[renderIndex[row.key]]) << row.key;
  }
}

// One look saved by either effect loads into the other with the same values.
TEST(RenderPresetSave, OneEffectsPresetLoadsIntoTheOther) {
  struct Direction {
    const char* what;
    bool simFirst;
  };
  for (const Direction& dir : {Direction{"simulation to render", true}, Direction{"render to simulation", false}}) {
    PresetControls sim = PresetControls::simulation();
    PresetControls ren = PresetControls::render();
    PresetControls& from = dir.simFirst ? sim : ren;
    PresetControls& to = dir.simFirst ? ren : sim;
    const auto fromTable = dir.simFirst ? renderSettingsTable() : renderPresetKeys();
    const auto toTable = dir.simFirst ? renderPresetKeys() : renderSettingsTable();
    // Move every control off its default, inside its range, each to a value
    // of its own: no two rows of a type agree where the type has room, so a
    // value written or read under another row's key shows.
    for (size_t i = 0; i < fromTable.size(); ++i) {
      const RenderPresetKey& row = fromTable[i];
      PF_ParamDef& p = from[row.paramIndex];
      const int32_t k = int32_t(i);
      switch (p.param_type) {
        case PF_Param_FLOAT_SLIDER: {
          const double lo = p.u.fs_d.valid_min, hi = p.u.fs_d.valid_max, was = p.u.fs_d.value;
          double v;
          if (row.type == RenderPresetValueType::Int) {
            const double first = std::ceil(lo), span = std::floor(hi) - first + 1.0;
            v = first + std::fmod(7.0 * k + 1.0, span);
            if (v == was) v = v + 1.0 <= hi ? v + 1.0 : first;
          } else {
            v = std::round((lo + (hi - lo) * (0.05 + 0.9 * ((37 * k) % 89) / 89.0)) * 1000.0) / 1000.0;
            if (v == was) v = std::round((v + 0.5 * (hi - v)) * 1000.0) / 1000.0;
          }
          p.u.fs_d.value = v;
          break;
        }
        case PF_Param_POPUP: {
          // The (k mod n - 1)-th choice other than the default.
          const int32_t n = p.u.pd.num_choices, was = p.u.pd.value;
          int32_t v = 1 + k % std::max(n - 1, 1);
          if (v >= was) ++v;
          p.u.pd.value = v;
          break;
        }
        case PF_Param_CHECKBOX: p.u.bd.value = !p.u.bd.value; break;
        case PF_Param_ANGLE: p.u.ad.value = (35 + 7 * k) * 65536; break;
        case PF_Param_COLOR:
          // Alpha, red, green, blue: a preset holds no alpha, which stays opaque.
          p.u.cd.value = PF_Pixel8{255, A_u_char(250 - k), A_u_char(10 + 3 * k), A_u_char(200 - 2 * k)};
          break;
        case PF_Param_ARBITRARY_DATA:
          if (row.type == RenderPresetValueType::Kelvin) {
            from.kelvin(row.paramIndex).minKelvin = float(1234 + 10 * k);
            from.kelvin(row.paramIndex).maxKelvin = float(5678 + 20 * k);
          } else {
            Ramp& r = from.ramp(row.paramIndex);
            // Binary fractions, exact in the file's text.
            const float o = float(k % 7) / 64.0f;
            r.count = 3;
            r.stops[0] = RampStop{0, 0.125f + o, 0.25f, 0.375f, 0};
            r.stops[1] = RampStop{0.25f + o, 0.4375f, 0.5f + o, 0.625f, 2};
            r.stops[2] = RampStop{1, 0.6875f, 0.8125f, 0.9375f - o, 1};
          }
          break;
        default: ADD_FAILURE() << row.key;
      }
    }
    const std::string path = presetFile("cross.nbrp", "");
    std::string error;
    ASSERT_TRUE(writeRenderPresetFromParams(from.in(), from.params(), fromTable, path, error)) << error;
    std::vector<std::string> notes;
    const int32_t changed = applyRenderPresetFile(to.in(), to.params(), toTable, path, error, &notes);
    EXPECT_EQ(notes, std::vector<std::string>{}) << dir.what << ": a preset the plug-in wrote loads without a word";
    int32_t visible = 0;
    for (size_t i = 0; i < toTable.size(); ++i) {
      const PF_ParamDef& a = from[fromTable[i].paramIndex];
      const PF_ParamDef& b = to[toTable[i].paramIndex];
      if (b.ui_flags & PF_PUI_INVISIBLE) continue;
      ++visible;
      ASSERT_EQ(a.param_type, b.param_type) << fromTable[i].key;
      switch (a.param_type) {
        case PF_Param_FLOAT_SLIDER:
          EXPECT_NEAR(a.u.fs_d.value, b.u.fs_d.value, 1e-5 * std::max(1.0, std::fabs(a.u.fs_d.value)))
              << dir.what << " " << fromTable[i].key;
          break;
        case PF_Param_POPUP: EXPECT_EQ(a.u.pd.value, b.u.pd.value) << fromTable[i].key; break;
        case PF_Param_CHECKBOX: EXPECT_EQ(a.u.bd.value, b.u.bd.value) << fromTable[i].key; break;
        case PF_Param_ANGLE: EXPECT_EQ(a.u.ad.value, b.u.ad.value) << fromTable[i].key; break;
        case PF_Param_COLOR:
          EXPECT_EQ(std::memcmp(&a.u.cd.value, &b.u.cd.value, sizeof(PF_Pixel8)), 0) << fromTable[i].key;
          break;
        default:
          if (fromTable[i].type == RenderPresetValueType::Kelvin) {
            EXPECT_EQ(to.kelvin(toTable[i].paramIndex).minKelvin, from.kelvin(fromTable[i].paramIndex).minKelvin)
                << fromTable[i].key;
            EXPECT_EQ(to.kelvin(toTable[i].paramIndex).maxKelvin, from.kelvin(fromTable[i].paramIndex).maxKelvin)
                << fromTable[i].key;
          } else {
            const Ramp& ra = from.ramp(fromTable[i].paramIndex);
            const Ramp& rb = to.ramp(toTable[i].paramIndex);
            ASSERT_EQ(rb.count, 3) << fromTable[i].key;
            EXPECT_EQ(std::memcmp(ra.stops, rb.stops, 3 * sizeof(RampStop)), 0) << fromTable[i].key;
          }
      }
    }
    EXPECT_EQ(changed, visible) << dir.what;
  }
}

TEST(RenderPresetDialogs, TitlesFiltersAndMessages) {
  nmbos::clearDialogAnswers();
  nmbos::clearDialogHistory();
  PresetControls c = PresetControls::simulation();
  const auto table = renderSettingsTable();

  // Cancel: nothing happens.
  EXPECT_FALSE(loadRenderPresetDialog(c.in(), c.params(), table, "Vortan"));
  // A foreign file: the reader's message in an error box titled like the dialog.
  nmbos::setDialogAnswer("Load Vortan Render Preset", presetFile("foreign.nbrp", "hello\n"));
  EXPECT_FALSE(loadRenderPresetDialog(c.in(), c.params(), table, "Vortan"));
  // An empty file changes nothing, silently.
  nmbos::setDialogAnswer("Load Vortan Render Preset", presetFile("empty.nbrp", ""));
  EXPECT_FALSE(loadRenderPresetDialog(c.in(), c.params(), table, "Vortan"));
  nmbos::setDialogAnswer("Load Vortan Render Preset", presetFile("one.nbrp", "nbrp 1\nsmoke.density float 3\n"));
  EXPECT_TRUE(loadRenderPresetDialog(c.in(), c.params(), table, "Vortan"));
  EXPECT_EQ(c[kDensity].u.fs_d.value, 3.0);

  const std::string saved = presetFile("saved.nbrp", "");
  nmbos::setDialogAnswer("Save Vortan Render Preset", saved);
  saveRenderPresetDialog(c.in(), c.params(), table, "Vortan");
  EXPECT_NE(readWhole(saved).find("\nsmoke.density float 3\n"), std::string::npos);
  nmbos::setDialogAnswer("Save Vortan Render Preset", "/nonexistent/dir/x.nbrp");
  saveRenderPresetDialog(c.in(), c.params(), table, "Vortan");

  std::vector<std::string> messages;
  for (const nmbos::DialogRecord& d : nmbos::dialogHistory()) {
    if (d.kind == nmbos::DialogKind::OpenFile) {
      EXPECT_EQ(d.title, "Load Vortan Render Preset");
      EXPECT_NE(d.text.find("Vortan Render Preset (*.nbrp)"), std::string::npos);
    }
    if (d.kind == nmbos::DialogKind::SaveFile) EXPECT_EQ(d.title, "Save Vortan Render Preset");
    if (d.kind != nmbos::DialogKind::Message) continue;
    EXPECT_NE(d.flags & nmbos::MB_ICONERROR, 0u);
    messages.push_back(d.title + ": " + d.text);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Load Vortan Render Preset: preset read: not a .nbrp file",
                                                "Save Vortan Render Preset: preset write: cannot open file"}));
  nmbos::clearDialogAnswers();
}

// Load shows what a file could not keep in one warning window titled as the
// dialog, a line per value under the file's name, after applying the rest;
// a file of nothing but what it keeps opens no window.
TEST(RenderPresetDialogs, LoadSaysWhatItCouldNotKeepInOneWarning) {
  nmbos::clearDialogAnswers();
  nmbos::clearDialogHistory();
  PresetControls c = PresetControls::simulation();
  const std::string path =
      presetFile("look.nbrp", "nbrp 1\nsmoke.density float 1e9\nfire.light float 2\nsmoke.densty float 2\n");
  nmbos::setDialogAnswer("Load Vortan Render Preset", path);
  EXPECT_TRUE(loadRenderPresetDialog(c.in(), c.params(), renderSettingsTable(), "Vortan"));
  EXPECT_EQ(c[kDensity].u.fs_d.value, 50.0);
  nmbos::setDialogAnswer("Load Vortan Render Preset", presetFile("clean.nbrp", "nbrp 1\nsmoke.density float 3\n"));
  EXPECT_TRUE(loadRenderPresetDialog(c.in(), c.params(), renderSettingsTable(), "Vortan"));
  std::vector<nmbos::DialogRecord> messages;
  for (const nmbos::DialogRecord& d : nmbos::dialogHistory())
    if (d.kind == nmbos::DialogKind::Message) messages.push_back(d);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Load Vortan Render Preset");
  EXPECT_EQ(messages[0].flags, unsigned(nmbos::MB_OK | nmbos::MB_ICONWARNING));
  EXPECT_EQ(messages[0].text,
            "The preset " + path + " set 2 controls; what it holds that could not be kept as written:\n"
            "look.nbrp line 2: smoke.density: 1e+09 lies outside the valid range of \"Smoke Density\" (0 to 50): "
            "clamped to 50\n"
            "look.nbrp line 4: smoke.densty: no control takes this key: skipped");
  nmbos::clearDialogAnswers();

  // A file of many faults shows the first 40 lines and how many more.
  std::vector<std::string> lines;
  for (int i = 0; i < 45; ++i) lines.push_back("x.nbrp line " + std::to_string(i + 2) + ": k: skipped");
  const std::string text = presetNotesMessage("x.nbrp", 0, lines);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);
  EXPECT_NE(text.find("\nx.nbrp line 41: k: skipped\n... and 5 more lines like these"), std::string::npos) << text;
}
