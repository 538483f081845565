// The text utilities of the script bridge and the one literal encoder: every
// literal reads back to what went in, and no text can leave its literal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/script_bridge_literals.h"

// An empty result is how jsValueLiteral refuses: the caller gets no literal instead of a bad one.
// buildJsArrayLiteral differs, since it leaves out an entry it cannot read and still returns an
// array.
TEST(ScriptBridgeText, ValueArrayAndHexLiterals) {
  struct Case {
    std::string in, out;
  };
  // Empty input yields 0 and unreadable input yields an empty string, so the two stay apart.
  // Numbers are parsed and printed again, not copied: -2.5e3 comes out as -2500. 1e999 is refused
  // because it overflows a double.
  const Case values[] = {{"0.5", "0.5"},        {"1,0,0,1", "[1,0,0,1]"},      {"", "0"},
                         {"3", "3"},            {"0.30000001192093", "0.30000001192093"},
                         {"-2.5e3", "-2500"},   {"1,2", "[1,2]"},
                         // Not a value: no literal at all.
                         {"NaN", ""},           {"1e999", ""},                 {"0x10", ""},
                         {"1,2,3,4,5", ""},     {"1;alert(1)", ""},            {"'", ""},
                         {" 1", ""},            {"1,", ""},                    {"Infinity", ""}};
  for (const Case& c : values) EXPECT_EQ(jsValueLiteral(c.in), c.out) << c.in;

  EXPECT_EQ(buildJsArrayLiteral("0:16.666666667:0:16.666666667", false), "[[0,16.666666667]]");
  EXPECT_EQ(buildJsArrayLiteral("0:16.666666667:0:16.666666667", true), "[[0,16.666666667]]");
  EXPECT_EQ(buildJsArrayLiteral("1:2", false), "[]");
  EXPECT_EQ(buildJsArrayLiteral("", true), "[]");
  // An entry a:b:c:d holds two pairs; false takes a and b, true takes c and d, so 5:6:7:8 read
  // with true adds [7,8].
  EXPECT_EQ(buildJsArrayLiteral("1:2:3:4;5:6:7:8", true), "[[3,4],[7,8]]");
  EXPECT_EQ(buildJsArrayLiteral("1:2:3:4;x:6:7:8", false), "[[1,2]]");
  EXPECT_EQ(buildJsArrayLiteral("1:2:3:');alert(1);//", true), "[]");

  const uint8_t bytes[] = {0x00, 0xAB, 0x10};
  // Each byte gives two lowercase digits with the leading zero kept, so n bytes make 2n digits.
  EXPECT_EQ(hexEncode(bytes, 3), "00ab10");
  EXPECT_EQ(hexEncode(bytes, 0), "");
}

TEST(ScriptBridgeText, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  // Empty text is one empty piece, not none.
  EXPECT_EQ(splitString("", '|'), V{""});
  EXPECT_EQ(splitString("a|b", '|'), (V{"a", "b"}));
  // Three bars make four pieces, so a field keeps its position even when its neighbours are empty.
  EXPECT_EQ(splitString("a||b|", '|'), (V{"a", "", "b", ""}));
}

TEST(ScriptBridgeText, StringLiteralsHoldNoRawQuoteBackslashOrLineBreak) {
  // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older ECMAScript treats as line breaks
  // inside a string. The split before "ara" stops the hex escape from taking the letter a as
  // another digit, and the explicit length 8 keeps the text after the NUL.
  const std::string hostile[] = {"it's",
                                 "back\\slash",
                                 "line\nfeed\rreturn",
                                 "sep\xE2\x80\xA8" "ara\xE2\x80\xA9tors",
                                 "');app.quit();('",
                                 "\xF0\x9F\x94\xA5 fire",
                                 std::string("nul\0byte", 8),
                                 "bad \xC3 utf8 \xFF"};
  for (const std::string& text : hostile) {
    const std::string lit = jsStringLiteral(text);
    ASSERT_GE(lit.size(), 2u);
    EXPECT_EQ(lit.front(), '\'');
    EXPECT_EQ(lit.back(), '\'');
    // Inside: printable ASCII only, every quote escaped.
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(lit[i]);
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << text;
      // Steps over the character after a backslash, so an escaped quote passes and a bare one
      // fails.
      if (lit[i] == '\\') ++i;
      else EXPECT_NE(lit[i], '\'') << text;
    }
    std::string back;
    size_t length = 0;
    ASSERT_TRUE(readJsStringLiteral(lit, 0, back, length)) << text;
    EXPECT_EQ(length, lit.size());
    // Compared by encoding again, because the list includes bytes that are not valid UTF-8; the
    // exact text is checked below on a valid string.
    EXPECT_EQ(jsStringLiteral(back), lit);
  }
  std::string back;
  size_t length = 0;
  ASSERT_TRUE(readJsStringLiteral(jsStringLiteral("a'b\\c\n\xE2\x80\xA8"), 0, back, length));
  EXPECT_EQ(back, "a'b\\c\n\xE2\x80\xA8");
}

TEST(ScriptBridgeText, NumbersReadBackExactlyAndNonFiniteHaveNoLiteral) {
  for (double v : {0.1, 1.0 / 3.0, 1e-300, 123456789.125, -0.0, 3.0, 0.30000001192092896, 1e21}) {
    const std::string lit = jsNumberLiteral(v);
    double back = 0.0;
    ASSERT_TRUE(parseDecimal(lit, back)) << lit;
    // Zero compares equal to negative zero, so a literal that drops the sign of -0.0 passes too.
    EXPECT_EQ(back, v == 0.0 ? 0.0 : v) << lit;
  }
  EXPECT_EQ(jsNumberLiteral(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(jsNumberLiteral(std::numeric_limits<double>::infinity()), "");
}

TEST(ScriptBridgeText, FieldGrammars) {
  EXPECT_TRUE(isShotMatchName("VTSM Vortan-0014"));
  for (const char* bad : {"VTSM Vortan-14", "VTSM Vortan-00140", "VTSM Vortan-00a4", "'VTSM Vortan-0014'", ""})
    EXPECT_FALSE(isShotMatchName(bad)) << bad;

  EXPECT_TRUE(isEscapedText("Smoke%20Source"));
  // This is the output form of JavaScript's escape(): %XX, %uXXXX and a few bare punctuation
  // marks. Escapes cut short, such as %2 and %u20, are refused below.
  EXPECT_TRUE(isEscapedText("wiggle%282%2C5%29%u2028@*_+-./"));
  EXPECT_TRUE(isEscapedText(""));
  for (const char* bad : {"a b", "x'y", "a;b", "a(b)", "a\\b", "%2", "%u20", "%zz", "a\nb"})
    EXPECT_FALSE(isEscapedText(bad)) << bad;

  // No easing at all is a valid list, but a trailing semicolon is not, since it leaves an empty
  // entry behind it.
  EXPECT_TRUE(isEaseList(""));
  EXPECT_TRUE(isEaseList("0:16.6:0:16.6;1:2:3:4"));
  for (const char* bad : {"1:2:3", "1:2:3:4:5", "1:2:3:4;", "1:2:3:NaN", ";"}) EXPECT_FALSE(isEaseList(bad)) << bad;

  std::vector<double> v;
  EXPECT_TRUE(parseControlValue("1,2,3,4", v));
  EXPECT_EQ(v.size(), 4u);
  EXPECT_FALSE(parseControlValue("", v));
  // The count must match exactly: one number too many is refused just like one too few.
  EXPECT_TRUE(parseNumberList("1920,1080", 2, v));
  EXPECT_FALSE(parseNumberList("1920,1080,1", 2, v));
  EXPECT_FALSE(parseNumberList("1920", 2, v));
}
