// Output frames put in place whole. Each frame is written under a hidden
// temporary name beside its final one (".NAME.partial") and renamed over it
// only once it is written and closed without error, so Ctrl-C, a crash or a
// full disk never leaves a short file under a frame's name, and a frame that
// fails leaves the file it would have replaced as it was. The temporary name
// is the same for every attempt at a frame: one left by a run that died is
// removed when the frame is written again.
#pragma once

#include "image_io.h"

#include <string>

namespace vhost {

enum class FrameFormat { Png8, Png16, Exr };

// The temporary name a frame file is written under before it is renamed.
std::string partialPathOf(const std::string& path);

// Writes the image to path through its temporary name; false with the reason
// in error, and then neither the temporary nor a new final file is left. A
// final name that is not a regular file (a device, a pipe) is written in
// place: it cannot be replaced by renaming.
bool writeFrameFile(const std::string& path, const ImageRGBA& image, FrameFormat format, std::string& error);

// Removes the temporary file of the frame being written, if any. Safe in a
// signal handler: a run ended at once by a second Ctrl-C leaves no stray file.
void removePartialInProgress();

}  // namespace vhost
