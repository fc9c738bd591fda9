// What kovrin-agent and kovrin-queue share of the NATS server: how they
// connect (servers, TLS, credentials), and the names of the streams,
// consumers and subjects the work and its results go through.
//
//   stream KOVRIN_WORK (work queue, file storage)
//     kovrin.work.agent.NAME.CAMPAIGN   the work items of agent NAME only
//     kovrin.work.pool.CAMPAIGN         the work items any pool agent may take
//     consumers: "agent-NAME" (durable, pull, explicit acks, ack wait
//                kAckWaitSec, filter kovrin.work.agent.NAME.>), "pool"
//                (the same, filter kovrin.work.pool.>, shared by the pool's
//                agents)
//
//   stream KOVRIN_RESULTS (limits, file storage, duplicate window kDedupWindowSec)
//     kovrin.results.NAME.CAMPAIGN   the campaign lines agent NAME measured
//
// A work item is one JSON object:
//
//   {"id": ID, "campaign": CAMPAIGN, "target": TEXT, "options": [WORD, ...]}
//
// ID is the item's identity, "CAMPAIGN/SCOPE/TARGET" with SCOPE the agent's
// name or "pool"; it is the work message's Nats-Msg-Id (a campaign submitted
// twice queues each item once) and its result's (a result published twice
// is stored once).  TARGET is one line of a targets file, as kovrin
// --targets takes it; the options are kovrin's option words for the survey
// (--trains N and the rest), without --targets, --resume, --jobs and
// --icmp-budget, which belong to the agent.
//
// A result is the destination's campaign line, as kovrin --targets writes
// it (without its newline), published on the agent's own results subject
// with the headers Nats-Msg-Id: ID and Kovrin-Delivery: N (the work item's
// delivery that measured it).  The vantage point is the agent's name, which
// the subject carries and the server's permissions vouch for.
#ifndef KOVRIN_AGENT_NATS_LINK_H_
#define KOVRIN_AGENT_NATS_LINK_H_

#include <nats/nats.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrin::agent {

constexpr const char* kWorkStream = "KOVRIN_WORK";
constexpr const char* kResultsStream = "KOVRIN_RESULTS";
constexpr const char* kPoolSubjects = "kovrin.work.pool.>";
constexpr const char* kPoolConsumer = "pool";
constexpr const char* kDeliveryHeader = "Kovrin-Delivery";
// How long the results stream remembers a message id: a result published
// again within it (an agent killed between publishing and acknowledging,
// an item handed out twice) is stored once.
constexpr double kDedupWindowSec = 24 * 3600.0;
// How long a work item handed out may go without a word from its agent
// before it is handed out again; an agent says it is still at work on its
// items every kAckWaitSec / 3.
constexpr double kAckWaitSec = 30.0;
// How often a connection asks the server whether it is still there.
constexpr int64_t kPingSec = 10;
// The longest agent or campaign name.
constexpr size_t kMaxNameLength = 64;

// A name of an agent or a campaign: 1 to kMaxNameLength of A-Z a-z 0-9 _ -
// (one token of a subject, no wildcard), and not "pool".
bool valid_name(std::string_view name);

std::string work_subject(std::string_view agent, std::string_view campaign);  // kovrin.work.agent.NAME.CAMPAIGN
std::string agent_work_subjects(std::string_view agent);                       // kovrin.work.agent.NAME.>
std::string pool_subject(std::string_view campaign);                           // kovrin.work.pool.CAMPAIGN
std::string agent_consumer(std::string_view agent);                            // agent-NAME
std::string results_subject(std::string_view agent, std::string_view campaign);  // kovrin.results.NAME.CAMPAIGN
// The inbox prefix of an agent's connection, so that the server can let
// each agent subscribe to its own replies only: _INBOX_NAME.
std::string inbox_prefix(std::string_view agent);
// A work item's identity: CAMPAIGN/SCOPE/TARGET.
std::string item_id(std::string_view campaign, std::string_view scope, std::string_view target);

// How to reach the servers and who to be there.
struct NatsAccess {
  std::vector<std::string> servers;  // nats://HOST:PORT or tls://HOST:PORT, tried in turn
  std::string ca_file;        // the CA that the server's certificate must chain to; set: TLS
  std::string ca_pem;         // or that CA's certificates themselves (PEM), read earlier
  std::string user;           // user and password,
  std::string password;
  std::string token;          // or a token,
  std::string nkey;           // or an nkey: its public key (U...)
  std::string nkey_seed_file; // and the file of its seed, which signs the server's challenge,
  std::string nkey_seed;      // or that seed itself, read earlier
  std::string name;           // the connection's name, as the server's monitoring shows it
  std::string inbox_prefix;   // empty: the library's
};

// Connects, with reconnection by the library (forever, every 2 s), a ping
// every kPingSec (a connection that misses two is taken for lost and made
// again) and the callbacks' words on standard error under `program`.  nullptr with *error
// (one line) when no server could be reached or the server refused.
natsConnection* connect(const NatsAccess& access, const char* program, std::string* error);

// A status and the last error the library gave, as one line.
std::string nats_error(natsStatus s);

// True, with the server's words in *what, once the server has refused
// something this process asked (a permissions violation): the library
// hears of it apart from the request, which merely goes unanswered.
bool refused_by_server(std::string* what);

}  // namespace kovrin::agent

#endif  // KOVRIN_AGENT_NATS_LINK_H_
