// A frame of a volume sequence is drawn from its own file only, run through
// the vortan_host program: in a sequence whose files carry different
// simulation resolutions (exports of two simulations joined, a re-export at
// another resolution), every frame rendered in a run of its own, in a run of
// the whole sequence and at the start or inside a chunk of it, as a render
// farm splits a sequence, gives the same pixels. A frame whose file is
// missing keeps nothing of the file drawn before it. And a file rewritten at
// another resolution between two frames of a run is drawn as a run that only
// ever saw the new file draws it.
#include "program_fixture.h"

#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vhost {
namespace {

// The comp shows four frames.
json sequenceComp() {
  return json::parse(R"({
    "comp": {"width": 80, "height": 48, "fps": 8, "duration": 0.5},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0],
                "effects": [{"controls": {"Smoke Density": 30}}]}]
  })");
}

// The simulation resolution each frame's file carries, and where its ball
// of smoke sits: the first two files are those of the example of a joined
// export (64, then 128), the last a resolution of neither.
struct FrameFile {
  int resolution;
  int centreX;
};
const FrameFile kFrames[] = {{64, 30}, {128, 34}, {128, 38}, {96, 42}};
constexpr int kFrameCount = 4;

// An exported frame: a ball of smoke whose density grows along x, and the
// metadata grid with the simulation's resolution and reference ranges.
void writeExportedBall(const std::string& path, const FrameFile& f) {
  const int cx = f.centreX;
  const openvdb::FloatGrid::Ptr ball = vdbtest::makeFloatGrid("density", 0.1, 20, 52, [cx](int x, int y, int z) {
    return (x - cx) * (x - cx) + (y - 37) * (y - 37) + (z - 34) * (z - 34) < 49 ? 0.5f + 0.03f * float(x - cx + 7)
                                                                                 : 0.0f;
  });
  const float meta[13] = {float(f.resolution), 0, 0, 0, 0, 0, 0, 1.5f, 900.0f, 0.05f, 5.0f, 1.0f, 0.02f};
  const openvdb::FloatGrid::Ptr metaGrid = vdbtest::makeFloatGrid(
      "_nimbra_meta", 1.0, 0, 12, [&meta](int x, int y, int z) { return y == 0 && z == 0 ? meta[x] : 0.0f; });
  vdbtest::writeVdb(path, {ball, metaGrid});
}

class FrameFiles : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    openvdb::initialize();
    for (int n = 0; n < kFrameCount; ++n) writeExportedBall(framePath(n), kFrames[n]);
    comp = scene(sequenceComp());
  }
  std::string framePath(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "mix.%04d.vdb", n);
    return (dir / name).string();
  }
  // Runs the frames first..last into out.####.png, the presses and dialog
  // answers given choosing the files.
  Outcome runFrames(int first, int last, const std::string& out, const std::string& choices) {
    return run("-q --no-progress -s " + comp + " -b 16 -f " + std::to_string(first) + "-" + std::to_string(last) +
                   " -o " + out + ".%04d.png " + choices,
               VORTAN_RENDER_PLUGIN);
  }
  // Renders the frames first..last in one run, the file chosen (by default
  // the sequence's first), into out.####.png.
  void render(int first, int last, const std::string& out, const std::string& chosen = "") {
    const Outcome r =
        runFrames(first, last, out, "--press File --dialog " + quoted("open=" + (chosen.empty() ? framePath(0) : chosen)));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  ImageRGBA image(const std::string& out, int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.png", out.c_str(), frame);
    ImageRGBA img;
    std::string error;
    EXPECT_TRUE(readImage((dir / name).string(), img, error)) << error;
    return img;
  }
  std::string comp;
};

double alphaSum(const ImageRGBA& img) {
  double sum = 0.0;
  for (size_t i = 3; i < img.pixels.size(); i += 4) sum += img.pixels[i];
  return sum;
}

// Each frame alone is its file's picture: the file copied under a name of
// no frame number and shown by itself draws the same. That is the
// reference; the whole run and two chunks (one starting on the second file,
// the first at 128 after one at 64, one starting on the third, the second
// at 128) give it again, pixel for pixel.
TEST_F(FrameFiles, EveryFrameAloneInAWholeRunAndInAChunkIsTheSame) {
  std::vector<ImageRGBA> alone;
  for (int n = 0; n < kFrameCount; ++n) {
    const std::string tag = std::to_string(n);
    render(n, n, "alone" + tag);
    alone.push_back(image("alone" + tag, n));
    EXPECT_GT(alphaSum(alone.back()), 1.0) << "frame " << n << " shows no smoke";
    const std::string single = (dir / ("single" + tag + ".vdb")).string();
    fs::copy_file(framePath(n), single);
    render(n, n, "single" + tag, single);
    EXPECT_EQ(image("single" + tag, n).pixels, alone.back().pixels) << "frame " << n << " is not its file's picture";
  }
  // The files' resolutions show: the same ball drawn at 64 and at 128 is
  // not the same picture.
  EXPECT_NE(alone[0].pixels, alone[1].pixels);

  struct Run {
    const char* name;
    int first, last;
  };
  for (const Run& run : {Run{"whole", 0, kFrameCount - 1}, Run{"chunkb", 1, 2}, Run{"chunkc", 2, 3}}) {
    render(run.first, run.last, run.name);
    for (int n = run.first; n <= run.last; ++n) {
      SCOPED_TRACE(std::string(run.name) + " frame " + std::to_string(n));
      const ImageRGBA got = image(run.name, n);
      EXPECT_EQ(got.pixels, alone[size_t(n)].pixels)
          << "alpha sum " << alphaSum(got) << " against " << alphaSum(alone[size_t(n)]) << " alone";
    }
  }
}

// A single file shown by a run, exported again over itself at another
// resolution (the same ball, 64 then 128) after the run's first frame: the
// second frame is the new file's, as a run of its own draws it, and the
// first the old file's. The file is written again in place and renamed over.
TEST_F(FrameFiles, AFileRewrittenAtAnotherResolutionIsDrawnAsItIsNow) {
  const FrameFile before{64, 36}, after{128, 36};
  writeExportedBall((dir / "old.vdb").string(), before);
  writeExportedBall((dir / "new.vdb").string(), after);
  const std::string oldBytes = vdbtest::readBytes((dir / "old.vdb").string());
  const std::string newBytes = vdbtest::readBytes((dir / "new.vdb").string());
  auto args = [this](const std::string& file, const std::string& frames, const std::string& out) {
    return "-q --no-progress -s " + comp + " -b 16 -f " + frames + " -o " + out + " --press File --dialog " +
           quoted("open=" + file);
  };
  ASSERT_EQ(run(args((dir / "old.vdb").string(), "0-0", "old.%04d.png"), VORTAN_RENDER_PLUGIN).code, 0);
  ASSERT_EQ(run(args((dir / "new.vdb").string(), "1-1", "new.%04d.png"), VORTAN_RENDER_PLUGIN).code, 0);
  const ImageRGBA oldFrame = image("old", 0), newFrame = image("new", 1);
  ASSERT_NE(oldFrame.pixels, newFrame.pixels) << "the two resolutions draw alike";

  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed over" : "rewritten in place");
    const std::string tag = renamed ? "r" : "p";  // a name of no frame number: a single file
    const std::string shown = (dir / ("shown" + tag + ".vdb")).string();
    vdbtest::writeBytes(shown, oldBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // older than the file system's time step
    const fs::path pipe = dir / ("v" + tag + ".0000.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    PausedRun paused(dir, {VORTAN_HOST_EXE, "-p", VORTAN_RENDER_PLUGIN, "-q", "--no-progress", "-s", comp, "-b", "16",
                           "-f", "0-1", "-o", (dir / ("v" + tag + ".%04d.png")).string(), "--press", "File",
                           "--dialog", "open=" + shown});
    ASSERT_TRUE(paused.waitsAtThePipe()) << slurp(dir / "err.txt");
    if (renamed) {
      vdbtest::writeBytes(shown + ".next", newBytes);
      ASSERT_EQ(std::rename((shown + ".next").c_str(), shown.c_str()), 0);
    } else {
      vdbtest::writeBytes(shown, newBytes);
    }
    const Outcome r = paused.finish(pipe);
    ASSERT_EQ(r.code, 0) << r.err;
    std::ofstream((dir / ("first" + tag + ".0000.png")).string(), std::ios::binary) << paused.firstFrame;
    EXPECT_EQ(image("first" + tag, 0).pixels, oldFrame.pixels) << "frame 0 shows the old file";
    const ImageRGBA second = image("v" + tag, 1);
    EXPECT_EQ(second.pixels, newFrame.pixels)
        << "alpha sum " << alphaSum(second) << " against " << alphaSum(newFrame) << " of the new file";
  }
}

// A sequence with a gap (its frame 1 missing) rendered with a Combine
// sequence: frame 1 draws the Combine source alone, the same in a run of
// its own as after frame 0 was drawn from its file at 64, and frame 2 (at
// 128) the same after the gap as alone. Nothing of the file read before the
// gap is kept for the frame without one.
TEST_F(FrameFiles, AFrameWhoseFileIsMissingKeepsNothingOfTheFrameBefore) {
  writeExportedBall((dir / "gap.0000.vdb").string(), {64, 30});
  writeExportedBall((dir / "gap.0002.vdb").string(), {128, 38});
  const std::string choices = "--press File --dialog " +
                              quoted("Choose a volume (or any frame of a sequence)=" + (dir / "gap.0000.vdb").string()) +
                              " --change " + quoted("Add Combine=1") + " --dialog " +
                              quoted("Add Combine volume (rendered in the same pass)=" + framePath(0));
  for (int n : {1, 2}) {
    const Outcome r = runFrames(n, n, "alone" + std::to_string(n), choices);
    EXPECT_EQ(r.code, n == 1 ? 1 : 0) << r.err;
  }
  const Outcome whole = runFrames(0, 2, "whole", choices);
  EXPECT_EQ(whole.code, 1) << whole.err;
  EXPECT_NE(whole.err.find("gap.0001.vdb"), std::string::npos) << whole.err;
  const ImageRGBA gap = image("alone1", 1);
  EXPECT_GT(alphaSum(gap), 1.0) << "the Combine source shows in the gap";
  EXPECT_EQ(image("whole", 1).pixels, gap.pixels)
      << "alpha sum " << alphaSum(image("whole", 1)) << " against " << alphaSum(gap) << " alone";
  EXPECT_EQ(image("whole", 2).pixels, image("alone2", 2).pixels);
}

}  // namespace
}  // namespace vhost
