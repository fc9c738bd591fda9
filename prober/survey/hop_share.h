// Hops that the trains of one vantage point share.  Every path from a host
// begins with the same few routers, and each of them answers the host a
// limited number of ICMP errors a second: a campaign that asks each of
// them for two answers a train is held to the pace of their budget,
// whatever the number of destinations in flight.  But the gap of a hop
// depends only on the links before it, and two trains that reach a router
// through the same routers hop by hop cross the same links on the way:
// the gap one train measured there holds for the other.
//
// So a train to a destination whose route is known (from its own earlier
// trains) may begin its measurement packets at a TTL above 1 and take the
// hops before it from a recent train of another destination that measured
// them through the same routers, hop by hop from the first: the lender.
// What is borrowed:
//
//  - at most up to the destination's first choke point so far, over the
//    trains that measured each hop (that hop and every later one are
//    measured by each of its trains: the step is its own verdict; a hop
//    that one noisy train labelled is asked again until its own trains
//    outvote the label, with the hop before it while its verdict is open
//    (borrow_limit); a survey without one borrows only the hops its own
//    trains have settled clear: a first train that missed the step asks
//    it again), and never its last router;
//  - only hops that the lender measured itself, each with both answers
//    (no gap is borrowed twice over, none without a gap);
//  - from a lender at most kShareMaxAge seconds old.
//
// The borrowing train ties its route to the lender's by the router of its
// first hop asked: when the first hop that answers is another router than
// the destination's route had there, the route changed, the borrowed hops
// do not hold, and the train fails ("route changed"); the destination's
// later trains ask every hop.
//
// And it ties its gaps to the lender's.  Before any link that slows the
// train, a gap is the spread at which the train left and came back, and
// that differs from train to train by a few hundred microseconds as a
// whole: a borrowed gap taken as it is makes a step where the borrowed
// hops meet the asked ones, and the detection labels it (in about half of
// the borrowing trains of the lab's fan-out, against one in ten of the
// full trains at that hop).  No hop is asked twice to tie them: that hop
// would be the last of the shared routers, the busiest.  The destination's
// own earlier train measured both sides of the seam, the last hop borrowed
// and the first asked, and found no choke point there (nothing is borrowed
// up to one): its difference between the two is what the seam is
// given, the borrowed gaps moved as a whole by the offset that makes it so
// (BorrowedHops::offset).  Where the first hop asked is the destination's
// first choke point, its gap is after the step and tells nothing of the
// level before it: the borrowed gaps are taken as they are.  That happens
// only once the destination's own trains have settled the hop as a choke
// point, which no later train can undo; before, the hop before it is
// asked too.
#ifndef KOVRIN_PROBER_SURVEY_HOP_SHARE_H_
#define KOVRIN_PROBER_SURVEY_HOP_SHARE_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "prober/base/address.h"

namespace kovrin {

struct Run;

// How old a borrowed gap may be, seconds.
constexpr double kShareMaxAge = 30.0;
// The lenders kept: the last measuring train of as many destinations.
constexpr size_t kLendersKept = 256;

// The hops a train takes from a lender: hops 0 to first_hop - 1.
struct BorrowedHops {
  int32_t first_hop = 0;       // the first hop the train asks; 0: it borrows none
  Address lender;              // the destination of the train they come from
  int32_t lender_train = 0;    // that train's number in its survey, from 1
  double age = 0.0;            // seconds from that train's end to this train's plan
  std::vector<Address> routers;  // by hop
  std::vector<double> gaps;      // seconds, by hop
  // The seam between the borrowed hops and the asked ones, as an earlier
  // train of the destination measured it: the first asked hop's gap less
  // the last borrowed hop's, seconds; `tied` false when none is known (or
  // the first hop asked is the destination's labelled one).
  bool tied = false;
  double seam = 0.0;
  double offset = 0.0;  // seconds added to every borrowed gap (tie_gaps)
};

// Why a train's borrowed hops did not hold.
constexpr const char* kRouteChanged = "route changed";

class HopShare {
 public:
  // What a train to dest may borrow at monotonic time now: route is dest's
  // route as its earlier trains found it (by hop; none where no router
  // answered), and nothing is borrowed at or after hop `limit`.
  BorrowedHops plan(const Address& dest, const std::vector<Address>& route, int32_t limit, double now) const;

  // After run's train (its survey's train number `train`) ended at
  // monotonic time now: a train that asked every hop may lend them.
  void lend(const Run& run, int32_t train, double now);

 private:
  struct Lender {
    Address dest;
    int32_t train = 0;
    double time = 0.0;
    std::vector<Address> routers;  // by hop; none where it has no gap to lend
    std::vector<double> gaps;
  };
  std::deque<Lender> lenders_;  // oldest first
};

// Whether run's train (which asked from borrowed.first_hop on) reached its
// first hop asked through the route of route: the first hop that answered
// from first_hop on has the router route has there.  False when none
// answered, or route had none there.
bool route_holds(const Run& run, const BorrowedHops& borrowed, const std::vector<Address>& route);

// Ties borrowed's gaps to run's train: with a seam known and the first hop
// asked answered with both packets, the offset that gives the seam between
// the last borrowed gap and that hop's (kept when every borrowed gap stays
// above 0; else none).
void tie_gaps(const Run& run, BorrowedHops& borrowed);

// Fills run's hops before borrowed.first_hop with the borrowed routers and
// gaps, moved by its offset (the analysis then reads as if the train had
// measured them).
void fill_borrowed(Run& run, const BorrowedHops& borrowed);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_HOP_SHARE_H_
