#include "exporter/web_config.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "exporter/yaml_read.h"

namespace kovrin::exporter {

namespace {

using yaml_read::fail;
using yaml_read::scalar;
using yaml_read::SeenKeys;

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return !in.bad();
}

// A bcrypt hash: $2a$, $2b$ or $2y$, a two-digit cost, 53 characters of
// salt and digest in bcrypt's own base 64.
bool bcrypt_form(const std::string& h) {
  if (h.size() != 60 || h.compare(0, 2, "$2") != 0 || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
      h[6] != '$' || !std::isdigit(static_cast<unsigned char>(h[4])) ||
      !std::isdigit(static_cast<unsigned char>(h[5]))) {
    return false;
  }
  for (size_t i = 7; i < h.size(); ++i) {
    const char ch = h[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '/') return false;
  }
  return crypt_checksalt(h.c_str()) == CRYPT_SALT_OK;
}

// Whether the certificate and the key load as a pair, as the server will
// load them; the library's reason otherwise.
std::string check_pair(const std::string& cert, const std::string& key) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != GNUTLS_E_SUCCESS) return "out of memory";
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                   static_cast<unsigned>(cert.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                   static_cast<unsigned>(key.size())};
  const int rc = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(cred);
  return rc < 0 ? gnutls_strerror(rc) : "";
}

void tls_server_config(const YAML::Node& node, const std::string& dir, WebConfig* c) {
  if (!node.IsMap()) fail(node, "tls_server_config: must be a mapping with cert_file and key_file");
  std::string files[2];
  const char* names[2] = {"cert_file", "key_file"};
  SeenKeys seen;
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    seen.add(kv.first, key);
    int which = key == "cert_file" ? 0 : key == "key_file" ? 1 : -1;
    if (which < 0) fail(kv.first, "unknown key in tls_server_config: " + key);
    std::string path = scalar(kv.second, key);
    if (path.empty()) fail(kv.second, key + ": empty");
    if (path[0] != '/' && !dir.empty()) path = dir + "/" + path;
    std::string* text = which == 0 ? &c->cert_pem : &c->key_pem;
    if (!read_file(path, text)) fail(kv.second, key + ": " + path + ": cannot be read");
    files[which] = path;
  }
  for (int i = 0; i < 2; ++i) {
    if (files[i].empty()) fail(node, std::string("tls_server_config: no ") + names[i]);
  }
  const std::string why = check_pair(c->cert_pem, c->key_pem);
  if (!why.empty()) fail(node, "tls_server_config: " + files[0] + " and " + files[1] + ": " + why);
}

void basic_auth_users(const YAML::Node& node, WebConfig* c) {
  if (!node.IsMap()) fail(node, "basic_auth_users: must be a mapping of user names to bcrypt hashes");
  for (const auto& kv : node) {
    const std::string name = kv.first.as<std::string>();
    if (name.empty() || name.find(':') != std::string::npos) {
      fail(kv.first, "basic_auth_users: " + name + ": a user name must be non-empty and without a colon");
    }
    const std::string hash = scalar(kv.second, name);
    if (!bcrypt_form(hash)) fail(kv.second, "basic_auth_users: " + name + ": not a bcrypt hash ($2y$...)");
    if (!c->users.emplace(name, hash).second) fail(kv.first, "basic_auth_users: " + name + " twice");
  }
}

}  // namespace

bool parse_web_config(const std::string& text, const std::string& dir, WebConfig* config, std::string* error) {
  WebConfig c;
  const bool read = yaml_read::parse(text, [&](const YAML::Node& root) {
    if (root.IsNull()) return;
    if (!root.IsMap()) fail(root, "the web configuration must be a mapping");
    SeenKeys seen;
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      seen.add(kv.first, key);
      if (key == "tls_server_config") {
        tls_server_config(kv.second, dir, &c);
      } else if (key == "basic_auth_users") {
        basic_auth_users(kv.second, &c);
      } else {
        fail(kv.first, "unknown key: " + key);
      }
    }
  }, error);
  if (!read) return false;
  *config = std::move(c);
  return true;
}

bool load_web_config(const std::string& path, WebConfig* config, std::string* error) {
  std::string text;
  if (!read_file(path, &text)) {
    *error = path + ": cannot be read";
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!parse_web_config(text, dir, config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool password_matches(const std::string& hash, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const std::string got(out);
  // Every byte is looked at whatever the first difference: the time does
  // not tell how much of the hash matched.
  unsigned char diff = got.size() == hash.size() ? 0 : 1;
  const size_t n = std::min(got.size(), hash.size());
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

namespace {

// Stands in for an unknown user's hash: the same cost as the usual ones.
constexpr const char* kNoUserHash = "$2b$10$moA1GVuU/Qa72x1C81ULKO0ZYxIYLl.RtVBm1Yn9jeon0MVyBchfS";
constexpr size_t kMaxRemembered = 64;

std::string sha256(const std::string& text) {
  unsigned char digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest) < 0) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

bool PasswordCheck::operator()(const std::string& user, const std::string& password) {
  const auto it = users_.find(user);
  if (it == users_.end()) {
    password_matches(kNoUserHash, password);
    return false;
  }
  std::string key = user;
  key += '\0';
  key += password;
  key += '\0';
  key += it->second;
  const std::string digest = sha256(key);
  if (!digest.empty() && matched_.count(digest) != 0) return true;
  if (!password_matches(it->second, password)) return false;
  if (matched_.size() >= kMaxRemembered) matched_.clear();
  if (!digest.empty()) matched_.insert(digest);
  return true;
}

}  // namespace kovrin::exporter
