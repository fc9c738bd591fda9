// Surveys (--trains N): several trains to one destination, each a whole
// train with its analysis and detection, and a report over them.  One train
// is one noisy sample; a hop counts as a choke point of the path when it
// carries a choke label in at least min_rate of the trains that worked (its
// detection rate) and the median confidence of those labels is at least
// min_conf.
//
// survey_stats.h holds the statistics over the trains, survey_render.h the
// survey's text, CSV and JSON renderings; this is the loop that runs the
// trains.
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

// A train of run's survey (its number `train`, from 1) that has ended its
// wait (end_train): pacer learns its route (and adds to notes what it did
// about the path's routers), its report is prepared, and it joins trains,
// the summary so far and, with w, w's open "trains" array.
void keep_train(Prober& prober, Pacer& pacer, Run& run, const SurveyPlan& plan, int train,
                std::vector<TrainResult>& trains, SurveySummary& summary, std::vector<BudgetNote>& notes,
                common::JsonWriter* w);

// The survey's trains of run, one after another through prober, each begun
// with begin_train and sent when pacer allows (its routers' budget; it
// learns each train's route); after each the summary so far is in `summary` and, with
// w, the train (its number, failure and whole report) is written into w's
// open "trains" array.  `label` names the survey in the progress lines
// (nullptr: none).  Returns true when every train ran; false when a stop request (net::stop_requested,
// looked at before each train, during the pause between two and during a
// train's name lookups, which it cuts short) or a failed write to w's file
// ended the survey early.  With passed_over, the replies that each train
// passed over for their identification (CaptureStore::foreign_id_count)
// are added to it.
bool run_trains(Prober& prober, Pacer& pacer, Run& run, const SurveyPlan& plan, const char* label,
                std::vector<TrainResult>& trains, SurveySummary& summary, common::JsonWriter* w,
                int64_t* passed_over = nullptr);

// The whole survey of run (its plan's destination) through prober, from the
// first train to the report; prober's sockets are open and its identity
// drawn.  Returns the exit status: kExitNoResult when no train worked,
// kExitFailure when the output failed.
int run_survey(Prober& prober, Run& run, const SurveyPlan& plan);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_SURVEY_H_
