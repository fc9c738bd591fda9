// The hand-off of a run's measured gaps to the gap-step detection, and the
// detection's columns of each hop as the reports and the survey read them.
#ifndef KOVRIN_PROBER_RUN_HOP_DETECTION_H_
#define KOVRIN_PROBER_RUN_HOP_DETECTION_H_

#include <cstdint>

#include "detect/detection.h"

namespace kovrin {

struct Prober;
struct Run;

// Loads run's raw detection table from its per-hop results (hops 0 to
// max_hop, at most the table's 50) and runs the detection, its step fit in
// prober's scratch table.
void run_detection(Prober& prober, Run& run);

// Seconds as whole microseconds, cut towards zero; beyond the 32-bit range
// held at its ends (a clock step between a hop's two replies).
int32_t whole_microseconds(double seconds);

// The detection columns of one hop, as both reports show them.
struct HopDetection {
  int32_t step;              // cleaned gap; 0 for a hop the cleaning left out
  detect::ChokeLabel label;  // rank 0 for none
  double bound;              // Mbit/s from the measured gap; 0.0 for kind "uk"
  const char* kind;          // "ub", "lb" or "uk"
};

// The detection columns of hop k.  Hops are taken in path order with one
// cursor into the working table, which starts at 0; the cursor walks
// positions past working_count too (they are zero) and never passes the
// table's end.
HopDetection hop_detection(const Run& run, int k, int* cursor);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_HOP_DETECTION_H_
