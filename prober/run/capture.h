// Reply capture: non-blocking polls of the receive socket that keep a
// run's time-exceeded messages and echo replies, each parsed once (by the
// wire format's parser) into a record with its arrival time.
#ifndef KOVRIN_PROBER_RUN_CAPTURE_H_
#define KOVRIN_PROBER_RUN_CAPTURE_H_

#include <cstdint>

#include "prober/wire/wire.h"

namespace kovrin {

// A non-waiting poll reads at most this many datagrams, so that a stream of
// unrelated ICMP (the receive socket sees every ICMP message of the host)
// cannot hold the load block inside one gap.
constexpr int kPollBatch = 8;
// The waiting poll looks at its quiet timer at least every this many
// datagrams, so that such a stream cannot keep it polling either.
constexpr int kTimerCheckEvery = 8;

// Destination-unreachable answers kept, one per router and code.
constexpr int kUnreachableSlots = 8;

struct CaptureStore {
  // Time-exceeded messages that answer a measurement packet of this run.
  CapturedReply time_exceeded[kTeSlots] = {};
  int32_t rec_i = 0;
  // Echo replies to this run's echo requests, but for its load packets'.
  CapturedReply echo[kEchoSlots] = {};
  int32_t echo_count = 0;
  // Time-exceeded messages that matched one of this run's measurement
  // packets in everything but the quoted IP identification.
  int32_t foreign_id_count = 0;
  // Destination-unreachable messages about this run's measurement packets,
  // the first of each router and code in order of arrival, with the lowest
  // probe index that drew it: a router that has no way on.  Not kept: port
  // unreachable, the destination's usual answer to a UDP probe that reaches
  // it (a host with several addresses may give it from another one).
  // They neither count towards a poll's bound nor hold the waiting poll
  // open.
  CapturedReply unreachable[kUnreachableSlots] = {};
  int32_t unreachable_count = 0;
};

struct Prober;
struct Run;

// Takes run's waiting replies from prober's receive socket of its family.  wait 0: returns as soon as a poll finds
// nothing, or after kPollBatch datagrams.  wait 1: goes on until no reply
// has been stored for 3 seconds by the monotonic clock, sleeping between
// datagrams where the receive socket stamps arrivals (polling where not).  Either way it stops
// after 2 * end_pkt_num time-exceeded replies in this call, or when that
// store is full.
void capture_replies(Prober& prober, Run& run, int32_t wait);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_CAPTURE_H_
