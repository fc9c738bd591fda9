"""The counts of a set of paths (a vantage point's, or all): verdicts, the
reasons of those left out, where the bottlenecks lie by hop, place, share
of the path and AS relation, and the rate estimates; as a JSON document's
part and as text."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Optional

VERDICTS = ("bottleneck", "own_link", "within_noise", "no_choke", "left_out")
FIRST_LINKS = 2           # hops 0-1 are the first links (hop 0 the host's own link)
LAST_LINKS = 2            # the last two hops before the destination
SHARE_BINS = 4            # the share of the path, hop / hops, in quarters
TOP_PAIRS = 10
QUANTILES = (("min", 0.0), ("p10", 0.1), ("median", 0.5), ("p90", 0.9), ("max", 1.0))
PLACES = (("own_link", "the host's own link (hop 0)"),
          ("first", "the first links (hop 1)"),
          ("middle", "the middle"),
          ("last", "the last links (the last two hops)"))
VERDICT_TEXT = {"bottleneck": "a bottleneck the method can see",
                "own_link": "the host's own link (edge analysis)",
                "within_noise": "within the noise",
                "no_choke": "none among the choke points",
                "left_out": "left out"}
RELATIONS = (("inside", "inside one AS"), ("between", "between two ASes"), ("unknown", "unknown"))


@dataclass(frozen=True, slots=True)
class Location:
    """Where a path's bottleneck lies: hop `hop` of `hops` (kovrin's
    number: the link into hop k's router), its place and share of the path
    (the bin of hop / hops), the AS of the hop before it (or of the vantage
    host) and of its own, and their relation.  method_hop: the method's
    hop where the edge analysis overrules it with the host's own link."""
    hop: int
    rate: Optional[float]
    hops: int
    place: str
    share: int
    as_before: str
    as_at: str
    relation: str
    method_hop: object = None


@dataclass(frozen=True, slots=True)
class PathVerdict:
    """A path (a vantage point and a destination) and its verdict: the
    reason where it is left out, the location where the verdict places the
    bottleneck at a hop.  vantage None: a target of --targets at no vantage
    point of a split campaign."""
    vantage: Optional[str]
    target: str
    verdict: str
    reason: Optional[str] = None
    at: Optional[Location] = None


@dataclass(frozen=True, order=True, slots=True)
class AsPair:
    """The ASes on either side of a bottleneck's link and their relation."""
    before: str
    at: str
    relation: str


def place_of(hop: int, hops: int) -> str:
    """The place of hop `hop` on a path of `hops` hops (the routers before
    the destination): the first class that holds it."""
    if hop == 0:
        return "own_link"
    if hop < FIRST_LINKS:
        return "first"
    if hop >= hops - LAST_LINKS:
        return "last"
    return "middle"


def share_bin(hop: int, hops: int) -> int:
    """The bin of hop / hops: 0 for [0, 1/4), ... SHARE_BINS - 1 for [3/4, 1)."""
    return min(SHARE_BINS - 1, hop * SHARE_BINS // hops)


def quantile(values: list[float], p: float) -> float:
    """The p-quantile of sorted values, interpolated linearly between the
    two nearest (the position p (n - 1) counted from 0)."""
    h = p * (len(values) - 1)
    i = int(h)
    return values[i] if i + 1 >= len(values) else values[i] + (h - i) * (values[i + 1] - values[i])


def by_count(counts: Counter[Any]) -> list[tuple[Any, int]]:
    """The entries, the most frequent first, then in their own order."""
    return sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))


@dataclass
class Tally:
    """The counts of a set of paths: a vantage point's, or all."""
    total: int = 0
    verdicts: Counter[str] = field(default_factory=Counter)
    reasons: Counter[str] = field(default_factory=Counter)
    overruled: int = 0     # own_link verdicts where the method names another hop
    hops: Counter[int] = field(default_factory=Counter)
    places: Counter[str] = field(default_factory=Counter)
    shares: Counter[int] = field(default_factory=Counter)
    relations: Counter[str] = field(default_factory=Counter)
    pairs: Counter[AsPair] = field(default_factory=Counter)
    rates: list[float] = field(default_factory=list)

    def add(self, path: PathVerdict) -> None:
        self.total += 1
        self.verdicts[path.verdict] += 1
        if path.verdict == "left_out":
            self.reasons[path.reason or ""] += 1
            return
        at = path.at
        if at is None:
            return
        self.overruled += at.method_hop is not None
        self.hops[at.hop] += 1
        self.places[at.place] += 1
        self.shares[at.share] += 1
        self.relations[at.relation] += 1
        self.pairs[AsPair(at.as_before, at.as_at, at.relation)] += 1
        if at.rate is not None:
            self.rates.append(at.rate)

    @property
    def located(self) -> int:
        return self.verdicts["bottleneck"] + self.verdicts["own_link"]

    def top_pairs(self) -> list[tuple[AsPair, int]]:
        return by_count(self.pairs)[:TOP_PAIRS]

    def rate_quantiles(self) -> dict[str, Optional[float]]:
        rates = sorted(self.rates)
        return {name: round(quantile(rates, p), 3) if rates else None for name, p in QUANTILES}

    def document(self, hops: int) -> dict[str, Any]:
        """The tally's part of the summary's JSON document."""
        return {
            "destinations": {"total": self.total, **{v: self.verdicts[v] for v in VERDICTS}},
            "left_out": [{"reason": r, "count": n} for r, n in by_count(self.reasons)],
            "own_link_method_hop": self.overruled,
            "located": self.located,
            "by_hop": [self.hops[h] for h in range(hops)],
            "by_place": {p: self.places[p] for p, _ in PLACES},
            "by_share": [{"from": b / SHARE_BINS, "to": (b + 1) / SHARE_BINS, "count": self.shares[b]}
                         for b in range(SHARE_BINS)],
            "as": {**{r: self.relations[r] for r, _ in RELATIONS},
                   "pairs": [{"before": p.before, "at": p.at, "relation": p.relation, "count": n}
                             for p, n in self.top_pairs()]},
            "rate_mbit": {"count": len(self.rates), **self.rate_quantiles()},
        }

    def text(self, hops: int) -> list[str]:
        """The tally's lines of the summary's text."""
        out = [row("destinations", self.total)]
        for v in VERDICTS:
            out.append(row(VERDICT_TEXT[v], self.verdicts[v], self.total, 4))
            if v == "own_link" and self.overruled:
                out.append(row("where the method names another hop", self.overruled, None, 6))
            if v == "left_out":
                for reason, n in by_count(self.reasons):
                    out.append(row(reason, n, None, 6))
        located = self.located
        out.append(row("where the bottleneck lies", located))
        if not located:
            return out
        return out + self.located_text(hops)

    def located_text(self, hops: int) -> list[str]:
        """Where the located bottlenecks lie: by place, hop, share of the
        path and AS relation, and their rate estimates."""
        located = self.located
        out = [row(label, self.places[p], located, 4) for p, label in PLACES]
        out.append("  by hop")
        most = max(self.hops.values())
        for h in range(hops):
            n = self.hops[h]
            out.append(row(f"hop {h:02d}", n, located, 4, ("  " + "#" * round(30 * n / most)) if n else ""))
        out.append("  by share of the path (hop / hops)")
        for b in range(SHARE_BINS):
            out.append(row(f"{100 * b // SHARE_BINS}-{100 * (b + 1) // SHARE_BINS} %", self.shares[b], located, 4))
        out.append("  the AS of the bottleneck's hop against the hop before it")
        for r, label in RELATIONS:
            out.append(row(label, self.relations[r], located, 4))
        out.append("    the most frequent pairs (before -> at)")
        for p, n in self.top_pairs():
            out.append(row(f"{p.before} -> {p.at} ({p.relation})", n, None, 6))
        q = self.rate_quantiles()
        if self.rates:
            out.append(f"  rate estimates of {len(self.rates)}, Mbit/s: min {q['min']:.3f}, 10 % {q['p10']:.3f}, "
                       f"median {q['median']:.3f}, 90 % {q['p90']:.3f}, max {q['max']:.3f}")
        else:
            out.append("  rate estimates: none")
        return out


def row(label: str, n: int, of: Optional[int] = None, indent: int = 2, bar: str = "") -> str:
    """A line of the text: the label, the count, its share of `of`."""
    share = f"  {100 * n / of:5.1f} %" if of else ""
    return f"{' ' * indent}{label:<{44 - indent}}{n:>6}{share}{bar}"
