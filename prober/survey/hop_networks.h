// Each hop's network from a prefix-to-AS table (--as-table), and where the
// survey's bottleneck link lies: inside one network or between two.
#ifndef KOVRIN_PROBER_SURVEY_HOP_NETWORKS_H_
#define KOVRIN_PROBER_SURVEY_HOP_NETWORKS_H_

#include <string>

#include "prober/base/address.h"
#include "prober/base/as_table.h"
#include "prober/survey/survey_stats.h"

namespace kovrin {

// What a table's load passed over, for standard error: "FILE: 2 lines not
// used: line 4: ...; line 9: ..." (with "; ..." when more were than are
// named); empty when every line was used.
std::string unused_lines_text(const std::string& path, const AsTable::LoadReport& report);

// addr's network as the reports show it; none (no router answered, or a
// host whose source the route chose) is "unknown" without an AS.
HopNetwork network_of(const AsTable& table, const Address& addr);

// The two sides' verdict: inside when they have an AS number in common,
// between when both have AS numbers and share none, else unknown.
LinkNetworks link_networks(const HopNetwork& before, const HopNetwork& after);

// Fills every hop's network (of its first router) and summary.link: the
// bottleneck's hop against the hop before it, or for hop 0 against
// `source`, the host's address.  A survey without a bottleneck the method
// can see (none, or within the noise) has no link to look at.
void annotate_networks(SurveySummary& summary, const AsTable& table, const Address& source);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_HOP_NETWORKS_H_
