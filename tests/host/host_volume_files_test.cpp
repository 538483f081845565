// Volume files a user picks that the render plug-in cannot use, run through
// the vortan_host program: each ends with a message on stderr, the run ends
// 0 and the next frame is never waited for. A file replaced between two
// frames of a run that plays it. An empty volume (exported, beside a Combine
// source) played as a transparent frame without errors, frames with errors
// counted by reason, and a hand-off that is not taken said with its reason.
#include "program_fixture.h"

#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <thread>

namespace vhost {
namespace {

json volumeComp() {
  return json::parse(R"({
    "comp": {"width": 64, "height": 36, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
  })");
}

// A folder name holding an escape sequence, a bell, a carriage return, a
// line feed and a backslash, and the same name as a message shows it.
const std::string kRawFolder = "in\x1b[31mred\a\r\n\\x";
const std::string kShownFolder = "in\\x1b[31mred\\x07\\r\\n\\\\x";

// No raw control byte of the folder's name, nor the name itself, in a run's stderr.
void expectNoRawBytes(const std::string& err) {
  for (const char byte : {'\x1b', '\a', '\r'})
    EXPECT_EQ(err.find(byte), std::string::npos) << "raw byte " << int(byte) << " in\n" << err;
  EXPECT_EQ(err.find(kRawFolder), std::string::npos) << err;
}

class VolumeFiles : public ProgramFixture {
 protected:
  // VortanRender with a file chosen through its File button, frame 0.
  Outcome renderVolume(const std::string& file) {
    return run("-q --no-progress -s " + scene(volumeComp()) + " -f 0-0 -o v.%04d.png --press File --dialog " +
                   quoted("open=" + file),
               VORTAN_RENDER_PLUGIN);
  }
  static openvdb::FloatGrid::Ptr ball(const std::string& name) {
    return vdbtest::makeFloatGrid(name, 0.1, 0, 15, [](int x, int y, int z) {
      return (x - 8) * (x - 8) + (y - 8) * (y - 8) + (z - 8) * (z - 8) < 49 ? 1.0f : 0.0f;
    });
  }
};

TEST_F(VolumeFiles, AFileThePluginCannotUseSaysWhy) {
  openvdb::initialize();
  const std::string d = dir.string();
  // A pipe nobody writes into: opening it for reading would wait forever.
  ASSERT_EQ(mkfifo((d + "/pipe.nvdb").c_str(), 0600), 0);
  vdbtest::writeNvdbWithVoxelSize(d + "/flat.nvdb", *ball("density"), 0.0);
  openvdb::DoubleGrid::Ptr dbl = openvdb::DoubleGrid::create(0.0);
  dbl->setName("density");
  dbl->tree().setValue(openvdb::Coord(1, 2, 3), 1.0);
  vdbtest::writeVdb(d + "/double_density.vdb", {dbl});
  vdbtest::writeVdb(d + "/heat.vdb", {ball("density"), ball("heat")});
  vdbtest::writeNvdb(d + "/heat.nvdb", {ball("density"), ball("heat")}, true, true);
  const std::string longPath = d + "/" + std::string(1100, 'v') + ".vdb";
  // A load that fails ends the run with 1 (the plug-in reported an error for
  // the frame); a choice the plug-in refuses ends it with 3 before any frame
  // (the File press reported that it could not run); a skipped grid leaves a
  // frame without an error.
  struct Case {
    std::string file;
    std::string said;
    int code;
  };
  const Case cases[] = {
      {d + "/pipe.nvdb",
       "load FAILED '" + d + "/pipe.nvdb' \xe2\x80\x94 load: read failed: the file is not a regular file", 1},
      {d + "/flat.nvdb", "load FAILED '" + d + "/flat.nvdb' \xe2\x80\x94 load: the grid \"density\" of the file has a "
                         "voxel size of 0 along x",
       1},
      {d + "/double_density.vdb", "load FAILED '" + d + "/double_density.vdb' \xe2\x80\x94 load: no density grid in "
                                  "the file: the grid \"density\" holds doubles, which are not read",
       1},
      {d + "/heat.vdb", "skipped the grid \"heat\" in " + d + "/heat.vdb: only grids named density, temperature", 0},
      {d + "/heat.nvdb", "skipped the grid \"heat\" in " + d + "/heat.nvdb: only grids named density, temperature", 0},
      {longPath, "The chosen file's path is " + std::to_string(longPath.size()) +
                     " bytes long; a volume's path must be shorter than 1024 bytes",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 200));
    const Outcome r = renderVolume(c.file);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// A frame of a sequence that is missing under the chosen file's extension
// but there under the other one (.nvdb beside .vdb, in either case, or the
// reverse) is said missing with that file named; with no such file nothing
// else is named.
TEST_F(VolumeFiles, AMissingFrameNamesItsFileUnderTheOtherExtension) {
  openvdb::initialize();
  const std::string d = dir.string();
  struct Case {
    std::string chosen, beside;
    std::string said;
  };
  const Case cases[] = {
      {"x.0001.vdb", "x.0002.nvdb",
       "frame 2 of x.####.vdb is missing (its folder holds frame 1 only; x.0002.nvdb is there, but the frames of a "
       "sequence all have the chosen file's extension, .vdb)"},
      {"y.001.nvdb", "y.002.vdb",
       "frame 2 of y.###.nvdb is missing (its folder holds frame 1 only; y.002.vdb is there, but the frames of a "
       "sequence all have the chosen file's extension, .nvdb)"},
      {"w.0001.vdb", "w.0002.NVDB", "frame 2 of w.####.vdb is missing (its folder holds frame 1 only; w.0002.NVDB is "
                                    "there"},
      // Frame 2 past the last file: the comp frames from there on are named.
      {"z.0001.vdb", "z.0003.nvdb",
       "comp frames 1 to 2 lie past the last file of z.####.vdb, z.0001.vdb: they are left transparent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen + " beside " + c.beside);
    for (const std::string& name : {c.chosen, c.beside}) {
      const std::string ext = name.substr(name.rfind('.'));
      if (ext == ".vdb" || ext == ".VDB") vdbtest::writeVdb(d + "/" + name, {ball("density")});
      else vdbtest::writeNvdb(d + "/" + name, {ball("density")}, true, true);
    }
    const Outcome r = run("-q --no-progress -s " + scene(volumeComp()) + " -f 0-1 -o v.%04d.png --press File " +
                              "--dialog " + quoted("open=" + d + "/" + c.chosen),
                          VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// Comp frames that play past a sequence's last file are left transparent and
// counted as frames with errors, and one line for the run names them, from
// the first past the last file to the comp's end, whichever of them are
// rendered, with that last file; a gap inside the sequence is still said
// missing with the frames its folder holds.
TEST_F(VolumeFiles, CompFramesPastASequencesLastFileAreNamedOnce) {
  openvdb::initialize();
  json sixFrames = volumeComp();
  sixFrames["comp"]["duration"] = 0.25;  // comp frames 0 to 5 play files 1 to 6
  const std::string s = scene(sixFrames);
  struct Case {
    std::vector<int> files;
    std::string frames, said, errors;
  };
  const Case cases[] = {
      {{1, 2}, "0-5", "comp frames 2 to 5 lie past the last file of s.####.vdb, s.0002.vdb: they are left transparent",
       "4 of 6 frames had errors"},
      {{1, 2}, "4-5", "comp frames 2 to 5 lie past the last file of s.####.vdb, s.0002.vdb: they are left transparent",
       "2 of 2 frames had errors"},
      {{1, 2, 3, 4, 5}, "0-5",
       "comp frame 5 lies past the last file of s.####.vdb, s.0005.vdb: it is left transparent",
       "1 of 6 frames had errors"},
      {{1, 3, 6}, "0-5", "frame 2 of s.####.vdb is missing (its folder holds frames 1 to 6, without 2, 4, 5)",
       "3 of 6 frames had errors"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said + " (frames " + c.frames + ")");
    const fs::path folder = dir / ("seq" + std::to_string(n++));
    fs::create_directory(folder);
    for (int f : c.files) {
      char name[32];
      std::snprintf(name, sizeof name, "s.%04d.vdb", f);
      vdbtest::writeVdb((folder / name).string(), {ball("density")});
    }
    const Outcome r = run("-q --no-progress -s " + s + " -f " + c.frames + " -o v.%04d.png --press File --dialog " +
                              quoted("open=" + (folder / "s.0001.vdb").string()),
                          VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, 1) << r.err;
    // The plug-in's line, once; the summary repeats the first frame's error.
    const std::string line = "\xe2\x80\x94 " + c.said + "\n";
    const size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said once for the run\n" << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + c.errors + ": "), std::string::npos) << r.err;
    for (const char* other : {"is missing", "lie past", "lies past"})
      if (c.said.find(other) == std::string::npos)
        EXPECT_EQ(r.err.find(other), std::string::npos) << other << "\n" << r.err;
  }
}

// A sequence with a gap that the comp also plays past the end of: the gap
// is said missing with its frame's file, the frames past the last file with
// the sequence (no file past the last one, which never existed, is named),
// and the summary counts the frames of each cause apart.
TEST_F(VolumeFiles, AGapAndTheFramesPastTheLastFileAreCountedApart) {
  openvdb::initialize();
  json eightFrames = volumeComp();
  eightFrames["comp"]["duration"] = 8.0 / 24.0;  // comp frames 0 to 7 play files 1 to 8
  const fs::path folder = dir / "gap";
  fs::create_directory(folder);
  for (const char* name : {"s.0001.vdb", "s.0003.vdb", "s.0005.vdb"})
    vdbtest::writeVdb((folder / name).string(), {ball("density")});
  const std::string f = folder.string();
  const Outcome r = run("-q --no-progress -s " + scene(eightFrames) + " -f 0-7 -o v.%04d.png --press File --dialog " +
                            quoted("open=" + f + "/s.0001.vdb"),
                        VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string dash = " \xe2\x80\x94 ";
  for (const std::string& line : {
           "load FAILED '" + f + "/s.0002.vdb'" + dash +
               "frame 2 of s.####.vdb is missing (its folder holds frames 1 to 5, without 2, 4)\n",
           "load FAILED '" + f + "/s.####.vdb'" + dash +
               "comp frames 5 to 7 lie past the last file of s.####.vdb, s.0005.vdb: they are left transparent\n",
           "vortan_host: 5 of 8 frames had errors, for 2 causes:\n"
           "vortan_host:   2 frames (first at frame 1): load failed '" + f + "/s.####.vdb': missing frames of "
           "s.####.vdb (its folder holds frames 1 to 5, without 2, 4)\n"
           "vortan_host:   3 frames (first at frame 5): comp frames 5 to 7 lie past the last file of '" + f +
           "/s.####.vdb', s.0005.vdb: they are left transparent\n"}) {
    const size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\nin\n" << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said twice: " << line << "\nin\n" << r.err;
  }
  for (const char* never : {"s.0006.vdb", "s.0007.vdb", "s.0008.vdb", "s.0004.vdb'"})
    EXPECT_EQ(r.err.find(never), std::string::npos) << never << "\n" << r.err;
}

// A folder named with an escape sequence, a bell, a carriage return, a line
// feed and a backslash: every message that names a file in it (a missing
// frame, a file that cannot be opened, one that fails to load, a grid the
// load skipped, a volume outside the frame) shows the path with those bytes
// escaped, and none of them reaches the user's terminal raw. Names of files
// and grids with an escape in them are escaped the same way.
TEST_F(VolumeFiles, APathWithControlBytesReachesTheTerminalEscaped) {
  openvdb::initialize();
  const std::string folder = dir.string() + "/" + kRawFolder;
  const std::string shown = dir.string() + "/" + kShownFolder;
  const std::string longName = std::string(1100, 'v') + ".vdb";
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_EQ(mkfifo((folder + "/pipe.nvdb").c_str(), 0600), 0);
  vdbtest::writeNvdbWithVoxelSize(folder + "/flat.nvdb", *ball("den\x1bsity"), 0.0);
  vdbtest::writeVdb(folder + "/heat.vdb", {ball("density"), ball("he\x1b" "at")});
  vdbtest::writeVdb(folder + "/s\x1bq.0001.vdb", {ball("density")});
  vdbtest::writeNvdb(folder + "/s\x1bq.0002.nvdb", {ball("density")}, true, true);
  vdbtest::writeVdb(folder + "/aside.0000.vdb", {ball("density")});
  openvdb::FloatGrid::Ptr surface = vdbtest::makeLevelSetSphere(4.0f, 0.1f);
  surface->setName("sur\x1b" "face");
  vdbtest::writeVdb(folder + "/surface.vdb", {surface});
  openvdb::FloatGrid::Ptr turned = ball("den\x1bsity");
  turned->transform().postRotate(0.3, openvdb::math::Y_AXIS);
  vdbtest::writeVdb(folder + "/turned.vdb", {turned});
  openvdb::FloatGrid::Ptr tall = ball("den\x1bsity");
  tall->transform().postScale(openvdb::Vec3d(1, 2, 1));
  vdbtest::writeVdb(folder + "/tall.vdb", {tall});
  openvdb::FloatGrid::Ptr odd = ball("den\x1bsity");
  odd->tree().setValue(openvdb::Coord(8, 8, 8), std::numeric_limits<float>::quiet_NaN());
  vdbtest::writeVdb(folder + "/nan.vdb", {odd});
  // A camera far to the right of the comp's centre: the volume is wholly
  // outside the frame.
  json aside = volumeComp();
  json camera = json::parse(R"({"id": 10, "name": "Camera", "type": "camera", "camera": {"zoom": 444},
                                 "transform": {"position": [1032, 18, -950], "point_of_interest": [1032, 18, 0]}})");
  aside["layers"].insert(aside["layers"].begin(), camera);
  const std::string dash = " \xe2\x80\x94 ";
  struct Case {
    const char* kind;
    std::string file, frames;
    json comp;
    std::string said;
    int code;
  };
  const Case cases[] = {
      {"missing frame", "s\x1bq.0001.vdb", "0-1", volumeComp(),
       "load FAILED '" + shown + "/s\\x1bq.0002.vdb'" + dash +
           "frame 2 of s\\x1bq.####.vdb is missing (its folder holds frame 1 only; s\\x1bq.0002.nvdb is there",
       1},
      {"cannot be opened", "pipe.nvdb", "0-0", volumeComp(),
       "load FAILED '" + shown + "/pipe.nvdb'" + dash + "load: read failed: the file is not a regular file", 1},
      {"fails to load", "flat.nvdb", "0-0", volumeComp(),
       "load FAILED '" + shown + "/flat.nvdb'" + dash +
           "load: the grid \"den\\x1bsity\" of the file has a voxel size of 0 along x",
       1},
      {"skipped grid", "heat.vdb", "0-0", volumeComp(),
       "skipped the grid \"he\\x1b" "at\" in " + shown + "/heat.vdb: only grids named density", 0},
      {"level set", "surface.vdb", "0-0", volumeComp(),
       "skipped the level set \"sur\\x1b" "face\" in " + shown + "/surface.vdb: a level set", 1},
      {"turned voxels", "turned.vdb", "0-0", volumeComp(),
       "the grid \"den\\x1bsity\" of " + shown + "/turned.vdb is rotated or sheared in its file", 0},
      {"stretched voxels", "tall.vdb", "0-0", volumeComp(),
       "the grid \"den\\x1bsity\" of " + shown + "/tall.vdb has voxels of 0.1 x 0.2 x 0.1", 0},
      {"replaced values", "nan.vdb", "0-0", volumeComp(),
       "replaced values of the grid \"den\\x1bsity\" in " + shown + "/nan.vdb: 1 voxel held NaN", 0},
      {"path too long", longName, "0-0", volumeComp(), "or rename it to shorten its path: " + shown + "/" + longName, 3},
      {"off the frame", "aside.0000.vdb", "0-0", aside,
       "the volume of " + shown + "/aside.0000.vdb lies wholly outside the frame", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Outcome r = run("-q --no-progress -s " + scene(c.comp) + " -f " + c.frames + " -o v.%04d.png --press File " +
                              "--dialog " + quoted("open=" + folder + "/" + c.file),
                          VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    expectNoRawBytes(r.err);
  }
}

// A shot preset chosen in that folder that cannot be read, or is too large
// to be one, is named escaped in the message the press ends with.
TEST_F(VolumeFiles, AShotPresetPathWithControlBytesIsEscaped) {
  const std::string folder = dir.string() + "/" + kRawFolder;
  const std::string shown = dir.string() + "/" + kShownFolder;
  ASSERT_TRUE(fs::create_directory(folder));
  std::ofstream(folder + "/large.vshot").close();
  fs::resize_file(folder + "/large.vshot", 5u << 20);
  struct Case {
    std::string file, said;
  };
  const Case cases[] = {
      {"none.vshot", "Could not open " + shown + "/none.vshot"},
      {"large.vshot", "This file is too large to be a Vortan shot preset: " + shown + "/large.vshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = run("-q --no-progress -s " + scene(volumeComp()) + " -f 0-0 -o v.%04d.png --press " +
                              quoted("Load Shot Preset...") + " --dialog " + quoted("open=" + folder + "/" + c.file),
                          VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    expectNoRawBytes(r.err);
  }
}

ImageRGBA imageOf(const fs::path& png) {
  ImageRGBA image;
  std::string error;
  EXPECT_TRUE(readImage(png.string(), image, error)) << error;
  return image;
}

// A single volume file replaced while a run plays it, as a simulation
// exporting again over the file a render layer shows: the frame after the
// change is the frame of the new file (as a run that only ever saw the new
// one renders it), or fails with the damaged file's reason; never the
// volume read before.
TEST_F(VolumeFiles, AFileReplacedBetweenFramesIsShownAsItIsNow) {
  openvdb::initialize();
  const std::string d = dir.string();
  vdbtest::writeVdb(d + "/old.vdb", {ball("density")});
  vdbtest::writeVdb(d + "/new.vdb", {vdbtest::makeFloatGrid("density", 0.1, 0, 15, [](int x, int y, int z) {
                      return (x - 5) * (x - 5) + (y - 9) * (y - 9) + (z - 7) * (z - 7) < 25 ? 0.4f + 0.02f * x : 0.0f;
                    })});
  const std::string oldBytes = vdbtest::readBytes(d + "/old.vdb"), newBytes = vdbtest::readBytes(d + "/new.vdb");
  const std::string cut = newBytes.substr(0, newBytes.size() / 2);
  const std::string comp = scene(volumeComp());
  auto args = [&](const std::string& file, const std::string& frames, const std::string& out) {
    return "-q --no-progress -s " + comp + " -f " + frames + " -o " + out + " --press File --dialog " +
           quoted("open=" + file);
  };
  // Frame 1 of the new file and frame 0 of the old one, each in a run of its own.
  ASSERT_EQ(run(args(d + "/new.vdb", "1-1", "new.%04d.png"), VORTAN_RENDER_PLUGIN).code, 0);
  ASSERT_EQ(run(args(d + "/old.vdb", "0-0", "old.%04d.png"), VORTAN_RENDER_PLUGIN).code, 0);
  const ImageRGBA newFrame = imageOf(dir / "new.0001.png"), oldFrame = imageOf(dir / "old.0000.png");
  ASSERT_NE(newFrame.pixels, oldFrame.pixels) << "the two files look alike";

  auto inPlace = [](const std::string& bytes) {
    return [bytes](const std::string& p) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      ::close(fd);
    };
  };
  auto renamedOver = [](const std::string& bytes) {
    return [bytes](const std::string& p) {
      vdbtest::writeBytes(p + ".next", bytes);
      ASSERT_EQ(std::rename((p + ".next").c_str(), p.c_str()), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* reason;  // of the failed second frame; null: it shows the new file
  };
  const Case cases[] = {
      {"rewritten in place", inPlace(newBytes), nullptr},
      {"renamed over", renamedOver(newBytes), nullptr},
      {"rewritten in place with a damaged twin", inPlace(cut), "damaged .vdb file"},
      {"renamed over by a damaged twin", renamedOver(cut), "damaged .vdb file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag(1, char('a' + n++));  // a name of no frame number: a single file
    const std::string shown = d + "/shown" + tag + ".vdb";
    vdbtest::writeBytes(shown, oldBytes);
    ASSERT_TRUE(vdbtest::waitUntilSettled(shown));  // a file read sooner is read again whatever changed
    const fs::path pipe = dir / ("v" + tag + ".0000.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::vector<std::string> argv = {VORTAN_HOST_EXE, "-p", VORTAN_RENDER_PLUGIN, "-q", "--no-progress", "-s", comp,
                                     "-f", "0-1", "-o", d + "/v" + tag + ".%04d.png", "--press", "File", "--dialog",
                                     "open=" + shown};
    PausedRun paused(dir, argv);
    ASSERT_TRUE(paused.waitsAtThePipe()) << slurp(dir / "err.txt");
    c.change(shown);
    const Outcome r = paused.finish(pipe);
    std::ofstream(dir / ("first" + tag + ".png"), std::ios::binary) << paused.firstFrame;
    EXPECT_EQ(imageOf(dir / ("first" + tag + ".png")).pixels, oldFrame.pixels) << "frame 0 shows the old file";
    if (!c.reason) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(imageOf(dir / ("v" + tag + ".0001.png")).pixels, newFrame.pixels);
    } else {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find("load FAILED '" + shown + "'"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("1 of 2 frames had errors"), std::string::npos) << r.err;
    }
  }
}

// A single file removed while a run plays it: the frame after is left
// transparent and says the file is gone, never drawn from what frame 0 read,
// whether frame 0 read the file settled or too new for its version to be
// trusted (dated ahead of the clock here, as a file server whose clock runs
// ahead stamps it, which also says so once for the run).
TEST_F(VolumeFiles, AFileRemovedBetweenFramesIsNotDrawnAgain) {
  openvdb::initialize();
  const std::string d = dir.string();
  const std::string comp = scene(volumeComp());
  struct Case {
    const char* what;
    int64_t dated;  // seconds from now
  };
  const Case cases[] = {{"settled", -60}, {"dated ahead of the clock", 3600}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag(1, char('a' + n++));
    const std::string shown = d + "/gone" + tag + ".vdb";
    vdbtest::writeVdb(shown, {ball("density")});
    ASSERT_TRUE(vdbtest::dateFile(shown, c.dated));
    if (c.dated < 0) ASSERT_TRUE(vdbtest::waitUntilSettled(shown));
    const fs::path pipe = dir / ("g" + tag + ".0000.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    PausedRun paused(dir, {VORTAN_HOST_EXE, "-p", VORTAN_RENDER_PLUGIN, "-q", "--no-progress", "-s", comp, "-f",
                           "0-1", "-o", d + "/g" + tag + ".%04d.png", "--press", "File", "--dialog",
                           "open=" + shown});
    ASSERT_TRUE(paused.waitsAtThePipe()) << slurp(dir / "err.txt");
    ASSERT_EQ(std::remove(shown.c_str()), 0);
    const Outcome r = paused.finish(pipe);
    std::ofstream(dir / ("first" + tag + ".png"), std::ios::binary) << paused.firstFrame;
    double first = 0.0, second = 0.0;
    for (float v : imageOf(dir / ("first" + tag + ".png")).pixels) first += v;
    for (float v : imageOf(dir / ("g" + tag + ".0001.png")).pixels) second += v;
    EXPECT_GT(first, 1.0) << "frame 0 shows the file";
    EXPECT_EQ(second, 0.0) << "frame 1 is left transparent";
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("load FAILED '" + shown + "' \xe2\x80\x94 the file does not exist\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vortan_host: 1 of 2 frames had errors: "), std::string::npos) << r.err;
    const std::string ahead = "the file " + shown + " is dated ";
    const size_t at = r.err.find(ahead);
    if (c.dated < 0) {
      EXPECT_EQ(at, std::string::npos) << r.err;
    } else {
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(ahead, at + 1), std::string::npos) << "said once\n" << r.err;
    }
  }
}

// A single file dated ahead of the clock, shown by every frame of a run: read
// again for each, and said once for the run, with its time.
TEST_F(VolumeFiles, AFileDatedAheadOfTheClockIsSaidOnceForTheRun) {
  openvdb::initialize();
  const std::string shown = dir.string() + "/ahead.vdb";
  vdbtest::writeVdb(shown, {ball("density")});
  ASSERT_TRUE(vdbtest::dateFile(shown, 3 * 3600));
  struct stat st {};
  ASSERT_EQ(::stat(shown.c_str(), &st), 0);
  char when[40];
  struct tm utc {};
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&st.st_mtim.tv_sec, &utc));
  const Outcome r = run("-q --no-progress -s " + scene(volumeComp()) + " -f 0-2 -o v.%04d.png --press File --dialog " +
                            quoted("open=" + shown),
                        VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string said = "the file " + shown + " is dated " + std::string(when) + ", ";
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once\n" << r.err;
  EXPECT_NE(r.err.find(" ahead of this computer's clock: it is read again for every frame that shows it until the clock "
                       "passes that time\n",
                       at),
            std::string::npos)
      << r.err;
}

// A float grid of that name with no active voxel.
openvdb::FloatGrid::Ptr emptyGrid(const char* name) {
  return vdbtest::makeFloatGrid(name, 0.1, 0, 0, [](int, int, int) { return 0.0f; });
}

// A comp of three frames, 80 x 48: the volume layer over a solid of every
// channel different and alpha below 1; with the effect passing its input
// through, the comp as it is without a volume.
json overBackground(bool passThrough) {
  json comp = json::parse(R"({
    "comp": {"width": 80, "height": 48, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]},
               {"id": 3, "name": "Back", "type": "solid", "color": [0.2, 0.45, 0.7, 0.6]}]
  })");
  if (passThrough) comp["layers"][0]["effects"][0]["controls"] = {{"Pass Through", true}};
  return comp;
}

// Runs a shell command in folder with the environment given before it;
// the exit code and what it said.
Outcome runIn(const fs::path& folder, const std::string& command) {
  const std::string cmd = "cd " + quoted(folder.string()) + " && " + command + " >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(folder / "out.txt");
  r.err = slurp(folder / "err.txt");
  return r;
}

// Every pixel of a frame the same as the frame of the comp without the
// volume, and none of them NaN or infinite.
void expectBackgroundOnly(const fs::path& frame, const ImageRGBA& background) {
  const ImageRGBA image = imageOf(frame);
  ASSERT_EQ(image.pixels.size(), background.pixels.size()) << frame;
  size_t bad = 0, differ = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    bad += !std::isfinite(image.pixels[i]);
    differ += image.pixels[i] != background.pixels[i];
  }
  EXPECT_EQ(bad, 0u) << frame;
  EXPECT_EQ(differ, 0u) << frame << ": the empty volume draws nothing over the comp";
}

// A run that says nothing of a frame's file: no load failure, no frame with
// errors, and the empty volume's reason in the debug log only.
void expectNothingSaid(const Outcome& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* never : {"load FAILED", "load failed", "empty bbox", "had errors", "not taken", "no volume file"})
    EXPECT_EQ(r.err.find(never), std::string::npos) << never << "\n" << r.err;
}

// A shot whose emitter gives nothing exports empty volumes, .vdb and .nvdb;
// each plays back as a transparent frame over the rest of the comp, with
// exit 0, through File and through the hand-off the host prints, run from
// another folder than the export's (the save answer was a relative path).
// The load's own line stays in the debug log.
TEST_F(VolumeFiles, AnEmptyExportedFrameIsATransparentFrame) {
  // The emitter gives neither smoke nor heat (a shot whose emitter starts
  // later): every frame exported is an empty volume.
  const std::string sim = scene(smallSmokeComp({{"Emit Density", 0}, {"Emit Temperature", 0}}), "quiet.json");
  fs::create_directories(dir / "q");
  const Outcome vdb = run("-q --no-progress -s " + sim + " -f 0-1 --downsample 4 -o s.%04d.png --press Export@1 " +
                              "--dialog " + quoted("save=q/quiet.vdb"),
                          VORTAN_PLUGIN);
  ASSERT_EQ(vdb.code, 0) << vdb.err;
  const Outcome nvdb = run("-q --no-progress -s " + sim + " -f 0-1 --downsample 4 -o s.%04d.png --press Export@1 " +
                               "--dialog " + quoted("save=q/quiet.vdb|2"),
                           VORTAN_PLUGIN);
  ASSERT_EQ(nvdb.code, 0) << nvdb.err;
  for (const char* name : {"quiet.0000.vdb", "quiet.0002.vdb", "quiet.0000.nvdb", "quiet.0002.nvdb"})
    ASSERT_TRUE(fs::exists(dir / "q" / name)) << name;

  ASSERT_EQ(run("-q --no-progress -s " + scene(overBackground(true), "back.json") + " -f 0 -o back.%04d.exr",
                VORTAN_RENDER_PLUGIN)
                .code,
            0);
  const ImageRGBA background = imageOf(dir / "back.0000.exr");
  const std::string playback = scene(overBackground(false), "playback.json");
  const fs::path logs = dir / "logs";
  for (const char* ext : {"vdb", "nvdb"}) {
    SCOPED_TRACE(ext);
    ::setenv("NIMBRA_LOG", "1", 1);
    ::setenv("XDG_DATA_HOME", logs.c_str(), 1);
    const std::string first = (dir / "q" / ("quiet.0000." + std::string(ext))).string();
    const Outcome r = run("-q --no-progress -s " + playback + " -f 0-2 -o " + ext + ".%04d.exr --press File " +
                              "--dialog " + quoted("open=" + first),
                          VORTAN_RENDER_PLUGIN);
    ::unsetenv("NIMBRA_LOG");
    ::unsetenv("XDG_DATA_HOME");
    expectNothingSaid(r);
    for (int f = 0; f < 3; ++f) expectBackgroundOnly(dir / (ext + (".000" + std::to_string(f)) + ".exr"), background);
    EXPECT_NE(slurp(logs / "Vortan/nb_debug.txt")
                  .find("NimbraRender: load FAILED '" + first + "' \xe2\x80\x94 load: empty bbox in the file"),
              std::string::npos)
        << "the load's line is in the log";
  }

  // The hand-off the .vdb export printed, run from another folder.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(vdb.err, m,
                                std::regex("(VORTAN_EXPORT_HANDOFF='[^']*') vortan_host -p VortanRender\\.so -s COMP "
                                           "--change ('Export Handoff=[0-9]+')")))
      << vdb.err;
  EXPECT_NE(m[1].str().find("|" + (dir / "q/quiet.0000.vdb").string() + "|" + (dir / "q/quiet.nbrp").string()),
            std::string::npos)
      << "the files by absolute paths: " << m[1].str();
  fs::create_directories(dir / "elsewhere");
  const Outcome handedOff = runIn(dir / "elsewhere", m[1].str() + " " + VORTAN_HOST_EXE + " -p " +
                                                         quoted(VORTAN_RENDER_PLUGIN) + " -s " + playback +
                                                         " -q --no-progress -f 1 -o h.%04d.exr --change " + m[2].str());
  expectNothingSaid(handedOff);
  expectBackgroundOnly(dir / "elsewhere/h.0001.exr", background);
}

// A run over a sequence with empty files and files that fail to load counts
// its frames with errors by reason, not by file: two files cut short the
// same way are one cause with two frames; the empty files are frames
// without errors, and are not said.
TEST_F(VolumeFiles, FramesWithErrorsAreCountedByReason) {
  openvdb::initialize();
  const fs::path folder = dir / "mix";
  fs::create_directories(folder);
  const std::string f = folder.string();
  for (const char* name : {"s.0000.vdb", "s.0001.vdb", "s.0002.vdb"})
    vdbtest::writeVdb(f + "/" + name, {emptyGrid("density"), emptyGrid("temperature")});
  vdbtest::writeVdb(f + "/whole.vdb", {ball("density")});
  const std::string whole = vdbtest::readBytes(f + "/whole.vdb");
  for (const char* name : {"s.0003.vdb", "s.0004.vdb"})
    vdbtest::writeBytes(f + "/" + name, whole.substr(0, whole.size() / 2));
  openvdb::DoubleGrid::Ptr dbl = openvdb::DoubleGrid::create(0.0);
  dbl->setName("density");
  dbl->tree().setValue(openvdb::Coord(1, 2, 3), 1.0);
  vdbtest::writeVdb(f + "/s.0005.vdb", {dbl});
  json sixFrames = volumeComp();
  sixFrames["comp"]["duration"] = 0.25;
  const Outcome r = run("-q --no-progress -s " + scene(sixFrames) + " -f 0-5 -o v.%04d.png --press File --dialog " +
                            quoted("open=" + f + "/s.0000.vdb"),
                        VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string sequence = "load failed for frames of '" + f + "/s.####.vdb': load: ";
  const std::regex summary("vortan_host: 3 of 6 frames had errors, for 2 causes:\n"
                           "vortan_host:   2 frames \\(first at frame 3\\): " + sequence +
                           "read failed \\(\\.vdb\\): [^\n]+\n"
                           "vortan_host:   1 frame \\(first at frame 5\\): " + sequence +
                           "no density grid in the file: the grid \"density\" holds doubles[^\n]+\n");
  EXPECT_TRUE(std::regex_search(r.err, summary)) << r.err;
  for (const char* said : {"/s.0003.vdb' \xe2\x80\x94 load: read failed", "/s.0004.vdb' \xe2\x80\x94 load: read failed"})
    EXPECT_NE(r.err.find("load FAILED '" + f + said), std::string::npos) << "each file's line\n" << r.err;
  for (const char* never : {"s.0000.vdb", "s.0001.vdb", "s.0002.vdb", "empty bbox"})
    EXPECT_EQ(r.err.find(never), std::string::npos) << never << "\n" << r.err;
}

// Alpha summed over a frame's pixels.
double alphaOf(const fs::path& frame) {
  const ImageRGBA image = imageOf(frame);
  double sum = 0.0;
  for (size_t i = 3; i < image.pixels.size(); i += 4) sum += image.pixels[i];
  return sum;
}

// An empty Combine source leaves the primary drawn, and an empty primary
// leaves its Combine source drawn: frames without errors, in a run that
// says nothing of the empty file.
TEST_F(VolumeFiles, AnEmptyVolumeBesideACombineSourceLeavesTheOtherDrawn) {
  openvdb::initialize();
  const std::string d = dir.string();
  // A ball with the metadata of an exported frame, which a combined volume
  // is framed by.
  const float meta[13] = {64, 0, 0, 0, 0, 0, 0, 1.5f, 900.0f, 0.05f, 5.0f, 1.0f, 0.02f};
  const auto metaGrid = vdbtest::makeFloatGrid("_nimbra_meta", 1.0, 0, 12,
                                               [&meta](int x, int y, int z) { return y == 0 && z == 0 ? meta[x] : 0.0f; });
  const auto ballGrid = vdbtest::makeFloatGrid("density", 0.1, 20, 52, [](int x, int y, int z) {
    return (x - 34) * (x - 34) + (y - 37) * (y - 37) + (z - 34) * (z - 34) < 49 ? 0.8f : 0.0f;
  });
  vdbtest::writeVdb(d + "/ball.vdb", {ballGrid, metaGrid});
  vdbtest::writeVdb(d + "/quiet.vdb", {emptyGrid("density"), emptyGrid("temperature"), metaGrid});
  json comp = volumeComp();
  comp["layers"][0]["effects"][0]["controls"] = {{"Smoke Density", 30}};
  const std::string s = scene(comp);
  const auto render = [&](const std::string& out, const std::string& primary, const std::string& source) {
    return run("-q --no-progress -s " + s + " -f 0 -o " + out + ".%04d.exr --press File --dialog " +
                   quoted("Choose a volume (or any frame of a sequence)=" + d + "/" + primary) + " --change " +
                   quoted("Add Combine=1") + " --dialog " +
                   quoted("Add Combine volume (rendered in the same pass)=" + d + "/" + source),
               VORTAN_RENDER_PLUGIN);
  };
  expectNothingSaid(render("emptySource", "ball.vdb", "quiet.vdb"));
  EXPECT_GT(alphaOf(dir / "emptySource.0000.exr"), 1.0) << "the primary is drawn";
  expectNothingSaid(render("emptyPrimary", "quiet.vdb", "ball.vdb"));
  EXPECT_GT(alphaOf(dir / "emptyPrimary.0000.exr"), 1.0) << "the source is drawn where the primary is empty";
}

// A hand-off that is not taken says why, and its frame has no volume: the
// variable unset, not a hand-off, another token's, its volume file or its
// preset file not there (or not a file of its kind); the token given by --set, which the plug-in acts
// on only when it changes, is said by the host. The hand-off of the
// control's token is taken.
TEST_F(VolumeFiles, AHandOffThatIsNotTakenSaysWhy) {
  openvdb::initialize();
  const std::string d = dir.string();
  vdbtest::writeVdb(d + "/shot.0000.vdb", {ball("density")});
  std::ofstream(d + "/notes.txt") << "not a volume";
  fs::create_directories(dir / "folder.vdb");
  const std::string s = scene(volumeComp());
  const std::string taken = "Vortan Render: Export Handoff was set to 4711, but no volume file was taken: ";
  const std::string volume = d + "/shot.0000.vdb";
  struct Case {
    bool set;  // the variable set, to `variable`
    std::string variable, given, said;
  };
  const Case cases[] = {
      {false, "", "--change", taken + "VORTAN_EXPORT_HANDOFF is not set in this process's environment\n"},
      {true, "4711", "--change",
       taken + "VORTAN_EXPORT_HANDOFF holds \"4711\", not a hand-off (a token from 1 to 16777216, a volume file and a "
               "preset file, split by |)\n"},
      {true, "4712|" + volume + "|", "--change",
       taken + "VORTAN_EXPORT_HANDOFF holds the hand-off of token 4712, not of 4711\n"},
      {true, "4711|" + d + "/shot.0001.vdb|", "--change",
       taken + "its volume file '" + d + "/shot.0001.vdb' does not exist\n"},
      {true, "4711|" + d + "/notes.txt|", "--change",
       taken + "its volume file '" + d + "/notes.txt' is not a .vdb or .nvdb file\n"},
      {true, "4711|" + d + "/folder.vdb|", "--change",
       taken + "its volume file '" + d + "/folder.vdb' is not a regular file\n"},
      {true, "4711|" + volume + "|" + d + "/shot.nbrp", "--change",
       taken + "its preset file '" + d + "/shot.nbrp' does not exist\n"},
      {true, "4711|" + volume + "|", "--set",
       "--set Export Handoff=4711: the plug-in never read \"Export Handoff\" while rendering, so the value changed "
       "nothing in the frames; a control the plug-in acts on when the user changes it takes --change\n"},
      {true, "4711|" + volume + "|", "--change", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.given);
    if (c.set) ::setenv("VORTAN_EXPORT_HANDOFF", c.variable.c_str(), 1);
    else ::unsetenv("VORTAN_EXPORT_HANDOFF");
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 -o h.%04d.png " + c.given + " " +
                              quoted("Export Handoff=4711"),
                          VORTAN_RENDER_PLUGIN);
    ::unsetenv("VORTAN_EXPORT_HANDOFF");
    if (c.said.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_GT(alphaOf(dir / "h.0000.png"), 1.0) << "the hand-off's volume is drawn";
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vortan_host: 1 of 1 frames had errors: no volume file chosen"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vhost
