// Feeds arbitrary bytes as received datagrams, with the times they become
// ready and the kernel arrival times they carry, through a whole probe run
// on the fake platform layer: the train, the reply classification and
// stores, the analysis, the round-trip time and the report.
//
// Input: two bytes of settings, then records.
//   byte 0, option bits: 1 -o, 2 -x, 4 -d, 8 -t, 16 -c, 32 -p, 64 the
//           destination answers the echo requests (IPv4 only; an IPv6
//           run's echo replies come from the records), 128 -f (one flow)
//   byte 1: bit 7 the family: 0 IPv4, destination 10.0.2.1, the datagrams
//           as an ICMP socket reads them; 1 IPv6, destination fd00::a00:201
//           (the platform's source fd00::a00:1), the datagrams as the
//           platform hands on what an ICMPv6 socket reads (an IPv6 header
//           of 40 bytes in front); bits 0-6 end_pkt_num (mod 51);
//           udp_pkt_num is 60 unless end_pkt_num is 0 (then 3)
//   record: length (2 bytes, big-endian), ready after the run's start in
//           milliseconds (2), kernel arrival time in microseconds after the
//           run's start (4; 0 = none), then the datagram.
// An even input length runs with arrival stamps (the wait after the train
// sleeps), an odd one without (it polls).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "prober/cli/settings.h"
#include "prober/kovrin.h"
#include "prober/platform/net_fake.h"
#include "prober/report/json_report.h"
#include "prober/report/report.h"
#include "prober/run/analysis.h"
#include "prober/run/capture.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"
#include "prober/survey/scheduler.h"
#include "tests/json_syntax.h"

namespace {

uint32_t read_be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The debug lines of -d go to standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovrin;
  static FILE* sink = std::fopen("/dev/null", "w");
  if (size < 2) return 0;

  fake::reset_fake_net();
  fake::FakeNet& net = fake::fake_net;
  net.record = false;
  // A coarse clock.  The wait after the train sleeps between datagrams on the
  // records' ready times; with an odd input length it polls as a platform
  // without arrival stamps does, and its 3 quiet seconds pass in 300
  // readings.
  net.clock_step_usec = 10000;
  net.arrival_stamps = size % 2 == 0;
  const int64_t start = net.clock_usec;

  Settings settings;
  const bool ipv6 = data[1] & 0x80;
  settings.dst_ip = ipv6 ? fake::ipv6_twin(0x0102000a) : Address(0x0102000a);  // fd00::a00:201, 10.0.2.1
  const uint8_t options = data[0];
  settings.online_detect = options & 1;
  settings.dns_lookup = (options >> 1) & 1;
  settings.debug_mode = (options >> 2) & 1;
  settings.dump_send_times = (options >> 3) & 1;
  settings.use_icmp = (options >> 4) & 1;
  settings.planetlab_raw = (options >> 5) & 1;
  net.answer_echoes = (options >> 6) & 1;
  settings.stable_flow = (options >> 7) & 1;
  net.echo_from = settings.dst_ip.ipv4();
  settings.end_pkt_num = (data[1] & 0x7F) % (kMaxEndPkts + 1);
  settings.udp_pkt_num = settings.end_pkt_num == 0 ? 3 : 60;

  for (size_t at = 2; at + 8 <= size;) {
    const uint32_t length = read_be(data + at, 2);
    const uint32_t ready_ms = read_be(data + at + 2, 2);
    const uint32_t arrival_us = read_be(data + at + 4, 4);
    at += 8;
    const size_t n = length < size - at ? length : size - at;
    fake::Incoming in;
    in.bytes.assign(data + at, data + at + n);
    in.ready_usec = start + static_cast<int64_t>(ready_ms) * 1000;
    in.arrival = arrival_us == 0 ? 0.0 : static_cast<double>(start + arrival_us) / 1e6;
    net.incoming.push_back(std::move(in));
    at += n;
  }

  // One prober for the process, made afresh for every input where a run
  // of the program would differ: its transports and its identity.  (Making
  // a whole one, about 1 MB zeroed, an input cost three quarters of the
  // fuzzer's speed.)  The buffers and the fit's table are written before
  // they are read, as in a run.
  static const std::unique_ptr<Prober> prober = make_prober();
  for (int f = 0; f < 2; ++f) prober->transports[f] = Transport{&kFamilyTraits[f]};
  prober->ip_id_base = 0;
  prober->flow_label = 0;
  if (ipv6) {
    init_sockets6(*prober, settings.planetlab_raw, true);
  } else {
    init_sockets(*prober, settings.use_icmp, settings.planetlab_raw);
  }
  init_identity(*prober, settings.stable_flow);
  static Run run;  // too large for the stack
  run.plan = run_plan(settings);
  run.trains_begun = 0;
  begin_train(run, prober->ip_id_base);
  probe_once(*prober, run);
  print_report(*prober, run, sink);
  // The same results as a JSON document, which must parse.
  json_syntax::require_valid([](FILE* out) { write_json_report(run, out); });
  close_sockets(*prober);
  return 0;
}
