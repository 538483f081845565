// The hand-off text the simulation effect leaves after an export: its shape,
// the token's digits and range, path lengths, and the files it names.
#include <gtest/gtest.h>

#include <string>

#include "preset_controls.h"
#include "effect_kit/state/export_handoff.h"

// Feeds hand-off strings to the two parsers from tables whose rows give the text, whether it must
// be accepted and a label that a failure prints. The first test needs no files:
// parseExportHandoffText judges only the form, so made-up paths pass. The second writes real files
// with presetFile, because parseExportHandoff also refuses a volume or preset that is missing or
// of another kind.
TEST(ExportHandoffText, ShapeTokenAndPaths) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    int32_t token;
    // Null leaves a path uncompared, as in the longest-path row, which checks only acceptance and
    // the token.
    const char* volume;
    const char* preset;
  };
  // These two lengths bracket the limit: 1023 characters are accepted in both paths at once, 1024
  // refused in either.
  const std::string longPath(1024, 'p');
  const std::string maxPath(1023, 'p');
  // Only the first two bars separate fields, so "7|v.vdb|p|q.nbrp" gives the preset "p|q.nbrp".
  // The embedded-nul row passes its length, 10, because a string built from the literal alone
  // would end at the nul.
  const Case cases[] = {
      {"no preset", "5|/a/b.vdb|", true, 5, "/a/b.vdb", ""},
      {"with preset", "12|/a/b.0001.nvdb|/a/b.nbrp", true, 12, "/a/b.0001.nvdb", "/a/b.nbrp"},
      {"third bar stays in the preset", "7|v.vdb|p|q.nbrp", true, 7, "v.vdb", "p|q.nbrp"},
      {"largest token", "16777216|v.vdb|", true, 16777216, "v.vdb", ""},
      {"leading zeros", "0007|v.vdb|", true, 7, "v.vdb", ""},
      {"longest path", "3|" + maxPath + "|" + maxPath, true, 3, nullptr, nullptr},
      {"single bar", "5|v.vdb", false, 0, nullptr, nullptr},
      {"nothing after the bar", "5|", false, 0, nullptr, nullptr},
      {"token 0", "0|v.vdb|", false, 0, nullptr, nullptr},
      {"empty volume", "5||p.nbrp", false, 0, nullptr, nullptr},
      {"no token", "|v.vdb|", false, 0, nullptr, nullptr},
      {"sign", "+5|v.vdb|", false, 0, nullptr, nullptr},
      {"negative", "-5|v.vdb|", false, 0, nullptr, nullptr},
      {"blank", " 5|v.vdb|", false, 0, nullptr, nullptr},
      {"trailing text", "5x|v.vdb|", false, 0, nullptr, nullptr},
      {"token past the range", "16777217|v.vdb|", false, 0, nullptr, nullptr},
      {"token that overflows", "99999999999999999999999|v.vdb|", false, 0, nullptr, nullptr},
      {"volume path too long", "5|" + longPath + "|", false, 0, nullptr, nullptr},
      {"preset path too long", "5|v.vdb|" + longPath, false, 0, nullptr, nullptr},
      {"embedded nul", std::string("5|v.vdb\0x|", 10), false, 0, nullptr, nullptr},
      {"empty", "", false, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // No accepted row expects -1, so a parser that returns true without setting the token fails.
    int32_t token = -1;
    std::string volume, preset;
    EXPECT_EQ(parseExportHandoffText(c.text, token, volume, preset), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(token, c.token) << c.what;
    if (c.volume) EXPECT_EQ(volume, c.volume) << c.what;
    if (c.preset) EXPECT_EQ(preset, c.preset) << c.what;
  }
}

TEST(ExportHandoffText, NamesFilesThatExist) {
  const std::string vdb = presetFile("smoke.0001.vdb", "x");
  const std::string nvdb = presetFile("smoke.0001.NVDB", "x");
  const std::string preset = presetFile("smoke.nbrp", "nbrp 1\n");
  const std::string other = presetFile("smoke.txt", "x");
  // Serves both as an existing path that is no file and as the base for names never created.
  const std::string folder = std::filesystem::path(vdb).parent_path().string();
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"volume alone", "5|" + vdb + "|", true},
      {"volume and preset", "5|" + vdb + "|" + preset, true},
      {"extension in capitals", "5|" + nvdb + "|" + preset, true},
      {"missing volume", "5|" + folder + "/gone.vdb|", false},
      {"volume of another kind", "5|" + other + "|", false},
      {"folder as volume", "5|" + folder + "|", false},
      {"missing preset", "5|" + vdb + "|" + folder + "/gone.nbrp", false},
      {"preset of another kind", "5|" + vdb + "|" + other, false},
  };
  for (const Case& c : cases) {
    int32_t token = 0;
    std::string volume, presetPath;
    EXPECT_EQ(parseExportHandoff(c.text, token, volume, presetPath), c.ok) << c.what;
  }
}
