#include "prober/survey/survey.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common/json.h"
#include "detect/detection.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/report/json_report.h"
#include "prober/report/report.h"
#include "prober/run/analysis.h"
#include "prober/run/clock.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"

namespace kovrin {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TrainResult collect_train(const Run& run) {
  TrainResult r;
  r.start_time = run.times.start_time;
  const AnalysisResults& a = run.analysis;
  if (run.sent.send_failures > 0) {
    r.failure = "send error";
  } else if (no_hop_answered(a)) {
    r.failure = "no hop answered";
  }
  if (r.failure != nullptr) return r;
  r.rise_floor_us = static_cast<double>(run.plan.udp_pkt_num) * run.plan.pkt_size * 8.0 / kEdgeCeilingMbit;
  r.load_bits = static_cast<double>(run.plan.udp_pkt_num) * (run.plan.pkt_size + run.plan.link_overhead) * 8.0;
  int cursor = 0;
  bool kept_before = false;
  int32_t step_before = 0;
  for (int k = 0; k <= a.max_hop; ++k) {
    const int was = cursor;
    const HopDetection h = hop_detection(run, k, &cursor);
    TrainHop t;
    t.router = a.probe_hops[k].router;
    t.gap_us = whole_microseconds(a.probe_hops[k].gap_sec);
    t.step = h.step;
    t.rank = h.label.rank;
    t.bound = h.bound;
    t.kind = h.kind;
    t.rate = rate_estimate_mbit(run.plan, k, a.probe_hops[k].gap_sec);
    const double head = run.sent.send_time[head_index(k + 1)], tail = run.sent.send_time[tail_index(k + 1)];
    if (head > 0.0 && tail > head) {
      t.sent_gap_us = static_cast<int32_t>(std::lround((tail - head) * 1e6));
      t.sent_rate = rate_estimate_mbit(run.plan, k, tail - head);
    }
    if (run.plan.dns_lookup && !t.router.none()) {
      char shown[kAddressTextSize];
      // A router without a name keeps its address as its "name".
      if (std::strcmp(hop_name(run, k), format_address(t.router, shown)) != 0) t.name = hop_name(run, k);
    }
    if (t.rank > 0) {
      t.conf = run.detection.conf[t.rank - 1];
      t.height = kept_before ? std::abs(h.step - step_before) : 0;
    }
    if (cursor != was) {  // the hop is one the cleaning kept
      kept_before = true;
      step_before = h.step;
    }
    r.hops.push_back(t);
  }
  return r;
}

namespace {

// `none` for NaN, else the number with that many decimals.
const char* statistic_text(double value, int decimals, char* buffer, size_t size, const char* none = "-") {
  if (std::isnan(value)) return none;
  std::snprintf(buffer, size, "%.*f", decimals, value);
  return buffer;
}

void json_statistic(common::JsonWriter& w, const char* key, double value, const char* format) {
  common::json_key(w, key);
  if (std::isnan(value)) {
    common::json_null(w);
  } else {
    common::json_number(w, value, format);
  }
}

// The statistics a hop has in the hop table and among the choke points.
void write_hop_statistics(common::JsonWriter& w, const SurveyHop& h) {
  json_statistic(w, "detection_rate", h.detection_rate, "%.3f");
  json_statistic(w, "rank1_rate", h.rank1_rate, "%.3f");
  json_statistic(w, "median_conf", h.median_conf, "%.3f");
  json_statistic(w, "median_step_us", h.median_height, "%.1f");
  json_statistic(w, "median_bound_mbit", h.median_bound, "%.3f");
  json_statistic(w, "median_rate_estimate_mbit", h.median_rate, "%.3f");
}

// The hop, its TTL, its router and -x name, as both answers give them.
void write_answer_hop(common::JsonWriter& w, const SurveyHop& h) {
  using namespace common;
  json_key(w, "hop");
  json_int(w, h.hop);
  json_key(w, "ttl");
  json_int(w, h.hop + 1);
  json_address(w, "router", h.routers.empty() ? Address() : h.routers[0].router);
  json_key(w, "name");
  if (h.name.empty()) {
    json_null(w);
  } else {
    json_string(w, h.name.c_str());
  }
}

void write_answers_json(common::JsonWriter& w, const SurveySummary& s) {
  using namespace common;
  json_key(w, "bottleneck");
  if (s.bottleneck < 0) {
    json_null(w);
  } else {
    const SurveyHop& h = s.hops[s.bottleneck];
    json_begin_object(w);
    write_answer_hop(w, h);
    json_statistic(w, "detection_rate", h.detection_rate, "%.3f");
    json_statistic(w, "median_gap_us", h.gap_median, "%.1f");
    json_statistic(w, "median_bound_mbit", h.median_bound, "%.3f");
    json_statistic(w, "median_rate_estimate_mbit", h.median_rate, "%.3f");
    // Only a bottleneck within the noise has the member, so that the
    // document of a path with a real one reads as it always did.
    if (s.noise.within_noise) {
      json_key(w, "within_noise");
      json_begin_object(w);
      json_statistic(w, "host_rate_mbit", s.noise.host_rate, "%.3f");
      json_key(w, "rate_above");
      json_bool(w, s.noise.rate_above);
      json_statistic(w, "median_step_us", h.median_height, "%.1f");
      json_statistic(w, "step_floor_us", s.noise.step_floor_us, "%.1f");
      json_key(w, "step_below");
      json_bool(w, s.noise.step_below);
      json_end_object(w);
    }
    json_end_object(w);
  }
  json_key(w, "edge");
  if (!s.edge.found) {
    json_null(w);
  } else {
    const EdgeAnswer& e = s.edge;
    const SurveyHop& h = s.hops[e.hop];
    json_begin_object(w);
    json_key(w, "analysis");
    json_string(w, "kovrin-edge");
    write_answer_hop(w, h);
    json_key(w, "own_link");
    json_bool(w, e.own_link);
    json_key(w, "rises");
    json_int(w, e.rises);
    json_key(w, "trains");
    json_int(w, e.trains);
    json_key(w, "share");
    json_number(w, static_cast<double>(e.rises) / e.trains, "%.3f");
    json_statistic(w, "median_gap_before_us", e.gap_before, "%.1f");
    json_statistic(w, "median_gap_us", e.gap, "%.1f");
    json_statistic(w, "median_rate_estimate_mbit", h.median_rate, "%.3f");
    json_end_object(w);
  }
  json_key(w, "analyses_agree");
  json_bool(w, analyses_agree(s));
}

void write_survey_json(common::JsonWriter& w, const SurveyPlan& plan, const SurveySummary& s) {
  using namespace common;
  json_begin_object(w);
  json_key(w, "trains");
  json_int(w, s.trains);
  json_key(w, "worked");
  json_int(w, s.worked);
  json_key(w, "failed");
  json_begin_array(w);
  for (const FailedTrain& f : s.failed) {
    json_begin_object(w);
    json_key(w, "train");
    json_int(w, f.train);
    json_key(w, "reason");
    json_string(w, f.reason);
    json_end_object(w);
  }
  json_end_array(w);
  json_key(w, "min_rate");
  json_number(w, plan.min_rate, "%g");
  json_key(w, "min_conf");
  json_number(w, plan.min_conf, "%g");
  json_key(w, "hops");
  json_begin_array(w);
  for (const SurveyHop& h : s.hops) {
    json_begin_object(w);
    json_key(w, "hop");
    json_int(w, h.hop);
    json_address(w, "router", h.routers.empty() ? Address() : h.routers[0].router);
    json_key(w, "routers");
    json_begin_array(w);
    for (const RouterCount& r : h.routers) {
      json_begin_object(w);
      json_address(w, "router", r.router);
      json_key(w, "trains");
      json_int(w, r.trains);
      json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "answered");
    json_int(w, h.answered);
    json_statistic(w, "gap_median_us", h.gap_median, "%.1f");
    json_statistic(w, "gap_q1_us", h.gap_q1, "%.1f");
    json_statistic(w, "gap_q3_us", h.gap_q3, "%.1f");
    write_hop_statistics(w, h);
    json_key(w, "choke");
    json_bool(w, h.choke);
    json_end_object(w);
  }
  json_end_array(w);
  json_key(w, "chokes");
  json_begin_array(w);
  int rank = 0;
  for (int hop : s.chokes) {
    const SurveyHop& h = s.hops[hop];
    json_begin_object(w);
    json_key(w, "rank");
    json_int(w, ++rank);
    json_key(w, "hop");
    json_int(w, h.hop);
    json_address(w, "router", h.routers.empty() ? Address() : h.routers[0].router);
    write_hop_statistics(w, h);
    json_end_object(w);
  }
  json_end_array(w);
  write_answers_json(w, s);
  json_end_object(w);
}

void write_survey_settings(common::JsonWriter& w, const Run& run, const SurveyPlan& plan) {
  using namespace common;
  json_key(w, "survey_settings");
  json_begin_object(w);
  json_key(w, "trains");
  json_int(w, plan.trains);
  json_key(w, "pause_s");
  json_number(w, plan.pause_sec, "%g");
  json_key(w, "min_rate");
  json_number(w, plan.min_rate, "%g");
  json_key(w, "min_conf");
  json_number(w, plan.min_conf, "%g");
  json_key(w, "link_overhead");
  json_int(w, run.plan.link_overhead);
  json_end_object(w);
}

// Progress on standard error: on a terminal one line rewritten in place,
// with --progress elsewhere one line a train.
class Progress {
 public:
  Progress(const char* label, int trains, bool progress)
      : label_(label),
        trains_(trains),
        terminal_(net::stderr_is_terminal()),
        on_(terminal_ || progress),
        start_(monotonic_time()) {}

  void train(int i, const SurveySummary* so_far) {
    if (!on_) return;
    char leading[64] = "";
    if (so_far != nullptr) {
      const SurveyHop* best = nullptr;
      for (const SurveyHop& h : so_far->hops) {
        if (h.detection_rate > 0.0 && (best == nullptr || h.rank1_rate > best->rank1_rate)) best = &h;
      }
      if (best != nullptr) {
        char dotted[kAddressTextSize];
        std::snprintf(leading, sizeof leading, ", leading hop %02d %s (rank 1 in %.2f)", best->hop,
                      format_address(best->routers.empty() ? Address() : best->routers[0].router, dotted),
                      best->rank1_rate);
      }
    }
    std::fprintf(stderr, "%skovrin: %s%strain %d of %d, %.1f s%s%s", terminal_ ? "\r\033[K" : "",
                 label_ != nullptr ? label_ : "", label_ != nullptr ? ", " : "", i, trains_,
                 monotonic_time() - start_, leading, terminal_ ? "" : "\n");
    std::fflush(stderr);
  }

  void done() {
    if (on_ && terminal_) std::fputs("\r\033[K", stderr);
  }

 private:
  const char* label_;  // what the survey is of, in a campaign
  int trains_;
  bool terminal_;
  bool on_;
  double start_;
};

// The pause between two trains, in short pieces so that a stop request
// ends it at once (a signal also cuts the piece it comes in short).
// Returns false when a stop was requested.
bool pause_between_trains(double pause_sec) {
  constexpr double kPiece = 0.25;
  double left = pause_sec;
  while (left > 0.0) {
    if (net::stop_requested()) return false;
    const double now = left < kPiece ? left : kPiece;
    net::pause_usec(static_cast<int>(now * 1000000.0));
    left -= now;
  }
  return true;
}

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

namespace {

// "hop 04 (TTL 5, router 10.0.1.5 r5.example)" into out.
const char* hop_words(const SurveyHop& h, char* out, size_t size) {
  char dotted[kAddressTextSize];
  std::snprintf(out, size, "hop %02d (TTL %d, router %s%s%s)", h.hop, h.hop + 1,
                format_address(h.routers.empty() ? Address() : h.routers[0].router, dotted),
                h.name.empty() ? "" : " ", h.name.c_str());
  return out;
}

// The two answers to "which link limits the path": the method's bottleneck
// among its choke points and kovrin's own edge analysis, and whether they
// differ.
void write_answers_text(FILE* out, const SurveySummary& s) {
  char words[kAddressTextSize + 320], b[32], r[32];
  if (s.bottleneck < 0) {
    std::fputs("bottleneck: none among the choke points\n", out);
  } else if (s.noise.within_noise) {
    const SurveyHop& h = s.hops[s.bottleneck];
    const NoiseVerdict& v = s.noise;
    char rate[128] = "", step[128] = "";
    if (v.rate_above) {
      std::snprintf(rate, sizeof rate, "; its rate estimate %s Mbit/s is above that",
                    statistic_text(h.median_rate, 3, r, sizeof r));
    }
    if (v.step_below) {
      std::snprintf(step, sizeof step,
                    "; its median step %.0f us is below the %.0f us the load block takes at that rate",
                    h.median_height, v.step_floor_us);
    }
    std::fprintf(out,
                 "bottleneck: none the method can see: the step of %s is within the noise (the host sent the "
                 "train at %.3f Mbit/s%s%s); detection rate %.2f, median gap %.0f us\n",
                 hop_words(h, words, sizeof words), v.host_rate, rate, step, h.detection_rate, h.gap_median);
  } else {
    const SurveyHop& h = s.hops[s.bottleneck];
    std::fprintf(out,
                 "bottleneck: %s: rate estimate %s Mbit/s, the rate the path gave the train; bound %s Mbit/s, "
                 "the method's bound from the load bytes alone; detection rate %.2f, median gap %.0f us\n",
                 hop_words(h, words, sizeof words), statistic_text(h.median_rate, 3, r, sizeof r),
                 statistic_text(h.median_bound, 3, b, sizeof b), h.detection_rate, h.gap_median);
  }
  const EdgeAnswer& e = s.edge;
  std::fputs("edge analysis (kovrin's own, not the method's): ", out);
  if (!e.found) {
    std::fputs("no consistent rise\n", out);
  } else {
    const SurveyHop& h = s.hops[e.hop];
    char place[sizeof words + 64];
    if (e.own_link) {
      std::snprintf(place, sizeof place, "the host's own link, before %s", hop_words(h, words, sizeof words));
    } else {
      hop_words(h, place, sizeof place);
    }
    std::fprintf(out, "%s: the gap rose in %d of %d trains, median %.0f us%s -> %.0f us; rate estimate %s Mbit/s\n",
                 place, e.rises, e.trains, e.gap_before, e.own_link ? " as sent" : "", e.gap,
                 statistic_text(h.median_rate, 3, r, sizeof r));
  }
  if (!analyses_agree(s)) {
    char method[48], edge[48];
    if (s.bottleneck < 0) {
      std::snprintf(method, sizeof method, "no bottleneck");
    } else {
      std::snprintf(method, sizeof method, "hop %02d%s", s.bottleneck,
                    s.noise.within_noise ? " (within the noise)" : "");
    }
    if (!e.found) {
      std::snprintf(edge, sizeof edge, "no consistent rise");
    } else if (e.own_link) {
      std::snprintf(edge, sizeof edge, "the host's own link");
    } else {
      std::snprintf(edge, sizeof edge, "hop %02d", e.hop);
    }
    std::fprintf(out, "the two analyses differ: the method names %s, kovrin's edge analysis %s\n", method, edge);
  }
}

}  // namespace

bool analyses_agree(const SurveySummary& s) {
  if (s.bottleneck < 0 || !s.edge.found) return s.bottleneck < 0 && !s.edge.found;
  return s.edge.hop == s.bottleneck;
}

void write_survey_text(FILE* out, const Run& run, const SurveyPlan& plan, const SurveySummary& s) {
  char dotted[kAddressTextSize];
  std::fprintf(out, "survey of %s: %d train%s, %d worked, %zu failed; %d load packets of %d bytes, delay %d\n",
               format_address(run.plan.dst_ip, dotted), s.trains, s.trains == 1 ? "" : "s", s.worked,
               s.failed.size(), run.plan.udp_pkt_num, run.plan.pkt_size, run.plan.delay_num);
  if (!s.failed.empty()) {
    std::fputs("failed trains:", out);
    for (size_t i = 0; i < s.failed.size(); ++i) {
      std::fprintf(out, "%s %d (%s)", i > 0 ? "," : "", s.failed[i].train, s.failed[i].reason);
    }
    std::fputs("\n", out);
  }
  // An IPv6 survey widens the router column by the 24 characters that its
  // longest address (39) has over IPv4's (15).
  const bool v6 = run.plan.dst_ip.is_ipv6();
  const int column = v6 ? 43 : 19;
  // Each header names its column's unit: detected and rank1 are shares of
  // the trains that worked, the rest microseconds or Mbit/s.
  std::fprintf(out, "\nhop %-*s %9s %14s %11s %9s %6s %11s %14s %17s %18s%s\n", column, "router", "answered",
               "gap_median_us", "gap_iqr_us", "detected", "rank1", "median_conf", "median_step_us",
               "median_bound_mbit", "rate_estimate_mbit", run.plan.dns_lookup ? " name" : "");
  for (const SurveyHop& h : s.hops) {
    char router[kAddressTextSize + 8];
    if (h.routers.empty()) {
      std::snprintf(router, sizeof router, v6 ? "::" : "0.0.0.0");
    } else if (h.routers.size() == 1) {
      std::snprintf(router, sizeof router, "%s", format_address(h.routers[0].router, dotted));
    } else {
      std::snprintf(router, sizeof router, "%s+%zu", format_address(h.routers[0].router, dotted),
                    h.routers.size() - 1);
    }
    char b[6][32];
    std::fprintf(out, "%02d  %-*s %4d/%-4d %14s %11s %8.0f%% %5.0f%% %11s %14s %17s %18s", h.hop, column, router,
                 h.answered, s.worked, statistic_text(h.gap_median, 0, b[0], 32),
                 statistic_text(h.gap_q3 - h.gap_q1, 0, b[1], 32), h.detection_rate * 100.0, h.rank1_rate * 100.0,
                 statistic_text(h.median_conf, 3, b[2], 32), statistic_text(h.median_height, 0, b[3], 32),
                 statistic_text(h.median_bound, 3, b[4], 32), statistic_text(h.median_rate, 3, b[5], 32));
    if (run.plan.dns_lookup) std::fprintf(out, " %s", h.name.empty() ? "-" : h.name.c_str());
    std::fputs("\n", out);
  }
  std::fprintf(out, "\nchoke points (detection rate >= %.2f, median confidence >= %.3f):", plan.min_rate,
               plan.min_conf);
  if (s.chokes.empty()) std::fputs(" none", out);
  std::fputs("\n", out);
  int rank = 0;
  for (int hop : s.chokes) {
    const SurveyHop& h = s.hops[hop];
    char b[32], r[32];
    std::fprintf(out,
                 "%d. hop %02d %s: detection rate %.2f, rank 1 in %.2f, median confidence %.3f, "
                 "median step %.0f us, median bound %s Mbit/s, rate estimate %s Mbit/s\n",
                 ++rank, h.hop, format_address(h.routers.empty() ? Address() : h.routers[0].router, dotted),
                 h.detection_rate, h.rank1_rate, h.median_conf, h.median_height,
                 statistic_text(h.median_bound, 3, b, sizeof b), statistic_text(h.median_rate, 3, r, sizeof r));
  }
  write_answers_text(out, s);
}

void write_survey_csv(FILE* out, const Run& run, const SurveySummary& s) {
  // router is the one router that answered in most trains, routers every
  // router that answered (most trains first, ";" between them).  The
  // columns of version 1 keep their places; what came later follows them.
  std::fputs("hop,router,routers,answered,worked,gap_median_us,gap_q1_us,gap_q3_us,detection_rate,"
             "rank1_rate,median_conf,median_step_us,median_bound_mbit,median_rate_estimate_mbit,choke,"
             "bottleneck,edge,within_noise,destination,start_time,csv_version\n",
             out);
  char destination[kAddressTextSize], start[32];
  format_address(run.plan.dst_ip, destination);
  statistic_text(s.start_time, 6, start, sizeof start, "");
  for (const SurveyHop& h : s.hops) {
    char dotted[kAddressTextSize];
    std::fprintf(out, "%d,%s,", h.hop, h.routers.empty() ? "" : format_address(h.routers[0].router, dotted));
    for (size_t i = 0; i < h.routers.size(); ++i) {
      std::fprintf(out, "%s%s", i > 0 ? ";" : "", format_address(h.routers[i].router, dotted));
    }
    char b[7][32];
    auto field = [&](int i, double v, int decimals) { return statistic_text(v, decimals, b[i], sizeof b[i], ""); };
    std::fprintf(out, ",%d,%d,%s,%s,%s,%.3f,%.3f,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,%d\n", h.answered, s.worked,
                 field(0, h.gap_median, 1), field(1, h.gap_q1, 1), field(2, h.gap_q3, 1),
                 h.detection_rate, h.rank1_rate, field(3, h.median_conf, 3),
                 field(4, h.median_height, 1), field(5, h.median_bound, 3), field(6, h.median_rate, 3),
                 h.choke ? 1 : 0, h.hop == s.bottleneck ? 1 : 0, s.edge.found && h.hop == s.edge.hop ? 1 : 0,
                 h.hop == s.bottleneck && s.noise.within_noise ? 1 : 0, destination, start, kSurveyCsvVersion);
  }
}

void begin_survey_document(common::JsonWriter& w, const Run& run, const SurveyPlan& plan) {
  common::json_begin_object(w);
  common::json_document_head(w, "kovrin-survey", 1);
  write_survey_settings(w, run, plan);
  json_address(w, "destination", run.plan.dst_ip);
  common::json_key(w, "trains");
  common::json_begin_array(w);
}

void write_train(common::JsonWriter& w, const Run& run, int train, const TrainResult& result) {
  common::json_begin_object(w);
  common::json_key(w, "train");
  common::json_int(w, train);
  common::json_key(w, "failure");
  if (result.failure == nullptr) {
    common::json_null(w);
  } else {
    common::json_string(w, result.failure);
  }
  common::json_key(w, "report");
  write_json_report_value(w, run);
  common::json_end_object(w);
}

void end_survey_document(common::JsonWriter& w, const SurveyPlan& plan, const SurveySummary& summary) {
  common::json_end_array(w);
  common::json_key(w, "survey");
  write_survey_json(w, plan, summary);
  common::json_end_object(w);
}

bool run_trains(Run& run, const SurveyPlan& plan, const char* label, std::vector<TrainResult>& trains,
                SurveySummary& summary, common::JsonWriter* w) {
  Progress progress(label, plan.trains, plan.progress);
  for (int i = 0; i < plan.trains; ++i) {
    // A stop request ends the survey before a train, never inside one.
    if ((i > 0 && !pause_between_trains(plan.pause_sec)) || net::stop_requested()) break;
    progress.train(i + 1, i > 0 ? &summary : nullptr);
    begin_train(run, probe_sockets.ip_id_base);
    probe_once(run);
    prepare_report(run);
    trains.push_back(collect_train(run));
    if (w != nullptr) write_train(*w, run, i + 1, trains.back());
    summary = summarize_survey(trains, plan.min_rate, plan.min_conf);
    // Output that cannot be written ends the survey: no train is sent for
    // a record that is lost.
    if (w != nullptr && (std::fflush(w->out) != 0 || std::ferror(w->out))) break;
  }
  progress.done();
  // A stop during the last train's name lookups leaves it without some of
  // its names: the survey is not whole either.
  return static_cast<int>(trains.size()) == plan.trains && !run.names_stopped;
}

int run_survey(Run& run, const SurveyPlan& plan) {
  const bool json = run.plan.json_output;
  common::JsonWriter w;
  if (json) {
    common::json_start(w, stdout);
    begin_survey_document(w, run, plan);
  }
  std::vector<TrainResult> trains;
  SurveySummary summary;
  if (!run_trains(run, plan, nullptr, trains, summary, json ? &w : nullptr)) {
    return kExitFailure;  // the output failed; the caller says so
  }
  if (json) {
    end_survey_document(w, plan, summary);
    common::json_finish(w);
  } else if (plan.csv_output) {
    write_survey_csv(stdout, run, summary);
  } else {
    write_survey_text(stdout, run, plan, summary);
  }
  // A survey that measured nothing is no result, whatever it printed.
  return summary.worked > 0 ? kExitOk : kExitNoResult;
}

}  // namespace kovrin
