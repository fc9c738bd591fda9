// kovrin-agent's configuration: who it is to the NATS servers, how it
// reaches them, and how its surveys are run.  Read from a YAML file:
//
//   name: vp1                        # its work subjects, its consumer agent-vp1, its results subject
//   servers: [tls://10.76.0.1:4222]  # nats:// or tls://, tried in turn
//   tls_ca: /etc/kovrin/nats-ca.pem  # the CA the server's certificate must chain to: TLS
//   credentials:                     # exactly one way:
//     user: vp1                      #   a user and its password (password_file)
//     password_file: /etc/kovrin/agent-password
//     # token_file: FILE             #   a token
//     # nkey: U...                   #   an nkey: its public key and its seed's file
//     # nkey_seed_file: FILE
//   pool: false                      # also take the shared pool's items
//   jobs: 4                          # destinations in flight at once (kovrin --jobs)
//   icmp_budget: 1/6                 # the routers' reply budget (kovrin --icmp-budget)
//   user: kovrin-agent               # started as root: the user to become
//
// Every key is checked: an unknown one, one given twice, a value of the
// wrong kind or out of its bounds is an error that names the line.  The
// CA and the secret files are read with the configuration, before the
// agent gives up its privilege, and kept in memory for every reconnection.
#ifndef KOVRIN_AGENT_AGENT_CONFIG_H_
#define KOVRIN_AGENT_AGENT_CONFIG_H_

#include <cstdint>
#include <string>

#include "agent/nats_link.h"
#include "prober/run/plan.h"

namespace kovrin::agent {

constexpr int32_t kMaxAgentJobs = 64;
constexpr size_t kMaxServers = 16;

struct AgentConfig {
  std::string name;
  NatsAccess access;  // servers, TLS, credentials (files read)
  bool pool = false;
  int32_t jobs = 1;
  IcmpBudget budget;
  std::string user;  // empty: none given
};

// Reads a configuration from YAML text into *config (credential files
// named in it read too); false with *error ("line N: ...").
bool parse_agent_config(const std::string& text, AgentConfig* config, std::string* error);

// The same for a file; *error then names the file.
bool load_agent_config(const std::string& path, AgentConfig* config, std::string* error);

}  // namespace kovrin::agent

#endif  // KOVRIN_AGENT_AGENT_CONFIG_H_
