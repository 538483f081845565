// The render-settings table: 90 unique keys, each naming a control of the
// kind its value type is stored from.
#include "sim_effect/frame/control_list.h"
#include "sim_effect/frame/render_settings_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

bool kindHoldsType(const ControlRow& row, RenderValueType type) {
  switch (type) {
    case RenderValueType::Float: return row.kind == ControlKind::Float;
    // Whole numbers: a popup's choice or a slider without decimals.
    case RenderValueType::Int:
      return row.kind == ControlKind::Popup || (row.kind == ControlKind::Float && row.decimals == 0);
    case RenderValueType::Bool: return row.kind == ControlKind::Checkbox;
    case RenderValueType::Angle: return row.kind == ControlKind::Angle;
    case RenderValueType::Colour: return row.kind == ControlKind::Colour;
    case RenderValueType::Ramp: return row.kind == ControlKind::Ramp;
    case RenderValueType::Kelvin: return row.kind == ControlKind::KelvinRange;
  }
  return false;
}

}  // namespace

TEST(RenderSettingsTable, NinetyUniqueKeysEachOnAControlOfItsType) {
  const auto table = renderSettingsTable();
  ASSERT_EQ(table.size(), 90u);
  std::set<std::string> keys;
  std::set<int32_t> controls;
  for (const RenderSettingEntry& e : table) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    EXPECT_TRUE(controls.insert(e.controlIndex).second) << "control " << e.controlIndex << " under two keys";
    const ControlRow* row = controlRow(e.controlIndex);
    ASSERT_NE(row, nullptr) << e.key;
    EXPECT_TRUE(kindHoldsType(*row, e.type)) << e.key << " on \"" << row->name << "\" (" << e.controlIndex << ")";
    EXPECT_NE(std::strchr(e.key, '.'), nullptr) << e.key;
  }
  // The order is the stored one: first and last entries, and one from the middle.
  EXPECT_STREQ(table.front().key, "render.quality");
  EXPECT_STREQ(table[59].key, "fire.inscatter_radius");
  EXPECT_EQ(table[59].controlIndex, 452);
  EXPECT_STREQ(table.back().key, "compositing.cardShadowSmoke");
  EXPECT_EQ(table.back().controlIndex, 515);
}
