// Whether a folder takes new files, asked of the folder itself: the
// permission bits do not say it all (root writes anywhere they are set, a
// system folder such as /proc refuses new files whatever they say, a
// read-only mount refuses them to everyone), a file made there and removed
// again does. Read by the checks of the output folder (-o) and of a save
// dialog's answer, both made before any frame.
#pragma once

#include <filesystem>

namespace vhost {

// Whether a new file can be made in `folder` (an existing folder).
bool takesNewFiles(const std::filesystem::path& folder);

}  // namespace vhost
