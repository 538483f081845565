/*
 * Measures a case-blind edit distance from the given word to each known name and keeps the closest
 * one within a limit that grows with the word's length.
 */
#include "nearest_name.h"

#include <algorithm>
#include <cctype>

namespace vhost {
namespace {

size_t editDistance(const std::string& a, const std::string& b) {
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten;
      // that lets one row stand in for the whole table.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string nearestName(const std::string& given, const std::vector<std::string>& known) {
  const size_t nearEnough = std::max<size_t>(2, given.size() / 3);
  std::string best;
  size_t bestDistance = nearEnough + 1;
  for (const std::string& name : known) {
    const size_t d = editDistance(given, name);
    // Strictly less, so the earlier of two equally near names wins.
    if (d < bestDistance) best = name, bestDistance = d;
  }
  return best;
}

}  // namespace vhost
