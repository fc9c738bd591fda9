"""The fan-out (kvlab.fanout): its routes proven with the lab's own trace,
and kovrin's campaigns across it with surveys side by side (as root; the
kovrin check with --kovrin PATH).

The fan-out is the `fanout` scenario: three shared routers, then eight
branches with their bottlenecks at hops 3-7 and 5-40 Mbit/s, and four
addresses on each branch's destination.  Each destination's answer is its
own scenario (scenarios.target_scenario: the chain it sees, its routers).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from kvlab import fanout
from kvlab.expect import report_problems
from kvlab.labprobe import trace_problems
from kvlab.pathspec import LINK_NET, twin6
from kvlab.report import parse_json_report
from kvlab.scenarios import CATALOGUE, target_scenario
from kvlab.timing import TimingMiss, collapsed_first_gaps

pytestmark = pytest.mark.lab

# The side-by-side campaign: two addresses of every branch (16
# destinations), three trains each, four surveys in flight.
CAMPAIGN_ADDRS = 2
CAMPAIGN_TRAINS = 3
CAMPAIGN_JOBS = 4
# The summary's campaign: one address of every branch and a line that is no
# destination, three trains each; its AS table puts the trunk's links in
# TRUNK_AS and branch b's in TRUNK_AS + 1 + b.
TRUNK_AS = 64600
MERGE = Path(__file__).resolve().parents[2] / "merge" / "kovrin-merge"
# The trace's wait for answers: the fan-out has no delay line, its answers
# come back within milliseconds.
TRACE_WAIT_S = 0.3


def families() -> list:
    return [4, pytest.param(6, marks=pytest.mark.ipv6)]


@pytest.mark.parametrize("family", families())
def test_lab_fanout_routes(runs, family):
    # The last address of every branch's destination: the trunk's routers,
    # then the branch's, answer by TTL in order, and the destination after
    # them.  A route that sends a branch's traffic or its answers the wrong
    # way shows a wrong router or none.
    sc = CATALOGUE["fanout"]
    spec = sc.path
    for b in range(len(spec.branches)):
        dst = fanout.dest_addr(b, spec.addrs, family)
        routers = target_scenario(sc, dst).expect.routers
        res = runs.probe("fanout", "trace", dst, "--max-ttl", str(len(routers) + 1), "--wait", str(TRACE_WAIT_S))
        wrong = trace_problems(res, routers, dst, family)
        assert not wrong, f"{dst}: answers that are not its branch's routers in order, (TTL, (src, type)): {wrong}"


def campaign_options(kovrin: str) -> list[str]:
    usage = subprocess.run([kovrin, "--help"], capture_output=True, text=True, timeout=30)
    if "--jobs" not in usage.stdout + usage.stderr:
        pytest.skip("this kovrin has no --jobs (a campaign's surveys side by side)")
    return ["--jobs", str(CAMPAIGN_JOBS), "--wait", "auto", "--icmp-budget", "off"]


@pytest.mark.kovrin
@pytest.mark.slow
@pytest.mark.parametrize("family", families())
def test_kovrin_campaign_side_by_side(runs, kovrin, family):
    # Two addresses of every branch, four surveys at a time with the auto
    # wait and no ICMP budget (the routers' limits are off): a line for
    # every destination, complete, every train's report with the routers of
    # the destination's branch, and each survey's bottleneck at the hop
    # after its branch's shaped link, as a serial campaign names it.  A
    # survey that misses it while one of its trains shows the collapsed
    # first gaps of a late CPU (kvlab.timing) makes the campaign run again.
    options = campaign_options(kovrin)
    sc, path = CATALOGUE["fanout"], runs.paths["fanout"]
    targets = [fanout.dest_addr(b, a, family) for a in range(1, CAMPAIGN_ADDRS + 1)
               for b in range(len(sc.path.branches))]
    files = tempfile.mkdtemp(prefix="kvlab-fanout-")
    try:
        name = os.path.join(files, "targets")
        with open(name, "w") as f:
            f.write("".join(t + "\n" for t in targets))
        argv = [kovrin, "--trains", str(CAMPAIGN_TRAINS), *options, "--targets", name]

        def attempt():
            proc = runs.lab.run_sender(path.host, argv, timeout=180, dst=targets)
            assert proc.returncode == 0, f"campaign exited {proc.returncode}: {proc.stderr.strip()[:300]}"
            lines = [json.loads(line) for line in proc.stdout.splitlines()]
            assert sorted(d["target"] for d in lines) == sorted(targets), \
                f"lines for {[d['target'] for d in lines]}, expected one for each of {targets}"
            missed, late_cpu = [], []
            for d in lines:
                sub = target_scenario(sc, d["target"])
                assert d["complete"] and d["error"] is None, f"{d['target']}: {d['error']} (complete {d['complete']})"
                reports = [parse_json_report(json.dumps(t["report"])) for t in d["survey"]["trains"]]
                # A survey whose verdict no further train could change ends
                # early, and says so.
                stopped = d["survey"]["survey"].get("stopped_early")
                assert len(reports) == (stopped["trains"] if stopped else CAMPAIGN_TRAINS), \
                    f"{d['target']}: {len(reports)} trains"
                for n, rep in enumerate(reports, 1):
                    problems = report_problems(sub, rep, ["-o"])
                    assert not problems, f"{d['target']} train {n}: " + "; ".join(problems)
                bottleneck = d["survey"]["survey"]["bottleneck"]
                hop = bottleneck["hop"] if bottleneck else None
                if hop != sub.expect.choke_hop:
                    missed.append(f"{d['target']}: bottleneck {hop}, expected {sub.expect.choke_hop}, gaps "
                                  f"{[[h.gap_us for h in r.hops] for r in reports]}")
                    late_cpu.append(any(collapsed_first_gaps([h.gap_us for h in r.hops], sub.expect.choke_hop)
                                        for r in reports))
            if missed and all(late_cpu):
                raise TimingMiss("; ".join(missed) + " (collapsed first gaps: a late CPU)")
            assert not missed, "; ".join(missed)
            runs.note(f"kovrin campaign over {len(targets)} fan-out destinations (IPv{family}), "
                      f"{' '.join(options)}: every bottleneck at its branch's hop")

        runs.timed(attempt)
    finally:
        shutil.rmtree(files, ignore_errors=True)


def fanout_as_table(spec: fanout.FanoutSpec, family: int) -> str:
    """A prefix-to-AS table of the fan-out's links: the trunk's in one AS,
    each branch's in its own (a router answers from its link's net)."""
    def net(x: int) -> str:
        return f"{twin6(f'{LINK_NET}.{x}.0')}/64" if family == 6 else f"{LINK_NET}.{x}.0/24"
    lines = ["# the fan-out's trunk", *(f"{net(j)} {TRUNK_AS}" for j in range(spec.trunk))]
    for b, br in enumerate(spec.branches):
        lines += [f"# branch {b}", *(f"{net(fanout.branch_link(b, i))} {TRUNK_AS + 1 + b}"
                                     for i in range(br.routers + 1))]
    return "".join(line + "\n" for line in lines)


def fanout_summary_problems(spec: fanout.FanoutSpec, doc: dict) -> list[str]:
    """What a merged summary (--summary-json) of a campaign over the fan-out
    (one address a branch, even branches at vp-even, odd ones at vp-odd, and
    a line that is no destination at vp-even) has that its layout does not
    call for."""
    # What the layout calls for, per vantage point and all.
    want = {"all": {"hops": {}, "between": 0, "inside": 0, "last": 0, "middle": 0, "located": 0}}
    for b, br in enumerate(spec.branches):
        shaped = min(br.links, key=lambda i: (br.links[i].rate_bit, i))
        hop, hops = spec.trunk + shaped, spec.trunk + br.routers
        for key in ("all", f"vp-{'odd' if b % 2 else 'even'}"):
            w = want.setdefault(key, {"hops": {}, "between": 0, "inside": 0, "last": 0, "middle": 0,
                                      "located": 0})
            w["hops"][hop] = w["hops"].get(hop, 0) + 1
            w["between" if shaped == 0 else "inside"] += 1
            w["last" if hop >= hops - 2 else "middle"] += 1
            w["located"] += 1
    problems = []
    for key, w in want.items():
        t = doc["all"] if key == "all" else doc["by_vantage"][key]
        got = {"hops": {h: n for h, n in enumerate(t["by_hop"]) if n}, "between": t["as"]["between"],
               "inside": t["as"]["inside"], "last": t["by_place"]["last"], "middle": t["by_place"]["middle"],
               "located": t["destinations"]["bottleneck"]}
        if got != w:
            problems.append(f"{key}: {got}, expected {w}")
        if t["as"]["unknown"] or t["by_place"]["own_link"] or t["by_place"]["first"] or \
                t["rate_mbit"]["count"] != w["located"]:
            problems.append(f"{key}: {t}")
    if doc["all"]["left_out"] != [{"reason": "not one address or host name", "count": 1}] or \
            doc["by_vantage"]["vp-even"]["destinations"]["left_out"] != 1:
        problems.append(f"left out: {doc['all']['left_out']}, vp-even {doc['by_vantage']['vp-even']}")
    pairs = {(p["before"], p["at"]): p["count"] for p in doc["all"]["as"]["pairs"]}
    if pairs.get((f"AS{TRUNK_AS}", f"AS{TRUNK_AS + 1}")) != 1:
        problems.append(f"the trunk's AS against branch 0's: {doc['all']['as']['pairs']}")
    return problems


@pytest.mark.kovrin
@pytest.mark.slow
@pytest.mark.parametrize("family", families())
def test_kovrin_merge_summary_of_fanout(runs, kovrin, family):
    # A merged fan-out campaign's summary against the layout it was measured
    # on.  The lines of the even branches are one vantage point's, those of
    # the odd ones another's.  Every branch's bottleneck is at its own hop;
    # the one at a branch's first link (branch 0's) lies between the trunk's
    # AS and the branch's, every other inside its branch's AS; the line
    # that is no destination is left out, and why.
    options = campaign_options(kovrin)
    sc, path = CATALOGUE["fanout"], runs.paths["fanout"]
    spec = sc.path
    targets = [fanout.dest_addr(b, 1, family) for b in range(len(spec.branches))]
    files = tempfile.mkdtemp(prefix="kvlab-fanout-summary-")
    try:
        name = os.path.join(files, "targets")
        with open(name, "w") as f:
            f.write("".join(t + "\n" for t in targets) + "10.75.0\n")
        table = os.path.join(files, "fanout.pfx2as")
        with open(table, "w") as f:
            f.write(fanout_as_table(spec, family))
        argv = [kovrin, "--trains", str(CAMPAIGN_TRAINS), *options, "--targets", name]

        def attempt():
            proc = runs.lab.run_sender(path.host, argv, timeout=180, dst=targets)
            assert proc.returncode == 0, f"campaign exited {proc.returncode}: {proc.stderr.strip()[:300]}"
            lines = proc.stdout.splitlines()
            missed, late_cpu, host = [], [], {"even": [], "odd": []}
            for text in lines:
                d = json.loads(text)
                b = spec.branch_of(d["target"])
                host["odd" if b is not None and b % 2 else "even"].append(text)
                if b is None:
                    continue
                sub = target_scenario(sc, d["target"])
                bottleneck = d["survey"]["survey"]["bottleneck"] if d["survey"] else None
                if (bottleneck or {}).get("hop") != sub.expect.choke_hop:
                    gaps = [[h["gap_us"] for h in t["report"]["hops"]] for t in d["survey"]["trains"]] \
                        if d["survey"] else []
                    missed.append(f"{d['target']}: bottleneck {bottleneck}, expected hop {sub.expect.choke_hop}")
                    late_cpu.append(any(collapsed_first_gaps(g, sub.expect.choke_hop) for g in gaps))
            if missed and all(late_cpu):
                raise TimingMiss("; ".join(missed) + " (collapsed first gaps: a late CPU)")
            assert not missed, "; ".join(missed)
            operands = []
            for vantage, kept in host.items():
                operands.append(os.path.join(files, f"vp-{vantage}.jsonl"))
                with open(operands[-1], "w") as f:
                    f.write("".join(t + "\n" for t in kept))
            merged = subprocess.run([str(MERGE), "--summary-json", "--as-table", table, *operands],
                                    capture_output=True, text=True, timeout=60)
            assert merged.returncode == 0, f"kovrin-merge exited {merged.returncode}: {merged.stderr.strip()[-300:]}"
            return json.loads(merged.stdout)

        doc = runs.timed(attempt)
        problems = fanout_summary_problems(spec, doc)
        assert not problems, "; ".join(problems)
        runs.note(f"kovrin-merge --summary-json of a fan-out campaign (IPv{family}): "
                  f"{doc['all']['as']['between']} bottleneck between ASes, {doc['all']['as']['inside']} inside one, "
                  f"rates {doc['all']['rate_mbit']['min']}-{doc['all']['rate_mbit']['max']} Mbit/s")
    finally:
        shutil.rmtree(files, ignore_errors=True)
