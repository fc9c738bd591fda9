"""Where the bottlenecks of a campaign lie: per vantage point and all
together, as text and as one JSON document.  Each kept line is one path (a
vantage point and a destination) and gets one verdict:

  own_link      the edge analysis names the host's own link (hop 0), which
                the method cannot see (no hop lies before it), whatever
                the method names;
  bottleneck    the method's bottleneck, not within the noise;
  within_noise  the method's bottleneck, within the noise;
  no_choke      no choke point, so no bottleneck;
  left_out      nothing to summarise, with the reason.

The first two place a bottleneck at a hop ("located")."""

from __future__ import annotations

from typing import Any, Optional, Sequence

from .as_table import UNKNOWN_AS, AsTable, Origin, parse_address
from .lines import Merge
from .records import CampaignLine, Hop, Survey, a_hop
from .tally import SHARE_BINS, Location, PathVerdict, Tally, place_of, share_bin

SUMMARY_SCHEMA = "kovrin-merge-summary"
NOT_IN_TABLE = "a survey whose bottleneck is not in its hop table"


def left_out_reason(line: CampaignLine) -> Optional[str]:
    """Why a line has nothing to summarise, or None."""
    error = line.error
    if not line.complete:
        return f"incomplete: {error}" if isinstance(error, str) else "incomplete: stopped"
    if isinstance(error, str):
        # "line 4: not one address or host name" is one reason whatever the line.
        head, sep, rest = error.partition(": ")
        if sep and head.startswith("line ") and head[5:].isdigit():
            return rest
        return error
    if line.survey is None:
        return "no survey in the line"
    if line.survey.worked == 0:
        return "no train worked"
    return None


def positive_rate(x: object) -> Optional[float]:
    """A rate estimate as written, where it is a number above 0."""
    if isinstance(x, (int, float)) and not isinstance(x, bool) and x > 0:
        return x
    return None


class Summary:
    """The verdict of every path, and the table's or the lines' ASes."""

    def __init__(self, table: Optional[AsTable]) -> None:
        self.table = table      # None: the lines' own "as"
        self.paths: list[PathVerdict] = []   # in the merge's order
        self.vantages: list[str] = []
        self.lines_with_as = 0  # lines whose hops carry kovrin's "as"

    @classmethod
    def of(cls, merge: Merge, table: Optional[AsTable], listed: Sequence[str] = ()) -> Summary:
        """The summary of the lines kept, the targets of --targets without a
        line and the vantage points of --vantages."""
        out = cls(table)
        for v, kept in merge.in_order():
            out.add_line(v, kept.line)
        for m in merge.missing:
            out.add_missing(m.vantage, m.target)
        for v in listed:
            out.add_vantage(v)
        return out

    def hop_as(self, hop: Optional[Hop]) -> Origin:
        """The AS of a hop of the survey's table."""
        if hop is None:
            return UNKNOWN_AS
        if self.table is not None:
            return self.table.lookup(hop.router) if hop.router is not None else UNKNOWN_AS
        if hop.line_as is not None:
            return Origin(hop.line_as.text, hop.line_as.asns)
        return UNKNOWN_AS

    def vantage_as(self, vantage: str, line: CampaignLine) -> Origin:
        """The AS of the vantage host, the side before hop 0: its address is
        kovrin's -i (settings.self_ip), else the vantage name when that is an
        address; only a table maps it."""
        if self.table is None:
            return UNKNOWN_AS
        addr = line.self_ip if isinstance(line.self_ip, str) and parse_address(line.self_ip) else vantage
        return self.table.lookup(addr) if parse_address(addr) is not None else UNKNOWN_AS

    def add_vantage(self, vantage: str) -> None:
        if vantage not in self.vantages:
            self.vantages.append(vantage)

    def add_missing(self, vantage: Optional[str], target: str) -> None:
        """A target of --targets without a line (vantage None: at no vantage
        point of a split campaign)."""
        if vantage is not None:
            self.add_vantage(vantage)
        self.paths.append(PathVerdict(vantage, target, "left_out", "no line (a target of --targets)"))

    def add_line(self, vantage: str, line: CampaignLine) -> None:
        self.add_vantage(vantage)
        self.paths.append(self.verdict(vantage, line))

    def verdict(self, vantage: str, line: CampaignLine) -> PathVerdict:
        """The verdict of a vantage point's line, and where it places the
        bottleneck."""
        reason = left_out_reason(line)
        if reason is not None or line.survey is None:
            return PathVerdict(vantage, line.target, "left_out", reason)
        survey = line.survey
        if any(h.has_as for h in survey.hops.values()):
            self.lines_with_as += 1
        b, edge = survey.bottleneck, survey.edge
        method = b.hop if b is not None and not b.within_noise else None
        hop: object
        if edge is not None and edge.own_link:
            verdict, hop, rate = "own_link", 0, edge.rate
        elif b is not None:
            if b.within_noise:
                return PathVerdict(vantage, line.target, "within_noise")
            verdict, hop, rate = "bottleneck", b.hop, b.rate
        else:
            return PathVerdict(vantage, line.target, "no_choke")
        if not isinstance(hop, int) or not a_hop(hop) or hop >= survey.length:
            return PathVerdict(vantage, line.target, "left_out", NOT_IN_TABLE)
        overruled = method if verdict == "own_link" and method is not None and method != 0 else None
        return PathVerdict(vantage, line.target, verdict, at=self.locate(vantage, line, survey, hop,
                                                                         positive_rate(rate), overruled))

    def locate(self, vantage: str, line: CampaignLine, survey: Survey, hop: int, rate: Optional[float],
               method_hop: object) -> Location:
        """The location of a bottleneck at hop `hop`: its place and share of
        the path, and the AS of its hop against the hop before it."""
        length = survey.length
        before = self.vantage_as(vantage, line) if hop == 0 else self.hop_as(survey.hops.get(hop - 1))
        at = self.hop_as(survey.hops.get(hop))
        if before.asns and at.asns:
            relation = "inside" if set(before.asns) & set(at.asns) else "between"
        else:
            relation = "unknown"
        return Location(hop, rate, length, place_of(hop, length), share_bin(hop, length),
                        before.text, at.text, relation, method_hop)

    def as_source(self) -> dict[str, Any]:
        if self.table is not None:
            return {"kind": "table", "files": self.table.files, "prefixes": len(self.table)}
        return {"kind": "lines" if self.lines_with_as else "none"}

    def hops(self) -> int:
        """The hops of the longest path with a located bottleneck, as far as
        its bottleneck: the hop columns of the tables."""
        return max((p.at.hop for p in self.paths if p.at is not None), default=-1) + 1

    def tallies(self) -> tuple[Tally, dict[str, Tally]]:
        """(the tally of all paths, {vantage: its tally}), the vantage
        points in name order."""
        every = Tally()
        each = {v: Tally() for v in sorted(self.vantages)}
        for path in self.paths:
            every.add(path)
            if path.vantage is not None:
                each[path.vantage].add(path)
        return every, each

    def document(self) -> dict[str, Any]:
        every, each = self.tallies()
        hops = self.hops()
        return {"schema": SUMMARY_SCHEMA, "schema_version": 1, "as_source": self.as_source(),
                "vantages": sorted(self.vantages), "all": every.document(hops),
                "by_vantage": {v: t.document(hops) for v, t in each.items()},
                "paths": [path_document(p) for p in self.paths]}

    def text(self) -> str:
        every, each = self.tallies()
        hops = self.hops()
        source = self.as_source()
        out = [f"kovrin-merge summary: {len(self.vantages)} vantage points, {every.total} paths "
               f"(a destination from one vantage point)"]
        if source["kind"] == "table":
            out.append(f"AS numbers: {source['prefixes']} prefixes of --as-table {', '.join(source['files'])}")
        elif source["kind"] == "lines":
            out.append("AS numbers: the lines' own (kovrin --as-table)")
        else:
            out.append("AS numbers: none (neither --as-table nor the lines give any): every AS unknown")
        for name, tally in [("all vantage points", every)] + [(f"vantage point {v}", t) for v, t in each.items()]:
            out.append("")
            out.append(name)
            out += tally.text(hops)
        return "".join(line + "\n" for line in out)


def path_document(p: PathVerdict) -> dict[str, Any]:
    """A path's entry of the JSON document's paths."""
    out: dict[str, Any] = {"vantage": p.vantage, "target": p.target, "verdict": p.verdict}
    if p.verdict == "left_out":
        out["reason"] = p.reason
    at = p.at
    if at is not None:
        out["hop"] = at.hop
        if at.method_hop is not None:
            out["method_hop"] = at.method_hop
        out.update(hops=at.hops, place=at.place, as_before=at.as_before, as_at=at.as_at, relation=at.relation,
                   share=[at.share / SHARE_BINS, (at.share + 1) / SHARE_BINS], rate_mbit=at.rate)
    return out
