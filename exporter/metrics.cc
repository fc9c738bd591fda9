#include "exporter/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <deque>
#include <sstream>

#include "prober/base/address.h"

namespace kovrin::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr const char* kFromLast =
    " From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.";

std::string address_text(const Address& a) {
  char text[kAddressTextSize];
  return format_address(a, text);
}

class Families {
 public:
  MetricFamily& add(const std::string& name, MetricType type, const std::string& help) {
    families_.push_back(MetricFamily{name, help, type, {}});
    return families_.back();
  }
  std::deque<MetricFamily>& all() { return families_; }

 private:
  // A deque: the references add() gave stay good as families are added.
  std::deque<MetricFamily> families_;
};

void gauge(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

void counter(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

}  // namespace

SurveyRecord record_survey(const SurveySummary& s, const std::string& address) {
  SurveyRecord r;
  r.done = true;
  r.address = address;
  r.trains = s.trains;
  r.trains_worked = s.worked;
  r.success = s.worked > 0;
  if (!r.success) r.error = s.failed.empty() || s.failed[0].reason == nullptr ? "no train worked" : s.failed[0].reason;
  r.hops = static_cast<int>(s.hops.size());
  r.choke_points = static_cast<int>(s.chokes.size());
  r.analyses_agree = analyses_agree(s);
  for (const SurveyHop& h : s.hops) {
    const std::string router = h.routers.empty() ? std::string() : address_text(h.routers[0].router);
    r.route.push_back(router);
    if (h.answered == 0 || std::isnan(h.gap_median)) continue;
    r.hop_records.push_back(HopRecord{h.hop + 1, h.gap_median / 1e6, h.detection_rate, router});
  }
  if (s.bottleneck >= 0 && s.bottleneck < static_cast<int>(s.hops.size())) {
    const SurveyHop& b = s.hops[static_cast<size_t>(s.bottleneck)];
    r.bottleneck_ttl = b.hop + 1;
    r.bottleneck_rate_bytes = std::isnan(b.median_rate) ? 0.0 : b.median_rate * 1e6 / 8.0;
    r.bottleneck_detection_ratio = b.detection_rate;
  }
  return r;
}

bool route_changed(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  if (before.empty() || after.empty()) return false;
  if (before.size() != after.size()) return true;
  for (size_t i = 0; i < before.size(); ++i) {
    if (!before[i].empty() && !after[i].empty() && before[i] != after[i]) return true;
  }
  return false;
}

std::string render_metrics(const std::vector<TargetStatus>& targets) {
  Families fs;
  const std::string from = kFromLast;
  auto& info = fs.add("kovrin_target_info", MetricType::Gauge,
                      "A configured target: its destination, the address its last survey probed, protocol and "
                      "family; always 1.");
  auto& success = fs.add("kovrin_survey_success", MetricType::Gauge,
                         "1 when at least one train of the survey worked, else 0." + from);
  auto& end = fs.add("kovrin_survey_end_timestamp_seconds", MetricType::Gauge,
                     "When the last completed survey of the target ended, in seconds since the epoch.");
  auto& duration = fs.add("kovrin_survey_duration_seconds", MetricType::Gauge,
                          "How long the survey took, first train to last reply." + from);
  auto& delay = fs.add("kovrin_survey_start_delay_seconds", MetricType::Gauge,
                       "How late the survey began against the target's schedule." + from);
  auto& trains = fs.add("kovrin_survey_trains", MetricType::Gauge, "Trains the survey sent." + from);
  auto& worked = fs.add("kovrin_survey_trains_worked", MetricType::Gauge, "Trains of the survey that worked." + from);
  auto& hops = fs.add("kovrin_path_hops", MetricType::Gauge,
                      "Hops of the path up to the deepest that answered a train." + from);
  auto& ttl = fs.add("kovrin_bottleneck_ttl", MetricType::Gauge,
                     "The TTL of the path's bottleneck hop (the first hop after the limiting link); absent "
                     "when the survey found no choke point." + from);
  auto& rate = fs.add("kovrin_bottleneck_rate_bytes_per_second", MetricType::Gauge,
                      "The rate estimate of the bottleneck: the median over the trains of the bytes the path "
                      "passed per second at that hop, link overhead included." + from);
  auto& detection = fs.add("kovrin_bottleneck_detection_ratio", MetricType::Gauge,
                           "Share of the trains that worked in which the bottleneck hop carried a choke label "
                           "(0 to 1)." + from);
  auto& agree = fs.add("kovrin_bottleneck_edge_agrees", MetricType::Gauge,
                       "1 when kovrin's edge analysis names the same hop as the bottleneck (or neither names "
                       "one), else 0." + from);
  auto& chokes = fs.add("kovrin_choke_points", MetricType::Gauge, "Choke points the survey found." + from);
  auto& gap = fs.add("kovrin_hop_gap_median_seconds", MetricType::Gauge,
                     "The median over the trains of the hop's gap: how long the load block took to pass it." +
                         from);
  auto& hop_detection = fs.add("kovrin_hop_detection_ratio", MetricType::Gauge,
                               "Share of the trains that worked in which the hop carried a choke label (0 to 1)." +
                                   from);
  auto& hop_info = fs.add("kovrin_hop_info", MetricType::Gauge,
                          "The router that answered the hop in most trains; always 1." + from);
  auto& surveys = fs.add("kovrin_surveys_total", MetricType::Counter,
                         "Surveys completed since the target was configured, by result: ok (a train worked), "
                         "no_result (none did), error (no train sent).");
  auto& passed = fs.add("kovrin_replies_passed_over_total", MetricType::Counter,
                        "Replies that matched a train in everything but its identification, passed over.");
  auto& routes = fs.add("kovrin_route_changes_total", MetricType::Counter,
                        "Surveys whose route differed from the previous survey's.");

  for (const TargetStatus& t : targets) {
    const ClientMetric::Label target{"target", t.config.name};
    const SurveyRecord& r = t.last;
    gauge(info,
          {target, {"destination", t.config.destination}, {"address", r.address},
           {"protocol", protocol_name(t.config)}, {"family", family_name(t.config.family)}},
          1.0);
    counter(surveys, {target, {"result", "ok"}}, static_cast<double>(t.surveys_ok));
    counter(surveys, {target, {"result", "no_result"}}, static_cast<double>(t.surveys_no_result));
    counter(surveys, {target, {"result", "error"}}, static_cast<double>(t.surveys_error));
    counter(passed, {target}, static_cast<double>(t.replies_passed_over));
    counter(routes, {target}, static_cast<double>(t.route_changes));
    if (!r.done) continue;
    gauge(success, {target}, r.success ? 1.0 : 0.0);
    gauge(end, {target}, r.end_time);
    gauge(duration, {target}, r.duration_sec);
    gauge(delay, {target}, r.start_delay_sec);
    gauge(trains, {target}, r.trains);
    gauge(worked, {target}, r.trains_worked);
    if (!r.success) continue;
    gauge(hops, {target}, r.hops);
    gauge(chokes, {target}, r.choke_points);
    gauge(agree, {target}, r.analyses_agree ? 1.0 : 0.0);
    if (r.bottleneck_ttl > 0) {
      gauge(ttl, {target}, r.bottleneck_ttl);
      gauge(rate, {target}, r.bottleneck_rate_bytes);
      gauge(detection, {target}, r.bottleneck_detection_ratio);
    }
    for (const HopRecord& h : r.hop_records) {
      const ClientMetric::Label hop{"ttl", std::to_string(h.ttl)};
      gauge(gap, {target, hop}, h.gap_median_sec);
      gauge(hop_detection, {target, hop}, h.detection_ratio);
      gauge(hop_info, {target, hop, {"router", h.router}}, 1.0);
    }
  }
  // A family without a sample is left out, as the client library's
  // registry leaves out a family without metrics.
  std::vector<MetricFamily> out;
  for (MetricFamily& f : fs.all()) {
    if (!f.metric.empty()) out.push_back(std::move(f));
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return text.str();
}

}  // namespace kovrin::exporter
