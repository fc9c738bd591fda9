"""kovrin over IPv6 across the lab's paths (as root, with --kovrin PATH).

Every lab path is dual-stack, so these are the IPv4 checks of
test_kovrin.py run at the paths' IPv6 destinations (scenarios.ipv6_twin
gives the answer a report is held to), with the lab's own IPv6 train as the
timing reference and Debian's `traceroute -6` as the reference route.
kovrin probes IPv6 when given an IPv6 literal; its --json document has the
IPv4 document's members, addresses as RFC 5952 text and "family": "ipv6" in
"settings".  Every check is marked `ipv6`: leave them out with
-m "not ipv6" while kovrin's IPv6 is being built.
"""

from __future__ import annotations

import json

import pytest

from kvlab.pathspec import DEST_ADDR6
from kvlab.scenarios import CATALOGUE, ipv6_twin
from test_kovrin import (BOUND_TOLERANCE, TimingMiss, assert_report, balance_once, check_gaps, kovrin_report,
                         overlapping_runs, timed)

pytestmark = [pytest.mark.lab, pytest.mark.kovrin, pytest.mark.ipv6]


def report6(runs, name: str, *options: str):
    """kovrin's IPv6 report across scenario `name` (test_kovrin.kovrin_report
    at the IPv6 destination), and its document's settings must say IPv6."""
    rep, proc = kovrin_report(runs, name, *options, family=6)
    family = json.loads(proc.stdout)["settings"].get("family")
    assert family == "ipv6", f"the report's settings give family {family!r}, expected 'ipv6'"
    assert rep.dst == DEST_ADDR6 or CATALOGUE[name].target != "dest", f"report for {rep.dst}, expected {DEST_ADDR6}"
    return rep, proc


def test_kovrin6_udp(runs, kovrin):
    # Gaps against the lab's IPv6 train of the same minute; the round trip
    # from the destination's IPv6 address.
    def attempt():
        rep, _ = report6(runs, "bottleneck")
        check_gaps(runs, rep, family=6)
        return rep

    rep = timed(runs, attempt)
    assert rep.rtt_ms is not None and rep.rtt_ms > 0, "no rtt line in UDP mode"
    assert rep.rtt_addr == DEST_ADDR6, f"rtt from {rep.rtt_addr}"


@pytest.mark.slow
def test_kovrin6_icmp(runs, kovrin):
    timed(runs, lambda: check_gaps(runs, report6(runs, "bottleneck", "-c")[0], "-c", family=6))


def test_kovrin6_detection(runs, kovrin):
    sc = CATALOGUE["bottleneck"]
    choke, rate = sc.expect.choke_hop, sc.expect.rate_bit / 1e6

    def attempt():
        rep, _ = report6(runs, "bottleneck", "-o")
        pace = check_gaps(runs, rep, "-o", family=6)
        ranked = [h.index for h in rep.hops if h.rank == "1"]
        if ranked != [choke]:  # the detection's reading of the gaps (see test_kovrin_detection)
            raise TimingMiss(f"rank 1 on hops {ranked}, expected on hop {choke}; gaps {[h.gap_us for h in rep.hops]}")
        bound = rep.hops[choke].bound
        if abs(bound * pace / rate - 1) > BOUND_TOLERANCE:
            raise TimingMiss(f"bound {bound} Mbit/s, {bound * pace:.3f} at the reference's pace {pace:.3f}, "
                             f"rate {rate}")
        return bound, pace

    bound, pace = timed(runs, attempt)
    runs.note(f"kovrin -o over IPv6: rank 1 on hop {choke}, bound {bound:.3f} Mbit/s for {rate:g} Mbit/s "
              f"({bound * pace:.3f} at the reference's pace)", bound_ratio=bound * pace / rate)


@pytest.mark.parametrize("name", ["bottleneck", pytest.param("silent", marks=pytest.mark.slow)])
def test_kovrin6_route_is_traceroutes(runs, kovrin, name):
    # kovrin's hops are the routers Debian's traceroute -6 names, hop for
    # hop (a silent router: no address in kovrin's report, "*" in
    # traceroute's).
    rep, _ = report6(runs, name)
    trace = runs.traceroute(name, family=6)
    routers = trace[:-1] if trace and trace[-1] == DEST_ADDR6 else trace
    got = [None if h.router == "0.0.0.0" else h.router for h in rep.hops]
    runs.note(f"kovrin over IPv6 across {name}: {got}; traceroute -6: {trace}")
    assert got == routers, f"kovrin's hops {got}, traceroute -6's {routers}"


@pytest.mark.slow
def test_kovrin6_loop_keeps_gaps(runs, kovrin):
    name = "loop-bottleneck"

    def attempt():
        rep, _ = report6(runs, name)
        zero = [h.index for h in rep.hops if h.gap_us <= 0]
        assert not zero, f"hops {zero} lost their gaps: {[h.gap_us for h in rep.hops]}"
        check_gaps(runs, rep, name=name, family=6)

    timed(runs, attempt)


@pytest.mark.slow
def test_kovrin6_balance(runs, kovrin):
    """Per-flow balancing over IPv6 (the balancer hashes addresses, next
    header and ports, not the flow label): by default the train's flows take
    the branches flowhash gives them, with -f the whole train (one flow, one
    flow label) takes the branch of its flow, which over IPv6 is the
    parallel 25 Mbit/s link: every gap behind the split fits that branch's
    model, no two-address line, rank 1 on the split hop."""
    # Each scenario's run and its reference are measured again when a gap
    # misses its branch's model (see timed): one train of the pair can meet
    # a hiccup.
    for name in ("balance-addresses", "balance-addresses-stable", "balance-rejoin-stable"):
        timed(runs, lambda name=name: balance_once(runs, name, ("-o",), family=6))


@pytest.mark.slow
def test_kovrin6_overlap(runs, kovrin):
    # Two IPv6 runs to the same destination, the second started while the
    # first still waits for its replies: each takes only its own replies
    # (test_kovrin_overlap over IPv6).
    sc, path = CATALOGUE["bottleneck"], runs.paths["bottleneck"]
    argv = [kovrin, *sc.kovrin_args, "-o", "-d", "--json", path.dest_addr6]
    taken = []
    for n, (rep, replies, _) in enumerate(overlapping_runs(runs, path, argv, "IPv6 run", dst=path.dest_addr6), 1):
        assert_report(ipv6_twin(sc), rep, "-o", "-d", what=f"IPv6 run {n}")
        want = {(h.index, side) for h in rep.hops for side in (0, 1)}
        missing = sorted(want - {(hop, side) for hop, side, _, _ in replies})
        assert not missing, f"IPv6 run {n}: no reply line for (hop, side) {missing}"
        sides = [(hop, side) for hop, side, _, _ in replies]
        twice = sorted({x for x in sides if sides.count(x) > 1})
        assert not twice, f"IPv6 run {n} took more than one reply for (hop, side) {twice}"
        taken.append({(h, s, t) for h, s, t, _ in replies})
    shared = taken[0] & taken[1]
    assert not shared, f"{len(shared)} replies taken by both IPv6 runs, e.g. {sorted(shared)[:3]}"
    runs.note(f"kovrin overlap over IPv6: {len(taken[0])} / {len(taken[1])} replies taken, none shared")
