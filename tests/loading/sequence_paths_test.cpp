/*
 * Pins how a frame's path is split into directory, stem, digits and extension, how a name is
 * rebuilt for another frame, and how a folder is searched for the frames of one sequence. A path
 * is first parsed into a SequencePath, and that record then goes to the formatting, matching and
 * search calls, so each of them depends on a parse that succeeded. The first tests work on strings
 * alone. The fixture tests run the search on real files in a temporary folder, where only the
 * names matter.
 */
#include "volume_io/sequence_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(SequencePaths, ParsesFrameNames) {
  struct Case {
    const char* path;
    const char* directory;
    const char* stem;
    const char* extension;
    int32_t digits;
    int32_t frame;
  };
  // The frame number is the run of digits just before the extension, so "plume.take.0100.nvdb"
  // keeps the stem "plume.take." and "0.nvdb" has an empty one. The directory keeps its last
  // separator and the case is kept as written, so the four parts joined give the path back.
  const Case cases[] = {
      {"D:\\shots\\fire\\smoke.0012.vdb", "D:\\shots\\fire\\", "smoke.", ".vdb", 4, 12},
      {"C:/v/SMOKE.0003.VDB", "C:/v/", "SMOKE.", ".VDB", 4, 3},
      {"fire.0001.NvDb", "", "fire.", ".NvDb", 4, 1},
      {"0.nvdb", "", "", ".nvdb", 1, 0},
      {"/a/0001.vdb", "/a/", "", ".vdb", 4, 1},
      {"plume.take.0100.nvdb", "", "plume.take.", ".nvdb", 4, 100},
      {"shot12_0003.vdb", "", "shot12_", ".vdb", 4, 3},
      {"x.999999999.vdb", "", "x.", ".vdb", 9, 999999999},
  };
  for (const Case& c : cases) {
    SequencePath p;
    ASSERT_TRUE(resolveSequencePath(c.path, &p)) << c.path;
    EXPECT_STREQ(p.directory, c.directory) << c.path;
    EXPECT_STREQ(p.stem, c.stem) << c.path;
    EXPECT_STREQ(p.extension, c.extension) << c.path;
    EXPECT_EQ(p.digitCount, c.digits) << c.path;
    EXPECT_EQ(p.frameNumber, c.frame) << c.path;
  }
}

TEST(SequencePaths, RefusesNamesThatAreNotFrames) {
  // The last one has ten digits: more than any int32 frame number can hold.
  for (const char* path : {"fire.0001.vdb.gz", "fire.0001.nvdbx", "fire.0001", "smoke.vdb", ".vdb", "/a/b/",
                           "x.vdb/", "smoke.12345678901.vdb", "smoke.2147483648.vdb"}) {
    SequencePath p;
    // Filled with a non-zero pattern, so the zero digit count and the empty directory below must
    // have been written by the refusing call.
    std::memset(&p, 0x55, sizeof(p));
    EXPECT_FALSE(resolveSequencePath(path, &p)) << path;
    EXPECT_EQ(p.digitCount, 0) << path;
    EXPECT_EQ(p.directory[0], '\0') << path;
  }
  SequencePath p;
  EXPECT_FALSE(resolveSequencePath(nullptr, &p));
  EXPECT_FALSE(resolveSequencePath("a.0001.vdb", nullptr));
}

TEST(SequencePaths, FormatsOtherFrames) {
  SequencePath p;
  ASSERT_TRUE(resolveSequencePath("D:\\shots\\fire\\smoke.0012.vdb", &p));
  char name[64];
  // The digit count of the parsed name, 4 here, is a minimum width: 7 is padded to 0007, 12345
  // grows to five digits, and the sign of -7 takes one of the four places.
  ASSERT_TRUE(formatFrameName(&p, 7, name, sizeof(name)));
  EXPECT_STREQ(name, "D:\\shots\\fire\\smoke.0007.vdb");
  ASSERT_TRUE(formatFrameName(&p, 12345, name, sizeof(name)));
  EXPECT_STREQ(name, "D:\\shots\\fire\\smoke.12345.vdb");
  ASSERT_TRUE(formatFrameName(&p, -7, name, sizeof(name)));
  EXPECT_STREQ(name, "D:\\shots\\fire\\smoke.-007.vdb");

  ASSERT_TRUE(resolveSequencePath("C:/v/SMOKE.0003.VDB", &p));
  ASSERT_TRUE(formatFrameName(&p, 4, name, sizeof(name)));
  EXPECT_STREQ(name, "C:/v/SMOKE.0004.VDB");
  // The length leaves out the terminator: the name has 19 characters, so 19 bytes are refused and
  // 20 just suffice.
  const int32_t full = static_cast<int32_t>(std::strlen(name));
  EXPECT_FALSE(formatFrameName(&p, 4, name, full));  // one byte too small
  EXPECT_TRUE(formatFrameName(&p, 4, name, full + 1));
  EXPECT_FALSE(formatFrameName(&p, 4, nullptr, 10));
  EXPECT_FALSE(formatFrameName(&p, 4, name, 0));
  p.digitCount = 400;  // a damaged record makes no pattern, and no name
  EXPECT_FALSE(formatFrameName(&p, 4, name, sizeof(name)));
  // The buffer held a name from the last call that succeeded, so the refusal itself must have
  // emptied it.
  EXPECT_STREQ(name, "");
}

// A name the folder's listing counts as a frame, and the name a playback
// loads for that frame: only a name that is both is a file the playback
// plays (another digit count or the extension in another case lists the
// frame, and the playback loads the other name).
TEST(SequencePaths, TellsTheFramesOfANameAndTheNameAPlaybackLoads) {
  SequencePath p;
  // The directory is part of the record but not of the names below: a name with "/v/" in front is
  // not listed, and frameFileName gives the bare file name.
  ASSERT_TRUE(parseSequencePath("/v/smoke.0001.vdb", &p));
  struct Case {
    const char* name;
    bool listed;
    int32_t frame;
    bool played;
  };
  const Case cases[] = {
      {"smoke.0003.vdb", true, 3, true},        {"smoke.12345.vdb", true, 12345, true},
      {"smoke.00003.vdb", true, 3, false},      {"smoke.03.vdb", true, 3, false},
      {"smoke.0003.VDB", true, 3, false},       {"smoke.999999999.vdb", true, 999999999, true},
      {"smoke.1234567890.vdb", false, 0, false}, {"Smoke.0003.vdb", false, 0, false},
      {"smoke.0003.nvdb", false, 0, false},     {"smoke..vdb", false, 0, false},
      {"smoke.00a3.vdb", false, 0, false},      {"/v/smoke.0003.vdb", false, 0, false},
  };
  for (const Case& c : cases) {
    int32_t frame = -1;
    EXPECT_EQ(sequenceFrameOfName(&p, c.name, &frame), c.listed) << c.name;
    if (!c.listed) continue;
    EXPECT_EQ(frame, c.frame) << c.name;
    char played[64];
    ASSERT_TRUE(frameFileName(&p, frame, played, sizeof played)) << c.name;
    // Frame 3 is always written smoke.0003.vdb, so smoke.00003.vdb is listed as frame 3 but not
    // played, while 12345 outgrows the four digits and comes back as the same name.
    EXPECT_EQ(std::strcmp(played, c.name) == 0, c.played) << c.name << " against " << played;
  }
  // The number as "%04d" writes it, a minus sign inside the field.
  for (const int32_t frame : {0, 7, -7, 9999, 10000, -2147483647 - 1, 2147483647}) {
    char name[64], expected[64];
    // The C library's own output is the reference, up to both ends of int32:
    // "smoke.-2147483648.vdb" has 21 characters and fits easily.
    std::snprintf(expected, sizeof expected, "smoke.%04d.vdb", frame);
    ASSERT_TRUE(frameFileName(&p, frame, name, sizeof name)) << frame;
    EXPECT_STREQ(name, expected);
  }
  char name[16];
  EXPECT_FALSE(frameFileName(&p, 3, name, 14));  // one byte short of "smoke.0003.vdb"
  EXPECT_TRUE(frameFileName(&p, 3, name, 15));
  SequencePath q;
  EXPECT_FALSE(parseSequencePath("smoke.12345678901.vdb", &q)) << "too many digits for a frame";
  EXPECT_EQ(q.digitCount, 0);
}

// Gives each test an empty folder of its own and removes it with all its files afterwards, so no
// frame of one test can widen the range found in another.
class SequenceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vortan_seq_XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array and is
    // copied only after the call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::string dir_;
};

// Only smoke.0001.vdb, smoke.01.vdb and smoke.0100.VDB count. The extension matches in either case
// but the stem does not, and the last frame, 100, comes from the upper-case name alone.
TEST_F(SequenceFolder, FindsTheFrameRangeOfMatchingFiles) {
  for (const char* n : {"smoke.0001.vdb", "smoke.01.vdb", "smoke.0100.VDB", "smoke.0002.nvdb", "Smoke.0003.vdb",
                        "smoke.00a4.vdb", "smoke.1234567890.vdb", "smoke..vdb", "smoke.vdb"}) {
    touch(n);
  }
  std::filesystem::create_directory(dir_ + "/smoke.0500.vdb");  // a folder is not a frame
  SequencePath p;
  ASSERT_TRUE(resolveSequencePath((dir_ + "/smoke.0001.vdb").c_str(), &p));
  int32_t first = -1, last = -1;
  ASSERT_TRUE(findSequenceFrameRange(&p, &first, &last));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 100);
  // Both outputs are optional, for a caller that only asks whether there are frames.
  EXPECT_TRUE(findSequenceFrameRange(&p, nullptr, nullptr));
}

TEST_F(SequenceFolder, NoMatchOrAnAbsurdSpanLeavesTheOutputs) {
  SequencePath p;
  ASSERT_TRUE(resolveSequencePath((dir_ + "/smoke.0001.vdb").c_str(), &p));
  // Values no file here could give, so the checks after both refusals show that neither output was
  // touched.
  int32_t first = -5, last = -6;
  EXPECT_FALSE(findSequenceFrameRange(&p, &first, &last));
  touch("smoke.0001.vdb");
  touch("smoke.999999999.vdb");  // a stray far-away frame
  EXPECT_FALSE(findSequenceFrameRange(&p, &first, &last));
  EXPECT_EQ(first, -5);
  EXPECT_EQ(last, -6);
  // The stray has to go first, or the span would stay too wide whatever else is added.
  std::filesystem::remove(dir_ + "/smoke.999999999.vdb");
  touch("smoke.1000000.vdb");  // a span of exactly the limit
  // Frames 1 to 1000000 are 1,000,000 frames with both ends counted.
  EXPECT_TRUE(findSequenceFrameRange(&p, &first, &last));
  EXPECT_EQ(last, 1000000);
  ASSERT_TRUE(resolveSequencePath("/no/such/folder/smoke.0001.vdb", &p));
  EXPECT_FALSE(findSequenceFrameRange(&p, &first, &last));
}

}  // namespace
