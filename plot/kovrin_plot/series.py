"""plot-series: draws what a dashboard of kovrin-exporter's metrics shows,
from Prometheus's range queries, where no Grafana is at hand.

    plot-series SERIES.json OUT.png|OUT.svg

SERIES.json holds the answers of /api/v1/query_range for
kovrin_bottleneck_rate_bytes_per_second ("rate") and kovrin_bottleneck_ttl
("ttl"), and optionally "marks": [[unix time, label], ...] drawn as
vertical lines (a change made to the paths).  Two panels on one time axis:
each target's bottleneck rate estimate in Mbit/s, and its bottleneck's TTL.
"""

import json
import sys
from typing import Any

Series = dict[str, tuple[list[float], list[float]]]  # target -> (unix times, values)
Axes = Any  # matplotlib's


def series(answer: Any) -> Series:
    """target -> ([unix times], [values]) of a range query's matrix."""
    out = {}
    for s in answer.get("data", {}).get("result", []):
        target = s.get("metric", {}).get("target", "?")
        times = [float(t) for t, _ in s.get("values", [])]
        values = [float(v) for _, v in s.get("values", [])]
        out[target] = (times, values)
    return out


def rate_panel(ax: Axes, rate: Series, zero: float) -> None:
    """Each target's bottleneck rate estimate in Mbit/s, from zero up."""
    for target in sorted(rate):
        times, values = rate[target]
        ax.step([t - zero for t in times], [v * 8 / 1e6 for v in values], where="post", label=target)


def ttl_panel(ax: Axes, ttl: Series, zero: float) -> None:
    """Each target's bottleneck TTL."""
    for target in sorted(ttl):
        times, values = ttl[target]
        ax.step([t - zero for t in times], values, where="post", label=target)


def marks(top: Axes, bottom: Axes, doc: Any, zero: float) -> None:
    """A dashed line through both panels at each change made to the paths,
    named at the foot of the upper one."""
    for when, label in doc.get("marks", []):
        for ax in (top, bottom):
            ax.axvline(float(when) - zero, color="0.4", linestyle="--", linewidth=1)
        top.annotate(label, (float(when) - zero, 0.0), xycoords=("data", "axes fraction"), xytext=(-4, 6),
                     textcoords="offset points", fontsize=8, color="0.3", ha="right")


def axes(top: Axes, bottom: Axes, rate: Series, ttl: Series) -> None:
    """The panels' names, limits and keys."""
    top.set_ylabel("bottleneck rate estimate, Mbit/s")
    top.set_ylim(bottom=0, top=max((v * 8 / 1e6 for _, vs in rate.values() for v in vs), default=1) * 1.25)
    top.legend(loc="upper left", fontsize=8)
    top.set_title("kovrin-exporter, as Prometheus stored it")
    bottom.set_ylabel("bottleneck TTL")
    bottom.set_xlabel("seconds since the first sample")
    bottom.yaxis.get_major_locator().set_params(integer=True)
    ttls = [v for _, vs in ttl.values() for v in vs]
    if ttls:
        bottom.set_ylim(min(ttls) - 0.5, max(ttls) + 1.0)
    bottom.legend(loc="upper left", fontsize=8)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        sys.stderr.write("usage: plot-series SERIES.json OUT.png|OUT.svg\n")
        return 2
    try:
        with open(argv[1]) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"plot-series: {argv[1]}: {e}\n")
        return 1
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rate, ttl = series(doc.get("rate", {})), series(doc.get("ttl", {}))
    starts = [t[0] for t, _ in list(rate.values()) + list(ttl.values()) if t]
    if not starts:
        sys.stderr.write(f"plot-series: {argv[1]}: no samples\n")
        return 1
    zero = min(starts)
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5), height_ratios=[3, 2])
    rate_panel(top, rate, zero)
    ttl_panel(bottom, ttl, zero)
    marks(top, bottom, doc, zero)
    axes(top, bottom, rate, ttl)
    fig.tight_layout()
    fig.savefig(argv[2])
    return 0
