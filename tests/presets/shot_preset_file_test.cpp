// Reading a shot preset the user picks: the file's bytes exactly as stored
// and its name without the extension; a missing file, one over the 4 MiB
// limit, a name that leads to no regular file (a folder, a device, a pipe:
// never waited on) and a cancelled dialog each end without text, all but the
// last with their message.
#include "sim_effect/presets/shot_presets.h"

#include <nmb_os/dialogs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "pipe_release.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Load Vortan Shot Preset";
constexpr size_t kLimit = 4u * 1024 * 1024;

class ShotPresetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    nmbos::clearDialogAnswers();
    dir_ = fs::temp_directory_path() / ("vortan_shot_file_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    nmbos::clearDialogAnswers();
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST_F(ShotPresetFile, TheChosenFileIsReadWholeAndNamedWithoutItsExtension) {
  // A NUL and a CR LF inside: the bytes come back untouched.
  const std::string bytes("VTSM\0shot\r\nline two", 20);
  struct Case {
    const char* file;
    std::string content;
    const char* name;
  } cases[] = {
      {"Dusk Plume.v2.vshot", bytes, "Dusk Plume.v2"},
      {"noext", "x", "noext"},
      {"at_limit.vshot", std::string(kLimit, 'a'), "at_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    nmbos::setDialogAnswer(kTitle, write(c.file, c.content));
    std::string text = "stale", name, message = "stale";
    ASSERT_TRUE(loadShotPresetFile(text, name, message)) << message;
    EXPECT_EQ(text, c.content);
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(message.empty());
  }
}

TEST_F(ShotPresetFile, MissingOversizedNoRegularFileAndCancelledEndWithoutText) {
  const std::string missing = (dir_ / "gone.vshot").string();
  const std::string big = write("big.vshot", std::string(kLimit + 1, 'a'));
  const std::string folder = (dir_ / "folder.vshot").string();
  fs::create_directory(folder);
  const std::string zero = (dir_ / "zero.vshot").string();
  fs::create_symlink("/dev/zero", zero);
  const std::string pipe = (dir_ / "pipe.vshot").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string notRegular = ": it is not a regular file (a folder, pipe or device)";
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {missing, "Could not open " + missing},
      {big, "This file is too large to be a Vortan shot preset: " + big},
      {folder, "Could not open " + folder + notRegular},
      {zero, "Could not open " + zero + notRegular},
      {pipe, "Could not open " + pipe + notRegular},
      {"cancel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    nmbos::setDialogAnswer(kTitle, c.answer);
    std::string text, name, message = "stale";
    bool loaded = true;
    EXPECT_TRUE(returnsWithoutWaitingOn(pipe, [&] { loaded = loadShotPresetFile(text, name, message); }));
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
