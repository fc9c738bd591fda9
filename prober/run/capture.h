// Reply capture: non-blocking polls of the receive sockets that keep the
// time-exceeded messages and echo replies of the runs whose trains are
// out, each datagram parsed once (by the wire format's parser) into a
// record with its arrival time, and the wait after a train: when it ends.
// The scheduler (prober/survey/scheduler.h) does the waiting.
#ifndef KOVRIN_PROBER_RUN_CAPTURE_H_
#define KOVRIN_PROBER_RUN_CAPTURE_H_

#include <cstdint>

#include "prober/base/address.h"
#include "prober/base/base.h"
#include "prober/wire/wire.h"

namespace kovrin {

// A poll reads at most this many datagrams from a socket, so that a stream
// of unrelated ICMP (the receive socket sees every ICMP message of the
// host) can neither hold the load block inside one gap nor keep a wait
// from looking at its quiet timer.
constexpr int kPollBatch = 8;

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
  // They neither count towards a poll's bound nor hold the wait open.
  CapturedReply unreachable[kUnreachableSlots] = {};
  int32_t unreachable_count = 0;
  // Kept only with the plan's wait_early: the lowest TTL whose measurement
  // packet the destination answered (an echo reply, port unreachable) or
  // a router refused (destination unreachable), 0 while none has; and the
  // largest round trip of a stored reply, in seconds.
  int32_t end_ttl = 0;
  double max_rtt = 0.0;
  // The wait after the train: time-exceeded replies stored since it began
  // (in the train's own load block, since the poll began), whether the
  // store filled up, and when a reply was last stored (monotonic clock),
  // which starts the quiet time afresh.
  int32_t accepted = 0;
  bool full = false;
  double last_stored = 0.0;
  bool stored_unstamped = false;  // a reply was stored while the clock was not read
};

struct Prober;
struct Run;

// The quiet time of --wait auto: kRttFactor times the largest round trip
// seen in this train and the survey's earlier ones, at least kAutoQuietFloor
// and at most the 3 seconds of the plain wait.  The floor covers a router
// that makes its ICMP answers slowly.
//
// A round trip does not show how long the load block takes to cross the
// path's slowest link: the tail packets cross it behind the whole block
// (some 32 kB with the defaults: 1.3 s at 200 kbit/s; 280 kB with -l 200
// -s 1400: 0.75 s at 3 Mbit/s), while the head packets went ahead of it and
// were answered at once.  So while a hop whose head packet was answered
// still owes its tail (tail_awaited), the quiet time is the plain wait's 3
// seconds: the answered head shows a router that answers, and only the
// load block stands between its tail and the prober.  That costs time only
// in a train that has such a gap (a slow link, or a tail that was lost),
// and no lower rate has to be assumed for the links a survey may meet; a
// quiet time long enough for the block at the lowest rate measured would
// be the plain wait for every train.
constexpr double kQuietSeconds = 3.0;
constexpr double kAutoQuietFloor = 0.5;
constexpr double kRttFactor = 4.0;

// True when a hop of run has its head packet's time-exceeded reply stored
// but not its tail packet's.
bool tail_awaited(const Run& run);

// The quiet time that ends run's wait: 3 seconds without wait_early, else
// the plan's wait_quiet_sec, or with 0 the auto quiet time (3 seconds while
// tail_awaited holds).
double quiet_seconds(const Run& run);

// With wait_early: true when every measurement packet of run that can be
// answered has been, and the echo probes' replies are in.  The packets that
// can be answered are the head and tail packets of the TTLs below end_ttl,
// or while the destination has not answered, of the TTLs up to the deepest
// that answered in the survey's earlier trains; false when neither is
// known.
bool all_answered(const Run& run);

// The runs whose replies a receive may bring: the train being sent and
// the trains whose wait goes on.
struct Flight {
  Run* runs[kMaxJobs + 1] = {};
  int count = 0;
};

// What one capture_flight did.
struct FlightIntake {
  int read = 0;          // datagrams read
  bool emptied = false;  // a receive socket had nothing more to read
  bool ended = false;    // a run's wait ended with a reply it took (wait_ended)
};

// Takes the waiting replies of flight's runs without waiting: at most
// kPollBatch datagrams from the receive socket of each family in flight.
// Each datagram is parsed once, against the run whose destination it is
// about (quoted_destination); an echo reply from another address is
// offered to the runs of its family in turn.  One that quotes a run's
// destination and probe but another mark counts as that run's foreign
// identification only when no run claims it.  A run whose wait has ended
// (wait_ended) takes nothing more.  now is 0.0 between load packets, where
// the clock is not read (a reading would widen the load block): a run
// that stores a reply then starts its quiet time when the train is out
// (restamp).  Otherwise a stored reply starts its run's quiet time from a
// fresh reading of the monotonic clock, and the intake ends as soon as a
// run's wait has ended, so that it is looked at before more is read.
FlightIntake capture_flight(Prober& prober, const Flight& flight, double now);
void restamp(const Flight& flight, double now);

// The destination a datagram of the given family is about: the one its
// ICMP error message quotes, or the sender of an echo reply.  False for a
// datagram too short to tell.
bool quoted_destination(const uint8_t* datagram, int n, AddressFamily family, Address* about);

// The wait of a run after its train is sent: begin_wait starts it (its
// quiet timer from now); wait_ended tells whether it has ended whatever the
// clock says (2 * end_pkt_num time-exceeded replies, a full store, and with
// wait_early every packet that can be answered answered: all_answered);
// wait_over whether it has ended at monotonic time now, the quiet time
// included; wait_deadline when the quiet time runs out if no reply comes.
void begin_wait(Run& run);
bool wait_ended(const Run& run);
bool wait_over(const Run& run, double now);
double wait_deadline(const Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_CAPTURE_H_
