/*
 * Reads the wall and monotonic clocks through the platform layer; any failed read goes to fatal
 * with the clock-failure label.
 */
#include "prober/run/clock.h"

#include "prober/base/base.h"
#include "prober/platform/net.h"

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
