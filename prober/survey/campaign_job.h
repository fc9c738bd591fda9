// One destination of a campaign, from its target to its line: what it
// comes to before its first train, the survey that the scheduler runs for
// it, and the line that says what became of it.  The campaign of a
// targets file and kovrin-agent's work items both go through here.
#ifndef KOVRIN_PROBER_SURVEY_CAMPAIGN_JOB_H_
#define KOVRIN_PROBER_SURVEY_CAMPAIGN_JOB_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "prober/run/destination.h"
#include "prober/survey/campaign_lines.h"
#include "prober/survey/campaign_targets.h"
#include "prober/survey/scheduler.h"
#include "prober/survey/survey.h"
#include "prober/survey/survey_stats.h"

namespace kovrin {

struct Prober;
struct Run;
struct SurveyPlan;

// What became of one destination.
struct Outcome {
  bool complete = true;
  bool stopped = false;  // a stop signal cut it short
};

// A survey's part of its line, with its outcome: ran_all when every train
// ran, `trains` the trains that did.
std::string survey_outcome(MemoryText& text, bool ran_all, size_t trains, const SurveySummary& summary,
                           Outcome* outcome, const char** error);

// What a destination of the file comes to before its first train: an
// address to survey, or its line's error and outcome.
struct Start {
  Destination d;
  const char* why = nullptr;  // the line's error; may point into bar
  char bar[128] = {};
  Outcome outcome;
  bool survey = false;  // run.plan.dst_ip is d.addr, to be surveyed
};

// Resolves target and checks it; a destination that can be probed is put
// into run's plan.  Not copyable: why may point into bar.
void start_destination(const Prober& prober, Run& run, const SurveyPlan& plan, const Target& target, Start* st);

// One destination of a campaign being surveyed: its run, its survey
// document as it grows, its task.
struct Job {
  Job(Run& r, const SurveyPlan& plan) : run(r), task(r, plan) {}
  size_t index = 0;  // in the targets
  std::unique_ptr<Run> own_run;  // with several in flight: the job's own
  Run& run;
  MemoryText text;
  common::JsonWriter w;
  SurveyTask task;
  std::optional<SurveyProgress> progress;  // one destination at a time: its progress lines
};

// The job's survey document begun, into its own text, as the task's.
void begin_job_document(Job& job, const SurveyPlan& plan);

// The job's line once its task is done: its survey document ended, its
// outcome and error told, the line made for target.
std::string end_job_line(Job& job, const SurveyPlan& plan, const Target& target, Outcome* outcome, const char** why);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_CAMPAIGN_JOB_H_
