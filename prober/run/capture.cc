#include "prober/run/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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
  for (int32_t t = plan.first_ttl; t <= hops; ++t) {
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

bool wait_ended(const Run& run) {
  const CaptureStore& c = run.capture;
  if (run.plan.end_pkt_num <= 0 || c.full || c.accepted >= 2 * measured_ttls(run.plan)) return true;
  return run.plan.wait_early && all_answered(run);
}

bool wait_over(const Run& run, double now) {
  return wait_ended(run) || now - run.capture.last_stored > quiet_seconds(run);
}

double wait_deadline(const Run& run) { return run.capture.last_stored + quiet_seconds(run); }

bool quoted_destination(const uint8_t* datagram, int n, AddressFamily family, Address* about) {
  if (family == AddressFamily::kIpv6) {
    // The platform's header of 40 bytes carries the sender; the ICMPv6
    // message follows it.
    if (n < kIpv6HeaderSize + 8) return false;
    const uint8_t* icmp = datagram + kIpv6HeaderSize;
    if (icmp[0] == 129) {  // echo reply: from the destination
      *about = Address::ipv6(datagram + 8);
      return true;
    }
    if (n < kIpv6HeaderSize + 8 + kIpv6HeaderSize) return false;
    *about = Address::ipv6(icmp + 8 + 24);
    return true;
  }
  if (n < 20) return false;
  const int h = 4 * (datagram[0] & 0x0F);
  if (h < 20 || n < h + 8) return false;
  const uint8_t* icmp = datagram + h;
  uint32_t addr;
  if (icmp[0] == 0) {  // echo reply: from the destination
    std::memcpy(&addr, datagram + 12, 4);
  } else {
    if (n < h + 8 + 20) return false;
    std::memcpy(&addr, icmp + 8 + 16, 4);
  }
  *about = Address(addr);
  return true;
}

namespace {

// Offers a datagram to one run of the flight; true when the run took it
// (stored or kept it), with *foreign set when it is the run's but for its
// mark.
bool offer(Run& run, const uint8_t* datagram, int n, double arrival, double now, bool* foreign) {
  if (run.plan.end_pkt_num <= 0 || wait_ended(run)) return false;
  CapturedReply reply;
  const ReplyKind kind = parse_reply(datagram, n, run_probes(run), &reply);
  if (kind == ReplyKind::kDrop) return false;
  if (kind == ReplyKind::kForeignId) {
    *foreign = true;
    return false;
  }
  const Taken taken = take_reply(run, kind, reply, arrival);
  if (taken == Taken::kFull || taken == Taken::kLast) run.capture.full = true;
  if (taken == Taken::kStored || taken == Taken::kLast) {
    // Between load packets the clock is not read: the quiet time starts
    // again when the train is out (begin_wait, restamp).
    if (now > 0.0) run.capture.last_stored = monotonic_time();
    run.capture.stored_unstamped = now <= 0.0;
  }
  return true;
}

}  // namespace

FlightIntake capture_flight(Prober& prober, const Flight& flight, double now) {
  FlightIntake intake;
  for (Transport& t : prober.transports) {
    // A run's family has its sockets open: check_probeable refused it
    // otherwise.
    bool wanted = false;
    for (int i = 0; i < flight.count; ++i) {
      // A run without measurement packets takes no reply.
      wanted = wanted || (flight.runs[i]->plan.end_pkt_num > 0 &&
                          family_index(flight.runs[i]->plan.dst_ip.family) == family_index(t.traits->family));
    }
    if (!wanted) continue;
    for (int reads = 0; reads < kPollBatch; ++reads) {
      double arrival = 0.0;
      const int n =
          net::receive(t.recv_sock, t.traits->family, t.recv_protocol, prober.receive_buffer, kReceiveSize, &arrival);
      if (n <= 0) {
        intake.emptied = true;
        break;
      }
      ++intake.read;
      // The reply goes to the run whose destination it is about, parsed
      // once against that run's probes; an echo reply from another
      // address of a destination is offered to every run of its family.
      // One that matches a run in all but its mark counts against that
      // run only when no run of the flight claims it.
      Address about;
      const bool routed = quoted_destination(prober.receive_buffer, n, t.traits->family, &about);
      Run* foreign = nullptr;
      bool claimed = false;
      Run* over = nullptr;
      // Offers the datagram to the runs of its family that `picks` picks,
      // until one claims it.
      const auto offer_to = [&](auto picks) {
        for (int i = 0; i < flight.count && !claimed; ++i) {
          Run& run = *flight.runs[i];
          if (run.plan.dst_ip.family != t.traits->family || !picks(run)) continue;
          bool quoted_ours = false;
          claimed = offer(run, prober.receive_buffer, n, arrival, now, &quoted_ours);
          if (quoted_ours && foreign == nullptr) foreign = &run;
          if (claimed && wait_ended(run)) over = &run;
        }
      };
      const bool by_destination = routed && flight.count > 1;
      offer_to([&](const Run& run) { return !by_destination || run.plan.dst_ip == about; });
      // Not about any run's destination: an echo reply from another
      // address of one.
      if (!claimed && by_destination) offer_to([&](const Run& run) { return !(run.plan.dst_ip == about); });
      if (!claimed && foreign != nullptr) ++foreign->capture.foreign_id_count;
      // A run whose wait has ended takes nothing more: what is left in
      // the socket waits for the next read.
      if (over != nullptr) {
        intake.ended = true;
        return intake;
      }
    }
  }
  return intake;
}

}  // namespace kovrin
