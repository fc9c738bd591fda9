#include "prober/survey/campaign_job.h"

#include <cstdio>

#include "prober/platform/net.h"
#include "prober/run/capture.h"
#include "prober/run/plan.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/survey/survey_render.h"

namespace kovrin {

// A survey's part of its line, with its outcome: ran_all when every train
// ran, `trains` the trains that did.
std::string survey_outcome(MemoryText& text, bool ran_all, size_t trains, const SurveySummary& summary,
                           Outcome* outcome, const char** error) {
  if (!ran_all) {
    outcome->complete = false;
    outcome->stopped = true;
    if (trains == 0) {
      *error = "stopped before its first train";
      return std::string();
    }
  } else if (summary.worked == 0) {
    // Nothing was measured: a path that answers later, a send error that
    // passes.  Not a result to keep.
    outcome->complete = false;
    *error = "no train worked";
  }
  return std::string(text.text());
}

// Resolves target and checks it; a destination that can be probed is put
// into run's plan.  Not copyable: why may point into bar.
void start_destination(const Prober& prober, Run& run, const SurveyPlan& plan, const Target& target, Start* st) {
  if (target.whole) {
    st->d = resolve_destination(target.text.c_str(), plan.family);
  } else {
    st->d.outcome = DestinationOutcome::kNotADestination;
    std::snprintf(st->d.error, sizeof st->d.error, "line %llu: not one address or host name",
                  static_cast<unsigned long long>(target.line));
  }
  ProbeCheck check = ProbeCheck::kProbeable;
  if (st->d.outcome == DestinationOutcome::kAddress) {
    run.plan.dst_ip = st->d.addr;
    check = check_probeable(prober, run.plan, st->d.addr, st->bar, sizeof st->bar);
  }
  if (st->d.outcome != DestinationOutcome::kAddress) {
    st->why = st->d.error;
    st->outcome.complete = outcome_is_final(st->d.outcome);
    st->outcome.stopped = st->d.outcome == DestinationOutcome::kInterrupted;
  } else if (check != ProbeCheck::kProbeable) {
    // Not one packet: a packet size too small for the family stays so
    // (final); sockets that could not be opened may open another time.
    st->why = st->bar;
    st->outcome.complete = check == ProbeCheck::kPacketTooSmall;
  } else if (net::stop_requested()) {
    st->why = "stopped before its first train";
    st->outcome.complete = false;
    st->outcome.stopped = true;
  } else {
    st->survey = true;
  }
}

void begin_job_document(Job& job, const SurveyPlan& plan) {
  common::json_start(job.w, job.text.file(), true);
  begin_survey_document(job.w, job.run, plan);
  job.task.w = &job.w;
}

std::string end_job_line(Job& job, const SurveyPlan& plan, const Target& target, Outcome* outcome, const char** why) {
  end_survey_document(job.w, plan, job.task.summary);
  const SurveyTask& task = job.task;
  const std::string survey =
      survey_outcome(job.text, task_whole(task), task.trains.size(), task.summary, outcome, why);
  return campaign_line(job.run, plan, target, job.run.plan.dst_ip, *why, survey, outcome->complete);
}

}  // namespace kovrin
