// OS stand-ins the log relies on: named events, the per-user data folder and
// environment reads with Windows buffer rules; the bounded reader of named
// files, against a file that holds more than its size says.
#include "nmb_os/env.h"
#include "nmb_os/folders.h"
#include "nmb_os/named_event.h"
#include "nmb_os/regular_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

TEST(NamedEvent, CreateTellsWhetherTheNameExisted) {
  bool existed = true;
  nmbos::NamedEvent* a = nmbos::createNamedEvent("Local\\TestEventA", true, false, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);

  nmbos::NamedEvent* b = nmbos::createNamedEvent("Local\\TestEventA", true, true, &existed);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(existed);
  // Opening an existing event ignores the initial state it asked for.
  EXPECT_FALSE(nmbos::isNamedEventSignalled(b));
  nmbos::setNamedEvent(a);
  EXPECT_TRUE(nmbos::isNamedEventSignalled(b));
  nmbos::resetNamedEvent(b);
  EXPECT_FALSE(nmbos::isNamedEventSignalled(a));

  // Other names are other events.
  nmbos::NamedEvent* c = nmbos::createNamedEvent("Local\\TestEventB", true, false, &existed);
  EXPECT_FALSE(existed);

  // The event lives while a handle is open.
  nmbos::closeNamedEvent(a);
  nmbos::NamedEvent* opened = nmbos::openNamedEvent("Local\\TestEventA");
  EXPECT_NE(opened, nullptr);
  nmbos::closeNamedEvent(opened);
  nmbos::closeNamedEvent(b);
  EXPECT_EQ(nmbos::openNamedEvent("Local\\TestEventA"), nullptr);
  nmbos::NamedEvent* again = nmbos::createNamedEvent("Local\\TestEventA", true, false, &existed);
  EXPECT_FALSE(existed);
  nmbos::closeNamedEvent(again);
  nmbos::closeNamedEvent(c);
}

TEST(NamedEvent, RejectsMissingNames) {
  bool existed = true;
  EXPECT_EQ(nmbos::createNamedEvent(nullptr, true, false, &existed), nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(nmbos::createNamedEvent("", true, false, nullptr), nullptr);
  EXPECT_EQ(nmbos::openNamedEvent(nullptr), nullptr);
  nmbos::closeNamedEvent(nullptr);
}

TEST(OsEnv, ValueMustFitTheBuffer) {
  nmbos::setEnvVar("VORTAN_TEST_VAR", "1234567");
  char buf[8];
  EXPECT_EQ(nmbos::getEnvVar("VORTAN_TEST_VAR", buf, sizeof(buf)), 7u);
  EXPECT_STREQ(buf, "1234567");
  nmbos::setEnvVar("VORTAN_TEST_VAR", "12345678");
  EXPECT_EQ(nmbos::getEnvVar("VORTAN_TEST_VAR", buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, "");
  nmbos::setEnvVar("VORTAN_TEST_VAR", nullptr);
  EXPECT_EQ(nmbos::getEnvVar("VORTAN_TEST_VAR", buf, sizeof(buf)), 0u);
  EXPECT_EQ(nmbos::getEnvVar("VORTAN_TEST_VAR", nullptr, 8), 0u);
  EXPECT_GT(nmbos::currentProcessId(), 0ul);
}

struct FolderCase {
  const char* appData;
  const char* xdg;
  const char* home;
  const char* expected;
};

// Puts APPDATA, XDG_DATA_HOME and HOME back after each case.
class OsUserDataFolder : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      saved_[i] = v ? v : "";
      had_[i] = v != nullptr;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) nmbos::setEnvVar(kNames[i], had_[i] ? saved_[i].c_str() : nullptr);
  }
  static constexpr const char* kNames[3] = {"APPDATA", "XDG_DATA_HOME", "HOME"};
  std::string saved_[3];
  bool had_[3] = {};
};

TEST_P(OsUserDataFolder, PicksTheFirstKnownFolder) {
  const FolderCase c = GetParam();
  nmbos::setEnvVar("APPDATA", c.appData);
  nmbos::setEnvVar("XDG_DATA_HOME", c.xdg);
  nmbos::setEnvVar("HOME", c.home);
  char buf[512];
  const size_t len = nmbos::userDataFolder(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), c.expected);
  EXPECT_EQ(len, std::string(c.expected).size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsUserDataFolder,
    ::testing::Values(FolderCase{"/a/roaming", "/x/data", "/home/u", "/a/roaming"},
                      FolderCase{"", "/x/data", "/home/u", "/x/data"},
                      FolderCase{nullptr, "/x/data", "/home/u", "/x/data"},
                      FolderCase{nullptr, "relative/data", "/home/u", "/home/u/.local/share"},
                      FolderCase{nullptr, nullptr, "/home/u", "/home/u/.local/share"},
                      FolderCase{nullptr, nullptr, nullptr, ""}));

TEST(OsFolders, CreatesMissingParents) {
  char tmpl[] = "/tmp/vortan_os_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string deep = std::string(tmpl) + "/a/b/c";
  EXPECT_FALSE(nmbos::createFolder(deep.c_str()));  // parent missing
  EXPECT_TRUE(nmbos::createFolderTree(deep.c_str()));
  EXPECT_TRUE(nmbos::createFolderTree(deep.c_str()));  // existing is fine
  struct stat st {};
  EXPECT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_FALSE(nmbos::createFolder(deep.c_str()));  // exists already
}

// A file that grows past the bound while it is read is refused, not cut at
// the bound: a file whose size says 0 but whose reads give more stands for
// it without a race (the process's own command line, whose length the test
// knows). At its length it is read whole; one byte under, refused.
TEST(RegularFile, AFileThatHoldsMoreThanItsSizeSaidIsReadToItsEndOrRefused) {
  const std::string path = "/proc/self/cmdline";
  std::ifstream in(path, std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  ASSERT_LT(uint64_t(st.st_size), whole.size()) << "the size said must be under what is read";
  std::string bytes;
  EXPECT_FALSE(nmbos::readRegularFile(path, whole.size(), &bytes));
  EXPECT_EQ(bytes, whole);
  for (const uint64_t most : {uint64_t(whole.size() - 1), uint64_t(st.st_size)}) {
    const nmbos::FileRefusal refusal = nmbos::readRegularFile(path, most, &bytes);
    EXPECT_EQ(refusal.kind, nmbos::FileRefusal::Kind::TooLarge) << most;
    EXPECT_EQ(refusal.most, most);
    EXPECT_TRUE(bytes.empty()) << most << ": " << bytes.size() << " bytes kept";
  }
}
