// Smart pre-render of the render effect through the headless host, with the
// real smart render after it: the request and its fields (fileFrame, still
// comps, preview downsampling, no camera), the render-cache key repeating for
// an unchanged frame and changing with the look, a Combine file or a cutter,
// the Pass Through key, a pass-through stack A, B, C rendered merged, an
// occlusion matte evicted or resized between pre-render and render, each
// volume placed by the file of the frame it plays, and a frame drawn from
// one version of each of its files whenever a file is replaced.
#include "fog_sphere_sequence.h"
#include "../frame/frame_log.h"


#include "render_effect/frame/cutter_overlay.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/pre_render_key.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/render_pre_render.h"
#include "render_effect/frame/render_request.h"
#include "render_effect/frame/render_smart_render.h"
#include "render_effect/frame/source_placement.h"
#include "core/debug_log.h"
#include "core/device_array.h"
#include "render_effect/frame/render_control_list.h"
#include "tests/common/control_nudge.h"
#include "render_effect/loading/nvdb_state.h"
#include "tests/loading/vdb_test_files.h"
#include "volume_io/vdb_adapter.h"

#include <host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

PF_Err ownEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
  return renderEffectMain(cmd, in, out, params, output, extra);
}

// Sphere sequences exported at base resolution 64 (the volume's box frames
// the comp): the primary (x from 24), one further left and one further
// right; and the primary without metadata (its extent is scanned). Each in a
// folder of its own, written the first time a test of the program asks for
// it.
std::string writeSequence(int32_t startX, int32_t metaResolution) {
  char tmpl[] = "/tmp/vortan_prer_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fogtest::SphereSequence seq;
  seq.startX = startX;
  seq.metaResolution = metaResolution;
  return fogtest::writeSphereSequence(dir, seq);
}
struct Sequences {
  const std::string& primary() const {
    static const std::string path = writeSequence(24, 64);
    return path;
  }
  const std::string& left() const {
    static const std::string path = writeSequence(12, 64);
    return path;
  }
  const std::string& right() const {
    static const std::string path = writeSequence(40, 64);
    return path;
  }
  const std::string& plain() const {
    static const std::string path = writeSequence(24, 0);
    return path;
  }
};
Sequences sequences() { return {}; }

void clearLayerSources() {
  std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
  g_layerSourceInfo.clear();
}

struct Instance {
  std::string path;  // "" = no file
  json controls = json::object();
};

// The render effect on one layer of a 64 x 36 comp, its instances top to
// bottom, each with its sequence data holding its file; more layers above.
struct Playback {
  explicit Playback(const std::vector<Instance>& stack, const json& moreLayers = json::array(),
                    void (*tweak)(vhost::HostOptions&) = nullptr, int bits = 8) {
    clearLayerSources();
    renderEffectHandlers().smartPreRender = renderEffectSmartPreRender;
    renderEffectHandlers().smartRender = renderEffectSmartRender;
    json effects = json::array();
    for (const Instance& i : stack) effects.push_back({{"controls", i.controls}});
    json layers = moreLayers;
    layers.push_back({{"id", 7}, {"name", "Plume"}, {"type", "solid"}, {"color", {0.2, 0.4, 0.6, 1}},
                      {"effects", effects}});
    const json scene = {{"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 2}}}, {"layers", layers}};
    vhost::HostOptions opt;
    opt.pluginPath = VORTAN_RENDER_PLUGIN;
    opt.quiet = true;
    opt.entryPoint = ownEntry;
    opt.bitDepth = bits;
    if (tweak) tweak(opt);
    host = std::make_unique<vhost::HostSession>(vhost::Scene::parse(scene, "."), opt);
    host->start();
    for (size_t k = 0; k < stack.size(); ++k) {
      RenderSequenceData& d = data(k);
      writeStoredPath(d.path, stack[k].path);
      d.isSequence = 1;
      d.firstFrame = 0;
    }
  }
  ~Playback() {
    host->finish();
    clearLayerSources();
  }
  RenderSequenceData& data(size_t k = 0) {
    return **reinterpret_cast<RenderSequenceData**>(host->instances()[k]->sequenceData);
  }
  // The request of a frame pre-rendered by the first active instance (kept
  // until the next pre-render).
  const RenderRequest& request(int frame) {
    EXPECT_EQ(host->preRenderFrame(frame).err, PF_Err_NONE);
    const void* r = host->preparedRenderData();
    EXPECT_NE(r, nullptr);
    return r ? *static_cast<const RenderRequest*>(r) : empty;
  }
  // The cache key the last pre-render mixed in.
  std::vector<uint8_t> keyOf(int frame) {
    request(frame);
    return host->lastCacheKey();
  }
  PreRenderKey parsedKey(int frame) {
    const std::vector<uint8_t> bytes = keyOf(frame);
    PreRenderKey k{};
    EXPECT_EQ(bytes.size(), sizeof k);
    if (bytes.size() == sizeof k) std::memcpy(&k, bytes.data(), sizeof k);
    return k;
  }
  std::unique_ptr<vhost::HostSession> host;
  RenderRequest empty{};
};

double alphaSum(const vhost::ImageRGBA& img) {
  double s = 0.0;
  for (size_t i = 3; i < img.pixels.size(); i += 4) s += img.pixels[i];
  return s;
}
double alphaCentroidX(const vhost::ImageRGBA& img) {
  double s = 0.0, x = 0.0;
  for (int py = 0; py < img.height; ++py)
    for (int px = 0; px < img.width; ++px) {
      const double a = img.pixels[(size_t(py) * size_t(img.width) + size_t(px)) * 4 + 3];
      s += a;
      x += a * px;
    }
  return s > 0.0 ? x / s : -1.0;
}
void savePng(const std::string& name, const vhost::ImageRGBA& img) {
  std::string error;
  vhost::writePng("/tmp/prer_" + name + ".png", img, 8, error);
}

class PreRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sequences().primary().empty()); }
};

}  // namespace

// The request carries what the controls, the sequence data and the layer's
// source information say, and the frame plays through the real smart render.
TEST_F(PreRenderTest, RequestOfAFrameAndItsRender) {
  Playback p({{sequences().primary()}});
  const RenderRequest& q = p.request(5);
  EXPECT_EQ(q.magic, kRenderSequenceMagic);
  EXPECT_STREQ(q.path, sequences().primary().c_str());
  EXPECT_EQ(q.fileFrame, 5);
  EXPECT_NE(q.layerId, 0u);
  EXPECT_EQ(q.cameraValid, 1);
  EXPECT_EQ(q.planeWidth, 64.0f);
  EXPECT_EQ(q.planeHeight, 36.0f);
  EXPECT_EQ(q.stillTime, 0);
  EXPECT_EQ(q.previewFactor, 1);
  EXPECT_EQ(q.voxelScale, 3);
  EXPECT_EQ(q.renderQuality, 0) << "Fast, the default";
  EXPECT_EQ(q.transparentBackground, 1);
  EXPECT_EQ(q.extent.valid, 0) << "an exported sequence is not scanned";
  EXPECT_EQ(q.referenceResolution, 64) << "the metadata's resolution";
  EXPECT_EQ(q.sourceCount, 0);
  EXPECT_EQ(q.primaryProjectionValid, 0);
  EXPECT_EQ(q.aoRays, 14) << "AO Samples Medium";
  EXPECT_NEAR(q.lightDirection[1], std::sin(45.0 * M_PI / 180.0), 1e-5);

  {
    Playback plain({{sequences().plain()}});
    const RenderRequest& r = plain.request(5);
    EXPECT_EQ(r.extent.valid, 1) << "a sequence without a metadata resolution is scanned";
    EXPECT_EQ(r.referenceResolution, 0);
    EXPECT_GT(r.extent.bounds[3], r.extent.bounds[0]);
  }

  for (int bits : {8, 16, 32}) {
    Playback depth({{sequences().primary()}}, json::array(), nullptr, bits);
    vhost::ImageRGBA first, last;
    ASSERT_EQ(depth.host->renderFrame(0, first).err, PF_Err_NONE) << bits;
    ASSERT_EQ(depth.host->renderFrame(20, last).err, PF_Err_NONE) << bits;
    savePng("frame0_" + std::to_string(bits), first);
    savePng("frame20_" + std::to_string(bits), last);
    EXPECT_GT(alphaSum(first), 1.0) << bits;
    EXPECT_GT(alphaCentroidX(last), alphaCentroidX(first) + 5.0) << "the sphere moves right at " << bits;
  }
}

// Time Override 12.7, Global Frame Offset -3.2 and a first frame of 100 give
// file frame 109; a still comp takes comp frame 0; downsampling sets the
// preview factor.
TEST_F(PreRenderTest, FileFrameStillCompsAndPreviewFactor) {
  {
    Playback p({{sequences().primary(), {{"Time Override", 1}, {"Override Frame", 12.7}, {"Global Frame Offset", -3.2}}}});
    p.data().firstFrame = 100;
    EXPECT_EQ(p.request(4).fileFrame, 109);
    EXPECT_EQ(p.parsedKey(4).fileFrame, 109);
  }
  {
    Playback p({{sequences().primary(), {{"Global Frame Offset", 2}}}},
               json::array(), [](vhost::HostOptions& o) { o.still = true; });
    const RenderRequest& q = p.request(7);
    EXPECT_EQ(q.stillTime, 1);
    EXPECT_EQ(q.fileFrame, 2) << "comp frame 0 at a time step of 0";
  }
  struct Case {
    int dx, dy;
    int32_t factor;
  };
  for (const Case& c : {Case{2, 2, 2}, Case{4, 4, 4}, Case{4, 1, 1}, Case{3, 3, 2}}) {
    Playback p({{sequences().primary()}}, json::array(), nullptr);
    p.host->options().downsampleX = c.dx;
    p.host->options().downsampleY = c.dy;
    EXPECT_EQ(p.request(1).previewFactor, c.factor) << c.dx << " x " << c.dy;
  }
}

// A partial request renders the part of the whole frame it asks for, and a
// downsampled one the whole frame at its size: windows offset differently
// across and down, downsampling by a different factor each way (the preview
// factor stays 1, so the volume is the same). Each pixel is compared with
// the whole frame's at the same place in the frame.
TEST_F(PreRenderTest, PartialAndDownsampledRequestsShowTheWholeFrame) {
  vhost::ImageRGBA whole;
  {
    Playback p({{sequences().primary()}});
    ASSERT_EQ(p.host->renderFrame(5, whole).err, PF_Err_NONE);
  }
  savePng("whole", whole);
  ASSERT_GT(alphaSum(whole), 10.0);
  // Alpha of the whole frame at a position in its pixels, bilinear.
  auto wholeAlpha = [&whole](double x, double y) {
    const int x0 = std::clamp(int(std::floor(x)), 0, whole.width - 1), y0 = std::clamp(int(std::floor(y)), 0, whole.height - 1);
    const int x1 = std::min(x0 + 1, whole.width - 1), y1 = std::min(y0 + 1, whole.height - 1);
    const double fx = std::clamp(x - x0, 0.0, 1.0), fy = std::clamp(y - y0, 0.0, 1.0);
    auto a = [&whole](int px, int py) { return double(whole.pixels[(size_t(py) * size_t(whole.width) + size_t(px)) * 4 + 3]); };
    return (1 - fy) * ((1 - fx) * a(x0, y0) + fx * a(x1, y0)) + fy * ((1 - fx) * a(x0, y1) + fx * a(x1, y1));
  };
  // A downsampled pixel is compared with the whole frame's pixels around
  // it, interpolated: a looser bound there.
  struct Case {
    int dx, dy;
    vhost::HostOptions::Region region;
    int width, height;
    double tolerance;
  };
  const Case cases[] = {{1, 1, {20, 6, 30, 20}, 30, 20, 0.03},
                        {2, 1, {0, 0, 0, 0}, 32, 36, 0.08},
                        {1, 2, {0, 0, 0, 0}, 64, 18, 0.08},
                        {2, 1, {5, 3, 20, 24}, 20, 24, 0.08}};
  for (const Case& c : cases) {
    Playback p({{sequences().primary()}});
    p.host->options().downsampleX = c.dx;
    p.host->options().downsampleY = c.dy;
    p.host->options().region = c.region;
    vhost::ImageRGBA part;
    const std::string name = std::to_string(c.dx) + "x" + std::to_string(c.dy) + "_" + std::to_string(c.region.left) +
                              "_" + std::to_string(c.region.top);
    SCOPED_TRACE(name);
    ASSERT_EQ(p.host->renderFrame(5, part).err, PF_Err_NONE);
    savePng("part_" + name, part);
    ASSERT_EQ(part.width, c.width);
    ASSERT_EQ(part.height, c.height);
    double worst = 0.0, sum = 0.0;
    for (int y = 0; y < part.height; ++y)
      for (int x = 0; x < part.width; ++x) {
        const double a = part.pixels[(size_t(y) * size_t(part.width) + size_t(x)) * 4 + 3];
        sum += a;
        const double want = wholeAlpha((c.region.left + x + 0.5) * c.dx - 0.5, (c.region.top + y + 0.5) * c.dy - 0.5);
        worst = std::max(worst, std::fabs(a - want));
      }
    EXPECT_GT(sum, 5.0) << "the window holds the sphere";
    EXPECT_LT(worst, c.tolerance) << "largest alpha difference from the whole frame";
  }
}

// Without the effect's camera matrix the request has no camera: no cutter
// poses, no Link Layer, and the frame still comes back whole.
TEST_F(PreRenderTest, NoCamera) {
  const json null = {{"id", 5},
                     {"name", "Vortan Cutter 1"},
                     {"type", "null"},
                     {"transform", {{"anchor", {0, 0, 0}}, {"position", {40, 18, 0}}, {"scale", {200, 200, 200}}}}};
  Playback p({{sequences().primary(), {{"Link Layer", 5}}}}, json::array({null}),
             [](vhost::HostOptions& o) { o.noCameraMatrix = true; });
  p.data().cutterCount = 1;
  p.data().cutters[0] = defaultCutterEntry(5);
  const RenderRequest& q = p.request(3);
  EXPECT_EQ(q.cameraValid, 0);
  EXPECT_EQ(q.linkPlacement.valid, 0);
  ASSERT_EQ(q.cutterCount, 1);
  EXPECT_EQ(q.cutters[0].halfSize[0], 0.2f) << "the stored pose stays";
  vhost::ImageRGBA img;
  EXPECT_EQ(p.host->renderFrame(3, img).err, PF_Err_NONE);
  EXPECT_EQ(img.width, 64);
}

// With a camera the cutter takes its Null's pose; the Link Layer is placed.
TEST_F(PreRenderTest, CutterPoseAndLinkLayerWithACamera) {
  const json null = {{"id", 5},
                     {"name", "Vortan Cutter 1"},
                     {"type", "null"},
                     {"transform", {{"anchor", {0, 0, 0}}, {"position", {40, 18, 0}}, {"scale", {200, 200, 200}}}}};
  Playback p({{sequences().primary(), {{"Link Layer", 5}}}}, json::array({null}));
  p.data().cutterCount = 1;
  p.data().cutters[0] = defaultCutterEntry(5);
  const RenderRequest& q = p.request(3);
  ASSERT_EQ(q.cameraValid, 1);
  EXPECT_NEAR(q.cutters[0].halfSize[0], 0.4f, 1e-6f) << "a Null at 200 %";
  EXPECT_NEAR(q.cutters[0].centre[0], (40.0f - 32.0f) / 64.0f + 0.5f, 1e-6f);
  ASSERT_EQ(q.linkPlacement.valid, 1) << "no sources: the link stays in the request";
  EXPECT_NEAR(q.linkPlacement.origin[0], 40.0f, 1e-4f);
  EXPECT_NEAR(q.linkPlacement.scale, 2.0f, 1e-6f);
}

// The comp-window overlay draws and picks a cutter where its Null is now,
// as the renderer cuts it, not where the cutter was added: a Null at 200 %
// far right of the comp centre gives a wireframe of half size 0.4 around
// the Null's projected centre, and a Ctrl-click there picks the cutter.
TEST_F(PreRenderTest, CutterOverlayFollowsItsNull) {
  const json null = {{"id", 5},
                     {"name", "Vortan Cutter 1"},
                     {"type", "null"},
                     {"threeD", true},
                     {"transform", {{"anchor", {0, 0, 0}}, {"position", {96, 10, 0}}, {"scale", {200, 200, 200}}}}};
  Playback p({{sequences().primary()}}, json::array({null}));
  p.data().cutterCount = 1;
  p.data().cutters[0] = defaultCutterEntry(5);  // as added: the comp centre, half size 0.2
  vhost::ImageRGBA img;
  ASSERT_EQ(p.host->renderFrame(3, img).err, PF_Err_NONE);  // records the layer's cutter placement
  p.host->drawLog().clear();
  A_long flags = 0;
  ASSERT_EQ(p.host->sendEvent(PF_Event_DRAW, -1, PF_Point{0, 0}, &flags).err, PF_Err_NONE);
  // The third ring lies in the Null's x-y plane at depth 0, where one comp
  // pixel is one pixel of the window: 0.4 x 64 = 25.6 pixels each way.
  std::vector<std::array<float, 4>> segments;
  for (const std::string& line : p.host->drawLog()) {
    std::array<float, 4> s{};
    const size_t m = line.find(" M");
    if (line.rfind("stroke", 0) == 0 && m != std::string::npos &&
        std::sscanf(line.c_str() + m, " M%f,%f L%f,%f", &s[0], &s[1], &s[2], &s[3]) == 4)
      segments.push_back(s);
  }
  ASSERT_EQ(segments.size(), 96u) << "an ellipsoid: three rings of 32";
  float lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
  for (size_t i = 64; i < 96; ++i)
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min({lo[a], segments[i][size_t(a)], segments[i][size_t(a) + 2]});
      hi[a] = std::max({hi[a], segments[i][size_t(a)], segments[i][size_t(a) + 2]});
    }
  EXPECT_NEAR(lo[0], 96.0f - 25.6f, 0.05f);
  EXPECT_NEAR(hi[0], 96.0f + 25.6f, 0.05f);
  EXPECT_NEAR(lo[1], 10.0f - 25.6f, 0.05f);
  EXPECT_NEAR(hi[1], 10.0f + 25.6f, 0.05f);

  g_selectedCutterIndex = -1;
  ASSERT_EQ(p.host->sendEvent(PF_Event_DO_CLICK, -1, PF_Point{96, 10}, &flags, true, PF_Mod_CMD_CTRL_KEY).err,
            PF_Err_NONE);
  EXPECT_EQ(g_selectedCutterIndex.load(), 0);
  EXPECT_EQ(p.data().cutters[0].kind, 1) << "the click turned the ellipsoid into a box";
}

// The key repeats for an unchanged frame and changes with the frame, a
// Combine file, a cutter and the SD Dirty Nonce.
TEST_F(PreRenderTest, CacheKeyRepeatsAndFollowsItsInputs) {
  Playback p({{sequences().primary()}});
  const std::vector<uint8_t> base = p.keyOf(6);
  ASSERT_EQ(base.size(), sizeof(PreRenderKey));
  EXPECT_EQ(p.keyOf(6), base) << "unchanged frame";
  EXPECT_NE(p.keyOf(7), base) << "another frame";

  // Smoke Color is none of the key's inputs: the host's cache follows the
  // control itself (CacheHitRendersNothing).
  const std::vector<uint8_t> red = base;

  const uint32_t layerId = p.request(6).layerId;
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    CombineSource extra;
    extra.path = sequences().right();
    extra.isSequence = 1;
    g_layerSourceInfo[layerId].combineSources.push_back(extra);
  }
  const PreRenderKey withSource = p.parsedKey(6);
  EXPECT_EQ(withSource.sourceCount, 1);
  EXPECT_NE(p.keyOf(6), red) << "a Combine file";
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    g_layerSourceInfo[layerId].combineSources[0].path = sequences().left();
  }
  const uint32_t leftHash = p.parsedKey(6).sourceHash;
  EXPECT_NE(leftHash, withSource.sourceHash) << "another Combine file";

  const std::vector<uint8_t> beforeCutter = p.keyOf(6);
  p.data().cutterCount = 1;
  p.data().cutters[0] = defaultCutterEntry(0);
  const std::vector<uint8_t> oneCutter = p.keyOf(6);
  EXPECT_NE(oneCutter, beforeCutter) << "a cutter";
  p.data().cutters[0].kind = 1;
  EXPECT_NE(p.keyOf(6), oneCutter) << "the cutter's kind";
  p.data().cutters[0].kind = 0;
  p.data().cutters[0].nullLayerId = 99;
  EXPECT_EQ(p.keyOf(6), oneCutter) << "the Null layer id alone is no input";

  ASSERT_EQ(p.host->changeControl("#195", "1").err, PF_Err_NONE);
  EXPECT_NE(p.keyOf(6), oneCutter) << "SD Dirty Nonce";
}

// The cache in the host: the same key serves the frame without smart render
// and frees the request through its delete callback.
TEST_F(PreRenderTest, CacheHitRendersNothing) {
  Playback p({{sequences().primary()}});
  p.host->options().renderCache = true;
  vhost::ImageRGBA a, b;
  ASSERT_EQ(p.host->renderFrame(4, a).err, PF_Err_NONE);
  ASSERT_EQ(p.host->renderFrame(4, b).err, PF_Err_NONE);
  EXPECT_EQ(p.host->cacheHits, 1);
  EXPECT_EQ(p.host->preRenderDeletes, 2);
  EXPECT_EQ(a.pixels, b.pixels);
  // A control change renders again, as the host's own cache does; the
  // request of the dropped frame goes back through its delete callback.
  ASSERT_EQ(p.host->changeControl("Smoke Color", "[1, 0, 0, 1]").err, PF_Err_NONE);
  ASSERT_EQ(p.host->renderFrame(4, b).err, PF_Err_NONE);
  EXPECT_EQ(p.host->cacheHits, 1);
  EXPECT_NE(a.pixels, b.pixels);
  EXPECT_EQ(p.host->preRenderDeletes, 3);
}

// Pass Through: no request, the input's solid flag, and the 12-byte key
// that follows the instance's Smoke Color.
TEST_F(PreRenderTest, PassThroughKey) {
  Playback p({{sequences().primary(), {{"Pass Through", 1}}}});
  ASSERT_EQ(p.host->preRenderFrame(2).err, PF_Err_NONE);
  EXPECT_EQ(p.host->preparedRenderData(), nullptr);
  const std::vector<uint8_t> key = p.host->lastCacheKey();
  ASSERT_EQ(key.size(), sizeof(PassThroughKey));
  PassThroughKey k;
  std::memcpy(&k, key.data(), sizeof k);
  EXPECT_EQ(k.magic, kPassThroughKeyMagic);
  EXPECT_EQ(k.version, 1u);
  ASSERT_EQ(p.host->preRenderFrame(2).err, PF_Err_NONE);
  EXPECT_EQ(p.host->lastCacheKey(), key) << "unchanged";
  ASSERT_EQ(p.host->changeControl("Smoke Color", "[0, 1, 0, 1]").err, PF_Err_NONE);
  ASSERT_EQ(p.host->preRenderFrame(2).err, PF_Err_NONE);
  EXPECT_NE(p.host->lastCacheKey(), key) << "Smoke Color";
}

// The request smart render got last (a copy), for the instance that made one.
std::unique_ptr<RenderRequest> g_rendered;
PF_Err capturingSmartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra) {
  if (extra && extra->input && extra->input->pre_render_data) {
    g_rendered = std::make_unique<RenderRequest>();
    std::memcpy(static_cast<void*>(g_rendered.get()), extra->input->pre_render_data, sizeof(RenderRequest));
  }
  return renderEffectSmartRender(in, out, extra);
}

// A and B pass through above C: C's request carries both as stacked sources
// with their looks on one reference grid, and the frame shows all three
// spheres merged.
TEST_F(PreRenderTest, PassThroughStackRendersMerged) {
  Playback alone({{sequences().primary()}});
  vhost::ImageRGBA single;
  ASSERT_EQ(alone.host->renderFrame(0, single).err, PF_Err_NONE);
  savePng("stack_alone", single);

  g_rendered.reset();
  vhost::ImageRGBA merged;
  {
    Playback stack({{sequences().left(), {{"Pass Through", 1}}},
                    {sequences().right(), {{"Pass Through", 1}}},
                    {sequences().primary()}});
    renderEffectHandlers().smartRender = capturingSmartRender;
    ASSERT_EQ(stack.host->renderFrame(0, merged).err, PF_Err_NONE);
    renderEffectHandlers().smartRender = renderEffectSmartRender;
  }
  savePng("stack_merged", merged);
  ASSERT_TRUE(g_rendered);
  const RenderRequest& q = *g_rendered;
  EXPECT_STREQ(q.path, sequences().primary().c_str());
  ASSERT_EQ(q.sourceCount, 2);
  EXPECT_STREQ(q.sourcePaths[0], sequences().left().c_str()) << "top down";
  EXPECT_STREQ(q.sourcePaths[1], sequences().right().c_str());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(q.sourceUsed[i], 1) << i;
    EXPECT_EQ(q.sourceLookPresent[i + 1], 1) << "a stacked source brings its look";
    EXPECT_EQ(q.sourceMatrices[i][0], 1.0f) << "same placement and resolution: identity";
    EXPECT_EQ(q.sourceOffsets[i][0], 0.0f);
  }
  EXPECT_EQ(q.sourceLookPresent[0], 0);
  EXPECT_EQ(q.primaryProjectionValid, 1);
  EXPECT_EQ(q.referenceResolution, 64);
  EXPECT_GT(alphaSum(merged), alphaSum(single) * 1.5) << "three spheres, not one";
}

// An occluder's matte evicted or resized between pre-render and render:
// smart render does not read the stale slot and the frame is the same as
// one rendered straight through.
TEST_F(PreRenderTest, OcclusionMatteChangedBetweenPreRenderAndRender) {
  const json wall = {{"id", 3}, {"name", "Wall"}, {"type", "solid"}, {"width", 20}, {"height", 36},
                     {"color", {1, 1, 1, 1}}, {"transform", {{"position", {30, 18, -5}}}}};
  const json controls = {{"Occlude From Layer", 1}, {"Occlusion Layer", 3}};
  Playback p({{sequences().primary(), controls}}, json::array({wall}));
  vhost::ImageRGBA straight, open;
  ASSERT_EQ(p.host->renderFrame(8, straight).err, PF_Err_NONE);
  savePng("occluded", straight);
  {
    Playback bare({{sequences().primary()}});
    ASSERT_EQ(bare.host->renderFrame(8, open).err, PF_Err_NONE);
  }
  ASSERT_NE(alphaSum(straight), alphaSum(open)) << "the wall must hide part of the sphere";

  const uint32_t layerId = p.request(8).layerId;
  ASSERT_EQ(p.request(8).occluder0.matteSlot, 1);
  struct Case {
    const char* what;
    void (*change)(uint32_t layerId);
  };
  const Case cases[] = {
      {"evicted", [](uint32_t id) { releaseLayerState(id); }},
      {"resized", [](uint32_t id) {
         NvdbState* s = getOrCreateNvdbState(id);
         s->matte.resetDeviceArray();
         ASSERT_TRUE(allocDeviceArray32(&s->matte, 7 * 5));
         s->matteWidth = 7;
         s->matteHeight = 5;
         s->matteHash ^= 1u;
       }},
      {"refilled", [](uint32_t id) { getOrCreateNvdbState(id)->matteHash ^= 0x55u; }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(p.host->preRenderFrame(8).err, PF_Err_NONE) << c.what;
    {
      std::lock_guard<std::mutex> lock(g_renderEffectMutex);
      c.change(layerId);
    }
    vhost::ImageRGBA img;
    ASSERT_EQ(p.host->renderPrepared(img).err, PF_Err_NONE) << c.what;
    EXPECT_EQ(img.pixels, straight.pixels) << c.what;
  }
}

// With Occlude From Layer on, a verbose log lists the layer each of the Link
// and four occlusion layer controls points at, one line a control; below
// level 2, or with Occlude From Layer off, nothing.
TEST_F(PreRenderTest, VerboseLogListsTheLayerControlStreams) {
  const json wall = {{"id", 3}, {"name", "Wall"}, {"type", "solid"}, {"width", 20}, {"height", 36},
                     {"color", {1, 1, 1, 1}}, {"transform", {{"position", {30, 18, -5}}}}};
  const json null = {{"id", 5}, {"name", "Anchor"}, {"type", "null"}};
  const json controls = {{"Occlude From Layer", 1}, {"Occlusion Layer", 3}, {"Occlusion Layer 3", 5},
                         {"Link Layer", 5}};
  const std::vector<std::string> expected = {
      "VortanRender: param stream Link (control 5): layer 5",
      "VortanRender: param stream Occluder1 (control 182): layer 3",
      "VortanRender: param stream Occluder2 (control 183): layer 0",
      "VortanRender: param stream Occluder3 (control 184): layer 5",
      "VortanRender: param stream Occluder4 (control 185): layer 0",
  };
  const auto streamLines = [](size_t since) {
    std::vector<std::string> lines;
    for (const std::string& l : frame_test::logLinesSince(since))
      if (l.find(": param stream ") != std::string::npos) lines.push_back(l);
    return lines;
  };
  const auto setLevelFile = [](const char* level) {
    std::filesystem::create_directories(std::filesystem::path(logLevelFilePath()).parent_path());
    std::ofstream(logLevelFilePath(), std::ios::binary | std::ios::trunc) << level;
  };
  struct Case {
    const char* what;
    const char* levelFile;
    bool occlude;
    bool logged;
  };
  const Case cases[] = {{"level 2", "2", true, true}, {"level 1", "1", true, false}, {"occlusion off", "2", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLevelFile(c.levelFile);  // read at global setup
    json these = controls;
    these["Occlude From Layer"] = c.occlude ? 1 : 0;
    Playback p({{sequences().primary(), these}}, json::array({wall, null}));
    const size_t since = frame_test::logLineCount();
    p.request(4);
    EXPECT_EQ(streamLines(since), c.logged ? expected : std::vector<std::string>{});
  }
  setLevelFile("2");
  std::remove(logLevelFilePath());
}

// The layer's Combine list: taken from the sequence data once; a source
// whose Null layer left the comp is dropped from it; a source on a Null is
// placed by it; at most 16 are written; with sources the Link Layer goes
// into the own volume's projection.
TEST_F(PreRenderTest, CombineSourcesOfTheLayer) {
  const json null = {{"id", 5}, {"name", "Vortan Combine 1"}, {"type", "null"},
                     {"transform", {{"anchor", {0, 0, 0}}, {"position", {42, 18, 0}}}}};
  Playback p({{sequences().primary(), {{"Link Layer", 5}}}}, json::array({null}));
  p.data().combineCount = 1;
  writeStoredPath(p.data().combine[0].path, sequences().right());
  p.data().combine[0].isSequence = 1;
  const RenderRequest& first = p.request(2);
  ASSERT_EQ(first.sourceCount, 1) << "from the sequence data";
  EXPECT_STREQ(first.sourcePaths[0], sequences().right().c_str());
  EXPECT_EQ(first.sourceLookPresent[1], 0) << "a Combine file has no look of its own";
  EXPECT_EQ(first.primaryProjectionValid, 1);
  EXPECT_EQ(first.linkPlacement.valid, 0) << "the link went into the projection";
  EXPECT_NE(first.primaryProjection.offset[0], 0.0f) << "the Link Null sits right of the centre";
  const uint32_t layerId = first.layerId;

  p.data().combineCount = 0;  // the list is the layer's now
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    auto& list = g_layerSourceInfo[layerId].combineSources;
    CombineSource onNull;
    onNull.path = sequences().left();
    onNull.isSequence = 1;
    onNull.transformLayerId = 5;
    CombineSource gone = onNull;
    gone.transformLayerId = 77;
    list.push_back(gone);
    list.push_back(onNull);
  }
  const RenderRequest& q = p.request(2);
  ASSERT_EQ(q.sourceCount, 2) << "the source on a deleted Null is skipped";
  EXPECT_STREQ(q.sourcePaths[1], sequences().left().c_str());
  EXPECT_NEAR(q.sourceOffsets[1][0], -10.0f, 1e-3f) << "its Null is 10 px right of the centre";
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    const auto& list = g_layerSourceInfo[layerId].combineSources;
    ASSERT_EQ(list.size(), 2u) << "and removed from the layer's list";
    EXPECT_EQ(list[1].transformLayerId, 5u);
    EXPECT_EQ(list[0].resolution, 0) << "no frame's resolution is kept for the next";
  }

  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    auto& list = g_layerSourceInfo[layerId].combineSources;
    while (list.size() < 17) list.push_back(list[0]);
  }
  EXPECT_EQ(p.request(2).sourceCount, 16) << "seventeen sources: the first 16";
}

// Sequence data stored with the scene, as a saved project holds it: the
// instance opens with it (hex bytes or a file beside the scene, an older
// shorter record among them) and pre-render plays its file.
TEST_F(PreRenderTest, SequenceDataStoredInTheScene) {
  clearLayerSources();
  renderEffectHandlers().smartPreRender = renderEffectSmartPreRender;
  renderEffectHandlers().smartRender = renderEffectSmartRender;
  RenderSequenceData stored;
  initRenderSequenceData(stored);
  writeStoredPath(stored.path, sequences().primary());
  stored.isSequence = 1;
  stored.firstFrame = 100;
  std::string hex = "hex:";
  const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
  for (size_t i = 0; i < sizeof stored; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  char tmpl[] = "/tmp/vortan_prer_scene_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    RenderSequenceData other = stored;
    writeStoredPath(other.path, sequences().right());
    FILE* f = std::fopen((dir + "/older.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(&other, 1, kStoredNoCuttersBytes, f);  // a record saved before cutters existed
    std::fclose(f);
  }
  const json scene = {
      {"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 2}}},
      {"layers",
       {{{"id", 7}, {"name", "Plume"}, {"type", "solid"}, {"color", {0.2, 0.4, 0.6, 1}},
         {"effects", {{{"sequence_data", hex}}, {{"sequence_data", {{"file", "older.bin"}}}}}}}}}};
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_RENDER_PLUGIN;
  opt.quiet = true;
  opt.entryPoint = ownEntry;
  vhost::HostSession host(vhost::Scene::parse(scene, dir), opt);
  host.start();
  const auto* second = *reinterpret_cast<RenderSequenceData**>(host.instances()[1]->sequenceData);
  EXPECT_EQ(storedPathView(second->path), sequences().right());
  EXPECT_EQ(second->cutterCount, 0);
  ASSERT_EQ(host.preRenderFrame(9).err, PF_Err_NONE);
  const auto* q = static_cast<const RenderRequest*>(host.preparedRenderData());
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->path, sequences().primary().c_str());
  EXPECT_EQ(q->fileFrame, 109);
  host.dropPrepared();
  host.finish();
  clearLayerSources();
}

// Controls the request takes with a rule: popups made 0-based or mapped,
// sliders rounded and clamped, the light's angles turned into a direction.
TEST_F(PreRenderTest, ControlRulesOfTheRequest) {
  struct Case {
    const char* what;
    json controls;
    bool (*holds)(const RenderRequest&);
  };
  const Case cases[] = {
      {"Final quality", {{"Render Quality", 3}}, [](const RenderRequest& q) { return q.renderQuality == 2; }},
      {"Scatter Samples 16.6", {{"Scatter Samples", 16.6}}, [](const RenderRequest& q) { return q.scatterSamples == 16; }},
      {"Scatter Samples -0.4", {{"Scatter Samples", -0.4}}, [](const RenderRequest& q) { return q.scatterSamples == 0; }},
      {"Scatter Samples 3.5", {{"Scatter Samples", 3.5}}, [](const RenderRequest& q) { return q.scatterSamples == 4; }},
      {"Render Sharpness -0.2", {{"Render Sharpness", -0.2}},
       [](const RenderRequest& q) { return q.renderSharpness == 0.0f; }},
      {"Render Sharpness 1.5", {{"Render Sharpness", 1.5}},
       [](const RenderRequest& q) { return q.renderSharpness == 1.0f; }},
      {"AO Low", {{"AO Samples", 1}}, [](const RenderRequest& q) { return q.aoRays == 6; }},
      {"AO High", {{"AO Samples", 3}}, [](const RenderRequest& q) { return q.aoRays == 26; }},
      {"light straight along x", {{"Light Direction", 0}, {"Light Height", 0}},
       [](const RenderRequest& q) {
         return std::fabs(q.lightDirection[0] - 1.0f) < 1e-6f && std::fabs(q.lightDirection[1]) < 1e-6f;
       }},
      {"light from above", {{"Light Height", 90}},
       [](const RenderRequest& q) { return std::fabs(q.lightDirection[1] - 1.0f) < 1e-6f; }},
      {"Use Comp Lights on", {{"Use Comp Lights", 1}}, [](const RenderRequest& q) { return q.useCompLights == 1; }},
      {"Occlusion Opacity 37 %", {{"Occlusion Opacity", 37}},
       [](const RenderRequest& q) { return std::fabs(q.occlusionOpacity - 0.37f) < 1e-6f; }},
      // Away from 0, 45 and 90 every term shows: (cos h cos a, sin h, cos h sin a).
      {"light at 37 degrees, 23 high", {{"Light Direction", 37}, {"Light Height", 23}},
       [](const RenderRequest& q) {
         const double a = 37.0 * M_PI / 180.0, h = 23.0 * M_PI / 180.0;
         return std::fabs(q.lightDirection[0] - std::cos(h) * std::cos(a)) < 1e-6 &&
                std::fabs(q.lightDirection[1] - std::sin(h)) < 1e-6 &&
                std::fabs(q.lightDirection[2] - std::cos(h) * std::sin(a)) < 1e-6;
       }},
      {"light at 118 degrees, 64 high", {{"Light Direction", 118}, {"Light Height", 64}},
       [](const RenderRequest& q) {
         return std::fabs(q.lightDirection[0] - (-0.2058028f)) < 1e-6f &&
                std::fabs(q.lightDirection[1] - 0.8987940f) < 1e-6f &&
                std::fabs(q.lightDirection[2] - 0.3870587f) < 1e-6f;
       }},
      {"fixed words", json::object(),
       [](const RenderRequest& q) {
         return q.fixed1184 == 2 && q.fixed1188 == 3 && q.fixed1124 == 1.0f && q.matchSourceRanges == 1 &&
                q.velocityUpresScale == 16.0f && q.depthNear == 1500.0f && q.depthFar == 4000.0f;
       }},
  };
  for (const Case& c : cases) {
    Playback p({{sequences().primary(), c.controls}});
    EXPECT_TRUE(c.holds(p.request(1))) << c.what;
  }
}

// Controls that reach the request but lie outside the key's fixed layout:
// the host's own cache follows every control's value, so the key need not
// carry the look, lighting and quality settings it leaves out, the
// reference flame range, the Shadow the Smoke switch (the occluder hash
// carries it while occluders are on) and the instance token.
const std::set<std::string>& controlsOutsideTheKey() {
  static const std::set<std::string> names = {
      "Render Quality", "Render Sharpness", "Reference Flame Min", "Reference Flame Max", "Render Smoke",
      "Smoke Density", "Opacity Range Min (%)", "Opacity Range Max (%)", "Smoke Color", "Smoke Color Source",
      "Shadow Density", "Absorption Color", "Absorption", "Render Fire", "Fire Intensity", "Fire Contrast",
      "Fire Physicality", "Blackbody Tint", "Emission Range Min (%)", "Emission Range Max (%)", "Fire Falloff",
      "Density Reference", "Scatter Intensity", "Scatter Radius", "Blur Steps", "Step Falloff", "Pattern", "Scale",
      "Morph Speed", "Light Direction", "Light Height", "Light Color", "Light Intensity", "Ambient Color",
      "Ambient Intensity", "Scatter Anisotropy", "Back Scatter", "Scatter Fill", "Scatter Spread",
      "Scatter Samples", "Light Penetration", "Internal Glow", "AO Intensity", "AO Radius", "AO Samples",
      "Shadow the Smoke", "Instance Token"};
  return names;
}

// Walks every control but Pass Through of instance `walked`, one at a time,
// pre-rendering the first active instance: a change that reaches its
// request moves the render-cache key too, unless the control is one of
// `outside`. Returns how many controls reached the request.
int walkControls(Playback& p, size_t walked, const std::set<std::string>& outside, const std::string& what) {
  auto take = [&](std::vector<uint8_t>& request) {
    const RenderRequest& r = p.request(3);
    request.assign(reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof r);
    std::vector<uint8_t> key = p.host->lastCacheKey();
    p.host->dropPrepared();
    return key;
  };
  std::vector<uint8_t> baseRequest, request;
  const std::vector<uint8_t> baseKey = take(baseRequest);
  EXPECT_EQ(baseKey.size(), sizeof(PreRenderKey));
  EXPECT_EQ(take(request), baseKey);
  EXPECT_EQ(request, baseRequest) << "the request of an unchanged frame repeats";
  vhost::EffectInstance& inst = *p.host->instances()[walked];
  int reached = 0;
  for (int32_t index = 1; index < kRenderControlCount; ++index) {
    control_nudge::Saved saved;
    if (index == rc::kPassThrough || !control_nudge::nudge(*p.host, inst, index, 2, saved)) continue;
    const std::vector<uint8_t> key = take(request);
    control_nudge::restore(*p.host, inst, saved);
    if (request == baseRequest) continue;
    ++reached;
    if (!outside.count(renderControlRow(index)->name))
      EXPECT_NE(key, baseKey) << renderControlRow(index)->name << " (" << index << ") " << what;
  }
  EXPECT_EQ(take(request), baseKey) << "every control restored";
  return reached;
}

// Every control of the instance, from two starting states (the defaults,
// and one with a Link Layer, occluders with cast shadows and comp lights
// switched on), and every control of a pass-through instance stacked above
// it, whose look and source settings travel in the request as a Combine
// source's. The comp has a null for the layer controls to name and a point
// light.
TEST_F(PreRenderTest, KeyFollowsEveryControlThatReachesTheRequest) {
  const json layers = json::array(
      {{{"id", 2}, {"name", "Link"}, {"type", "null"}, {"transform", {{"position", {20, 11, 7}}}}},
       {{"id", 3}, {"name", "Key"}, {"type", "light"}, {"light", {{"type", "point"}, {"intensity", 80}}},
        {"transform", {{"position", {10, 5, -30}}}}}});
  const json modes = {{"#5", 2}, {"Occlude From Layer", 1}, {"Occlusion Layer", 2}, {"Cast Shadows", 1},
                      {"Use Comp Lights", 1}};
  for (const json& start : {json::object(), modes}) {
    Playback p({{sequences().primary(), start}}, layers);
    EXPECT_GT(walkControls(p, 0, controlsOutsideTheKey(), "from " + start.dump()), 90);
  }
  Playback stack({{sequences().left(), {{"Pass Through", 1}}}, {sequences().primary()}}, layers);
  stack.host->instances()[0]->desc->active = false;  // pre-render the lower instance
  EXPECT_GT(walkControls(stack, 0, {}, "of the stacked source"), 60);
}

// Resample on Import ("Off|2x") reaches the request and the load: each choice
// renders with its up-res factor in the layer's loaded state, and a preview
// downsampled by two loads without up-res whatever the choice.
TEST_F(PreRenderTest, ResampleOnImportReachesTheLoad) {
  struct Case {
    int popup;        // 1 Off, 2 2x
    int downsample;   // of the host's preview
    int32_t request;  // upresFactor
    int32_t loaded;   // upresLoaded of the layer's state
  };
  int32_t plainWidth = 0;  // of the box loaded without up-res
  for (const Case c : {Case{1, 1, 1, 1}, Case{2, 1, 2, 2}, Case{2, 2, 2, 1}}) {
    SCOPED_TRACE("popup " + std::to_string(c.popup) + ", downsampled " + std::to_string(c.downsample));
    Playback p({{sequences().primary(), {{"Resample on Import", c.popup}}}});
    p.host->options().downsampleX = c.downsample;
    p.host->options().downsampleY = c.downsample;
    // The request lives until the next pre-render: what is wanted of it is
    // read before the key's pre-render.
    const RenderRequest& q = p.request(6);
    EXPECT_EQ(q.upresFactor, c.request);
    const uint32_t layerId = q.layerId;
    EXPECT_EQ(p.parsedKey(6).upresFactor, c.request);
    vhost::ImageRGBA img;
    ASSERT_EQ(p.host->renderFrame(6, img).err, PF_Err_NONE);
    EXPECT_GT(alphaSum(img), 1.0);
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    const NvdbState* s = getOrCreateNvdbState(layerId);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->upresLoaded, c.loaded);
    EXPECT_GT(s->tileCount, 0);
    const int32_t width = s->boundsMax[0] - s->boundsMin[0] + 1;
    if (c.popup == 1) plainWidth = width;
    // Refined: two voxels for each, with two voxels of halo on either side.
    if (c.downsample == 1) EXPECT_EQ(width, c.loaded == 2 ? 2 * plainWidth + 8 : plainWidth);
  }
}

namespace {

// A four-frame sphere sequence whose files carry the given simulation
// resolutions (frame n copied from a sequence exported whole at the n-th),
// numbered from firstNumber, in a folder of its own; the path of its first
// file.
std::string mixedSequence(int32_t startX, const std::array<int32_t, 4>& resolutions, int32_t firstNumber = 0) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/vortan_mixed_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::string first;
  for (size_t n = 0; n < resolutions.size(); ++n) {
    fogtest::SphereSequence seq;
    seq.frames = int32_t(n) + 1;
    seq.startX = startX;
    seq.metaResolution = resolutions[n];
    const fs::path whole = dir / ("at" + std::to_string(n));
    fs::create_directory(whole);
    const fs::path from = fs::path(fogtest::writeSphereSequence(whole.string(), seq)).parent_path();
    const std::string name = "sphere.000" + std::to_string(n) + ".vdb";
    const std::string numbered = "sphere.000" + std::to_string(n + size_t(firstNumber)) + ".vdb";
    fs::copy_file(from / name, dir / numbered);
    if (n == 0) first = (dir / numbered).string();
  }
  return first;
}

// Frame n of a playback of the primary with the Combine source, at 32 bits.
vhost::ImageRGBA renderOf(Playback& p, int frame) {
  vhost::ImageRGBA img;
  EXPECT_EQ(p.host->renderFrame(frame, img).err, PF_Err_NONE) << frame;
  return img;
}

}  // namespace

// A sequence whose files carry different simulation resolutions (64, 128,
// 128, 96), and a Combine sequence whose resolutions change on other frames
// (128, 64, 96, 96): each frame rendered alone (the layer knowing nothing
// yet, as in a fresh session) is its own files' picture, and a run forward
// and a run backward give the same pixels; and a file rewritten at another
// resolution is drawn as a fresh session draws the new file.
TEST_F(PreRenderTest, AFrameIsPlacedByItsOwnFilesInAnyOrder) {
  namespace fs = std::filesystem;
  const std::string primary = mixedSequence(24, {64, 128, 128, 96});
  const std::string combine = mixedSequence(40, {128, 64, 96, 96});
  auto playbackOf = [](const std::string& own, const std::string& combined) {
    auto p = std::make_unique<Playback>(std::vector<Instance>{{own}}, json::array(), nullptr, 32);
    p->data().combineCount = 1;
    writeStoredPath(p->data().combine[0].path, combined);
    p->data().combine[0].isSequence = 1;
    return p;
  };
  auto playback = [&]() { return playbackOf(primary, combine); };
  auto frameFile = [](const std::string& first, int n) {
    return fs::path(first).parent_path() / ("sphere.000" + std::to_string(n) + ".vdb");
  };
  // Each frame alone is its files' picture: the two files copied under
  // names of no frame number and shown by themselves draw the same.
  std::vector<vhost::ImageRGBA> alone;
  for (int n = 0; n < 4; ++n) {
    alone.push_back(renderOf(*playback(), n));
    EXPECT_GT(alphaSum(alone.back()), 1.0) << n;
    savePng("mixed_alone" + std::to_string(n), alone.back());
    const fs::path single = frameFile(primary, n).parent_path() / "single";
    fs::create_directories(single);
    fs::copy_file(frameFile(primary, n), single / "own.vdb", fs::copy_options::overwrite_existing);
    fs::copy_file(frameFile(combine, n), single / "combined.vdb", fs::copy_options::overwrite_existing);
    EXPECT_EQ(renderOf(*playbackOf((single / "own.vdb").string(), (single / "combined.vdb").string()), n).pixels,
              alone.back().pixels)
        << "frame " << n << " is not its files' picture";
  }
  EXPECT_NE(alone[1].pixels, alone[2].pixels);
  {
    auto p = playback();
    for (int n = 0; n < 4; ++n) EXPECT_EQ(renderOf(*p, n).pixels, alone[size_t(n)].pixels) << "forward, frame " << n;
  }
  {
    auto p = playback();
    for (int n = 3; n >= 0; --n) EXPECT_EQ(renderOf(*p, n).pixels, alone[size_t(n)].pixels) << "backward, frame " << n;
  }

  // Frame 1 of the primary exported again at 96, of the Combine at 128,
  // while a session plays them.
  auto p = playback();
  renderOf(*p, 0);
  renderOf(*p, 1);
  const std::string again96 = mixedSequence(24, {96, 96, 96, 96});
  const std::string again128 = mixedSequence(40, {128, 128, 128, 128});
  fs::copy_file(frameFile(again96, 1), frameFile(primary, 1), fs::copy_options::overwrite_existing);
  fs::copy_file(frameFile(again128, 1), frameFile(combine, 1), fs::copy_options::overwrite_existing);
  const vhost::ImageRGBA changed = renderOf(*p, 1);
  EXPECT_NE(changed.pixels, alone[1].pixels) << "the new files draw otherwise";
  EXPECT_EQ(changed.pixels, renderOf(*playback(), 1).pixels) << "as a fresh session draws the new files";
  for (const std::string& first : {primary, combine, again96, again128}) fs::remove_all(fs::path(first).parent_path());
}

namespace {

// Where a frame's file is replaced (by a rename, as an export lands) in the
// course of the frame: before its pre-render, inside the pre-render's read
// of the file (once its bytes are copied), between pre-render and smart
// render, inside the smart render's load of the file, or after the frame.
enum class SwapPoint { kBeforePreRender, kInPreRenderRead, kBeforeRender, kInLoadRead, kAfterRender };

struct PendingSwap {
  SwapPoint point = SwapPoint::kAfterRender;
  std::string path, bytes;  // no bytes: the file is removed
  bool armed = false;  // inside the command whose read of the file swaps it
  bool done = false;
  void now() {
    if (done) return;
    if (bytes.empty()) {
      done = std::remove(path.c_str()) == 0;
      return;
    }
    vdbtest::writeBytes(path + ".next", bytes);
    done = std::rename((path + ".next").c_str(), path.c_str()) == 0;
  }
};
PendingSwap g_swap;

void swapInRead(const char* path) {
  if (g_swap.armed && g_swap.path == path) g_swap.now();
}
PF_Err swappingPreRender(PF_InData* in, PF_OutData* out, PF_PreRenderExtra* extra) {
  if (g_swap.point == SwapPoint::kBeforePreRender) g_swap.now();
  g_swap.armed = g_swap.point == SwapPoint::kInPreRenderRead;
  const PF_Err err = renderEffectSmartPreRender(in, out, extra);
  g_swap.armed = false;
  return err;
}
PF_Err swappingRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra) {
  if (g_swap.point == SwapPoint::kBeforeRender) g_swap.now();
  g_swap.armed = g_swap.point == SwapPoint::kInLoadRead;
  const PF_Err err = renderEffectSmartRender(in, out, extra);
  g_swap.armed = false;
  if (g_swap.point == SwapPoint::kAfterRender) g_swap.now();
  return err;
}

// Frames 0 and 1 of a sphere sequence exported at 64 voxels, or of the
// same simulation exported at `scale` times the resolution, as bytes.
std::array<std::string, 2> sphereFrames(int32_t startX, int32_t scale = 1) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/vortan_swap_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fogtest::SphereSequence seq;
  seq.frames = 2;
  seq.radius *= scale;
  seq.startX = startX * scale;
  seq.stepX = scale;
  seq.centreYZ *= scale;
  seq.metaResolution = 64 * scale;
  const fs::path first = fogtest::writeSphereSequence(dir.string(), seq);
  const std::array<std::string, 2> bytes = {vdbtest::readBytes(first.string()),
                                            vdbtest::readBytes((dir / "sphere.0001.vdb").string())};
  fs::remove_all(dir);
  return bytes;
}

// A two-frame sequence of the given files (no bytes: frame 1 missing) in a
// folder of its own; the path of its frame 0.
std::string sequenceOf(const std::string& frame0, const std::string& frame1) {
  char tmpl[] = "/tmp/vortan_swap_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  vdbtest::writeBytes(dir + "/sphere.0000.vdb", frame0);
  if (!frame1.empty()) vdbtest::writeBytes(dir + "/sphere.0001.vdb", frame1);
  return dir + "/sphere.0000.vdb";
}

std::string frameOnePath(const std::string& first) { return first.substr(0, first.rfind('/')) + "/sphere.0001.vdb"; }

}  // namespace

// Frame 1's file (a ball exported at 64) is replaced by the same
// simulation exported again at 128 at every point of the frame, as the
// frame's own file (alone, and under a Combine source) and as a Combine
// source's: the frame is the picture of
// the old file or of the new, pixel for pixel, never a mix of the two (the
// ball drawn from one file on the grid the other's resolution places it
// by). A file cut short when pre-render reads it and whole when the frame is
// loaded is drawn as the whole file; one at 128 removed between the two is
// drawn as a frame without it (a Combine source's gives the primary alone
// on its own grid, the frame's own the Combine source alone).
TEST_F(PreRenderTest, AFrameIsDrawnFromOneVersionOfEachOfItsFiles) {
  namespace fs = std::filesystem;
  const std::array<std::string, 2> at64 = sphereFrames(24), at128 = sphereFrames(24, 2);
  const std::array<std::string, 2> other = sphereFrames(40);
  const std::string fixedPrimary = sequenceOf(other[0], other[1]);
  const std::string cut = at64[1].substr(0, at64[1].size() * 2 / 3), none;
  std::vector<std::string> made = {fixedPrimary};
  // Frame 1 of a playback of the sequence first: alone, as the Combine
  // source of the fixed primary, or as the primary under the fixed one.
  enum Role { kAlone, kAsCombine, kUnderCombine };
  auto frameOne = [&](const std::string& first, Role role) {
    auto p = std::make_unique<Playback>(std::vector<Instance>{{role == kAsCombine ? fixedPrimary : first}},
                                        json::array(), nullptr, 32);
    if (role != kAlone) {
      p->data().combineCount = 1;
      writeStoredPath(p->data().combine[0].path, role == kAsCombine ? first : fixedPrimary);
      p->data().combine[0].isSequence = 1;
    }
    renderEffectHandlers().smartPreRender = swappingPreRender;
    renderEffectHandlers().smartRender = swappingRender;
    setVdbCheckedHook(swapInRead);
    vhost::ImageRGBA img;
    p->host->renderFrame(1, img);  // a frame without its file is a frame in error
    setVdbCheckedHook(nullptr);
    renderEffectHandlers().smartPreRender = renderEffectSmartPreRender;
    renderEffectHandlers().smartRender = renderEffectSmartRender;
    return img;
  };
  enum Drawn { kOld, kNew, kGone };
  struct Case {
    const char* what;
    SwapPoint point;
    const std::string* first;  // frame 1's file when the frame starts
    const std::string* next;   // the file that replaces it (none: removed)
    Drawn drawn;
  };
  const Case cases[] = {
      {"replaced before the pre-render", SwapPoint::kBeforePreRender, &at64[1], &at128[1], kNew},
      {"replaced inside the pre-render's read", SwapPoint::kInPreRenderRead, &at64[1], &at128[1], kNew},
      {"replaced between pre-render and render", SwapPoint::kBeforeRender, &at64[1], &at128[1], kNew},
      {"replaced inside the render's load", SwapPoint::kInLoadRead, &at64[1], &at128[1], kOld},
      {"replaced after the frame", SwapPoint::kAfterRender, &at64[1], &at128[1], kOld},
      {"cut at the pre-render, whole at the render", SwapPoint::kBeforeRender, &cut, &at128[1], kNew},
      {"at 128 removed between pre-render and render", SwapPoint::kBeforeRender, &at128[1], &none, kGone},
  };
  const char* roles[] = {"the frame's file ", "a Combine source's file ", "the file under a Combine source "};
  for (const Role role : {kAlone, kAsCombine, kUnderCombine}) {
    g_swap = PendingSwap{};
    // Under a Combine source the frame's own file is only removed: its
    // placement when loaded is the frame's alone.
    const bool removalOnly = role == kUnderCombine;
    vhost::ImageRGBA drawn[3];
    for (const Drawn d : {kOld, kNew, kGone}) {
      if (removalOnly && d != kGone) continue;
      made.push_back(sequenceOf(at64[0], d == kOld ? at64[1] : d == kNew ? at128[1] : none));
      drawn[d] = frameOne(made.back(), role);
    }
    if (!removalOnly) ASSERT_NE(drawn[kOld].pixels, drawn[kNew].pixels) << "the two resolutions draw alike";
    for (const Case& c : cases) {
      if (removalOnly && c.drawn != kGone) continue;
      SCOPED_TRACE(std::string(roles[role]) + c.what);
      made.push_back(sequenceOf(at64[0], *c.first));
      g_swap = PendingSwap{};
      g_swap.point = c.point;
      g_swap.path = frameOnePath(made.back());
      g_swap.bytes = *c.next;
      const vhost::ImageRGBA got = frameOne(made.back(), role);
      EXPECT_TRUE(g_swap.done) << "the file was not replaced where asked";
      EXPECT_EQ(got.pixels, drawn[c.drawn].pixels)
          << "alpha sum " << alphaSum(got) << " against " << alphaSum(drawn[kOld]) << " (old file), "
          << alphaSum(drawn[kNew]) << " (new file) and " << alphaSum(drawn[kGone]) << " (none)";
    }
  }
  g_swap = PendingSwap{};
  for (const std::string& first : made) fs::remove_all(fs::path(first).parent_path());
}

namespace {

// The request the last instance that made one handed over, copied as
// pre-render wrote it.
std::unique_ptr<RenderRequest> g_preRendered;
PF_Err capturingPreRender(PF_InData* in, PF_OutData* out, PF_PreRenderExtra* extra) {
  const PF_Err err = renderEffectSmartPreRender(in, out, extra);
  if (!err && extra->output->pre_render_data) {
    g_preRendered = std::make_unique<RenderRequest>();
    std::memcpy(static_cast<void*>(g_preRendered.get()), extra->output->pre_render_data, sizeof(RenderRequest));
  }
  return err;
}

}  // namespace

// Sequences numbered from 1, or played a frame ahead (Global Frame Offset
// 1), whose files carry resolutions of their own on every frame: at comp
// frame n each volume, the layer's own and a Combine or stacked source, is
// placed by the file it plays (n + 1), never by the file of the comp frame's
// number. A source below the primary's resolution is drawn smaller on the
// primary's grid; in a preview every resolution is divided by its factor.
TEST_F(PreRenderTest, EachVolumeIsPlacedByTheFileOfTheFrameItPlays) {
  namespace fs = std::filesystem;
  const std::array<int32_t, 4> own = {96, 128, 32, 192}, source = {128, 32, 192, 96};
  const std::string ownFrom1 = mixedSequence(24, own, 1), ownFrom0 = mixedSequence(24, own);
  const std::string flat = mixedSequence(24, {64, 64, 64, 64});
  const std::string sourceFrom1 = mixedSequence(40, source, 1), sourceFrom0 = mixedSequence(40, source);
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Playback>()> playback;
    const std::array<int32_t, 4>* resolutions;  // of the files the volume plays
    int32_t shift;      // comp frame n plays the file of resolution n + shift
    bool source;        // the volume is a source over the flat primary (64)
  };
  const Case cases[] = {
      {"the layer's sequence numbered from 1",
       [&] {
         auto p = std::make_unique<Playback>(std::vector<Instance>{{ownFrom1}});
         p->data().firstFrame = 1;
         return p;
       },
       &own, 0, false},
      {"the layer's sequence a frame ahead",
       [&] { return std::make_unique<Playback>(std::vector<Instance>{{ownFrom0, {{"Global Frame Offset", 1}}}}); },
       &own, 1, false},
      {"a Combine sequence numbered from 1",
       [&] {
         auto p = std::make_unique<Playback>(std::vector<Instance>{{flat}});
         p->data().combineCount = 1;
         writeStoredPath(p->data().combine[0].path, sourceFrom1);
         p->data().combine[0].isSequence = 1;
         p->data().combine[0].firstFrame = 1;
         return p;
       },
       &source, 0, true},
      {"a stacked source a frame ahead",
       [&] {
         return std::make_unique<Playback>(std::vector<Instance>{
             {sourceFrom0, {{"Pass Through", 1}, {"Global Frame Offset", 1}}}, {flat}});
       },
       &source, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = c.playback();
    renderEffectHandlers().smartPreRender = capturingPreRender;
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE("comp frame " + std::to_string(n));
      g_preRendered.reset();
      vhost::ImageRGBA img;
      ASSERT_EQ(p->host->renderFrame(n, img).err, PF_Err_NONE);
      ASSERT_TRUE(g_preRendered);
      const RenderRequest& q = *g_preRendered;
      const int32_t r = (*c.resolutions)[size_t(n + c.shift)];
      if (!c.source) {
        EXPECT_EQ(q.referenceResolution, r);
        continue;
      }
      const int32_t R = std::max(64, r);
      EXPECT_EQ(q.referenceResolution, R);
      ASSERT_EQ(q.sourceCount, 1);
      EXPECT_FLOAT_EQ(q.sourceMatrices[0][0], float(r) / float(R));
      EXPECT_FLOAT_EQ(q.primaryProjection.matrix[0], 64.0f / float(R));
    }
    renderEffectHandlers().smartPreRender = renderEffectSmartPreRender;
  }
  // In a preview at a factor every volume's resolution is divided by it:
  // the source (128) and the primary (64) keep their sizes to each other.
  for (const int32_t factor : {2, 4}) {
    SCOPED_TRACE("preview factor " + std::to_string(factor));
    Playback p({{flat}});
    p.data().combineCount = 1;
    writeStoredPath(p.data().combine[0].path, sourceFrom0);
    p.data().combine[0].isSequence = 1;
    p.host->options().downsampleX = p.host->options().downsampleY = factor;
    const RenderRequest& q = p.request(0);
    ASSERT_EQ(q.previewFactor, factor);
    EXPECT_EQ(q.referenceResolution, 128 / factor);
    EXPECT_FLOAT_EQ(q.sourceMatrices[0][0], 1.0f);
    EXPECT_FLOAT_EQ(q.primaryProjection.matrix[0], 0.5f);
  }
  for (const std::string& first : {ownFrom1, ownFrom0, flat, sourceFrom1, sourceFrom0})
    fs::remove_all(fs::path(first).parent_path());
}
