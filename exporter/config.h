// kovrin-exporter's configuration: the address it listens on, the routers'
// reply budget its surveys keep to, and the targets it surveys, each with
// its schedule and the prober's options.  Read from a YAML file (yaml-cpp):
//
//   listen: 127.0.0.1:9767        # HOST:PORT, [IPV6]:PORT (addresses, not names)
//   user: kovrin                  # the user to serve as when started as root
//   icmp_budget: 1/6              # RATE[/BURST] or off, as kovrin's --icmp-budget
//   targets:
//     - name: branch-a            # the metrics' target label (default: destination)
//       destination: 10.75.0.1    # an address or host name, looked up before each survey
//       interval: 5m              # seconds, or a number with s, m or h
//       trains: 5                 # trains per survey (--trains)
//       protocol: udp             # udp, or icmp (-c)
//       packet_size: 500          # -s
//       load_packets: 60          # -l
//       stable_flow: false        # -f
//       family: any               # any, ipv4 (-4) or ipv6 (-6)
//       link_overhead: 38         # --link-overhead
//
// Every key is checked: an unknown one, one given twice, a value of the
// wrong kind or out of its bounds is an error that names the line.
#ifndef KOVRIN_EXPORTER_CONFIG_H_
#define KOVRIN_EXPORTER_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "prober/platform/net.h"
#include "prober/run/destination.h"
#include "prober/run/plan.h"

namespace kovrin::exporter {

// The bounds of a target's schedule and survey.
constexpr double kMinIntervalSec = 1.0;
constexpr double kMaxIntervalSec = 86400.0;
constexpr int32_t kMaxTrainsPerSurvey = 1000;
constexpr size_t kMaxTargets = 1000;
constexpr size_t kMaxNameLength = 64;
constexpr int kDefaultPort = 9767;

struct TargetConfig {
  std::string name;         // the target label of its metrics
  std::string destination;  // as kovrin's operand
  double interval_sec = 300.0;
  int32_t trains = 5;
  bool icmp = false;
  int32_t packet_size = 500;
  int32_t load_packets = 60;
  bool stable_flow = false;
  FamilyChoice family = FamilyChoice::kAny;
  int32_t link_overhead = 38;

  bool operator==(const TargetConfig&) const = default;
};

struct ExporterConfig {
  std::string listen_host = "127.0.0.1";
  int listen_port = kDefaultPort;
  std::string user;  // empty: none given
  IcmpBudget budget;
  std::vector<TargetConfig> targets;
  // as_table: a prefix-to-AS table (kovrin's --as-table); empty: none.
  std::string as_table;
};

// Reads a configuration from YAML text into *config; false with *error
// ("line N: ...") when the text is no valid configuration.
bool parse_config(const std::string& text, ExporterConfig* config, std::string* error);

// The same for a file; *error then names the file.
bool load_config(const std::string& path, ExporterConfig* config, std::string* error);

// Who a process of the real user real_uid serves as.  Started by root it
// must be told, with user:, which user to become (not root): *as is then
// that user, with its group and supplementary groups.  Started by any other
// user there is nobody to become: user: may only name that user, and *as
// is left empty.  False with *error when the rule is not kept or the user
// is unknown.
bool serving_user(const ExporterConfig& config, uint32_t real_uid, std::optional<net::ServeAs>* as,
                  std::string* error);

// The values of a target's plans, as kovrin's command line would give them
// (--trains, -o, -c, -s, -l, -f, -4 or -6, --link-overhead), so that its
// trains are the ones kovrin --trains sends and its bounds are kovrin's.
PlanValues plan_values(const TargetConfig& t);

// "udp" or "icmp"; "any", "ipv4" or "ipv6".
const char* protocol_name(const TargetConfig& t);
const char* family_name(FamilyChoice family);

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_CONFIG_H_
