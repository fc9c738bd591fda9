// The web configuration of kovrin-exporter's HTTP side (--web-config FILE,
// YAML):
//
//   tls_server_config:
//     cert_file: /etc/kovrin/exporter.crt   # PEM; relative names are
//     key_file: /etc/kovrin/exporter.key    # taken from the file's folder
//   basic_auth_users:
//     prometheus: $2y$10$...                # bcrypt hashes
//
// Both sections are optional: without tls_server_config the server speaks
// plain HTTP, without basic_auth_users it asks for no password.  Unknown
// keys are refused with their line.
#ifndef KOVRIN_EXPORTER_WEB_CONFIG_H_
#define KOVRIN_EXPORTER_WEB_CONFIG_H_

#include <map>
#include <set>
#include <string>

namespace kovrin::exporter {

struct WebConfig {
  // PEM text of the certificate (chain) and its key; both empty for plain
  // HTTP.
  std::string cert_pem;
  std::string key_pem;
  std::map<std::string, std::string> users;  // name -> bcrypt hash

  bool tls() const { return !cert_pem.empty(); }
};

// Reads the file (the certificate and key are read and checked as a pair,
// each hash's form is checked); false with *error ("FILE: line 3: ...").
// `dir` is the folder relative file names are taken from.
bool parse_web_config(const std::string& text, const std::string& dir, WebConfig* config, std::string* error);
bool load_web_config(const std::string& path, WebConfig* config, std::string* error);

// Whether password hashes to `hash` (bcrypt: $2a$, $2b$, $2y$), compared in
// constant time.
bool password_matches(const std::string& hash, const std::string& password);

// The check of a user's password for every request.  bcrypt takes tens of
// milliseconds by design, so a pair that matched is remembered (as its
// SHA-256, never in clear) and a scraper's later requests cost a digest;
// a wrong pair costs a bcrypt every time, and so does an unknown user, so
// that the time does not tell which names exist.
class PasswordCheck {
 public:
  explicit PasswordCheck(std::map<std::string, std::string> users) : users_(std::move(users)) {}
  bool empty() const { return users_.empty(); }
  bool operator()(const std::string& user, const std::string& password);

 private:
  std::map<std::string, std::string> users_;
  std::set<std::string> matched_;  // digests of "user\0password\0hash"
};

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_WEB_CONFIG_H_
