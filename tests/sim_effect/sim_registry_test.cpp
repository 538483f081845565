// Binding instances to simulations through their sequence data: new ids,
// restore after reopening, forking on layer duplication, sharing within a
// layer, resetup and setdown.
#include "fake_host.h"
#include "sim_effect/entry/effect_main.h"
#include "effect_kit/state/effect_state.h"
#include "renderer/gpu_probe.h"
#include "renderer/renderer_context.h"
#include "sim_effect/simulation/sim_registry.h"

#include <gtest/gtest.h>

#include "guarded_buffer.h"

#include <algorithm>
#include <random>

using namespace fakehost;

namespace {

// One effect instance on a layer, with its sequence data as the host keeps it.
struct Instance {
  uintptr_t layer;
  // Left in place when the instance goes out of scope: there is no destructor, and the fixture's
  // TearDown disposes handles that were never set down.
  PF_Handle sequence = nullptr;

  explicit Instance(uintptr_t layerId) : layer(layerId) {
    PF_InData in = inData(layer);
    PF_OutData out{};
    EXPECT_EQ(effectMain(PF_Cmd_SEQUENCE_SETUP, &in, &out, nullptr, nullptr, nullptr), 0);
    sequence = out.sequence_data;
  }
  // An instance whose sequence data is a copy of another's (a duplicate).
  Instance(uintptr_t layerId, const Instance& source) : layer(layerId) {
    // A byte copy in a handle of its own: both instances now carry the same id and seed, and only
    // the layer can tell them apart.
    sequence = handleWith(*source.sequence, handleSize(source.sequence));
  }
  PF_InData in() const { return inData(layer, sequence); }
  // Holds g_effectMutex for the call, not for the use of the returned pointer. The call can also
  // rewrite the sequence data with a new id and seed, so tests read data() after it.
  SimEntry* entry() {
    PF_InData i = in();
    std::lock_guard<std::mutex> lock(g_effectMutex);
    return getOrCreateSimEntry(&i);
  }
  SequenceData data() const { return read<SequenceData>(sequence); }
  std::vector<uint8_t> flatten() const {
    PF_InData i = in();
    PF_OutData out{};
    EXPECT_EQ(effectMain(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, &i, &out, nullptr, nullptr, nullptr), 0);
    // The flat record comes in a handle separate from the instance's own. Its bytes are copied out
    // before that handle is disposed, and the instance's sequence stays usable.
    std::vector<uint8_t> flat(static_cast<uint8_t*>(*out.sequence_data),
                              static_cast<uint8_t*>(*out.sequence_data) + handleSize(out.sequence_data));
    disposeHandle(out.sequence_data);
    return flat;
  }
  void setdown() {
    PF_InData i = in();
    PF_OutData out{};
    EXPECT_EQ(effectMain(PF_Cmd_SEQUENCE_SETDOWN, &i, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(out.sequence_data, nullptr);
    // The effect has taken the handle back. A later in() passes null instead of a stale handle.
    sequence = nullptr;
  }
  // Reopening the project: a new instance set up again from the flat data.
  static Instance reopen(uintptr_t layerId, const std::vector<uint8_t>& flat) {
    // The private constructor skips SEQUENCE_SETUP, which would create a second handle that
    // nothing here uses.
    Instance inst(layerId, nullptr);
    PF_Handle flatHandle = handleWith(flat.data(), flat.size());
    PF_InData i = inData(layerId, flatHandle);
    PF_OutData out{};
    // Input and output start as the same handle, so a resetup that leaves the output untouched
    // still hands it back. The result is read from the output because a short record may come back
    // in another handle.
    out.sequence_data = flatHandle;
    EXPECT_EQ(effectMain(PF_Cmd_SEQUENCE_RESETUP, &i, &out, nullptr, nullptr, nullptr), 0);
    inst.sequence = out.sequence_data;
    return inst;
  }

 private:
  // The nullptr argument only selects this overload. Being private, it leaves reopen() as the one
  // way to get an instance without a sequence handle.
  Instance(uintptr_t layerId, std::nullptr_t) : layer(layerId) {}
};

class SimBinding : public ::testing::Test {
 protected:
  // The host state and the registry outlive a single test, so both are emptied first. Ids are
  // compared with one another or with restored values, not with an assumed first id.
  void SetUp() override {
    state() = State{};
    dropAllSims(simRegistry());
  }
  void TearDown() override {
    dropAllSims(simRegistry());
    // Walks a copy of the live set, so that disposing a block cannot disturb the iteration. A
    // handle is the address of the block's ptr field, hence the cast.
    for (Block* b : std::set<Block*>(state().live)) disposeHandle(reinterpret_cast<PF_Handle>(&b->ptr));
  }
};

}  // namespace

TEST_F(SimBinding, NewInstancesGetConsecutiveIdsAndSeeds) {
  Instance a(101), b(102);
  SimEntry* ea = a.entry();
  SimEntry* eb = b.entry();
  ASSERT_NE(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(eb->id, ea->id + 1);
  EXPECT_NE(ea->seed, 0u);
  EXPECT_EQ(a.data().version, 3);
  EXPECT_EQ(a.data().simId, ea->id);
  EXPECT_EQ(a.data().seed, ea->seed);
  EXPECT_EQ(ea->ownerKey, 101);
  EXPECT_EQ(simIdForInstance(101), ea->id);
  EXPECT_EQ(a.entry(), ea) << "the next frame finds the same simulation";
  PF_InData i = a.in();
  // The lookup that does not create must agree with the one that does.
  EXPECT_EQ(findSimEntryForInstance(&i), ea);
}

TEST_F(SimBinding, SequenceDataRoundTripsThroughAProject) {
  Instance a(201);
  SimEntry* e = a.entry();
  // Id and seed are copied out because setdown below removes the simulation that e points to.
  const uint32_t id = e->id;
  const uint64_t seed = e->seed;
  const std::vector<uint8_t> flat = a.flatten();
  // 4 bytes of version, 4 of id and 8 of seed.
  ASSERT_EQ(flat.size(), 16u);
  EXPECT_EQ(std::memcmp(flat.data(), *a.sequence, 16), 0);
  a.setdown();
  EXPECT_EQ(findSim(simRegistry(), id), nullptr);

  Instance back = Instance::reopen(201, flat);
  EXPECT_EQ(back.data().simId, id);
  SimEntry* restored = back.entry();
  EXPECT_EQ(restored->id, id);
  EXPECT_EQ(restored->seed, seed);
  EXPECT_EQ(restored->solver, nullptr) << "a restored simulation replays from its first frame";
}

TEST_F(SimBinding, ReopeningRaisesTheIdCounter) {
  // Restoring id 7000 must move the counter past it, so the next new simulation gets at least 7001
  // and cannot collide with a stored one.
  SequenceData seven{3, 7000, 99};
  std::vector<uint8_t> flat(16);
  std::memcpy(flat.data(), &seven, 16);
  Instance restored = Instance::reopen(301, flat);
  EXPECT_EQ(restored.entry()->id, 7000u);
  Instance fresh(302);
  EXPECT_GE(fresh.entry()->id, 7001u);
  // A lower restored id never lowers the counter.
  SequenceData low{3, 5, 1};
  std::memcpy(flat.data(), &low, 16);
  Instance::reopen(303, flat);
  Instance next(304);
  // Had the restored 5 reset the counter, this id would be a small one near 6 instead of one
  // beyond the fresh instance's.
  EXPECT_GT(next.entry()->id, 7001u);
}

TEST_F(SimBinding, ResetupOfUnboundOrShortRecords) {
  struct Case {
    std::vector<uint8_t> flat;
  };
  SequenceData v2{2, 44, 55};
  // Two ways to be unusable: a full 16 bytes with version 2, and 9 bytes, which end inside the
  // seed. Both must come back as a version 3 record with id 0 and seed 0, the unbound state.
  std::vector<uint8_t> version2(16), shortRecord(9, 0x01);
  std::memcpy(version2.data(), &v2, 16);
  for (const auto& flat : {version2, shortRecord}) {
    Instance inst = Instance::reopen(401, flat);
    ASSERT_EQ(handleSize(inst.sequence), 16u) << "a short handle grows to the record";
    const SequenceData d = inst.data();
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.simId, 0u);
    EXPECT_EQ(d.seed, 0u);
    SimEntry* e = inst.entry();
    EXPECT_NE(e->id, 44u) << "an old record becomes a new simulation";
    // Both rounds use layer 401, so the first simulation has to go before the second record is
    // opened there.
    inst.setdown();
  }
}

TEST_F(SimBinding, DuplicatingALayerForksItsSimulation) {
  Instance source(501);
  SimEntry* original = source.entry();
  Instance copy(502, source);  // the layer was duplicated with its effect
  // The copied record names the source's simulation, but that one is owned by layer 501 and the
  // request comes from 502. The mismatch causes the fork, and the new id and seed are written back
  // to the copy's own record, which keeps the next call from forking again.
  SimEntry* forked = copy.entry();
  ASSERT_NE(forked, original);
  EXPECT_NE(forked->id, original->id);
  EXPECT_NE(forked->seed, original->seed);
  EXPECT_EQ(forked->ownerKey, 502);
  EXPECT_EQ(copy.data().simId, forked->id);
  EXPECT_EQ(copy.data().seed, forked->seed);
  EXPECT_EQ(source.data().simId, original->id) << "the source keeps its own";
  EXPECT_EQ(source.entry(), original);
  EXPECT_EQ(copy.entry(), forked) << "the fork is stable";
}

TEST_F(SimBinding, DuplicatingTheEffectOnOneLayerSharesTheSimulation) {
  Instance first(601);
  SimEntry* e = first.entry();
  // Same id and same layer as the owner, so nothing forks, unlike a copy on another layer.
  Instance second(601, first);
  EXPECT_EQ(second.entry(), e);
  // Two different simulations on one layer: the last bound wins in the map.
  Instance third(601);
  SimEntry* other = third.entry();
  EXPECT_NE(other, e);
  // The map holds one id per layer, so it now names the third instance's simulation although the
  // first still exists.
  EXPECT_EQ(simIdForInstance(601), other->id);
}

TEST_F(SimBinding, SetdownRemovesTheSimulationAndCollectsUnboundOnes) {
  Instance a(701), b(702), nowhere(0);
  SimEntry* ea = a.entry();
  SimEntry* eb = b.entry();
  // Keeps the id, not the pointer: the setdown of a frees this entry too.
  const uint32_t lost = nowhere.entry()->id;  // no layer id: never bound
  const uint32_t ida = ea->id, idb = eb->id;
  a.setdown();
  EXPECT_EQ(findSim(simRegistry(), ida), nullptr);
  EXPECT_EQ(simIdForInstance(701), 0u);
  EXPECT_EQ(findSim(simRegistry(), lost), nullptr) << "collected by the next setdown";
  // The collection spares b, whose layer is still bound.
  EXPECT_EQ(findSim(simRegistry(), idb), eb);
  const std::vector<uint32_t> ids = snapshotSimIds(simRegistry());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(SimBinding, GlobalSetdownDropsEverySimulationButKeepsBindings) {
  Instance a(801), b(802);
  const uint32_t ida = a.entry()->id;
  b.entry();
  PF_InData in = inData();
  PF_OutData out{};
  ASSERT_EQ(effectMain(PF_Cmd_GLOBAL_SETDOWN, &in, &out, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(snapshotSimIds(simRegistry()).empty());
  // Unlike a sequence setdown, after which the layer's id reads 0, the binding outlives the
  // emptied registry.
  EXPECT_EQ(simIdForInstance(801), ida);
  // The next frame restores the simulation from the sequence data.
  EXPECT_EQ(a.entry()->id, ida);
}

// Stored sequence records of any length and content: only a whole version-3
// record binds, and nothing past the given bytes is read.
TEST(SequenceRecord, FuzzStoredBytes) {
  // A fixed seed makes a failing trial repeatable.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    // Lengths run from 0 to 23, on both sides of the 16 bytes of a whole record. Longer ones still
    // bind, from their first 16 bytes.
    std::vector<uint8_t> bytes(rng() % 24);
    for (auto& b : bytes) b = uint8_t(rng());
    // Random bytes would almost never spell version 3, so odd trials write it in little-endian
    // order to reach the binding branch.
    if (bytes.size() >= 4 && trial % 2) bytes[0] = 3, bytes[1] = bytes[2] = bytes[3] = 0;
    GuardedBuffer g(bytes.data(), bytes.size());
    const SequenceBinding b = readSequenceBinding(g.data(), g.size());
    const bool whole = bytes.size() >= 16 && bytes[0] == 3 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
    if (!whole) {
      EXPECT_EQ(b.simId, 0u);
      EXPECT_EQ(b.seed, 0u);
    } else {
      uint32_t id;
      std::memcpy(&id, bytes.data() + 4, 4);
      EXPECT_EQ(b.simId, id);
    }
  }
}

TEST(SimSolverShape, VoxelScaleResolutions) {
  // The index is the voxel scale. 1 to 5 run from 256 to 1024, and 0 and 6, just outside, give the
  // same 256 as 1.
  const int32_t expect[] = {256, 256, 384, 512, 640, 1024, 256};
  for (int32_t v = 0; v <= 6; ++v) EXPECT_EQ(voxelScaleResolution(v), expect[v]) << v;
}

// The shared renderer exists only when its create call succeeds and hands
// one out: a create that fails, or succeeds with none, leaves no renderer,
// also when a failed create wrote a pointer. The default services are the
// volume renderer's own three.
TEST(SharedRenderer, ExistsOnlyWhenCreateSucceedsWithOne) {
  const RendererServices d = defaultRendererServices();
  EXPECT_EQ(d.create, &createRenderer);
  EXPECT_EQ(d.destroy, &destroyRenderer);
  EXPECT_EQ(d.formatGpuInfoLine, &formatGpuInfoLine);
  struct Case {
    const char* what;
    bool (*create)(RendererContext** out);
    bool made;
  };
  const Case cases[] = {
      {"fails", [](RendererContext**) { return false; }, false},
      {"fails but writes a pointer",
       [](RendererContext** out) {
         *out = reinterpret_cast<RendererContext*>(uintptr_t(0x20));
         return false;
       },
       false},
      {"succeeds with none",
       [](RendererContext** out) {
         *out = nullptr;
         return true;
       },
       false},
      {"succeeds",
       [](RendererContext** out) {
         *out = reinterpret_cast<RendererContext*>(uintptr_t(0x30));
         return true;
       },
       true},
  };
  // A renderer left by an earlier test would make the cases below meaningless, since
  // ensureSharedRenderer() could then succeed without calling their create.
  ASSERT_EQ(g_sharedRenderer, nullptr);
  for (const Case& c : cases) {
    RendererServices s;
    s.create = c.create;
    s.destroy = [](RendererContext*) {};
    setRendererServices(s);
    EXPECT_EQ(ensureSharedRenderer(), c.made) << c.what;
    EXPECT_EQ(g_sharedRenderer != nullptr, c.made) << c.what;
    // Clears the pointer so that the next case runs its own create. The destroy set above does
    // nothing, as the addresses are not real objects.
    destroySharedRenderer();
  }
  // The services are global to the program, so later tests need the defaults back.
  setRendererServices(defaultRendererServices());
}

TEST(SimSolverShape, EnsureSolverNeedsTheRenderer) {
  SimEntry entry;
  constructSimEntry(entry);
  entry.id = 1;
  // No renderer registered: the solver is made, but the frame cannot render.
  setRendererServices(RendererServices{});
  EXPECT_FALSE(ensureSolver(entry, 1, false, false));
  ASSERT_NE(entry.solver, nullptr);
  EXPECT_EQ(entry.solver->resolution, 256);
  // -1 means that no frame has been stepped yet.
  EXPECT_EQ(entry.solver->lastFrame, -1);
  RendererServices s;
  // Static because the lambdas below become plain function pointers and so cannot capture locals.
  static int created = 0, destroyed = 0;
  s.create = [](RendererContext** out) {
    ++created;
    *out = reinterpret_cast<RendererContext*>(uintptr_t(0x10));
    return true;
  };
  s.destroy = [](RendererContext*) { ++destroyed; };
  setRendererServices(s);
  SimSolver* first = entry.solver;
  EXPECT_TRUE(ensureSolver(entry, 1, false, false));
  // The solver made while no renderer was available is kept once one appears.
  EXPECT_EQ(entry.solver, first) << "the same shape keeps its solver";
  EXPECT_EQ(created, 1);
  entry.faultLatched = true;
  // Turning on the third argument, the colour channels, changes the shape and forces a rebuild,
  // which is what clears the latched fault.
  EXPECT_TRUE(ensureSolver(entry, 1, true, false));
  EXPECT_TRUE(entry.colourChannels);
  EXPECT_FALSE(entry.faultLatched) << "a rebuilt simulation clears its fault";
  EXPECT_EQ(created, 1) << "one renderer for the effect";
  // The entry and its solver go first, then the renderer, while the counting destroy is still
  // registered. Restoring the defaults earlier would pass the fake address to the real
  // destroyRenderer.
  destroySimEntry(entry);
  destroySharedRenderer();
  EXPECT_EQ(destroyed, 1);
  setRendererServices(defaultRendererServices());
}
