// Volume files a user picks that the render plug-in cannot use, run through
// the vortan_host program: each ends with a message on stderr, the run ends
// 0 and the next frame is never waited for. And a file replaced between two
// frames of a run that plays it.
#include "program_fixture.h"

#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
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
           "vortan_host:   3 frames (first at frame 5): load failed '" + f + "/s.####.vdb': comp frames 5 to 7 lie "
           "past the last file of s.####.vdb, s.0005.vdb: they are left transparent\n"}) {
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

}  // namespace
}  // namespace vhost
