// Stacked render-effect instances gathered as Combine sources in the headless
// host: a pass-through stack A, B, C, an instance that renders owning what is
// above it, an instance without a file, and the timing fields that travel
// with a source. Files come from each instance's answer to the instance
// query (its sequence data).
#include "render_effect/frame/combine_sources.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_sequence_data.h"

#include <host.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

PF_Err ownEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
  return renderEffectMain(cmd, in, out, params, output, extra);
}

struct Instance {
  bool passThrough;
  const char* path;  // "" = no file
  nlohmann::json more = nlohmann::json::object();
};

// One layer holding the instances top to bottom, each with its Pass Through
// and its file.
struct Stack {
  explicit Stack(const std::vector<Instance>& stack, double layerStart = 0.0) {
    nlohmann::json effects = nlohmann::json::array();
    for (const Instance& i : stack) {
      nlohmann::json controls = i.more;
      controls["#2"] = i.passThrough ? 1 : 0;
      effects.push_back({{"controls", controls}});
    }
    const nlohmann::json scene = {
        {"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 8}}},
        {"layers", {{{"id", 7}, {"name", "Plume"}, {"type", "solid"}, {"start", layerStart}, {"effects", effects}}}}};
    vhost::HostOptions opt;
    opt.pluginPath = VORTAN_RENDER_PLUGIN;
    opt.quiet = true;
    opt.entryPoint = ownEntry;
    host = std::make_unique<vhost::HostSession>(vhost::Scene::parse(scene, "."), opt);
    host->start();
    for (size_t k = 0; k < stack.size(); ++k) {
      auto* d = *reinterpret_cast<RenderSequenceData**>(host->instances()[k]->sequenceData);
      writeStoredPath(d->path, stack[k].path);
      d->isSequence = 1;
      d->firstFrame = int32_t(10 * k);
    }
  }
  ~Stack() { host->finish(); }
  // The instance's sources after `already` (the layer's own Combine files).
  std::vector<std::string> gather(size_t k, A_long time = 0, std::vector<CombineSource>* out = nullptr,
                                  const std::vector<std::string>& already = {}) {
    PF_InData in = host->makeInData(*host->instances()[k], time);
    std::vector<CombineSource> sources(already.size());
    for (size_t i = 0; i < already.size(); ++i) sources[i].path = already[i];
    collectCombineSources(&in, sources, ColourSettings{});
    std::vector<std::string> paths;
    for (const CombineSource& s : sources) paths.push_back(s.path);
    if (out) *out = sources;
    return paths;
  }
  std::unique_ptr<vhost::HostSession> host;
};

using Paths = std::vector<std::string>;

}  // namespace

TEST(CombineSources, PassThroughStacksGatherTopDown) {
  struct Case {
    const char* name;
    std::vector<Instance> stack;
    Paths gathered[3];  // by A, B, C
  };
  const Case cases[] = {
      {"A and B pass through", {{true, "/a.0001.vdb"}, {true, "/b.0001.vdb"}, {false, "/c.0001.vdb"}},
       {{}, {"/a.0001.vdb"}, {"/a.0001.vdb", "/b.0001.vdb"}}},
      {"B renders and owns A", {{true, "/a.0001.vdb"}, {false, "/b.0001.vdb"}, {false, "/c.0001.vdb"}},
       {{}, {"/a.0001.vdb"}, {}}},
      {"A without a file adds nothing", {{true, ""}, {true, "/b.0001.vdb"}, {false, "/c.0001.vdb"}},
       {{}, {}, {"/b.0001.vdb"}}},
  };
  // The layer's own Combine file stays first whatever the instances above do.
  const std::string own = "/combined.0001.vdb";
  for (const Case& c : cases) {
    Stack s(c.stack);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(s.gather(k), c.gathered[k]) << c.name << ", instance " << k;
      Paths withOwn = {own};
      withOwn.insert(withOwn.end(), c.gathered[k].begin(), c.gathered[k].end());
      EXPECT_EQ(s.gather(k, 0, nullptr, {own}), withOwn) << c.name << ", instance " << k << " after its own file";
    }
  }
}

TEST(CombineSources, TimingAndFileFieldsTravelWithTheSource) {
  Stack s({{true, "/a.0001.vdb", {{"#17", 1}, {"#18", 40}, {"#15", 3}}},
           {true, "/b.0001.vdb", {{"#15", -2}}},
           {false, "/c.0001.vdb"}});
  std::vector<CombineSource> sources;
  s.gather(2, 0, &sources);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].timeOverride, 1);
  EXPECT_EQ(sources[0].overrideFrame, 40);
  EXPECT_EQ(sources[0].frameOffset, 3);
  EXPECT_EQ(sources[1].timeOverride, 0);
  EXPECT_EQ(sources[1].frameOffset, -2);
  for (const CombineSource& c : sources) {
    EXPECT_EQ(c.stacked, 1);
    EXPECT_EQ(c.isSequence, 1);
    EXPECT_EQ(c.resolution, 0);
    EXPECT_EQ(c.densityScale, 1.0f);
    EXPECT_EQ(c.tint[2], 1.0f);
    EXPECT_EQ(c.transformLayerId, 0u) << "no Link Layer";
  }
  EXPECT_EQ(sources[0].firstFrame, 0);
  EXPECT_EQ(sources[1].firstFrame, 10);
  EXPECT_TRUE(s.host->outstandingReferences().empty());
}

// The stacked controls are read at the comp time of the reader's current
// time: on a layer that starts at 2 s, layer time 1 s is comp time 3 s.
TEST(CombineSources, StackedControlsAreReadAtCompTimeOnALayerThatStartsLate) {
  // Keyed in comp time: 0 at 0 s and 60 at 6 s (10 a second).
  const nlohmann::json ramp = {{"keys", {{0.0, 0.0}, {6.0, 60.0}}}};
  Stack s({{true, "/a.0001.vdb", {{"#17", 1}, {"#18", ramp}, {"#15", ramp}}}, {false, "/c.0001.vdb"}}, 2.0);
  const A_long scale = A_long(s.host->timeScale());
  struct Case { double layerSeconds; int32_t due; };
  for (const Case c : {Case{0.0, 20}, Case{1.0, 30}, Case{4.0, 60}}) {
    std::vector<CombineSource> sources;
    s.gather(1, A_long(c.layerSeconds * scale), &sources);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].overrideFrame, c.due) << "layer time " << c.layerSeconds;
    EXPECT_EQ(sources[0].frameOffset, c.due) << "layer time " << c.layerSeconds;
  }
  EXPECT_TRUE(s.host->outstandingReferences().empty());
}

// A stacked source's look is read at that instance's frame: its breakup
// phase is Morph Speed x frame / 25, the frame being the Override Frame
// while Time Override is on, else the current frame (the current time over
// the time step, not the time itself).
TEST(CombineSources, StackedLookIsReadAtTheSourcesFrame) {
  Stack s({{true, "/a.0001.vdb", {{"#143", 1.6}}},
           {true, "/b.0001.vdb", {{"#143", 2.3}, {"#17", 1}, {"#18", 40}}},
           {false, "/c.0001.vdb"}});
  const A_long step = s.host->frameDuration();
  ASSERT_GT(step, 1);
  std::vector<CombineSource> sources;
  s.gather(2, 7 * step, &sources);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_FLOAT_EQ(sources[0].look.breakupPhase, 1.6f * 7.0f / 25.0f);
  EXPECT_FLOAT_EQ(sources[1].look.breakupPhase, 2.3f * 40.0f / 25.0f);
}

TEST(CombineSources, SixteenAtMost) {
  std::vector<Instance> stack(18, Instance{true, "/p.0001.vdb"});
  stack.push_back({false, "/own.0001.vdb"});
  Stack s(stack);
  std::vector<CombineSource> sources(3);  // already in the list: they count
  PF_InData in = s.host->makeInData(*s.host->instances()[18], 0);
  collectCombineSources(&in, sources, ColourSettings{});
  EXPECT_EQ(sources.size(), 16u);
}
