// The scheduler: the one loop that runs every train the prober sends.  A
// single run, a survey, a campaign (with one destination at a time or
// several in flight) and the exporter's surveys are all survey tasks that
// a feed hands to it.
//
// The loop owns the reply budget's pacer, the window of tasks in flight
// and the spacing of trains on the host's own link.  It waits in one poll
// until the earliest deadline: a train may leave, a wait ends, a pause
// ends, a stop is looked at, the feed has a task due.  Every datagram is
// read once and goes to the task whose destination it is about
// (capture_flight).
//
// A task is in one state with one deadline:
//
//   kPausing   its next train may leave at `deadline` (and when its routers'
//              budget allows: Pacer::earliest);
//   kStarting  its train is charged to the budget and begun, and leaves at
//              `deadline`, after the pause a train alone has before it
//              (the loop makes that pause at once);
//   kWaiting   its train is out; the wait ends at `deadline` if no reply
//              comes (the quiet time), earlier when it has all it can get
//              (wait_ended);
//   kDone      its last train is analysed, or a stop or a failed output
//              ended it.
//
// Sending and analysing a train are transitions that run to their end:
// begin_next_train (kPausing -> kStarting), send_task_train (kStarting ->
// kWaiting) and end_task_train (kWaiting -> kPausing or kDone).
//
// When nothing is out, the loop pauses (in pieces of at most kPausePiece,
// looking at a stop request before each) and counts the pauses at their
// length.  A train alone is charged to its routers' budget, then pauses
// kTrainPause (in one piece, made at once) and leaves.  With several
// destinations in flight the pause comes first, as part of the task's wait
// to be chosen, and a train leaves as soon as it is charged, so that the
// routers see the trains as far apart as the budget has them; a
// destination's first train has no pause (it keeps a destination's own
// trains apart).  A stop request is looked at whenever a train could
// leave: it sends no further train, the trains out finish their wait, and
// every other task ends there.
#ifndef KOVRIN_PROBER_SURVEY_SCHEDULER_H_
#define KOVRIN_PROBER_SURVEY_SCHEDULER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "common/json.h"
#include "prober/base/address.h"
#include "prober/survey/hop_share.h"
#include "prober/survey/pacer.h"
#include "prober/survey/survey_stats.h"

namespace kovrin {

struct Prober;
struct Run;
struct SurveyPlan;

enum class TaskState { kPausing, kStarting, kWaiting, kDone };

enum class TaskKind {
  kSurvey,  // keeps each train (keep_train), paced by the routers' budget
  kSingle,  // the single run: one train, ended (end_train), not paced
  kAwait,   // one train its caller sent: the wait for its replies only
};

// The pause before every train.
constexpr double kTrainPause = 0.3;
// The longest piece of a pause: a stop request is looked at before each.
constexpr double kPausePiece = 0.25;

// One destination's trains: a survey, or the one train of a single run.
struct SurveyTask {
  SurveyTask(Run& r, const SurveyPlan& p) : run(r), plan(p) {}

  Run& run;
  const SurveyPlan& plan;
  TaskKind kind = TaskKind::kSurvey;
  common::JsonWriter* w = nullptr;  // the survey document's open "trains" array, or none
  std::vector<TrainResult> trains;
  SurveySummary summary;
  std::vector<BudgetNote> notes;
  int64_t passed_over = 0;  // replies passed over for their identification
  bool output_failed = false;
  TaskState state = TaskState::kPausing;
  double deadline = 0.0;  // monotonic
  bool timed_out = false;  // kWaiting: its quiet time ran out
  // Called as each train is about to leave (progress lines).
  std::function<void(const SurveyTask&)> on_train;
  size_t tag = 0;  // the feed's own
  Prober* prober = nullptr;  // whose sockets its trains use; nullptr: the scheduler's
  // Asking less (SurveyPlan::borrow, stop_early): the destination's route as its
  // trains found it, what the train out borrowed, whether a route change
  // ended the borrowing, and whether the survey ended before its planned
  // trains as no further train could change its verdict.
  std::vector<Address> route;
  BorrowedHops borrowed;
  bool share_ended = false;
  bool stopped_early = false;
};

// The transitions.  now is the monotonic time as the scheduler knows it.
// start_task: the task's first train may leave at once (as far as its
// pause goes); what earlier trains of another destination told the wait
// is let go.
void start_task(SurveyTask& task, double now);
// What the task's next train borrows from share at now: nothing unless it
// is a survey that asks less, knows its route and saw no route change.
BorrowedHops next_borrowing(const SurveyTask& task, const HopShare* share, double now);
// The time at which a kPausing task's next train may leave: its deadline,
// and for a survey the budget of the routers it is expected to ask (from
// its first hop asked on, with share).
double next_train_at(const SurveyTask& task, const Pacer& pacer, double now, const HopShare* share = nullptr);
// kPausing -> kStarting: the train is planned (what it borrows from share),
// charged to the routers it asks (at now) and begun; it leaves `pause`
// later (kTrainPause, the pause before a train).
void begin_next_train(SurveyTask& task, Prober& prober, Pacer& pacer, double now, double pause,
                      const HopShare* share = nullptr);
// kStarting -> kWaiting: the train is sent, its polls taking the replies of
// every run of flight (which holds task.run).
void send_task_train(SurveyTask& task, Prober& prober, struct Flight& flight);
// kWaiting -> kPausing or kDone: the train's wait is over; it is ended and
// kept (lending its hops to share).  A survey whose trains have all run,
// whose verdict no further train could change (when it asks less), whose
// output failed or whose name lookups a stop cut short is done, as is a
// single run.
void end_task_train(SurveyTask& task, Prober& prober, Pacer& pacer, HopShare* share = nullptr);
// A kPausing task's next train may leave the plan's pause after now.
void pause_task(SurveyTask& task, double now);
// Ends a task that is not waiting: no further train.
void stop_task(SurveyTask& task);
// True when every train of the task ran, whole (a stop during the last
// train's name lookups leaves it without some of its names).
bool task_whole(const SurveyTask& task);

// What hands tasks to the scheduler.
class TaskFeed {
 public:
  virtual ~TaskFeed() = default;
  // A task to start now, or nullptr.  With nullptr, *more says whether the
  // feed may have tasks later, and *ask_at (monotonic) when to ask again
  // at the latest (it is asked again after every task that ends, too).
  // Never asked while a stop is requested.
  virtual SurveyTask* next(double now, bool* more, double* ask_at) = 0;
  // A task is done (its state kDone): false ends the schedule (output that
  // cannot be written).
  virtual bool finished(SurveyTask& task) = 0;
  // A descriptor that becomes readable when the feed has news (a reload),
  // so that an idle schedule wakes for it; -1: none.
  virtual int wake_fd() const { return -1; }
};

// Why the next train has not left yet, as a watcher is told.
enum class TrainWait {
  kNone,     // no train is ready to leave: every task is waiting for replies, or none is in flight
  kPause,    // its pause before a train (or --pause)
  kBudget,   // a router it asks has no reply left in its budget for now
  kLink,     // the host's link still carries the last train
  kHeld,     // the watcher holds sending
};

struct NextTrain {
  const SurveyTask* task = nullptr;  // the task whose train leaves next; nullptr: kNone
  double at = 0.0;                   // monotonic
  TrainWait why = TrainWait::kNone;
};

// What watches a schedule as it runs (the live view).  It is shown the
// tasks between the loop's steps, when it asks to be, and never while a
// train is being sent or analysed: it reads what the tasks hold, never the
// sockets.  It may hold the sending of trains, and the loop wakes for its
// input descriptor.
class ScheduleWatcher {
 public:
  virtual ~ScheduleWatcher() = default;
  // When it wants to look next (monotonic); it is also shown every train
  // that leaves or ends.
  virtual double next_look() const = 0;
  // The tasks in flight as they are now, and the next train.
  virtual void look(const std::vector<SurveyTask*>& tasks, const NextTrain& next, double now) = 0;
  // A descriptor that becomes readable when it has input (the terminal's
  // keys); -1: none.
  virtual int input_fd() const { return -1; }
  // True while it holds the sending of trains.
  virtual bool holding() const { return false; }
};

class Scheduler {
 public:
  // window: the most tasks in flight at once (a campaign's --jobs).  A
  // scheduler without a prober of its own (nullptr) runs tasks that name
  // theirs, one at a time.
  Scheduler(Prober& prober, Pacer& pacer, int window) : Scheduler(&prober, pacer, window) {}
  Scheduler(Prober* prober, Pacer& pacer, int window);

  // Runs the feed's tasks (each started unless the feed hands it over
// waiting already) until it has none left and every task is done,
  // or a stop request ends them (true), or a feed's finished() failed
  // (false).
  bool run(TaskFeed& feed);

  // True when a stop request ended the schedule.
  bool stopped() const { return stopping_; }

  // The watcher of the schedule from now on (nullptr: none).
  void watch(ScheduleWatcher* watcher) { watcher_ = watcher; }

 private:
  // What a step of the loop came to: go on with the step after it, go
  // round the loop again, or end it (a feed's finished() failed).
  enum class Step { kOn, kAgain, kFailed };
  // New tasks from the feed while the window has room.
  void fill(TaskFeed& feed);
  // Ends the first train whose wait is over.
  Step end_a_wait(TaskFeed& feed);
  // A stop requested: the tasks not waiting end.
  Step look_at_stop(TaskFeed& feed);
  // The task whose next train may leave soonest, and when.
  SurveyTask* choose(double* when);
  // Charges, begins and sends the chosen task's next train.
  void start_train(SurveyTask& task);
  bool finish(TaskFeed& feed, size_t at);
  void send(SurveyTask& task);
  void sleep_until(double deadline, const TaskFeed& feed);
  void wait_for_replies(double deadline);
  // Shows the watcher the tasks when it is due, or `now_due` says so.
  void show(bool now_due);

  NextTrain next_{};  // as choose() last found it

  Prober& prober_of(const SurveyTask& task) const { return task.prober != nullptr ? *task.prober : *prober_; }

  Prober* prober_;
  Pacer& pacer_;
  size_t window_;
  std::vector<SurveyTask*> tasks_;
  double now_ = 0.0;        // monotonic, as last read or counted
  bool clock_stale_ = true;  // time has passed since now_ was read
  bool stopping_ = false;
  bool more_ = true;       // the feed may have tasks later
  double ask_at_ = 0.0;    // monotonic: the feed is asked again by then
  double link_free_ = 0.0;  // monotonic: the host's link has passed the last train
  double host_link_ = 0.0;  // the longest first-hop gap seen
  HopShare share_;          // the hops its trains measured, for later ones to borrow
  ScheduleWatcher* watcher_ = nullptr;
};

// The feed of one task.
class SingleTaskFeed : public TaskFeed {
 public:
  explicit SingleTaskFeed(SurveyTask& task) : task_(task) {}
  SurveyTask* next(double now, bool* more, double* ask_at) override;
  bool finished(SurveyTask&) override { return true; }

 private:
  SurveyTask& task_;
  bool given_ = false;
};

// The single run: run's train (begun with begin_train) sent through prober
// after its pause, its replies waited for and, when a time-exceeded reply
// was captured, analysed.
void probe_once(Prober& prober, Run& run);

// The wait after run's train, sent a moment ago by the caller (its wait
// begun with begin_wait), as the scheduler makes it for a lone train; the
// train's end is the caller's.
void await_train(Prober& prober, Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_SCHEDULER_H_
