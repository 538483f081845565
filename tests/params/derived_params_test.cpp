// The derived combustion block: negative fields are computed, others kept.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <cstring>
#include <string>

#include "core/derived_params.h"
#include "core/sim_params.h"

namespace {

// A record as the driver stores it: controls set, the uncontrolled derived
// fields at -1.
class DerivedParams : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_unique<SimParams>();
    clearSimParams(*p);
    p->flameLifespan = 1.5f;
    p->smokeRelease = 0.6f;
    p->burnout = 0.4f;
    p->fireHeat = 140.0f;
    p->heatUpTime = 0.1f;
    p->expansion = 6.0f;
    p->expansionDuration = 1.0f;
    p->emitFuel = 0.0f;
    // Fields the driver takes from controls; negative asks for the automatic value.
    p->emitFlame = -1.0f;
    p->sootOperation = -1;
    p->sootRelease = -1.0f;
    p->sootFlameRangeMin = -1.0f;
    p->sootFlameRangeMax = -1.0f;
    p->sootShape = -1;
    p->heatMode = -1;
    p->flameHeat = -1.0f;
    p->heatStrength = -1.0f;
    p->heatFlameRangeMin = -1.0f;
    p->heatFlameRangeMax = -1.0f;
    p->emitPyroFlag = -1;
  }
  std::unique_ptr<SimParams> p;
};

struct Rule {
  const char* name;
  std::function<void(SimParams&)> setup;
  int32_t solverMode;
  std::function<float(const SimParams&)> read;
  float expected;
};

// A derived field a record may store, with the value it stores: the least
// value kept (0, one value for heatMode), and values different from each
// other and from every rule's result, so that a field read or written in
// place of another shows. Minimum and maximum of a pair sit side by side.
template <class T>
struct StoredField {
  const char* name;
  T SimParams::*field;
  T least, distinct;
};

const StoredField<float> kStoredFloats[] = {
    {"emitFlame", &SimParams::emitFlame, 0.0f, 0.31f},
    {"burnLifespan", &SimParams::burnLifespan, 0.0f, 3.0f},
    {"sootRelease", &SimParams::sootRelease, 0.0f, 0.73f},
    {"sootFlameRangeMin", &SimParams::sootFlameRangeMin, 0.0f, 0.37f},
    {"sootFlameRangeMax", &SimParams::sootFlameRangeMax, 0.0f, 0.83f},
    {"sootTiming", &SimParams::sootTiming, 0.0f, 0.29f},
    {"flameHeat", &SimParams::flameHeat, 0.0f, 7.0f},
    {"heatStrength", &SimParams::heatStrength, 0.0f, 13.0f},
    {"heatFlameRangeMin", &SimParams::heatFlameRangeMin, 0.0f, 0.15f},
    {"heatFlameRangeMax", &SimParams::heatFlameRangeMax, 0.0f, 0.65f},
    {"expansionRangeMin", &SimParams::expansionRangeMin, 0.0f, 0.45f},
    {"expansionRangeMax", &SimParams::expansionRangeMax, 0.0f, 0.9f},
    {"burnExpansion", &SimParams::burnExpansion, 0.0f, 4.5f},
};
const StoredField<int32_t> kStoredInts[] = {
    {"sootOperation", &SimParams::sootOperation, 0, 1},
    {"sootShape", &SimParams::sootShape, 0, 2},
    {"heatMode", &SimParams::heatMode, 2, 1},
    {"emitPyroFlag", &SimParams::emitPyroFlag, 0, 3},
};

// Stores the fields of `table` a record stores: all of them (parity -1) or
// those at even or odd places in it; the others stay automatic (-1).
template <class T, size_t N>
void storeFields(SimParams& q, const StoredField<T> (&table)[N], bool least, int parity) {
  for (size_t i = 0; i < N; ++i)
    if (parity < 0 || static_cast<int>(i % 2) == parity) q.*table[i].field = least ? table[i].least : table[i].distinct;
}

// A stored field keeps its value; an automatic one gets its value (none of
// them negative), whatever the other of its pair holds.
template <class T, size_t N>
void expectStoredKept(const SimParams& q, const StoredField<T> (&table)[N], bool least, int parity) {
  for (size_t i = 0; i < N; ++i) {
    const StoredField<T>& f = table[i];
    if (parity < 0 || static_cast<int>(i % 2) == parity)
      EXPECT_EQ(q.*f.field, least ? f.least : f.distinct) << f.name;
    else
      EXPECT_GE(q.*f.field, T{0}) << f.name << " left automatic";
  }
}

}  // namespace

TEST_F(DerivedParams, AutomaticValuesFollowTheirRules) {
  const Rule rules[] = {
      {"heat-up 0 heats instantly", [](SimParams& q) { q.heatUpTime = 0.0f; }, 2,
       [](const SimParams& q) { return q.heatStrength; }, 10000.0f},
      {"heat-up at the threshold heats instantly", [](SimParams& q) { q.heatUpTime = 1e-4f; }, 2,
       [](const SimParams& q) { return q.heatStrength; }, 10000.0f},
      {"heat-up 0.1 gives ln20 / 0.1", [](SimParams&) {}, 2, [](const SimParams& q) { return q.heatStrength; },
       29.957323f},
      {"burnout 0 gives soot timing 0.98", [](SimParams& q) { q.burnout = 0.0f; }, 2,
       [](const SimParams& q) { return q.sootTiming; }, 0.98f},
      {"burnout 0.8 gives the lower bound", [](SimParams& q) { q.burnout = 0.8f; }, 2,
       [](const SimParams& q) { return q.sootTiming; }, 0.02f},
      {"burnout 0.4 gives 0.5", [](SimParams&) {}, 2, [](const SimParams& q) { return q.sootTiming; }, 0.5f},
      {"expansion duration 1.5 clamps to 1", [](SimParams& q) { q.expansionDuration = 1.5f; }, 2,
       [](const SimParams& q) { return q.expansionRangeMin; }, 0.0f},
      {"expansion duration 0.25", [](SimParams& q) { q.expansionDuration = 0.25f; }, 2,
       [](const SimParams& q) { return q.expansionRangeMin; }, 0.75f},
      {"negative expansion duration clamps to 0", [](SimParams& q) { q.expansionDuration = -3.0f; }, 2,
       [](const SimParams& q) { return q.expansionRangeMin; }, 1.0f},
      {"expansion range max", [](SimParams&) {}, 2, [](const SimParams& q) { return q.expansionRangeMax; }, 1.0f},
      {"burn expansion x6 with solver mode 2", [](SimParams&) {}, 2,
       [](const SimParams& q) { return q.burnExpansion; }, 36.0f},
      {"burn expansion x20 otherwise", [](SimParams&) {}, 1, [](const SimParams& q) { return q.burnExpansion; },
       120.0f},
      {"expansion peak sets burn expansion",
       [](SimParams& q) {
         q.expansionPeak = std::exp(1.0f);
         q.expansionDuration = 0.5f;
         q.flameLifespan = 2.0f;
       },
       2, [](const SimParams& q) { return q.burnExpansion; }, 2.0f / (0.5f * 2.0f)},
      {"maximum soot keeps release", [](SimParams&) {}, 2, [](const SimParams& q) { return q.sootRelease; }, 0.6f},
      {"negative soot operation becomes maximum", [](SimParams&) {}, 2,
       [](const SimParams& q) { return static_cast<float>(q.sootOperation); }, 1.0f},
      {"added soot releases 24x", [](SimParams& q) { q.sootOperation = 0; }, 2,
       [](const SimParams& q) { return q.sootRelease; }, 14.4f},
      {"soot range min", [](SimParams&) {}, 2, [](const SimParams& q) { return q.sootFlameRangeMin; }, 0.2f},
      {"soot range max", [](SimParams&) {}, 2, [](const SimParams& q) { return q.sootFlameRangeMax; }, 1.0f},
      {"soot shape", [](SimParams&) {}, 2, [](const SimParams& q) { return static_cast<float>(q.sootShape); }, 1.0f},
      {"heat mode", [](SimParams&) {}, 2, [](const SimParams& q) { return static_cast<float>(q.heatMode); }, 0.0f},
      {"flame heat from fire heat", [](SimParams&) {}, 2, [](const SimParams& q) { return q.flameHeat; }, 140.0f},
      {"heat range", [](SimParams&) {}, 2,
       [](const SimParams& q) { return q.heatFlameRangeMax - q.heatFlameRangeMin; }, 1.0f},
      {"burn lifespan from flame lifespan", [](SimParams&) {}, 2,
       [](const SimParams& q) { return q.burnLifespan; }, 1.5f},
      {"clamped emit flame becomes 0", [](SimParams& q) { q.emitFuel = 40.0f; }, 2,
       [](const SimParams& q) { return q.emitFlame; }, 0.0f},
      {"unclamped emit flame is fuel / 20",
       [](SimParams& q) {
         q.clampEmitFlame = 0;
         q.emitFuel = 40.0f;
       },
       2, [](const SimParams& q) { return q.emitFlame; }, 2.0f},
      {"emit pyro flag", [](SimParams&) {}, 2, [](const SimParams& q) { return static_cast<float>(q.emitPyroFlag); },
       1.0f},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    SetUp();
    r.setup(*p);
    resolveDerivedParams(*p, r.solverMode);
    EXPECT_NEAR(r.read(*p), r.expected, 1e-4f * std::max(1.0f, std::fabs(r.expected)));
  }
}

TEST_F(DerivedParams, StoredValuesAreNeverReplaced) {
  // Every field stored at its least value, every field stored with distinct
  // values, and every other field stored (both ways round, so each of a
  // minimum and maximum pair is once stored while the other is automatic).
  struct Record {
    const char* name;
    bool least;
    int parity;
  };
  const Record records[] = {
      {"least values", true, -1}, {"distinct values", false, -1}, {"even places", false, 0}, {"odd places", false, 1}};
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    SetUp();
    storeFields(*p, kStoredFloats, r.least, r.parity);
    storeFields(*p, kStoredInts, r.least, r.parity);
    resolveDerivedParams(*p, 2);
    expectStoredKept(*p, kStoredFloats, r.least, r.parity);
    expectStoredKept(*p, kStoredInts, r.least, r.parity);
  }
}

TEST_F(DerivedParams, PyroModelOffDerivesNothing) {
  p->pyroModel = 0;
  const auto before = std::make_unique<SimParams>(*p);
  resolveDerivedParams(*p, 2);
  EXPECT_EQ(std::memcmp(before.get(), p.get(), sizeof(SimParams)), 0);
  EXPECT_EQ(p->heatStrength, -1.0f);
  EXPECT_EQ(p->sootOperation, -1);
}

TEST_F(DerivedParams, ResolvingTwiceChangesNothing) {
  resolveDerivedParams(*p, 2);
  const auto once = std::make_unique<SimParams>(*p);
  resolveDerivedParams(*p, 2);
  EXPECT_EQ(std::memcmp(once.get(), p.get(), sizeof(SimParams)), 0);
}

TEST(PickAutoLevel, AutomaticKnobGivesMinusOne) {
  for (float sharpness : {0.0f, 0.8f, 999.0f, -5.0f}) EXPECT_EQ(pickAutoLevel(sharpness), -1.0f);
  EXPECT_EQ(autoLevelOfKnob(999.0f), -1.0f);
  EXPECT_EQ(autoLevelOfKnob(-2.0f), -2.0f);
  EXPECT_EQ(autoLevelOfKnob(0.5f), 0.5f);
}
