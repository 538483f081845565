// The frame record's fresh state: a value-initialised record is zero bytes
// plus the listed member defaults, and resetFrameRecordDefaults writes
// exactly those defaults and nothing else.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "sim_effect/record/frame_record.h"

namespace {

// Fills a record with a marker byte, resets it and looks for changed bytes outside the permitted
// ranges, then checks the values that were written. The span table supplies those ranges from
// member names by offset and size. A second test builds the fresh state in two ways and compares
// them byte for byte, and the last one pins the sizes, alignment and order of the embedded blocks.
struct Span {
  size_t offset, size;
};
#define SPAN(f) Span{offsetof(FrameRecord, f), sizeof(FrameRecord::f)}

// A member that gains a default has to be listed here too, or the bytes the reset writes for it
// count as touched outside.
const std::vector<Span> kDefaultFields = {
    SPAN(velocityOperation), SPAN(pullStrength),     SPAN(directionBlend),      SPAN(spin),
    SPAN(densityOperation),  SPAN(temperatureOperation), SPAN(flameOperation), SPAN(fuelOperation),
    SPAN(fuelFixedA),        SPAN(ignitionSpeed),    SPAN(disturbanceSize),     SPAN(actsOn),
    SPAN(heatFromFlame),     SPAN(dissipationRemap), SPAN(turbulenceRemap),     SPAN(heatTurbulenceRemap),
    SPAN(disturbanceRemap),  SPAN(shreddingRemap),   SPAN(sootFlameRemap),      SPAN(heatFlameRemap)};

// Spans are half-open: one at offset 8 with size 4 covers bytes 8 to 11, and byte 12 belongs to
// whatever follows.
bool inDefaults(size_t byte) {
  for (const Span& s : kDefaultFields)
    if (byte >= s.offset && byte < s.offset + s.size) return true;
  return false;
}

}  // namespace

TEST(FrameRecord, ResetWritesExactlyTheDefaults) {
  auto r = std::make_unique<FrameRecord>();
  // A non-zero fill makes a stray write of zero visible, which a zeroed record would hide.
  std::memset(r.get(), 0xA7, sizeof(FrameRecord));
  resetFrameRecordDefaults(*r);
  const auto* bytes = reinterpret_cast<const unsigned char*>(r.get());
  size_t touchedOutside = 0;
  // Walks raw bytes, not members, so padding between members must keep the marker as well.
  for (size_t b = 0; b < sizeof(FrameRecord); ++b)
    if (!inDefaults(b) && bytes[b] != 0xA7) ++touchedOutside;
  EXPECT_EQ(touchedOutside, 0u);

  EXPECT_EQ(r->velocityOperation, 1);
  EXPECT_EQ(r->pullStrength, 10.0f);
  EXPECT_EQ(r->directionBlend, 0.0f);
  EXPECT_EQ(r->densityOperation, 1);
  EXPECT_EQ(r->temperatureOperation, 3);
  EXPECT_EQ(r->flameOperation, 2);
  EXPECT_EQ(r->fuelOperation, 1);
  EXPECT_FLOAT_EQ(r->ignitionSpeed, 0.4f);
  EXPECT_FLOAT_EQ(r->disturbanceSize, 0.665f);
  EXPECT_EQ(r->actsOn, 0);
  for (const FieldRemap* m : {&r->dissipationRemap, &r->turbulenceRemap, &r->heatTurbulenceRemap,
                              &r->disturbanceRemap, &r->shreddingRemap}) {
    EXPECT_EQ(m->selector, -1);
    EXPECT_EQ(m->rangeMin, 0.0f);
    EXPECT_EQ(m->rangeMax, 1.0f);
    EXPECT_EQ(m->remapOn, 0);
    for (float s : m->samples) EXPECT_EQ(s, 0.0f);
  }
  EXPECT_EQ(r->sootFlameRemap.selector, 2);
  EXPECT_FLOAT_EQ(r->sootFlameRemap.rangeMin, 0.2f);
  EXPECT_FLOAT_EQ(r->sootFlameRemap.rangeMax, 0.5f);
  EXPECT_EQ(r->heatFlameRemap.selector, 1);
  EXPECT_EQ(r->heatFlameRemap.heatStrength, 1.0f);
  EXPECT_EQ(r->heatFlameRemap.rangeMax, 1.0f);
}

TEST(FrameRecord, FreshObjectIsZeroPlusTheDefaults) {
  auto fresh = std::make_unique<FrameRecord>();
  auto built = std::make_unique<FrameRecord>();
  std::memset(built.get(), 0, sizeof(FrameRecord));
  resetFrameRecordDefaults(*built);
  // The comparison covers padding too, so the two records must also agree in the gaps between
  // members.
  EXPECT_EQ(std::memcmp(fresh.get(), built.get(), sizeof(FrameRecord)), 0);
  // Fields without a default start at zero, the look blocks included.
  EXPECT_EQ(fresh->fireColourRamp.valid, 0);
  EXPECT_EQ(fresh->lights.count, 0);
  EXPECT_EQ(fresh->occluder.on, 0);
  EXPECT_EQ(fresh->transparentBackground, 0);
}

TEST(FrameRecord, LayoutOfTheEmbeddedRecords) {
  EXPECT_EQ(sizeof(RampSlot), 648u);
  EXPECT_EQ(sizeof(NMB_LightsGpu), 724u);
  EXPECT_EQ(sizeof(OccluderGeometry), 80u);
  EXPECT_EQ(offsetof(FrameRecord, occluder) % 8, 0u);
  // Checks real addresses, not just offsets. The temporary record lives until the loop ends
  // because the range binds directly to its member.
  for (const OccluderGeometry& o : FrameRecord{}.otherOccluders) EXPECT_EQ(reinterpret_cast<uintptr_t>(&o) % 8, 0u);
  // The blocks keep their order: look after combustion, camera last but the identity.
  EXPECT_LT(offsetof(FrameRecord, combustionFixedC), offsetof(FrameRecord, fireSource));
  EXPECT_LT(offsetof(FrameRecord, shadowTintRamp), offsetof(FrameRecord, breakupPattern));
  EXPECT_LT(offsetof(FrameRecord, useCompLights), offsetof(FrameRecord, lights));
  EXPECT_LT(offsetof(FrameRecord, lights), offsetof(FrameRecord, occludeFromLayer));
  EXPECT_LT(offsetof(FrameRecord, occluderShape), offsetof(FrameRecord, transparentBackground));
  EXPECT_LT(offsetof(FrameRecord, resetNonce), offsetof(FrameRecord, camera));
}
