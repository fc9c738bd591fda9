/*
 * Renders a survey summary as human-readable text. write_survey_text prints the header, any failed
 * trains and an early stop, a per-hop table and the ranked choke points, then hands off to
 * write_answers_text for the method's bottleneck, kovrin's edge analysis and whether the two
 * agree. The formatting helpers write into caller-supplied buffers and return either that buffer
 * or a fixed placeholder string, so a result is valid only while its buffer lives. The table's
 * optional columns depend on plan.loss, plan.as_table and run.plan.dns_lookup, and the header and
 * each row must add them in the same order.
 */
#include "prober/survey/survey_render.h"

#include <cmath>
#include <cstdio>

#include "prober/base/base.h"
#include "prober/run/run.h"

namespace kovrin {

// NaN marks a statistic with no value, such as the median of no samples, and yields `none`
// unformatted; otherwise the value is written with `decimals` digits, so 0.7 with 3 gives "0.700".
// Because the result may be the buffer, each call within one printf needs its own buffer.
const char* statistic_text(double value, int decimals, char* buffer, size_t size, const char* none) {
  if (std::isnan(value)) return none;
  std::snprintf(buffer, size, "%.*f", decimals, value);
  return buffer;
}

namespace {

// part of whole as a whole percentage ("25%"); "-" when whole is 0.
const char* share_text(int part, int whole, char* buffer, size_t size) {
  // A whole of 0 means no train asked, and returning early avoids dividing by it; part 1 of whole
  // 4 gives "25%".
  if (whole <= 0) return "-";
  std::snprintf(buffer, size, "%.0f%%", 100.0 * part / whole);
  return buffer;
}

// "hop 04 (TTL 5, router 10.0.1.5 r5.example)" into out.
const char* hop_words(const SurveyHop& h, char* out, size_t size) {
  // Hops are zero-based, so the TTL printed is hop + 1. Only the hop's first router is named, and
  // a hop with no routers formats a default Address.
  char dotted[kAddressTextSize];
  std::snprintf(out, size, "hop %02d (TTL %d, router %s%s%s)", h.hop, h.hop + 1,
                format_address(h.routers.empty() ? Address() : h.routers[0].router, dotted),
                h.name.empty() ? "" : " ", h.name.c_str());
  return out;
}

// With --as-table, where the bottleneck's link lies: "; its link inside
// AS64501", "; its link between AS64500 and AS64501", or why that is not
// known.
void write_link_networks(FILE* out, const SurveySummary& s) {
  const BottleneckLink& l = s.link;
  // Every case returns after printing. kNotLooked prints nothing at all, and kUnknown names the
  // host instead of the hop before when the bottleneck is hop 0.
  switch (l.verdict) {
    case LinkNetworks::kNotLooked: return;
    case LinkNetworks::kInside: std::fprintf(out, "; its link inside %s", l.after.text.c_str()); return;
    case LinkNetworks::kBetween:
      std::fprintf(out, "; its link between %s and %s", l.before.text.c_str(), l.after.text.c_str());
      return;
    case LinkNetworks::kUnknown:
      std::fprintf(out, "; its link's networks unknown (%s %s, hop %02d %s)",
                   s.bottleneck == 0 ? "the host" : "the hop before", l.before.text.c_str(), s.bottleneck,
                   l.after.text.c_str());
      return;
  }
}

}  // namespace

// There are three outcomes: no bottleneck, one within the noise, or a real one. A non-negative
// s.bottleneck must index s.hops. b and r are separate because two statistic_text results go into
// one fprintf.
void write_answers_text(FILE* out, const SurveySummary& s) {
  char words[kAddressTextSize + 320], b[32], r[32];
  if (s.bottleneck < 0) {
    std::fputs("bottleneck: none among the choke points\n", out);
  } else if (s.noise.within_noise) {
    const SurveyHop& h = s.hops[s.bottleneck];
    const NoiseVerdict& v = s.noise;
    // These clauses stay empty unless the verdict set their flag, so the line gives only the
    // reasons that apply.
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
                 "the method's bound from the load bytes alone; detection rate %.2f, median gap %.0f us",
                 hop_words(h, words, sizeof words), statistic_text(h.median_rate, 3, r, sizeof r),
                 statistic_text(h.median_bound, 3, b, sizeof b), h.detection_rate, h.gap_median);
    write_link_networks(out, s);
    std::fputs("\n", out);
  }
  // The edge analysis is printed whatever the method's answer was. With own_link, gap_before is
  // the gap as sent, which the " as sent" suffix marks.
  const EdgeAnswer& e = s.edge;
  std::fputs("edge analysis (kovrin's own, not the method's): ", out);
  if (!e.found) {
    std::fputs("no consistent rise\n", out);
  } else {
    const SurveyHop& h = s.hops[e.hop];
    // This leaves room for the prefix before hop_words' text. In the other branch, hop_words
    // writes straight into place.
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
  // The mismatch line restates both answers in short form, and a method bottleneck within the
  // noise is still a hop, tagged as such.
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

void write_survey_text(FILE* out, const Run& run, const SurveyPlan& plan, const SurveySummary& s) {
  char dotted[kAddressTextSize];
  // s.trains counts the trains run, which after an early stop is fewer than plan.trains.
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
  if (s.stopped_early) {
    std::fprintf(out, "stopped after %d of %d trains: no further train could change the choke points or the "
                      "bottleneck\n",
                 s.trains, plan.trains);
  }
  // The router column holds the family's longest address and a "+N" of
  // further routers.
  const FamilyTraits& family = family_traits(run.plan.dst_ip.family);
  // The 4 extra characters leave room for the "+N" suffix after the longest address.
  const int column = family.router_column + 4;
  // Each header names its column's unit: detected and rank1 are shares of
  // the trains that worked, the rest microseconds or Mbit/s.
  std::fprintf(out, "\nhop %-*s %9s %14s %11s %9s %6s %11s %14s %17s %18s", column, "router", "answered",
               "gap_median_us", "gap_iqr_us", "detected", "rank1", "median_conf", "median_step_us",
               "median_bound_mbit", "rate_estimate_mbit");
  // --loss and --as-table add their columns before the names.
  if (plan.loss) std::fprintf(out, " %5s %9s %11s", "loss", "by_budget", "unexplained");
  // The network's column is padded only where a name follows it.
  const int as_width = run.plan.dns_lookup ? 12 : 0;
  if (plan.as_table != nullptr) std::fprintf(out, " %-*s", as_width, "as");
  std::fputs(run.plan.dns_lookup ? " name\n" : "\n", out);
  for (const SurveyHop& h : s.hops) {
    char router[kAddressTextSize + 8];
    if (h.routers.empty()) {
      std::snprintf(router, sizeof router, "%s", family.silent_hop);
    } else if (h.routers.size() == 1) {
      std::snprintf(router, sizeof router, "%s", format_address(h.routers[0].router, dotted));
    } else {
      std::snprintf(router, sizeof router, "%s+%zu", format_address(h.routers[0].router, dotted),
                    h.routers.size() - 1);
    }
    // Six buffers serve the six statistic_text calls in one fprintf. The loss columns reuse
    // b[0..2] once that call has finished. answered is printed as answered/worked.
    char b[6][32];
    std::fprintf(out, "%02d  %-*s %4d/%-4d %14s %11s %8.0f%% %5.0f%% %11s %14s %17s %18s", h.hop, column, router,
                 h.answered, s.worked, statistic_text(h.gap_median, 0, b[0], 32),
                 statistic_text(h.gap_q3 - h.gap_q1, 0, b[1], 32), h.detection_rate * 100.0, h.rank1_rate * 100.0,
                 statistic_text(h.median_conf, 3, b[2], 32), statistic_text(h.median_height, 0, b[3], 32),
                 statistic_text(h.median_bound, 3, b[4], 32), statistic_text(h.median_rate, 3, b[5], 32));
    if (plan.loss) {
      const HopLoss& l = h.loss;
      // Each share is over the trains that asked the hop, so a hop no train asked shows "-".
      std::fprintf(out, " %5s %9s %11s", share_text(l.unanswered, l.asked, b[0], 32),
                   share_text(l.budget, l.asked, b[1], 32), share_text(l.unexplained(), l.asked, b[2], 32));
    }
    if (plan.as_table != nullptr) std::fprintf(out, " %-*s", as_width, h.network.text.c_str());
    if (run.plan.dns_lookup) std::fprintf(out, " %s", h.name.empty() ? "-" : h.name.c_str());
    std::fputs("\n", out);
  }
  std::fprintf(out, "\nchoke points (detection rate >= %.2f, median confidence >= %.3f):", plan.min_rate,
               plan.min_conf);
  if (s.chokes.empty()) std::fputs(" none", out);
  std::fputs("\n", out);
  int rank = 0;
  // Choke points are listed in s.chokes order, already ranked by the summary, and are numbered
  // from 1.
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
  // The answers come last, after the table and choke points they refer to.
  write_answers_text(out, s);
}

}  // namespace kovrin
