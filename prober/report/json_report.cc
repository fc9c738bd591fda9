/*
 * Builds the JSON form of a probe report with common::JsonWriter. write_json_report opens a writer
 * on a FILE and hands it to write_json_report_value, which emits one object: settings, start time,
 * destination, anomalies, hops, confidences with -o, the average round trip and, with -t, the send
 * log. The hop walk shares one hop_detection cursor, started at 0, across all hops, so the
 * detection fields match the text report only while hops are written in order. A missing reply, a
 * zero gap, a zero address and a zero average round trip are written as null, not left out.
 */
#include "prober/report/json_report.h"

#include <cstdint>

#include "common/json.h"
#include "detect/detection.h"
#include "detect/detection_json.h"
#include "prober/base/base.h"
#include "prober/report/report.h"
#include "prober/run/analysis.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"

namespace kovrin {

namespace {

using common::JsonWriter;


// Round-trip time of reply record `position` in ms, or null for none.
void round_trip(JsonWriter& w, const Run& run, const char* key, int32_t position) {
  common::json_key(w, key);
  // A negative position means the hop had no such reply. The key is already written, so null keeps
  // the member present.
  if (position < 0) return common::json_null(w);
  const ReplyRecord& r = run.analysis.reply_records[position];
  // Reply time minus probe time, in seconds, scaled to milliseconds; 0.0123 s is written as
  // "12.300".
  common::json_number(w, (r.reply_time - r.probe_time) * 1000.0, "%.3f");
}

void write_settings(JsonWriter& w, const RunPlan& s) {
  common::json_key(w, "settings");
  common::json_begin_object(w);
  // The train members come first, so a report's settings and a campaign line's begin alike.
  write_train_members(w, s);
  common::json_key(w, "dns_lookup");
  common::json_bool(w, s.dns_lookup);
  common::json_key(w, "online_detect");
  common::json_bool(w, s.online_detect);
  common::json_key(w, "dump_send_times");
  common::json_bool(w, s.dump_send_times);
  common::json_key(w, "link_overhead");
  common::json_int(w, s.link_overhead);
  common::json_key(w, "stable_flow");
  common::json_bool(w, s.stable_flow);
  // The family is a member of a report's settings, not of a campaign's,
  // whose targets may mix families.  Written for IPv6 only: a document
  // without it is IPv4, as every document was before IPv6.
  if (const char* family = family_traits(s.dst_ip.family).json_family) {
    common::json_key(w, "family");
    common::json_string(w, family);
  }
  common::json_end_object(w);
}

void write_anomalies(JsonWriter& w, const AnalysisResults& a) {
  common::json_key(w, "anomalies");
  common::json_begin_array(w);
  for (int i = 0; i < a.anomaly_count; ++i) {
    const Anomaly& an = a.anomalies[i];
    common::json_begin_object(w);
    common::json_key(w, "kind");
    // Only kLoop is told apart; every other kind is written as two_addresses.
    common::json_string(w, an.kind == AnomalyKind::kLoop ? "loop" : "two_addresses");
    common::json_key(w, "hop");
    common::json_int(w, an.hop);
    if (an.kind == AnomalyKind::kLoop) {
      json_address(w, "router", an.router);
    } else {
      // The two-address kind writes the earlier address as first and the anomaly's router as
      // second.
      json_address(w, "first", an.first);
      json_address(w, "second", an.router);
    }
    common::json_end_object(w);
  }
  common::json_end_array(w);
}

// The detection fields of hop k, walking the working table as the text
// report does.
void write_detection(JsonWriter& w, const Run& run, int k, int* cursor) {
  // The cursor advances across calls; skipping a hop or writing hops out of order would pair hops
  // with the wrong working-table positions.
  const HopDetection h = hop_detection(run, k, cursor);
  detect::write_detection_json(w, h.step, h.label, h.bound, h.kind);
}

void write_hops(JsonWriter& w, const Run& run) {
  const AnalysisResults& a = run.analysis;
  common::json_key(w, "hops");
  common::json_begin_array(w);
  // With no hop answered the loop never runs, leaving an empty hops array.
  const bool none = no_hop_answered(a);
  int cursor = 0;
  for (int k = 0; !none && k <= a.max_hop; ++k) {
    const ProbeHop& hop = a.probe_hops[k];
    common::json_begin_object(w);
    common::json_key(w, "hop");
    common::json_int(w, k);
    json_address(w, "router", hop.router);
    if (run.plan.dns_lookup) {
      common::json_key(w, "name");
      common::json_string(w, hop_name(run, k));
    }
    round_trip(w, run, "head_rtt_ms", hop.head_reply);
    round_trip(w, run, "tail_rtt_ms", hop.tail_reply);
    common::json_key(w, "gap_us");
    // Cut towards zero and held to the 32-bit range; 0.0000127 s gives 12.
    common::json_int(w, whole_microseconds(hop.gap_sec));
    common::json_key(w, "rate_estimate_mbit");
    // Only a positive gap gets a rate estimate; zero or less is null.
    if (hop.gap_sec > 0.0) {
      common::json_number(w, rate_estimate_mbit(run.plan, k, hop.gap_sec), "%.3f");
    } else {
      common::json_null(w);
    }
    // The cursor moves only with -o, the only time the detection fields are written.
    if (run.plan.online_detect) write_detection(w, run, k, &cursor);
    common::json_end_object(w);
  }
  common::json_end_array(w);
}

}  // namespace

void write_train_members(JsonWriter& w, const RunPlan& s) {
  common::json_key(w, "end_pkt_num");
  common::json_int(w, s.end_pkt_num);
  common::json_key(w, "udp_pkt_num");
  common::json_int(w, s.udp_pkt_num);
  common::json_key(w, "pkt_size");
  common::json_int(w, s.pkt_size);
  common::json_key(w, "delay_num");
  common::json_int(w, s.delay_num);
  common::json_key(w, "protocol");
  common::json_string(w, s.icmp ? "icmp" : "udp");
  common::json_key(w, "planetlab_raw");
  common::json_bool(w, s.planetlab_raw);
  json_address(w, "self_ip", s.self_ip);
}

void json_address(JsonWriter& w, const char* key, const Address& addr) {
  char dotted[kAddressTextSize];
  common::json_key(w, key);
  if (addr.none()) {
    common::json_null(w);
  } else {
    // format_address fills the kAddressTextSize buffer, whose text becomes the string.
    common::json_string(w, format_address(addr, dotted));
  }
}

void write_json_report(const Run& run, FILE* out) {
  JsonWriter w;
  common::json_start(w, out);
  // The value writer is shared with survey documents; this wrapper adds only a standalone
  // document's start and finish.
  write_json_report_value(w, run);
  common::json_finish(w);
}

void write_json_report_value(JsonWriter& w, const Run& run) {
  const AnalysisResults& a = run.analysis;
  const detect::DetectionState& d = run.detection;
  common::json_begin_object(w);
  common::json_document_head(w, "kovrin-report", 1);
  write_settings(w, run.plan);
  common::json_key(w, "start_time");
  common::json_number(w, run.times.start_time, "%.6f");
  json_address(w, "destination", run.plan.dst_ip);
  write_anomalies(w, a);
  write_hops(w, run);
  if (run.plan.online_detect) {
    common::json_key(w, "confidences");
    common::json_begin_array(w);
    // Bounded by both choke_count and kConfSlots, so conf is never read past its slots.
    for (int r = 0; r < d.choke_count && r < detect::kConfSlots; ++r) {
      common::json_number(w, d.conf[r], "%.3f");
    }
    common::json_end_array(w);
  }
  common::json_key(w, "rtt_ms");
  // A zero average is taken as no echo measurement; rtt_source below is null in the same case, so
  // the two agree.
  if (a.avg_rtt != 0.0) {
    common::json_number(w, a.avg_rtt * 1000.0, "%.3f");
  } else {
    common::json_null(w);
  }
  json_address(w, "rtt_source", a.avg_rtt != 0.0 ? a.echo_source : Address());
  if (run.plan.dump_send_times) {
    common::json_key(w, "send_log");
    common::json_begin_array(w);
    for (int j = 0; j < run.sent.send_log_count; ++j) {
      common::json_number(w, run.sent.send_log[j], "%.6f");
    }
    common::json_end_array(w);
  }
  common::json_end_object(w);
}

}  // namespace kovrin
