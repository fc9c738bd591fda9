#include "exporter/monitor.h"

#include <cstdio>
#include <thread>

#include "prober/base/address.h"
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

constexpr double kSleepStepSec = 0.05;

// The values of a target's plans (plan_values), with the budget all the
// exporter's surveys keep to and the route's source address.
PlanValues target_values(const TargetConfig& t, const IcmpBudget& budget) {
  PlanValues v = plan_values(t);
  v.budget_off = budget.off;
  v.budget_rate = budget.rate;
  v.budget_burst = budget.burst;
  v.self_ip = net::unbound_stream_address();
  return v;
}

}  // namespace

ProberKey prober_key(const TargetConfig& t) { return ProberKey{t.icmp, t.stable_flow}; }

Monitor::Monitor(std::map<ProberKey, std::unique_ptr<Prober>> probers, const IcmpBudget& budget)
    : probers_(std::move(probers)), pacer_(budget), run_(new Run()) {}

Monitor::~Monitor() = default;

void Monitor::set_targets(const std::vector<TargetConfig>& targets) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = targets;
  ++changes_;
}

void Monitor::set_budget(const IcmpBudget& budget) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_budget_ = budget;
}

std::vector<TargetStatus> Monitor::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TargetStatus> out;
  out.reserve(slots_.size());
  for (const Slot& s : slots_) {
    // A target that a reload took away is gone at once, though its slot
    // waits for the survey running now.
    bool kept = !pending_;
    for (size_t i = 0; !kept && i < pending_->size(); ++i) kept = (*pending_)[i] == s.status.config;
    if (kept) out.push_back(s.status);
  }
  return out;
}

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

void Monitor::run() {
  for (;;) {
    if (net::stop_requested()) return;
    const double now = monotonic_time();
    apply_pending(now);
    // The target most overdue goes first; slots_ changes only here, in
    // this thread, so its index stays good outside the lock.
    size_t next = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (next == slots_.size() || slots_[i].due < slots_[next].due) next = i;
    }
    if (next == slots_.size() || slots_[next].due > now) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kSleepStepSec));
      continue;
    }
    Slot copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      copy = slots_[next];
    }
    survey(copy, now);
    if (net::stop_requested()) return;  // a survey cut short is no survey
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[next] = std::move(copy);
    ++changes_;
  }
}

void Monitor::survey(Slot& slot, double now) {
  TargetStatus& st = slot.status;
  const TargetConfig& t = st.config;
  const double start_mono = monotonic_time();
  // Fixed-rate schedule: the next survey is due an interval after this one
  // was due; one that fell more than an interval behind starts from now.
  const double delay = now - slot.due;
  slot.due += t.interval_sec;
  if (slot.due < now) slot.due = now + t.interval_sec;

  PlanValues settings = target_values(t, pacer_.budget());
  SurveyRecord record;
  int64_t passed_over = 0;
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
    record.address = format_address(d.addr, shown);
    Run& run = *run_;
    run.plan = run_plan(settings);
    run.trains_begun = 0;
    if (check_probeable(*prober, run.plan, d.addr, why, sizeof why) != ProbeCheck::kProbeable) {
      record.error = why;
    } else {
      const SurveyPlan plan = survey_plan(settings);
      SurveyTask task(run, plan);
      SingleTaskFeed feed(task);
      Scheduler(*prober, pacer_, 1).run(feed);
      passed_over = task.passed_over;
      record = record_survey(task.summary, record.address);
    }
  }
  record.done = true;
  record.end_time = get_time();
  record.duration_sec = monotonic_time() - start_mono;
  record.start_delay_sec = delay;

  if (record.trains == 0) {
    ++st.surveys_error;
  } else if (record.success) {
    ++st.surveys_ok;
  } else {
    ++st.surveys_no_result;
  }
  st.replies_passed_over += static_cast<uint64_t>(passed_over);
  if (record.success && st.last.success && route_changed(st.last.route, record.route)) ++st.route_changes;
  // A failed survey keeps the route to compare the next one with.
  if (!record.success) record.route = st.last.route;
  if (record.success) {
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
}

}  // namespace kovrin::exporter
