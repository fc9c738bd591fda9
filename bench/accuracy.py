"""Accuracy of kovrin across the lab's scenarios (run as root).

    bench/accuracy [--runs N] [--only NAME ...] [--kovrin PATH]
                   [--kovrin-detect PATH] [--out DIR] [--check] [--survey [TRAINS]]
                   [--surveys K] [--family 4|6|both]

Builds each scenario's path once, runs `kovrin -o -t` across it N times
(default 10) inside the path's host namespace, and compares every report with
the scenario's ideal answer: what kovrin-detect gives on the ideal gaps of
the path (kvlab.gapmodel, bench/ideal.py), with the train's spread taken
from the run's own send log.  Each run's own ideal gaps are put through the
detection too: a row is held to the targets (counted) only when its ideal
answer is stable under noise and the same in at least 90 % of its runs, and
the row shows how often kovrin's rank 1 fell where its own run's ideal gaps
put it.  Each report is also held to what the scenario calls for
(kvlab.expect).  Prints one table row per scenario and saves the table as
CSV beside a short summary in DIR (default build/accuracy).

With --check it also applies the thresholds that the test suite holds every
build to and exits non-zero when one is missed.  With --survey it also runs
one survey (`kovrin --trains TRAINS`, default 5) per scenario and adds its
top choke point, the detection rate at the expected hop and its false choke
points (hops behind no shaped link tighter than every link before it), and
sets the survey's two answers beside the scenario's shaped link: the
method's bottleneck and kovrin's edge analysis, each right when it names
the hop right after the tightest shaped link (the edge analysis: hop 0 as
the host's own link when that link is the host's), or names nothing on a
path with none; and whether the two agree.  --surveys K runs K surveys per
scenario and gives those as shares of K.

--family 6 probes each path's IPv6 destination instead (its row is named
"NAME (IPv6)": the same path, the answer of scenarios.ipv6_twin, the ideal
gaps with 80-byte measurement packets); --family both gives each IPv4 row
its IPv6 twin beside it, both measured on the same built path.  On a
balanced path the ideal gaps take the rate of the branch that the load
block's flow takes (kvlab.flowhash; over IPv6 the parallel 25 Mbit/s link),
and a flow-stable train there is answered by that branch's address.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import json
import os
import statistics
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass, field

import ideal       # bench/ideal.py, beside this file
from kvlab import flowhash, gapmodel, netlab, scenarios
from kvlab.expect import SILENT, report_problems
from kvlab.pathspec import DEST_ADDR, DEST_ADDR6, ETH_HEADER, alt_addr6, link_addr, link_addr6
from kvlab.report import ReportError, parse_json_report
from kvlab.train import END, Train

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)

RUN_TIMEOUT = 60.0        # a run that takes longer has hung
WATCH_SECONDS = 10.0
STABLE = 0.90             # ideal answers at least this stable count
NOISE_US = 50.0
COPIES = 200
# Kinds of scenario held to the rank-1 targets, and the targets.
TARGETS = {"single": 0.95, "two": 0.90, "delay": 0.90, "loss": 0.90, "reorder": 0.90}
# A bottleneck on the first link at 100 Mbit/s is the edge of what the
# lab's two-core emulation holds: the row is held to 90 % in both families.
SCENARIO_TARGETS = {"single-first-100": 0.90}
# kovrin's median gap at the expected hop, within this share of the gap that
# the router there saw of the same trains (what the emulated link gave the
# train); the share against the model's ideal gap is shown, not held.
GAP_TARGET = 0.05
# The rate estimate at the expected hop: within this share of the tightest
# configured rate, on counted scenarios up to ESTIMATE_MAX_RATE Mbit/s.
ESTIMATE_TARGET = 0.03
ESTIMATE_MAX_RATE = 100.0
# Paths where the method is blind or nearly so (a bottleneck on the host's
# own link or the first links) and the path without a bottleneck: kovrin's
# edge analysis is to be right in this share of their surveys.
EDGE_HELD = ("single-first-5", "single-first-10", "single-first-20", "single-first-50", "single-first-100",
             "own-link-10", "own-link-50", "two-earlier-tighter", "no-bottleneck")
EDGE_TARGET = 0.90


@dataclass
class Run:
    status: str                       # ok, crashed, hung, exit N, unreadable
    report: object = None
    ideal: list[float] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    router_gap: float | None = None   # the choke hop's gap as its router saw it
    own: int | None = None            # rank 1 of this run's own ideal gaps


@dataclass
class Row:
    name: str
    kind: str
    expected: int | None
    stability: float | None
    runs: list[Run]
    ideal_share: float | None = None  # runs whose own ideal gaps give the expected hop
    rank1: float | None = None
    rank1_own: float | None = None    # runs with rank 1 where their own ideal gaps put it
    labelled: float | None = None
    gap: float | None = None
    router_gap: float | None = None
    ideal_gap: float | None = None
    bound: float | None = None
    rate: float | None = None
    estimate: float | None = None    # median rate estimate at the expected hop, Mbit/s
    choke: int | None = None         # the scenario's shaped hop (expect.choke_hop)
    surveys: list["SurveyScore"] = field(default_factory=list)
    failures: int = 0
    counted: bool = False
    problems: list[str] = field(default_factory=list)


OPTIONS = ["-o", "-t"]     # every run, besides the scenario's kovrin_args


def train_of(sc, rep, family: int = 4) -> Train:
    return Train.of_options(sc.kovrin_args, load=rep.load, size=rep.size, family=family)


def row_name(sc, family: int) -> str:
    return sc.name if family == 4 else f"{sc.name} (IPv6)"




def load_branch(sc, family: int = 4) -> int:
    """The branch of a balanced path that the load block's flow takes (0:
    the balanced link, 1: the parallel one); 0 where nothing balances or
    the flow cannot be told beforehand (ICMP)."""
    if sc.path.balance is None or "-c" in sc.kovrin_args:
        return 0
    src, dst = (link_addr6(0, 0), DEST_ADDR6) if family == 6 else (link_addr(0, 0), DEST_ADDR)
    return flowhash.train_branches(sc.path.balance_seed, src, dst, 1)[0]


def rates_of(sc, family: int = 4) -> dict[int, float]:
    rates = {j: spec.rate_bit for j, spec in sc.path.links.items() if spec.rate_bit}
    if load_branch(sc, family):
        # The load block crosses the parallel link: its rate bounds the gaps.
        rates[sc.path.balance - 1] = sc.path.balance_link.rate_bit
    return rates


def answer_of(sc, family: int = 4):
    """The scenario whose answer a report over this family is held to: the
    IPv6 twin over IPv6, and a flow-stable train on the parallel branch
    answered there by a router that answers from the inbound link."""
    if family == 4:
        return sc
    twin = scenarios.ipv6_twin(sc)
    if "-f" in sc.kovrin_args and load_branch(sc, family) and sc.path.router(sc.path.balance).reply_from_inbound:
        routers = list(twin.expect.routers)
        routers[sc.expect.choke_hop] = alt_addr6(sc.expect.choke_hop, 1)
        twin = dataclasses.replace(twin, expect=dataclasses.replace(twin.expect, routers=routers))
    return twin


def one_run(lab, sc, path, family: int = 4) -> Run:
    # tbf charges each packet its IP length and the Ethernet header.
    argv = [KOVRIN, *OPTIONS, *sc.kovrin_args, "--json", "--link-overhead", str(ETH_HEADER),
            scenarios.target_addr(sc, path, family)]
    # Watch the choke hop's router too: the gap it sees itself tells the
    # emulated link's error from kovrin's.
    choke = sc.expect.choke_hop
    watch = lab.start_watch(path, choke, seconds=WATCH_SECONDS, family=family) if choke is not None and choke < END else None
    try:
        proc = lab.run_on_path(path, argv, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return Run("hung")
    finally:
        seen = lab.finish_watch(watch) if watch else {}
    if proc.returncode < 0:
        return Run("crashed")
    if proc.returncode != 0:
        return Run(f"exit {proc.returncode}")
    try:
        rep = parse_json_report(proc.stdout)
    except ReportError as e:
        return Run("unreadable", problems=[str(e)])
    run = Run("ok", rep, router_gap=seen.get("gap_us"))
    if not rep.no_hops:
        log = [t for _, t in rep.send_times]
        hops = len(rep.hops)
        run.ideal = gapmodel.ideal_gaps(hops, rates_of(sc, family), train_of(sc, rep, family), log)
        # A router that never answers has no gap, measured or ideal.
        for h, addr in enumerate(sc.expect.routers[:hops]):
            if addr == SILENT:
                run.ideal[h] = 0.0
    run.problems = report_problems(answer_of(sc, family), rep, OPTIONS)
    return run


@dataclass
class SurveyScore:
    """One survey of a scenario (--survey): its top choke point, the
    detection rate at the expected hop, and its choke points at hops behind
    no shaped link that is tighter than every link before it."""
    status: str                    # ok, or why the survey gave none
    top: int | None = None
    bottleneck: int | None = None  # survey.bottleneck's hop, the method's answer
    edge: int | None = None        # survey.edge's hop, kovrin's edge analysis
    own_link: bool = False         # the edge analysis named the host's own link
    agree: bool = False            # survey.analyses_agree
    rate_there: float | None = None
    false: list[int] = field(default_factory=list)
    false_conf: dict[int, float] = field(default_factory=dict)   # their median confidences
    trains: int = 0
    worked: int = 0


def genuine_chokes(rates: dict[int, float]) -> set[int]:
    """Hops right behind a shaped link tighter than every link before it."""
    out, tightest = set(), float("inf")
    for j in sorted(rates):
        if rates[j] < tightest:
            out.add(j)
            tightest = rates[j]
    return out


def score_survey(doc: dict, want: int | None, rates: dict[int, float]) -> SurveyScore:
    s = doc["survey"]
    chokes = [c["hop"] for c in s["chokes"]]
    score = SurveyScore("ok", chokes[0] if chokes else None, trains=s["trains"], worked=s["worked"])
    if want is not None and want < len(s["hops"]):
        score.rate_there = s["hops"][want]["detection_rate"]
    score.false = [h for h in chokes if h not in genuine_chokes(rates)]
    score.false_conf = {h: s["hops"][h]["median_conf"] for h in score.false}
    score.bottleneck = s["bottleneck"]["hop"] if s["bottleneck"] else None
    if s["edge"]:
        score.edge, score.own_link = s["edge"]["hop"], bool(s["edge"]["own_link"])
    score.agree = bool(s["analyses_agree"])
    return score


def bottleneck_right(v: SurveyScore, choke: int | None) -> bool:
    """The method's bottleneck is the hop after the tightest shaped link, or
    names nothing where no link is shaped."""
    return v.status == "ok" and v.bottleneck == choke


def edge_right(v: SurveyScore, choke: int | None) -> bool:
    """The edge analysis names the hop after the tightest shaped link, as the
    host's own link exactly when that is link 0, or nothing where no link is
    shaped."""
    return v.status == "ok" and v.edge == choke and (choke is None or v.own_link == (choke == 0))


def one_survey(lab, sc, path, trains: int, family: int = 4) -> dict | SurveyScore:
    """The survey's JSON document, or the score of a survey that gave none."""
    argv = [KOVRIN, *sc.kovrin_args, "--trains", str(trains), "--json", "--link-overhead", str(ETH_HEADER),
            scenarios.target_addr(sc, path, family)]
    try:
        proc = lab.run_on_path(path, argv, timeout=RUN_TIMEOUT * trains)
    except subprocess.TimeoutExpired:
        return SurveyScore("hung")
    if proc.returncode != 0:
        return SurveyScore(f"exit {proc.returncode}")
    try:
        return json.loads(proc.stdout)
    except ValueError:
        return SurveyScore("unreadable")


def rank_one(rep) -> int | None:
    for h in rep.hops:
        if h.rank == "1":
            return h.index
    return None


def hop_keys(rep, width: int) -> list[str]:
    """The router of each of the first `width` hops, as the detection keys them."""
    return [h.router if h.router != "0.0.0.0" else f"silent{h.index}" for h in rep.hops[:width]]


def expected_answer(sc, runs: list[Run], family: int = 4) -> tuple[int | None, float | None, list[float]]:
    """The rank-1 hop of the ideal gaps (averaged over the runs), and how
    stable it is under noise."""
    ideals = [r.ideal for r in runs if r.ideal]
    if not ideals or sc.expect.rate_bit is None:
        return None, None, []
    width = min(len(g) for g in ideals)
    gaps = [statistics.median(g[i] for g in ideals) for i in range(width)]
    rep = next(r.report for r in runs if r.ideal)
    keys = hop_keys(rep, width)
    train = train_of(sc, rep, family)
    labels = ideal.detect(KOVRIN_DETECT, gaps, keys, train)
    want = ideal.rank_one(labels)
    stable = ideal.stability(KOVRIN_DETECT, gaps, keys, train, copies=COPIES, noise_us=NOISE_US)
    return want, stable, gaps


def judged(runs: list[Run]) -> list[Run]:
    """The runs that have an own ideal answer: they worked and their send
    log gave ideal gaps."""
    return [r for r in runs if r.status == "ok" and r.ideal]


def own_answer(sc, run: Run, family: int = 4) -> int | None:
    """The rank-1 hop of this run's own ideal gaps.  Its train's spread as
    sent is part of them, and where a bottleneck sits on the first links
    that spread decides whether the detection sees the step at all (the
    gaps before it may fall under the detection's floor, or the spread may
    be as long as the link's time), so runs of one path can have different
    ideal answers."""
    keys = hop_keys(run.report, len(run.ideal))
    return ideal.rank_one(ideal.detect(KOVRIN_DETECT, run.ideal, keys, train_of(sc, run.report, family)))


def tightest_rate(sc, hop: int, family: int = 4) -> float | None:
    rates = [r for j, r in rates_of(sc, family).items() if j <= hop]
    return min(rates) if rates else None


def score(sc, runs: list[Run], family: int = 4) -> Row:
    want, stable, gaps = expected_answer(sc, runs, family)
    row = Row(row_name(sc, family), sc.kind, want, stable, runs, choke=sc.expect.choke_hop)
    good = [r for r in runs if r.status == "ok"]
    row.failures = len(runs) - len(good)
    row.problems = sorted({p for r in runs for p in r.problems})
    if want is not None and good:
        with_ideal = judged(runs)
        for r in with_ideal:
            r.own = own_answer(sc, r, family)
        row.ideal_share = sum(r.own == want for r in with_ideal) / len(with_ideal) if with_ideal else None
        row.rank1 = sum(rank_one(r.report) == want for r in good) / len(runs)
        row.rank1_own = sum(rank_one(r.report) == r.own for r in with_ideal) / len(runs)
        row.labelled = sum(want < len(r.report.hops) and r.report.hops[want].rank not in (".", None)
                           for r in good) / len(runs)
        measured = [r.report.hops[want].gap_us for r in good if want < len(r.report.hops)]
        bounds = [r.report.hops[want].bound for r in good if want < len(r.report.hops)]
        estimates = [r.report.hops[want].rate for r in good
                     if want < len(r.report.hops) and r.report.hops[want].rate is not None]
        row.estimate = statistics.median(estimates) if estimates else None
        row.gap = statistics.median(measured) if measured else None
        row.ideal_gap = gaps[want]
        at_router = [r.router_gap for r in good if r.router_gap is not None]
        if want == sc.expect.choke_hop and at_router:
            row.router_gap = statistics.median(at_router)
        row.bound = statistics.median(bounds) if bounds else None
        rate = tightest_rate(sc, want, family)
        row.rate = rate / 1e6 if rate else None
        # Heavy loss is shown, not held to a target.
        heavy_loss = sc.expect.loss > 0.01
        # A row counts only where its answer is the path's: stable under
        # noise and the same in (nearly) every run's own ideal gaps.
        row.counted = (row.kind in TARGETS and not heavy_loss and stable is not None and stable >= STABLE
                       and row.ideal_share is not None and row.ideal_share >= STABLE)
    return row


def pct(x: float | None) -> str:
    return "-" if x is None else f"{100 * x:.0f}%"


def at_router(row: Row) -> float | None:
    """The rate estimate with the gap the router saw itself in place of
    kovrin's: the same bytes over the router's median gap.  It tells the
    estimate's own error from the error of the measured gap."""
    if row.estimate is None or not row.gap or not row.router_gap:
        return None
    return row.estimate * row.gap / row.router_gap


def rank1_target(row: Row) -> float:
    return SCENARIO_TARGETS.get(row.name.split(" ")[0], TARGETS[row.kind])


def gap_error(row: Row) -> float | None:
    """kovrin's median gap against the router's own of the same trains, the
    gap goal's measure; None where no router was watched."""
    return error(row.gap, row.router_gap)


def signed_pct(x: float | None) -> str:
    return "-" if x is None else f"{100 * x:+.1f}%"


def num(x: float | None, fmt: str = "{:.0f}") -> str:
    return "-" if x is None else fmt.format(x)


COLUMNS = ["scenario", "kind", "expected hop", "stability", "runs with that ideal answer", "rank 1 there",
           "rank 1 on each run's ideal hop", "any label there",
           "median gap (us)", "gap at the router (us)", "ideal gap (us)", "gap vs the router's gap",
           "gap vs ideal", "router's gap vs ideal", "median bound (Mbit/s)", "rate (Mbit/s)",
           "bound error", "median rate estimate (Mbit/s)", "estimate error", "estimate error at the router's gap",
           "failed runs", "counted", "problems"]


def error(value: float | None, rate: float | None) -> float | None:
    return None if value is None or not rate else value / rate - 1


SURVEY_COLUMNS = ["survey top choke", "survey rate there", "survey false chokes",
                  "survey bottleneck", "bottleneck right", "survey edge", "edge right", "analyses agree"]


def tally(values: list[str]) -> str:
    """One value when every survey gave it, else each with its count, the
    most frequent first ("4 x9, none x1")."""
    counts = Counter(values)
    if len(counts) == 1:
        return values[0]
    return ", ".join(f"{v} x{n}" for v, n in counts.most_common())


def share(hits: int, surveys: int) -> str:
    return f"{hits}/{surveys}"


def hop_cell(hop: int | None, own: bool = False) -> str:
    return "none" if hop is None else f"{hop} own" if own else str(hop)


def survey_cells(row: Row) -> list[str]:
    """The survey columns: the first three from each survey (one survey: as
    they always were; several: tallied, the rate there averaged, the false
    choke points with the number of surveys that had them), then the two
    answers and their shares of right ones and of agreement."""
    vs = row.surveys
    if not vs:
        return ["-"] * len(SURVEY_COLUMNS)
    ok = [v for v in vs if v.status == "ok"]
    tops = [v.status if v.status != "ok" else
            "none" if v.top is None else f"{v.top}{'' if v.top == row.expected else ' (not expected)'}"
            for v in vs]
    rates = [v.rate_there for v in ok if v.rate_there is not None]
    if len(vs) == 1:
        v = vs[0]
        false = ",".join(f"{h} (conf {v.false_conf[h]:.2f})" if v.false_conf.get(h) is not None else str(h)
                         for h in v.false) if ok else "-"
    else:
        seen = Counter(h for v in ok for h in v.false)
        false = ", ".join(f"{h} ({n} of {len(vs)})" for h, n in sorted(seen.items())) if ok else "-"
    rate = pct(statistics.mean(rates)) if rates else "-"
    bottlenecks = tally([hop_cell(v.bottleneck) if v.status == "ok" else v.status for v in vs])
    edges = tally([hop_cell(v.edge, v.own_link) if v.status == "ok" else v.status for v in vs])
    return [tally(tops), rate, false or "none",
            bottlenecks, share(sum(bottleneck_right(v, row.choke) for v in vs), len(vs)),
            edges, share(sum(edge_right(v, row.choke) for v in vs), len(vs)),
            share(sum(v.status == "ok" and v.agree for v in vs), len(vs))]


def row_cells(row: Row, survey: int) -> list[str]:
    """The row's cells; with a survey its columns before the last three."""
    c = cells(row)
    return c[:-3] + survey_cells(row) + c[-3:] if survey else c


def cells(row: Row) -> list[str]:
    return [row.name, row.kind, num(row.expected, "{}"), pct(row.stability), pct(row.ideal_share), pct(row.rank1),
            pct(row.rank1_own), pct(row.labelled), num(row.gap), num(row.router_gap), num(row.ideal_gap),
            signed_pct(gap_error(row)), signed_pct(error(row.gap, row.ideal_gap)),
            signed_pct(error(row.router_gap, row.ideal_gap)),
            num(row.bound, "{:.2f}"), num(row.rate, "{:g}"), signed_pct(error(row.bound, row.rate)),
            num(row.estimate, "{:.2f}"),
            signed_pct(error(row.estimate, row.rate)), signed_pct(error(at_router(row), row.rate)),
            f"{row.failures}/{len(row.runs)}", "yes" if row.counted else "no",
            "; ".join(row.problems)]


def target_misses(row: Row) -> list[str]:
    out = []
    if row.failures:
        out.append(f"{row.failures} runs crashed, hung, failed or unreadable")
    if row.problems:
        out.append("; ".join(row.problems))
    vs = row.surveys
    if row.counted and vs:
        tops = [str(v.top) if v.status == "ok" else v.status for v in vs
                if v.status != "ok" or v.top != row.expected]
        if tops:
            out.append(f"survey's top choke point {tally(tops)}, expected {row.expected}"
                       + (f" ({len(tops)} of {len(vs)} surveys)" if len(vs) > 1 else ""))
        false = [v.false for v in vs if v.false]
        if false:
            out.append(f"survey's false choke points {false[0] if len(vs) == 1 else tally([str(f) for f in false])}"
                       + (f" ({len(false)} of {len(vs)} surveys)" if len(vs) > 1 else ""))
        right = sum(bottleneck_right(v, row.choke) for v in vs)
        if right < len(vs):
            out.append(f"survey's bottleneck on hop {row.choke} in {right} of {len(vs)} surveys")
        agree = sum(v.status == "ok" and v.agree for v in vs)
        if agree < len(vs):
            out.append(f"bottleneck and edge analysis agree in {agree} of {len(vs)} surveys")
    if vs and row.name.split(" ")[0] in EDGE_HELD:
        right = sum(edge_right(v, row.choke) for v in vs)
        if right < EDGE_TARGET * len(vs):
            out.append(f"edge analysis right in {right} of {len(vs)} surveys (target {pct(EDGE_TARGET)})")
    if row.counted:
        if row.rank1 is not None and row.rank1 < rank1_target(row):
            out.append(f"rank 1 on hop {row.expected} in {pct(row.rank1)} of runs (target {pct(rank1_target(row))})")
        miss = gap_error(row)
        if miss is not None and abs(miss) > GAP_TARGET:
            out.append(f"median gap {row.gap:.0f} us against {row.router_gap:.0f} us at the router "
                       f"({100 * miss:+.1f}%)")
        elif miss is None and row.gap is not None and abs(row.gap / row.ideal_gap - 1) > GAP_TARGET:
            # No router watched: the model's gap is all there is to go by.
            out.append(f"median gap {row.gap:.0f} us against ideal {row.ideal_gap:.0f} us (no router's gap)")
        miss = error(row.estimate, row.rate)
        if miss is not None and row.rate <= ESTIMATE_MAX_RATE and abs(miss) > ESTIMATE_TARGET:
            out.append(f"rate estimate {row.estimate:.2f} Mbit/s, {100 * miss:+.1f}% off {row.rate:g} Mbit/s")
    return out


def split_note(row: Row) -> str | None:
    """Why a row of a held kind is not counted when its runs' own ideal
    answers differ: which hops they name, and how often kovrin's rank 1
    agreed with its own run's."""
    if row.kind not in TARGETS or row.ideal_share is None or row.ideal_share >= STABLE:
        return None
    runs = judged(row.runs)
    answers = tally([hop_cell(r.own) for r in runs])
    return (f"{row.name}: rank 1 of each run's own ideal gaps {answers} ({len(runs)} runs); "
            f"rank 1 on its run's ideal hop in {pct(row.rank1_own)}")


# Above this rate the emulated path itself strays (see docs/bench-log.md), so
# the test suite holds only slower bottlenecks to the rank-1 threshold.
CHECK_MAX_RATE = 20.0


def check_misses(row: Row) -> list[str]:
    """The thresholds every correct build meets every time: no failed run,
    every fault shown, and for counted scenarios with a bottleneck of at most
    20 Mbit/s rank 1 on the expected hop in most runs."""
    out = []
    if row.failures:
        out.append(f"{row.failures} runs crashed, hung, failed or unreadable")
    if row.problems:
        out.append("; ".join(row.problems))
    if (row.counted and row.rank1 is not None and row.rate is not None and row.rate <= CHECK_MAX_RATE
            and row.rank1 < 0.5):
        out.append(f"rank 1 on hop {row.expected} in only {pct(row.rank1)} of runs")
    return out


def main() -> int:
    global KOVRIN, KOVRIN_DETECT
    ap = argparse.ArgumentParser(prog="bench/accuracy", description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--only", nargs="+")
    ap.add_argument("--kovrin", default=os.path.join(REPO, "build/release/prober/kovrin"))
    ap.add_argument("--kovrin-detect", default=os.path.join(REPO, "build/release/offline/kovrin-detect"))
    ap.add_argument("--out", default=os.path.join(REPO, "build/accuracy"))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--survey", type=int, nargs="?", const=5, default=0, metavar="TRAINS",
                    help="also one survey of TRAINS trains (default 5) per scenario")
    ap.add_argument("--surveys", type=int, default=1, metavar="K",
                    help="with --survey: K surveys per scenario, their answers given as shares of K")
    ap.add_argument("--family", choices=["4", "6", "both"], default="4",
                    help="probe each path's IPv4 destination (default), its IPv6 one, or both, IPv4 row first")
    a = ap.parse_args()
    if a.surveys < 1:
        ap.error("--surveys must be at least 1")
    if os.geteuid() != 0:
        print("accuracy: must run as root (it builds network namespaces)", file=sys.stderr)
        return 1
    KOVRIN, KOVRIN_DETECT = os.path.realpath(a.kovrin), os.path.realpath(a.kovrin_detect)
    if not (os.access(KOVRIN, os.X_OK) and os.access(KOVRIN_DETECT, os.X_OK)):
        # Build the release binaries where the defaults expect them.
        build = os.path.join(REPO, "build/release")
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2), "--target", "kovrin",
                        "kovrin-detect"], check=True, stdout=subprocess.DEVNULL)
    for binary in (KOVRIN, KOVRIN_DETECT):
        if not os.access(binary, os.X_OK):
            print(f"accuracy: {binary} is not built", file=sys.stderr)
            return 1
    names = a.only or scenarios.ACCURACY
    unknown = [n for n in names if n not in scenarios.CATALOGUE]
    if unknown:
        print(f"accuracy: unknown scenarios: {' '.join(unknown)}", file=sys.stderr)
        return 2

    families = {"4": [4], "6": [6], "both": [4, 6]}[a.family]
    rows = []
    started = time.time()
    for name in names:
        sc = scenarios.CATALOGUE[name]
        # One lab per scenario: its path is gone before the next is built.
        # With both families the IPv6 twin runs on the same path, right
        # after the IPv4 row's runs.
        with netlab.Lab() as lab:
            path = lab.build_path(sc.path, tag="a")
            for family in families:
                runs = [one_run(lab, sc, path, family) for _ in range(a.runs)]
                surveys = [one_survey(lab, sc, path, a.survey, family) for _ in range(a.surveys if a.survey else 0)]
                row = score(sc, runs, family)
                row.surveys = [v if isinstance(v, SurveyScore) else score_survey(v, row.expected, rates_of(sc, family))
                               for v in surveys]
                rows.append(row)
                print(" | ".join(row_cells(row, a.survey)), flush=True)

    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "accuracy.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(COLUMNS[:-3] + SURVEY_COLUMNS + COLUMNS[-3:] if a.survey else COLUMNS)
        w.writerows(row_cells(r, a.survey) for r in rows)
    misses = {r.name: target_misses(r) for r in rows}
    summary = [f"accuracy: {len(rows)} scenarios, {a.runs} runs each"
               + (f", {a.surveys} surveys of {a.survey} trains each" if a.survey else "")
               + f", {time.time() - started:.0f} s",
               f"counted scenarios: {sum(r.counted for r in rows)}"]
    summary += [f"missed: {n}: {'; '.join(m)}" for n, m in misses.items() if m]
    summary += [f"not counted, the runs' ideal answers split: {note}" for note in map(split_note, rows) if note]
    summary.append("all targets met" if not any(misses.values()) else "some targets missed")
    with open(os.path.join(a.out, "summary.txt"), "w") as f:
        f.write("\n".join(summary) + "\n")
    print("\n".join(summary))

    if a.check:
        failed = [(r.name, check_misses(r)) for r in rows]
        bad = [(n, m) for n, m in failed if m]
        for n, m in bad:
            print(f"FAIL {n}: {'; '.join(m)}")
        print(f"{len(rows) - len(bad)} passed, {len(bad)} failed")
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
