#include "prober/kovrin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prober/base/base.h"
#include "prober/cli/destination.h"
#include "prober/cli/settings.h"
#include "prober/platform/net.h"
#include "prober/report/report.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"
#include "prober/survey/campaign.h"
#include "prober/survey/survey.h"

namespace kovrin {

namespace {

constexpr int kNameSize = 256;

// The runs of this process: one train at a time, so one, in static storage
// (a run is too large for the stack).
Run runs[1];


// Started set-user-ID, set-group-ID or with a file capability by a user
// who is not root, kovrin may send only from an address of this host:
// otherwise any user could have the answers to a train sent to a third
// party.
bool source_allowed(uint32_t self_ip) {
  if (self_ip == 0 || !net::started_privileged() || net::real_user_is_root()) return true;
  return net::is_local_address(self_ip);
}

// The one step that needs privilege: open the raw sockets, then give up the
// privilege for good and check that it is gone, before anything else is
// done with what the user gave (the destination's lookup included).
void open_sockets_and_drop_privilege() {
  if (const char* call = net::resume_privilege()) fatal(call);
  init_sockets(settings.use_icmp, settings.planetlab_raw);
  if (const char* call = net::drop_privilege()) {
    const int error = errno;
    std::fprintf(stderr, "kovrin: could not give up privilege: %s: %s\n", call,
                 std::strerror(error));
    std::exit(kExitFailure);
  }
}

// The operand's address into settings.dst_ip; false after saying why when
// there is none to probe.  A name that cannot be looked up gets the
// report's ERROR line on standard output, or, when standard output carries
// a document for programs, a line on standard error.
bool look_up_destination(const char* operand) {
  const Destination d = resolve_destination(operand);
  switch (d.outcome) {
    case DestinationOutcome::kAddress: settings.dst_ip = d.addr; return true;
    case DestinationOutcome::kNoSuchName:
    case DestinationOutcome::kLookupFailed:
    case DestinationOutcome::kInterrupted:
      if (!machine_output(settings)) {
        std::printf("ERROR: couldn't obtain address for %s\n", operand);
        return false;
      }
      break;
    case DestinationOutcome::kNotProbeable:
    case DestinationOutcome::kNotADestination: break;
  }
  std::fprintf(stderr, "kovrin: %s: %s\n", operand, d.error);
  return false;
}

// Everything kovrin prints goes to standard output: a write that failed
// there must not end in a success.
int finish_output(int status) { return common::finish_output("kovrin", status); }

}  // namespace

RunPlan run_plan(const Settings& s) {
  RunPlan p;
  p.dst_ip = s.dst_ip;
  p.self_ip = s.self_ip;
  p.end_pkt_num = s.end_pkt_num;
  p.udp_pkt_num = s.udp_pkt_num;
  p.pkt_size = s.pkt_size;
  p.delay_num = s.delay_num;
  p.icmp = s.use_icmp;
  p.planetlab_raw = s.planetlab_raw;
  p.stable_flow = s.stable_flow;
  p.online_detect = s.online_detect;
  p.dns_lookup = s.dns_lookup;
  p.dump_send_times = s.dump_send_times;
  p.json_output = s.json_output;
  p.link_overhead = s.link_overhead;
  p.debug = s.debug_mode ? debug_out() : nullptr;
  p.verbose = s.verbose_mode ? debug_out() : nullptr;
  return p;
}

SurveyPlan survey_plan(const Settings& s) {
  SurveyPlan p;
  p.trains = s.trains;
  p.pause_sec = s.pause_sec;
  p.min_rate = s.min_rate;
  p.min_conf = s.min_conf;
  p.csv_output = s.csv_output;
  p.progress = s.progress;
  return p;
}

void reset_prober_state() {
  settings = Settings{};
  reset_probe_sockets();
}

const Run& last_run() { return runs[0]; }

int run_kovrin(int argc, char** argv) {
  // A privileged start keeps its raised ids and capabilities out of use
  // until the raw sockets are opened.
  if (const char* call = net::suspend_privilege()) fatal(call);

  const char* operand = nullptr;
  switch (parse_command_line(argc, argv, settings, &operand)) {
    case ParseResult::kRun: break;
    case ParseResult::kHelp: print_usage(); return finish_output(kExitOk);
    case ParseResult::kLongHelp:
      print_usage();
      print_long_options();
      return finish_output(kExitOk);
    case ParseResult::kVersion: common::print_version("kovrin"); return finish_output(kExitOk);
    case ParseResult::kUsage:
      // A wrong command line that asked for machine output gets its usage
      // text where it cannot be taken for the document.
      print_usage(machine_output(settings) ? stderr : stdout);
      return finish_output(kExitUsage);
    case ParseResult::kBadValue: return kExitUsage;
  }
  if (!source_allowed(settings.self_ip)) {
    char dotted[kDottedSize];
    std::fprintf(stderr,
                 "kovrin: -i %s: not an address of this host (only root may send from "
                 "another address)\n",
                 format_ip(settings.self_ip, dotted));
    return kExitUsage;
  }

  open_sockets_and_drop_privilege();

  // A campaign's destinations come from its file, looked up one by one.
  const bool campaign = settings.targets_file != nullptr;
  if (!campaign && !look_up_destination(operand)) {
    close_sockets();
    return finish_output(kExitFailure);
  }

  if (settings.self_ip == 0) {
    // The name itself is not used; a host without one is broken enough to stop.
    char host[kNameSize];
    if (!net::host_name(host, kNameSize)) fatal("gethostname() failed");
    // An unbound stream socket reports the wildcard address: the probes then
    // leave with source 0.0.0.0 and the platform fills in the interface's.
    settings.self_ip = net::unbound_stream_address();
  }

  init_packet(settings.stable_flow);
  Run& run = runs[0];
  run.trains_begun = 0;
  run.plan = run_plan(settings);
  if (campaign || settings.trains > 0) {
    const SurveyPlan plan = survey_plan(settings);
    const int status = campaign ? run_campaign(run, plan, settings.targets_file, settings.resume_file)
                                : run_survey(run, plan);
    close_sockets();
    return finish_output(status);
  }
  begin_train(run, probe_sockets.ip_id_base);
  probe_once(run);
  print_report(run);
  close_sockets();
  return finish_output(kExitOk);
}

}  // namespace kovrin
