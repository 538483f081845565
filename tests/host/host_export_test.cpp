// A simulation exported from the vortan_host program and played back: a
// press given a frame (--press Export@N) falls between that frame and the
// next, the export's progress window is said on stderr, its files load in
// VortanRender (through File, and through the hand-off the host says how to
// run), and a press that reports it could not run ends the run with 3.
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace vhost {
namespace {

// A small smoke comp of three frames (rendered at a quarter of its size): a
// square emitter under a solid carrying the simulation effect.
json smokeComp() {
  return json::parse(R"({
    "comp": {"name": "Small", "width": 320, "height": 180, "fps": 24, "duration": 0.125},
    "layers": [
      {"id": 10, "name": "Camera", "type": "camera", "camera": {"zoom": 444},
       "transform": {"position": [160, 90, -444], "point_of_interest": [160, 90, 0]}},
      {"id": 13, "name": "Emitter", "type": "shape", "transform": {"position": [150, 135]},
       "masks": [{"open": false, "vertices": [[-13, -13], [13, -13], [13, 13], [-13, 13]]}]},
      {"id": 1, "name": "Smoke", "type": "solid", "color": [0, 0, 0, 0],
       "effects": [{"controls": {"Layer / Pin": 13, "Size": 60, "Smoke Density": 2}}]}
    ]
  })");
}

// The same camera over a solid carrying the render effect.
json playbackComp() {
  return json::parse(R"({
    "comp": {"name": "Playback", "width": 320, "height": 180, "fps": 24, "duration": 0.125},
    "layers": [
      {"id": 10, "name": "Camera", "type": "camera", "camera": {"zoom": 444},
       "transform": {"position": [160, 90, -444], "point_of_interest": [160, 90, 0]}},
      {"id": 1, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}
    ]
  })");
}

// Pixels of a frame that show something (alpha above a hair).
int seenPixels(const fs::path& file) {
  ImageRGBA img;
  std::string error;
  EXPECT_TRUE(readImage(file.string(), img, error)) << file << ": " << error;
  int n = 0;
  for (size_t i = 3; i < img.pixels.size(); i += 4) n += img.pixels[i] > 0.01f;
  return n;
}

class Export : public ProgramFixture {};

// Export@1 of frames 0-2 runs between frame 1 and frame 2 (with progress on,
// whose frame lines show the order), says its progress window's status
// lines, writes the comp's three frames as name.NNNN.vdb from the answered
// save name, and each loads in VortanRender. The hand-off the host cannot
// run is said as a command, which loads the sequence too.
TEST_F(Export, APressAfterAFrameExportsFilesThatPlayBack) {
  fs::create_directories(dir / "vdb");
  const Outcome r = run("-s " + scene(smokeComp()) + " -f 0-2 --downsample 4 -o s.%04d.png --press Export@1 " +
                            "--dialog " + quoted("save=" + (dir / "vdb/tiny.vdb").string()),
                        VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  const size_t frame1 = r.err.find("(comp frame 1) done");
  const size_t exporting = r.err.find("Vortan progress \"Vortan - Exporting VDB Sequence\": Exporting frame 1 / 3...");
  const size_t frame2 = r.err.find("(comp frame 2) done");
  ASSERT_NE(frame1, std::string::npos) << r.err;
  ASSERT_NE(exporting, std::string::npos) << "the export's progress is said\n" << r.err;
  ASSERT_NE(frame2, std::string::npos) << r.err;
  EXPECT_LT(frame1, exporting) << "the press waits for frame 1\n" << r.err;
  EXPECT_LT(exporting, frame2) << "the press comes before frame 2\n" << r.err;
  EXPECT_NE(r.err.find("Exporting frame 3 / 3..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Sequence exported successfully."), std::string::npos) << r.err;
  for (const char* name : {"tiny.0000.vdb", "tiny.0001.vdb", "tiny.0002.vdb"})
    EXPECT_TRUE(fs::exists(dir / "vdb" / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "vdb/tiny.0003.vdb")) << "the comp has three frames";
  EXPECT_TRUE(fs::exists(dir / "vdb/tiny.nbrp")) << "the hand-off's render preset";
  EXPECT_GT(seenPixels(dir / "s.0002.png"), 0) << "the simulation goes on after the export";

  // The sequence plays back through File, a file a comp frame.
  const std::string playback = scene(playbackComp(), "playback.json");
  const Outcome p = run("-q --no-progress -s " + playback + " -f 0-2 --downsample 4 -o p.%04d.png --press File " +
                            "--dialog " + quoted("open=" + (dir / "vdb/tiny.0000.vdb").string()),
                        VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(p.code, 0) << p.err;
  for (const char* frame : {"p.0000.png", "p.0001.png", "p.0002.png"})
    EXPECT_GT(seenPixels(dir / frame), 10) << frame << " shows its file's smoke";

  // The hand-off, as the host says to run it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("VORTAN_EXPORT_HANDOFF=('[^']*') vortan_host -p VortanRender\\.so -s COMP "
                                           "--change ('Export Handoff=[0-9]+')")))
      << "the hand-off is said as a command\n" << r.err;
  EXPECT_NE(r.err.find("--press Export@1: Vortan hands \"" + (dir / "vdb/tiny.0000.vdb").string() +
                       "\" to VortanRender through a host script"),
            std::string::npos)
      << "the hand-off names the sequence's first file\n" << r.err;
  const std::string handOff = "cd " + quoted(dir.string()) + " && VORTAN_EXPORT_HANDOFF=" + m[1].str() + " " +
                              VORTAN_HOST_EXE + " -p " + quoted(VORTAN_RENDER_PLUGIN) + " -s " + playback +
                              " -q --no-progress -f 2 --downsample 4 -o h.png --change " + m[2].str() + " >h.txt 2>&1";
  const int status = std::system(handOff.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << slurp(dir / "h.txt");
  EXPECT_GT(seenPixels(dir / "h.png"), 10) << "the hand-off loads the sequence\n" << slurp(dir / "h.txt");
}

// A press whose action reports that it could not run ends the run with 3 and
// the plug-in's words: Export before any frame has no simulation to export,
// and an export into a folder that is not there stops. A question the user
// declines (keep the files that exist) is an answer, not a failure.
TEST_F(Export, APressThatCouldNotRunEndsTheRun) {
  const std::string s = scene(smokeComp());
  Outcome r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export --dialog " +
                      quoted("save=" + (dir / "early.vdb").string()),
                  VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export: Vortan could not do it: No simulation to export yet. Play the "
                       "comp forward once so the sim exists, then Export."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(images().empty()) << "no frame is rendered after a refused press";
  EXPECT_FALSE(fs::exists(dir / "early.0000.vdb"));

  r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
              quoted("save=" + (dir / "missing/tiny.vdb").string()),
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: Vortan could not do it: Export STOPPED after 0 frame(s): VDB "
                       "export: write failed"),
            std::string::npos)
      << r.err;

  std::ofstream(dir / "kept.0001.vdb") << "an earlier export";
  r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
              quoted("save=" + (dir / "kept.vdb").string()) + " --dialog 'Vortan VDB Export=Cancel'",
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("1 of 3 frame file(s) already exist"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "kept.0001.vdb"), "an earlier export");
  EXPECT_FALSE(fs::exists(dir / "kept.0000.vdb"));
}

// A frame after @ must be a whole number among the frames the run renders;
// anything else is a bad option (2), refused before the plug-in renders.
TEST_F(Export, ABadPressFrameIsRefused) {
  const std::string s = scene(smokeComp());
  const std::pair<const char*, const char*> cases[] = {
      {"-f 0-2 --press Export@x", "bad --press Export@x: \"x\" is not a frame number"},
      {"-f 0-2 --press Export@1.0", "bad --press Export@1.0: \"1.0\" is not a frame number"},
      {"-f 0-2 --press Export@-1", "bad --press Export@-1: \"-1\" is not a frame number"},
      {"-f 0-2 --press Export@", "bad --press Export@: \"\" is not a frame number"},
      {"-f 0-2 --press @1", "bad --press @1: no button before the @"},
      {"-f 1-2 --press Export@0", "bad --press Export@0: frame 0 is not among the frames rendered"},
      {"-f 0-1 --press Export@2", "bad --press Export@2: frame 2 is not among the frames rendered"},
      {"-f 0-2/2 --press Export@1", "bad --press Export@1: frame 1 is not among the frames rendered (NAME@N presses "
                                   "the button once frame N is rendered: N a whole number, one of the frames "
                                   "rendered: 0-2/2)"},
  };
  for (const auto& [args, said] : cases) {
    const Outcome r = run("--no-progress -s " + s + " -o out/s.%04d.png " + args, VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 2) << args << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + std::string(said)), std::string::npos) << args << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << args << ": a refused run made its output folder";
  }
  // The last frame rendered is a frame a press may follow.
  const Outcome r = run("-q --no-progress -s " + s + " -f 0-2/2 --downsample 4 -o s.%04d.png --press 'Fit Density@2'",
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(images().size(), 2u);
}

}  // namespace
}  // namespace vhost
