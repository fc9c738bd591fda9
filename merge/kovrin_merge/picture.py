"""The summary's picture: where the bottlenecks lie by hop and by place,
inside or between ASes, per vantage point and all together, and the rate
estimates' distributions (a curve per vantage point and one for all).  PNG
or SVG by the file's ending; the same input draws the same file."""

from __future__ import annotations

import math
import os
from collections import Counter
from typing import Any, Callable, Sequence

from .summary import Summary
from .tally import PLACES, RELATIONS, Tally

Rows = list[tuple[str, Tally]]


def axis_number(value: float, _pos: object = None) -> str:
    """A tick of a logarithmic axis as plain text: 0.5, 20, 1 000."""
    if value >= 1:
        return f"{value:,.0f}".replace(",", "\u2009")
    return f"{value:.2g}"


def draw_summary(summary: Summary, out: str) -> None:
    """Draws the summary into the file `out` (.png or .svg)."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "kovrin"
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    every, each = summary.tallies()
    rows: Rows = [("all", every)] + list(each.items())
    fig = Figure(figsize=(12, 8.5 + 0.25 * len(rows)), dpi=100)
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(2, 2, hspace=0.45, wspace=0.3, left=0.1, right=0.97, top=0.9, bottom=0.08)
    colours = matplotlib.colormaps["tab10"].colors

    by_hop(fig.add_subplot(grid[0, 0]), each, summary.hops(), colours)
    shares(fig.add_subplot(grid[0, 1]), rows, "where the bottleneck lies",
           [(p, label.split(" (")[0]) for p, label in PLACES], lambda t: t.places, colours)
    shares(fig.add_subplot(grid[1, 0]), rows, "the AS of its hop against the hop before it",
           RELATIONS, lambda t: t.relations, colours)
    rate_curves(fig.add_subplot(grid[1, 1]), rows, every, colours)

    fig.suptitle(f"kovrin campaign summary: {every.total} destinations from {len(each)} vantage points, "
                 f"{every.located} with a bottleneck at a hop", fontsize=11, parse_math=False)
    fmt = os.path.splitext(out)[1][1:].lower()
    fig.savefig(out, format=fmt, metadata={"Date": None} if fmt == "svg" else {"Software": None})


def by_hop(ax: Any, each: dict[str, Tally], hops: int, colours: Sequence[Any]) -> None:
    """The located bottlenecks by hop, a bar a hop stacked by vantage point."""
    from matplotlib import ticker

    below = [0] * hops
    for n, (name, tally) in enumerate(list(each.items())):
        counts = [tally.hops[h] for h in range(hops)]
        ax.bar(range(hops), counts, bottom=below, color=colours[n % 10], label=name)
        below = [a + b for a, b in zip(below, counts)]
    ax.set_xticks(range(hops))
    ax.set_xticklabels([f"{h:02d}" for h in range(hops)], fontsize=8)
    ax.set_xlabel("hop of the bottleneck")
    ax.set_ylabel("destinations")
    ax.yaxis.set_major_locator(ticker.MaxNLocator(integer=True))
    ax.set_ylim(0, max(1, max(below, default=0)) * 1.2)     # room for the key above the bars
    ax.set_title("by hop", fontsize=10)
    if each and hops:
        ax.legend(fontsize=7, ncol=max(1, len(each) // 8), frameon=False)


def shares(ax: Any, rows: Rows, title: str, classes: Sequence[tuple[str, str]],
           counts: Callable[[Tally], Counter[str]], colours: Sequence[Any]) -> None:
    """A bar a row (all, then each vantage point), split by class, as
    shares of its located bottlenecks; the count beside it."""
    names = [name for name, _ in rows]
    for r, (name, tally) in enumerate(rows):
        total = sum(counts(tally).get(c, 0) for c, _ in classes)
        left = 0.0
        for k, (c, label) in enumerate(classes):
            width = counts(tally).get(c, 0) / total if total else 0
            ax.barh(r, width, left=left, color=colours[k], label=label if r == 0 else None)
            left += width
        ax.text(1.01, r, str(total), va="center", fontsize=8)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(names, fontsize=8, parse_math=False)
    ax.invert_yaxis()
    ax.set_xlim(0, 1)
    ax.set_xlabel("share of the destinations with a bottleneck (their number at the right)")
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=7, loc="lower center", bbox_to_anchor=(0.5, 1.06), ncol=len(classes), frameon=False)


def rate_curves(ax: Any, rows: Rows, every: Tally, colours: Sequence[Any]) -> None:
    """The rate estimates' distributions: all in black, then a curve per
    vantage point, on a logarithmic axis."""
    from matplotlib import ticker

    for n, (name, tally) in enumerate(rows):
        rates = sorted(tally.rates)
        if rates:
            # From 0 at the smallest rate, up by 1/n at each.
            ax.step([rates[0]] + rates, [0] + [(k + 1) / len(rates) for k in range(len(rates))], where="post",
                    color="black" if n == 0 else colours[(n - 1) % 10], linewidth=2.2 if n == 0 else 1.2,
                    label=f"{name} ({len(rates)})")
    if every.rates:
        # A decade at least, so that the ticks stay plain numbers.
        lo, hi = math.log10(min(every.rates)), math.log10(max(every.rates))
        middle, half = (lo + hi) / 2, max(0.5, (hi - lo) / 2 + 0.1)
        ax.set_xscale("log")
        ax.set_xlim(10 ** (middle - half), 10 ** (middle + half))
        ax.xaxis.set_major_formatter(ticker.FuncFormatter(axis_number))
        ax.xaxis.set_minor_formatter(ticker.FuncFormatter(
            lambda v, _pos: axis_number(v) if f"{v:e}"[0] in "25" and hi - lo < 2 else ""))
        ax.legend(fontsize=7, frameon=False, loc="lower right")
    else:
        ax.text(0.5, 0.5, "no rate estimates", ha="center", va="center", transform=ax.transAxes)
    ax.set_ylim(0, 1.02)
    ax.set_xlabel("rate estimate of the bottleneck, Mbit/s")
    ax.set_ylabel("share of the destinations")
    ax.set_title("rate estimates (CDF)", fontsize=10)
    ax.grid(True, which="both", linewidth=0.3, alpha=0.6)
