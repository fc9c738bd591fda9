#include "prober/live/live_view.h"

#include <gtest/gtest.h>

namespace kovrin {
namespace {

TEST(GapStrip, ScalesEachRowFromItsSmallestToItsLargestGap) {
  const struct {
    std::vector<int32_t> gaps;
    size_t width;
    const char* strip;
  } cases[] = {
      {{}, 8, ""},
      {{500, 500, 500}, 8, "==="},                 // all alike: the middle
      {{100, 0, 700}, 8, ". #"},                   // a train without a gap there
      {{100, 200, 300, 400, 500, 600, 700}, 8, ".:-=+*#"},
      {{700, 100, 100, 700}, 2, ".#"},             // the latest trains when they do not fit
  };
  for (const auto& c : cases) EXPECT_EQ(gap_strip(c.gaps, c.width), c.strip);
}

}  // namespace
}  // namespace kovrin
