"""kovrin's shorter waits and reply budget across the lab (as root, with
--kovrin PATH): the auto wait behind a slow bottleneck, and campaigns back
to back on routers with the kernel's ICMP limits, counted by the routers
themselves.

- A slow bottleneck: the head packets are answered at once, the tails of
  the hops behind it only once the load block has crossed it (1.2 s for
  the default train at 200 kbit/s, 0.75 s for 200 x 1400 bytes at 3
  Mbit/s).  Under `--wait auto` every hop must still answer both packets in
  every train, and the survey name the bottleneck.
- Two campaigns one right after the other over `fanout-limited`: every
  router keeps Linux's default limits (one ICMP error a second to a host
  after a burst of six), and the first campaign leaves the trunk's buckets
  about empty.  The second must lose nothing: no router's own
  OutRateLimitHost counter (the Icmp line of /proc/net/snmp inside its
  namespace) moves in either campaign, and every hop of every train
  answers both packets.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import time

import pytest

from kvlab import fanout, netlab
from kvlab.pathspec import LinkSpec, PathSpec
from kvlab.scenarios import CATALOGUE, target_scenario

pytestmark = [pytest.mark.lab, pytest.mark.kovrin]

SURVEY_TRAINS = 3
# The slow bottlenecks: (rate in bit/s, kovrin's train options, tbf bucket):
# a load packet above 580 bytes needs a bucket of 1600 bytes (pathspec.py).
SLOW = [pytest.param(200_000, [], 1100, id="200kbit-default-train"),
        pytest.param(3_000_000, ["-l", "200", "-s", "1400"], 1600, id="3mbit-l200-s1400")]
# Router 3 to router 4: hop 03 is the first behind it.  (With the slow link
# first on the path, the hop cleaning gives hop 00 the gap of hop 01 and
# the fit finds no step, whatever the wait; the edge analysis then names
# it alone.)
SLOW_ROUTERS = 6
SLOW_LINK = 3

# The back-to-back campaigns: one destination on each of four branches,
# three trains each, three surveys in flight.
CAMPAIGN_BRANCHES = 4
CAMPAIGN_TRAINS = 3
CAMPAIGN_JOBS = 3


def both_answered(train: dict) -> list[bool]:
    """Whether each hop of one train of a survey's JSON has both its head
    and its tail packet's answer; a hop the train borrowed from another
    destination's train (not asked) counts as answered."""
    lent = set((train.get("borrowed") or {}).get("hops", []))
    return [h["hop"] in lent or (h["head_rtt_ms"] is not None and h["tail_rtt_ms"] is not None)
            for h in train["report"]["hops"]]


@pytest.mark.slow
@pytest.mark.parametrize("rate_bit,train,burst", SLOW)
def test_kovrin_auto_wait_behind_a_slow_bottleneck(lab, kovrin, runs, rate_bit, train, burst):
    spec = PathSpec(routers=SLOW_ROUTERS, links={SLOW_LINK: LinkSpec(rate_bit=rate_bit, burst=burst)})
    path = lab.build_path(spec, tag=f"sw{rate_bit // 100_000}")
    dst = path.dest_addr
    argv = [kovrin, "--trains", str(SURVEY_TRAINS), "--wait", "auto", *train, "--json", dst]
    started = time.monotonic()
    proc = lab.run_sender(path.host, argv, timeout=120, dst=dst)
    took = time.monotonic() - started
    assert proc.returncode == 0, f"survey exited {proc.returncode}: {proc.stderr.strip()[:300]}"
    doc = json.loads(proc.stdout)
    answered = [both_answered(t) for t in doc["trains"]]
    s = doc["survey"]
    bottleneck = s["bottleneck"]
    shown = " ".join(train) or "default train"
    runs.note(f"--wait auto behind {rate_bit / 1e6:g} Mbit/s on link {SLOW_LINK} ({shown}): "
              f"hops with both answers by train {[sum(a) for a in answered]} of {SLOW_ROUTERS}, trains "
              f"with every hop behind it {sum(len(a) == SLOW_ROUTERS and all(a[SLOW_LINK:]) for a in answered)} "
              f"of {SURVEY_TRAINS}, bottleneck "
              f"{bottleneck and bottleneck['hop']} at {bottleneck and bottleneck['median_rate_estimate_mbit']} "
              f"Mbit/s, detection rate {bottleneck and bottleneck['detection_rate']}, {took:.1f} s",
              rate_bit=rate_bit, answered=answered, took_s=took,
              bottleneck=bottleneck and bottleneck["hop"])
    # Every train works; a survey whose verdict no further train could
    # change ends early, and says so.
    ran = SURVEY_TRAINS if "stopped_early" not in s else s["stopped_early"]["trains"]
    assert (s["trains"], s["worked"]) == (ran, ran), f"survey counts {s['trains']} {s['worked']} of {ran}"
    for n, a in enumerate(answered, 1):
        assert len(a) == SLOW_ROUTERS and all(a), f"train {n}: hops with both answers {a}"
    assert bottleneck is not None and bottleneck["hop"] == SLOW_LINK, f"bottleneck {bottleneck}, chokes {s['chokes']}"


def rate_limited(ns: str) -> int:
    """The messages the router in namespace ns held back for its ICMP limits
    so far: OutRateLimitHost of the Icmp line of its /proc/net/snmp."""
    text = netlab.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"]).stdout
    names, values = [line.split()[1:] for line in text.splitlines() if line.startswith("Icmp:")][:2]
    return int(dict(zip(names, values))["OutRateLimitHost"])


@pytest.mark.slow
def test_kovrin_campaigns_back_to_back_keep_the_routers_budget(runs, kovrin):
    sc, path = CATALOGUE["fanout-limited"], runs.paths["fanout-limited"]
    targets = [fanout.dest_addr(b, 1) for b in range(CAMPAIGN_BRANCHES)]
    files = tempfile.mkdtemp(prefix="kvlab-budget-")
    try:
        name = os.path.join(files, "targets")
        with open(name, "w") as f:
            f.write("".join(t + "\n" for t in targets))
        argv = [kovrin, "--trains", str(CAMPAIGN_TRAINS), "--wait", "auto", "--jobs", str(CAMPAIGN_JOBS),
                "--targets", name]
        routers = path.routers
        counts = [[rate_limited(ns) for ns in routers]]
        results = []
        for _ in range(2):
            started = time.monotonic()
            proc = runs.lab.run_sender(path.host, argv, timeout=300, dst=targets)
            took = time.monotonic() - started
            counts.append([rate_limited(ns) for ns in routers])
            assert proc.returncode == 0, f"campaign exited {proc.returncode}: {proc.stderr.strip()[:300]}"
            lines = [json.loads(line) for line in proc.stdout.splitlines()]
            share = {}
            for d in lines:
                assert d["complete"] and d["error"] is None, f"{d['target']}: {d['error']}"
                want = len(target_scenario(sc, d["target"]).expect.routers)
                hops = [both_answered(t)[:want] for t in d["survey"]["trains"]]
                share[d["target"]] = sum(sum(h) for h in hops) / (want * len(hops))
            results.append((took, share))
        held = [[after - before for before, after in zip(counts[i], counts[i + 1])] for i in range(2)]
        runs.note("two campaigns back to back over fanout-limited (" + " ".join(argv[1:-2]) + f", {len(targets)} "
                  "destinations): " + "; ".join(
                      f"campaign {i + 1}: {took:.1f} s, hops answered "
                      + ", ".join(f"{t} {100 * v:.0f} %" for t, v in share.items())
                      + f", OutRateLimitHost increments by router {held[i]}"
                      for i, (took, share) in enumerate(results)),
                  held=held, shares=[share for _, share in results], took_s=[took for took, _ in results])
        assert held == [[0] * len(routers)] * 2, f"routers held back answers: {held} (routers {routers})"
        for i, (_, share) in enumerate(results, 1):
            assert sorted(share) == sorted(targets) and all(v == 1.0 for v in share.values()), \
                f"campaign {i}: hops answered {share}"
    finally:
        shutil.rmtree(files, ignore_errors=True)
