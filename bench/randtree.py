"""Campaigns over a random tree of the lab against full serial surveys (run as root).

    bench/randtree [--seed S] [--quick] [--leaves L] [--addrs A] [--trains N]
                   [--jobs N] [--family 4|6] [--kovrin PATH] [--out DIR]
                   [--tolerance T]

Builds the random tree of seed S (kvlab.randtree.random_tree; default seed
1, 25 leaves of 4 addresses: 100 destinations, every router with the
kernel's default ICMP limits, the tree's cross traffic running through every
run) and runs campaigns over all its destinations on that one built tree,
inside its host namespace through the lab's guard, each after the routers'
ICMP buckets have refilled:

  a  the serial reference: full surveys, `--wait full --jobs 1` (a kovrin
     without those options runs its own serial campaign with its default
     wait, and the table says so);
  b  the default campaign: `--jobs N` (default 8), default wait and budget;
  c  `--ask-all --jobs N`, when this kovrin has --ask-all.

It prints, with the seed, one row per run: wall time, trains, destinations a
minute and its ratio to run a; the surveys whose bottleneck is the tree's
expected hop; the answers asked of the busiest router
(from the campaign's lines: two for every train hop that measured it, none
for a hop the train borrowed) and which router that is; the ICMP errors all
routers withheld from the host for their per-host limit during the run
(OutRateLimitHost / Icmp6OutRateLimitHost, read in every router's namespace
before and after); the least time the busiest router's budget allows for
what it was asked (its bucket full at the start: asked less the burst of 6,
one a second) and the run's wall time over it.  Then, for b (and c) against
a, per destination: the same bottleneck hop, and its detection rate within
--tolerance (default 0.2: one train in five of a 5-train survey); the share
of destinations agreeing on both (target 97 %) and every disagreement with
the tree's expected hop.  --quick: 10 leaves of one address, 2 trains.  The
raw JSON Lines, their standard error, the targets and the table are kept in
DIR (default /tmp/kvlab-randtree-<time>), whose path is printed.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

from campaign import (RUN_S_PER_TRAIN, SETTLE_S, Dest, Table, agree_rate, bottlenecks_right, budget_bound, fmt,
                      kovrin_features, read_campaign, run_options, runnable, withheld_around)
from kvlab import netlab
from kvlab.randtree import KINDS, random_tree

DEFAULT_SEED = 1
TARGET_SHARE = 0.97


def busiest(dests: dict[str, Dest]) -> tuple[str | None, int]:
    """The router asked for the most answers over a run, and how many."""
    total: dict[str, int] = {}
    for d in dests.values():
        for addr, n in d.asked.items():
            total[addr] = total.get(addr, 0) + n
    if not total:
        return None, 0
    addr = max(total, key=lambda a: (total[a], a))
    return addr, total[addr]


def agreement(spec, ref: dict[str, Dest], run: dict[str, Dest], targets: list[str], family: int,
              tolerance: float) -> tuple[int, list[str]]:
    """How many targets the run and the reference agree on (bottleneck hop,
    and its detection rate within tolerance), and a line for each other."""
    same, lines = 0, []
    for t in targets:
        da, dr = ref.get(t, Dest(t)), run.get(t, Dest(t))
        if da.bottleneck == dr.bottleneck and agree_rate(da.rate, dr.rate, tolerance):
            same += 1
            continue
        leaf = spec.branch_of(t)
        lines.append(f"  {t:22} leaf {leaf:>3} expected {fmt(spec.expect(leaf, family).choke_hop):>3}   "
                     f"a: {fmt(da.bottleneck):>3} {fmt(da.rate, '.2f'):>5}   run: {fmt(dr.bottleneck):>3} "
                     f"{fmt(dr.rate, '.2f'):>5}")
    return same, lines


def earlier_serial(folder: str, options: list[str], spec, family: int):
    """Run a as an earlier run of this bench left it in folder: its lines
    (a.jsonl) and, from its table, its exit status, wall time and withheld
    count."""
    with open(os.path.join(folder, "a.jsonl")) as f:
        text = f.read()
    with open(os.path.join(folder, "table.txt")) as f:
        row = next(line.split() for line in f if line.split()[1:2] == ["a:"])
    # seed, "a:", the options..., exit, wall_s, trains, dest/min, x_a ("-"
    # for run a), ..., withheld, bound_s, wall/bound.
    at = row.index("-", 2) - 4
    status, wall, withheld = int(row[at]), float(row[at + 1]), row[-3]
    return ("a", options, status, wall, read_campaign(text, spec, family),
            None if withheld == "-" else int(withheld))


def main() -> int:
    ap = argparse.ArgumentParser(prog="bench/randtree", description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED, metavar="S", help=f"the tree's seed (default {DEFAULT_SEED})")
    ap.add_argument("--quick", action="store_true", help="10 leaves of one address, 2 trains")
    ap.add_argument("--leaves", type=int, metavar="L", help="leaves of the tree (default 25, --quick 10)")
    ap.add_argument("--addrs", type=int, metavar="A", help="addresses per leaf (default 4, --quick 1)")
    ap.add_argument("--trains", type=int, metavar="N", help="trains per destination (default 5, --quick 2)")
    ap.add_argument("--jobs", type=int, default=8, metavar="N", help="surveys in flight in runs b and c (default 8)")
    ap.add_argument("--serial-from", metavar="DIR",
                    help="take run a from an earlier bench/randtree run of the same tree and trains (its --out "
                         "DIR): the serial reference does not change with the prober's ways of asking less")
    ap.add_argument("--no-ask-all", action="store_true", help="leave run c out")
    run_options(ap, "randtree")
    a = ap.parse_args()
    kovrin = runnable(ap.prog, a.kovrin)
    if kovrin is None:
        return 1
    trains = a.trains or (2 if a.quick else 5)
    spec = random_tree(a.seed, leaves=a.leaves or (10 if a.quick else 25), addrs=a.addrs or (1 if a.quick else 4))
    targets = spec.destinations(a.family)
    out_dir = a.out or time.strftime("/tmp/kvlab-randtree-%Y%m%d-%H%M%S")
    os.makedirs(out_dir, exist_ok=True)
    has = kovrin_features(kovrin)
    version = subprocess.run([kovrin, "--version"], capture_output=True, text=True, timeout=30).stdout.strip()
    notes = []
    serial = ["--wait", "full"] if has["full"] else []
    side = []
    if has["jobs"]:
        serial += ["--jobs", "1"]
        side += ["--jobs", str(a.jobs)]
    else:
        notes.append("this kovrin has no --jobs: runs b and c are serial")
    if not has["full"]:
        notes.append("this kovrin has no --wait full: run a uses its default wait")
    variants = [("a", serial), ("b", side)]
    if a.no_ask_all:
        pass
    elif has["ask_all"]:
        variants.append(("c", ["--ask-all", *side]))
    else:
        notes.append("this kovrin has no --ask-all: no run c")

    netlab.cleanup_stale()
    table = Table()
    say = table.say

    tfile = os.path.join(out_dir, "targets")
    with open(tfile, "w") as f:
        f.write("".join(t + "\n" for t in targets))
    results = []
    failed = 0
    with netlab.Lab() as lab:
        t0 = time.monotonic()
        path = lab.build_path(spec, tag="t")
        build_s = time.monotonic() - t0
        namespaces = 1 + spec.routers + len(spec.leaves)
        for label, options in variants:
            if label == "a" and a.serial_from:
                results.append(earlier_serial(a.serial_from, options, spec, a.family))
                continue
            time.sleep(SETTLE_S)
            argv = [kovrin, "--trains", str(trains), *options, "--targets", tfile]
            print(f"# seed {a.seed} run {label}: {' '.join(argv[1:])}", file=sys.stderr, flush=True)
            with lab.lasting_cross_traffic(path):
                status, wall, _, text, withheld = withheld_around(
                    lab, path, argv, targets, os.path.join(out_dir, label),
                    timeout=60 + RUN_S_PER_TRAIN * trains * len(targets))
            failed += status != 0
            results.append((label, options, status, wall, read_campaign(text, spec, a.family), withheld))

    kinds = spec.kinds()
    say(f"random tree, seed {a.seed}: {len(targets)} destinations ({len(spec.leaves)} leaves x {spec.addrs}), "
        f"{spec.routers} routers, forks at depths {','.join(map(str, sorted(spec.fork_depths())))}, "
        f"{namespaces} namespaces built in {build_s:.1f} s; {trains} trains, IPv{a.family}; {kovrin} ({version})")
    say(f"seed {a.seed}: leaves by kind: " + ", ".join(f"{k} {len(kinds[k])}" for k in KINDS)
        + f"; shaped links {len(spec.links)}, cross traffic {spec.cross.rate_bit / 1e6:g} Mbit/s on link "
        f"{spec.cross.link}")
    for note in notes:
        say(f"# {note}")
    say(f"{'seed':>6} {'run':34} {'exit':>4} {'wall_s':>7} {'trains':>6} {'dest/min':>8} {'x_a':>5} "
        f"{'bn_right':>8} {'busiest router':>16} {'asked':>6} {'withheld':>8} {'bound_s':>7} {'wall/bound':>10}")
    base = None
    for label, options, status, wall, dests, withheld in results:
        done = sum(1 for d in dests.values() if d.complete)
        per_min = done * 60.0 / wall if wall > 0 else 0.0
        base = per_min if base is None else base
        router, asked = busiest(dests)
        bound = budget_bound(spec.icmp, asked, a.family)
        ratio = f"{per_min / base:.2f}" if label != "a" and base else "-"
        run_name = f"{label}: {' '.join(options) or '(defaults)'}"
        right = bottlenecks_right(dests, spec, a.family)
        say(f"{a.seed:>6} {run_name:34} {status:4} {wall:7.1f} {sum(d.trains for d in dests.values()):6} "
            f"{per_min:8.2f} {ratio:>5} {right:>4}/{len(targets):<3} {fmt(router):>16} {asked:6} {fmt(withheld):>8} "
            f"{fmt(bound, '.1f'):>7} {fmt(bound and wall / bound, '.2f'):>10}")
    say()
    ref = results[0][4]
    for label, options, _, _, dests, _ in results[1:]:
        same, diff = agreement(spec, ref, dests, targets, a.family, a.tolerance)
        share = same / len(targets)
        say(f"seed {a.seed}: {label} against a: bottleneck hop and detection rate (within {a.tolerance:g}) agree "
            f"on {same}/{len(targets)} destinations ({share * 100:.1f} %, target {TARGET_SHARE * 100:.0f} %)"
            + ("" if share >= TARGET_SHARE else " BELOW TARGET"))
        for line in diff:
            say(line)
    table.save(out_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
