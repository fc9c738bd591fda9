// A survey's statistics over its trains: each hop's gaps, labels, bounds
// and rate estimates across the trains that worked, the choke points, the
// path's bottleneck among them with the verdict whether it stands out of
// the noise, and kovrin's own edge analysis.
//
// Statistics: medians are the middle value (the mean of the two middle
// values for an even count); the quartiles of the interquartile range
// interpolate linearly between the sorted values (position q x (n - 1)).
#ifndef KOVRIN_PROBER_SURVEY_SURVEY_STATS_H_
#define KOVRIN_PROBER_SURVEY_SURVEY_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "prober/base/address.h"
#include "prober/survey/hop_share.h"
#include "prober/survey/pacer.h"

namespace kovrin {

// One hop of one train, as the survey keeps it.
struct TrainHop {
  Address router;        // none when no router answered
  int32_t gap_us = 0;    // the measured gap
  int32_t step = 0;      // the cleaned gap; 0 for a hop that cleaning left out
  int32_t rank = 0;      // the choke label's rank, 0 for none
  double conf = 0.0;     // the label's confidence
  int32_t height = 0;    // the label's step: how far the cleaned gap moves there, µs
  double bound = 0.0;    // Mbit/s, from the measured gap; 0.0 for kind "uk"
  const char* kind = "uk";
  double rate = 0.0;     // the rate estimate, Mbit/s; 0.0 without a gap
  // How far apart the head and the tail of this hop's TTL left the host,
  // µs: the gap the train had before any link (0 when either was not sent).
  int32_t sent_gap_us = 0;
  // The rate at which the host sent the bytes that the rate estimate counts
  // (the same bytes over sent_gap_us), Mbit/s; 0.0 when it was not sent.
  double sent_rate = 0.0;
  std::string name;      // the router's -x name; empty without one
  bool both = false;     // its head and its tail packet each drew an answer
  // Taken from an earlier train of another destination (hop_share.h), not
  // asked by this one: the train's detection reads it, the survey's
  // statistics of the hop do not count it.
  bool borrowed = false;
};

// What one train gave.
struct TrainResult {
  const char* failure = nullptr;  // why the train counts as failed; nullptr when it worked
  std::vector<TrainHop> hops;     // hops 0 to max_hop (none for a failed train)
  // The least rise of a gap that the edge analysis counts, µs: the time the
  // load block takes at kEdgeCeilingMbit (a link faster than that adds less).
  double rise_floor_us = 0.0;
  // The load block's bits as the rate estimate counts them: load packets x
  // (packet size + link overhead) x 8.
  double load_bits = 0.0;
  double start_time = 0.0;  // the train's start, seconds since the epoch
  BorrowedHops borrowed;    // the hops it borrowed; first_hop 0: none
};

struct RouterCount {
  Address router;
  int trains;
};

// How often a hop left a packet unanswered.  It counts the trains that
// asked it (worked, did not borrow it) and had an answer at it or deeper: a
// hop past a train's deepest answer may be past a route that ended there.
// Of the misses, those after which the pacer slowed the router down and
// the router answered again at the slower pace were its reply budget, not
// a loss on the way (budget_explains); the rest stay unexplained.
struct HopLoss {
  int asked = 0;
  int unanswered = 0;  // head or tail packet without an answer
  int budget = 0;      // of those, the router's reply budget
  int unexplained() const { return unanswered - budget; }
};

// The network (autonomous system) of an address as a prefix-to-AS table
// gives it (--as-table): its text, "AS64500" or a word for an address no
// AS holds ("private", "unknown", ...), and the AS numbers behind it.
struct HopNetwork {
  std::string text;
  std::vector<uint32_t> asns;  // empty without an AS
  bool as_set = false;         // the numbers are an AS set, not origins
};

// The link into the bottleneck's hop: inside one network when the hops on
// its two sides have an AS number in common, between two when both have AS
// numbers and share none, unknown when either has none.  The side before
// hop 0 is the host.
enum class LinkNetworks { kNotLooked, kInside, kBetween, kUnknown };
struct BottleneckLink {
  LinkNetworks verdict = LinkNetworks::kNotLooked;
  HopNetwork before, after;
};
const char* link_networks_word(LinkNetworks verdict);  // "inside", "between", "unknown"

// One hop over the trains that worked.  A statistic without any value to
// take (a hop that never answered, one that never carried a label) is NaN.
struct SurveyHop {
  int hop = 0;
  std::vector<RouterCount> routers;  // the routers that answered, most trains first
  int answered = 0;                  // trains with a gap at this hop
  int measured = 0;                  // trains that asked it (worked, and did not borrow it)
  double gap_median = 0.0, gap_q1 = 0.0, gap_q3 = 0.0;  // µs, of those gaps
  double detection_rate = 0.0;       // share of the measuring trains with any choke label here
  double rank1_rate = 0.0;           // share of them with rank 1 here
  double median_conf = 0.0;          // of the labels here
  double median_height = 0.0;        // of their steps, µs
  double median_bound = 0.0;         // Mbit/s, of the trains with a bound (kind ub or lb)
  double median_rate = 0.0;          // Mbit/s, the rate estimates of the trains with a gap
  double median_sent_rate = 0.0;     // Mbit/s, the rates at which the host sent those bytes
  bool choke = false;
  std::string name;                  // the -x name of its first router, when one was found
  HopLoss loss;                      // count_losses
  HopNetwork network;                // of its first router, with --as-table
};

// kovrin's own edge analysis, beside the method's detection and never
// mixed into it.  It reads the survey's gaps across trains, lifts no small
// gap, and takes the host as the hop before hop 0: the gap the train had
// when it left (TrainHop::sent_gap_us).  In a train, hop k's gap rises when
// it is at least kEdgeRiseFactor times the gap before it (the last hop
// before k that answered, else the gap as sent) and at least the train's
// rise floor above it.  A hop rises consistently when it does in at least
// kEdgeShare of the trains that have both gaps (two at least); among those
// hops the answer is the one whose median gap is largest (the earlier of
// equals).  A rise at hop 0 is the host's own link.
constexpr double kEdgeRiseFactor = 1.5;
constexpr double kEdgeCeilingMbit = 250.0;
constexpr double kEdgeShare = 0.8;

struct EdgeAnswer {
  bool found = false;
  int hop = 0;             // the first hop after the link; 0 with own_link
  bool own_link = false;   // the host's own link, before hop 0
  int rises = 0;           // trains in which the gap rose there
  int trains = 0;          // trains with both gaps
  double gap_before = 0.0; // median of the gaps before, µs
  double gap = 0.0;        // median gap at the hop, µs
};

// Whether the method's bottleneck is a link at all.  A link that the train
// loads can only widen the gap, so its rate estimate stays below the rate
// at which the host itself sent the train (TrainHop::sent_rate: in the lab
// some 1300 to 2000 Mbit/s, the load block of the default train leaving in
// about 100 us); an estimate above that says the gap shrank on the way and
// no link there held the train up.  And a step smaller than the time the
// load block takes at that rate (about 170 us for the default train) is
// what the path's own jitter makes of the answers' timing: a link it could
// come from would have to be faster than half the host's rate.  On the
// lab's path without any shaped link the method's bottleneck is such a
// noise step (a median step of 74 us and a rate estimate of 5410 Mbit/s).
struct NoiseVerdict {
  bool within_noise = false;
  bool rate_above = false;   // the rate estimate is above host_rate
  bool step_below = false;   // the median step is below step_floor_us
  double host_rate = 0.0;    // Mbit/s, the median sent rate at the hop; NaN when unknown
  double step_floor_us = 0.0;  // the load block's time at host_rate; NaN when unknown
};

struct FailedTrain {
  int train;  // from 1
  const char* reason;
};

struct SurveySummary {
  int trains = 0;
  int worked = 0;
  std::vector<FailedTrain> failed;
  std::vector<SurveyHop> hops;  // hop 0 to the deepest hop of any train that worked
  std::vector<int> chokes;      // the choke points' hop numbers: by detection
                                // rate, then median step height, highest first
  // The path's bottleneck among the choke points: the one after which the
  // median gap is largest (the earlier hop of equals); -1 without chokes.
  int bottleneck = -1;
  NoiseVerdict noise;  // of the bottleneck; within_noise false without one
  EdgeAnswer edge;
  double start_time = 0.0;  // the first train's start, seconds since the epoch; NaN without trains
  // What the routers' reply budget did on this path (pacer.h): routers
  // slowed down after replies went missing.  Kept by the survey's loop.
  std::vector<BudgetNote> budget_notes;
  // The survey ended before its planned trains: no further train could
  // have changed its verdict (verdict_settled).
  bool stopped_early = false;
  // With --as-table: the networks of the bottleneck's link.
  BottleneckLink link;
};

// The survey over the trains, in train order.
SurveySummary summarize_survey(const std::vector<TrainResult>& trains, double min_rate,
                               double min_conf);

// Each hop's loss over the trains, with summary.budget_notes explaining
// what the budget did: summary is summarize_survey(trains, ...).
void count_losses(SurveySummary& summary, const std::vector<TrainResult>& trains);

// Whether no further train could change the survey's verdict, with
// `remaining` trains of its plan still to run: whatever those trains
// measure, they leave the same choke points (detection rate >= min_rate
// and median confidence >= min_conf), the same first of them, the same
// bottleneck among them and the same verdict whether its step is within
// the noise.  Each statistic that decides these is given the whole range
// it could reach: a hop's detection rate from L / (M + remaining) to
// (L + remaining) / (M + remaining) with L labels among M measuring
// trains, a median from that of its values with `remaining` more below
// all of them to that with as many above.  A hop not seen yet (a deeper
// one) could still be labelled by every remaining train.  The edge
// analysis is not part of the verdict.  summary is
// summarize_survey(trains, min_rate, min_conf).
bool verdict_settled(const std::vector<TrainResult>& trains, const SurveySummary& summary, int remaining,
                     double min_rate, double min_conf);

// What the trains' own measurements settle of a hop whatever up to
// `remaining` more trains measure there (and so whatever hops they borrow
// instead: a train that does not measure a hop adds nothing to its
// statistics).
enum class HopSettled { kOpen, kChoke, kClear };
std::vector<HopSettled> settle_hops(const std::vector<TrainResult>& trains, int remaining, double min_rate,
                                    double min_conf);

// The least and the most the median of values can become when up to
// `more` values of any size join them (-/+ infinity when they could push it
// anywhere); NaN for no values and none to come.
struct Reach {
  double low;
  double high;
};
Reach median_reach(std::vector<double> values, int more);

// True when the method's bottleneck and the edge analysis name the same hop,
// or neither names one.
bool analyses_agree(const SurveySummary& summary);

double median_of(std::vector<double> values);
// The q-quantile (0 <= q <= 1) by linear interpolation; NaN for no values.
double quantile_of(std::vector<double> values, double q);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_SURVEY_STATS_H_
