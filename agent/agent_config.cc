#include "agent/agent_config.h"

#include <fstream>
#include <sstream>

#include "exporter/service_config.h"
#include "exporter/yaml_read.h"

namespace kovrin::agent {

namespace {

namespace yaml_read = exporter::yaml_read;
using yaml_read::fail;
using yaml_read::scalar;
using yaml_read::SeenKeys;

// The named file's whole contents; a file that cannot be opened fails with its key and path.
std::string read_text(const YAML::Node& node, const std::string& key) {
  const std::string path = scalar(node, key);
  std::ifstream in(path);
  if (!in) fail(node, key + ": " + path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file's text without its trailing line end; a secret of one line.
std::string read_secret(const YAML::Node& node, const std::string& key) {
  const std::string path = scalar(node, key);
  std::string s = read_text(node, key);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) fail(node, key + ": " + path + ": empty");
  if (s.find('\n') != std::string::npos) fail(node, key + ": " + path + ": more than one line");
  return s;
}

// Accepts one URL or a sequence of them; an empty sequence fails as none given.
void read_servers(const YAML::Node& node, NatsAccess* a) {
  if (node.IsScalar()) {
    a->servers.push_back(node.Scalar());
  } else if (node.IsSequence()) {
    for (const auto& s : node) a->servers.push_back(scalar(s, "servers"));
  } else {
    fail(node, "servers: must be a URL or a list of them");
  }
  if (a->servers.empty()) fail(node, "servers: none given");
  if (a->servers.size() > kMaxServers) fail(node, "servers: more than " + std::to_string(kMaxServers));
  for (const std::string& url : a->servers) {
    if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
      fail(node, "servers: " + url + ": must be nats://HOST:PORT or tls://HOST:PORT");
    }
  }
}

// Each key may appear once (SeenKeys). password tracks password_file separately because a password
// file is read as a secret that cannot be empty.
void read_credentials(const YAML::Node& node, NatsAccess* a) {
  if (!node.IsMap()) fail(node, "credentials: must be a mapping (user and password_file, token_file, or nkey and nkey_seed_file)");
  SeenKeys seen;
  bool password = false;
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    seen.add(kv.first, key);
    if (key == "user") {
      a->user = scalar(kv.second, key);
      if (a->user.empty()) fail(kv.second, "user: empty");
    } else if (key == "password_file") {
      a->password = read_secret(kv.second, key);
      password = true;
    } else if (key == "token_file") {
      a->token = read_secret(kv.second, key);
    } else if (key == "nkey") {
      a->nkey = scalar(kv.second, key);
      // A public user nkey must be 56 characters and start with 'U'.
      if (a->nkey.size() != 56 || a->nkey[0] != 'U') fail(kv.second, "nkey: not a user's public nkey (56 characters, U...)");
    } else if (key == "nkey_seed_file") {
      a->nkey_seed_file = scalar(kv.second, key);
      a->nkey_seed = read_secret(kv.second, key);
    } else {
      fail(kv.first, "credentials: unknown key " + key);
    }
  }
  // Counts the credential groups given, so token_file together with nkey gives 2 and fails, and no
  // group gives 0 and fails.
  const int ways = (!a->user.empty() || password ? 1 : 0) + (!a->token.empty() ? 1 : 0) +
                   (!a->nkey.empty() || !a->nkey_seed_file.empty() ? 1 : 0);
  if (ways != 1) fail(node, "credentials: give exactly one way: user and password_file, token_file, or nkey and nkey_seed_file");
  // Fails when exactly one of user and password_file is given: a user without a password makes
  // empty() false and !password true, so they differ.
  if (a->user.empty() != !password) fail(node, "credentials: user and password_file go together");
  if (a->nkey.empty() != a->nkey_seed_file.empty()) fail(node, "credentials: nkey and nkey_seed_file go together");
}

// Parses a base-10 integer that must use the whole text, so "4x" and "" fail. Values outside long
// are clamped by strtol and then fail the bounds check.
int32_t whole(const YAML::Node& node, const std::string& key, int32_t low, int32_t high) {
  const std::string text = scalar(node, key);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size()) fail(node, key + ": not a whole number: " + text);
  if (v < low || v > high) {
    fail(node, key + ": " + text + ": must be from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int32_t>(v);
}

// Only the exact words true, yes, false and no are taken, so "True" fails.
bool yes_no(const YAML::Node& node, const std::string& key) {
  const std::string text = scalar(node, key);
  if (text == "true" || text == "yes") return true;
  if (text == "false" || text == "no") return false;
  fail(node, key + ": " + text + ": must be true or false");
}

}  // namespace

// *config is left untouched unless the whole text parses and passes every check.
bool parse_agent_config(const std::string& text, AgentConfig* config, std::string* error) {
  AgentConfig c;
  const bool read = yaml_read::parse(text, [&](const YAML::Node& root) {
    if (!root.IsMap()) fail(root, "the configuration must be a mapping with name, servers and credentials");
    SeenKeys seen;
    bool has_credentials = false;
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      seen.add(kv.first, key);
      const YAML::Node& v = kv.second;
      if (key == "name") {
        c.name = scalar(v, key);
        if (!valid_name(c.name)) fail(v, "name: " + c.name + ": 1 to 64 letters, digits, - and _ only, and not pool");
      } else if (key == "servers") {
        read_servers(v, &c.access);
      } else if (key == "tls_ca") {
        c.access.ca_file = scalar(v, key);
        c.access.ca_pem = read_text(v, key);
        if (c.access.ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
          fail(v, "tls_ca: " + c.access.ca_file + ": no PEM certificate in it");
        }
      } else if (key == "credentials") {
        read_credentials(v, &c.access);
        has_credentials = true;
      } else if (key == "pool") {
        c.pool = yes_no(v, key);
      } else if (key == "jobs") {
        // jobs runs from 1 to kMaxAgentJobs (64); it defaults to 1 when left out.
        c.jobs = whole(v, key, 1, kMaxAgentJobs);
      } else if (key == "icmp_budget") {
        exporter::read_icmp_budget(v, &c.budget);
      } else if (key == "user") {
        c.user = scalar(v, key);
        if (c.user.empty()) fail(v, "user: empty (leave it out, or name a user)");
      } else {
        fail(kv.first, "unknown key " + key);
      }
    }
    // Required keys are checked after the loop, because their presence is only known once every
    // key is seen.
    if (c.name.empty()) fail(root, "name: missing");
    if (c.access.servers.empty()) fail(root, "servers: missing");
    if (!has_credentials) fail(root, "credentials: missing");
    // A server that is to be trusted through the CA must be spoken to over TLS.
    if (!c.access.ca_file.empty()) {
      for (const std::string& url : c.access.servers) {
        if (url.rfind("nats://", 0) == 0) fail(root, "servers: " + url + ": tls_ca is given: use tls://");
      }
    }
  }, error);
  if (!read) return false;
  // Both derived values depend on name, which is only final once parsing has succeeded.
  c.access.name = "kovrin-agent " + c.name;
  c.access.inbox_prefix = inbox_prefix(c.name);
  *config = std::move(c);
  return true;
}

// Reads the file through yaml_read::load, then parses its text with parse_agent_config.
bool load_agent_config(const std::string& path, AgentConfig* config, std::string* error) {
  return yaml_read::load(
      path, [&](const std::string& text, std::string* e) { return parse_agent_config(text, config, e); }, error);
}

}  // namespace kovrin::agent
