#include "exporter/metrics_sample.h"

namespace kovrin::exporter {

std::vector<TargetStatus> sample_snapshot() {
  TargetStatus choke;
  choke.config.name = "branch-a";
  choke.config.destination = "gw.branch-a.example";
  choke.last.done = true;
  choke.last.success = true;
  choke.last.address = "10.75.0.1";
  choke.last.end_time = 1700000000.5;
  choke.last.duration_sec = 6.25;
  choke.last.start_delay_sec = 0.012;
  choke.last.trains = 5;
  choke.last.trains_worked = 4;
  choke.last.hops = 4;
  choke.last.bottleneck_ttl = 3;
  choke.last.bottleneck_rate_bytes = 1375000.0;
  choke.last.bottleneck_detection_ratio = 0.75;
  choke.last.analyses_agree = true;
  choke.last.choke_points = 2;
  choke.last.hop_records = {{1, 0.0007, 0.0, "10.73.0.2"}, {2, 0.00065, 0.25, "10.73.1.2"},
                            {3, 0.027, 0.75, "10.73.2.2"}};
  choke.last.route = {"10.73.0.2", "10.73.1.2", "10.73.2.2", ""};
  choke.surveys_ok = 4;
  choke.surveys_no_result = 1;
  choke.surveys_error = 2;
  choke.replies_passed_over = 7;
  choke.route_changes = 2;

  TargetStatus clear;
  clear.config.name = "branch-b";
  clear.config.destination = "fd00:75::1";
  clear.config.family = FamilyChoice::kIpv6;
  clear.config.stable_flow = true;
  clear.last.done = true;
  clear.last.success = true;
  clear.last.address = "fd00:75::1";
  clear.last.end_time = 1700000123.25;
  clear.last.duration_sec = 3.5;
  clear.last.trains = 3;
  clear.last.trains_worked = 3;
  clear.last.hops = 1;
  clear.last.analyses_agree = false;
  clear.last.hop_records = {{1, 0.000125, 0.0, "fd00:73::2"}};
  clear.last.route = {"fd00:73::2"};
  clear.surveys_ok = 1;

  TargetStatus failed;
  failed.config.name = "branch-c";
  failed.config.destination = "10.75.2.1";
  failed.config.icmp = true;
  failed.config.family = FamilyChoice::kIpv4;
  failed.last.done = true;
  failed.last.address = "10.75.2.1";
  failed.last.error = "no reply";
  failed.last.end_time = 1700000200.0;
  failed.last.duration_sec = 12.0;
  failed.last.start_delay_sec = 1.5;
  failed.last.trains = 3;
  failed.surveys_no_result = 3;

  TargetStatus waiting;
  waiting.config.name = "branch-d";
  waiting.config.destination = "10.75.3.1";

  return {choke, clear, failed, waiting};
}

}  // namespace kovrin::exporter
