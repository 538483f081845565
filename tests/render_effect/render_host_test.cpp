// The VortanRender plug-in in the headless host: loaded and set up, its
// sequence data reopened from records of older sizes, its position among the
// layer's effects found through the host's streams, and both plug-ins in one
// process with the idle-memory export found by module name.
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_sequence_data.h"

#include <host.h>
#include <nmb_os/module.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using nmbos::getModuleHandle;
using nmbos::getProcAddress;

namespace {

// With no argument the entry point stays null and only the path names the plug-in; the position
// test passes its own entry so that it can swap handlers.
vhost::HostOptions options(PF_EffectMainFunc entry = nullptr) {
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_RENDER_PLUGIN;
  opt.quiet = true;
  opt.entryPoint = entry;
  return opt;
}
vhost::Scene twoInstances() { return vhost::Scene::load(RENDER_EFFECT_SCENES "/two_instances.json"); }

// Follows the handle's double indirection and copies a whole current-size record, so the handle
// must be non-null and hold at least that many bytes. The result is a copy and stays usable after
// the host replaces the sequence data.
RenderSequenceData readRecord(PF_Handle h) {
  RenderSequenceData d{};
  std::memcpy(&d, *reinterpret_cast<void**>(h), sizeof d);
  return d;
}

TEST(RenderEffectInHost, SetsUpAndReopensFromStoredRecordsOfAnySize) {
  vhost::HostSession host(twoInstances(), options());
  host.start();
  EXPECT_EQ(host.registration().matchName, "VTRD Vortan Render");
  EXPECT_EQ(host.globalOutFlags(), 0x06008410);
  ASSERT_EQ(host.instances().size(), 2u);
  EXPECT_EQ(host.instances()[0]->params.size(), 198u);
  ASSERT_NE(host.instances()[0]->sequenceData, nullptr);
  EXPECT_EQ(readRecord(host.instances()[0]->sequenceData).magic, kRenderSequenceMagic);

  // An older project: a 17,776-byte record with two Combine entries, and a
  // record too short to hold anything.
  RenderSequenceData old;
  initRenderSequenceData(old);
  writeStoredPath(old.path, "/shots/plume_0001.vdb");
  old.combineCount = 2;
  writeStoredPath(old.combine[0].path, "/shots/a.vdb");
  writeStoredPath(old.combine[1].path, "/shots/b.vdb");
  // The cut falls just before the cutter count, which sits at byte 17,776, so the zero expected
  // for cutterCount below has to come from the restore and not from the stored bytes.
  std::vector<uint8_t> noCutters(17776);
  std::memcpy(noCutters.data(), &old, noCutters.size());
  std::vector<uint8_t> tooShort(1000);
  std::memcpy(tooShort.data(), &old, tooShort.size());
  // The records are matched to the instances in order: the first goes to instance 0, the short one
  // to instance 1, which must come back empty and not half filled.
  ASSERT_EQ(host.reopenProject({noCutters, tooShort}).err, PF_Err_NONE);
  const RenderSequenceData a = readRecord(host.instances()[0]->sequenceData);
  EXPECT_EQ(storedPathView(a.path), "/shots/plume_0001.vdb");
  EXPECT_EQ(a.combineCount, 2);
  EXPECT_EQ(storedPathView(a.combine[1].path), "/shots/b.vdb");
  EXPECT_EQ(a.cutterCount, 0);
  const RenderSequenceData b = readRecord(host.instances()[1]->sequenceData);
  EXPECT_EQ(b.path[0], 0);
  EXPECT_EQ(b.combineCount, 0);

  // And back through the plug-in's own flat copy.
  ASSERT_EQ(host.reopenProject().err, PF_Err_NONE);
  EXPECT_EQ(readRecord(host.instances()[0]->sequenceData).combineCount, 2);
  host.finish();
  EXPECT_TRUE(host.outstandingReferences().empty());
}

// Globals, because the handler table takes a plain function that cannot carry state of its own.
// Entries with the same index in both vectors come from the same call.
std::vector<int32_t> g_positions;
std::vector<uint32_t> g_layerIds;
PF_Err recordPosition(PF_InData* in, PF_OutData*, PF_PreRenderExtra*) {
  g_positions.push_back(ownEffectIndex(in));
  g_layerIds.push_back(ensureLayerId(in, nullptr, 0, false));
  return PF_Err_NONE;
}
// Forwards to the renderEffectMain linked into this test, so the host's commands reach the handler
// table that the test changes.
PF_Err ownEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
  return renderEffectMain(cmd, in, out, params, output, extra);
}

TEST(RenderEffectInHost, EachInstanceFindsItsPositionOnTheLayer) {
  const RenderEffectHandlers saved = renderEffectHandlers();
  renderEffectHandlers().smartPreRender = recordPosition;
  renderEffectHandlers().smartRender = nullptr;  // the stand-in makes no request to render
  g_positions.clear();
  g_layerIds.clear();
  {
    vhost::HostSession host(twoInstances(), options(ownEntry));
    host.start();
    vhost::ImageRGBA image;
    host.renderFrame(0, image);
    host.finish();
  }
  // Restored ahead of the assertions, since a failing ASSERT returns from the test at once.
  renderEffectHandlers() = saved;
  ASSERT_EQ(g_positions.size(), 2u);
  // The order of the pre-render calls is left open: 0, 1 and 1, 0 both pass, while 0, 0 fails on
  // the maximum.
  EXPECT_EQ(std::min(g_positions[0], g_positions[1]), 0);
  EXPECT_EQ(std::max(g_positions[0], g_positions[1]), 1);
  EXPECT_NE(g_layerIds[0], g_layerIds[1]);
  EXPECT_NE(g_layerIds[0], 0u);
}

TEST(RenderEffectInHost, BothPluginsInOneProcessAndTheExportByModuleName) {
  vhost::HostOptions simOptions;
  simOptions.pluginPath = VORTAN_PLUGIN;
  simOptions.quiet = true;
  vhost::HostSession sim(vhost::Scene::load(RENDER_EFFECT_SCENES "/two_instances.json"), simOptions);
  sim.start();
  vhost::HostSession render(twoInstances(), options());
  render.start();
  // The lookup by name needs the module loaded, so it comes after the render session has started.
  void* module = getModuleHandle("VortanRender.aex");
  ASSERT_NE(module, nullptr);
  using Release = uint64_t (*)(uint64_t, int64_t, int32_t);
  auto release = reinterpret_cast<Release>(getProcAddress(module, "VortanRender_ReleaseIdleVram"));
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release(uint64_t(1) << 30, 0, 0), 0u);  // nothing loaded: nothing freed
  EXPECT_EQ(release(uint64_t(1) << 30, 0, 5), 0u);  // another device
  EXPECT_EQ(getProcAddress(getModuleHandle("Vortan.aex"), "VortanRender_ReleaseIdleVram"), nullptr);
  render.finish();
  sim.finish();
}

}  // namespace
