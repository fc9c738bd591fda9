#include "exporter/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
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
// it (metrics_sample.prom): a change of a byte there is a change of what
// every scraper reads.
std::string sample_page() {
  std::ifstream in(KOVRIN_SAMPLE_PAGE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in) << KOVRIN_SAMPLE_PAGE;
  return text.str();
}

TEST(Metrics, PageOfEveryKindOfTargetIsPinned) {
  const std::string page = sample_page();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(render_metrics(sample_snapshot()), page);
  // Before the first snapshot, and with no target configured: no family.
  EXPECT_EQ(render_metrics({}), "");
}

// Every family of the table is on the page of every kind, in the table's
// order: tests/monitoring/check takes the exported names from that page.
TEST(Metrics, PageShowsTheTableInItsOrder) {
  std::vector<std::string> shown;
  const std::string page = render_metrics(sample_snapshot());
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) shown.push_back(line);
  }
  const Page p = parse(page);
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
  EXPECT_EQ(render_page(metrics), render_metrics(now));
  now.resize(1);
  const Page p = parse(render_page(metrics));
  EXPECT_EQ(p.samples.count("kovrin_surveys_total{target=\"branch-a\",result=\"ok\"}"), 1u);
  EXPECT_EQ(p.samples.count("kovrin_surveys_total{target=\"branch-d\",result=\"ok\"}"), 0u);
}

}  // namespace
}  // namespace kovrin::exporter
