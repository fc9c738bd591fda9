#include "prober/run/plan.h"

#include "prober/base/base.h"

namespace kovrin {

bool sends_echo_probes(const PlanValues& v) { return !v.use_icmp && !v.planetlab_raw; }

int32_t max_load_packets(const PlanValues& v) {
  const int32_t e = v.end_pkt_num;
  if (sends_echo_probes(v)) {
    // The last echo probe has index 2e + l + 7, and a run sends 2e + l + 5
    // packets: the index is the tighter bound.
    return kMaxProbeIndex - 7 - 2 * e;
  }
  // Indices stop at 2e + 1; the run sends 2e + l packets.
  return kProbeIndexCount - 2 * e;
}

PlanFault check_train_bounds(const PlanValues& v) {
  if (v.end_pkt_num < 0 || v.end_pkt_num > kMaxEndPkts) return {PlanBound::kEndPackets, 0, kMaxEndPkts};
  const int32_t max_load = max_load_packets(v);
  if (v.udp_pkt_num < 0 || v.udp_pkt_num > max_load) return {PlanBound::kLoadPackets, 0, max_load};
  if (v.pkt_size < kMinPktSize || v.pkt_size > kPacketSize) return {PlanBound::kPktSize, kMinPktSize, kPacketSize};
  if (v.stable_flow && v.use_icmp && v.pkt_size < kMinStableIcmpSize) {
    // Shorter echo requests cannot hold the marker, and their checksum
    // then differs from that of the rest of the train.
    return {PlanBound::kStablePktSize, kMinStableIcmpSize, kPacketSize};
  }
  if (v.delay_num < 0 || v.delay_num > kMaxDelayNum) return {PlanBound::kDelay, 0, kMaxDelayNum};
  return {};
}

bool machine_output(const PlanValues& v) {
  return v.json_output || v.csv_output || v.targets_file != nullptr;
}

FILE* debug_out(const PlanValues& v) { return machine_output(v) ? stderr : stdout; }

FamilyChoice lookup_family(const PlanValues& v) {
  if (v.family != FamilyChoice::kAny || v.self_ip.none()) return v.family;
  return v.self_ip.is_ipv6() ? FamilyChoice::kIpv6 : FamilyChoice::kIpv4;
}

RunPlan run_plan(const PlanValues& v) {
  RunPlan p;
  p.dst_ip = v.dst_ip;
  p.self_ip = v.self_ip;
  p.end_pkt_num = v.end_pkt_num;
  p.udp_pkt_num = v.udp_pkt_num;
  p.pkt_size = v.pkt_size;
  p.delay_num = v.delay_num;
  p.icmp = v.use_icmp;
  p.planetlab_raw = v.planetlab_raw;
  p.stable_flow = v.stable_flow;
  p.online_detect = v.online_detect;
  p.dns_lookup = v.dns_lookup;
  p.dump_send_times = v.dump_send_times;
  p.json_output = v.json_output;
  p.link_overhead = v.link_overhead;
  // A survey's and a campaign's trains end their wait as auto says unless
  // asked otherwise; a single run's only when asked.
  p.wait_early = v.wait_given ? !v.wait_full : v.trains > 0;
  p.wait_quiet_sec = v.wait_sec;
  p.debug = v.debug_mode ? debug_out(v) : nullptr;
  p.verbose = v.verbose_mode ? debug_out(v) : nullptr;
  return p;
}

SurveyPlan survey_plan(const PlanValues& v) {
  SurveyPlan p;
  p.trains = v.trains;
  p.pause_sec = v.pause_sec;
  p.min_rate = v.min_rate;
  p.min_conf = v.min_conf;
  p.csv_output = v.csv_output;
  p.progress = v.progress;
  p.family = lookup_family(v);
  p.budget.off = v.budget_off;
  p.budget.rate = v.budget_rate;
  p.budget.burst = v.budget_burst;
  // The classic train, asked for with --wait full, stays as it was; a
  // survey of one train asks every hop (its route is not known before it).
  const bool less = v.trains > 1 && !(v.wait_given && v.wait_full);
  p.borrow = less && v.ask_borrow;
  p.stop_early = less && v.ask_stop;
  p.loss = v.loss;
  return p;
}

const char* ask_less_words(const SurveyPlan& plan) {
  if (plan.borrow) return plan.stop_early ? "borrow,stop" : "borrow";
  return plan.stop_early ? "stop" : nullptr;
}

CampaignPlan campaign_plan(const PlanValues& v) {
  CampaignPlan p;
  p.targets_file = v.targets_file;
  p.resume_file = v.resume_file;
  p.jobs = v.jobs;
  p.command = v.command;
  return p;
}

}  // namespace kovrin
