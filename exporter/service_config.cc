#include "exporter/service_config.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exporter/yaml_read.h"

namespace kovrin::exporter {

namespace {

bool to_double(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(*out);
}

}  // namespace

using yaml_read::fail;
using yaml_read::scalar;

void read_icmp_budget(const YAML::Node& node, IcmpBudget* b) {
  const std::string text = scalar(node, "icmp_budget");
  if (text == "off" || text == "false") {  // YAML 1.1 readers take a bare off as false
    b->off = true;
    return;
  }
  const size_t slash = text.find('/');
  double rate = 0.0;
  double burst = kDefaultBudgetBurst;
  if (!to_double(text.substr(0, slash), &rate) ||
      (slash != std::string::npos && !to_double(text.substr(slash + 1), &burst)) || rate < kMinBudgetRate ||
      rate > kMaxBudgetRate || burst < 1.0 || burst > kMaxBudgetBurst) {
    fail(node, "icmp_budget: " + text + ": must be off or RATE[/BURST] (messages a second, from 0.05)");
  }
  b->off = false;
  b->rate = rate;
  b->burst = burst;
}

bool serving_user(const std::string& user, uint32_t real_uid, std::optional<net::ServeAs>* as,
                  std::string* error) {
  as->reset();
  if (user.empty()) {
    if (real_uid != 0) return true;
    *error = "started as root: name the user to serve as (user: NAME in the configuration); it will not serve as root";
    return false;
  }
  const std::string who = "user: " + user;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    *error = who + ": " + (err != 0 ? std::string(std::strerror(err)) : "no such user");
    return false;
  }
  if (found->pw_uid == 0) {
    *error = who + ": it will not serve as root: name another user";
    return false;
  }
  if (real_uid != 0) {
    if (found->pw_uid == real_uid) return true;
    *error = who + ": only root can become another user (this is user " + std::to_string(real_uid) + ")";
    return false;
  }
  net::ServeAs s;
  s.uid = found->pw_uid;
  s.gid = found->pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  s.groups.assign(groups.begin(), groups.begin() + count);
  *as = std::move(s);
  return true;
}

ServiceWord service_word(int argc, char** argv, int* i, std::string* config_path, bool* check_only) {
  const std::string a = argv[*i];
  if (a == "--config" && *i + 1 < argc) {
    *config_path = argv[++*i];
  } else if (a.rfind("--config=", 0) == 0) {
    *config_path = a.substr(9);
  } else if (a == "--check-config") {
    *check_only = true;
  } else if (a == "--version") {
    return ServiceWord::kVersion;
  } else if (a == "-h" || a == "--help") {
    return ServiceWord::kHelp;
  } else {
    return ServiceWord::kOther;
  }
  return ServiceWord::kTaken;
}

}  // namespace kovrin::exporter
