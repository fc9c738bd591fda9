#include "prober/run/capture.h"

#include <cstdio>

#include "prober/platform/net.h"
#include "prober/run/clock.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"

namespace kovrin {

namespace {

constexpr double kQuietSeconds = 3.0;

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
  int32_t accepted = 0;
  int reads = 0;
  for (;;) {
    double arrival = 0.0;
    const int n = net::receive(t.recv_sock, family, t.recv_protocol, prober.receive_buffer, kReceiveSize, &arrival);
    if (n > 0) {
      ++reads;
      CapturedReply reply;
      switch (parse_reply(prober.receive_buffer, n, run, &reply)) {
        case ReplyKind::kTimeExceeded: {
          if (c.rec_i >= kTeSlots) return;
          // The kernel's arrival time, when the platform gives one, is not
          // delayed by the sends between two polls.
          reply.arrival = arrival > 0.0 ? arrival : get_time();
          c.time_exceeded[c.rec_i] = reply;
          if (wait) last = monotonic_time();
          ++c.rec_i;
          if (c.rec_i >= kTeSlots) return;
          if (the_run.plan.debug != nullptr) std::fprintf(the_run.plan.debug, "rec_i = %d\n", c.rec_i);
          ++accepted;
          break;
        }
        case ReplyKind::kEchoReply:
          // An answer to a load packet (index 0, which they all share)
          // measures no round trip: it must not take a slot from one that
          // does.
          if (reply.index == 0 || c.echo_count >= kEchoSlots) break;
          reply.arrival = arrival > 0.0 ? arrival : get_time();
          c.echo[c.echo_count] = reply;
          if (wait) last = monotonic_time();
          ++c.echo_count;
          break;
        case ReplyKind::kUnreachable:
          // No clock reading: what matters is who answered, not when.
          keep_unreachable(c, run, reply);
          break;
        case ReplyKind::kForeignId:
          ++c.foreign_id_count;
          break;
        case ReplyKind::kDrop:
          break;
      }
      if (accepted >= 2 * end_pkts) return;
      if (wait == 0) {
        if (reads >= kPollBatch) return;
      } else if (reads % kTimerCheckEvery == 0 && monotonic_time() - last > kQuietSeconds) {
        return;
      }
    } else {
      if (wait == 0) return;
      if (t.arrival_stamps) {
        // The kernel stamps every arrival, so the wait can sleep until the
        // next datagram or the end of the quiet time.
        if (!net::wait_readable(t.recv_sock, last + kQuietSeconds)) return;
      } else if (monotonic_time() - last > kQuietSeconds) {
        // Without arrival stamps a reply's time is the clock reading right
        // after its receive, and a sleep would make it late by up to its
        // length: the wait polls.
        return;
      }
    }
  }
}

}  // namespace kovrin
