// Fixture of the emission kernel tests: the step tests' solver on the strict
// device layer, tiles claimed and cleared around an emitter, readers of the
// channels by world voxel, and the arguments of a plain emission sample.
#pragma once

#include "nmb_cuda.h"

#include "step_fixture.h"

#include "sources/emit_tile.h"

#include <vector>

namespace emission_test {

using step_test::Coord;

class EmissionTest : public step_test::StepTest {
 protected:
  void SetUp() override;

  // Claims the tiles, commits the pools and clears every live channel of them.
  std::vector<int32_t> prepareTiles(const std::vector<Coord>& tiles);
  // Every tile of the box lo .. hi (tile coordinates, inclusive).
  std::vector<int32_t> prepareTileBox(Coord lo, Coord hi);
  // Slots 0 .. the highest prepared one.
  int32_t slotSpan() const;
  // Copies of a half channel and a float pool over all slots (blocking).
  std::vector<uint16_t> halfChannel(ChannelPool& pool);
  std::vector<float> floatChannel(ChannelPool& pool);
  // A world voxel of a channel copy; the voxel's tile must be in the hash.
  float voxel(const std::vector<uint16_t>& channel, int32_t x, int32_t y, int32_t z);
  float voxel(const std::vector<float>& channel, int32_t x, int32_t y, int32_t z);
  // Sets every core voxel of every prepared tile of a half channel to v.
  void fillHalf(ChannelPool& pool, float v);
  // One sample over the active tiles, then a wait.
  void emit(const EmitTileArgs& args);
  // A still, unjittered, unsmeared emitter of unit axes that adds `rate` of
  // density and temperature per sample.
  EmitTileArgs plainArgs(int32_t shape, const float centre[3], const float half[3], float rate);

  std::vector<int32_t> slots_;
  std::vector<Coord> tiles_;
};

}  // namespace emission_test
