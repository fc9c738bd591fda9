// The agent's two sides and what passes between them.
//
// The link (a thread of its own) takes work items from the server and
// answers them; the runner (the main thread) runs them through the
// prober's scheduler, as a campaign's destinations are run: up to the
// agent's jobs at once, paced by one reply budget, each item's line made
// as kovrin --targets makes it.  The Exchange holds the items taken and
// not yet begun, and the outcomes not yet answered; a pipe wakes the
// runner when items come.
#ifndef KOVRIN_AGENT_AGENT_FEED_H_
#define KOVRIN_AGENT_AGENT_FEED_H_

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/work_item.h"
#include "prober/survey/scheduler.h"

namespace kovrin {
struct Job;
struct Prober;
}  // namespace kovrin

namespace kovrin::agent {

// The probers an agent opens, one per way of sending (kovrin's identity of
// a train depends on them): UDP or ICMP (-c), flow-stable or not (-f).
constexpr int kProberKinds = 4;
int prober_kind(const PlanValues& v);

// An item taken from the server, with its plans.
struct TakenItem {
  uint64_t handle = 0;  // the link's, to answer the item by
  WorkItem item;
  ItemPlans plans;
  int kind = 0;  // prober_kind of its plans
};

// What became of an item.
struct ItemOutcome {
  uint64_t handle = 0;
  std::string id;
  std::string campaign;
  std::string line;       // its campaign line, without the newline
  bool complete = false;  // the line's final outcome
  bool stopped = false;   // a stop cut it short: to be handed out again, not published
  std::string why;        // the line's error, for the log
};

class Exchange {
 public:
  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The link's side.
  void put_item(TakenItem item);
  std::vector<ItemOutcome> take_outcomes();
  // The runner's side.
  std::optional<int> front_kind();
  std::optional<TakenItem> pop_front();
  void put_outcome(ItemOutcome outcome);
  // Items taken and not begun, each as the outcome of a stop (the runner,
  // when it stops).
  void return_waiting();
  size_t waiting();
  int wake_fd() const { return pipe_[0]; }
  void drain_wake();

 private:
  std::mutex mutex_;
  std::deque<TakenItem> items_;
  std::vector<ItemOutcome> outcomes_;
  int pipe_[2] = {-1, -1};
};

// The scheduler's feed of the items of one way of sending: it hands out
// the exchange's items in the order they came while they are of that
// kind, and ends the schedule (no more tasks) once an item of another kind
// is first and nothing of this kind is in flight, so that the runner
// starts a schedule with that kind's prober.
class AgentFeed : public TaskFeed {
 public:
  AgentFeed(Exchange& exchange, Prober& prober, int kind);
  ~AgentFeed() override;

  SurveyTask* next(double now, bool* more, double* ask_at) override;
  bool finished(SurveyTask& task) override;
  int wake_fd() const override { return exchange_.wake_fd(); }

 private:
  struct Running;
  // The item's line at once, without a survey; its outcome to the link.
  void answer_without_survey(const TakenItem& taken, Run& run, const char* why, bool complete, bool stopped);
  SurveyTask* begin(std::unique_ptr<TakenItem> taken);

  Exchange& exchange_;
  Prober& prober_;
  int kind_;
  std::unique_ptr<TakenItem> held_;  // resolved, waiting for its address's survey in flight to end
  std::vector<std::unique_ptr<Running>> running_;
  std::unique_ptr<Run> scratch_;
};

}  // namespace kovrin::agent

#endif  // KOVRIN_AGENT_AGENT_FEED_H_
