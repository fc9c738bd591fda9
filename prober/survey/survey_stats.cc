#include "prober/survey/survey_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kovrin {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double median_of(std::vector<double> values) { return quantile_of(std::move(values), 0.5); }

double quantile_of(std::vector<double> values, double q) {
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const size_t below = static_cast<size_t>(std::floor(position));
  const size_t above = below + 1 < values.size() ? below + 1 : below;
  const double share = position - static_cast<double>(below);
  return values[below] + (values[above] - values[below]) * share;
}

namespace {

// The verdict on a bottleneck hop h (see NoiseVerdict); without a rate at
// which the host sent (NaN), none.
NoiseVerdict judge_noise(const SurveyHop& h, double load_bits) {
  NoiseVerdict v;
  v.host_rate = h.median_sent_rate;
  v.step_floor_us = load_bits / v.host_rate;
  if (!(v.host_rate > 0.0) || !(load_bits > 0.0)) {
    v.host_rate = v.step_floor_us = kNaN;
    return v;
  }
  // NaN (no gap at the hop, no label) compares false: no verdict from it.
  v.rate_above = h.median_rate > v.host_rate;
  v.step_below = h.median_height < v.step_floor_us;
  v.within_noise = v.rate_above || v.step_below;
  return v;
}

EdgeAnswer edge_analysis(const std::vector<TrainResult>& trains, const std::vector<SurveyHop>& hops) {
  EdgeAnswer best;
  for (size_t k = 0; k < hops.size(); ++k) {
    EdgeAnswer e;
    e.hop = static_cast<int>(k);
    e.own_link = k == 0;
    std::vector<double> before, at;
    for (const TrainResult& t : trains) {
      if (t.failure != nullptr || k >= t.hops.size() || t.hops[k].gap_us <= 0) continue;
      // The last hop before k that answered, else the gap as the host sent it.
      double previous = t.hops[k].sent_gap_us;
      for (size_t j = k; j-- > 0;) {
        if (t.hops[j].gap_us > 0) {
          previous = t.hops[j].gap_us;
          break;
        }
      }
      if (previous <= 0.0) continue;
      const double gap = t.hops[k].gap_us;
      ++e.trains;
      before.push_back(previous);
      at.push_back(gap);
      if (gap >= kEdgeRiseFactor * previous && gap - previous >= t.rise_floor_us) ++e.rises;
    }
    if (e.trains < 2 || e.rises < kEdgeShare * e.trains) continue;
    e.found = true;
    e.gap_before = median_of(before);
    e.gap = median_of(at);
    if (!best.found || e.gap > best.gap) best = e;
  }
  return best;
}

}  // namespace

SurveySummary summarize_survey(const std::vector<TrainResult>& trains, double min_rate,
                               double min_conf) {
  SurveySummary s;
  s.trains = static_cast<int>(trains.size());
  size_t hop_count = 0;
  for (size_t i = 0; i < trains.size(); ++i) {
    if (trains[i].failure != nullptr) {
      s.failed.push_back(FailedTrain{static_cast<int>(i + 1), trains[i].failure});
    } else {
      ++s.worked;
      hop_count = std::max(hop_count, trains[i].hops.size());
    }
  }
  for (size_t k = 0; k < hop_count; ++k) {
    SurveyHop h;
    h.hop = static_cast<int>(k);
    std::vector<double> gaps, confs, heights, bounds, rates, sent_rates;
    int labelled = 0, first = 0;
    for (const TrainResult& t : trains) {
      if (t.failure != nullptr || k >= t.hops.size()) continue;
      const TrainHop& th = t.hops[k];
      if (!th.router.none()) {
        auto seen = std::find_if(h.routers.begin(), h.routers.end(),
                                 [&](const RouterCount& r) { return r.router == th.router; });
        if (seen == h.routers.end()) {
          h.routers.push_back(RouterCount{th.router, 1});
        } else {
          ++seen->trains;
        }
      }
      if (th.gap_us > 0) {
        gaps.push_back(th.gap_us);
        rates.push_back(th.rate);
      }
      if (th.sent_rate > 0.0) sent_rates.push_back(th.sent_rate);
      if (th.rank > 0) {
        ++labelled;
        confs.push_back(th.conf);
        heights.push_back(th.height);
      }
      if (th.rank == 1) ++first;
      if (h.name.empty() && !th.name.empty() && !h.routers.empty() && th.router == h.routers[0].router) {
        h.name = th.name;
      }
      if (th.kind[0] != 'u' || th.kind[1] != 'k') bounds.push_back(th.bound);
    }
    std::stable_sort(h.routers.begin(), h.routers.end(),
                     [](const RouterCount& a, const RouterCount& b) { return a.trains > b.trains; });
    h.answered = static_cast<int>(gaps.size());
    h.gap_median = median_of(gaps);
    h.gap_q1 = quantile_of(gaps, 0.25);
    h.gap_q3 = quantile_of(gaps, 0.75);
    h.detection_rate = static_cast<double>(labelled) / s.worked;
    h.rank1_rate = static_cast<double>(first) / s.worked;
    h.median_conf = median_of(confs);
    h.median_height = median_of(heights);
    h.median_bound = median_of(bounds);
    h.median_rate = median_of(rates);
    h.median_sent_rate = median_of(sent_rates);
    // NaN (never labelled) compares false.
    h.choke = h.detection_rate >= min_rate && h.median_conf >= min_conf;
    if (h.choke) s.chokes.push_back(h.hop);
    s.hops.push_back(std::move(h));
  }
  for (int hop : s.chokes) {
    if (s.bottleneck < 0 || s.hops[hop].gap_median > s.hops[s.bottleneck].gap_median ||
        (s.hops[hop].gap_median == s.hops[s.bottleneck].gap_median && hop < s.bottleneck)) {
      s.bottleneck = hop;
    }
  }
  if (s.bottleneck >= 0) {
    double load_bits = kNaN;
    for (const TrainResult& t : trains) {
      if (t.failure == nullptr) load_bits = t.load_bits;
    }
    s.noise = judge_noise(s.hops[s.bottleneck], load_bits);
  }
  s.start_time = trains.empty() ? kNaN : trains[0].start_time;
  s.edge = edge_analysis(trains, s.hops);
  std::stable_sort(s.chokes.begin(), s.chokes.end(), [&](int a, int b) {
    const SurveyHop& x = s.hops[a];
    const SurveyHop& y = s.hops[b];
    if (x.detection_rate != y.detection_rate) return x.detection_rate > y.detection_rate;
    return x.median_height > y.median_height;
  });
  return s;
}

bool analyses_agree(const SurveySummary& s) {
  if (s.bottleneck < 0 || !s.edge.found) return s.bottleneck < 0 && !s.edge.found;
  return s.edge.hop == s.bottleneck;
}

}  // namespace kovrin
