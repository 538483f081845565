// Debug log shared by both plug-ins: one text file per user, "nb_debug.txt"
// in the "Vortan" folder of the per-user data folder, appended line by line.
//
// Levels: 0 off, 1 normal, 2 verbose. A line of level L is written when
// L <= logLevel(). The level comes from the first byte of "diaglog.txt" next to
// the log (read by readLogLevelFile at global setup) or else from NIMBRA_LOG.
// Logging never reports an error and never throws.
#pragma once

#include <cstdarg>
#include <cstdint>

// Longest message written; longer ones are cut.
constexpr int32_t kLogMessageMax = 1023;

void logPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logPrintLevel(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logWrite(int32_t level, const char* format, va_list args);
// A failure the user should hear of (a file that cannot be loaded, a step
// that failed): a level-1 line, and the same text on the debugger output
// whatever the level, where a host or a debugger shows it.
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A developer's line on a failure the user is told of otherwise (the notice
// on the frame): a level-1 line, and on the debugger output after the mark
// kDetailMark, which a host shows only when asked for developer details.
void logDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline constexpr const char* kDetailMark = "[detail] ";

// The level from the level file when one was read, else the environment level.
int32_t logLevel();
int32_t currentLogLevel();
bool isLogEnabled();

// Reads the first byte of the level file; '0'..'2' override the environment.
void readLogLevelFile();
// The NIMBRA_LOG rule: unset, empty, "0" or longer than 7 characters -> 0;
// a value starting with '2' -> 2; anything else -> 1. Reads the variable now.
int32_t readLogLevelEnv();
// Empties the log the first time it runs in a process (any module of it)
// with logging on; with logging off the log is left as it is.
void clearLogOncePerProcess();

// Full paths of the log and of the level file (built once per process).
const char* logFilePath();
const char* logLevelFilePath();

// Short description of the operating system for the start-up banner.
void osDescription(char* out, int32_t size);
