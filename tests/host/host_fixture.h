// The host tests' comp and fixture: a 16 x 8 comp with one instance of the
// test plug-in, started with the options a test gives.
#pragma once

#include "host.h"

#include <gtest/gtest.h>

#include <memory>

namespace vhost {

// A 16 x 8 comp at 24 fps with a red 4 x 2 solid and a grey solid carrying
// one instance of the test plug-in.
inline nlohmann::json baseScene() {
  return nlohmann::json::parse(R"({
    "comp": {"width": 16, "height": 8, "fps": 24, "duration": 1},
    "layers": [
      {"id": 5, "name": "Red", "type": "solid", "width": 4, "height": 2, "color": [1, 0, 0, 1],
       "transform": {"position": [10, 4]}},
      {"id": 1, "name": "Base", "type": "solid", "color": [0.5, 0.5, 0.5, 1],
       "effects": [{"controls": {}}]}
    ]
  })");
}

class HostFixture : public ::testing::Test {
 protected:
  void startWith(const nlohmann::json& scene, int bits = 8) {
    HostOptions opt = options;
    opt.pluginPath = HOST_TEST_PLUGIN;
    opt.bitDepth = bits;
    opt.quiet = true;
    host = std::make_unique<HostSession>(Scene::parse(scene, "."), opt);
    host->start();
  }
  nlohmann::json& controls(nlohmann::json& scene) { return scene["layers"][1]["effects"][0]["controls"]; }
  const float* px(const ImageRGBA& img, int x, int y) { return &img.pixels[(size_t(y) * img.width + x) * 4]; }
  template <typename Suite>
  const Suite* suite(const char* name, A_long version) {
    const void* p = nullptr;
    EXPECT_EQ(hostBasicSuite()->AcquireSuite(name, version, &p), kSPNoError) << name;
    return static_cast<const Suite*>(p);
  }
  HostOptions options;  // set before startWith
  std::unique_ptr<HostSession> host;
};

}  // namespace vhost
