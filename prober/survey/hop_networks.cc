/*
 * Maps hop routers to networks through an AsTable and judges the survey's bottleneck link:
 * network_of turns an address into display text and AS numbers, link_networks compares two such
 * sides, and annotate_networks fills every hop first and then the link, which reads hops[b - 1]
 * and hops[b] from those filled networks.
 */
#include "prober/survey/hop_networks.h"

#include <algorithm>

namespace kovrin {

std::string unused_lines_text(const std::string& path, const AsTable::LoadReport& report) {
  if (report.bad_lines == 0) return std::string();
  std::string text = path + ": " + std::to_string(report.bad_lines) + (report.bad_lines == 1 ? " line" : " lines") +
                     " not used:";
  for (size_t i = 0; i < report.first_bad.size(); ++i) text += (i > 0 ? "; " : " ") + report.first_bad[i];
  // With bad_lines 3 and two named entries A and B, the text is "PATH: 3 lines not used: A; B;
  // ...".
  if (report.first_bad.size() < report.bad_lines) text += "; ...";
  return text;
}

HopNetwork network_of(const AsTable& table, const Address& addr) {
  HopNetwork n;
  if (addr.none()) {
    n.text = "unknown";
    return n;
  }
  const AsLookup found = table.lookup(addr);
  n.text = as_text(found);
  if (found.origin != nullptr) {
    n.asns = found.origin->asns;
    n.as_set = found.origin->as_set;
  }
  return n;
}

LinkNetworks link_networks(const HopNetwork& before, const HopNetwork& after) {
  // A side whose lookup found no origin has no AS numbers, so any link touching it stays unknown.
  if (before.asns.empty() || after.asns.empty()) return LinkNetworks::kUnknown;
  // One AS on both sides, such as one origin of a prefix that several
  // announce, keeps the link inside it (kovrin-merge's summary counts so).
  const bool shared = std::any_of(before.asns.begin(), before.asns.end(), [&](uint32_t as) {
    return std::find(after.asns.begin(), after.asns.end(), as) != after.asns.end();
  });
  return shared ? LinkNetworks::kInside : LinkNetworks::kBetween;
}

void annotate_networks(SurveySummary& s, const AsTable& table, const Address& source) {
  for (SurveyHop& h : s.hops) {
    h.network = network_of(table, h.routers.empty() ? Address() : h.routers[0].router);
  }
  // Reset first so a summary annotated again keeps nothing from an earlier bottleneck; the early
  // return then leaves the default link.
  s.link = BottleneckLink{};
  if (s.bottleneck < 0 || s.noise.within_noise) return;
  const size_t b = static_cast<size_t>(s.bottleneck);
  s.link.before = b == 0 ? network_of(table, source) : s.hops[b - 1].network;
  s.link.after = s.hops[b].network;
  s.link.verdict = link_networks(s.link.before, s.link.after);
}

}  // namespace kovrin
