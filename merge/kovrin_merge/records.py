"""A campaign line (schema kovrin-campaign) as the merge and the summary
read it: its target, whether it is complete, its error, and of its survey
the hop table, the method's bottleneck and the edge analysis.  A member is
kept as written (typed `object`) where the summary judges it later; the
rest are checked here."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

SCHEMA = "kovrin-campaign"


def a_number(x: object) -> bool:
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def a_hop(x: object) -> bool:
    return isinstance(x, int) and not isinstance(x, bool) and x >= 0


@dataclass(frozen=True, slots=True)
class LineAs:
    """A hop's AS as the line gives it (kovrin --as-table: "as", "asns")."""
    text: str
    asns: tuple[int, ...]


@dataclass(frozen=True, slots=True)
class Hop:
    """A hop of the survey's table: its number, its router (None where
    that is no string) and its own AS (None where the line gives none that
    is well formed)."""
    number: int
    router: Optional[str]
    line_as: Optional[LineAs]
    has_as: bool            # the hop has an "as" member, well formed or not

    @classmethod
    def of(cls, h: dict[str, Any]) -> Hop:
        router = h.get("router")
        text, asns = h.get("as"), h.get("asns")
        line_as = None
        if isinstance(text, str) and isinstance(asns, list) and all(a_hop(a) for a in asns):
            line_as = LineAs(text, tuple(asns))
        return cls(h["hop"], router if isinstance(router, str) else None, line_as, "as" in h)


@dataclass(frozen=True, slots=True)
class Bottleneck:
    """The method's bottleneck: its hop and rate estimate as written."""
    hop: object
    rate: object
    within_noise: bool


@dataclass(frozen=True, slots=True)
class Edge:
    """The edge analysis: whether it names the host's own link (hop 0),
    and its rate estimate as written."""
    own_link: bool
    rate: object


@dataclass(frozen=True, slots=True)
class Survey:
    """The survey's table: its hops by number (the last of a number wins),
    the number of trains that worked as written, the bottleneck and the edge
    analysis where the line has them."""
    hops: dict[int, Hop]
    worked: object
    bottleneck: Optional[Bottleneck]
    edge: Optional[Edge]

    @classmethod
    def of(cls, table: dict[str, Any]) -> Survey:
        hops = {h["hop"]: Hop.of(h) for h in table["hops"] if isinstance(h, dict) and a_hop(h.get("hop"))}
        b, e = table.get("bottleneck"), table.get("edge")
        return cls(hops, table.get("worked"),
                   Bottleneck(b.get("hop"), b.get("median_rate_estimate_mbit"), "within_noise" in b)
                   if isinstance(b, dict) else None,
                   Edge(e.get("own_link") is True, e.get("median_rate_estimate_mbit"))
                   if isinstance(e, dict) else None)

    @property
    def length(self) -> int:
        """The hops of the path: the routers before the destination."""
        return max(self.hops) + 1 if self.hops else 0


@dataclass(frozen=True, slots=True)
class CampaignLine:
    """A campaign line: its own vantage member and error as written, the
    vantage host's address (kovrin's -i, as written), and its survey table
    (None where the line has none)."""
    target: str
    complete: bool
    error: object
    vantage: object
    self_ip: object
    survey: Optional[Survey]

    @classmethod
    def of(cls, obj: dict[str, Any]) -> CampaignLine:
        """The record of a parsed line whose schema and target are checked."""
        settings = obj.get("settings")
        doc = obj.get("survey")
        table = doc.get("survey") if isinstance(doc, dict) else None
        survey = Survey.of(table) if isinstance(table, dict) and isinstance(table.get("hops"), list) else None
        return cls(obj["target"], obj.get("complete") is True, obj.get("error"), obj.get("vantage"),
                   settings.get("self_ip") if isinstance(settings, dict) else None, survey)
