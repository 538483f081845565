// The render-settings table: 90 unique keys, each naming a control of the
// kind its value type is stored from.
#include "sim_effect/controls/control_list.h"
#include "sim_effect/controls/render_settings_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

bool kindHoldsType(const ControlRow& row, RenderPresetValueType type) {
  switch (type) {
    case RenderPresetValueType::Float: return row.kind == ControlKind::Float;
    // Whole numbers: a popup's choice or a slider without decimals.
    case RenderPresetValueType::Int:
      return row.kind == ControlKind::Popup || (row.kind == ControlKind::Float && row.decimals == 0);
    case RenderPresetValueType::Bool: return row.kind == ControlKind::Checkbox;
    case RenderPresetValueType::Angle: return row.kind == ControlKind::Angle;
    case RenderPresetValueType::Colour: return row.kind == ControlKind::Colour;
    case RenderPresetValueType::Ramp: return row.kind == ControlKind::Ramp;
    case RenderPresetValueType::Kelvin: return row.kind == ControlKind::KelvinRange;
  }
  return false;
}

}  // namespace

TEST(RenderSettingsTable, NinetyUniqueKeysEachOnAControlOfItsType) {
  const auto table = renderSettingsTable();
  ASSERT_EQ(table.size(), 90u);
  std::set<std::string> keys;
  std::set<int32_t> controls;
  for (const RenderPresetKey& e : table) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    EXPECT_TRUE(controls.insert(e.paramIndex).second) << "control " << e.paramIndex << " under two keys";
    const ControlRow* row = controlRow(e.paramIndex);
    ASSERT_NE(row, nullptr) << e.key;
    EXPECT_TRUE(kindHoldsType(*row, e.type)) << e.key << " on \"" << row->name << "\" (" << e.paramIndex << ")";
    EXPECT_NE(std::strchr(e.key, '.'), nullptr) << e.key;
  }
  // The order is the stored one: first and last entries, and one from the middle.
  EXPECT_STREQ(table.front().key, "render.quality");
  EXPECT_STREQ(table[59].key, "fire.inscatter_radius");
  EXPECT_EQ(table[59].paramIndex, 452);
  EXPECT_STREQ(table.back().key, "compositing.cardShadowSmoke");
  EXPECT_EQ(table.back().paramIndex, 515);
}
