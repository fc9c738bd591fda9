"""The lab's paths proven with the lab's own probes (labprobe, the sendloop
and cross-traffic tools): no kovrin needed.  Each check names the scenarios
it needs; the session builds each of them once.
"""

from __future__ import annotations

import os
import re
import statistics
import time

import pytest

from kvlab import flowhash, gapmodel, netlab, runner, steering
from kvlab.guard import PYTHON
from kvlab.labprobe import EXPIRED, UNREACHABLE
from kvlab.pathspec import DEST_ADDR, DEST_ADDR6, IcmpLimits, alt_addr, alt_addr6, link_addr, link_addr6, twin6
from kvlab.scenarios import CATALOGUE, target_addr
from kvlab.timing import TimingMiss
from kvlab.train import Train, head_port, tail_port

pytestmark = pytest.mark.lab

# A gap after the bottleneck is the load block's time through tbf; a gap
# before it is the block's spread at the sender and in the unshaped
# routers, a few hundred microseconds.  Both are judged at the pace the
# bottleneck keeps this minute, measured by a long train beside the short
# one: on a shared 2-core machine a noisy minute slows tbf's timer by a
# quarter and more, and a check must not read that as the lab's fault.
GAP_TOLERANCE = 0.20          # |gap / block time at this minute's pace - 1| after the bottleneck
BEFORE_SHARE = 0.40           # gaps before the bottleneck stay below this share of the block's time
LONG_LOAD = 400               # load packets of the long train that measures the pace
PACE_RANGE = (0.80, 1.35)     # the long train's time over the model: the link holds about its rate


def test_lab_trace_lists_routers(runs):
    sc = CATALOGUE["bottleneck"]
    res = runs.probe("bottleneck", "trace", runs.paths["bottleneck"].dest_addr, "--max-ttl", "9")
    routers = sc.expect.routers
    for ttl, head, tail in res["hops"]:
        want = routers[ttl - 1] if ttl <= len(routers) else DEST_ADDR
        for side in (head, tail):
            assert side is not None, f"TTL {ttl}: no answer"
            assert side["src"] == want, f"TTL {ttl}: answer from {side['src']}, expected {want}"
            assert side["type"] == (11 if ttl <= len(routers) else 3), f"TTL {ttl}: ICMP type {side['type']}"


def test_lab_tbf_rate(runs):
    check_tbf_rate(runs, runs.paths["bottleneck"].dest_addr)


def check_tbf_rate(runs, dst):
    # A 60 x 500-byte train: gaps after the bottleneck are the block's time
    # through it, before it well below that.  The time is the one the link
    # takes this minute: a 400-packet train right before gives its pace
    # (its gap over l x (s + 14) x 8 / R), which must itself be near 1.
    # Sizes count the IP header of either family, so the model is one.
    sc = CATALOGUE["bottleneck"]
    choke, rate = sc.expect.choke_hop, sc.expect.rate_bit
    long_ = runs.probe("bottleneck", "train", dst, "-e", "7", "-l", str(LONG_LOAD), "-s", "500")
    res = runs.probe("bottleneck", "train", dst, "-e", "7", "-l", "60", "-s", "500")
    long_gaps = [h["gap_us"] for h in long_["hops"][choke:] if h["gap_us"]]
    assert long_gaps, f"the long train has no gap after the bottleneck: {long_['hops']}"
    pace = statistics.median(long_gaps) / gapmodel.BLOCK.gap_us(rate, 1, Train(load=LONG_LOAD))
    expected = gapmodel.BLOCK.gap_us(rate, 1) * pace    # the 60 x 500-byte block alone, at any TTL
    gaps = [h["gap_us"] for h in res["hops"]]
    runs.note(f"labprobe train to {dst} gaps (us): {[round(g) if g else g for g in gaps]}, expected {expected:.0f} "
              f"after hop {choke} (pace {pace:.3f} from a {LONG_LOAD}-packet train)",
              pace=pace, ratios=[g / expected for g in gaps[choke:] if g])
    assert PACE_RANGE[0] <= pace <= PACE_RANGE[1], \
        f"the bottleneck passes {LONG_LOAD} packets at {pace:.2f} times the time of {rate / 1e6:g} Mbit/s"
    for i, g in enumerate(gaps):
        assert g is not None, f"hop {i}: no gap"
        if i >= choke:
            assert abs(g / expected - 1) <= GAP_TOLERANCE, f"hop {i}: gap {g:.0f} us, expected {expected:.0f}"
        else:
            assert g < BEFORE_SHARE * expected, f"hop {i} before the bottleneck: gap {g:.0f} us"


def test_lab_loop(runs):
    res = runs.probe("loop", "trace", runs.paths["loop"].dest_addr, "--max-ttl", "8")
    seen = [h[1]["src"] if h[1] else None for h in res["hops"]]
    r1, r2, r3 = CATALOGUE["loop"].expect.routers
    assert seen == [r1, r2, r3, r2, r3, r2, r3, r2], f"answers by TTL: {seen}"


def test_lab_split(runs):
    hop, second, first = CATALOGUE["split"].expect.split
    res = runs.probe("split", "trace", runs.paths["split"].dest_addr, "--max-ttl", "5")
    ttl, head, tail = res["hops"][hop]
    assert head and head["src"] == first, f"head of TTL {ttl}: {head}"
    assert tail and tail["src"] == second, f"tail of TTL {ttl}: {tail}"
    for ttl, head, tail in res["hops"]:
        if ttl != hop + 1:
            assert head and tail and head["src"] == tail["src"], f"TTL {ttl} answered twice: {head} {tail}"


def test_lab_unreachable(runs):
    res = runs.probe("unreachable", "trace", runs.paths["unreachable"].unreachable_addr, "--max-ttl", "3")
    for ttl, head, tail in res["hops"]:
        for side in (head, tail):
            assert side is None or side["type"] == 3, f"TTL {ttl}: {side} (nothing may expire)"
    assert any(h[1] for h in res["hops"]), "the first router did not answer at all"


def test_lab_loss(runs):
    share = CATALOGUE["lossy"].expect.loss
    res = runs.probe("lossy", "blast", runs.paths["lossy"].dest_addr, "-n", "2000", "-s", "100", "--wait", "1.0")
    lost = 1 - res["answered"] / res["sent"]
    runs.note(f"loss filter: {lost:.3f} lost of {res['sent']}, configured {share}")
    # 2000 draws of a 20 % loss: one standard deviation is 0.9 %.
    assert abs(lost - share) < 0.05, f"lost {lost:.3f}, configured {share}"


def test_lab_delay(runs):
    added = CATALOGUE["delayed"].expect.added_rtt_ms
    res = runs.probe("delayed", "rtt", runs.paths["delayed"].dest_addr, "-n", "5")
    base = runs.probe("lossy", "rtt", runs.paths["lossy"].dest_addr, "-n", "5")   # same length, no delay
    assert len(res["rtt_ms"]) == 5, f"answers: {res['rtt_ms']}"
    rtt, rtt0 = statistics.median(res["rtt_ms"]), statistics.median(base["rtt_ms"] or [0])
    runs.note(f"delay line: rtt {rtt:.2f} ms with {added} ms added, {rtt0:.2f} ms without")
    assert added <= rtt <= added + 10, f"rtt {rtt:.2f} ms, expected {added} ms plus a little"


def test_lab_icmp_limits(runs):
    # 30 probes that expire at router 1 at once: the limited router answers
    # only its burst; the same burst at an unlimited router is answered in full.
    limited = runs.probe("limited", "blast", runs.paths["limited"].dest_addr, "-n", "30", "--ttl", "1")
    free = runs.probe("lossy", "blast", runs.paths["lossy"].dest_addr, "-n", "30", "--ttl", "1")
    runs.note(f"ICMP limits: {limited['answered']}/30 answered with kernel limits, {free['answered']}/30 without")
    assert free["answered"] == 30, f"unlimited router answered {free['answered']} of 30"
    assert limited["answered"] < 30, f"limited router answered all {limited['answered']}"


def test_lab_dup(runs):
    share = CATALOGUE["dup"].expect.dup
    res = runs.probe("dup", "blast", runs.paths["dup"].dest_addr, "-n", "2000", "-s", "100", "--wait", "1.0")
    extra = res["answered"] / res["sent"] - 1
    want = share / (1 - share)          # copies are copied again with the same share
    runs.note(f"duplication: {extra:.3f} extra answers of {res['sent']}, configured {share} (expected {want:.3f})")
    # 2000 draws: one standard deviation is about 0.7 %.
    assert abs(extra - want) < 0.04, f"{extra:.3f} extra answers, expected about {want:.3f}"


def test_lab_reorder(runs):
    res = runs.probe("reorder", "order", runs.paths["reorder"].dest_addr, "-n", "500")
    plain = runs.probe("bottleneck", "order", runs.paths["bottleneck"].dest_addr, "-n", "500")
    late = res["late"] / max(res["answered"], 1)
    runs.note(f"reordering: {res['late']} of {res['answered']} answers late ({late:.3f}); "
              f"{plain['late']} of {plain['answered']} on a path without the jitter")
    assert res["answered"] >= 490 and plain["answered"] >= 490, f"answers {res['answered']}, {plain['answered']}"
    assert plain["late"] == 0, f"{plain['late']} answers out of order without reordering"
    # A fifth of the frames each way wait 0..0.5 ms more; behind a 10 Mbit/s
    # link the 114-byte frames are 91 us apart, so most of them are overtaken.
    assert 0.05 <= late <= 0.6, f"{late:.3f} of the answers late"


def test_lab_silent(runs):
    sc = CATALOGUE["silent"]
    silent = sc.expect.silent_hop
    res = runs.probe("silent", "trace", runs.paths["silent"].dest_addr, "--max-ttl", "9")
    for ttl, head, tail in res["hops"]:
        if ttl - 1 == silent:
            assert head is None and tail is None, f"the silent router answered: {head} {tail}"
        elif ttl <= len(sc.expect.routers):
            want = sc.expect.routers[ttl - 1]
            assert head and tail and head["src"] == tail["src"] == want, f"TTL {ttl}: {head} {tail}, expected {want}"
        else:
            assert head and head["type"] == 3, f"TTL {ttl}: the destination did not answer: {head}"


def test_lab_alternate(runs):
    hop, pair = CATALOGUE["alternate"].expect.alternating
    # The trace sends head and tail of each TTL back to back: with strict
    # round robin at the router before, the two always take different links.
    for _ in range(2):
        res = runs.probe("alternate", "trace", runs.paths["alternate"].dest_addr, "--max-ttl", "6")
        ttl, head, tail = res["hops"][hop]
        assert head and tail and {head["src"], tail["src"]} == set(pair), f"TTL {ttl}: {head} {tail}, expected {pair}"
        for ttl, head, tail in res["hops"]:
            if ttl != hop + 1:
                assert head and tail and head["src"] == tail["src"], f"TTL {ttl} answered twice: {head} {tail}"


def test_lab_deep(runs):
    path = runs.paths["deep-34"]
    n = path.spec.routers
    res = runs.probe("deep-34", "trace", path.dest_addr, "--max-ttl", str(n + 1))
    seen = [h[1]["src"] if h[1] else None for h in res["hops"]]
    want = [path.router_addr(k) for k in range(1, n + 1)] + [DEST_ADDR]
    assert seen == want, f"answers by TTL: {seen}"


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_lab_delay_all(runs):
    # Delay lines on all nine links: the round trip they add, what they cost,
    # and a bottleneck gap as large as on the same 10 Mbit/s link without
    # them (the bottleneck path's train, sent right after).
    sc = CATALOGUE["delay-10ms"]
    path = runs.paths["delay-10ms"]
    added = sc.expect.added_rtt_ms
    assert len(path.delay_ns) == sc.path.routers + 1, f"delay lines on {sorted(path.delay_ns)}"
    lines = [int(pid) for ns in path.delay_ns.values() for pid in netlab.run(["ip", "netns", "pids", ns]).stdout.split()]

    def after_choke(result, name):
        # The median gap of the routers after the scenario's bottleneck.
        sc_ = CATALOGUE[name]
        gaps = [h["gap_us"] for h in result["hops"][sc_.expect.choke_hop:sc_.path.routers] if h["gap_us"]]
        return statistics.median(gaps) if gaps else None

    # The round trip crosses 18 delay lines, each a process woken by a timer,
    # and the two trains are a pair like the kovrin checks': a hiccup of the
    # machine lengthens one round trip or slows one train (once in CI: an rtt
    # of 197 ms for 180 added; once here the bottleneck path's gap at 36 ms
    # against 24), so a miss is measured again (`runs.timed`).
    def attempt():
        before = sum(cpu_seconds(p) for p in lines)
        t0 = time.time()
        res = runs.probe("delay-10ms", "rtt", path.dest_addr, "-n", "5")
        block = runs.probe("delay-10ms", "train", path.dest_addr, "-e", "8", "-l", "60", "-s", "500")
        busy = sum(cpu_seconds(p) for p in lines) - before
        plain = runs.probe("bottleneck", "train", runs.paths["bottleneck"].dest_addr, "-e", "8", "-l", "60", "-s", "500")
        # A delay line only ever holds a packet back, so the shortest of the
        # five round trips is the one whose 18 timers woke on time: a median
        # read 197 and 201 ms for 180 added while CI's machine was busy.
        rtt = min(res["rtt_ms"]) if res["rtt_ms"] else None
        g, g0 = after_choke(block, "delay-10ms"), after_choke(plain, "bottleneck")
        runs.note(f"delay lines on all {len(path.delay_ns)} links: rtt {rtt} ms (of {res['rtt_ms']}) for {added} ms added; "
                  f"{busy:.2f} s of CPU for its {len(lines)} delay lines in {time.time() - t0:.1f} s of probes; "
                  f"train gaps {[round(h['gap_us']) if h['gap_us'] else None for h in block['hops']]}; "
                  f"on the bottleneck path {[round(h['gap_us']) if h['gap_us'] else None for h in plain['hops']]}",
                  ratio=g / g0 if g and g0 else None)
        assert rtt is not None, f"no round trip: {res}"
        if not added <= rtt <= added + 10:
            raise TimingMiss(f"rtt {rtt} ms, expected {added} ms plus a little")
        assert g0, f"no gap after the bottleneck path's bottleneck: {plain['hops']}"
        if g is None or abs(g / g0 - 1) > GAP_TOLERANCE:
            raise TimingMiss(f"gap {g} us after the bottleneck (median), {g0:.0f} us without delay lines")

    runs.timed(attempt)


def test_lab_cross(runs):
    path = runs.paths["cross-half"]
    c = path.spec.cross
    lab = runs.lab
    # The sender stops by itself: half a second of traffic, then it exits.
    t0 = time.time()
    proc = lab.start_cross(path, seconds=0.5)
    out, err = proc.communicate(timeout=10)
    took = time.time() - t0
    lab.helpers.remove(proc)
    assert proc.returncode == 0, f"cross sender exit {proc.returncode}: {err.strip()}"
    sent = int(out.split()[1])
    want = 0.5 * c.rate_bit / (gapmodel.frame(c.size) * 8)
    assert abs(sent / want - 1) < 0.05 and took < 3, f"sent {sent} in {took:.1f} s, expected {want:.0f} in 0.5 s"
    # Around a program: the bottleneck carries the cross traffic, which the
    # router after it drops without an answer.
    shaper = path.node_ns(c.link)
    before = tc_sent_bytes(lab.tc_stats(shaper))
    res = lab.run_on_path(path, [PYTHON, "-c", "import time; time.sleep(1)"], timeout=30)
    after = tc_sent_bytes(lab.tc_stats(shaper))
    log = path.cross_log[-1].split()
    sent, seconds, rate = int(log[1]), float(log[3]), float(log[5])
    runs.note(f"cross traffic: {path.cross_log[-1]}; bottleneck passed {after - before} bytes")
    assert res.returncode == 0, f"program failed: {res.stderr.strip()}"
    assert abs(rate / c.rate_bit - 1) < 0.05, f"cross rate {rate:.0f} bit/s, configured {c.rate_bit}"
    assert 1.0 <= seconds < 3.0, f"cross traffic ran {seconds} s around a 1 s program"
    assert after - before >= 0.97 * sent * gapmodel.frame(c.size), \
        f"bottleneck passed {after - before} bytes of {sent} packets"
    left = netlab.run(["ip", "netns", "pids", shaper]).stdout.split()
    assert not left, f"processes still running in the cross sender's namespace: {left}"


def tc_sent_bytes(stats: str) -> int:
    m = re.search(r"qdisc tbf .*?\n\s*Sent (\d+) bytes", stats)
    assert m, f"no tbf statistics: {stats!r}"
    return int(m[1])


def test_lab_limits_everywhere(runs):
    path = runs.paths["limited-all"]
    want = IcmpLimits.kernel().sysctls()
    for ns in path.routers:
        got = runs.lab.ns_shell(ns, "sysctl -n " + " ".join(want)).stdout.split()
        assert [int(x) for x in got] == list(want.values()), f"{ns}: {got}, expected {list(want.values())}"
    # Each router answers a burst of 6 from one source, then one a second.
    res = runs.probe("limited-all", "blast", path.dest_addr, "-n", "30", "--ttl", "3")
    runs.note(f"default ICMP limits on every router: {res['answered']}/30 probes expiring at router 3 answered")
    assert 6 <= res["answered"] <= 8, f"{res['answered']} of 30 answered"


def test_lab_steering(runs):
    # Both paths send in the same minute: the check is a ratio already.  A
    # hiccup can still slow one of them (once in CI: 3.10 us against 2.15),
    # so a miss is measured again on the same paths (`runs.timed`).
    short, long_ = (runs.lab.build_path(p, tag=t) for p, t in ((steering.SHORT, "s1"), (steering.LONG, "s8")))

    def attempt():
        figures = steering.measure(runs.lab, short, long_)
        runs.note(steering.describe(figures))
        problem = steering.problem(figures)
        if problem is not None:
            raise TimingMiss(problem)

    runs.timed(attempt)


# ---------------------------------------------------------------- IPv6 twins
#
# Every path is dual-stack: the IPv6 twin of a scenario is the same path
# probed at its IPv6 destination (scenarios.ipv6_twin).  These checks hold
# the twins to what the IPv4 checks above hold the paths to.

def trace_answers(res, family):
    """By TTL: ((head address, head kind), (tail address, tail kind)), the
    kind "expired" or "unreachable" whatever the family's type numbers."""
    kinds = {EXPIRED[family]: "expired", UNREACHABLE[family]: "unreachable"}

    def side(x):
        return (x["src"], kinds.get(x["type"], x["type"])) if x else None
    return [(side(head), side(tail)) for _, head, tail in res["hops"]]


def twin_side(side):
    return (twin6(side[0]), side[1]) if side else None


@pytest.mark.ipv6
@pytest.mark.parametrize("name", ["bottleneck", "loop", "split", "alternate", "silent", "unreachable", "balance-rejoin",
                                  pytest.param("deep-34", marks=pytest.mark.slow)])
def test_lab6_twin_routes(runs, name):
    # The same path traced over both families: TTL for TTL the IPv6 answers
    # come from the twins of the IPv4 answers' addresses, of the same kind,
    # and a TTL without an IPv4 answer (a silent router) has none over IPv6.
    # Where a router answers per packet (alternate) head and tail may swap.
    sc, path = CATALOGUE[name], runs.paths[name]
    ttls = str(min(path.spec.routers + 1, 9) if name != "deep-34" else path.spec.routers + 1)
    v4 = trace_answers(runs.probe(name, "trace", target_addr(sc, path, 4), "--max-ttl", ttls), 4)
    v6 = trace_answers(runs.probe(name, "trace", target_addr(sc, path, 6), "--max-ttl", ttls), 6)
    assert any(h or t for h, t in v4), f"no IPv4 answer at all across {name}"
    if name == "unreachable":
        # IPv4 routers limit "no route" errors on their own (a burst of 5,
        # whatever the ICMP sysctls), IPv6 routers do not: every probe is
        # answered, by the first router's twin, as "unreachable".
        want = {twin_side(x) for hop in v4 for x in hop if x}
        assert {x for hop in v6 for x in hop} == want, f"IPv6 answers {v6}, the IPv4 ones' twins {want}"
        return
    for ttl, ((h4, t4), (h6, t6)) in enumerate(zip(v4, v6), 1):
        want = (twin_side(h4), twin_side(t4))
        if name == "alternate":
            assert sorted(map(str, (h6, t6))) == sorted(map(str, want)), f"TTL {ttl}: IPv6 {h6} {t6}, twin {want}"
        else:
            assert (h6, t6) == want, f"TTL {ttl}: IPv6 answers {h6} {t6}, the IPv4 ones' twins {want}"


@pytest.mark.ipv6
def test_lab6_tbf_rate(runs):
    check_tbf_rate(runs, runs.paths["bottleneck"].dest_addr6)


@pytest.mark.ipv6
def test_lab6_quiet(runs):
    # IPv6 is on in every namespace but sends nothing of its own once a path
    # is built (no solicitations, duplicate address probes or repeated
    # listener reports): a second of an idle path moves no frame.
    path = runs.paths["bottleneck"]

    def sent():
        return [int(runs.lab.ns_shell(ns, "cat /sys/class/net/vdn/statistics/tx_packets").stdout)
                for ns in [path.host] + path.routers]
    before = sent()
    time.sleep(1.0)
    moved = [b - a for a, b in zip(before, sent())]
    assert moved == [0] * len(moved), f"frames sent on an idle path, by node: {moved}"


@pytest.mark.ipv6
def test_lab6_impairments(runs):
    # Loss and duplication filters, the delay line and the reordering
    # jitter act on IPv6 as on IPv4 (the figures of the IPv4 checks).
    lossy = runs.probe("lossy", "blast", DEST_ADDR6, "-n", "2000", "-s", "100", "--wait", "1.0")
    dup = runs.probe("dup", "blast", DEST_ADDR6, "-n", "2000", "-s", "100", "--wait", "1.0")
    delayed = runs.probe("delayed", "rtt", DEST_ADDR6, "-n", "5")
    order = runs.probe("reorder", "order", DEST_ADDR6, "-n", "500")
    lost = 1 - lossy["answered"] / lossy["sent"]
    loss, share = CATALOGUE["lossy"].expect.loss, CATALOGUE["dup"].expect.dup
    extra, want_extra = dup["answered"] / dup["sent"] - 1, share / (1 - share)
    added = CATALOGUE["delayed"].expect.added_rtt_ms
    rtt = statistics.median(delayed["rtt_ms"]) if delayed["rtt_ms"] else None
    late = order["late"] / max(order["answered"], 1)
    runs.note(f"IPv6: lost {lost:.3f} (configured {loss}), {extra:.3f} extra answers (expected {want_extra:.3f}), "
              f"rtt {rtt} ms through {added} ms of delay line, {order['late']} of {order['answered']} answers late")
    assert abs(lost - loss) < 0.05, f"lost {lost:.3f} over IPv6, configured {loss}"
    assert abs(extra - want_extra) < 0.04, f"{extra:.3f} extra answers over IPv6, expected about {want_extra:.3f}"
    assert rtt is not None and added <= rtt <= added + 10, f"IPv6 rtt {rtt} ms, expected {added} ms plus a little"
    assert order["answered"] >= 490 and 0.05 <= late <= 0.6, f"{order['late']} of {order['answered']} late over IPv6"


@pytest.mark.ipv6
def test_lab6_icmp_limits(runs):
    # "limited" keeps the kernel's ICMPv6 limit on router 1: of 30 probes
    # expiring there at once it answers a few; an unlimited router all.
    path = runs.paths["limited"]
    limits = [int(runs.lab.ns_shell(ns, "sysctl -n net.ipv6.icmp.ratelimit").stdout) for ns in path.routers]
    limited = runs.probe("limited", "blast", DEST_ADDR6, "-n", "30", "--ttl", "1")
    free = runs.probe("lossy", "blast", DEST_ADDR6, "-n", "30", "--ttl", "1")
    runs.note(f"ICMPv6 limits: net.ipv6.icmp.ratelimit by router {limits}; {limited['answered']}/30 answered "
              f"with the kernel's limit, {free['answered']}/30 without")
    assert limits[0] > 0 and limits[1:] == [0] * (len(limits) - 1), f"net.ipv6.icmp.ratelimit by router: {limits}"
    assert free["answered"] == 30, f"unlimited router answered {free['answered']} of 30 over IPv6"
    assert limited["answered"] < 30, f"limited router answered all {limited['answered']} over IPv6"


@pytest.mark.ipv6
def test_lab_balance_follows_flowhash(runs):
    # The balanced router answers from the link a probe came by, so the
    # answer of a probe expiring there shows its branch: for a few source
    # ports, each probe's branch is the one kvlab.flowhash computes, over
    # IPv4 and IPv6.
    name = "balance-addresses"
    sc, path = CATALOGUE[name], runs.paths[name]
    k, seed = sc.path.balance, sc.path.balance_seed
    seen, wrong = set(), []
    for dst, src, addrs in ((path.dest_addr, link_addr(0, 0), (link_addr(k - 1, 1), alt_addr(k - 1, 1))),
                            (path.dest_addr6, link_addr6(0, 0), (link_addr6(k - 1, 1), alt_addr6(k - 1, 1)))):
        for sport in range(31415, 31419):
            res = runs.probe(name, "trace", dst, "--max-ttl", str(k), "--sport", str(sport), "--wait", "0.3")
            ttl, head, tail = res["hops"][k - 1]
            for got, port in ((head, head_port(ttl)), (tail, tail_port(ttl))):
                branch = flowhash.udp_branch(seed, src, dst, sport, port)
                seen.add((dst, branch))
                if not got or got["src"] != addrs[branch]:
                    wrong.append((dst, sport, port, got and got["src"], addrs[branch]))
    assert not wrong, f"(dst, sport, dport, answered from, flowhash's branch) {wrong}"
    assert len(seen) == 4, f"the probes do not cover both branches of both families: {sorted(seen)}"


@pytest.mark.parametrize("family", [4, pytest.param(6, marks=pytest.mark.ipv6)])
@pytest.mark.parametrize("name", ["bottleneck", "silent"])
def test_lab_traceroute(runs, name, family):
    # Debian's traceroute from the host names the lab's route hop for hop:
    # the routers and the destination (a silent router as "*").
    sc = runs.scenario(name, family)
    path = runs.paths[name]
    hops = runs.traceroute(name, family=family)
    want = [None if a == "0.0.0.0" else a for a in sc.expect.routers] + [target_addr(sc, path, family)]
    runs.note(f"traceroute -{family} across {name}: {hops}")
    assert hops == want, f"traceroute -{family}: {hops}, the lab's route {want}"


def tbf_counts(stats: str) -> tuple[int, int]:
    """(packets sent, packets dropped) of a tbf's statistics."""
    m = re.search(r"qdisc tbf .*?\n\s*Sent \d+ bytes (\d+) pkt \(dropped (\d+)", stats)
    assert m, f"no tbf statistics: {stats!r}"
    return int(m[1]), int(m[2])


def test_lab_shaper_passes_the_runners_limit(runs):
    # kvlab run refuses a kovrin -s above runner.shaper_limit: the largest IP
    # packet of either family that the bottleneck's tbf passes, one byte
    # more it drops.  One datagram of each size and family, counted by tbf.
    path = runs.paths["bottleneck"]
    link, size = runner.shaper_limit(path.spec)
    send = ("import socket, sys\n"
            "for fam, dst, header in ((socket.AF_INET, sys.argv[1], 28), (socket.AF_INET6, sys.argv[2], 48)):\n"
            "    s = socket.socket(fam, socket.SOCK_DGRAM)\n"
            "    for n in sys.argv[3:]:\n"
            "        s.sendto(bytes(int(n) - header), (dst, 9))\n")
    before = tbf_counts(runs.lab.tc_stats(path.node_ns(link)))
    runs.lab.run_sender(path.host, [PYTHON, "-c", send, DEST_ADDR, DEST_ADDR6, str(size), str(size + 1)],
                        dst=[DEST_ADDR, DEST_ADDR6], timeout=30)
    time.sleep(0.1)
    after = tbf_counts(runs.lab.tc_stats(path.node_ns(link)))
    assert (after[0] - before[0], after[1] - before[1]) == (2, 2), \
        f"tbf on link {link}: {size}-byte packets should pass and {size + 1}-byte ones be dropped: {before} -> {after}"
