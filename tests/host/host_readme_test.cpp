// The README's recipes, run as printed: each recipe's JSON and command line
// are taken from README.md itself and run in a folder of their own (where
// the README's build paths lead to this build), and the frame each makes is
// the one the recipe describes. The built-in plume comp is lit by its own
// key light. Neither says the simulation's developer lines.
#include "output_pattern.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <regex>

namespace vhost {
namespace {

// One recipe of the README: its comp and its command lines.
struct Recipe {
  std::string json, commands;
};

// The text of a README section up to the next heading of any level.
std::string section(const std::string& readme, const std::string& heading) {
  const size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  const size_t body = at + heading.size() + 2;
  const size_t end = readme.find("\n#", body);
  return readme.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

Recipe recipeOf(const std::string& text) {
  Recipe r;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("```json\\n([\\s\\S]*?)```"))) r.json = m[1];
  // The first plain block after the comp holds the commands.
  const std::string after = m.empty() ? text : m.suffix().str();
  if (std::regex_search(after, m, std::regex("```\\n([\\s\\S]*?)```"))) r.commands = m[1];
  return r;
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Straight colour and alpha of a pixel.
struct Pixel {
  float r, g, b, a;
};
Pixel at(const ImageRGBA& img, int x, int y) {
  const float* p = &img.pixels[(size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Mean brightness (alpha x luminance) of the visible smoke left and right of
// its alpha-weighted centre column.
struct Sides {
  double left = 0, right = 0;
  int pixels = 0;
};
Sides sidesOf(const ImageRGBA& img) {
  double sx = 0, sw = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) sx += x * at(img, x, y).a, sw += at(img, x, y).a;
  Sides s;
  if (sw <= 0) return s;
  const double centre = sx / sw;
  double sum[2] = {0, 0};
  int n[2] = {0, 0};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const Pixel p = at(img, x, y);
      if (p.a < 0.1f) continue;
      const int side = x < centre ? 0 : 1;
      sum[side] += 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b;
      ++n[side];
    }
  s.pixels = n[0] + n[1];
  s.left = n[0] ? sum[0] / n[0] : 0;
  s.right = n[1] ? sum[1] / n[1] : 0;
  return s;
}

// Pixels of flame colour: bright, red above green above blue, well away from grey.
std::vector<uint8_t> flameMask(const ImageRGBA& img) {
  std::vector<uint8_t> mask(size_t(img.width) * img.height, 0);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const Pixel p = at(img, x, y);
      mask[size_t(y) * img.width + x] = p.a > 0.2f && p.r > 0.5f && p.r >= p.g && p.g >= p.b && p.r - p.b > 0.35f;
    }
  return mask;
}

// The outline of a region (edges between it and the rest) against a disc's of the same area.
double outlineOverDisc(const std::vector<uint8_t>& mask, int width, int height, int* pixels) {
  int n = 0, edges = 0;
  auto in = [&](int x, int y) { return x >= 0 && y >= 0 && x < width && y < height && mask[size_t(y) * width + x]; };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (!in(x, y)) continue;
      ++n;
      edges += !in(x - 1, y) + !in(x + 1, y) + !in(x, y - 1) + !in(x, y + 1);
    }
  *pixels = n;
  if (n == 0) return 0;
  return edges * std::numbers::pi / 4 / (2 * std::sqrt(std::numbers::pi * n));
}

// How a fire frame's colour reads, over its flame pixels (seen, red at
// least 0.3 and red at least green at least blue, clipped white included):
// the green and blue over red of the brightest tenth by luminance, the median
// green over red of the reddest fifth, the share clipped white (every channel
// at 1), the share whose alpha is below 0.9 (the soft band where the flame
// thins), and the mean green over red of five bands of the flame's height,
// the roots (its lowest fifth) first.
// A flame is white-yellow where it is hottest, orange in its body and
// red-orange at its tips, and its roots are not its reddest part. Frame 6 of
// the recipe measures a bright tenth at G/R 1.00 and B/R 0.53, its reddest
// fifth at 0.47, nothing clipped, 38% soft, and roots at 0.73 against 0.56 at
// the tips. The look before (1500 K to 5500 K, Fire Intensity 4, flame
// emitted at 2 for half a second) was white-hot throughout: bright tenth at
// B/R 1.00, reddest fifth at 0.67, 12% clipped, roots as red as the tips
// (0.82). With the kelvin of the colour turned around (the coolest gas
// yellow, the hottest red) the over-exposed cores still read white-yellow,
// but the reddest fifth rises to 0.60.
constexpr double HOT_BRIGHT_GREEN = 0.9, HOT_BRIGHT_BLUE = 0.25, RED_FIFTH_GREEN = 0.55, MOST_CLIPPED = 0.15,
                 HOT_SOFT_SHARE = 0.2;
struct Heat {
  int pixels = 0;
  double brightGreen = 0, brightBlue = 0, reddestFifthGreen = 0;
  double clippedShare = 0, softShare = 0;
  double bandGreen[5] = {};
};
Heat heatOf(const ImageRGBA& img) {
  struct Flame {
    float r, g, b, a;
    int y;
    double lum() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
  };
  std::vector<Flame> flame;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const Pixel p = at(img, x, y);
      if (p.a > 0.05f && p.r > 0.3f && p.r >= p.g && p.g >= p.b) flame.push_back({p.r, p.g, p.b, p.a, y});
    }
  Heat h;
  h.pixels = int(flame.size());
  if (flame.size() < 20) return h;
  std::sort(flame.begin(), flame.end(), [](const Flame& a, const Flame& b) { return a.lum() > b.lum(); });
  const size_t tenth = flame.size() / 10;
  for (size_t i = 0; i < tenth; ++i) h.brightGreen += flame[i].g / flame[i].r, h.brightBlue += flame[i].b / flame[i].r;
  h.brightGreen /= double(tenth), h.brightBlue /= double(tenth);
  std::vector<double> green;
  int top = img.height, bottom = 0, clipped = 0, soft = 0;
  for (const Flame& f : flame) {
    green.push_back(f.g / f.r);
    top = std::min(top, f.y), bottom = std::max(bottom, f.y);
    clipped += f.b >= 0.995f, soft += f.a < 0.9f;
  }
  std::sort(green.begin(), green.end());
  h.reddestFifthGreen = green[green.size() / 5 / 2];
  h.clippedShare = double(clipped) / double(flame.size());
  h.softShare = double(soft) / double(flame.size());
  double sum[5] = {}, n[5] = {};
  for (const Flame& f : flame) {
    const int band = std::min(4, (bottom - f.y) * 5 / std::max(bottom - top + 1, 1));
    sum[band] += f.g / f.r, n[band] += 1;
  }
  // A band without flame is no one's reddest.
  for (int band = 0; band < 5; ++band) h.bandGreen[band] = n[band] > 0 ? sum[band] / n[band] : 1.0;
  return h;
}

class Readme : public ProgramFixture {
 protected:
  // Runs a recipe's commands as printed, in the test's folder, where the
  // README's build paths lead to this build's host and plug-ins.
  Outcome runAsPrinted(const Recipe& recipe, const std::string& host) {
    const std::string plugin = firstMatch(recipe.commands, "-p (\\S+)");
    const std::string comp = firstMatch(recipe.commands, "-s (\\S+)");
    EXPECT_FALSE(plugin.empty() || comp.empty()) << recipe.commands;
    const std::string name = fs::path(plugin).filename();
    link(plugin, name == "VortanRender.so" ? VORTAN_RENDER_PLUGIN : VORTAN_PLUGIN);
    link(host, VORTAN_HOST_EXE);
    std::ofstream(dir / comp) << recipe.json;
    std::ofstream(dir / "recipe.sh") << "set -e\nH=" << host << "\n" << recipe.commands;
    const std::string cmd = "cd " + quoted(dir.string()) + " && bash recipe.sh >out.txt 2>err.txt";
    Outcome r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    return r;
  }
  void link(const fs::path& where, const fs::path& to) {
    fs::create_directories((dir / where).parent_path());
    std::error_code ec;
    fs::create_symlink(to, dir / where, ec);
  }
  // The last frame the commands render.
  ImageRGBA lastFrame(const Recipe& recipe) {
    const std::string pattern = firstMatch(recipe.commands, "-o (\\S+)");
    const std::string frames = firstMatch(recipe.commands, "-f (\\S+)");
    const int last = std::stoi(frames.substr(frames.find('-') == std::string::npos ? 0 : frames.find('-') + 1));
    OutputPattern files;
    std::string error;
    EXPECT_TRUE(OutputPattern::parse(pattern, files, error)) << error;
    ImageRGBA img;
    EXPECT_TRUE(readImage((dir / files.path(last)).string(), img, error)) << files.path(last) << ": " << error;
    return img;
  }
  static void saysNoDeveloperLines(const Outcome& r) {
    for (const char* line : {"[block-op", "[mg-vram]", "out flags 0x", "registered with AEGP"})
      EXPECT_EQ(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
  }
  std::string readme = slurp(README_PATH);
  std::string host = firstMatch(readme, "\\nH=(\\S+)\\n");
};

TEST_F(Readme, TheSmokeRecipeGivesSmokeLitFromItsKeyLightsSide) {
  const Recipe recipe = recipeOf(section(readme, "### Recipe: a smoke comp"));
  ASSERT_FALSE(recipe.json.empty() || recipe.commands.empty()) << "no comp and commands under the smoke recipe";
  const Outcome r = runAsPrinted(recipe, host);
  ASSERT_EQ(r.code, 0) << recipe.commands << "\n" << r.err;
  saysNoDeveloperLines(r);
  const Sides s = sidesOf(lastFrame(recipe));
  std::printf("smoke recipe: %d pixels, lit side %.3f, far side %.3f\n", s.pixels, s.left, s.right);
  ASSERT_GT(s.pixels, 100) << "the smoke is seen";
  // The key light stands left of the smoke.
  EXPECT_GT(s.left, 1.1 * s.right) << "the lit side is brighter than the far side";
}

TEST_F(Readme, TheFireRecipeGivesFlamesInTongues) {
  const Recipe recipe = recipeOf(section(readme, "### Recipe: a fire comp"));
  ASSERT_FALSE(recipe.json.empty() || recipe.commands.empty()) << "no comp and commands under the fire recipe";
  const Outcome r = runAsPrinted(recipe, host);
  ASSERT_EQ(r.code, 0) << recipe.commands << "\n" << r.err;
  saysNoDeveloperLines(r);
  const ImageRGBA img = lastFrame(recipe);
  int pixels = 0;
  const double outline = outlineOverDisc(flameMask(img), img.width, img.height, &pixels);
  std::printf("fire recipe: %d flame pixels of %d, outline %.2f times a disc's\n", pixels, img.width * img.height,
              outline);
  EXPECT_GT(pixels, img.width * img.height / 200) << "flame colours show";
  // Separate tongues: the outline runs up and down each one, well over a
  // disc's (a round puff stays near it).
  EXPECT_GT(outline, 2.0) << "the flame rises in tongues";
  // A flame's colours: white-yellow where hottest, orange to red at its
  // reddest, little clipped white, edges that fade out, and roots that are
  // not its reddest part.
  const Heat heat = heatOf(img);
  std::printf("fire recipe colour: %d flame pixels, bright tenth G/R %.2f B/R %.2f, reddest fifth G/R %.2f, "
              "%.0f%% clipped, %.0f%% soft, G/R by height (roots first) %.2f %.2f %.2f %.2f %.2f\n",
              heat.pixels, heat.brightGreen, heat.brightBlue, heat.reddestFifthGreen, 100 * heat.clippedShare,
              100 * heat.softShare, heat.bandGreen[0], heat.bandGreen[1], heat.bandGreen[2], heat.bandGreen[3],
              heat.bandGreen[4]);
  EXPECT_GT(heat.brightGreen, HOT_BRIGHT_GREEN) << "the brightest flame is yellow to white, not orange";
  EXPECT_GT(heat.brightBlue, HOT_BRIGHT_BLUE) << "the brightest flame reaches toward white";
  EXPECT_LE(heat.reddestFifthGreen, RED_FIFTH_GREEN) << "the reddest flame is orange to red";
  EXPECT_LE(heat.clippedShare, MOST_CLIPPED) << "the flame is not clipped white";
  EXPECT_GT(heat.softShare, HOT_SOFT_SHARE) << "the flame's edge is a soft band, not a cut-out";
  EXPECT_GT(heat.bandGreen[0], *std::min_element(heat.bandGreen + 1, heat.bandGreen + 5))
      << "the flame's roots are not its reddest part";
}

// ./run's comp: the key light of the comp lights the plume, from the left.
TEST_F(Readme, TheBuiltInPlumeIsLitByItsKeyLight) {
  const Outcome r = run("--no-progress -s " + quoted(std::string(BUILTIN_SCENES) + "/smoke_plume.json") +
                            " -f 12 --downsample 4 -o plume.png",
                        VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  saysNoDeveloperLines(r);
  ImageRGBA img;
  std::string error;
  ASSERT_TRUE(readImage((dir / "plume.png").string(), img, error)) << error;
  const Sides s = sidesOf(img);
  std::printf("built-in plume: %d pixels, lit side %.3f, far side %.3f\n", s.pixels, s.left, s.right);
  ASSERT_GT(s.pixels, 50) << "the plume is seen";
  EXPECT_GT(s.left, 1.1 * s.right) << "the lit side is brighter than the far side";
}

// The export recipe as printed: its comps saved under the names it gives,
// its commands run in a folder of their own. The export writes the work
// area's six files (not the comp's 24) and says its progress and the
// hand-off in the form the recipe shows; the playback draws each file.
TEST_F(Readme, TheExportRecipeExportsTheWorkAreaAndPlaysItBack) {
  const std::string text = section(readme, "### Recipe: exporting a simulation and playing it back");
  const std::regex comp("`([\\w.]+\\.json)`:\\n\\n```json\\n([\\s\\S]*?)```");
  std::vector<std::string> comps;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), comp); it != std::sregex_iterator(); ++it) {
    std::ofstream(dir / (*it)[1].str()) << (*it)[2].str();
    comps.push_back((*it)[1].str());
  }
  EXPECT_EQ(comps, (std::vector<std::string>{"plume.json", "playback.json"})) << "the comps the recipe saves";
  const std::string commands = firstMatch(text, "```\\n(\\$H[\\s\\S]*?)```");
  ASSERT_FALSE(commands.empty()) << "no commands under the export recipe";
  for (const std::string plugin : {"build/cpu/sim_effect/Vortan.so", "build/cpu/render_effect/frame/VortanRender.so"}) {
    EXPECT_NE(commands.find("-p " + plugin), std::string::npos) << plugin;
    link(plugin, fs::path(plugin).filename() == "Vortan.so" ? VORTAN_PLUGIN : VORTAN_RENDER_PLUGIN);
  }
  link(host, VORTAN_HOST_EXE);
  std::ofstream(dir / "recipe.sh") << "set -e\nH=" << host << "\n" << commands;
  const std::string cmd = "cd " + quoted(dir.string()) + " && bash recipe.sh >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  ASSERT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << commands << "\n" << err;
  saysNoDeveloperLines({0, "", err});
  for (int f = 0; f < 6; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "plume.%04d.vdb", f);
    EXPECT_TRUE(fs::exists(dir / "out/plume" / name)) << name;
    std::snprintf(name, sizeof name, "play.%04d.png", f);
    ImageRGBA img;
    std::string error;
    ASSERT_TRUE(readImage((dir / "out/plume" / name).string(), img, error)) << name << ": " << error;
    int seen = 0;
    for (size_t i = 3; i < img.pixels.size(); i += 4) seen += img.pixels[i] > 0.01f;
    EXPECT_GT(seen, 10) << name << " shows the smoke";
  }
  EXPECT_FALSE(fs::exists(dir / "out/plume/plume.0006.vdb")) << "the export writes the work area, not the comp";
  EXPECT_NE(err.find("Vortan progress \"Vortan - Exporting VDB Sequence\": Exporting frame 3 / 6..."),
            std::string::npos)
      << err;
  // The hand-off line as the recipe shows it, but for its token.
  const std::string shown = firstMatch(text, "\\n(VORTAN_EXPORT_HANDOFF=[^\\n]*)\\n");
  ASSERT_FALSE(shown.empty()) << "the recipe shows the hand-off";
  const std::regex token("[0-9]+(?=\\||')");
  EXPECT_NE(err.find("VORTAN_EXPORT_HANDOFF="), std::string::npos) << err;
  // The files by absolute paths: the recipe's run from the README's /home/me.
  std::string said = firstMatch(err, "(VORTAN_EXPORT_HANDOFF=[^\\n]*)");
  for (size_t at; (at = said.find(dir.string())) != std::string::npos;)
    said.replace(at, dir.string().size(), "/home/me");
  EXPECT_EQ(std::regex_replace(said, token, "T"), std::regex_replace(shown, token, "T")) << err;
}

}  // namespace
}  // namespace vhost
