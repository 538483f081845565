// Layer ids in comps of many layers: given ids kept and the rest numbered
// above them, every parent found by its id, and each damaged id (a shared
// one, a missing parent, a parent loop, an effect layer that is not there)
// refused with the layer it concerns, wherever in the list it stands.
#include "host_fixture.h"

#include <functional>
#include <string>

using namespace vhost;
using nlohmann::json;

namespace {

constexpr int kLayers = 6000;

// kLayers null layers named "L<index>": every third one without an id, the
// others with ids counting down from 3 * kLayers (so the order of the list
// is not the order of the ids), each but the first parented to the layer
// 2,500 places above it (or the first) by id.
json manyLayers() {
  json layers = json::array();
  for (int i = 0; i < kLayers; ++i) {
    json l = {{"name", "L" + std::to_string(i)}, {"type", "null"}};
    if (i % 3 != 1) l["id"] = 3 * kLayers - i;
    layers.push_back(l);
  }
  for (int i = 1; i < kLayers; ++i) {
    const int above = i > 2500 ? i - 2500 : 0;
    if (layers[above].contains("id")) layers[i]["parent"] = layers[above]["id"];
  }
  return {{"comp", {{"width", 8}, {"height", 4}, {"fps", 24}, {"duration", 1}}}, {"layers", layers}};
}

}  // namespace

TEST(SceneLayerIds, ManyLayersKeepGivenIdsAndFindEveryParent) {
  const json j = manyLayers();
  const Scene s = Scene::parse(j, ".");
  ASSERT_EQ(s.layers.size(), size_t(kLayers));
  // Numbered in list order from one above the highest given id.
  unsigned next = 3 * kLayers + 1;
  for (int i = 0; i < kLayers; ++i) {
    const Layer& l = *s.layers[size_t(i)];
    const unsigned expected = i % 3 != 1 ? unsigned(3 * kLayers - i) : next++;
    ASSERT_EQ(l.id, expected) << l.name;
    ASSERT_EQ(s.layerById(l.id), &l) << l.name;
    if (!j["layers"][size_t(i)].contains("parent")) continue;
    const Layer* parent = s.layerById(l.parentId);
    ASSERT_NE(parent, nullptr) << l.name;
    EXPECT_EQ(parent->name, "L" + std::to_string(i > 2500 ? i - 2500 : 0)) << l.name;
  }
  EXPECT_EQ(s.layerById(3 * kLayers - 1), nullptr) << "index 1 has no id of its own";
}

TEST(SceneLayerIds, DamagedIdsInManyLayersAreRefusedNamingTheirLayer) {
  struct Case {
    const char* what;
    std::function<void(json&)> damage;
    const char* message;
  };
  const Case cases[] = {
      // Ids shared far apart and near each other: the first layer from the
      // top whose id another one shares is named (index 9's, which index
      // 5990 shares, not the one of index 20 that index 30 repeats first).
      {"shared ids",
       [](json& j) {
         j["layers"][5990]["id"] = j["layers"][9]["id"];
         j["layers"][30]["id"] = j["layers"][20]["id"];
       },
       "two layers share the id 17991"},
      {"a parent no layer has", [](json& j) { j["layers"][5998]["parent"] = 99999; },
       "layer \"L5998\" has a missing parent"},
      // 2501 -> 5001 -> 2501, below 2,500 layers that only lead to the first.
      {"a parent loop", [](json& j) { j["layers"][2501]["parent"] = j["layers"][5001]["id"]; },
       "layer \"L2501\" is its own ancestor"},
      {"an effect layer no layer is", [](json& j) { j["effect_layer"] = 3 * kLayers - 1; },
       "\"effect_layer\" names no layer"},
  };
  for (const Case& c : cases) {
    json j = manyLayers();
    c.damage(j);
    try {
      Scene::parse(j, ".");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// A chain of parents as deep as the comp (each layer parented to the one
// above it) is read whole; closed into a loop at either end, it is refused
// naming the first layer from the top whose chain never ends.
TEST(SceneLayerIds, AChainAsDeepAsTheCompIsReadAndALoopThroughItRefused) {
  const auto chain = [](int closeAt) {
    json layers = json::array();
    for (int i = 0; i < kLayers; ++i) {
      json l = {{"name", "L" + std::to_string(i)}, {"type", "null"}, {"id", 7 + i}};
      if (i > 0) l["parent"] = 6 + i;
      layers.push_back(l);
    }
    if (closeAt >= 0) layers[size_t(closeAt)]["parent"] = 7 + (closeAt == 0 ? kLayers - 1 : closeAt);
    return json{{"layers", layers}};
  };
  const Scene s = Scene::parse(chain(-1), ".");
  int depth = 0;
  for (const Layer* l = s.layers.back().get(); l->parentId; l = s.layerById(l->parentId)) ++depth;
  EXPECT_EQ(depth, kLayers - 1);
  struct Case {
    int closeAt;  // the layer whose parent closes the loop
    const char* message;
  };
  // The top one's parent the bottom one: every layer in the loop; the bottom
  // one its own parent: only it.
  for (const Case& c : {Case{0, "layer \"L0\" is its own ancestor"},
                        Case{kLayers - 1, "layer \"L5999\" is its own ancestor"}}) {
    try {
      Scene::parse(chain(c.closeAt), ".");
      ADD_FAILURE() << c.closeAt << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}
