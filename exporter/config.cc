/*
 * Reads the exporter's YAML configuration into an ExporterConfig. parse_config walks the root
 * mapping and hands each key to its reader: the listen address, the user, the ICMP budget, the AS
 * table or the targets list. Each target is checked key by key and gets its destination as its
 * name when it has none. Its combination of options is then checked against the prober's train
 * bounds through plan_values. The result reaches the caller's config only when the whole reading
 * succeeded.
 */
#include "exporter/config.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "exporter/service_config.h"
#include "exporter/yaml_read.h"
#include "prober/base/base.h"
#include "prober/run/plan.h"

namespace kovrin::exporter {

namespace {

using yaml_read::fail;
using yaml_read::scalar;
using yaml_read::SeenKeys;

// strtod must consume the whole text and give a finite value, so "1.5x", "inf" and "nan" are
// refused. The empty check is needed because strtod on "" stops at once, which would pass the end
// test with 0.0.
bool to_double(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(*out);
}

// The value is range-checked as a long before narrowing. Too large a text such as "99999999999"
// therefore fails the range test instead of wrapping into int32_t.
int32_t integer(const YAML::Node& node, const std::string& key, int32_t low, int32_t high) {
  const std::string text = scalar(node, key);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size()) fail(node, key + ": not a whole number: " + text);
  if (v < low || v > high) {
    fail(node, key + ": " + text + " must be from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int32_t>(v);
}

bool boolean(const YAML::Node& node, const std::string& key) {
  const std::string text = scalar(node, key);
  // The comparison is exact, so "True", "1" or "Yes" are refused.
  if (text == "true" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "no" || text == "off") return false;
  fail(node, key + ": must be true or false, not " + text);
}

// Seconds, plain or with a unit: 90, 90s, 5m, 1h.
double interval(const YAML::Node& node) {
  // A trailing unit is stripped before the number is read. For "5m", unit becomes 60 and text "5",
  // giving 300 seconds. The bounds are checked on the seconds after multiplying, and the messages
  // quote node.Scalar(), the text as written with its unit.
  std::string text = scalar(node, "interval");
  double unit = 1.0;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1.0; text.pop_back(); break;
      case 'm': unit = 60.0; text.pop_back(); break;
      case 'h': unit = 3600.0; text.pop_back(); break;
      default: break;
    }
  }
  double v = 0.0;
  if (!to_double(text, &v)) fail(node, "interval: not a time: " + node.Scalar() + " (seconds, or a number with s, m or h)");
  v *= unit;
  if (v < kMinIntervalSec || v > kMaxIntervalSec) {
    fail(node, "interval: " + node.Scalar() + " must be from 1 s to 24 h");
  }
  return v;
}

void listen_address(const YAML::Node& node, ExporterConfig* c) {
  const std::string text = scalar(node, "listen");
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) fail(node, "listen: " + text + ": must be [IPV6]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) fail(node, "listen: " + text + ": must be HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // *end != '\0' refuses trailing text such as "80x", and the empty check refuses "host:".
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) fail(node, "listen: " + text + ": the port must be from 1 to 65535");
  if (host.empty()) fail(node, "listen: " + text + ": no address (0.0.0.0 or [::] for every one)");
  // An address, never a name: what a name stands for can change from one
  // start to the next, and the listening socket is bound before any lookup
  // could be trusted.
  unsigned char bytes[16];
  // The address family follows from the brackets alone. An IPv4 address in brackets, or an IPv6
  // address without them, therefore fails inet_pton.
  const bool bracketed = text[0] == '[';
  if (inet_pton(bracketed ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) {
    fail(node, "listen: " + text + (bracketed ? ": not an IPv6 address" : ": not an IPv4 address (no names; [IPV6]:PORT)"));
  }
  c->listen_host = host;
  c->listen_port = static_cast<int>(p);
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_' || ch == '.' || ch == ':';
    if (!ok) return false;
  }
  return true;
}

TargetConfig target(const YAML::Node& node) {
  if (!node.IsMap()) fail(node, "a target must be a mapping with at least a destination");
  TargetConfig t;
  bool has_destination = false;
  bool has_name = false;
  SeenKeys seen;
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    seen.add(kv.first, key);
    const YAML::Node& v = kv.second;
    if (key == "name") {
      t.name = scalar(v, key);
      has_name = true;
      if (!valid_name(t.name)) {
        fail(v, "name: " + t.name + ": 1 to 64 letters, digits and - _ . : only");
      }
    } else if (key == "destination") {
      t.destination = scalar(v, key);
      has_destination = true;
      if (!is_destination_text(t.destination)) fail(v, "destination: " + t.destination + ": not one address or host name");
    } else if (key == "interval") {
      t.interval_sec = interval(v);
    } else if (key == "trains") {
      t.trains = integer(v, key, 1, kMaxTrainsPerSurvey);
    } else if (key == "protocol") {
      const std::string p = scalar(v, key);
      if (p != "udp" && p != "icmp") fail(v, "protocol: " + p + ": must be udp or icmp");
      t.icmp = p == "icmp";
    } else if (key == "packet_size") {
      t.packet_size = integer(v, key, kMinPktSize, kPacketSize);
    } else if (key == "load_packets") {
      // This is only the outer range. The tighter limit, which depends on the other options, comes
      // from check_train_bounds once every key has been read.
      t.load_packets = integer(v, key, 0, 1 << 20);
    } else if (key == "stable_flow") {
      t.stable_flow = boolean(v, key);
    } else if (key == "family") {
      const std::string f = scalar(v, key);
      if (f == "any") t.family = FamilyChoice::kAny;
      else if (f == "ipv4") t.family = FamilyChoice::kIpv4;
      else if (f == "ipv6") t.family = FamilyChoice::kIpv6;
      else fail(v, "family: " + f + ": must be any, ipv4 or ipv6");
    } else if (key == "link_overhead") {
      t.link_overhead = integer(v, key, 0, kMaxLinkOverhead);
    } else {
      fail(kv.first, "unknown key in a target: " + key);
    }
  }
  if (!has_destination) fail(node, "a target without a destination");
  // The destination then serves as the name, so it must pass valid_name as well. An IPv6 literal
  // passes, since ':' is allowed in names, but too long a host name needs an explicit name.
  if (!has_name) {
    t.name = t.destination;
    if (!valid_name(t.name)) fail(node, "the destination " + t.destination + " is too long a name: give the target a name");
  }
  // The bounds of the plans, as kovrin's command line has them, for the
  // options' combination.
  const PlanFault fault = check_train_bounds(plan_values(t));
  switch (fault.bound) {
    case PlanBound::kNone: break;
    case PlanBound::kLoadPackets:
      fail(node, "load_packets: " + std::to_string(t.load_packets) + " must be at most " +
                     std::to_string(fault.high) + " with these settings");
    case PlanBound::kStablePktSize:
      fail(node, "packet_size: must be from " + std::to_string(fault.low) + " with stable_flow and icmp");
    case PlanBound::kEndPackets:
    case PlanBound::kPktSize:
    case PlanBound::kDelay:
      // Values the configuration does not set, or has checked above.
      fail(node, "a target kovrin cannot send");
  }
  return t;
}

}  // namespace

PlanValues plan_values(const TargetConfig& t) {
  PlanValues v;
  v.trains = t.trains;
  v.online_detect = true;  // -o: the choke points are what the exporter is for
  v.use_icmp = t.icmp;
  v.pkt_size = t.packet_size;
  v.udp_pkt_num = t.load_packets;
  v.stable_flow = t.stable_flow;
  v.family = t.family;
  v.link_overhead = t.link_overhead;
  return v;
}

bool parse_config(const std::string& text, ExporterConfig* config, std::string* error) {
  ExporterConfig c;
  // c is filled inside the callback and moved into *config only when the reading returned true, so
  // a failed reading leaves *config as it was.
  const bool read = yaml_read::parse(text, [&](const YAML::Node& root) {
    if (!root.IsMap()) fail(root, "the configuration must be a mapping with a targets list");
    bool has_targets = false;
    SeenKeys seen;
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      seen.add(kv.first, key);
      if (key == "listen") {
        listen_address(kv.second, &c);
      } else if (key == "user") {
        c.user = scalar(kv.second, key);
        if (c.user.empty()) fail(kv.second, "user: empty (leave it out, or name a user)");
      } else if (key == "icmp_budget") {
        read_icmp_budget(kv.second, &c.budget);
      } else if (key == "as_table") {
        c.as_table = scalar(kv.second, key);
        if (c.as_table.empty()) fail(kv.second, "as_table: empty (leave it out, or name a table)");
      } else if (key == "targets") {
        has_targets = true;
        if (!kv.second.IsSequence()) fail(kv.second, "targets: must be a list");
        // Duplicate names are found in list order, and the error points at the second target with
        // that name. The count check runs only after every item has been read and checked.
        std::set<std::string> names;
        for (const auto& item : kv.second) {
          TargetConfig t = target(item);
          if (!names.insert(t.name).second) fail(item, "a second target named " + t.name);
          c.targets.push_back(std::move(t));
        }
        if (c.targets.size() > kMaxTargets) fail(kv.second, "targets: more than 1000");
      } else {
        fail(kv.first, "unknown key: " + key);
      }
    }
    // A missing targets key fails here, but "targets: []" passes with no targets, since an empty
    // list is still a sequence.
    if (!has_targets) fail(root, "no targets list");
  }, error);
  if (!read) return false;
  *config = std::move(c);
  return true;
}

bool load_config(const std::string& path, ExporterConfig* config, std::string* error) {
  // The lambda passes whatever text yaml_read::load hands it, along with its error slot, straight
  // to parse_config.
  return yaml_read::load(
      path, [&](const std::string& text, std::string* e) { return parse_config(text, config, e); }, error);
}

bool serving_user(const ExporterConfig& config, uint32_t real_uid, std::optional<net::ServeAs>* as,
                  std::string* error) {
  // Only the configured user name is used here. It stays empty when the configuration leaves user
  // out, because an empty value given explicitly is refused.
  return serving_user(config.user, real_uid, as, error);
}

const char* protocol_name(const TargetConfig& t) { return t.icmp ? "icmp" : "udp"; }

// kAny, and any value outside the enumerators, falls through to "any". The three spellings match
// the ones target accepts for family.
const char* family_name(FamilyChoice family) {
  switch (family) {
    case FamilyChoice::kIpv4: return "ipv4";
    case FamilyChoice::kIpv6: return "ipv6";
    case FamilyChoice::kAny: break;
  }
  return "any";
}

}  // namespace kovrin::exporter
