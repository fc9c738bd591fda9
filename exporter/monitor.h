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
#include "prober/run/prober.h"
#include "prober/survey/pacer.h"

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

class Monitor {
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
  void apply_pending(double now);
  void survey(Slot& slot, double now);

  std::map<ProberKey, std::unique_ptr<Prober>> probers_;
  Pacer pacer_;
  std::unique_ptr<Run> run_;
  mutable std::mutex mutex_;  // guards slots_ and pending_
  std::vector<Slot> slots_;
  std::optional<std::vector<TargetConfig>> pending_;
  std::optional<IcmpBudget> pending_budget_;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_MONITOR_H_
