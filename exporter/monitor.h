// The exporter's surveys: every target surveyed on its own schedule, one
// survey at a time (so one train on the wire at a time), all of them
// paced by one reply budget (Pacer), each target's last completed survey
// kept for /metrics.
//
// run() is the survey thread's loop and the only user of the probers;
// set_targets(), set_budget(), snapshot() and changes() may be called from
// any other thread.
#ifndef KOVRIN_EXPORTER_MONITOR_H_
#define KOVRIN_EXPORTER_MONITOR_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/metrics.h"
#include "prober/base/as_table.h"
#include "prober/run/plan.h"
#include "prober/run/prober.h"
#include "prober/survey/pacer.h"
#include "prober/survey/scheduler.h"

namespace kovrin {
struct Run;
}

namespace kovrin::exporter {

// The probers the exporter opened with privilege, one per way of sending
// that its targets use: the protocol (UDP or ICMP) and the flow-stable
// mode, which the prober's identity depends on.
struct ProberKey {
  bool icmp = false;
  bool stable_flow = false;
  auto operator<=>(const ProberKey&) const = default;
};
ProberKey prober_key(const TargetConfig& t);

// The surveys are the scheduler's tasks, one at a time: the monitor is its
// feed, handing it a target's survey when the target falls due.  Between
// surveys the scheduler sleeps until the next target is due, a reload
// comes (set_targets and set_budget wake it) or a stop is looked at.
class Monitor : private TaskFeed {
 public:
  Monitor(std::map<ProberKey, std::unique_ptr<Prober>> probers, const IcmpBudget& budget);
  ~Monitor();

  // The targets from now on: a target kept (by name, with the same
  // settings) keeps its last survey, counters and schedule; a changed one
  // starts afresh; one no longer listed is gone from the snapshot.  Taken
  // between two surveys.
  void set_targets(const std::vector<TargetConfig>& targets);

  // The reply budget from the next survey on; the routers' buckets start
  // afresh under it.
  void set_budget(const IcmpBudget& budget);

  // The prefix-to-AS table of the surveys from the next one on (null:
  // none); a survey in flight keeps the one it began with.
  void set_as_table(std::shared_ptr<const AsTable> table);

  // A count that grows whenever the snapshot may have changed: a survey
  // ended, the targets changed.
  uint64_t changes() const { return changes_; }

  // Every target's status, in the configuration's order.
  std::vector<TargetStatus> snapshot() const;

  // Surveys the targets as their schedules say until net::stop_requested().
  void run();

 private:
  struct Slot {
    TargetStatus status;
    double due = 0.0;  // monotonic: when its next survey is to begin
  };
  // The survey the scheduler runs now: of slot `index`, as a copy of the
  // slot that takes its outcome.
  struct Current {
    size_t index = 0;
    Slot slot;
    double start = 0.0;  // monotonic
    double delay = 0.0;  // how late it began
    std::string address;
    SurveyPlan plan;
    std::shared_ptr<const AsTable> as_table;  // plan.as_table's
    std::optional<SurveyTask> task;
  };
  void apply_pending(double now);
  // The scheduler's feed.
  SurveyTask* next(double now, bool* more, double* ask_at) override;
  bool finished(SurveyTask& task) override;
  int wake_fd() const override { return wake_[0]; }
  // Starts the survey of slots_[index]: its task, or with an error its
  // record at once (false).
  bool begin_survey(size_t index, double now);
  // The survey's record into current_'s slot, which goes back to slots_.
  void end_survey(SurveyRecord record, int64_t passed_over);
  void wake();

  std::map<ProberKey, std::unique_ptr<Prober>> probers_;
  Pacer pacer_;
  std::unique_ptr<Run> run_;
  std::optional<Current> current_;
  int wake_[2] = {-1, -1};  // a pipe: written when the targets or the budget change
  mutable std::mutex mutex_;  // guards slots_ and pending_
  std::vector<Slot> slots_;
  std::optional<std::vector<TargetConfig>> pending_;
  std::optional<IcmpBudget> pending_budget_;
  std::shared_ptr<const AsTable> as_table_;  // guarded by mutex_
  std::atomic<uint64_t> changes_{0};
};

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_MONITOR_H_
