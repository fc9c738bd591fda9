#include "prober/survey/campaign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/capture.h"
#include "prober/run/clock.h"
#include "prober/run/destination.h"
#include "prober/run/plan.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"
#include "prober/survey/campaign_job.h"
#include "prober/survey/campaign_lines.h"
#include "prober/survey/campaign_resume.h"
#include "prober/survey/campaign_targets.h"
#include "prober/survey/line_reader.h"
#include "prober/survey/pacer.h"
#include "prober/survey/scheduler.h"
#include "prober/survey/survey.h"
#include "prober/survey/survey_render.h"

namespace kovrin {

namespace {

// The destinations of a campaign and what has become of them, for the
// line of a campaign that leaves work.
struct Tally {
  size_t targets = 0;
  size_t complete = 0;      // with their final outcome, those passed over included
  size_t final_errors = 0;  // of them, those with an error
  const char* earlier = nullptr;  // the file resumed, when the output is another

  CampaignCounts* counts = nullptr;  // a watcher's, kept as this is

  void count(const Outcome& outcome, const char* why, uint64_t trains = 0) {
    if (counts != nullptr) {
      ++counts->lines;
      counts->trains += trains;
    }
    if (!outcome.complete) return;
    ++complete;
    if (why != nullptr) ++final_errors;
    if (counts != nullptr) {
      counts->complete = complete;
      counts->final_errors = final_errors;
    }
  }
  int stopped(const CampaignPlan& campaign) const {
    say_what_is_left(campaign, earlier, true, targets, complete, final_errors);
    return kExitInterrupted;
  }
  int finish(const CampaignPlan& campaign) const {
    if (complete == targets) return kExitOk;
    say_what_is_left(campaign, earlier, false, targets, complete, final_errors);
    return kExitNoResult;
  }
};

// Progress on standard error with several destinations in flight, a line a
// train sent: on a terminal one line rewritten in place, with --progress
// elsewhere one line each.
void flight_progress(const SurveyPlan& plan, const Job& job, const Target& target, size_t targets, size_t in_flight,
                     double since) {
  const bool terminal = net::stderr_is_terminal();
  if (!terminal && !plan.progress) return;
  std::fprintf(stderr, "%skovrin: target %zu of %zu (%s), train %zu of %d, %.1f s, %zu in flight%s",
               terminal ? "\r\033[K" : "", job.index + 1, targets, target.text.c_str(), job.task.trains.size() + 1,
               plan.trains, monotonic_time() - since, in_flight, terminal ? "" : "\n");
  std::fflush(stderr);
}

// The destinations of the targets file as the scheduler's tasks, in the
// file's order, up to the campaign's --jobs at once.  A destination that cannot be
// surveyed gets its line at once; a survey's line is written as soon as it
// ends, so with several in flight the lines come in the order the surveys
// end.  A destination whose address is in flight already waits for that
// survey to end: two runs to one address are not kept apart by their
// marks alone.  With one destination at a time every survey uses the
// campaign's run (the first train of the campaign takes the prober's first
// mark); with several each has a run of its own, and every train draws a
// mark of its own, so that no late reply of one is taken for another's.
class CampaignFeed : public TaskFeed {
 public:
  CampaignFeed(const Prober& prober, Run& run, const SurveyPlan& plan, const std::vector<Target>& targets,
               const EarlierOutput& earlier, Tally& tally, int window)
      : prober_(prober), run_(run), plan_(plan), targets_(targets), earlier_(earlier), tally_(tally),
        window_(window), since_(window > 1 ? monotonic_time() : 0.0) {}

  SurveyTask* next(double, bool* more, double*) override {
    for (;;) {
      if (!held_) {
        while (next_ < targets_.size() && earlier_.complete.count(targets_[next_].text) != 0) ++next_;
        if (stop_seen_ || next_ == targets_.size() || net::stop_requested()) {
          stop_seen_ = stop_seen_ || next_ != targets_.size();
          *more = false;
          return nullptr;
        }
        const size_t i = next_++;
        Start start;
        Run& probe = window_ == 1 ? run_ : scratch();
        if (window_ > 1) probe.plan = run_.plan;
        start_destination(prober_, probe, plan_, targets_[i], &start);
        if (!start.survey) {
          if (!write_line(campaign_line(probe, plan_, targets_[i], start.d.addr, start.why, std::string(),
                                        start.outcome.complete))) {
            failed_ = true;
            *more = false;
            return nullptr;
          }
          tally_.count(start.outcome, start.why);
          if (start.outcome.stopped || net::stop_requested()) {
            stop_seen_ = true;
            *more = false;
            return nullptr;
          }
          continue;
        }
        held_ = Pending{i, start.d.addr};
      }
      for (const auto& job : jobs_) {
        if (job->run.plan.dst_ip == held_->addr) return nullptr;  // asked again when that survey ends
      }
      return start_job();
    }
  }

  bool finished(SurveyTask& task) override {
    const auto at = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& job) { return &job->task == &task; });
    Job& job = **at;
    if (job.progress) job.progress->done();
    Outcome outcome;
    const char* why = nullptr;
    const bool written = write_line(end_job_line(job, plan_, targets_[job.index], &outcome, &why));
    tally_.count(outcome, why, task.trains.size());
    jobs_.erase(at);
    if (!written) {
      failed_ = true;
      return false;
    }
    if (outcome.stopped || net::stop_requested()) stop_seen_ = true;
    return true;
  }

  bool failed() const { return failed_; }
  bool stop_seen() const { return stop_seen_; }

 private:
  // A destination resolved but not yet in flight.
  struct Pending {
    size_t index;
    Address addr;
  };

  Run& scratch() {
    if (scratch_ == nullptr) scratch_.reset(new Run());
    return *scratch_;
  }

  SurveyTask* start_job() {
    const size_t i = held_->index;
    std::unique_ptr<Run> own;
    if (window_ > 1) {
      own.reset(new Run());
      own->plan = run_.plan;
      own->plan.dst_ip = held_->addr;
      own->trains_begun = 1;
    }
    Run& run = window_ > 1 ? *own : run_;
    auto job = std::make_unique<Job>(run, plan_);
    if (window_ == 1) {
      char label[64 + kMaxTargetLength];
      std::snprintf(label, sizeof label, "target %zu of %zu (%s)", i + 1, targets_.size(), targets_[i].text.c_str());
      label_ = label;
      job->progress.emplace(label_.c_str(), plan_.trains, plan_.progress);
    }
    job->index = i;
    job->own_run = std::move(own);
    begin_job_document(*job, plan_);
    job->task.tag = i;
    if (window_ == 1) {
      job->task.on_train = [p = &*job->progress](const SurveyTask& t) { p->train(t); };
    } else {
      job->task.on_train = [this, j = job.get()](const SurveyTask&) {
        flight_progress(plan_, *j, targets_[j->index], targets_.size(), jobs_.size(), since_);
      };
    }
    jobs_.push_back(std::move(job));
    held_.reset();
    return &jobs_.back()->task;
  }

  const Prober& prober_;
  Run& run_;
  const SurveyPlan& plan_;
  const std::vector<Target>& targets_;
  const EarlierOutput& earlier_;
  Tally& tally_;
  int window_;
  double since_;
  size_t next_ = 0;
  std::optional<Pending> held_;
  std::unique_ptr<Run> scratch_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::string label_;
  bool failed_ = false;
  bool stop_seen_ = false;
};

}  // namespace

int run_campaign(Prober& prober, Run& run, const SurveyPlan& plan, const CampaignPlan& campaign,
                 ScheduleWatcher* watcher, CampaignCounts* counts) {
  const char* const targets_file = campaign.targets_file;
  const char* const resume_file = campaign.resume_file;
  // Where standard output goes is told from the resumed file as it is open
  // (standard input for "-"), so that neither another path to the same
  // file nor a file put in its place misleads the check.
  FILE* resumed = nullptr;
  net::OutputTo output = net::OutputTo::kElsewhere;
  if (resume_file != nullptr) {
    resumed = open_input(resume_file);
    if (resumed == nullptr) {
      std::fprintf(stderr, "kovrin: %s: %s\n", resume_file, std::strerror(errno));
      return kExitFailure;
    }
    output = net::stdout_goes_to(fileno(resumed));
    if (output == net::OutputTo::kFileOverwriting) {
      std::fprintf(stderr,
                   "kovrin: standard output is %s, not opened for appending: it would overwrite the "
                   "campaign it resumes (append with >>)\n",
                   resumed == stdin ? "the file on standard input" : resume_file);
      if (resumed != stdin) std::fclose(resumed);
      return kExitUsage;
    }
  }
  const auto close_resumed = [&] {
    if (resumed != nullptr && resumed != stdin) std::fclose(resumed);
  };
  std::vector<Target> targets;
  FILE* file = open_input(targets_file);
  if (file == nullptr) {
    std::fprintf(stderr, "kovrin: %s: %s\n", targets_file, std::strerror(errno));
    close_resumed();
    return kExitFailure;
  }
  std::string error;
  const bool read = read_targets(file, &targets, &error);
  if (file != stdin) std::fclose(file);
  if (!read) {
    std::fprintf(stderr, "kovrin: %s:%s\n", targets_file, error.c_str());
    close_resumed();
    return kExitFailure;
  }
  EarlierOutput earlier;
  if (resumed != nullptr) {
    const bool whole = read_earlier_output(resumed, campaign_settings_value(run.plan, plan), &earlier, &error);
    close_resumed();
    if (!whole) {
      std::fprintf(stderr, "kovrin: %s:%s\n", resume_file, error.c_str());
      return kExitFailure;
    }
    for (const std::string& note : earlier.notes) std::fprintf(stderr, "kovrin: %s:%s\n", resume_file, note.c_str());
    // Appending to an output that a killed campaign left inside a line: the
    // next line must not run on from that piece.
    if (earlier.cut && output == net::OutputTo::kFileAppending && !write_line("\n")) return kExitFailure;
  }

  net::catch_stop_signals();
  // Destinations with their final outcome, those passed over included, and
  // those of them with an error.
  size_t complete = 0, final_errors = 0;
  for (const Target& target : targets) {
    if (earlier.complete.count(target.text) == 0) continue;
    ++complete;
    if (earlier.final_errors.count(target.text) != 0) ++final_errors;
  }
  Tally tally{targets.size(), complete, final_errors,
              resume_file != nullptr && output != net::OutputTo::kFileAppending ? resume_file : nullptr};
  if (counts != nullptr) {
    *counts = CampaignCounts{targets.size(), complete, final_errors, 0, 0};
    tally.counts = counts;
  }
  Pacer pacer(plan.budget);
  const int window = std::min(campaign.jobs, kMaxJobs);
  CampaignFeed feed(prober, run, plan, targets, earlier, tally, window);
  Scheduler scheduler(prober, pacer, window);
  scheduler.watch(watcher);
  const bool ok = scheduler.run(feed);
  if (window > 1 && net::stderr_is_terminal()) std::fputs("\r\033[K", stderr);
  if (!ok || feed.failed()) return kExitFailure;
  if (scheduler.stopped() || feed.stop_seen()) return tally.stopped(campaign);
  return tally.finish(campaign);
}

}  // namespace kovrin
