/*
 * Turns the faults a JSON parser throws into sentences that say where the text goes wrong and how
 * to write it. For a syntax fault, the parser's byte offset gives a position and its message picks
 * the case. Helpers then move that position back to the start of the word, number or text at
 * fault, before it is turned into a line and column. For a number too large, the place comes from
 * searching the text for the number the message quotes. The functions keep no state between calls.
 */
#include "json_problem.h"

#include "nmb_os/printable.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vhost {

using nlohmann::json;

namespace {

// The start of the token that ends at `at`: a text back to its opening
// quote, a number back to its first digit or sign.
size_t tokenStart(const std::string& text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') {
    // A quote right after a backslash is passed over, since it belongs to the text and does not
    // open it.
    for (size_t i = at; i-- > 0;)
      if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) return i;
    return at;
  }
  auto numberPart = [&](size_t k) {
    return std::isdigit(static_cast<unsigned char>(text[k])) || std::strchr(".eE", text[k]);
  };
  size_t i = at;
  while (i > 0 && numberPart(i - 1)) --i;
  // A sign after an exponent's e belongs to the number, and so does a
  // leading one; a sign before that starts a number of its own (1000-3300).
  while (i > 0 && (text[i - 1] == '+' || text[i - 1] == '-')) {
    --i;
    // In 1e-5 the minus follows an e, so the walk goes on to the 1. In 1000-3300 it stops at the
    // minus, which gives -3300.
    if (i == 0 || (text[i - 1] != 'e' && text[i - 1] != 'E')) break;
    while (i > 0 && numberPart(i - 1)) --i;
  }
  return i;
}

// The word of letters that `at` stands in or just after (an unquoted key,
// True, NaN).
std::string wordAt(const std::string& text, size_t& at) {
  // The bounds test lets `at` equal the text's size, as it does when the input ends early.
  auto letter = [&](size_t i) { return i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])); };
  while (at > 0 && !letter(at) && letter(at - 1)) --at;
  while (at > 0 && letter(at - 1)) --at;
  // `at` now stands on the word's first letter, and the caller sees the move. With no letter here
  // or just before, it stays put and the word is empty.
  size_t end = at;
  while (letter(end)) ++end;
  return text.substr(at, end - at);
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which a byte past ASCII can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "line L, column C" of a byte of the text; the column in characters (a
// UTF-8 continuation byte starts none).
std::string placeIn(const std::string& text, size_t at) {
  // Searching from at - 1 keeps a line break at `at` on the line it ends. On the first line
  // nothing is found, and npos + 1 wraps to 0.
  const size_t lineStart = at == 0 ? 0 : text.find_last_of('\n', at - 1) + 1;
  size_t column = 1;
  for (size_t i = lineStart; i < at; ++i) column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + long(at), '\n'));
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string jsonSyntaxProblem(const std::string& text, const json::parse_error& e, const std::string& whole) {
  const std::string what = e.what();
  auto says = [&](const char* s) { return what.find(s) != std::string::npos; };
  // The parser counts bytes from 1, and the end of input is one past the last, so `at` may equal
  // the text's size but never pass it.
  size_t at = std::min(e.byte > 0 ? size_t(e.byte - 1) : size_t(0), text.size());
  const char c = at < text.size() ? text[at] : '\0';
  size_t before = at;
  while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
  std::string problem;
  // This test must come before the next one: "unexpected end of input" contains "expected end of
  // input".
  if (says("unexpected end of input")) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return whole + " is empty";
    problem = whole + " ends before its JSON does: a closing }, ] or \" is missing";
  } else if (says("expected end of input")) {
    if (c == '}' || c == ']') {
      problem = "more follows the end of the JSON: a } or ] too many";
    } else {
      const size_t start = tokenStart(text, at);
      // `at` is still the token's last character here, so the token is cut out before `at` moves
      // to its start.
      const std::string token = nmbos::printableName(text.substr(start, at + 1 - start));
      const std::string more = c == '{' || c == '[' ? "a second object or list"
                               : c == '"'           ? "the text " + token
                                                    : "\"" + token + "\"";
      at = start;
      problem = "more follows the end of the JSON: " + more + " after a whole value (the JSON is one value: one "
                "object, list, number or text)";
    }
  } else if (c == '/') {
    problem = "a comment: JSON holds no comments (neither // nor /* */); remove it";
  } else if ((c == '}' || c == ']') && before > 0 && text[before - 1] == ',') {
    // Points at the comma instead of the bracket: in "[1, ]" `at` goes from 4 to 2, column 3.
    at = before - 1;
    problem = std::string("a comma before the closing ") + c + ": the last item takes none; remove the comma";
  } else if (c == '\'') {
    problem = "a text in single quotes: JSON writes keys and texts in double quotes (\"name\")";
  } else if (says("control character")) {
    problem = "a line break or tab inside a text: a text ends on the line it starts, with a line break written as \\n "
              "and a tab as \\t";
  } else if (says("backslash")) {
    problem = "a backslash that starts no escape: a backslash in a text is written \\\\ (or write C:/shots for "
              "C:\\shots)";
  } else if (says("UTF-8")) {
    problem = "a byte that is not UTF-8 text: save the file as UTF-8";
  } else if (says("invalid literal") && !wordAt(text, at).empty()) {
    // The test above already moved `at` to the word's start, so this second call finds the same
    // word.
    const std::string word = wordAt(text, at), w = lower(word);
    if (w == "true" || w == "false" || w == "null")
      problem = "\"" + word + "\": JSON writes true, false and null in lower case";
    else if (w == "nan" || w == "inf" || w == "infinity")
      problem = "\"" + word + "\": JSON has no NaN or infinity; write a number";
    else
      problem = "the word \"" + word + "\" without quotes: JSON writes keys and texts in double quotes (\"" + word +
                "\"), and knows the words true, false and null";
  } else if (says("invalid number") || c == '.') {
    // For 5.} the parser stops at the brace; the walk back over the point and the digit lands on
    // the 5.
    at = tokenStart(text, at);
    problem = "a number JSON does not take: it has a digit before and after its point (0.5, not .5 or 5.) and no "
              "+ sign";
  } else if (says("expected ':'")) {
    problem = "a key without its colon: write \"key\": value";
  } else if (says("unexpected") && (says("expected '}'") || says("expected ']'"))) {
    // The parser stops at the end of the unexpected item: in "[10 200]" `at` goes from 6 back to
    // 4, column 5.
    at = tokenStart(text, at);
    problem = "a comma is missing before this item: items are separated by commas";
  } else {
    problem = at < text.size() ? "\"" + nmbos::printableName(std::string(1, c)) + "\" where JSON does not take it"
                               : "the JSON is cut short";
  }
  return placeIn(text, at) + ": " + problem;
}

std::string numberOverflowProblem(const std::string& text, const json::out_of_range& e) {
  const std::string what = e.what();
  const size_t open = what.find('\''), close = what.rfind('\'');
  // With no quotes in the message both positions are npos, so the number stays empty. An empty one
  // is not searched for, as it would match at 0.
  const std::string number = open < close ? what.substr(open + 1, close - open - 1) : "";
  const size_t at = number.empty() ? std::string::npos : text.find(number);
  const std::string where = at == std::string::npos ? "" : placeIn(text, at) + ": ";
  return where + "the number " + number + " is too large for JSON's numbers (at most about 1.8e308, and none is "
                 "infinite); write a finite number";
}

// The replace handler puts a substitute character for bytes that are not UTF-8, where dump would
// otherwise throw while a message is being made.
std::string shownValue(const json& v) { return v.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace vhost
