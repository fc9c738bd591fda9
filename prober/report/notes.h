// What a single run says on standard error beside its report: that the
// destination could not be reached, and when its answer is weak.  A survey
// runs many trains and judges them together; it prints none of this.
#ifndef KOVRIN_PROBER_REPORT_NOTES_H_
#define KOVRIN_PROBER_REPORT_NOTES_H_

#include <cstdint>
#include <cstdio>

namespace kovrin {

struct Run;

// Rank 1 with a confidence below this is a weak answer: it is the least
// median confidence that a survey's choke point needs by default
// (--min-conf).
constexpr double kWeakConfidence = 0.1;

// Why one run's answer is weak, rule by rule.  Hops count from 0; -1 means
// the rule did not fire.
struct WeakAnswer {
  // (a) rank 1 has a confidence below kWeakConfidence.
  int low_confidence_hop = -1;
  double confidence = 0.0;
  // (b) rank 1 sits on the first hop the detection kept: the fit found no
  // step, and the confidence there is 1 by definition.
  int first_hop = -1;
  // (c) the gap does not stay up at rank 1: it falls there (fall_hop is
  // rank 1's own), or a later hop's cleaned gap is back below the middle of
  // rank 1's rise.  before and at are the cleaned gaps of the step, back
  // the later one (µs).
  int rank1_hop = -1;
  int fall_hop = -1;
  int32_t before = 0;
  int32_t at = 0;
  int32_t back = 0;
  // (d) without -f, a hop answered from two addresses (load balancing);
  // more: how many other hops did.
  int two_address_hop = -1;
  int two_address_more = 0;
  // (e) cleaning lowered a measured gap to less than half of it (from, to
  // in µs); more: how many other hops it did that to.
  int lowered_hop = -1;
  int32_t lowered_from = 0;
  int32_t lowered_to = 0;
  int lowered_more = 0;

  bool weak() const {
    return low_confidence_hop >= 0 || first_hop >= 0 || fall_hop >= 0 || two_address_hop >= 0 ||
           lowered_hop >= 0;
  }
};

// Judges run's answer as its report shows it: rules (a), (b), (c) and (e)
// read the detection and need -o; (d) reads the anomaly records and holds
// without -o as well, but not with -f.  Nothing fires when no router
// answered.
WeakAnswer judge_answer(const Run& run);

// The weak answer in at most two lines on out, each "kovrin: ...": the
// rules that fired, then what gives a verdict.  Nothing when none fired.
void write_weak_answer(const WeakAnswer& weak, FILE* out);

// The notes of a single run after its report, on out: the router that said
// the destination is unreachable (see path_unreachable), and, for the text
// report only, the weak answer.  The JSON document carries the confidences
// for its reader to judge.
void write_run_notes(const Run& run, FILE* out);

// The exit status of a single run whose report was printed: kExitNoResult
// when no router answered the train and an unreachable answer says why,
// else kExitOk.
int run_status(const Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_REPORT_NOTES_H_
