#include "prober/survey/hop_share.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "prober/run/run.h"
#include "prober/survey/survey.h"
#include "prober/test_util.h"

namespace kovrin {
namespace {

using testing_util::ip;

const Address kDest = ip(10, 0, 2, 1);
const Address kOther = ip(10, 0, 2, 2);

Address router(int k) { return ip(10, 0, 1, k); }

// A run to dest that measured hops first_hop.. with these routers (none:
// silent) and a gap of 1000 + k us at hop k.
std::unique_ptr<Run> measured(const Address& dest, const std::vector<Address>& routers, int first_hop = 0) {
  auto run = std::make_unique<Run>();
  run->plan.dst_ip = dest;
  run->plan.first_ttl = first_hop + 1;
  for (size_t k = static_cast<size_t>(first_hop); k < routers.size(); ++k) {
    ProbeHop& h = run->analysis.probe_hops[k];
    h.router = routers[k];
    if (!h.router.none()) h.gap_sec = (1000.0 + static_cast<double>(k)) / 1e6;
    run->analysis.max_hop = static_cast<int32_t>(k);
  }
  return run;
}

const std::vector<Address> kRoute = {router(1), router(2), router(3), router(4), router(5)};

TEST(HopShare, BorrowsTheSharedPrefixOfAFreshLenderOfAnotherDestination) {
  struct Case {
    const char* what;
    Address lender;
    std::vector<Address> lender_route;
    int lender_first_hop;  // above 0: the lender borrowed itself
    double age;
    int limit;
    std::vector<Address> route;  // the borrower's
    int want;
  };
  const Address none;
  const std::vector<Address> other_branch = {router(1), router(2), router(9), router(8)};
  const Case cases[] = {
      {"the whole route but its last router", kOther, kRoute, 0, 1.0, kHopCount, kRoute, 4},
      {"up to the destination's first choke point", kOther, kRoute, 0, 1.0, 3, kRoute, 3},
      {"up to where the routes part", kOther, other_branch, 0, 1.0, kHopCount, kRoute, 2},
      {"never from its own trains", kDest, kRoute, 0, 1.0, kHopCount, kRoute, 0},
      {"never a gap older than the window", kOther, kRoute, 0, kShareMaxAge + 0.5, kHopCount, kRoute, 0},
      {"never from a lender that borrowed", kOther, kRoute, 2, 1.0, kHopCount, kRoute, 0},
      {"not past a hop the lender has no gap for", kOther, {router(1), none, router(3), router(4), router(5)}, 0,
       1.0, kHopCount, kRoute, 1},
      {"the first hop asked has a router the route knows", kOther, kRoute, 0, 1.0, kHopCount,
       {router(1), router(2), none, router(4), router(5)}, 1},
      {"nothing before the route is known", kOther, kRoute, 0, 1.0, kHopCount, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HopShare share;
    share.lend(*measured(c.lender, c.lender_route, c.lender_first_hop), 3, 100.0);
    const BorrowedHops b = share.plan(kDest, c.route, c.limit, 100.0 + c.age);
    EXPECT_EQ(b.first_hop, c.want);
    if (c.want == 0) continue;
    EXPECT_EQ(b.lender, kOther);
    EXPECT_EQ(b.lender_train, 3);
    EXPECT_DOUBLE_EQ(b.age, c.age);
    ASSERT_EQ(b.gaps.size(), static_cast<size_t>(c.want));
    EXPECT_DOUBLE_EQ(b.gaps.back(), (1000.0 + c.want - 1) / 1e6);
    EXPECT_EQ(b.routers.back(), router(c.want));
  }
}

TEST(HopShare, TheLongestPrefixThenTheFreshestLender) {
  HopShare share;
  const Address third = ip(10, 0, 2, 3), fourth = ip(10, 0, 2, 4);
  share.lend(*measured(kOther, kRoute), 1, 10.0);                                    // whole route
  share.lend(*measured(third, {router(1), router(2), router(7)}), 1, 20.0);           // a shorter prefix, fresher
  EXPECT_EQ(share.plan(kDest, kRoute, kHopCount, 25.0).lender, kOther);
  share.lend(*measured(fourth, kRoute), 2, 22.0);                                   // as long, fresher still
  EXPECT_EQ(share.plan(kDest, kRoute, kHopCount, 25.0).lender, fourth);
  // A destination's newer train replaces its older one.
  share.lend(*measured(fourth, {router(1), router(6)}), 3, 23.0);
  EXPECT_EQ(share.plan(kDest, kRoute, kHopCount, 25.0).lender, kOther);
}

TEST(HopShare, RouteHoldsByTheRouterOfTheFirstHopThatAnswers) {
  BorrowedHops b;
  b.first_hop = 2;
  b.routers = {router(1), router(2)};
  b.gaps = {0.001, 0.002};
  struct Case {
    const char* what;
    std::vector<Address> answered;  // from hop 2 on
    bool holds;
  };
  const Address none;
  const Case cases[] = {
      {"the same router", {router(3), router(4)}, true},
      {"a silent first hop: the next one decides", {none, router(4)}, true},
      {"another router", {ip(10, 9, 9, 9), router(4)}, false},
      {"no hop answered", {none, none}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Address> routers = {none, none};
    routers.insert(routers.end(), c.answered.begin(), c.answered.end());
    auto run = measured(kDest, routers, 2);
    EXPECT_EQ(route_holds(*run, b, kRoute), c.holds);
  }
  auto run = measured(kDest, {Address(), Address(), router(3)}, 2);
  fill_borrowed(*run, b);
  EXPECT_EQ(run->analysis.probe_hops[1].router, router(2));
  EXPECT_DOUBLE_EQ(run->analysis.probe_hops[1].gap_sec, 0.002);
  EXPECT_EQ(run->analysis.probe_hops[1].head_reply, -1);  // not asked: no round trip
}

// The borrowed gaps are moved as a whole so that the seam between the last
// borrowed hop and the first asked one is what the destination's own
// earlier train measured there; without that train, or with a first hop
// asked that has no gap, or where a gap would fall to 0, they stay.
TEST(HopShare, BorrowedGapsMeetTheAskedOnesAsTheDestinationsOwnTrainDid) {
  struct Case {
    const char* what;
    bool tied;
    double asked_us;  // the first asked hop's gap in this train; 0: none
    double seam_us;   // as the destination's earlier train measured it
    double offset_us;
  };
  const Case cases[] = {
      {"a train that left 300 us slower than the lender", true, 1000.0, -40.0, 340.0},
      {"one that left faster", true, 500.0, -40.0, -160.0},
      {"no earlier train of its own measured the seam", false, 1000.0, 0.0, 0.0},
      {"the first hop asked did not answer both packets", true, 0.0, -40.0, 0.0},
      {"a borrowed gap would fall to 0", true, 500.0, 600.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BorrowedHops b;
    b.first_hop = 2;
    b.routers = {router(1), router(2)};
    b.gaps = {800e-6, 700e-6};
    b.tied = c.tied;
    b.seam = c.seam_us / 1e6;
    auto run = measured(kDest, {Address(), Address(), router(3)}, 2);
    run->analysis.probe_hops[2].gap_sec = c.asked_us / 1e6;
    tie_gaps(*run, b);
    EXPECT_NEAR(b.offset * 1e6, c.offset_us, 1e-6);
    fill_borrowed(*run, b);
    EXPECT_NEAR(run->analysis.probe_hops[0].gap_sec * 1e6, 800.0 + c.offset_us, 1e-6);
  }
}

// The seam is the latest train of the destination's own that measured both
// sides of it.
TEST(HopShare, TheSeamComesFromTheLatestTrainThatMeasuredBothSides) {
  const auto train_with = [](std::vector<int> gaps, int borrowed_before) {
    TrainResult t;
    for (size_t k = 0; k < gaps.size(); ++k) {
      TrainHop h;
      h.gap_us = gaps[k];
      h.borrowed = static_cast<int>(k) < borrowed_before;
      t.hops.push_back(h);
    }
    return t;
  };
  std::vector<TrainResult> trains = {train_with({900, 800, 760}, 0), train_with({600, 500, 470}, 0),
                                     train_with({600, 500, 300}, 2)};
  BorrowedHops b;
  b.first_hop = 2;
  find_seam(trains, b);  // the third train borrowed hop 1: the second one's seam
  EXPECT_TRUE(b.tied);
  EXPECT_NEAR(b.seam * 1e6, -30.0, 1e-6);
  trains.erase(trains.begin(), trains.begin() + 2);
  BorrowedHops none;
  none.first_hop = 2;
  find_seam(trains, none);
  EXPECT_FALSE(none.tied);
}

}  // namespace
}  // namespace kovrin
