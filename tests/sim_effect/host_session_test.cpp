// The plug-in in the headless host: loaded, set up, its sequence data kept
// through saving and reopening the project, and set down with nothing left.
#include "sim_effect/frame/sequence_data.h"

#include <host.h>

#include <gtest/gtest.h>

#include <cstring>


TEST(VortanInHost, SequenceDataSurvivesReopeningTheProject) {
  vhost::HostOptions opt;
  opt.pluginPath = VORTAN_PLUGIN;
  opt.quiet = true;
  vhost::HostSession host(vhost::Scene::load(std::string(SIM_EFFECT_SCENES) + "/one_layer.json"), opt);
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
