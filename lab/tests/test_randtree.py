"""A random tree (kvlab.randtree) in short: its routes proven with the lab's
own trace, and kovrin's default campaign across it against full serial
surveys (as root; the kovrin check with --kovrin PATH).  bench/randtree is
the long form (100 destinations, 5 trains).

The tree is that of SEED with LEAVES leaves of one address each: forks at
several depths, every kind of bottleneck (the own link, a shared link, a
branch, two on one path, cross traffic on a shared link), every router with
the kernel's default ICMP limits.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import pytest

from kvlab import netlab
from kvlab.fanout import dest_addr
from kvlab.labprobe import trace_problems
from kvlab.pathspec import IcmpLimits
from kvlab.randtree import random_tree
from kvlab.timing import TimingMiss
from test_fanout import TRACE_WAIT_S, families

pytestmark = pytest.mark.lab

SEED = 3
LEAVES = 12
# Three trains a survey: the serial reference costs about 3.4 s a train.
TRAINS = 3
JOBS = 8
# Before each campaign the routers' ICMP buckets refill (one token a
# second up to a burst of 6).
SETTLE_S = 6.0
# A survey whose gaps at its bottleneck are at the median this much above
# the serial survey's was disturbed: the link's rate cannot stretch the
# load block so (the lab's busy CPU can).
DISTURBED = 1.25


@pytest.fixture(scope="module")
def open_tree(lab):
    # The tree with every router's limits off, so that the trace of all
    # leaves at once gets every answer (the campaign's tree has them on).
    spec = random_tree(SEED, leaves=LEAVES, addrs=1, icmp=IcmpLimits.off())
    return spec, lab.build_path(spec, tag="ro")


@pytest.mark.parametrize("family", families())
def test_lab_randtree_routes(lab, open_tree, family):
    # Every leaf traced: its routers by TTL in order, then the destination.
    # A route that sends a subtree's traffic or its answers the wrong way
    # shows a wrong router or none.
    spec, path = open_tree
    for leaf in range(len(spec.leaves)):
        dst = dest_addr(leaf, 1, family)
        routers = spec.routers_of(leaf, family)
        proc = lab.run_sender(path.host, netlab.module_argv("labprobe", "trace", dst, "--max-ttl",
                                                            str(len(routers) + 1), "--wait", str(TRACE_WAIT_S)),
                              timeout=60, dst=dst)
        assert proc.returncode == 0, f"labprobe trace failed ({proc.returncode}): {proc.stderr.strip()}"
        wrong = trace_problems(json.loads(proc.stdout), routers, dst, family)
        assert not wrong, f"{dst} (leaf {leaf}): answers that are not its routers in order, (TTL, (src, type)): {wrong}"


def verdict(line: dict) -> tuple:
    """A campaign line's (complete, bottleneck hop, its detection rate)."""
    bn = ((line.get("survey") or {}).get("survey") or {}).get("bottleneck")
    return line["complete"], bn and bn["hop"], bn and bn["detection_rate"]


def measured_gaps(line: dict, hop: int) -> list[int]:
    """The gaps at hop of a survey's trains that asked it (not borrowed)."""
    gaps = []
    for t in (line.get("survey") or {}).get("trains") or []:
        first = ((t.get("borrowed") or {}).get("first_ttl") or 1) - 1
        for h in (t.get("report") or {}).get("hops") or []:
            if h["hop"] == hop and hop >= first and h.get("gap_us"):
                gaps.append(h["gap_us"])
    return gaps


@pytest.mark.kovrin
@pytest.mark.slow
def test_kovrin_default_campaign_agrees_with_serial_surveys(lab, runs, kovrin):
    # The same tree surveyed twice, the routers' buckets full before each:
    # serially with full waits (the reference), then by the default
    # campaign with surveys side by side.  Every destination's bottleneck
    # hop and detection rate (within one train) agree, and no router
    # withheld an answer from the paced campaign for its per-host limit.
    # Twelve destinations: the 97 % the long form asks for means all.  A
    # difference where the default survey's own gaps at the bottleneck are
    # well above the serial one's is the lab's noise (a busy CPU stretches
    # the load block; the link cannot): the default campaign runs again,
    # as a timing check does.
    usage = subprocess.run([kovrin, "--help"], capture_output=True, text=True, timeout=30)
    if "--jobs" not in usage.stdout + usage.stderr:
        pytest.skip("this kovrin has no --jobs (a campaign's surveys side by side)")
    spec = random_tree(SEED, leaves=LEAVES, addrs=1)
    path = lab.build_path(spec, tag="rk")
    targets = spec.destinations()
    files = tempfile.mkdtemp(prefix="kvlab-randtree-")
    try:
        name = os.path.join(files, "targets")
        with open(name, "w") as f:
            f.write("".join(t + "\n" for t in targets))

        def campaign(label: str, options: list[str]) -> dict[str, dict]:
            argv = [kovrin, "--trains", str(TRAINS), *options, "--targets", name]
            time.sleep(SETTLE_S)
            before = netlab.withheld_by(path.routers)
            with lab.lasting_cross_traffic(path):
                proc = lab.run_sender(path.host, argv, timeout=60 + 10 * TRAINS * len(targets), dst=targets)
            withheld = netlab.withheld_by(path.routers) - before
            assert proc.returncode == 0, f"{label} campaign exited {proc.returncode}: {proc.stderr.strip()[:300]}"
            lines = {d["target"]: d for d in map(json.loads, proc.stdout.splitlines())}
            found = {t: verdict(d) for t, d in lines.items()}
            assert sorted(found) == sorted(targets), f"{label}: lines for {sorted(found)}"
            assert all(v[0] for v in found.values()), f"{label}: incomplete surveys {found}"
            if label == "default":
                assert withheld == 0, f"the routers withheld {withheld} answers from the default campaign"
            return lines

        # The reference finds each destination's bottleneck where the tree
        # has it, so that agreeing is more than both finding none.  Serial
        # surveys with full waits are the method at its best, so a miss
        # there is the lab's (a busy CPU spreads the load block over every
        # hop) and is measured again, as a timing check is; a reference that
        # misses every time fails.
        expected = {t: spec.expect(spec.branch_of(t)).choke_hop for t in targets}

        def reference() -> dict[str, dict]:
            serial = campaign("serial", ["--wait", "full", "--jobs", "1"])
            missed = [f"{t}: {verdict(serial[t])[1]}, expected {expected[t]} (gaps there "
                      f"{measured_gaps(serial[t], expected[t])} us)"
                      for t in targets if verdict(serial[t])[1] != expected[t]]
            if missed:
                raise TimingMiss("serial surveys that missed the bottleneck: " + "; ".join(missed))
            return serial

        serial = runs.timed(reference, "serial reference")

        def attempt():
            default = campaign("default", ["--jobs", str(JOBS)])
            differ, disturbed = [], []
            for t in targets:
                (_, hop_a, rate_a), (_, hop_b, rate_b) = verdict(serial[t]), verdict(default[t])
                rates_agree = (rate_a is None) == (rate_b is None) and (rate_a is None or
                                                                         abs(rate_a - rate_b) <= 1 / TRAINS + 1e-9)
                if hop_a != hop_b or not rates_agree:
                    ours, theirs = measured_gaps(default[t], expected[t]), measured_gaps(serial[t], expected[t])
                    differ.append(f"{t}: expected hop {expected[t]}, serial {hop_a} ({rate_a}), default {hop_b} "
                                  f"({rate_b}); gaps there {theirs} and {ours} us")
                    disturbed.append(bool(ours) and bool(theirs) and
                                     statistics.median(ours) > DISTURBED * statistics.median(theirs))
            if differ and all(disturbed):
                raise TimingMiss("verdicts that differ where the bottleneck link was disturbed: " + "; ".join(differ))
            assert not differ, "verdicts that differ: " + "; ".join(differ)

        runs.timed(attempt, "default campaign")
        runs.note(f"random tree seed {SEED}: {len(targets)} destinations x {TRAINS} trains, the default campaign's "
                  f"verdicts as the serial surveys' on all, no answer withheld")
    finally:
        shutil.rmtree(files, ignore_errors=True)
