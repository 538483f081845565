/*
 * Scans a script once from left to right and consumes it as string literals, number tokens or
 * single plain characters. A literal is decoded and encoded again and must come back as the same
 * text, so the check rests on the reader and the encoder agreeing. The scan stops at the first
 * mismatch; on success why is left untouched.
 */
#include "sim_effect/presets/script_literal_audit.h"

#include "sim_effect/presets/script_bridge_literals.h"

namespace {
bool isIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool auditScriptLiterals(const std::string& script, std::string& why) {
  for (size_t i = 0; i < script.size();) {
    const char c = script[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'') {
      std::string text;
      size_t length = 0;
      if (!readJsStringLiteral(script, i, text, length)) {
        why = "unreadable string literal at " + std::to_string(i);
        return false;
      }
      if (jsStringLiteral(text) != script.substr(i, length)) {
        why = "string literal not in the encoder's form at " + std::to_string(i);
        return false;
      }
      i += length;
    } else if (isDigit(c) && (i == 0 || (!isIdent(script[i - 1]) && script[i - 1] != '.'))) {
      // A digit inside an identifier or after a '.' starts no number, so the 4 in f4 passes as
      // plain text. A leading '-' was already stepped over as a plain character: for -2.5 the
      // token checked is 2.5.
      size_t j = i;
      while (j < script.size() && isDigit(script[j])) ++j;
      if (j < script.size() && script[j] == '.')
        for (++j; j < script.size() && isDigit(script[j]);) ++j;
      if (j < script.size() && (script[j] == 'e' || script[j] == 'E')) {
        ++j;
        if (j < script.size() && (script[j] == '+' || script[j] == '-')) ++j;
        while (j < script.size() && isDigit(script[j])) ++j;
      }
      const std::string token = script.substr(i, j - i);
      double v = 0.0;
      if (!parseDecimal(token, v) || jsNumberLiteral(v) != token) {
        why = "number not in the encoder's form: " + token;
        return false;
      }
      i = j;
    } else if (u < 0x20 || u >= 0x7f || c == '\\' || c == '"') {
      why = "raw character " + std::to_string(int(u)) + " outside literals at " + std::to_string(i);
      return false;
    } else {
      ++i;
    }
  }
  return true;
}
