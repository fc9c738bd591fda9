"""The CPU steering figures: how fast a bare sendto loop leaves the host of a
1-router and of an 8-router path, each with a 10 Mbit/s link at its far end,
with the routers' receive processing on the sender's CPU (RPS off) and
steered to the other CPU (RPS on).  `kvlab steering` prints them and the lab
check `lab_steering` holds them to STEERING_RATIO.
"""

from __future__ import annotations

import time

from kvlab import netlab
from kvlab.pathspec import BuiltPath, LabError, LinkSpec, PathSpec

STEERING_RATIO = 1.30         # long-path / short-path send interval with steering

SHORT = PathSpec(routers=1, links={1: LinkSpec(rate_bit=10_000_000)})
LONG = PathSpec(routers=8, links={8: LinkSpec(rate_bit=10_000_000)})


def send_interval(lab: netlab.Lab, path: BuiltPath, count: int = 1000, size: int = 500, repeats: int = 3) -> float:
    """Best median interval (us) of a bare sendto loop from the path's host."""
    argv = netlab.sendloop_argv(path.dest_addr, count, size, lab.tools_dir)
    best: float | None = None
    for _ in range(repeats):
        proc = lab.run_sender(path.host, argv, timeout=60)
        if proc.returncode != 0:
            raise LabError(f"sendloop failed: {proc.stderr.strip()}")
        fields = proc.stdout.split()
        median = float(fields[fields.index("median_us") + 1])
        best = median if best is None else min(best, median)
        time.sleep(0.3)   # let the bottleneck queue drain
    assert best is not None   # repeats > 0
    return best


def measure(lab: netlab.Lab, short: BuiltPath | None = None, long_: BuiltPath | None = None) -> dict[bool, tuple[float, float]]:
    """RPS off / on -> (1-router, 8-router) send interval in us.  The paths
    are built here unless given; they are left with RPS on."""
    short = short or lab.build_path(SHORT, tag="s1")
    long_ = long_ or lab.build_path(LONG, tag="s8")
    figures = {}
    for rps in (False, True):
        for p in (short, long_):
            lab.set_rps(p, rps)
        figures[rps] = (send_interval(lab, short), send_interval(lab, long_))
    return figures


def describe(figures: dict[bool, tuple[float, float]]) -> str:
    return ("bare sendto loop, median interval per packet (us), 1 router / 8 routers: "
            f"without steering {figures[False][0]:.2f} / {figures[False][1]:.2f}, "
            f"with steering {figures[True][0]:.2f} / {figures[True][1]:.2f}")


def problem(figures: dict[bool, tuple[float, float]]) -> str | None:
    """Why the figures fail the steering check, None when they pass."""
    s, l = figures[True]
    if l > STEERING_RATIO * s:
        return f"with steering the 8-router path sends at {l:.2f} us vs {s:.2f} us"
    return None
