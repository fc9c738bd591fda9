// kovrin-queue, the controller of the agents: its command line, the work
// items a campaign becomes, and the merged file its results become.  The
// parts here do no I/O to the server, so that tests can check them; the
// program (queue_main.cc) talks to the server.
//
//   kovrin-queue [CONNECTION] setup [--agents A,B,...] [--replicas N] [--keep-days D]
//   kovrin-queue [CONNECTION] submit --campaign C --targets FILE (--agents A,B,... | --all-agents | --pool) -- KOVRIN-OPTION...
//   kovrin-queue [CONNECTION] progress [--campaign C]
//   kovrin-queue [CONNECTION] collect --campaign C [-o FILE]
//
// CONNECTION: -s URL (repeatable), --tls-ca FILE, and one of --user NAME
// --password-file FILE, --token-file FILE, --nkey PUB --nkey-seed-file FILE.
#ifndef KOVRIN_AGENT_QUEUE_H_
#define KOVRIN_AGENT_QUEUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nats_link.h"

namespace kovrin::agent {

constexpr const char* kQueueProgram = "kovrin-queue";
constexpr const char* kDefaultServer = "nats://127.0.0.1:4222";
// How long the results stream keeps a result by default: long enough to
// collect a campaign again weeks later for a fleet of dozens of vantage
// points.  A continuous measurement from a hundred keeps a few days
// (--keep-days): there a day's lines are some 280 GB
// (docs/vantage-points.md, "Scale").
constexpr int kDefaultKeepDays = 30;
constexpr int kMaxKeepDays = 3650;
// The items a consumer hands out before it waits for acknowledgements: far
// above what an agent holds at once (its --jobs), low enough that a stalled
// agent does not take a whole campaign with it.
constexpr int64_t kMaxAckPending = 1000;
// The most servers a stream is stored on.
constexpr int kMaxReplicas = 5;

enum class QueueCommand { kSetup, kSubmit, kProgress, kCollect };

// The command line, as given.
struct QueueArgs {
  NatsAccess access;           // servers, TLS and the user name or nkey
  std::string password_file;   // the secrets, read by the program
  std::string token_file;
  QueueCommand command = QueueCommand::kSetup;
  std::vector<std::string> agents;  // --agents, in the order given, once each
  bool all_agents = false;          // submit --all-agents: every agent set up
  bool pool = false;                // submit --pool
  int replicas = 1;                 // setup --replicas
  int keep_days = kDefaultKeepDays; // setup --keep-days: how long the results stream keeps a result
  std::string campaign;             // --campaign
  std::string targets_file;         // submit --targets
  std::string output;               // collect -o; empty: standard output
  std::vector<std::string> options; // submit: the kovrin words after --
};

enum class QueueParse {
  kRun,      // *args complete
  kHelp,     // -h or --help: usage text on standard output, exit 0
  kVersion,  // --version
  kUsage,    // wrong command line: *error says why, exit 2
};

// Reads the command line (argv[0] is the program).  Checks the names
// (valid_name), the combinations of options and, for submit, the survey
// options' shape (check_survey_options); not the files.
QueueParse parse_queue_args(int argc, char** argv, QueueArgs* args, std::string* error);

// The usage text.
const char* queue_usage();

// Checks the kovrin option words of a submission: options only (no
// operand, no "--"), --trains N among them, none of those that belong to
// the agent (--targets, --resume, --jobs, --icmp-budget) or that end the
// run (--help, -h, --version).  A long option may be abbreviated and take
// its value after "=", as kovrin's getopt_long reads it; short options may
// be bundled.  The values themselves are kovrin's to check.
bool check_survey_options(const std::vector<std::string>& words, std::string* error);

// The destinations of a targets file's text, as kovrin --targets reads
// them (prober/survey/campaign_targets.h: one a line, everything from a #
// on and blanks around passed over, its bounds), each once in the order of
// its first line; *repeated counts the lines that named one again.  On a
// line over the bounds returns false with *error "LINE: ...".
bool parse_targets(std::string_view text, std::vector<std::string>* targets, size_t* repeated, std::string* error);

// One message of a submission.
struct QueuedItem {
  std::string subject;  // kovrin.work.agent.A.C or kovrin.work.pool.C
  std::string id;       // its Nats-Msg-Id: item_id(C, A or "pool", target)
  std::string body;     // the work item's JSON (nats_link.h)
};

// The work item's JSON, on one line without its newline.
std::string work_item_json(std::string_view id, std::string_view campaign, std::string_view target,
                           const std::vector<std::string>& options);

// The items of a submission: each target for each agent (agent by agent,
// targets in the order given) or, with pool, each target once.
std::vector<QueuedItem> work_items(std::string_view campaign, const std::vector<std::string>& agents, bool pool,
                                 const std::vector<std::string>& targets,
                                 const std::vector<std::string>& options);

// The agent's token of a results subject kovrin.results.AGENT.CAMPAIGN,
// or "" when the subject is not of that form.
std::string result_vantage(std::string_view subject);

// The campaign lines of a collection, merged as kovrin-merge merges the
// files of many vantage points: per (vantage, target) the last complete
// line, else the last line; vantage points in the order of their names,
// each one's targets in the order they first appeared; every line with
// "vantage":NAME put first and the rest as the agent wrote it.
struct CollectedLines {
  struct Kept {
    std::string line;  // as written to the file, without its newline
    bool complete = false;
  };
  std::map<std::string, std::vector<std::string>> order;  // vantage -> targets, first seen first
  std::map<std::pair<std::string, std::string>, Kept> kept;
  uint64_t read = 0;          // results offered to add_result
  uint64_t unreadable = 0;    // not a campaign line, or no vantage name
  uint64_t incomplete = 0;    // incomplete lines read, kept or not
  uint64_t redelivered = 0;   // results of a delivery after the first
};

// Takes one result: its vantage (the subject's agent), its payload and
// its delivery (the Kovrin-Delivery header, 0 when absent).  Returns false
// with *why set when the result is no campaign line and is passed over.
bool add_result(CollectedLines& c, std::string_view vantage, std::string_view payload, uint64_t delivery,
                std::string* why);

// The merged lines, each with its newline, in the file's order.
std::string collected_text(const CollectedLines& c);

// The campaign line with "vantage":NAME put first, as kovrin-merge puts it
// into a line without a vantage member: the rest byte for byte.
std::string line_with_vantage(std::string_view line, std::string_view vantage);

// Whether the bytes are UTF-8 as a strict decoder takes them (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace kovrin::agent

#endif  // KOVRIN_AGENT_QUEUE_H_
