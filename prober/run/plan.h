// The plans of a single run, a survey and a campaign, and the one place
// that makes them and checks their bounds.  Whoever takes the settings from
// a user (the command line, the exporter's configuration) fills a
// PlanValues with plain values and asks here for the plans or for the
// bound a value is outside; each prints its own message about it.
#ifndef KOVRIN_PROBER_RUN_PLAN_H_
#define KOVRIN_PROBER_RUN_PLAN_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "prober/base/address.h"
#include "prober/run/destination.h"

namespace kovrin {

// What a run is sent with and how it is reported: the settings as the run
// needs them (run_plan makes it).
struct RunPlan {
  Address dst_ip;
  Address self_ip;          // source address; none takes the route's
  int32_t end_pkt_num = 30;
  int32_t udp_pkt_num = 60;
  int32_t pkt_size = 500;
  int32_t delay_num = 0;
  // The first TTL of the measurement packets: heads first_ttl..end_pkt_num,
  // tails end_pkt_num..first_ttl.  Above 1 the hops before it are taken
  // from an earlier train through the same routers (hop_share.h).
  int32_t first_ttl = 1;
  bool icmp = false;          // -c: the train's packets are ICMP echo requests
  bool planetlab_raw = false; // -p: no echo probes; replies from protocol 117
  bool stable_flow = false;   // -f: one flow for the whole train
  bool online_detect = false; // -o
  bool dns_lookup = false;    // -x
  bool dump_send_times = false;  // -t
  bool json_output = false;   // the report as a JSON document
  int32_t link_overhead = 38; // bytes a link's frame adds, for the rate estimate
  // --wait: the wait after the train may end early, as soon as every
  // measurement packet that can be answered has been (capture.h), or after
  // a quiet time of wait_quiet_sec, or with 0 one derived from the round
  // trips seen.  Off: the wait ends after 3 quiet seconds only.
  bool wait_early = false;
  double wait_quiet_sec = 0.0;
  FILE* debug = nullptr;      // where the -d lines go; nullptr: none
  FILE* verbose = nullptr;    // where the -v line goes; nullptr: none
};

// The TTLs a train of plan asks: first_ttl to end_pkt_num.
inline int32_t measured_ttls(const RunPlan& plan) {
  return plan.end_pkt_num >= plan.first_ttl ? plan.end_pkt_num - plan.first_ttl + 1 : 0;
}

// The routers' reply budget that the trains of a survey or a campaign keep
// to (the pacer's).
struct IcmpBudget {
  bool off = false;   // --icmp-budget off: no pacing
  double rate = 1.0;  // messages a second per router
  double burst = 6.0; // messages a router answers at once after a quiet time
};

class AsTable;

// How a survey is run and judged.
struct SurveyPlan {
  int32_t trains = 1;       // --trains
  double pause_sec = 0.0;   // --pause: the wait between two trains
  double min_rate = 0.5;    // --min-rate: least detection rate of a choke point
  double min_conf = 0.1;    // --min-conf: least median confidence of one
  bool csv_output = false;  // --csv: the hop table as CSV
  bool progress = false;    // --progress: progress lines also off a terminal
  FamilyChoice family = FamilyChoice::kAny;  // -4, -6 (or -i's family): how targets resolve
  IcmpBudget budget;        // --icmp-budget: the routers' reply budget the trains keep to
  // Ask the routers only what is not known (--ask-less; off with --ask-all
  // or --wait full): a train borrows the hops it shares with a recent train
  // of another destination, and a survey ends once no further train could
  // change its verdict.
  bool borrow = false;
  bool stop_early = false;
  // --loss: each hop's unanswered packets in the report, the budget's
  // apart from the rest.
  bool loss = false;
  // --as-table: each hop's network (autonomous system) and the bottleneck
  // link's; nullptr without a table.  Loaded by the program, which keeps it.
  const AsTable* as_table = nullptr;
};

// The ways of asking less a survey plan takes, as its campaign's settings
// record them: "borrow", "stop", "borrow,stop"; nullptr for none.
const char* ask_less_words(const SurveyPlan& plan);

// The command line a campaign was started with, as the command that
// resumes it repeats it: the words as given, the program's name first,
// without --resume and its value.  A --targets - (the targets on standard
// input) is the words "--targets" "-", the "-" at an index of
// targets_stdin: that command names the file by its path there.
struct CommandWords {
  std::vector<std::string> words;
  std::vector<size_t> targets_stdin;
};

// What a campaign needs beyond its surveys' plan.
struct CampaignPlan {
  const char* targets_file = nullptr;  // --targets FILE ("-": standard input)
  const char* resume_file = nullptr;   // --resume FILE, or nullptr
  int32_t jobs = 1;                    // --jobs: destinations in flight at once
  CommandWords command;                // for the command that resumes it
};

// The values the plans are made of, one a setting, with their defaults.
struct PlanValues {
  int32_t end_pkt_num = 30;   // -e: measurement packets at each end of the train
  int32_t udp_pkt_num = 60;   // -l: load packets
  int32_t pkt_size = 500;     // -s: bytes of each load packet, IP header included
  int32_t delay_num = 0;      // -y: delay loop steps between load packets
  Address self_ip;            // -i: source address; none takes the route's
  bool use_icmp = false;      // -c: the train's packets are ICMP echo requests
  bool planetlab_raw = false; // -p: replies from a raw socket of protocol 117
  bool dns_lookup = false;    // -x
  bool online_detect = false; // -o
  bool dump_send_times = false; // -t
  bool debug_mode = false;    // -d
  bool verbose_mode = false;  // -v
  bool json_output = false;   // --json: the report as one JSON document
  // -f, --stable-flow: every packet of the train in one flow (fixed port or
  // sequence number, constant ICMP checksum), the probe index only in the
  // IP identification, so that per-flow load balancing keeps the train on
  // one branch.
  bool stable_flow = false;
  Address dst_ip;             // the destination
  // -4, --ipv4 / -6, --ipv6: the family a host name is looked up in.
  FamilyChoice family = FamilyChoice::kAny;
  // A survey (--trains) runs several trains to the destination, each with
  // the detection, and reports over them; 0 is the single train.
  int32_t trains = 0;         // --trains N
  double pause_sec = 0.0;     // --pause SECONDS: the wait between two trains
  double min_rate = 0.5;      // --min-rate: least detection rate of a choke point
  double min_conf = 0.1;      // --min-conf: least median confidence of one
  bool csv_output = false;    // --csv: the survey's hop table as CSV
  bool progress = false;      // --progress: progress lines also when stderr is no terminal
  // --link-overhead: bytes a link's frame adds to each IP packet, for the
  // rate estimate (Ethernet on the wire: preamble 8, header 14, FCS 4,
  // inter-frame gap 12).
  int32_t link_overhead = 38;
  // --wait auto|SECONDS: the wait after a train ends as soon as every
  // packet that can be answered has been, or after a quiet time: derived
  // from the round trips seen (auto, wait_sec 0), or wait_sec.
  // Without --wait a single run waits the full 3 quiet seconds and a
  // survey or campaign waits as auto; --wait full asks for the former.
  bool wait_given = false;
  bool wait_full = false;
  double wait_sec = 0.0;
  // --icmp-budget off|RATE[/BURST]: the routers' reply budget the trains of
  // a survey or campaign keep to (ICMP error messages a second per router,
  // after a burst).
  bool budget_off = false;
  double budget_rate = 1.0;
  double budget_burst = 6.0;
  // --ask-less borrow|stop|borrow,stop: the ways of asking less that a
  // survey of more than one train takes without --wait full (both by
  // default); --ask-all takes neither.
  bool ask_borrow = true;
  bool ask_stop = true;
  // --jobs N: a campaign's destinations in flight at once.
  int32_t jobs = 1;
  // --live: a survey or campaign drawn on the terminal as its trains come
  // in (--no-live: not); the report after it is the same.
  bool live = false;
  bool loss = false;                 // --loss
  const char* as_table = nullptr;    // --as-table FILE
  // A campaign (--targets) runs a survey for every destination of a file,
  // in place of the operand; --resume names an earlier campaign's output.
  const char* targets_file = nullptr;  // --targets FILE ("-": standard input)
  const char* resume_file = nullptr;   // --resume FILE
  CommandWords command;  // the command line, for the command that resumes a campaign
};

// The bounds of the values.
constexpr int32_t kMinPktSize = 28;         // -s: the IP and transport headers
constexpr int32_t kMinStableIcmpSize = 32;  // -s with -f and -c: and the echo marker
// Delay steps between two load packets.  A step that polls costs about a
// microsecond, so the limit spaces load packets by some 50 ms at most; far
// larger values only keep the prober busy for hours.
constexpr int32_t kMaxDelayNum = 1000000;
constexpr int32_t kMaxTrains = 10000;
constexpr double kMaxPauseSec = 86400.0;
constexpr int32_t kMaxLinkOverhead = 1000;
// --wait SECONDS: above 0, and never longer than the plain wait's 3 seconds.
constexpr double kMaxWaitSec = 3.0;
// --icmp-budget: messages a second, and the burst (a train asks each
// router for two messages).
constexpr double kMinBudgetRate = 0.05;
constexpr double kMaxBudgetRate = 1000000.0;
constexpr double kDefaultBudgetBurst = 6.0;
constexpr double kMaxBudgetBurst = 1000000.0;

// The value of a train's settings that is out of bounds, and the bounds it
// must keep; kNone when every one is within them.  They are checked in
// this order, the first one out is told.
enum class PlanBound {
  kNone,
  kEndPackets,      // end_pkt_num from low to high
  kLoadPackets,     // udp_pkt_num from low to high (high: max_load_packets)
  kPktSize,         // pkt_size from low to high
  kStablePktSize,   // pkt_size from low, with stable_flow and use_icmp
  kDelay,           // delay_num from low to high
};

struct PlanFault {
  PlanBound bound = PlanBound::kNone;
  int32_t low = 0;
  int32_t high = 0;
};

PlanFault check_train_bounds(const PlanValues& v);

// The largest udp_pkt_num that keeps every probe index within the
// send-time table and every packet within the send log, for the other
// values of v.
int32_t max_load_packets(const PlanValues& v);

// True when the probes include echo requests (neither -c nor -p), which
// take probe indices of their own after the train.
bool sends_echo_probes(const PlanValues& v);

// True when standard output carries a document for programs (--json, a
// --csv survey, a campaign's JSON Lines): then it carries nothing else, and
// every other line goes to standard error.
bool machine_output(const PlanValues& v);

// Where the debug (-d) and verbose (-v) lines of a run with values v go
// as the run makes them: standard output, ahead of the text report, or
// standard error with machine output, so that standard output holds the
// document alone.
FILE* debug_out(const PlanValues& v);

// The family the destinations are resolved in: that of -4 or -6, else
// that of -i (the source and the destination are of one family), else any.
FamilyChoice lookup_family(const PlanValues& v);

// The plans of values within their bounds: a run's (with the debug and
// verbose streams of debug_out(v)), a survey's, and what a campaign needs
// beyond its surveys' plan.
RunPlan run_plan(const PlanValues& v);
SurveyPlan survey_plan(const PlanValues& v);
CampaignPlan campaign_plan(const PlanValues& v);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_PLAN_H_
