// The reply budget of the routers (--icmp-budget): every router limits the
// ICMP error messages it sends to one host, and the first routers of a
// path answer every train of the host, whatever its destination.  A train
// asks each router of its path for two time-exceeded messages (its head
// and its tail packet of that hop); the pacer keeps a token bucket per
// router, learnt from the routes of earlier trains to any destination, and
// says when the next train to a destination may leave so that no router
// is asked for more than its budget.
//
// The default budget is the most cautious one a router keeps by default:
// Linux answers one host one ICMP error message a second after a burst of
// six (net.ipv4.icmp_ratelimit 1000 ms with its fixed burst factor of 6;
// net.ipv6.icmp.ratelimit was 1000 ms too, newer kernels use 100 ms).
// Routers of other makes allow far more, often a thousand a second.
//
// Where the buckets start: a router's bucket is shared with every earlier
// run of this host and every other program on it, and a run that ended a
// moment ago may have left it empty (a bucket never holds less).  So the
// pacer takes every router's bucket as empty at its start (the time it is
// first asked: the first train of the survey, campaign or exporter) and
// filled at the sustained rate only since then: no train leaves before
// the routers have had kMessagesPerRouter / rate seconds (2 s with the
// default budget) to earn its two messages, and the burst is there only
// once the pacer has run long enough to have earned it (6 s).  With the
// default budget that costs a survey's or campaign's first train 2 s, and
// the two trains after it, which a full bucket would have let go at once,
// 2 s each.
//
// When a router that answered a destination's earlier train leaves a
// packet of this one unanswered while a deeper hop answered, its budget
// may have been smaller than assumed: the pacer halves that router's rate
// (down to kMinRate) and says so; when the router answers again at the
// slower pace, its missing replies were the budget's, not a loss, and the
// survey's notes say that too.  A router's missing replies may also have
// been lost on the way, and a slower rate would then cost every later
// train for nothing: after kRecoverTrains trains in a row in which the
// router answered both packets at its slower rate, its rate doubles again,
// never beyond the configured one (a router whose budget is smaller than
// assumed then misses again, once in every few trains, and is slowed down
// once more).
#ifndef KOVRIN_PROBER_SURVEY_PACER_H_
#define KOVRIN_PROBER_SURVEY_PACER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "prober/base/address.h"
#include "prober/run/plan.h"

namespace kovrin {

struct Run;

// What the pacer did about one router of a survey's path.
struct BudgetNote {
  Address router;
  int32_t hop = 0;             // its hop (TTL - 1) on this path
  double rate_before = 0.0;    // messages a second before it was slowed down
  double rate = 0.0;           // after
  int32_t missed_train = 0;    // the survey's train (from 1) in which its replies went missing
  bool answered_again = false; // a later train at the slower pace had both its replies
  double rate_now = 0.0;       // after it answered again and was sped up, the rate it is back at; else 0
  // Every train whose missing replies slowed it down (missed_train first),
  // and the last train in which it answered both packets after the first
  // of them (0: none): a miss followed by such an answer was its budget's.
  std::vector<int32_t> missed_trains;
  int32_t answered_after = 0;
};

// Whether note says that its router's missing replies in `train` were its
// budget's: the pacer slowed the router down for them and a later train at
// the slower pace had both its replies.
bool budget_explains(const BudgetNote& note, int32_t train);

class Pacer {
 public:
  static constexpr double kMinRate = 0.05;
  static constexpr int32_t kMessagesPerRouter = 2;
  static constexpr int32_t kRecoverTrains = 4;

  explicit Pacer(const IcmpBudget& budget) : budget_(budget) {}

  const IcmpBudget& budget() const { return budget_; }

  // The routers a train to dest is expected to ask: the route of dest's
  // last train, or before any, the routers every destination so far has
  // shared from the first hop on.
  std::vector<Address> expected_routers(const Address& dest) const;

  // The earliest monotonic time, not before now, at which a train to dest
  // keeps within the budget of every router it is expected to ask from hop
  // first_hop on (the hops before it are borrowed, not asked).  Until a
  // train has brought back a route, nothing is known of the routers: one
  // train at a time is out then.
  double earliest(const Address& dest, double now, int32_t first_hop = 0) const;

  // A train to dest leaves at now: its expected routers from hop first_hop
  // on are charged.
  void charge(const Address& dest, double now, int32_t first_hop = 0);

  // After the analysis of run's train (the survey's train number `train`,
  // from 1), at monotonic time now: its route is learnt (the hops before
  // its first TTL, which it did not ask, keep their routers), routers it asked
  // but was not expected to are charged, a router of the expected route
  // that left a packet unanswered while a deeper hop answered is slowed
  // down, and one that has answered both packets of kRecoverTrains trains
  // in a row since its rate last changed is sped up.  The notes of dest's
  // survey gain what was done.
  void learn(const Run& run, int32_t train, double now, std::vector<BudgetNote>* notes);

  // dest's survey is over: its route is let go.
  void forget(const Address& dest);

  // Trains that borrow their first hops leave the shared first routers
  // alone and load the deeper ones, which a train to a destination whose
  // route is not known yet may ask unexpected.  From this call on, such a
  // train leaves only when no other one is out in its family and every
  // router of its family asked before has two messages left.
  void guard_unknown_routes() { guard_unknown_ = true; }

 private:
  struct Bucket {
    double tokens = 0.0;
    double when = 0.0;  // the time tokens was last brought up to
    double rate = 0.0;
    int32_t answered = 0;  // trains in a row with both its replies since its rate last changed
  };
  Bucket& bucket(const Address& router, double now);
  // Counts a train's answers of both packets at a slowed rate, and speeds
  // up a router that has kRecoverTrains such trains in a row.
  // routers[k] answered hop k + 1 of the train, both[k] with both packets;
  // the train asked the hops from first_hop on.
  void speed_up(const std::vector<Address>& routers, const std::vector<bool>& both, size_t first_hop,
                double now, std::vector<BudgetNote>* notes);
  double tokens_at(const Bucket& b, double now) const;
  // The tokens of a router not asked before, at now.
  double fresh_tokens(double now) const;
  // The pacer's start, when every router's bucket is taken to have been
  // empty: the time now of the first earliest, or of the first bucket made
  // should that come first.
  double start(double now) const;

  IcmpBudget budget_;
  bool guard_unknown_ = false;
  mutable double start_ = 0.0;
  mutable bool started_ = false;
  std::map<Address, Bucket> buckets_;                 // by router
  std::map<Address, std::vector<Address>> routes_;    // by destination: its last route, by TTL - 1
  // What is known of each address family's routes (its routers answer
  // from addresses of its own).
  struct Family {
    std::vector<Address> shared;  // the routers every route shared from hop 0
    bool any_route = false;
    int32_t unlearnt = 0;  // trains out while no route was known
    int32_t unknown_out = 0;  // with guard_unknown_: trains out whose own route was not known
  };
  Family& family(const Address& dest);
  const Family& family(const Address& dest) const;
  Family families_[2];
};

// The budget note of a survey in one line for standard error, without the
// program's name or a newline.
std::string budget_note_text(const BudgetNote& note);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_PACER_H_
