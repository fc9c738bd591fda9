// One train as a value: what it is sent with, what was sent, what came
// back, what the analysis and the detection made of it.  Every function of
// the train, the capture, the analysis and the reports works on the Run it
// is handed, and sends, receives and fits through the Prober (prober.h) it
// is handed beside it; nothing there reads the command line.  Storage is
// fixed in size: a Run holds no pointer to memory of its own.
#ifndef KOVRIN_PROBER_RUN_RUN_H_
#define KOVRIN_PROBER_RUN_RUN_H_

#include <cstdint>
#include <cstdio>

#include "detect/detection.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/analysis.h"
#include "prober/run/capture.h"
#include "prober/run/plan.h"

namespace kovrin {

// What was sent: the identifications of this train, the send times by
// probe index and in send order, and the sends that failed.
struct SendRecord {
  uint32_t ip_id_base = 0;  // the train's mark: IPv4 identification of probe index 0
                            // in its low 16 bits, IPv6 all 32 in the payload
  Address source;           // the probes' source: the plan's, or for IPv6 the route's
  double send_time[kProbeIndexCount] = {};  // 0 for indices not sent
  double send_log[kProbeIndexCount] = {};
  int32_t send_log_count = 0;
  int32_t send_failures = 0;
};

struct TrainTimes {
  double start_time = 0.0;  // after the pause, before the first probe
  // "%f %s %d %d": start time, destination, pkt_size, udp_pkt_num.
  char run_summary[256] = {};
};

// What the earlier trains of a survey tell the early end of the next
// train's wait (--wait): how deep the path answered and how long its round
// trips took.  Kept from train to train; a survey starts it afresh.
struct WaitHistory {
  int32_t last_hop = 0;  // the deepest TTL whose packets drew a time-exceeded reply
  double max_rtt = 0.0;  // the largest round trip of a stored reply, in seconds
};

struct Run {
  RunPlan plan;
  int32_t trains_begun = 0;  // trains of this run so far (a survey has several)
  WaitHistory wait_history;
  SendRecord sent;
  CaptureStore capture;
  AnalysisResults analysis;
  TrainTimes times;
  detect::DetectionState detection;
  // The -x names of hops 0 to max_hop, as prepare_report looked them up.
  char hop_names[kHopCount][net::kLookupNameSize] = {};
  // A stop request cut those lookups short: a hop whose lookup had not
  // finished shows its address, as one without a name does.
  bool names_stopped = false;
};

// Makes run ready for its next train: the first train takes ip_id_base
// (the prober's first mark), each later one a fresh mark from draw_mark
// whose identifications meet none of the train before (so that a late
// reply to that train quotes none of this one's).  Every table of the
// train, the capture, the analysis and the detection is emptied.
void begin_train(Run& run, uint32_t ip_id_base);

// What identifies run's probes in the replies they draw.
RunProbes run_probes(const Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_RUN_H_
