/*
 * Passes surveys between the link thread and the runner thread. Exchange is a mutex-guarded queue
 * of taken items and a list of finished outcomes, with a nonblocking pipe whose byte wakes the
 * runner. AgentFeed is the scheduler's feed for one prober kind. next() peeks and pops items of
 * its kind and resolves each destination on a scratch run. An item needing no survey is answered
 * at once, and one whose address is already in flight is held back. Other items start a Job.
 * finished() turns the job into a campaign line and posts it as an outcome for the link's
 * take_outcomes.
 */
#include "agent/agent_feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/survey/campaign_job.h"
#include "prober/survey/campaign_lines.h"
#include "prober/survey/campaign_targets.h"

namespace kovrin::agent {

// Bit 0 is ICMP and bit 1 is flow-stable, so ICMP and flow-stable gives 3; kinds range over 0 to
// 3.
int prober_kind(const PlanValues& v) { return (v.use_icmp ? 1 : 0) | (v.stable_flow ? 2 : 0); }

Exchange::Exchange() {
  // Nonblocking, so a write never stalls the link thread and drain_wake's read loop ends once the
  // pipe is empty.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) fatal("pipe2");
}

Exchange::~Exchange() {
  close(pipe_[0]);
  close(pipe_[1]);
}

void Exchange::put_item(TakenItem item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  const char b = 'w';
  // A full pipe has a wake-up in it already.
  (void)!write(pipe_[1], &b, 1);
}

// Swapping under one lock hands over every outcome posted so far and leaves the list empty.
std::vector<ItemOutcome> Exchange::take_outcomes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ItemOutcome> out;
  out.swap(outcomes_);
  return out;
}

std::optional<int> Exchange::front_kind() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return std::nullopt;
  return items_.front().kind;
}

std::optional<TakenItem> Exchange::pop_front() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return std::nullopt;
  TakenItem t = std::move(items_.front());
  items_.pop_front();
  return t;
}

void Exchange::put_outcome(ItemOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

// Each waiting item becomes a stopped outcome with no line, which the link gives back to the
// server instead of publishing.
void Exchange::return_waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TakenItem& t : items_) {
    ItemOutcome o;
    o.handle = t.handle;
    o.id = t.item.id;
    o.campaign = t.item.campaign;
    o.stopped = true;
    o.why = "stopped before its first train";
    outcomes_.push_back(std::move(o));
  }
  items_.clear();
}

size_t Exchange::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

// Reads until read returns 0 or fails with nothing left, clearing all pending wake-ups at once.
void Exchange::drain_wake() {
  char buf[64];
  while (read(pipe_[0], buf, sizeof buf) > 0) {
  }
}

// An item being surveyed: the item (whose plans the task refers to), its
// run and its job.
struct AgentFeed::Running {
  // Held by pointer so the plans the job refers to keep their address while running_ changes.
  std::unique_ptr<TakenItem> taken;
  std::unique_ptr<Run> run;
  std::unique_ptr<Job> job;
  Target target;
};

namespace {

// The item's target as a line of a targets file: one address or host name
// when it has no blank in it.
Target item_target(const WorkItem& item) {
  Target t;
  t.text = item.target;
  t.line = 1;
  // whole is true only when the text has no whitespace: "example.org" is whole, "a b" is not.
  t.whole = item.target.find_first_of(" \t\r\v\f") == std::string::npos;
  return t;
}

// The line as published: the campaign line without its newline.
std::string without_newline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

AgentFeed::AgentFeed(Exchange& exchange, Prober& prober, int kind)
    : exchange_(exchange), prober_(prober), kind_(kind), scratch_(new Run()) {}

AgentFeed::~AgentFeed() = default;

// A stopped outcome gets no line, since it is to be handed out again rather than published.
void AgentFeed::answer_without_survey(const TakenItem& taken, Run& run, const char* why, bool complete,
                                      bool stopped) {
  ItemOutcome o;
  o.handle = taken.handle;
  o.id = taken.item.id;
  o.campaign = taken.item.campaign;
  o.complete = complete;
  o.stopped = stopped;
  o.why = why != nullptr ? why : "";
  if (!stopped) {
    o.line = without_newline(
        campaign_line(run, taken.plans.survey, item_target(taken.item), run.plan.dst_ip, why, std::string(), complete));
  }
  exchange_.put_outcome(std::move(o));
}

// Defaults: more work may come, and the scheduler asks again within a second.
SurveyTask* AgentFeed::next(double now, bool* more, double* ask_at) {
  exchange_.drain_wake();
  *more = true;
  *ask_at = now + 1.0;
  for (;;) {
    if (net::stop_requested()) {
      *more = false;
      return nullptr;
    }
    if (held_ == nullptr) {
      const std::optional<int> kind = exchange_.front_kind();
      if (!kind) return nullptr;  // woken when items come
      if (*kind != kind_) {
        // Another way of sending is next: this schedule ends once its
        // surveys have.
        if (running_.empty()) *more = false;
        return nullptr;
      }
      // The link thread only appends, so the item just seen at the front is still there.
      auto taken = std::make_unique<TakenItem>(*exchange_.pop_front());
      Start start;
      Run& probe = *scratch_;
      probe.plan = taken->plans.run;
      start_destination(prober_, probe, taken->plans.survey, item_target(taken->item), &start);
      if (!start.survey) {
        answer_without_survey(*taken, probe, start.why, start.outcome.complete, start.outcome.stopped);
        // An item answered without a survey does not end this call; the next item is tried.
        continue;
      }
      // Stored in the plans so that begin copies the resolved address into the survey's run.
      taken->plans.run.dst_ip = start.d.addr;
      held_ = std::move(taken);
    }
    // Two surveys to one address are not kept apart by their marks alone.
    for (const auto& r : running_) {
      // Example: an item to the same address as a survey in flight stays held, and the scheduler
      // asks again in half a second.
      if (r->run->plan.dst_ip == held_->plans.run.dst_ip) {
        *ask_at = now + 0.5;
        return nullptr;
      }
    }
    return begin(std::move(held_));
  }
}

SurveyTask* AgentFeed::begin(std::unique_ptr<TakenItem> taken) {
  auto r = std::make_unique<Running>();
  r->taken = std::move(taken);
  r->target = item_target(r->taken->item);
  r->run.reset(new Run());
  r->run->plan = r->taken->plans.run;
  r->run->trains_begun = 1;  // every train draws a mark of its own
  r->job = std::make_unique<Job>(*r->run, r->taken->plans.survey);
  begin_job_document(*r->job, r->taken->plans.survey);
  // The tag carries the link's handle, so the task can be traced back to its item.
  r->job->task.tag = r->taken->handle;
  running_.push_back(std::move(r));
  // The pointer stays valid until finished() erases its Running.
  return &running_.back()->job->task;
}

bool AgentFeed::finished(SurveyTask& task) {
  // task must be one returned by begin and not yet finished, since the match is dereferenced
  // unchecked.
  const auto at = std::find_if(running_.begin(), running_.end(),
                               [&](const auto& r) { return &r->job->task == &task; });
  Running& r = **at;
  Outcome outcome;
  const char* why = nullptr;
  const std::string line = end_job_line(*r.job, r.taken->plans.survey, r.target, &outcome, &why);
  ItemOutcome o;
  o.handle = r.taken->handle;
  o.id = r.taken->item.id;
  o.campaign = r.taken->item.campaign;
  o.complete = outcome.complete;
  o.stopped = outcome.stopped;
  o.why = why != nullptr ? why : "";
  if (!o.stopped) o.line = without_newline(line);
  exchange_.put_outcome(std::move(o));
  // Erasing destroys the job, run and item together, after the outcome has been posted.
  running_.erase(at);
  return true;
}

}  // namespace kovrin::agent
