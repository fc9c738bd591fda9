#include "prober/survey/survey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "prober/test_util.h"

namespace kovrin {
namespace {

// The trains of a survey of the test's run, through the scheduler; true
// when every train ran.
bool survey_trains(Pacer& pacer, const SurveyPlan& plan, std::vector<TrainResult>& trains, SurveySummary& summary) {
  SurveyTask task(testing_util::the_run(), plan);
  SingleTaskFeed feed(task);
  Scheduler(testing_util::the_prober(), pacer, 1).run(feed);
  trains = task.trains;
  summary = task.summary;
  return task_whole(task);
}

TEST(SurveyStatistics, MedianAndQuartilesInterpolate) {
  struct Case {
    std::vector<double> values;
    double q, want;
  };
  const Case cases[] = {
      {{5}, 0.5, 5},          {{4, 1}, 0.5, 2.5},         {{3, 1, 2}, 0.5, 2},
      {{1, 2, 3, 4}, 0.25, 1.75}, {{1, 2, 3, 4}, 0.75, 3.25}, {{1, 2, 3, 4}, 0.0, 1},
      {{1, 2, 3, 4}, 1.0, 4},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(quantile_of(c.values, c.q), c.want);
  EXPECT_TRUE(std::isnan(median_of({})));
}

// A train of n hops whose gaps jump at hop `at`, labelled there with rank
// `rank` (0: no label) and confidence conf.
TrainResult train(int n, int at, int rank, double conf, int height = 20000) {
  TrainResult t;
  for (int k = 0; k < n; ++k) {
    TrainHop h;
    h.router = 0x0100000A + (static_cast<uint32_t>(k) << 24);  // 10.0.0.(k+1)
    h.gap_us = k < at ? 1000 + k : 25000 + k;
    h.step = h.gap_us;
    h.kind = k == at ? "ub" : "lb";
    h.bound = 240000.0 / h.gap_us;
    if (k == at && rank > 0) {
      h.rank = rank;
      h.conf = conf;
      h.height = height;
    }
    t.hops.push_back(h);
  }
  return t;
}

// A hop's misses count the trains that asked it; those the pacer slowed
// its router down for, and after which it answered again, are its budget's.
TEST(Survey, LossCountsTheAskingTrainsAndSetsTheBudgetApart) {
  std::vector<TrainResult> trains = {train(4, 2, 1, 0.9), train(4, 2, 1, 0.9), TrainResult{},
                                     train(4, 2, 1, 0.9), train(3, 2, 1, 0.9)};
  trains[2].failure = "no hop answered";
  for (TrainResult& t : trains) {
    for (TrainHop& h : t.hops) h.both = true;
  }
  trains[1].hops[1].both = false;     // train 2: slowed for, answered again in train 4
  trains[3].hops[1].both = false;     // train 4: no slow-down for it
  trains[4].hops[0].borrowed = true;  // train 5 did not ask hop 0, nor hop 3 (past its answers)
  SurveySummary s = summarize_survey(trains, 0.5, 0.1);
  s.budget_notes = {BudgetNote{trains[1].hops[1].router, 1, 1.0, 0.5, 2, true, 0.0, {2}, 5}};
  count_losses(s, trains);
  struct Want {
    int asked, unanswered, budget;
  };
  const Want want[] = {{3, 0, 0}, {4, 2, 1}, {4, 0, 0}, {3, 0, 0}};
  ASSERT_EQ(s.hops.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(s.hops[k].loss.asked, want[k].asked);
    EXPECT_EQ(s.hops[k].loss.unanswered, want[k].unanswered);
    EXPECT_EQ(s.hops[k].loss.budget, want[k].budget);
  }
  EXPECT_EQ(s.hops[1].loss.unexplained(), 1);
}

TEST(Survey, RatesOverTheTrainsThatWorkedAndFailuresKept) {
  std::vector<TrainResult> trains = {train(6, 4, 1, 0.9), train(6, 4, 2, 0.5), TrainResult{},
                                     train(7, 4, 0, 0.0), train(6, 3, 1, 0.8)};
  trains[2].failure = "no hop answered";
  trains[1].hops[2].router = 0x6300000A;  // hop 2 answered once from 10.0.0.99
  trains[3].hops[1].gap_us = 0;           // hop 1 without a gap in one train
  const SurveySummary s = summarize_survey(trains, 0.5, 0.1);
  EXPECT_EQ(s.trains, 5);
  EXPECT_EQ(s.worked, 4);
  ASSERT_EQ(s.failed.size(), 1u);
  EXPECT_EQ(s.failed[0].train, 3);
  EXPECT_STREQ(s.failed[0].reason, "no hop answered");
  ASSERT_EQ(s.hops.size(), 7u);  // the deepest train's hops

  const SurveyHop& h4 = s.hops[4];
  EXPECT_DOUBLE_EQ(h4.detection_rate, 0.5);  // labelled in 2 of the 4 that worked
  EXPECT_DOUBLE_EQ(h4.rank1_rate, 0.25);
  EXPECT_DOUBLE_EQ(h4.median_conf, 0.7);
  EXPECT_TRUE(h4.choke);
  EXPECT_DOUBLE_EQ(s.hops[3].detection_rate, 0.25);
  EXPECT_FALSE(s.hops[3].choke);
  EXPECT_TRUE(std::isnan(s.hops[0].median_conf));
  EXPECT_FALSE(s.hops[0].choke);

  ASSERT_EQ(s.hops[2].routers.size(), 2u);
  EXPECT_EQ(s.hops[2].routers[0].trains, 3);
  EXPECT_EQ(s.hops[2].routers[1].router, 0x6300000Au);
  EXPECT_EQ(s.hops[1].answered, 3);
  EXPECT_EQ(s.hops[6].answered, 1);
  EXPECT_DOUBLE_EQ(s.hops[4].gap_median, 25004);
  ASSERT_EQ(s.chokes, std::vector<int>{4});
}

TEST(Survey, ChokesRankByRateThenStepAndNeedTheirConfidence) {
  // Hop 2 labelled in every train, hop 4 too but with a larger step, hop 5
  // in every train with a confidence below the floor.
  std::vector<TrainResult> trains;
  for (int i = 0; i < 3; ++i) {
    TrainResult t = train(7, 2, 2, 0.4, 1000);
    t.hops[4].rank = 1;
    t.hops[4].conf = 0.9;
    t.hops[4].height = 30000;
    t.hops[5].rank = 3;
    t.hops[5].conf = 0.05;
    if (i == 0) t.hops[2].rank = 0;  // hop 2 in 2 of 3
    trains.push_back(t);
  }
  SurveySummary s = summarize_survey(trains, 0.5, 0.1);
  EXPECT_EQ(s.chokes, (std::vector<int>{4, 2}));
  s = summarize_survey(trains, 0.5, 0.01);
  EXPECT_EQ(s.chokes, (std::vector<int>{4, 5, 2}));
  s = summarize_survey(trains, 1.0, 0.1);
  EXPECT_EQ(s.chokes, std::vector<int>{4});
}

// A hop that a train borrowed counts in none of the hop's statistics: its
// rates are over the trains that asked it, and the edge analysis passes
// it over.
TEST(Survey, BorrowedHopsCountOnlyInTheTrainsThatMeasuredThem) {
  std::vector<TrainResult> trains = {train(6, 4, 1, 0.9), train(6, 4, 1, 0.8), train(6, 4, 1, 0.7)};
  trains[0].hops[1].rank = 2;  // the first train labelled hop 1 too
  trains[0].hops[1].conf = 0.5;
  for (int t : {1, 2}) {
    for (int k : {0, 1, 2}) trains[static_cast<size_t>(t)].hops[static_cast<size_t>(k)].borrowed = true;
  }
  const SurveySummary s = summarize_survey(trains, 0.5, 0.1);
  EXPECT_EQ(s.hops[1].measured, 1);
  EXPECT_EQ(s.hops[1].answered, 1);
  EXPECT_DOUBLE_EQ(s.hops[1].detection_rate, 1.0);  // 1 of the 1 train that asked it
  EXPECT_EQ(s.hops[1].routers[0].trains, 1);
  EXPECT_EQ(s.hops[4].measured, 3);
  EXPECT_EQ(s.chokes, (std::vector<int>{4, 1}));
}

// Nothing is borrowed from the survey's first choke point on: a hop that
// one noisy train labelled is asked again until the others outvote it,
// with the hop before it while its verdict is open; and a survey without
// one borrows only the hops its trains settled clear.
TEST(Survey, BorrowingStopsAtTheFirstChokePointSoFar) {
  std::vector<TrainResult> trains = {train(6, 4, 1, 0.9)};
  trains[0].hops[1].rank = 2;
  trains[0].hops[1].conf = 0.5;
  EXPECT_EQ(borrow_limit(summarize_survey(trains, 0.5, 0.1)), 1);
  trains.push_back(train(6, 4, 1, 0.9));
  EXPECT_EQ(borrow_limit(summarize_survey(trains, 0.5, 0.1)), 1);  // 1 of 2: still a choke point
  trains.push_back(train(6, 4, 1, 0.9));
  EXPECT_EQ(borrow_limit(summarize_survey(trains, 0.5, 0.1)), 4);  // 1 of 3: outvoted
  EXPECT_EQ(borrow_limit(summarize_survey({train(6, 4, 0, 0.0)}, 0.5, 0.1)), kHopCount);
  using S = HopSettled;
  // A choke point settled as one: up to it; still open: up to the hop
  // before it, which is asked with it.
  const SurveySummary step = summarize_survey(trains, 0.5, 0.1);  // hop 4, in 3 of 3
  EXPECT_EQ(borrow_limit(step, {S::kClear, S::kClear, S::kClear, S::kClear, S::kChoke}), 4);
  EXPECT_EQ(borrow_limit(step, {S::kClear, S::kClear, S::kClear, S::kClear, S::kOpen}), 3);
  const SurveySummary first_hop = summarize_survey({train(6, 0, 1, 0.9)}, 0.5, 0.1);
  EXPECT_EQ(borrow_limit(first_hop, {S::kOpen}), 0);
  // Without a choke point so far, only what its own trains settled clear.
  const SurveySummary none = summarize_survey({train(6, 4, 0, 0.0)}, 0.5, 0.1);
  EXPECT_EQ(borrow_limit(none, {}), 0);
  EXPECT_EQ(borrow_limit(none, {S::kClear, S::kClear, S::kOpen, S::kClear}), 2);
  EXPECT_EQ(borrow_limit(none, std::vector<HopSettled>(6, S::kClear)), 6);
}

// A hop is settled clear when its own trains keep its detection rate below
// 0.5 however many of the remaining trains label it, and settled a choke
// point when they keep it at 0.5 or above however many miss it; a train
// that borrows the hop instead adds nothing, which keeps it within both.
TEST(Survey, HopsSettledByTheirOwnTrains) {
  using S = HopSettled;
  struct Case {
    const char* what;
    int unlabelled, labelled;  // own trains that measured hop 1
    int borrowed;              // trains that borrowed it
    int remaining;
    HopSettled settled;
  };
  const Case cases[] = {
      {"one train that missed it, four to come", 1, 0, 0, 4, S::kOpen},
      {"three that missed it, two to come", 3, 0, 0, 2, S::kClear},
      {"two missed, one labelled, two to come", 2, 1, 0, 2, S::kOpen},
      {"borrowed trains are no evidence", 1, 0, 2, 2, S::kOpen},
      {"labelled by the only train, four to come", 0, 1, 0, 4, S::kOpen},
      {"labelled by three, two to come", 0, 3, 0, 2, S::kChoke},
      {"labelled by the only train, none to come", 0, 1, 0, 0, S::kChoke},
      {"never measured, none to come", 0, 0, 1, 0, S::kClear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TrainResult> trains;
    for (int i = 0; i < c.unlabelled + c.labelled + c.borrowed; ++i) {
      trains.push_back(train(6, 4, 1, 0.9));
      TrainHop& h = trains.back().hops[1];
      if (i >= c.unlabelled && i < c.unlabelled + c.labelled) {
        h.rank = 2;
        h.conf = 0.5;
      }
      if (i >= c.unlabelled + c.labelled) trains.back().hops[0].borrowed = h.borrowed = true;
    }
    const std::vector<HopSettled> settled = settle_hops(trains, c.remaining, 0.5, 0.1);
    ASSERT_EQ(settled.size(), 6u);
    EXPECT_EQ(settled[1], c.settled);
    EXPECT_NE(settled[4], S::kClear);  // labelled by every train
  }
}

TEST(SurveyStopping, MedianReach) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    int more;
    double low, high;
  };
  const Case cases[] = {
      {{3, 1, 2}, 0, 2, 2},       {{3, 1, 2}, 1, 1.5, 2.5}, {{3, 1, 2}, 2, 1, 3},
      {{3, 1, 2}, 3, -kInf, kInf}, {{5}, 1, -kInf, kInf},    {{}, 2, -kInf, kInf},
  };
  for (const Case& c : cases) {
    const Reach r = median_reach(c.values, c.more);
    EXPECT_EQ(r.low, c.low) << c.values.size() << " values, " << c.more << " more";
    EXPECT_EQ(r.high, c.high) << c.values.size() << " values, " << c.more << " more";
  }
}

// A survey stops early only when its remaining trains, whatever they
// measure, leave the choke points, the first of them, the bottleneck and
// its noise verdict as they are.
TEST(SurveyStopping, OnlyWhenNoFurtherTrainCouldChangeTheVerdict) {
  struct Case {
    const char* what;
    std::vector<TrainResult> trains;
    int planned;
    bool settled;
  };
  const auto same = [](int n, double conf = 0.9) {
    std::vector<TrainResult> t;
    for (int i = 0; i < n; ++i) t.push_back(train(6, 4, 1, conf));
    return t;
  };
  std::vector<TrainResult> two_of_three = same(3);
  two_of_three[2].hops[4].rank = 0;
  std::vector<TrainResult> low_confidence = same(3);
  low_confidence[1].hops[4].conf = low_confidence[2].hops[4].conf = 0.05;
  std::vector<TrainResult> two_chokes = same(3);
  for (TrainResult& t : two_chokes) t.hops[2].rank = 2, t.hops[2].conf = 0.5;
  std::vector<TrainResult> clear_first = same(9);
  for (int i = 0; i < 6; ++i) clear_first[static_cast<size_t>(i)].hops[2].rank = 2;
  for (TrainResult& t : clear_first) t.hops[2].conf = 0.5;
  const Case cases[] = {
      {"2 of 3 trains alike: the third cannot outvote them", same(2), 3, true},
      {"2 of 4: a deeper hop labelled by the last two would reach 0.5", same(2), 4, false},
      {"3 of 5 alike", same(3), 5, true},
      {"labelled in 2 of 3: 2 more could take it either way", two_of_three, 5, false},
      {"its median confidence could fall below the floor", low_confidence, 4, false},
      {"two choke points alike: their order is open", two_chokes, 5, false},
      {"two choke points, the first far ahead, the bottleneck far behind", clear_first, 10, true},
      {"every train run", same(1), 1, true},
  };
  for (const Case& c : cases) {
    const SurveySummary s = summarize_survey(c.trains, 0.5, 0.1);
    EXPECT_EQ(verdict_settled(c.trains, s, c.planned - static_cast<int>(c.trains.size()), 0.5, 0.1), c.settled)
        << c.what;
  }
}

TEST(Survey, NoTrainWorked) {
  std::vector<TrainResult> trains(2);
  trains[0].failure = trains[1].failure = "send error";
  const SurveySummary s = summarize_survey(trains, 0.5, 0.1);
  EXPECT_EQ(s.worked, 0);
  EXPECT_EQ(s.failed.size(), 2u);
  EXPECT_TRUE(s.hops.empty());
  EXPECT_TRUE(s.chokes.empty());
}

}  // namespace
}  // namespace kovrin

namespace kovrin {
namespace {

// A train whose gaps are `gaps` (0: the hop did not answer), each hop's
// head and tail sent `sent` µs apart, with a rise floor of 960 µs (the
// default train's load block at 250 Mbit/s).
TrainResult gaps_train(const std::vector<int>& gaps, int sent = 450) {
  TrainResult t;
  t.rise_floor_us = 960.0;
  for (size_t k = 0; k < gaps.size(); ++k) {
    TrainHop h;
    h.router = 0x0100000A + (static_cast<uint32_t>(k) << 24);
    h.gap_us = gaps[k];
    h.sent_gap_us = sent;
    t.hops.push_back(h);
  }
  return t;
}

// kovrin's edge analysis over the trains: where the gap rises above the gap
// before it (hop 0: above the gap as sent) in enough of them.
TEST(EdgeAnalysis, NamesTheRiseThatHoldsAcrossTrains) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> trains;
    bool found;
    int hop;
    bool own_link;
    int rises, with_both;
  };
  const Case cases[] = {
      {"the host's own link at 10 Mbit/s: every gap large from hop 0 on",
       {{26000, 26100, 26050}, {25900, 26000, 26100}, {26200, 26000, 25900}}, true, 0, true, 3, 3},
      {"the first link after hop 0",
       {{700, 5200, 5100, 5150}, {800, 5300, 5200, 5100}, {750, 5250, 5300, 5200}}, true, 1, false, 3, 3},
      {"no bottleneck: gaps wander below the rise floor",
       {{700, 900, 1100, 800}, {650, 1000, 900, 1200}, {800, 700, 1300, 900}}, false, 0, false, 0, 0},
      {"a silent router before the bottleneck: the rise is read from the hop before it",
       {{700, 0, 26000, 26100}, {750, 0, 26100, 26000}, {800, 0, 25900, 26050}}, true, 2, false, 3, 3},
      {"two bottlenecks, the earlier tighter: the gap rises there and only there",
       {{700, 26000, 26100, 26050}, {800, 26100, 26000, 26200}, {750, 25900, 26050, 26100}}, true, 1, false, 3, 3},
      {"two rises: the answer is the one after which the gap is largest",
       {{700, 2600, 2650, 26000}, {800, 2700, 2600, 26100}, {750, 2650, 2700, 26050}}, true, 3, false, 3, 3},
      {"a rise in 2 of 3 trains is no consistent one",
       {{700, 26000, 26100}, {800, 900, 1000}, {750, 26050, 26000}}, false, 0, false, 0, 0},
      {"a rise in 4 of 5 trains is one",
       {{700, 26000}, {800, 900}, {750, 26050}, {700, 25900}, {720, 26100}}, true, 1, false, 4, 5},
      {"one train cannot show a rise holds", {{700, 26000}}, false, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<TrainResult> trains;
    for (const auto& g : c.trains) trains.push_back(gaps_train(g));
    const EdgeAnswer e = summarize_survey(trains, 0.5, 0.1).edge;
    EXPECT_EQ(e.found, c.found) << c.what;
    if (!c.found || !e.found) continue;
    EXPECT_EQ(e.hop, c.hop) << c.what;
    EXPECT_EQ(e.own_link, c.own_link) << c.what;
    EXPECT_EQ(e.rises, c.rises) << c.what;
    EXPECT_EQ(e.trains, c.with_both) << c.what;
  }
}

// The method's bottleneck is the choke point after which the median gap is
// largest, the earlier one of equals; the answers agree when they name one
// hop or neither names any.
TEST(SurveyBottleneck, LargestGapAmongTheChokePoints) {
  std::vector<TrainResult> trains = {train(6, 4, 1, 0.9), train(6, 4, 1, 0.8)};
  for (TrainResult& t : trains) {
    t.hops[2].rank = 2;  // an earlier choke point with a smaller gap after it
    t.hops[2].conf = 0.3;
    t.rise_floor_us = 960.0;
    for (TrainHop& h : t.hops) h.sent_gap_us = 450;
  }
  SurveySummary s = summarize_survey(trains, 0.5, 0.1);
  ASSERT_EQ(s.chokes.size(), 2u);
  EXPECT_EQ(s.bottleneck, 4);
  EXPECT_TRUE(s.edge.found);
  EXPECT_EQ(s.edge.hop, 4);
  EXPECT_TRUE(analyses_agree(s));

  for (TrainResult& t : trains) t.hops[5].gap_us = t.hops[4].gap_us;  // hop 5's gap equals hop 4's
  for (TrainResult& t : trains) t.hops[5].rank = 3, t.hops[5].conf = 0.5;
  s = summarize_survey(trains, 0.5, 0.1);
  EXPECT_EQ(s.bottleneck, 4);

  s = summarize_survey({gaps_train({700, 900}), gaps_train({800, 850})}, 0.5, 0.1);
  EXPECT_EQ(s.bottleneck, -1);
  EXPECT_FALSE(s.edge.found);
  EXPECT_TRUE(analyses_agree(s));
  s = summarize_survey({gaps_train({26000, 26100}), gaps_train({26000, 25900})}, 0.5, 0.1);
  EXPECT_EQ(s.bottleneck, -1);
  EXPECT_TRUE(s.edge.own_link);
  EXPECT_FALSE(analyses_agree(s));
}

// A bottleneck is within the noise when its rate estimate is above the rate
// at which the host sent the train, or its median step is below the time
// the load block takes at that rate; without a sent rate there is no verdict.
TEST(SurveyBottleneck, WithinTheNoise) {
  struct Case {
    const char* what;
    double rate, sent_rate;
    int height;
    bool within, rate_above, step_below;
  };
  // The load block of 60 x (500 + 38) bytes: 258240 bits, 172.16 us at
  // 1500 Mbit/s.
  const Case cases[] = {
      {"a real bottleneck: far below the host's rate, a large step", 11.0, 1500.0, 25000, false, false, false},
      {"the lab's path without one: above the host's rate, a small step", 5409.85, 1500.0, 74, true, true, true},
      {"above the host's rate with a large step (a spike in some trains)", 1952.0, 1500.0, 3046, true, true, false},
      {"below the host's rate with a step shorter than the load block at it", 900.0, 1500.0, 170, true, false, true},
      {"a step just as long as the load block at the host's rate", 900.0, 1500.0, 173, false, false, false},
      {"no rate at which the host sent: no verdict", 5409.85, 0.0, 74, false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<TrainResult> trains = {train(6, 4, 1, 0.9, c.height), train(6, 4, 1, 0.8, c.height)};
    for (TrainResult& t : trains) {
      t.load_bits = 60 * 538 * 8.0;
      for (TrainHop& h : t.hops) h.sent_rate = c.sent_rate;
      t.hops[4].rate = c.rate;
    }
    const SurveySummary s = summarize_survey(trains, 0.5, 0.1);
    ASSERT_EQ(s.bottleneck, 4) << c.what;
    EXPECT_EQ(s.noise.within_noise, c.within) << c.what;
    EXPECT_EQ(s.noise.rate_above, c.rate_above) << c.what;
    EXPECT_EQ(s.noise.step_below, c.step_below) << c.what;
    if (c.sent_rate > 0.0) {
      EXPECT_DOUBLE_EQ(s.noise.step_floor_us, 258240.0 / c.sent_rate) << c.what;
    }
  }
  EXPECT_FALSE(summarize_survey({gaps_train({700, 900})}, 0.5, 0.1).noise.within_noise);  // no bottleneck
}

}  // namespace
}  // namespace kovrin

namespace kovrin {
namespace {

using SurveyStopTest = testing_util::ProberTest;

// A stop request during the name lookups of the survey's last train ends
// the survey as a stop before a train would: the train measured stands,
// but the survey is not whole (a campaign writes its line incomplete, to
// be surveyed again on --resume, and exits with kExitInterrupted).
TEST_F(SurveyStopTest, StopDuringTheLastTrainsLookupsLeavesTheSurveyIncomplete) {
  const uint32_t dst = testing_util::ip(10, 0, 2, 1);
  settings.dst_ip = dst;
  settings.dns_lookup = 1;
  settings.end_pkt_num = 3;
  settings.udp_pkt_num = 5;
  fake::FakePath path;
  for (int k = 1; k <= 3; ++k) path.routers.push_back(fake::FakeRouter{testing_util::ip(10, 0, 1, k)});
  path.destination = dst;
  fake::fake_net.path = path;
  fake::fake_net.slow_addresses[testing_util::ip(10, 0, 1, 2)] = 600000;  // a silent name server
  fake::fake_net.stop_after_checks = 1;  // the check before the train passes, the lookups' does not
  start_run();
  SurveyPlan plan;
  plan.trains = 1;
  std::vector<TrainResult> trains;
  SurveySummary summary;
  // No budget: its wait before the first train would check for a stop too.
  Pacer pacer(IcmpBudget{.off = true});
  EXPECT_FALSE(survey_trains(pacer, plan, trains, summary));
  ASSERT_EQ(trains.size(), 1u);
  EXPECT_EQ(trains[0].failure, nullptr);
  EXPECT_EQ(summary.worked, 1);
}

// --wait auto over a whole survey: every train's wait ends once the path's
// replies are in, sooner than the 3 quiet seconds of each plain train and
// than the quiet time's floor,
// and the trains measure the same hops and gaps either way.
TEST_F(SurveyStopTest, WaitAutoEndsEveryTrainsWaitEarly) {
  const uint32_t dst = testing_util::ip(10, 0, 2, 1);
  std::vector<TrainResult> by_wait[2];
  int64_t took[2];
  for (const bool wait_auto : {false, true}) {
    fresh();
    settings.dst_ip = dst;
    settings.end_pkt_num = 6;
    settings.udp_pkt_num = 10;
    settings.trains = 3;
    settings.online_detect = 1;
    settings.wait_given = true;
    settings.wait_full = !wait_auto;
    fake::FakePath path;
    for (int k = 1; k <= 3; ++k) path.routers.push_back(fake::FakeRouter{testing_util::ip(10, 0, 1, k)});
    path.destination = dst;
    path.bottleneck_after = 2;
    path.bottleneck_bps = 10000000;
    fake::fake_net.path = path;
    start_run();
    SurveyPlan plan;
    plan.trains = 3;
    SurveySummary summary;
    const int64_t start = fake::fake_net.clock_usec;
    Pacer pacer(IcmpBudget{.off = true});
    ASSERT_TRUE(survey_trains(pacer, plan, by_wait[wait_auto], summary));
    took[wait_auto] = fake::fake_net.clock_usec - start;
    EXPECT_EQ(summary.worked, 3) << wait_auto;
  }
  EXPECT_GT(took[0], 3 * 3000000);
  // Not by the quiet time either: each wait ended on the last reply.
  EXPECT_LT(took[1], 3 * 500000);
  ASSERT_EQ(by_wait[0].size(), 3u);
  ASSERT_EQ(by_wait[1].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(by_wait[1][i].hops.size(), by_wait[0][i].hops.size());
    for (size_t k = 0; k < by_wait[0][i].hops.size(); ++k) {
      EXPECT_EQ(by_wait[1][i].hops[k].router, by_wait[0][i].hops[k].router) << i << " " << k;
      // Other clock readings, other roundings: a microsecond apart at most.
      EXPECT_NEAR(by_wait[1][i].hops[k].gap_us, by_wait[0][i].hops[k].gap_us, 1) << i << " " << k;
    }
  }
}

// A path of routers 10.0.1.1..n before the destination 10.0.2.1, its
// bottleneck after router `after` (0: none).
fake::FakePath chain(int n, int after = 0, int64_t bps = 0) {
  fake::FakePath path;
  for (int k = 1; k <= n; ++k) path.routers.push_back(fake::FakeRouter{testing_util::ip(10, 0, 1, k)});
  path.destination = testing_util::ip(10, 0, 2, 1);
  path.bottleneck_after = after;
  path.bottleneck_bps = bps;
  return path;
}

class SurveyPathTest : public testing_util::ProberTest {
 protected:
  // A survey of `trains` trains across the fake path with the settings as
  // they stand (--wait auto, the train's sizes), through pacer, the pauses
  // taking their time on the fake clock; the seconds it took.
  double survey(Pacer& pacer, int trains, SurveySummary& summary) {
    settings.dst_ip = testing_util::ip(10, 0, 2, 1);
    settings.trains = trains;
    settings.online_detect = 1;
    settings.wait_given = true;
    settings.wait_full = false;
    fake::fake_net.pauses_move_clock = true;
    start_run();
    SurveyPlan plan;
    plan.trains = trains;
    plan.budget = pacer.budget();
    std::vector<TrainResult> results;
    const int64_t start = fake::fake_net.clock_usec;
    EXPECT_TRUE(survey_trains(pacer, plan, results, summary));
    return static_cast<double>(fake::fake_net.clock_usec - start) / 1e6;
  }
};

// --wait auto behind a slow bottleneck: the head packets are answered at
// once, the tails of the hops behind the bottleneck only once the load
// block has crossed it (1.2 s for the default 60 x 500 bytes at 200
// kbit/s, 0.75 s for 200 x 1400 bytes at 3 Mbit/s).  Every train waits
// for them: every hop answered in every train, and the bottleneck found.
TEST_F(SurveyPathTest, WaitAutoWaitsForTheTailsBehindASlowBottleneck) {
  struct Case {
    int64_t bps;
    int32_t load, size;
  };
  for (const Case& c : {Case{200000, 60, 500}, Case{3000000, 200, 1400}}) {
    fresh();
    settings.end_pkt_num = 6;
    settings.udp_pkt_num = c.load;
    settings.pkt_size = c.size;
    SurveySummary summary;
    fake::fake_net.path = chain(4, 2, c.bps);
    Pacer pacer(IcmpBudget{.off = true});
    survey(pacer, 3, summary);
    EXPECT_EQ(summary.worked, 3) << c.bps;
    ASSERT_EQ(summary.hops.size(), 4u) << c.bps;
    for (const SurveyHop& h : summary.hops) EXPECT_EQ(h.answered, 3) << c.bps << " hop " << h.hop;
    EXPECT_EQ(summary.bottleneck, 2) << c.bps;
  }
}

// Routers with Linux's default limits (one ICMP error a second after a
// burst of six) whose buckets an earlier run has just emptied: the
// survey's trains keep within what the routers have earned since it
// started, and every hop answers in every train.
TEST_F(SurveyPathTest, RoutersEmptiedByAnEarlierRunLoseNothing) {
  settings.end_pkt_num = 6;
  settings.udp_pkt_num = 10;
  fake::fake_net.path = chain(4, 2, 10000000);
  for (fake::FakeRouter& r : fake::fake_net.path->routers) {
    r.limit_per_sec = 1.0;
    r.limit_burst = 6.0;
    r.tokens = 0.0;
    r.tokens_usec = fake::fake_net.clock_usec;
  }
  SurveySummary summary;
  Pacer pacer(IcmpBudget{});
  survey(pacer, 4, summary);
  EXPECT_EQ(summary.worked, 4);
  ASSERT_EQ(summary.hops.size(), 4u);
  for (const SurveyHop& h : summary.hops) EXPECT_EQ(h.answered, 4) << "hop " << h.hop;
  EXPECT_TRUE(summary.budget_notes.empty());
}

// One Pacer over many surveys, as the exporter keeps it: while router 2
// loses a share of its answers on the way back, the pacer slows down for
// it; once the losses stop, the router answers at the slower pace and the
// surveys come back to the time they took before.
TEST_F(SurveyPathTest, SurveyTimesComeBackOnceTheLossesStop) {
  for (const int loss : {30, 2}) {
    fresh();
    settings.end_pkt_num = 6;
    settings.udp_pkt_num = 10;
    fake::fake_net.path = chain(4, 2, 10000000);
    fake::FakeRouter& lossy_router = fake::fake_net.path->routers[1];
    Pacer pacer(IcmpBudget{});
    SurveySummary summary;
    std::vector<double> took;
    survey(pacer, 5, summary);  // the first, which waits for the routers' budget
    const double before = survey(pacer, 5, summary);
    lossy_router.loss_percent = loss;
    for (int i = 0; i < 20; ++i) took.push_back(survey(pacer, 5, summary));
    const double lossy = *std::max_element(took.begin(), took.end());
    lossy_router.loss_percent = 0;
    took.clear();
    for (int i = 0; i < 20; ++i) took.push_back(survey(pacer, 5, summary));
    std::printf("loss %d %%: a survey before it %.1f s, the slowest while lossy %.1f s, after it:", loss, before,
                lossy);
    for (double t : took) std::printf(" %.1f", t);
    std::printf("\n");
    EXPECT_GT(lossy, before + 1.0) << loss;  // the losses did slow it down
    EXPECT_LT(took.back(), before + 0.5) << loss;
  }
}

}  // namespace
}  // namespace kovrin
