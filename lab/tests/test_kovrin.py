"""kovrin across the lab's paths (as root, with --kovrin PATH).

Every report a check reads is first held to what its scenario calls for
(kvlab.expect.report_problems); each check asserts what its comment says on
top of that.  Timing is judged against the lab's own train, laid out as
kovrin's and sent across the same path right after kovrin's run
(`runs.path_pace`): kovrin's gap at a hop over the reference train's (the
train model's gap at that hop times the pace the reference measured, the
median over the hops after the bottleneck), so that a noisy minute, which
slows every train across the bottleneck alike, does not fail a check and a
prober whose gaps are off still does.  A hiccup can still slow one of the
two trains and not the other: a check whose timing misses measures the pair
again (`runs.timed`, kvlab.timing), at most three times in all, and the run
counts its misses.

Every lab path is dual-stack: the checks marked `ipv6` run kovrin at the
paths' IPv6 destinations (scenarios.ipv6_twin gives the answer a report is
held to), with the lab's own IPv6 train as the timing reference and
Debian's `traceroute -6` as the reference route.  kovrin probes IPv6 when
given an IPv6 literal; its --json document has the IPv4 document's members,
addresses as RFC 5952 text and "family": "ipv6" in "settings".  Leave them
out with -m "not ipv6" while kovrin's IPv6 is being built.
"""

from __future__ import annotations

import dataclasses
import fcntl
import json
import os
import platform
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import pytest

from kvlab import flowhash, gapmodel
from kvlab.expect import SILENT, report_problems
from kvlab.pathspec import DEST_ADDR, DEST_ADDR6, alt_addr, alt_addr6, link_addr, link_addr6
from kvlab.report import ReportError, debug_replies, is_debug_line, parse_json_report, parse_report
from kvlab.scenarios import CATALOGUE, CHECKSUM_ROUTER
from kvlab.timing import TimingMiss, check_rank, collapsed_first_gaps, spread_chokes
from kvlab.train import SOURCE_PORT, Train

pytestmark = [pytest.mark.lab, pytest.mark.kovrin]


def families(slow6: bool = False) -> list:
    """The parameters of a check run over both families: IPv6 marked
    `ipv6` (and `slow` with slow6)."""
    marks = [pytest.mark.ipv6] + ([pytest.mark.slow] if slow6 else [])
    return [4, pytest.param(6, marks=marks)]


# Tolerances.  A gap after the bottleneck is judged against the reference
# train's at the same hop; a gap before it is the block's spread at the
# sender and in the unshaped routers, a few hundred microseconds, held below
# a share of the block's time at this minute's pace.
# One train in a few dozen comes out about a tenth off the reference sent a
# second later (measured over 20 runs of each check: docs/lab.md).
GAP_RATIO_TOLERANCE = 0.20    # |kovrin's gap / the reference's - 1| after the bottleneck
GAP_TOLERANCE = 0.20          # two kovrin runs' gaps of one hop; a gap that fits a branch's model at the pace
BOUND_TOLERANCE = 0.20        # |bound x pace / rate - 1| of the rank-1 hop
BEFORE_SHARE = 0.40           # gaps before the bottleneck stay below this share of the block's time
# kovrin's median interval between load packets over a bare sendto loop's
# of the same packets, sent right after it (tools/sendloop.c): medians of
# 1.1-1.5 (bench/README.md, "The prober's load block"); a block spread by a
# blocking poll or a sleep between packets is far above this.
LOAD_INTERVAL_RATIO = 4.0
# A round trip may exceed the delay line's by this much more than the lab's
# own probe's round trip, measured right after, does.
RTT_SLACK_MS = 10.0

# The privileged-start checks.  203.0.113.99 (TEST-NET-3) is no address of
# the host namespace; the lookup check resolves LOOKUP_NAME through a hosts
# file of its own and waits at most LOOKUP_WAIT_S (well below the kernel's
# lease-break time, 45 s by default) for kovrin to block opening it.  The
# overlap check starts its second run OVERLAP_DELAY_S after the first: the
# trains leave 0.15 s apart, each well inside the other's 3 s wait for
# replies, and far enough apart that they never share the bottleneck queue
# (a train takes about 27 ms through it).
FOREIGN_SOURCE = "203.0.113.99"
LOOKUP_NAME = "kovrin-dest.lab.test"
LOOKUP_WAIT_S = 20.0
OVERLAP_DELAY_S = 0.15
# The campaign check interrupts kovrin this long after its first line: inside
# the second destination's first train (a 0.3 s pause, then the train and
# its 3 s wait for replies: the campaign asks for the full wait, which
# also leaves the routers' budget full between two trains).
CAMPAIGN_SIGINT_AFTER_S = 1.0
# The line kovrin may write when it passed over replies to another run's probes.
PASSED_OVER_RE = re.compile(r"^kovrin: \d+ time-exceeded repl(?:y|ies) passed over\b")


def assert_report(sc, rep, *options: str, what: str = "") -> None:
    """The report shows what the scenario calls for (expect.report_problems)."""
    problems = report_problems(sc, rep, options)
    assert not problems, f"{what or sc.name}: " + "; ".join(problems)


def kovrin_report(runs, name: str, *options: str, text: bool = False, family: int = 4, status: int = 0):
    """kovrin's report across scenario `name`, run with these options (its
    JSON document, or with `text` its text report); it must exit with
    `status` and show what the scenario calls for.  With family 6 kovrin
    probes the path's IPv6 destination, the report is held to the
    scenario's IPv6 twin, and the JSON document's settings must say IPv6."""
    proc = runs.run_kovrin(name, *options, text=text, family=family)
    over = " over IPv6" if family == 6 else ""
    assert proc.returncode == status, \
        f"kovrin{over} {' '.join(options)} exited {proc.returncode}: {proc.stderr.strip()[:300]}"
    try:
        rep = parse_report(proc.stdout) if text else parse_json_report(proc.stdout)
    except ReportError as e:
        raise AssertionError(f"unreadable report{over} ({e}): {proc.stdout[:300]!r}") from None
    assert_report(runs.scenario(name, family), rep, *options)
    if family == 6 and not text:
        got = json.loads(proc.stdout)["settings"].get("family")
        assert got == "ipv6", f"the report's settings give family {got!r}, expected 'ipv6'"
        assert rep.dst == DEST_ADDR6 or CATALOGUE[name].target != "dest", f"report for {rep.dst}, expected {DEST_ADDR6}"
    return rep, proc


def check_gaps(runs, rep, *options: str, name: str = "bottleneck", family: int = 4) -> float:
    """Gaps after the bottleneck within GAP_RATIO_TOLERANCE of the
    reference train's at the same hop (of the same family), before it below
    BEFORE_SHARE of the load block's time at the pace the reference
    measured.  Returns that pace."""
    sc = CATALOGUE[name]
    choke, rate = sc.expect.choke_hop, sc.expect.rate_bit
    run_train = Train.of_options([*sc.kovrin_args, *options], load=rep.load, size=rep.size, family=family)
    pace, ref_gaps = runs.path_pace(name, run_train, family)
    block = gapmodel.BLOCK.gap_us(rate, 1, run_train) * pace
    reference = {h.index: gapmodel.TBF.gap_us(rate, h.index + 1, run_train) * pace for h in rep.hops
                 if h.index >= choke}
    ratios = {i: rep.hops[i].gap_us / g for i, g in reference.items()}
    runs.note(f"kovrin{''.join(' ' + o for o in options)} gaps on {name} (us): {[h.gap_us for h in rep.hops]}; "
              f"reference train {[round(g) if g else g for g in ref_gaps[:sc.path.routers]]}, pace {pace:.3f}; "
              f"ratios after hop {choke}: {[round(r, 3) for r in ratios.values()]}; "
              f"load block alone {block:.0f} at that pace",
              pace=pace, ratios=list(ratios.values()),
              before=[h.gap_us / block for h in rep.hops if h.index < choke])
    for h in rep.hops:
        if h.index >= choke:
            if abs(ratios[h.index] - 1) > GAP_RATIO_TOLERANCE:
                raise TimingMiss(f"hop {h.index}: gap {h.gap_us} us, {ratios[h.index]:.3f} times "
                                 f"the reference's {reference[h.index]:.0f}")
        elif not 0 <= h.gap_us < BEFORE_SHARE * block:
            raise TimingMiss(f"hop {h.index} before the bottleneck: gap {h.gap_us} us, "
                             f"the load block takes {block:.0f}")
    return pace


def ranked(rep) -> list[int]:
    return [h.index for h in rep.hops if h.rank == "1"]


def gaps(rep) -> list:
    return [h.gap_us for h in rep.hops]


@pytest.mark.parametrize("family", families())
def test_kovrin_udp(runs, kovrin, family):
    # Gaps against the lab's train of the same family and minute; the rtt
    # line names the destination's address of that family.
    def attempt():
        rep, _ = kovrin_report(runs, "bottleneck", family=family)
        check_gaps(runs, rep, family=family)
        return rep

    rep = runs.timed(attempt)
    assert rep.rtt_ms is not None and rep.rtt_ms > 0, "no rtt line in UDP mode"
    assert rep.rtt_addr == (DEST_ADDR6 if family == 6 else DEST_ADDR), f"rtt from {rep.rtt_addr}"


@pytest.mark.parametrize("family", families(slow6=True))
def test_kovrin_icmp(runs, kovrin, family):
    runs.timed(lambda: check_gaps(runs, kovrin_report(runs, "bottleneck", "-c", family=family)[0], "-c",
                                  family=family))


@pytest.mark.parametrize("family", families())
def test_kovrin_detection(runs, kovrin, family):
    sc = CATALOGUE["bottleneck"]
    choke, rate = sc.expect.choke_hop, sc.expect.rate_bit / 1e6

    def attempt():
        rep, _ = kovrin_report(runs, "bottleneck", "-o", family=family)
        pace = check_gaps(runs, rep, "-o", family=family)
        # The rank is the detection's reading of the gaps: a late CPU that
        # holds back the first routers' answers (once: gaps of 0 at hops 1
        # and 2, rank 1 on hop 0) moves it as it moves them, and only then
        # is the run measured again.
        check_rank(ranked(rep), choke, gaps(rep))
        # The bound is the rate the link passed kovrin's train at; at the
        # pace the reference measured, the link's own rate.
        bound = rep.hops[choke].bound
        if abs(bound * pace / rate - 1) > BOUND_TOLERANCE:
            raise TimingMiss(f"bound {bound} Mbit/s, {bound * pace:.3f} at the reference's pace {pace:.3f}, "
                             f"rate {rate}")
        return rep, pace, bound

    rep, pace, bound = runs.timed(attempt)
    assert len(rep.conf) >= 1, "no confidence for the choke point"
    over = " over IPv6" if family == 6 else ""
    runs.note(f"kovrin -o{over}: rank 1 on hop {choke}, bound {bound:.3f} Mbit/s for {rate:g} Mbit/s "
              f"({bound * pace:.3f} at the reference's pace)", bound_ratio=bound * pace / rate)


@pytest.mark.parametrize("family", families())
@pytest.mark.parametrize("options", [["-o"], ["-o", "-c"], ["-o", "-f"], ["-o", "-c", "-f"]],
                         ids=["udp", "icmp", "udp-stable", "icmp-stable"])
def test_kovrin_checksum_router(runs, kovrin, options, family):
    # A router that verifies the checksums of what it forwards and drops
    # what connection tracking finds invalid lets every probe pass: the
    # probes' checksums are summed over the source they leave with (in a
    # flow-stable train too, whose balancing word keeps one checksum for
    # the train).  Every hop past it answers, and its counter of dropped
    # packets stays as it was.
    name, k = "checksum", CHECKSUM_ROUTER
    path = runs.paths[name]
    before = runs.lab.invalid_drops(path, k)
    proc = runs.run_kovrin(name, *options, family=family)
    after = runs.lab.invalid_drops(path, k)
    try:
        rep = parse_json_report(proc.stdout)
        hops = [h.router for h in rep.hops]
    except ReportError:
        rep, hops = None, []
    past = len(runs.scenario(name).expect.routers) - k
    answered = sum(router != SILENT for router in hops[k:])
    over = " over IPv6" if family == 6 else ""
    runs.note(f"kovrin {' '.join(options)}{over} past the checksum-verifying router {k}: {answered} of {past} "
              f"hops answered; its invalid-state counter {before} -> {after} packets",
              answered=answered, past=past, dropped=after - before)
    assert proc.returncode == 0 and rep is not None, \
        f"kovrin{over} {' '.join(options)} exited {proc.returncode}: {proc.stderr.strip()[:300]}"
    assert after == before, f"router {k} dropped {after - before} packets as invalid"
    assert answered == past, f"{answered} of the {past} hops past router {k} answered: {hops}"
    assert_report(runs.scenario(name, family), rep, *options)


def test_kovrin_send_times(runs, kovrin):
    # The send log's length, numbering and order are the report's shape
    # (kovrin_report); what is timed is the load block leaving back to back.
    sc = CATALOGUE["bottleneck"]

    def attempt():
        rep, _ = kovrin_report(runs, "bottleneck", "-t")
        times = [t for _, t in rep.send_times]
        load = times[Train.of_options(sc.kovrin_args, load=rep.load, size=rep.size).load_block()]
        median = statistics.median((b - a) * 1e6 for a, b in zip(load, load[1:]))
        bare = runs.send_interval("bottleneck", rep.load, rep.size)
        runs.note(f"kovrin load block: median send interval {median:.2f} us, a bare sendto loop's {bare:.2f} us",
                  ratio=median / bare)
        # Send times have microsecond resolution: a median of 0 us is a
        # whole block within a tick, which is no slower than the loop.
        if median > LOAD_INTERVAL_RATIO * max(bare, 1.0):
            raise TimingMiss(f"load packets leave {median:.2f} us apart (median), more than "
                             f"{LOAD_INTERVAL_RATIO:g} times a bare sendto loop's {bare:.2f} us")

    runs.timed(attempt)


def test_kovrin_loop(runs, kovrin):
    kovrin_report(runs, "loop")


@pytest.mark.slow
@pytest.mark.parametrize("family", families())
def test_kovrin_as_table_places_the_bottleneck_link(runs, kovrin, family):
    # Two tables of the bottleneck path's links: one whose networks meet at
    # the shaped link (routers 1-4 in AS64600, 5-7 in AS64601), one whose
    # boundary lies a hop further (routers 1-5 in AS64600).  Each hop shows
    # its router's network, and the bottleneck line's link is "between" the
    # two, then "inside" AS64600; --loss counts every train at every hop.
    # The verdict is read at the hop the survey named (a late CPU may name
    # another, and the lookups must hold there too).
    sc = CATALOGUE["bottleneck"]
    path = runs.paths["bottleneck"]
    routers = sc.path.routers
    addr = link_addr6 if family == 6 else link_addr
    prefix = 128 if family == 6 else 32

    def table(boundary: int) -> dict[int, int]:
        return {k: 64600 if k < boundary else 64601 for k in range(routers)}

    files = tempfile.mkdtemp(prefix="kvlab-as-")
    try:
        os.chmod(files, 0o755)
        for name, boundary in (("between", sc.expect.choke_hop), ("inside", sc.expect.choke_hop + 1)):
            networks = table(boundary)
            file = os.path.join(files, name + ".pfx2as")
            with open(file, "w") as f:
                f.write("# the bottleneck path's routers, by the address each answers from\n")
                f.writelines(f"{addr(k, 1)}/{prefix} {networks[k]}\n" for k in range(routers))
            os.chmod(file, 0o644)
            proc = runs.run_kovrin("bottleneck", "--trains", "2", "--ask-all", "--loss", "--as-table", file,
                                   family=family)
            assert proc.returncode == 0, f"{name}: exit {proc.returncode}: {proc.stderr.strip()[:300]}"
            s = json.loads(proc.stdout)["survey"]
            shown = [(h["hop"], h["router"], h["as"]) for h in s["hops"]]
            runs.note(f"--as-table {name}: hops {shown}; bottleneck_link {s['bottleneck_link']}")
            for h in s["hops"][:routers]:
                want = f"AS{networks[h['hop']]}" if h["router"] == addr(h["hop"], 1) else None
                assert want is None or h["as"] == want, f"{name}: hop {h['hop']} {h['router']}: {h['as']}, not {want}"
                assert h["loss"]["asked"] == 2 and h["loss"]["unanswered"] == h["loss"]["budget"] + \
                    h["loss"]["unexplained"], f"{name}: hop {h['hop']}: loss {h['loss']}"
            hop = s["bottleneck"]["hop"] if s["bottleneck"] else None
            if hop is None or hop == 0 or "within_noise" in s["bottleneck"]:
                raise AssertionError(f"{name}: no bottleneck the method can see past hop 0: {s['bottleneck']}")
            before, at = networks[hop - 1], networks.get(hop)
            link = s["bottleneck_link"]
            verdict = "unknown" if at is None else "inside" if before == at else "between"
            assert (link["networks"], link["before_as"]) == (verdict, f"AS{before}"), f"{name}: {link} at hop {hop}"
            if hop == sc.expect.choke_hop:
                assert link["networks"] == name, f"{name}: the shaped link reads {link['networks']}"
    finally:
        shutil.rmtree(files, ignore_errors=True)


def test_kovrin_survey(runs, kovrin):
    # Three trains: every one a whole report, and the survey names the
    # bottleneck's hop as its one choke point, found in every train.  A train
    # whose detection missed in a hiccup of the machine (the collapsed first
    # gaps of kvlab.timing.check_rank), or extra choke points in the send
    # spread before the bottleneck while every train ranks it first
    # (kvlab.timing.spread_chokes), make the survey run again; any other
    # wrong rank, or a survey that misreads right ranks, fails.
    sc = CATALOGUE["bottleneck"]
    trains = 3

    def attempt():
        proc = runs.run_kovrin("bottleneck", "--trains", str(trains), "--progress")
        assert proc.returncode == 0, f"survey exited {proc.returncode}: {proc.stderr.strip()[:300]}"
        doc = json.loads(proc.stdout)
        reports = [parse_json_report(json.dumps(t["report"])) for t in doc["trains"]]
        for n, rep in enumerate(reports, 1):
            assert_report(sc, rep, "-o", what=f"train {n}")
        s = doc["survey"]
        # A survey whose verdict no further train could change ends early,
        # and says so: 2 of 3 trains that agree.
        ran = s["stopped_early"]["trains"] if "stopped_early" in s else trains
        progress = [line for line in proc.stderr.splitlines() if line.startswith("kovrin: train ")]
        assert len(progress) == ran, f"progress lines {progress}"
        chokes = [(c["hop"], c["detection_rate"]) for c in s["chokes"]]
        runs.note(f"kovrin survey of {trains} trains: chokes (hop, rate) {chokes}, "
                  f"gap medians {[h['gap_median_us'] for h in s['hops']]}")
        assert (s["trains"], s["worked"], s["failed"]) == (ran, ran, []), f"survey counts {s}"
        for n, rep in enumerate(reports, 1):
            check_rank(ranked(rep), sc.expect.choke_hop, gaps(rep), what=f"train {n}")
        if chokes != [(sc.expect.choke_hop, 1.0)]:
            problem = (f"survey choke points {chokes}, expected hop {sc.expect.choke_hop} in every train; "
                       f"the trains' rank 1 on {[ranked(r) for r in reports]}, gaps {[gaps(r) for r in reports]}")
            if any(collapsed_first_gaps(gaps(r), sc.expect.choke_hop) for r in reports):
                raise TimingMiss(problem + " (collapsed first gaps: a late CPU)")
            if (dict(chokes).get(sc.expect.choke_hop) == 1.0
                    and spread_chokes([c[0] for c in chokes], sc.expect.choke_hop, [gaps(r) for r in reports])):
                raise TimingMiss(problem + " (the extra choke points lie in the send spread before the bottleneck)")
            raise AssertionError(problem)

    runs.timed(attempt)


def kovrin_pid(binary: str) -> int | None:
    for pid in (int(d) for d in os.listdir("/proc") if d.isdigit()):
        try:
            if os.readlink(f"/proc/{pid}/exe") == binary:
                return pid
        except OSError:
            continue
    return None


@pytest.mark.slow
def test_kovrin_campaign(runs, kovrin):
    # A campaign over the path's destination, a router and a name that does
    # not resolve (a hosts file of the run's own is the only source of
    # names, so no lookup leaves the lab); SIGINT once the first line is
    # out: the second destination's line says "complete": false and kovrin
    # exits 4.  The rerun with --resume runs what is left.
    sc, path = CATALOGUE["bottleneck"], runs.paths["bottleneck"]
    targets = [path.dest_addr, path.router_addr(6), "nowhere.lab.example"]
    files = tempfile.mkdtemp(prefix="kvlab-campaign-")
    try:
        os.chmod(files, 0o755)
        for name, text in (("hosts", "127.0.0.1 localhost\n"), ("nsswitch.conf", "hosts: files\n"),
                           ("targets", "# campaign\n" + "\n".join(targets) + "\n")):
            with open(os.path.join(files, name), "w") as f:
                f.write(text)
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                   'mount --bind "$0/hosts" /etc/hosts; mount --bind "$0/nsswitch.conf" /etc/nsswitch.conf; '
                   'exec "$@"', files]
        argv = [kovrin, *sc.kovrin_args, "--trains", "3", "--wait", "full", "--targets", os.path.join(files, "targets")]
        proc = runs.lab.start_sender(path.host, argv, wrapper=wrapper, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            pid = kovrin_pid(kovrin)
            assert pid is not None, f"no kovrin running after the first line {first[:200]!r}"
            # Into the second destination's first train: a signal that came
            # between the first line and the second destination's start
            # would rightly end the campaign with no line for it.
            time.sleep(CAMPAIGN_SIGINT_AFTER_S)
            os.kill(pid, signal.SIGINT)
            rest, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            runs.lab.helpers.remove(proc)
        lines = [json.loads(line) for line in (first + rest).splitlines()]
        assert proc.returncode == 4, f"interrupted campaign exited {proc.returncode}: {err.strip()[:300]}"
        got = [(d["target"], d["complete"], len(d["survey"]["trains"])) for d in lines]
        assert len(got) == 2 and got[0] == (targets[0], True, 3) and got[1][:2] == (targets[1], False) \
            and 1 <= got[1][2] < 3, f"interrupted campaign wrote {got}; stderr {err.strip()[-300:]!r}"
        out = os.path.join(files, "out.jsonl")
        with open(out, "w") as f:
            f.write(first + rest)
        done = runs.lab.run_sender(path.host, [*argv, "--resume", out], wrapper=wrapper, timeout=120)
        assert done.returncode == 0, f"resumed campaign exited {done.returncode}: {done.stderr.strip()[:300]}"
        again = [json.loads(line) for line in done.stdout.splitlines()]
        resumed = [(d["target"], d["complete"], d["error"]) for d in again]
        assert resumed == [(targets[1], True, None), (targets[2], True, "name does not resolve")], \
            f"resumed campaign wrote {resumed}"
        chokes = [c["hop"] for c in lines[0]["survey"]["survey"]["chokes"]]
        assert chokes[:1] == [sc.expect.choke_hop], f"campaign's first survey: choke points {chokes}"
        runs.note(f"kovrin campaign: interrupted after {got[1][2]} of 3 trains of {targets[1]} (exit 4), "
                         f"resumed with {[t for t, _, _ in resumed]}; choke points at {targets[0]}: {chokes}")
    finally:
        shutil.rmtree(files, ignore_errors=True)


def test_kovrin_text_and_json_agree(runs, kovrin):
    # The lab reads the JSON document; the text report must say the same.
    # Two runs of one scenario (a run prints one form): the same settings,
    # route and anomalies, the same choke point, and gaps after it within
    # the tolerance of each other.  The exact agreement of the two forms of
    # one run is checked on the simulated path (tests/json/check).
    sc = CATALOGUE["bottleneck"]
    options = ("-o", "-t")

    def shape(r):
        return (r.dst, r.size, r.load, r.delay, r.loops, r.changes, [h.router for h in r.hops],
                len(r.send_times), r.rtt_addr)

    def attempt():
        text, _ = kovrin_report(runs, "bottleneck", *options, text=True)
        doc, _ = kovrin_report(runs, "bottleneck", *options)
        assert shape(text) == shape(doc), f"text report {shape(text)}, JSON {shape(doc)}"
        # Both on the bottleneck's hop; a run whose detection missed in a
        # hiccup of the machine is measured again (see test_kovrin_detection).
        check_rank(ranked(text), sc.expect.choke_hop, gaps(text), what="text report")
        check_rank(ranked(doc), sc.expect.choke_hop, gaps(doc), what="JSON report")
        for t, j in zip(text.hops[sc.expect.choke_hop:], doc.hops[sc.expect.choke_hop:]):
            if abs(t.gap_us / j.gap_us - 1) > GAP_TOLERANCE:
                raise TimingMiss(f"hop {t.index}: gap {t.gap_us} (text), {j.gap_us} (JSON)")

    runs.timed(attempt)


def test_kovrin_split(runs, kovrin):
    kovrin_report(runs, "split")


def balance_models(name: str, run_train, hops: list[int]) -> dict[int, dict[int, float]]:
    """The train model's gap of these hops behind the balanced link, by
    branch (0: the main link, 1: the parallel one)."""
    path = CATALOGUE[name].path
    rates = {0: path.link(path.balance - 1).rate_bit, 1: path.balance_link.rate_bit}
    return {b: {i: gapmodel.TBF.gap_us(r, i + 1, run_train) for i in hops} for b, r in rates.items()}


def within(gap: float, model: float) -> bool:
    return abs(gap / model - 1) <= GAP_TOLERANCE


def balance_pace(runs, name: str, run_train, branch: int, family: int = 4) -> float:
    """The pace (see Runs.path_pace) of one branch of a balanced path this
    minute, the branch that kovrin's load took: the two links are shaped
    apart and one can be slow while the other is not.  The reference train
    is sent from kovrin's source port (over the family of kovrin's run) when
    its load takes that branch there, else from the next port that sends it
    there (flowhash.train_branches); its hops whose head, tail and load share
    the branch give the pace."""
    sc = CATALOGUE[name]
    ref_train = Train(end=run_train.end, load=run_train.load, size=run_train.size, echo=0, measure=run_train.measure)
    src, dst = (link_addr6(0, 0), DEST_ADDR6) if family == 6 else (link_addr(0, 0), DEST_ADDR)
    behind = range(sc.expect.choke_hop + 1, sc.path.routers + 1)   # TTLs

    def on_branch(sport):
        load, branches = flowhash.train_branches(sc.path.balance_seed, src, dst, ref_train.end, sport=sport)
        return load == branch and sum(branches[t] == (branch, branch) for t in behind) >= 2

    sport = next((p for p in range(SOURCE_PORT, SOURCE_PORT + 1000) if on_branch(p)), None)
    assert sport is not None, f"no source port near {SOURCE_PORT} sends a train's load and two hops on branch {branch}"
    ref = runs.reference_train(name, ref_train, family, sport=sport)
    _, branches = flowhash.train_branches(sc.path.balance_seed, src, dst, ref_train.end, sport=sport)
    hops = [h for h in ref["hops"][sc.expect.choke_hop:sc.path.routers]
            if h["gap_us"] and branches[h["ttl"]] == (branch, branch)]
    models = balance_models(name, ref_train, [h["ttl"] - 1 for h in hops])
    paces = [h["gap_us"] / models[branch][h["ttl"] - 1] for h in hops]
    assert paces, f"the reference train across {name} (source port {sport}) has no hop wholly on branch " \
                  f"{branch}: {ref['hops']}"
    return statistics.median(paces)


# The balanced runs of each family: scenario and kovrin's options.
BALANCE_RUNS = {
    4: [("balance-addresses", ("-o",)), ("balance-rejoin", ("-o",)), ("balance-addresses-stable", ("-o",)),
        ("balance-rejoin-stable", ("-o",)), ("balance-addresses-stable", ("-o", "-c"))],
    6: [("balance-addresses", ("-o",)), ("balance-addresses-stable", ("-o",)), ("balance-rejoin-stable", ("-o",))],
}


@pytest.mark.slow
@pytest.mark.parametrize("family", families())
def test_kovrin_balance(runs, kovrin, family):
    """Per-flow load balancing over two links of different rates (over IPv6
    too: the balancer hashes addresses, next header and ports, not the flow
    label).  By default the flows of the train's packets take the branches
    that the balancer's hash gives them (kvlab.flowhash): a hop behind the
    split whose head, tail and load do not all share a branch shows a gap
    far from both branches' (and, where the router answers from the inbound
    link, a two-address line); the others are right.  With -f the whole
    train (one flow, over IPv6 one flow label) takes the branch of its one
    flow: no two-address line, every gap behind the split within the
    tolerance of that branch's model, rank 1 on the split hop.  The
    flow-stable ICMP train hashes to the other branch; over IPv6 the
    flow-stable UDP train takes the parallel 25 Mbit/s link.  Each run and
    its reference are measured again when a gap misses (runs.timed): one
    train of the pair can meet a hiccup."""
    for name, options in BALANCE_RUNS[family]:
        runs.timed(lambda name=name, options=options: balance_once(runs, name, options, family=family),
                   what=f"{name} {' '.join(options)}")


def balance_once(runs, name: str, options: tuple[str, ...], family: int = 4) -> None:
    """One kovrin run across a balanced path over this family, held to what
    test_kovrin_balance (or its IPv6 twin) says."""
    sc = runs.scenario(name, family)
    stable, icmp = "-f" in sc.kovrin_args, "-c" in options
    opts = [*sc.kovrin_args, *options]
    src, dst, alt = (link_addr6(0, 0), DEST_ADDR6, alt_addr6) if family == 6 else (link_addr(0, 0), DEST_ADDR, alt_addr)
    load, branches = flowhash.train_branches(sc.path.balance_seed, src, dst, Train.of_options(opts, family=family).end,
                                             stable=stable, icmp=icmp)
    over = " over IPv6" if family == 6 else ""
    what = f"{name} {' '.join(options)}{over}"
    proc = runs.run_kovrin(name, *options, family=family)
    assert proc.returncode == 0, f"kovrin{over} {' '.join(opts)} exited {proc.returncode}: {proc.stderr.strip()[:300]}"
    rep = parse_json_report(proc.stdout)
    choke = sc.expect.choke_hop
    if stable and load == 1 and sc.path.router(sc.path.balance).reply_from_inbound:
        # The whole train takes the parallel link: the split hop answers
        # from its address.
        routers = list(sc.expect.routers)
        routers[choke] = alt(choke, 1)
        sc = dataclasses.replace(sc, expect=dataclasses.replace(sc.expect, routers=routers))
    assert_report(sc, rep, *options)
    run_train = Train.of_options(opts, load=rep.load, size=rep.size, family=family)
    behind = [h for h in rep.hops if h.index >= choke]
    pace = balance_pace(runs, name, run_train, load, family=family)
    models = {b: {i: g * pace for i, g in m.items()}
              for b, m in balance_models(name, run_train, [h.index for h in behind]).items()}
    runs.note(f"{what}: load on branch {load}; gaps {[h.gap_us for h in rep.hops]}; pace {pace:.3f}; "
              f"anomalies {rep.changes}; rank 1 on {[h.index for h in rep.hops if h.rank == '1']}",
              pace=pace, ratios=[h.gap_us / models[load][h.index] for h in behind
                                 if branches[h.index + 1] == (load, load)])
    for h in behind:
        # A hop's gap waits for the load block exactly when its tail takes
        # the load's branch (its head, ahead of the block, reaches the router
        # at once on either branch); a tail on the other branch overtakes the
        # block and the gap fits neither branch.  (Over IPv4 the seed never
        # puts a head alone on the other branch within the path; over IPv6,
        # load on the parallel link, it does.)
        head, tail = branches[h.index + 1]
        if tail == load:
            if not within(h.gap_us, models[load][h.index]):
                raise TimingMiss(f"{what}: hop {h.index} (head on {head}, tail and load on {load}): "
                                 f"gap {h.gap_us} us, branch {load} gives {models[load][h.index]:.0f} "
                                 f"at the reference's pace")
        elif any(within(h.gap_us, models[b][h.index]) for b in (0, 1)):
            raise TimingMiss(f"{what}: hop {h.index} (head on {head}, tail on {tail}, load on {load}): "
                             f"gap {h.gap_us} us fits a branch")
    if stable:
        check_rank(ranked(rep), choke, gaps(rep), what=what)   # see test_kovrin_detection
        assert not rep.changes, f"{what}: two-address lines {rep.changes}"
    else:
        assert any(branches[h.index + 1] != (load, load) for h in behind), f"{what}: the seed splits nothing"


@pytest.mark.parametrize("family", [4, pytest.param(6, marks=pytest.mark.ipv6)])
def test_kovrin_unreachable(runs, kovrin, family):
    # No hop answers, the report says so as it always has, and standard
    # error names the router that answered "unreachable"; the status is a
    # run that measured nothing.
    _, proc = kovrin_report(runs, "unreachable", text=True, family=family, status=5)
    router = link_addr6(0, 1) if family == 6 else link_addr(0, 1)  # router 1, on the host's link
    runs.note(f"kovrin over IPv{family} across unreachable: {proc.stderr.strip()}")
    assert f"kovrin: destination unreachable: {router} answered " in proc.stderr, proc.stderr


@pytest.mark.ipv6
@pytest.mark.parametrize("name", ["bottleneck", pytest.param("silent", marks=pytest.mark.slow)])
def test_kovrin6_route_is_traceroutes(runs, kovrin, name):
    # kovrin's IPv6 hops are the routers Debian's traceroute -6 names, hop
    # for hop (a silent router: no address in kovrin's report, "*" in
    # traceroute's).
    rep, _ = kovrin_report(runs, name, family=6)
    trace = runs.traceroute(name, family=6)
    routers = trace[:-1] if trace and trace[-1] == DEST_ADDR6 else trace
    got = [None if h.router == "0.0.0.0" else h.router for h in rep.hops]
    runs.note(f"kovrin over IPv6 across {name}: {got}; traceroute -6: {trace}")
    assert got == routers, f"kovrin's hops {got}, traceroute -6's {routers}"


def test_kovrin_delay(runs, kovrin):
    # At least the delay line's round trip, and at most RTT_SLACK_MS more
    # than that or than the lab's own probe takes right after, whichever is
    # longer (a noisy minute makes every round trip longer).
    added = CATALOGUE["delayed"].expect.added_rtt_ms

    def attempt():
        rep, _ = kovrin_report(runs, "delayed")
        ref = runs.probe("delayed", "rtt", runs.paths["delayed"].dest_addr, "-n", "5")
        assert ref["rtt_ms"], "the lab's round-trip probe got no answer"
        top = max(added, max(ref["rtt_ms"])) + RTT_SLACK_MS
        last = rep.hops[-1]
        runs.note(f"kovrin on delayed: hop {last.index} rtt {last.rtt_ms} ms, rtt line {rep.rtt_ms} ms; the lab's "
                  f"probe {[round(r, 2) for r in ref['rtt_ms']]} ms; {added} ms added",
                  ratio=last.rtt_ms / max(ref["rtt_ms"]))
        # Below the delay line's round trip is a wrong clock, not a hiccup.
        assert added <= last.rtt_ms, f"hop {last.index} rtt {last.rtt_ms} ms, {added} ms added"
        assert rep.rtt_ms is not None and added <= rep.rtt_ms, f"rtt line {rep.rtt_ms} ms, {added} ms added"
        if last.rtt_ms > top or rep.rtt_ms > top:
            raise TimingMiss(f"hop {last.index} rtt {last.rtt_ms} ms, rtt line {rep.rtt_ms} ms, at most {top:.1f}")

    runs.timed(attempt)


def test_kovrin_no_privilege(runs, kovrin):
    proc = runs.run_kovrin("bottleneck", user="nobody")
    assert proc.returncode == 1, f"exit {proc.returncode}, expected 1 (stderr: {proc.stderr.strip()})"
    err = proc.stderr.splitlines()
    assert any(line.startswith("socket: ") for line in err), f"no socket line: {proc.stderr!r}"
    assert any("CAP_NET_RAW" in line and "root" in line for line in err), f"no privilege hint: {proc.stderr!r}"


# -------------------------------------------------- privileged starts, overlapping runs, loops

def test_kovrin_setuid_source(runs, kovrin, setuid_kovrin):
    # A set-user-ID-root copy started by nobody may send only from an
    # address of its own host: any other -i is refused before a socket is
    # opened, so not one packet leaves the host namespace.
    sc, path = CATALOGUE["bottleneck"], runs.paths["bottleneck"]
    binary = setuid_kovrin

    def run(*options: str) -> subprocess.CompletedProcess:
        return runs.lab.run_sender(path.host, [binary, *sc.kovrin_args, *options, "--json", path.dest_addr],
                                  timeout=60, setuid_user="nobody")

    want = f"kovrin: -i {FOREIGN_SOURCE}: not an address of this host (only root may send from another address)\n"
    before = host_tx_packets(runs, path)
    proc = run("-i", FOREIGN_SOURCE)
    sent = host_tx_packets(runs, path) - before
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", want), \
        (f"-i {FOREIGN_SOURCE} as nobody: exit {proc.returncode}, stdout {proc.stdout[:120]!r}, "
         f"stderr {proc.stderr[:200]!r}; expected exit 2, no stdout and only {want!r}")
    assert sent == 0, f"-i {FOREIGN_SOURCE} was refused, but {sent} packets left the host namespace"
    for options in (["-i", link_addr(0, 0)], []):
        what = " ".join(options) or "no -i"
        proc = run(*options)
        assert proc.returncode == 0, f"{what} as nobody: exit {proc.returncode}: {proc.stderr.strip()[:300]}"
        try:
            rep = parse_json_report(proc.stdout)
        except ReportError as e:
            raise AssertionError(f"{what} as nobody: unreadable report ({e}): {proc.stdout[:300]!r}") from None
        assert_report(sc, rep, what=f"{what} as nobody")


def test_kovrin_lookup_unprivileged(runs, kovrin, setuid_kovrin):
    # The destination is a name, and the name lookup must already run with
    # no way back to privilege.  The run gets a private mount namespace with
    # a hosts file of the check's own over /etc/hosts (and an nsswitch.conf
    # that asks the hosts file only, so no DNS query is ever made).  The
    # check holds a write lease on that file: kovrin's open of /etc/hosts
    # inside its lookup blocks in the kernel until the lease goes, and while
    # it waits there its ids and capabilities are read from /proc.  (A FIFO
    # cannot stand for the file: glibc's hosts-file reader needs a seekable
    # file and fails the lookup with ESPIPE.)
    sc, path = CATALOGUE["bottleneck"], runs.paths["bottleneck"]
    binary = setuid_kovrin
    nobody = pwd.getpwnam("nobody")
    files = tempfile.mkdtemp(prefix="kvlab-hosts-")
    os.chmod(files, 0o755)
    hosts = os.path.join(files, "hosts")
    for name, text in (("hosts", f"{path.dest_addr} {LOOKUP_NAME}\n"), ("nsswitch.conf", "hosts: files\n")):
        with open(os.path.join(files, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(files, name), 0o644)
    wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
               'mount --bind "$0/hosts" /etc/hosts; mount --bind "$0/nsswitch.conf" /etc/nsswitch.conf; exec "$@"',
               files]
    # Breaking the lease sends SIGIO to its holder, this process: a handler
    # of our own (not SIG_IGN, which the children would inherit) keeps the
    # default action, ending the run, away.
    old_sigio = signal.signal(signal.SIGIO, lambda *_: None)
    lease = os.open(hosts, os.O_RDONLY)
    proc = None
    try:
        fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        proc = runs.lab.start_sender(path.host, [binary, *sc.kovrin_args, "--json", LOOKUP_NAME], setuid_user="nobody",
                                    wrapper=wrapper, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        pid, tid, why = wait_blocked_opening(proc, binary, "/etc/hosts", LOOKUP_WAIT_S)
        if pid is None:
            if proc.poll() is None:
                proc.kill()
            out, err = proc.communicate(timeout=10)
            raise AssertionError(f"{why} (exit {proc.returncode}, stdout {out[:120]!r}, stderr {err.strip()[:200]!r}; "
                                 f"the kernel breaks a lease after {lease_break_seconds()} s)")
        # Credentials are a thread's own: those of the thread in the lookup,
        # and of the process's first thread.
        status, first = proc_status(f"{pid}/task/{tid}"), proc_status(str(pid))
        root_owned = os.stat(f"/proc/{pid}/status").st_uid == 0
        os.close(lease)
        lease = None
        out, err = proc.communicate(timeout=60)
    finally:
        if lease is not None:
            os.close(lease)
        if proc is not None:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            runs.lab.helpers.remove(proc)
        signal.signal(signal.SIGIO, old_sigio)
        leaked = os.stat("/etc/hosts").st_ino == os.stat(hosts).st_ino
        shutil.rmtree(files, ignore_errors=True)
    assert not leaked, "the bind mount over /etc/hosts reached the machine's own mount namespace"
    ids = {key: status.get(key, "").split() for key in ("Uid", "Gid")}
    caps = {key: int(status.get(key, "-1"), 16) for key in ("CapPrm", "CapEff")}
    assert all(first.get(key) == status.get(key) for key in ("Uid", "Gid", "CapPrm", "CapEff")), \
        "the lookup's thread and the first thread differ in their ids or capabilities"
    want_ids = {"Uid": [str(nobody.pw_uid)] * 4, "Gid": [str(nobody.pw_gid)] * 4}
    assert ids == want_ids and caps == {"CapPrm": 0, "CapEff": 0}, \
        (f"during the name lookup: Uid {ids['Uid']}, Gid {ids['Gid']} (real, effective, saved, fs), "
         f"CapPrm {caps['CapPrm']:#x}, CapEff {caps['CapEff']:#x}; expected all {nobody.pw_uid} / {nobody.pw_gid} "
         "and no capabilities")
    assert root_owned, "during the name lookup kovrin was dumpable (its /proc files belonged to nobody)"
    assert proc.returncode == 0, f"kovrin {LOOKUP_NAME} exited {proc.returncode}: {(err or out).strip()[:300]}"
    try:
        rep = parse_json_report(out)
    except ReportError as e:
        raise AssertionError(f"unreadable report ({e}): {out[:300]!r}") from None
    assert rep.dst == path.dest_addr, f"report for {rep.dst}, expected {path.dest_addr}"
    assert_report(sc, rep)


def overlapping_runs(runs, path, argv, what: str = "run", **start) -> list:
    """Two runs of argv on path's host, the second started OVERLAP_DELAY_S
    after the first: each one's report, the replies it took (its -d lines)
    and its other stderr lines, which may only say that replies were passed
    over."""
    procs = []
    try:
        for n in range(2):
            if n:
                time.sleep(OVERLAP_DELAY_S)
            procs.append(runs.lab.start_sender(path.host, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               text=True, **start))
        outputs = [p.communicate(timeout=60) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
            runs.lab.helpers.remove(p)
    results = []
    for n, (p, (out, err)) in enumerate(zip(procs, outputs), 1):
        assert p.returncode == 0, f"{what} {n} exited {p.returncode}: {err.strip()[:300]}"
        debug = [line for line in err.splitlines() if is_debug_line(line)]
        other = [line for line in err.splitlines() if not is_debug_line(line)]
        assert all(PASSED_OVER_RE.match(line) for line in other), f"{what} {n}: unexpected stderr {other[:3]!r}"
        try:
            rep = parse_json_report(out)
        except ReportError as e:
            raise AssertionError(f"{what} {n}: unreadable output ({e}): {out[:300]!r}") from None
        results.append((rep, debug_replies(debug), "\n".join(other)))
    return results


@pytest.mark.parametrize("family", families(slow6=True))
def test_kovrin_overlap(runs, kovrin, family):
    runs.timed(lambda: overlap_once(runs, kovrin, family))


def overlap_once(runs, kovrin, family: int):
    # Two runs to the same destination, the second started while the first
    # still waits for its replies: each socket sees both runs' replies, and
    # each run may take only its own.  With -d a run writes a line per reply
    # it takes, with the reply's kernel arrival time (with --json on standard
    # error): a reply taken by both runs shows up in both with the very same
    # time.
    sc, path = runs.scenario("bottleneck", family), runs.paths["bottleneck"]
    dst = path.dest_addr_of(family)
    argv = [kovrin, *sc.kovrin_args, "-o", "-d", "--json", dst]
    results = overlapping_runs(runs, path, argv, "IPv6 run" if family == 6 else "run", dst=dst)
    (rep1, taken1, err1), (rep2, taken2, err2) = results
    choke = sc.expect.choke_hop
    apart = rep2.start - rep1.start
    shared = {(h, s, t) for h, s, t, _ in taken1} & {(h, s, t) for h, s, t, _ in taken2}
    assert not shared, (f"{len(shared)} replies taken by both runs ({len(taken1)} and {len(taken2)} taken, second "
                        f"run {apart * 1e3:.0f} ms later), e.g. (hop, side, time) {sorted(shared)[:3]}")
    for n, (rep, taken, _) in enumerate(results, 1):
        sides = [(hop, side) for hop, side, _, _ in taken]
        twice = sorted({x for x in sides if sides.count(x) > 1})
        assert not twice, f"run {n} took more than one reply for (hop, side) {twice}"
    assert 0.03 < apart < 2.0, (f"the runs' trains left {apart:.3f} s apart: they must overlap in their waits for "
                                "replies but not share the bottleneck queue")
    for n, (rep, taken, _) in enumerate(results, 1):
        assert_report(sc, rep, "-o", "-d", what=f"run {n}")
        want = {(h.index, side) for h in rep.hops for side in (0, 1)}
        missing = sorted(want - {(hop, side) for hop, side, _, _ in taken})
        assert not missing, f"run {n}: no reply line for (hop, side) {missing}"
        check_rank(ranked(rep), choke, gaps(rep), what=f"run {n}")   # see test_kovrin_detection
        # A head reply to the other run's probe would show the runs' offset.
        late = [(h.index, h.rtt_ms) for h in rep.hops if h.rtt_ms > 0.5 * apart * 1e3]
        assert not late, f"run {n}: hop round trips {late} ms, from the other run's probes"
    ranks = [ranked(rep) for rep in (rep1, rep2)]
    runs.note(f"kovrin overlap{' over IPv6' if family == 6 else ''}, second run {apart * 1e3:.0f} ms after the first: rank 1 on hop "
                     f"{ranks[0]} / {ranks[1]}, "
                     f"gap at hop {choke} {rep1.hops[choke].gap_us} / {rep2.hops[choke].gap_us} us, bound "
                     f"{rep1.hops[choke].bound} / {rep2.hops[choke].bound} Mbit/s, {len(taken1)} / {len(taken2)} "
                     f"replies taken, none shared; stderr {err1 or '-'!r} / {err2 or '-'!r}")


@pytest.mark.parametrize("family", families(slow6=True))
def test_kovrin_loop_keeps_gaps(runs, kovrin, family):
    # The loop behind the bottleneck answers the load packets too; those
    # answers must not crowd out the tails of the hops before the loop.
    name = "loop-bottleneck"

    def attempt():
        rep, _ = kovrin_report(runs, name, family=family)
        zero = [h.index for h in rep.hops if h.gap_us <= 0]
        assert not zero, f"hops {zero} lost their gaps: {gaps(rep)}"
        check_gaps(runs, rep, name=name, family=family)

    runs.timed(attempt)


def host_tx_packets(runs, path) -> int:
    """Packets sent so far out of the host namespace's only link."""
    return int(runs.lab.ns_shell(path.host, "cat /sys/class/net/vdn/statistics/tx_packets").stdout)


# System calls that open a file, by machine: number -> argument that holds the path.
OPEN_SYSCALLS = {"x86_64": {"2": 1, "257": 2}, "aarch64": {"56": 2}}


def blocked_opening(pid: int) -> tuple[str | None, int]:
    """The path that a thread of process pid is blocked opening, and that
    thread's id; (None, pid) when none is in an open call (its
    /proc/PID/task/TID/syscall reads "running" or another call).  kovrin
    looks a name up on a thread of its own."""
    try:
        tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None, pid
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
            arg = OPEN_SYSCALLS.get(platform.machine(), {}).get(fields[0] if fields else "")
            if arg is None or len(fields) <= arg:
                continue
            with open(f"/proc/{pid}/mem", "rb") as mem:
                mem.seek(int(fields[arg], 16))
                return mem.read(4096).split(b"\0", 1)[0].decode(errors="replace"), tid
        except (OSError, ValueError, OverflowError):
            continue
    return None, pid


def wait_blocked_opening(proc: subprocess.Popen, binary: str, target: str,
                         timeout: float) -> tuple[int | None, int | None, str]:
    """Wait until the process running `binary` blocks opening `target`:
    (its pid, the blocked thread's id, "") or (None, None, why it did not)."""
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None, None, f"kovrin ended before it blocked opening {target}"
        for pid in (int(d) for d in os.listdir("/proc") if d.isdigit()):
            try:
                if os.readlink(f"/proc/{pid}/exe") != binary:
                    continue
            except OSError:
                continue
            seen = pid
            opening, tid = blocked_opening(pid)
            if opening == target:
                return pid, tid, ""
        time.sleep(0.01)
    if seen is None:
        return None, None, f"no process ran {binary} within {timeout:.0f} s"
    return None, None, f"kovrin (pid {seen}) did not block opening {target} within {timeout:.0f} s"


def proc_status(pid: str) -> dict[str, str]:
    """/proc/PID/status (or PID/task/TID) as a dictionary."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def lease_break_seconds() -> str:
    try:
        with open("/proc/sys/fs/lease-break-time") as f:
            return f.read().strip()
    except OSError:
        return "?"


