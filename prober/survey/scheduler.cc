#include "prober/survey/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "prober/platform/net.h"
#include "prober/run/capture.h"
#include "prober/run/clock.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/train.h"
#include "prober/survey/survey.h"

namespace kovrin {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// The longest sleep while trains are out and another could leave: a stop
// request is looked at after it.
constexpr double kLongestSleep = 0.25;
// A train's load block takes at most this long on the host's own link, as
// far as the spacing of two trains goes.
constexpr double kLongestHostLink = 1.0;
// At most this many polls drain the sockets before the waits of several
// trains out are judged (a poll reads up to kPollBatch datagrams a socket).
constexpr int kDrainBatches = 64;
// Deadlines closer than this are due: pauses are made in whole
// microseconds.
constexpr double kDue = 2e-6;

bool paced(const SurveyTask& task, const Pacer& pacer) { return task.kind == TaskKind::kSurvey && !pacer.budget().off; }

}  // namespace

void start_task(SurveyTask& task, double now) {
  // What earlier trains tell a train's wait is of this path only.
  if (task.kind == TaskKind::kSurvey) task.run.wait_history = WaitHistory{};
  task.route.clear();
  task.borrowed = BorrowedHops{};
  task.share_ended = false;
  task.stopped_early = false;
  task.state = TaskState::kPausing;
  task.deadline = now;
}

BorrowedHops next_borrowing(const SurveyTask& task, const HopShare* share, double now) {
  if (share == nullptr || task.kind != TaskKind::kSurvey || !task.plan.borrow || task.share_ended ||
      task.route.empty()) {
    return BorrowedHops{};
  }
  const int remaining = task.plan.trains - static_cast<int>(task.trains.size());
  const int32_t step = borrow_limit(task.summary);
  const int32_t limit =
      borrow_limit(task.summary, settle_hops(task.trains, remaining, task.plan.min_rate, task.plan.min_conf));
  BorrowedHops b = share->plan(task.run.plan.dst_ip, task.route, limit, now);
  // Tied where the first hop asked is before the first choke point.
  if (b.first_hop > 0 && b.first_hop < step) find_seam(task.trains, b);
  return b;
}

double next_train_at(const SurveyTask& task, const Pacer& pacer, double now, const HopShare* share) {
  if (task.state != TaskState::kPausing) return task.deadline;
  if (!paced(task, pacer)) return task.deadline;
  const int32_t first_hop = next_borrowing(task, share, now).first_hop;
  return std::max(task.deadline, pacer.earliest(task.run.plan.dst_ip, now, first_hop));
}

void begin_next_train(SurveyTask& task, Prober& prober, Pacer& pacer, double now, double pause,
                      const HopShare* share) {
  Run& run = task.run;
  if (task.kind == TaskKind::kSurvey) {
    task.borrowed = next_borrowing(task, share, now);
    run.plan.first_ttl = task.borrowed.first_hop + 1;
  }
  if (paced(task, pacer)) pacer.charge(run.plan.dst_ip, now, task.borrowed.first_hop);
  // A single run's train was begun by its caller.
  if (task.kind == TaskKind::kSurvey) begin_train(run, prober.ip_id_base);
  if (run.plan.verbose != nullptr) {
    std::fprintf(run.plan.verbose, "probe_once() with [%d %d]\n", run.plan.udp_pkt_num, run.plan.delay_num);
  }
  task.state = TaskState::kStarting;
  task.deadline = now + pause;
}

void send_task_train(SurveyTask& task, Prober& prober, Flight& flight) {
  send_train(prober, task.run, flight);
  task.state = TaskState::kWaiting;
  task.timed_out = false;
  task.deadline = wait_deadline(task.run);
}

void end_task_train(SurveyTask& task, Prober& prober, Pacer& pacer, HopShare* share) {
  Run& run = task.run;
  if (task.kind == TaskKind::kAwait) {
    task.state = TaskState::kDone;
    return;
  }
  end_train(run);
  task.passed_over += run.capture.foreign_id_count;
  if (task.kind != TaskKind::kSurvey) {
    task.state = TaskState::kDone;
    return;
  }
  keep_train(prober, pacer, task, share);
  // Output that cannot be written ends the survey: no train is sent for a
  // record that is lost.
  if (task.w != nullptr && (std::fflush(task.w->out) != 0 || std::ferror(task.w->out))) task.output_failed = true;
  const int remaining = task.plan.trains - static_cast<int>(task.trains.size());
  if (remaining > 0 && task.plan.stop_early &&
      verdict_settled(task.trains, task.summary, remaining, task.plan.min_rate, task.plan.min_conf)) {
    task.stopped_early = task.summary.stopped_early = true;
  }
  if (remaining <= 0 || task.stopped_early || task.output_failed || run.names_stopped) {
    task.state = TaskState::kDone;
    return;
  }
  task.state = TaskState::kPausing;
}

void pause_task(SurveyTask& task, double now) { task.deadline = now + task.plan.pause_sec; }

void stop_task(SurveyTask& task) { task.state = TaskState::kDone; }

bool task_whole(const SurveyTask& task) {
  const int wanted = task.kind == TaskKind::kSurvey ? task.plan.trains : 1;
  const bool all = task.kind != TaskKind::kSurvey || static_cast<int>(task.trains.size()) == wanted ||
                   task.stopped_early;
  return all && !task.run.names_stopped && !task.output_failed;
}

Scheduler::Scheduler(Prober* prober, Pacer& pacer, int window)
    : prober_(prober), pacer_(pacer), window_(static_cast<size_t>(std::clamp(window, 1, kMaxJobs))) {}

bool Scheduler::finish(TaskFeed& feed, size_t at) {
  SurveyTask& task = *tasks_[at];
  tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(at));
  if (task.kind == TaskKind::kSurvey) pacer_.forget(task.run.plan.dst_ip);
  return feed.finished(task);
}

void Scheduler::send(SurveyTask& task) {
  Flight flight;
  for (SurveyTask* t : tasks_) {
    if (t->state == TaskState::kWaiting) flight.runs[flight.count++] = &t->run;
  }
  const bool others = flight.count > 0;
  flight.runs[flight.count++] = &task.run;
  // The host's link is shared only with the trains of other destinations:
  // alone, a train needs no spacing and no clock readings for it.
  const bool spaced = window_ > 1;
  const double start = spaced ? monotonic_time() : 0.0;
  send_task_train(task, prober_of(task), flight);
  if (spaced) {
    const double end = monotonic_time();
    // Replies to the other runs stored between load packets start their
    // quiet time now.
    if (others) restamp(flight, end);
    link_free_ = start + std::max(end - start, host_link_);
    now_ = end;
  }
  clock_stale_ = true;
}

void Scheduler::sleep_until(double deadline, const TaskFeed& feed) {
  int wake[2];
  int count = 0;
  if (feed.wake_fd() >= 0) wake[count++] = feed.wake_fd();
  if (watcher_ != nullptr && watcher_->input_fd() >= 0) wake[count++] = watcher_->input_fd();
  if (watcher_ != nullptr) deadline = std::min(deadline, watcher_->next_look());
  if (count > 0) {
    // An idle schedule that a feed (or the watcher's input) may wake
    // sleeps on its descriptors.
    const double until = std::min(deadline, monotonic_time() + kLongestSleep);
    net::wait_readable_any(wake, count, until);
    clock_stale_ = true;
    return;
  }
  // A pause counted at its length: the clock is not read for it.
  const double piece = std::max(0.0, std::min(deadline - now_, kPausePiece));
  const int usec = static_cast<int>(piece * 1000000.0);
  if (usec > 0) net::pause_usec(usec);
  now_ += piece;
}

void Scheduler::wait_for_replies(double deadline) {
  Flight flight;
  int fds[3];
  int count = 0;
  bool stamps = true;
  // The tasks in flight share one prober: the scheduler's, or with tasks
  // that name their own, the one task's.
  Prober* prober = nullptr;
  for (SurveyTask* t : tasks_) {
    if (t->state != TaskState::kWaiting) continue;
    flight.runs[flight.count++] = &t->run;
    prober = &prober_of(*t);
  }
  for (const Transport& t : prober->transports) {
    bool wanted = false;
    for (int i = 0; i < flight.count; ++i) wanted = wanted || flight.runs[i]->plan.dst_ip.family == t.traits->family;
    if (!wanted) continue;
    fds[count++] = t.recv_sock;
    stamps = stamps && t.arrival_stamps;
  }
  const auto time_out = [&](double now) {
    for (SurveyTask* t : tasks_) {
      if (t->state == TaskState::kWaiting && wait_over(t->run, now)) t->timed_out = true;
    }
  };
  // What waits in the sockets first: a wait must not look quiet for
  // replies that sit unread.  With several trains out, the replies of one
  // may sit behind the others' after the loop was busy (a train sent, one
  // analysed with its name lookups): the sockets are drained before any
  // wait is judged, up to kDrainBatches polls (a stream of unrelated
  // datagrams must not hold the waits open).
  FlightIntake intake;
  int batches = 0;
  do {
    intake = capture_flight(*prober, flight, 1.0);
  } while (flight.count > 1 && !intake.ended && !intake.emptied && ++batches < kDrainBatches);
  if (intake.ended) return;
  if (!intake.emptied || count == 0 || !stamps) {
    // More may be waiting, or without the kernel's arrival times a reply's
    // time is the clock when it is read: the timers are looked at and the
    // sockets polled again, without sleeping.
    now_ = monotonic_time();
    clock_stale_ = false;
    time_out(now_);
    return;
  }
  for (SurveyTask* t : tasks_) {
    if (t->state == TaskState::kWaiting) deadline = std::min(deadline, wait_deadline(t->run));
  }
  // The watcher's keys wake the wait too, and it looks when it is due.
  int polled = count;
  if (watcher_ != nullptr) {
    if (watcher_->input_fd() >= 0) fds[polled++] = watcher_->input_fd();
    deadline = std::min(deadline, std::max(watcher_->next_look(), now_));
  }
  if (net::wait_readable_any(fds, polled, deadline)) {
    clock_stale_ = true;
    return;
  }
  now_ = std::max(now_, deadline);
  clock_stale_ = true;
  for (SurveyTask* t : tasks_) {
    if (t->state == TaskState::kWaiting && wait_deadline(t->run) <= deadline) t->timed_out = true;
  }
}

void Scheduler::fill(TaskFeed& feed) {
  while (!stopping_ && more_ && tasks_.size() < window_) {
    SurveyTask* task = feed.next(now_, &more_, &ask_at_);
    if (task == nullptr) return;
    if (task->state == TaskState::kPausing) start_task(*task, now_);
    if (task->kind == TaskKind::kSurvey && task->plan.borrow) pacer_.guard_unknown_routes();
    tasks_.push_back(task);
    clock_stale_ = true;
    ask_at_ = kNever;
  }
}

Scheduler::Step Scheduler::end_a_wait(TaskFeed& feed) {
  for (size_t at = 0; at < tasks_.size(); ++at) {
    SurveyTask& task = *tasks_[at];
    if (task.state != TaskState::kWaiting || !(task.timed_out || wait_ended(task.run))) continue;
    end_task_train(task, prober_of(task), pacer_, &share_);
    clock_stale_ = true;
    if (task.state == TaskState::kPausing) {
      // The pause after a train runs from the end of its analysis.
      if (window_ > 1 || paced(task, pacer_)) {
        now_ = monotonic_time();
        clock_stale_ = false;
      }
      // With several destinations in flight, the pause before the next
      // train is part of its wait to be chosen (it leaves once charged).
      pause_task(task, now_ + (window_ > 1 ? kTrainPause : 0.0));
    }
    if (task.kind == TaskKind::kSurvey && window_ > 1) {
      const double first_gap = task.run.analysis.probe_hops[0].gap_sec;
      if (first_gap > 0.0) host_link_ = std::max(host_link_, std::min(first_gap, kLongestHostLink));
    }
    if (task.state == TaskState::kPausing && stopping_) stop_task(task);
    if (task.state == TaskState::kDone && !finish(feed, at)) return Step::kFailed;
    return Step::kAgain;
  }
  return Step::kOn;
}

Scheduler::Step Scheduler::look_at_stop(TaskFeed& feed) {
  // A stop is looked at whenever a survey's train could leave (a single
  // run's one train is not stopped).
  bool stoppable = false;
  for (const SurveyTask* t : tasks_) {
    stoppable = stoppable || (t->kind == TaskKind::kSurvey && t->state != TaskState::kWaiting);
  }
  if (stoppable && !stopping_) stopping_ = net::stop_requested();
  if (!stopping_) return Step::kOn;
  // The trains out finish their wait; the other tasks end here.
  for (size_t at = 0; at < tasks_.size(); ++at) {
    if (tasks_[at]->state == TaskState::kWaiting) continue;
    stop_task(*tasks_[at]);
    if (!finish(feed, at)) return Step::kFailed;
    --at;
  }
  return Step::kOn;
}

SurveyTask* Scheduler::choose(double* when) {
  bool needs_clock = window_ > 1;
  for (const SurveyTask* t : tasks_) needs_clock = needs_clock || paced(*t, pacer_);
  if (clock_stale_ && needs_clock) {
    now_ = monotonic_time();
    clock_stale_ = false;
  }
  SurveyTask* chosen = nullptr;
  next_ = NextTrain{};
  for (SurveyTask* t : tasks_) {
    if (t->state != TaskState::kPausing) continue;
    double at = next_train_at(*t, pacer_, now_, &share_);
    TrainWait why = at > t->deadline ? TrainWait::kBudget : TrainWait::kPause;
    if (window_ > 1 && link_free_ > at) {
      at = link_free_;
      why = TrainWait::kLink;
    }
    if (chosen == nullptr || at < *when) {
      chosen = t;
      *when = at;
      next_ = NextTrain{t, at, why};
    }
  }
  return chosen;
}

void Scheduler::show(bool now_due) {
  if (watcher_ == nullptr) return;
  const double now = monotonic_time();
  if (!now_due && now < watcher_->next_look()) return;
  watcher_->look(tasks_, next_, now);
}

void Scheduler::start_train(SurveyTask& task) {
  if (task.on_train) task.on_train(task);
  const double charged = paced(task, pacer_) ? monotonic_time() : now_;
  now_ = std::max(now_, charged);
  // A train alone pauses after its charge.  With several destinations in
  // flight the pause came before the train was chosen (a destination's
  // first train has none: the pause keeps a destination's own trains
  // apart), so that the routers see each train when it is charged to
  // their budget.
  const double pause = window_ > 1 ? 0.0 : kTrainPause;
  begin_next_train(task, prober_of(task), pacer_, charged, pause, &share_);
  if (pause > 0.0) {
    net::pause_usec(static_cast<int>(pause * 1000000.0));
    now_ = task.deadline = now_ + pause;
  }
  send(task);
}

bool Scheduler::run(TaskFeed& feed) {
  more_ = true;
  ask_at_ = kNever;
  for (;;) {
    fill(feed);
    if (tasks_.empty()) {
      // Idle until the feed has a task: a stop is looked at.
      if (!more_ || stopping_) return true;
      stopping_ = net::stop_requested();
      if (stopping_) return true;
      next_ = NextTrain{};
      show(false);
      sleep_until(ask_at_, feed);
      continue;
    }
    // A wait that is over: its train is analysed and kept, one at a time.
    Step step = end_a_wait(feed);
    if (step == Step::kFailed) return false;
    if (step == Step::kAgain) {
      show(true);
      continue;
    }
    if (look_at_stop(feed) == Step::kFailed) return false;
    if (tasks_.empty()) return true;

    bool waiting = false, ready = false;
    for (const SurveyTask* t : tasks_) {
      waiting = waiting || t->state == TaskState::kWaiting;
      ready = ready || t->state == TaskState::kPausing;
    }
    double deadline = ask_at_;
    if (!ready) next_ = NextTrain{};
    if (ready && !stopping_ && watcher_ != nullptr && watcher_->holding()) {
      // Sending is held: the ready tasks wait, and the watcher is looked
      // at until it lets go.
      double when = 0.0;
      choose(&when);
      next_.why = TrainWait::kHeld;
    } else if (ready && !stopping_) {
      // The next train: of the tasks ready, the one whose routers' budget
      // allows it soonest, once the host's link is free.
      double when = 0.0;
      SurveyTask* chosen = choose(&when);
      if (when - now_ < kDue) {
        start_train(*chosen);
        show(true);
        continue;
      }
      deadline = std::min(deadline, when);
      if (waiting) deadline = std::min(deadline, now_ + kLongestSleep);
    }
    show(false);
    if (waiting) {
      wait_for_replies(deadline);
    } else {
      // Nothing to do until the feed says: an idle feed is asked again.
      sleep_until(deadline == kNever ? now_ + kLongestSleep : deadline, feed);
    }
  }
}

SurveyTask* SingleTaskFeed::next(double, bool* more, double*) {
  *more = false;
  if (given_) return nullptr;
  given_ = true;
  return &task_;
}

namespace {

// The one train of run as a task of the given kind, alone.
void run_alone(Prober& prober, Run& run, TaskKind kind) {
  SurveyPlan plan;
  plan.trains = 1;
  SurveyTask task(run, plan);
  task.kind = kind;
  if (kind == TaskKind::kAwait) {
    task.state = TaskState::kWaiting;
    task.deadline = wait_deadline(run);
  }
  Pacer pacer(IcmpBudget{true});
  SingleTaskFeed feed(task);
  Scheduler(prober, pacer, 1).run(feed);
}

}  // namespace

void probe_once(Prober& prober, Run& run) { run_alone(prober, run, TaskKind::kSingle); }

void await_train(Prober& prober, Run& run) { run_alone(prober, run, TaskKind::kAwait); }

}  // namespace kovrin
