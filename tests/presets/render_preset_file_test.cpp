// The ".nbrp" reader and writer: header, skipped lines, type words, ramp
// groups, the entry limit, long lines, the size bound, and write-read round
// trips.
#include <gtest/gtest.h>
#include <nmb_os/dialogs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "pipe_release.h"
#include "preset_controls.h"
#include "effect_kit/presets/render_preset_file.h"
#include "effect_kit/presets/render_presets.h"
#include "sim_effect/controls/render_settings_table.h"

namespace {

// The buffer has at least one entry even when max is 0 or negative, so e.data() is a real array
// and the unchanged max is the only bad argument the reader sees. Entries at and after count keep
// their initial state, so callers look at count before they index.
std::vector<RenderPresetEntry> read(const std::string& text, int32_t& count, std::string& error, int32_t max = 256) {
  std::vector<RenderPresetEntry> e(size_t(max > 0 ? max : 1));
  count = readRenderPresetText(text, e.data(), max, error);
  return e;
}

// Builds n ramp stops as text, each with a leading space so that the result can be appended
// straight after a stop count. A stop is five numbers: position i / 40, red, green, blue and
// blend. std::to_string prints six decimals, so stop 1 starts with "0.025000", and the note about
// unread stops further down expects exactly that spelling.
std::string stops(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " " + std::to_string(i / 40.0) + " 1 0.5 0.25 1";
  return s;
}

}  // namespace

// Each text holds at most one readable entry, so the count and the first entry are enough to show
// which lines were taken. Where a skipped line comes first, finding "fire.light" in slot 0 proves
// that the skipped line used no slot.
TEST(RenderPresetReader, HeaderSkippedLinesAndTypeWords) {
  struct Case {
    const char* what;
    std::string text;
    int32_t count;
    const char* firstName;  // of the first entry, when count > 0
    float firstValue;
  };
  // The text with a NUL gives its length, 7 + 11 + 19 = 37 bytes, because a std::string built from
  // the bare literal would end at the NUL and lose the line after it. A number beyond the float
  // range is expected as the largest finite float, not as infinity.
  const Case cases[] = {
      {"empty file", "", 0, nullptr, 0},
      {"header only", "nbrp 1\n", 0, nullptr, 0},
      {"any version", "nbrp 7\nsmoke.density float 1.5\n", 1, "smoke.density", 1.5f},
      {"crlf", "nbrp 1\r\n# Nimbra render preset\r\nrender.quality int 2\r\n", 1, "render.quality", 2},
      {"leading blanks are read", "nbrp 1\n  smoke.density float 2\n", 1, "smoke.density", 2},
      {"comment, empty and cr lines", "nbrp 1\n#smoke.density float 2\n\n\r\nfire.light float 3\n", 1, "fire.light", 3},
      {"nul line skipped", std::string("nbrp 1\n\0x float 1\nfire.light float 3\n", 37), 1, "fire.light", 3},
      {"unknown type word", "nbrp 1\nsmoke.density double 2\nfire.light float 3\n", 1, "fire.light", 3},
      {"key without type", "nbrp 1\nsmoke.density\nfire.light float 3\n", 1, "fire.light", 3},
      {"no number gives 0", "nbrp 1\nsmoke.density float abc\n", 1, "smoke.density", 0},
      {"leading number only", "nbrp 1\nsmoke.density float 2.5xyz\n", 1, "smoke.density", 2.5f},
      {"beyond float range", "nbrp 1\nsmoke.density float 1e300\n", 1, "smoke.density", 3.40282347e38f},
  };
  for (const Case& c : cases) {
    int32_t count = 0;
    std::string error;
    const auto e = read(c.text, count, error);
    EXPECT_EQ(count, c.count) << c.what << ": " << error;
    // Both counts are tested because the cases without entries have a null firstName, and because
    // a wrong count of 0 or -1 has already been reported and leaves nothing worth comparing.
    if (c.count > 0 && count > 0) {
      EXPECT_STREQ(e[0].name, c.firstName) << c.what;
      EXPECT_EQ(e[0].v[0], c.firstValue) << c.what;
    }
  }
}

// A refusal is a count of -1 plus an exact message, which keeps it apart from a valid preset with
// no entries, whose count is 0. The header must be the very first line: a correct one after an
// empty line is still refused.
TEST(RenderPresetReader, RefusesBadArgumentsAndForeignFiles) {
  struct Case {
    const char* what;
    std::string text;
    int32_t max;
    const char* error;
  };
  const Case cases[] = {
      {"no header word", "smoke.density float 1\n", 256, "preset read: not a .nbrp file"},
      {"header without a number", "nbrp\nsmoke.density float 1\n", 256, "preset read: not a .nbrp file"},
      {"empty first line", "\nnbrp 1\n", 256, "preset read: not a .nbrp file"},
      {"no room", "nbrp 1\n", 0, "preset read: bad args"},
  };
  for (const Case& c : cases) {
    // Starting from 0 means that the -1 expected below can only come from the call.
    int32_t count = 0;
    std::string error;
    read(c.text, count, error, c.max);
    EXPECT_EQ(count, -1) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  RenderPresetEntry e[4];
  std::string error;
  // These go through the reader that takes a path. A path that can't be opened and an empty path
  // give different messages: the empty one counts as a bad argument.
  EXPECT_EQ(readRenderPreset(e, 4, "/nonexistent/dir/x.nbrp", error), -1);
  EXPECT_EQ(error, "preset read: cannot open file");
  EXPECT_EQ(readRenderPreset(e, 4, "", error), -1);
  EXPECT_EQ(error, "preset read: bad args");
}

TEST(RenderPresetReader, RampGroupsCountedAsRead) {
  struct Case {
    const char* what;
    std::string line;
    int32_t stops;
  };
  // A stop counts only when all five of its numbers are there. In the second case nine numbers
  // follow the count: 0 0 0 0 1 makes one stop, and 0.5 1 1 1 lacks its blend, so 1 of the 3
  // declared stops remains. The result is also held to the declared count and to 32, and a
  // negative or absent count gives 0.
  const Case cases[] = {
      {"40 declared, 40 given", "fire.ramp ramp 40" + stops(40), 32},
      {"second group incomplete", "fire.ramp ramp 3 0 0 0 0 1 0.5 1 1 1", 1},
      {"declared fewer than given", "fire.ramp ramp 2" + stops(5), 2},
      {"negative count", "fire.ramp ramp -4" + stops(2), 0},
      {"count missing", "fire.ramp ramp", 0},
  };
  for (const Case& c : cases) {
    int32_t count = 0;
    std::string error;
    const auto e = read("nbrp 1\n" + c.line + "\n", count, error);
    // A ramp line still yields an entry when it ends up with no stops, so the count is 1 in every
    // case. The assertion stops the test before e[0] is read if that fails.
    ASSERT_EQ(count, 1) << c.what;
    EXPECT_EQ(e[0].type, int32_t(RenderPresetValueType::Ramp));
    EXPECT_EQ(e[0].ramp.count, c.stops) << c.what;
  }
  int32_t count = 0;
  std::string error;
  // Two full groups with differing numbers show that each number lands in its own array. The
  // second group is 1 0.4 0.5 0.6 0, so position[1] is 1, blue[1] is 0.6 and blend[1] is 0.
  const auto e = read("nbrp 1\nfire.ramp ramp 2 0 0.1 0.2 0.3 2 1 0.4 0.5 0.6 0\n", count, error);
  EXPECT_FLOAT_EQ(e[0].ramp.position[1], 1.0f);
  EXPECT_FLOAT_EQ(e[0].ramp.blue[1], 0.6f);
  EXPECT_EQ(e[0].ramp.blend[0], 2);
  EXPECT_EQ(e[0].ramp.blend[1], 0);
}

TEST(RenderPresetReader, EntryLimitAndLongLines) {
  std::string text = "nbrp 1\n";
  // Each key carries its own index, so the last name kept shows where reading stopped. With 300
  // lines and room for 256, slot 255 must hold k255: the surplus is dropped from the end and the
  // call still succeeds.
  for (int i = 0; i < 300; ++i) text += "k" + std::to_string(i) + " float " + std::to_string(i) + "\n";
  int32_t count = 0;
  std::string error;
  auto e = read(text, count, error);
  EXPECT_EQ(count, 256);
  EXPECT_STREQ(e[255].name, "k255");
  // The same text with room for 3 shows that the limit is the max passed in, not a fixed 256.
  e = read(text, count, error, 3);
  EXPECT_EQ(count, 3);

  // A line past the line buffer goes on as the next line: its tail is parsed
  // on its own.
  const std::string longLine = "a.key float 1" + std::string(4095 - 13, ' ') + "fire.light float 9\n";
  // "a.key float 1" is 13 characters, and the padding brings it to exactly 4095, so "fire.light"
  // starts at the first character that no longer fits. One more or one fewer space would split the
  // line elsewhere and test something different.
  e = read("nbrp 1\n" + longLine, count, error);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(e[1].name, "fire.light");
  EXPECT_EQ(e[1].v[0], 9.0f);

  // Keys longer than 47 characters are cut; what follows becomes the type word.
  e = read("nbrp 1\n" + std::string(60, 'k') + " float 1\n", count, error);
  // Of the 60 letters, 47 fill the key and 13 are left over. Those are no known type word, so the
  // line gives no entry rather than one under a shortened name.
  EXPECT_EQ(count, 0);
}

// Seven entries go in and six come back, since the one without a name is left out. The file text
// is compared as a whole first, which pins the layout, and the values are then compared after
// reading, which pins the round trip.
TEST(RenderPresetWriter, WritesEachTypeAndReadsBack) {
  std::vector<RenderPresetEntry> in(7);
  // Fills the name, the type and up to three numbers of one entry; numbers not given become 0.
  // snprintf cuts an overlong name to the field and always ends it with a NUL.
  auto set = [&](int i, const char* name, RenderPresetValueType t, float a, float b = 0, float c = 0) {
    std::snprintf(in[size_t(i)].name, sizeof in[0].name, "%s", name);
    in[size_t(i)].type = int32_t(t);
    in[size_t(i)].v[0] = a;
    in[size_t(i)].v[1] = b;
    in[size_t(i)].v[2] = c;
  };
  set(0, "smoke.density", RenderPresetValueType::Float, 1.5f);
  set(1, "render.quality", RenderPresetValueType::Int, 2.4f);
  set(2, "lighting.dir", RenderPresetValueType::Angle, 135);
  set(3, "lighting.colour", RenderPresetValueType::Colour, 1, 244 / 255.0f, 224 / 255.0f);
  set(4, "fire.kelvinRange", RenderPresetValueType::Kelvin, 1000, 3300);
  set(5, "", RenderPresetValueType::Float, 9);  // not written
  set(6, "fire.ramp", RenderPresetValueType::Ramp, 0);
  // Every number of every stop different: position, red, green, blue, blend.
  const float stops[3][4] = {
      {0.0f, 0.125f, 0.25f, 0.375f}, {0.5f, 0.625f, 0.0625f, 0.875f}, {1.0f, 0.75f, 0.9375f, 0.1875f}};
  const int32_t blends[3] = {1, 2, 0};
  // The stop values are short binary fractions such as 0.0625 and 0.9375, which print exactly in a
  // few digits. That is why the read-back below can use exact equality for them.
  in[6].ramp.count = 3;
  for (int k = 0; k < 3; ++k) {
    in[6].ramp.position[k] = stops[k][0];
    in[6].ramp.red[k] = stops[k][1];
    in[6].ramp.green[k] = stops[k][2];
    in[6].ramp.blue[k] = stops[k][3];
    in[6].ramp.blend[k] = blends[k];
  }

  const std::string path = presetFile("writer.nbrp", "");
  std::string error;
  ASSERT_TRUE(writeRenderPreset(in.data(), 7, path, error)) << error;
  // The text fixes the order of the entries, the header and comment lines, and the number format:
  // the Int value 2.4 is written as 2, 244 / 255 as 0.956863, and a ramp as its count followed by
  // five numbers for each stop.
  EXPECT_EQ(readWhole(path),
            "nbrp 1\n# Nimbra render preset\n"
            "smoke.density float 1.5\n"
            "render.quality int 2\n"
            "lighting.dir angle 135\n"
            "lighting.colour color 1 0.956863 0.878431\n"
            "fire.kelvinRange kelvin 1000 3300\n"
            "fire.ramp ramp 3 0 0.125 0.25 0.375 1 0.5 0.625 0.0625 0.875 2 1 0.75 0.9375 0.1875 0\n");

  std::vector<RenderPresetEntry> back(16);
  // The unnamed entry at index 5 is not in the file, so the ramp moves from index 6 to index 5,
  // while the five entries before it keep their places.
  ASSERT_EQ(readRenderPreset(back.data(), 16, path, error), 6);
  EXPECT_STREQ(back[5].name, "fire.ramp");
  ASSERT_EQ(back[5].ramp.count, 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(back[5].ramp.position[k], stops[k][0]) << k;
    EXPECT_EQ(back[5].ramp.red[k], stops[k][1]) << k;
    EXPECT_EQ(back[5].ramp.green[k], stops[k][2]) << k;
    EXPECT_EQ(back[5].ramp.blue[k], stops[k][3]) << k;
    EXPECT_EQ(back[5].ramp.blend[k], blends[k]) << k;
  }
  // The other entries in their order, with their values.
  for (int i = 0; i < 5; ++i) {
    // Only names and types are compared in the loop, because not every value survives unchanged:
    // 2.4 was written as 2. The values are checked one at a time below.
    EXPECT_STREQ(back[size_t(i)].name, in[size_t(i)].name) << i;
    EXPECT_EQ(back[size_t(i)].type, in[size_t(i)].type) << i;
  }
  EXPECT_EQ(back[0].v[0], 1.5f);
  EXPECT_EQ(back[2].v[0], 135.0f);
  // Six significant digits can't hold 244 / 255 exactly. 0.956863 is about 0.00000026 away from
  // it, which the tolerance allows and an exact comparison would not.
  EXPECT_NEAR(back[3].v[1], 244 / 255.0f, 1e-6f);
  EXPECT_NEAR(back[3].v[2], 224 / 255.0f, 1e-6f);
  EXPECT_EQ(back[4].v[0], 1000.0f);
  EXPECT_EQ(back[4].v[1], 3300.0f);

  EXPECT_FALSE(writeRenderPreset(in.data(), 7, "/nonexistent/dir/x.nbrp", error));
  EXPECT_EQ(error, "preset write: cannot open file");
  // The path is the one written successfully above, so the null array with a count of 3 is what
  // gets refused.
  EXPECT_FALSE(writeRenderPreset(nullptr, 3, path, error));
  EXPECT_EQ(error, "preset write: bad args");
}

// The result shows in what a look-up finds. With two "scatter.gain" entries, 0.2 and then 0.7,
// finding 0.7 means that the earlier one no longer has that name. With a single entry, or with
// "scatter.colourGain" already there, nothing is renamed and the look-up finds the first value,
// 0.2.
TEST(RenderPresetKeys, LegacyGainRenamedOnlyWhenDoubled) {
  struct Case {
    const char* what;
    std::string text;
    bool renamed;
    float gain;  // the value a look-up of "scatter.gain" finds
  };
  const Case cases[] = {
      {"twice", "nbrp 1\nscatter.gain float 0.2\nfire.light float 1\nscatter.gain float 0.7\n", true, 0.7f},
      {"once", "nbrp 1\nscatter.gain float 0.2\n", false, 0.2f},
      {"colour gain present",
       "nbrp 1\nscatter.colourGain float 3\nscatter.gain float 0.2\nscatter.gain float 0.7\n", false, 0.2f},
  };
  for (const Case& c : cases) {
    int32_t count = 0;
    std::string error;
    // The entries are not const because the renaming changes names in this array, and the look-up
    // afterwards must see the changed array.
    auto e = read(c.text, count, error);
    EXPECT_EQ(renameLegacyPresetKeys(e.data(), count), c.renamed) << c.what;
    const RenderPresetEntry* g = findPresetEntry(e.data(), count, "scatter.gain");
    // The pointer is null when no entry has the name, so this must stop the test before the value
    // is read through it.
    ASSERT_NE(g, nullptr) << c.what;
    EXPECT_EQ(g->v[0], c.gain) << c.what;
  }
}

// A preset is read up to 4 MiB, and only from a regular file: a larger file,
// or a name that leads to a source without end (a device), a folder or a
// pipe, is refused naming it and why (through the load dialog too), never
// read whole until memory runs out nor waited on.
TEST(RenderPresetReader, LargeFilesAndWhatIsNoRegularFileAreRefusedByName) {
  constexpr size_t kBound = size_t(4) << 20;
  // A header and one entry, then comment lines up to `size` bytes.
  const auto presetOfSize = [](size_t size) {
    std::string t = "nbrp 1\nsmoke.density float 2.5\n";
    while (t.size() < size) {
      // Each turn adds exactly len bytes: "#", len - 2 letters and a line break. A single missing
      // byte needs its own branch, since len - 2 would wrap round to a huge size. The text starts
      // with 31 bytes, so the 4 MiB preset ends in a comment line of 33 bytes and the one above
      // the bound in a line of 34.
      const size_t len = std::min<size_t>(64, size - t.size());
      t += len == 1 ? std::string("\n") : "#" + std::string(len - 2, 'x') + "\n";
    }
    return t;
  };
  const std::string zero = presetFile("zero.nbrp", "");
  // The name must be free before the link is made, since create_symlink fails on an existing one.
  // The folder and the pipe below need the same step.
  std::filesystem::remove(zero);
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string folder = presetFile("folder.nbrp", "");
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  // A pipe with no writer, its name holding a line break and an escape.
  const std::string pipe = presetFile("pi\npe\x1b.nbrp", "");
  std::filesystem::remove(pipe);
  // If no pipe were made, the pipe case would meet a missing file and test another refusal, so a
  // failure ends the test here.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string dir = std::filesystem::path(zero).parent_path().string();
  const std::string notRegular = " is not a regular file (a folder, pipe or device)";
  struct Case {
    const char* what;
    std::string path;
    int32_t count;
    std::string error;
  };
  // The two sizes stand on either side of the bound: 4194304 bytes are read and 4194305 are
  // refused. In the message for the pipe, the line break and the escape character of its name
  // appear as the visible text \n and \x1b, so the message stays on one line.
  const Case cases[] = {
      {"exactly 4 MiB", presetFile("bound.nbrp", presetOfSize(kBound)), 1, ""},
      {"one byte more", presetFile("over.nbrp", presetOfSize(kBound + 1)), -1,
       "preset read: " + dir + "/over.nbrp is larger than 4 MiB"},
      {"a link to /dev/zero", zero, -1, "preset read: " + zero + notRegular},
      {"a folder", folder, -1, "preset read: " + folder + notRegular},
      {"a pipe", pipe, -1, "preset read: " + dir + "/pi\\npe\\x1b.nbrp" + notRegular},
  };
  for (const Case& c : cases) {
    std::vector<RenderPresetEntry> e(8);
    std::string error;
    int32_t count = 0;
    // Opening a pipe for reading normally blocks until a writer opens it, so an attempt to read
    // this one could hang the test run. The count and the error come back through the captured
    // variables, which are new for each case.
    EXPECT_TRUE(returnsWithoutWaitingOn(pipe, [&] { count = readRenderPreset(e.data(), 8, c.path, error); }))
        << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (c.count == 1) EXPECT_EQ(e[0].v[0], 2.5f) << c.what;
  }

  // Answers and records left by earlier tests are dropped first, so the last record examined below
  // belongs to this load.
  nmbos::clearDialogAnswers();
  nmbos::clearDialogHistory();
  PresetControls controls = PresetControls::simulation();
  // The answer is filed under the dialog's title, which contains the name passed as the last
  // argument of the load. The two must agree for the dialog to return this path.
  nmbos::setDialogAnswer("Load Vortan Render Preset", zero);
  EXPECT_FALSE(loadRenderPresetDialog(controls.in(), controls.params(), renderSettingsTable(), "Vortan"));
  const std::vector<nmbos::DialogRecord> dialogs = nmbos::dialogHistory();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.back().kind, nmbos::DialogKind::Message);
  // The message box carries the reader's own error text unchanged, the same as in the direct read
  // above.
  EXPECT_EQ(dialogs.back().text, "preset read: " + zero + notRegular);
  nmbos::clearDialogAnswers();
  // Removing the link leaves its target alone, and the folder can be removed because nothing was
  // put into it.
  for (const std::string& p : {zero, folder, pipe}) std::filesystem::remove(p);
}

// The reader notes what it takes otherwise than written, on the line it
// stands on (the rest of a line longer than the buffer keeps its line's
// number), under the entry's key; a newer format and a full array are said
// once; a text the writer wrote gives no note, and each entry's line.
TEST(RenderPresetReader, SaysWhatItTookOtherwiseThanWrittenOnItsLine) {
  struct Case {
    const char* what;
    std::string text;
    int32_t line;     // of the one note
    const char* key;  // of the note
    const char* said;
  };
  const std::string longLine = "a.key float 1" + std::string(4095 - 13, ' ') + "fire.light float 9\n";
  // Each text departs from the format in one way only, so one note is expected. The key is empty
  // where the note belongs to no entry, as for a skipped line or the version. Line numbers count
  // blank and comment lines too. A declared 33 stops with 32 given brings only the note about the
  // range: once the count is cut to 32, no stop is missing.
  const Case cases[] = {
      {"newer format", "nbrp 2\nsmoke.density float 1\n", 1, "",
       "the file is of format version 2, newer than the version 1 this plug-in reads: what it does not know is "
       "skipped"},
      {"unknown type word", "nbrp 1\n\nsmoke.density double 2\n", 3, "",
       "\"smoke.density\" is followed by \"double\", no type word (float, int, bool, angle, color, ramp or kelvin): "
       "the line is skipped"},
      {"key alone", "nbrp 1\n# c\nsmoke.density\n", 3, "",
       "\"smoke.density\" is followed by no type word and value: the line is skipped"},
      {"key too long", "nbrp 1\n" + std::string(60, 'k') + " float 1\n", 2, "",
       "\"kkkkkkkkkkkkkkkkkkkkkkkk...\" and what follows it make a key longer than 47 characters: the line is "
       "skipped"},
      {"no number", "nbrp 1\nsmoke.density float abc\n", 2, "smoke.density",
       "no number follows the type word: read as 0"},
      {"text after the value", "nbrp 1\nsmoke.density float 2.5xyz\n", 2, "smoke.density",
       "\"xyz\" follows the values: not read"},
      {"a colour short of a number", "nbrp 1\nsmoke.colour color 0.5 0.25\n", 2, "smoke.colour",
       "a color (red, green, blue) takes 3 numbers and the line gives 2: the missing ones read as 0"},
      {"a kelvin range short of a number", "nbrp 1\nfire.kelvinRange kelvin 1000\n", 2, "fire.kelvinRange",
       "a kelvin range (its two ends) takes 2 numbers and the line gives 1: the missing ones read as 0"},
      {"beyond the float range", "nbrp 1\nsmoke.density float -1e300\n", 2, "smoke.density",
       "the number \"-1e300\" lies beyond the 32-bit float range: read as -3.4028235e+38"},
      {"ramp without its count", "nbrp 1\nfire.ramp ramp\n", 2, "fire.ramp",
       "no stop count follows the word ramp: read as a ramp of no stops"},
      {"ramp short of a stop", "nbrp 1\nfire.ramp ramp 3 0 0 0 0 1 0.5 1 1 1\n", 2, "fire.ramp",
       "it declares 3 stops and holds 1 whole ones (position, red, green, blue, blend): read as 1"},
      {"ramp of too many stops", "nbrp 1\nfire.ramp ramp 33" + stops(32) + "\n", 2, "fire.ramp",
       "the stop count 33 lies outside 0 to 32: read as 32"},
      {"ramp of more stops than declared", "nbrp 1\nfire.ramp ramp 1" + stops(2) + "\n", 2, "fire.ramp",
       "\"0.025000 1 0.5 0.25 1\" follows the values: not read"},
      {"a line longer than the buffer", "nbrp 1\n" + longLine, 2, "a.key",
       "the line is longer than 4095 characters: the rest of it is read as a line of its own"},
      {"cut short", "nbrp 1\nsmoke.density float 1\nsmoke.colour color 0.5 0.2 0.1", 3, "smoke.colour",
       "the last line ends without its line break: the file may be cut short here"},
  };
  for (const Case& c : cases) {
    std::vector<RenderPresetEntry> e(256);
    std::string error;
    RenderPresetReading reading;
    // The count may be 0 here, since some cases have their only line skipped. Only a refusal, -1,
    // makes the notes meaningless.
    ASSERT_GE(readRenderPresetText(c.text, e.data(), 256, error, &reading), 0) << c.what << ": " << error;
    ASSERT_EQ(reading.notes.size(), 1u) << c.what;
    EXPECT_EQ(reading.notes[0].line, c.line) << c.what;
    EXPECT_EQ(reading.notes[0].key, c.key) << c.what;
    EXPECT_EQ(reading.notes[0].text, c.said) << c.what;
  }

  // Past a full array: said once, on the first value skipped; a newer
  // version once for the whole file.
  std::string text = "nbrp 3\n";
  for (int i = 0; i < 4; ++i) text += "k" + std::to_string(i) + " float " + std::to_string(i) + "\n";
  std::vector<RenderPresetEntry> e(2);
  std::string error;
  RenderPresetReading reading;
  ASSERT_EQ(readRenderPresetText(text, e.data(), 2, error, &reading), 2);
  ASSERT_EQ(reading.notes.size(), 2u);
  EXPECT_EQ(reading.notes[0].line, 1);
  EXPECT_EQ(reading.notes[1].line, 4);
  EXPECT_EQ(reading.notes[1].text, "a preset holds at most 2 values: this one and those after it are skipped");
  EXPECT_EQ(reading.entryLines, (std::vector<int32_t>{2, 3}));

  // What the writer wrote: no note, and each entry's line (comments, blank
  // lines and CRLF ends between them counted).
  std::vector<RenderPresetEntry> in(3);
  std::snprintf(in[0].name, sizeof in[0].name, "smoke.density");
  // A number this small is usually printed with an exponent. The reader has to take the exponent
  // as part of the number, or the rest would be noted as text after the value.
  in[0].v[0] = 1e-7f;
  std::snprintf(in[1].name, sizeof in[1].name, "fire.kelvinRange");
  in[1].type = int32_t(RenderPresetValueType::Kelvin);
  in[1].v[0] = 300;
  in[1].v[1] = 10000;
  std::snprintf(in[2].name, sizeof in[2].name, "fire.ramp");
  in[2].type = int32_t(RenderPresetValueType::Ramp);
  in[2].ramp.count = 32;
  // This is the fullest ramp an entry holds: 32 stops, or 160 numbers on one line, with positions
  // from 0 to 1 and blends cycling through 0, 1 and 2. Having no notes afterwards also shows that
  // such a line fits the reader's line buffer.
  for (int k = 0; k < 32; ++k) in[2].ramp.position[k] = float(k) / 31.0f, in[2].ramp.blend[k] = k % 3;
  std::vector<RenderPresetEntry> back(8);
  RenderPresetReading written;
  ASSERT_EQ(readRenderPresetText(formatRenderPreset(in.data(), 3), back.data(), 8, error, &written), 3);
  // notes[0] is evaluated only when the expectation fails, and then there is at least one note, so
  // an empty list is never indexed.
  EXPECT_TRUE(written.notes.empty()) << written.notes[0].text;
  EXPECT_EQ(written.entryLines, (std::vector<int32_t>{3, 4, 5}));
  RenderPresetReading lines;
  readRenderPresetText("nbrp 1\r\n\r\n# x\r\nsmoke.density float 1\r\n\nfire.light float 2\r\n", back.data(), 8,
                       error, &lines);
  EXPECT_TRUE(lines.notes.empty());
  EXPECT_EQ(lines.entryLines, (std::vector<int32_t>{4, 6}));
}
