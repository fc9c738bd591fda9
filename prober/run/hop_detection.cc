#include "prober/run/hop_detection.h"

#include <climits>

#include "prober/base/base.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"

namespace kovrin {

// Seconds as whole microseconds, cut towards zero.  A gap beyond the 32-bit
// range (after a step of the clock between two replies) is held at the
// range's end; converting it would be undefined.
int32_t whole_microseconds(double seconds) {
  const double usec = seconds * 1000000.0;
  if (usec >= 2147483647.0) return INT32_MAX;
  if (usec <= -2147483648.0) return INT32_MIN;
  if (usec != usec) return 0;  // NaN
  return static_cast<int32_t>(usec);
}

HopDetection hop_detection(const Run& run, int k, int* cursor) {
  const detect::DetectionState& d = run.detection;
  const int w = *cursor;
  if (w >= detect::kMaxHops || d.working_table[w].raw_index != k) {
    return HopDetection{0, detect::ChokeLabel{0, false}, 0.0, "uk"};
  }
  ++*cursor;
  const detect::HopEntry& entry = d.working_table[w];
  // The bound comes from the measured gap, not the cleaned one; a hop of
  // unknown kind shows none.
  const double bound = entry.status != 0
                           ? detect::bound_from_measured_gap(run.plan.pkt_size, run.plan.udp_pkt_num,
                                                             run.analysis.probe_hops[k].gap_sec)
                           : 0.0;
  return HopDetection{entry.step, d.labels[w], bound, detect::status_word(entry.status)};
}

void run_detection(Prober& prober, Run& run) {
  detect::DetectionState& d = run.detection;
  const AnalysisResults& a = run.analysis;
  detect::reset_detection(d);
  // A 51st hop (max_hop 50) has no room in the raw table and is left out.
  const int count = a.max_hop + 1 < detect::kMaxHops ? a.max_hop + 1 : detect::kMaxHops;
  for (int k = 0; k < count; ++k) {
    detect::HopEntry& entry = d.raw_table[k];
    entry.gap = whole_microseconds(a.probe_hops[k].gap_sec);
    char text[kAddressTextSize];
    std::snprintf(entry.hop_key, sizeof entry.hop_key, "%s", format_address(a.probe_hops[k].router, text));
  }
  d.raw_count = count;
  detect::detect_chokes(d, prober.fit_table);
}

}  // namespace kovrin
