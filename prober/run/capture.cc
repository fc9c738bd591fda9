#include "prober/run/capture.h"

#include <algorithm>
#include <cstdio>

#include "prober/platform/net.h"
#include "prober/run/clock.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"

namespace kovrin {

namespace {

constexpr int kEchoProbes = 5;  // the train's echo probes in UDP mode without -p

// Keeps a destination-unreachable answer: the first of its router and code,
// its lowest probe index.  Port unreachable is the answer of a host that
// took the probe in, the destination (from whichever of its addresses):
// the probe arrived.
void keep_unreachable(CaptureStore& c, const RunProbes& run, const CapturedReply& reply) {
  if (reply.code == family_traits(run.dst_ip.family).port_unreachable) return;
  for (int i = 0; i < c.unreachable_count; ++i) {
    CapturedReply& kept = c.unreachable[i];
    if (kept.source == reply.source && kept.code == reply.code) {
      if (reply.index < kept.index) kept.index = reply.index;
      return;
    }
  }
  if (c.unreachable_count < kUnreachableSlots) c.unreachable[c.unreachable_count++] = reply;
}

// Notes what a stored or seen reply tells the early end of the wait: its
// round trip, and for an answer from the end of the path (a measurement
// packet's echo reply or destination-unreachable message) its TTL.
void note_reply(Run& run, const CapturedReply& reply, bool path_end) {
  CaptureStore& c = run.capture;
  const int32_t index = reply.index;
  if (index > 0 && index < kProbeIndexCount && run.sent.send_time[index] > 0.0 && reply.arrival > 0.0) {
    const double rtt = reply.arrival - run.sent.send_time[index];
    if (rtt > c.max_rtt) c.max_rtt = rtt;
  }
  if (path_end && index >= 2 && index <= 2 * run.plan.end_pkt_num + 1) {
    const int32_t ttl = index / 2;
    if (c.end_ttl == 0 || ttl < c.end_ttl) c.end_ttl = ttl;
  }
}

// Sets answered[i] for every probe index i whose time-exceeded reply is
// stored.
void mark_answered(const CaptureStore& c, bool (&answered)[kProbeIndexCount]) {
  for (int i = 0; i < c.rec_i; ++i) {
    const int32_t index = c.time_exceeded[i].index;
    if (index >= 0 && index < kProbeIndexCount) answered[index] = true;
  }
}

}  // namespace

bool tail_awaited(const Run& run) {
  bool answered[kProbeIndexCount] = {};
  mark_answered(run.capture, answered);
  for (int32_t t = 1; t <= run.plan.end_pkt_num; ++t) {
    if (answered[head_index(t)] && !answered[tail_index(t)]) return true;
  }
  return false;
}

double quiet_seconds(const Run& run) {
  if (!run.plan.wait_early) return kQuietSeconds;
  if (run.plan.wait_quiet_sec > 0.0) return std::min(run.plan.wait_quiet_sec, kQuietSeconds);
  if (tail_awaited(run)) return kQuietSeconds;
  const double rtt = std::max(run.capture.max_rtt, run.wait_history.max_rtt);
  return std::min(kQuietSeconds, std::max(kAutoQuietFloor, kRttFactor * rtt));
}

bool all_answered(const Run& run) {
  const CaptureStore& c = run.capture;
  const RunPlan& plan = run.plan;
  if (!plan.icmp && !plan.planetlab_raw && c.echo_count < kEchoProbes) return false;
  int32_t hops = c.end_ttl > 0 ? c.end_ttl - 1 : run.wait_history.last_hop;
  if (c.end_ttl == 0 && hops == 0) return false;
  hops = std::min(hops, plan.end_pkt_num);
  bool answered[kProbeIndexCount] = {};
  mark_answered(c, answered);
  for (int32_t t = 1; t <= hops; ++t) {
    if (!answered[head_index(t)] || !answered[tail_index(t)]) return false;
  }
  return true;
}

namespace {

// What one reply did to the run it answers.
enum class Taken {
  kNothing,  // passed over, or kept without its time (unreachable, foreign)
  kStored,   // stored with its arrival time: the quiet time starts again
  kLast,     // stored, and the time-exceeded store is full now
  kFull,     // not stored: the time-exceeded store was full already
};

// Keeps reply, of the given kind, in run's capture.  arrival is the
// kernel's arrival time (0.0: none, the clock is read instead).
Taken take_reply(Run& the_run, ReplyKind kind, CapturedReply& reply, double arrival) {
  CaptureStore& c = the_run.capture;
  const bool early = the_run.plan.wait_early;
  switch (kind) {
    case ReplyKind::kTimeExceeded:
      if (c.rec_i >= kTeSlots) return Taken::kFull;
      // The kernel's arrival time, when the platform gives one, is not
      // delayed by the sends between two polls.
      reply.arrival = arrival > 0.0 ? arrival : get_time();
      c.time_exceeded[c.rec_i] = reply;
      ++c.rec_i;
      ++c.accepted;
      if (early) note_reply(the_run, reply, false);
      if (c.rec_i >= kTeSlots) return Taken::kLast;
      if (the_run.plan.debug != nullptr) std::fprintf(the_run.plan.debug, "rec_i = %d\n", c.rec_i);
      return Taken::kStored;
    case ReplyKind::kEchoReply:
      // An answer to a load packet (index 0, which they all share)
      // measures no round trip: it must not take a slot from one that
      // does.
      if (reply.index == 0) return Taken::kNothing;
      if (c.echo_count >= kEchoSlots) {
        // Not stored, but with -c still the destination's answer.
        if (early) note_reply(the_run, reply, true);
        return Taken::kNothing;
      }
      reply.arrival = arrival > 0.0 ? arrival : get_time();
      c.echo[c.echo_count] = reply;
      ++c.echo_count;
      if (early) note_reply(the_run, reply, true);
      return Taken::kStored;
    case ReplyKind::kUnreachable:
      // No clock reading: what matters is who answered, not when.
      keep_unreachable(c, run_probes(the_run), reply);
      if (early) note_reply(the_run, reply, true);
      return Taken::kNothing;
    case ReplyKind::kForeignId:
      ++c.foreign_id_count;
      return Taken::kNothing;
    case ReplyKind::kDrop:
      break;
  }
  return Taken::kNothing;
}

}  // namespace

void capture_replies(Prober& prober, Run& the_run, int32_t wait) {
  CaptureStore& c = the_run.capture;
  const int32_t end_pkts = the_run.plan.end_pkt_num;
  if (end_pkts <= 0) return;
  const RunProbes run = run_probes(the_run);
  const Transport& t = prober.transport(run.dst_ip.family);
  const AddressFamily family = t.traits->family;
  // The quiet timer runs on the monotonic clock: a step of the wall clock
  // must neither end the wait early nor stretch it.  A non-waiting poll
  // needs no timer, so between load packets it costs one receive call.
  double last = wait ? monotonic_time() : 0.0;
  const bool early = the_run.plan.wait_early;
  if (wait && early && all_answered(the_run)) return;
  double quiet = wait ? quiet_seconds(the_run) : kQuietSeconds;
  c.accepted = 0;
  int reads = 0;
  for (;;) {
    double arrival = 0.0;
    const int n = net::receive(t.recv_sock, family, t.recv_protocol, prober.receive_buffer, kReceiveSize, &arrival);
    if (n > 0) {
      ++reads;
      CapturedReply reply;
      const Taken taken = take_reply(the_run, parse_reply(prober.receive_buffer, n, run, &reply), reply, arrival);
      if (taken == Taken::kFull) return;
      if (taken != Taken::kNothing && wait) last = monotonic_time();
      if (taken == Taken::kLast) return;
      if (c.accepted >= 2 * end_pkts) return;
      if (wait && early) {
        // The round trips seen so far set the quiet time; the reply just
        // read may have been the last one the wait was for.
        quiet = quiet_seconds(the_run);
        if (all_answered(the_run)) return;
      }
      if (wait == 0) {
        if (reads >= kPollBatch) return;
      } else if (reads % kTimerCheckEvery == 0 && monotonic_time() - last > quiet) {
        return;
      }
    } else {
      if (wait == 0) return;
      if (t.arrival_stamps) {
        // The kernel stamps every arrival, so the wait can sleep until the
        // next datagram or the end of the quiet time.
        if (!net::wait_readable(t.recv_sock, last + quiet)) return;
      } else if (monotonic_time() - last > quiet) {
        // Without arrival stamps a reply's time is the clock reading right
        // after its receive, and a sleep would make it late by up to its
        // length: the wait polls.
        return;
      }
    }
  }
}

void begin_wait(Run& run) {
  run.capture.accepted = 0;
  run.capture.full = false;
  run.capture.stored_unstamped = false;
  run.capture.last_stored = monotonic_time();
}

void restamp(const Flight& flight, double now) {
  for (int i = 0; i < flight.count; ++i) {
    CaptureStore& c = flight.runs[i]->capture;
    if (c.stored_unstamped) c.last_stored = std::max(c.last_stored, now);
    c.stored_unstamped = false;
  }
}

bool wait_over(const Run& run, double now) {
  const CaptureStore& c = run.capture;
  if (run.plan.end_pkt_num <= 0 || c.full || c.accepted >= 2 * run.plan.end_pkt_num) return true;
  if (run.plan.wait_early && all_answered(run)) return true;
  return now - c.last_stored > quiet_seconds(run);
}

double wait_deadline(const Run& run) { return run.capture.last_stored + quiet_seconds(run); }

int capture_flight(Prober& prober, const Flight& flight, double now) {
  int read = 0;
  for (Transport& t : prober.transports) {
    if (t.recv_sock < 0) continue;
    bool wanted = false;
    for (int i = 0; i < flight.count; ++i) {
      wanted = wanted || family_index(flight.runs[i]->plan.dst_ip.family) == family_index(t.traits->family);
    }
    if (!wanted) continue;
    for (int reads = 0; reads < kPollBatch; ++reads) {
      double arrival = 0.0;
      const int n =
          net::receive(t.recv_sock, t.traits->family, t.recv_protocol, prober.receive_buffer, kReceiveSize, &arrival);
      if (n <= 0) break;
      ++read;
      // The reply goes to the run whose destination and mark it quotes;
      // one that matches a run in all but its mark counts against that
      // run only when no run of the flight claims it.
      Run* foreign = nullptr;
      bool claimed = false;
      for (int i = 0; i < flight.count && !claimed; ++i) {
        Run& run = *flight.runs[i];
        if (run.plan.end_pkt_num <= 0 || run.capture.full) continue;
        CapturedReply reply;
        const ReplyKind kind = parse_reply(prober.receive_buffer, n, run_probes(run), &reply);
        if (kind == ReplyKind::kDrop) continue;
        if (kind == ReplyKind::kForeignId) {
          if (foreign == nullptr) foreign = &run;
          continue;
        }
        claimed = true;
        const Taken taken = take_reply(run, kind, reply, arrival);
        if (taken == Taken::kFull || taken == Taken::kLast) run.capture.full = true;
        if (taken == Taken::kStored || taken == Taken::kLast) {
          // Between load packets the clock is not read: the quiet time
          // starts again when the train is out (begin_wait, restamp).
          if (now > 0.0) run.capture.last_stored = now;
          run.capture.stored_unstamped = now <= 0.0;
        }
      }
      if (!claimed && foreign != nullptr) ++foreign->capture.foreign_id_count;
    }
  }
  return read;
}

}  // namespace kovrin
