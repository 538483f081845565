// The plug-in in the headless host: loaded, set up, its sequence data kept
// through saving and reopening the project, and set down with nothing left.
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/record/sequence_data.h"

#include <host.h>

#include <gtest/gtest.h>

#include <cstring>


TEST(VortanInHost, SequenceDataSurvivesReopeningTheProject) {
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_PLUGIN;
  opt.quiet = true;
  vhost::HostSession host(vhost::Scene::load(SIM_EFFECT_SCENES "/one_layer.json"), opt);
  host.start();
  EXPECT_EQ(host.registration().matchName, "VTSM Vortan");
  EXPECT_EQ(host.globalOutFlags(), 0x06008414);
  EXPECT_EQ(host.pluginVersion(), 0x00081601u);
  auto& inst = *host.instances().front();
  ASSERT_NE(inst.sequenceData, nullptr);
  SequenceData fresh;
  std::memcpy(&fresh, *inst.sequenceData, sizeof fresh);
  EXPECT_EQ(fresh.version, 3);
  EXPECT_EQ(fresh.simId, 0u);

  // A bound instance, as its first pre-render leaves it.
  const SequenceData bound{3, 77, 0x1234567890abcdefull};
  std::memcpy(*inst.sequenceData, &bound, sizeof bound);
  ASSERT_EQ(host.reopenProject().err, PF_Err_NONE);
  ASSERT_NE(inst.sequenceData, nullptr);
  SequenceData back;
  std::memcpy(&back, *inst.sequenceData, sizeof back);
  EXPECT_EQ(std::memcmp(&back, &bound, sizeof back), 0);

  host.finish();
  EXPECT_TRUE(host.outstandingReferences().empty());
}

// Every definition the host received, against the control list: type, disk
// id, name, flags, UI flags and size, and the default value of each
// arbitrary-data control.
TEST(VortanInHost, HostHoldsTheControlListAsDefined) {
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_PLUGIN;
  opt.quiet = true;
  vhost::HostSession host(vhost::Scene::load(SIM_EFFECT_SCENES "/one_layer.json"), opt);
  host.start();
  const auto& params = host.instances().front()->params;
  ASSERT_EQ(params.size(), 526u);
  EXPECT_EQ(params[0].def.param_type, PF_Param_LAYER);
  int supervised = 0, hidden = 0;
  for (int i = 1; i < 526; ++i) {
    const PF_ParamDef& d = params[size_t(i)].def;
    const ControlRow* row = controlRow(i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(d.uu.id, row->diskId) << i;
    EXPECT_EQ(params[size_t(i)].name, row->name) << i;
    const bool groupEnd = row->kind == ControlKind::GroupEnd;
    EXPECT_EQ((d.flags & PF_ParamFlag_SUPERVISE) != 0, !groupEnd && (row->flags & kSupervise)) << i;
    EXPECT_EQ((d.flags & PF_ParamFlag_CANNOT_TIME_VARY) != 0, !groupEnd && (row->flags & kCannotTimeVary)) << i;
    EXPECT_EQ((d.flags & PF_ParamFlag_START_COLLAPSED) != 0, !groupEnd && (row->flags & kStartCollapsed)) << i;
    EXPECT_EQ((d.ui_flags & PF_PUI_INVISIBLE) != 0, (row->flags & kHidden) != 0) << i;
    EXPECT_EQ((d.ui_flags & PF_PUI_CONTROL) != 0, (row->flags & kCustomDrawn) != 0) << i;
    if (row->flags & kCustomDrawn) {
      EXPECT_EQ(d.ui_width, row->uiWidth);
      EXPECT_EQ(d.ui_height, row->uiHeight);
    }
    if (row->kind == ControlKind::Popup) EXPECT_EQ(params[size_t(i)].choices, row->text) << i;
    if (row->kind == ControlKind::Button) EXPECT_EQ(params[size_t(i)].label, row->text) << i;
    if (d.param_type == PF_Param_ARBITRARY_DATA) {
      ASSERT_NE(params[size_t(i)].arbValue, nullptr) << i;
      EXPECT_EQ(vhost::hostHandleOf(params[size_t(i)].arbValue)->size,
                row->kind == ControlKind::Ramp          ? sizeof(Ramp)
                : row->kind == ControlKind::KelvinRange ? sizeof(KelvinRange)
                : row->kind == ControlKind::Curve       ? sizeof(Curve)
                                                        : sizeof(CameraCullData))
          << i;
    }
    supervised += (d.flags & PF_ParamFlag_SUPERVISE) != 0;
    hidden += (d.ui_flags & PF_PUI_INVISIBLE) != 0;
  }
  EXPECT_EQ(supervised, 302);
  EXPECT_EQ(hidden, 136);  // the 135 of the list and index 1
  Ramp fire;
  fillClassicFireRamp(fire);
  EXPECT_EQ(std::memcmp(*params[409].arbValue, &fire, sizeof fire), 0);
  host.finish();
  EXPECT_TRUE(host.outstandingReferences().empty());
}

// Frames the host serves from its render cache are never rendered: the
// frame record their pre-render made goes back through the delete callback
// all the same, so the run ends with no handle left over.
TEST(VortanInHost, RenderCacheRunLeavesNoHandleBehind) {
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_PLUGIN;
  opt.quiet = true;
  opt.still = true;
  opt.renderCache = true;
  vhost::HostSession host(vhost::Scene::load(SIM_EFFECT_SCENES "/one_layer.json"), opt);
  host.start();
  for (int frame = 0; frame <= 3; ++frame) {
    vhost::ImageRGBA img;
    ASSERT_EQ(host.renderFrame(frame, img).err, PF_Err_NONE) << frame;
  }
  EXPECT_EQ(host.cacheHits, 3);
  host.finish();
  EXPECT_TRUE(host.handleReport().empty()) << ::testing::PrintToString(host.handleReport());
  EXPECT_TRUE(host.outstandingReferences().empty());
}
