/*
 * Writes a survey's JSON document, which is built in three calls in order: begin_survey_document
 * opens the root object, writes its head, settings and destination, and leaves a "trains" array
 * open. write_train then appends one object per kept train, with its failure, any borrowed hops
 * and its full run report. end_survey_document closes that array, adds the "survey" object built
 * by write_survey_json from the summary, and closes the root. The helpers in the anonymous
 * namespace write the pieces shared between the hop table, the choke list and the two answers.
 */
#include "prober/survey/survey_render.h"

#include <cmath>

#include "common/json.h"
#include "prober/base/base.h"
#include "prober/report/json_report.h"
#include "prober/run/run.h"

namespace kovrin {

namespace {

// A NaN statistic, one with nothing to be taken over, is written as null, since JSON has no NaN.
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
  // Shared by the hop table and the choke list, so both carry the same members with the same
  // precision.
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
  // TTL is one more than the hop index: hop 0 is the router at TTL 1.
  json_int(w, h.hop + 1);
  // The first counted router, or the empty address when no router answered.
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
  // A negative bottleneck index means none was found.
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
    // The edge answer's hop indexes the hops table like the bottleneck's.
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
    // The share of trains in which the rise was seen: 3 rises in 5 trains gives 0.600.
    json_number(w, static_cast<double>(e.rises) / e.trains, "%.3f");
    json_statistic(w, "median_gap_before_us", e.gap_before, "%.1f");
    json_statistic(w, "median_gap_us", e.gap, "%.1f");
    json_statistic(w, "median_rate_estimate_mbit", h.median_rate, "%.3f");
    json_end_object(w);
  }
  // Written after both answers, whether or not either was found.
  json_key(w, "analyses_agree");
  json_bool(w, analyses_agree(s));
}

// A network as two members: its text under text_key ("AS{64500,64501}"
// for an AS set), its AS numbers under asns_key.
void write_network(common::JsonWriter& w, const char* text_key, const char* asns_key, const HopNetwork& n) {
  using namespace common;
  json_key(w, text_key);
  json_string(w, n.text.c_str());
  json_key(w, asns_key);
  json_begin_array(w);
  // AS numbers go out as 64-bit integers so every 32-bit value stays positive.
  for (uint32_t as : n.asns) json_int(w, static_cast<int64_t>(as));
  json_end_array(w);
}

// The summary's members in a fixed order: counts, failed trains, thresholds, hops, choke points,
// answers, then the optional link, stop and budget members.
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
  // Thresholds use %g, so 0.5 is written as 0.5 and not padded.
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
    // Present only when some train borrowed the hop instead of asking it:
    // its statistics count the trains that measured it.
    if (h.measured != s.worked) {
      json_key(w, "measured");
      json_int(w, h.measured);
    }
    json_statistic(w, "gap_median_us", h.gap_median, "%.1f");
    json_statistic(w, "gap_q1_us", h.gap_q1, "%.1f");
    json_statistic(w, "gap_q3_us", h.gap_q3, "%.1f");
    write_hop_statistics(w, h);
    json_key(w, "choke");
    json_bool(w, h.choke);
    // The loss object is written only with --loss; unexplained is derived from the other counts,
    // not stored.
    if (plan.loss) {
      json_key(w, "loss");
      json_begin_object(w);
      json_key(w, "asked");
      json_int(w, h.loss.asked);
      json_key(w, "unanswered");
      json_int(w, h.loss.unanswered);
      json_key(w, "budget");
      json_int(w, h.loss.budget);
      json_key(w, "unexplained");
      json_int(w, h.loss.unexplained());
      json_end_object(w);
    }
    // With a table, each hop carries its network as "as" and "asns".
    if (plan.as_table != nullptr) write_network(w, "as", "asns", h.network);
    json_end_object(w);
  }
  json_end_array(w);
  json_key(w, "chokes");
  json_begin_array(w);
  // Choke points are ranked from 1 in the order the summary lists them.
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
  // With --as-table: the networks on the two sides of the bottleneck's
  // link (null without a bottleneck the method can see).
  if (plan.as_table != nullptr) {
    json_key(w, "bottleneck_link");
    // kNotLooked means the method made no verdict, written as null and not omitted.
    if (s.link.verdict == LinkNetworks::kNotLooked) {
      json_null(w);
    } else {
      json_begin_object(w);
      json_key(w, "networks");
      json_string(w, link_networks_word(s.link.verdict));
      write_network(w, "before_as", "before_asns", s.link.before);
      write_network(w, "as", "asns", s.link.after);
      json_end_object(w);
    }
  }
  // Present only when the survey ended before its planned trains.
  if (s.stopped_early) {
    json_key(w, "stopped_early");
    json_begin_object(w);
    json_key(w, "trains");
    json_int(w, s.trains);
    json_key(w, "planned");
    json_int(w, plan.trains);
    json_end_object(w);
  }
  // Present only when the reply budget slowed down for a router of the path.
  if (!s.budget_notes.empty()) {
    json_key(w, "icmp_budget");
    json_begin_array(w);
    for (const BudgetNote& n : s.budget_notes) {
      json_begin_object(w);
      json_key(w, "hop");
      json_int(w, n.hop);
      json_address(w, "router", n.router);
      json_key(w, "missed_train");
      json_int(w, n.missed_train);
      json_key(w, "rate_before");
      json_number(w, n.rate_before, "%g");
      json_key(w, "rate");
      json_number(w, n.rate, "%g");
      json_key(w, "answered_again");
      json_bool(w, n.answered_again);
      // Present only once it has been sped up again.
      if (n.rate_now > 0.0) {
        json_key(w, "rate_now");
        json_number(w, n.rate_now, "%g");
      }
      json_end_object(w);
    }
    json_end_array(w);
  }
  json_end_object(w);
}

// The survey's own settings, next to the document head, as run_survey was given them.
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

}  // namespace

void begin_survey_document(common::JsonWriter& w, const Run& run, const SurveyPlan& plan) {
  common::json_begin_object(w);
  // Names the document kind and its format number before any other member.
  common::json_document_head(w, "kovrin-survey", 1);
  write_survey_settings(w, run, plan);
  json_address(w, "destination", run.plan.dst_ip);
  common::json_key(w, "trains");
  // The array is left open for write_train; end_survey_document must close it.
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
  // Present only for a train that borrowed hops from an earlier one.
  const BorrowedHops& b = result.borrowed;
  // A first hop of 0 means nothing was borrowed; 3 lists hops 0, 1 and 2 and a first TTL of 4.
  if (b.first_hop > 0) {
    common::json_key(w, "borrowed");
    common::json_begin_object(w);
    common::json_key(w, "hops");
    common::json_begin_array(w);
    for (int k = 0; k < b.first_hop; ++k) common::json_int(w, k);
    common::json_end_array(w);
    common::json_key(w, "first_ttl");
    common::json_int(w, b.first_hop + 1);
    json_address(w, "from_destination", b.lender);
    common::json_key(w, "from_train");
    common::json_int(w, b.lender_train);
    common::json_key(w, "age_s");
    common::json_number(w, b.age, "%.3f");
    // The gaps as borrowed are moved by this much to meet the asked ones
    // (present only when they were tied so).
    if (b.offset != 0.0) {
      common::json_key(w, "offset_us");
      // The offset is kept in seconds and written in microseconds.
      common::json_number(w, b.offset * 1e6, "%.1f");
    }
    common::json_end_object(w);
  }
  common::json_key(w, "report");
  // Each train embeds the same report a single run writes.
  write_json_report_value(w, run);
  common::json_end_object(w);
}

void end_survey_document(common::JsonWriter& w, const SurveyPlan& plan, const SurveySummary& summary) {
  // Closes the "trains" array opened by begin_survey_document before the summary follows it in the
  // root object.
  common::json_end_array(w);
  common::json_key(w, "survey");
  write_survey_json(w, plan, summary);
  common::json_end_object(w);
}

}  // namespace kovrin
