#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "core/device_array.h"
#include "core/page_pool.h"
#include "solver/halo_fill.h"
#include "tests/common/axis_cycle.h"

#include <cmath>
#include <cstring>

namespace transport_test {
namespace {

// The page pool stays off for these programs: plain pools are always
// committed, so any slot can be written directly.
class PlainEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    nmb::testing::resetHooks();
    cuInit(0);
    ASSERT_FALSE(vmmInitPagePool(0));
  }
};
const auto* const g_plainEnvironment = ::testing::AddGlobalTestEnvironment(new PlainEnvironment);

__global__ void claimInOrderKernel(int32_t n, const uint64_t* keys, int32_t* out, uint64_t* hashKeys,
                                   int32_t* hashSlots, int32_t hashMask, int32_t* freeList, int32_t* freeCount,
                                   int32_t* claimOverflow, int32_t* activeList, int32_t* activeCount,
                                   uint64_t* slotKeys) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t i = 0; i < n; ++i)
    out[i] = claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                           activeCount, slotKeys);
}

int32_t localIndex(int32_t x, int32_t y, int32_t z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

ChannelPool* scalarPools(SimSolver* sim, int32_t i) {
  ChannelPool* pools[] = {&sim->density, &sim->temperature, &sim->fuel, &sim->flame, &sim->crackle,
                          &sim->colourR, &sim->colourG,     &sim->colourB};
  return pools[i];
}

}  // namespace

bool HostField::contains(int32_t gx, int32_t gy, int32_t gz) const {
  for (const Coord& c : tiles)
    if (tileOfVoxel(gx) == c.x && tileOfVoxel(gy) == c.y && tileOfVoxel(gz) == c.z) return true;
  return false;
}

float HostField::at(int32_t gx, int32_t gy, int32_t gz) const {
  for (size_t t = 0; t < tiles.size(); ++t) {
    const Coord& c = tiles[t];
    if (tileOfVoxel(gx) == c.x && tileOfVoxel(gy) == c.y && tileOfVoxel(gz) == c.z)
      return cores[t][(localOfVoxel(gz) * 32 + localOfVoxel(gy)) * 32 + localOfVoxel(gx)];
  }
  ADD_FAILURE() << "voxel " << gx << "," << gy << "," << gz << " is not in an active tile";
  return NAN;
}

void HostField::forEach(const std::function<void(int32_t, int32_t, int32_t, float)>& f) const {
  for (size_t t = 0; t < tiles.size(); ++t)
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          f(tiles[t].x * 32 + x, tiles[t].y * 32 + y, tiles[t].z * 32 + z, cores[t][(z * 32 + y) * 32 + x]);
}

double HostField::sum() const {
  double s = 0.0;
  for (const auto& c : cores)
    for (float v : c) s += v;
  return s;
}
float HostField::max() const {
  float m = -INFINITY;
  for (const auto& c : cores)
    for (float v : c) m = std::fmax(m, v);
  return m;
}
float HostField::min() const {
  float m = INFINITY;
  for (const auto& c : cores)
    for (float v : c) m = std::fmin(m, v);
  return m;
}
bool HostField::allFinite() const {
  for (const auto& c : cores)
    for (float v : c)
      if (!std::isfinite(v)) return false;
  return true;
}

void TransportTest::SetUp() {
  nmb::testing::resetHooks();
  // Kernels must not depend on the order of blocks or of threads between barriers.
  nmb::testing::setRandomBlockOrder(7919);
  nmb::testing::setShuffledThreadOrder(104729);
  ASSERT_TRUE(uploadAllocFloor(0));
  ASSERT_TRUE(createSimSolver(&sim_, 256, 16, true, false));
  ASSERT_FALSE(sim_->density.pageBacked);
  params_.dt = 1.0f;
  params_.substeps = 1;
  params_.useStaggered = 1;
  params_.macStrength = 1.0f;
  params_.velMac = 1.0f;
  sim_->colourInUse = false;
}

void TransportTest::TearDown() {
  destroySimSolver(sim_);
  nmb::testing::resetHooks();
}

void TransportTest::activate(const std::vector<Coord>& tiles) {
  tiles_ = tiles;
  const int32_t n = static_cast<int32_t>(tiles.size());
  std::vector<uint64_t> keys;
  for (const Coord& c : tiles) keys.push_back(makeTileKey(c.x, c.y, c.z));
  DeviceArray dKeys, dOut;
  ASSERT_TRUE(allocDeviceArray64(&dKeys, n));
  ASSERT_TRUE(allocDeviceArray32(&dOut, n));
  ASSERT_EQ(cudaMemcpy(dKeys.data, keys.data(), n * 8, cudaMemcpyHostToDevice), cudaSuccess);
  NMB_LAUNCH(claimInOrderKernel, 1, 1, 0, sim_->stream.stream)
  (n, dKeys.as<uint64_t>(), dOut.as<int32_t>(), sim_->hashKeys.as<uint64_t>(), sim_->hashSlots.as<int32_t>(),
   sim_->hashMask, sim_->freeList.as<int32_t>(), sim_->freeCount.as<int32_t>(), sim_->claimOverflow.as<int32_t>(),
   sim_->activeList.as<int32_t>(), sim_->activeCount.as<int32_t>(), sim_->slotKeys.as<uint64_t>());
  sync();
  slots_.assign(n, -1);
  ASSERT_EQ(cudaMemcpy(slots_.data(), dOut.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  freeDeviceArray(&dKeys);
  freeDeviceArray(&dOut);
  for (int32_t s : slots_) ASSERT_GE(s, 0);
  ASSERT_EQ(readSimActiveCount(sim_), n);
  auto zero = [](int32_t, int32_t, int32_t) { return 0.0f; };
  for (int32_t i = 0; i < 8; ++i) fillHalfBlocks(*scalarPools(sim_, i), zero);
  fillHalfBlocks(sim_->velocityX, zero);
  fillHalfBlocks(sim_->velocityY, zero);
  fillHalfBlocks(sim_->velocityZ, zero);
  fillFloatBlocks(sim_->pressureA, zero);
  fillFloatBlocks(sim_->pressureB, zero);
  fillFloatBlocks(sim_->divergence, zero);
  clearOverruns();
}

void TransportTest::fillHalfBlocks(ChannelPool& pool, const VoxelFn& f) {
  std::vector<uint16_t> block(kTileValues);
  for (size_t t = 0; t < tiles_.size(); ++t) {
    for (int32_t z = -2; z < 34; ++z)
      for (int32_t y = -2; y < 34; ++y)
        for (int32_t x = -2; x < 34; ++x)
          block[localIndex(x, y, z)] = __half_as_ushort(
              __float2half_rn(f(tiles_[t].x * 32 + x, tiles_[t].y * 32 + y, tiles_[t].z * 32 + z)));
    auto* p = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slots_[t]) * kTileValues;
    ASSERT_EQ(cudaMemcpy(p, block.data(), kTileValues * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
}

void TransportTest::fillFloatBlocks(ChannelPool& pool, const VoxelFn& f) {
  std::vector<float> block(kTileValues);
  for (size_t t = 0; t < tiles_.size(); ++t) {
    for (int32_t z = -2; z < 34; ++z)
      for (int32_t y = -2; y < 34; ++y)
        for (int32_t x = -2; x < 34; ++x)
          block[localIndex(x, y, z)] = f(tiles_[t].x * 32 + x, tiles_[t].y * 32 + y, tiles_[t].z * 32 + z);
    auto* p = static_cast<float*>(pool.data) + static_cast<uint64_t>(slots_[t]) * kTileValues;
    ASSERT_EQ(cudaMemcpy(p, block.data(), kTileValues * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
}

void TransportTest::setHalf(ChannelPool& pool, const VoxelFn& f, int32_t rule) {
  fillHalfBlocks(pool, [&](int32_t gx, int32_t gy, int32_t gz) {
    return HostField{tiles_, {}}.contains(gx, gy, gz) ? f(gx, gy, gz) : 0.0f;
  });
  stepHaloFillHalf(step(), static_cast<__half*>(pool.data), rule, 2);
  sync();
}

void TransportTest::setVelocity(const VoxelFn& u, const VoxelFn& v, const VoxelFn& w) {
  setHalf(sim_->velocityX, u, 1);
  setHalf(sim_->velocityY, v, 1);
  setHalf(sim_->velocityZ, w, 1);
}

void TransportTest::setUniformVelocity(float u, float v, float w) {
  setVelocity([u](int32_t, int32_t, int32_t) { return u; }, [v](int32_t, int32_t, int32_t) { return v; },
              [w](int32_t, int32_t, int32_t) { return w; });
}

void TransportTest::setVelocityCycled(const VoxelFn& u, const VoxelFn& v, const VoxelFn& w, bool cycled) {
  if (cycled)
    setVelocity(cycledField(w), cycledField(u), cycledField(v));
  else
    setVelocity(u, v, w);
}

void TransportTest::restart() {
  destroySimSolver(sim_);
  sim_ = nullptr;
  tiles_.clear();
  slots_.clear();
  SetUp();
}

void TransportTest::refreshAprons() {
  const TransportStep s = step();
  for (int32_t i = 0; i < 8; ++i) stepHaloFillHalf(s, static_cast<__half*>(scalarPools(sim_, i)->data), 0, 2);
  stepHaloFillHalf3(s, static_cast<__half*>(sim_->velocityX.data), static_cast<__half*>(sim_->velocityY.data),
                    static_cast<__half*>(sim_->velocityZ.data), 1, 2);
  sync();
}

HostField TransportTest::readHalf(ChannelPool& pool) {
  sync();
  HostField out{tiles_, {}};
  std::vector<uint16_t> block(kTileValues);
  for (size_t t = 0; t < tiles_.size(); ++t) {
    auto* p = static_cast<const uint16_t*>(pool.data) + static_cast<uint64_t>(slots_[t]) * kTileValues;
    EXPECT_EQ(cudaMemcpy(block.data(), p, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<float> core(32768);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          core[(z * 32 + y) * 32 + x] = __half2float(__ushort_as_half(block[localIndex(x, y, z)]));
    out.cores.push_back(std::move(core));
  }
  return out;
}

HostField TransportTest::readFloat(ChannelPool& pool) {
  sync();
  HostField out{tiles_, {}};
  std::vector<float> block(kTileValues);
  for (size_t t = 0; t < tiles_.size(); ++t) {
    auto* p = static_cast<const float*>(pool.data) + static_cast<uint64_t>(slots_[t]) * kTileValues;
    EXPECT_EQ(cudaMemcpy(block.data(), p, kTileValues * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<float> core(32768);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) core[(z * 32 + y) * 32 + x] = block[localIndex(x, y, z)];
    out.cores.push_back(std::move(core));
  }
  return out;
}

HostVelocity TransportTest::readVelocity() {
  return {readHalf(sim_->velocityX), readHalf(sim_->velocityY), readHalf(sim_->velocityZ)};
}

std::vector<uint8_t> TransportTest::readBlocks(ChannelPool& pool, int32_t elementBytes) {
  sync();
  const size_t bytes = static_cast<size_t>(kTileValues) * elementBytes;
  std::vector<uint8_t> out(bytes * tiles_.size());
  for (size_t t = 0; t < tiles_.size(); ++t) {
    auto* p = static_cast<const uint8_t*>(pool.data) + static_cast<uint64_t>(slots_[t]) * bytes;
    EXPECT_EQ(cudaMemcpy(out.data() + t * bytes, p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return out;
}

int32_t TransportTest::readOverruns() {
  sync();
  int32_t v = 0;
  EXPECT_EQ(cudaMemcpy(&v, sim_->windShiftCell.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

void TransportTest::clearOverruns() {
  zeroDeviceArray32(&sim_->windShiftCell, &sim_->stream);
  sync();
}

std::vector<long long> TransportTest::readMassSums() {
  sync();
  std::vector<long long> v(4);
  EXPECT_EQ(cudaMemcpy(v.data(), sim_->massSums.data, 32, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

void TransportTest::sync() { ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess); }

TransportStep TransportTest::step(const NmbAdvectSurfaces& surfaces) const {
  TransportStep s;
  s.sim = sim_;
  s.activeCount = static_cast<int32_t>(tiles_.size());
  s.params = &params_;
  s.surfaces = surfaces;
  s.requestedSubsteps = requestedSubsteps_;
  return s;
}

NmbAdvectSurfaces floorSurfaces(float floorY) {
  NmbAdvectSurfaces s{};
  s.floorOn = 1;
  s.floorY = floorY;
  return s;
}

NmbAdvectSurfaces boxSurfaces(const float centre[3], const float half[3]) {
  NmbAdvectSurfaces s{};
  s.colliderCount = 1;
  NMB_Collider& c = s.collider[0];
  c.kind = kColliderBox;
  std::memcpy(c.centre, centre, sizeof(c.centre));
  std::memcpy(c.half, half, sizeof(c.half));
  c.axisX[0] = 1.0f;
  c.axisY[1] = 1.0f;
  c.axisZ[2] = 1.0f;
  return s;
}

std::vector<Coord> cycledTiles(const std::vector<Coord>& tiles) {
  std::vector<Coord> out;
  for (const Coord& c : tiles) out.push_back(axis_cycle::cycle(c));
  return out;
}

VoxelFn cycledField(const VoxelFn& f) {
  // The cycle takes (x, y, z) to (z, x, y); the voxel (x, y, z) came from (y, z, x).
  return [f](int32_t x, int32_t y, int32_t z) { return f(y, z, x); };
}

void expectCycled(const HostField& a, const HostField& b, float tol, const char* what, float floor) {
  int64_t wrong = 0;
  a.forEach([&](int32_t x, int32_t y, int32_t z, float va) {
    const Coord c = axis_cycle::cycle(Coord{x, y, z});
    const float vb = b.at(c.x, c.y, c.z);
    if (std::fabs(va - vb) <= tol * std::fabs(va) + floor) return;
    if (++wrong <= 3)
      ADD_FAILURE() << what << " at " << x << "," << y << "," << z << ": " << va << ", cycled " << vb;
  });
  EXPECT_EQ(wrong, 0) << what << ": voxels that do not follow the cycle";
}

void expectCycled(const HostVelocity& a, const HostVelocity& b, float tol, float floor) {
  expectCycled(a.w, b.u, tol, "velocity z -> x", floor);
  expectCycled(a.u, b.v, tol, "velocity x -> y", floor);
  expectCycled(a.v, b.w, tol, "velocity y -> z", floor);
}

}  // namespace transport_test
