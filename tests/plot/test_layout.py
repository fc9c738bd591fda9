"""kovrin-plot's pictures read at a glance: the gaps and the rate estimates
lie in panels of their own that do not overlap (so their curves can neither
cross nor cover each other), no two texts overlap (a label over a tick, two
tick labels, two rows of labels), and every label written beside a hop lies
inside its own panel, away from the other panel's axis.  On the README's
pictures and the survey variants."""

import itertools
import json
from pathlib import Path
from typing import Any

import pytest

from variants import variant

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parents[1] / "examples"


def texts(fig: Any) -> list[tuple[Any, Any]]:
    """Every text drawn, with the box it covers on the picture."""
    renderer = fig.canvas.get_renderer()
    found = []
    for ax in fig.axes:
        found += [ax.title, ax.xaxis.label, ax.yaxis.label, *ax.texts]
        for axis in (ax.xaxis, ax.yaxis):
            for tick in axis.get_major_ticks() + axis.get_minor_ticks():
                # Only the ticks inside the axis' limits are drawn.
                lo, hi = sorted(axis.get_view_interval())
                if lo <= tick.get_loc() <= hi:
                    found += [tick.label1, tick.label2]
    for legend in fig.legends:
        found += legend.get_texts()
    # A slanted text's upright box covers its neighbours' by nature: such
    # hop names are left out.
    return [(t, t.get_window_extent(renderer).shrunk(0.98, 0.9)) for t in found
            if t.get_visible() and t.get_text().strip() and t.get_rotation() == 0]


def faults(fig: Any) -> list[str]:
    from matplotlib.text import Annotation
    found = []
    fig.canvas.draw()
    panels = {ax.get_ylabel().split()[0]: ax for ax in fig.axes if ax.get_ylabel()}
    gap, rate = panels.get("gap"), panels.get("rate")
    if gap is None or rate is None:
        return [f"no gap panel and rate panel apart, only {sorted(panels)}"]
    renderer = fig.canvas.get_renderer()
    if gap.get_window_extent(renderer).overlaps(rate.get_window_extent(renderer)):
        found.append("the gap and the rate panels overlap")
    for line in gap.get_lines() + rate.get_lines():
        label = line.get_label()
        if "rate" in label and line.axes is not rate or "gap" in label and line.axes is not gap:
            found.append(f"{label!r} is drawn in the wrong panel")
    drawn = texts(fig)
    for (a, box_a), (b, box_b) in itertools.combinations(drawn, 2):
        if box_a.overlaps(box_b):
            found.append(f"{a.get_text()!r} overlaps {b.get_text()!r}")
    for t, box in drawn:
        if isinstance(t, Annotation):
            frame = t.axes.get_window_extent(renderer)
            if not (frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1):
                found.append(f"{t.get_text()!r} runs out of its panel")
    return found


DOCUMENTS = [*sorted(p.name for p in EXAMPLES.glob("survey-*.json")), "survey-answers.json", "ipv6-report.json",
             "own-link", "differing", "no-choke", "one-run", "within-noise"]


@pytest.mark.parametrize("name", DOCUMENTS)
def test_layout(package, answers, name):
    from kovrin_plot.survey import Picture
    if name.endswith(".json"):
        doc = json.loads(((EXAMPLES if name.startswith("survey-") and name != "survey-answers.json" else HERE)
                          / name).read_text())
    else:
        doc = variant(answers, name)
    assert faults(Picture(doc).figure(None)) == []
