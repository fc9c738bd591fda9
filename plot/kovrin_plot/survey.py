"""The picture of a kovrin report or survey, per hop: the gaps in the upper
panel, the rate estimates in the lower one, the answers (the survey's
bottleneck, the edge analysis, the choke points) marked and labelled."""

import statistics
from dataclasses import dataclass, field
from typing import Any

from .inputs import (BadDocument, Json, a_figure, an_array, an_object, finite, member, optional_text, shown, text,
                     whole)
from .labels import Figure, figures, fraction, log_limits, log_ticks, mbit, percent, save

OWN_LINK = -0.8  # where the host's own link is drawn, left of hop 0

Axes = Any  # matplotlib's
Choke = tuple[int, int, float]  # rank, hop, detection rate
Quartiles = tuple[float, float]


def median(values: list[Any]) -> Any:
    return statistics.median(values) if values else None


class Hop:
    """What the picture takes from one hop of a report."""

    def __init__(self, h: Json, path: str):
        h = an_object(h, path)
        self.gap = whole(*member(h, "gap_us", path))
        # A rate estimate is null without a gap; the writer spells one that is
        # not finite as a string.  Neither is drawn.
        rate, where = h.get("rate_estimate_mbit"), f"{path}.rate_estimate_mbit"
        self.rate = None if rate is None or rate in ("inf", "-inf", "nan") else finite(rate, where, positive=True)
        self.router = optional_text(h.get("router"), f"{path}.router")
        self.name = optional_text(h.get("name"), f"{path}.name")  # with -x
        # Without detection, none of these.
        self.cleaned: int | None = None
        self.choke: tuple[int, int] | None = None
        self.bound: float | None = None
        self.kind: str | None = None
        if h.get("detection") is not None:
            where = f"{path}.detection"
            detection = an_object(h["detection"], where)
            self.cleaned = whole(*member(detection, "cleaned_gap_us", where))
            # The bound of the text report: load bytes only, with its kind.
            self.bound = a_figure(detection.get("bound_mbit"))
            kind = detection.get("kind")
            self.kind = kind if kind in ("ub", "lb", "uk") else None
            rank, rank_path = member(detection, "rank", where)
            if rank is not None:
                self.choke = (whole(rank, rank_path, 1), whole(*member(h, "hop", path), 0))


def report_hops(report: Json, path: str) -> list[Hop]:
    report = an_object(report, path)
    hops, where = member(report, "hops", path)
    return [Hop(h, f"{where}[{k}]") for k, h in enumerate(an_array(hops, where))]


class Answer:
    """A survey's bottleneck or the edge analysis' answer: where, and its rate estimate."""

    def __init__(self, a: Json, path: str, edge: bool):
        a = an_object(a, path)
        self.hop = whole(*member(a, "hop", path), 0)
        self.own_link = False
        if edge:
            own, where = member(a, "own_link", path)
            if not isinstance(own, bool):
                raise BadDocument(f"{where} is not true or false: {shown(own)}")
            self.own_link = own
        self.router = optional_text(a.get("router"), f"{path}.router")
        self.name = optional_text(a.get("name"), f"{path}.name")
        rate, where = member(a, "median_rate_estimate_mbit", path)
        self.rate = None if rate is None else finite(rate, where, positive=True)
        self.bound = a_figure(a.get("median_bound_mbit"))
        rate = a.get("detection_rate")
        self.detection_rate = None if rate is None else finite(rate, f"{path}.detection_rate")
        # A survey says when its bottleneck's step is no more than the
        # path's noise: then it names no link the method can see.
        self.within_noise = not edge and isinstance(a.get("within_noise"), dict)


def survey_hop(h: Json, path: str) -> tuple[str | None, Quartiles | None]:
    """The router that answered most and the gaps' quartiles of a survey's hop."""
    h = an_object(h, path)
    router = optional_text(h.get("router"), f"{path}.router")
    q1, q3 = (h.get(key) for key in ("gap_q1_us", "gap_q3_us"))
    if q1 is None or q3 is None:
        return router, None
    return router, (finite(q1, f"{path}.gap_q1_us"), finite(q3, f"{path}.gap_q3_us"))


class Picture:
    """What the picture shows, per hop, from a report or a survey."""

    def __init__(self, doc: Json):
        if not isinstance(doc, dict):
            raise BadDocument(f"not a kovrin report or survey: {shown(doc)}")
        schema = doc.get("schema")
        self.bottleneck: Answer | None = None
        self.edge: Answer | None = None
        self.agree: bool | None = None
        self.has_edge = False  # the document has the edge analysis (null or not)
        survey_hops: list[tuple[str | None, Quartiles | None]] = []
        if schema == "kovrin-report":
            self.survey = False
            reports = [report_hops(doc, "")]
            self.chokes = sorted((h.choke[0], h.choke[1], 1.0) for h in reports[0] if h.choke)
            self.choke_figures = {h.choke[1]: figures(h.rate, h.bound, h.kind) for h in reports[0] if h.choke}
            self.what = f"kovrin {text(*member(doc, 'destination', ''))}"
        elif schema == "kovrin-survey":
            self.survey = True
            reports, survey_hops = self.read_survey(doc)
        elif schema == "kovrin-campaign":
            raise BadDocument("a campaign line: draw its survey (jq -c .survey) instead")
        else:
            raise BadDocument(f"not a kovrin report or survey (schema {shown(schema)})")
        hops = max([len(r) for r in reports] + [len(survey_hops)], default=0)
        self.hops = list(range(hops))
        self.gaps = [[r[k].gap for r in reports if k < len(r) and r[k].gap > 0] for k in self.hops]
        self.median_gap: list[float | None] = [median(g) for g in self.gaps]
        self.cleaned: list[float | None] = [
            median([c for r in reports if k < len(r) for c in [r[k].cleaned] if c is not None and c > 0])
            for k in self.hops]
        self.rate: list[float | None] = [median([r[k].rate for r in reports if k < len(r) and r[k].rate is not None])
                                         for k in self.hops]
        # The interquartile range of a survey's gaps, as the survey gives it.
        self.iqr = [survey_hops[k][1] if k < len(survey_hops) else None for k in self.hops]
        self.routers = [self.router(k, [r[k] for r in reports if k < len(r)],
                                    survey_hops[k][0] if k < len(survey_hops) else None)
                        for k in self.hops]

    def read_survey(self, doc: dict[str, Json]) -> tuple[list[list[Hop]], list[tuple[str | None, Quartiles | None]]]:
        """A survey's trains that worked, its choke points and answers; the hops of its summary."""
        trains, where = member(doc, "trains", "")
        reports = []
        for i, t in enumerate(an_array(trains, where)):
            path = f"{where}[{i}]"
            failure, failure_path = member(an_object(t, path), "failure", path)
            if failure is None:
                reports.append(report_hops(*member(t, "report", path)))
            elif not isinstance(failure, str):  # a failed train, left out
                raise BadDocument(f"{failure_path} is neither null nor a string: {shown(failure)}")
        s = an_object(*member(doc, "survey", ""))
        chokes, where = member(s, "chokes", "survey")
        self.chokes = []
        self.choke_figures = {}
        for i, c in enumerate(an_array(chokes, where)):
            path = f"{where}[{i}]"
            c = an_object(c, path)
            self.chokes.append((whole(*member(c, "rank", path), 1), whole(*member(c, "hop", path), 0),
                                finite(*member(c, "detection_rate", path))))
            self.choke_figures[self.chokes[-1][1]] = figures(a_figure(c.get("median_rate_estimate_mbit")),
                                                             a_figure(c.get("median_bound_mbit")))
        survey_hops = []
        if s.get("hops") is not None:
            survey_hops = [survey_hop(h, f"survey.hops[{k}]") for k, h in enumerate(an_array(s["hops"], "survey.hops"))]
        # Older surveys have neither the bottleneck nor the edge analysis.
        if s.get("bottleneck") is not None:
            self.bottleneck = Answer(s["bottleneck"], "survey.bottleneck", edge=False)
        self.has_edge = "edge" in s
        if s.get("edge") is not None:
            self.edge = Answer(s["edge"], "survey.edge", edge=True)
        agree = s.get("analyses_agree")
        if agree is not None and not isinstance(agree, bool):
            raise BadDocument(f"survey.analyses_agree is neither true, false nor null: {shown(agree)}")
        self.agree = agree
        destination = text(*member(doc, "destination", ""))
        worked = whole(*member(s, "worked", "survey"), 0)
        count = whole(*member(s, "trains", "survey"), 0)
        # An IPv6 destination has colons of its own, and one ending in
        # "::" would run into a colon after it.
        sep = "," if ":" in destination else ":"
        self.what = f"kovrin survey of {destination}{sep} {worked} of {count} trains"
        return reports, survey_hops

    def router(self, k: int, hops: list[Hop], router: str | None) -> str | None:
        """What names hop k on the hop axis: its router's -x name, else its address."""
        if router is None:
            routers = [h.router for h in hops if h.router is not None]
            router = max(routers, key=routers.count) if routers else None
        names = [h.name for h in hops if h.name and h.router == router]
        names += [a.name for a in (self.bottleneck, self.edge)
                  if a and a.hop == k and not a.own_link and a.name and a.router == router]
        return names[0] if names else router

    def figure(self, title: str | None) -> Figure:
        return draw_figure(self, title)

    def draw(self, out: str, title: str | None) -> None:
        save(self.figure(title), out)


Row = tuple[float | None, str, str, str]  # hop (None: no hop), text, colour, kind


@dataclass
class Layout:
    """The panels of a picture and what is placed on them as it is drawn."""
    fig: Figure
    ax: Axes  # the gaps
    axr: Axes | None  # the rate estimates, when the document has any
    bottleneck: Answer | None = None  # the survey's, unless within the noise
    rows: list[Row] = field(default_factory=list)
    gap_limits: tuple[float, float] = (1.0, 10.0)
    left: float = -0.5
    right: float = 0.5
    handles: list[Any] = field(default_factory=list)  # the key's
    names: list[str] = field(default_factory=list)
    labels: list[Any] = field(default_factory=list)  # the texts beside a hop, kept inside their panel


def draw_figure(p: Picture, title: str | None) -> Figure:
    """The picture as a matplotlib figure: the gaps in the upper panel, the
    rate estimates in the lower one, the key below them."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "kovrin"  # the same picture gives the same file
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure as MplFigure

    rates = [(k, r) for k, r in zip(p.hops, p.rate) if r is not None]
    # Gaps and rate estimates run opposite ways (a bottleneck raises the
    # one and lowers the other), so on one plot they cross or cover each
    # other: each has its own panel, and its own axis on the left of it.
    # A document without rate estimates has the gap panel alone.
    fig = MplFigure(figsize=(10, 7.8) if rates else (10, 6.4))
    FigureCanvasAgg(fig)  # measures the texts, to keep them inside their panels
    grid = fig.add_gridspec(2 if rates else 1, 1, height_ratios=[7, 3.2] if rates else [1])
    ax = fig.add_subplot(grid[0])
    at = Layout(fig, ax, fig.add_subplot(grid[1], sharex=ax) if rates else None)

    answer_rows(p, at)
    row_step = 0.06
    row_y = [0.96 - i * row_step for i in range(len(at.rows))]
    gap_panel(p, at, data_bottom=0.07, data_top=0.92 - len(at.rows) * row_step)
    hop_axis(p, at)
    at.handles, at.names = ax.get_legend_handles_labels()
    if at.axr is not None:
        rate_panel(p, at, rates)
    answer_marks(p, at, row_y)
    finish(at, title or p.what)
    return fig


def answer_rows(p: Picture, at: Layout) -> None:
    """The rows of text kept free of data at the top of the gap panel, one per
    answer: the bottleneck, the edge analysis, the other choke points.  Each
    names its figures: the rate estimate, and the text report's bound beside it."""
    bottleneck = p.bottleneck
    rows = at.rows
    chokes_left = list(sorted(p.chokes))
    if bottleneck is not None and bottleneck.within_noise:
        rows.append((bottleneck.hop, f"no bottleneck the method can see: the step at hop {bottleneck.hop} "
                     "is within the noise", "0.35", "noise"))
        bottleneck = None
    elif bottleneck is not None:
        words = ["bottleneck"]
        choke = next((c for c in chokes_left if c[1] == bottleneck.hop), None)
        if choke:
            chokes_left.remove(choke)
            words.append(f"choke #{choke[0]}")
        rate = bottleneck.detection_rate if bottleneck.detection_rate is not None else (choke[2] if choke else None)
        if rate is not None:
            words.append(f"detection rate {percent(rate)}")
        words.append(figures(bottleneck.rate, bottleneck.bound))
        rows.append((bottleneck.hop, ", ".join(w for w in words if w), "tab:red", "bottleneck"))
    at.bottleneck = bottleneck
    if p.edge is not None:
        edge = p.edge
        where = "host's own link" if edge.own_link else f"hop {edge.hop}"
        words = [f"edge analysis: {where}"]
        if edge.rate is not None:
            words.append(f"rate estimate {mbit(edge.rate)}")
        if p.agree is False and bottleneck is not None:
            words.append("not the bottleneck")
        rows.append((OWN_LINK if edge.own_link else edge.hop, ", ".join(words), "tab:purple", "edge"))
    for rank, hop, share in chokes_left:
        words = [f"choke #{rank}"] + ([f"detection rate {percent(share)}"] if p.survey else [])
        words.append(p.choke_figures.get(hop, ""))
        rows.append((hop, ", ".join(w for w in words if w), "tab:red", "choke"))
    if not p.chokes and bottleneck is None:
        rows.append((None, "no choke point", "0.35", "none"))
    if p.has_edge and p.edge is None:
        rows.append((None, "edge analysis: no consistent rise", "0.35", "none"))


def gap_panel(p: Picture, at: Layout, data_bottom: float, data_top: float) -> None:
    """The upper panel: every train's gap (a survey's), the median or measured
    gap, the interquartile range, the cleaned gap and the choke points, on a
    logarithmic axis where the small gaps before a bottleneck and the large
    ones after it both keep their shape."""
    ax = at.ax
    xs = [k for k in p.hops for _ in p.gaps[k]]
    ys = [g for k in p.hops for g in p.gaps[k]]
    iqr = [(k, q1, q3) for k, r in zip(p.hops, p.iqr) if r
           for q1, q3 in [r] if q1 > 0 and q3 > 0 and p.median_gap[k]]
    at.gap_limits = log_limits([float(y) for y in ys] + [c for c in p.cleaned if c]
                               + [v for _, q1, q3 in iqr for v in (q1, q3)], data_bottom, data_top)
    ax.set_yscale("log")
    ax.set_ylim(*at.gap_limits)
    if p.survey:
        ax.scatter(xs, ys, s=14, color="0.6", label="gap of each train", zorder=2)
    medians = [(k, g) for k, g in zip(p.hops, p.median_gap) if g is not None]
    ax.plot([k for k, _ in medians], [g for _, g in medians], "o-", color="black",
            label="median gap" if p.survey else "measured gap", zorder=3)
    if iqr:
        m = [p.median_gap[k] for k, _, _ in iqr]
        ax.errorbar([k for k, _, _ in iqr], m,
                    yerr=[[max(g - q1, 0) for g, (_, q1, _) in zip(m, iqr) if g is not None],
                          [max(q3 - g, 0) for g, (_, _, q3) in zip(m, iqr) if g is not None]],
                    fmt="none", ecolor="tab:green", elinewidth=2.5, capsize=6, capthick=2,
                    label="interquartile range of the gaps", zorder=3.5)
    steps = [(k, c) for k, c in zip(p.hops, p.cleaned) if c is not None]
    if steps:
        ax.step([k for k, _ in steps], [c for _, c in steps], where="mid", color="tab:orange", linewidth=2,
                label="median cleaned gap (detection)" if p.survey else "cleaned gap (detection)", zorder=4)
    for rank, hop, _ in p.chokes:
        if hop < len(p.median_gap) and p.median_gap[hop]:
            y = p.median_gap[hop]
            ax.plot([hop], [y], "v", color="tab:red", markersize=10, zorder=5,
                    label="choke point" if rank == min(p.chokes)[0] else None)

    ax.set_ylabel("gap (µs), logarithmic")
    log_ticks(ax.yaxis, at.gap_limits, 4.5)
    ax.grid(True, which="major", alpha=0.3)


def hop_axis(p: Picture, at: Layout) -> None:
    """The hop axis, below the lowest panel: number and router (its -x name
    when the document has one), slanted when the names are too long to stand."""
    ax, axr = at.ax, at.axr
    bottom_ax = axr or ax
    own_link = p.edge is not None and p.edge.own_link
    at.left = left = OWN_LINK - 0.5 if own_link else -0.5
    at.right = right = max([len(p.hops), 1] + [x + 1 for x, *_ in at.rows if x is not None]) - 0.5
    ax.set_xlim(left, right)
    labels = [f"{k}\n{r or '*'}" for k, r in zip(p.hops, p.routers)]
    ticks = ([OWN_LINK] if own_link else []) + p.hops
    own_label = ["host's\nown link"] if own_link else []
    ax.set_xticks(ticks)
    width = 8.4 / max(right - left, 1)  # inches per hop
    longest = max([len(r or "*") for r in p.routers], default=0)
    if longest * 8 * 0.6 / 72 > width * 0.95:
        bottom_ax.set_xticklabels([s.replace("\n", " ") for s in own_label] +
                                  [f"{k}  {r or '*'}" for k, r in zip(p.hops, p.routers)],
                                  rotation=35, ha="right", rotation_mode="anchor", fontsize=8)
    else:
        bottom_ax.set_xticklabels(own_label + labels, fontsize=8)
    bottom_ax.set_xlabel("hop and router (* no answer)")
    if axr is not None:
        ax.tick_params(axis="x", labelbottom=False)


def rate_panel(p: Picture, at: Layout, rates: list[tuple[int, float]]) -> None:
    """The lower panel: the rate estimates on a logarithmic axis of their own;
    the answers' rate estimates, each marked at its hop and written in a row
    of its own above the rate line."""
    axr = at.axr
    assert axr is not None
    bottleneck = at.bottleneck
    written: dict[float, float] = {}
    for a in (bottleneck, p.edge):
        if a is not None and a.rate is not None:
            written.setdefault(OWN_LINK if a.own_link else a.hop, a.rate)
    # Without a bottleneck (a single run, an older survey) the rate
    # estimate is written at the first choke point.
    first_choke = min(p.chokes)[1] if bottleneck is None and p.chokes else None
    if first_choke is not None and first_choke < len(p.rate):
        first_rate = p.rate[first_choke]
        if first_rate is not None:
            written.setdefault(first_choke, first_rate)
    label_y = [0.86 - i * 0.17 for i in range(len(written))]
    rate_top = (min(label_y) - 0.14) if written else 0.9
    rate_limits = log_limits([r for _, r in rates] + list(written.values()), 0.1, rate_top)
    axr.set_yscale("log")
    axr.set_ylim(*rate_limits)
    axr.plot([k for k, _ in rates], [r for _, r in rates], "s-", color="tab:blue", markersize=4,
             label=("median rate estimate" if p.survey else "rate estimate") + " (whole train, with link overhead)")
    axr.set_ylabel("rate estimate\n(Mbit/s), logarithmic", color="tab:blue")
    log_ticks(axr.yaxis, rate_limits, 2)
    axr.tick_params(axis="y", colors="tab:blue")
    axr.grid(True, which="major", alpha=0.3)
    for (hop, rate), y in zip(written.items(), label_y):
        axr.plot([hop], [rate], "o", markersize=9, markerfacecolor="none", markeredgecolor="tab:blue",
                 markeredgewidth=1.5, zorder=4)
        axr.plot([hop, hop], [fraction(rate, rate_limits), y], ":", color="tab:blue", linewidth=1,
                 transform=axr.get_xaxis_transform(), zorder=1)
        # Right of its hop, where it cannot be taken for the hop
        # before's; left of the last hop, where there is no room.
        ha, dx = ("left", 6) if hop <= at.right - 1.5 else ("right", -6)
        at.labels.append(axr.annotate(mbit(rate), (hop, y), xycoords=axr.get_xaxis_transform(), xytext=(dx, 0),
                                      textcoords="offset points", ha=ha, va="center", color="tab:blue", fontsize=9,
                                      fontweight="bold", zorder=6,
                                      bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none",
                                            "alpha": 0.85}))
    h2, l2 = axr.get_legend_handles_labels()
    at.handles, at.names = at.handles + h2, at.names + l2


def answer_marks(p: Picture, at: Layout, row_y: list[float]) -> None:
    """The answers: a band at the bottleneck, a dashed line at the edge
    analysis' hop (both through the rate panel as well), a dotted line from
    each other choke point, each up to its own row of text."""
    ax, axr = at.ax, at.axr
    middle = (at.left + at.right) / 2
    for (x, words, colour, kind), y in zip(at.rows, row_y):
        if kind == "bottleneck":
            at.handles.append(ax.axvline(x, ymax=y, color="tab:red", alpha=0.18, linewidth=12, zorder=1))
            at.names.append("bottleneck (detection)")
            if axr is not None:
                axr.axvline(x, color="tab:red", alpha=0.18, linewidth=12, zorder=1)
        elif kind == "edge":
            at.handles.append(ax.axvline(x, ymax=y, color="tab:purple", linestyle=(0, (5, 3)), linewidth=1.6,
                                         zorder=1))
            at.names.append("edge analysis")
            if axr is not None:
                axr.axvline(x, color="tab:purple", linestyle=(0, (5, 3)), linewidth=1.6, zorder=1)
        elif kind in ("choke", "noise") and x is not None:
            k = int(x)
            gap = p.median_gap[k] if k < len(p.median_gap) else None
            if gap:
                ax.plot([x, x], [fraction(gap, at.gap_limits), y], ":", color="tab:red", linewidth=1,
                        transform=ax.get_xaxis_transform(), zorder=1)
        if x is None:  # a row that names no hop, on the right, clear of the host's own link
            x, ha, dx = at.right, "right", -8
        else:
            ha, dx = ("left", 9) if x <= middle else ("right", -9)
        at.labels.append(ax.annotate(words, (x, y), xycoords=ax.get_xaxis_transform(), xytext=(dx, 0),
                                     textcoords="offset points", ha=ha, va="center", color=colour, fontsize=9,
                                     fontweight="bold" if kind in ("bottleneck", "edge") else "normal",
                                     bbox={"boxstyle": "round,pad=0.2", "fc": "white", "ec": "none", "alpha": 0.85},
                                     zorder=6, annotation_clip=False))


def finish(at: Layout, title: str) -> None:
    """The key below the panels, where it covers nothing; the title; the
    panels laid out above the key, and every label moved back inside its panel."""
    fig, ax = at.fig, at.ax
    key = fig.legend(at.handles, at.names, loc="lower center", bbox_to_anchor=(0.5, 0.01),
                     ncol=min(len(at.handles), 3), frameon=False, fontsize=8.5)
    # Plain text: a "$" in a title or destination is no formula to typeset.
    ax.set_title(title, parse_math=False)
    renderer = fig.canvas.get_renderer()
    fig.tight_layout(rect=(0, key.get_window_extent(renderer).y1 / fig.bbox.height + 0.01, 1, 1))
    # A long text beside a hop near the edge would run out of its panel,
    # over the axis' numbers: it is moved back inside.
    for label in at.labels:
        box, frame = label.get_window_extent(renderer), label.axes.get_window_extent(renderer)
        shift = max(frame.x0 + 5 - box.x0, 0) or min(frame.x1 - 5 - box.x1, 0)
        if shift:
            dx, dy = label.xyann
            label.xyann = (dx + shift * 72 / fig.dpi, dy)
