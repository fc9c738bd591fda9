"""The texts and logarithmic axes both pictures write, and how a picture is saved."""

import math
import os
from collections.abc import Sequence
from typing import Any

Figure = Any  # matplotlib's, which Debian ships without type information


def number(value: float) -> str:
    """Three significant digits, trailing zeros kept (11.0, 8.85), whole from 100."""
    return f"{value:.0f}" if value >= 99.95 else f"{value:#.3g}".rstrip(".")


def mbit(rate: float) -> str:
    return f"{number(rate)} Mbit/s"


def figures(rate: float | None, bound: float | None, kind: str | None = None) -> str:
    """A rate estimate and the text report's bound, each named: the estimate
    counts every byte of the train with its link overhead, the bound the load
    bytes alone, so the two differ by design and must not be mistaken."""
    written = None if bound is None else " ".join([f"bound {number(bound)}"] + ([kind] if kind else []))
    if rate is None:
        return "" if written is None else f"{written} Mbit/s"
    return f"rate estimate {mbit(rate)}" + (f" ({written})" if written else "")


def percent(share: float) -> str:
    return f"{share * 100:.0f} %"


def axis_number(value: float, _pos: Any = None) -> str:
    """A tick of a logarithmic axis as plain text: 0.5, 20, 1 000, 20 000."""
    if value >= 1:
        return f"{value:,.0f}".replace(",", "\u2009")
    return f"{value:.2g}"


def log_limits(values: Sequence[float | None], bottom: float, top: float) -> tuple[float, float]:
    """Limits of a logarithmic axis that put the values between the fractions
    bottom and top of its height (at least a decade between them)."""
    shown = [v for v in values if v is not None and v > 0]
    lo, hi = (min(shown), max(shown)) if shown else (1.0, 10.0)
    lo, hi = math.log10(lo), math.log10(hi)
    if hi - lo < 1:
        lo, hi = (lo + hi - 1) / 2, (lo + hi + 1) / 2
    whole_span = (hi - lo) / (top - bottom)
    low = lo - bottom * whole_span
    return 10 ** low, 10 ** (low + whole_span)


def fraction(value: float, limits: tuple[float, float]) -> float:
    """Where a value lies on a logarithmic axis, as a fraction of its height."""
    low, high = (math.log10(v) for v in limits)
    return (math.log10(value) - low) / (high - low)


def log_ticks(axis: Any, limits: tuple[float, float], room: float) -> None:
    """Ticks at 1, 2 and 5 times the powers of ten (only at the powers when
    the axis spans more than room decades), written as plain numbers."""
    from matplotlib import ticker
    decades = math.log10(limits[1] / limits[0])
    axis.set_major_locator(ticker.LogLocator(base=10, subs=(1.0,) if decades > room else (1.0, 2.0, 5.0)))
    axis.set_major_formatter(ticker.FuncFormatter(axis_number))
    axis.set_minor_formatter(ticker.NullFormatter())


def save(fig: Figure, out: str) -> None:
    """The picture in the format its name ends in, without a date or the
    drawing program's name, so the same input gives the same file."""
    fmt = os.path.splitext(out)[1][1:].lower()
    metadata = {"Date": None} if fmt == "svg" else {"Software": None}
    fig.savefig(out, format=fmt, metadata=metadata)
