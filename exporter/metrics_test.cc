#include "exporter/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "exporter/metrics_sample.h"

namespace kovrin::exporter {
namespace {

Address v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return Address(a.s_addr);
}

// A survey of a four-hop path whose bottleneck is hop 2 (TTL 3).
SurveySummary bottleneck_survey() {
  SurveySummary s;
  s.trains = 5;
  s.worked = 5;
  const double gaps[] = {700, 650, 27000, 26900};
  for (int h = 0; h < 4; ++h) {
    SurveyHop hop;
    hop.hop = h;
    char addr[32];
    std::snprintf(addr, sizeof addr, "10.73.%d.2", h);
    hop.routers.push_back(RouterCount{v4(addr), 5});
    hop.answered = h == 3 ? 0 : 5;
    hop.gap_median = h == 3 ? NAN : gaps[h];
    hop.detection_rate = h == 2 ? 1.0 : 0.0;
    hop.median_rate = h == 2 ? 11.0 : 300.0;
    s.hops.push_back(hop);
  }
  s.chokes = {2};
  s.bottleneck = 2;
  s.edge.found = true;
  s.edge.hop = 2;
  return s;
}

TEST(Metrics, RecordOfASurvey) {
  const SurveyRecord r = record_survey(bottleneck_survey(), "10.75.0.1");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.hops, 4);
  EXPECT_EQ(r.bottleneck_ttl, 3);
  EXPECT_DOUBLE_EQ(r.bottleneck_rate_bytes, 11.0e6 / 8);
  EXPECT_DOUBLE_EQ(r.bottleneck_detection_ratio, 1.0);
  EXPECT_TRUE(r.analyses_agree);
  EXPECT_EQ(r.choke_points, 1);
  // The hop that never answered has no gap to show, but keeps its place in
  // the route.
  ASSERT_EQ(r.hop_records.size(), 3u);
  EXPECT_EQ(r.hop_records[2].ttl, 3);
  EXPECT_DOUBLE_EQ(r.hop_records[2].gap_median_sec, 0.027);
  EXPECT_EQ(r.hop_records[2].router, "10.73.2.2");
  EXPECT_EQ(r.route.size(), 4u);

  SurveySummary none;
  none.trains = 3;
  none.failed = {{1, "no reply"}, {2, "no reply"}, {3, "no reply"}};
  const SurveyRecord f = record_survey(none, "10.75.0.1");
  EXPECT_FALSE(f.success);
  EXPECT_EQ(f.error, "no reply");
  EXPECT_EQ(f.bottleneck_ttl, 0);
}

TEST(Metrics, RouteChanges) {
  using R = std::vector<std::string>;
  const struct {
    R before, after;
    bool changed;
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, false},
      {{"a", "b", "c"}, {"a", "x", "c"}, true},
      {{"a", "b", "c"}, {"a", "", "c"}, false},  // a lost reply is no new route
      {{"a", "b"}, {"a", "b", "c"}, true},
      {{}, {"a"}, false},  // the first survey has nothing to differ from
  };
  for (const auto& c : cases) EXPECT_EQ(route_changed(c.before, c.after), c.changed);
}

// The exposition parsed back: sample name with labels -> value, and the
// metadata lines by family.
struct Page {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types, helps;
};

Page parse(const std::string& text) {
  Page p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      const size_t sp = line.find(' ', 7);
      p.helps[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const size_t sp = line.find(' ', 7);
      p.types[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (!line.empty()) {
      // No time stamps: a sample line is the series and its value alone.
      const size_t sp = line.rfind(' ');
      EXPECT_EQ(line.find(' ', line.find('}') == std::string::npos ? 0 : line.find('}')), sp) << line;
      p.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
  }
  return p;
}

TEST(Metrics, PageOfTwoTargets) {
  TargetStatus a;
  a.config.name = "branch-a";
  a.config.destination = "10.75.0.1";
  a.last = record_survey(bottleneck_survey(), "10.75.0.1");
  a.last.end_time = 1700000000.5;
  a.last.duration_sec = 6.25;
  a.surveys_ok = 4;
  a.surveys_no_result = 1;
  a.replies_passed_over = 7;
  a.route_changes = 2;
  TargetStatus b;  // configured, not yet surveyed
  b.config.name = "branch-b";
  b.config.destination = "10.75.1.1";
  b.config.icmp = true;

  const Page p = parse(render_metrics({a, b}));
  const auto& s = p.samples;
  EXPECT_EQ(s.at("kovrin_survey_success{target=\"branch-a\"}"), 1);
  EXPECT_EQ(s.at("kovrin_survey_end_timestamp_seconds{target=\"branch-a\"}"), 1700000000.5);
  EXPECT_EQ(s.at("kovrin_survey_duration_seconds{target=\"branch-a\"}"), 6.25);
  EXPECT_EQ(s.at("kovrin_path_hops{target=\"branch-a\"}"), 4);
  EXPECT_EQ(s.at("kovrin_bottleneck_ttl{target=\"branch-a\"}"), 3);
  EXPECT_EQ(s.at("kovrin_bottleneck_rate_bytes_per_second{target=\"branch-a\"}"), 1375000);
  EXPECT_EQ(s.at("kovrin_bottleneck_detection_ratio{target=\"branch-a\"}"), 1);
  EXPECT_EQ(s.at("kovrin_bottleneck_edge_agrees{target=\"branch-a\"}"), 1);
  EXPECT_EQ(s.at("kovrin_choke_points{target=\"branch-a\"}"), 1);
  EXPECT_EQ(s.at("kovrin_hop_gap_median_seconds{target=\"branch-a\",ttl=\"3\"}"), 0.027);
  EXPECT_EQ(s.at("kovrin_hop_detection_ratio{target=\"branch-a\",ttl=\"3\"}"), 1);
  EXPECT_EQ(s.at("kovrin_hop_info{target=\"branch-a\",ttl=\"3\",router=\"10.73.2.2\"}"), 1);
  EXPECT_EQ(s.count("kovrin_hop_gap_median_seconds{target=\"branch-a\",ttl=\"4\"}"), 0u);
  EXPECT_EQ(s.at("kovrin_surveys_total{target=\"branch-a\",result=\"ok\"}"), 4);
  EXPECT_EQ(s.at("kovrin_surveys_total{target=\"branch-a\",result=\"no_result\"}"), 1);
  EXPECT_EQ(s.at("kovrin_replies_passed_over_total{target=\"branch-a\"}"), 7);
  EXPECT_EQ(s.at("kovrin_route_changes_total{target=\"branch-a\"}"), 2);
  // The target without a survey: its info and counters, no survey values.
  EXPECT_EQ(s.at("kovrin_target_info{target=\"branch-b\",destination=\"10.75.1.1\",address=\"\",protocol=\"icmp\","
                 "family=\"any\"}"),
            1);
  EXPECT_EQ(s.at("kovrin_surveys_total{target=\"branch-b\",result=\"ok\"}"), 0);
  EXPECT_EQ(s.count("kovrin_survey_success{target=\"branch-b\"}"), 0u);

  // Naming: counters end in _total, every family has its help and type,
  // the survey's values say where they come from.
  for (const auto& [name, type] : p.types) {
    EXPECT_EQ(type == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0) << name;
    EXPECT_TRUE(p.helps.count(name)) << name;
  }
  EXPECT_NE(p.helps.at("kovrin_bottleneck_rate_bytes_per_second").find("last completed survey"), std::string::npos);

  // A target taken out of the configuration leaves nothing behind.
  const std::string only_b = render_metrics({b});
  EXPECT_EQ(only_b.find("branch-a"), std::string::npos);
}

// The page of a target of every kind, as the exporter has always rendered
// it: a change of a byte here is a change of what every scraper reads.
constexpr const char* kSamplePage = R"(# HELP kovrin_target_info A configured target: its destination, the address its last survey probed, protocol and family; always 1.
# TYPE kovrin_target_info gauge
kovrin_target_info{target="branch-a",destination="gw.branch-a.example",address="10.75.0.1",protocol="udp",family="any"} 1
kovrin_target_info{target="branch-b",destination="fd00:75::1",address="fd00:75::1",protocol="udp",family="ipv6"} 1
kovrin_target_info{target="branch-c",destination="10.75.2.1",address="10.75.2.1",protocol="icmp",family="ipv4"} 1
kovrin_target_info{target="branch-d",destination="10.75.3.1",address="",protocol="udp",family="any"} 1
# HELP kovrin_survey_success 1 when at least one train of the survey worked, else 0. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_survey_success gauge
kovrin_survey_success{target="branch-a"} 1
kovrin_survey_success{target="branch-b"} 1
kovrin_survey_success{target="branch-c"} 0
# HELP kovrin_survey_end_timestamp_seconds When the last completed survey of the target ended, in seconds since the epoch.
# TYPE kovrin_survey_end_timestamp_seconds gauge
kovrin_survey_end_timestamp_seconds{target="branch-a"} 1700000000.5
kovrin_survey_end_timestamp_seconds{target="branch-b"} 1700000123.25
kovrin_survey_end_timestamp_seconds{target="branch-c"} 1700000200
# HELP kovrin_survey_duration_seconds How long the survey took, first train to last reply. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_survey_duration_seconds gauge
kovrin_survey_duration_seconds{target="branch-a"} 6.25
kovrin_survey_duration_seconds{target="branch-b"} 3.5
kovrin_survey_duration_seconds{target="branch-c"} 12
# HELP kovrin_survey_start_delay_seconds How late the survey began against the target's schedule. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_survey_start_delay_seconds gauge
kovrin_survey_start_delay_seconds{target="branch-a"} 0.012
kovrin_survey_start_delay_seconds{target="branch-b"} 0
kovrin_survey_start_delay_seconds{target="branch-c"} 1.5
# HELP kovrin_survey_trains Trains the survey sent. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_survey_trains gauge
kovrin_survey_trains{target="branch-a"} 5
kovrin_survey_trains{target="branch-b"} 3
kovrin_survey_trains{target="branch-c"} 3
# HELP kovrin_survey_trains_worked Trains of the survey that worked. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_survey_trains_worked gauge
kovrin_survey_trains_worked{target="branch-a"} 4
kovrin_survey_trains_worked{target="branch-b"} 3
kovrin_survey_trains_worked{target="branch-c"} 0
# HELP kovrin_path_hops Hops of the path up to the deepest that answered a train. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_path_hops gauge
kovrin_path_hops{target="branch-a"} 4
kovrin_path_hops{target="branch-b"} 1
# HELP kovrin_bottleneck_ttl The TTL of the path's bottleneck hop (the first hop after the limiting link); absent when the survey found no choke point. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_bottleneck_ttl gauge
kovrin_bottleneck_ttl{target="branch-a"} 3
# HELP kovrin_bottleneck_rate_bytes_per_second The rate estimate of the bottleneck: the median over the trains of the bytes the path passed per second at that hop, link overhead included. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_bottleneck_rate_bytes_per_second gauge
kovrin_bottleneck_rate_bytes_per_second{target="branch-a"} 1375000
# HELP kovrin_bottleneck_detection_ratio Share of the trains that worked in which the bottleneck hop carried a choke label (0 to 1). From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_bottleneck_detection_ratio gauge
kovrin_bottleneck_detection_ratio{target="branch-a"} 0.75
# HELP kovrin_bottleneck_edge_agrees 1 when kovrin's edge analysis names the same hop as the bottleneck (or neither names one), else 0. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_bottleneck_edge_agrees gauge
kovrin_bottleneck_edge_agrees{target="branch-a"} 1
kovrin_bottleneck_edge_agrees{target="branch-b"} 0
# HELP kovrin_choke_points Choke points the survey found. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_choke_points gauge
kovrin_choke_points{target="branch-a"} 2
kovrin_choke_points{target="branch-b"} 0
# HELP kovrin_hop_gap_median_seconds The median over the trains of the hop's gap: how long the load block took to pass it. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_hop_gap_median_seconds gauge
kovrin_hop_gap_median_seconds{target="branch-a",ttl="1"} 0.0007
kovrin_hop_gap_median_seconds{target="branch-a",ttl="2"} 0.00065
kovrin_hop_gap_median_seconds{target="branch-a",ttl="3"} 0.027
kovrin_hop_gap_median_seconds{target="branch-b",ttl="1"} 0.000125
# HELP kovrin_hop_detection_ratio Share of the trains that worked in which the hop carried a choke label (0 to 1). From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_hop_detection_ratio gauge
kovrin_hop_detection_ratio{target="branch-a",ttl="1"} 0
kovrin_hop_detection_ratio{target="branch-a",ttl="2"} 0.25
kovrin_hop_detection_ratio{target="branch-a",ttl="3"} 0.75
kovrin_hop_detection_ratio{target="branch-b",ttl="1"} 0
# HELP kovrin_hop_info The router that answered the hop in most trains; always 1. From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.
# TYPE kovrin_hop_info gauge
kovrin_hop_info{target="branch-a",ttl="1",router="10.73.0.2"} 1
kovrin_hop_info{target="branch-a",ttl="2",router="10.73.1.2"} 1
kovrin_hop_info{target="branch-a",ttl="3",router="10.73.2.2"} 1
kovrin_hop_info{target="branch-b",ttl="1",router="fd00:73::2"} 1
# HELP kovrin_surveys_total Surveys completed since the target was configured, by result: ok (a train worked), no_result (none did), error (no train sent).
# TYPE kovrin_surveys_total counter
kovrin_surveys_total{target="branch-a",result="ok"} 4
kovrin_surveys_total{target="branch-a",result="no_result"} 1
kovrin_surveys_total{target="branch-a",result="error"} 2
kovrin_surveys_total{target="branch-b",result="ok"} 1
kovrin_surveys_total{target="branch-b",result="no_result"} 0
kovrin_surveys_total{target="branch-b",result="error"} 0
kovrin_surveys_total{target="branch-c",result="ok"} 0
kovrin_surveys_total{target="branch-c",result="no_result"} 3
kovrin_surveys_total{target="branch-c",result="error"} 0
kovrin_surveys_total{target="branch-d",result="ok"} 0
kovrin_surveys_total{target="branch-d",result="no_result"} 0
kovrin_surveys_total{target="branch-d",result="error"} 0
# HELP kovrin_replies_passed_over_total Replies that matched a train in everything but its identification, passed over.
# TYPE kovrin_replies_passed_over_total counter
kovrin_replies_passed_over_total{target="branch-a"} 7
kovrin_replies_passed_over_total{target="branch-b"} 0
kovrin_replies_passed_over_total{target="branch-c"} 0
kovrin_replies_passed_over_total{target="branch-d"} 0
# HELP kovrin_route_changes_total Surveys whose route differed from the previous survey's.
# TYPE kovrin_route_changes_total counter
kovrin_route_changes_total{target="branch-a"} 2
kovrin_route_changes_total{target="branch-b"} 0
kovrin_route_changes_total{target="branch-c"} 0
kovrin_route_changes_total{target="branch-d"} 0
)";

TEST(Metrics, PageOfEveryKindOfTargetIsPinned) {
  EXPECT_EQ(render_metrics(sample_snapshot()), kSamplePage);
  // Before the first snapshot, and with no target configured: no family.
  EXPECT_EQ(render_metrics({}), "");
}

// Every family of the table is on the page of every kind, in the table's
// order: tests/monitoring/check takes the exported names from that page.
TEST(Metrics, PageShowsTheTableInItsOrder) {
  std::vector<std::string> shown;
  std::istringstream in(kSamplePage);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) shown.push_back(line);
  }
  const Page p = parse(kSamplePage);
  ASSERT_EQ(shown.size(), std::size(kFamilies));
  for (size_t i = 0; i < shown.size(); ++i) {
    const FamilySpec& f = kFamilies[i];
    const std::string name(f.name);
    EXPECT_EQ(shown[i], "# TYPE " + name + (f.type == prometheus::MetricType::Counter ? " counter" : " gauge"));
    EXPECT_EQ(p.helps.at(name), family_help(f)) << name;
  }
}

TEST(Metrics, CollectableTakesTheSnapshotOfEachScrape) {
  std::vector<TargetStatus> now;
  const SnapshotMetrics metrics([&now] { return now; });
  EXPECT_EQ(render_page(metrics), "");
  now = sample_snapshot();
  EXPECT_EQ(render_page(metrics), kSamplePage);
  now.resize(1);
  const Page p = parse(render_page(metrics));
  EXPECT_EQ(p.samples.count("kovrin_surveys_total{target=\"branch-a\",result=\"ok\"}"), 1u);
  EXPECT_EQ(p.samples.count("kovrin_surveys_total{target=\"branch-d\",result=\"ok\"}"), 0u);
}

}  // namespace
}  // namespace kovrin::exporter
