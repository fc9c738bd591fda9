#include "prober/run/train.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/analysis.h"
#include "prober/run/capture.h"
#include "prober/run/clock.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"

namespace kovrin {

namespace {

constexpr int kEchoProbes = 5;
constexpr uint8_t kLoadTtl = 100;
constexpr int kPollEvery = 20;

}  // namespace

void send_train(Prober& prober, Run& run, const Flight& flight) {
  const RunPlan& s = run.plan;
  run.times.start_time = get_time();
  // Each poll bounds the replies it stores for this train afresh.
  const auto poll = [&] {
    run.capture.accepted = 0;
    capture_flight(prober, flight, 0.0);
  };

  const Protocol protocol = s.icmp ? Protocol::kIcmp : Protocol::kUdp;
  if (!s.icmp && !s.planetlab_raw) {
    // The round-trip time comes from ICMP echoes even in UDP mode; they
    // leave through the UDP socket, the header's protocol byte decides.
    const int32_t first = 2 * s.end_pkt_num + s.udp_pkt_num + 3;
    for (int k = 0; k < kEchoProbes; ++k) {
      send_probe(prober, run, Protocol::kIcmp, first + k, measure_size(s), kLoadTtl);
    }
  }

  for (int32_t t = s.first_ttl; t <= s.end_pkt_num; ++t) {
    send_probe(prober, run, protocol, head_index(t), measure_size(s), static_cast<uint8_t>(t));
  }

  // The load block: back to back, the only work between two packets being
  // a reply poll that returns at once when nothing is waiting.
  for (int32_t i = 0; i < s.udp_pkt_num; ++i) {
    if (s.debug != nullptr) std::fprintf(s.debug, "%d\n", i);
    poll();
    send_probe(prober, run, protocol, 0, s.pkt_size, kLoadTtl);
    if (i == s.udp_pkt_num - 1) break;
    for (int32_t j = 0; j < s.delay_num; ++j) {
      if (j % kPollEvery == 0) poll();
    }
  }

  for (int32_t t = s.end_pkt_num; t >= s.first_ttl; --t) {
    send_probe(prober, run, protocol, tail_index(t), measure_size(s), static_cast<uint8_t>(t));
  }

  begin_wait(run);

  char dotted[kAddressTextSize];
  std::snprintf(run.times.run_summary, sizeof run.times.run_summary, "%f %s %d %d", run.times.start_time,
                format_address(s.dst_ip, dotted), s.pkt_size, s.udp_pkt_num);
}

int measure_size(const RunPlan& plan) { return family_traits(plan.dst_ip.family).measure_size; }

int64_t bytes_between_head_and_tail(const RunPlan& plan, int k, int32_t overhead) {
  const int64_t ttl = k + 1;
  const int64_t deeper = plan.end_pkt_num > ttl ? plan.end_pkt_num - ttl : 0;
  return static_cast<int64_t>(plan.udp_pkt_num) * (plan.pkt_size + overhead) +
         (2 * deeper + 1) * (measure_size(plan) + overhead);
}

double rate_estimate_mbit(const RunPlan& plan, int k, double gap_sec) {
  if (!(gap_sec > 0.0)) return 0.0;
  return static_cast<double>(bytes_between_head_and_tail(plan, k, plan.link_overhead)) * 8.0 /
         (gap_sec * 1000000.0);
}

void end_train(Run& run) {
  if (run.plan.wait_early) {
    // What the next train of a survey may expect of its wait.
    WaitHistory& h = run.wait_history;
    for (int i = 0; i < run.capture.rec_i; ++i) {
      h.last_hop = std::max(h.last_hop, run.capture.time_exceeded[i].index / 2);
    }
    h.max_rtt = std::max(h.max_rtt, run.capture.max_rtt);
  }
  if (run.capture.foreign_id_count > 0) {
    // Another probe run to the same destination, or a middlebox that
    // rewrites identifications (which silences every hop).
    const int32_t n = run.capture.foreign_id_count;
    std::fprintf(stderr,
                 "kovrin: %d time-exceeded %s passed over: the IP identification quoted is "
                 "not this run's (another probe run, or a middlebox that rewrites it)\n",
                 n, n == 1 ? "reply" : "replies");
  }

  // The round-trip time is computed at the end of the analysis, so echo
  // replies alone give none: a run that no router answered reports no path.
  if (run.capture.rec_i > 0) analyse_replies(run);
}

}  // namespace kovrin
