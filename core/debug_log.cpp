#include "core/debug_log.h"

#include "core/immortal.h"
#include "nmb_os/debug_output.h"
#include "nmb_os/env.h"
#include "nmb_os/folders.h"
#include "nmb_os/module.h"
#include "nmb_os/named_event.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr size_t kFolderBufferBytes = 512;

// Created on first use and never destroyed: lines may still be logged from
// static destructors at process exit.
std::mutex& logMutex() {
  static Immortal<std::mutex> m;
  return m.get();
}

// "<data folder>/Vortan/<file>", or the bare file name when no data folder is
// known or its name does not fit the 512-byte buffer.
std::string buildLogPath(const char* fileName) {
  char base[kFolderBufferBytes];
  if (nmbos::userDataFolder(base, sizeof(base)) == 0) return fileName;
  std::string folder = std::string(base) + nmbos::kPathSeparator + "Vortan";
  nmbos::createFolderTree(folder.c_str());  // failure shows up as a lost line
  return folder + nmbos::kPathSeparator + fileName;
}

const std::string& logPathString() {
  static const std::string path = buildLogPath("nb_debug.txt");
  return path;
}

const std::string& levelPathString() {
  static const std::string path = buildLogPath("diaglog.txt");
  return path;
}

std::atomic<int32_t> g_levelOverride{-1};

int32_t envLevel() {
  static const int32_t level = readLogLevelEnv();
  return level;
}

}  // namespace

const char* logFilePath() { return logPathString().c_str(); }
const char* logLevelFilePath() { return levelPathString().c_str(); }

int32_t readLogLevelEnv() {
  char value[8];
  size_t len = nmbos::getEnvVar("NIMBRA_LOG", value, sizeof(value));
  if (len == 0) return 0;  // unset, empty or longer than 7 characters
  if (value[0] == '0') return std::strcmp(value, "0") == 0 ? 0 : 1;
  if (value[0] == '2') return 2;
  return 1;
}

void readLogLevelFile() {
  FILE* f = std::fopen(logLevelFilePath(), "rb");
  if (!f) return;
  int c = std::fgetc(f);
  std::fclose(f);
  if (c >= '0' && c <= '2') g_levelOverride.store(c - '0');
}

int32_t logLevel() {
  int32_t o = g_levelOverride.load();
  return o >= 0 ? o : envLevel();
}

int32_t currentLogLevel() { return logLevel(); }

bool isLogEnabled() { return logLevel() > 0; }

void logWrite(int32_t level, const char* format, va_list args) {
  if (!format || level > logLevel()) return;
  char message[kLogMessageMax + 1];
  if (std::vsnprintf(message, sizeof(message), format, args) < 0) return;
  char stamp[16] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
  std::lock_guard<std::mutex> lock(logMutex());
  FILE* f = std::fopen(logFilePath(), "ab");
  if (!f) return;
  std::fprintf(f, "[%s] %s\n", stamp, message);
  std::fflush(f);
  std::fclose(f);
}

void logPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logWrite(1, format, args);
  va_end(args);
}

void logPrintLevel(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logWrite(level, format, args);
  va_end(args);
}

namespace {
// Logs the message at the normal level and sends it to the debugger's
// output after `mark` ("" for a warning, kDetailMark for a developer detail).
void logAndOutput(const char* mark, const char* format, va_list args) {
  char message[kLogMessageMax + 1];
  if (std::vsnprintf(message, sizeof(message), format, args) < 0) return;
  logPrint("%s", message);
  nmbos::outputDebugString((std::string(mark) + message + "\n").c_str());
}
}  // namespace

void logWarning(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  logAndOutput("", format, args);
  va_end(args);
}

void logDetail(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  logAndOutput(kDetailMark, format, args);
  va_end(args);
}

void clearLogOncePerProcess() {
  // With logging off the file is left as it is: the lines of the last run
  // that logged stay readable after any number of runs that did not.
  if (logLevel() <= 0) return;
  char name[64];
  std::snprintf(name, sizeof(name), "Local\\VortanLogCleared_%lu", nmbos::currentProcessId());
  bool existed = false;
  // Manual-reset, unsignalled. The handle stays open for the life of the
  // process, so every later call (from either plug-in) finds the event.
  nmbos::NamedEvent* event = nmbos::createNamedEvent(name, true, false, &existed);
  if (!event) return;
  if (existed) {
    nmbos::closeNamedEvent(event);
    return;
  }
  // Held where a leak checker sees it (the store must not be dropped).
  static nmbos::NamedEvent* volatile keptOpen = nullptr;
  keptOpen = event;
  std::lock_guard<std::mutex> lock(logMutex());
  if (FILE* f = std::fopen(logFilePath(), "wb")) std::fclose(f);
}

namespace {

// RTL_OSVERSIONINFOW: 276 bytes, the first field its own size.
struct OsVersionRecord {
  uint32_t size;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platformId;
  uint16_t servicePack[128];
};
static_assert(sizeof(OsVersionRecord) == 276, "RtlGetVersion expects a 276-byte record");

using RtlGetVersionFn = int32_t (*)(OsVersionRecord*);  // NTSTATUS, 0 = success

}  // namespace

void osDescription(char* out, int32_t size) {
  if (!out || size <= 0) return;
  const size_t n = static_cast<size_t>(size);
  std::snprintf(out, n, "%s", "Windows");
  // ntdll is loaded into every process on Windows; nothing is loaded here.
  void* ntdll = nmbos::getModuleHandle("ntdll.dll");
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(nmbos::getProcAddress(ntdll, "RtlGetVersion"));
  if (!rtlGetVersion) return;
  OsVersionRecord version{};
  version.size = sizeof(version);
  if (rtlGetVersion(&version) != 0) return;
  std::snprintf(out, n, "Windows %lu.%lu.%lu", static_cast<unsigned long>(version.major),
                static_cast<unsigned long>(version.minor), static_cast<unsigned long>(version.build));
}
