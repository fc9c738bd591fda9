// What the configurations of kovrin's services (kovrin-exporter,
// kovrin-agent) share: the routers' reply budget as a YAML value, and who a
// service started as root becomes.
#ifndef KOVRIN_EXPORTER_SERVICE_CONFIG_H_
#define KOVRIN_EXPORTER_SERVICE_CONFIG_H_

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>

#include "prober/platform/net.h"
#include "prober/run/plan.h"

namespace kovrin::exporter {

// icmp_budget: RATE[/BURST] or off, as kovrin's --icmp-budget, into *b;
// a yaml_read::Error naming the line otherwise.
void read_icmp_budget(const YAML::Node& node, IcmpBudget* b);

// Who a process of the real user real_uid serves as.  Started by root it
// must be told which user to become (not root): *as is then that user,
// with its group and supplementary groups.  Started by any other user
// there is nobody to become: `user` may only name that user, and *as is
// left empty.  False with *error when the rule is not kept or the user is
// unknown.  user: empty when none was given.
bool serving_user(const std::string& user, uint32_t real_uid, std::optional<net::ServeAs>* as, std::string* error);

// The words of the command line every service takes: --config FILE (or
// --config=FILE), --check-config, --version, -h and --help.  What argv[*i]
// is: one of the first two (taken into *config_path or *check_only, *i past
// its value), --version, -h or --help, or a word for the caller.
enum class ServiceWord { kTaken, kVersion, kHelp, kOther };
ServiceWord service_word(int argc, char** argv, int* i, std::string* config_path, bool* check_only);

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_SERVICE_CONFIG_H_
