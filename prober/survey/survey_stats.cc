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
      if (t.failure != nullptr || k >= t.hops.size() || t.hops[k].gap_us <= 0 || t.hops[k].borrowed) continue;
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

namespace {

// What the trains that asked hop k measured there.
struct HopValues {
  std::vector<RouterCount> routers;  // in the order they first answered
  std::vector<double> gaps, rates, sent_rates, confs, heights, bounds;
  int measured = 0, labelled = 0, first = 0;
  std::string name;
};

HopValues hop_values(const std::vector<TrainResult>& trains, size_t k) {
  HopValues v;
  for (const TrainResult& t : trains) {
    if (t.failure != nullptr) continue;
    if (k >= t.hops.size()) {
      ++v.measured;  // asked, and no router answered there
      continue;
    }
    const TrainHop& th = t.hops[k];
    if (th.borrowed) continue;
    ++v.measured;
    if (!th.router.none()) {
      auto seen = std::find_if(v.routers.begin(), v.routers.end(),
                               [&](const RouterCount& r) { return r.router == th.router; });
      if (seen == v.routers.end()) {
        v.routers.push_back(RouterCount{th.router, 1});
      } else {
        ++seen->trains;
      }
    }
    if (th.gap_us > 0) {
      v.gaps.push_back(th.gap_us);
      v.rates.push_back(th.rate);
    }
    if (th.sent_rate > 0.0) v.sent_rates.push_back(th.sent_rate);
    if (th.rank > 0) {
      ++v.labelled;
      v.confs.push_back(th.conf);
      v.heights.push_back(th.height);
    }
    if (th.rank == 1) ++v.first;
    if (v.name.empty() && !th.name.empty() && !v.routers.empty() && th.router == v.routers[0].router) {
      v.name = th.name;
    }
    if (th.kind[0] != 'u' || th.kind[1] != 'k') v.bounds.push_back(th.bound);
  }
  return v;
}

double share(int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : 0.0; }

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
    HopValues v = hop_values(trains, k);
    h.routers = std::move(v.routers);
    h.name = std::move(v.name);
    std::stable_sort(h.routers.begin(), h.routers.end(),
                     [](const RouterCount& a, const RouterCount& b) { return a.trains > b.trains; });
    h.answered = static_cast<int>(v.gaps.size());
    h.measured = v.measured;
    h.gap_median = median_of(v.gaps);
    h.gap_q1 = quantile_of(v.gaps, 0.25);
    h.gap_q3 = quantile_of(v.gaps, 0.75);
    h.detection_rate = share(v.labelled, v.measured);
    h.rank1_rate = share(v.first, v.measured);
    h.median_conf = median_of(v.confs);
    h.median_height = median_of(v.heights);
    h.median_bound = median_of(v.bounds);
    h.median_rate = median_of(v.rates);
    h.median_sent_rate = median_of(v.sent_rates);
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

Reach median_reach(std::vector<double> values, int more) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (more <= 0) {
    const double m = median_of(std::move(values));
    return {m, m};
  }
  std::sort(values.begin(), values.end());
  const size_t have = values.size();
  const size_t n = have + static_cast<size_t>(more);
  // The median of n sorted values: the mean of positions a and b.
  const size_t a = (n - 1) / 2, b = n / 2;
  const size_t extra = static_cast<size_t>(more);
  // `more` values below every one: position i of the n is values[i - more].
  const double low = a < extra ? -kInf : (values[a - extra] + values[b - extra]) / 2.0;
  // As many above: position i is values[i] while i < have.
  const double high = b >= have ? kInf : (values[a] + values[b]) / 2.0;
  return {low, high};
}

namespace {

// What hop k of a survey could come to with `more` trains still to run.
struct HopReach {
  Reach rate;    // detection rate
  Reach conf;    // median confidence
  Reach gap;     // median gap
  Reach height;  // median step
  Reach estimate;  // median rate estimate
  Reach sent;    // median rate at which the host sent
  bool surely_choke = false;
  bool surely_not = false;
};

HopReach hop_reach(const std::vector<TrainResult>& trains, size_t k, int more, double min_rate, double min_conf) {
  const HopValues v = hop_values(trains, k);
  HopReach r;
  const int most = v.measured + more;
  r.rate = {share(v.labelled, most), share(v.labelled + more, most)};
  r.conf = median_reach(v.confs, more);
  r.gap = median_reach(v.gaps, more);
  r.height = median_reach(v.heights, more);
  r.estimate = median_reach(v.rates, more);
  r.sent = median_reach(v.sent_rates, more);
  // NaN (no label, none to come) compares false: not a choke.
  r.surely_choke = r.rate.low >= min_rate && r.conf.low >= min_conf;
  r.surely_not = r.rate.high < min_rate || !(r.conf.high >= min_conf);
  return r;
}

}  // namespace

std::vector<HopSettled> settle_hops(const std::vector<TrainResult>& trains, int remaining, double min_rate,
                                    double min_conf) {
  size_t hop_count = 0;
  for (const TrainResult& t : trains) {
    if (t.failure == nullptr) hop_count = std::max(hop_count, t.hops.size());
  }
  std::vector<HopSettled> settled(hop_count, HopSettled::kOpen);
  for (size_t k = 0; k < hop_count; ++k) {
    const HopReach r = hop_reach(trains, k, std::max(0, remaining), min_rate, min_conf);
    if (r.surely_choke) settled[k] = HopSettled::kChoke;
    if (r.surely_not) settled[k] = HopSettled::kClear;
  }
  return settled;
}

namespace {

// Whether the noise verdict on a bottleneck whose statistics could reach
// b is the same however they end: the step within the noise when its rate
// estimate is above the host's sending rate or its step below the load
// block's time at that rate.
bool noise_settled(const HopReach& b, double load_bits) {
  if (!(load_bits > 0.0)) return true;  // no verdict either way
  const bool rate_above = b.estimate.low > b.sent.high;
  const bool rate_not_above = b.estimate.high <= b.sent.low;
  // The step floor, load_bits / host rate, falls as the host rate rises.
  const bool step_below = b.sent.high > 0.0 && b.height.high < load_bits / b.sent.high;
  const bool step_not_below = b.sent.low > 0.0 && b.height.low >= load_bits / b.sent.low;
  return rate_above || step_below || (rate_not_above && step_not_below);
}

}  // namespace

bool verdict_settled(const std::vector<TrainResult>& trains, const SurveySummary& summary, int remaining,
                     double min_rate, double min_conf) {
  if (remaining <= 0) return true;
  // A deeper hop, not seen yet, labelled by every train still to come.
  if (share(remaining, summary.worked + remaining) >= min_rate) return false;
  std::vector<HopReach> reach;
  std::vector<int> chokes;
  for (size_t k = 0; k < summary.hops.size(); ++k) {
    reach.push_back(hop_reach(trains, k, remaining, min_rate, min_conf));
    if (!reach.back().surely_choke && !reach.back().surely_not) return false;
    if (reach.back().surely_choke) chokes.push_back(static_cast<int>(k));
  }
  if (chokes.empty()) return true;
  // The first choke point: by detection rate, then median step.
  const int top = summary.chokes.front();
  for (int j : chokes) {
    if (j == top) continue;
    const HopReach& t = reach[static_cast<size_t>(top)];
    const HopReach& o = reach[static_cast<size_t>(j)];
    if (!(t.rate.low > o.rate.high || (t.rate.low >= o.rate.high && t.height.low > o.height.high))) return false;
  }
  // The bottleneck: the largest median gap, the earlier hop of equals.
  const int b = summary.bottleneck;
  for (int j : chokes) {
    if (j == b) continue;
    const double high = reach[static_cast<size_t>(j)].gap.high, low = reach[static_cast<size_t>(b)].gap.low;
    if (!(high < low || (high == low && j > b))) return false;
  }
  double load_bits = kNaN;
  for (const TrainResult& t : trains) {
    if (t.failure == nullptr) load_bits = t.load_bits;
  }
  return noise_settled(reach[static_cast<size_t>(b)], load_bits);
}

const char* link_networks_word(LinkNetworks verdict) {
  switch (verdict) {
    case LinkNetworks::kInside: return "inside";
    case LinkNetworks::kBetween: return "between";
    case LinkNetworks::kNotLooked:
    case LinkNetworks::kUnknown: break;
  }
  return "unknown";
}

bool analyses_agree(const SurveySummary& s) {
  if (s.bottleneck < 0 || !s.edge.found) return s.bottleneck < 0 && !s.edge.found;
  return s.edge.hop == s.bottleneck;
}

void count_losses(SurveySummary& summary, const std::vector<TrainResult>& trains) {
  for (SurveyHop& h : summary.hops) {
    const size_t k = static_cast<size_t>(h.hop);
    HopLoss loss;
    for (size_t t = 0; t < trains.size(); ++t) {
      const TrainResult& train = trains[t];
      if (train.failure != nullptr || k >= train.hops.size() || train.hops[k].borrowed) continue;
      ++loss.asked;
      if (train.hops[k].both) continue;
      ++loss.unanswered;
      const int32_t number = static_cast<int32_t>(t + 1);
      if (std::any_of(summary.budget_notes.begin(), summary.budget_notes.end(), [&](const BudgetNote& n) {
            return n.hop == h.hop && budget_explains(n, number);
          })) {
        ++loss.budget;
      }
    }
    h.loss = loss;
  }
}

}  // namespace kovrin
