// Restart of the simulation at the end of a ramp or curve edit: the event
// command's chain with a stand-in curve editor that marks the controls it
// "changed", over two instances on one layer, each with its own simulation.
#include "sim_host.h"

#include "sim_effect/reactions/arb_edit_reset.h"
#include "sim_effect/controls/control_list.h"

using namespace sim_host;

namespace {

// The controls the stand-in editor marks changed on each click and drag; a
// click asks for drags when g_askDrags is set.
std::vector<int32_t> g_marked;
bool g_askDrags = false;

PF_Err standInCurveEditor(PF_InData*, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* e) {
  if (!e || (e->e_type != PF_Event_DO_CLICK && e->e_type != PF_Event_DRAG)) return PF_Err_NONE;
  if (e->e_type == PF_Event_DO_CLICK && g_askDrags) e->u.do_click.send_drag = 1;
  for (int32_t i : g_marked) params[i]->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  return PF_Err_NONE;
}

// Two instances over the quiet emitter: the rule is which simulation restarts
// and which frames step, so the steps need no smoke.
nlohmann::json twoInstances() {
  nlohmann::json scene = simComp(quietControls());
  nlohmann::json& effects = scene["layers"].back()["effects"];
  effects[0]["name"] = "A";
  nlohmann::json b = effects[0];
  b["name"] = "B";
  effects.push_back(b);
  return scene;
}

class ArbEditReset : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = effectHandlers();
    effectHandlers().curveUiEvent = standInCurveEditor;
    g_marked = {171};
    g_askDrags = false;
    host_ = std::make_unique<SimHost>(twoInstances());
    ASSERT_EQ(host_->render(1).err, PF_Err_NONE);
    ASSERT_EQ(lastFrame(0), 1);
    ASSERT_EQ(lastFrame(1), 1);
    ASSERT_NE(entry(0), entry(1));
  }
  void TearDown() override {
    host_.reset();
    effectHandlers() = saved_;
  }
  vhost::EffectInstance& inst(int i) { return *host_->host->instances()[size_t(i)]; }
  SimEntry* entry(int i) {
    SequenceData d{};
    std::memcpy(&d, *inst(i).sequenceData, sizeof d);
    return findSim(simRegistry(), d.simId);
  }
  int32_t lastFrame(int i) { return entry(i) && entry(i)->solver ? entry(i)->solver->lastFrame : -100; }
  double nonce(int i) { return inst(i).params[kResetNonceIndex].value.number(0.0, 0.0); }
  // A click on a control of the instance, then `drags` drags (the last one marked last).
  void edit(const char* instance, int drags = 0) {
    ASSERT_TRUE(host_->host->setEventTarget(instance));
    A_long flags = 0;
    ASSERT_EQ(host_->host->sendEvent(PF_Event_DO_CLICK, 171, {10, 10}, &flags).err, PF_Err_NONE);
    for (int d = 1; d <= drags; ++d)
      ASSERT_EQ(host_->host->sendEvent(PF_Event_DRAG, 171, {10 + d, 10}, &flags, d == drags).err, PF_Err_NONE);
  }

  EffectHandlers saved_;
  std::unique_ptr<SimHost> host_;
};

}  // namespace

TEST(ArbEditResetWatchList, SixteenWatchedControlsAllCurvesOrRamps) {
  const auto watched = simShapingArbControls();
  ASSERT_EQ(watched.size(), 16u);
  for (int32_t i : watched) {
    const ControlRow* row = controlRow(i);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->kind == ControlKind::Curve || row->kind == ControlKind::Ramp) << row->name;
  }
  for (int32_t unwatched : {175, 188, 384, 409})
    EXPECT_EQ(std::count(watched.begin(), watched.end(), unwatched), 0) << unwatched;
}

TEST_F(ArbEditReset, ADragResetsOnceAtItsLastEvent) {
  g_askDrags = true;
  ASSERT_TRUE(host_->host->setEventTarget("A"));
  A_long flags = 0;
  ASSERT_EQ(host_->host->sendEvent(PF_Event_DO_CLICK, 171, {10, 10}, &flags).err, PF_Err_NONE);
  EXPECT_EQ(lastFrame(0), 1) << "the click that asks for drags restarts nothing";
  EXPECT_EQ(nonce(0), 0.0);
  ASSERT_EQ(host_->host->sendEvent(PF_Event_DRAG, 171, {12, 10}, &flags, false).err, PF_Err_NONE);
  EXPECT_EQ(lastFrame(0), 1) << "nor does a drag before the last";
  ASSERT_EQ(host_->host->sendEvent(PF_Event_DRAG, 171, {14, 10}, &flags, true).err, PF_Err_NONE);
  EXPECT_EQ(lastFrame(0), -1);
  EXPECT_EQ(nonce(0), 1.0);
  // A single click that changes a value (no drags asked) resets at once.
  g_askDrags = false;
  ASSERT_EQ(host_->render(1).err, PF_Err_NONE);
  edit("A");
  EXPECT_EQ(lastFrame(0), -1);
  EXPECT_EQ(nonce(0), 2.0);
}

TEST_F(ArbEditReset, LookRampEditsLeaveSimulationAndNonceAlone) {
  g_marked = {384, 409};  // Density Ramp, Fire Color Ramp
  edit("A");
  EXPECT_EQ(lastFrame(0), 1);
  EXPECT_EQ(nonce(0), 0.0);
  ASSERT_EQ(host_->render(1).err, PF_Err_NONE);
  EXPECT_TRUE(host_->stepped().empty());
}

TEST_F(ArbEditReset, TwoWatchedControlsInOneEventRaiseTheNonceByOne) {
  g_marked = {172, 328};
  edit("A");
  EXPECT_EQ(lastFrame(0), -1);
  EXPECT_EQ(nonce(0), 1.0);
}

TEST_F(ArbEditReset, EachInstanceRestartsOnlyItsOwnSimulation) {
  // After the render the layer's binding names the last instance of the
  // chain (B); an edit on A restarts A's simulation, not B's.
  edit("A");
  EXPECT_EQ(lastFrame(0), -1);
  EXPECT_EQ(lastFrame(1), 1);
  EXPECT_EQ(nonce(1), 0.0);
  ASSERT_EQ(host_->render(1).err, PF_Err_NONE);
  EXPECT_EQ(host_->stepped(), frameRange(0, 1)) << "A alone catches up";
  edit("B");
  EXPECT_EQ(lastFrame(0), 1);
  EXPECT_EQ(lastFrame(1), -1);
}

TEST_F(ArbEditReset, LatchedFaultClearsAndTheNextRenderStepsFromFrameZero) {
  SimEntry* e = entry(0);
  e->faultLatched = true;
  e->failedFrame = 1;
  e->captureList.frame = 2;
  e->captureList.alpha.assign(16, 1.0f);
  edit("A");
  EXPECT_FALSE(e->faultLatched);
  EXPECT_EQ(e->failedFrame, -1);
  EXPECT_EQ(e->captureList.frame, -1);
  EXPECT_TRUE(e->captureList.alpha.empty());
  ASSERT_EQ(host_->render(1).err, PF_Err_NONE);
  EXPECT_EQ(host_->stepped(), frameRange(0, 1));
  EXPECT_FALSE(e->faultLatched);
}

TEST_F(ArbEditReset, WithoutASimulationTheNonceIsStillRaised) {
  g_marked = {214};
  PF_InData in{};
  std::vector<PF_ParamDef> defs(kControlCount);
  std::vector<PF_ParamDef*> ptrs;
  for (auto& d : defs) ptrs.push_back(&d);
  defs[214].uu.change_flags = PF_ChangeFlag_CHANGED_VALUE;
  defs[kResetNonceIndex].u.fs_d.value = 3.0;
  EXPECT_EQ(resetSimOnArbParamChange(&in, nullptr, ptrs.data()), PF_Err_NONE);
  EXPECT_EQ(defs[kResetNonceIndex].u.fs_d.value, 4.0);
  EXPECT_TRUE(defs[kResetNonceIndex].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE);
  EXPECT_EQ(lastFrame(0), 1);
  EXPECT_EQ(lastFrame(1), 1);
  // No parameter array: nothing at all.
  EXPECT_EQ(resetSimOnArbParamChange(&in, nullptr, nullptr), PF_Err_NONE);
}
