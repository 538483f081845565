// The sequence extent scan over volume files on disk: the union of the
// frames' density bounds with the last frame's voxel size, the frames found
// in the folder walked (never every number between the lowest and highest),
// exported and single files skipped, the progress window after 500 ms on a
// settable clock, Cancel, the elapsed texts and the metadata cache.
#include "render_effect/frame/extent_scan.h"
#include "render_effect/frame/meta_resolution_cache.h"
#include "volume_io/volume_reader.h"
#include "effect_kit/display/export_windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nmb_os/clock.h>
#include <nmb_os/pump.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/windows.h>

#include "vdb_test_files.h"

namespace {

std::string framePath(const std::string& dir, int32_t frame) {
  char name[64];
  std::snprintf(name, sizeof name, "/plume.%04d.vdb", frame);
  return dir + name;
}

// Frame j holds one density voxel at (j, j % 7, 0); the last frame given a
// voxel size of its own.
void writeFrame(const std::string& dir, int32_t frame, double voxelSize) {
  openvdb::GridPtrVec grids;
  grids.push_back(vdbtest::makeVoxelGrid("density", voxelSize, frame, frame % 7, 0, 1.0f));
  vdbtest::writeVdb(framePath(dir, frame), grids);
}

// A UI whose clock moves 30 ms at every reading; it records what is shown.
struct RecordingUi {
  uint32_t now = 1000;
  int opened = 0, closed = 0;
  int cancelAtShow = -1;
  std::vector<std::string> statuses;
  std::vector<double> fractions;
  ScanProgressUi ui;
  RecordingUi() {
    ui.ticks = [this] { return now += 30; };
    ui.open = [this](const char* title) {
      EXPECT_STREQ(title, "Vortan - Scanning Sequence Extent");
      ++opened;
      return true;
    };
    ui.show = [this](const std::string& s, double f) {
      statuses.push_back(s);
      fractions.push_back(f);
    };
    ui.cancelled = [this] { return cancelAtShow >= 0 && int(statuses.size()) > cancelAtShow; };
    ui.close = [this] { ++closed; };
  }
};

class ExtentScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openvdb::initialize();
    dir_ = new std::string(vdbtest::makeTempDir("extent_scan"));
    for (int32_t j = 0; j < 200; ++j)
      if (j != 57) writeFrame(*dir_, j, j == 199 ? 0.5 : 1.0);
  }
  static void TearDownTestSuite() {
    vdbtest::removeDir(*dir_);
    delete dir_;
  }
  static std::string* dir_;
};
std::string* ExtentScan::dir_ = nullptr;

}  // namespace

TEST_F(ExtentScan, UnionOfTheFramesFoundWithTheLastVoxelSize) {
  // The expected union, from each readable frame's own bounds.
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  int read = 0;
  for (int32_t j = 0; j < 200; ++j) {
    VolumeWorldBounds b{};
    if (!readDensityWorldBounds(framePath(*dir_, j).c_str(), &b)) continue;
    ++read;
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], b.worldMin[c]);
      hi[c] = std::max(hi[c], b.worldMax[c]);
    }
  }
  ASSERT_EQ(read, 199) << "frame 57 is missing";

  const SequenceExtent e = scanSequenceExtent(framePath(*dir_, 12).c_str(), true, nullptr);
  ASSERT_EQ(e.extentValid, 1);
  for (int c = 0; c < 3; ++c) {
    EXPECT_DOUBLE_EQ(e.minimum[c], lo[c]) << c;
    EXPECT_DOUBLE_EQ(e.maximum[c], hi[c]) << c;
  }
  EXPECT_DOUBLE_EQ(e.voxelSize, 0.5) << "the voxel size of frame 199";

  // Not a sequence, no path, a folder without frames: invalid at once.
  struct Case {
    std::string path;
    bool sequence;
  };
  const Case invalid[] = {{framePath(*dir_, 12), false}, {"", true}, {*dir_ + "/none.0001.vdb", true}};
  for (const Case& c : invalid) {
    const SequenceExtent x = scanSequenceExtent(c.path.c_str(), c.sequence, nullptr);
    EXPECT_EQ(x.extentValid, 0) << c.path;
    EXPECT_EQ(x.voxelSize, 1.0);
    EXPECT_EQ(x.maximum[0], 0.0);
  }
}

TEST_F(ExtentScan, WindowAfterHalfASecondAndCancel) {
  RecordingUi rec;
  const SequenceExtent e = scanSequenceExtent(framePath(*dir_, 0).c_str(), true, &rec.ui);
  EXPECT_EQ(e.extentValid, 1);
  EXPECT_EQ(rec.opened, 1);
  EXPECT_EQ(rec.closed, 1);
  // The start reading is 1030; frame i reads 1030 + 30 (i + 1): frame 16
  // (1540) is the first 500 ms or more after the start.
  ASSERT_EQ(rec.statuses.size(), 199u - 16u);
  EXPECT_EQ(rec.statuses.front(), "Reading frame 17 of 199...");
  EXPECT_DOUBLE_EQ(rec.fractions.front(), 16.0 / 199.0);
  EXPECT_EQ(rec.statuses.back(), "Reading frame 199 of 199...");

  RecordingUi cancel;
  cancel.cancelAtShow = 150;
  const SequenceExtent c = scanSequenceExtent(framePath(*dir_, 0).c_str(), true, &cancel.ui);
  EXPECT_EQ(c.extentValid, 0) << "most frames were read, yet Cancel drops them";
  EXPECT_EQ(c.voxelSize, 1.0);
  EXPECT_EQ(cancel.closed, 1);
}

TEST(ExtentScanFolder, WalksOnlyTheFrameNumbersFound) {
  openvdb::initialize();
  const std::string dir = vdbtest::makeTempDir("extent_gaps");
  for (int32_t j : {0, 1, 900000}) writeFrame(dir, j, 1.0);
  RecordingUi rec;
  rec.now = 0;
  rec.ui.ticks = [&rec] { return rec.now += 1000; };  // the window opens at once
  const SequenceExtent e = scanSequenceExtent(framePath(dir, 1).c_str(), true, &rec.ui);
  ASSERT_EQ(e.extentValid, 1);
  ASSERT_EQ(rec.statuses.size(), 3u) << "three files, three frames read";
  EXPECT_EQ(rec.statuses[2], "Reading frame 3 of 3...");
  EXPECT_GE(e.maximum[0], 900000.0);
  vdbtest::removeDir(dir);
}

TEST(ExtentScanFolder, ExportedSequencesAreNotScannedAndTheResolutionIsCached) {
  openvdb::initialize();
  const std::string dir = vdbtest::makeTempDir("extent_meta");
  const std::string path = framePath(dir, 3);
  auto writeExported = [&](float resolution) {
    openvdb::GridPtrVec grids;
    grids.push_back(vdbtest::makeVoxelGrid("density", 1.0, 1, 1, 1, 1.0f));
    grids.push_back(vdbtest::makeVoxelGrid("_nimbra_meta", 1.0, 0, 0, 0, resolution));
    vdbtest::writeVdb(path, grids);
  };
  writeExported(300.0f);
  EXPECT_EQ(metaResolutionCached(path.c_str()), 300);
  RecordingUi rec;
  rec.ui.ticks = [&rec] { return rec.now += 1000; };
  EXPECT_EQ(scanSequenceExtent(path.c_str(), true, &rec.ui).extentValid, 0);
  EXPECT_TRUE(rec.statuses.empty()) << "no frame read, no window";

  // Rewritten with another size: read again.
  openvdb::GridPtrVec more;
  more.push_back(vdbtest::makeFloatGrid("density", 1.0, 0, 8, [](int32_t, int32_t, int32_t) { return 1.0f; }));
  more.push_back(vdbtest::makeVoxelGrid("_nimbra_meta", 1.0, 0, 0, 0, 577.0f));
  vdbtest::writeVdb(path, more);
  EXPECT_EQ(metaResolutionCached(path.c_str()), 577);
  EXPECT_EQ(metaResolutionCached((dir + "/missing.0001.vdb").c_str()), 0);
  EXPECT_EQ(metaResolutionCached(""), 0);
  vdbtest::removeDir(dir);
}

TEST(ExtentScanElapsed, MinutesAndHours) {
  struct Case {
    uint64_t ms;
    const char* text;
  };
  const Case cases[] = {{0, "Elapsed 0:00"},
                        {65000, "Elapsed 1:05"},
                        {3599999, "Elapsed 59:59"},
                        {3725000, "Elapsed 1:02:05"},
                        {36000000 + 61000, "Elapsed 10:01:01"}};
  for (const Case& c : cases) EXPECT_EQ(formatScanElapsed(c.ms), c.text) << c.ms;
}

// The user's scan window on the host's stand-in windows: it comes up after
// 500 ms of the settable clock with the frame's status and the elapsed time,
// and its Cancel (answered after a few updates) ends the scan.
TEST_F(ExtentScan, UserWindowShowsStatusElapsedAndCancels) {
  const std::string title = "Vortan - Scanning Sequence Extent";
  nmbos::clearDialogAnswers();
  nmbos::clearDialogHistory();
  nmbos::setClock(5000);
  ScanProgressUi ui = scanWindowUi();
  const auto ticks = ui.ticks;
  ui.ticks = [ticks] {
    nmbos::advanceClock(100);  // each frame takes a tenth of a second
    return ticks();
  };
  int lastWindow = 0;
  const auto open = ui.open;
  ui.open = [&](const char* t) {
    const bool ok = open(t);
    lastWindow = nmbos::dialogHistory().empty() ? 0 : 1;
    return ok;
  };
  std::string status, timeline;
  double fraction = -1.0;
  const auto show = ui.show;
  int shown = 0;
  bool handled = false;
  ui.show = [&](const std::string& s, double f) {
    // A message that arrives while the scan runs is dispatched by it.
    if (shown == 0) nmbos::postMessage([&handled] { handled = true; });
    nmbos::advanceClock(100);  // the frames after the window opened take their time too
    show(s, f);
    if (++shown == 1) {
      status = s;
      fraction = f;
    }
  };
  // The scan window's id: the next one after this probe.
  const int probe = nmbos::progressOpen("probe", "");
  nmbos::progressClose(probe);
  const SequenceExtent e = scanSequenceExtent(framePath(*dir_, 0).c_str(), true, &ui);
  EXPECT_EQ(e.extentValid, 1);
  EXPECT_EQ(lastWindow, 1);
  EXPECT_TRUE(handled);
  EXPECT_EQ(nmbos::pendingMessages(), 0);
  // The elapsed time counts from the scan's start at 5000, not from the
  // window's opening at 5600: the last of 195 frames shown reads 25100.
  EXPECT_EQ(nmbos::progressState(probe + 1).timeline, "Elapsed 0:20");
  // Start at 5100; frame i reads 5100 + 100 (i + 1): frame 4 is the first at
  // 500 ms or more.
  EXPECT_EQ(status, "Reading frame 5 of 199...");
  EXPECT_DOUBLE_EQ(fraction, 4.0 / 199.0);
  bool sawWindow = false;
  for (const nmbos::DialogRecord& d : nmbos::dialogHistory())
    sawWindow = sawWindow || (d.kind == nmbos::DialogKind::Progress && d.title == title);
  EXPECT_TRUE(sawWindow);

  nmbos::setDialogAnswer(title, "cancel@20");
  const SequenceExtent c = scanSequenceExtent(framePath(*dir_, 0).c_str(), true, &ui);
  EXPECT_EQ(c.extentValid, 0);
  nmbos::clearDialogAnswers();
  nmbos::useRealClock();
}

// The scan window's bar is painted by the export windows' bar painter, in
// its place of the client area, at the fraction the scan last showed.
TEST(ExtentScanWindow, BarPaintedAtTheShownFraction) {
  nmbos::clearDialogAnswers();
  nmbos::setClock(0);  // the glint stays off the bar
  const ScanProgressUi& ui = scanWindowUi();
  ui.begin();
  ASSERT_TRUE(ui.open("Vortan - Scanning Sequence Extent"));
  ui.show("Reading frame 1 of 4...", 0.25);
  nmbos::TextBitmap client;
  client.width = 460;
  client.height = 188;
  client.pixels.assign(size_t(client.width) * size_t(client.height), 0u);
  paintScanWindowControls(client);
  ui.close();
  nmbos::useRealClock();
  const auto at = [&](int x, int y) { return client.pixels[size_t(y) * size_t(client.width) + size_t(x)]; };
  EXPECT_EQ(at(26, 52), 0xFF4CC26Cu) << "fill RGB 76, 194, 108";
  EXPECT_EQ(at(26 + 101, 77), 0xFF4CC26Cu) << "a quarter of 408 columns filled";
  EXPECT_EQ(at(26 + 102, 52), 0xFF38383Cu) << "track RGB 56, 56, 60";
  EXPECT_EQ(at(26 + 407, 77), 0xFF38383Cu);
  EXPECT_EQ(at(25, 60), 0u);
  EXPECT_EQ(at(26 + 408, 60), 0u);
  EXPECT_EQ(at(100, 51), 0u);
  EXPECT_EQ(at(100, 78), 0u);
}

// The scan window is built like the export's progress window: every child
// holds the export windows' UI font, and its Cancel is painted by their
// button painter in that font; the window that was active is disabled while
// the scan window is up.
TEST(ExtentScanWindow, ChildrenInTheSharedFontAndTheOwnerDisabled) {
  nmbos::clearDialogAnswers();
  const nmbos::Window host = nmbos::createWindow("HostMain", "Host", 1600, 900, nullptr);
  nmbos::setActiveWindow(host);
  const ScanProgressUi& ui = scanWindowUi();
  ui.begin();
  ASSERT_TRUE(ui.open("Vortan - Scanning Sequence Extent"));
  ui.show("Reading frame 2 of 4...", 0.25);
  const std::vector<nmbos::Window> scans = nmbos::windowsOfClass("VortanScanProgress");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_FALSE(nmbos::isWindowEnabled(host));
  const std::optional<nmbos::WindowRecord> frame = nmbos::windowRecord(scans[0]);
  EXPECT_EQ(frame->width, 460);
  EXPECT_EQ(frame->height, 188);
  const std::vector<nmbos::Window> children = nmbos::childWindows(scans[0]);
  ASSERT_EQ(children.size(), 4u);
  const nmbos::TextFont& shared = uiFont();
  for (nmbos::Window c : children) {
    const std::optional<nmbos::WindowRecord> r = nmbos::windowRecord(c);
    ASSERT_TRUE(r->font.has_value()) << r->text;
    EXPECT_EQ(r->font->face, shared.face);
    EXPECT_EQ(r->font->height, shared.height);
    EXPECT_EQ(r->font->weight, shared.weight);
  }
  EXPECT_EQ(nmbos::windowRecord(children[0])->text, "Reading frame 2 of 4...");
  EXPECT_EQ(nmbos::windowRecord(children[3])->text, "Cancel");

  nmbos::TextBitmap client, expected;
  client.width = expected.width = 460;
  client.height = expected.height = 188;
  client.pixels.assign(size_t(460 * 188), 0u);
  expected.pixels = client.pixels;
  paintScanWindowControls(client);
  drawOwnerButton(expected, {170, 128, 290, 162}, "Cancel", false, shared);
  bool textDrawn = false;
  for (int y = 128; y < 162; ++y)
    for (int x = 170; x < 290; ++x) {
      const size_t i = size_t(y) * 460 + size_t(x);
      ASSERT_EQ(client.pixels[i], expected.pixels[i]) << x << "," << y;
      textDrawn = textDrawn || (client.pixels[i] & 0xFFFFFF) == DarkLook::kText;
    }
  EXPECT_TRUE(textDrawn);

  ui.close();
  EXPECT_TRUE(nmbos::isWindowEnabled(host));
  EXPECT_TRUE(nmbos::windowsOfClass("VortanScanProgress").empty());
  nmbos::setActiveWindow(nullptr);
  nmbos::destroyWindow(host);
}
