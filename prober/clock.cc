/*
 * Reads the wall clock and the monotonic clock as seconds, calling fatal with kClockFailure when
 * either reading fails.
 */
#include "prober/clock.h"

#include "prober/common.h"
#include "prober/net.h"

namespace kovrin {

double get_time() {
  net::WallClock now;
  if (!net::read_clock(&now)) fatal(kClockFailure);
  return net::to_seconds(now.sec, now.usec);
}

double monotonic_time() {
  double now;
  if (!net::read_monotonic(&now)) fatal(kClockFailure);
  return now;
}

}  // namespace kovrin
