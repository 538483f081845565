// Words for a JSON text that does not parse, as a user reads them: the line
// and column where it stops being JSON and, in plain words, what stands
// there (the parser's message only says which case it is). Read by the scene
// reader and by the values --set and --change take.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vhost {

// The fault of text that e (from parsing text) reports; whole names the text
// in the words of the fault ("the file", "the value").
std::string jsonSyntaxProblem(const std::string& text, const nlohmann::json::parse_error& e,
                              const std::string& whole = "the file");
// The fault of text holding a number too large for a double (1e999), which
// the parser reports by the number alone: where the number first stands in
// the text, and what a number may be.
std::string numberOverflowProblem(const std::string& text, const nlohmann::json::out_of_range& e);

// A JSON value as a message shows it: its JSON text with every control
// character and every character past ASCII written as a \u escape, so a
// value from outside stays one printable line.
std::string shownValue(const nlohmann::json& v);

}  // namespace vhost
