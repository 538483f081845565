// The debug log keeps process-wide state (paths, levels, the cleared-once
// event), so every scenario that depends on it runs in a fresh child process.
#include "core/debug_log.h"

#include "nmb_os/env.h"
#include "nmb_os/named_event.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace {

// mkdtemp overwrites the X's in place, so the template has to be a writable local array, copied
// into the returned string before it goes out of scope. A failure gives an empty string.
std::string makeTempDir() {
  char tmpl[] = "/tmp/vortan_log_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

// A file that cannot be opened reads as "", the same as an empty one, so a check against "" holds
// whether or not the log was created.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last line adds no empty entry: "a\nb\n" gives two lines, so the size
// is the number of log lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

void setEnv(const char* name, const char* value) { nmbos::setEnvVar(name, value); }

// Points the log at a fresh folder: APPDATA set, NIMBRA_LOG as given (null =
// unset). Returns the "Vortan" folder.
std::string useFreshLogFolder(const char* nimbraLog) {
  const std::string base = makeTempDir();
  // Both variables have to be set before the body first asks for a path or logs, because the path
  // is built on first use and then kept for the process.
  setEnv("APPDATA", base.c_str());
  setEnv("NIMBRA_LOG", nimbraLog);
  return base + "/Vortan";
}

// Runs `body` in a child process started afresh; the child's failures fail
// the test.
template <class F>
void inFreshProcess(F body) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so no
  // log state is inherited. The child repeats whatever the test does before this call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An ASSERT that fails in the body only leaves the body, so control still reaches the exit code,
  // which is how failures get to the parent. _Exit does not flush stdio, so without the fflush the
  // child's failure messages could be lost. The empty pattern accepts whatever the child prints to
  // stderr.
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The stamp "[hh:mm:ss] " is 11 characters long, which is why the tests take the message with
// substr(11).
const std::regex kLinePattern(R"(\[\d\d:\d\d:\d\d\] .*)");

}  // namespace

struct EnvLevelCase {
  const char* value;  // null = unset
  int32_t level;
};

class LogEnvLevel : public ::testing::TestWithParam<EnvLevelCase> {};

// Runs without a child process: the cases can share one process only because the variable is read
// anew at each call.
TEST_P(LogEnvLevel, FollowsTheVariable) {
  setEnv("NIMBRA_LOG", GetParam().value);
  EXPECT_EQ(readLogLevelEnv(), GetParam().level) << (GetParam().value ? GetParam().value : "(unset)");
}

// Only an exact "0" switches logging off among the short values: "00" and "yes" give 1, and "2x"
// gives 2 from its first character. Seven characters still count, while eight give 0, even for
// "2222222x".
INSTANTIATE_TEST_SUITE_P(Values, LogEnvLevel,
                         ::testing::Values(EnvLevelCase{nullptr, 0}, EnvLevelCase{"", 0},
                                           EnvLevelCase{"0", 0}, EnvLevelCase{"00", 1},
                                           EnvLevelCase{"07", 1}, EnvLevelCase{"1", 1},
                                           EnvLevelCase{"2", 2}, EnvLevelCase{"2x", 2},
                                           EnvLevelCase{"yes", 1}, EnvLevelCase{"1234567", 1},
                                           EnvLevelCase{"12345678", 0}, EnvLevelCase{"2222222x", 0}));

TEST(DebugLog, LinesAreStampedAppendedAndCut) {
  inFreshProcess([] {
    const std::string folder = useFreshLogFolder("1");
    EXPECT_EQ(std::string(logFilePath()), folder + "/nb_debug.txt");
    logPrint("hello %d", 7);
    logPrint("%s", std::string(2000, 'a').c_str());
    // At level 1 this line is dropped, and the null format below writes nothing, so five calls
    // leave three lines.
    logPrintLevel(2, "verbose only");
    logPrint("%s", std::string(kLogMessageMax, 'b').c_str());
    logPrint(nullptr);

    const auto lines = splitLines(readFile(folder + "/nb_debug.txt"));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLinePattern)) << l;
    EXPECT_EQ(lines[0].substr(11), "hello 7");
    EXPECT_EQ(lines[1].substr(11), std::string(1023, 'a'));
    EXPECT_EQ(lines[2].substr(11), std::string(1023, 'b'));
  });
}

TEST(DebugLog, NothingIsWrittenWhenTheVariableIsUnset) {
  inFreshProcess([] {
    const std::string folder = useFreshLogFolder(nullptr);
    EXPECT_EQ(logLevel(), 0);
    EXPECT_FALSE(isLogEnabled());
    logPrint("dropped");
    logPrintLevel(2, "dropped too");
    EXPECT_EQ(readFile(folder + "/nb_debug.txt"), "");
  });
}

struct LevelFileCase {
  const char* fileContent;  // null = no level file
  const char* env;
  int32_t level;
};

class LogLevelFile : public ::testing::TestWithParam<LevelFileCase> {};

TEST_P(LogLevelFile, FileBeatsEnvironmentWhenItHoldsALevel) {
  const LevelFileCase c = GetParam();
  inFreshProcess([c] {
    const std::string folder = useFreshLogFolder(c.env);
    // The temporary stream closes at the end of its statement, so the content is on disk before
    // readLogLevelFile looks for it.
    if (c.fileContent) {
      // The path is built (and its folder created) on first use.
      std::ofstream(logLevelFilePath(), std::ios::binary) << c.fileContent;
    }
    readLogLevelFile();
    EXPECT_EQ(logLevel(), c.level);
    EXPECT_EQ(currentLogLevel(), c.level);
  });
}

// A file holding "7" or nothing names no level and leaves the variable in charge, so "7" with "2"
// gives 2. A newline after the digit is accepted, and "0" in the file silences a variable of "2".
INSTANTIATE_TEST_SUITE_P(Cases, LogLevelFile,
                         ::testing::Values(LevelFileCase{"2", "0", 2}, LevelFileCase{"0", "2", 0},
                                           LevelFileCase{"1\n", nullptr, 1},
                                           LevelFileCase{"7", "2", 2}, LevelFileCase{"", "2x", 2},
                                           LevelFileCase{nullptr, "yes", 1}));

TEST(DebugLog, VerboseLinesNeedLevelTwo) {
  inFreshProcess([] {
    const std::string folder = useFreshLogFolder("2");
    logPrintLevel(2, "verbose %s", "line");
    const auto lines = splitLines(readFile(folder + "/nb_debug.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(11), "verbose line");
  });
}

TEST(DebugLog, ClearsOncePerProcess) {
  inFreshProcess([] {
    const std::string folder = useFreshLogFolder("1");
    logPrint("from an earlier process");
    clearLogOncePerProcess();
    EXPECT_EQ(readFile(folder + "/nb_debug.txt"), "");
    logPrint("kept");
    // The second call must do nothing, or the line logged since the first clear would be lost.
    clearLogOncePerProcess();
    const auto lines = splitLines(readFile(folder + "/nb_debug.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(11), "kept");
  });
}

// A run with logging off leaves the lines of the last run that logged, at
// level 0 from the variable or from a level file that overrides it.
TEST(DebugLog, ALogIsLeftAsItIsWhenLoggingIsOff) {
  // The cast gives both list elements the type const char*; a bare nullptr beside "0" would not
  // deduce.
  for (const char* levelFile : {static_cast<const char*>(nullptr), "0"}) {
    inFreshProcess([levelFile] {
      // With a level file the variable asks for level 2, so only the file can be what turns
      // logging off.
      const std::string folder = useFreshLogFolder(levelFile ? "2" : nullptr);
      if (levelFile) std::ofstream(logLevelFilePath(), std::ios::binary) << levelFile;
      std::ofstream(logFilePath(), std::ios::binary) << "[10:11:12] from the run that logged\n";  // makes the folder
      readLogLevelFile();
      clearLogOncePerProcess();
      EXPECT_EQ(readFile(folder + "/nb_debug.txt"), "[10:11:12] from the run that logged\n");
    });
  }
}

TEST(DebugLog, AnotherModuleThatClearedFirstIsSeen) {
  inFreshProcess([] {
    const std::string folder = useFreshLogFolder("1");
    // Another plug-in of this process already created the event.
    char name[64];
    // The name has to match the log's own event name, process id included. Otherwise
    // clearLogOncePerProcess would take itself for the first and empty the file.
    std::snprintf(name, sizeof(name), "Local\\VortanLogCleared_%lu", nmbos::currentProcessId());
    bool existed = true;
    nmbos::NamedEvent* other = nmbos::createNamedEvent(name, true, false, &existed);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(existed);
    logPrint("written after the other module cleared");
    clearLogOncePerProcess();
    EXPECT_EQ(splitLines(readFile(folder + "/nb_debug.txt")).size(), 1u);
  });
}

TEST(DebugLog, FallsBackToTheUserDataFolder) {
  inFreshProcess([] {
    const std::string base = makeTempDir();
    setEnv("APPDATA", nullptr);
    setEnv("XDG_DATA_HOME", (base + "/data").c_str());
    setEnv("NIMBRA_LOG", "1");
    EXPECT_EQ(std::string(logFilePath()), base + "/data/Vortan/nb_debug.txt");
    logPrint("in the data folder");
    EXPECT_EQ(splitLines(readFile(base + "/data/Vortan/nb_debug.txt")).size(), 1u);
  });
}

// Only the paths are asked for and nothing is logged, so no file is written under the bare names.
TEST(DebugLog, OverlongFolderGivesTheBareFileName) {
  inFreshProcess([] {
    setEnv("APPDATA", ("/tmp/" + std::string(600, 'x')).c_str());
    EXPECT_EQ(std::string(logFilePath()), "nb_debug.txt");
    EXPECT_EQ(std::string(logLevelFilePath()), "diaglog.txt");
  });
}

TEST(DebugLog, LinesFromManyThreadsStayWhole) {
  inFreshProcess([] {
    const std::string folder = useFreshLogFolder("1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) logPrint("thread %d line %d %s", t, i, std::string(200, 'z').c_str());
      });
    }
    for (auto& th : threads) th.join();
    const auto lines = splitLines(readFile(folder + "/nb_debug.txt"));
    ASSERT_EQ(lines.size(), 800u);
    // Two messages run together or split would fail the full match, and a lost line would break
    // the count of 8 x 100. The order between threads is left open.
    const std::regex whole(R"(\[\d\d:\d\d:\d\d\] thread \d line \d+ z{200})");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  });
}

TEST(DebugLog, OsDescriptionHandlesBadBuffers) {
  osDescription(nullptr, 16);
  // The q's show a stray write: sizes 0 and -1 must leave the buffer untouched, while size 4
  // leaves room for three characters and the terminator.
  char small[4] = {'q', 'q', 'q', 'q'};
  osDescription(small, 0);
  EXPECT_EQ(small[0], 'q');
  osDescription(small, -1);
  EXPECT_EQ(small[0], 'q');
  osDescription(small, 4);
  EXPECT_STREQ(small, "Win");
}

TEST(DebugLog, OsDescriptionReadsTheVersionFromNtdll) {
  inFreshProcess([] {
    char buf[64];
    osDescription(buf, sizeof(buf));
    EXPECT_STREQ(buf, "Windows");  // no ntdll in the process: no version
    // Loading the library between two calls shows that the version is looked up each time, not
    // kept from the first answer. The child process keeps the loaded module away from other tests.
    void* ntdll = dlopen(VORTAN_FAKE_NTDLL_PATH, RTLD_NOW);
    ASSERT_NE(ntdll, nullptr) << dlerror();
    osDescription(buf, sizeof(buf));
    EXPECT_STREQ(buf, "Windows 10.0.22631");
    // Twelve bytes hold 11 characters and the terminator, which cuts the text just after "10.".
    char small[12];
    osDescription(small, sizeof(small));
    EXPECT_STREQ(small, "Windows 10.");
  });
}
