// The one encoder of every literal in a generated script, and the grammars
// that preset fields must pass before anything of them reaches a script.
// Numbers are written from parsed values, never from the text they came in;
// strings go through a real string-literal encoder. A field that fails its
// grammar gives no literal at all (an empty result), and the caller skips it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A single-quoted JavaScript string literal of UTF-8 text: printable ASCII
// as itself except '\'' and '\\' (backslash-escaped); every other character,
// line feeds, U+2028 / U+2029 and all non-ASCII included, as \uXXXX (UTF-16
// units). Bytes that are not valid UTF-8 become U+FFFD.
std::string jsStringLiteral(const std::string& utf8);

// A number literal: the shortest of %.15g, %.16g, %.17g that reads back to
// the same double. Empty for NaN and infinities (no literal stands for them).
std::string jsNumberLiteral(double value);

// A finite decimal number in plain notation (optional sign, digits, at most
// one '.', optional exponent): what a control value or a key time may be.
// Returns false for anything else (hex, "NaN", "Infinity", spaces, empty).
bool parseDecimal(const std::string& text, double& value);

// A control value: one finite decimal, or 2 to 4 of them joined by ','.
bool parseControlValue(const std::string& text, std::vector<double>& values);

// A list of exactly `count` finite decimals joined by ','.
bool parseNumberList(const std::string& text, size_t count, std::vector<double>& values);

// Text made only of what JavaScript's escape() writes: A-Z a-z 0-9 @ * _ + -
// . / and '%' followed by two hex digits or 'u' and four hex digits.
bool isEscapedText(const std::string& text);

// "VTSM Vortan-" and four digits.
bool isShotMatchName(const std::string& text);

// Key eases: empty, or items joined by ';', each four finite decimals joined
// by ':'.
bool isEaseList(const std::string& text);

// Reads a literal back from the start of text (after a quote or a digit,
// sign or '.'): the decoded string or number and the literal's length. Used
// to check that a generated script holds only literals the encoder wrote.
bool readJsStringLiteral(const std::string& text, size_t start, std::string& utf8, size_t& length);
