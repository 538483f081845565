// The arc-length window of a curve emitter: the window runs between Start and
// End in either order, moved by Offset, wrapping on a closed curve; its two
// edges ease in and out over Feather each on their own, and it is empty or
// whole at its ends. Values worked out by hand from smoothstep(e) =
// e^2 (3 - 2e) of the distance to the nearer edge over the feather.
#include <gtest/gtest.h>

#include <iterator>

#include "sources/curve_distance.h"

namespace {

struct WindowCase {
  const char* what;
  float u, start, end, offset, feather;
  int32_t closed;
  float weight;
};

TEST(CurveWindow, EachEdgeEasesOnItsOwnAndTheWindowWrapsOnlyWhenClosed) {
  // Start 0.2, End 0.7, Offset 0.05: the window is 0.25 .. 0.75.
  const WindowCase cases[] = {
      {"0.02 inside the start edge", 0.27f, 0.2f, 0.7f, 0.05f, 0.1f, 0, 0.104f},
      {"0.03 inside the end edge", 0.72f, 0.2f, 0.7f, 0.05f, 0.1f, 0, 0.216f},
      {"the middle", 0.5f, 0.2f, 0.7f, 0.05f, 0.1f, 0, 1.0f},
      {"just before the start", 0.24f, 0.2f, 0.7f, 0.05f, 0.1f, 0, 0.0f},
      {"just past the end", 0.76f, 0.2f, 0.7f, 0.05f, 0.1f, 0, 0.0f},
      {"Start after End, start edge", 0.27f, 0.7f, 0.2f, 0.05f, 0.1f, 0, 0.104f},
      {"Start after End, end edge", 0.72f, 0.7f, 0.2f, 0.05f, 0.1f, 0, 0.216f},
      {"Start after End, past the end", 0.76f, 0.7f, 0.2f, 0.05f, 0.1f, 0, 0.0f},
      {"Start after End, before the start", 0.24f, 0.7f, 0.2f, 0.05f, 0.1f, 0, 0.0f},
      {"a feather wider than half the window", 0.5f, 0.2f, 0.7f, 0.05f, 0.4f, 0, 0.68359375f},
      // Offset 0.6 moves the window to 0.8 .. 1.3: a closed curve wraps it
      // over its join to 0.8 .. 1 and 0 .. 0.3, an open one ends at 1.
      {"closed, after the join", 0.1f, 0.2f, 0.7f, 0.6f, 0.1f, 1, 1.0f},
      {"closed, the wrapped end edge", 0.28f, 0.2f, 0.7f, 0.6f, 0.1f, 1, 0.104f},
      {"closed, the start edge", 0.82f, 0.2f, 0.7f, 0.6f, 0.1f, 1, 0.104f},
      {"closed, outside", 0.5f, 0.2f, 0.7f, 0.6f, 0.1f, 1, 0.0f},
      {"open, after the join", 0.1f, 0.2f, 0.7f, 0.6f, 0.1f, 0, 0.0f},
      {"open, past the end", 0.28f, 0.2f, 0.7f, 0.6f, 0.1f, 0, 0.0f},
      {"open, the start edge", 0.82f, 0.2f, 0.7f, 0.6f, 0.1f, 0, 0.104f},
      // A negative offset moves the window back: -0.15 gives 0.05 .. 0.55.
      {"negative offset, start edge", 0.07f, 0.2f, 0.7f, -0.15f, 0.1f, 0, 0.104f},
      {"negative offset, past the end", 0.56f, 0.2f, 0.7f, -0.15f, 0.1f, 0, 0.0f},
      // No feather: hard edges, each end itself inside.
      {"hard, at the start", 0.25f, 0.25f, 0.75f, 0.0f, 0.0f, 0, 1.0f},
      {"hard, at the end", 0.75f, 0.25f, 0.75f, 0.0f, 0.0f, 0, 1.0f},
      {"hard, before the start", 0.2499f, 0.25f, 0.75f, 0.0f, 0.0f, 0, 0.0f},
      {"hard, past the end", 0.7501f, 0.25f, 0.75f, 0.0f, 0.0f, 0, 0.0f},
      {"a negative feather is hard", 0.26f, 0.25f, 0.75f, 0.0f, -0.1f, 0, 1.0f},
      // Whole and empty windows.
      {"whole, closed: no edge at the offset", 0.31f, 0.0f, 1.0f, 0.3f, 0.1f, 1, 1.0f},
      {"whole but for 1e-6, closed", 0.2999995f, 0.0f, 0.999999f, 0.3f, 0.1f, 1, 1.0f},
      {"whole, open: the edges ease", 0.05f, 0.0f, 1.0f, 0.0f, 0.1f, 0, 0.5f},
      {"empty", 0.4f, 0.4f, 0.4f, 0.0f, 0.0f, 0, 0.0f},
      {"1e-6 wide is empty", 5e-7f, 0.0f, 1e-6f, 0.0f, 0.0f, 0, 0.0f},
  };
  for (const WindowCase& c : cases)
    EXPECT_NEAR(curveWindowWeight(c.u, c.start, c.end, c.offset, c.feather, c.closed), c.weight, 2e-4f) << c.what;
}

}  // namespace
