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

import pytest

from kvlab import fanout
from kvlab.expect import report_problems
from kvlab.labprobe import trace_problems
from kvlab.report import parse_json_report
from kvlab.scenarios import CATALOGUE, target_scenario
from kvlab.timing import TimingMiss, collapsed_first_gaps

pytestmark = pytest.mark.lab

# The side-by-side campaign: two addresses of every branch (16
# destinations), three trains each, four surveys in flight.
CAMPAIGN_ADDRS = 2
CAMPAIGN_TRAINS = 3
CAMPAIGN_JOBS = 4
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
