// Surveys (--trains N): several trains to one destination, each a whole
// train with its analysis and detection, and a report over them.  One train
// is one noisy sample; a hop counts as a choke point of the path when it
// carries a choke label in at least min_rate of the trains that worked (its
// detection rate) and the median confidence of those labels is at least
// min_conf.
//
// survey_stats.h holds the statistics over the trains, survey_render.h the
// survey's text, CSV and JSON renderings, scheduler.h the loop that runs
// the trains; this is what a survey makes of each train, and the survey of
// one destination from the first train to the report.
#ifndef KOVRIN_PROBER_SURVEY_SURVEY_H_
#define KOVRIN_PROBER_SURVEY_SURVEY_H_

#include <cstdint>
#include <vector>

#include "common/json.h"
#include "prober/run/plan.h"
#include "prober/survey/pacer.h"
#include "prober/survey/survey_stats.h"

namespace kovrin {

struct Prober;
struct Run;

// The hops of run's train just analysed, after prepare_report.
TrainResult collect_train(const Run& run);

struct SurveyTask;
class ScheduleWatcher;
class HopShare;

// The train of task that has ended its wait (end_train): the pacer learns
// its route (and adds to the task's notes what it did about the path's
// routers); the hops it borrowed are filled in when its route held (else
// it failed, and the task borrows no more); its report is prepared; and it
// joins the task's trains, its summary so far and, with task.w, the open
// "trains" array.  A train that worked gives the task's route what it
// found and, with share, lends its hops to later trains.
void keep_train(Prober& prober, Pacer& pacer, SurveyTask& task, HopShare* share);

// The route of a destination as its trains find it: each hop's latest
// router, kept where a train had none.
void learn_route(std::vector<Address>& route, const TrainResult& result);

// The survey's first choke point so far (over the trains that measured
// each hop); kHopCount without one.  Nothing from there on is borrowed:
// where its step is, each of its trains measures, and a hop that one noisy
// train labelled is asked again until its own trains outvote the label.
int32_t borrow_limit(const SurveySummary& summary);

// Where the survey's next train stops borrowing, given what its own trains
// have settled of each hop (settle_hops):
//  - at borrow_limit, its first choke point so far, once that is settled
//    as one; while it is open, at the hop before it, so that the step is
//    measured within the train, its height and confidence from the
//    destination's own gaps on both sides, and the seam with the borrowed
//    gaps falls where it is tied.  At the step itself the gap before it
//    would be the lender's, as it came: a lender's disturbed gap at hop 0
//    (10.7 ms where the link gives 6-8) left a random tree's destination
//    with its step labelled by all 5 trains at a median confidence of
//    0.06, and no choke point;
//  - without a choke point so far, at the first hop not settled clear: a
//    survey whose first train missed its step asks the hop again.
int32_t borrow_limit(const SurveySummary& summary, const std::vector<HopSettled>& settled);

// The seam of borrowed (whose first hop asked is before the survey's
// borrow_limit) as the latest of trains that measured both its sides
// found it (hop_share.h); none found leaves it untied.
void find_seam(const std::vector<TrainResult>& trains, BorrowedHops& borrowed);

// Progress on standard error, a line as each train leaves: on a terminal
// one line rewritten in place, with --progress elsewhere one line a train.
// `label` names the survey (a campaign's destination; nullptr: none).
class SurveyProgress {
 public:
  SurveyProgress(const char* label, int trains, bool progress);
  void train(const SurveyTask& task);
  // The survey is over: a terminal's line is cleared.
  void done();

 private:
  const char* label_;
  int trains_;
  bool terminal_;
  bool on_;
  double start_;
};

// The whole survey of run (its plan's destination) through prober, from the
// first train to the report; prober's sockets are open and its identity
// drawn.  Returns the exit status: kExitNoResult when no train worked,
// kExitFailure when the output failed.
// watcher (or nullptr) watches its schedule, in place of the progress
// line.
int run_survey(Prober& prober, Run& run, const SurveyPlan& plan, ScheduleWatcher* watcher = nullptr);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_SURVEY_H_
