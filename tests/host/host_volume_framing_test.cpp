// Where VortanRender places a volume file that carries no simulation
// resolution, run through the vortan_host program on a 320 x 180 comp. The
// volume's index box (voxel i covering i - 0.5 to i + 0.5; for a sequence
// the union of its frames) is centred on the comp's centre at depth 0 with
// its longest side K as wide as the comp's longer side M = 320 there: a
// camera d comp pixels in front of the comp stands d K / M voxels from the
// box's centre. Without a comp camera the host's default camera looks at
// the comp's centre: a 50 mm lens on 36 mm film, its image-plane distance
// and its distance d both W / 2 / tan(19.8 degrees) = 444.4 comp pixels (as
// far as the comp's own camera pulled back in the test, and farther than
// the K the plug-in would take with no camera at all, so the near face is
// drawn smaller than that would). The box's front face, at depth
// D = d K / M - dz / 2 for a box dz voxels deep, is drawn at W / 2 + Z (x -
// centre x) / D across and H / 2 - Z (y - centre y) / D down, Z the
// image-plane distance: the drawn extents below are computed that way by
// hand, with and without a camera. A camera that shows less than half of the
// box is warned about.
#include "program_fixture.h"

#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vhost {
namespace {

constexpr int kWidth = 320, kHeight = 180;
constexpr double kLonger = 320.0;
// The host's default camera: 50 mm on a 36 mm film width, 39.6 degrees across.
const double kDefaultZoom = kWidth / 2.0 / std::tan(39.5978 * M_PI / 360.0);

struct Camera {
  bool present = false;
  double x = 160.0, distance = kDefaultZoom, zoom = kDefaultZoom;  // comp pixels
};

json framingComp(const Camera& cam) {
  json j = json::parse(R"({
    "comp": {"width": 320, "height": 180, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0],
                "effects": [{"controls": {"Smoke Density": 40}}]}]
  })");
  if (cam.present) {
    json c = json::parse(R"({"id": 10, "name": "Camera", "type": "camera"})");
    c["camera"]["zoom"] = cam.zoom;
    c["transform"]["position"] = {cam.x, 90.0, -cam.distance};
    c["transform"]["point_of_interest"] = {cam.x, 90.0, 0.0};
    j["layers"].insert(j["layers"].begin(), c);
  }
  return j;
}

struct Box {
  int lo[3], hi[3];  // inclusive index bounds
};

// A dense box of density 1 stored with the given transform.
openvdb::FloatGrid::Ptr denseBox(const Box& b, openvdb::math::Transform::Ptr xform) {
  openvdb::initialize();
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName("density");
  grid->setTransform(xform);
  auto acc = grid->getAccessor();
  for (int z = b.lo[2]; z <= b.hi[2]; ++z)
    for (int y = b.lo[1]; y <= b.hi[1]; ++y)
      for (int x = b.lo[0]; x <= b.hi[0]; ++x) acc.setValue(openvdb::Coord(x, y, z), 1.0f);
  return grid;
}

// A pixel rectangle: left, top, right, bottom.
struct Rect {
  double left = -1, top = -1, right = -1, bottom = -1;
};

// The outer edges of the pixels with any alpha (above 0.02); -1 when none.
Rect drawnRect(const ImageRGBA& img) {
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.pixels[(size_t(y) * img.width + x) * 4 + 3] > 0.02f) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0) return {};
  return {double(x0), double(y0), double(x1 + 1), double(y1 + 1)};
}

// The box's front face as the rule draws it, and one voxel of that face in
// pixels.
Rect ruleRect(const Box& b, const Camera& cam, double* voxelPixels) {
  double K = 0, c[3];
  for (int a = 0; a < 3; ++a) {
    K = std::max(K, double(b.hi[a] - b.lo[a] + 1));
    c[a] = 0.5 * (b.lo[a] + b.hi[a]);
  }
  const double depth = cam.distance * K / kLonger - 0.5 * (b.hi[2] - b.lo[2] + 1);
  const double s = cam.zoom / depth;
  *voxelPixels = s;
  const double centreX = kWidth / 2.0 + (160.0 - cam.x);  // the camera's offset moves the picture
  return {centreX + s * (b.lo[0] - 0.5 - c[0]), kHeight / 2.0 - s * (b.hi[1] + 0.5 - c[1]),
          centreX + s * (b.hi[0] + 0.5 - c[0]), kHeight / 2.0 - s * (b.lo[1] - 0.5 - c[1])};
}

class VolumeFraming : public ProgramFixture {
 protected:
  Outcome render(const std::string& file, const Camera& cam) {
    return run("-q --no-progress -s " + scene(framingComp(cam)) + " -f 0-0 -b 16 -o v.%04d.png --press File --dialog " +
                   quoted("open=" + file),
               VORTAN_RENDER_PLUGIN);
  }
  Rect drawn() {
    ImageRGBA img;
    std::string error;
    EXPECT_TRUE(readImage((dir / "v.0000.png").string(), img, error)) << error;
    EXPECT_EQ(img.width, kWidth);
    EXPECT_EQ(img.height, kHeight);
    return drawnRect(img);
  }
  // Writes the box as a single file (".vdb" or ".nvdb") or as a two-frame
  // sequence (".0000.vdb"), its voxels turned by `degrees` when not 0.
  std::string write(const std::string& name, const std::string& kind, const Box& b, double degrees) {
    auto xform = openvdb::math::Transform::createLinearTransform(0.07);
    if (degrees != 0.0) {
      xform->postRotate(degrees * M_PI / 180.0, openvdb::math::X_AXIS);
      xform->postRotate(0.7 * degrees * M_PI / 180.0, openvdb::math::Z_AXIS);
    }
    xform->postTranslate(openvdb::Vec3d(1.3, -0.4, 2.1));
    const openvdb::GridPtrVec grids{denseBox(b, xform)};
    const std::string file = (dir / (name + kind)).string();
    if (kind == ".nvdb") {
      vdbtest::writeNvdb(file, grids, false, false);
    } else {
      vdbtest::writeVdb(file, grids);
      if (kind == ".0000.vdb") vdbtest::writeVdb((dir / (name + ".0001.vdb")).string(), grids);
    }
    return file;
  }
};

// A small box whose longest side (16 voxels, index 0..15) runs along z, a
// box off the origin with three different sides, longest along z, and one
// longest across the view (40 x 10 x 30 voxels), framed without and with a
// comp camera pulled back from 444 to 950 pixels (a cube shows whole from
// there); the sequence of the second box drawn from voxels turned 23 degrees
// about x and 16.1 about z lands where the unturned one does.
TEST_F(VolumeFraming, ABoxIsDrawnWhereItsIndexBoxProjects) {
  struct Case {
    const char* name;
    const char* kind;
    Box box;
    double degrees;
    bool overflowsWithoutCamera;  // at the comp's left and right
  };
  const Box off{{37, -22, 11}, {56, -11, 58}};
  const Case cases[] = {
      {"small", ".vdb", {{3, 5, 0}, {8, 7, 15}}, 0.0, false},
      {"off", ".nvdb", off, 0.0, false},
      {"offseq", ".0000.vdb", off, 0.0, false},
      {"turnedseq", ".0000.vdb", off, 23.0, false},
      {"wide", ".vdb", {{-31, 8, 5}, {8, 17, 34}}, 0.0, true},
  };
  Camera pulledBack;
  pulledBack.present = true;
  pulledBack.distance = 950.0;
  pulledBack.zoom = 444.0;
  for (const Case& c : cases) {
    const std::string file = write(c.name, c.kind, c.box, c.degrees);
    for (const Camera& cam : {Camera{}, pulledBack}) {
      SCOPED_TRACE(std::string(c.name) + (cam.present ? " with a camera" : " without a camera"));
      const Outcome r = render(file, cam);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err.find("outside the frame"), std::string::npos) << r.err;
      double voxel = 0.0;
      const Rect got = drawn(), whole = ruleRect(c.box, cam, &voxel);
      // What of the front face the frame shows: the front face is drawn
      // whole (it holds every other section of a box centred in the view);
      // without a camera it is larger than the longest side at depth 0, so
      // a box longest across the view overflows the frame at its sides.
      const Rect want{std::max(whole.left, 0.0), std::max(whole.top, 0.0), std::min(whole.right, double(kWidth)),
                      std::min(whole.bottom, double(kHeight))};
      std::printf("%s%s: drawn x %.0f..%.0f y %.0f..%.0f, by the rule x %.1f..%.1f y %.1f..%.1f (voxel %.1f px)\n",
                  c.name, cam.present ? " (camera)" : "", got.left, got.right, got.top, got.bottom, whole.left,
                  whole.right, whole.top, whole.bottom, voxel);
      ASSERT_EQ(whole.left < 0.0 || whole.right > kWidth, c.overflowsWithoutCamera && !cam.present);
      ASSERT_TRUE(whole.top >= 0.0 && whole.bottom <= kHeight);
      // The centre within a third of a voxel.
      EXPECT_NEAR(0.5 * (got.left + got.right), 0.5 * (want.left + want.right), voxel / 3);
      EXPECT_NEAR(0.5 * (got.top + got.bottom), 0.5 * (want.top + want.bottom), voxel / 3);
      // Each edge within one voxel (the density's edge is filtered over a
      // voxel).
      EXPECT_NEAR(got.left, want.left, voxel);
      EXPECT_NEAR(got.right, want.right, voxel);
      EXPECT_NEAR(got.top, want.top, voxel);
      EXPECT_NEAR(got.bottom, want.bottom, voxel);
    }
  }
}

// A camera moved 900 pixels to the right of the comp's centre shows none of
// the volume: the frame is empty and a warning says so, once, with how to
// frame it; one moved 150 pixels shows part of it and says nothing.
TEST_F(VolumeFraming, AVolumeOutsideThePictureIsWarnedAbout) {
  const std::string file = write("aside", ".0000.vdb", {{37, -22, 11}, {56, -11, 58}}, 0.0);
  Camera aside;
  aside.present = true;
  aside.distance = 950.0;
  aside.zoom = 444.0;
  aside.x = 160.0 + 900.0;
  Outcome r = run("-q --no-progress -s " + scene(framingComp(aside)) + " -f 0-1 -b 16 -o v.%04d.png --press File " +
                      "--dialog " + quoted("open=" + file),
                  VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(drawn().right, 0.0) << "nothing is drawn";
  const std::string said = "the volume of " + file + " lies wholly outside the frame (0% in view): ";
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once for the sequence\n" << r.err;
  EXPECT_NE(r.err.find("aim the comp camera there and pull it back, or render without a comp camera", at), std::string::npos)
      << r.err;
  aside.x = 160.0 + 150.0;
  r = render(file, aside);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_GT(drawn().right, 0.0);
  EXPECT_EQ(r.err.find("outside the frame"), std::string::npos) << r.err;
}

// A roundish box (40 x 36 x 38 voxels) seen through the host's default
// camera overflows the frame on every side: the picture is all volume,
// without an edge, and a warning says so once for the sequence, with the
// share in view (the frame's area over the front face's, drawn by the rule)
// and a camera that shows it whole; through that camera the box shows whole
// and nothing is said.
TEST_F(VolumeFraming, AVolumeThatOverflowsTheFrameOnEverySideIsWarnedAbout) {
  const Box box{{-7, 3, 12}, {32, 38, 49}};
  const std::string file = write("round", ".0000.vdb", box, 0.0);
  Outcome r = run("-q --no-progress -s " + scene(framingComp(Camera{})) + " -f 0-1 -b 16 -o v.%04d.png --press File " +
                      "--dialog " + quoted("open=" + file),
                  VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  const Rect all = drawn();
  EXPECT_EQ(all.left, 0.0);
  EXPECT_EQ(all.top, 0.0);
  EXPECT_EQ(all.right, double(kWidth));
  EXPECT_EQ(all.bottom, double(kHeight));
  double voxel = 0.0;
  const Rect face = ruleRect(box, Camera{}, &voxel);
  const double inView = 100.0 * kWidth * kHeight / ((face.right - face.left) * (face.bottom - face.top));
  const std::string said = "the volume of " + file + " overflows the frame on every side (";
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once for the sequence\n" << r.err;
  EXPECT_NEAR(std::atof(r.err.c_str() + at + said.size()), inView, 1.0) << r.err;
  const std::string how = "so it shows as a blur without edges: ";
  EXPECT_EQ(r.err.find(how, at), r.err.find("% of it in view), ", at) + std::strlen("% of it in view), ")) << r.err;
  EXPECT_NE(r.err.find("pull the camera back to see all of it (on this 320 x 180 comp, a camera layer of zoom 444 at "
                       "[160, 90, -950] shows a cube as wide as the comp whole)",
                       at),
            std::string::npos)
      << r.err;
  Camera told;
  told.present = true;
  told.zoom = 444.0;
  told.distance = 950.0;
  r = render(file, told);
  EXPECT_EQ(r.code, 0) << r.err;
  const Rect whole = drawn();
  EXPECT_GT(whole.left, 0.0);
  EXPECT_GT(whole.top, 0.0);
  EXPECT_LT(whole.right, double(kWidth));
  EXPECT_LT(whole.bottom, double(kHeight));
  EXPECT_EQ(r.err.find("overflows the frame"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vhost
