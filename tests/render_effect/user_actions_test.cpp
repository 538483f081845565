// The render effect's user actions in the headless host: choosing a volume
// (sequence start on disk, references from the metadata grid), the Combine
// and cutter lists with their Null layers, the reference and source-range
// fits on a volume in the layer registry, and the Instance Token kept unique
// among the instances on a layer.
#include "render_action_host.h"

#include "nmb_cuda.h"

#include "render_effect/frame/reference_fits.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/volume_actions.h"
#include "render_effect/loading/field_range_fit.h"
#include "volume_io/half_float.h"
#include "effect_kit/controls/ramp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using actiontest::ActionHost;

namespace {

// Control numbers given to ActionHost's press and change. The file and cutter buttons go through
// press; the two Combine controls go through change with a value.
constexpr int kChooseFile = 4, kAddCombine = 12, kClearCombined = 13, kAddCutter = 191, kClearCutters = 192;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The temporary stream closes at the end of the statement, so the empty file is already on disk
// when the function returns.
void touch(const std::string& path) { std::ofstream(path) << ""; }

// The destructor removes the directory, so it also goes when an ASSERT leaves the test early. The
// tests declare it before their host, which is therefore destroyed first.
struct TempDir {
  explicit TempDir(const char* tag) : path(vdbtest::makeTempDir(tag)) {}
  ~TempDir() { vdbtest::removeDir(path); }
  std::string path;
};

}  // namespace

TEST(RenderUserActions, ChosenFileStoresItsSequenceStartAndReferences) {
  TempDir dir("choose");
  // Frames 10 to 99 on disk (only the chosen one holds a volume).
  for (int f = 10; f <= 99; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/plume.%04d.vdb", f);
    // Frame 42 is written with real content after the loop, which makes 10 to 99 an unbroken run.
    // That is why choosing 42 is expected to give 10 as the first frame.
    if (f != 42) touch(dir.path + name);
  }
  actiontest::writeExportedFrame(dir.path + "/plume.0042.vdb", actiontest::exportedMeta());
  std::vector<float> noFlame = actiontest::exportedMeta();
  // With this slot at zero both flame references are expected to keep their earlier values. Only
  // the minimum can show it, staying 0.01 instead of becoming 0.02, because the maximum is 1.0
  // before and after.
  noFlame[11] = 0.0f;
  actiontest::writeExportedFrame(dir.path + "/still.vdb", noFlame);
  actiontest::writeExportedFrame(dir.path + "/bare.vdb", {});
  std::vector<float> notFinite = actiontest::exportedMeta();
  // Each value is judged on its own: the density maximum keeps its earlier 1.0 while the density
  // minimum still becomes 0.1, and the temperature minimum keeps 3.0 while its maximum becomes
  // 900.
  notFinite[7] = kNaN;                                        // density maximum
  notFinite[10] = std::numeric_limits<float>::infinity();    // temperature minimum
  actiontest::writeExportedFrame(dir.path + "/damaged.vdb", notFinite);

  // Reference controls 38, 39, 41, 42, 44, 45 before and after.
  const std::vector<double> before = {0.05, 1.0, 3.0, 1000.0, 0.01, 1.0};
  // The order must match that of `before` and of each case's `references`, because the loops below
  // pair them by position.
  const int refs[] = {rc::kReferenceDensityMin, rc::kReferenceDensityMax, rc::kReferenceTemperatureMin,
                      rc::kReferenceTemperatureMax, rc::kReferenceFlameMin, rc::kReferenceFlameMax};
  struct Case {
    const char* name;
    const char* file;
    int32_t isSequence, firstFrame;
    std::vector<double> references;
  };
  const Case cases[] = {
      {"frame 42 of 10-99", "/plume.0042.vdb", 1, 10, {0.1, 2.0, 5.0, 900.0, 0.02, 1.0}},
      {"no frame number", "/still.vdb", 0, 0, {0.1, 2.0, 5.0, 900.0, 0.01, 1.0}},
      {"no metadata grid", "/bare.vdb", 0, 0, before},
      // Values stored as not-a-number are left out; the rest are taken.
      {"metadata not finite", "/damaged.vdb", 0, 0, {0.1, 1.0, 3.0, 900.0, 0.02, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json controls = nlohmann::json::object();
    // A "#number" key sets a control's starting value. These differ from most of the values in the
    // file, so a reference that was taken can be told from one left alone.
    for (size_t r = 0; r < 6; ++r) controls["#" + std::to_string(refs[r])] = before[r];
    ActionHost h(1, controls);
    const std::string path = dir.path + c.file;
    // The answer is looked up by dialog title, so it has to be in place before the press that
    // opens the dialog.
    nmbos::setDialogAnswer(kChooseVolumeTitle, path);
    ASSERT_EQ(h.press(kChooseFile).err, PF_Err_NONE);

    const RenderSequenceData d = h.record();
    EXPECT_EQ(storedPathView(d.path), path);
    EXPECT_EQ(d.isSequence, c.isSequence);
    EXPECT_EQ(d.firstFrame, c.firstFrame);
    // The id is the key for the source lookup below, so the test stops here if none was assigned.
    ASSERT_NE(d.layerId, 0u);
    EXPECT_EQ(d.layerId, h.layerId());
    const LayerSourceInfo info = h.sourceInfo(d.layerId);
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.isSequence, c.isSequence);
    EXPECT_EQ(info.firstFrame, c.firstFrame);
    for (size_t r = 0; r < 6; ++r) EXPECT_NEAR(h.control(refs[r]), c.references[r], 1e-6) << "control " << refs[r];
    // Each case has a new host whose nonce starts at 0, so one accepted choice gives 1. This holds
    // for the bare volume too, although it changes no reference.
    EXPECT_EQ(h.control(rc::kSdDirtyNonce), 1.0);
    // Comparing the masked value with both flags requires both to be set; a plain non-zero test
    // would pass with either one.
    EXPECT_EQ(h.lastChangeFlags() & (PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI),
              PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI);

    const std::vector<nmbos::DialogRecord> shown = nmbos::dialogHistory();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().kind, nmbos::DialogKind::OpenFile);
    EXPECT_EQ(shown.back().title, kChooseVolumeTitle);
    EXPECT_EQ(shown.back().text, kVolumeFileFilter);
  }

  // A cancelled dialog changes nothing and sets no flag.
  ActionHost h;
  ASSERT_EQ(h.press(kChooseFile).err, PF_Err_NONE);
  EXPECT_EQ(h.record().path[0], 0);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 0.0);
  EXPECT_EQ(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);
}

TEST(RenderUserActions, CombineListHoldsSixteenEachWithItsNull) {
  TempDir dir("combine");
  const std::string path = dir.path + "/extra.0007.vdb";
  actiontest::writeExportedFrame(path, actiontest::exportedMeta());
  ActionHost h;
  nmbos::setDialogAnswer(kAddCombineTitle, path);
  // The same value is sent every time and still adds an entry each time, so an add doesn't depend
  // on the control's value changing.
  for (int k = 1; k <= 16; ++k) ASSERT_EQ(h.change(kAddCombine, 1.0).err, PF_Err_NONE);
  const RenderSequenceData d = h.record();
  ASSERT_EQ(d.combineCount, 16);
  const auto nulls = h.layersNamed("Vortan Combine ");
  // The loop below indexes up to nulls[15], so a wrong count has to stop the test here.
  ASSERT_EQ(nulls.size(), 16u);
  // Entries are in the order they were added and the layers in the reverse order: entry 0 pairs
  // with nulls[15], named "Vortan Combine 1", and entry 15 with nulls[0], named "Vortan Combine
  // 16".
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(storedPathView(d.combine[k].path), path);
    // extra.0007.vdb is alone in its directory, yet counts as a sequence starting at 7: the frame
    // number in the name is enough.
    EXPECT_EQ(d.combine[k].isSequence, 1);
    EXPECT_EQ(d.combine[k].firstFrame, 7);
    // Nulls are made on top: the last one made is first.
    const vhost::Layer* null = nulls[size_t(15 - k)];
    EXPECT_EQ(null->name, "Vortan Combine " + std::to_string(k + 1));
    EXPECT_EQ(d.combine[k].nullLayerId, null->id);
  }
  const uint32_t id = h.layerId();
  // The source info is held per layer id, apart from the instance's record, and has to follow each
  // change to the list. Entry 3 is the sample compared in both.
  LayerSourceInfo info = h.sourceInfo(id);
  EXPECT_EQ(info.combineListBuilt, 1);
  ASSERT_EQ(info.combineSources.size(), 16u);
  EXPECT_EQ(info.combineSources[3].transformLayerId, d.combine[3].nullLayerId);
  EXPECT_EQ(info.combineSources[3].firstFrame, 7);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 16.0);

  // The seventeenth shows the dialog, then changes nothing.
  const size_t dialogs = nmbos::dialogHistory().size();
  ASSERT_EQ(h.change(kAddCombine, 0.0).err, PF_Err_NONE);
  EXPECT_EQ(nmbos::dialogHistory().size(), dialogs + 1);
  EXPECT_EQ(h.record().combineCount, 16);
  EXPECT_EQ(h.layersNamed("Vortan Combine ").size(), 16u);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 16.0);
  EXPECT_EQ(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);

  // Clear empties the list and the sources; the Nulls stay.
  ASSERT_EQ(h.change(kClearCombined, 1.0).err, PF_Err_NONE);
  const RenderSequenceData cleared = h.record();
  EXPECT_EQ(cleared.combineCount, 0);
  // The first and last slots are read to show that clearing wipes the entries as well as the
  // count.
  EXPECT_EQ(cleared.combine[0].path[0], 0);
  EXPECT_EQ(cleared.combine[15].nullLayerId, 0u);
  info = h.sourceInfo(id);
  EXPECT_TRUE(info.combineSources.empty());
  // The flag stays 1 after a clear, so an empty list can be told from one that was never built.
  EXPECT_EQ(info.combineListBuilt, 1);
  EXPECT_EQ(h.layersNamed("Vortan Combine ").size(), 16u);
  // Sixteen adds and one clear make 17; the refused add contributed nothing.
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 17.0);
}

TEST(RenderUserActions, CutterListHoldsTwelveEachWithAPlacedNull) {
  ActionHost h;
  for (int k = 1; k <= 12; ++k) ASSERT_EQ(h.press(kAddCutter).err, PF_Err_NONE);
  const RenderSequenceData d = h.record();
  ASSERT_EQ(d.cutterCount, 12);
  const auto nulls = h.layersNamed("Vortan Cutter ");
  ASSERT_EQ(nulls.size(), 12u);
  for (int k = 0; k < 12; ++k) {
    // A new cutter's defaults are sampled with one element from each array.
    const CutterEntry& c = d.cutters[k];
    const vhost::Layer* null = nulls[size_t(11 - k)];
    EXPECT_EQ(null->name, "Vortan Cutter " + std::to_string(k + 1));
    EXPECT_EQ(c.nullLayerId, null->id);
    EXPECT_EQ(c.kind, 0);
    EXPECT_FLOAT_EQ(c.softness, 0.02f);
    EXPECT_FLOAT_EQ(c.centre[1], 0.5f);
    EXPECT_FLOAT_EQ(c.rotation[4], 1.0f);
    EXPECT_FLOAT_EQ(c.halfSize[2], 0.2f);
  }
  // Each Null is 3D at the comp's middle, unturned.
  const vhost::Layer* first = nulls.back();
  EXPECT_TRUE(first->threeD);
  EXPECT_EQ(first->kind, vhost::LayerKind::Null);
  // The -1 arguments differ from every value expected here, so a property that returned them would
  // fail the check. A middle of (32, 18) corresponds to a comp of 64 by 36.
  const auto p = first->position.vec3(0.0, {-1, -1, -1});
  EXPECT_DOUBLE_EQ(p[0], 32.0);
  EXPECT_DOUBLE_EQ(p[1], 18.0);
  EXPECT_DOUBLE_EQ(p[2], 0.0);
  EXPECT_DOUBLE_EQ(first->rotationX.number(0.0, -1.0), 0.0);
  EXPECT_DOUBLE_EQ(first->rotation.number(0.0, -1.0), 0.0);
  EXPECT_EQ(first->orientation.vec3(0.0, {-1, -1, -1}), (std::array<double, 3>{0, 0, 0}));

  // The thirteenth makes no entry and no Null, but still renders again.
  ASSERT_EQ(h.press(kAddCutter).err, PF_Err_NONE);
  EXPECT_EQ(h.record().cutterCount, 12);
  EXPECT_EQ(h.layersNamed("Vortan Cutter ").size(), 12u);
  // Unlike a refused Combine add, the refused thirteenth cutter steps the nonce: 12 adds and 1
  // refusal make 13.
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 13.0);
  EXPECT_NE(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);

  ASSERT_EQ(h.press(kClearCutters).err, PF_Err_NONE);
  EXPECT_EQ(h.record().cutterCount, 0);
  EXPECT_EQ(h.record().cutters[0].nullLayerId, 0u);
  EXPECT_EQ(h.layersNamed("Vortan Cutter ").size(), 12u);
}

// The percentage is 100 * (fitted - bottom) / (top - bottom). The top is the control's reference
// maximum if set, else the stored one, else 100, with 0 meaning not set. The clamp is a separate
// second step that keeps the range within 0 to 400 and at least 0.1 wide.
TEST(RenderSourceRangeFit, PercentOfTheReferenceRange) {
  struct Case {
    const char* name;
    float fittedMin, fittedMax;
    double referenceMax, referenceMin;
    float storedMax;
    double lo, hi;  // after the clamp
  };
  // For "stored top, control minimum" the span is 220 - 20 = 200, so 40 gives 20 / 200 = 10 % and
  // 90 gives 70 / 200 = 35 %. With both references at 50 the span would be zero, so the bottom
  // drops to 0 and 25 gives 50 %. For 600 to 900 the upper end stops at 400 and the lower is
  // pushed down to 399.9 to keep the minimum width.
  const Case cases[] = {
      {"no reference: top 100", 0.5f, 80.0f, 0.0, 0.0, 0.0f, 0.5, 80.0},
      {"stored reference", 20.0f, 100.0f, 0.0, 0.0, 200.0f, 10.0, 50.0},
      {"control reference over stored", 10.0f, 50.0f, 50.0, 10.0, 200.0f, 0.0, 100.0},
      {"reference minimum above zero", 30.0f, 70.0f, 110.0, 10.0, 0.0f, 20.0, 60.0},
      {"stored top, control minimum", 40.0f, 90.0f, 0.0, 20.0, 220.0f, 10.0, 35.0},
      {"bottom at or over the top is 0", 25.0f, 50.0f, 50.0, 50.0, 0.0f, 50.0, 100.0},
      {"-5 % becomes 0", -5.0f, 60.0f, 0.0, 0.0, 0.0f, 0.0, 60.0},
      {"upper below lower + 0.1", 30.0f, 30.05f, 0.0, 0.0, 0.0f, 30.0, 30.1},
      {"far above the range", 600.0f, 900.0f, 0.0, 0.0, 0.0f, 399.9, 400.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double lo = 0.0, hi = 0.0;
    temperatureSourceRange(c.fittedMin, c.fittedMax, c.referenceMax, c.referenceMin, c.storedMax, lo, hi);
    clampSourceRange(lo, hi);
    EXPECT_NEAR(lo, c.lo, 1e-4);
    EXPECT_NEAR(hi, c.hi, 1e-4);
  }
}

namespace {

// A one-tile volume in the registry under the instance's layer id: density
// k / 32768, temperature 10 + k / 100, flame (k % 1024) / 1024 by core voxel k.
void loadTestVolume(uint32_t layerId) {
  auto* state = new NvdbState();
  resetNvdbState(state);
  auto upload = [](DeviceArray& pool, float (*value)(int32_t)) {
    // The tile starts as zeros and the loops write only the 32 x 32 x 32 core, so any other value
    // in the tile stays zero.
    std::vector<uint16_t> host(kNvdbTileValues, 0);
    for (int32_t lz = 0; lz < 32; ++lz)
      for (int32_t ly = 0; ly < 32; ++ly)
        for (int32_t lx = 0; lx < 32; ++lx)
          host[nvdbTileIndex(0, lx, ly, lz)] = floatToHalfBits(value(lx + 32 * ly + 1024 * lz));
    growNvdbArray(&pool, host.size(), 2);
    cudaMemcpy(pool.data, host.data(), host.size() * 2, cudaMemcpyHostToDevice);
  };
  // Voxel (1, 2, 3) has k = 1 + 64 + 3072 = 3137, giving density 0.0957, temperature 41.37 and
  // flame 65 / 1024 = 0.0635. Half floats round these: near the hottest value, 337.67, the step is
  // 0.25.
  upload(state->density, [](int32_t k) { return float(k) / 32768.0f; });
  upload(state->temperature, [](int32_t k) { return 10.0f + float(k) / 100.0f; });
  upload(state->flame, [](int32_t k) { return float(k % 1024) / 1024.0f; });
  state->hasTemperature = true;
  state->hasFlame = true;
  // The one active tile is index 0, the same tile the upload passed to nvdbTileIndex.
  const int32_t active = 0;
  growNvdbArray(&state->activeList, 1, 4);
  cudaMemcpy(state->activeList.data, &active, 4, cudaMemcpyHostToDevice);
  state->tileCount = 1;
  state->tileCapacity = 1;
  // The lock is needed only from here, since nothing else can reach the state before it enters the
  // registry. The registry entry then owns it.
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  g_layerStates[layerId] = OwnedNvdbState(state);
}

// Gives the expected ranges straight from the volume. ASSERT can't be used in a function that
// returns a value, so a failed fit returns the zeroed struct and the caller has to check it.
FieldRangeFit directFit(uint32_t layerId) {
  FieldRangeFit fit{};
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  EXPECT_TRUE(fitDensityTemperatureRanges(g_layerStates.at(layerId).get(), kFitFloor, &fit));
  return fit;
}

// The registry is global and would keep the volume after the test, so it is released by hand, with
// the mutex held around the release.
void dropTestVolume(uint32_t layerId) {
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  releaseLayerState(layerId);
}

}  // namespace

TEST(RenderUserActions, FitsWriteTheLoadedVolumesRanges) {
  ActionHost h;
  // Without a loaded volume a fit only refreshes the controls.
  ASSERT_EQ(h.press(37).err, PF_Err_NONE);
  ASSERT_EQ(h.press(118).err, PF_Err_NONE);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 0.0);
  EXPECT_EQ(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);
  EXPECT_NE(h.lastChangeFlags() & PF_OutFlag_REFRESH_UI, 0);

  const uint32_t id = h.layerId();
  loadTestVolume(id);
  const FieldRangeFit fit = directFit(id);
  // Every core temperature is at least 10, so a larger maximum shows that the fit ran and did not
  // return zeros.
  ASSERT_GT(fit.temperatureMax, 10.0f);

  // Fit Density, Fit Temperature.
  ASSERT_EQ(h.press(37).err, PF_Err_NONE);
  ASSERT_EQ(h.press(40).err, PF_Err_NONE);
  EXPECT_FLOAT_EQ(float(h.control(rc::kReferenceDensityMin)), fit.densityMin);
  EXPECT_FLOAT_EQ(float(h.control(rc::kReferenceDensityMax)), fit.densityMax);
  EXPECT_FLOAT_EQ(float(h.control(rc::kReferenceTemperatureMin)), fit.temperatureMin);
  EXPECT_FLOAT_EQ(float(h.control(rc::kReferenceTemperatureMax)), fit.temperatureMax);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 2.0);

  // Fit Source Range, fire from flame and scatter following the emission:
  // the flame range in percent.
  h.change(rc::kFireSource, 1);
  h.change(rc::kScatterSource, 1);
  // Switched on first so that the 0 read after the fit can only come from the fit turning it off.
  h.change(rc::kUseFiresRange, 1);
  float flameMin = 0.0f, flameMax = 0.0f;
  {
    // The block releases the mutex before the next press, since a std::mutex must not be locked
    // twice by the same thread.
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    ASSERT_TRUE(fitFlameRange(g_layerStates.at(id).get(), &flameMin, &flameMax));
  }
  ASSERT_EQ(h.press(118).err, PF_Err_NONE);
  EXPECT_NEAR(h.control(rc::kSourceRangeMin), flameMin * 100.0, 1e-4);
  EXPECT_NEAR(h.control(rc::kSourceRangeMax), flameMax * 100.0, 1e-4);
  EXPECT_EQ(h.instance().params[rc::kUseFiresRange].value.number(0.0, -1.0), 0.0);
  // Only the button press counts; the three settings changed before it leave the nonce alone.
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 3.0);

  // Scatter from temperature: percent of the reference temperature range.
  h.change(rc::kScatterSource, 2);
  ASSERT_EQ(h.press(118).err, PF_Err_NONE);
  double lo = 0.0, hi = 0.0;
  // The stored maximum can be 0 because Fit Temperature has already set both reference controls.
  // They equal the fitted range, so the result should come out at about 0 to 100 percent.
  temperatureSourceRange(fit.temperatureMin, fit.temperatureMax, h.control(rc::kReferenceTemperatureMax),
                         h.control(rc::kReferenceTemperatureMin), 0.0f, lo, hi);
  clampSourceRange(lo, hi);
  EXPECT_NEAR(h.control(rc::kSourceRangeMin), lo, 1e-4);
  EXPECT_NEAR(h.control(rc::kSourceRangeMax), hi, 1e-4);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 4.0);
  dropTestVolume(id);
}

TEST(RenderUserActions, LookPresetRewritesItsRampAndFollower) {
  ActionHost h;
  // A known value that must survive if the preset's physicality is negative, which means the
  // preset leaves this control alone.
  h.change(rc::kFirePhysicality, 0.25);
  auto rampOf = [&h] {
    Ramp r{};
    // arbValue is a handle, a pointer to the pointer to the data, so it is dereferenced once
    // before the ramp is copied out.
    std::memcpy(&r, *reinterpret_cast<void**>(h.instance().params[rc::kFireColourRamp].arbValue), sizeof r);
    return r;
  };
  // Starting from the instance's current ramp means that anything the preset doesn't write must
  // also match in the byte comparison below.
  Ramp expected = rampOf();
  ASSERT_TRUE(applyFirePreset(expected, 3));
  ASSERT_EQ(h.change(79, 3).err, PF_Err_NONE);  // Fire Preset: Blackbody
  const Ramp after = rampOf();
  EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
  const float physicality = firePresetPhysicality(3);
  EXPECT_FLOAT_EQ(float(h.control(rc::kFirePhysicality)), physicality >= 0.0f ? physicality : 0.25f);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 0.0);
  EXPECT_EQ(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);
}

TEST(RenderUserActions, PresetButtonsSaveAndLoadTheLook) {
  TempDir dir("presets");
  const std::string preset = dir.path + "/look.nbrp";
  ActionHost h;
  h.change(rc::kSmokeDensity, 2.5);
  nmbos::setDialogAnswer("Save Vortan Render Preset", preset);
  ASSERT_EQ(h.press(30).err, PF_Err_NONE);
  EXPECT_EQ(h.lastChangeFlags() & (PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI), 0);
  ASSERT_TRUE(std::ifstream(preset).good());

  // Moves the control off the saved 2.5, so the value read after loading can only come from the
  // preset file.
  h.change(rc::kSmokeDensity, 1.0);
  nmbos::setDialogAnswer("Load Vortan Render Preset", preset);
  ASSERT_EQ(h.press(31).err, PF_Err_NONE);
  EXPECT_DOUBLE_EQ(h.control(rc::kSmokeDensity), 2.5);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 1.0);
  EXPECT_EQ(h.lastChangeFlags() & (PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI),
            PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI);

  // A cancelled load changes nothing.
  nmbos::clearDialogAnswers();
  ASSERT_EQ(h.press(31).err, PF_Err_NONE);
  EXPECT_EQ(h.control(rc::kSdDirtyNonce), 1.0);
  EXPECT_EQ(h.lastChangeFlags() & PF_OutFlag_FORCE_RERENDER, 0);
}

TEST(RenderInstanceToken, EveryInstanceOnALayerHoldsItsOwn) {
  // The layer fills the upper 32 bits of the key and the token the lower 32, so layer 3 with token
  // 7 would be 0x0000000300000007.
  const uint64_t layerKey = uint64_t(actiontest::kEffectLayer) << 32;
  {
    // Token 0: a token is drawn and the instance keeps its layer id.
    ActionHost h;
    const uint32_t before = h.layerId();
    ASSERT_EQ(h.change(rc::kGlobalFrameOffset, 2).err, PF_Err_NONE);
    const double token = h.control(rc::kInstanceToken);
    EXPECT_GE(token, 1.0);
    // The bound is 2^24 - 2, inside the range where a 32-bit float holds every whole number
    // exactly.
    EXPECT_LE(token, 16777214.0);
    EXPECT_EQ(token, std::trunc(token));
    // The new key has to lead to the id the instance already had, or what is stored under that id
    // would be lost to it.
    EXPECT_EQ(findLayerIdForKey(layerKey | uint64_t(token)), before);
    EXPECT_EQ(h.layerId(), before);
  }
  // Two instances holding token 7, one a duplicate of the other.
  ActionHost h(2, {{"#196", 7}});
  // Both instances hold token 7 and so resolve to this one id. The source info is filled in before
  // either changes, so there is something to carry over.
  const uint32_t shared = layerIdForKey(layerKey | 7u, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    LayerSourceInfo& info = g_layerSourceInfo[shared];
    info.path = "/shots/plume.0001.vdb";
    info.isSequence = 1;
    info.firstFrame = 1;
    info.combineSources.resize(2);
  }
  // The last argument picks the instance. The one that changes gives up the shared token, while
  // the other keeps 7 and the old id.
  ASSERT_EQ(h.change(rc::kGlobalFrameOffset, 2, 1).err, PF_Err_NONE);
  const double fresh = h.control(rc::kInstanceToken, 1);
  EXPECT_NE(fresh, 7.0);
  EXPECT_GE(fresh, 1.0);
  EXPECT_EQ(h.control(rc::kInstanceToken, 0), 7.0);
  const uint32_t copyId = h.layerId(1);
  EXPECT_NE(copyId, shared);
  EXPECT_EQ(findLayerIdForKey(layerKey | uint64_t(fresh)), copyId);
  // The copy takes the source info along to its new id, so the duplicate still has its volume and
  // both Combine sources.
  const LayerSourceInfo copied = h.sourceInfo(copyId);
  EXPECT_EQ(copied.path, "/shots/plume.0001.vdb");
  EXPECT_EQ(copied.firstFrame, 1);
  EXPECT_EQ(copied.combineSources.size(), 2u);
  EXPECT_EQ(h.layerId(0), shared);

  // Now each holds its own: a change of either draws nothing new.
  ASSERT_EQ(h.change(rc::kGlobalFrameOffset, 3, 0).err, PF_Err_NONE);
  ASSERT_EQ(h.change(rc::kGlobalFrameOffset, 3, 1).err, PF_Err_NONE);
  EXPECT_EQ(h.control(rc::kInstanceToken, 0), 7.0);
  EXPECT_EQ(h.control(rc::kInstanceToken, 1), fresh);
}
