// The packet train and the probe run.
//
// Send order: in UDP mode without -p five ICMP echo probes (indices
// 2e + l + 3 .. 2e + l + 7, TTL 100, 60 bytes); e head packets (index 2t, TTL
// t = 1..e, 60 bytes); l load packets (index 0, TTL 100, pkt_size bytes),
// each preceded by a non-waiting reply poll and followed, except the last,
// by delay steps that poll at every 20th step; e tail packets (index 2t + 1,
// TTL t = e..1).  The pause before a train and the wait for its replies
// after it are the scheduler's (prober/survey/scheduler.h).
#ifndef KOVRIN_PROBER_RUN_TRAIN_H_
#define KOVRIN_PROBER_RUN_TRAIN_H_

#include <cstdint>

namespace kovrin {

struct Flight;
struct Prober;
struct Run;
struct RunPlan;

// The measurement packets' length for plan's destination: its family's
// FamilyTraits::measure_size.
int measure_size(const RunPlan& plan);

// The bytes that cross a link between the arrivals of hop k's head and tail
// packet at router k + 1, on a link whose frames add `overhead` bytes to
// each IP packet: the head and tail packets of the deeper hops, the whole
// load block and the tail packet itself, as the train of `plan` sends them.
int64_t bytes_between_head_and_tail(const RunPlan& plan, int k, int32_t overhead);

// Hop k's rate estimate in Mbit/s: those bytes (with the plan's link
// overhead) x 8 over the measured gap; 0.0 without a gap.  Unlike the
// report's bound, which counts only the load bytes, it also counts the
// packets queued between head and tail and the frames' overhead, so after a
// link of rate C it reads about C.
double rate_estimate_mbit(const RunPlan& plan, int k, double gap_sec);

// Sends run's whole train through prober, with its delay steps between load
// packets, and writes the run summary.  The polls between load packets
// take the replies of every run of flight (which holds run); the run's
// wait begins (begin_wait) when the last packet is out.
void send_train(Prober& prober, Run& run, const Flight& flight);

// What follows the wait: the note of replies passed over for their
// identification, what the next train's wait may expect, and the analysis
// when a time-exceeded reply was captured.
void end_train(Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_TRAIN_H_
