/*
 * Implements the NATS side that the agent and the queue tool share. It builds subject, consumer
 * and id strings, checks names, turns library statuses into one-line messages, and opens a
 * connection with reconnection, keepalive pings, optional TLS and whichever credentials are given.
 * The connection callbacks print to standard error under the program name that connect() stores.
 * The error callback records the server's first permissions refusal in a mutex-guarded string,
 * which refused_by_server() reads from the caller's side.
 */
#include "agent/nats_link.h"

#include <cstdio>
#include <mutex>

namespace kovrin::agent {

namespace {

// The prefix of callback messages; connect() replaces it with its caller's program name, so that
// pointer must stay valid while the connection lives.
const char* program_name = "kovrin-agent";

extern "C" void on_disconnected(natsConnection* nc, void*) {
  // Closing the connection disconnects it too, with nothing to say.
  if (natsConnection_IsClosed(nc)) return;
  std::fprintf(stderr, "%s: disconnected from the server; reconnecting\n", program_name);
}

extern "C" void on_reconnected(natsConnection* nc, void*) {
  // Starts empty, so a failed URL lookup prints an empty name rather than stack bytes.
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  std::fprintf(stderr, "%s: reconnected to %s\n", program_name, url);
}

// Guards refusal, which the error callback writes and refused_by_server reads.
std::mutex refusal_mutex;
std::string refusal;  // the server's words, once it refused something

extern "C" void on_error(natsConnection* nc, natsSubscription*, natsStatus s, void*) {
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  // Prefers the connection's last error text, which carries the server's own words, and falls back
  // to the status's generic text when there is none or it is empty.
  const std::string what = text != nullptr && *text != '\0' ? text : natsStatus_GetText(s);
  if (s == NATS_NOT_PERMITTED) {
    std::lock_guard<std::mutex> lock(refusal_mutex);
    // Only the first refusal is kept; later ones are still printed but leave it unchanged.
    if (refusal.empty()) refusal = what;
  }
  std::fprintf(stderr, "%s: server: %s\n", program_name, what.c_str());
}

// Called at each (re)connection to sign the server's nonce. closure points at the NatsAccess's
// nkey_seed, so that NatsAccess must outlive the connection.
extern "C" natsStatus sign_nonce(char** custom_error, unsigned char** signature, int* length, const char* nonce,
                                 void* closure) {
  (void)custom_error;
  const std::string& seed = *static_cast<const std::string*>(closure);
  return nats_Sign(seed.c_str(), nonce, signature, length);
}

// Only ASCII letters, digits, underscore and hyphen: dots, wildcards and spaces fall outside, so a
// name stays a single subject token.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool valid_name(std::string_view name) {
  // "pool" is refused because it is the pool's scope in subjects and item ids, and an agent of
  // that name would collide with it.
  if (name.empty() || name.size() > kMaxNameLength || name == "pool") return false;
  for (char c : name) {
    if (!token_char(c)) return false;
  }
  return true;
}

// Copies the text under the lock, so *what stays usable afterwards; *what is left untouched when
// nothing was refused.
bool refused_by_server(std::string* what) {
  std::lock_guard<std::mutex> lock(refusal_mutex);
  if (refusal.empty()) return false;
  *what = refusal;
  return true;
}

// No check is made here: a name with a dot would add subject tokens, which is why names go through
// valid_name first.
std::string work_subject(std::string_view agent, std::string_view campaign) {
  return "kovrin.work.agent." + std::string(agent) + "." + std::string(campaign);
}
std::string agent_work_subjects(std::string_view agent) { return "kovrin.work.agent." + std::string(agent) + ".>"; }
std::string pool_subject(std::string_view campaign) { return "kovrin.work.pool." + std::string(campaign); }
std::string agent_consumer(std::string_view agent) { return "agent-" + std::string(agent); }
std::string results_subject(std::string_view agent, std::string_view campaign) {
  return "kovrin.results." + std::string(agent) + "." + std::string(campaign);
}
std::string inbox_prefix(std::string_view agent) { return "_INBOX_" + std::string(agent); }
std::string item_id(std::string_view campaign, std::string_view scope, std::string_view target) {
  return std::string(campaign) + "/" + std::string(scope) + "/" + std::string(target);
}

std::string nats_error(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  std::string last = nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "";
  // The library puts where in its sources it failed in front of its
  // message: "(conn.c:1905): ".  The message alone is for the user.
  for (size_t open = last.find('('); open != std::string::npos; open = last.find('(', open)) {
    const size_t close = last.find("): ", open);
    const size_t colon = last.find(".c:", open);
    if (close == std::string::npos || colon == std::string::npos || colon > close) {
      ++open;
      continue;
    }
    last.erase(open, close + 3 - open);
  }
  // An empty or identical detail would only repeat the status.
  if (last.empty() || last == text) return text;
  // NATS_ERR is the library's generic status, so the detail alone says more than "status: detail"
  // would.
  if (s == NATS_ERR) return last;
  return text + ": " + last;
}

// Servers are tried in the given order, not shuffled. Reconnection goes on forever, every 2000 ms.
// A failed first connection is not retried, so an unreachable server returns an error at once. The
// connect timeout is 5 s, and a ping goes out every kPingSec with at most two left unanswered.
// Each step runs only while the status is still NATS_OK.
natsConnection* connect(const NatsAccess& access, const char* program, std::string* error) {
  program_name = program;
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> urls;
  // The pointers are into access.servers' own strings, which live through the SetServers call.
  for (const std::string& u : access.servers) urls.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingSec * 1000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK && !access.name.empty()) s = natsOptions_SetName(opts, access.name.c_str());
  if (s == NATS_OK && !access.inbox_prefix.empty()) {
    s = natsOptions_SetCustomInboxPrefix(opts, access.inbox_prefix.c_str());
  }
  // Either CA form turns TLS on; when both are given, ca_pem is used and ca_file is ignored.
  if (s == NATS_OK && (!access.ca_file.empty() || !access.ca_pem.empty())) {
    s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !access.ca_pem.empty()) s = natsOptions_SetCATrustedCertificates(opts, access.ca_pem.c_str());
    if (s == NATS_OK && access.ca_pem.empty()) s = natsOptions_LoadCATrustedCertificates(opts, access.ca_file.c_str());
  }
  // Each non-empty credential kind is applied here; keeping to a single kind is up to the caller.
  if (s == NATS_OK && !access.user.empty()) {
    s = natsOptions_SetUserInfo(opts, access.user.c_str(), access.password.c_str());
  }
  if (s == NATS_OK && !access.token.empty()) s = natsOptions_SetToken(opts, access.token.c_str());
  if (s == NATS_OK && !access.nkey.empty() && !access.nkey_seed.empty()) {
    // The seed read earlier signs the server's challenge at every
    // (re)connection: the file need not stay readable.
    s = natsOptions_SetNKey(opts, access.nkey.c_str(), sign_nonce, const_cast<std::string*>(&access.nkey_seed));
  } else if (s == NATS_OK && !access.nkey.empty()) {
    // With no seed in memory, the library is given the seed file's path instead.
    s = natsOptions_SetNKeyFromSeed(opts, access.nkey.c_str(), access.nkey_seed_file.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_reconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, nullptr);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  // Destroyed on every path, whether the connect succeeded or not.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    *error = nats_error(s);
    return nullptr;
  }
  return nc;
}

}  // namespace kovrin::agent
