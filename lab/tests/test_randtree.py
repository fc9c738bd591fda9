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
import subprocess
import tempfile
import time

import pytest

from kvlab import netlab
from kvlab.fanout import dest_addr
from kvlab.labprobe import trace_problems
from kvlab.pathspec import IcmpLimits
from kvlab.randtree import random_tree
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


def verdicts(text: str) -> dict[str, tuple]:
    """Each destination's (complete, bottleneck hop, its detection rate)."""
    out = {}
    for line in text.splitlines():
        d = json.loads(line)
        bn = ((d.get("survey") or {}).get("survey") or {}).get("bottleneck")
        out[d["target"]] = (d["complete"], bn and bn["hop"], bn and bn["detection_rate"])
    return out


@pytest.mark.kovrin
@pytest.mark.slow
def test_kovrin_default_campaign_agrees_with_serial_surveys(lab, runs, kovrin):
    # The same tree surveyed twice, the routers' buckets full before each:
    # serially with full waits (the reference), then by the default
    # campaign with surveys side by side.  Every destination's bottleneck
    # hop and detection rate (within one train) agree, and no router
    # withheld an answer from the paced campaign for its per-host limit.
    # Twelve destinations: the 97 % the long form asks for means all.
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
        out = {}
        for label, options in (("serial", ["--wait", "full", "--jobs", "1"]), ("default", ["--jobs", str(JOBS)])):
            argv = [kovrin, "--trains", str(TRAINS), *options, "--targets", name]
            time.sleep(SETTLE_S)
            before = netlab.withheld_by(path.routers)
            with lab.lasting_cross_traffic(path):
                proc = lab.run_sender(path.host, argv, timeout=60 + 10 * TRAINS * len(targets), dst=targets)
            withheld = netlab.withheld_by(path.routers) - before
            assert proc.returncode == 0, f"{label} campaign exited {proc.returncode}: {proc.stderr.strip()[:300]}"
            out[label] = verdicts(proc.stdout)
            assert sorted(out[label]) == sorted(targets), f"{label}: lines for {sorted(out[label])}"
            assert all(v[0] for v in out[label].values()), f"{label}: incomplete surveys {out[label]}"
            if label == "default":
                assert withheld == 0, f"the routers withheld {withheld} answers from the default campaign"
        # The reference finds each destination's bottleneck where the tree
        # has it, so that agreeing is more than both finding none.
        missed = [f"{t}: {out['serial'][t][1]}, expected {spec.expect(spec.branch_of(t)).choke_hop}"
                  for t in targets if out["serial"][t][1] != spec.expect(spec.branch_of(t)).choke_hop]
        assert not missed, "serial surveys that missed the bottleneck: " + "; ".join(missed)
        differ = []
        for t in targets:
            (_, hop_a, rate_a), (_, hop_b, rate_b) = out["serial"][t], out["default"][t]
            rates_agree = (rate_a is None) == (rate_b is None) and (rate_a is None or
                                                                     abs(rate_a - rate_b) <= 1 / TRAINS + 1e-9)
            if hop_a != hop_b or not rates_agree:
                differ.append(f"{t}: expected hop {spec.expect(spec.branch_of(t)).choke_hop}, serial "
                              f"{hop_a} ({rate_a}), default {hop_b} ({rate_b})")
        assert not differ, "verdicts that differ: " + "; ".join(differ)
        runs.note(f"random tree seed {SEED}: {len(targets)} destinations x {TRAINS} trains, the default campaign's "
                  f"verdicts as the serial surveys' on all, no answer withheld")
    finally:
        shutil.rmtree(files, ignore_errors=True)
