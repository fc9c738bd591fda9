#include "prober/kovrin.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "prober/base/as_table.h"
#include "prober/base/base.h"
#include "prober/live/live_view.h"
#include "prober/cli/settings.h"
#include "prober/platform/net.h"
#include "prober/report/notes.h"
#include "prober/report/report.h"
#include "prober/run/destination.h"
#include "prober/run/plan.h"
#include "prober/run/prober.h"
#include "prober/run/run.h"
#include "prober/run/sockets.h"
#include "prober/run/train.h"
#include "prober/survey/campaign.h"
#include "prober/survey/hop_networks.h"
#include "prober/survey/scheduler.h"
#include "prober/survey/survey.h"

namespace kovrin {

namespace {

constexpr int kNameSize = 256;

// Started set-user-ID, set-group-ID or with a file capability by a user
// who is not root, kovrin may send only from an address of this host:
// otherwise any user could have the answers to a train sent to a third
// party.
bool source_allowed(const Address& self_ip) {
  if (self_ip.none() || !net::started_privileged() || net::real_user_is_root()) return true;
  return net::is_local_address(self_ip);
}

// The one step that needs privilege, which makes the prober: open its raw
// sockets, then give up the privilege for good and check that it is gone,
// before anything else is done with what the user gave (the destination's
// lookup included).
// The sockets of the families the run may probe: an address operand's
// family alone; for a host name or a campaign's targets IPv4 as ever and
// IPv6 beside it (or the one family of -4, -6 or -i).  IPv6 sockets that
// the run may do without and that cannot be opened fail only the IPv6
// destinations.
std::unique_ptr<Prober> open_prober(const Settings& settings, const char* operand) {
  std::unique_ptr<Prober> prober = make_prober();
  if (const char* call = net::resume_privilege()) fatal(call);
  FamilyChoice family = lookup_family(settings);
  if (operand != nullptr && family == FamilyChoice::kAny) {
    uint8_t literal[16];
    if (inet_pton(AF_INET6, operand, literal) == 1) family = FamilyChoice::kIpv6;
    if (inet_pton(AF_INET, operand, literal) == 1) family = FamilyChoice::kIpv4;
  }
  if (family != FamilyChoice::kIpv6) init_sockets(*prober, settings.use_icmp, settings.planetlab_raw);
  if (family != FamilyChoice::kIpv4) init_sockets6(*prober, settings.planetlab_raw, family == FamilyChoice::kIpv6);
  if (const char* call = net::drop_privilege()) {
    const int error = errno;
    std::fprintf(stderr, "kovrin: could not give up privilege: %s: %s\n", call,
                 std::strerror(error));
    std::exit(kExitFailure);
  }
  return prober;
}

// The operand's address into settings.dst_ip; false after saying why when
// there is none to probe.  A name that cannot be looked up gets the
// report's ERROR line on standard output, or, when standard output carries
// a document for programs, a line on standard error.
bool look_up_destination(Settings& settings, const char* operand) {
  const Destination d = resolve_destination(operand, lookup_family(settings));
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

// False, after saying why, when the one destination of a single run or a
// survey cannot be probed with these settings: a packet size too small for
// its family is a wrong command line, sockets that could not be opened a
// failure.
bool destination_probeable(const Prober& prober, const Settings& settings, int* status) {
  char why[128];
  switch (check_probeable(prober, run_plan(settings), settings.dst_ip, why, sizeof why)) {
    case ProbeCheck::kProbeable: return true;
    case ProbeCheck::kPacketTooSmall:
      std::fprintf(stderr, "kovrin: %s\n", why);
      *status = kExitUsage;
      return false;
    case ProbeCheck::kNoSockets:
      transport_unavailable(prober.transport(settings.dst_ip.family));
      *status = kExitFailure;
      return false;
  }
  return true;
}

// Everything kovrin prints goes to standard output: a write that failed
// there must not end in a success.
int finish_output(int status) { return common::finish_output("kovrin", status); }

// The table of --as-table, read whole; nullopt (said) when it cannot be had.
std::optional<AsTable> load_as_table(const char* path) {
  AsTable::LoadReport report;
  std::string error;
  std::optional<AsTable> table = AsTable::load(path, &report, &error);
  if (!table) {
    std::fprintf(stderr, "kovrin: %s\n", error.c_str());
    return table;
  }
  // Lines that were not taken are said, never passed over in silence.
  if (const std::string unused = unused_lines_text(path, report); !unused.empty()) {
    std::fprintf(stderr, "kovrin: %s\n", unused.c_str());
  }
  return table;
}

}  // namespace

int run_kovrin(int argc, char** argv) {
  // A run is too large for the stack.
  std::unique_ptr<Run> run(new (std::nothrow) Run());
  if (run == nullptr) fatal("malloc");
  return run_kovrin(argc, argv, *run);
}

int run_kovrin(int argc, char** argv, Run& run) {
  // A privileged start keeps its raised ids and capabilities out of use
  // until the raw sockets are opened.
  if (const char* call = net::suspend_privilege()) fatal(call);
  // A reader that goes away (| head) makes a write error, said as such.
  net::ignore_broken_pipe();

  Settings settings;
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
    char shown[kAddressTextSize];
    std::fprintf(stderr,
                 "kovrin: -i %s: not an address of this host (only root may send from "
                 "another address)\n",
                 format_address(settings.self_ip, shown));
    return kExitUsage;
  }

  // The table is read before the sockets are opened, as the user who ran
  // kovrin (privilege is still put aside), and kept for the whole run.
  std::optional<AsTable> as_table;
  if (settings.as_table != nullptr && !(as_table = load_as_table(settings.as_table))) {
    return finish_output(kExitFailure);
  }

  const std::unique_ptr<Prober> prober = open_prober(settings, settings.targets_file != nullptr ? nullptr : operand);

  // A campaign's destinations come from its file, looked up one by one.
  const bool campaign = settings.targets_file != nullptr;
  if (!campaign && !look_up_destination(settings, operand)) {
    close_sockets(*prober);
    return finish_output(kExitFailure);
  }
  // A campaign checks each of its destinations in turn.
  if (int status; !campaign && !destination_probeable(*prober, settings, &status)) {
    close_sockets(*prober);
    return finish_output(status);
  }

  if (settings.self_ip.none()) {
    // The name itself is not used; a host without one is broken enough to stop.
    char host[kNameSize];
    if (!net::host_name(host, kNameSize)) fatal("gethostname() failed");
    // An unbound stream socket reports the wildcard address (none): each
    // train then takes the source of the route to its destination.
    settings.self_ip = net::unbound_stream_address();
  }

  init_identity(*prober, settings.stable_flow);
  run.trains_begun = 0;
  run.plan = run_plan(settings);
  if (campaign || settings.trains > 0) {
    SurveyPlan plan = survey_plan(settings);
    if (as_table) plan.as_table = &*as_table;
    // The live view, where there is a terminal to draw on; without one the
    // run is as without --live.
    CampaignCounts counts;
    std::unique_ptr<LiveView> view;
    if (settings.live) {
      std::string why;
      view = LiveView::open(LiveSetup{campaign ? settings.targets_file : operand, plan.trains, settings.dns_lookup,
                                      campaign ? &counts : nullptr},
                            &why);
      // A survey on the screen stops as a campaign does, with what it has:
      // the terminal is left and the report of its trains so far printed.
      if (view != nullptr) net::catch_stop_signals();
    }
    int status = campaign ? run_campaign(*prober, run, plan, campaign_plan(settings), view.get(), &counts)
                          : run_survey(*prober, run, plan, view.get());
    // The report follows the view, as it would without it.
    if (view != nullptr && !view->finish()) {
      std::fprintf(stderr, "kovrin: the output held during the live view could not be written out\n");
      status = kExitFailure;
    }
    close_sockets(*prober);
    return finish_output(status);
  }
  begin_train(run, prober->ip_id_base);
  probe_once(*prober, run);
  print_report(*prober, run);
  // The notes follow the report they are about.
  std::fflush(stdout);
  write_run_notes(run, stderr);
  close_sockets(*prober);
  return finish_output(run_status(run));
}

}  // namespace kovrin
