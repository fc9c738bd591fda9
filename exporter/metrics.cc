/*
 * Builds the Prometheus text page from snapshots of the targets. record_survey turns a survey's
 * summary into the SurveyRecord kept for its target, and route_changed compares the router lists
 * of two such records. collect_families walks the targets, adds each sample to the family of its
 * Family row in a Families, and keeps only the families that got a sample; serialize then writes
 * them with prometheus-cpp's TextSerializer. Indexing by Family needs kFamilies to hold one row
 * per enumerator in enum order, which the static_assert checks at compile time.
 */
#include "exporter/metrics.h"

#include <prometheus/text_serializer.h>

#include <cmath>
#include <iterator>
#include <sstream>

#include "prober/base/address.h"

namespace kovrin::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;

// family_help appends this sentence to the help of every row whose from_last_survey is set.
constexpr std::string_view kFromLast =
    " From the last completed survey of the target, which ended at kovrin_survey_end_timestamp_seconds.";

// Family::X is row X of the table.
constexpr bool table_in_family_order() {
  // Each row must sit at the index of its own Family, so that Families::add can index by the
  // enumerator.
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    if (static_cast<size_t>(kFamilies[i].family) != i) return false;
  }
  // The count is pinned to the last enumerator, so a Family added after kRouteChanges needs this
  // line changed too.
  return std::size(kFamilies) == static_cast<size_t>(Family::kRouteChanges) + 1;
}
static_assert(table_in_family_order(), "kFamilies has one row per Family, in its order");

// The buffer is sized by kAddressTextSize, and the result becomes a std::string while text is
// still in scope.
std::string address_text(const Address& a) {
  char text[kAddressTextSize];
  return format_address(a, text);
}

// The families of the table being filled, in its order.
class Families {
 public:
  // Every row gets a family with no samples yet, in row order, with its help already extended by
  // family_help.
  Families() {
    for (const FamilySpec& spec : kFamilies) {
      families_.push_back(MetricFamily{std::string(spec.name), family_help(spec), spec.type, {}});
    }
  }

  // A sample of a family: its value is the counter's or the gauge's as
  // the table has the family.
  void add(Family f, std::vector<ClientMetric::Label> labels, double value) {
    // Relies on the static_assert: the enumerator's value is the row's index.
    MetricFamily& family = families_[static_cast<size_t>(f)];
    ClientMetric& m = family.metric.emplace_back();
    m.label = std::move(labels);
    (family.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value) = value;
  }

  // Families with no samples are dropped, so an empty target list renders as an empty page. The
  // families are moved out, which leaves this object's copies emptied.
  std::vector<MetricFamily> take_sampled() {
    std::vector<MetricFamily> out;
    for (MetricFamily& f : families_) {
      if (!f.metric.empty()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::vector<MetricFamily> families_;
};

std::string serialize(const std::vector<MetricFamily>& families) {
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return text.str();
}

}  // namespace

// success means at least one train worked; hops and choke_points are the counts of the summary's
// lists.
SurveyRecord record_survey(const SurveySummary& s, const std::string& address) {
  SurveyRecord r;
  r.done = true;
  r.address = address;
  r.trains = s.trains;
  r.trains_worked = s.worked;
  r.success = s.worked > 0;
  // The first failed train's reason is used, or "no train worked" when there is none or it is
  // null.
  if (!r.success) r.error = s.failed.empty() || s.failed[0].reason == nullptr ? "no train worked" : s.failed[0].reason;
  r.hops = static_cast<int>(s.hops.size());
  r.choke_points = static_cast<int>(s.chokes.size());
  r.analyses_agree = analyses_agree(s);
  for (const SurveyHop& h : s.hops) {
    // route gets one entry per hop, "" for a hop without routers, so its length stays the hop
    // count that route_changed compares.
    const std::string router = h.routers.empty() ? std::string() : address_text(h.routers[0].router);
    r.route.push_back(router);
    // A hop that never answered, or has a NaN gap, stays in route but gets no HopRecord, and so no
    // per-hop samples.
    if (h.answered == 0 || std::isnan(h.gap_median)) continue;
    // TTL is the zero-based hop plus one, and the gap is divided by 1e6: a gap_median of 27000
    // becomes 0.027 s.
    r.hop_records.push_back(HopRecord{h.hop + 1, h.gap_median / 1e6, h.detection_rate, router, h.network.text});
  }
  // A negative or out-of-range bottleneck index leaves bottleneck_ttl at 0, which collect_families
  // reads as no bottleneck.
  if (s.bottleneck >= 0 && s.bottleneck < static_cast<int>(s.hops.size())) {
    const SurveyHop& b = s.hops[static_cast<size_t>(s.bottleneck)];
    r.bottleneck_ttl = b.hop + 1;
    // median_rate is multiplied by 1e6/8, so 11 gives 1,375,000 bytes a second; NaN becomes 0.
    r.bottleneck_rate_bytes = std::isnan(b.median_rate) ? 0.0 : b.median_rate * 1e6 / 8.0;
    r.bottleneck_detection_ratio = b.detection_rate;
  }
  // The link fields stay empty unless the link's networks were looked at, and an empty
  // link_networks suppresses kBottleneckLink.
  if (s.link.verdict != LinkNetworks::kNotLooked) {
    r.link_networks = link_networks_word(s.link.verdict);
    r.link_before_as = s.link.before.text;
    r.link_as = s.link.after.text;
  }
  return r;
}

// Either route empty means no comparison (the first survey), so this returns false. For example
// {a,b,c} against {a,"",c} is false, and {a,b} against {a,b,c} is true.
bool route_changed(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  if (before.empty() || after.empty()) return false;
  if (before.size() != after.size()) return true;
  for (size_t i = 0; i < before.size(); ++i) {
    if (!before[i].empty() && !after[i].empty() && before[i] != after[i]) return true;
  }
  return false;
}

std::string family_help(const FamilySpec& spec) {
  std::string help(spec.help);
  if (spec.from_last_survey) help += kFromLast;
  return help;
}

// Samples are grouped by family and, within each family, follow the order of the targets. Each
// target always gets its info and its counters. It gets survey values only once a survey is done,
// and path values only when that survey succeeded.
std::vector<MetricFamily> collect_families(const std::vector<TargetStatus>& targets) {
  Families fs;
  for (const TargetStatus& t : targets) {
    const ClientMetric::Label target{"target", t.config.name};
    const SurveyRecord& r = t.last;
    // address is "" for a target that has not been surveyed yet.
    fs.add(Family::kTargetInfo,
           {target, {"destination", t.config.destination}, {"address", r.address},
            {"protocol", protocol_name(t.config)}, {"family", family_name(t.config.family)}},
           1.0);
    fs.add(Family::kSurveys, {target, {"result", "ok"}}, static_cast<double>(t.surveys_ok));
    fs.add(Family::kSurveys, {target, {"result", "no_result"}}, static_cast<double>(t.surveys_no_result));
    fs.add(Family::kSurveys, {target, {"result", "error"}}, static_cast<double>(t.surveys_error));
    fs.add(Family::kRepliesPassedOver, {target}, static_cast<double>(t.replies_passed_over));
    fs.add(Family::kRouteChanges, {target}, static_cast<double>(t.route_changes));
    // A target not yet surveyed stops here, after its info and counters.
    if (!r.done) continue;
    fs.add(Family::kSurveySuccess, {target}, r.success ? 1.0 : 0.0);
    fs.add(Family::kSurveyEnd, {target}, r.end_time);
    fs.add(Family::kSurveyDuration, {target}, r.duration_sec);
    fs.add(Family::kSurveyStartDelay, {target}, r.start_delay_sec);
    fs.add(Family::kSurveyTrains, {target}, r.trains);
    fs.add(Family::kSurveyTrainsWorked, {target}, r.trains_worked);
    // A failed survey shows its timing and trains, but no path values.
    if (!r.success) continue;
    fs.add(Family::kPathHops, {target}, r.hops);
    fs.add(Family::kChokePoints, {target}, r.choke_points);
    fs.add(Family::kBottleneckEdgeAgrees, {target}, r.analyses_agree ? 1.0 : 0.0);
    // bottleneck_ttl of 0 means the survey found no bottleneck, so its three families are left
    // out.
    if (r.bottleneck_ttl > 0) {
      fs.add(Family::kBottleneckTtl, {target}, r.bottleneck_ttl);
      fs.add(Family::kBottleneckRate, {target}, r.bottleneck_rate_bytes);
      fs.add(Family::kBottleneckDetection, {target}, r.bottleneck_detection_ratio);
    }
    if (!r.link_networks.empty()) {
      fs.add(Family::kBottleneckLink,
             {target, {"networks", r.link_networks}, {"before_as", r.link_before_as}, {"as", r.link_as}}, 1.0);
    }
    for (const HopRecord& h : r.hop_records) {
      const ClientMetric::Label hop{"ttl", std::to_string(h.ttl)};
      fs.add(Family::kHopGapMedian, {target, hop}, h.gap_median_sec);
      fs.add(Family::kHopDetection, {target, hop}, h.detection_ratio);
      // The as label is added only when the hop has a network, so hop_info has two label sets.
      if (h.as.empty()) {
        fs.add(Family::kHopInfo, {target, hop, {"router", h.router}}, 1.0);
      } else {
        fs.add(Family::kHopInfo, {target, hop, {"router", h.router}, {"as", h.as}}, 1.0);
      }
    }
  }
  return fs.take_sampled();
}

// Collect() is called once per render, so a SnapshotMetrics takes a fresh snapshot each time.
std::string render_page(const prometheus::Collectable& metrics) { return serialize(metrics.Collect()); }

std::string render_metrics(const std::vector<TargetStatus>& targets) { return serialize(collect_families(targets)); }

}  // namespace kovrin::exporter
