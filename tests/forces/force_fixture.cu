#include "nmb_cuda.h"

#include "force_fixture.h"

#include "core/block_ops.h"
#include "core/frame_constants.h"
#include "core/tile_lifecycle.h"

#include <cmath>

namespace transport_test {

float* floatPool(ChannelPool& p) { return static_cast<float*>(p.data); }
__half* halfPool(ChannelPool& p) { return static_cast<__half*>(p.data); }

float halfUlp(float m) {
  m = std::fabs(m);
  if (m < 6.1035156e-05f) return 2.9802322e-08f;  // subnormal spacing / 2
  return std::ldexp(1.0f, std::ilogb(m) - 11);
}

void ForceTest::SetUp() {
  TransportTest::SetUp();
  if (HasFatalFailure()) return;
  frame_ = StepFrameValues{};
  sim_->stepFrame = &frame_;
  params_.anisoInvY = 1.0f;
  params_.turbOctaves = 3;
  params_.densLo = 0.05f;
  params_.densHi = 0.5f;
  params_.velocityDissipation = 0.99f;
  clearForces();
}

void ForceTest::TearDown() {
  if (sim_) sim_->stepFrame = nullptr;
  TransportTest::TearDown();
}

void ForceTest::activateTiles(const std::vector<Coord>& tiles) {
  activate(tiles);
  frame_.activeCount = activeCount();
}

void ForceTest::clearForces() {
  SimParams& p = params_;
  p.lift = p.densBuoy = 0.0f;
  p.turbStr = p.heatTurbStr = p.windTurbStr = p.disturbStr = p.shredStr = 0.0f;
  p.swirlStr = p.swirlLift = 0.0f;
  p.densForce = p.vorticity = p.dragCoeff = 0.0f;
  p.floorOn = 0;
  p.colliders = 0;
  p.wind[0] = p.wind[1] = p.wind[2] = 0.0f;
  p.pyroModel = 0;
  for (NmbCtrlSpec* s : {&p.turbControl, &p.heatTurbControl, &p.disturbControl, &p.shredControl}) {
    *s = NmbCtrlSpec{};
    s->source = -1;
  }
}

void ForceTest::uploadFrameConstants() {
  ASSERT_TRUE(uploadControlConstants(params_, params_.pyroModel != 0));
  ASSERT_TRUE(uploadDetailWindow());
  ASSERT_TRUE(buildFrameBlockOps(BlockOpContext{sim_->resolution, params_.turbTime}, params_));
  const FrameDetailConstants detail = frameDetailConstants(params_);
  ASSERT_TRUE(uploadDetailConstants(detail));
  frame_.detailActive = detailConstantsActive(detail);
  frame_.noiseScale = static_cast<float>(sim_->resolution) / 512.0f;
  ASSERT_EQ(uploadNoiseOffsetScale(frame_.noiseScale, &sim_->stream), cudaSuccess);
  sync();
}

void ForceTest::scanMaxima() {
  scanTileMaxima(sim_, activeCount());
  sync();
}

ForceTest::Velocity ForceTest::readVelocity() {
  return Velocity{readHalf(sim_->velocityX), readHalf(sim_->velocityY), readHalf(sim_->velocityZ)};
}

}  // namespace transport_test
