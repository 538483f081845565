// Fixture of the force tests: the transport tests' small solver with the
// step's frame values attached, the frame's device constants uploaded as the
// prologue uploads them, and the per-tile maxima scanned.
#pragma once

#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "core/step_frame.h"

namespace transport_test {

class ForceTest : public TransportTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Claims the tiles and points the frame values at them.
  void activateTiles(const std::vector<Coord>& tiles);
  // Every force strength, densForce, vorticity and drag 0; no floor, wind or
  // colliders; buoyancy lift and densBuoy 0.
  void clearForces();
  // The control specs, detail window and constants and the block operations
  // of params_, uploaded with blocking copies; the noise offset scale on the stream.
  void uploadFrameConstants();
  // Per-tile density and temperature maxima of the current fields.
  void scanMaxima();
  // The three velocity channels' cores.
  struct Velocity {
    HostField u, v, w;
  };
  Velocity readVelocity();

  StepFrameValues frame_;
};

float* floatPool(ChannelPool& p);
__half* halfPool(ChannelPool& p);
// Bound on the error of one rounding to half of a value of magnitude m.
float halfUlp(float m);

}  // namespace transport_test
