// What the exporter knows of each target, and its metrics.  The record of a
// finished survey is made from the survey's summary (record_survey); the
// metrics are made from the records in the Prometheus text format by
// prometheus-cpp's serializer (render_metrics).  Nothing here knows of
// HTTP or of the prober's sockets.
#ifndef KOVRIN_EXPORTER_METRICS_H_
#define KOVRIN_EXPORTER_METRICS_H_

#include <cstdint>
#include <string>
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

// The metrics of every target and of the exporter, in the Prometheus text
// format (version 0.0.4).
std::string render_metrics(const std::vector<TargetStatus>& targets);

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_METRICS_H_
