#include "prober/survey/pacer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

TEST(Pacer, BurstThenOneTrainPerTwoSeconds) {
  Pacer pacer(IcmpBudget{});
  const std::vector<Address> path = {router(1), router(2), router(3)};
  std::vector<BudgetNote> notes;
  EXPECT_EQ(pacer.earliest(kDest, 0.0), 0.0);
  pacer.charge(kDest, 0.0);
  // Nothing is known of the routers until the first train comes back.
  EXPECT_GT(pacer.earliest(kOther, 0.05), 100.0);
  pacer.learn(*train(kDest, path), 1, 0.1, &notes);
  // Six messages at once, two a train: two more trains now, then one each
  // two seconds, whichever destination shares the routers.
  for (double expected : {0.1, 0.1, 2.1, 4.1}) {
    EXPECT_NEAR(pacer.earliest(kOther, 0.1), expected, 1e-9);
    pacer.charge(kOther, expected);
  }
  EXPECT_TRUE(notes.empty());
  // Off: never held back.
  Pacer off(IcmpBudget{.off = true});
  off.charge(kDest, 0.0);
  EXPECT_EQ(off.earliest(kOther, 0.0), 0.0);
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
  pacer.learn(*train(kDest, path), 4, 5.0, &notes);
  EXPECT_TRUE(notes[0].answered_again);
  // Slower still when it misses again; its one note follows it.
  pacer.learn(*train(kDest, path, {2}), 5, 9.0, &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rate, 0.25);
  EXPECT_FALSE(notes[0].answered_again);

  Pacer off(IcmpBudget{.off = true});
  std::vector<BudgetNote> none;
  off.learn(*train(kDest, path), 1, 0.0, &none);
  off.learn(*train(kDest, path, {2}), 2, 1.0, &none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kovrin
