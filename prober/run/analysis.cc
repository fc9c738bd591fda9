#include "prober/run/analysis.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "prober/run/capture.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"

namespace kovrin {

namespace {

// Appends one whole line to the anomaly text; a line that does not fit is
// dropped rather than cut.  True when it was appended.
__attribute__((format(printf, 2, 3)))
bool append_line(AnalysisResults& a, const char* format, ...) {
  char line[kAnomalySize];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const size_t used = std::strlen(a.anomaly_text);
  if (n < 0 || used + static_cast<size_t>(n) >= sizeof a.anomaly_text) return false;
  std::memcpy(a.anomaly_text + used, line, static_cast<size_t>(n) + 1);
  return true;
}

// Keeps the record of a line that was appended.
void record_anomaly(AnalysisResults& a, bool appended, const Anomaly& anomaly) {
  if (!appended || a.anomaly_count >= kMaxAnomalies) return;
  a.anomalies[a.anomaly_count++] = anomaly;
}

}  // namespace

void analyse_replies(Run& run) {
  AnalysisResults& a = run.analysis;
  const CaptureStore& c = run.capture;
  FILE* debug = run.plan.debug;
  char dotted[kAddressTextSize];
  char dotted2[kAddressTextSize];

  for (int i = 0; i < c.rec_i; ++i) {
    const CapturedReply& reply = c.time_exceeded[i];
    const Address source = reply.source;
    // The capture keeps only replies to measurement packets, whose indices
    // name hops 0 to 49.
    const int hop = hop_of_index(reply.index);
    const int side = side_of_index(reply.index);
    if (hop < 0 || hop >= kHopCount) continue;

    ReplyRecord& record = a.reply_records[a.record_count];
    record.reply_time = reply.arrival;
    record.probe_time = run.sent.send_time[reply.index];

    if (hop > a.max_hop) {
      bool seen = false;
      for (int k = 0; k <= a.max_hop; ++k) seen = seen || a.probe_hops[k].router == source;
      if (seen) {
        record_anomaly(a, append_line(a, "%d %s loop\n", hop, format_address(source, dotted)),
                       Anomaly{AnomalyKind::kLoop, hop, source, Address()});
        continue;
      }
    }
    if (debug != nullptr) {
      std::fprintf(debug, "%d %d %f %s\n", hop, side, record.reply_time, format_address(source, dotted));
    }
    ProbeHop& probe_hop = a.probe_hops[hop];
    (side == 0 ? probe_hop.head_reply : probe_hop.tail_reply) = a.record_count;
    if (probe_hop.router.none()) {
      probe_hop.router = source;
    } else if (probe_hop.router != source) {
      record_anomaly(a,
                     append_line(a, "%d %s %s\n", hop, format_address(source, dotted),
                                 format_address(probe_hop.router, dotted2)),
                     Anomaly{AnomalyKind::kTwoAddresses, hop, source, probe_hop.router});
    }
    if (hop > a.max_hop) a.max_hop = hop;
    ++a.record_count;
  }

  for (int k = 0; k <= a.max_hop; ++k) {
    ProbeHop& hop = a.probe_hops[k];
    if (hop.head_reply >= 0 && hop.tail_reply >= hop.head_reply) {
      hop.gap_sec = a.reply_records[hop.tail_reply].reply_time -
                    a.reply_records[hop.head_reply].reply_time;
    }
  }
  compute_rtt(run);
}

const CapturedReply* path_unreachable(const Run& run, int* others) {
  const CaptureStore& c = run.capture;
  const bool no_router = no_hop_answered(run.analysis);
  const CapturedReply* first = nullptr;
  *others = 0;
  for (int i = 0; i < c.unreachable_count; ++i) {
    const CapturedReply& reply = c.unreachable[i];
    if (!no_router && reply.source == run.plan.dst_ip) continue;
    if (first == nullptr) {
      first = &reply;
    } else {
      ++*others;
    }
  }
  return first;
}

void compute_rtt(Run& run) {
  AnalysisResults& a = run.analysis;
  const CaptureStore& c = run.capture;
  FILE* debug = run.plan.debug;
  if (c.echo_count == 0) return;
  double sum = 0.0;
  int used = 0;
  char dotted[kAddressTextSize];
  for (int j = 0; j < c.echo_count; ++j) {
    const CapturedReply& reply = c.echo[j];
    const int32_t index = reply.index;
    if (index < 0) {
      if (debug != nullptr) std::fprintf(debug, "wrong seq number in the echo reply pkt: j = %d\n", index);
      continue;
    }
    // A round trip is measured from the send time of the one packet that
    // the index names: the load packets share index 0 (its slot holds the
    // last one's time), and an index that no packet of the train had
    // (above the table, or never sent) has none.  A wall clock stepped
    // back between send and arrival gives no round trip either.
    if (index == 0 || index > kMaxProbeIndex || run.sent.send_time[index] == 0.0) continue;
    const double rtt = reply.arrival - run.sent.send_time[index];
    if (rtt < 0.0) continue;
    a.echo_source = reply.source;
    sum += rtt;
    if (debug != nullptr) {
      std::fprintf(debug, "%2d rtt: %.3f, %s\n", index, rtt * 1000.0, format_address(a.echo_source, dotted));
    }
    ++used;
  }
  if (used > 0) a.avg_rtt = sum / used;
}

}  // namespace kovrin
