// The prober's settings, read from the command line.
#ifndef KOVRIN_PROBER_CLI_SETTINGS_H_
#define KOVRIN_PROBER_CLI_SETTINGS_H_

#include <cstdint>
#include <cstdio>

#include "prober/base/address.h"
#include "prober/cli/destination.h"


namespace kovrin {

// One setting per option of the usage text.
struct Settings {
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
  Address dst_ip;             // the destination, from the operand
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
  // --jobs N: a campaign's destinations in flight at once.
  int32_t jobs = 1;
  // A campaign (--targets) runs a survey for every destination of a file,
  // in place of the operand; --resume names an earlier campaign's output.
  const char* targets_file = nullptr;  // --targets FILE ("-": standard input)
  const char* resume_file = nullptr;   // --resume FILE
  // The command line as given, for the command that a campaign which
  // leaves work names to resume it.
  int argc = 0;
  char** argv = nullptr;
};

// The bounds of the survey settings.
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

// True when standard output carries a document for programs (--json, a
// --csv survey, a campaign's JSON Lines): then it carries nothing else, and
// every other line goes to standard error.
bool machine_output(const Settings& s);

// Where the debug (-d) and verbose (-v) lines of a run with settings s go
// as the run makes them: standard output, ahead of the text report, or
// standard error with machine output, so that standard output holds the
// document alone.
FILE* debug_out(const Settings& s);

enum class ParseResult {
  kRun,       // settings complete, *operand names the destination (nullptr
              // for a campaign, whose destinations come from its file)
  kHelp,      // -h: usage text, exit 0
  kLongHelp,  // --help: usage text and the long options, exit 0
  kVersion,   // --version: the version line, exit 0
  kUsage,     // wrong command line: usage text, exit 2
  kBadValue,  // a value the tables cannot hold: its stderr line is printed, exit 2
};

// Reads the options into s with getopt_long (options stop at the first operand)
// and checks every value against the fixed tables before anything is
// opened.  Prints nothing on kRun, kHelp and kUsage (getopt has printed its
// own diagnostic for a bad option), and one line on standard error for
// kBadValue.
ParseResult parse_command_line(int argc, char** argv, Settings& s,
                               const char** operand);

// The family the destinations are resolved in: that of -4 or -6, else
// that of -i (the source and the destination are of one family), else any.
FamilyChoice lookup_family(const Settings& s);

// The largest -l that keeps every probe index within the send-time table
// and every packet within the send log, for the other settings of s.
int32_t max_load_packets(const Settings& s);

// The usage text, on standard output (or another stream).
void print_usage(FILE* out = stdout);

// What --help adds to the usage text: the options that have no place in
// it, on standard output.
void print_long_options();

}  // namespace kovrin

#endif  // KOVRIN_PROBER_CLI_SETTINGS_H_
