/*
 * Brings the own volume and the sources of a frame onto one grid, sized by the largest resolution
 * among them, and writes the projections into the request. takeDrawnResolutions updates the file
 * resolutions in the same record; when it returns true, placeOnReferenceGrid has to run again for
 * the request to match.
 */
#include "render_effect/frame/frame_placement.h"

#include <algorithm>

namespace {

// The resolution a volume takes on the frame: a positive resolution divided
// by the preview factor, the own volume's without one.
int32_t placedResolution(int32_t resolution, int32_t factor, int32_t ownResolution) {
  return resolution > 0 ? resolution / factor : ownResolution;
}

}  // namespace

void placeOnReferenceGrid(const FramePlacement& frame, RenderRequest& q) {
  const int32_t factor = std::max(1, frame.factor);
  const int32_t file = frame.own.fileResolution;
  const int32_t primaryResolution = (file > 0 ? file : frame.baseResolution) / factor;
  // With no sources there is nothing to project, so the request's projections stay untouched and 0
  // stands for no file resolution.
  if (frame.sourceCount < 1) {
    q.referenceResolution = file > 0 ? primaryResolution : 0;
    return;
  }
  VolumePlacement own = frame.own.placement;
  own.resolution = primaryResolution;
  const int32_t count = std::min(frame.sourceCount, kMaxRequestSources);
  VolumePlacement sources[kMaxRequestSources];
  // Projection waits for a second loop because the reference needs the final maximum. With factor
  // 2, an own 512 and a source 1024 become 256 and 512, so R is 512.
  int32_t R = primaryResolution;
  for (int32_t i = 0; i < count; ++i) {
    const PlacedVolume& s = frame.sources[i];
    sources[i] = s.placement;
    const int32_t r = s.ownResolution > 0 ? s.ownResolution : s.fileResolution;
    sources[i].resolution = placedResolution(r, factor, primaryResolution);
    R = std::max(R, sources[i].resolution);
  }
  q.referenceResolution = R;
  VolumePlacement reference = defaultPlacement(frame.width, frame.height);
  reference.resolution = R;
  for (int32_t i = 0; i < count; ++i) {
    const SourceProjection p = projectSourcePlacement(sources[i], reference, frame.width, frame.height);
    std::copy(p.matrix, p.matrix + 9, q.sourceMatrices[i]);
    std::copy(p.offset, p.offset + 3, q.sourceOffsets[i]);
  }
  q.primaryProjection = projectSourcePlacement(own, reference, frame.width, frame.height);
  q.primaryProjectionValid = 1;
  q.linkPlacement.valid = 0;
}

bool takeDrawnResolutions(FramePlacement& frame, int32_t own, const int32_t* sources) {
  bool moved = false;
  const auto take = [&moved](PlacedVolume& v, int32_t drawn) {
    // A drawn resolution of 0 is still taken; a negative one leaves the record as it was.
    if (drawn < 0 || v.ownResolution > 0 || drawn == v.fileResolution) return;
    v.fileResolution = drawn;
    moved = true;
  };
  take(frame.own, own);
  const int32_t count = std::min(frame.sourceCount, kMaxRequestSources);
  for (int32_t i = 0; i < count; ++i) take(frame.sources[i], sources[i]);
  return moved;
}
