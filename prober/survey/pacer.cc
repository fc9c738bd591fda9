#include "prober/survey/pacer.h"

#include <algorithm>
#include <cstdio>

#include "prober/base/base.h"
#include "prober/run/run.h"
#include "prober/wire/wire.h"

namespace kovrin {

namespace {

// How long earliest puts a train off while the first train's route is
// awaited: the caller asks again before then, once that train is learnt.
constexpr double kUnknownRouteWait = 3600.0;

// Buckets kept before the full ones are let go (a full bucket is what a
// router never asked before gets).
constexpr size_t kBucketsKept = 4096;

// What one train's time-exceeded replies say of its path, by TTL - 1: the
// first router that answered there and whether both packets drew an answer.
struct TrainRoute {
  std::vector<Address> routers;
  std::vector<bool> both;
  int32_t deepest = 0;  // the deepest TTL that answered, 0 for none
};

TrainRoute route_of(const Run& run) {
  TrainRoute r;
  const int32_t hops = std::max(0, std::min(run.plan.end_pkt_num, kHopCount));
  r.routers.resize(static_cast<size_t>(hops));
  std::vector<bool> head(static_cast<size_t>(hops)), tail(static_cast<size_t>(hops));
  for (int i = 0; i < run.capture.rec_i; ++i) {
    const CapturedReply& reply = run.capture.time_exceeded[i];
    const int32_t ttl = reply.index / 2;
    if (ttl < 1 || ttl > hops) continue;
    const size_t k = static_cast<size_t>(ttl - 1);
    if (r.routers[k].none()) r.routers[k] = reply.source;
    (reply.index == head_index(ttl) ? head : tail)[k] = true;
    r.deepest = std::max(r.deepest, ttl);
  }
  r.routers.resize(static_cast<size_t>(r.deepest));
  r.both.resize(static_cast<size_t>(r.deepest));
  for (size_t k = 0; k < r.both.size(); ++k) r.both[k] = head[k] && tail[k];
  return r;
}

}  // namespace

Pacer::Family& Pacer::family(const Address& dest) { return families_[family_index(dest.family)]; }
const Pacer::Family& Pacer::family(const Address& dest) const { return families_[family_index(dest.family)]; }

std::vector<Address> Pacer::expected_routers(const Address& dest) const {
  const auto known = routes_.find(dest);
  return known != routes_.end() ? known->second : family(dest).shared;
}

double Pacer::tokens_at(const Bucket& b, double now) const {
  return std::min(budget_.burst, b.tokens + std::max(0.0, now - b.when) * b.rate);
}

double Pacer::start(double now) const {
  if (!started_) {
    start_ = now;
    started_ = true;
  }
  return start_;
}

double Pacer::fresh_tokens(double now) const {
  return std::min(budget_.burst, std::max(0.0, now - start(now)) * budget_.rate);
}

Pacer::Bucket& Pacer::bucket(const Address& router, double now) {
  const auto [at, added] = buckets_.try_emplace(router);
  Bucket& b = at->second;
  if (added) {
    b.tokens = fresh_tokens(now);
    b.rate = budget_.rate;
  } else {
    b.tokens = tokens_at(b, now);
  }
  b.when = std::max(b.when, now);
  return b;
}

double Pacer::earliest(const Address& dest, double now, int32_t first_hop) const {
  if (budget_.off) return now;
  if (!family(dest).any_route && family(dest).unlearnt > 0) return now + kUnknownRouteWait;
  const bool unknown = guard_unknown_ && family(dest).any_route && routes_.find(dest) == routes_.end();
  if (unknown && family(dest).unknown_out > 0) return now + kUnknownRouteWait;
  // A router the route passes twice (a loop) is asked twice as often.
  std::map<Address, int32_t> asked;
  const std::vector<Address> expected = expected_routers(dest);
  for (size_t k = static_cast<size_t>(std::max(0, first_hop)); k < expected.size(); ++k) {
    if (!expected[k].none()) asked[expected[k]] += kMessagesPerRouter;
  }
  // Every train may ask routers not asked before (the first train, a
  // route not yet learnt, a route that changed): their buckets have filled
  // since the start only.
  const double since = start(now);
  double when = std::max(now, since + std::min(static_cast<double>(kMessagesPerRouter), budget_.burst) / budget_.rate);
  for (const auto& [router, messages] : asked) {
    const double need = std::min(static_cast<double>(messages), budget_.burst);
    const auto known = buckets_.find(router);
    if (known == buckets_.end()) {
      when = std::max(when, since + need / budget_.rate);
      continue;
    }
    const Bucket& b = known->second;
    // A bucket charged ahead of now (a train sent at its earliest) fills
    // from then on.
    const double from = std::max(now, b.when);
    const double have = tokens_at(b, from);
    if (have < need) when = std::max(when, from + (need - have) / b.rate);
  }
  if (unknown) {
    // Any router of the family may be on the route.
    for (const auto& [router, b] : buckets_) {
      if (router.family != dest.family || asked.count(router) > 0) continue;
      const double from = std::max(now, b.when);
      const double have = tokens_at(b, from);
      if (have < kMessagesPerRouter) when = std::max(when, from + (kMessagesPerRouter - have) / b.rate);
    }
  }
  return when;
}

void Pacer::charge(const Address& dest, double now, int32_t first_hop) {
  if (budget_.off) return;
  if (!family(dest).any_route) ++family(dest).unlearnt;
  if (guard_unknown_ && family(dest).any_route && routes_.find(dest) == routes_.end()) ++family(dest).unknown_out;
  const std::vector<Address> expected = expected_routers(dest);
  for (size_t k = static_cast<size_t>(std::max(0, first_hop)); k < expected.size(); ++k) {
    if (!expected[k].none()) bucket(expected[k], now).tokens -= kMessagesPerRouter;
  }
}

void Pacer::learn(const Run& run, int32_t train, double now, std::vector<BudgetNote>* notes) {
  const Address& dest = run.plan.dst_ip;
  const TrainRoute route = route_of(run);
  // The hops before the first TTL were not asked: their routers neither
  // answered nor missed.
  const size_t first_hop = static_cast<size_t>(std::max(0, run.plan.first_ttl - 1));
  std::vector<Address> expected = expected_routers(dest);
  for (size_t k = 0; k < first_hop && k < expected.size(); ++k) expected[k] = Address();
  const auto known = routes_.find(dest);
  Family& f = family(dest);
  if (f.unlearnt > 0) --f.unlearnt;
  if (known == routes_.end() && f.unknown_out > 0) --f.unknown_out;
  if (!budget_.off) {
    // Routers that answered without having been charged are charged now.
    for (const Address& r : route.routers) {
      if (!r.none() && std::find(expected.begin(), expected.end(), r) == expected.end()) {
        bucket(r, now).tokens -= kMessagesPerRouter;
      }
    }
    for (BudgetNote& note : *notes) {
      const size_t k = static_cast<size_t>(note.hop);
      if (k < route.routers.size() && route.routers[k] == note.router && route.both[k]) {
        note.answered_again = true;
        note.answered_after = train;
      }
    }
    // A router of this destination's earlier route that left a packet
    // unanswered while the path answered deeper: slower for it.
    if (known != routes_.end()) {
      const std::vector<Address>& before = known->second;
      for (size_t k = first_hop; k < before.size() && static_cast<int32_t>(k + 1) < route.deepest; ++k) {
        if (before[k].none() || (k < route.routers.size() && route.both[k])) continue;
        if (k < route.routers.size() && !route.routers[k].none() && !(route.routers[k] == before[k])) continue;
        Bucket& b = bucket(before[k], now);
        b.answered = 0;
        if (b.rate <= kMinRate) continue;
        const double slower = std::max(kMinRate, b.rate / 2.0);
        auto note = std::find_if(notes->begin(), notes->end(),
                                 [&](const BudgetNote& n) { return n.router == before[k]; });
        if (note == notes->end()) {
          notes->push_back(BudgetNote{before[k], static_cast<int32_t>(k), b.rate, slower, train, false, 0.0, {train}, 0});
        } else {
          note->missed_trains.push_back(train);
          note->rate = slower;
          note->answered_again = false;
          note->rate_now = 0.0;
        }
        b.rate = slower;
        // Its replies ran out: its bucket is taken as empty now.
        b.tokens = std::min(b.tokens, 0.0);
      }
    }
    speed_up(route.routers, route.both, first_hop, now, notes);
    if (buckets_.size() > kBucketsKept) {
      std::erase_if(buckets_, [&](const auto& entry) { return tokens_at(entry.second, now) >= budget_.burst; });
    }
  }
  if (route.deepest == 0) return;
  // A hop that did not answer this time keeps the router it had: it is
  // still on the path, and asked by the next train.
  std::vector<Address> kept = route.routers;
  if (known != routes_.end()) {
    for (size_t k = 0; k < kept.size() && k < known->second.size(); ++k) {
      if (kept[k].none()) kept[k] = known->second[k];
    }
  }
  routes_[dest] = kept;
  if (!f.any_route) {
    f.shared = kept;
    f.any_route = true;
    return;
  }
  size_t same = 0;
  while (same < f.shared.size() && same < kept.size() && !f.shared[same].none() && f.shared[same] == kept[same]) {
    ++same;
  }
  f.shared.resize(same);
}

void Pacer::speed_up(const std::vector<Address>& routers, const std::vector<bool>& both, size_t first_hop,
                     double now, std::vector<BudgetNote>* notes) {
  std::vector<Address> seen;  // a router the route passes twice counts once a train
  for (size_t k = first_hop; k < routers.size(); ++k) {
    const Address& r = routers[k];
    if (r.none() || std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
    seen.push_back(r);
    const auto known = buckets_.find(r);
    if (known == buckets_.end()) continue;
    if (!both[k]) {
      known->second.answered = 0;
      continue;
    }
    if (known->second.rate >= budget_.rate || ++known->second.answered < kRecoverTrains) continue;
    // Its tokens so far at the slower rate, the faster one from now on.
    Bucket& b = bucket(r, now);
    b.rate = std::min(budget_.rate, 2.0 * b.rate);
    b.answered = 0;
    for (BudgetNote& note : *notes) {
      if (note.router == r) note.rate_now = b.rate;
    }
  }
}

void Pacer::forget(const Address& dest) { routes_.erase(dest); }

bool budget_explains(const BudgetNote& note, int32_t train) {
  return note.answered_after > train &&
         std::find(note.missed_trains.begin(), note.missed_trains.end(), train) != note.missed_trains.end();
}

std::string budget_note_text(const BudgetNote& note) {
  char shown[kAddressTextSize];
  char line[256];
  std::snprintf(line, sizeof line,
                "hop %02d (%s) left packets of train %d unanswered at %.2f messages a second: slowed to %.2f, %s",
                note.hop, format_address(note.router, shown), note.missed_train, note.rate_before, note.rate,
                note.answered_again ? "and it answered again: its budget, not a loss"
                                    : "and it has not answered both packets since");
  return line;
}

}  // namespace kovrin
