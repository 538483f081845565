// The arbitrary-data requests of the ramp, kelvin-range, curve and camera
// cull controls through the effect's entry point, and a fuzz of the paths
// that read stored bytes (unflatten) or host handles (copy, compare,
// interpolate, flatten).
#include "fake_host.h"
#include "guarded_buffer.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "sim_effect/entry/effect_main.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace fakehost;

namespace {

// Record size of an arbitrary-data id.
size_t recordSize(int32_t id) {
  if (isRampArbId(id)) return sizeof(Ramp);
  if (isKelvinArbId(id)) return sizeof(KelvinRange);
  if (isCurveArbId(id)) return sizeof(Curve);
  return sizeof(CameraCullData);
}

bool valueIsSound(int32_t id, const void* p) {
  if (isRampArbId(id)) {
    const auto* r = static_cast<const Ramp*>(p);
    return r->count >= 2 && r->count <= 32 && r->selectedStop >= -1 && r->selectedStop < r->count &&
           r->hoveredStop >= -1 && r->hoveredStop < r->count;
  }
  if (isKelvinArbId(id)) return isValidKelvinRange(*static_cast<const KelvinRange*>(p));
  if (isCurveArbId(id)) return isValidCurve(*static_cast<const Curve*>(p));
  return isValidCameraCullData(*static_cast<const CameraCullData*>(p));
}

PF_Err request(PF_ArbParamsExtra& x) {
  PF_InData in = inData();
  PF_OutData out{};
  return effectMain(PF_Cmd_ARBITRARY_CALLBACK, &in, &out, nullptr, nullptr, &x);
}

PF_Handle newValue(int32_t id) {
  PF_ArbParamsExtra x{};
  x.id = id;
  x.which_function = PF_Arbitrary_NEW_FUNC;
  PF_Handle h = nullptr;
  x.u.new_func_params.arbPH = &h;
  EXPECT_EQ(request(x), PF_Err_NONE);
  return h;
}

PF_Handle unflatten(int32_t id, const void* bytes, size_t size) {
  PF_ArbParamsExtra x{};
  x.id = id;
  x.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
  PF_Handle h = nullptr;
  x.u.unflatten_func_params.buf_sizeLu = A_u_long(size);
  x.u.unflatten_func_params.flat_dataPV = bytes;
  x.u.unflatten_func_params.arbPH = &h;
  EXPECT_EQ(request(x), PF_Err_NONE);
  return h;
}

// A host handle whose block ends at an inaccessible page.
struct GuardedHandle {
  GuardedBuffer buffer;
  Block block;
  GuardedHandle(const void* bytes, size_t size) : buffer(bytes, size) {
    block.bytes.resize(size);
    block.ptr = buffer.data();
  }
  PF_Handle handle() { return reinterpret_cast<PF_Handle>(&block.ptr); }
};

const int32_t kAllIds[] = {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014, 2015,
                           2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2027, 2028, 2029, 2030};

class ArbData : public ::testing::Test {
 protected:
  void SetUp() override { state() = State{}; }
  void TearDown() override { EXPECT_TRUE(state().live.empty()) << state().live.size() << " handles leaked"; }
};

}  // namespace

TEST_F(ArbData, NewGivesEachIdItsDefaultAndFlattenRoundTrips) {
  for (int32_t id : kAllIds) {
    PF_Handle h = newValue(id);
    ASSERT_NE(h, nullptr) << id;
    ASSERT_EQ(handleSize(h), recordSize(id));
    EXPECT_TRUE(valueIsSound(id, *h)) << id;

    PF_ArbParamsExtra x{};
    x.id = id;
    x.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
    A_u_long flatSize = 0;
    x.u.flat_size_func_params.flat_data_sizePLu = &flatSize;
    ASSERT_EQ(request(x), PF_Err_NONE);
    ASSERT_EQ(flatSize, recordSize(id));

    std::vector<uint8_t> flat(flatSize, 0);
    x.which_function = PF_Arbitrary_FLATTEN_FUNC;
    x.u.flatten_func_params = {h, flatSize, flat.data()};
    ASSERT_EQ(request(x), PF_Err_NONE);
    EXPECT_EQ(std::memcmp(flat.data(), *h, flatSize), 0);

    PF_Handle back = unflatten(id, flat.data(), flat.size());
    PF_ArbCompareResult cmp = PF_ArbCompare_LESS;
    x.which_function = PF_Arbitrary_COMPARE_FUNC;
    x.u.compare_func_params = {h, back, &cmp};
    ASSERT_EQ(request(x), PF_Err_NONE);
    EXPECT_EQ(cmp, PF_ArbCompare_EQUAL) << id;

    x.which_function = PF_Arbitrary_DISPOSE_FUNC;
    x.u.dispose_func_params = {nullptr, back};
    request(x);
    x.u.dispose_func_params = {nullptr, h};
    request(x);
  }
}

TEST_F(ArbData, DefaultsByIdMatchTheirControls) {
  PF_Handle h = newValue(2010);
  Ramp fire;
  fillClassicFireRamp(fire);
  EXPECT_EQ(std::memcmp(*h, &fire, sizeof fire), 0);
  disposeHandle(h);
  h = newValue(2011);
  EXPECT_EQ(read<KelvinRange>(h).minKelvin, 1600.0f);
  disposeHandle(h);
  h = newValue(2022);
  Curve bell;
  fillCurveDefaultMulti(bell);
  EXPECT_EQ(std::memcmp(*h, &bell, sizeof bell), 0);
  disposeHandle(h);
}

TEST_F(ArbData, RequestsForOtherIdsAndFailedAllocations) {
  PF_ArbParamsExtra x{};
  x.id = 1999;
  x.which_function = PF_Arbitrary_NEW_FUNC;
  PF_Handle h = nullptr;
  x.u.new_func_params.arbPH = &h;
  EXPECT_EQ(request(x), PF_Err_NONE);
  EXPECT_EQ(h, nullptr) << "nobody answers an unknown id";

  state().failNewHandle = true;
  for (int32_t id : {2001, 2005, 2019, 2030}) {
    x.id = id;
    EXPECT_EQ(request(x), PF_Err_OUT_OF_MEMORY) << id;
  }
  state().failNewHandle = false;
}

TEST_F(ArbData, KelvinAndCameraCullHoldBetweenKeyframes) {
  KelvinRange a{1000, 2000, -1, -1}, b{3000, 4000, -1, -1};
  PF_Handle ha = handleWith(&a, sizeof a), hb = handleWith(&b, sizeof b), mixed = nullptr;
  PF_ArbParamsExtra x{};
  x.id = 2005;
  x.which_function = PF_Arbitrary_INTERP_FUNC;
  x.u.interp_func_params = {nullptr, ha, hb, 0.9, &mixed};
  ASSERT_EQ(request(x), PF_Err_NONE);
  EXPECT_EQ(read<KelvinRange>(mixed).minKelvin, 1000.0f);
  disposeHandle(mixed);

  CameraCullData l, r;
  fillDefaultCameraCullData(l);
  fillDefaultCameraCullData(r);
  l.planeCount = 3;
  r.planeCount = 5;
  PF_Handle hl = handleWith(&l, sizeof l), hr = handleWith(&r, sizeof r);
  x.id = 2030;
  x.u.interp_func_params = {nullptr, hl, hr, 0.7, &mixed};
  ASSERT_EQ(request(x), PF_Err_NONE);
  EXPECT_EQ(read<CameraCullData>(mixed).planeCount, 3);
  disposeHandle(mixed);
  // Records differing only in an unused plane's bytes are not equal.
  r = l;
  r.planes[15][2] = 1.0f;
  disposeHandle(hr);
  hr = handleWith(&r, sizeof r);
  PF_ArbCompareResult cmp = PF_ArbCompare_EQUAL;
  x.which_function = PF_Arbitrary_COMPARE_FUNC;
  x.u.compare_func_params = {hl, hr, &cmp};
  ASSERT_EQ(request(x), PF_Err_NONE);
  EXPECT_EQ(cmp, PF_ArbCompare_NOT_EQUAL);
  for (PF_Handle h : {ha, hb, hl, hr}) disposeHandle(h);
}

TEST_F(ArbData, CameraCullRecordsAreCheckedWhenRead) {
  CameraCullData d;
  fillDefaultCameraCullData(d);
  d.planeCount = 17;
  PF_Handle h = unflatten(2030, &d, sizeof d);
  EXPECT_EQ(read<CameraCullData>(h).planeCount, 0);
  disposeHandle(h);
  d.planeCount = 4;
  h = unflatten(2030, &d, sizeof d - 1);
  EXPECT_EQ(read<CameraCullData>(h).planeCount, 0) << "a short record reads as the empty one";
  disposeHandle(h);
  h = unflatten(2030, &d, sizeof d);
  EXPECT_EQ(read<CameraCullData>(h).planeCount, 4);
  disposeHandle(h);
}

// Random and mutated stored bytes of every length: the result is always a
// whole, sound value, and nothing is read past the bytes given.
TEST_F(ArbData, FuzzUnflattenNeverOverReads) {
  std::mt19937 rng(1234);
  for (int32_t id : kAllIds) {
    PF_Handle seed = newValue(id);
    std::vector<uint8_t> valid(static_cast<uint8_t*>(*seed), static_cast<uint8_t*>(*seed) + recordSize(id));
    disposeHandle(seed);
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<uint8_t> bytes;
      if (trial % 2 == 0) {
        bytes.resize(rng() % (recordSize(id) + 64));
        for (auto& b : bytes) b = uint8_t(rng());
      } else {
        bytes = valid;
        const int flips = 1 + int(rng() % 6);
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = uint8_t(rng());
        if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
      }
      GuardedBuffer flat(bytes.data(), bytes.size());
      PF_Handle h = unflatten(id, flat.data(), flat.size());
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(handleSize(h), recordSize(id));
      ASSERT_TRUE(valueIsSound(id, *h)) << "id " << id << " trial " << trial;
      disposeHandle(h);
    }
  }
}

// Host handles shorter than the record (a damaged project, a host that kept
// the stored bytes as they were): every request that reads them treats them
// as unreadable instead of reading past their end.
TEST_F(ArbData, FuzzShortHandlesAreNeverReadPastTheirEnd) {
  std::mt19937 rng(99);
  for (int32_t id : kAllIds) {
    const size_t full = recordSize(id);
    for (size_t size : {size_t(0), size_t(1), full / 2, full - 1, full}) {
      std::vector<uint8_t> bytes(size);
      for (auto& b : bytes) b = uint8_t(rng());
      GuardedHandle a(bytes.data(), bytes.size()), b(bytes.data(), bytes.size());
      PF_ArbParamsExtra x{};
      x.id = id;
      PF_Handle made = nullptr;
      x.which_function = PF_Arbitrary_COPY_FUNC;
      x.u.copy_func_params = {nullptr, a.handle(), &made};
      ASSERT_EQ(request(x), PF_Err_NONE);
      ASSERT_EQ(handleSize(made), full);
      disposeHandle(made);
      x.which_function = PF_Arbitrary_INTERP_FUNC;
      x.u.interp_func_params = {nullptr, a.handle(), b.handle(), 0.5, &made};
      ASSERT_EQ(request(x), PF_Err_NONE);
      disposeHandle(made);
      PF_ArbCompareResult cmp = PF_ArbCompare_EQUAL;
      x.which_function = PF_Arbitrary_COMPARE_FUNC;
      x.u.compare_func_params = {a.handle(), b.handle(), &cmp};
      ASSERT_EQ(request(x), PF_Err_NONE);
      if (size < full) EXPECT_EQ(cmp, PF_ArbCompare_NOT_EQUAL);
      std::vector<uint8_t> out(full, 0xEE);
      x.which_function = PF_Arbitrary_FLATTEN_FUNC;
      x.u.flatten_func_params = {a.handle(), A_u_long(full), out.data()};
      ASSERT_EQ(request(x), PF_Err_NONE);
      if (size < full) EXPECT_EQ(out[0], 0xEE) << "nothing is flattened from a short handle";
      // A flat buffer smaller than the record is not written past its end.
      const std::vector<uint8_t> room(full - 1, 0);
      GuardedBuffer small(room.data(), room.size());
      x.u.flatten_func_params = {made = newValue(id), A_u_long(full - 1), small.data()};
      ASSERT_EQ(request(x), PF_Err_NONE);
      disposeHandle(made);
    }
  }
}
