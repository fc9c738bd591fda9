#include "prober/report/report.h"

#include <cstdint>
#include <cstring>

#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/report/json_report.h"
#include "prober/run/analysis.h"
#include "prober/run/run.h"
#include "prober/run/train.h"

namespace kovrin {

namespace {

constexpr int kNameSize = net::kLookupNameSize;
static_assert(kHopCount <= net::kMaxLookups);

// Looks up the host names of the hops' routers, each distinct address once
// (the silent hops' none too, as 0.0.0.0) and all at once; a router without
// a name keeps its address, and so does one whose lookup a stop request
// left unfinished (run.names_stopped then tells).
void lookup_hop_names(Run& run) {
  const AnalysisResults& a = run.analysis;
  // A silent hop keeps its family's unspecified address where the family
  // does not name it (IPv6 shows "::", whatever 0.0.0.0 is called).
  const FamilyTraits& family = family_traits(run.plan.dst_ip.family);
  Address distinct[kHopCount];
  int slot[kHopCount];
  int count = 0;
  for (int k = 0; k <= a.max_hop; ++k) {
    const Address& router = a.probe_hops[k].router;
    int j = 0;
    while (j < count && !(distinct[j] == router)) ++j;
    if (j == count) distinct[count++] = router;
    slot[k] = j;
  }
  char names[kHopCount][kNameSize];
  bool found[kHopCount];
  run.names_stopped = !net::lookup_addresses(distinct, count, names, found);
  for (int k = 0; k <= a.max_hop; ++k) {
    const Address& router = a.probe_hops[k].router;
    if (found[slot[k]] && (family.names_silent_hop || !router.none())) {
      std::memcpy(run.hop_names[k], names[slot[k]], kNameSize);
    } else {
      format_address(router, run.hop_names[k], family.family);
    }
  }
}

}  // namespace

const char* hop_name(const Run& run, int k) { return run.hop_names[k]; }

void prepare_report(Prober& prober, Run& run) {
  if (run.plan.online_detect) run_detection(prober, run);
  // Without hop lines (no router answered) there is nothing to look up.
  const bool hop_lines = !no_hop_answered(run.analysis);
  if (run.plan.dns_lookup && hop_lines) lookup_hop_names(run);
}

void print_report(Prober& prober, Run& run, FILE* out) {
  prepare_report(prober, run);
  if (run.plan.json_output) {
    write_json_report(run, out);
  } else {
    write_report(run, out);
  }
}

void write_report(const Run& run, FILE* out) {
  const RunPlan& s = run.plan;
  const AnalysisResults& a = run.analysis;
  const detect::DetectionState& d = run.detection;
  std::fprintf(out, "%s %d\n", run.times.run_summary, s.delay_num);
  std::fprintf(out, "%s", a.anomaly_text);
  if (no_hop_answered(a)) {
    std::fprintf(out, "# no hop reponses\n\n");
    return;
  }
  std::fprintf(out, "\n");

  int w = 0;
  // The address column holds the longest address of the run's family; a
  // silent hop shows that family's unspecified address.
  const FamilyTraits& family = family_traits(s.dst_ip.family);
  const int column = family.router_column;
  for (int k = 0; k <= a.max_hop; ++k) {
    const ProbeHop& hop = a.probe_hops[k];
    char dotted[kAddressTextSize];
    format_address(hop.router, dotted, family.family);
    const char* name = s.dns_lookup ? hop_name(run, k) : "";
    // A hop without a head reply has no round-trip time: 0.000.
    double rtt = 0.0;
    if (hop.head_reply >= 0) {
      const ReplyRecord& r = a.reply_records[hop.head_reply];
      rtt = (r.reply_time - r.probe_time) * 1000.0;
    }
    std::fprintf(out, "%02d %7.3f %*s %6d", k, rtt, column, dotted, whole_microseconds(hop.gap_sec));
    if (s.online_detect) {
      const HopDetection h = hop_detection(run, k, &w);
      const int rank = h.label.rank;
      std::fprintf(out, " %6d %c %7.3f %s", h.step,
                   rank != 0 ? static_cast<char>('0' + rank) : '.', h.bound, h.kind);
    }
    if (s.dns_lookup) std::fprintf(out, " %s", name);
    std::fprintf(out, "\n");
  }

  if (s.online_detect) {
    std::fprintf(out, "conf =");
    for (int r = 0; r < d.choke_count && r < detect::kConfSlots; ++r) {
      std::fprintf(out, " %.3f", d.conf[r]);
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\n");
  if (a.avg_rtt != 0.0) {
    char dotted[kAddressTextSize];
    std::fprintf(out, "rtt = %.3f ( %s )\n\n", a.avg_rtt * 1000.0,
                 format_address(a.echo_source, dotted));
  }
  if (s.dump_send_times) {
    for (int j = 0; j < run.sent.send_log_count; ++j) {
      std::fprintf(out, "%03d %.6f\n", j, run.sent.send_log[j]);
    }
    std::fprintf(out, "\n");
  }
}

}  // namespace kovrin
