// The name a user most likely meant: of a list of known names (options,
// controls), the one nearest to a misspelt one by edit distance (Levenshtein:
// letters inserted, removed or changed; case ignored), when it is near enough
// to be a slip (at most a third of its letters, and at least two, differ).
#pragma once

#include <string>
#include <vector>

namespace vhost {

// Empty when no known name is near enough.
std::string nearestName(const std::string& given, const std::vector<std::string>& known);

}  // namespace vhost
