// What the exporter knows of each target, and its metrics.  The record of a
// finished survey is made from the survey's summary (record_survey); the
// families of the page are one table (kFamilies: name, type, help), filled
// from the monitor's snapshot by SnapshotMetrics, a prometheus-cpp
// Collectable, and written in the Prometheus text format by prometheus-cpp's
// serializer (render_page, render_metrics).  Nothing here knows of HTTP or
// of the prober's sockets.
#ifndef KOVRIN_EXPORTER_METRICS_H_
#define KOVRIN_EXPORTER_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/config.h"
#include "prober/survey/survey_stats.h"

namespace kovrin::exporter {

// One hop of the last completed survey that answered.
struct HopRecord {
  int ttl = 0;
  double gap_median_sec = 0.0;
  double detection_ratio = 0.0;
  std::string router;  // the router that answered most trains
  std::string as;      // its network, with as_table; else empty
};

// What the last completed survey of a target found.
struct SurveyRecord {
  bool done = false;       // a survey has completed since the target was configured
  bool success = false;    // at least one train worked
  std::string address;     // the destination's address it probed; empty when it had none
  std::string error;       // why it failed, when it did
  double end_time = 0.0;   // seconds since the epoch
  double duration_sec = 0.0;
  double start_delay_sec = 0.0;  // how late it began against its schedule
  int trains = 0;
  int trains_worked = 0;
  int hops = 0;
  int bottleneck_ttl = 0;  // 0 without a bottleneck
  double bottleneck_rate_bytes = 0.0;  // the rate estimate, bytes a second
  double bottleneck_detection_ratio = 0.0;
  bool analyses_agree = false;
  // With as_table and a bottleneck: "inside", "between" or "unknown", and
  // the networks on the two sides of its link; else empty.
  std::string link_networks, link_before_as, link_as;
  int choke_points = 0;
  std::vector<HopRecord> hop_records;
  std::vector<std::string> route;  // by hop: the router that answered most trains, "" for none
};

// A target as /metrics shows it: its configuration, its last survey and
// its counters since it was configured.
struct TargetStatus {
  TargetConfig config;
  SurveyRecord last;
  uint64_t surveys_ok = 0;         // at least one train worked
  uint64_t surveys_no_result = 0;  // trains sent, none worked
  uint64_t surveys_error = 0;      // no train sent: the destination could not be resolved or probed
  uint64_t replies_passed_over = 0;
  uint64_t route_changes = 0;
};

// The record of a survey from its summary.
SurveyRecord record_survey(const SurveySummary& summary, const std::string& address);

// True when two routes differ: a hop that answered in both with another
// router, or a different length.  Hops that answered in only one are no
// change (a lost reply is not a new route).
bool route_changed(const std::vector<std::string>& before, const std::vector<std::string>& after);

// The families of the page, in the page's order.
enum class Family {
  kTargetInfo,
  kSurveySuccess,
  kSurveyEnd,
  kSurveyDuration,
  kSurveyStartDelay,
  kSurveyTrains,
  kSurveyTrainsWorked,
  kPathHops,
  kBottleneckTtl,
  kBottleneckRate,
  kBottleneckDetection,
  kBottleneckEdgeAgrees,
  kBottleneckLink,
  kChokePoints,
  kHopGapMedian,
  kHopDetection,
  kHopInfo,
  kSurveys,
  kRepliesPassedOver,
  kRouteChanges,
};

struct FamilySpec {
  Family family;
  std::string_view name;
  prometheus::MetricType type;
  std::string_view help;
  // The value is one of the last completed survey's: the help ends with
  // the sentence that says so (family_help).
  bool from_last_survey;
};

// Row i is Family i (checked where the families are built).
inline constexpr FamilySpec kFamilies[] = {
    {Family::kTargetInfo, "kovrin_target_info", prometheus::MetricType::Gauge,
     "A configured target: its destination, the address its last survey probed, protocol and family; always 1.",
     false},
    {Family::kSurveySuccess, "kovrin_survey_success", prometheus::MetricType::Gauge,
     "1 when at least one train of the survey worked, else 0.", true},
    {Family::kSurveyEnd, "kovrin_survey_end_timestamp_seconds", prometheus::MetricType::Gauge,
     "When the last completed survey of the target ended, in seconds since the epoch.", false},
    {Family::kSurveyDuration, "kovrin_survey_duration_seconds", prometheus::MetricType::Gauge,
     "How long the survey took, first train to last reply.", true},
    {Family::kSurveyStartDelay, "kovrin_survey_start_delay_seconds", prometheus::MetricType::Gauge,
     "How late the survey began against the target's schedule.", true},
    {Family::kSurveyTrains, "kovrin_survey_trains", prometheus::MetricType::Gauge, "Trains the survey sent.", true},
    {Family::kSurveyTrainsWorked, "kovrin_survey_trains_worked", prometheus::MetricType::Gauge,
     "Trains of the survey that worked.", true},
    {Family::kPathHops, "kovrin_path_hops", prometheus::MetricType::Gauge,
     "Hops of the path up to the deepest that answered a train.", true},
    {Family::kBottleneckTtl, "kovrin_bottleneck_ttl", prometheus::MetricType::Gauge,
     "The TTL of the path's bottleneck hop (the first hop after the limiting link); absent when the survey found "
     "no choke point.",
     true},
    {Family::kBottleneckRate, "kovrin_bottleneck_rate_bytes_per_second", prometheus::MetricType::Gauge,
     "The rate estimate of the bottleneck: the median over the trains of the bytes the path passed per second at "
     "that hop, link overhead included.",
     true},
    {Family::kBottleneckDetection, "kovrin_bottleneck_detection_ratio", prometheus::MetricType::Gauge,
     "Share of the trains that worked in which the bottleneck hop carried a choke label (0 to 1).", true},
    {Family::kBottleneckEdgeAgrees, "kovrin_bottleneck_edge_agrees", prometheus::MetricType::Gauge,
     "1 when kovrin's edge analysis names the same hop as the bottleneck (or neither names one), else 0.", true},
    {Family::kBottleneckLink, "kovrin_bottleneck_link_info", prometheus::MetricType::Gauge,
     "With as_table: the networks on the two sides of the bottleneck's link (before_as, as) and whether it lies "
     "inside one or between two (networks: inside, between, unknown); always 1.",
     true},
    {Family::kChokePoints, "kovrin_choke_points", prometheus::MetricType::Gauge, "Choke points the survey found.",
     true},
    {Family::kHopGapMedian, "kovrin_hop_gap_median_seconds", prometheus::MetricType::Gauge,
     "The median over the trains of the hop's gap: how long the load block took to pass it.", true},
    {Family::kHopDetection, "kovrin_hop_detection_ratio", prometheus::MetricType::Gauge,
     "Share of the trains that worked in which the hop carried a choke label (0 to 1).", true},
    {Family::kHopInfo, "kovrin_hop_info", prometheus::MetricType::Gauge,
     "The router that answered the hop in most trains; always 1.", true},
    {Family::kSurveys, "kovrin_surveys_total", prometheus::MetricType::Counter,
     "Surveys completed since the target was configured, by result: ok (a train worked), no_result (none did), "
     "error (no train sent).",
     false},
    {Family::kRepliesPassedOver, "kovrin_replies_passed_over_total", prometheus::MetricType::Counter,
     "Replies that matched a train in everything but its identification, passed over.", false},
    {Family::kRouteChanges, "kovrin_route_changes_total", prometheus::MetricType::Counter,
     "Surveys whose route differed from the previous survey's.", false},
};

// The help line's text of a family.
std::string family_help(const FamilySpec& spec);

// The families of the snapshot's targets, in the table's order; a family
// without a sample is left out, as prometheus-cpp's registry leaves out a
// family without metrics.
std::vector<prometheus::MetricFamily> collect_families(const std::vector<TargetStatus>& targets);

// The exporter's metrics as a Collectable: each Collect() takes a snapshot
// of the targets (Monitor::snapshot(), or any source of one) and builds the
// families from it.
class SnapshotMetrics : public prometheus::Collectable {
 public:
  using Source = std::function<std::vector<TargetStatus>()>;
  explicit SnapshotMetrics(Source source) : source_(std::move(source)) {}
  std::vector<prometheus::MetricFamily> Collect() const override { return collect_families(source_()); }

 private:
  Source source_;
};

// What a Collectable collects, in the Prometheus text format (version 0.0.4).
std::string render_page(const prometheus::Collectable& metrics);

// The metrics page of a snapshot of the targets.
std::string render_metrics(const std::vector<TargetStatus>& targets);

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_METRICS_H_
