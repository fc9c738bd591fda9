/*
 * Surveys the configured targets one at a time on the scheduler's thread, as the SurveyTask source
 * passed to Scheduler::run. Other threads call set_targets, set_budget, set_as_table and snapshot
 * under mutex_. Changes are parked in pending_ and pending_budget_, and a byte on the wake pipe
 * rouses the scheduler. next() drains the pipe, applies pending changes, picks the most overdue
 * slot and starts it through begin_survey. finished or end_survey then records the result and
 * writes the slot copy held in current_ back into slots_.
 */
#include "exporter/monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "prober/base/address.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/clock.h"
#include "prober/run/destination.h"
#include "prober/run/plan.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/survey/scheduler.h"
#include "prober/survey/survey.h"

namespace kovrin::exporter {

namespace {

// The values of a target's plans (plan_values), with the budget all the
// exporter's surveys keep to and the route's source address.
PlanValues target_values(const TargetConfig& t, const IcmpBudget& budget) {
  PlanValues v = plan_values(t);
  v.budget_off = budget.off;
  v.budget_rate = budget.rate;
  v.budget_burst = budget.burst;
  // The exporter's series count every train of a survey from every hop.
  v.ask_borrow = v.ask_stop = false;
  v.self_ip = net::unbound_stream_address();
  return v;
}

}  // namespace

// Probers are keyed by protocol and stable_flow, and begin_survey looks a target's prober up by
// this key.
ProberKey prober_key(const TargetConfig& t) { return ProberKey{t.icmp, t.stable_flow}; }

// Both pipe ends are made non-blocking, so wake() never blocks on a full pipe and next()'s drain
// loop stops once the pipe is empty.
Monitor::Monitor(std::map<ProberKey, std::unique_ptr<Prober>> probers, const IcmpBudget& budget)
    : probers_(std::move(probers)), pacer_(budget), run_(new Run()) {
  if (pipe(wake_) != 0) fatal("pipe");
  for (int fd : wake_) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      fatal("fcntl");
    }
  }
}

Monitor::~Monitor() {
  for (int fd : wake_) close(fd);
}

// A newer list replaces any list not yet applied; only the latest one reaches apply_pending.
void Monitor::set_targets(const std::vector<TargetConfig>& targets) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = targets;
  ++changes_;
  wake();
}

void Monitor::set_budget(const IcmpBudget& budget) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_budget_ = budget;
  wake();
}

std::vector<TargetStatus> Monitor::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TargetStatus> out;
  out.reserve(slots_.size());
  for (const Slot& s : slots_) {
    // A target that a reload took away is gone at once, though its slot
    // waits for the survey running now.
    bool kept = !pending_;
    // Targets match by whole-config equality, so a target with any field edited counts as a new
    // one.
    for (size_t i = 0; !kept && i < pending_->size(); ++i) kept = (*pending_)[i] == s.status.config;
    if (kept) out.push_back(s.status);
  }
  return out;
}

void Monitor::set_as_table(std::shared_ptr<const AsTable> table) {
  std::lock_guard<std::mutex> lock(mutex_);
  as_table_ = std::move(table);
}

// Slots are rebuilt in the new list's order. A config equal to an old one keeps that old slot,
// with its counters, last record and due time; when several old slots match, the last wins. A new
// target is due at once.
void Monitor::apply_pending(double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_budget_) {
    pacer_ = Pacer(*pending_budget_);
    pending_budget_.reset();
  }
  if (!pending_) return;
  std::vector<Slot> next;
  for (const TargetConfig& t : *pending_) {
    Slot slot;
    slot.status.config = t;
    slot.due = now;
    for (const Slot& old : slots_) {
      if (old.status.config == t) slot = old;
    }
    next.push_back(std::move(slot));
  }
  slots_ = std::move(next);
  pending_.reset();
  ++changes_;
}

void Monitor::wake() {
  const char byte = 1;
  // A full pipe has woken the scheduler already.
  if (wake_[1] >= 0 && write(wake_[1], &byte, 1) < 0) {
  }
}

void Monitor::run() {
  Scheduler scheduler(nullptr, pacer_, 1);
  scheduler.run(*this);
}

// With no target it returns null without setting ask_at; with none due yet, it returns null and
// asks to be called again at the earliest due time.
SurveyTask* Monitor::next(double, bool* more, double* ask_at) {
  *more = true;
  char drained[64];
  // Drains every wake byte so a burst of changes causes one pass.
  while (wake_[0] >= 0 && read(wake_[0], drained, sizeof drained) > 0) {
  }
  for (;;) {
    const double now = monotonic_time();
    apply_pending(now);
    // The target most overdue goes first; slots_ changes only in this
    // thread, so its index stays good outside the lock.
    size_t next = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (next == slots_.size() || slots_[i].due < slots_[next].due) next = i;
    }
    if (next == slots_.size()) return nullptr;
    if (slots_[next].due > now) {
      *ask_at = slots_[next].due;
      return nullptr;
    }
    // A target that could not start has already been recorded by begin_survey, so the loop moves
    // on to the next overdue slot.
    if (begin_survey(next, now)) return &*current_->task;
  }
}

// The slot is copied under the lock and changed only in current_ until end_survey writes it back.
bool Monitor::begin_survey(size_t index, double now) {
  current_.emplace();
  Current& c = *current_;
  c.index = index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c.slot = slots_[index];
  }
  const TargetConfig& t = c.slot.status.config;
  c.start = monotonic_time();
  // Fixed-rate schedule: the next survey is due an interval after this one
  // was due; one that fell more than an interval behind starts from now.
  c.delay = now - c.slot.due;
  // Due 100, interval 60, now 105: delay 5, next due 160. At now 250, 160 is past, so next due is
  // 310.
  c.slot.due += t.interval_sec;
  if (c.slot.due < now) c.slot.due = now + t.interval_sec;

  PlanValues settings = target_values(t, pacer_.budget());
  SurveyRecord record;
  // Each failure below ends the survey with no trains, which end_survey counts as an error.
  const Destination d = resolve_destination(t.destination.c_str(), t.family);
  Prober* prober = nullptr;
  if (auto it = probers_.find(prober_key(t)); it != probers_.end()) prober = it->second.get();
  char why[128] = "";
  if (d.outcome != DestinationOutcome::kAddress) {
    record.error = d.error;
  } else if (prober == nullptr) {
    record.error = "its protocol's sockets were not opened at start: restart the exporter";
  } else {
    settings.dst_ip = d.addr;
    char shown[kAddressTextSize];
    c.address = record.address = format_address(d.addr, shown);
    Run& run = *run_;
    run.plan = run_plan(settings);
    run.trains_begun = 0;
    if (check_probeable(*prober, run.plan, d.addr, why, sizeof why) != ProbeCheck::kProbeable) {
      record.error = why;
    } else {
      c.plan = survey_plan(settings);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Holding its own shared_ptr keeps the table alive for the whole survey even if
        // set_as_table replaces it.
        c.as_table = as_table_;
      }
      c.plan.as_table = c.as_table.get();
      c.task.emplace(run, c.plan);
      c.task->prober = prober;
      return true;
    }
  }
  // The record has trains 0 and no passed-over replies.
  end_survey(std::move(record), 0);
  return false;
}

bool Monitor::finished(SurveyTask& task) {
  // A survey cut short by a stop is no survey.
  if (net::stop_requested()) {
    current_.reset();
    return true;
  }
  end_survey(record_survey(task.summary, current_->address), task.passed_over);
  return true;
}

void Monitor::end_survey(SurveyRecord record, int64_t passed_over) {
  Slot& slot = current_->slot;
  TargetStatus& st = slot.status;
  const TargetConfig& t = st.config;
  record.done = true;
  record.end_time = get_time();
  record.duration_sec = monotonic_time() - current_->start;
  record.start_delay_sec = current_->delay;

  // Zero trains means nothing was sent: resolution, the prober or the probe check failed.
  if (record.trains == 0) {
    ++st.surveys_error;
  } else if (record.success) {
    ++st.surveys_ok;
  } else {
    ++st.surveys_no_result;
  }
  st.replies_passed_over += static_cast<uint64_t>(passed_over);
  // Only two successful surveys in a row are compared.
  if (record.success && st.last.success && route_changed(st.last.route, record.route)) ++st.route_changes;
  // A failed survey keeps the route to compare the next one with.
  if (!record.success) record.route = st.last.route;
  if (record.success) {
    // The rate is logged back in Mbit/s: 1,375,000 × 8 / 1e6 = 11.
    std::fprintf(stderr,
                 "kovrin-exporter: %s: survey of %s: %d of %d trains worked in %.1f s; bottleneck %s%d, %.3f "
                 "Mbit/s\n",
                 t.name.c_str(), record.address.c_str(), record.trains_worked, record.trains, record.duration_sec,
                 record.bottleneck_ttl > 0 ? "TTL " : "none ", record.bottleneck_ttl,
                 record.bottleneck_rate_bytes * 8.0 / 1e6);
  } else {
    std::fprintf(stderr, "kovrin-exporter: %s: survey failed: %s\n", t.name.c_str(),
                 record.error.empty() ? "no train worked" : record.error.c_str());
  }
  st.last = std::move(record);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy carries the advanced due time and the new record, and returns to the index taken in
    // begin_survey.
    slots_[current_->index] = std::move(slot);
    ++changes_;
  }
  current_.reset();
}

}  // namespace kovrin::exporter
