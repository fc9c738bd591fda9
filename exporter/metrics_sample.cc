/*
 * Builds a fixed five-target snapshot, set by hand, for the pinned page in the tests. Together the
 * five cover every gate in collect_families: a bottleneck, a clean path, a failed survey, a target
 * never surveyed, and hops with networks. Any value changed here changes the page compared byte
 * for byte.
 */
#include "exporter/metrics_sample.h"

namespace kovrin::exporter {

namespace {

// Only the name and destination are set; the other config fields keep their defaults.
TargetStatus target(const char* name, const char* destination) {
  TargetStatus t;
  t.config.name = name;
  t.config.destination = destination;
  return t;
}

// A completed survey: when it ended, how long it took, how late it began,
// its trains and how many of them worked.
SurveyRecord survey(const char* address, double end, double duration, double delay, int trains, int worked) {
  SurveyRecord r;
  r.done = true;
  // success follows the same rule as record_survey: at least one train worked.
  r.success = worked > 0;
  r.address = address;
  r.end_time = end;
  r.duration_sec = duration;
  r.start_delay_sec = delay;
  r.trains = trains;
  r.trains_worked = worked;
  return r;
}

}  // namespace

std::vector<TargetStatus> sample_snapshot() {
  TargetStatus choke = target("branch-a", "gw.branch-a.example");
  // 4 of 5 trains worked, so the path and bottleneck families appear for this target.
  choke.last = survey("10.75.0.1", 1700000000.5, 6.25, 0.012, 5, 4);
  SurveyRecord& found = choke.last;
  found.hops = 4;
  found.bottleneck_ttl = 3;
  // 11 Mbit/s in bytes: 11e6 / 8 = 1,375,000.
  found.bottleneck_rate_bytes = 1375000.0;
  found.bottleneck_detection_ratio = 0.75;
  found.analyses_agree = true;
  found.choke_points = 2;
  // Three records for four hops, as record_survey leaves them: the fourth hop did not answer, so
  // it has "" in route and no record.
  found.hop_records = {{1, 0.0007, 0.0, "10.73.0.2", ""}, {2, 0.00065, 0.25, "10.73.1.2", ""}, {3, 0.027, 0.75, "10.73.2.2", ""}};
  found.route = {"10.73.0.2", "10.73.1.2", "10.73.2.2", ""};
  choke.surveys_ok = 4;
  choke.surveys_no_result = 1;
  choke.surveys_error = 2;
  choke.replies_passed_over = 7;
  choke.route_changes = 2;

  // bottleneck_ttl stays 0, so this target has path values but no bottleneck samples.
  TargetStatus clear = target("branch-b", "fd00:75::1");
  clear.config.family = FamilyChoice::kIpv6;
  clear.config.stable_flow = true;
  clear.last = survey("fd00:75::1", 1700000123.25, 3.5, 0.0, 3, 3);
  clear.last.hops = 1;
  clear.last.hop_records = {{1, 0.000125, 0.0, "fd00:73::2", ""}};
  clear.last.route = {"fd00:73::2"};
  clear.surveys_ok = 1;

  // 0 of 3 worked: success is false, so only the survey's timing and train counts show.
  TargetStatus failed = target("branch-c", "10.75.2.1");
  failed.config.icmp = true;
  failed.config.family = FamilyChoice::kIpv4;
  failed.last = survey("10.75.2.1", 1700000200.0, 12.0, 1.5, 3, 0);
  failed.last.error = "no reply";
  failed.surveys_no_result = 3;

  // With as_table: each hop's network, and the networks of the bottleneck's
  // link.
  TargetStatus networks = target("branch-e", "10.75.4.1");
  networks.last = survey("10.75.4.1", 1700000300.0, 5.5, 0.0, 5, 5);
  SurveyRecord& placed = networks.last;
  placed.hops = 3;
  placed.bottleneck_ttl = 2;
  placed.bottleneck_rate_bytes = 1250000.0;
  placed.bottleneck_detection_ratio = 1.0;
  placed.analyses_agree = true;
  placed.choke_points = 1;
  // Non-empty as fields give hop_info its as label, and link_networks adds the kBottleneckLink
  // sample.
  placed.hop_records = {{1, 0.0007, 0.0, "10.73.0.2", "AS64500"},
                        {2, 0.026, 1.0, "10.73.60.2", "AS64504"},
                        {3, 0.026, 0.0, "10.73.61.2", "AS64504"}};
  placed.route = {"10.73.0.2", "10.73.60.2", "10.73.61.2"};
  placed.link_networks = "between";
  placed.link_before_as = "AS64500";
  placed.link_as = "AS64504";
  networks.surveys_ok = 1;

  // branch-d keeps done false, so it shows only its info and zero counters.
  return {choke, clear, failed, target("branch-d", "10.75.3.1"), networks};
}

}  // namespace kovrin::exporter
