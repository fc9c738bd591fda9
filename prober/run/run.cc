#include "prober/run/run.h"

#include "prober/platform/net.h"
#include "prober/run/sockets.h"

namespace kovrin {

void begin_train(Run& run, uint32_t ip_id_base) {
  uint32_t base = ip_id_base;
  if (run.trains_begun > 0) base = draw_mark(run.plan.stable_flow, &run.sent.ip_id_base);
  ++run.trains_begun;
  run.sent = SendRecord{};
  run.sent.ip_id_base = base;
  // The UDP checksum (and ICMPv6's) covers the source, so the probes carry
  // the very source they leave with: -i's, else the one the route to the
  // destination takes, which is what the kernel would fill in (none when
  // there is no route; the sends then fail and say why).
  run.sent.source = run.plan.self_ip;
  if (run.sent.source.family != run.plan.dst_ip.family) {
    run.sent.source = Address();
    net::route_source(run.plan.dst_ip, &run.sent.source);
  }
  run.capture = CaptureStore{};
  run.analysis = AnalysisResults{};
  run.times = TrainTimes{};
  run.names_stopped = false;
  detect::reset_detection(run.detection);
}

RunProbes run_probes(const Run& run) {
  return RunProbes{run.plan.dst_ip,      run.plan.icmp,      run.plan.stable_flow,   run.sent.ip_id_base,
                   run.plan.end_pkt_num, run.sent.send_log, run.sent.send_log_count};
}

}  // namespace kovrin
