#!/usr/bin/env python3
"""What asking only around the steps ("focus") would save, replayed on
recorded campaigns.

    bench/focus_replay.py FILE.jsonl...

FILE is a campaign's JSON Lines output (bench/campaign and bench/randtree
keep them).  For each, the answers asked of every router are counted twice:
as the campaign asked them (two for each hop a train asked; none for a hop
it borrowed), and as a focused campaign would have: once two of a
destination's trains in a row labelled the same hops, each later train asks
only the hops beside those steps (c-1, c and c+1), its last router and one
check hop that rotates over the route, of the hops it asked.  It prints the
busiest router of each and the least time its budget allows for what it
was asked (the kernel's default: a burst of 6, then one a second), which is
what bounds a campaign behind routers with those limits.
"""

from __future__ import annotations

import json
import os
import sys
from collections import Counter

ICMP_BURST = 6


def labelled(report: dict) -> frozenset[int]:
    return frozenset(h["hop"] for h in report["hops"] if (h.get("detection") or {}).get("rank"))


def replay(path: str, focus: bool) -> Counter:
    """Answers asked of each router over the campaign in path."""
    asked: Counter = Counter()
    with open(path) as f:
        for line in f:
            survey = (json.loads(line).get("survey") or {})
            agreed = previous = None
            for i, train in enumerate(survey.get("trains") or []):
                report = train.get("report")
                if train.get("failure") or not report:
                    continue
                hops = report["hops"]
                last = len(hops) - 1
                first = ((train.get("borrowed") or {}).get("first_ttl") or 1) - 1
                ask = set(range(first, last + 1))
                if focus and agreed is not None:
                    around = {last, i % (last + 1)}
                    for c in agreed:
                        around |= {c - 1, c, c + 1}
                    ask &= around
                for k in ask:
                    if hops[k].get("router"):
                        asked[hops[k]["router"]] += 2
                now = labelled(report)
                if agreed is None and previous == now:
                    agreed = now
                previous = now
    return asked


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    print(f"{'campaign':40} {'focus':5} {'busiest router':18} {'asked':>5} {'bound_s':>7}")
    for path in sys.argv[1:]:
        name = os.path.join(os.path.basename(os.path.dirname(path)), os.path.basename(path))
        for focus in (False, True):
            counts = replay(path, focus)
            router, n = counts.most_common(1)[0] if counts else ("-", 0)
            print(f"{name[-40:]:40} {'yes' if focus else 'no':5} {router:18} {n:5} {max(0, n - ICMP_BURST):7}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
