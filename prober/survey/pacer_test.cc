#include "prober/survey/pacer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "prober/run/clock.h"
#include "prober/run/run.h"
#include "prober/test_util.h"
#include "prober/wire/wire.h"

namespace kovrin {
namespace {

const Address kDest = testing_util::ip(10, 0, 2, 1);
const Address kOther = testing_util::ip(10, 0, 2, 2);

Address router(int k) { return testing_util::ip(10, 0, 1, k); }

// A train to dest whose hops 1..routers.size() answered from routers[k]
// (none: silent), both packets unless the hop is in `tail_lost`.
std::unique_ptr<Run> train(const Address& dest, const std::vector<Address>& routers,
                           const std::vector<int>& tail_lost = {}) {
  auto run = std::make_unique<Run>();
  run->plan.dst_ip = dest;
  run->plan.end_pkt_num = 30;
  for (size_t k = 0; k < routers.size(); ++k) {
    if (routers[k].none()) continue;
    const int32_t ttl = static_cast<int32_t>(k + 1);
    bool lost = false;
    for (int t : tail_lost) lost = lost || t == ttl;
    for (int32_t index : {head_index(ttl), tail_index(ttl)}) {
      if (lost && index == tail_index(ttl)) continue;
      CapturedReply& r = run->capture.time_exceeded[run->capture.rec_i++];
      r.index = index;
      r.source = routers[k];
    }
  }
  return run;
}

// A pacer takes every router's bucket as empty at its start (the time it
// is first asked): a run that ended a moment ago may have emptied it.  The
// first train waits until the routers have earned its two messages at the
// sustained rate, and no burst follows: a train every two seconds.  Once the pacer has run long enough to have earned the burst
// (6 s), a router it meets first has a full bucket: three trains at once,
// then one each two seconds, whichever destination shares the routers.
TEST(Pacer, BucketsStartEmptyAndFillAtTheSustainedRate) {
  const std::vector<Address> path = {router(1), router(2), router(3)};
  const double t0 = monotonic_time();
  Pacer pacer(IcmpBudget{});
  std::vector<BudgetNote> notes;
  EXPECT_NEAR(pacer.earliest(kDest, t0), t0 + 2.0, 0.01);
  pacer.charge(kDest, t0 + 2.0);
  // Nothing is known of the routers until the first train comes back.
  EXPECT_GT(pacer.earliest(kOther, t0 + 2.05), t0 + 100.0);
  pacer.learn(*train(kDest, path), 1, t0 + 2.1, &notes);
  for (double expected : {4.0, 6.0, 8.0}) {
    EXPECT_NEAR(pacer.earliest(kOther, t0 + 2.1), t0 + expected, 0.01);
    pacer.charge(kOther, t0 + expected);
  }
  EXPECT_TRUE(notes.empty());

  const double t1 = monotonic_time();
  Pacer later(IcmpBudget{});
  later.earliest(kDest, t1);  // its start
  const double at = t1 + 100.0;
  EXPECT_EQ(later.earliest(kDest, at), at);
  later.charge(kDest, at);
  later.learn(*train(kDest, path), 1, at + 0.1, &notes);
  for (double expected : {0.1, 0.1, 2.1, 4.1}) {
    EXPECT_NEAR(later.earliest(kOther, at + 0.1), at + expected, 1e-9);
    later.charge(kOther, at + expected);
  }
  // Off: never held back.
  Pacer off(IcmpBudget{.off = true});
  off.charge(kDest, t1);
  EXPECT_EQ(off.earliest(kOther, t1), t1);
}

// A train that borrows its first hops asks only the routers from its first
// hop asked on: only they are charged and awaited, and those it did not ask
// are neither slowed down for their silence nor reset on their way back up.
TEST(Pacer, ATrainThatBorrowsAsksOnlyTheRoutersAfterItsFirstTtl) {
  const std::vector<Address> path = {router(1), router(2), router(3), router(4)};
  Pacer pacer(IcmpBudget{});
  std::vector<BudgetNote> notes;
  const double t0 = monotonic_time() + 100.0;
  pacer.earliest(kDest, t0);  // its start: every bucket full 6 s later
  const double at = t0 + 10.0;
  pacer.charge(kDest, at);
  pacer.learn(*train(kDest, path), 1, at, &notes);  // each router: 6 - 2 left
  // Two trains that borrow hops 0 to 2 cost router 4 its last messages and
  // routers 1 to 3 none.
  pacer.charge(kDest, at, 3);
  pacer.charge(kDest, at, 3);
  EXPECT_NEAR(pacer.earliest(kDest, at, 3), at + 2.0, 1e-9);
  EXPECT_NEAR(pacer.earliest(kDest, at), at + 2.0, 1e-9);
  const Address third = testing_util::ip(10, 0, 2, 3);
  pacer.learn(*train(third, {router(1), router(2), router(3), router(5)}), 1, at, &notes);
  EXPECT_EQ(pacer.earliest(third, at), at);  // routers 1 to 3 still hold 4
  // The borrowing trains' replies: hops 1 to 3 silent, as they were not
  // asked, which slows none of them down.
  auto borrowing = train(kDest, {Address(), Address(), Address(), router(4)});
  borrowing->plan.first_ttl = 4;
  pacer.learn(*borrowing, 2, at + 0.5, &notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(pacer.expected_routers(kDest), path);
}

// With trains that borrow, a train whose own route is not known yet may
// ask any router asked before: it waits until each has two messages, and
// for any other such train out to come back.
TEST(Pacer, GuardedTrainsOfUnknownRoutesWaitForEveryRouterAndForEachOther) {
  Pacer pacer(IcmpBudget{});
  pacer.guard_unknown_routes();
  std::vector<BudgetNote> notes;
  const double t0 = monotonic_time() + 100.0;
  pacer.earliest(kDest, t0);
  const double at = t0 + 10.0;
  pacer.charge(kDest, at);
  pacer.learn(*train(kDest, {router(1), router(2), router(3)}), 1, at, &notes);  // 4 left each
  pacer.charge(kDest, at, 2);
  pacer.charge(kDest, at, 2);  // router 3: 0 left; routers 1 and 2: 4
  pacer.learn(*train(kOther, {router(1), router(4)}), 1, at, &notes);
  const Address third = testing_util::ip(10, 0, 2, 3), fourth = testing_util::ip(10, 0, 2, 4);
  // Every route so far shares router 1 alone, but a new one may well pass
  // router 3: it waits for router 3 too (unguarded, it would leave now).
  EXPECT_NEAR(pacer.earliest(third, at), at + 2.0, 1e-9);
  pacer.charge(third, at + 2.0);
  EXPECT_GT(pacer.earliest(fourth, at + 2.0), at + 100.0);  // third's train is out
  pacer.learn(*train(third, {router(1), router(5)}), 1, at + 2.5, &notes);
  EXPECT_LT(pacer.earliest(fourth, at + 2.5), at + 10.0);
}

TEST(Pacer, ExpectsTheRoutersEveryRouteShared) {
  Pacer pacer(IcmpBudget{});
  std::vector<BudgetNote> notes;
  pacer.learn(*train(kDest, {router(1), router(2), router(3)}), 1, 0.0, &notes);
  pacer.learn(*train(kOther, {router(1), router(2), router(4), router(5)}), 1, 0.0, &notes);
  const Address third = testing_util::ip(10, 0, 2, 3);
  EXPECT_EQ(pacer.expected_routers(third), (std::vector<Address>{router(1), router(2)}));
  EXPECT_EQ(pacer.expected_routers(kOther).size(), 4u);
  pacer.forget(kOther);
  EXPECT_EQ(pacer.expected_routers(kOther).size(), 2u);
  // IPv6 routers answer from IPv6 addresses: an IPv6 destination expects
  // none of the IPv4 routes' routers.
  uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(pacer.expected_routers(Address::ipv6(v6)).empty());
}

// A router that leaves a packet unanswered while the path answers deeper
// is slowed down; answering again at the slower pace says its budget, not
// a loss, was the cause.  A path cut short, or a budget that is off, slows
// nothing.
TEST(Pacer, SlowsDownForARouterWhoseRepliesGoMissing) {
  const std::vector<Address> path = {router(1), router(2), router(3)};
  Pacer pacer(IcmpBudget{});
  std::vector<BudgetNote> notes;
  pacer.learn(*train(kDest, path), 1, 0.0, &notes);
  pacer.learn(*train(kDest, path, {3}), 2, 1.0, &notes);  // the deepest hop: nothing known past it
  EXPECT_TRUE(notes.empty());
  pacer.learn(*train(kDest, path, {2}), 3, 2.0, &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].hop, 1);
  EXPECT_EQ(notes[0].router, router(2));
  EXPECT_EQ(notes[0].missed_train, 3);
  EXPECT_EQ(notes[0].rate_before, 1.0);
  EXPECT_EQ(notes[0].rate, 0.5);
  EXPECT_FALSE(notes[0].answered_again);
  EXPECT_EQ(budget_note_text(notes[0]),
            "hop 01 (10.0.1.2) left packets of train 3 unanswered at 1.00 messages a second: slowed to 0.50, and it "
            "has not answered both packets since");
  EXPECT_FALSE(budget_explains(notes[0], 3));
  pacer.learn(*train(kDest, path), 4, 5.0, &notes);
  EXPECT_TRUE(notes[0].answered_again);
  EXPECT_TRUE(budget_explains(notes[0], 3));
  EXPECT_FALSE(budget_explains(notes[0], 4));  // it answered in train 4
  // Slower still when it misses again; its one note follows it, and the
  // second miss stays unexplained until it answers once more.
  pacer.learn(*train(kDest, path, {2}), 5, 9.0, &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rate, 0.25);
  EXPECT_FALSE(notes[0].answered_again);
  EXPECT_EQ(notes[0].missed_trains, (std::vector<int32_t>{3, 5}));
  EXPECT_TRUE(budget_explains(notes[0], 3));
  EXPECT_FALSE(budget_explains(notes[0], 5));
  pacer.learn(*train(kDest, path), 6, 13.0, &notes);
  EXPECT_TRUE(budget_explains(notes[0], 5));

  Pacer off(IcmpBudget{.off = true});
  std::vector<BudgetNote> none;
  off.learn(*train(kDest, path), 1, 0.0, &none);
  off.learn(*train(kDest, path, {2}), 2, 1.0, &none);
  EXPECT_TRUE(none.empty());
}

// A router slowed down for missing replies is sped up again once it answers
// at the slower pace: after 4 trains in a row with both its replies its
// rate doubles, up to the configured one and never beyond.  A miss in
// between starts the count again.
TEST(Pacer, SpeedsUpAgainWhenTheRouterAnswersAtTheSlowerPace) {
  const std::vector<Address> path = {router(1), router(2), router(3)};
  double now = monotonic_time();
  Pacer pacer(IcmpBudget{});
  pacer.earliest(kDest, now);  // its start, long before the trains below
  now += 100.0;
  std::vector<BudgetNote> notes;
  int n = 0;
  auto answered = [&](int trains, const std::vector<int>& lost = {}) {
    for (int i = 0; i < trains; ++i) {
      now = pacer.earliest(kDest, now);
      pacer.charge(kDest, now);
      now += 0.1;
      pacer.learn(*train(kDest, path, lost), ++n, now, &notes);
    }
  };
  // The time between two trains once the routers' buckets are drained.
  auto pace = [&] {
    for (int i = 0; i < 4; ++i) {
      now = pacer.earliest(kDest, now);
      pacer.charge(kDest, now);
    }
    const double next = pacer.earliest(kDest, now);
    const double gap = next - now;
    now = next;
    return gap;
  };
  answered(1);
  EXPECT_NEAR(pace(), 2.0, 1e-9);
  answered(1, {2});  // slowed to 0.5
  answered(1, {2});  // 0.25
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rate, 0.25);
  EXPECT_NEAR(pace(), 8.0, 1e-9);
  answered(3);
  EXPECT_NEAR(pace(), 8.0, 1e-9);  // three trains: not yet
  answered(1, {2});                // a miss: slower, and the count starts again
  answered(3);
  EXPECT_NEAR(pace(), 16.0, 1e-9);
  answered(1);  // the fourth in a row: 0.25
  EXPECT_NEAR(pace(), 8.0, 1e-9);
  EXPECT_EQ(notes[0].rate_now, 0.25);
  answered(4);  // 0.5
  answered(4);  // 1, the configured rate
  EXPECT_NEAR(pace(), 2.0, 1e-9);
  EXPECT_EQ(notes[0].rate_now, 1.0);
  EXPECT_TRUE(notes[0].answered_again);
  answered(8);  // never beyond it
  EXPECT_NEAR(pace(), 2.0, 1e-9);
  // Its note's line is the one it had.
  EXPECT_EQ(budget_note_text(notes[0]),
            "hop 01 (10.0.1.2) left packets of train 2 unanswered at 1.00 messages a second: slowed to 0.12, and it "
            "answered again: its budget, not a loss");
}

}  // namespace
}  // namespace kovrin
