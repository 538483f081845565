// Both plug-ins loaded, run, unloaded and loaded again in one process, as a
// host does when it purges its plug-ins or opens another project: every
// session renders, to the bit, the frames a process of its own renders,
// whichever plug-in the process ran before it and however often.
#include "program_fixture.h"

#include "host.h"
#include "presses.h"
#include "vdb_test_files.h"

#include <nmb_os/dialogs.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace vhost {
namespace {

constexpr int kFrames = 2;  // the second frame steps the simulation of the first

// One plug-in's session: its comp, and the volume its File button opens
// (none for the simulation).
struct Session {
  const char* name;
  const char* plugin;
  std::string scene;
  std::string volume;
};

class PluginReload : public ProgramFixture {
 protected:
  // The frames a process of its own renders, as its files hold them.
  std::vector<ImageRGBA> renderedAlone(const Session& s) {
    const std::string press = s.volume.empty() ? "" : " --press File --dialog " + quoted("open=" + s.volume);
    const Outcome r = run("-q --no-progress -s " + s.scene + " -f 0-" + std::to_string(kFrames - 1) +
                              " -b 32 -o " + s.name + ".%04d.exr" + press,
                          s.plugin);
    EXPECT_EQ(r.code, 0) << s.name << ": " << r.err;
    std::vector<ImageRGBA> frames(kFrames);
    for (int f = 0; f < kFrames; ++f) {
      std::string error;
      const std::string path = (dir / (std::string(s.name) + ".000" + std::to_string(f) + ".exr")).string();
      EXPECT_TRUE(readImage(path, frames[size_t(f)], error)) << error;
    }
    return frames;
  }

  // The same frames from a session in this process, as the program's file
  // holds them (written and read back); the session closes the plug-in when
  // it ends.
  std::vector<ImageRGBA> renderedHere(const Session& s) {
    HostOptions opt;
    opt.pluginPath = s.plugin;
    opt.quiet = true;
    opt.bitDepth = 32;
    std::vector<ImageRGBA> frames(kFrames);
    HostSession host(Scene::load(s.scene), opt);
    host.start();
    if (!s.volume.empty()) {
      nmbos::setDialogAnswer("open", s.volume);
      Press press;
      press.text = press.key = "File";
      const PressResult pressed = pressAsUser(host, press);
      nmbos::clearDialogAnswers();
      EXPECT_EQ(pressed.code, 0) << s.name << ": " << pressed.message;
    }
    for (int f = 0; f < kFrames; ++f) {
      ImageRGBA image;
      const CommandResult r = host.renderFrame(f, image);
      EXPECT_EQ(r.err, PF_Err_NONE) << s.name << " frame " << f << ": " << r.message;
      const std::string path = (dir / "here.exr").string();
      std::string error;
      EXPECT_TRUE(writeExr(path, image, error) && readImage(path, frames[size_t(f)], error)) << error;
    }
    host.finish();
    return frames;
  }
};

// Values of two frames that differ (every channel of every pixel, as bits).
size_t differingValues(const ImageRGBA& a, const ImageRGBA& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return SIZE_MAX;
  size_t differ = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    differ += std::memcmp(&a.pixels[i], &b.pixels[i], sizeof(float)) != 0;
  return differ;
}

double alphaSum(const ImageRGBA& img) {
  double sum = 0.0;
  for (size_t i = 3; i < img.pixels.size(); i += 4) sum += img.pixels[i];
  return sum;
}

// The simulation and the volume effect in turn (S R R S S R): each after the
// other, each after itself, each loaded for the third time. Every session's
// frames equal its own process's.
TEST_F(PluginReload, EachPluginLoadedAgainRendersWhatItsOwnProcessRenders) {
  const std::string volume = (dir / "smoke.vdb").string();
  vdbtest::writeVdb(volume, vdbtest::makeSmokeFrame(16, 0.1));
  json comp = json::parse(R"({
    "comp": {"width": 64, "height": 40, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
  })");
  const Session sim{"sim", VORTAN_PLUGIN, scene(comp, "sim.json"), ""};
  // The volume whole in view, its edges and core on different pixels.
  comp["layers"].push_back(json::parse(R"({"id": 9, "name": "Camera", "type": "camera", "camera": {"zoom": 89},
    "transform": {"position": [32, 20, -175], "point_of_interest": [32, 20, 0]}})"));
  const Session render{"render", VORTAN_RENDER_PLUGIN, scene(comp, "render.json"), volume};
  const std::vector<ImageRGBA> simAlone = renderedAlone(sim);
  const std::vector<ImageRGBA> renderAlone = renderedAlone(render);
  ASSERT_EQ(simAlone.size(), size_t(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_GT(alphaSum(simAlone[size_t(f)]), 0.0) << "the simulation's frame " << f << " is empty";
    ASSERT_GT(alphaSum(renderAlone[size_t(f)]), 0.0) << "the volume's frame " << f << " is empty";
  }
  int session = 0;
  for (const Session* s : {&sim, &render, &render, &sim, &sim, &render}) {
    const std::vector<ImageRGBA> here = renderedHere(*s);
    void* still = dlopen(s->plugin, RTLD_NOW | RTLD_NOLOAD);
    if (still) dlclose(still);
    EXPECT_EQ(still, nullptr) << s->name << " stayed loaded after its session: the case is not made";
    const std::vector<ImageRGBA>& alone = s == &sim ? simAlone : renderAlone;
    for (int f = 0; f < kFrames; ++f)
      EXPECT_EQ(differingValues(here[size_t(f)], alone[size_t(f)]), 0u)
          << "session " << session << " (" << s->name << "), frame " << f << ": alpha sum " << alphaSum(here[size_t(f)])
          << " against " << alphaSum(alone[size_t(f)]) << " alone";
    ++session;
  }
}

}  // namespace
}  // namespace vhost
