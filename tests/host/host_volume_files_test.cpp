// Volume files a user picks that the render plug-in cannot use, run through
// the vortan_host program: each ends with a message on stderr, the run ends
// 0 and the next frame is never waited for.
#include "program_fixture.h"

#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vhost {
namespace {

json volumeComp() {
  return json::parse(R"({
    "comp": {"width": 64, "height": 36, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
  })");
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
      {"z.0001.vdb", "z.0003.nvdb", "frame 2 of z.####.vdb is missing (its folder holds frame 1 only)"},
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

}  // namespace
}  // namespace vhost
