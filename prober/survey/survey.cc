/*
 * Turns each ended train of a survey into a TrainResult and keeps it in its SurveyTask, then
 * drives one destination's whole survey to its report. collect_train reads the run's analysis and
 * detection hop by hop. keep_train wraps it: it lets the pacer learn, ties and fills any borrowed
 * hops, checks the route, lends hops on, and recomputes the task's summary over all kept trains.
 * borrow_limit and find_seam decide where later trains stop borrowing and how the borrowed gaps
 * meet the asked ones. run_survey builds a single-task feed for a Scheduler, prints a
 * SurveyProgress line per train, and writes the report in JSON, CSV or text.
 */
#include "prober/survey/survey.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json.h"
#include "detect/detection.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/report/report.h"
#include "prober/run/analysis.h"
#include "prober/run/clock.h"
#include "prober/run/hop_detection.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/train.h"
#include "prober/survey/hop_networks.h"
#include "prober/survey/hop_share.h"
#include "prober/survey/scheduler.h"
#include "prober/survey/survey_render.h"

namespace kovrin {

TrainResult collect_train(const Run& run) {
  TrainResult r;
  r.start_time = run.times.start_time;
  const AnalysisResults& a = run.analysis;
  // A send failure outranks a silent path; a failed train returns with only its start time and
  // failure, and its hops stay empty.
  if (run.sent.send_failures > 0) {
    r.failure = "send error";
  } else if (no_hop_answered(a)) {
    r.failure = "no hop answered";
  }
  if (r.failure != nullptr) return r;
  // Bits divided by a rate in Mbit/s give microseconds: the time the train's load would take at
  // kEdgeCeilingMbit.
  r.rise_floor_us = static_cast<double>(run.plan.udp_pkt_num) * run.plan.pkt_size * 8.0 / kEdgeCeilingMbit;
  // Unlike rise_floor_us, the load counts each packet's link overhead too.
  r.load_bits = static_cast<double>(run.plan.udp_pkt_num) * (run.plan.pkt_size + run.plan.link_overhead) * 8.0;
  // hop_detection advances cursor only over hops the cleaning kept; kept_before and step_before
  // hold the last such hop's step for the next label's height.
  int cursor = 0;
  bool kept_before = false;
  int32_t step_before = 0;
  for (int k = 0; k <= a.max_hop; ++k) {
    const int was = cursor;
    const HopDetection h = hop_detection(run, k, &cursor);
    TrainHop t;
    t.router = a.probe_hops[k].router;
    t.both = a.probe_hops[k].head_reply >= 0 && a.probe_hops[k].tail_reply >= 0;
    t.gap_us = whole_microseconds(a.probe_hops[k].gap_sec);
    t.step = h.step;
    t.rank = h.label.rank;
    t.bound = h.bound;
    t.kind = h.kind;
    t.rate = rate_estimate_mbit(run.plan, k, a.probe_hops[k].gap_sec);
    // Send times are indexed by TTL, so hop k is k + 1; a zero head means never sent, and a tail
    // not after the head leaves the sent gap unset.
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
    // A rank of 0 means no label; rank r reads conf[r - 1]. Height is the step's distance from the
    // last kept hop's step, 0 when no earlier hop was kept.
    if (t.rank > 0) {
      t.conf = run.detection.conf[t.rank - 1];
      t.height = kept_before ? std::abs(h.step - step_before) : 0;
    }
    if (cursor != was) {  // the hop is one the cleaning kept
      kept_before = true;
      step_before = h.step;
    }
    // The hops before the first TTL were not asked: borrowed (hop_share.h).
    t.borrowed = k < run.plan.first_ttl - 1;
    r.hops.push_back(t);
  }
  return r;
}


// Shown on a terminal always, elsewhere only when progress was asked for; start_ is the base of
// the elapsed seconds.
SurveyProgress::SurveyProgress(const char* label, int trains, bool progress)
    : label_(label),
      trains_(trains),
      terminal_(net::stderr_is_terminal()),
      on_(terminal_ || progress),
      start_(monotonic_time()) {}

void SurveyProgress::train(const SurveyTask& task) {
  if (!on_) return;
  // The summary is read only once a train has been kept; before that it is not yet filled.
  const SurveySummary* so_far = task.trains.empty() ? nullptr : &task.summary;
  char leading[64] = "";
  if (so_far != nullptr) {
    const SurveyHop* best = nullptr;
    for (const SurveyHop& h : so_far->hops) {
      // The leading hop is the detected one with the highest rank-1 rate; on a tie the strict
      // comparison keeps the earlier hop.
      if (h.detection_rate > 0.0 && (best == nullptr || h.rank1_rate > best->rank1_rate)) best = &h;
    }
    if (best != nullptr) {
      char dotted[kAddressTextSize];
      std::snprintf(leading, sizeof leading, ", leading hop %02d %s (rank 1 in %.2f)", best->hop,
                    format_address(best->routers.empty() ? Address() : best->routers[0].router, dotted),
                    best->rank1_rate);
    }
  }
  // On a terminal the line starts with a carriage return and erase-line and has no newline, so the
  // next call overwrites it; the train shown is the one leaving, kept trains plus one.
  std::fprintf(stderr, "%skovrin: %s%strain %zu of %d, %.1f s%s%s", terminal_ ? "\r\033[K" : "",
               label_ != nullptr ? label_ : "", label_ != nullptr ? ", " : "", task.trains.size() + 1, trains_,
               monotonic_time() - start_, leading, terminal_ ? "" : "\n");
  std::fflush(stderr);
}

void SurveyProgress::done() {
  if (on_ && terminal_) std::fputs("\r\033[K", stderr);
}

void keep_train(Prober& prober, Pacer& pacer, SurveyTask& task, HopShare* share) {
  Run& run = task.run;
  // Trains are numbered from 1, taken before this one joins task.trains.
  const int train = static_cast<int>(task.trains.size()) + 1;
  const double now = monotonic_time();
  if (!pacer.budget().off) pacer.learn(run, train, now, &task.notes);
  const BorrowedHops& borrowed = task.borrowed;
  // A train that borrowed is tied to the hops it took by the router of its
  // first hop asked; another router there is a route that changed.
  const bool changed = borrowed.first_hop > 0 && !no_hop_answered(run.analysis) &&
                       !route_holds(run, borrowed, task.route);
  // Borrowed gaps are tied and filled in before prepare_report and collect_train, so both read the
  // run with them in place.
  if (borrowed.first_hop > 0 && !changed) {
    tie_gaps(run, task.borrowed);
    fill_borrowed(run, borrowed);
  }
  prepare_report(prober, run);
  TrainResult result = collect_train(run);
  // A changed route fails the train, drops its hops and ends the task's sharing, so later trains
  // ask every hop.
  if (changed) {
    result.failure = kRouteChanged;
    result.hops.clear();
    task.share_ended = true;
  } else if (result.failure == nullptr) {
    result.borrowed = borrowed;
    learn_route(task.route, result);
    if (share != nullptr) share->lend(run, train, now);
  }
  task.trains.push_back(std::move(result));
  if (task.w != nullptr) write_train(*task.w, run, train, task.trains.back());
  // The summary is rebuilt over every kept train each time, so the budget notes and losses are
  // added after it again.
  task.summary = summarize_survey(task.trains, task.plan.min_rate, task.plan.min_conf);
  task.summary.budget_notes = task.notes;
  count_losses(task.summary, task.trains);
  if (task.plan.as_table != nullptr) {
    // Networks are looked up from the address the train was sent from, falling back to the plan's
    // own address when none was recorded.
    annotate_networks(task.summary, *task.plan.as_table, run.sent.source.none() ? run.plan.self_ip : run.sent.source);
  }
}

void learn_route(std::vector<Address>& route, const TrainResult& result) {
  // The route only grows; with a route of 5 and a result of 3 hops, entries 3 and 4 keep their
  // routers.
  if (route.size() < result.hops.size()) route.resize(result.hops.size());
  // A hop that did not answer this time keeps the router it had.
  for (size_t k = 0; k < result.hops.size(); ++k) {
    if (!result.hops[k].router.none()) route[k] = result.hops[k].router;
  }
}

void find_seam(const std::vector<TrainResult>& trains, BorrowedHops& borrowed) {
  // last is the last borrowed hop, first the first asked; with first_hop 3 the seam is between
  // hops 2 and 3. Newest trains are tried first; seam is in seconds.
  const size_t last = static_cast<size_t>(borrowed.first_hop - 1), first = last + 1;
  for (auto t = trains.rbegin(); t != trains.rend(); ++t) {
    if (t->failure != nullptr || first >= t->hops.size()) continue;
    const TrainHop &before = t->hops[last], &after = t->hops[first];
    // Both sides must have been asked in that train and have positive gaps; no such train leaves
    // borrowed untouched.
    if (before.borrowed || after.borrowed || before.gap_us <= 0 || after.gap_us <= 0) continue;
    borrowed.tied = true;
    borrowed.seam = (after.gap_us - before.gap_us) / 1e6;
    return;
  }
}

int32_t borrow_limit(const SurveySummary& summary) {
  int32_t limit = kHopCount;
  // The lowest hop among the choke points; with none, kHopCount.
  for (int hop : summary.chokes) limit = std::min(limit, static_cast<int32_t>(hop));
  return limit;
}

int32_t borrow_limit(const SurveySummary& summary, const std::vector<HopSettled>& settled) {
  // Hops beyond what has been settled count as open.
  auto at = [&](int32_t k) {
    return static_cast<size_t>(k) < settled.size() ? settled[static_cast<size_t>(k)] : HopSettled::kOpen;
  };
  const int32_t step = borrow_limit(summary);
  // With a choke at 4: open gives 3, settled as a choke gives 4; a choke at hop 0 stays 0.
  if (step < kHopCount) return step > 0 && at(step) != HopSettled::kChoke ? step - 1 : step;
  int32_t k = 0;
  while (at(k) == HopSettled::kClear) ++k;
  return k;
}

int run_survey(Prober& prober, Run& run, const SurveyPlan& plan, ScheduleWatcher* watcher) {
  const bool json = run.plan.json_output;
  common::JsonWriter w;
  // The document head and open "trains" array come first, so each kept train is written into it as
  // it ends.
  if (json) {
    common::json_start(w, stdout);
    begin_survey_document(w, run, plan);
  }
  Pacer pacer(plan.budget);
  SurveyTask task(run, plan);
  task.w = json ? &w : nullptr;
  // The progress line is off under a watcher; only then is it hooked to each train.
  SurveyProgress progress(nullptr, plan.trains, plan.progress && watcher == nullptr);
  if (watcher == nullptr) task.on_train = [&progress](const SurveyTask& t) { progress.train(t); };
  SingleTaskFeed feed(task);
  Scheduler scheduler(prober, pacer, 1);
  scheduler.watch(watcher);
  scheduler.run(feed);
  progress.done();
  // Every train ran but for a stop request or output that failed.  Watched
  // live, a stop (the view's q, SIGINT, SIGTERM) ends the survey with the
  // report of the trains that ran.
  const bool stopped = !task_whole(task);
  // These cases return before any report is written or the JSON document is closed.
  if (stopped && (watcher == nullptr || task.trains.empty() || task.output_failed)) {
    return kExitFailure;  // the caller says so
  }
  const SurveySummary& summary = task.summary;
  if (json) {
    end_survey_document(w, plan, summary);
    common::json_finish(w);
  } else if (plan.csv_output) {
    write_survey_csv(stdout, run, plan, summary);
  } else {
    write_survey_text(stdout, run, plan, summary);
  }
  // A hop that missed replies for its router's budget is not a lossy one:
  // said beside the report, which counts what came back.
  if (!json) {
    // Standard output is flushed first so the report comes before the budget notes where both
    // reach one terminal.
    std::fflush(stdout);
    for (const BudgetNote& note : summary.budget_notes) {
      std::fprintf(stderr, "kovrin: reply budget: %s\n", budget_note_text(note).c_str());
    }
  }
  // A watched survey stopped with trains still prints their report, then exits as interrupted.
  if (stopped) {
    std::fprintf(stderr, "kovrin: stopped after %zu of %d trains\n", task.trains.size(), plan.trains);
    return kExitInterrupted;
  }
  // A survey that measured nothing is no result, whatever it printed.
  return summary.worked > 0 ? kExitOk : kExitNoResult;
}

}  // namespace kovrin
