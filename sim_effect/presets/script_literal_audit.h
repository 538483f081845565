// A check of generated scripts for tests and fuzzing: every string literal
// in the script is one the literal encoder writes (it reads back and encodes
// to the same text), every number is the encoder's form of its value, and
// outside literals there are only printable ASCII characters, no backslash
// and no double quote.
#pragma once

#include <string>

// True when the script passes; otherwise false with the offending place in why.
bool auditScriptLiterals(const std::string& script, std::string& why);
