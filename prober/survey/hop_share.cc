#include "prober/survey/hop_share.h"

#include <algorithm>

#include "prober/run/run.h"

namespace kovrin {

BorrowedHops HopShare::plan(const Address& dest, const std::vector<Address>& route, int32_t limit,
                            double now) const {
  BorrowedHops best;
  // At least the last router of the route is asked.
  const size_t most = std::min(static_cast<size_t>(std::max(0, limit)), route.empty() ? 0 : route.size() - 1);
  const Lender* from = nullptr;
  for (auto l = lenders_.rbegin(); l != lenders_.rend(); ++l) {
    if (l->dest == dest || l->dest.family != dest.family || now - l->time > kShareMaxAge) continue;
    size_t p = 0;
    while (p < most && p < l->routers.size() && !route[p].none() && route[p] == l->routers[p]) ++p;
    // The first hop asked must be one the route knows the router of: it
    // ties the train to the route.
    while (p > 0 && route[p].none()) --p;
    // The freshest of equals (the newest lender comes first).
    if (p > static_cast<size_t>(best.first_hop)) {
      best.first_hop = static_cast<int32_t>(p);
      from = &*l;
    }
  }
  if (from == nullptr) return best;
  best.lender = from->dest;
  best.lender_train = from->train;
  best.age = std::max(0.0, now - from->time);
  best.routers.assign(from->routers.begin(), from->routers.begin() + best.first_hop);
  best.gaps.assign(from->gaps.begin(), from->gaps.begin() + best.first_hop);
  return best;
}

void HopShare::lend(const Run& run, int32_t train, double now) {
  // A train that borrowed lends nothing: no gap is passed on twice.
  if (run.plan.first_ttl != 1) return;
  const AnalysisResults& a = run.analysis;
  if (no_hop_answered(a)) return;
  Lender lender;
  lender.dest = run.plan.dst_ip;
  lender.train = train;
  lender.time = now;
  for (int k = 0; k <= a.max_hop; ++k) {
    const ProbeHop& h = a.probe_hops[k];
    // Only a hop with both answers has a gap to lend; the prefix a
    // borrower takes ends before any other.
    const bool whole = !h.router.none() && h.gap_sec > 0.0;
    lender.routers.push_back(whole ? h.router : Address());
    lender.gaps.push_back(whole ? h.gap_sec : 0.0);
  }
  std::erase_if(lenders_, [&](const Lender& l) { return l.dest == lender.dest; });
  lenders_.push_back(std::move(lender));
  while (lenders_.size() > kLendersKept) lenders_.pop_front();
}

bool route_holds(const Run& run, const BorrowedHops& borrowed, const std::vector<Address>& route) {
  const AnalysisResults& a = run.analysis;
  for (int k = borrowed.first_hop; k <= a.max_hop; ++k) {
    const Address& router = a.probe_hops[k].router;
    if (router.none()) continue;
    return static_cast<size_t>(k) < route.size() && !route[k].none() && route[k] == router;
  }
  return false;
}

void tie_gaps(const Run& run, BorrowedHops& borrowed) {
  borrowed.offset = 0.0;
  if (!borrowed.tied || borrowed.first_hop <= 0 || borrowed.first_hop >= kHopCount) return;
  const double asked = run.analysis.probe_hops[borrowed.first_hop].gap_sec;
  if (!(asked > 0.0)) return;
  const double offset = asked - borrowed.seam - borrowed.gaps.back();
  for (double gap : borrowed.gaps) {
    if (!(gap + offset > 0.0)) return;
  }
  borrowed.offset = offset;
}

void fill_borrowed(Run& run, const BorrowedHops& borrowed) {
  for (int k = 0; k < borrowed.first_hop && k < kHopCount; ++k) {
    ProbeHop& h = run.analysis.probe_hops[k];
    h.router = borrowed.routers[static_cast<size_t>(k)];
    h.gap_sec = borrowed.gaps[static_cast<size_t>(k)] + borrowed.offset;
  }
}

}  // namespace kovrin
