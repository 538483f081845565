// What the user reads when a frame's file did not load: a missing frame named
// with the frames its folder holds (the gaps listed up to eight, the rest
// counted), a missing file of no sequence, and the loader's reason with the
// path it repeats said as "the file".
#include "render_effect/frame/load_failure_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class LoadFailureTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("vortan_load_failure_" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) const { std::ofstream(dir_ + name) << "x"; }
  std::string dir_;
};

TEST_F(LoadFailureTextTest, MissingFrameNamesTheFramesItsFolderHolds) {
  struct Case {
    std::vector<std::string> files;  // the folder's files
    int32_t missing;                 // the frame asked for (its file is not there)
    const char* holds;               // what the reason says the folder holds
  };
  const Case cases[] = {
      // 14 gaps: the first eight listed in order, the other six counted.
      {{"s.0003.vdb", "s.0005.vdb", "s.0006.vdb", "s.0020.vdb"}, 4,
       "frames 3 to 20, without 4, 7, 8, 9, 10, 11, 12, 13 and 6 more"},
      // Eight gaps: all listed, none counted; nine: the ninth counted.
      {{"s.0001.vdb", "s.0010.vdb"}, 5, "frames 1 to 10, without 2, 3, 4, 5, 6, 7, 8, 9"},
      {{"s.0001.vdb", "s.0011.vdb"}, 5, "frames 1 to 11, without 2, 3, 4, 5, 6, 7, 8, 9 and 1 more"},
      // Two and three frames without a gap, the missing one past either end.
      {{"s.0005.vdb", "s.0006.vdb"}, 7, "frames 5 to 6"},
      {{"s.0005.vdb", "s.0006.vdb", "s.0007.vdb"}, 4, "frames 5 to 7"},
      // The first gap right after the first frame, the last right before the last.
      {{"s.0002.vdb", "s.0004.vdb", "s.0005.vdb", "s.0007.vdb"}, 9, "frames 2 to 7, without 3, 6"},
      {{"s.0012.vdb"}, 11, "frame 12 only"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const std::string& f : c.files) touch(f);
    char frame[16];
    std::snprintf(frame, sizeof frame, "s.%04d.vdb", c.missing);
    LoadFailureText out;
    ASSERT_TRUE(missingFrameFile((dir_ + c.files[0]).c_str(), dir_ + frame, c.missing, &out)) << c.holds;
    EXPECT_EQ(out.key, "missing frames of " + dir_ + "s.####.vdb");
    EXPECT_EQ(out.reason, "frame " + std::to_string(c.missing) + " of s.####.vdb is missing (its folder holds " +
                              c.holds + ")");
  }
}

TEST_F(LoadFailureTextTest, AFrameUnderTheOtherExtensionIsNamed) {
  struct Case {
    const char* chosen;  // held by the folder
    const char* other;   // the missing frame's number under another extension, or none
    const char* frame;   // the missing frame's file
    const char* reason;
  };
  const Case cases[] = {
      {"a.0001.vdb", "a.0002.nvdb", "a.0002.vdb",
       "frame 2 of a.####.vdb is missing (its folder holds frame 1 only; a.0002.nvdb is there, but the frames of a "
       "sequence all have the chosen file's extension, .vdb)"},
      {"b.0001.VDB", "b.0002.NVDB", "b.0002.VDB",
       "frame 2 of b.####.VDB is missing (its folder holds frame 1 only; b.0002.NVDB is there, but the frames of a "
       "sequence all have the chosen file's extension, .VDB)"},
      {"c.01.nvdb", "c.02.vdb", "c.02.nvdb",
       "frame 2 of c.##.nvdb is missing (its folder holds frame 1 only; c.02.vdb is there, but the frames of a "
       "sequence all have the chosen file's extension, .nvdb)"},
      // Another frame under the other extension is not this frame's file.
      {"d.0001.vdb", "d.0003.nvdb", "d.0002.vdb", "frame 2 of d.####.vdb is missing (its folder holds frame 1 only)"},
  };
  for (const Case& c : cases) {
    touch(c.chosen);
    touch(c.other);
    LoadFailureText out;
    ASSERT_TRUE(missingFrameFile((dir_ + c.chosen).c_str(), dir_ + c.frame, 2, &out)) << c.frame;
    EXPECT_EQ(out.reason, c.reason);
  }
}

// With the comp's frames given, a frame past the sequence's last file names
// the comp frames from the first past it (none before comp frame 0) to the
// comp's end, whichever of them is rendered, and that last file; a gap, a
// frame before the first file, or one there under the other extension is
// said missing as without them.
TEST_F(LoadFailureTextTest, FramesPastTheLastFileAreNamedAsOneSpan) {
  touch("s.0003.vdb");
  touch("s.0005.vdb");
  touch("s.0009.nvdb");
  struct Case {
    int32_t fileFrame;
    CompFrameSpan comp;  // the comp frame rendered, the comp's last
    std::string reason;
  };
  const Case cases[] = {
      {6, {3, 7}, "comp frames 3 to 7 lie past the last file of s.####.vdb, s.0005.vdb: they are left transparent"},
      {8, {5, 7}, "comp frames 3 to 7 lie past the last file of s.####.vdb, s.0005.vdb: they are left transparent"},
      {12, {2, 9}, "comp frames 0 to 9 lie past the last file of s.####.vdb, s.0005.vdb: they are left transparent"},
      {6, {11, 11}, "comp frame 11 lies past the last file of s.####.vdb, s.0005.vdb: it is left transparent"},
      {4, {1, 7}, "frame 4 of s.####.vdb is missing (its folder holds frames 3 to 5, without 4)"},
      {2, {0, 7}, "frame 2 of s.####.vdb is missing (its folder holds frames 3 to 5, without 4)"},
      {9, {6, 7}, "frame 9 of s.####.vdb is missing (its folder holds frames 3 to 5, without 4; s.0009.nvdb is there"},
  };
  for (const Case& c : cases) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "s.%04d.vdb", c.fileFrame);
    LoadFailureText out;
    ASSERT_TRUE(missingFrameFile((dir_ + "s.0003.vdb").c_str(), dir_ + frame, c.fileFrame, &out, &c.comp)) << frame;
    EXPECT_EQ(out.reason.substr(0, c.reason.size()), c.reason) << frame;
    const bool past = c.reason.rfind("comp frame", 0) == 0;
    EXPECT_EQ(out.key, (past ? "past the last file of " : "missing frames of ") + dir_ + "s.####.vdb") << frame;
  }
}

// The line said once names the frame's file, or the sequence for frames
// past its last file (whose files never existed); what each frame reports is
// the same for every frame of one cause, so that they are counted together:
// the frames past the last file, the frames missing inside the sequence, a
// folder without any; a frame there under the other extension, or a missing
// file of no sequence, reports its own.
TEST_F(LoadFailureTextTest, EachFrameOfOneCauseReportsTheSameText) {
  touch("s.0003.vdb");
  touch("s.0005.vdb");
  touch("s.0009.nvdb");
  const std::string past = "comp frames 3 to 7 lie past the last file of s.####.vdb, s.0005.vdb: they are left "
                           "transparent";
  // The sequence's expected end is said as what happened, with its folder.
  const std::string pastReport = "comp frames 3 to 7 lie past the last file of '" + dir_ + "s.####.vdb', s.0005.vdb: "
                                 "they are left transparent";
  const std::string gap = "load failed '" + dir_ + "s.####.vdb': missing frames of s.####.vdb (its folder holds "
                          "frames 3 to 5, without 4)";
  struct Case {
    int32_t fileFrame;
    CompFrameSpan comp;
    std::string line, report;
  };
  const Case cases[] = {
      {6, {3, 7}, "load FAILED '" + dir_ + "s.####.vdb' \xe2\x80\x94 " + past, pastReport},
      {8, {5, 7}, "load FAILED '" + dir_ + "s.####.vdb' \xe2\x80\x94 " + past, pastReport},
      {4, {1, 7}, "load FAILED '" + dir_ + "s.0004.vdb' \xe2\x80\x94 frame 4 of s.####.vdb is missing (its folder "
                  "holds frames 3 to 5, without 4)", gap},
      {2, {0, 7}, "load FAILED '" + dir_ + "s.0002.vdb' \xe2\x80\x94 frame 2 of s.####.vdb is missing (its folder "
                  "holds frames 3 to 5, without 4)", gap},
      {9, {6, 7}, "load FAILED '" + dir_ + "s.0009.vdb' \xe2\x80\x94 frame 9 of s.####.vdb is missing",
       "load failed '" + dir_ + "s.0009.vdb': frame 9 of s.####.vdb is missing"},
  };
  for (const Case& c : cases) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "s.%04d.vdb", c.fileFrame);
    LoadFailureText out;
    ASSERT_TRUE(missingFrameFile((dir_ + "s.0003.vdb").c_str(), dir_ + frame, c.fileFrame, &out, &c.comp)) << frame;
    EXPECT_EQ(loadFailedLine(out, dir_ + frame).substr(0, c.line.size()), c.line) << frame;
    EXPECT_EQ(frameFailureText(out, dir_ + frame).substr(0, c.report.size()), c.report) << frame;
    const bool own = c.fileFrame == 9;
    if (!own) EXPECT_EQ(frameFailureText(out, dir_ + frame), c.report) << frame;
  }
  // A folder without any frame of the sequence; a missing file of no sequence.
  LoadFailureText out;
  ASSERT_TRUE(missingFrameFile((dir_ + "t.0001.vdb").c_str(), dir_ + "t.0002.vdb", 2, &out));
  EXPECT_EQ(frameFailureText(out, dir_ + "t.0002.vdb"),
            "load failed '" + dir_ + "t.####.vdb': every frame of t.####.vdb is missing: its folder holds no file "
            "of the sequence");
  out = {};
  ASSERT_TRUE(missingFrameFile((dir_ + "gone.vdb").c_str(), dir_ + "gone.vdb", 0, &out));
  EXPECT_EQ(loadFailedLine(out, dir_ + "gone.vdb"), "load FAILED '" + dir_ + "gone.vdb' \xe2\x80\x94 the file does not exist");
  EXPECT_EQ(frameFailureText(out, dir_ + "gone.vdb"), "load failed '" + dir_ + "gone.vdb': the file does not exist");
}

TEST_F(LoadFailureTextTest, FilesThatAreThereOrMissingOutsideASequence) {
  touch("s.0002.vdb");
  touch("plain.txt");
  LoadFailureText out;
  // The frame's file is there: nothing to say before the read.
  EXPECT_FALSE(missingFrameFile((dir_ + "s.0002.vdb").c_str(), dir_ + "s.0002.vdb", 2, &out));
  EXPECT_TRUE(out.key.empty());
  EXPECT_TRUE(out.reason.empty());

  // A chosen file that is no frame of a sequence, and none chosen.
  for (const char* chosen : {"notes.vdb", "plain.txt"}) {
    out = {};
    ASSERT_TRUE(missingFrameFile((dir_ + chosen).c_str(), dir_ + "notes.vdb", 0, &out)) << chosen;
    EXPECT_EQ(out.key, dir_ + "notes.vdb");
    EXPECT_EQ(out.reason, "the file does not exist");
  }
  out = {};
  ASSERT_TRUE(missingFrameFile(nullptr, dir_ + "notes.vdb", 0, &out));
  EXPECT_EQ(out.reason, "the file does not exist");

  // A folder in the frame's path that is a file (ENOTDIR) is a missing file too.
  out = {};
  ASSERT_TRUE(missingFrameFile(nullptr, dir_ + "plain.txt/t.0001.vdb", 1, &out));
  EXPECT_EQ(out.key, dir_ + "plain.txt/t.0001.vdb");

  // Every frame of the chosen sequence gone.
  out = {};
  ASSERT_TRUE(missingFrameFile((dir_ + "q.017.nvdb").c_str(), dir_ + "q.017.nvdb", 17, &out));
  EXPECT_EQ(out.key, "missing frames of " + dir_ + "q.###.nvdb");
  EXPECT_EQ(out.reason,
            "frame 17 of q.###.nvdb is missing, and so is every other: its folder holds no file of the sequence");
}

// A frame file that is there but did not load: said once for its file; what
// the frame reports names its sequence, so that files of one sequence that
// fail for one reason are one cause, and a file of no sequence by itself.
// An empty volume is marked so, to be drawn as an empty frame.
TEST_F(LoadFailureTextTest, AFileThatDidNotLoadIsReportedByItsSequence) {
  struct Case {
    std::string chosen, frame, message;
    bool empty;
    std::string line, report;
  };
  const std::string dash = "' \xe2\x80\x94 ";
  const Case cases[] = {
      {dir_ + "s.0003.vdb", dir_ + "s.0004.vdb", "load: read failed: file " + dir_ + "s.0004.vdb is cut short", false,
       "load FAILED '" + dir_ + "s.0004.vdb" + dash + "load: read failed: the file is cut short",
       "load failed for frames of '" + dir_ + "s.####.vdb': load: read failed: the file is cut short"},
      {dir_ + "s.0003.vdb", dir_ + "s.0007.vdb", "load: read failed: file " + dir_ + "s.0007.vdb is cut short", false,
       "load FAILED '" + dir_ + "s.0007.vdb" + dash + "load: read failed: the file is cut short",
       "load failed for frames of '" + dir_ + "s.####.vdb': load: read failed: the file is cut short"},
      {dir_ + "q.12.nvdb", dir_ + "q.13.nvdb", "load: empty bbox in " + dir_ + "q.13.nvdb", true,
       "load FAILED '" + dir_ + "q.13.nvdb" + dash + "load: empty bbox in the file",
       "load failed for frames of '" + dir_ + "q.##.nvdb': load: empty bbox in the file"},
      {dir_ + "plain.vdb", dir_ + "plain.vdb", "load: no grids in " + dir_ + "plain.vdb", false,
       "load FAILED '" + dir_ + "plain.vdb" + dash + "load: no grids in the file",
       "load failed '" + dir_ + "plain.vdb': load: no grids in the file"},
      {dir_ + "plain.vdb", dir_ + "plain.vdb", "", false, "load FAILED '" + dir_ + "plain.vdb" + dash + "(no msg)",
       "load failed '" + dir_ + "plain.vdb': (no msg)"},
  };
  for (const Case& c : cases) {
    const LoadFailureText out = unloadedFrameFile(c.chosen.c_str(), c.frame, c.message.c_str(), c.empty);
    EXPECT_EQ(out.key, c.frame);
    EXPECT_EQ(out.emptyVolume, c.empty) << c.frame;
    EXPECT_EQ(loadFailedLine(out, c.frame), c.line);
    EXPECT_EQ(frameFailureText(out, c.frame), c.report);
  }
}

TEST_F(LoadFailureTextTest, ReasonSaysThePathAsTheFile) {
  const std::string path = dir_ + "a\x1b.vdb";
  const std::string shown = dir_ + "a\\x1b.vdb";
  struct Case {
    std::string message, reason;
  };
  const Case cases[] = {
      {"read failed: file " + path + " is cut short", "read failed: the file is cut short"},
      {"read failed: file " + shown + " is cut short", "read failed: the file is cut short"},
      {shown + ": no grid; " + shown + " again", "the file: no grid; the file again"},
      {"no grid it can read", "no grid it can read"},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonWithoutPath(c.message, path), c.reason) << c.message;
  // Without a path the message stays as it is.
  EXPECT_EQ(reasonWithoutPath("file  is cut short", ""), "file  is cut short");
}

}  // namespace
