#include "prober/survey/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "prober/run/clock.h"
#include "prober/survey/survey.h"
#include "prober/test_util.h"

namespace kovrin {
namespace {

using testing_util::ip;

// The feed of a list of tasks, in order; it keeps those that are done.
struct ListFeed : TaskFeed {
  std::vector<SurveyTask*> tasks;
  std::vector<SurveyTask*> done;
  SurveyTask* next(double, bool* more, double*) override {
    *more = tasks.size() > 1;
    if (tasks.empty()) return nullptr;
    SurveyTask* t = tasks.front();
    tasks.erase(tasks.begin());
    return t;
  }
  bool finished(SurveyTask& t) override {
    done.push_back(&t);
    return true;
  }
};

// The transitions of a survey task, one at a time, on the fake clock and
// the recording platform, with no loop around them.
class TaskTest : public testing_util::ProberTest {
 protected:
  void prepare() override {
    fake::FakePath path;
    for (int k = 1; k <= 3; ++k) path.routers.push_back(fake::FakeRouter{ip(10, 0, 1, k)});
    path.destination = kDst;
    fake::fake_net.path = path;
    settings.dst_ip = kDst;
    settings.end_pkt_num = 4;
    settings.udp_pkt_num = 5;
    settings.trains = 2;
    settings.online_detect = 1;
    plan.trains = 2;
    plan.pause_sec = 1.5;
  }
  double now() const { return static_cast<double>(fake::fake_net.clock_usec) / 1e6; }
  // A run of the test's plan to another destination, whose every train
  // draws a mark of its own.
  static std::unique_ptr<kovrin::Run> another_run(uint32_t dst) {
    auto run = std::make_unique<kovrin::Run>();
    run->plan = testing_util::the_run().plan;
    run->plan.dst_ip = Address(dst);
    run->trains_begun = 1;
    return run;
  }
  // The task's train sent alone.
  void send(SurveyTask& task) {
    Flight flight;
    flight.runs[flight.count++] = &task.run;
    send_task_train(task, testing_util::the_prober(), flight);
  }
  // Replies read until the train's wait has ended, as the scheduler reads
  // them.
  void take_replies(SurveyTask& task) {
    Flight flight;
    flight.runs[flight.count++] = &task.run;
    while (capture_flight(testing_util::the_prober(), flight, 1.0).read > 0) {
    }
  }

  static constexpr uint32_t kDst = 0x0102000A;  // 10.0.2.1
  SurveyPlan plan;
};

TEST_F(TaskTest, SurveyTrainGoesThroughEveryState) {
  start_run();
  Pacer pacer(IcmpBudget{});
  SurveyTask task(testing_util::the_run(), plan);
  start_task(task, now());
  EXPECT_EQ(task.state, TaskState::kPausing);
  // Nothing is known of the routers, whose buckets start empty: the first
  // train waits until they have earned its two messages.
  const double start = now();
  EXPECT_NEAR(next_train_at(task, pacer, start), start + 2.0, 0.01);

  const int begun = task.run.trains_begun;
  begin_next_train(task, testing_util::the_prober(), pacer, start + 2.0, kTrainPause);
  EXPECT_EQ(task.state, TaskState::kStarting);
  EXPECT_DOUBLE_EQ(task.deadline, start + 2.0 + kTrainPause);
  EXPECT_EQ(task.run.trains_begun, begun + 1);  // a fresh mark
  EXPECT_TRUE(fake::fake_net.sent.empty());
  // Charged: one train at a time while no route is known.
  EXPECT_GT(next_train_at(task, pacer, start + 2.0), start + 2.0);

  send(task);
  EXPECT_EQ(task.state, TaskState::kWaiting);
  EXPECT_EQ(fake::fake_net.sent.size(), 5u + 2 * 4 + 5);
  EXPECT_DOUBLE_EQ(task.deadline, wait_deadline(task.run));
  EXPECT_FALSE(wait_ended(task.run));  // no reply read yet

  take_replies(task);
  EXPECT_TRUE(wait_ended(task.run));  // the path's three routers and the destination answered
  end_task_train(task, testing_util::the_prober(), pacer);
  ASSERT_EQ(task.trains.size(), 1u);
  EXPECT_EQ(task.trains[0].failure, nullptr);
  EXPECT_EQ(task.summary.worked, 1);
  EXPECT_EQ(task.state, TaskState::kPausing);
  pause_task(task, 100.0);
  EXPECT_DOUBLE_EQ(task.deadline, 101.5);
  EXPECT_FALSE(task_whole(task));

  // The last train ends the task.
  begin_next_train(task, testing_util::the_prober(), pacer, now(), kTrainPause);
  send(task);
  take_replies(task);
  end_task_train(task, testing_util::the_prober(), pacer);
  EXPECT_EQ(task.state, TaskState::kDone);
  EXPECT_EQ(task.trains.size(), 2u);
  EXPECT_TRUE(task_whole(task));
}

// What ends a task, and what a single run's task does differently.
TEST_F(TaskTest, WhatEndsATask) {
  struct Case {
    const char* what;
    TaskKind kind;
    int trains;
    bool output_fails;
    TaskState after;
    bool whole;
  };
  const Case cases[] = {
      {"a survey with trains to go", TaskKind::kSurvey, 2, false, TaskState::kPausing, false},
      {"a survey's last train", TaskKind::kSurvey, 1, false, TaskState::kDone, true},
      {"a survey whose output failed", TaskKind::kSurvey, 2, true, TaskState::kDone, false},
      {"a single run", TaskKind::kSingle, 2, false, TaskState::kDone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    settings.wait_given = true;
    start_run();
    plan.trains = c.trains;
    Pacer pacer(IcmpBudget{.off = true});
    SurveyTask task(testing_util::the_run(), plan);
    task.kind = c.kind;
    FILE* full = c.output_fails ? std::fopen("/dev/full", "w") : nullptr;
    common::JsonWriter w;
    if (full != nullptr) {
      common::json_start(w, full, true);
      task.w = &w;
    }
    start_task(task, now());
    // Not paced: the train may leave at once.
    EXPECT_DOUBLE_EQ(next_train_at(task, pacer, now()), task.deadline);
    begin_next_train(task, testing_util::the_prober(), pacer, now(), kTrainPause);
    send(task);
    take_replies(task);
    end_task_train(task, testing_util::the_prober(), pacer);
    EXPECT_EQ(task.state, c.after);
    EXPECT_EQ(task_whole(task), c.whole);
    // A single run's train is ended (analysed) but not kept as a survey's.
    EXPECT_EQ(task.trains.size(), c.kind == TaskKind::kSurvey ? 1u : 0u);
    EXPECT_GT(task.run.analysis.max_hop, 0);
    if (full != nullptr) std::fclose(full);
  }
}

// Several runs in flight: each reply is parsed once and goes to the run
// whose destination it is about; a reply that quotes one run's
// destination and probe but another mark is that run's foreign
// identification, never another run's reply.
TEST_F(TaskTest, RepliesGoToTheRunWhoseDestinationTheyQuote) {
  start_run();
  kovrin::Run& a = testing_util::the_run();
  const std::unique_ptr<kovrin::Run> b = another_run(ip(10, 0, 3, 1));
  begin_train(*b, testing_util::the_prober().ip_id_base);
  a.sent.send_log_count = b->sent.send_log_count = 1;
  using testing_util::time_exceeded;
  // The identification's 16 bits of b's mark.
  const int b_mark = static_cast<int>(b->sent.ip_id_base & 0xFFFF);
  const uint32_t router = ip(10, 0, 1, 1);
  for (const testing_util::Bytes& reply : std::vector<testing_util::Bytes>{
           time_exceeded(router, kDst, seq_base + 2, false, 20, a.sent.ip_id_base),
           time_exceeded(router, ip(10, 0, 3, 1), seq_base + 2, false, 20, b_mark),
           time_exceeded(router, ip(10, 0, 3, 1), seq_base + 3, false, 20, b_mark),
           time_exceeded(router, ip(10, 0, 3, 1), seq_base + 4, false, 20, a.sent.ip_id_base),  // b's, but a's mark
           time_exceeded(router, ip(10, 0, 9, 9), seq_base + 2, false, 20, a.sent.ip_id_base),  // nobody's
       }) {
    fake::fake_net.incoming.push_back({reply, 0, 1.0});
  }
  Flight flight;
  flight.runs[flight.count++] = &a;
  flight.runs[flight.count++] = b.get();
  const FlightIntake intake = capture_flight(testing_util::the_prober(), flight, 0.0);
  EXPECT_EQ(intake.read, 5);
  EXPECT_EQ(a.capture.rec_i, 1);
  EXPECT_EQ(b->capture.rec_i, 2);
  EXPECT_EQ(a.capture.foreign_id_count, 0);
  EXPECT_EQ(b->capture.foreign_id_count, 1);
  // Stored between load packets: their quiet time starts when the train is
  // out.
  EXPECT_TRUE(a.capture.stored_unstamped);
  restamp(flight, 42.0);
  EXPECT_DOUBLE_EQ(b->capture.last_stored, 42.0);
}

// The scheduler with two destinations in flight and a stop request: the
// train out finishes its wait, the other task ends without a train, and
// neither train overlapped the other on the wire.
TEST_F(TaskTest, StopLetsTheTrainOutFinishItsWait) {
  start_run();
  plan.trains = 3;
  Pacer pacer(IcmpBudget{.off = true});
  const std::unique_ptr<kovrin::Run> other = another_run(ip(10, 0, 2, 2));
  SurveyTask first(testing_util::the_run(), plan), second(*other, plan);
  ListFeed feed;
  feed.tasks = {&first, &second};
  // The first stop check passes (the first train leaves), the second does
  // not.
  fake::fake_net.stop_after_checks = 1;
  Scheduler scheduler(testing_util::the_prober(), pacer, 2);
  EXPECT_TRUE(scheduler.run(feed));
  EXPECT_TRUE(scheduler.stopped());
  ASSERT_EQ(feed.done.size(), 2u);
  EXPECT_EQ(first.trains.size() + second.trains.size(), 1u);
  for (SurveyTask* t : feed.done) EXPECT_FALSE(task_whole(*t));
  const SurveyTask& sent = first.trains.empty() ? second : first;
  EXPECT_EQ(sent.trains[0].failure, nullptr);  // its replies were taken to the end of its wait
}


// Two destinations in flight: the first trains leave at once, one after
// the other; each later train leaves the pause after its destination's
// last train ended, as soon as it is charged, and no later.
TEST_F(TaskTest, TrainsInFlightLeaveThePauseAfterTheirLast) {
  settings.wait_given = true;  // --wait auto
  start_run();
  fake::fake_net.pauses_move_clock = true;
  plan.trains = 3;
  plan.pause_sec = 0.0;
  Pacer pacer(IcmpBudget{.off = true});
  const std::unique_ptr<kovrin::Run> other = another_run(ip(10, 0, 2, 2));
  SurveyTask a(testing_util::the_run(), plan), b(*other, plan);
  ListFeed feed;
  feed.tasks = {&a, &b};
  Scheduler(testing_util::the_prober(), pacer, 2).run(feed);
  ASSERT_EQ(a.trains.size(), 3u);
  ASSERT_EQ(b.trains.size(), 3u);
  EXPECT_LT(std::abs(a.trains[0].start_time - b.trains[0].start_time), 0.05);
  for (const SurveyTask* t : {&a, &b}) {
    for (int i = 1; i < 3; ++i) {
      const double apart = t->trains[i].start_time - t->trains[i - 1].start_time;
      EXPECT_GE(apart, kTrainPause);
      EXPECT_LT(apart, kTrainPause + 0.1);  // the fake path's wait is a few milliseconds
    }
  }
}

// A watcher that keeps what it is shown, and holds sending for its first
// `hold_for` looks.
struct RecordingWatcher : ScheduleWatcher {
  int hold_for = 0;
  int looks = 0;
  double next = 0.0;
  std::vector<size_t> trains;     // the task's trains at each look
  std::vector<TrainWait> waits;   // why the next train waited at each look
  double next_look() const override { return next; }
  void look(const std::vector<SurveyTask*>& tasks, const NextTrain& n, double now) override {
    ++looks;
    trains.push_back(tasks.empty() ? 0 : tasks.front()->trains.size());
    waits.push_back(n.why);
    next = now + 0.25;
  }
  bool holding() const override { return looks <= hold_for; }
};

TEST_F(TaskTest, AWatcherSeesEveryTrainMayHoldSendingAndChangesNoGap) {
  start_run();
  fake::fake_net.pauses_move_clock = true;
  // The fake clock steps at every reading; the watcher's own readings must
  // not move the path's timing.
  fake::fake_net.clock_step_usec = 0;
  plan.trains = 3;
  plan.pause_sec = 0.0;
  Pacer pacer(IcmpBudget{.off = true});
  // Unwatched first, for the gaps.
  SurveyTask plain(testing_util::the_run(), plan);
  ListFeed feed;
  feed.tasks = {&plain};
  Scheduler(testing_util::the_prober(), pacer, 1).run(feed);
  ASSERT_EQ(plain.trains.size(), 3u);

  const std::unique_ptr<kovrin::Run> other = another_run(kDst);
  SurveyTask watched(*other, plan);
  feed.tasks = {&watched};
  RecordingWatcher w;
  w.hold_for = 4;
  Scheduler s(testing_util::the_prober(), pacer, 1);
  s.watch(&w);
  const double start = now();
  s.run(feed);
  ASSERT_EQ(watched.trains.size(), 3u);
  // Held for its first looks (a quarter second apart), then every train
  // shown as it leaves and as it ends (but the last, which ends the task).
  for (int i = 0; i < w.hold_for; ++i) EXPECT_EQ(w.waits[static_cast<size_t>(i)], TrainWait::kHeld) << i;
  EXPECT_GE(watched.trains[0].start_time - start, 0.25 * (w.hold_for - 1));
  for (size_t k = 0; k <= 2; ++k) {
    EXPECT_NE(std::find(w.trains.begin(), w.trains.end(), k), w.trains.end()) << "never shown with " << k << " trains";
  }
  // The view reads; the trains measure as they do unwatched.
  for (size_t t = 0; t < 3; ++t) {
    ASSERT_EQ(watched.trains[t].hops.size(), plain.trains[t].hops.size());
    for (size_t k = 0; k < plain.trains[t].hops.size(); ++k) {
      EXPECT_EQ(watched.trains[t].hops[k].gap_us, plain.trains[t].hops[k].gap_us) << "train " << t << " hop " << k;
    }
  }
}

}  // namespace
}  // namespace kovrin
