// Where a frame's volumes sit before they share one reference grid: the own
// volume's placement and each source's, each with the base resolution of
// the file it is placed by, and placeOnReferenceGrid, which puts them on
// the grid of the largest and writes the reference resolution and the
// projections into the request. Pre-render places a frame by the files it
// looks at; smart render places it again by the files as it draws them when
// one carries another resolution (a file exported again between the two),
// so that a frame is always drawn as its own files place it.
#pragma once

#include <cstdint>

#include "render_effect/frame/render_request.h"
#include "render_effect/frame/source_placement.h"

struct PlacedVolume {
  VolumePlacement placement;   // its resolution is set when placed
  int32_t fileResolution = 0;  // of the file the volume is placed by; 0: none
  int32_t ownResolution = 0;   // a source's own resolution, above 0 taken before its file's
};

struct FramePlacement {
  int32_t valid = 0;  // 0: no frame was placed (a request made by hand)
  float width = 0.0f, height = 0.0f;  // the plane the placements are on
  int32_t baseResolution = 0;  // the own volume's without a file resolution
  int32_t factor = 1;          // the preview factor, at least 1
  PlacedVolume own;
  int32_t sourceCount = 0;  // request slots 0 .. sourceCount - 1
  PlacedVolume sources[kMaxRequestSources];
};

// Writes referenceResolution and, with sources, every source's projection,
// the own volume's projection, primaryProjectionValid and the Link Layer's
// valid word (the projection carries the link from then on).
void placeOnReferenceGrid(const FramePlacement& frame, RenderRequest& request);

// The resolutions of the files a frame draws: the own volume's and source
// slot i's, each -1 for no file. Takes each in place of the one the frame
// was placed by (a source's own resolution stays first); true when one of
// them differs (the frame must be placed again).
bool takeDrawnResolutions(FramePlacement& frame, int32_t own, const int32_t* sources);
