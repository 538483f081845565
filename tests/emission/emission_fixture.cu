#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/sim_utils.h"
#include "core/tile_grid.h"

#include <algorithm>
#include <map>

namespace emission_test {

void EmissionTest::SetUp() {
  StepTest::SetUp();
  createSolver(256);
  // The emission globals as a fresh process has them.
  uploadFuelEmit(&sim_->stream, 0, false, 0.0f, 0.0f);
  uploadShapeFollow(&sim_->stream, 0.0f);
  syncCudaStream(&sim_->stream);
}

std::vector<int32_t> EmissionTest::prepareTiles(const std::vector<Coord>& tiles) {
  std::vector<uint64_t> keys;
  for (const Coord& c : tiles) keys.push_back(makeTileKey(c.x, c.y, c.z));
  const int32_t before = activeCount();
  const std::vector<int32_t> slots = step_test::claimTiles(sim_, keys);
  int32_t high = -1;
  for (int32_t s : slots) high = std::max(high, s);
  EXPECT_TRUE(resizeFieldChannels(sim_, std::max(high + 1, usedSlots())));
  zeroNewSlots(sim_, before, static_cast<int32_t>(slots.size()));
  syncCudaStream(&sim_->stream);
  slots_.insert(slots_.end(), slots.begin(), slots.end());
  tiles_.insert(tiles_.end(), tiles.begin(), tiles.end());
  return slots;
}

std::vector<int32_t> EmissionTest::prepareTileBox(Coord lo, Coord hi) {
  std::vector<Coord> tiles;
  for (int32_t z = lo.z; z <= hi.z; ++z)
    for (int32_t y = lo.y; y <= hi.y; ++y)
      for (int32_t x = lo.x; x <= hi.x; ++x) tiles.push_back({x, y, z});
  return prepareTiles(tiles);
}

int32_t EmissionTest::slotSpan() const {
  int32_t high = -1;
  for (int32_t s : slots_) high = std::max(high, s);
  return high + 1;
}

std::vector<uint16_t> EmissionTest::halfChannel(ChannelPool& pool) {
  syncCudaStream(&sim_->stream);
  const int32_t slots = slotSpan();
  std::vector<uint16_t> out(static_cast<size_t>(slots) * kTileValues);
  EXPECT_EQ(cudaMemcpy(out.data(), pool.data, out.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

std::vector<float> EmissionTest::floatChannel(ChannelPool& pool) {
  syncCudaStream(&sim_->stream);
  const int32_t slots = slotSpan();
  std::vector<float> out(static_cast<size_t>(slots) * kTileValues);
  EXPECT_EQ(cudaMemcpy(out.data(), pool.data, out.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

namespace {
int32_t slotOfTile(const std::vector<Coord>& tiles, const std::vector<int32_t>& slots, int32_t tx, int32_t ty,
                   int32_t tz) {
  for (size_t i = 0; i < tiles.size(); ++i)
    if (tiles[i].x == tx && tiles[i].y == ty && tiles[i].z == tz) return slots[i];
  return -1;
}
}  // namespace

float EmissionTest::voxel(const std::vector<uint16_t>& channel, int32_t x, int32_t y, int32_t z) {
  const int32_t slot = slotOfTile(tiles_, slots_, tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z));
  EXPECT_GE(slot, 0) << x << "," << y << "," << z;
  if (slot < 0) return 0.0f;
  return __half2float(__ushort_as_half(channel[tileValueIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z))]));
}

float EmissionTest::voxel(const std::vector<float>& channel, int32_t x, int32_t y, int32_t z) {
  const int32_t slot = slotOfTile(tiles_, slots_, tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z));
  EXPECT_GE(slot, 0) << x << "," << y << "," << z;
  if (slot < 0) return 0.0f;
  return channel[tileValueIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z))];
}

void EmissionTest::fillHalf(ChannelPool& pool, float v) {
  std::vector<uint16_t> data = halfChannel(pool);
  const uint16_t bits = __half_as_ushort(__float2half_rn(v));
  for (int32_t s : slots_)
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) data[tileValueIndex(s, x, y, z)] = bits;
  ASSERT_EQ(cudaMemcpy(pool.data, data.data(), data.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
}

void EmissionTest::emit(const EmitTileArgs& args) {
  launchEmitTile(args, activeCount(), &sim_->stream);
  syncCudaStream(&sim_->stream);
  EXPECT_TRUE(checkCudaError(nullptr));
}

EmitTileArgs EmissionTest::plainArgs(int32_t shape, const float centre[3], const float half[3], float rate) {
  EmitTileArgs a{};
  a.activeList = sim_->activeList.as<int32_t>();
  a.slotKeys = sim_->slotKeys.as<uint64_t>();
  a.density = static_cast<__half*>(sim_->density.data);
  a.temperature = static_cast<__half*>(sim_->temperature.data);
  a.velocityX = static_cast<__half*>(sim_->velocityX.data);
  a.velocityY = static_cast<__half*>(sim_->velocityY.data);
  a.velocityZ = static_cast<__half*>(sim_->velocityZ.data);
  for (int i = 0; i < 3; ++i) {
    a.centre[i] = centre[i];
    a.half[i] = half[i];
    a.halfRatio[i] = 1.0f;
  }
  a.shape = shape;
  a.softness = 0.25f;
  a.axisX[0] = a.axisY[1] = a.axisZ[2] = 1.0f;
  a.prevAxisX[0] = a.prevAxisY[1] = a.prevAxisZ[2] = 1.0f;
  a.densityRate = rate;
  a.temperatureRate = rate;
  a.densityTarget = rate;
  a.temperatureTarget = rate;
  a.breakupKind = 0;
  a.breakupOctaves = 2;
  a.dt = 0.04f;
  a.velocityRestore = 25.0f;
  a.igniteTemperature = -1.0f;
  a.crackleThreshold = 0.5f;
  a.pullKeep = 0.5f;
  a.speedBlend = -1.0f;
  a.directionBlend = -1.0f;
  a.flameAddFactor = 1.0f;
  return a;
}

}  // namespace emission_test
