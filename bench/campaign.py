"""A campaign over the lab's fan-out, serial against side by side (run as root).

    bench/campaign [--quick] [--jobs N] [--trains N] [--addrs A] [--family 4|6]
                   [--only NAME ...] [--kovrin PATH] [--out DIR] [--tolerance T]

Builds each fan-out of the lab's catalogue (`fanout`: every router's ICMP
limits off; `fanout-limited`: the kernel's default limits on every router)
with A addresses on each of its 8 branch destinations (default 4: 32
destinations), and runs the same campaign over all of them twice on the same
built path, inside its host namespace through the lab's guard:

  a  serially, with the classic wait of 3 quiet seconds after each train
     (`--wait full`; a kovrin without that value has it as its only wait);
  b  `--wait auto --jobs N` (default 8), and with the limits off also
     `--icmp-budget off`; with the limits on kovrin's default budget paces
     the trains.  A kovrin without --jobs runs b serially with --wait auto,
     and the table says so.

It prints one row per run: wall time, trains, trains per minute, the
ratio b/a of those, the share of hops that answered both the head and the
tail packet (over each destination's hops up to the destination, every
train), the prober's CPU seconds (user + system from the child's rusage;
the guard's Python start before its exec, some 0.03 s, included), and how
many surveys named the expected bottleneck hop.  Then, per destination,
whether the two runs agree on the top choke point, on the survey's
bottleneck hop and on its detection rate (within --tolerance, default 0.2:
one train in five of a 5-train survey).  A second table says what the
routers were asked: the answers asked of the busiest router (two for every
train that asked its hop; a hop borrowed from another destination's train
asked nothing), the trains that borrowed and the age of what they
borrowed, the surveys that ended early, the ICMP errors the routers withheld from the host for their per-host limit
during the run (OutRateLimitHost of /proc/net/snmp and Icmp6OutRateLimitHost
of /proc/net/snmp6, read in every router's namespace before and after), and
with the limits on the least time the routers' budgets allow for those
answers (their buckets full at the start: the asked less the burst of 6,
one a second) and the run's wall time over it.  --ways also runs b with
each way of asking less alone (--ask-less borrow, --ask-less stop) and
with --ask-all.  --quick: 1 address per branch (8
destinations), 2 trains.  The raw JSON Lines of every run, their standard
error and the table are kept in DIR (default /tmp/kvlab-campaign-<time>),
whose path is printed.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from kvlab import netlab, scenarios
from kvlab.netlab import withheld_by

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)
VARIANTS = ("fanout", "fanout-limited")
# Before each run the routers' ICMP token buckets refill: the kernel's
# per-destination limit gives one token a second up to a burst of 6.
SETTLE_S = 6.0
# A run may take this long per train before it counts as hung (the serial
# wait alone is 3 s a train).
RUN_S_PER_TRAIN = 10.0


@dataclass
class Dest:
    """One destination's survey in one run."""
    target: str
    complete: bool = False
    top: int | None = None            # the first choke point's hop
    bottleneck: int | None = None     # the survey's bottleneck hop
    rate: float | None = None         # its detection rate
    trains: int = 0
    both: int = 0                     # hops (up to the destination) answered at head and tail, all trains
    hops: int = 0                     # the destination's hops x its trains
    asked: dict[str, int] = field(default_factory=dict)   # answers asked of each router, by its address
    ages: list[float] = field(default_factory=list)       # seconds: how old each borrowed train's hops were
    stopped: bool = False                                  # the survey ended before its planned trains


@dataclass
class Result:
    label: str
    status: int
    wall_s: float
    cpu_s: float
    dests: dict[str, Dest] = field(default_factory=dict)
    withheld: int | None = None  # ICMP errors the routers withheld from the host for its limit

    @property
    def asked(self) -> int:
        """Answers asked of the busiest router (on the fan-out, a trunk
        router): two for every train that asked its hop (a train that
        borrowed the hop did not ask it)."""
        routers = {r for d in self.dests.values() for r in d.asked}
        return max((sum(d.asked.get(r, 0) for d in self.dests.values()) for r in routers), default=0)

    @property
    def borrowed(self) -> int:
        return sum(len(d.ages) for d in self.dests.values())

    @property
    def ages(self) -> list[float]:
        return sorted(a for d in self.dests.values() for a in d.ages)

    @property
    def trains(self) -> int:
        return sum(d.trains for d in self.dests.values())

    @property
    def per_minute(self) -> float:
        return self.trains * 60.0 / self.wall_s if self.wall_s > 0 else 0.0

    @property
    def both_share(self) -> float | None:
        hops = sum(d.hops for d in self.dests.values())
        return sum(d.both for d in self.dests.values()) / hops if hops else None


def kovrin_features(kovrin: str) -> dict[str, bool]:
    """Which of the campaign options this kovrin has, from its usage text."""
    text = subprocess.run([kovrin, "--help"], capture_output=True, text=True, timeout=30)
    usage = text.stdout + text.stderr
    wait = re.search(r"--wait\s+(\S+)", usage)
    return {"jobs": "--jobs" in usage, "budget": "--icmp-budget" in usage,
            "wait": wait is not None, "full": wait is not None and "full" in wait.group(1),
            "ask": "--ask-less" in usage, "ask_all": "--ask-all" in usage}


def read_campaign(text: str, spec, family: int) -> dict[str, Dest]:
    """Each destination's figures from a campaign's JSON Lines; spec is the
    FanoutSpec or randtree.TreeSpec it ran over (its branch_of and expect)."""
    out = {}
    for line in text.splitlines():
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if doc.get("schema") != "kovrin-campaign":
            continue
        d = Dest(target=doc["target"], complete=bool(doc.get("complete")))
        b = spec.branch_of(d.target)
        routers = spec.expect(b, family).routers if b is not None else []
        hops = len(routers)
        survey = doc.get("survey") or {}
        for train in survey.get("trains", []):
            d.trains += 1
            report = train.get("report") or {}
            borrowed = train.get("borrowed") or {}
            # Each hop a train asked drew two answers of its router (head and
            # tail); a hop it borrowed from an earlier train asked nothing.
            lent = set(borrowed.get("hops") or [])
            if borrowed:
                d.ages.append(borrowed["age_s"])
            asked = [h for h in report.get("hops", [])[:hops] if h.get("hop") not in lent]
            d.hops += hops - len(lent & set(range(hops)))
            d.both += sum(1 for h in asked if h.get("head_rtt_ms") is not None and h.get("tail_rtt_ms") is not None)
            for h in asked:
                d.asked[routers[h["hop"]]] = d.asked.get(routers[h["hop"]], 0) + 2
        summary = survey.get("survey") or {}
        d.stopped = "stopped_early" in summary
        chokes = summary.get("chokes") or []
        d.top = chokes[0]["hop"] if chokes else None
        bn = summary.get("bottleneck")
        if bn:
            d.bottleneck, d.rate = bn["hop"], bn.get("detection_rate")
        out[d.target] = d
    return out


# Linux's per-host ICMP bucket holds this many of its intervals' messages
# (the fixed burst factor behind net.ipv4.icmp_ratelimit).
ICMP_BURST = 6


def budget_bound(limits, asked: int, family: int) -> float | None:
    """The least seconds in which a router with these limits answers `asked`
    messages of the family to one host, its bucket full at the start; None
    without a per-host limit, or when the limit is the kernel's own default
    (not known here)."""
    interval_ms = limits.ratelimit_ms if family == 4 else limits.ratelimit6_ms
    if limits.ratemask == 0 or not interval_ms:
        return None
    return max(0, asked - ICMP_BURST) * interval_ms / 1000.0


def run_campaign(lab, path, argv: list[str], dests: list[str], out_base: str, timeout: float) -> tuple[int, float, float, str]:
    """Run argv in the path's host namespace through the guard; its output
    goes to OUT_BASE.jsonl, its standard error to OUT_BASE.err.  Returns
    (exit status, wall seconds, CPU seconds of the child, output)."""
    cmd = lab.sender_command(path.host, argv, dst=dests)
    with open(out_base + ".jsonl", "w") as out, open(out_base + ".err", "w") as err:
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        lab.helpers.append(proc)
        # ip netns exec, taskset and the guard each exec the next, so the
        # child is kovrin itself and its rusage is kovrin's.
        killer = threading.Timer(timeout, lambda: os.kill(proc.pid, signal.SIGKILL))
        killer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        wall = time.monotonic() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        lab.helpers.remove(proc)
    with open(out_base + ".jsonl") as f:
        text = f.read()
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime, text


def withheld_around(lab, path, argv: list[str], dests: list[str], out_base: str,
                    timeout: float) -> tuple[int, float, float, str, int | None]:
    """run_campaign, and the ICMP errors the path's routers withheld from the
    host for their limit meanwhile (withheld_by before and after; None
    when the kernel keeps no such count)."""
    before = withheld_by(path.routers)
    status, wall, cpu, text = run_campaign(lab, path, argv, dests, out_base, timeout)
    after = withheld_by(path.routers)
    return status, wall, cpu, text, None if before is None or after is None else after - before


class Table:
    """The lines a bench prints, kept to be written to DIR/table.txt."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def say(self, text: str = "") -> None:
        print(text, flush=True)
        self.lines.append(text)

    def save(self, out_dir: str) -> None:
        with open(os.path.join(out_dir, "table.txt"), "w") as f:
            f.write("\n".join(self.lines) + "\n")
        print(f"# raw outputs (JSON Lines, standard error, targets) and the table: {out_dir}")


def bottlenecks_right(dests: dict[str, Dest], spec, family: int) -> int:
    """The surveys whose bottleneck is their destination's expected hop."""
    return sum(1 for d in dests.values() if d.bottleneck == spec.expect(spec.branch_of(d.target), family).choke_hop)


def agree_rate(a: float | None, b: float | None, tolerance: float) -> bool:
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= tolerance + 1e-9


def fmt(value, spec: str = "", none: str = "-") -> str:
    return none if value is None else format(value, spec)


def run_options(ap: argparse.ArgumentParser, name: str) -> None:
    """The options of a lab campaign bench: the family, the kovrin, where the
    raw outputs go (/tmp/kvlab-NAME-<time>), the rates' tolerance."""
    ap.add_argument("--family", type=int, choices=(4, 6), default=4, help="probe the IPv4 or IPv6 destinations")
    ap.add_argument("--kovrin", default=os.path.join(REPO, "build/release/prober/kovrin"), metavar="PATH")
    ap.add_argument("--out", metavar="DIR", help=f"where the raw outputs go (default /tmp/kvlab-{name}-<time>)")
    ap.add_argument("--tolerance", type=float, default=0.2, metavar="T",
                    help="detection rates within T agree (default 0.2)")


def runnable(prog: str, given: str) -> str | None:
    """The kovrin to run (its real path), or None after saying on standard
    error why the bench cannot run: not root, or no kovrin there."""
    if os.geteuid() != 0:
        print(f"{prog}: must run as root (the lab builds namespaces)", file=sys.stderr)
        return None
    kovrin = os.path.realpath(given)
    if not os.access(kovrin, os.X_OK):
        print(f"{prog}: no kovrin at {kovrin} (cmake --build build/release)", file=sys.stderr)
        return None
    return kovrin


def main() -> int:
    ap = argparse.ArgumentParser(prog="bench/campaign", description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="1 address per branch (8 destinations), 2 trains")
    ap.add_argument("--jobs", type=int, default=8, metavar="N", help="surveys in flight in run b (default 8)")
    ap.add_argument("--trains", type=int, metavar="N", help="trains per destination (default 5, --quick 2)")
    ap.add_argument("--addrs", type=int, metavar="A", help="addresses per branch destination (default 4, --quick 1)")
    ap.add_argument("--only", nargs="+", choices=VARIANTS, metavar="NAME", help=f"of {', '.join(VARIANTS)}")
    run_options(ap, "campaign")
    ap.add_argument("--ways", action="store_true",
                    help="also run b with each way of asking less alone (--ask-less borrow, --ask-less stop) "
                         "and with --ask-all")
    a = ap.parse_args()
    kovrin = runnable(ap.prog, a.kovrin)
    if kovrin is None:
        return 1
    trains = a.trains or (2 if a.quick else 5)
    addrs = a.addrs or (1 if a.quick else 4)
    out_dir = a.out or time.strftime("/tmp/kvlab-campaign-%Y%m%d-%H%M%S")
    os.makedirs(out_dir, exist_ok=True)
    has = kovrin_features(kovrin)
    notes = []
    if not has["full"]:
        notes.append("this kovrin has no --wait full: run a uses its default wait (3 quiet seconds)")
    if not has["jobs"]:
        notes.append("this kovrin has no --jobs: run b is serial, with --wait auto only")
    if not has["budget"]:
        notes.append("this kovrin has no --icmp-budget: run b has none")

    netlab.cleanup_stale()
    table = Table()
    say = table.say

    rows = []
    per_dest = []
    failed = 0
    for name in a.only or VARIANTS:
        sc = scenarios.CATALOGUE[name]
        spec = dataclasses.replace(sc.path, addrs=addrs)
        dests = spec.destinations(a.family)
        limits_off = sc.path.icmp.ratemask == 0
        serial = ["--wait", "full"] if has["full"] else []
        side = ["--wait", "auto"] if has["wait"] else []
        if has["jobs"]:
            side += ["--jobs", str(a.jobs)]
        if limits_off and has["budget"]:
            side += ["--icmp-budget", "off"]
        results = []
        with netlab.Lab() as lab:
            path = lab.build_path(spec, tag="c")
            targets = os.path.join(out_dir, f"{name}.targets")
            with open(targets, "w") as f:
                f.write("".join(d + "\n" for d in dests))
            runs = [("a", serial), ("b", side)]
            if a.ways and has["ask"]:
                runs += [("b", side + ["--ask-less", "borrow"]), ("b", side + ["--ask-less", "stop"]),
                         ("b", side + ["--ask-all"])]
            for i, (label, options) in enumerate(runs):
                time.sleep(SETTLE_S)
                argv = [kovrin, "--trains", str(trains), *options, "--targets", targets]
                print(f"# {name} {label}: {' '.join(argv[1:])}", file=sys.stderr, flush=True)
                status, wall, cpu, text, withheld = withheld_around(
                    lab, path, argv, dests, os.path.join(out_dir, f"{name}-{label}{i if i > 1 else ''}"),
                    timeout=60 + RUN_S_PER_TRAIN * trains * len(dests))
                failed += status != 0
                results.append(Result(f"{label}: {' '.join(options) or '(defaults)'}", status, wall, cpu,
                                      read_campaign(text, spec, a.family), withheld))
        rows.append((name, spec, results))

    say(f"fan-out campaign: {len(dests)} destinations x {trains} trains, IPv{a.family}; {kovrin}")
    for note in notes:
        say(f"# {note}")
    say(f"{'variant':15} {'run':58} {'exit':>4} {'wall_s':>7} {'trains':>6} {'per_min':>7} {'dest_min':>8} "
        f"{'x/a':>6} {'both_ans':>8} {'cpu_s':>6} {'bn_right':>8}")
    for name, spec, results in rows:
        base = results[0].wall_s
        for r in results:
            right = bottlenecks_right(r.dests, spec, a.family)
            # Destinations a minute, over a's: the same destinations in both.
            ratio = f"{base / r.wall_s:.2f}" if r is not results[0] and r.wall_s > 0 else "-"
            say(f"{name:15} {r.label:58} {r.status:4} {r.wall_s:7.1f} {r.trains:6} {r.per_minute:7.1f} "
                f"{len(r.dests) * 60.0 / r.wall_s if r.wall_s > 0 else 0.0:8.2f} {ratio:>6} "
                f"{fmt(r.both_share and r.both_share * 100, '.1f'):>7}% {r.cpu_s:6.2f} "
                f"{right:>4}/{len(r.dests):<3}")
    say()
    say("what the routers were asked: answers asked of the busiest router, the ICMP errors every router withheld "
        "for its per-host limit (OutRateLimitHost, Icmp6OutRateLimitHost), and the least time the routers' "
        "budgets allow for those answers (their buckets full at the start)")
    say(f"{'variant':15} {'run':58} {'asked':>6} {'withheld':>8} {'bound_s':>7} {'wall/bound':>10} "
        f"{'borrowed':>8} {'age_med':>7} {'age_max':>7} {'stopped':>7}")
    for name, spec, results in rows:
        for r in results:
            bound = budget_bound(spec.icmp, r.asked, a.family)
            ages = r.ages
            say(f"{name:15} {r.label:58} {r.asked:6} {fmt(r.withheld):>8} {fmt(bound, '.1f'):>7} "
                f"{fmt(bound and r.wall_s / bound, '.2f'):>10} {r.borrowed:8} "
                f"{fmt(ages[len(ages) // 2] if ages else None, '.1f'):>7} {fmt(ages[-1] if ages else None, '.1f'):>7} "
                f"{sum(d.stopped for d in r.dests.values()):7}")
    say()
    say(f"agreement of a and each later run per destination: top choke point, bottleneck hop, its detection rate "
        f"(within {a.tolerance:g})")
    for name, spec, results in rows:
        ra = results[0]
        for rb in results[1:]:
            counts = [0, 0, 0]
            for target in spec.destinations(a.family):
                da, db = ra.dests.get(target, Dest(target)), rb.dests.get(target, Dest(target))
                same = (da.top == db.top, da.bottleneck == db.bottleneck, agree_rate(da.rate, db.rate, a.tolerance))
                counts = [c + s for c, s in zip(counts, same)]
                b = spec.branch_of(target)
                ways = rb.label.split("--jobs")[-1].split(maxsplit=1)[1:] or ["(defaults)"]
                per_dest.append(f"{name:15} {ways[0][:24]:24} {target:15} {b:>2} "
                                f"{fmt(spec.expect(b, a.family).choke_hop):>3}  "
                                f"{fmt(da.top):>3} {fmt(da.bottleneck):>3} {fmt(da.rate, '.2f'):>5}  "
                                f"{fmt(db.top):>3} {fmt(db.bottleneck):>3} {fmt(db.rate, '.2f'):>5}  "
                                + " ".join("yes" if s else "NO " for s in same))
            n = len(spec.destinations(a.family))
            say(f"{name:15} {rb.label:58} top choke {counts[0]}/{n}, bottleneck hop {counts[1]}/{n}, "
                f"detection rate {counts[2]}/{n}")
    say()
    say(f"{'variant':15} {'run':24} {'destination':15} {'br':>2} {'exp':>3}  {'a: top bn rate':>15}  "
        f"{'x: top bn rate':>15}  agree: top bn rate")
    for row in per_dest:
        say(row)
    table.save(out_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
