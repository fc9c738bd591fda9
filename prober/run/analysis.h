// Reply analysis: a run's captured replies turned into one result per hop,
// the route anomaly lines, and the path's round-trip time.
#ifndef KOVRIN_PROBER_RUN_ANALYSIS_H_
#define KOVRIN_PROBER_RUN_ANALYSIS_H_

#include <cstdint>

#include "prober/base/base.h"

namespace kovrin {

// One accepted time-exceeded reply.
struct ReplyRecord {
  double probe_time = 0.0;  // send time of the probe it answers, seconds
  double reply_time = 0.0;  // its arrival time, seconds
};

// The result of one hop; hop n is the router where TTL n + 1 ran out.
struct ProbeHop {
  int32_t head_reply = -1;  // position in reply_records, or -1
  int32_t tail_reply = -1;  // position in reply_records, or -1
  double gap_sec = 0.0;     // tail arrival minus head arrival, when both exist in that order
  Address router;           // source of the first reply for the hop; none: no reply
};

// A route anomaly, as a record beside its line in anomaly_text.
enum class AnomalyKind {
  kLoop,          // "HOP ROUTER loop": a router seen again further along
  kTwoAddresses,  // "HOP SECOND FIRST": a hop answered from a second address
};
struct Anomaly {
  AnomalyKind kind = AnomalyKind::kLoop;
  int32_t hop = 0;
  Address router;  // the repeated router, or the second address
  Address first;   // kTwoAddresses: the hop's first router
};
// Every line of anomaly_text has its record: a line needs at least 15 bytes.
constexpr int kMaxAnomalies = kAnomalySize / 15 + 1;

// A value made with {} is the state before the analysis: no records, every
// hop without replies, router or gap.
struct AnalysisResults {
  ReplyRecord reply_records[kTeSlots] = {};
  int32_t record_count = 0;
  ProbeHop probe_hops[kHopCount] = {};
  int32_t max_hop = 0;  // highest hop that a reply named; 0 when none did
  char anomaly_text[kAnomalySize] = {};  // "loop" and route-change lines
  Anomaly anomalies[kMaxAnomalies] = {};  // the same, one record a line
  int32_t anomaly_count = 0;
  double avg_rtt = 0.0;      // mean echo round-trip time, seconds; 0.0 = none
  Address echo_source;       // source of the last echo reply used
};

struct Run;

// True when no router answered at all: the report then has no hop lines.
inline bool no_hop_answered(const AnalysisResults& a) {
  return a.max_hop == 0 && a.probe_hops[0].router.none();
}

// The destination-unreachable answer that ended run's path before its
// destination: the first one the capture kept from another address than
// the destination's, or, when no router answered the train at all, the
// first one it kept (the destination's own refusal included; port
// unreachable, the usual answer to a UDP probe, is never kept).  nullptr
// when there is none.  *others gets how many more kept answers count so.
struct CapturedReply;
const CapturedReply* path_unreachable(const Run& run, int* others);

// Builds run's per-hop results from its captured time-exceeded replies and
// ends with compute_rtt.
void analyse_replies(Run& run);

// Mean round-trip time of run's captured echo replies.
void compute_rtt(Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_ANALYSIS_H_
